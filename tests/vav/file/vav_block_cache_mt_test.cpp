/*
 * Stress tests that run the block cache from several threads at once and count every wrong answer
 * in an atomic that is checked after all threads join. One test has four readers request, acquire,
 * release and locate blocks of a local file while a purger keeps running stages 0 and 4 over the
 * limit. The other has a receiver deliver streamed blocks while three viewers request, find and
 * release them. HoldsOwnBytes checks any data seen against the block's number, which each test's
 * data carries in every byte.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/fake_packet_stream.h"
#include "tests/vav/support/block_cache_fixture.h"

namespace {

using QRX::test::CFakePacketStream;
using QRX::test::CScopedCacheConfig;
using QRX::test::CTestVavFile;
using QRX::test::SPlainTableFile;
using QRX::VAV::CFile;

// Block k of the plain table file is 10 + k bytes, each byte equal to k.
constexpr uint32_t kBlocks = 64;

// Every block a reader holds carries its own number in every byte.
bool HoldsOwnBytes(const CFile::CCachedBlock& block, uint32_t nBlock)
{
    const uint8_t* pData = block.GetData();
    // A purge may leave an entry with no data, which counts as correct here.
    if (!pData)
        return true;  // purged data are never seen; an entry without data is legal
    for (uint64_t n = 0; n < block.GetLength(); ++n)
        if (pData[n] != static_cast<uint8_t>(nBlock))
            return false;
    return true;
}

TEST(VavBlockCacheThreads, ReadersAndPurgerAgreeOnLocalBlocks)
{
    // Precinct purging and resilient reading are both switched on for the test's lifetime.
    CScopedCacheConfig config(true, true);
    SPlainTableFile data(kBlocks);
    auto pStream = data.Stream();
    CTestVavFile file;
    file.Attach(pStream.get(), data.table, kBlocks);
    file.AddBands(1);
    // Forcing the over-limit flag makes every purge stage act, instead of returning while under
    // the limit.
    file.m_bOverLimit = true;

    std::atomic<bool> bStop{false};
    std::atomic<int> nBad{0};
    std::vector<std::thread> readers;
    for (uint32_t t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            for (uint32_t i = 0; i < 3000; ++i) {
                // Seven is odd and so coprime to 64, so each reader walks all 64 blocks, starting
                // at t x 13, for example block 13 for reader 1.
                const uint32_t nBlock = (i * 7 + t * 13) % kBlocks;
                bool bPresent = false;
                if (!file.RequestBlock(nBlock, bPresent) || !bPresent)
                    ++nBad;
                {
                    // The accessor goes out of scope before ReleaseBlock, so it is never held
                    // across the release.
                    CFile::CBlockReadAccessor acc;
                    if (!file.AcquireBlock(acc, nBlock) || !HoldsOwnBytes(acc.value(), nBlock))
                        ++nBad;
                }
                file.ReleaseBlock(nBlock);
                uint64_t nLength = 0;
                uint64_t nOffset = 0;
                // The location must still read 10 + nBlock bytes however the purger has trimmed
                // the caches.
                if (!file.GetBlockLocation(nBlock, nLength, nOffset) || nLength != 10 + nBlock)
                    ++nBad;
            }
        });
    }
    std::thread purger([&] {
        while (!bStop.load()) {
            file.PurgeMemory(0, 1.0);
            file.PurgeMemory(4, 1.0);
            std::this_thread::yield();
        }
    });
    for (std::thread& reader : readers)
        reader.join();
    // The stop flag is set only after every reader has joined, so purges overlap the whole run.
    bStop = true;
    purger.join();
    EXPECT_EQ(nBad.load(), 0);
}

TEST(VavBlockCacheThreads, ArrivalsRacingRequestsAndReleases)
{
    CFakePacketStream stream;
    CTestVavFile file;
    // An empty block table makes every block come from the fake packet stream.
    file.Attach(&stream, QRX::VAV::detail::SBlockTable(), kBlocks);
    std::atomic<int> nBad{0};
    std::thread receiver([&] {
        for (uint32_t i = 0; i < 2000; ++i) {
            const uint32_t nBlock = i % kBlocks;
            // Three bytes, each the block number, so HoldsOwnBytes accepts whatever the viewers
            // find.
            const uint8_t payload[3] = {static_cast<uint8_t>(nBlock), static_cast<uint8_t>(nBlock),
                                        static_cast<uint8_t>(nBlock)};
            file.ReceivedBlock(nBlock, payload, sizeof(payload));
        }
    });
    std::vector<std::thread> viewers;
    for (uint32_t t = 0; t < 3; ++t) {
        viewers.emplace_back([&, t] {
            for (uint32_t i = 0; i < 2000; ++i) {
                const uint32_t nBlock = (i * 5 + t) % kBlocks;
                bool bPresent = false;
                if (!file.RequestBlock(nBlock, bPresent))
                    ++nBad;
                CFile::CBlockReadAccessor acc;
                // A block that has not yet arrived is not found and not counted, and only found
                // data is checked.
                if (file.FindBlock(acc, nBlock) && !HoldsOwnBytes(acc.value(), nBlock))
                    ++nBad;
                // The accessor is dropped before ReleaseBlock, as in the local test.
                acc.release();
                file.ReleaseBlock(nBlock);
            }
        });
    }
    receiver.join();
    for (std::thread& viewer : viewers)
        viewer.join();
    EXPECT_EQ(nBad.load(), 0);
    // 2000 arrivals over i % 64 reach every block, so all 64 end up cached.
    EXPECT_EQ(file.GetBlockCache()->Count(), kBlocks);
}

}  // namespace
