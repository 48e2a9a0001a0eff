/*
 * Tests CBufferedIOStream over real files and over a borrowed memory stream that records each
 * transfer it receives, so the tests see exactly which reads and writes reach the inner stream.
 * The cases cover reads past the end, write-behind and flushing, pass-through for large transfers
 * or capacity zero, seeks inside and outside the read window, reads and writes mixed, failure
 * reporting, and opening, closing and cloning.
 */
#include "runtime/buffered_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "runtime/file_stream.h"
#include "runtime/memory.h"
#include "runtime/memory_stream.h"
#include "tests/runtime/stream_test_files.h"

namespace {

using QRX::CBufferedIOStream;
using QRX::test::streams::Bytes;
using QRX::test::streams::CStreamScratch;
using QRX::test::streams::Sequence;

// A memory stream that records every transfer the buffered stream passes to it, as (position, count).
class RecordingStream : public QRX::CMemoryIOStream {
public:
    using Transfers = std::vector<std::pair<int64_t, uint32_t>>;

    // Records the inner position and the count before delegating, so a test sees where each
    // buffered read landed.
    bool Read(void* pBuffer, uint32_t nCount) override
    {
        m_Reads.emplace_back(Tell(), nCount);
        return CMemoryIOStream::Read(pBuffer, nCount);
    }
    // Records every write attempt, failed ones included. With m_bFailWrites set, it sets
    // QRX_ERROR_FILE_IO_ERROR and returns false without touching the data.
    bool Write(const void* pBuffer, uint32_t nCount) override
    {
        m_Writes.emplace_back(Tell(), nCount);
        if (m_bFailWrites) {
            SetError(QRX_ERROR_FILE_IO_ERROR);
            return false;
        }
        return CMemoryIOStream::Write(pBuffer, nCount);
    }
    // A copy of the memory stream's whole current data.
    Bytes Contents() const { return Bytes(GetData(), GetData() + GetLength()); }

