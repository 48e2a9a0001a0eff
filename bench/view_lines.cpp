// Nanoseconds per BGRA line of a 1024-wide view over a fake image. Every line read tells the file
// factory about it (one atomic increment; the cache test runs on every 4096th line only): the second
// benchmark adds one more notification per line, so the difference of the two is its cost, and the
// third times the notification alone, since a line's own cost varies by more than that.

#include <benchmark/benchmark.h>

#include <vector>

#include "bench/view_bench_support.h"
#include "view/file_factory.h"
#include "view/view.h"

namespace {

constexpr uint32_t kWidth = 1024;
constexpr uint32_t kHeight = 4096;

void ReadLines(benchmark::State& state, bool bExtraNotification)
{
    QRX::bench::CFakeToolkit toolkit(kWidth, kHeight, 4);
    QRX::CView view;
    if (view.Open(toolkit.Image().c_str(), false, false).Failed()) {
        state.SkipWithError("the fake image did not open");
        return;
    }
    const uint32_t bands[] = {0, 1, 2, 3};
    auto setView = [&view, &bands] {
        return !view.SetView(4u, bands, 0u, 0u, kWidth - 1, kHeight - 1, kWidth, kHeight).Failed();
    };
    if (!setView()) {
        state.SkipWithError("the view was not set");
        return;
    }
    QRX::SDK::CFileBase::CFileFactory* pFactory = QRX::SDK::CFileBase::CFileFactoryHelper::Instance().GetFactory();
    std::vector<uint8_t> line(kWidth * 4);
    for (auto _ : state) {
        if (view.ReadLineBgra(line.data()) != 0) {
            state.PauseTiming();
            (void)setView();
            state.ResumeTiming();
            continue;
        }
        if (bExtraNotification)
            pFactory->NotifyLineRead();
        benchmark::DoNotOptimize(line.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ReadLineBgra(benchmark::State& state)
{
    ReadLines(state, false);
}

void BM_ReadLineBgraAndOneMoreNotification(benchmark::State& state)
{
    ReadLines(state, true);
}

void BM_NotifyLineRead(benchmark::State& state)
{
    QRX::bench::CFakeToolkit toolkit(1, 1, 1);
    QRX::SDK::CFileBase::CFileFactory* pFactory = QRX::SDK::CFileBase::CFileFactoryHelper::Instance().GetFactory();
    for (auto _ : state)
        pFactory->NotifyLineRead();
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ReadLineBgra);
BENCHMARK(BM_ReadLineBgraAndOneMoreNotification);
BENCHMARK(BM_NotifyLineRead);

}  // namespace
