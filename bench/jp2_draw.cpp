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

#include "bench/support/private_directory.h"
#include "platform/device_context.h"
#include "tools/kivvav/format_assembly.h"
#include "view/c_interface.h"
#include "view/format_registry.h"
#include "view/host_drawing.h"

namespace {

constexpr int kSide = 4096;
constexpr int kWindow = 512;
constexpr int kLeft = 1536, kTop = 1792;  // the window spans tile borders in both directions

struct SPicture {
    QRX::bench::CPrivateDirectory directory;
    std::string path;
    bool bReady = false;
};

// A smooth picture with texture, so that the code blocks carry real data.
SPicture& Picture()
{
    static SPicture* pPicture = [] {
        auto* p = new SPicture();
        if (p->directory.Path().empty())
            return p;
        const std::string pgm = p->directory.Path() + "/picture.pgm";
        {
            std::ofstream out(pgm, std::ios::binary);
            out << "P5\n" << kSide << " " << kSide << "\n255\n";
            std::string row(kSide, '\0');
            for (int y = 0; y < kSide; ++y) {
                for (int x = 0; x < kSide; ++x)
                    row[size_t(x)] = char(((x * 7) ^ (y * 3)) / 5 + ((x * y) >> 12));
                out.write(row.data(), kSide);
            }
        }
        p->path = p->directory.Path() + "/picture.jp2";
        p->bReady = std::system(("opj_compress -i '" + pgm + "' -o '" + p->path +
                                 "' -t 1024,1024 -c [128,128] -n 6 >/dev/null 2>&1")
                                    .c_str()) == 0;
        if (p->bReady) {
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
    const SPicture& picture = Picture();
    if (!picture.bReady) {
        state.SkipWithError("opj_compress is not available");
        return;
    }
    auto dc = QRX::platform::CreateMemoryDeviceContext(kWindow, kWindow);
    const QRX::platform::RECT device{0, 0, kWindow - 1, kWindow - 1};
    // Without georeferencing Y runs downwards: left, bottom, right, top.
    const double extents[4] = {0, kSide, kSide, 0};
    const double world[4] = {kLeft, kTop + kWindow, kLeft + kWindow, kTop};
    for (auto _ : state) {
        if (boKivImg_DrawToHDC(dc.get(), &device, world, picture.path.c_str(), extents, 0) != 1) {
            state.SkipWithError("nothing was drawn");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ToolRegionDecode(benchmark::State& state)
{
    const SPicture& picture = Picture();
    if (!picture.bReady) {
        state.SkipWithError("opj_compress is not available");
        return;
    }
    const std::string command = "opj_decompress -i '" + picture.path + "' -o '" + picture.directory.Path() +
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
