// Streams over loopback, each block handed to a file object that only counts it:
//   fetch      every block of a VAV dataset through a version 2 stream, its down link held open or
//              polled, beside a version 3 stream in the same run (blocks/s and bytes/s);
//   latency    one block at a time through a held version 2 link, from the request to its delivery:
//              median and 90th percentile; the send thread's 100 ms pass and a fresh up-link request
//              per packet are part of every figure.
//
//   bench_zovo2_client [--size=N] [benchmark options]
//
// N is the picture's width and height (default 512 for the test run's smoke pass; figures are taken at
// --size=8192 with the release preset).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/number_option.h"
#include "bench/support/private_directory.h"
#include "bench/support/zovo_dataset.h"
#include "runtime/config.h"
#include "runtime/preferences.h"
#include "streaming/register_streaming.h"
#include "streaming/zovo/zovo3_stream.h"
#include "streaming/zovo/zovo_io_stream.h"
#include "tests/streaming/support/zovo_server.h"
#include "tests/view/fake_files.h"
#include "view/c_interface.h"
#include "view/format_registry.h"

namespace {

using QRX::CWideText;
using QRX::SDK::PacketIOStream;
using QRX::test::zovo::CZovoServer;

enum EWay : int64_t { kHeld, kPolled, kVersion3 };

uint32_t g_nSize = 512;
std::unique_ptr<CZovoServer> g_pServer;
std::vector<uint32_t> g_AllIds;
uint64_t g_nAllBytes = 0;
const std::string kLayer = "/bench.vav";

// Counts what the stream delivers; the stream's readers and the version 3 workers call it.
class CCountingFile : public QRX::test::CFakeFile {
public:
    CCountingFile() : CFakeFile(QRX::SDK::FILE_KIND_JP2) {}
    void ReceivedBlock(uint32_t, const void*, uint32_t) override { ++m_nBlocks; }
    uint64_t Blocks() const { return m_nBlocks.load(); }

private:
    std::atomic<uint64_t> m_nBlocks{0};
};

// A stream of the chosen way, open on the dataset; null with the reason on failure.
std::unique_ptr<PacketIOStream> OpenStream(EWay eWay, CCountingFile& file, const char*& pszProblem)
{
    (void)QRXPrefsUserSetIntW(u"TSRY Client Connection Type", eWay == kPolled ? 1 : 2);
    const CWideText url(g_pServer->DatasetUrl(kLayer).c_str());
    std::unique_ptr<QRX::SDK::CZOVOIOStream> pStream;
    if (eWay == kVersion3)
        pStream = std::make_unique<QRX::SDK::CZOVO3IOStream>(&file, url, CWideText());
    else
        pStream = std::make_unique<QRX::SDK::CZOVOIOStream>(&file, url, CWideText());
    if (pStream->Open(url, false).Failed()) {
        pszProblem = "the stream did not open";
        return nullptr;
    }
    return pStream;
}

// Hands over what has arrived until the file holds nBlocks, or a minute has passed.
bool DrainUntil(PacketIOStream& stream, const CCountingFile& file, uint64_t nBlocks)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (file.Blocks() < nBlocks) {
        stream.ProcessReceivedPackets();
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Waits until every block of the dataset reads Received, or a minute has passed. The version 3 stream
// hands a block to the file before it marks it: a reset in between would leave the late mark standing,
// and the next round would skip that block as already received.
bool AwaitReceivedMarks(PacketIOStream& stream)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (uint32_t nId : g_AllIds) {
        while (stream.GetPacketStatus(QRX::CPacketId(nId)) != PacketIOStream::kStatusReceived) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
    }
    return true;
}

void BM_Fetch(benchmark::State& state)
{
    const auto eWay = static_cast<EWay>(state.range(0));
    CCountingFile file;
    const char* pszProblem = nullptr;
    std::unique_ptr<PacketIOStream> pStream = OpenStream(eWay, file, pszProblem);
    if (!pStream) {
        state.SkipWithError(pszProblem);
        return;
    }
    for (auto _ : state) {
        const uint64_t nBefore = file.Blocks();
        pStream->RequestPackets(g_AllIds);
        (void)pStream->SendRequests();
        if (!DrainUntil(*pStream, file, nBefore + g_AllIds.size())) {
            state.SkipWithError("not every block came");
            break;
        }
        if (!AwaitReceivedMarks(*pStream)) {
            state.SkipWithError("a block was not marked received");
            break;
        }
        state.PauseTiming();
        pStream->ResetPacketStatus(PacketIOStream::kStatusReceived);
        state.ResumeTiming();
    }
    (void)pStream->Close();
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(g_AllIds.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_nAllBytes));
}
BENCHMARK(BM_Fetch)->ArgName("held0_polled1_version3_2")->Arg(kHeld)->Arg(kPolled)->Arg(kVersion3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RequestToBlock(benchmark::State& state)
{
    CCountingFile file;
    const char* pszProblem = nullptr;
    std::unique_ptr<PacketIOStream> pStream = OpenStream(kHeld, file, pszProblem);
    if (!pStream) {
        state.SkipWithError(pszProblem);
        return;
    }
    std::vector<double> latenciesMs;
    size_t nNext = 0;
    for (auto _ : state) {
        const uint32_t nId = g_AllIds[nNext++ % g_AllIds.size()];
        const uint64_t nBefore = file.Blocks();
        const auto start = std::chrono::steady_clock::now();
        pStream->RequestPacket(QRX::CPacketId(nId));
        (void)pStream->SendRequests();
        if (!DrainUntil(*pStream, file, nBefore + 1)) {
            state.SkipWithError("the block did not come");
            break;
        }
        latenciesMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        state.PauseTiming();
        pStream->SetPacketStatus(QRX::CPacketId(nId), PacketIOStream::kStatusUnknown);
        state.ResumeTiming();
    }
    (void)pStream->Close();
    if (latenciesMs.empty())
        return;
    std::sort(latenciesMs.begin(), latenciesMs.end());
    state.counters["median_ms"] = latenciesMs[latenciesMs.size() / 2];
    state.counters["p90_ms"] = latenciesMs[latenciesMs.size() * 9 / 10];
}
BENCHMARK(BM_RequestToBlock)->Unit(benchmark::kMillisecond)->UseRealTime();

// The toolkit with streaming, its preferences in the benchmark's private directory.
bool StartToolkit(const QRX::bench::CPrivateDirectory& directory)
{
    setenv("QRX_PREFS_USER_DIR", (directory.Path() + "/user").c_str(), 1);
    setenv("XDG_CACHE_HOME", (directory.Path() + "/home-cache").c_str(), 1);
    if (!QRX::SDK::CFormatRegistry::Clear() || !QRX::SDK::RegisterStreaming())
        return false;
    QRXsdkInit();
    return QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_ENABLE, 0) == QRX_ERROR_NONE;
}

bool Prepare()
{
    g_pServer = std::make_unique<CZovoServer>(QRX::bench::LongRunningServer());
    if (!g_pServer->AddVavBytes(kLayer, QRX::bench::MakeStreamingDataset(g_nSize)))
        return false;
    QRX::bench::ListServedBlocks(*g_pServer, kLayer, g_AllIds, g_nAllBytes);
    return !g_AllIds.empty();
}

}  // namespace

int main(int argc, char** argv)
{
    if (!QRX::bench::TakeNumberOption(argc, argv, "--size", 64, 65536, g_nSize)) {
        std::fprintf(stderr, "--size must be a number from 64 to 65536\n");
        return 2;
    }
    QRX::bench::CPrivateDirectory directory;
    if (directory.Path().empty() || !StartToolkit(directory) || !Prepare()) {
        std::fprintf(stderr, "the toolkit could not be started or the dataset made and served\n");
        return 1;
    }
    std::printf("dataset %ux%u: %zu blocks, %llu bytes\n", g_nSize, g_nSize, g_AllIds.size(),
                static_cast<unsigned long long>(g_nAllBytes));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    QRXsdkShutdown();
    g_pServer.reset();
    (void)QRX::SDK::CFormatRegistry::Clear();
    return 0;
}
