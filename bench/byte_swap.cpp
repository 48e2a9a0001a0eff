// Byte swapping of 1 MiB arrays, the work of every big-endian read and write, next to a plain copy of
// the same size as the floor it is measured against.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "runtime/memory.h"

namespace {

constexpr size_t kBytes = size_t{1} << 20;

template <size_t ElementSize, void (*Swap)(void*, const void*, int32_t)>
void SwapArray(benchmark::State& state)
{
    std::vector<unsigned char> source(kBytes, 0x5A);
    std::vector<unsigned char> destination(kBytes);
    for (auto _ : state) {
        Swap(destination.data(), source.data(), static_cast<int32_t>(kBytes / ElementSize));
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}

void Memcpy(benchmark::State& state)
{
    std::vector<unsigned char> source(kBytes, 0x5A);
    std::vector<unsigned char> destination(kBytes);
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), kBytes);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}

}  // namespace

BENCHMARK(SwapArray<2, QRXSwapBytesArray16>)->Name("QRXSwapBytesArray16/1MiB");
BENCHMARK(SwapArray<4, QRXSwapBytesArray32>)->Name("QRXSwapBytesArray32/1MiB");
BENCHMARK(SwapArray<8, QRXSwapBytesArray64>)->Name("QRXSwapBytesArray64/1MiB");
BENCHMARK(Memcpy)->Name("memcpy/1MiB");