    Transfers m_Reads;
    Transfers m_Writes;
    // Set by a test to make later inner writes fail.
    bool m_bFailWrites = false;
};

using Transfers = RecordingStream::Transfers;

// An owned block holding `bytes`, opened for reading or writing.
void OpenOver(RecordingStream& stream, const Bytes& bytes, bool bWrite)
{
    // The copy is made with QRXMemAlloc because the block is handed to the stream as owned, per
    // the flag passed to OpenBuffer.
    auto* pBlock = static_cast<uint8_t*>(QRXMemAlloc(static_cast<uint32_t>(bytes.size()), false));
    std::memcpy(pBlock, bytes.data(), bytes.size());
    // ASSERT inside a void helper returns only from the helper, so a failed open does not stop the
    // calling test by itself.
    ASSERT_FALSE(stream.OpenBuffer(pBlock, static_cast<uint32_t>(bytes.size()), true, bWrite, u"inner").Failed());
}

// Gives each test a scratch area for its files through m_Scratch.
class BufferedFileTest : public testing::Test {
protected:
    CStreamScratch m_Scratch;
};

// A read of 95 with 90 bytes left fails with QRX_ERROR_END_OF_FILE. It still copies the 90 bytes
// and moves the position to 100, and the last 5 bytes of the buffer keep their 0xEE fill.
TEST_F(BufferedFileTest, ReadingPastTheEndDeliversWhatThereIs)
{
    m_Scratch.Write("f", Sequence(100));
    CBufferedIOStream stream(4096);
    ASSERT_FALSE(stream.Open(m_Scratch.Wide("f"), false).Failed());
    EXPECT_EQ(stream.Size(), 100);
    EXPECT_TRUE(stream.IsSeekable());
    EXPECT_TRUE(stream.IsBuffered());
    uint8_t buffer[95];
    ASSERT_TRUE(stream.Read(buffer, 10));
    EXPECT_EQ(Bytes(buffer, buffer + 10), Sequence(10));

    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_FALSE(stream.Read(buffer, 95));
    EXPECT_EQ(stream.GetError().GetCode(), QRX_ERROR_END_OF_FILE);
    EXPECT_EQ(stream.Tell(), 100);
    const Bytes file = Sequence(100);
    const Bytes expected(file.begin() + 10, file.end());
    EXPECT_EQ(Bytes(buffer, buffer + 90), expected);
    EXPECT_EQ(Bytes(buffer + 90, buffer + 95), Bytes(5, 0xEE));  // nothing from beyond the end
}

// Opening for writing does not truncate, so the size stays 8. WriteMSB puts 0xAB at byte 0 and
// 0xCD at byte 1, and after the seek to the end the 0x77 grows the file to 9 bytes.
TEST_F(BufferedFileTest, OpenForWritingKeepsTheFile)
{
    m_Scratch.Write("f", Sequence(8));
    CBufferedIOStream stream(16);
    ASSERT_FALSE(stream.Open(m_Scratch.Wide("f"), true).Failed());
    EXPECT_TRUE(stream.IsWrite());
    EXPECT_EQ(stream.Size(), 8);
    ASSERT_TRUE(stream.WriteMSB(uint16_t{0xABCD}));
    // Origin 2 is the end of the data: writers continue there.
    ASSERT_TRUE(stream.Seek(0, 2));
    EXPECT_EQ(stream.Tell(), 8);
    ASSERT_TRUE(stream.WriteMSB(uint8_t{0x77}));
    EXPECT_FALSE(stream.Close().Failed());
    EXPECT_EQ(m_Scratch.Read("f"), (Bytes{0xAB, 0xCD, 2, 3, 4, 5, 6, 7, 0x77}));
}

// After a failed open the stream reports itself not seekable and refuses reads, writes and seeks.
TEST_F(BufferedFileTest, OpenFileFailureReturnsTheFileError)
{
    CBufferedIOStream stream(16);
    EXPECT_EQ(stream.OpenFile(m_Scratch.Wide("missing"), false, false, false).GetCode(),
              QRX_ERROR_FILE_OPEN_FAILED);
    EXPECT_FALSE(stream.IsSeekable());
    uint8_t n = 0;
    EXPECT_FALSE(stream.Read(&n, 1));
    EXPECT_FALSE(stream.Write(&n, 1));
    EXPECT_FALSE(stream.Seek(1, 0));
}

// With capacity 256, the first two 100-byte writes wait in the buffer. The third would bring it to
// 300, so 200 bytes are flushed at 0 and the third write waits. Tell then flushes those 100 bytes
// at 200.
TEST(BufferedStream, ThreeWritesOfAHundredInto256)
{
    RecordingStream inner;
    // The inner stream starts with a single byte and grows as writes reach it.
    OpenOver(inner, {0}, true);
    CBufferedIOStream stream(256);
    ASSERT_FALSE(stream.OpenStream(&inner).Failed());
    const Bytes data = Sequence(300);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(stream.Write(data.data() + 100 * i, 100));
    EXPECT_EQ(inner.m_Writes, (Transfers{{0, 200}}));
    EXPECT_EQ(stream.Tell(), 300);
    EXPECT_EQ(inner.m_Writes, (Transfers{{0, 200}, {200, 100}}));
    EXPECT_EQ(inner.Contents(), data);
    EXPECT_EQ(stream.Size(), 300);
}

// The 10-byte write is buffered. The 4096-byte write equals the capacity, so the 10 waiting bytes
// are flushed first and the 4096 reach the inner stream in one call.
TEST(BufferedStream, WritesOfTheCapacityGoStraightThrough)
{
    RecordingStream inner;
    OpenOver(inner, {0}, true);
    CBufferedIOStream stream(4096);
    ASSERT_FALSE(stream.OpenStream(&inner).Failed());
    const Bytes data = Sequence(5000);
    ASSERT_TRUE(stream.Write(data.data(), 10));
    ASSERT_TRUE(stream.Write(data.data() + 10, 4096));
    EXPECT_EQ(inner.m_Writes, (Transfers{{0, 10}, {10, 4096}}));
    EXPECT_EQ(stream.Tell(), 4106);
    EXPECT_EQ(Bytes(inner.GetData(), inner.GetData() + 4106), Bytes(data.begin(), data.begin() + 4106));
}

// With capacity 0, every read and write reaches the inner stream unchanged. The third read asks
// for 4 bytes at position 7 of 10 and fails without moving, so the write of 2 lands at 7 and Tell
// gives 9.
TEST(BufferedStream, CapacityZeroPassesThrough)
{
    RecordingStream inner;
    OpenOver(inner, Sequence(10), false);
    CBufferedIOStream stream(0);
    ASSERT_FALSE(stream.OpenStream(&inner).Failed());
    uint8_t buffer[4] = {};
    ASSERT_TRUE(stream.Read(buffer, 3));
    ASSERT_TRUE(stream.Read(buffer, 4));
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{3, 4, 5, 6}));
    EXPECT_EQ(inner.m_Reads, (Transfers{{0, 3}, {3, 4}}));
    EXPECT_FALSE(stream.Read(buffer, 4));
    EXPECT_EQ(stream.GetError().GetCode(), QRX_ERROR_INVALID_PARAMETER);  // the inner stream's
    ASSERT_TRUE(stream.Write(buffer, 2));
    EXPECT_EQ(inner.m_Writes, (Transfers{{7, 2}}));
    EXPECT_EQ(stream.Tell(), 9);
}

