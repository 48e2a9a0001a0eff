// The tiled compressor's precinct kernels, in precincts per second:
//   (a) the forward transform of one precinct's input window into its four sub-bands (16-bit cells),
//       scalar, SSE3 and AVX, at block sizes 64 and 256 (a form the processor lacks is skipped);
//   (b) one precinct's input cells taken and given back: from the writer context's fixed-size pool,
//       from the optional scalable allocator (skipped when its library does not load), and from a
//       plain aligned allocation.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "buffers/buffer_2d.h"
#include "runtime/atomic_counter.h"
#include "runtime/cpu_features.h"
#include "runtime/thread_pool.h"
#include "vav/engine/fixed_size_memory_pool.h"
#include "vav/engine/precinct_transform.h"
#include "vav/engine/writer_context.h"

namespace {

using QRX::VAV::detail::SPrecinctKernels;

void Transform(benchmark::State& state, SPrecinctKernels kernels, bool bAvailable, int32_t nBlock)
{
    if (!bAvailable) {
        state.SkipWithError("the processor lacks this form");
        return;
    }
    const int32_t nWindowWidth = 2 * nBlock + 10, nWindowHeight = 2 * nBlock + 10;
    std::vector<float> window(size_t(nWindowWidth) * nWindowHeight), lo(size_t(nBlock) * nWindowHeight),
        hi(lo.size());
    std::mt19937 random(1);
    std::uniform_real_distribution<float> value(0.0f, 255.0f);
    for (float& f : window)
        f = value(random);
    std::vector<int16_t> cells(size_t(nBlock) * nBlock * 4);
    QRX::VAV::detail::SSubBandCells subBands[4];
    for (int b = 0; b < 4; ++b)
        subBands[b] = {cells.data() + size_t(b) * nBlock * nBlock, nBlock, QRX::SDK::CELL_INT16};
    for (auto _ : state) {
        kernels.pfnAcross({window.data(), nWindowWidth}, nBlock, nWindowHeight, {lo.data(), nBlock}, {hi.data(), nBlock});
        benchmark::DoNotOptimize(kernels.pfnDown({lo.data(), nBlock}, {hi.data(), nBlock}, nBlock, nBlock, 0.25f, subBands));
        benchmark::ClobberMemory();
    }
    state.counters["precincts/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Where each block taken is noted, so that the compiler keeps every allocation. (The benchmark
// library's DoNotOptimize on a pointer variable was seen to corrupt the pointer under ASan here.)
void* volatile g_pSink = nullptr;

// The sizes of a 64 x 64 precinct's input block.
constexpr int32_t kInputWidth = 2 * 64 + 10, kInputHeight = 2 * 64 + 10;

void PoolCells(benchmark::State& state)
{
    QRX::SDK::CAtomicUnsignedInt64 counter;
    auto pPool = std::make_unique<QRX::CFixedSizeMemoryPool>(kInputWidth, kInputHeight, QRX::SDK::CELL_IEEE4, 16,
                                                             &counter, QRX::SDK::CBuffer2D::GetAlignment());
    for (auto _ : state) {
        void* pBlock = pPool->Acquire();
        g_pSink = pBlock;
        pPool->Release(pBlock);
    }
    pPool.reset();
    state.counters["precincts/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void ScalableCells(benchmark::State& state)
{
    QRX::VAV::CScalableAllocatorPair allocator;
    if (!allocator.IsLoaded()) {
        state.SkipWithError("the scalable allocator's library did not load");
        return;
    }
    const uint64_t nBytes = uint64_t(kInputWidth) * kInputHeight * 4;
    for (auto _ : state) {
        void* pBlock = allocator.Allocate(nBytes, 32);
        g_pSink = pBlock;
        allocator.Free(pBlock);
    }
    state.counters["precincts/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void AlignedCells(benchmark::State& state)
{
    const size_t nBytes = size_t(kInputWidth) * kInputHeight * 4;
    for (auto _ : state) {
        void* pBlock = nullptr;
        if (posix_memalign(&pBlock, 32, nBytes) != 0)
            break;
        g_pSink = pBlock;
        std::free(pBlock);
    }
    state.counters["precincts/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void RegisterAll()
{
    const struct {
        const char* pszName;
        SPrecinctKernels kernels;
        bool bAvailable;
    } forms[] = {
        {"scalar", QRX::VAV::detail::kScalarPrecinctKernels, true},
        {"SSE3", {QRX::VAV::detail::FilterPrecinctAcrossSse3, QRX::VAV::detail::FilterPrecinctDownSse3},
         QRXCpuFeatures.m_bSSE3.Get() != 0},
        {"AVX", {QRX::VAV::detail::FilterPrecinctAcrossAvx, QRX::VAV::detail::FilterPrecinctDownAvx},
         QRXCpuFeatures.m_bAVX.Get() != 0},
    };
    for (const int32_t nBlock : {64, 256}) {
        for (const auto& form : forms) {
            const std::string name = std::string("PrecinctTransform/") + form.pszName + "/block:" + std::to_string(nBlock);
            benchmark::RegisterBenchmark(name.c_str(), Transform, form.kernels, form.bAvailable, nBlock);
        }
    }
    benchmark::RegisterBenchmark("PrecinctInputCells/pool", PoolCells);
    benchmark::RegisterBenchmark("PrecinctInputCells/scalable_allocator", ScalableCells);
    benchmark::RegisterBenchmark("PrecinctInputCells/aligned_allocation", AlignedCells);
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    RegisterAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
