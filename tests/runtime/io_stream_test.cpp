/*
 * Tests the base stream class through a vector-backed medium. The areas covered are bit writing
 * and reading with the stuffed bit after an FF byte, the stack of saved positions, big- and
 * little-endian typed values, and the defaults a subclass gets when it overrides only Clone.
 * VectorStream supplies Seek, Read, Write, Tell and Size over m_Bytes. Its m_bFail and
 * m_bUnknownPosition switches let a test provoke a failed transfer or an unknown position, and the
 * tests then check both return values and the error left in GetError. Each test builds its own
 * stream, so no state passes between tests.
 */
#include "runtime/io_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The smallest medium over which the base operations can be watched: a byte vector, with a switch that
// makes every transfer fail and a switch that makes Tell report an unknown position.
class VectorStream : public QRX::CIOStream {
public:
    // The result of Open is discarded; the tests read outcomes through GetError and the bytes
    // instead. bWrite decides whether the stream counts as opened for writing, and FlushBits
    // depends on that.
    explicit VectorStream(Bytes bytes = {}, bool bWrite = false) : m_Bytes(std::move(bytes))
    {
        (void)Open(u"vector", bWrite);
    }

    // Clone returns nullptr; no test here clones a stream.
    std::unique_ptr<QRX::CIOStream> Clone() override { return nullptr; }
    bool IsSeekable() override { return true; }
    // Reports -1 while m_bUnknownPosition is set, which is how SavePosition is made to fail.
    int64_t Tell() override { return m_bUnknownPosition ? -1 : m_nPosition; }
    int64_t Size() override { return static_cast<int64_t>(m_Bytes.size()); }

    bool Seek(int64_t nOffset, int32_t nOrigin) override
    {
        // Only absolute seeks (origin 0) to a non-negative offset succeed, and a refusal sets no
        // error. An offset past the end is accepted and only shows up when the next Read fails.
        if (nOrigin != 0 || nOffset < 0)
            return false;
        m_nPosition = nOffset;
        return true;
    }

    bool Read(void* pBuffer, uint32_t nCount) override
    {
        // Fails with QRX_ERROR_FILE_IO_ERROR when switched to fail or when fewer than nCount bytes
        // remain. For example, a 4-byte read at position 0 of {1,2,3} fails because 0 + 4 > 3, and
        // the position stays where it was.
        if (m_bFail || m_nPosition + nCount > Size()) {
            SetError(QRX_ERROR_FILE_IO_ERROR);
            return false;
        }
        std::memcpy(pBuffer, m_Bytes.data() + m_nPosition, nCount);
        m_nPosition += nCount;
        return true;
    }

    bool Write(const void* pBuffer, uint32_t nCount) override
    {
        // Writes fail only through the switch. Otherwise the vector grows to cover position plus
        // count, so writing after a seek past the end zero-fills the gap.
        if (m_bFail) {
            SetError(QRX_ERROR_FILE_IO_ERROR);
            return false;
        }
        const auto* p = static_cast<const uint8_t*>(pBuffer);
        m_Bytes.resize(std::max<size_t>(m_Bytes.size(), m_nPosition + nCount));
        std::memcpy(m_Bytes.data() + m_nPosition, p, nCount);
        m_nPosition += nCount;
        return true;
    }

    // Exposes the protected ClearError so a test can continue after an expected failure.
    void ResetError() { ClearError(); }

    Bytes m_Bytes;
    // While set, every Read and Write fails with QRX_ERROR_FILE_IO_ERROR.
    bool m_bFail = false;
    // While set, Tell reports -1.
    bool m_bUnknownPosition = false;
};

// ---- Bit output -----------------------------------------------------------------------------------

struct BitWriteCase {
    const char* pszName;
    std::string bits;  // '0' and '1', written in order, then FlushBits
    Bytes expected;
};

// Names each parameter by pszName in gtest output instead of a byte dump.
void PrintTo(const BitWriteCase& c, std::ostream* os)
{
    *os << c.pszName;
}

class BitWriteTest : public testing::TestWithParam<BitWriteCase> {};

TEST_P(BitWriteTest, WritesTheStuffedBytes)
{
    // ResetBits prepares bit writing, each character becomes one WriteBit, and FlushBits pads and
    // writes the last partial byte.
    VectorStream stream({}, true);
    ASSERT_TRUE(stream.ResetBits());
    for (char c : GetParam().bits)
        ASSERT_TRUE(stream.WriteBit(c == '1'));
    EXPECT_TRUE(stream.FlushBits());
    EXPECT_EQ(stream.m_Bytes, GetParam().expected);
}

