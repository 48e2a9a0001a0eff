// Writing JPEG 2000 files. The scene (tests/support/scene_picture.h, red, green and blue at 8 bits)
// is written lossless and at rate 10 by our file object (write set-up, headers, every line of every
// component with the level shift and the reversible colour transform, the assembly) and, in the same
// run when it is installed, by libopenjp2 at one thread with the same levels, progression and colour
// transform; both from memory to a file on tmpfs. The counters give each side's time (clock and
// process CPU), output bytes and PSNR against the scene (decoded by libopenjp2). A second benchmark writes 8192-wide grey pictures
// of 2048 and of 16384 rows (at a side of 4096) and reports the peak of the buffer-cache counter, which must not grow with
// the height.
//
// --jp2_picture_size=N sets the scene's side (256 by default, for the smoke run; 4096 for figures).
// Whole-file mode, for timing beside the peers' command-line tools (bench/jp2_write_peers.sh):
//   --jp2_make_ppm=PATH            writes the scene as a binary PPM and exits;
//   --jp2_write_file=IN.ppm,OUT.jp2[,RATE]  writes the PPM's picture as our writer does, and exits.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/jp2_psnr.h"
#include "bench/support/median.h"
#include "bench/support/number_option.h"
#include "bench/support/private_directory.h"
#include "bench/support/run_benchmarks.h"
#include "buffers/buffer_2d.h"
#include "jp2/file/jp2_file.h"
#include "runtime/file_stream.h"
#include "tests/support/scene_picture.h"
#include "view/file_info.h"

#ifdef QRX_HAVE_OPENJP2
#include <openjpeg.h>
#endif

