// The table conversion of an edit by name: a version 2 file with a packed block table is asked for a
// plain one, so the whole file is rewritten into a new file in its own directory (the new table, then
// the block data in chunks) and renamed over the original. Three-band files of growing size; the time
// per conversion, the file's size and the bytes the process writes for it ("written_bytes", from
// /proc/self/io), which should be about one copy of the file.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/private_directory.h"
#include "bench/support/process_written_bytes.h"
#include "runtime/memory.h"
#include "tests/vav/support/vav_fixture_writer.h"
#include "vav/registry/register_vav.h"
#include "view/c_interface.h"
#include "view/format_registry.h"
#include "view/metadata_interface.h"

namespace {

std::vector<uint8_t> PackedVersionTwo(uint32_t nSide)
{
    QRX::test::vav::V2Fixture fixture;
    fixture.image.nWidth = nSide;
    fixture.image.nHeight = nSide;
    fixture.image.nBands = 3;
    fixture.image.nColourSpace = 2;
    fixture.image.nBlockWidth = 64;
    fixture.image.nBlockHeight = 64;
    fixture.image.levels = QRX::test::vav::MakeLevels(nSide, nSide, 3, 4, 3);
    fixture.bPackedTable = true;
    return QRX::test::vav::Build(fixture).bytes;
}

void BM_TableConversion(benchmark::State& state)
{
    QRX::bench::CPrivateDirectory directory;
    const std::string path = directory.Path() + "/converted.vav";
    const std::u16string name(path.begin(), path.end());
    const std::vector<uint8_t> packed = PackedVersionTwo(uint32_t(state.range(0)));
    (void)QRX::SDK::CFormatRegistry::Clear();
    (void)QRX::VAV::RegisterVavFormat();
    QRXsdkInit();
    uint64_t nWritten = 0, nConversions = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(packed.data()), std::streamsize(packed.size()));
        QRXEditInfo* pInfo = nullptr;
        const bool bRead = QRXeditReadInfo(name.c_str(), &pInfo) == QRX_ERROR_NONE && pInfo != nullptr &&
                           pInfo->bPackedBlockTable == 1;
        state.ResumeTiming();
        const uint64_t nBefore = QRX::bench::ProcessWrittenBytes();
        bool bOk = bRead;
        if (bOk) {
            pInfo->bPackedBlockTable = 0;
            bOk = QRXeditHeader(name.c_str(), pInfo, nullptr, nullptr, nullptr) == QRX_ERROR_NONE;
        }
        nWritten += QRX::bench::ProcessWrittenBytes() - nBefore;
        ++nConversions;
        (void)QRXmetaFreeEditInfo(pInfo);
        if (!bOk) {
            state.SkipWithError("the conversion failed");
            break;
        }
    }
    QRXsdkShutdown();
    (void)QRX::SDK::CFormatRegistry::Clear();
    state.counters["file_MB"] = double(packed.size()) / double(1 << 20);
    state.counters["written_bytes"] = nConversions > 0 ? double(nWritten) / double(nConversions) : 0.0;
}
BENCHMARK(BM_TableConversion)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

}  // namespace
