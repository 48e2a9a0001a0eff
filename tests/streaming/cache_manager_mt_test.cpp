/*
 * Checks that blocks queued from several threads all reach disk intact while the cache manager's
 * own thread flushes and trims with no waits between rounds. Three threads each create a cache for
 * their own URL, queue 300 small packets, flush, read every block back and release the cache. The
 * singleton is created before the threads start and destroyed only after all of them join, and the
 * free-space hook is set before creation and cleared after destruction.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "streaming/cache/cache_manager.h"
#include "streaming/streaming_timing.h"
#include "tests/support/scratch_directory.h"

namespace {

using QRX::CWideText;
using QRX::SDK::CZOVOCache;
using QRX::SDK::CZOVOCacheManager;

// Streams queue blocks from their own threads while the manager's thread flushes and trims at once;
// every block ends on disk exactly as queued.
TEST(CacheManagerThreads, QueuedBlocksReachTheDiskWhileTheThreadWorks)
{
    QRX::SDK::SStreamingTiming timing;
    timing.nCacheFlushMs = 0;
    timing.nCacheTrimMs = 0;
    QRX::SDK::CScopedStreamingTiming shortWaits(timing);
    QRX::test::CScratchDirectory scratch;
    // A free-space answer of 1 TiB keeps the low-disk rule from trimming during the run.
    CZOVOCacheManager::SetFreeSpaceQueryForTest([](const CWideText&) { return int64_t(1) << 40; });
    CZOVOCacheManager::CreateInstance();
    CZOVOCacheManager& manager = *CZOVOCacheManager::GetInstance();
    manager.SetLocation(CWideText(scratch.Path().c_str()));
    manager.SetEnabled(true);
    manager.SetMaxSizeMB(10240);
    constexpr uint32_t kBlocks = 300;
    std::vector<std::thread> streams;
    for (int t = 0; t < 3; ++t) {
        streams.emplace_back([&, t] {
            const CWideText url(("zovo://h/" + std::to_string(t) + ".vav").c_str());
            const std::string response = "response";
            // 64 blocks per file spreads each stream's 300 blocks over data files 0 to 4.
            CZOVOCache* pCache = manager.CreateCache(url, reinterpret_cast<const uint8_t*>(response.data()),
                                                    static_cast<uint32_t>(response.size()), CWideText(), 64);
            ASSERT_NE(pCache, nullptr);
            for (uint32_t n = 0; n < kBlocks; ++n) {
                // Length 20 + n % 5 and fill byte n + t make each block distinct by id and by
                // thread.
                const std::vector<uint8_t> bytes(20 + n % 5, static_cast<uint8_t>(n + t));
                pCache->QueuePacket(CZOVOCache::CPacket(n, bytes.data(), static_cast<uint32_t>(bytes.size())));
            }
            // Blocks the thread has not written yet are written now, as a closing stream does.
            pCache->Flush();
            for (uint32_t n = 0; n < kBlocks; ++n) {
                CZOVOCache::CPacket packet;
                ASSERT_TRUE(pCache->ReadBlock(n, packet)) << n;
                EXPECT_EQ(packet.GetLength(), 20 + n % 5);
                EXPECT_EQ(packet.GetData()[0], static_cast<uint8_t>(n + t));
            }
            manager.ReleaseCache(pCache);
        });
    }
    for (std::thread& stream : streams)
        stream.join();
    EXPECT_GT(manager.GetUsage(), 0);
    CZOVOCacheManager::DestroyInstance();
    // Cleared after the manager is gone so the hook does not outlive this run.
    CZOVOCacheManager::SetFreeSpaceQueryForTest(nullptr);
}

}  // namespace
