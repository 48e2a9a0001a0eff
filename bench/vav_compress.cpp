// The line-path VAV compressor as an application uses it: lines pushed into a view opened for output.
//   (a) Throughput in megapixels per second (one writer thread): the terrain scene in RGB 8-bit at
//       rate 10, and its 12-bit grey in 16-bit cells, each with low memory off and on.
//   (b) Size at quality: file bytes, bits per pixel and PSNR (drawn back through the flat interface)
//       at rates 1, 2, 4, 10 and 20 for the grey scene, the RGB scene and uniform noise; for context,
//       when opj_compress is installed, the size of its irreversible code stream at the same PSNR.
//   (c) Tiled throughput (the view answers IsLineInput 0 and serves rectangles of the same RGB scene to
//       the "VORE Tile" jobs) at rate 10, staged and direct, at 1, 2, 4 and N reader threads (N = the
//       processor count), with the ratio to one thread measured in the same run; and staged with every
//       level spilling its low bands to piece files, for the peak memory; for context, when
//       opj_compress is installed, its throughput on the same picture (irreversible, compression ratio
//       10) at 1 and N threads, the process start and the picture file's read included.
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

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support/compress_picture.h"
#include "bench/support/number_option.h"
#include "bench/support/private_directory.h"
#include "runtime/config.h"
#include "tests/support/command_output.h"
#include "tests/support/scene_picture.h"
#include "tests/vav/support/tiled_picture_view.h"
#include "vav/registry/register_vav.h"
#include "vav/writer/vav_writer.h"
#include "view/c_interface.h"

namespace {

using QRX::test::Picture;
using QRX::test::Picture16;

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

// The picture a throughput run compresses: 8-bit bands, or 12-bit values in 16-bit cells.
struct SInput {
    const Picture* pPicture = nullptr;
    const Picture16* pPicture16 = nullptr;

