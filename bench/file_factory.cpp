// The factory's line notification sits on every line read: it must cost about one atomic increment
// (the limit test runs only on every configuration-code-47th line). The plain increment is the
// baseline to compare it with.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "view/c_interface.h"
#include "view/file_factory.h"

namespace {

void BM_AtomicIncrement(benchmark::State& state)
{
    std::atomic<uint32_t> counter{0};
    for (auto _ : state)
        benchmark::DoNotOptimize(counter.fetch_add(1, std::memory_order_relaxed));
}
BENCHMARK(BM_AtomicIncrement);

void BM_NotifyLineRead(benchmark::State& state)
{
    QRXsdkInit();
    QRX::SDK::CFileBase::CFileFactory* pFactory = QRX::SDK::CFileBase::CFileFactoryHelper::Instance().GetFactory();
    for (auto _ : state)
        pFactory->NotifyLineRead();
    QRXsdkShutdown();
}
BENCHMARK(BM_NotifyLineRead);

}  // namespace
