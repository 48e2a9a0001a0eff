/*
 * Stress-tests the counter walk under contention. Eight threads each run twenty thousand rounds of
 * 64-bit adds and subtracts on two memory counters and a 32-bit add on one open-file counter. The
 * totals of every touched counter and ancestor are then checked against exact products. A lost
 * update on any shared cell, whether a leaf or a parent reached by several threads through
 * different children, would leave a total short.
 */
#include "runtime/performance_counters.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using QRX::SDK::CStats;

// Memory accounting charges and releases from many threads at once; nothing may be lost on the
// counter or on any ancestor.
TEST(PerformanceCountersThreads, ConcurrentWalksLoseNothing)
{
    CStats stats;
    stats.Init();
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&stats, t] {
            CStats::CRaw64Value* pData = stats.Cache().Counter(CStats::CCache::kVavBlockData);  // 9 -> 8 -> 1
            CStats::CRaw64Value* pJP2 = stats.Cache().Counter(CStats::CCache::kJP2Objects);     // 17 -> 1
            // Odd threads count open VAV files and even threads open JP2 files. Both roll up into
            // kOpenFiles, so that parent is hit from two children at once.
            CStats::CRaw32Value* pFile = stats.Files().Counter(t % 2 ? CStats::CFiles::kOpenVavFiles
                                                                     : CStats::CFiles::kOpenJP2Files);
            for (int i = 0; i < kRounds; ++i) {
                CStats::Change(pData, CStats::Add64, 3);
                CStats::Change(pJP2, CStats::Add64, 5);
                CStats::Change(pJP2, CStats::Sub64, 1);
                CStats::Change(pFile, CStats::Add32, 1);
            }
        });
    for (std::thread& thread : threads)
        thread.join();

    // 8 threads times 20000 rounds is 160000. Each round adds 3 to block data and a net 5 − 1 = 4
    // to JP2, so the memory total gets 7 per round.
    const uint64_t nRounds = uint64_t{kThreads} * kRounds;
    EXPECT_EQ(stats.Get(CStats::ESet::Cache, CStats::CCache::kVavBlockData), 3 * nRounds);
    EXPECT_EQ(stats.Get(CStats::ESet::Cache, CStats::CCache::kVavCacheObjects), 3 * nRounds);
    EXPECT_EQ(stats.Get(CStats::ESet::Cache, CStats::CCache::kJP2Objects), 4 * nRounds);
    EXPECT_EQ(stats.Get(CStats::ESet::Cache, CStats::CCache::kTotalBytes), 7 * nRounds);
    EXPECT_EQ(stats.Get(CStats::ESet::Files, CStats::CFiles::kOpenFiles), nRounds);
    stats.Fini();
}

}  // namespace
