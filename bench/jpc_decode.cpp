// Whole decodes of the colour benchmark picture (bench/support/t1_picture.h, three 8-bit components)
// through a view, against libopenjp2 on the same stream in the same run when it is installed: lossless
// (the opj_compress defaults: 5/3 with the reversible colour transform, 6 resolutions, 64 x 64 blocks,
// one tile, one layer, LRCP) and 9/7 at -r 20 with the irreversible one, in full,
// in a window, at reduce 2 and at reduce 2 in that window, each with the process pinned to 1 and to 8
// CPUs (all there are when fewer). Ours: open the file, set the view (nearest), read every line of every
// band in the file's cell type; the file is closed and the caches freed between iterations, outside the
// timing. libopenjp2: from opening the stream, header, area, reduce, threads and decode. Both sides are
// checked once to give the same samples. The counters give our time, the library's, and their ratio,
// in wall time and in the processor time of the whole process (steadier on a loaded machine).
//
// BM_HostDraw draws the whole lossless picture through the host entry point (boKivImg_DrawToHDC onto a
// device of the picture's size) in the same run and at the same CPU counts: its time beside the view's
// read of the same picture gives the drawing's overhead over the view, and beside libopenjp2's decode
// the speed-up as a host sees it.
//
// BM_RowSynthesis gives the kernel figure of the row-by-row inverse wavelet on one level.
//
// --jpc_picture_size=N sets the picture's side (256 by default, for the smoke run; 4096 for figures).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/median.h"
#include "bench/support/number_option.h"
#include "bench/support/private_directory.h"
#include "bench/support/process_timing.h"
#include "bench/support/run_benchmarks.h"
#include "bench/support/t1_picture.h"
#include "jpc/pipeline/row_synthesis.h"
#include "tests/jp2/jp2_toolkit.h"
#include "view/c_interface.h"
#include "view/view.h"

#ifdef QRX_HAVE_OPENJP2
#include <openjpeg.h>
#endif
#ifdef QRX_HAVE_HOST_DRAW
#include "platform/device_context.h"
#include "view/host_drawing.h"
#endif