// The first ReadByte fills a 64-byte window from 0. The seeks to 50 and then back 40 from 51, to
// 11, are served from that window. Seeking to 64 needs a new inner read, and only 36 bytes remain,
// so the inner read asks for 36.
TEST(BufferedStream, SeeksInsideTheWindowStayInTheBuffer)
{
    RecordingStream inner;
    OpenOver(inner, Sequence(100), false);
    CBufferedIOStream stream(64);
    ASSERT_FALSE(stream.OpenStream(&inner).Failed());
    uint8_t n = 0;
    ASSERT_TRUE(stream.ReadByte(n));
    ASSERT_TRUE(stream.Seek(50, 0));
    ASSERT_TRUE(stream.ReadMSB(n));
    EXPECT_EQ(n, 50);
    ASSERT_TRUE(stream.Seek(-40, 1));
    ASSERT_TRUE(stream.ReadMSB(n));
    EXPECT_EQ(n, 11);
    EXPECT_EQ(inner.m_Reads, (Transfers{{0, 64}}));
    ASSERT_TRUE(stream.Seek(64, 0));  // just past the window
    ASSERT_TRUE(stream.ReadMSB(n));
    EXPECT_EQ(n, 64);
    EXPECT_EQ(inner.m_Reads, (Transfers{{0, 64}, {64, 36}}));
    ASSERT_TRUE(stream.Seek(-1, 2));
    ASSERT_TRUE(stream.ReadMSB(n));
    EXPECT_EQ(n, 99);
    EXPECT_FALSE(stream.Seek(0, 9));
    EXPECT_EQ(stream.GetError().GetCode(), QRX_ERROR_INVALID_PARAMETER);
}

// Seeking INT64_MAX forward from 2 exceeds the int64_t range. The seek fails with
// QRX_ERROR_FILE_READ_WRITE and leaves Tell at -1, and the following read fails too.
TEST(BufferedStream, FailedInnerSeekLeavesAnUnknownPosition)
{
    RecordingStream inner;
    OpenOver(inner, Sequence(10), false);
    CBufferedIOStream stream(4);
    ASSERT_FALSE(stream.OpenStream(&inner).Failed());
    ASSERT_TRUE(stream.Seek(2, 0));
    EXPECT_FALSE(stream.Seek(INT64_MAX, 1));
    EXPECT_EQ(stream.GetError().GetCode(), QRX_ERROR_FILE_READ_WRITE);
    EXPECT_EQ(stream.Tell(), -1);
    uint8_t n = 0;
    EXPECT_FALSE(stream.ReadMSB(n));
}

// ---- Reads and writes alternating ----------------------------------------------------------------

TEST_F(BufferedFileTest, WriteAfterReadLandsAtTheStreamPosition)
{
    m_Scratch.Write("f", Sequence(100));
    CBufferedIOStream stream(4096);
    ASSERT_FALSE(stream.Open(m_Scratch.Wide("f"), true).Failed());
    uint8_t buffer[10];
    ASSERT_TRUE(stream.Read(buffer, 10));  // the inner file now stands at 100
    const uint8_t abc[3] = {0xA, 0xB, 0xC};
    // The write goes to logical position 10, not to the inner file's position, replacing bytes 10
    // to 12. The read after it continues at 13.
    ASSERT_TRUE(stream.Write(abc, 3));
    ASSERT_TRUE(stream.Read(buffer, 2));
    EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{13, 14}));
    EXPECT_EQ(stream.Tell(), 15);
    EXPECT_FALSE(stream.Close().Failed());

    Bytes expected = Sequence(100);
    expected[10] = 0xA;
    expected[11] = 0xB;
    expected[12] = 0xC;
    EXPECT_EQ(m_Scratch.Read("f"), expected);
}