    uint64_t Bytes() const { return pPicture ? pPicture->samples.size() : 2 * pPicture16->samples.size(); }
};

bool Compress(const std::string& path, const SInput& input, double dRate)
{
    const QRX::bench::SCompressOptions options{dRate, 3, 64, &g_nTreeBytes};
    return input.pPicture ? QRX::bench::CompressPicture(path, *input.pPicture, options)
                          : QRX::bench::CompressPicture(path, *input.pPicture16, options);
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

// The pictures are drawn on first use, so a run's peak memory holds only the pictures it compresses.
const Picture& SceneRgb()
{
    static const Picture rgb = QRX::test::MakeTerrainPicture(g_nWidth, g_nHeight);
    return rgb;
}

const Picture& SceneGrey()
{
    static const Picture grey = QRX::test::MakeGreyPicture(g_nWidth, g_nHeight);
    return grey;
}

const Picture16& Scene12()
{
    static const Picture16 grey = QRX::test::MakeGreyPicture12(g_nWidth, g_nHeight);
    return grey;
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

void Throughput(benchmark::State& state, const Picture& (*pfnPicture)(), const Picture16& (*pfnPicture16)(),
                bool bLowMemory)
{
    const SInput input{pfnPicture ? &pfnPicture() : nullptr, pfnPicture16 ? &pfnPicture16() : nullptr};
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
    state.counters["picture_MB"] = double(input.Bytes()) / 1048576.0;
}

struct STiledCase {
    bool bDirect;
    uint32_t nThreads;
    bool bSpill;
};

void TiledThroughput(benchmark::State& state, STiledCase c)
{
    const Picture& picture = SceneRgb();
    const std::string path = g_Directory + "/tiled.vav";
    uint32_t nOldThreads = 0;
    bool bOldStaged = true;
    (void)QRXGetConfig(QRXCFG_PROCESSOR_COUNT, &nOldThreads);
    (void)QRXGetConfig(QRXCFG_VAV_V3_WRITE_MODE, &bOldStaged);
    (void)QRXSetConfig(QRXCFG_PROCESSOR_COUNT, c.nThreads);
    (void)QRXSetConfig(QRXCFG_VAV_V3_WRITE_MODE, !c.bDirect);
    const uint64_t nNoMemory = 0;
    QRX::VAV::CWriter::SetAvailableMemoryForTests(c.bSpill ? &nNoMemory : nullptr);
    int64_t nPixels = 0;
    for (auto _ : state) {
        QRX::test::vav::CTiledPictureView<uint8_t> view(picture);
        const QRX::bench::SCompressOptions options{10.0, 3, 64, &g_nTreeBytes};
        if (!QRX::bench::OpenForCompression(view, path, picture, options) || view.Write().Failed()) {
            state.SkipWithError("the compression failed");
            break;
        }
        (void)view.Close(true);
        nPixels += int64_t(g_nWidth) * g_nHeight;
    }
    QRX::VAV::CWriter::SetAvailableMemoryForTests(nullptr);
    (void)QRXSetConfig(QRXCFG_PROCESSOR_COUNT, nOldThreads);
    (void)QRXSetConfig(QRXCFG_VAV_V3_WRITE_MODE, bOldStaged);
    state.counters["Mpixel/s"] = benchmark::Counter(double(nPixels) / 1e6, benchmark::Counter::kIsRate);
    state.counters["peak_rss_MB"] = PeakRssMB();
}

// The picture as binary PGM (one band) or PPM (three bands, interleaved): what opj_compress reads.
bool WritePnm(const std::string& path, const Picture& picture)
{
    std::ofstream out(path, std::ios::binary);
    out << (picture.nBands == 1 ? "P5" : "P6") << "\n" << picture.nWidth << " " << picture.nHeight << "\n255\n";
    std::vector<char> row(size_t{picture.nWidth} * picture.nBands);
    for (uint32_t y = 0; y < picture.nHeight; ++y) {
        for (uint32_t x = 0; x < picture.nWidth; ++x)
            for (uint16_t b = 0; b < picture.nBands; ++b)
                row[size_t{x} * picture.nBands + b] = char(picture.At(b, x, y));
        out.write(row.data(), std::streamsize(row.size()));
    }
    return bool(out);
}

// Bytes of the code stream that opj_compress makes of the picture, irreversibly, at the given PSNR;
// 0 when the tool is not installed or fails. For context only: no target rides on it.
uint64_t PeerBytesAtPsnr(const Picture& picture, double dPsnr)
{
    static const bool bInstalled = QRX::test::ToolAvailable("opj_compress");
    if (!bInstalled || !(dPsnr > 0 && dPsnr < 200) || (picture.nBands != 1 && picture.nBands != 3))
        return 0;
    const std::string source = g_Directory + (picture.nBands == 1 ? "/peer.pgm" : "/peer.ppm");
    const std::string coded = g_Directory + "/peer.j2k";
    std::filesystem::remove(coded);
    if (!WritePnm(source, picture))
        return 0;
    char szPsnr[32];
    std::snprintf(szPsnr, sizeof szPsnr, "%.2f", dPsnr);
    (void)QRX::test::CommandOutput("opj_compress -i '" + source + "' -o '" + coded + "' -I -q " + szPsnr +
                                   " >/dev/null 2>&1");
    return FileSize(coded);
}

// Context only, with no target: opj_compress with -threads N on the same RGB picture.
void PeerThroughput(benchmark::State& state, uint32_t nThreads)
{
    const std::string source = g_Directory + "/peer_rgb.ppm", coded = g_Directory + "/peer_rgb.j2k";
    if (!WritePnm(source, SceneRgb())) {
        state.SkipWithError("the picture file was not written");
        return;
    }
    const std::string command = "opj_compress -i '" + source + "' -o '" + coded + "' -I -r 10 -threads " +
                                std::to_string(nThreads) + " >/dev/null 2>&1";
    int64_t nPixels = 0;
    for (auto _ : state) {
        std::filesystem::remove(coded);
        (void)QRX::test::CommandOutput(command);
        if (FileSize(coded) == 0) {
            state.SkipWithError("opj_compress made no code stream");
            break;
        }
        nPixels += int64_t(g_nWidth) * g_nHeight;
    }
    std::filesystem::remove(source);
    state.counters["Mpixel/s"] = benchmark::Counter(double(nPixels) / 1e6, benchmark::Counter::kIsRate);
}

void SizeAtQuality(benchmark::State& state, const Picture& (*pfnPicture)(), double dRate)
{
    const Picture& picture = pfnPicture();
    const std::string path = g_Directory + "/quality.vav";
    const SInput input{&picture};
    for (auto _ : state) {
        if (!Compress(path, input, dRate)) {
            state.SkipWithError("the compression failed");
            return;
        }
    }
    const uint64_t nBytes = FileSize(path);
    state.counters["bytes"] = double(nBytes);
    state.counters["bpp"] = 8.0 * double(nBytes) / (double(picture.nWidth) * picture.nHeight);
    const double dPsnr = QRX::test::PSNR(ReadBack(path, picture), picture);
    state.counters["psnr_dB"] = dPsnr;
    if (const uint64_t nPeerBytes = PeerBytesAtPsnr(picture, dPsnr); nPeerBytes != 0) {
        state.counters["opj_bytes"] = double(nPeerBytes);
        state.counters["opj_bpp"] = 8.0 * double(nPeerBytes) / (double(picture.nWidth) * picture.nHeight);
    }
    state.counters["peak_rss_MB"] = PeakRssMB();
}

void RegisterAll()
{
    for (const bool bLow : {false, true}) {
        const std::string suffix = bLow ? "/low_memory" : "/normal";
        benchmark::RegisterBenchmark(("VavCompress/Rgb8" + suffix).c_str(), Throughput, SceneRgb, nullptr, bLow)
            ->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark(("VavCompress/Grey12in16" + suffix).c_str(), Throughput, nullptr, Scene12, bLow)
            ->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    const uint32_t nProcessors = std::max(1u, std::thread::hardware_concurrency());
    std::vector<uint32_t> threadCounts = {1, 2, 4};
    if (nProcessors > 4)
        threadCounts.push_back(nProcessors);
    for (const bool bDirect : {false, true}) {
        for (const uint32_t nThreads : threadCounts) {
            const std::string name = std::string("VavCompressTiled/Rgb8/") + (bDirect ? "direct" : "staged") +
                                     "/threads:" + std::to_string(nThreads);
            benchmark::RegisterBenchmark(name.c_str(), TiledThroughput, STiledCase{bDirect, nThreads, false})
                ->Unit(benchmark::kMillisecond)->UseRealTime();
        }
    }
    benchmark::RegisterBenchmark("VavCompressTiled/Rgb8/staged/spilling", TiledThroughput, STiledCase{false, 4, true})
        ->Unit(benchmark::kMillisecond)->UseRealTime();
    if (QRX::test::ToolAvailable("opj_compress")) {
        for (const uint32_t nThreads : {1u, nProcessors}) {
            const std::string name = "PeerCompress/opj_compress/Rgb8/threads:" + std::to_string(nThreads);
            benchmark::RegisterBenchmark(name.c_str(), PeerThroughput, nThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
        }
    }
    for (const double dRate : {1.0, 2.0, 4.0, 10.0, 20.0}) {
        const std::string rate = "/rate:" + std::to_string(int(dRate));
        benchmark::RegisterBenchmark(("VavSize/Grey" + rate).c_str(), SizeAtQuality, SceneGrey, dRate)
            ->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("VavSize/Rgb" + rate).c_str(), SizeAtQuality, SceneRgb, dRate)
            ->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("VavSize/Noise" + rate).c_str(), SizeAtQuality, Noise, dRate)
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
