// Lines per second of whole VAV views, read through the flat interface as an application reads them:
// (a) a full-resolution view, a 2048 x 2048 window at 1:1, and (b) a reduced view, the whole image
// into 1024 x 1024 output cells. The picture, the terrain scene drawn at the chosen size, has three
// bands and non-zero details at every level, so the synthesis, the edge assembly and the colour
// conversion all run; the compressor codes it (version 3, rate 4, blocks of 128) into a private
// temporary directory at start, once the toolkit runs. Each view runs with the dispatch
// forced to the scalar paths and to every vector variant the processor has (through the test
// override), decoding cold: the file is unloaded, and its caches with it, between iterations, outside
// the timing. "vs_scalar" is the variant's rate over the (median) scalar rate of the same view.
//
//   bench_vav_decode [--size=N] [benchmark options]
//
// N is the picture's width and height (default 512, small enough for the test run's smoke pass; the
// figures are taken at --size=8192 with the release preset). Windows larger than the picture shrink
// to it. The kernels alone are timed by bench_vav_synthesis and bench_vav_line_kernels.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/compress_picture.h"
#include "bench/support/number_option.h"
#include "bench/support/private_directory.h"
#include "bench/support/vector_variants.h"
#include "tests/support/cpu_features_override.h"
#include "tests/support/scene_picture.h"
#include "vav/registry/register_vav.h"
#include "view/c_interface.h"

namespace {

using QRX::test::CCpuFeaturesOverride;
using namespace QRX::bench;

const Variant kVariants[] = {kScalar, kSse2, kSse3, kSse41, kAvx2};

// A window of full-resolution cells (corners inclusive) and its output size.
struct ViewCase {
    std::string name;
    int32_t nLeft, nTop, nRight, nBottom;
    int32_t nWidth, nHeight;
};

// The terrain scene at nSize x nSize, coded by the compressor at rate 4 in blocks of 128.
bool WriteDecodePicture(const std::string& path, uint32_t nSize)
{
    return CompressPicture(path, QRX::test::MakeTerrainPicture(nSize, nSize), SCompressOptions{4.0, 3, 128});
}

std::string g_Picture;
// Lines per second of each view with the scalar paths, one entry per repetition.
std::map<std::string, std::vector<double>> g_ScalarRates;

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One open view, closed with its file unloaded (the caches freed) when it goes.
class CColdView {
public:
    CColdView() = default;
    ~CColdView()
    {
        if (m_pView)
            (void)QRXviewCloseFreeCache(m_pView, 1);
    }
    CColdView(const CColdView&) = delete;
    CColdView& operator=(const CColdView&) = delete;

    bool Open() { return QRXviewOpen(g_Picture.c_str(), &m_pView, nullptr) == QRX_ERROR_NONE; }
    QRXFileView Get() const { return m_pView; }

private:
    QRXFileView m_pView = nullptr;
};

// Sets the window and reads every line; false with the reason on failure.
bool ReadAllLines(CColdView& cold, const ViewCase& view, std::vector<uint8_t>& line, const char*& pszProblem)
{
    static const uint32_t kBands[] = {0, 1, 2};
    if (QRXviewSetWindow(cold.Get(), 3, kBands, view.nLeft, view.nTop, view.nRight, view.nBottom, view.nWidth,
                         view.nHeight) != QRX_ERROR_NONE) {
        pszProblem = "the window was not set";
        return false;
    }
    for (int32_t y = 0; y < view.nHeight; ++y) {
        if (QRXviewReadLineRgb(cold.Get(), line.data()) != 0) {
            pszProblem = "a line read failed";
            return false;
        }
        benchmark::DoNotOptimize(line.data());
    }
    return true;
}

// Reads the view cold once per iteration; the seconds of the timed parts.
double ReadView(benchmark::State& state, const ViewCase& view, const Variant& variant)
{
    CCpuFeaturesOverride override;
    Force(override, variant);
    std::vector<uint8_t> line(size_t(view.nWidth) * 3);
    int64_t nLines = 0;
    double dSeconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        const char* pszProblem = "the picture did not open";
        bool bRead = false;
        {
            CColdView cold;
            if (cold.Open()) {
                state.ResumeTiming();
                const auto start = std::chrono::steady_clock::now();
                bRead = ReadAllLines(cold, view, line, pszProblem);
                dSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                state.PauseTiming();
            }
        }  // the file is unloaded here, with its caches, outside the timing
        state.ResumeTiming();
        if (!bRead) {
            state.SkipWithError(pszProblem);
            break;
        }
        nLines += view.nHeight;
    }
    state.SetItemsProcessed(nLines);
    state.counters["lines/s"] = benchmark::Counter(double(nLines), benchmark::Counter::kIsRate);
    return dSeconds;
}

// The variant's rate over the median scalar rate of the same view (the scalar variant runs first, all
// its repetitions before the next variant).
void ReportRatio(benchmark::State& state, const ViewCase& view, const Variant& variant, double dSeconds)
{
    if (dSeconds <= 0.0 || state.error_occurred())
        return;
    const double dRate = double(state.iterations()) * view.nHeight / dSeconds;
    if (std::strcmp(variant.name, "scalar") == 0)
        g_ScalarRates[view.name].push_back(dRate);
    if (auto it = g_ScalarRates.find(view.name); it != g_ScalarRates.end() && !it->second.empty())
        state.counters["vs_scalar"] = dRate / Median(it->second);
}

void RegisterViews(uint32_t nSize)
{
    const int32_t nWindow = int32_t(std::min<uint32_t>(2048, nSize));
    const int32_t nReduced = int32_t(std::max<uint32_t>(1, std::min<uint32_t>(1024, nSize / 2)));
    const int32_t nLast = int32_t(nSize) - 1;
    const ViewCase views[] = {
        {"FullResolution", 0, 0, nWindow - 1, nWindow - 1, nWindow, nWindow},
        {"Reduced", 0, 0, nLast, nLast, nReduced, nReduced},
    };
    for (const ViewCase& view : views) {
        for (const Variant& variant : kVariants) {
            if (!MachineRuns(variant))
                continue;
            const std::string name = "VavView/" + view.name + "/" + variant.name;
            benchmark::RegisterBenchmark(name.c_str(), [view, variant](benchmark::State& state) {
                ReportRatio(state, view, variant, ReadView(state, view, variant));
            })->Unit(benchmark::kMillisecond)->UseRealTime();
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    uint32_t nSize = 512;
    if (!QRX::bench::TakeNumberOption(argc, argv, "--size", 128, 65536, nSize)) {
        std::fprintf(stderr, "bench_vav_decode: --size takes a whole number from 128 to 65536\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;

    QRX::bench::CPrivateDirectory directory;
    if (directory.Path().empty()) {
        std::fprintf(stderr, "bench_vav_decode: cannot make a private directory\n");
        return 1;
    }
    if (!QRX::VAV::RegisterVavFormat()) {
        std::fprintf(stderr, "bench_vav_decode: the VAV format did not register\n");
        return 1;
    }
    QRXsdkInit();
    g_Picture = directory.Path() + "/picture.vav";
    if (!WriteDecodePicture(g_Picture, nSize)) {
        std::fprintf(stderr, "bench_vav_decode: cannot compress the %ux%u picture\n", nSize, nSize);
        QRXsdkShutdown();
        return 1;
    }
    RegisterViews(nSize);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    QRXsdkShutdown();
    return 0;
}
