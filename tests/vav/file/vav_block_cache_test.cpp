/*
 * Tests the block file's table lookups, offset cache, block cache and zero-block builder, each on
 * a CTestVavFile attached to a stream. SPlainTableFile supplies local files whose block k is 10 +
 * k bytes of value k, and CFakePacketStream supplies streamed blocks and records each request and
 * cancel. The tests trace how lengths are found and refused, how truncated reads depend on
 * resilient reading, how a streamed block is requested, released and later filled, and how purges
 * drop oldest entries first. CScopedCacheConfig sets precinct purging and resilient reading for
 * each case's lifetime.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/memory.h"
#include "tests/support/fake_packet_stream.h"
#include "tests/vav/support/block_cache_fixture.h"
#include "vav/file/vav_file.h"

namespace {

using QRX::CPacketId;
using QRX::test::CFakePacketStream;
using QRX::test::CScopedCacheConfig;
using QRX::test::CTestVavFile;
using QRX::test::SPlainTableFile;
using QRX::VAV::CFile;
using QRX::VAV::detail::EBlockTableForm;

// ---- Location ------------------------------------------------------------------------------

TEST(VavBlockLocation, EveryTableFormLocatesBlocksAndRefusesTheBlockCount)
{
    // Both eight-byte table forms must give the same lengths, bytes and refusals.
    for (EBlockTableForm eForm : {EBlockTableForm::File8, EBlockTableForm::Memory8}) {
        SPlainTableFile data(5, eForm);
        auto pStream = data.Stream();
        CTestVavFile file;
        file.Attach(pStream.get(), data.table, 5);
        uint64_t nLength = 0;
        uint64_t nOffset = 0;
        for (uint32_t k = 0; k < 5; ++k) {
            ASSERT_TRUE(file.GetBlockLocation(k, nLength, nOffset)) << k;
            EXPECT_EQ(nLength, 10u + k);
            uint32_t nRead = 0;
            uint8_t* pBlock = file.ReadFileBlock(k, nRead);
            ASSERT_NE(pBlock, nullptr);
            ASSERT_EQ(nRead, 10u + k);
            for (uint32_t n = 0; n < nRead; ++n)
                ASSERT_EQ(pBlock[n], k);
            // Zeroed spare bytes behind the data.
            EXPECT_EQ(pBlock[nRead], 0);
            // The caller owns the block that ReadFileBlock returns and frees it.
            QRXMemFree(pBlock);
        }
        // The block count itself, 5, is already out of range, as is the largest number.
        EXPECT_FALSE(file.GetBlockLocation(5, nLength, nOffset));
        EXPECT_FALSE(file.GetBlockLocation(0xFFFFFFFFu, nLength, nOffset));
    }
}

TEST(VavBlockLocation, DecreasingPairFailsEveryEightByteForm)
{
    for (EBlockTableForm eForm : {EBlockTableForm::File8, EBlockTableForm::Memory8}) {
        SPlainTableFile data(4, eForm);
        // Raising entry 2 above entry 3 makes block 2's pair decreasing, so block 2 is refused and
        // its length is 0. Block 0 is still found.
        data.SetEntry(2, 1000);  // entry 2 > entry 3
        auto pStream = data.Stream();
        CTestVavFile file;
        file.Attach(pStream.get(), data.table, 4);
        uint64_t nLength = 0;
        uint64_t nOffset = 0;
        EXPECT_TRUE(file.GetBlockLocation(0, nLength, nOffset));
        EXPECT_FALSE(file.GetBlockLocation(2, nLength, nOffset));
        EXPECT_EQ(file.GetBlockLength(2), 0u);
    }
}

TEST(VavBlockLocation, TwelveByteEntriesAreAbsoluteAndUnchecked)
{
    // Entry 0: offset 24, length 3; entry 1: a length near 2^32 that runs past the file.
    std::vector<uint8_t> bytes = {24, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0,
                                  24, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF, 7, 8, 9};
    QRX::CMemoryIOStream stream;
    ASSERT_FALSE(stream.OpenBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), false, false, QRX::CWideText(u"v3")).Failed());
    for (EBlockTableForm eForm : {EBlockTableForm::File12, EBlockTableForm::Memory12}) {
        // Resilient reading is off here, so the overlong block marks the file's read as failed.
        CScopedCacheConfig config(true, false);
        CTestVavFile file;
        QRX::VAV::detail::SBlockTable table;
        table.eForm = eForm;
        table.pEntries = bytes.data();
        // Two twelve-byte entries make 24 bytes.
        table.nEntryBytes = 24;
        file.Attach(&stream, table, 2);
        uint64_t nLength = 0;
        uint64_t nOffset = 0;
        ASSERT_TRUE(file.GetBlockLocation(0, nLength, nOffset));
        EXPECT_EQ(nOffset, 24u);
        EXPECT_EQ(nLength, 3u);
        ASSERT_TRUE(file.GetBlockLocation(1, nLength, nOffset));
        EXPECT_EQ(nLength, 0xFFFFFFF0u);
        // The huge block is never allocated: it takes the end-of-file path.
        uint32_t nRead = 0;
        EXPECT_EQ(file.ReadFileBlock(1, nRead), nullptr);
        EXPECT_TRUE(file.HasReadFailed());
    }
}

TEST(VavOffsetCache, SignalsThePurgeAboveItsLimitAndShrinksAtStageZero)
{
    // 1100 blocks exceed the cache's size of 1024. The first 1025 lookups send no signal, and the
    // lookup of block 1025 sends the first one.
    constexpr uint32_t kBlocks = 1100;
    SPlainTableFile data(kBlocks);
    auto pStream = data.Stream();
    CTestVavFile file;
    file.Attach(pStream.get(), data.table, kBlocks);
    uint64_t nLength = 0;
    uint64_t nOffset = 0;
    for (uint32_t k = 0; k < 1025; ++k)
        ASSERT_TRUE(file.GetBlockLocation(k, nLength, nOffset));
    EXPECT_EQ(file.m_nPurgeSignals.load(), 0);
    ASSERT_TRUE(file.GetBlockLocation(1025, nLength, nOffset));
    EXPECT_EQ(file.m_nPurgeSignals.load(), 1);
    for (uint32_t k = 1026; k < kBlocks; ++k)
        ASSERT_TRUE(file.GetBlockLocation(k, nLength, nOffset));
    EXPECT_EQ(file.GetOffsetCache()->Count(), kBlocks);

    // A hit answers from the cache even when the table changed under it.
    data.SetEntry(1, 0);
    ASSERT_TRUE(file.GetBlockLocation(0, nLength, nOffset));
    EXPECT_EQ(nLength, 10u);

    {
        // An entry in use survives the trim.
        CFile::COffsetCache::read_accessor held;
        ASSERT_TRUE(file.GetOffsetCache()->find(held, CPacketId(3)));
        // Stage 0 cuts the cache back to 1024 entries. Block 3 stays because it is held, while
        // block 2 is dropped.
        file.PurgeMemory(0, 1.0);
        EXPECT_EQ(file.GetOffsetCache()->Count(), 1024u);
    }
    CFile::COffsetCache::read_accessor probe;
    EXPECT_TRUE(file.GetOffsetCache()->find(probe, CPacketId(3)));
    EXPECT_FALSE(file.GetOffsetCache()->find(probe, CPacketId(2)));
    probe.release();
    file.PurgeMemory(1, 1.0);  // other stages leave it alone
    EXPECT_EQ(file.GetOffsetCache()->Count(), 1024u);
}

// ---- Truncated files -------------------------------------------------------------------------

TEST(VavBlockCache, TruncatedLocalFileFollowsResilientReading)
{
    // The same truncated file is read with resilient reading on and then off.
    for (bool bResilient : {true, false}) {
        SCOPED_TRACE(bResilient);
        CScopedCacheConfig config(true, bResilient);
        SPlainTableFile data(3);
        // Removing two bytes leaves block 2 (12 bytes) running past the end of the file.
        data.bytes.pop_back();  // the last block loses its end
        data.bytes.pop_back();
        auto pStream = data.Stream();
        CTestVavFile file;
        file.Attach(pStream.get(), data.table, 3);

        uint32_t nLength = 0;
        // The read returns null either way, but only non-resilient reading marks the failure. The
        // flag is cleared before the requests.
        EXPECT_EQ(file.ReadFileBlock(2, nLength), nullptr);
        EXPECT_EQ(file.HasReadFailed(), !bResilient);
        file.ClearReadFailed();

        bool bPresent = false;
        // When resilient, the request succeeds with a present entry that has data and a length of
        // 0. Otherwise it is refused. Block 1 is intact in both cases.
        EXPECT_EQ(file.RequestBlock(2, bPresent), bResilient);
        if (bResilient) {
            EXPECT_TRUE(bPresent);
            CFile::CBlockReadAccessor acc;
            ASSERT_TRUE(file.FindBlock(acc, 2));
            EXPECT_NE(acc->GetData(), nullptr);
            EXPECT_EQ(acc->GetLength(), 0u);
        }
        EXPECT_TRUE(file.RequestBlock(1, bPresent));
        EXPECT_TRUE(bPresent);
    }
}

TEST(VavBlockCache, InvalidNumbersAreRefused)
{
    SPlainTableFile data(3);
    auto pStream = data.Stream();
    CTestVavFile file;
    file.Attach(pStream.get(), data.table, 3);
    bool bPresent = true;
    // 3 equals the block count, so it is out of range.
    EXPECT_FALSE(file.RequestBlock(3, bPresent));
    EXPECT_FALSE(file.RequestBlock(0xFFFFFFFFu, bPresent));
    CFile::CBlockReadAccessor acc;
    EXPECT_FALSE(file.AcquireBlock(acc, 0xFFFFFFFFu));
    ASSERT_TRUE(file.AcquireBlock(acc, 1));
    EXPECT_EQ(acc->GetLength(), 11u);
}

// ---- Streamed blocks ------------------------------------------------------------------------

struct SStreamedFile {
    CFakePacketStream stream;
    CTestVavFile file;
    // An empty table means that blocks arrive only through ReceivedBlock.
    explicit SStreamedFile(uint32_t nBlocks) { file.Attach(&stream, QRX::VAV::detail::SBlockTable(), nBlocks); }
};

TEST(VavBlockCache, SecondReleaseOfAStreamedBlockCancelsOnce)
{
    SStreamedFile streamed(10);
    bool bPresent = true;
    // Both requests reach the stream, giving calls 3 and 3, but the block is queued once.
    ASSERT_TRUE(streamed.file.RequestBlock(3, bPresent));
    EXPECT_FALSE(bPresent);
    ASSERT_TRUE(streamed.file.RequestBlock(3, bPresent));
    EXPECT_FALSE(bPresent);
    EXPECT_EQ(streamed.stream.RequestCalls(), (std::vector<uint32_t>{3, 3}));
    EXPECT_EQ(streamed.stream.Queue(), (std::vector<uint32_t>{3}));

    // Two requests need two releases: the first leaves the queue alone and only the second
    // cancels.
    streamed.file.ReleaseBlock(3);
    EXPECT_TRUE(streamed.stream.CancelCalls().empty());
    streamed.file.ReleaseBlock(3);
    EXPECT_EQ(streamed.stream.CancelCalls(), (std::vector<uint32_t>{3}));
    EXPECT_TRUE(streamed.stream.Queue().empty());

    // The empty entry stays and receives its data later.
    const uint8_t payload[] = {1, 2, 3};
    streamed.file.ReceivedBlock(3, payload, sizeof(payload));
    ASSERT_TRUE(streamed.file.RequestBlock(3, bPresent));
    EXPECT_TRUE(bPresent);
    CFile::CBlockReadAccessor acc;
    ASSERT_TRUE(streamed.file.FindBlock(acc, 3));
    ASSERT_EQ(acc->GetLength(), 3u);
    EXPECT_EQ(std::memcmp(acc->GetData(), payload, 3), 0);
}

TEST(VavBlockCache, ReceivedBlockMakesANewEntry)
{
    SStreamedFile streamed(4);
    const uint8_t payload[] = {9};
    streamed.file.ReceivedBlock(2, payload, 1);
    EXPECT_TRUE(streamed.file.GetBlockCache()->Wait(0));
    CFile::CBlockReadAccessor acc;
    ASSERT_TRUE(streamed.file.AcquireBlock(acc, 2));
    EXPECT_EQ(acc->GetData()[0], 9);
}

// ---- Purging ---------------------------------------------------------------------------------

TEST(VavBlockCache, PurgeStageFourKeepsNoBlocksOrAFifth)
{
    struct SRow {
        bool bPurgePrecincts;
        uint64_t nKept;
    };
    // With precinct purging, stage 4 over the limit empties the cache. Without it, a fifth of the
    // ten blocks, that is 2, are kept.
    for (const SRow& row : {SRow{true, 0}, SRow{false, 2}}) {
        SCOPED_TRACE(row.bPurgePrecincts);
        CScopedCacheConfig config(row.bPurgePrecincts, true);
        SPlainTableFile data(10);
        auto pStream = data.Stream();
        CTestVavFile file;
        file.Attach(pStream.get(), data.table, 10);
        file.AddBands(1);
        bool bPresent = false;
        for (uint32_t k = 0; k < 10; ++k)
            ASSERT_TRUE(file.RequestBlock(k, bPresent));
        // Below the limit stage 4 removes nothing.
        file.PurgeMemory(4, 1.0);
        EXPECT_EQ(file.GetBlockCache()->Count(), 10u) << "under the limit nothing goes";
        file.m_bOverLimit = true;
        file.PurgeMemory(4, 1.0);
        EXPECT_EQ(file.GetBlockCache()->Count(), row.nKept);
        // The oldest blocks went first.
        if (row.nKept) {
            CFile::CBlockReadAccessor acc;
            // The newest block, 9, survives and the oldest, 0, is gone.
            EXPECT_TRUE(file.FindBlock(acc, 9));
            EXPECT_FALSE(file.FindBlock(acc, 0));
        }
    }
}

TEST(VavBlockCache, StreamedPurgeStopsAtABlockStillInFlight)
{
    CScopedCacheConfig config(true, true);
    SStreamedFile streamed(10);
    streamed.file.AddBands(1);
    streamed.file.m_bOverLimit = true;
    bool bPresent = false;
    // Oldest first: 0 (arrived), 1 and 2 (in flight).
    ASSERT_TRUE(streamed.file.RequestBlock(0, bPresent));
    const uint8_t payload[] = {1};
    streamed.file.ReceivedBlock(0, payload, 1);
    // Marking block 0's packet as done lets the purge take it. The purge then stops at block 1,
    // which is still in flight, leaving two entries.
    streamed.stream.SetPacketStatus(0, 0);
    for (uint32_t k = 1; k < 3; ++k)
        ASSERT_TRUE(streamed.file.RequestBlock(k, bPresent));

    streamed.file.PurgeMemory(4, 1.0);
    EXPECT_EQ(streamed.file.GetBlockCache()->Count(), 2u);
    CFile::CBlockReadAccessor acc;
    EXPECT_FALSE(streamed.file.FindBlock(acc, 0));
    EXPECT_TRUE(streamed.file.FindBlock(acc, 1));
}

// ---- Zero blocks -----------------------------------------------------------------------------

TEST(VavZeroBlock, LengthsAndLayout)
{
    struct SRow {
        uint32_t nLevel;
        bool b16;
        uint32_t nLength;
        uint32_t nSubBands;  // in the block
    };
    CFile file;
    // Level 0 blocks hold 12 sub-bands and the others 9, and 16-bit codes take two bytes. For
    // example, level 0 with 8-bit codes is 11 x 4 + 12 = 56 bytes, and level 3 with 16-bit codes
    // is 8 x 4 + 9 x 2 = 50.
    for (const SRow& row : {SRow{0, false, 56, 12}, SRow{0, true, 68, 12}, SRow{1, false, 41, 9}, SRow{3, true, 50, 9}}) {
        uint32_t nLength = 0;
        uint8_t* pBlock = file.MakeZeroBlock(row.nLevel, 4, 3, nLength, row.b16);
        ASSERT_NE(pBlock, nullptr);
        EXPECT_EQ(nLength, row.nLength);
        const uint32_t nCode = row.b16 ? 2 : 1;
        // After n - 1 big-endian words, each giving the offset k x nCode of sub-band k's code from
        // the start of the codes, come the codes: first byte 5, and second byte 0 when 16-bit.
        const uint8_t* pCodes = pBlock + 4 * (row.nSubBands - 1);
        for (uint32_t k = 1; k < row.nSubBands; ++k) {
            const uint8_t* p = pBlock + 4 * (k - 1);
            EXPECT_EQ((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3], k * nCode);
        }
        for (uint32_t k = 0; k < row.nSubBands; ++k) {
            EXPECT_EQ(pCodes[k * nCode], 5);
            if (row.b16) {
                EXPECT_EQ(pCodes[k * nCode + 1], 0);
            }
        }
        QRXMemFree(pBlock);
    }
    uint32_t nLength = 7;
    // A refused block also resets the length to 0.
    EXPECT_EQ(file.MakeZeroBlock(1, 1, 3, nLength, false), nullptr);
    EXPECT_EQ(nLength, 0u);
}

}  // namespace

namespace {

TEST(VavBlockCache, RecentBlocksStayPutOlderOnesMoveToTheRecentEnd)
{
    SPlainTableFile data(8);
    auto pStream = data.Stream();
    CTestVavFile file;
    file.Attach(pStream.get(), data.table, 8);
    bool bPresent = false;
    // All eight blocks are cached in order 0 to 7, so the last quarter is blocks 6 and 7.
    for (uint32_t k = 0; k < 8; ++k)
        ASSERT_TRUE(file.RequestBlock(k, bPresent));
    // Block 0 joined before the last quarter of the blocks: a lookup moves it.
    ASSERT_TRUE(file.RequestBlock(0, bPresent));
    // The head holds the oldest entry and the tail the newest, so block 0 has moved from the head
    // to the tail.
    EXPECT_EQ(file.GetBlockCache()->GetHeadKey().Get(), 1u);
    EXPECT_EQ(file.GetBlockCache()->GetTailKey().Get(), 0u);
    // Block 6 joined within it: it stays.
    ASSERT_TRUE(file.RequestBlock(6, bPresent));
    EXPECT_EQ(file.GetBlockCache()->GetTailKey().Get(), 0u);
    // Once a quarter of the cache has turned over (entries 20 and 21 join), it moves again.
    for (uint32_t nNew : {20u, 21u}) {
        // Each accessor is dropped before the next block joins.
        CFile::CBlockReadAccessor acc;
        ASSERT_TRUE(file.AcquireBlock(acc, nNew));
    }
    // After two new entries, block 6 no longer joined within the last quarter, so the lookup moves
    // it to the tail.
    ASSERT_TRUE(file.RequestBlock(6, bPresent));
    EXPECT_EQ(file.GetBlockCache()->GetTailKey().Get(), 6u);
}

}  // namespace