// After the window covers the file, two bytes written at 50 wait in the buffer. A read at 1 still
// gives file byte 1. A read of 4 at 49 gives byte 49, the two new bytes and byte 52, so reads see
// waiting bytes in their place.
TEST_F(BufferedFileTest, RewriteAfterSeekIsReadBack)
{
    m_Scratch.Write("f", Sequence(100));
    CBufferedIOStream stream(4096);
    ASSERT_FALSE(stream.Open(m_Scratch.Wide("f"), true).Failed());
    uint8_t n = 0;
    ASSERT_TRUE(stream.ReadByte(n));  // a window over the whole file
    ASSERT_TRUE(stream.Seek(50, 0));
    const uint8_t qq[2] = {0xEE, 0xEF};
    ASSERT_TRUE(stream.Write(qq, 2));
    // The pending bytes sit where the window was: a seek back must not serve them as file bytes.
    ASSERT_TRUE(stream.Seek(1, 0));
    ASSERT_TRUE(stream.ReadByte(n));
    EXPECT_EQ(n, 1);
    ASSERT_TRUE(stream.Seek(49, 0));
    uint8_t buffer[4] = {};
    ASSERT_TRUE(stream.Read(buffer, 4));
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{49, 0xEE, 0xEF, 52}));
}

TEST_F(BufferedFileTest, SeekBackToAPendingWriteRewritesIt)
{
    CBufferedIOStream stream(64);
    ASSERT_FALSE(stream.OpenFile(m_Scratch.Wide("f"), true, true, false).Failed());
    ASSERT_TRUE(stream.Write(Sequence(8).data(), 8));
    ASSERT_TRUE(stream.Seek(4, 0));  // passes 0..7 on first
    ASSERT_TRUE(stream.WriteMSB(uint8_t{0xFF}));
    // The position field still says 4 while 0xFF is pending: the seek must not take that as "already
    // there", or the next byte would follow the 0xFF instead of replacing it.
    ASSERT_TRUE(stream.Seek(4, 0));
    ASSERT_TRUE(stream.WriteMSB(uint8_t{0xEE}));
    // Seeking to 8, the end of the data, and writing appends the 0x88. The result is a 9-byte file
    // whose byte 4 was replaced twice, ending as 0xEE.
    ASSERT_TRUE(stream.Seek(8, 0));
    ASSERT_TRUE(stream.WriteMSB(uint8_t{0x88}));
    EXPECT_FALSE(stream.Close().Failed());
    EXPECT_EQ(m_Scratch.Read("f"), (Bytes{0, 1, 2, 3, 0xEE, 5, 6, 7, 0x88}));
}

// The inner stream keeps an error left by a failed read of 20 bytes from a 10-byte block. A later
// successful transfer through the buffered stream must not be reported as failed because of that
// old error.
TEST(BufferedStream, StaleInnerErrorDoesNotFailLaterTransfers)
{
    RecordingStream inner;
    OpenOver(inner, Sequence(10), true);
    uint8_t buffer[20] = {};
    ASSERT_FALSE(inner.Read(buffer, 20));  // leaves 47 in the inner stream
    ASSERT_TRUE(inner.Seek(0, 0));
    CBufferedIOStream stream(8);
    ASSERT_FALSE(stream.OpenStream(&inner).Failed());
    ASSERT_TRUE(stream.Read(buffer, 4));
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0, 1, 2, 3}));
    // 20 bytes exceed the capacity of 8, so they reach the inner stream at position 4, and Tell
    // gives 24.
    ASSERT_TRUE(stream.Write(Sequence(20).data(), 20));  // straight through
    EXPECT_EQ(stream.Tell(), 24);
}

// When the flush fails, the error is reported, the 4 bytes stay pending and ReadByte fails as
// well. Once writes succeed again, Tell flushes them and the inner stream holds them at 0. A
// pending write that cannot be flushed makes Close return the inner error.
TEST(BufferedStream, FailedFlushKeepsTheBytesAndSaysSo)
{
    RecordingStream inner;
    OpenOver(inner, {0}, true);
    CBufferedIOStream stream(16);
    ASSERT_FALSE(stream.OpenStream(&inner).Failed());
    ASSERT_TRUE(stream.Write(Sequence(4).data(), 4));
    inner.m_bFailWrites = true;
    EXPECT_FALSE(stream.FlushWrites());
    EXPECT_EQ(stream.GetError().GetCode(), QRX_ERROR_FILE_IO_ERROR);
    uint8_t n = 0;
    EXPECT_FALSE(stream.ReadByte(n));
    inner.m_bFailWrites = false;
    EXPECT_EQ(stream.Tell(), 4);
    EXPECT_EQ(inner.Contents(), Sequence(4));

    ASSERT_TRUE(stream.Write(Sequence(4).data(), 2));
    inner.m_bFailWrites = true;
    EXPECT_EQ(stream.Close().GetCode(), QRX_ERROR_FILE_IO_ERROR);
}

