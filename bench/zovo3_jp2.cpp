// The version 3 client over loopback on a JPEG 2000 dataset: every packet of a tiled, layered file
// fetched from the loopback image server (which serves the JP2 file object's packets as blocks), for one
// dataset and for four at once, beside the local read of the same packets through the JP2 file object.
// The file is a textured grey picture that opj_compress makes at start.
//
//   bench_zovo3_jp2 [--size=N] [benchmark options]
//
// N is the picture's width and height (default 512 for the test run's smoke pass; figures are taken at
// --size=8192 with the release preset).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/number_option.h"
#include "bench/support/zovo3_fetch.h"
#include "bench/support/zovo_dataset.h"
#include "jp2/file/jp2_file.h"
#include "runtime/memory.h"
#include "runtime/preferences.h"
#include "streaming/net/http_request.h"
#include "streaming/zovo/zovo3_swarm.h"
#include "tests/streaming/support/zovo_server.h"
#include "tests/support/bytes_stream.h"

namespace {

using QRX::SDK::CZOVO3Client;
using QRX::test::zovo::CZovoServer;

uint32_t g_nSize = 512;
std::unique_ptr<CZovoServer> g_pServer;
std::vector<uint8_t> g_File;
std::vector<uint32_t> g_AllIds;
uint64_t g_nAllBytes = 0;
constexpr uint32_t kMaxDatasets = 4;

std::string Layer(uint32_t nDataset)
{
    return "/bench" + std::to_string(nDataset) + ".jp2";
}

// The streaming benchmarks' JPEG 2000 picture, served under every dataset's layer.
bool Prepare()
{
    g_File = QRX::bench::MakeStreamingJP2Dataset(g_nSize);
    if (g_File.empty())
        return false;
    g_pServer = std::make_unique<CZovoServer>(QRX::bench::LongRunningServer());
    for (uint32_t i = 0; i < kMaxDatasets; ++i) {
        if (!g_pServer->AddJP2Bytes(Layer(i), g_File))
            return false;
    }
    QRX::bench::ListServedBlocks(*g_pServer, Layer(0), g_AllIds, g_nAllBytes);
    return !g_AllIds.empty();
}

// Every packet of one, or of several datasets at once, each through its own client.
void BM_LoopbackFetch(benchmark::State& state)
{
    QRX::bench::RunLoopbackFetch(state, *g_pServer, Layer, g_AllIds, g_nAllBytes, "packets");
}
BENCHMARK(BM_LoopbackFetch)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same packets read locally through the JP2 file object.
void BM_LocalPackets(benchmark::State& state)
{
    QRX::test::CBytesStream stream(g_File);
    QRX::JP2::CFile file;
    if (file.Open(&stream).Failed()) {
        state.SkipWithError("local open failed");
        return;
    }
    for (auto _ : state) {
        for (uint32_t nId : g_AllIds) {
            int32_t nLength = 0;
            uint8_t* pData = file.ReadPacket(nId, nLength);
            benchmark::DoNotOptimize(pData);
            QRXMemFree(pData);
        }
    }
    (void)file.Close();
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(g_AllIds.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_nAllBytes));
}
BENCHMARK(BM_LocalPackets)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    if (!QRX::bench::TakeNumberOption(argc, argv, "--size", 64, 65536, g_nSize)) {
        std::fprintf(stderr, "--size must be a number from 64 to 65536\n");
        return 2;
    }
    QRXPrefsInit();
    if (!Prepare()) {
        std::fprintf(stderr, "the JPEG 2000 dataset could not be made (opj_compress) or served\n");
        return 1;
    }
    std::printf("dataset %ux%u: %zu packets, %llu bytes\n", g_nSize, g_nSize, g_AllIds.size(),
                static_cast<unsigned long long>(g_nAllBytes));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CZOVO3Client::StaticShutdown();
    g_pServer.reset();
    QRXPrefsShutdown();
    return 0;
}
