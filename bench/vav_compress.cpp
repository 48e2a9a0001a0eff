// The line-path VAV compressor as an application uses it: lines pushed into a view opened for output.
//   (a) Throughput in megapixels per second (one writer thread): the terrain scene in RGB 8-bit at
//       rate 10, and 12-bit values in 16-bit cells, each with low memory off and on.
//   (b) Size at quality: file bytes, bits per pixel and PSNR (drawn back through the flat interface)
//       at rates 1, 2, 4, 10 and 20 for the grey scene, the RGB scene and uniform noise.
// Every run reports the process's peak resident memory so far ("peak_rss_MB", which includes the
// source picture and the scene generator's work) and the level tree's working memory ("tree_MB"); run
// one filter per process to compare picture heights (for example --size=8192 against --size=8192
// --rows=2048).
//
//   bench_vav_compress [--size=N] [--rows=R] [benchmark options]
//
// N is the width (default 256, small enough for the test run's smoke pass), R the height (default N).

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/number_option.h"
#include "bench/support/private_directory.h"
#include "runtime/config.h"
#include "tests/support/scene_picture.h"
#include "vav/reader/register_vav.h"
#include "vav/writer/qmf_levels.h"
#include "view/c_interface.h"
#include "view/file_info.h"
#include "view/view.h"
#include "view/view_parameters.h"

