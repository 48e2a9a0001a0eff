/*
 * Tests CMemoryIOStream, a stream over one memory block that it either owns or borrows from the
 * caller. OpenBuffer takes the block, its length, whether the stream owns it, the write flag and a
 * name. Reopening releases an owned block, and a borrowed block is copied into an owned one once a
 * write must grow it. The tests cover bounded reads, Seek clamping for each origin, growth with
 * zero-filled gaps, cloning, and copying from another stream.
 */
#include "runtime/memory_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "runtime/memory.h"

namespace {

using Bytes = std::vector<uint8_t>;
using QRX::CMemoryIOStream;

// An owned block of `count` bytes 0, 1, 2 ... from QRXMemAlloc.
uint8_t* OwnedBlock(uint32_t count)
{
    // Not zeroed: iota numbers the bytes from 0, wrapping after 255, so the contents show which
    // bytes a test changed. The caller hands the block to a stream that owns it.
    auto* pBlock = static_cast<uint8_t*>(QRXMemAlloc(count, false));
    std::iota(pBlock, pBlock + count, uint8_t{0});
    return pBlock;
}

Bytes Contents(const CMemoryIOStream& stream)
{
    return Bytes(stream.GetData(), stream.GetData() + stream.GetLength());
}

class MemoryStreamTest : public testing::Test {
protected:
    // Every fixture test starts on an owned block of bytes 0 to 9 named MEMORY.
    void SetUp() override { ASSERT_FALSE(m_Stream.OpenBuffer(OwnedBlock(10), 10, true, false, u"MEMORY").Failed()); }

    CMemoryIOStream m_Stream;
};

TEST_F(MemoryStreamTest, ReadOutsideTheBlockFailsWithoutMoving)
{
    // Reading 4 bytes from 8 would run past the 10-byte end, so Read fails with INVALID_PARAMETER
    // and keeps the position.
    ASSERT_TRUE(m_Stream.Seek(8, 0));
    uint8_t buffer[4] = {};
    EXPECT_FALSE(m_Stream.Read(buffer, 4));
    EXPECT_EQ(m_Stream.GetError().GetCode(), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(m_Stream.Tell(), 8);

    // ReadAt reads at an absolute offset and leaves the current position alone.
    EXPECT_TRUE(m_Stream.ReadAt(6, buffer, 4));
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{6, 7, 8, 9}));
    EXPECT_EQ(m_Stream.Tell(), 8);
    EXPECT_FALSE(m_Stream.ReadAt(-1, buffer, 1));
    EXPECT_FALSE(m_Stream.Read(nullptr, 1));

    // Origin 0 accepts a negative position, but no read succeeds there.
    ASSERT_TRUE(m_Stream.Seek(-4, 0));
    EXPECT_FALSE(m_Stream.Read(buffer, 1));
}

TEST_F(MemoryStreamTest, SeekTable)
{
    struct Case {
        int64_t nStart;
        int64_t nOffset;
        int32_t nOrigin;
        int64_t nExpected;
    };
    // Origin 0 sets the position as given, origin 1 clamps the sum into 0 to length - 1 (9 here),
    // and origin 2 counts from the length itself (10 - 3 = 7); Seek reports success even for an
    // unknown origin.
    const Case cases[] = {
        {1, -3, 1, 0},          // kept to at least 0
        {1, 100, 1, 9},         // kept below the length
        {1, 2, 1, 3},
        {4, 0, 0, 0},
        {4, 12, 0, 12},         // origin 0 only moves
        {4, 0, 2, 10},          // the end of the data, where writers continue
        {4, -3, 2, 7},
        {4, 5, 7, 4},           // an unknown origin changes nothing
        {4, INT64_MAX, 1, 9},   // no overflow
        {4, INT64_MIN, 1, 0},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(m_Stream.Seek(c.nStart, 0));
        EXPECT_TRUE(m_Stream.Seek(c.nOffset, c.nOrigin)) << c.nOffset << " " << c.nOrigin;
        EXPECT_EQ(m_Stream.Tell(), c.nExpected) << c.nStart << " " << c.nOffset << " " << c.nOrigin;
    }
}

