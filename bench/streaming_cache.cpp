// The disk block cache as a stream uses it: a warm block read from disk, and how long a block takes to
// queue while another thread flushes (the receiving thread must never wait for the disk).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "bench/support/private_directory.h"
#include "streaming/cache/zovo_cache.h"

namespace {

using QRX::CWideText;
using QRX::SDK::CZOVOCache;

constexpr uint32_t kBlocks = 2000;
constexpr uint32_t kBlockBytes = 8192;

// A new dataset cache in the directory; the benchmark is skipped when none can be made.
std::unique_ptr<CZOVOCache> MakeCache(const QRX::bench::CPrivateDirectory& directory, benchmark::State& state)
{
    auto pCache = std::make_unique<CZOVOCache>();
    const std::string response = "open response";
    CWideText path;
    if (!pCache->Create(CWideText(directory.Path().c_str()), CWideText(u"zovo://bench/a.vav"),
                        reinterpret_cast<const uint8_t*>(response.data()), static_cast<uint32_t>(response.size()),
                        CWideText(), 10240, path)) {
        state.SkipWithError("no cache");
        return nullptr;
    }
    return pCache;
}

// The timed loop of the queueing benchmarks: one block queued per iteration.
void QueueBlocks(CZOVOCache& cache, benchmark::State& state)
{
    const std::vector<uint8_t> bytes(kBlockBytes, 0x33);
    uint32_t nId = 0;
    for (auto _ : state)
        cache.QueuePacket(CZOVOCache::CPacket(nId++ % (4 * 10240), bytes.data(), kBlockBytes));
    state.SetItemsProcessed(state.iterations());
}

void BM_CacheReadWarmBlock(benchmark::State& state)
{
    QRX::bench::CPrivateDirectory directory;
    auto pCache = MakeCache(directory, state);
    if (!pCache)
        return;
    const std::vector<uint8_t> bytes(kBlockBytes, 0x5A);
    for (uint32_t n = 0; n < kBlocks; ++n)
        pCache->QueuePacket(CZOVOCache::CPacket(n, bytes.data(), kBlockBytes));
    pCache->Flush();
    std::mt19937 random(7);
    for (auto _ : state) {
        CZOVOCache::CPacket packet;
        benchmark::DoNotOptimize(pCache->ReadBlock(random() % kBlocks, packet));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(kBlockBytes));
}
BENCHMARK(BM_CacheReadWarmBlock)->UseRealTime();

// The same without a flush, as the baseline of the one above.
void BM_QueuePacketAlone(benchmark::State& state)
{
    QRX::bench::CPrivateDirectory directory;
    auto pCache = MakeCache(directory, state);
    if (!pCache)
        return;
    QueueBlocks(*pCache, state);
}
BENCHMARK(BM_QueuePacketAlone)->UseRealTime()->Iterations(10000);

void BM_QueuePacketDuringFlush(benchmark::State& state)
{
    QRX::bench::CPrivateDirectory directory;
    auto pCache = MakeCache(directory, state);
    if (!pCache)
        return;
    std::atomic<bool> bStop{false};
    // As the manager's thread does, but without its 10-second pause: one flush after another.
    std::thread flusher([&] {
        while (!bStop.load()) {
            pCache->Flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    QueueBlocks(*pCache, state);
    bStop = true;
    flusher.join();
}
BENCHMARK(BM_QueuePacketDuringFlush)->UseRealTime();

}  // namespace