// AfterFFSevenBits traces as FF, then the stuffed 0, then 101, then 0000, which gives 0101 0000 =
// 0x50. PartialBytePadded pads a single 1 with seven zeros, giving 0x80.
INSTANTIATE_TEST_SUITE_P(
    Stream, BitWriteTest,
    testing::Values(
        // The byte after FF takes 7 bits: 101 and four padding zeros.
        BitWriteCase{"AfterFFSevenBits", "11111111101", {0xFF, 0x50}},
        // A flush right after FF owes the 00 byte.
        BitWriteCase{"FlushAfterFF", "11111111", {0xFF, 0x00}},
        BitWriteCase{"NothingPending", "", {}},
        BitWriteCase{"PartialBytePadded", "1", {0x80}},
        BitWriteCase{"WholeByte", "10101010", {0xAA}},
        // Eight places again once the 7-bit byte is done: 0111 1111 (7 bits) then 1000 0000.
        BitWriteCase{"SevenThenEight", "11111111" "1111111" "1", {0xFF, 0x7F, 0x80}}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST(StreamBits, FlushOnAReadStreamDoesNothing)
{
    // Reading one bit loads the only byte, so Tell is 1. FlushBits then succeeds on this read
    // stream without writing or moving.
    VectorStream stream({0x12});
    bool bBit = false;
    ASSERT_TRUE(stream.ReadBit(bBit));
    EXPECT_TRUE(stream.FlushBits());
    EXPECT_EQ(stream.m_Bytes, Bytes{0x12});
    EXPECT_EQ(stream.Tell(), 1);
}

TEST(StreamBits, FailedByteWriteIsReportedAndRetriedByFlush)
{
    VectorStream stream({}, true);
    ASSERT_TRUE(stream.ResetBits());
    // The pattern is seven bits 1010101, and the eighth bit completes the byte, whose write fails
    // while m_bFail is set. The byte is still held: once the switch is cleared, FlushBits writes
    // 1010 1010 = 0xAA exactly once.
    for (int i = 0; i < 7; ++i)
        ASSERT_TRUE(stream.WriteBit(i % 2 == 0));
    stream.m_bFail = true;
    EXPECT_FALSE(stream.WriteBit(false));
    EXPECT_EQ(stream.GetError().GetCode(), QRX_ERROR_FILE_IO_ERROR);
    stream.m_bFail = false;
    EXPECT_TRUE(stream.FlushBits());
    EXPECT_EQ(stream.m_Bytes, Bytes{0xAA});
}

TEST(StreamBits, BitsWithoutResetStartAFreshByte)
{
    // A stream opened for reading has no free place; writing bits must not wrap the count.
    VectorStream stream;
    // Without ResetBits, the eight bits 11000011 still form the single byte 0xC3.
    for (char c : std::string("11000011"))
        ASSERT_TRUE(stream.WriteBit(c == '1'));
    EXPECT_EQ(stream.m_Bytes, Bytes{0xC3});
}

// ---- Bit input ------------------------------------------------------------------------------------

TEST(StreamBits, ReadBitDropsTheStuffedBit)
{
    VectorStream stream({0xFF, 0x9A, 0x3C});
    // Eight ones, the 7 bits of 9A without its leading 1, then the bits of 3C.
    const std::string expected = std::string("11111111") + "0011010" + "00111100";
    std::string got;
    // 23 bits are expected (8 + 7 + 8). After them the data is used up, so one further ReadBit
    // must fail.
    for (size_t i = 0; i < expected.size(); ++i) {
        bool bBit = false;
        ASSERT_TRUE(stream.ReadBit(bBit)) << i;
        got += bBit ? '1' : '0';
        if (i == 0) {
            EXPECT_EQ(stream.Tell(), 2);  // the byte after FF came with it
        }
    }
    EXPECT_EQ(got, expected);
    bool bBit = false;
    EXPECT_FALSE(stream.ReadBit(bBit));
}

TEST(StreamBits, ResetBitsOnAReadStreamSkipsToTheNextByte)
{
    VectorStream stream({0x80, 0x40});
    bool bBit = false;
    // The first bit of 0x80 is 1. ResetBits drops the other seven bits, so the next three bits
    // come from 0x40 = 0100 0000.
    ASSERT_TRUE(stream.ReadBit(bBit));
    EXPECT_TRUE(bBit);
    EXPECT_TRUE(stream.ResetBits());
    for (bool expected : {false, true, false}) {
        ASSERT_TRUE(stream.ReadBit(bBit));
        EXPECT_EQ(bBit, expected);
    }
}

TEST(StreamBits, FFWithoutASuccessorFailsThenDeliversTheFF)
{
    VectorStream stream({0xFF});
    bool bBit = false;
    // A lone FF cannot be read because its following byte is missing, so the first ReadBit fails.
    // The next eight calls still deliver the FF's eight one-bits.
    EXPECT_FALSE(stream.ReadBit(bBit));
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(stream.ReadBit(bBit));
        EXPECT_TRUE(bBit);
    }
}

// ---- Saved positions ------------------------------------------------------------------------------

TEST(StreamPositions, EmptyStackFailsWith48)
{
    VectorStream restore;
    // With nothing saved, both RestorePosition and DropPosition fail with
    // QRX_ERROR_FILE_READ_WRITE, and the message and location are left empty.
    EXPECT_FALSE(restore.RestorePosition());
    EXPECT_EQ(restore.GetError().GetCode(), QRX_ERROR_FILE_READ_WRITE);
    EXPECT_TRUE(restore.GetError().GetMessage().Length() == 0);
    EXPECT_STREQ(restore.GetError().GetLocation(), "");

    VectorStream drop;
    EXPECT_FALSE(drop.DropPosition());
    EXPECT_EQ(drop.GetError().GetCode(), QRX_ERROR_FILE_READ_WRITE);
}

TEST(StreamPositions, SaveReadAheadRestoreNests)
{
    VectorStream stream({1, 2, 3, 4, 5, 6});
    uint8_t n = 0;
    ASSERT_TRUE(stream.ReadMSB(n));
    // Positions 1 and 2 are pushed. Each RestorePosition pops the latest, so Tell goes from 3 to 2
    // to 1, and a third restore finds the stack empty.
    ASSERT_TRUE(stream.SavePosition());  // 1
    ASSERT_TRUE(stream.ReadMSB(n));
    ASSERT_TRUE(stream.SavePosition());  // 2
    ASSERT_TRUE(stream.ReadMSB(n));
    ASSERT_TRUE(stream.RestorePosition());
    EXPECT_EQ(stream.Tell(), 2);
    ASSERT_TRUE(stream.RestorePosition());
    EXPECT_EQ(stream.Tell(), 1);
    EXPECT_FALSE(stream.RestorePosition());  // popped, not peeked

    // Clears the error from the failed restore. DropPosition then pops the saved 1 without
    // seeking, so Tell stays at 2, and a second drop fails.
    stream.ResetError();
    ASSERT_TRUE(stream.SavePosition());
    ASSERT_TRUE(stream.ReadMSB(n));
    EXPECT_TRUE(stream.DropPosition());
    EXPECT_EQ(stream.Tell(), 2);
    EXPECT_FALSE(stream.DropPosition());
}

TEST(StreamPositions, SaveOfAnUnknownPositionPushesNothing)
{
    VectorStream stream({1, 2});
    stream.m_bUnknownPosition = true;
    // Tell returns -1, so SavePosition fails with QRX_ERROR_FILE_READ_WRITE and pushes nothing, as
    // the failing DropPosition confirms.
    EXPECT_FALSE(stream.SavePosition());
    EXPECT_EQ(stream.GetError().GetCode(), QRX_ERROR_FILE_READ_WRITE);
    stream.m_bUnknownPosition = false;
    EXPECT_FALSE(stream.DropPosition());
}

TEST(StreamPositions, SaveOnAFailedStreamPushesAndReportsTheError)
{
    VectorStream stream({1});
    uint32_t n = 0;
    // A 4-byte read from a one-byte stream fails and leaves an error. SavePosition still pushes 0
    // but returns false to report that error, so after seeking to 1 the restore goes back to 0.
    ASSERT_FALSE(stream.ReadMSB(n));
    EXPECT_FALSE(stream.SavePosition());
    ASSERT_TRUE(stream.Seek(1, 0));
    EXPECT_TRUE(stream.RestorePosition());
    EXPECT_EQ(stream.Tell(), 0);
}

TEST(StreamPositions, CloseThenOpenKeepsSavedPositions)
{
    // Close empties the name and Tell reads 0 after Open, yet the saved position 2 survives both
    // and RestorePosition seeks back to it.
    VectorStream stream({1, 2, 3});
    ASSERT_TRUE(stream.Seek(2, 0));
    ASSERT_TRUE(stream.SavePosition());
    EXPECT_FALSE(stream.Close().Failed());
    EXPECT_EQ(stream.GetName().Length(), 0u);
    EXPECT_FALSE(stream.Open(u"other", false).Failed());
    EXPECT_EQ(stream.Tell(), 0);
    EXPECT_TRUE(stream.RestorePosition());
    EXPECT_EQ(stream.Tell(), 2);
}

// ---- Typed values ---------------------------------------------------------------------------------

TEST(StreamTyped, SixteenBitsBothOrders)
{
    VectorStream msb({0x12, 0x34});
    uint16_t n = 0;
    // The same two bytes read as 0x1234 most-significant first and as 0x3412 least-significant
    // first.
    ASSERT_TRUE(msb.ReadMSB(n));
    EXPECT_EQ(n, 0x1234);
    VectorStream lsb({0x12, 0x34});
    ASSERT_TRUE(lsb.ReadLSB(n));
    EXPECT_EQ(n, 0x3412);
}

// Each value is written in both orders; the bytes are compared and read back through the same
// overload.
template <typename T>
void ExpectBytes(T value, const Bytes& msbBytes)
{
    VectorStream msb({}, true);
    ASSERT_TRUE(msb.WriteMSB(value));
    EXPECT_EQ(msb.m_Bytes, msbBytes);
    VectorStream lsb({}, true);
    ASSERT_TRUE(lsb.WriteLSB(value));
    // The little-endian bytes are the big-endian ones reversed.
    EXPECT_EQ(lsb.m_Bytes, Bytes(msbBytes.rbegin(), msbBytes.rend()));

    T back{};
    ASSERT_TRUE(msb.Seek(0, 0));
    ASSERT_TRUE(msb.ReadMSB(back));
    // The comparison is bytewise, so floating-point values are checked bit for bit.
    EXPECT_EQ(std::memcmp(&back, &value, sizeof(T)), 0);
    ASSERT_TRUE(lsb.Seek(0, 0));
    ASSERT_TRUE(lsb.ReadLSB(back));
    EXPECT_EQ(std::memcmp(&back, &value, sizeof(T)), 0);
}

TEST(StreamTyped, EveryOverloadInBothOrders)
{
    // Expected bytes are big-endian. For example, IEEE 754 1.0 as a double is 3F F0 followed by
    // six zeros, -2 as int64_t is seven FF then FE, and 258 as uint32_t is 00 00 01 02.
    ExpectBytes<double>(1.0, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0});
    ExpectBytes<float>(1.0f, {0x3F, 0x80, 0x00, 0x00});
    ExpectBytes<float>(-2.5f, {0xC0, 0x20, 0x00, 0x00});
    ExpectBytes<int64_t>(-2, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE});
    ExpectBytes<int32_t>(0x0A0B0C0D, {0x0A, 0x0B, 0x0C, 0x0D});
    ExpectBytes<int16_t>(-3, {0xFF, 0xFD});
    ExpectBytes<int8_t>(-1, {0xFF});
    ExpectBytes<uint64_t>(0x0102030405060708ull, {1, 2, 3, 4, 5, 6, 7, 8});
    ExpectBytes<uint32_t>(258, {0, 0, 1, 2});
    ExpectBytes<uint16_t>(0xBEEF, {0xBE, 0xEF});
    ExpectBytes<uint8_t>(0x7E, {0x7E});
}