TEST(MemoryStream, SeekByZeroFromCurrentAnswersTheSeekableFlag)
{
    // The false argument makes the stream non-seekable.
    CMemoryIOStream stream(false);
    uint8_t block[4] = {};
    ASSERT_FALSE(stream.OpenBuffer(block, 4, false, false, u"").Failed());
    ASSERT_TRUE(stream.Seek(2, 0));
    // Absolute seeks still move it, but a zero seek from the current position returns the seekable
    // flag, false here, and leaves the position at 2.
    EXPECT_FALSE(stream.Seek(0, 1));
    EXPECT_EQ(stream.Tell(), 2);
    EXPECT_FALSE(stream.IsSeekable());
    EXPECT_TRUE(stream.IsBuffered());
}

TEST_F(MemoryStreamTest, WritePastTheEndGrowsTheBlock)
{
    ASSERT_TRUE(m_Stream.Seek(8, 0));
    const uint8_t bytes[4] = {0xA0, 0xA1, 0xA2, 0xA3};
    // 8 + 4 passes the 10-byte end, so the block grows to 12 and the old bytes at 8 and 9 are
    // overwritten.
    ASSERT_TRUE(m_Stream.Write(bytes, 4));
    EXPECT_EQ(m_Stream.Size(), 12);
    EXPECT_EQ(m_Stream.Tell(), 12);
    EXPECT_EQ(Contents(m_Stream), (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 0xA0, 0xA1, 0xA2, 0xA3}));
}

TEST_F(MemoryStreamTest, WriteBeyondTheEndZeroFillsTheGap)
{
    ASSERT_TRUE(m_Stream.Seek(13, 0));
    // Writing at 13 in a 10-byte stream fills bytes 10 to 12 with zeros; WriteMSB of one byte
    // writes just that byte.
    ASSERT_TRUE(m_Stream.WriteMSB(uint8_t{0xEE}));
    EXPECT_EQ(Contents(m_Stream), (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 0xEE}));
}

TEST_F(MemoryStreamTest, AppendAfterSeekFromTheEnd)
{
    ASSERT_TRUE(m_Stream.Seek(0, 2));
    // From the end origin the write appends, and MSB order puts 0xCA first.
    ASSERT_TRUE(m_Stream.WriteMSB(uint16_t{0xCAFE}));
    EXPECT_EQ(Contents(m_Stream), (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xCA, 0xFE}));
}

