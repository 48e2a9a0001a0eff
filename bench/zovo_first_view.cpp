// Time to first view: from opening a dataset to a complete 1024 × 768 overview of the whole picture,
// read through the flat interface as an application reads it.
//   cold   streamed from the loopback image server, no disk cache;
//   warm   streamed again with the disk cache that an earlier view filled: the open revalidates (304)
//          and the blocks come from the disk;
//   local  the same file on the local disk;
//   cold2  as cold, over version 2 alone (configuration code 30 off).
// Every overview is checked against the local one, so only complete views are timed.
//
//   bench_zovo_first_view [--size=N] [benchmark options]
//
// N is the picture's width and height (default 512 for the test run's smoke pass; figures are taken at
// --size=8192 with the release preset).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/number_option.h"
#include "bench/support/private_directory.h"
#include "bench/support/zovo_dataset.h"
#include "runtime/config.h"
#include "streaming/register_streaming.h"
#include "tests/streaming/support/zovo_server.h"
#include "vav/reader/register_vav.h"
#include "view/c_interface.h"
#include "view/format_registry.h"

namespace {

constexpr int32_t kOverviewWidth = 1024;
constexpr int32_t kOverviewHeight = 768;

enum ESource : int64_t { kCold, kWarm, kLocal, kColdVersion2 };

uint32_t g_nSize = 512;
std::string g_LocalPath;
std::string g_RemoteUrl;
std::vector<uint8_t> g_LocalOverview;

// Opens the dataset and reads the whole picture at 1024 × 768; the RGB lines go to overview.
bool OpenAndReadOverview(const std::string& name, QRXFileView& pView, std::vector<uint8_t>& overview)
{
    if (QRXviewOpen(name.c_str(), &pView, nullptr) != QRX_ERROR_NONE)
        return false;
    static const uint32_t kBands[] = {0, 1, 2};
    const auto nLast = static_cast<int32_t>(g_nSize) - 1;
    if (QRXviewSetWindow(pView, 3, kBands, 0, 0, nLast, nLast, kOverviewWidth, kOverviewHeight) != QRX_ERROR_NONE)
        return false;
    overview.resize(size_t(kOverviewWidth) * kOverviewHeight * 3);
    for (int32_t y = 0; y < kOverviewHeight; ++y) {
        if (QRXviewReadLineRgb(pView, overview.data() + size_t(y) * kOverviewWidth * 3) != 0)
            return false;
    }
    return true;
}

// One overview, its file unloaded with its caches afterwards; false with the reason on failure.
bool FirstView(const std::string& name, std::vector<uint8_t>& overview, const char*& pszProblem)
{
    QRXFileView pView = nullptr;
    const bool bRead = OpenAndReadOverview(name, pView, overview);
    if (pView != nullptr)
        (void)QRXviewCloseFreeCache(pView, 1);
    pszProblem = bRead ? nullptr : "the dataset did not open or a read failed";
    return bRead;
}

void BM_TimeToFirstView(benchmark::State& state)
{
    const auto eSource = static_cast<ESource>(state.range(0));
    const std::string& name = eSource == kLocal ? g_LocalPath : g_RemoteUrl;
    (void)QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_ENABLE, eSource == kWarm ? 1 : 0);
    (void)QRXSetConfig(QRXCFG_ZOVO3_ENABLE, eSource == kColdVersion2 ? 0 : 1);
    std::vector<uint8_t> overview;
    const char* pszProblem = nullptr;
    // The warm views find what this one leaves in the disk cache.
    if (eSource == kWarm && !FirstView(name, overview, pszProblem)) {
        state.SkipWithError(pszProblem);
        return;
    }
    for (auto _ : state) {
        if (!FirstView(name, overview, pszProblem)) {
            state.SkipWithError(pszProblem);
            break;
        }
        state.PauseTiming();
        const bool bComplete = overview == g_LocalOverview;
        state.ResumeTiming();
        if (!bComplete) {
            state.SkipWithError("the overview was not complete");
            break;
        }
    }
    (void)QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_ENABLE, 0);
    (void)QRXSetConfig(QRXCFG_ZOVO3_ENABLE, 1);
}
BENCHMARK(BM_TimeToFirstView)
    ->ArgName("cold0_warm1_local2_cold2_3")
    ->Arg(kCold)
    ->Arg(kWarm)
    ->Arg(kLocal)
    ->Arg(kColdVersion2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The toolkit with VAV files and streaming, its disk cache in the benchmark's private directory.
bool StartToolkit(const QRX::bench::CPrivateDirectory& directory)
{
    setenv("XDG_CACHE_HOME", (directory.Path() + "/home-cache").c_str(), 1);
    if (!QRX::SDK::CFormatRegistry::Clear() || !QRX::VAV::RegisterVavFormat() || !QRX::SDK::RegisterStreaming())
        return false;
    QRXsdkInit();
    const std::string location = directory.Path() + "/blocks";
    // A non-progressive view waits for the blocks of its window before its first line.
    return QRXSetConfig(QRXCFG_ZOVO3_ENABLE, 1) == QRX_ERROR_NONE &&
           QRXSetConfig(QRXCFG_BLOCKING_TIME_MS, 600000) == QRX_ERROR_NONE &&
           QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_SIZE_MB, 10240) == QRX_ERROR_NONE &&
           QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_LOCATION, location.c_str()) == QRX_ERROR_NONE;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!QRX::bench::TakeNumberOption(argc, argv, "--size", 64, 65536, g_nSize)) {
        std::fprintf(stderr, "--size must be a number from 64 to 65536\n");
        return 2;
    }
    QRX::bench::CPrivateDirectory directory;
    if (directory.Path().empty() || !StartToolkit(directory)) {
        std::fprintf(stderr, "the toolkit could not be started\n");
        return 1;
    }
    const std::vector<uint8_t> file = QRX::bench::MakeStreamingDataset(g_nSize);
    g_LocalPath = directory.Path() + "/dataset.vav";
    std::ofstream(g_LocalPath, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    auto pServer = std::make_unique<QRX::test::zovo::CZovoServer>(QRX::bench::LongRunningServer());
    const char* pszProblem = nullptr;
    if (!pServer->AddVavBytes("/dataset.vav", file) || !FirstView(g_LocalPath, g_LocalOverview, pszProblem)) {
        std::fprintf(stderr, "the dataset could not be made, served or read\n");
        return 1;
    }
    g_RemoteUrl = pServer->DatasetUrl("/dataset.vav");
    std::printf("dataset %ux%u: %zu bytes; overview %dx%d\n", g_nSize, g_nSize, file.size(), kOverviewWidth,
                kOverviewHeight);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    QRXsdkShutdown();
    pServer.reset();
    (void)QRX::SDK::CFormatRegistry::Clear();
    return 0;
}