namespace {

using QRX::test::Picture;

std::string g_Directory;
// The level tree's rings, line buffers and strips of the last compression opened.
uint64_t g_nTreeBytes = 0;
uint32_t g_nWidth = 256, g_nHeight = 256;

double PeakRssMB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

// Lines of one picture kind: 8-bit bands, or 12-bit values in 16-bit cells.
struct SInput {
    uint16_t nBands = 3;
    bool b16Bit = false;
    const Picture* pPicture = nullptr;
};

bool Compress(const std::string& path, const SInput& input, double dRate)
{
    const Picture& picture = *input.pPicture;
    QRXFileInfo info{};
    QRXFileInfoInit(&info);
    info.nWidth = picture.nWidth;
    info.nHeight = picture.nHeight;
    info.nBands = input.nBands;
    info.nCompressionRatio = uint16_t(dRate);
    info.eColourSpace = input.nBands >= 3 ? QRX_COLOURSPACE_RGB : QRX_COLOURSPACE_GREYSCALE;
    info.eCellType = input.b16Bit ? QRX::SDK::CELL_UINT16 : QRX::SDK::CELL_UINT8;
    info.nFormatVersion = 3;
    info.nBitDepth = input.b16Bit ? 16 : 8;
    QRX::CView view;
    const bool bDescribed = !view.ApplyFileInfo(info).Failed();
    QRXFileInfoFree(&info);
    const uint64_t nBefore = QRX::VAV::GetCompressionMemoryCounter().Get();
    if (!bDescribed || view.OpenOutputFile(QRX::CWideText(path.c_str()), nullptr, false, 1).Failed())
        return false;
    g_nTreeBytes = QRX::VAV::GetCompressionMemoryCounter().Get() - nBefore;
    std::vector<uint16_t> wide(input.b16Bit ? picture.nWidth : 0);
    std::vector<void*> lines(input.nBands);
    for (uint32_t y = 0; y < picture.nHeight; ++y) {
        for (uint16_t b = 0; b < input.nBands; ++b) {
            const uint8_t* pRow = &picture.samples[(size_t{b} * picture.nHeight + y) * picture.nWidth];
            if (input.b16Bit) {
                // 12 significant bits: the scene's value with four bits of its own texture below it.
                for (uint32_t x = 0; x < picture.nWidth; ++x)
                    wide[x] = uint16_t(pRow[x] << 4 | ((x ^ y) & 15));
                lines[b] = wide.data();
            } else {
                lines[b] = const_cast<uint8_t*>(pRow);
            }
        }
        if (view.WriteLine(input.b16Bit ? QRX::SDK::CELL_UINT16 : QRX::SDK::CELL_UINT8, input.nBands, lines.data(),
                           nullptr)
                .Failed())
            return false;
    }
    (void)view.Close(true);
    return true;
}

Picture ReadBack(const std::string& path, const Picture& like)
{
    Picture picture(like.nWidth, like.nHeight, like.nBands);
    QRXFileView pView = nullptr;
    if (QRXviewOpen(path.c_str(), &pView, nullptr) != QRX_ERROR_NONE)
        return Picture();
    std::vector<uint32_t> bands(like.nBands);
    for (uint16_t b = 0; b < like.nBands; ++b)
        bands[b] = b;
    bool bOk = QRXviewSetWindow(pView, like.nBands, bands.data(), 0, 0, like.nWidth - 1, like.nHeight - 1, like.nWidth,
                                like.nHeight) == QRX_ERROR_NONE;
    std::vector<uint8_t*> lines(like.nBands);
    for (uint32_t y = 0; bOk && y < like.nHeight; ++y) {
        for (uint16_t b = 0; b < like.nBands; ++b)
            lines[b] = &picture.samples[(size_t{b} * like.nHeight + y) * like.nWidth];
        bOk = QRXviewReadLineBil(pView, lines.data()) == 0;
    }
    (void)QRXviewCloseFreeCache(pView, 1);
    return bOk ? picture : Picture();
}

uint64_t FileSize(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? uint64_t(in.tellg()) : 0;
}

const Picture& Scene(uint16_t nBands)
{
    static const Picture rgb = QRX::test::MakeTerrainPicture(g_nWidth, g_nHeight);
    static const Picture grey = QRX::test::MakeGreyPicture(g_nWidth, g_nHeight);
    return nBands == 3 ? rgb : grey;
}

const Picture& Noise()
{
    static const Picture noise = [] {
        Picture picture(g_nWidth, g_nHeight, 1);
        std::mt19937 random(1);
        for (uint8_t& sample : picture.samples)
            sample = uint8_t(random());
        return picture;
    }();
    return noise;
}

void Throughput(benchmark::State& state, SInput input, bool bLowMemory)
{
    (void)QRXSetConfig(QRXCFG_VAV_COMPRESS_LOW_MEMORY, bLowMemory ? 1 : 0);
    const std::string path = g_Directory + "/throughput.vav";
    int64_t nPixels = 0;
    for (auto _ : state) {
        if (!Compress(path, input, 10.0)) {
            state.SkipWithError("the compression failed");
            break;
        }
        nPixels += int64_t(g_nWidth) * g_nHeight;
    }
    (void)QRXSetConfig(QRXCFG_VAV_COMPRESS_LOW_MEMORY, 0);
    state.counters["Mpixel/s"] = benchmark::Counter(double(nPixels) / 1e6, benchmark::Counter::kIsRate);
    state.counters["peak_rss_MB"] = PeakRssMB();
    // The source picture (and the scene generator's working rows) are part of the process's peak; the
    // compressor's own working memory is the level tree's, which depends on the width only.
    state.counters["tree_MB"] = double(g_nTreeBytes) / 1048576.0;
    state.counters["picture_MB"] = double(input.pPicture->samples.size()) / 1048576.0;
}

void SizeAtQuality(benchmark::State& state, const Picture& picture, double dRate)
{
    const std::string path = g_Directory + "/quality.vav";
    const SInput input{picture.nBands, false, &picture};
    for (auto _ : state) {
        if (!Compress(path, input, dRate)) {
            state.SkipWithError("the compression failed");
            return;
        }
    }
    const uint64_t nBytes = FileSize(path);
    state.counters["bytes"] = double(nBytes);
    state.counters["bpp"] = 8.0 * double(nBytes) / (double(picture.nWidth) * picture.nHeight);
    state.counters["psnr_dB"] = QRX::test::PSNR(ReadBack(path, picture), picture);
    state.counters["peak_rss_MB"] = PeakRssMB();
}

void RegisterAll()
{
    static const SInput rgb{3, false, &Scene(3)};
    static const SInput deep{1, true, &Scene(1)};
    for (const bool bLow : {false, true}) {
        const std::string suffix = bLow ? "/low_memory" : "/normal";
        benchmark::RegisterBenchmark(("VavCompress/Rgb8" + suffix).c_str(), Throughput, rgb, bLow)
            ->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark(("VavCompress/Grey12in16" + suffix).c_str(), Throughput, deep, bLow)
            ->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    for (const double dRate : {1.0, 2.0, 4.0, 10.0, 20.0}) {
        const std::string rate = "/rate:" + std::to_string(int(dRate));
        benchmark::RegisterBenchmark(("VavSize/Grey" + rate).c_str(), SizeAtQuality, std::cref(Scene(1)), dRate)
            ->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("VavSize/Rgb" + rate).c_str(), SizeAtQuality, std::cref(Scene(3)), dRate)
            ->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("VavSize/Noise" + rate).c_str(), SizeAtQuality, std::cref(Noise()), dRate)
            ->Iterations(1)->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    uint32_t nRows = 0;
    if (!QRX::bench::TakeNumberOption(argc, argv, "--size", 128, 65536, g_nWidth) ||
        !QRX::bench::TakeNumberOption(argc, argv, "--rows", 128, 65536, nRows)) {
        std::fprintf(stderr, "bench_vav_compress: --size and --rows take a whole number from 128 to 65536\n");
        return 2;
    }
    g_nHeight = nRows != 0 ? nRows : g_nWidth;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    QRX::bench::CPrivateDirectory directory;
    if (directory.Path().empty()) {
        std::fprintf(stderr, "bench_vav_compress: cannot make a private directory\n");
        return 1;
    }
    g_Directory = directory.Path();
    if (!QRX::VAV::RegisterVavFormat()) {
        std::fprintf(stderr, "bench_vav_compress: the VAV format did not register\n");
        return 1;
    }
    QRXsdkInit();
    (void)QRXSetConfig(QRXCFG_VAV_DITHER_DEFAULT, 0);
    RegisterAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    QRXsdkShutdown();
    return 0;
}