TEST_F(MemoryStreamTest, WritesOutsideTheAddressableBlockTouchNothing)
{
    const uint8_t bytes[4] = {1, 2, 3, 4};
    // Negative positions fail, as does any write whose end passes 0xFFFFFFFF: 0xFFFFFFFF - 3 plus
    // 4 bytes reaches 2^32. Each failure leaves the position and the length unchanged.
    const int64_t positions[] = {-1, INT64_MIN, 0xFFFFFFFFll - 3, 0xFFFFFFFFll, INT64_MAX};
    for (int64_t nPosition : positions) {
        ASSERT_TRUE(m_Stream.Seek(nPosition, 0));
        EXPECT_FALSE(m_Stream.Write(bytes, 4)) << nPosition;
        EXPECT_EQ(m_Stream.GetError().GetCode(), QRX_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(m_Stream.Tell(), nPosition);
        EXPECT_EQ(m_Stream.GetLength(), 10u);
    }
}

TEST(MemoryStream, GrowingABorrowedBlockCopiesIt)
{
    uint8_t block[4] = {1, 2, 3, 4};
    CMemoryIOStream stream;
    ASSERT_FALSE(stream.OpenBuffer(block, 4, false, true, u"").Failed());
    ASSERT_TRUE(stream.Seek(2, 0));
    // Four big-endian bytes from 2 end at 6, past the 4-byte block, so the stream copies the block
    // into one it owns and writes there; the caller's array keeps 1 2 3 4.
    ASSERT_TRUE(stream.WriteMSB(uint32_t{0x05060708}));
    EXPECT_EQ(Contents(stream), (Bytes{1, 2, 5, 6, 7, 8}));
    EXPECT_NE(stream.GetData(), block);
    EXPECT_TRUE(stream.OwnsData());
    EXPECT_EQ(Bytes(block, block + 4), (Bytes{1, 2, 3, 4}));
}

TEST(MemoryStream, WriteInsideABorrowedBlockWritesThrough)
{
    uint8_t block[4] = {1, 2, 3, 4};
    CMemoryIOStream stream;
    ASSERT_FALSE(stream.OpenBuffer(block, 4, false, true, u"").Failed());
    // Two bytes fit in the block, so the write goes straight into the caller's array, low byte
    // first.
    ASSERT_TRUE(stream.WriteLSB(uint16_t{0x0A09}));
    EXPECT_EQ(stream.GetData(), block);
    EXPECT_EQ(Bytes(block, block + 4), (Bytes{9, 10, 3, 4}));
}

TEST(MemoryStream, OpenBufferWithoutABlockFails)
{
    CMemoryIOStream fresh;
    // A null block and, below, a zero length are both rejected with INVALID_PARAMETER.
    EXPECT_EQ(fresh.OpenBuffer(nullptr, 10, true, true, u"x").GetCode(), QRX_ERROR_INVALID_PARAMETER);
    // A fresh stream records the flags given.
    EXPECT_TRUE(fresh.OwnsData());
    EXPECT_TRUE(fresh.IsWrite());
    EXPECT_EQ(fresh.GetName().Length(), 0u);

    uint8_t block[4] = {};
    EXPECT_EQ(fresh.OpenBuffer(block, 0, false, false, u"x").GetCode(), QRX_ERROR_INVALID_PARAMETER);
}

TEST(MemoryStream, FailedOpenBufferKeepsTheOwnershipOfTheKeptBlock)
{
    uint8_t block[4] = {1, 2, 3, 4};
    CMemoryIOStream stream;
    ASSERT_FALSE(stream.OpenBuffer(block, 4, false, false, u"b").Failed());
    // The failed open does not take up the new flags: the stream still borrows the first block
    // with the write flag off.
    EXPECT_TRUE(stream.OpenBuffer(nullptr, 4, true, true, u"c").Failed());
    EXPECT_FALSE(stream.OwnsData());
    EXPECT_FALSE(stream.IsWrite());
    EXPECT_EQ(stream.GetData(), block);
    // Closing must not free the caller's block (the sanitizer would report it). Close returns the
    // stream's error, still the 47 of the failed open.
    EXPECT_EQ(stream.Close().GetCode(), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(stream.GetData(), nullptr);
}

TEST(MemoryStream, ReopeningFreesTheOwnedBlock)
{
    CMemoryIOStream stream;
    // The second open releases the first owned block before taking the new one.
    ASSERT_FALSE(stream.OpenBuffer(OwnedBlock(4), 4, true, false, u"").Failed());
    ASSERT_FALSE(stream.OpenBuffer(OwnedBlock(6), 6, true, false, u"").Failed());
    EXPECT_EQ(stream.Size(), 6);  // the leak checker sees the first block freed
}

TEST(MemoryStream, OpenBufferStartsAReaderOfBits)
{
    CMemoryIOStream stream;
    ASSERT_FALSE(stream.OpenBuffer(OwnedBlock(2), 2, true, true, u"MEMORY").Failed());
    EXPECT_TRUE(stream.IsWrite());
    EXPECT_EQ(stream.Tell(), 0);
    EXPECT_EQ(std::u16string(stream.GetName().c_str()), u"MEMORY");
    // Bit writes start at position 0, and eight set bits fill the first byte.
    ASSERT_TRUE(stream.ResetBits());
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(stream.WriteBit(true));
    EXPECT_TRUE(stream.FlushBits());
    EXPECT_EQ(Contents(stream), (Bytes{0xFF, 0x00}));
}

TEST_F(MemoryStreamTest, CloneOfAnOwningStreamOwnsACopy)
{
    // Position 5 is not carried over: the clone starts at 0.
    ASSERT_TRUE(m_Stream.Seek(5, 0));
    std::unique_ptr<QRX::CIOStream> clone = m_Stream.Clone();
    ASSERT_TRUE(clone);
    auto& memory = static_cast<CMemoryIOStream&>(*clone);
    EXPECT_NE(memory.GetData(), m_Stream.GetData());
    EXPECT_TRUE(memory.OwnsData());
    EXPECT_EQ(Contents(memory), Contents(m_Stream));
    EXPECT_EQ(memory.Tell(), 0);
    EXPECT_EQ(std::u16string(memory.GetName().c_str()), u"MEMORY");
    // A write to the clone leaves the original's first byte at 0.
    ASSERT_TRUE(memory.WriteMSB(uint8_t{0xFF}));
    EXPECT_EQ(m_Stream.GetData()[0], 0);
}

TEST(MemoryStream, CloneOfABorrowingStreamBorrowsTheSameBlock)
{
    uint8_t block[3] = {7, 8, 9};
    CMemoryIOStream stream(false);
    // A non-seekable stream over a borrowed block; its clone shares the block and keeps both
    // flags.
    ASSERT_FALSE(stream.OpenBuffer(block, 3, false, false, u"").Failed());
    std::unique_ptr<QRX::CIOStream> clone = stream.Clone();
    ASSERT_TRUE(clone);
    auto& memory = static_cast<CMemoryIOStream&>(*clone);
    EXPECT_EQ(memory.GetData(), block);
    EXPECT_FALSE(memory.OwnsData());
    EXPECT_FALSE(memory.IsSeekable());
}

TEST(MemoryStream, CloneOfAClosedStreamIsNull)
{
    CMemoryIOStream stream;
    // No block is open, so there is nothing to clone.
    EXPECT_EQ(stream.Clone(), nullptr);
}

TEST(MemoryStream, OpenFromStreamCopiesFromTheSourcePosition)
{
    uint8_t block[6] = {1, 2, 3, 4, 5, 6};
    CMemoryIOStream source;
    ASSERT_FALSE(source.OpenBuffer(block, 6, false, false, u"src").Failed());
    ASSERT_TRUE(source.Seek(2, 0));

    CMemoryIOStream copy;
    // Copies 3 bytes from the source's position 2 into an owned block and moves the source on by
    // 3, to 5.
    ASSERT_FALSE(copy.OpenFromStream(source, 3, u"copy").Failed());
    EXPECT_EQ(Contents(copy), (Bytes{3, 4, 5}));
    EXPECT_TRUE(copy.OwnsData());
    EXPECT_EQ(source.Tell(), 5);

    // Zero bytes is rejected; 2 bytes fails because only one byte is left after position 5, and
    // that error comes from the source.
    EXPECT_EQ(copy.OpenFromStream(source, 0, u"x").GetCode(), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(copy.OpenFromStream(source, 2, u"x").GetCode(), QRX_ERROR_INVALID_PARAMETER);  // the source's
    EXPECT_EQ(Contents(copy), (Bytes{3, 4, 5}));  // a failed open keeps what was there
}

TEST(MemoryStream, OpenFromASourceThatFailsSilentlyIsStillAFailure)
{
    class Silent : public QRX::CIOStream {
    public:
        std::unique_ptr<QRX::CIOStream> Clone() override { return nullptr; }
    } source;
    CMemoryIOStream copy;
    // Even though the source sets no error of its own, the copy reports QRX_ERROR_FILE_READ_WRITE.
    EXPECT_EQ(copy.OpenFromStream(source, 4, u"x").GetCode(), QRX_ERROR_FILE_READ_WRITE);
}

// The block grows by doubling: a long run of small writes moves it a few times, not once per write,
// and every byte written stays, with zeros in any gap.
TEST(MemoryStream, ManySmallWritesMoveTheBlockOnlyAFewTimes)
{
    constexpr uint32_t kWrites = 100000;
    CMemoryIOStream stream;
    Bytes expected;
    int nMoves = 0;
    const uint8_t* pLast = nullptr;
    for (uint32_t n = 0; n < kWrites; ++n) {
        // Every thousandth write first skips three bytes, leaving gaps that the stream must
        // zero-fill.
        if (n % 1000 == 999) {
            ASSERT_TRUE(stream.Seek(stream.Tell() + 3, 0));
            expected.insert(expected.end(), 3, 0);
        }
        ASSERT_TRUE(stream.WriteMSB(static_cast<uint8_t>(n)));
        expected.push_back(static_cast<uint8_t>(n));
        // A move is counted whenever the data pointer changes, the first allocation included; with
        // doubling, about 100300 bytes need well under 20 moves.
        nMoves += stream.GetData() != pLast ? 1 : 0;
        pLast = stream.GetData();
    }
    EXPECT_EQ(Contents(stream), expected);
    EXPECT_LE(nMoves, 20);
}

TEST(MemoryStream, WriteOnAClosedStreamStartsAnOwnedBlock)
{
    CMemoryIOStream stream;
    // A write with no block open allocates an owned one that holds exactly the bytes written.
    ASSERT_TRUE(stream.WriteMSB(uint16_t{0x0102}));
    EXPECT_EQ(Contents(stream), (Bytes{1, 2}));
    EXPECT_TRUE(stream.OwnsData());
}

}  // namespace
