// Time to first view: from opening a dataset to a complete 1024 × 768 overview of the whole picture,
// read through the flat interface as an application reads it.
//   cold   streamed from the loopback image server, no disk cache;
//   warm   streamed again with the disk cache that an earlier view filled: the open revalidates (304)
//          and the blocks come from the disk;
//   local  the same file on the local disk;
//   cold2  as cold, over version 2 alone (configuration code 30 off).
// Two datasets of the same size: the colour VAV terrain, and a grey JPEG 2000 picture that
// opj_compress makes at start (tiles of 1024², precincts of 256², three layers).
// Every overview is checked against the local one, so only complete views are timed.
//
//   bench_zovo_first_view [--size=N] [benchmark options]
//
// N is the pictures' width and height (default 512 for the test run's smoke pass; figures are taken at
// --size=8192 with the release preset).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/number_option.h"
#include "bench/support/private_directory.h"
#include "bench/support/zovo_dataset.h"
#include "jp2/register_jp2.h"
#include "jpc/codestream/register_codestream.h"
#include "runtime/config.h"
#include "streaming/register_streaming.h"
#include "tests/streaming/support/zovo_server.h"
#include "vav/registry/register_vav.h"
#include "view/c_interface.h"
#include "view/format_registry.h"

namespace {

constexpr int32_t kOverviewWidth = 1024;
constexpr int32_t kOverviewHeight = 768;

enum ESource : int64_t { kCold, kWarm, kLocal, kColdVersion2 };
enum EFormat : int64_t { kVav, kJP2, kFormats };

// A dataset as a file on the local disk and as a layer of the loopback server, and its local overview.
struct SDataset {
    const char* pszLayer;
    std::string localPath;
    std::string remoteUrl;
    std::vector<uint8_t> localOverview;
};

uint32_t g_nSize = 512;
SDataset g_Datasets[kFormats] = {{"/dataset.vav", {}, {}, {}}, {"/dataset.jp2", {}, {}, {}}};

// Opens the dataset and reads the whole picture at 1024 × 768; the RGB lines go to overview.
bool OpenAndReadOverview(const std::string& name, QRXFileView& pView, std::vector<uint8_t>& overview)
{
    if (QRXviewOpen(name.c_str(), &pView, nullptr) != QRX_ERROR_NONE)
        return false;
    QRXFileInfo* pInfo = nullptr;
    if (QRXviewGetFileInfo(pView, &pInfo) != QRX_ERROR_NONE || pInfo == nullptr || pInfo->nBands == 0)
        return false;
    // A grey picture shows its one band in all three colours.
    const uint32_t nLastBand = pInfo->nBands - 1;
    const uint32_t bands[] = {0, std::min(1u, nLastBand), std::min(2u, nLastBand)};
    const auto nLast = static_cast<int32_t>(g_nSize) - 1;
    if (QRXviewSetWindow(pView, 3, bands, 0, 0, nLast, nLast, kOverviewWidth, kOverviewHeight) != QRX_ERROR_NONE)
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
    const SDataset& dataset = g_Datasets[state.range(1)];
    const std::string& name = eSource == kLocal ? dataset.localPath : dataset.remoteUrl;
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
        const bool bComplete = overview == dataset.localOverview;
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
    ->ArgNames({"cold0_warm1_local2_cold2_3", "vav0_jp2_1"})
    ->ArgsProduct({{kCold, kWarm, kLocal, kColdVersion2}, {kVav, kJP2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The toolkit with VAV and JPEG 2000 files and streaming, its disk cache in the benchmark's private
// directory.
bool StartToolkit(const QRX::bench::CPrivateDirectory& directory)
{
    setenv("XDG_CACHE_HOME", (directory.Path() + "/home-cache").c_str(), 1);
    if (!QRX::SDK::CFormatRegistry::Clear() || !QRX::VAV::RegisterVavFormat() || !QRX::JP2::RegisterJP2Format() ||
        !QRX::SDK::RegisterStreaming())
        return false;
    QRX::JPC::RegisterCodeStreamHooks();
    QRXsdkInit();
    const std::string location = directory.Path() + "/blocks";
    // A non-progressive view waits for the blocks of its window before its first line.
    return QRXSetConfig(QRXCFG_ZOVO3_ENABLE, 1) == QRX_ERROR_NONE &&
           QRXSetConfig(QRXCFG_BLOCKING_TIME_MS, 600000) == QRX_ERROR_NONE &&
           QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_SIZE_MB, 10240) == QRX_ERROR_NONE &&
           QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_LOCATION, location.c_str()) == QRX_ERROR_NONE;
}

// Writes the dataset's file, serves it and reads its local overview; false when any of that fails.
bool Prepare(EFormat eFormat, const std::vector<uint8_t>& file, const std::string& directory,
             QRX::test::zovo::CZovoServer& server)
{
    SDataset& dataset = g_Datasets[eFormat];
    dataset.localPath = directory + dataset.pszLayer;
    std::ofstream(dataset.localPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    const bool bServed = eFormat == kVav ? server.AddVavBytes(dataset.pszLayer, file) : server.AddJP2Bytes(dataset.pszLayer, file);
    const char* pszProblem = nullptr;
    if (!bServed || !FirstView(dataset.localPath, dataset.localOverview, pszProblem))
        return false;
    dataset.remoteUrl = server.DatasetUrl(dataset.pszLayer);
    std::printf("%s %ux%u: %zu bytes; overview %dx%d\n", dataset.pszLayer, g_nSize, g_nSize, file.size(),
                kOverviewWidth, kOverviewHeight);
    return true;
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
    auto pServer = std::make_unique<QRX::test::zovo::CZovoServer>(QRX::bench::LongRunningServer());
    const std::vector<uint8_t> jp2 = QRX::bench::MakeStreamingJP2Dataset(g_nSize);
    if (!Prepare(kVav, QRX::bench::MakeStreamingDataset(g_nSize), directory.Path(), *pServer) || jp2.empty() ||
        !Prepare(kJP2, jp2, directory.Path(), *pServer)) {
        std::fprintf(stderr, "a dataset could not be made (the JPEG 2000 one by opj_compress), served or read\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    QRXsdkShutdown();
    pServer.reset();
    (void)QRX::SDK::CFormatRegistry::Clear();
    return 0;
}
