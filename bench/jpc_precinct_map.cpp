// The precinct map under contention: 1, 2, 4 and 8 reader threads take and give back precincts of a
// 32 x 8 grid while one thread purges the map in a loop. Reported: reader operations per second and
// the longest single purge call, which never waits for the readers and so stays short.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "tests/jpc/support/resolution_fixture.h"

namespace {

using namespace QRX;

struct SShared {
    std::unique_ptr<test::CResolutionFixture> pFixture;
    std::atomic<bool> bStop{false};
    std::thread purger;
    std::atomic<int64_t> nLongestPurgeNs{0};
};

SShared g_Shared;

void StartPurger()
{
    g_Shared.bStop = false;
    g_Shared.nLongestPurgeNs = 0;
    g_Shared.purger = std::thread([] {
        JPC::CPrecinctMap& map = g_Shared.pFixture->Map(1);
        while (!g_Shared.bStop.load(std::memory_order_relaxed)) {
            const auto start = std::chrono::steady_clock::now();
            (void)map.PurgeLRUPrecincts();
            (void)map.PurgeUnusedPrecincts();
            const int64_t nNs =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
            int64_t nLongest = g_Shared.nLongestPurgeNs.load();
            while (nNs > nLongest && !g_Shared.nLongestPurgeNs.compare_exchange_weak(nLongest, nNs)) {
            }
            std::this_thread::yield();
        }
    });
}

void BM_MapReadersBesideAPurger(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        g_Shared.pFixture = test::CResolutionFixture::FromBytes(test::PrecinctGridStream());
        if (g_Shared.pFixture->Ok())
            StartPurger();
    }
    uint32_t nCell = uint32_t(state.thread_index()) * 37u;
    JPC::CPrecinctMap* pMap = nullptr;
    for (auto _ : state) {
        // The threads meet before the first iteration, after thread 0 has made the map.
        if (pMap == nullptr) {
            if (!g_Shared.pFixture->Ok()) {
                state.SkipWithError("the code stream did not open");
                break;
            }
            pMap = &g_Shared.pFixture->Map(1);
        }
        nCell = (nCell * 1103515245u + 12345u) & 0xFF;
        JPC::CPrecinct* pPrecinct = pMap->GetPrecinct(nCell % 32, nCell / 32);
        if (pPrecinct != nullptr)
            pPrecinct->UnRef();
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0 && g_Shared.purger.joinable()) {
        g_Shared.bStop = true;
        g_Shared.purger.join();
        state.counters["longest_purge_us"] = double(g_Shared.nLongestPurgeNs.load()) / 1000.0;
        g_Shared.pFixture.reset();
    }
}
BENCHMARK(BM_MapReadersBesideAPurger)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
