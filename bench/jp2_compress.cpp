// Writing JPEG 2000 files as an application does: lines of the RGB 8-bit terrain scene pushed into a
// view opened for a .jp2 output, lossless (rate 1) and at rates 4 and 10. When libopenjp2 is
// installed, its encoder writes the same picture from memory in the same run (reversible 5/3, one
// layer, rate 0, 4 or 10), so the figures compare on one machine. Both write into the same private
// directory (tmpfs when /dev/shm exists). Counters: output bytes, megapixels per second and, with
// libopenjp2, the PSNR of each output against the scene as libopenjp2 decodes it (999: exact; the
// lossy goal is at least 37 dB at rate 4 and 31 dB at rate 10).
//
//   bench_jp2_compress [--size=N] [benchmark options]
//   bench_jp2_compress --scene N out.ppm            writes the scene as a binary PPM
//   bench_jp2_compress --compress in.ppm out.jp2 [R] compresses a binary 8-bit PPM at rate R (1)
//
// N is the side of the square picture (default 256, small enough for the test run's smoke pass; the
// peer comparison uses 4096). The two file modes serve jp2_compress_peers.sh, which times this
// program beside opj_compress and grk_compress on the same PPM with hyperfine.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

#ifdef QRX_HAVE_OPENJP2
#include <openjpeg.h>
#endif

#include "bench/support/jp2_psnr.h"
#include "bench/support/number_option.h"
#include "jp2/register_jp2.h"
#include "jpc/codestream/register_codestream.h"
#include "tests/support/scene_picture.h"
#include "vav/registry/register_vav.h"
#include "vav/writer/jp2_writer.h"
#include "view/c_interface.h"
#include "view/file_info.h"
#include "view/format_registry.h"
#include "view/view.h"