// The inner stream was opened without the write flag, yet each 2-byte write must still be flushed
// whenever the 4-byte buffer fills. All 10 bytes reach the inner stream, which grows from 4 to 10.
TEST(BufferedStream, WriteWithoutAWriteFlagStillReachesTheInnerStream)
{
    // A pending run must never outgrow the buffer, whatever the direction the inner stream reports.
    RecordingStream inner;
    OpenOver(inner, Sequence(4), false);
    CBufferedIOStream stream(4);
    ASSERT_FALSE(stream.OpenStream(&inner).Failed());
    EXPECT_FALSE(stream.IsWrite());
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(stream.WriteMSB(uint16_t{0x0102}));
    EXPECT_EQ(stream.Tell(), 10);
    EXPECT_EQ(inner.GetLength(), 10u);
}

// ---- Opening, closing, cloning -------------------------------------------------------------------

TEST(BufferedStream, OpenStreamTakesNameAndSizeOfTheInner)
{
    RecordingStream inner;
    OpenOver(inner, Sequence(12), false);
    CBufferedIOStream stream(8);
    // A null inner stream is refused with QRX_ERROR_INVALID_PARAMETER.
    EXPECT_EQ(stream.OpenStream(nullptr).GetCode(), QRX_ERROR_INVALID_PARAMETER);
    ASSERT_FALSE(stream.OpenStream(&inner).Failed());
    // The name and size come from the inner stream: "inner", as given to OpenBuffer, and its 12
    // bytes.
    EXPECT_EQ(std::u16string(stream.GetName().c_str()), u"inner");
    EXPECT_EQ(stream.Size(), 12);
    EXPECT_EQ(stream.Tell(), 0);
    EXPECT_FALSE(stream.SetBufferSize(4));  // not while open
    EXPECT_EQ(stream.GetBufferSize(), 8u);
    EXPECT_FALSE(stream.Close().Failed());
    // Once closed, the stream accepts a new capacity.
    EXPECT_TRUE(stream.SetBufferSize(4));
    EXPECT_EQ(stream.GetBufferSize(), 4u);
    // The borrowed stream is not closed.
    EXPECT_EQ(inner.GetLength(), 12u);
}

// Without an argument, the capacity is 4096 bytes.
TEST(BufferedStream, DefaultCapacityIsTheConfiguredFileBuffer)
{
    CBufferedIOStream stream;
    EXPECT_EQ(stream.GetBufferSize(), 4096u);
}

TEST(BufferedStream, CloneOverABorrowedStream)
{
    RecordingStream inner;
    OpenOver(inner, Sequence(10), false);
    CBufferedIOStream stream(4);
    ASSERT_FALSE(stream.OpenStream(&inner).Failed());
    uint8_t n = 0;
    ASSERT_TRUE(stream.Seek(6, 0));
    std::unique_ptr<QRX::CIOStream> clone = stream.Clone();
    ASSERT_TRUE(clone);
    ASSERT_TRUE(clone->ReadMSB(n));
    // The clone starts at position 0, not at the original's 6.
    EXPECT_EQ(n, 0);
    ASSERT_TRUE(stream.ReadMSB(n));  // the clone moved the inner stream; this one places it again
    EXPECT_EQ(n, 6);

    // A stream that was never opened has nothing to clone and returns null.
    CBufferedIOStream closed(4);
    EXPECT_EQ(closed.Clone(), nullptr);
}

// The four written bytes are still pending in the original, yet the clone sees a size of 4 and
// reads 0x01020304. Pending writes therefore reach the file no later than the clone's reads.
TEST_F(BufferedFileTest, CloneOfAnOwnedFileSeesPendingWrites)
{
    CBufferedIOStream stream(64);
    ASSERT_FALSE(stream.OpenFile(m_Scratch.Wide("f"), true, true, true).Failed());
    ASSERT_TRUE(stream.WriteMSB(uint32_t{0x01020304}));
    std::unique_ptr<QRX::CIOStream> clone = stream.Clone();
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->Size(), 4);
    uint32_t n = 0;
    ASSERT_TRUE(clone->ReadMSB(n));
    EXPECT_EQ(n, 0x01020304u);
}

}  // namespace
