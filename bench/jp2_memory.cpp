// Peak memory of reading a tiled lossless JPEG 2000 image of 8192 x 8192 through a view at full
// resolution (the whole image, 8192 lines of 8192 cells), with a 64 MiB cache limit (configuration
// code 15) and without one. Reported as counters: the largest sum of the JPEG 2000 memory counter and
// the cell-buffer counter seen after each line ("peak_MiB"), the limit, the reader's estimate for one
// pass over the whole window ("pass_MiB") and the strip height the view chose (0: one pass).
// Sanitizer builds (the CTest smoke run) use a 1024 x 1024 image so that the run stays short. The
// image is made with opj_compress in a private directory; skipped without it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/jp2_picture.h"
#include "buffers/buffer_2d.h"
#include "jp2/reader/jp2_reader.h"
#include "runtime/config.h"
#include "runtime/global_info.h"
#include "tools/kivvav/format_assembly.h"
#include "view/c_interface.h"
#include "view/format_registry.h"
#include "view/view.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSide = 1024;
#else
constexpr int kSide = 8192;
#endif
constexpr double kMiB = 1024.0 * 1024.0;

QRX::bench::CJP2Picture& Picture()
{
    static QRX::bench::CJP2Picture* pPicture = [] {
        auto* p = new QRX::bench::CJP2Picture(kSide, "-t 1024,1024 -c [256,256] -n 6");
        if (p->Ready()) {
            (void)QRX::SDK::CFormatRegistry::Clear();
            QRXAssembleFormats();
            QRXsdkInit();
        }
        return p;
    }();
    return *pPicture;
}

uint64_t CountedBytes()
{
    return uint64_t(std::max<int64_t>(QRX::SDK::GetJP2MemoryUsage(), 0)) +
           QRX::SDK::CBuffer2D::GetMemoryCounter()->Get();
}

// Argument: the cache limit in MiB; 0: no limit to speak of.
void BM_ReadWholeImage(benchmark::State& state)
{
    const QRX::bench::CJP2Picture& picture = Picture();
    if (!picture.Ready()) {
        state.SkipWithError("opj_compress is not available");
        return;
    }
    const uint64_t nLimit = state.range(0) == 0 ? uint64_t{1} << 50 : uint64_t(state.range(0)) << 20;
    uint64_t nBefore = 0;
    (void)QRXGetConfig(QRXCFG_MEMORY_CACHE_LIMIT, &nBefore);
    (void)QRXSetConfig(QRXCFG_MEMORY_CACHE_LIMIT, nLimit);
    uint64_t nPeak = 0, nEstimate = 0;
    int32_t nStripHeight = 0;
    std::vector<uint8_t> line(kSide);
    for (auto _ : state) {
        QRXFileView pView = nullptr;
        if (QRXviewOpen(picture.Path().c_str(), &pView, nullptr) != QRX_ERROR_NONE) {
            state.SkipWithError("the image does not open");
            break;
        }
        const uint32_t band = 0;
        if (QRXviewSetWindow(pView, 1, &band, 0, 0, kSide - 1, kSide - 1, kSide, kSide) != QRX_ERROR_NONE) {
            state.SkipWithError("the window is refused");
            (void)QRXviewCloseFreeCache(pView, 1);
            break;
        }
        nStripHeight = pView->IsLargeView() ? pView->GetStripHeight() : 0;
        if (auto* pReader = dynamic_cast<QRX::JP2::CReader*>(pView->GetReader())) {
            uint32_t nAcross = 0, nDown = 0;
            int32_t nResolution = -1;
            nEstimate = pReader->EstimateViewMemory(0, 0, kSide - 1, kSide - 1, kSide, kSide, nAcross, nDown,
                                                    nResolution);
        }
        for (int y = 0; y < kSide; ++y) {
            void* pLine = line.data();
            if (QRXviewReadLineBilTyped(pView, int32_t(QRX::SDK::CELL_UINT8), &pLine) != 0) {
                state.SkipWithError("a line does not read");
                break;
            }
            nPeak = std::max(nPeak, CountedBytes());
        }
        (void)QRXviewCloseFreeCache(pView, 1);
    }
    (void)QRXSetConfig(QRXCFG_MEMORY_CACHE_LIMIT, nBefore);
    state.counters["peak_MiB"] = double(nPeak) / kMiB;
    state.counters["limit_MiB"] = state.range(0) == 0 ? 0.0 : double(nLimit) / kMiB;
    state.counters["pass_MiB"] = double(nEstimate) / kMiB;
    state.counters["strip_lines"] = nStripHeight;
}

BENCHMARK(BM_ReadWholeImage)->Arg(64)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