namespace {

using QRX::test::Picture;

std::string g_Directory;
uint32_t g_nSize = 256;

const Picture& Scene()
{
    static const Picture picture = QRX::test::MakeTerrainPicture(g_nSize, g_nSize);
    return picture;
}

uint64_t FileBytes(const std::string& path)
{
    std::error_code error;
    const auto n = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<uint64_t>(n);
}

bool CompressOurs(const std::string& path, const Picture& picture, double dRate)
{
    QRX::CView view;
    QRXFileInfo info{};
    QRXFileInfoInit(&info);
    info.nWidth = picture.nWidth;
    info.nHeight = picture.nHeight;
    info.nBands = picture.nBands;
    info.nCompressionRatio = static_cast<uint16_t>(dRate);
    info.eColourSpace = QRX_COLOURSPACE_RGB;
    info.eCellType = QRX::SDK::CELL_UINT8;
    info.nBitDepth = 8;
    info.fCellIncrementX = 1.0;
    info.fCellIncrementY = -1.0;
    info.eCellUnits = QRX_CELL_UNITS_METERS;
    const bool bDescribed = !view.ApplyFileInfo(info).Failed();
    QRXFileInfoFree(&info);
    if (!bDescribed || view.OpenOutputFile(QRX::CWideText(path.c_str()), nullptr, false, 0).Failed())
        return false;
    std::vector<void*> lines(picture.nBands);
    bool bWritten = true;
    for (uint32_t y = 0; y < picture.nHeight && bWritten; ++y) {
        for (uint16_t b = 0; b < picture.nBands; ++b)
            lines[b] = const_cast<uint8_t*>(picture.Row(b, y));
        bWritten = !view.WriteLine(QRX::SDK::CELL_UINT8, picture.nBands, lines.data(), nullptr).Failed();
    }
    (void)view.Close(true);
    return bWritten;
}

// One compressor writing the scene once per iteration at the rate of the benchmark's argument.
void RunCompressor(benchmark::State& state, bool (*pfnCompress)(const std::string&, const Picture&, double),
                   const char* pszFile)
{
    const double dRate = static_cast<double>(state.range(0));
    const Picture& picture = Scene();
    const std::string path = g_Directory + "/" + pszFile;
    for (auto _ : state) {
        if (!pfnCompress(path, picture, dRate)) {
            state.SkipWithError("compression failed");
            return;
        }
    }
    state.counters["bytes"] = static_cast<double>(FileBytes(path));
    state.counters["MP/s"] = benchmark::Counter(double(picture.nWidth) * picture.nHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
#ifdef QRX_HAVE_OPENJP2
    state.counters["psnr"] = QRX::bench::PsnrOf(path, picture);
#endif
}

void BM_Ours(benchmark::State& state)
{
    RunCompressor(state, CompressOurs, "ours.jp2");
}
BENCHMARK(BM_Ours)->Arg(1)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef QRX_HAVE_OPENJP2
bool CompressPeer(const std::string& path, const Picture& picture, double dRate)
{
    opj_cparameters_t parameters;
    opj_set_default_encoder_parameters(&parameters);
    parameters.tcp_numlayers = 1;
    parameters.tcp_rates[0] = dRate <= 1.0 ? 0.0f : static_cast<float>(dRate);
    parameters.cp_disto_alloc = 1;
    parameters.tcp_mct = 1;
    std::vector<opj_image_cmptparm_t> components(picture.nBands);
    for (opj_image_cmptparm_t& c : components) {
        c = {};
        c.dx = c.dy = 1;
        c.w = picture.nWidth;
        c.h = picture.nHeight;
        c.prec = 8;
    }
    opj_image_t* pImage = opj_image_create(picture.nBands, components.data(), OPJ_CLRSPC_SRGB);
    if (pImage == nullptr)
        return false;
    pImage->x1 = picture.nWidth;
    pImage->y1 = picture.nHeight;
    for (uint16_t b = 0; b < picture.nBands; ++b)
        for (size_t i = 0; i < size_t{picture.nWidth} * picture.nHeight; ++i)
            pImage->comps[b].data[i] = picture.samples[size_t{b} * picture.nWidth * picture.nHeight + i];
    opj_codec_t* pCodec = opj_create_compress(OPJ_CODEC_JP2);
    opj_stream_t* pStream = opj_stream_create_default_file_stream(path.c_str(), OPJ_FALSE);
    const bool bDone = pCodec != nullptr && pStream != nullptr && opj_setup_encoder(pCodec, &parameters, pImage) &&
                       opj_start_compress(pCodec, pImage, pStream) && opj_encode(pCodec, pStream) &&
                       opj_end_compress(pCodec, pStream);
    if (pStream != nullptr)
        opj_stream_destroy(pStream);
    if (pCodec != nullptr)
        opj_destroy_codec(pCodec);
    opj_image_destroy(pImage);
    return bDone;
}

void BM_Libopenjp2(benchmark::State& state)
{
    RunCompressor(state, CompressPeer, "peer.jp2");
}
BENCHMARK(BM_Libopenjp2)->Arg(1)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// ---- whole-file modes ----

bool WritePpm(const std::string& path, const Picture& picture)
{
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << picture.nWidth << " " << picture.nHeight << "\n255\n";
    const size_t nCells = size_t{picture.nWidth} * picture.nHeight;
    for (size_t i = 0; i < nCells; ++i)
        for (uint16_t b = 0; b < 3; ++b)
            out.put(static_cast<char>(picture.samples[b * nCells + i]));
    return static_cast<bool>(out);
}

bool ReadPpm(const std::string& path, Picture& picture)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    uint32_t nWidth = 0, nHeight = 0, nMax = 0;
    if (!(in >> magic >> nWidth >> nHeight >> nMax) || magic != "P6" || nMax != 255 || nWidth == 0 || nHeight == 0)
        return false;
    in.get();
    picture = Picture(nWidth, nHeight, 3);
    const size_t nCells = size_t{nWidth} * nHeight;
    std::vector<char> interleaved(nCells * 3);
    if (!in.read(interleaved.data(), static_cast<std::streamsize>(interleaved.size())))
        return false;
    for (size_t i = 0; i < nCells; ++i)
        for (uint16_t b = 0; b < 3; ++b)
            picture.samples[b * nCells + i] = static_cast<uint8_t>(interleaved[3 * i + b]);
    return true;
}

bool StartToolkit()
{
    (void)QRX::SDK::CFormatRegistry::Clear();
    if (!QRX::VAV::RegisterVavFormat() || !QRX::JP2::RegisterJP2Format() || !QRX::JP2::RegisterJP2Writer())
        return false;
    QRX::JPC::RegisterCodeStreamHooks();
    QRXsdkInit();
    return true;
}

// The file modes' exit code; -1 when the arguments name none.
int RunFileMode(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--scene" && argc == 4) {
        g_nSize = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
        return g_nSize >= 64 && g_nSize <= 65536 && WritePpm(argv[3], Scene()) ? 0 : 1;
    }
    if (mode == "--compress" && (argc == 4 || argc == 5)) {
        Picture picture;
        if (!ReadPpm(argv[2], picture) || !StartToolkit())
            return 1;
        const double dRate = argc == 5 ? std::strtod(argv[4], nullptr) : 1.0;
        const bool bDone = CompressOurs(argv[3], picture, dRate);
        QRXsdkShutdown();
        return bDone ? 0 : 1;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (const int nResult = RunFileMode(argc, argv); nResult >= 0)
        return nResult;
    if (!QRX::bench::TakeNumberOption(argc, argv, "--size", 64, 65536, g_nSize)) {
        std::fprintf(stderr, "bench_jp2_compress: --size takes a whole number from 64 to 65536\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string pattern = (base / "qrx_bench_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "bench_jp2_compress: cannot make a private directory\n");
        return 1;
    }
    g_Directory = pattern;
    if (!StartToolkit()) {
        std::fprintf(stderr, "bench_jp2_compress: the formats did not register\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    QRXsdkShutdown();
    std::error_code error;
    std::filesystem::remove_all(g_Directory, error);
    return 0;
}
