// What a region update of a VAV file costs, against the size of the file: a three-band 8-bit file of
// N x N cells made by the tiled compressor from a procedural picture (so that no picture of the
// file's size is held in memory), whose centre region of R x R cells is recompressed and put back in
// place.
//   VavUpdate/region:R     time per update; counters: bytes appended to the file ("appended_B"), the
//                          rollback journal's size ("journal_B"), every byte the process wrote
//                          meanwhile ("written_B", work files included) and the same per region cell.
//   VavUpdate/replacement  for comparison: a whole-file replacement copy of the same file (the only
//                          other way to change it without ever losing the original).
// The file's compression time is printed once ("compress_s"). Run with --size=8192 or --size=16384
// to compare: the update's figures must not grow with the file.
//
//   bench_vav_update [--size=N] [--region=R] [benchmark options]
//
// N defaults to 512 and R to 128, small enough for the test run's smoke pass.

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/compress_picture.h"
#include "bench/support/number_option.h"
#include "bench/support/private_directory.h"
#include "bench/support/process_written_bytes.h"
#include "runtime/config.h"
#include "runtime/safe_rewrite.h"
#include "vav/registry/register_vav.h"
#include "view/c_interface.h"
#include "view/view.h"

namespace {

uint32_t g_nSize = 512;
uint32_t g_nRegion = 128;
std::string g_Path;
uint64_t g_nJournalBytes = 0;

// A smooth picture with some detail; the update draws a second one (bShifted) inside its region.
float Cell(uint32_t nBand, int32_t x, int32_t y, bool bShifted)
{
    const int32_t nShift = bShifted ? 37 : 0;
    const uint32_t v = uint32_t((x + nShift) * 3 + y * 5 + int32_t(nBand) * 40) ^ uint32_t(((x + y) >> 4) * 7);
    return float(v % 256);
}

// Serves rectangles of the procedural picture to the tiled compressor and the updater.
class CProceduralView : public QRX::CView {
public:
    explicit CProceduralView(bool bShifted) : m_bShifted(bShifted) {}
    int32_t IsLineInput() override { return 0; }
    bool WriteReadTile(const QRX::SDK::CRect2D& rect, std::vector<QRX::SDK::CBuffer2D>& buffers, bool& bEmpty) override
    {
        bEmpty = false;
        for (size_t b = 0; b < buffers.size(); ++b) {
            for (int32_t y = rect.m_nY0; y < rect.m_nY1; ++y) {
                auto* pRow = reinterpret_cast<float*>(buffers[b].CellAt(rect.m_nX0, y));
                for (int32_t x = rect.m_nX0; x < rect.m_nX1; ++x)
                    pRow[x - rect.m_nX0] = Cell(uint32_t(b), x, y, m_bShifted);
            }
        }
        return true;
    }

private:
    bool m_bShifted;
};

uint64_t FileSize(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? uint64_t(info.st_size) : 0;
}

// At the journal's sync its records are complete: their size is what the edit keeps of the old file.
bool MeasureJournal(const char* pStep)
{
    if (std::string(pStep) == "journal fsync")
        g_nJournalBytes = std::max(g_nJournalBytes, FileSize(QRX::detail::EditJournalPath(g_Path)));
    return true;
}

bool MakeFile()
{
    QRX::test::BasicPicture<uint8_t> shape;
    shape.nWidth = g_nSize;
    shape.nHeight = g_nSize;
    shape.nBands = 3;
    CProceduralView view(false);
    const auto start = std::chrono::steady_clock::now();
    if (!QRX::bench::OpenForCompression(view, g_Path, shape, {10.0, 3, 64, nullptr}) || view.Write().Failed())
        return false;
    (void)view.Close(true);
    std::printf("compress_s %.2f for %u x %u x 3 (%llu bytes)\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), g_nSize, g_nSize,
                static_cast<unsigned long long>(FileSize(g_Path)));
    return true;
}

void Update(benchmark::State& state)
{
    const int32_t x0 = int32_t(g_nSize / 2 - g_nRegion / 2);
    const QRX::SDK::CRect2D region(x0, x0, x0 + int32_t(g_nRegion), x0 + int32_t(g_nRegion));
    uint64_t nAppended = 0, nWritten = 0;
    g_nJournalBytes = 0;
    QRX::detail::SetRewriteStepHook(&MeasureJournal);
    for (auto _ : state) {
        const uint64_t nSizeBefore = FileSize(g_Path), nWrittenBefore = QRX::bench::ProcessWrittenBytes();
        CProceduralView view(true);
        if (view.OpenForUpdate(QRX::CWideText(g_Path.c_str())).Failed() || view.SetUpdateRegion(region).Failed()) {
            state.SkipWithError("the update failed");
            break;
        }
        (void)view.Close(false);
        nAppended += FileSize(g_Path) - nSizeBefore;
        nWritten += QRX::bench::ProcessWrittenBytes() - nWrittenBefore;
    }
    QRX::detail::SetRewriteStepHook(nullptr);
    const double dIterations = double(std::max<int64_t>(1, state.iterations()));
    const double dCells = double(g_nRegion) * g_nRegion;
    state.counters["appended_B"] = double(nAppended) / dIterations;
    state.counters["journal_B"] = double(g_nJournalBytes);
    state.counters["written_B"] = double(nWritten) / dIterations;
    state.counters["written_B_per_cell"] = double(nWritten) / dIterations / dCells;
    state.counters["file_B"] = double(FileSize(g_Path));
}

void Replacement(benchmark::State& state)
{
    for (auto _ : state) {
        QRX::detail::FileReplacement replacement;
        if (replacement.Begin(g_Path, QRX::detail::FileReplacement::Mode::Copy) != QRX_ERROR_NONE ||
            replacement.Commit() != QRX_ERROR_NONE) {
            state.SkipWithError("the replacement failed");
            break;
        }
    }
    state.counters["file_B"] = double(FileSize(g_Path));
}

}  // namespace

int main(int argc, char** argv)
{
    if (!QRX::bench::TakeNumberOption(argc, argv, "--size", 256, 65536, g_nSize) ||
        !QRX::bench::TakeNumberOption(argc, argv, "--region", 1, 65536, g_nRegion) || g_nRegion > g_nSize) {
        std::fprintf(stderr, "bench_vav_update: --size takes 256 to 65536, --region 1 to the size\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    QRX::bench::CPrivateDirectory directory;
    if (directory.Path().empty() || !QRX::VAV::RegisterVavFormat()) {
        std::fprintf(stderr, "bench_vav_update: no private directory, or the VAV format did not register\n");
        return 1;
    }
    QRXsdkInit();
    (void)QRXSetConfig(QRXCFG_VAV_DITHER_DEFAULT, 0);
    g_Path = directory.Path() + "/update.vav";
    int nResult = 0;
    if (MakeFile()) {
        benchmark::RegisterBenchmark(("VavUpdate/region:" + std::to_string(g_nRegion)).c_str(), Update)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark("VavUpdate/replacement", Replacement)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RunSpecifiedBenchmarks();
    } else {
        std::fprintf(stderr, "bench_vav_update: the file could not be compressed\n");
        nResult = 1;
    }
    benchmark::Shutdown();
    QRXsdkShutdown();
    return nResult;
}
