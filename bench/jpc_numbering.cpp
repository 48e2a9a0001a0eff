// Nanoseconds per precinct to give every precinct of a tile its packet numbers through the precinct
// maps' calculators, per progression order: one tile of --tile_size² samples (65536 by default), five
// levels, 128-sample precincts at every level, one layer, three components either alike or with 2 x 2
// sub-sampled chroma. Each run starts from a freshly parsed tile, so first numbers and difference
// tables are computed inside the run. CPRL grids of several precinct rows per level are irregular for
// the difference tables, and their precincts take the CPRL fall-back.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/run_benchmarks.h"
#include "jpc/codestream/packet_calculators.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "tests/jpc/support/numbering_stream.h"

namespace {

using namespace QRX::JPC;
using QRX::test::CNumberingFile;
using QRX::test::SNumberingComponent;
using QRX::test::SNumberingSpec;

uint32_t g_nTileSize = 65536;

SNumberingSpec Spec(uint8_t nOrder, bool bSubsampledChroma, uint32_t nSize)
{
    SNumberingSpec spec;
    spec.nXsiz = spec.nYsiz = spec.nXTsiz = spec.nYTsiz = nSize;
    const std::vector<uint8_t> precincts(6, 0x77);
    const uint8_t nChroma = bSubsampledChroma ? 2 : 1;
    spec.components = {SNumberingComponent{1, 1, 5, precincts}, SNumberingComponent{nChroma, nChroma, 5, precincts},
                       SNumberingComponent{nChroma, nChroma, 5, precincts}};
    spec.nOrder = nOrder;
    return spec;
}

void NumberEveryPrecinct(benchmark::State& state)
{
    const uint8_t nOrder = uint8_t(state.range(0));
    const bool bChroma = state.range(1) != 0;
    const uint32_t nSize = g_nTileSize;
    const SNumberingSpec spec = Spec(nOrder, bChroma, nSize);
    uint64_t nPrecincts = 0;
    std::vector<uint32_t> numbers;
    for (auto _ : state) {
        state.PauseTiming();
        auto pFile = std::make_unique<CNumberingFile>(spec);
        CTilePartHeader* pTile = pFile->IsOpen() ? pFile->Tile(0) : nullptr;
        if (pTile == nullptr) {
            state.SkipWithError("the tile does not open");
            return;
        }
        std::vector<CResolution*> resolutions;
        for (CComponent* pComponent : pTile->m_vComponents) {
            for (uint32_t r = 0; r <= pComponent->GetLevels(); ++r)
                resolutions.push_back(pComponent->GetResolutionObject(r));
        }
        state.ResumeTiming();
        nPrecincts = 0;
        for (CResolution* pResolution : resolutions) {
            auto pCalculator = CPrecinctMap::ICProgressionOrderPacketCalculator::Create(nOrder);
            if (!pCalculator->Init(&pResolution->m_PrecinctMap)) {
                state.SkipWithError("no calculator");
                return;
            }
            for (uint32_t y = 0; y < pResolution->m_nPrecinctsHigh; ++y) {
                for (uint32_t x = 0; x < pResolution->m_nPrecinctsWide; ++x) {
                    if (!pCalculator->GetPacketNumbers(x, y, numbers)) {
                        state.SkipWithError("a precinct without numbers");
                        return;
                    }
                    benchmark::DoNotOptimize(numbers.data());
                }
            }
            nPrecincts += pResolution->m_nPrecincts;
        }
        state.PauseTiming();
        pFile.reset();
        state.ResumeTiming();
    }
    state.counters["precincts"] = double(nPrecincts);
    state.counters["tile"] = double(nSize);
    state.counters["per_precinct"] =
        benchmark::Counter(double(nPrecincts), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(NumberEveryPrecinct)
    ->ArgNames({"order", "chroma2x2"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// "--name=N" taken out of the arguments, or the default.
uint32_t TakeSize(int& argc, char** argv, const char* pName, uint32_t nDefault)
{
    const size_t nLength = std::strlen(pName);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], pName, nLength) == 0 && argv[i][nLength] == '=') {
            const long nValue = std::strtol(argv[i] + nLength + 1, nullptr, 10);
            for (int k = i; k + 1 < argc; ++k)
                argv[k] = argv[k + 1];
            --argc;
            return nValue > 0 ? uint32_t(nValue) : nDefault;
        }
    }
    return nDefault;
}

}  // namespace

int main(int argc, char** argv)
{
    g_nTileSize = TakeSize(argc, argv, "--tile_size", g_nTileSize);
    return QRX::bench::RunBenchmarks(argc, argv);
}
