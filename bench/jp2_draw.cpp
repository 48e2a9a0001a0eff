// Milliseconds to show a 512 x 512 window of a 4096 x 4096 lossless JPEG 2000 file (tiles of 1024,
// precincts of 128 at full resolution), in one run beside the peer tool:
//   - BM_HostDrawWindow: boKivImg_DrawToHDC onto a 512 x 512 device, the file kept by the factory;
//   - BM_ToolRegionDecode: opj_decompress -d of the same cells into a PGM, a whole process each time.
// The picture is made with opj_compress in a private directory; both are skipped without the tools.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/support/jp2_picture.h"
#include "platform/device_context.h"
#include "tools/kivvav/format_assembly.h"
#include "view/c_interface.h"
#include "view/format_registry.h"
#include "view/host_drawing.h"

namespace {

constexpr int kSide = 4096;
constexpr int kWindow = 512;
constexpr int kLeft = 1536, kTop = 1792;  // the window spans tile borders in both directions

QRX::bench::CJP2Picture& Picture()
{
    static QRX::bench::CJP2Picture* pPicture = [] {
        auto* p = new QRX::bench::CJP2Picture(kSide, "-t 1024,1024 -c [128,128] -n 6");
        if (p->Ready()) {
            (void)QRX::SDK::CFormatRegistry::Clear();
            QRXAssembleFormats();
            QRXsdkInit();
        }
        return p;
    }();
    return *pPicture;
}

void BM_HostDrawWindow(benchmark::State& state)
{
    const QRX::bench::CJP2Picture& picture = Picture();
    if (!picture.Ready()) {
        state.SkipWithError("opj_compress is not available");
        return;
    }
    auto dc = QRX::platform::CreateMemoryDeviceContext(kWindow, kWindow);
    const QRX::platform::RECT device{0, 0, kWindow - 1, kWindow - 1};
    // Without georeferencing Y runs downwards: left, bottom, right, top.
    const double extents[4] = {0, kSide, kSide, 0};
    const double world[4] = {kLeft, kTop + kWindow, kLeft + kWindow, kTop};
    for (auto _ : state) {
        if (boKivImg_DrawToHDC(dc.get(), &device, world, picture.Path().c_str(), extents, 0) != 1) {
            state.SkipWithError("nothing was drawn");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ToolRegionDecode(benchmark::State& state)
{
    const QRX::bench::CJP2Picture& picture = Picture();
    if (!picture.Ready()) {
        state.SkipWithError("opj_compress is not available");
        return;
    }
    const std::string command = "opj_decompress -i '" + picture.Path() + "' -o '" + picture.Directory() +
                                "/window.pgm' -d " + std::to_string(kLeft) + "," + std::to_string(kTop) + "," +
                                std::to_string(kLeft + kWindow) + "," + std::to_string(kTop + kWindow) +
                                " >/dev/null 2>&1";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("opj_decompress failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_HostDrawWindow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToolRegionDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