namespace {

using namespace QRX;
using bench::CPinned;
using bench::CStopwatch;
using bench::STiming;

uint32_t g_nPictureSize = 256;

enum EStream { kLossless, kIrreversible };
constexpr const char* kStreamOptions[] = {"", "-I -r 20"};

// A decode: which stream, the window on the image (corners inclusive) and the reduce level.
struct SDecodeCase {
    const char* pName;
    EStream eStream;
    bool bWindow;
    uint32_t nReduce;
};

constexpr SDecodeCase kCases[] = {
    {"lossless full", kLossless, false, 0},
    {"9/7 20:1 full", kIrreversible, false, 0},
    {"lossless window", kLossless, true, 0},
    {"lossless reduce 2", kLossless, false, 2},
    {"lossless reduce 2 window", kLossless, true, 2},
};

// The window of the anchors' 4096 picture (1536 to 2559), scaled to the picture's side.
void WindowOf(const SDecodeCase& c, uint32_t& nX0, uint32_t& nX1)
{
    nX0 = c.bWindow ? g_nPictureSize * 3 / 8 : 0;
    nX1 = c.bWindow ? g_nPictureSize * 5 / 8 : g_nPictureSize;
}

struct SBenchData {
    bool bReady = false;
    std::string error;
    bench::CPrivateDirectory directory;
    std::string paths[2];
};

SBenchData& Data()
{
    static SBenchData* pData = [] {
        auto* p = new SBenchData();
        std::vector<uint8_t> picture;
        if (p->directory.Path().empty()) {
            p->error = "no private directory";
            return p;
        }
        if (!bench::MakeBenchmarkColourPicture(g_nPictureSize, picture, p->error))
            return p;
        for (int s = 0; s < 2; ++s) {
            std::string stream;
            if (!bench::EncodeColourStream(picture, g_nPictureSize, kStreamOptions[s], stream, p->error))
                return p;
            p->paths[s] = p->directory.Path() + "/picture" + std::to_string(s) + ".j2k";
            std::ofstream(p->paths[s], std::ios::binary).write(stream.data(), std::streamsize(stream.size()));
        }
        (void)test::RegisterJP2Views();
        QRXsdkInit();
        p->bReady = true;
        return p;
    }();
    return *pData;
}

// Our decode through a view; the samples when asked for.
bool DecodeOurs(const SDecodeCase& c, std::vector<uint8_t>* pSamples, STiming& timing)
{
    uint32_t x0 = 0, x1 = 0;
    WindowOf(c, x0, x1);
    const uint32_t step = 1u << c.nReduce;
    const uint32_t width = (x1 - x0 + step - 1) / step;
    const CStopwatch stopwatch;
    QRXFileView pView = nullptr;
    bool bOk = QRXviewOpen(Data().paths[c.eStream].c_str(), &pView, nullptr) == QRX_ERROR_NONE;
    const uint32_t bands = bOk ? pView->GetBandCount() : 0;
    std::vector<uint32_t> list(bands);
    for (uint32_t b = 0; b < bands; ++b)
        list[b] = b;
    bOk = bOk && QRXviewSetWindow(pView, bands, list.data(), int32_t(x0), int32_t(x0), int32_t(x1 - 1),
                                  int32_t(x1 - 1), int32_t(width), int32_t(width)) == QRX_ERROR_NONE;
    std::vector<std::vector<uint8_t>> lines(bands, std::vector<uint8_t>(width));
    std::vector<void*> pointers(bands);
    // Band by band, as the library gives its components.
    if (pSamples)
        pSamples->assign(size_t{bands} * width * width, 0);
    for (uint32_t y = 0; bOk && y < width; ++y) {
        for (uint32_t b = 0; b < bands; ++b)
            pointers[b] = lines[b].data();
        bOk = QRXviewReadLineBilTyped(pView, int32_t(SDK::CELL_UINT8), pointers.data()) == 0;
        if (pSamples)
            for (uint32_t b = 0; b < bands; ++b)
                std::copy(lines[b].begin(), lines[b].end(), pSamples->begin() + (size_t{b} * width + y) * width);
    }
    stopwatch.Stop(timing);
    if (pView)
        (void)QRXviewCloseFreeCache(pView, 1);
    return bOk;
}

#ifdef QRX_HAVE_OPENJP2
bool DecodeLibrary(const SDecodeCase& c, uint32_t nThreads, std::vector<uint8_t>* pSamples, STiming& timing)
{
    uint32_t x0 = 0, x1 = 0;
    WindowOf(c, x0, x1);
    const CStopwatch stopwatch;
    opj_stream_t* pStream = opj_stream_create_default_file_stream(Data().paths[c.eStream].c_str(), OPJ_TRUE);
    opj_codec_t* pCodec = opj_create_decompress(OPJ_CODEC_J2K);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    opj_image_t* pImage = nullptr;
    bool bOk = pStream && pCodec && opj_setup_decoder(pCodec, &parameters) &&
               opj_codec_set_threads(pCodec, int(nThreads)) && opj_read_header(pStream, pCodec, &pImage) &&
               opj_set_decode_area(pCodec, pImage, int(x0), int(x0), int(x1), int(x1)) &&
               opj_set_decoded_resolution_factor(pCodec, c.nReduce) && opj_decode(pCodec, pStream, pImage) &&
               opj_end_decompress(pCodec, pStream);
    stopwatch.Stop(timing);
    if (bOk && pSamples) {
        pSamples->clear();
        for (uint32_t b = 0; b < pImage->numcomps; ++b) {
            const opj_image_comp_t& comp = pImage->comps[b];
            for (size_t i = 0; i < size_t{comp.w} * comp.h; ++i)
                pSamples->push_back(uint8_t(comp.data[i]));
        }
    }
    opj_image_destroy(pImage);
    opj_destroy_codec(pCodec);
    opj_stream_destroy(pStream);
    return bOk;
}
#endif

using bench::Median;

void BM_Decode(benchmark::State& state)
{
    const SDecodeCase& c = kCases[state.range(0)];
    const uint32_t asked = uint32_t(state.range(1));
    if (!Data().bReady) {
        state.SkipWithError(Data().error.c_str());
        return;
    }
    const CPinned pinned(asked);
    std::vector<uint8_t> ours;
    STiming timing;
    if (!DecodeOurs(c, &ours, timing)) {
        state.SkipWithError("our decode failed");
        return;
    }
#ifdef QRX_HAVE_OPENJP2
    std::vector<uint8_t> theirs;
    if (!DecodeLibrary(c, pinned.Count(), &theirs, timing)) {
        state.SkipWithError("libopenjp2 failed");
        return;
    }
    if (c.eStream == kLossless && theirs != ours) {
        state.SkipWithError("the two decodes differ");
        return;
    }
#endif
    std::vector<double> oursTimes, theirTimes, oursProcessor, theirProcessor, oursFaults, theirFaults;
    for (auto _ : state) {
        bool bOk = DecodeOurs(c, nullptr, timing);
        oursTimes.push_back(timing.dWall);
        oursProcessor.push_back(timing.dProcessor);
        oursFaults.push_back(timing.dPageFaults);
        state.SetIterationTime(timing.dWall);
#ifdef QRX_HAVE_OPENJP2
        bOk = bOk && DecodeLibrary(c, pinned.Count(), nullptr, timing);
        theirTimes.push_back(timing.dWall);
        theirProcessor.push_back(timing.dProcessor);
        theirFaults.push_back(timing.dPageFaults);
#endif
        if (!bOk) {
            state.SkipWithError("a decode failed");
            return;
        }
    }
    state.counters["cpus"] = pinned.Count();
    state.counters["ours_ms"] = Median(oursTimes) * 1e3;
    state.counters["ours_cpu_ms"] = Median(oursProcessor) * 1e3;
    state.counters["ours_page_faults"] = Median(oursFaults);
#ifdef QRX_HAVE_OPENJP2
    state.counters["libopenjp2_page_faults"] = Median(theirFaults);
    state.counters["libopenjp2_ms"] = Median(theirTimes) * 1e3;
    state.counters["libopenjp2_cpu_ms"] = Median(theirProcessor) * 1e3;
    state.counters["ratio"] = Median(theirTimes) / std::max(Median(oursTimes), 1e-9);
    // The same ratio in processor time, steadier on a loaded machine (equal to it on one CPU when idle).
    state.counters["cpu_ratio"] = Median(theirProcessor) / std::max(Median(oursProcessor), 1e-9);
    // The goals: 1.5 times the library on full decodes, 2 times on windows and reductions.
    state.counters["ratio_required"] = (c.bWindow || c.nReduce != 0) ? 2.0 : 1.5;
#endif
    state.SetLabel(c.pName);
}

BENCHMARK(BM_Decode)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1, 8}})
    ->ArgNames({"case", "threads"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(0)
    ->Iterations(5);

// Kernel figure: one level of the picture's width, 64 rows high, synthesised row by row in order from
// band lines that the reader copies out of memory (no tier-1, no precincts): the wavelet's own share
// of a decode. 16-bit cells take the 5/3 wavelet, single precision the 9/7.
template <class T>
void BM_RowSynthesis(benchmark::State& state)
{
    const int64_t width = g_nPictureSize, height = 64;
    std::vector<T> bandLine(static_cast<size_t>(width));
    for (size_t i = 0; i < bandLine.size(); ++i)
        bandLine[i] = static_cast<T>(static_cast<int>((i * 37) % 61) - 30);
    const auto reader = [&bandLine](uint32_t, int64_t, int64_t nX0, int64_t nX1, T* pLine) {
        std::copy(bandLine.begin(), bandLine.begin() + (nX1 - nX0), pLine);
        return true;
    };
    std::vector<T> row(static_cast<size_t>(width));
    for (auto _ : state) {
        JPC::detail::CRowSynthesis<T> synthesis({0, 0, width, height}, reader);
        for (int64_t y = 0; y < height; ++y) {
            if (!synthesis.SR_2D(0, width, y, y + 1, row.data())) {
                state.SkipWithError("synthesis failed");
                return;
            }
        }
        benchmark::DoNotOptimize(row.data());
    }
    state.counters["rows_per_s"] = benchmark::Counter(double(height), benchmark::Counter::kIsIterationInvariantRate);
    state.SetItemsProcessed(state.iterations() * width * height);
}
BENCHMARK(BM_RowSynthesis<int16_t>)->Name("BM_RowSynthesis/53_int16");
BENCHMARK(BM_RowSynthesis<float>)->Name("BM_RowSynthesis/97_float");

#ifdef QRX_HAVE_HOST_DRAW
// The whole lossless picture drawn cell for cell onto a device of its size.
bool DrawOurs(double& dSeconds)
{
    const int32_t side = int32_t(g_nPictureSize);
    auto pContext = platform::CreateMemoryDeviceContext(side, side);
    const platform::RECT device{0, 0, side - 1, side - 1};
    // Without georeferencing Y runs downwards: left, bottom, right, top.
    const double extents[4] = {0, double(side), double(side), 0};
    const auto start = std::chrono::steady_clock::now();
    const bool bOk = pContext && boKivImg_DrawToHDC(pContext.get(), &device, extents, Data().paths[kLossless].c_str(),
                                                    extents, 0) == 1;
    dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return bOk;
}

void BM_HostDraw(benchmark::State& state)
{
    const SDecodeCase& c = kCases[0];
    if (!Data().bReady) {
        state.SkipWithError(Data().error.c_str());
        return;
    }
    const CPinned pinned(uint32_t(state.range(0)));
    std::vector<double> drawTimes, viewTimes, theirTimes;
    for (auto _ : state) {
        double seconds = 0;
        bool bOk = DrawOurs(seconds);
        drawTimes.push_back(seconds);
        state.SetIterationTime(seconds);
        STiming timing;
        bOk = bOk && DecodeOurs(c, nullptr, timing);
        viewTimes.push_back(timing.dWall);
#ifdef QRX_HAVE_OPENJP2
        bOk = bOk && DecodeLibrary(c, pinned.Count(), nullptr, timing);
        theirTimes.push_back(timing.dWall);
#endif
        if (!bOk) {
            state.SkipWithError("a draw or decode failed");
            return;
        }
    }
    state.counters["cpus"] = pinned.Count();
    state.counters["draw_ms"] = Median(drawTimes) * 1e3;
    state.counters["view_ms"] = Median(viewTimes) * 1e3;
    state.counters["overhead_ms"] = (Median(drawTimes) - Median(viewTimes)) * 1e3;
#ifdef QRX_HAVE_OPENJP2
    state.counters["libopenjp2_ms"] = Median(theirTimes) * 1e3;
    state.counters["ratio"] = Median(theirTimes) / std::max(Median(drawTimes), 1e-9);
#endif
    state.SetLabel("lossless full, drawn");
}

BENCHMARK(BM_HostDraw)
    ->Arg(1)
    ->Arg(8)
    ->ArgName("threads")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(0)
    ->Iterations(5);
#endif

}  // namespace

int main(int argc, char** argv)
{
    if (!bench::TakeNumberOption(argc, argv, "--jpc_picture_size", 64, 16384, g_nPictureSize))
        return 2;
    return bench::RunBenchmarks(argc, argv);
}
