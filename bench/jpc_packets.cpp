// The packet layer on the anchor picture: the 4096 x 4096 RGB picture of the decode benchmarks
// (p0_04 enlarged and mirror-tiled), encoded at start with opj_compress defaults (5/3, 6 resolutions,
// 64 x 64 blocks, one tile, one layer, LRCP) and with -I -r 20. At one thread:
// - TilePacketList: the tile's first parse, whose packet-list walk reads every packet header of the
//   tile part and fills its packet lengths (FillPLT);
// - AllPrecincts: then every precinct of every component and level reads its packets, so that all
//   headers and bodies are in code-block segments;
// - Window: the precinct reads of a 256 x 256 window of the picture reduced twice (r = NL - 2 and
//   below), what a reduced window decode reads.
// Bytes per second count the code stream for the first two and the precincts' segment bytes for the
// window.
//
// --jpc_picture_size=N sets the side of the picture (512 by default, for the smoke run; 4096 for
// figures).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/number_option.h"
#include "bench/support/run_benchmarks.h"
#include "bench/support/t1_picture.h"
#include "jpc/codestream/code_block.h"
#include "jpc/codestream/precinct.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "jpc/pipeline/sub_band.h"
#include "tests/jpc/support/code_stream_file.h"

namespace {

using namespace QRX;
using namespace QRX::JPC;

uint32_t g_nPictureSize = 512;
constexpr int32_t kWindow = 256;
constexpr uint32_t kReduction = 2;

struct SEncoded {
    bool bReady = false;
    std::string error;
    std::string stream;
};

const SEncoded& Encoded(bool bIrreversible)
{
    static const auto make = [](const char* pOptions) {
        SEncoded encoded;
        std::vector<uint8_t> picture;
        encoded.bReady = bench::MakeBenchmarkColourPicture(g_nPictureSize, picture, encoded.error) &&
                         bench::EncodeColourStream(picture, g_nPictureSize, pOptions, encoded.stream, encoded.error);
        return encoded;
    };
    static const SEncoded lossless = make("");
    static const SEncoded lossy = make("-I -r 20");
    return bIrreversible ? lossy : lossless;
}

// A fresh code-stream object over the encoded bytes, its tile offsets known.
std::unique_ptr<test::CCodeStreamFile> Open(const SEncoded& encoded)
{
    auto pFile = std::make_unique<test::CCodeStreamFile>();
    std::vector<uint8_t> bytes(encoded.stream.begin(), encoded.stream.end());
    if (pFile->OpenBytes(std::move(bytes)).Failed() || !pFile->CreateTiles(pFile.get(), 0, 0) ||
        pFile->CalcTPOffsets(*pFile, *pFile->GetStream()).Failed())
        return nullptr;
    return pFile;
}

// Reads a precinct's packets for all layers; its segment bytes, or -1 when the read failed.
int64_t ReadPrecinct(CPrecinctMap& map, uint32_t x, uint32_t y)
{
    CPrecinct* pPrecinct = map.GetPrecinct(x, y);
    if (pPrecinct == nullptr)
        return -1;
    CPrecinct::Context* pContext = pPrecinct->PrepareContext(SDK::CNode2D::NextContextKey(), -1);
    // The packets only: headers and bodies into the blocks' segments, no tier-1.
    int64_t nBytes = pPrecinct->ReadPackets(pContext) ? 0 : -1;
    for (uint32_t b = pPrecinct->GetFirstBand(); nBytes >= 0 && b <= pPrecinct->GetLastBand(); ++b) {
        CSubBand* pSubBand = pPrecinct->GetSubBand(b);
        for (uint32_t n = 0; pSubBand != nullptr && n < pSubBand->GetCodeBlockCount(); ++n) {
            if (const CCodeBlock* pBlock = pSubBand->FindCodeBlock(n)) {
                for (const CSegment& segment : pBlock->GetSegments())
                    nBytes += segment.m_nLength;
            }
        }
    }
    pPrecinct->UnRef();
    return nBytes;
}

// Reads the precincts of every component at levels up to nTop that meet the window, given in the
// coordinates of level nTop; the segment bytes, or -1 on a failure.
int64_t ReadPrecincts(CTilePartHeader& tile, uint32_t nTop, const SDK::CRect2D* pWindow)
{
    int64_t nTotal = 0;
    for (CComponent* pComponent : tile.m_vComponents) {
        for (uint32_t r = 0; r <= nTop; ++r) {
            CResolution* pResolution = pComponent->GetResolutionObject(r);
            if (pResolution == nullptr)
                return -1;
            const int32_t nShift = int32_t(nTop - r);
            for (uint32_t y = 0; y < pResolution->m_nPrecinctsHigh; ++y) {
                for (uint32_t x = 0; x < pResolution->m_nPrecinctsWide; ++x) {
                    if (pWindow != nullptr &&
                        (pResolution->GetPrecinctX1(x) <= (pWindow->m_nX0 >> nShift) ||
                         pResolution->GetPrecinctX0(x) >= ((pWindow->m_nX1 + (1 << nShift) - 1) >> nShift) ||
                         pResolution->GetPrecinctY1(y) <= (pWindow->m_nY0 >> nShift) ||
                         pResolution->GetPrecinctY0(y) >= ((pWindow->m_nY1 + (1 << nShift) - 1) >> nShift)))
                        continue;
                    const int64_t nBytes = ReadPrecinct(pResolution->m_PrecinctMap, x, y);
                    if (nBytes < 0)
                        return -1;
                    nTotal += nBytes;
                }
            }
        }
    }
    return nTotal;
}

enum class EStage { TilePacketList, AllPrecincts, Window };

void BM_PacketLayer(benchmark::State& state, EStage eStage, bool bIrreversible)
{
    const SEncoded& encoded = Encoded(bIrreversible);
    if (!encoded.bReady) {
        state.SkipWithError(encoded.error.c_str());
        return;
    }
    int64_t nBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<test::CCodeStreamFile> pFile = Open(encoded);
        if (pFile == nullptr) {
            state.SkipWithError("the encoded stream does not open");
            return;
        }
        CTilePartHeader* pTile = nullptr;
        if (eStage != EStage::TilePacketList) {
            pTile = pFile->GetTile(0, true, true);
            if (pTile == nullptr || pTile->m_vComponents.empty()) {
                state.SkipWithError("tile 0 does not parse");
                return;
            }
        }
        state.ResumeTiming();
        if (eStage == EStage::TilePacketList) {
            pTile = pFile->GetTile(0, true, true);
            nBytes += int64_t(encoded.stream.size());
        } else {
            const uint32_t nLevels = pTile->m_vComponents[0]->GetLevels();
            const bool bWindow = eStage == EStage::Window;
            const uint32_t nTop = bWindow ? nLevels - std::min(nLevels, kReduction) : nLevels;
            const int32_t nReduced = int32_t(g_nPictureSize >> (nLevels - nTop));
            const int32_t nX0 = std::max(0, nReduced / 2 - kWindow / 2);
            const SDK::CRect2D window(nX0, nX0, nX0 + kWindow, nX0 + kWindow);
            const int64_t nRead = ReadPrecincts(*pTile, nTop, bWindow ? &window : nullptr);
            if (nRead < 0) {
                state.SkipWithError("a precinct read failed");
                return;
            }
            nBytes += bWindow ? nRead : int64_t(encoded.stream.size());
        }
        state.PauseTiming();
        if (pTile != nullptr)
            (void)pTile->UnRef();
        pFile.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(nBytes);
    state.counters["picture"] = double(g_nPictureSize);
}

BENCHMARK_CAPTURE(BM_PacketLayer, TilePacketList_Lossless, EStage::TilePacketList, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PacketLayer, AllPrecincts_Lossless, EStage::AllPrecincts, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PacketLayer, Window_r2_Lossless, EStage::Window, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PacketLayer, TilePacketList_I_r20, EStage::TilePacketList, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PacketLayer, AllPrecincts_I_r20, EStage::AllPrecincts, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PacketLayer, Window_r2_I_r20, EStage::Window, true)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    if (!QRX::bench::TakeNumberOption(argc, argv, "--jpc_picture_size", 64, 16384, g_nPictureSize))
        return 1;
    return QRX::bench::RunBenchmarks(argc, argv);
}
