// A precinct's low band rebuilt from its parent's quadrant, n x n input cells into 2n x 2n output
// cells, by bilinear up-sampling and by the two-tap synthesis, for 16- and 32-bit cells on every path
// the processor can run (forced through the test override). One item per output cell. n = 64 keeps
// every cell in the caches (a quadrant of a 128-cell block); n = 512 streams them from memory.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "tests/support/cpu_features_override.h"
#include "vav/engine/inverse_wavelet.h"
#include "vav/engine/inverse_wavelet_rows.h"

namespace {

using namespace QRX;
using QRX::VAV::detail::WaveletPath;

struct Path {
    WaveletPath ePath;
    detail::CCpuFlag QRXCpuFeatureRecord::*flag;  // null for the scalar path
};

// The four bands hold the cells a decode reads (one border cell on each side) with values of the
// size 8-bit and 16-bit pictures give.
class CParent {
public:
    CParent(SDK::CellType eType, int32_t nSize)
    {
        std::mt19937 random(1);
        const uint32_t nRange = eType == SDK::CELL_INT16 ? 2048 : 1 << 20;
        for (uint32_t nBand = 0; nBand < 4; ++nBand) {
            const int32_t x0 = (nBand & 1) ? -1 : 0;
            const int32_t y0 = (nBand & 2) ? -1 : 0;
            m_Bands[nBand].Alloc(SDK::CRect2D(x0, y0, x0 + nSize + 1, y0 + nSize + 1), eType, 0);
            for (int32_t y = 0; y <= nSize; ++y) {
                for (int32_t x = 0; x <= nSize; ++x) {
                    const int32_t value = static_cast<int32_t>(random() % nRange) - static_cast<int32_t>(nRange / 2);
                    const size_t at = size_t(y) * size_t(m_Bands[nBand].GetStride()) + size_t(x);
                    if (eType == SDK::CELL_INT16)
                        static_cast<int16_t*>(m_Bands[nBand].GetData())[at] = static_cast<int16_t>(value);
                    else
                        static_cast<int32_t*>(m_Bands[nBand].GetData())[at] = value;
                }
            }
            m_Quadrant.pSubBands[nBand] = &m_Bands[nBand];
        }
    }

    const VAV::SParentQuadrant& Quadrant() const { return m_Quadrant; }

private:
    SDK::CBuffer2D m_Bands[4];
    VAV::SParentQuadrant m_Quadrant;
};

bool MachineRuns(const Path& path)
{
    if (!path.flag || path.ePath == WaveletPath::kSse2)
        return true;
    QRXCpuFeatureRecord machine;
    QRXDetectCpuFeatures(&machine);
    return static_cast<bool>(machine.*path.flag);
}

void Decode(benchmark::State& state, SDK::CellType eType, Path path, bool bSynthesis)
{
    test::CCpuFeaturesOverride override;
    override.ClearAll();
    if (path.flag)
        override.Set(path.flag, true);
    if (VAV::detail::ChooseWaveletPath(eType) != path.ePath) {
        state.SkipWithError("the override did not choose the path");
        return;
    }
    const int32_t nSize = static_cast<int32_t>(state.range(0));
    const CParent parent(eType, nSize);
    const SDK::CRect2D core(0, 0, 2 * nSize, 2 * nSize);
    SDK::CBuffer2D output;
    output.Alloc(core, eType, 0);
    for (auto _ : state) {
        const VAV::ELowBandResult result = bSynthesis ? VAV::SynthesizeTwoTap(output, core, parent.Quadrant())
                                                      : VAV::UpsampleBilinear(output, core, parent.Quadrant());
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 4 * nSize * nSize);
}

const bool kRegistered = [] {
    const Path int16Paths[] = {{WaveletPath::kScalar, nullptr},
                               {WaveletPath::kSse2, &QRXCpuFeatureRecord::m_bSSE2},
                               {WaveletPath::kSse3, &QRXCpuFeatureRecord::m_bSSE3},
                               {WaveletPath::kAvx2, &QRXCpuFeatureRecord::m_bAVX2}};
    const Path int32Paths[] = {{WaveletPath::kScalar, nullptr},
                               {WaveletPath::kSse3, &QRXCpuFeatureRecord::m_bSSE3},
                               {WaveletPath::kSse41, &QRXCpuFeatureRecord::m_bSSE41},
                               {WaveletPath::kAvx2, &QRXCpuFeatureRecord::m_bAVX2}};
    for (bool bSynthesis : {true, false}) {
        for (SDK::CellType eType : {SDK::CELL_INT16, SDK::CELL_INT32}) {
            for (const Path& path : (eType == SDK::CELL_INT16 ? int16Paths : int32Paths)) {
                if (!MachineRuns(path))
                    continue;
                const std::string name = std::string(bSynthesis ? "Synthesis" : "Bilinear") + "/" +
                                         (eType == SDK::CELL_INT16 ? "int16" : "int32") + "/" +
                                         VAV::detail::WaveletPathName(path.ePath);
                benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
                    Decode(state, eType, path, bSynthesis);
                })->Arg(64)->Arg(512);
            }
        }
    }
    return true;
}();

}  // namespace