TEST(StreamTyped, FailedReadPassesOnFalseAndTheStreamError)
{
    VectorStream stream({1, 2, 3});
    uint32_t n = 0;
    // Three bytes cannot fill a uint32_t, so ReadMSB returns false and the stream keeps the error
    // that Read set.
    EXPECT_FALSE(stream.ReadMSB(n));
    EXPECT_EQ(stream.GetError().GetCode(), QRX_ERROR_FILE_IO_ERROR);
    stream.m_bFail = true;
    // With the switch on, writing a double reports false as well.
    EXPECT_FALSE(stream.WriteLSB(1.0));
}

// ---- Base defaults --------------------------------------------------------------------------------

class BareStream : public QRX::CIOStream {
public:
    // Overrides only Clone, so every other virtual keeps its base default.
    std::unique_ptr<QRX::CIOStream> Clone() override { return nullptr; }
};

TEST(StreamBase, DefaultsFailWithoutTouchingTheError)
{
    BareStream stream;
    uint8_t buffer[4] = {};
    // Each default transfer and query fails or reports zero without setting an error. Only the
    // opacity-band and aux flags are stored, and they read back what was set.
    EXPECT_FALSE(stream.Seek(0, 0));
    EXPECT_FALSE(stream.Read(buffer, 4));
    EXPECT_FALSE(stream.Write(buffer, 4));
    EXPECT_FALSE(stream.ReadAt(0, buffer, 4));
    EXPECT_FALSE(stream.IsSeekable());
    EXPECT_FALSE(stream.IsBuffered());
    EXPECT_FALSE(stream.IsPacketStream());
    EXPECT_EQ(stream.Size(), 0);
    EXPECT_EQ(stream.GetError().GetCode(), QRX_ERROR_NONE);
    EXPECT_EQ(stream.GetStatusCode(), 0);
    EXPECT_FALSE(stream.IsWrite());
    EXPECT_FALSE(stream.HasAllOpacityBand());
    EXPECT_FALSE(stream.GetAuxFlag());
    stream.SetAllOpacityBand(true);
    stream.SetAuxFlag(true);
    EXPECT_TRUE(stream.HasAllOpacityBand());
    EXPECT_TRUE(stream.GetAuxFlag());
}

}  // namespace
