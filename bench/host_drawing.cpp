// Milliseconds per boKivImg_DrawToHDC of a 1024 x 768 device over a fake image: the first open of the
// file (the factory unloads it after each draw) against the file reused from the factory. The
// baseline for the image readers that come later.

#include <benchmark/benchmark.h>

#include <memory>

#include "bench/view_bench_support.h"
#include "platform/device_context.h"
#include "view/host_drawing.h"

namespace {

void Draw(benchmark::State& state, bool bReuse)
{
    QRX::bench::CFakeToolkit toolkit(2048, 1536, 3);
    auto dc = QRX::platform::CreateMemoryDeviceContext(1024, 768);
    const QRX::platform::RECT device{0, 0, 1023, 767};
    const double extents[4] = {0, -1536, 2048, 0};
    for (auto _ : state) {
        if (!bReuse) {
            state.PauseTiming();
            (void)QRXcachePurge();
            state.ResumeTiming();
        }
        if (boKivImg_DrawToHDC(dc.get(), &device, extents, toolkit.Image().c_str(), extents, 0) != 1) {
            state.SkipWithError("nothing was drawn");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DrawFirstOpen(benchmark::State& state)
{
    Draw(state, false);
}

void BM_DrawFileReused(benchmark::State& state)
{
    Draw(state, true);
}

BENCHMARK(BM_DrawFirstOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawFileReused)->Unit(benchmark::kMillisecond);

}  // namespace
