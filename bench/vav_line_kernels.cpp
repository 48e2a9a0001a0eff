// Cells per second of the VAV line kernels that have vector variants: the YUV conversion (three bands)
// and the opacity threshold for 16- and 32-bit cells, and the dithered copy, on 4096 x 64 blocks whose
// first cell lies on a 32-byte boundary. Each variant the processor runs is forced in turn through
// the test override; "scalar" clears every flag.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/vector_variants.h"
#include "tests/support/cpu_features_override.h"
#include "vav/engine/dithered_copy.h"
#include "vav/engine/noise_table.h"
#include "vav/view/line_kernels.h"

namespace {

using namespace QRX::VAV::detail;
using QRX::test::CCpuFeaturesOverride;
using namespace QRX::bench;

constexpr int32_t kWidth = 4096;
constexpr int32_t kHeight = 64;
constexpr int64_t kCells = int64_t{kWidth} * kHeight;

// One band of kWidth x kHeight cells on a 32-byte boundary, holding samples of an 8-bit file (with
// their three fraction bits) and some beyond.
template <class T>
class CBand {
public:
    CBand() : m_pCells(static_cast<T*>(std::aligned_alloc(32, sizeof(T) * kCells)))
    {
        for (int64_t i = 0; i < kCells; ++i)
            m_pCells.get()[i] = static_cast<T>((i * 37) % 2300 - 100);
    }
    T* Data() { return m_pCells.get(); }

private:
    struct CFree {
        void operator()(T* p) const { std::free(p); }
    };
    std::unique_ptr<T, CFree> m_pCells;
};

template <class T>
void BM_ConvertYUV(benchmark::State& state, Variant variant)
{
    CBand<T> y, u, v;
    const BandRect bands[] = {{y.Data(), kWidth}, {u.Data(), kWidth}, {v.Data(), kWidth}};
    const auto type = sizeof(T) == 2 ? QRX::SDK::CELL_INT16 : QRX::SDK::CELL_INT32;
    CCpuFeaturesOverride override;
    Force(override, variant);
    for (auto _ : state) {
        ConvertYUVToRGB(bands, 3, kWidth, kHeight, type);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kCells);
}

template <class T>
void BM_ThresholdOpacity(benchmark::State& state, Variant variant)
{
    CBand<T> band;
    const auto type = sizeof(T) == 2 ? QRX::SDK::CELL_INT16 : QRX::SDK::CELL_INT32;
    CCpuFeaturesOverride override;
    Force(override, variant);
    for (auto _ : state) {
        ThresholdOpacity(BandRect{band.Data(), kWidth}, kWidth, kHeight, type);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kCells);
}

void BM_DitheredCopy(benchmark::State& state, Variant variant)
{
    QRX::VAV::InitNoiseTable();
    CBand<int16_t> source, destination;
    CCpuFeaturesOverride override;
    Force(override, variant);
    for (auto _ : state) {
        DitheredCopy(destination.Data(), kWidth, source.Data(), kWidth, kWidth, kHeight, kWidth, GetNoiseTable());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kCells);
}

template <class Function>
void RegisterVariants(const std::string& kernel, Function function, const std::vector<Variant>& variants)
{
    for (const Variant& variant : variants) {
        if (MachineRuns(variant))
            benchmark::RegisterBenchmark((kernel + "/" + variant.name).c_str(), function, variant);
    }
}

const bool g_bRegistered = [] {
    RegisterVariants("ConvertYUVToRGB16", BM_ConvertYUV<int16_t>, {kScalar, kSse3, kAvx2});
    RegisterVariants("ConvertYUVToRGB32", BM_ConvertYUV<int32_t>, {kScalar, kSse41, kAvx2});
    RegisterVariants("ThresholdOpacity16", BM_ThresholdOpacity<int16_t>, {kScalar, kSse3, kAvx2});
    RegisterVariants("ThresholdOpacity32", BM_ThresholdOpacity<int32_t>, {kScalar, kSse41, kAvx2});
    RegisterVariants("DitheredCopy", BM_DitheredCopy, {kScalar, kSse2, kSse3, kAvx2});
    return true;
}();

}  // namespace