namespace {

using namespace QRX;

uint32_t g_nPictureSize = 256;

// On tmpfs when there is one, so that the disk does not time the writers.
std::filesystem::path ScratchBase()
{
    return std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
}

// ---- Our writer ----

// The CPU time of the process: on a loaded machine a fairer measure of one-thread work than the clock.
double ProcessCpuSeconds()
{
    timespec now{};
    (void)clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

struct SWriteResult {
    bool bOk = false;
    double dSeconds = 0;
    double dCpuSeconds = 0;
    uint8_t nLevels = 0;
    uint64_t nPeakCacheBytes = 0;  // the buffer-cache counter's highest value after a line, above its start
};

// Writes a picture of one (grey) or three (RGB) 8-bit bands, as the compressor hands its lines over:
// level-shifted, through the reversible colour transform for RGB.
SWriteResult WriteOurs(const test::Picture& picture, const std::string& path, uint16_t nRate)
{
    SWriteResult result;
    const auto start = std::chrono::steady_clock::now();
    const double dCpuStart = ProcessCpuSeconds();
    const bool bColour = picture.nBands == 3;
    std::vector<QRXFileBandInfo> bands(picture.nBands);
    for (QRXFileBandInfo& band : bands)
        band.nBits = 8;
    QRXFileInfo info{};
    QRXFileInfoInit(&info);
    info.nWidth = picture.nWidth;
    info.nHeight = picture.nHeight;
    info.nBands = picture.nBands;
    info.eColourSpace = bColour ? QRX_COLOURSPACE_YUV : QRX_COLOURSPACE_GREYSCALE;
    info.nCompressionRatio = nRate;
    info.pBandInfo = bands.data();
    {
        CFileIOStream stream;
        JP2::CFile file;
        file.m_Progression = 2;
        file.m_IncludeEPH = 1;
        bool bOk = !stream.Open(CWideText(path.c_str()), true).Failed() && !file.Open(&stream).Failed() &&
                   !file.OpenForWrite(info).Failed() && !file.UnParseHeaders().Failed();
        result.nLevels = file.m_COD.m_CodingStyle.m_nLevels;
        SDK::CAtomicUnsignedInt64& counter = *SDK::CBuffer2D::GetCacheMemoryCounter();
        const uint64_t nBefore = counter.Get();
        const int32_t nWidth = static_cast<int32_t>(picture.nWidth);
        std::vector<SDK::CBuffer2D> lines(picture.nBands);
        for (uint32_t y = 0; bOk && y < picture.nHeight; ++y) {
            const int32_t nY = static_cast<int32_t>(y);
            int16_t* pRows[3] = {};
            for (uint16_t b = 0; b < picture.nBands; ++b) {
                bOk = bOk && lines[b].Alloc(SDK::CRect2D(0, nY, nWidth, nY + 1), SDK::CELL_INT16, 0);
                pRows[b] = bOk ? static_cast<int16_t*>(lines[b].GetData()) : nullptr;
            }
            for (uint32_t x = 0; bOk && x < picture.nWidth; ++x) {
                if (!bColour) {
                    pRows[0][x] = static_cast<int16_t>(picture.At(0, x, y) - 128);
                    continue;
                }
                const int32_t r = picture.At(0, x, y) - 128, g = picture.At(1, x, y) - 128, bl = picture.At(2, x, y) - 128;
                pRows[0][x] = static_cast<int16_t>((r + 2 * g + bl) >> 2);
                pRows[1][x] = static_cast<int16_t>(bl - g);
                pRows[2][x] = static_cast<int16_t>(r - g);
            }
            for (uint16_t b = 0; bOk && b < picture.nBands; ++b)
                bOk = file.WriteLine(1, &lines[b], b);
            result.nPeakCacheBytes = std::max(result.nPeakCacheBytes, counter.Get() - std::min(counter.Get(), nBefore));
        }
        bOk = !file.Close().Failed() && bOk;
        bOk = !stream.Close().Failed() && bOk;
        result.bOk = bOk;
    }
    info.pBandInfo = nullptr;
    info.nBands = 0;
    QRXFileInfoFree(&info);
    result.dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.dCpuSeconds = ProcessCpuSeconds() - dCpuStart;
    return result;
}

// ---- libopenjp2 ----

#ifdef QRX_HAVE_OPENJP2
// The same picture from memory at one thread: the levels ours chose, RPCL, 64 x 64 blocks, the 5/3
// transform with the reversible colour transform, one layer at the rate (0: lossless).
bool WriteLibrary(const test::Picture& picture, const std::string& path, uint16_t nRate, uint8_t nLevels, double& dSeconds,
                  double& dCpuSeconds)
{
    std::vector<opj_image_cmptparm_t> components(picture.nBands);
    for (opj_image_cmptparm_t& c : components) {
        std::memset(&c, 0, sizeof(c));
        c.dx = c.dy = 1;
        c.w = picture.nWidth;
        c.h = picture.nHeight;
        c.prec = 8;
    }
    opj_image_t* pImage = opj_image_create(picture.nBands, components.data(), picture.nBands == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY);
    if (pImage == nullptr)
        return false;
    pImage->x1 = picture.nWidth;
    pImage->y1 = picture.nHeight;
    const size_t nCells = size_t{picture.nWidth} * picture.nHeight;
    for (uint16_t b = 0; b < picture.nBands; ++b)
        std::copy(picture.samples.begin() + static_cast<ptrdiff_t>(b * nCells),
                  picture.samples.begin() + static_cast<ptrdiff_t>((b + 1) * nCells), pImage->comps[b].data);
    const auto start = std::chrono::steady_clock::now();
    const double dCpuStart = ProcessCpuSeconds();
    opj_cparameters_t parameters;
    opj_set_default_encoder_parameters(&parameters);
    parameters.tcp_numlayers = 1;
    parameters.cp_disto_alloc = 1;
    parameters.tcp_rates[0] = nRate == 1 ? 0.0f : float(nRate);
    parameters.numresolution = nLevels + 1;
    parameters.prog_order = OPJ_RPCL;
    parameters.tcp_mct = picture.nBands == 3 ? 1 : 0;
    opj_codec_t* pCodec = opj_create_compress(OPJ_CODEC_JP2);
    opj_stream_t* pStream = opj_stream_create_default_file_stream(path.c_str(), OPJ_FALSE);
    const bool bOk = pCodec != nullptr && pStream != nullptr && opj_setup_encoder(pCodec, &parameters, pImage) &&
                     opj_codec_set_threads(pCodec, 1) && opj_start_compress(pCodec, pImage, pStream) &&
                     opj_encode(pCodec, pStream) && opj_end_compress(pCodec, pStream);
    if (pStream != nullptr)
        opj_stream_destroy(pStream);
    if (pCodec != nullptr)
        opj_destroy_codec(pCodec);
    dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    dCpuSeconds = ProcessCpuSeconds() - dCpuStart;
    opj_image_destroy(pImage);
    return bOk;
}
#endif

using bench::Median;
#ifdef QRX_HAVE_OPENJP2
using bench::PsnrOf;
#endif

uint64_t FileBytes(const std::string& path)
{
    std::error_code error;
    const uintmax_t nSize = std::filesystem::file_size(path, error);
    return error ? 0 : nSize;
}

const test::Picture& Scene()
{
    static const test::Picture picture = test::MakeTerrainPicture(g_nPictureSize, g_nPictureSize);
    return picture;
}

// Ours and the library, lossless (rate 1) and at rate 10, at one thread.
void BM_WriteScene(benchmark::State& state)
{
    const auto nRate = static_cast<uint16_t>(state.range(0));
    const bench::CPrivateDirectory scratch(ScratchBase());
    if (scratch.Path().empty()) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const test::Picture& picture = Scene();
    const std::string ours = scratch.Path() + "/ours.jp2";
    const std::string theirs = scratch.Path() + "/library.jp2";
    std::vector<double> oursTimes, theirTimes, oursCpu, theirCpu;
    uint8_t nLevels = 0;
    for (auto _ : state) {
        const SWriteResult result = WriteOurs(picture, ours, nRate);
        if (!result.bOk) {
            state.SkipWithError("our write failed");
            return;
        }
        nLevels = result.nLevels;
        oursTimes.push_back(result.dSeconds);
        oursCpu.push_back(result.dCpuSeconds);
        state.SetIterationTime(result.dSeconds);
#ifdef QRX_HAVE_OPENJP2
        double dSeconds = 0, dCpuSeconds = 0;
        if (!WriteLibrary(picture, theirs, nRate, nLevels, dSeconds, dCpuSeconds)) {
            state.SkipWithError("libopenjp2 failed");
            return;
        }
        theirTimes.push_back(dSeconds);
        theirCpu.push_back(dCpuSeconds);
#endif
    }
    state.counters["levels"] = nLevels;
    state.counters["ours_ms"] = Median(oursTimes) * 1e3;
    state.counters["ours_cpu_ms"] = Median(oursCpu) * 1e3;
    state.counters["ours_bytes"] = double(FileBytes(ours));
#ifdef QRX_HAVE_OPENJP2
    state.counters["ours_psnr"] = PsnrOf(ours, picture);
    state.counters["libopenjp2_ms"] = Median(theirTimes) * 1e3;
    state.counters["libopenjp2_cpu_ms"] = Median(theirCpu) * 1e3;
    state.counters["libopenjp2_bytes"] = double(FileBytes(theirs));
    state.counters["libopenjp2_psnr"] = PsnrOf(theirs, picture);
    // Above 1: ours is faster.
    state.counters["ratio"] = Median(theirTimes) / std::max(Median(oursTimes), 1e-9);
#endif
    state.SetLabel(nRate == 1 ? "lossless" : "rate 10");
}

BENCHMARK(BM_WriteScene)->Arg(1)->Arg(10)->ArgName("rate")->UseManualTime()->Unit(benchmark::kMillisecond)->MinWarmUpTime(0)->Iterations(3);

// The peak of the buffer-cache counter while a grey picture twice the scene's side wide is written,
// half and four times the side high (8192 wide, 2048 and 16384 rows for a side of 4096): the write
// path keeps a few rows and one code-block strip per level, whatever the height.
void BM_WriteMemory(benchmark::State& state)
{
    const uint32_t nHeight = state.range(0) == 0 ? g_nPictureSize / 2 : 4 * g_nPictureSize;
    const bench::CPrivateDirectory scratch(ScratchBase());
    test::Picture picture(2 * g_nPictureSize, nHeight, 1);
    for (uint32_t y = 0; y < nHeight; ++y)
        for (uint32_t x = 0; x < picture.nWidth; ++x)
            picture.At(0, x, y) = static_cast<uint8_t>((x / 32 + y / 32) % 2 == 0 ? (x + y) : (x * 7) ^ y);
    SWriteResult result;
    for (auto _ : state) {
        result = WriteOurs(picture, scratch.Path() + "/memory.jp2", 1);
        if (!result.bOk) {
            state.SkipWithError("our write failed");
            return;
        }
        state.SetIterationTime(result.dSeconds);
    }
    state.counters["rows"] = nHeight;
    state.counters["peak_cache_MiB"] = double(result.nPeakCacheBytes) / (1 << 20);
}

BENCHMARK(BM_WriteMemory)->Arg(0)->Arg(1)->ArgName("tall")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- Whole-file mode ----

// The value of --name=VALUE, taken out of the arguments; empty when absent.
std::string TakeTextOption(int& argc, char** argv, const std::string& name)
{
    const std::string prefix = name + "=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
            std::string value = argv[i] + prefix.size();
            for (int j = i; j + 1 < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
            return value;
        }
    }
    return {};
}

bool WritePpm(const std::string& path, const test::Picture& picture)
{
    std::ofstream file(path, std::ios::binary);
    file << "P6\n" << picture.nWidth << " " << picture.nHeight << "\n255\n";
    for (uint32_t y = 0; y < picture.nHeight; ++y)
        for (uint32_t x = 0; x < picture.nWidth; ++x)
            for (uint16_t b = 0; b < 3; ++b)
                file.put(static_cast<char>(picture.At(b, x, y)));
    return bool(file);
}

bool ReadPpm(const std::string& path, test::Picture& picture)
{
    std::ifstream file(path, std::ios::binary);
    std::string magic;
    uint32_t nWidth = 0, nHeight = 0, nMax = 0;
    if (!(file >> magic >> nWidth >> nHeight >> nMax) || magic != "P6" || nMax != 255 || nWidth == 0 || nHeight == 0 ||
        nWidth > 65536 || nHeight > 65536)
        return false;
    file.get();
    std::vector<uint8_t> bytes(size_t{nWidth} * nHeight * 3);
    if (!file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
        return false;
    picture = test::Picture(nWidth, nHeight, 3);
    for (uint32_t y = 0; y < nHeight; ++y)
        for (uint32_t x = 0; x < nWidth; ++x)
            for (uint16_t b = 0; b < 3; ++b)
                picture.At(b, x, y) = bytes[(size_t{y} * nWidth + x) * 3 + b];
    return true;
}

// IN.ppm,OUT.jp2[,RATE]
int WriteWholeFile(const std::string& arguments)
{
    const size_t nFirst = arguments.find(',');
    if (nFirst == std::string::npos)
        return 2;
    const size_t nSecond = arguments.find(',', nFirst + 1);
    const std::string in = arguments.substr(0, nFirst);
    const std::string out = arguments.substr(nFirst + 1, nSecond == std::string::npos ? std::string::npos : nSecond - nFirst - 1);
    const unsigned long nRate = nSecond == std::string::npos ? 1 : std::strtoul(arguments.c_str() + nSecond + 1, nullptr, 10);
    test::Picture picture;
    if (nRate == 0 || nRate > 1000 || !ReadPpm(in, picture)) {
        std::fprintf(stderr, "cannot read %s as an 8-bit PPM, or the rate is out of range\n", in.c_str());
        return 1;
    }
    return WriteOurs(picture, out, static_cast<uint16_t>(nRate)).bOk ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!bench::TakeNumberOption(argc, argv, "--jp2_picture_size", 64, 16384, g_nPictureSize))
        return 2;
    const std::string ppm = TakeTextOption(argc, argv, "--jp2_make_ppm");
    if (!ppm.empty())
        return WritePpm(ppm, Scene()) ? 0 : 1;
    const std::string whole = TakeTextOption(argc, argv, "--jp2_write_file");
    if (!whole.empty())
        return WriteWholeFile(whole);
    return bench::RunBenchmarks(argc, argv);
}
