// The version 3 client over loopback: every block of a VAV dataset fetched from the loopback image
// server, for one dataset and for four at once, beside the local read of the same blocks through the
// VAV file object; and the response parser alone, fed a block response in the HTTP layer's 0x8000-byte
// pieces. The dataset is the fixture writer's terrain, made at start.
//
//   bench_zovo3_client [--size=N] [benchmark options]
//
// N is the picture's width and height (default 512 for the test run's smoke pass; figures are taken at
// --size=8192 with the release preset).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/support/number_option.h"
#include "bench/support/zovo3_fetch.h"
#include "bench/support/zovo_dataset.h"
#include "runtime/memory.h"
#include "runtime/preferences.h"
#include "streaming/net/http_request.h"
#include "streaming/zovo/zovo3_swarm.h"
#include "tests/streaming/support/zovo_server.h"
#include "tests/support/bytes_stream.h"
#include "vav/file/vav_file.h"

namespace {

using QRX::CWideText;
using QRX::SDK::CZOVO3Client;
using QRX::test::zovo::Bytes;
using QRX::test::zovo::CZovoServer;

uint32_t g_nSize = 512;
std::unique_ptr<CZovoServer> g_pServer;
std::vector<uint8_t> g_File;
std::vector<uint32_t> g_AllIds;
uint64_t g_nAllBytes = 0;
constexpr uint32_t kMaxDatasets = 4;

std::string Layer(uint32_t nDataset)
{
    return "/bench" + std::to_string(nDataset) + ".vav";
}


bool Prepare()
{
    g_File = QRX::bench::MakeStreamingDataset(g_nSize);
    g_pServer = std::make_unique<CZovoServer>(QRX::bench::LongRunningServer());
    for (uint32_t i = 0; i < kMaxDatasets; ++i) {
        if (!g_pServer->AddVavBytes(Layer(i), g_File))
            return false;
    }
    QRX::bench::ListServedBlocks(*g_pServer, Layer(0), g_AllIds, g_nAllBytes);
    return !g_AllIds.empty();
}

// Every block of one, or of several datasets at once, each through its own client.
void BM_LoopbackFetch(benchmark::State& state)
{
    QRX::bench::RunLoopbackFetch(state, *g_pServer, Layer, g_AllIds, g_nAllBytes, "blocks");
}
BENCHMARK(BM_LoopbackFetch)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same blocks read locally through the VAV file object.
void BM_LocalBlocks(benchmark::State& state)
{
    QRX::test::CBytesStream stream(g_File);
    QRX::VAV::CFile file;
    if (file.Open(&stream).Failed()) {
        state.SkipWithError("local open failed");
        return;
    }
    for (auto _ : state) {
        for (uint32_t nId : g_AllIds) {
            uint32_t nLength = 0;
            uint8_t* pData = file.ReadBlock(nId, nLength);
            benchmark::DoNotOptimize(pData);
            QRXMemFree(pData);
        }
    }
    (void)file.Close();
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(g_AllIds.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_nAllBytes));
}
BENCHMARK(BM_LocalBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

// The response parser on a body of 8 KiB blocks, handed over as the HTTP layer does: the bytes not yet
// consumed after every 0x8000-byte piece.
void BM_OnResponseData(benchmark::State& state)
{
    constexpr uint32_t kBlocks = 512;
    Bytes body;
    for (uint32_t nId = 0; nId < kBlocks; ++nId)
        QRX::test::zovo3::PutBytes(body, QRX::test::zovo3::BlockPacket(nId, Bytes(8192, static_cast<uint8_t>(nId))));
    QRX::bench::CCountingApp app;
    CZOVO3Client client(&app, new QRX::NET::CHttpRequestFactory());
    CZOVO3Client::COpenCache cache;
    cache.datasetUrl = CWideText(g_pServer->DatasetUrl(Layer(0)).c_str());
    if (client.Open(cache).Failed()) {
        state.SkipWithError("open failed");
        return;
    }
    std::set<uint32_t> ids;
    for (uint32_t nId = 0; nId < kBlocks; ++nId)
        ids.insert(nId);
    using CConnection = CZOVO3Client::CConnectionSwarm::CConnection;
    for (auto _ : state) {
        state.PauseTiming();
        CConnection job{QRX::CHashKey()};
        job.SetOutstanding(ids);
        job.SetRequest(CWideText(u"bench"), &client, CConnection::kKindBlockRequest, client.GetClientId());
        app.Expect(kBlocks);
        state.ResumeTiming();
        size_t nReceived = 0;
        size_t nConsumed = 0;
        while (nReceived < body.size()) {
            nReceived = std::min(body.size(), nReceived + 0x8000);
            nConsumed += static_cast<size_t>(CZOVO3Client::OnResponseData(
                body.data() + nConsumed, static_cast<uint32_t>(nReceived - nConsumed), body.data(), &job));
        }
        state.PauseTiming();
        job.Detach();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_OnResponseData)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    if (!QRX::bench::TakeNumberOption(argc, argv, "--size", 64, 65536, g_nSize)) {
        std::fprintf(stderr, "--size must be a number from 64 to 65536\n");
        return 2;
    }
    QRXPrefsInit();
    if (!Prepare()) {
        std::fprintf(stderr, "the dataset could not be made or served\n");
        return 1;
    }
    std::printf("dataset %ux%u: %zu blocks, %llu bytes\n", g_nSize, g_nSize, g_AllIds.size(),
                static_cast<unsigned long long>(g_nAllBytes));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CZOVO3Client::StaticShutdown();
    g_pServer.reset();
    QRXPrefsShutdown();
    return 0;
}
