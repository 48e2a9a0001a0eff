/*
 * Checks how CBox reads and writes box headers. Each test builds a stored header byte by byte,
 * most significant byte first, and opens it as an in-memory stream named "box". Parse is then run
 * at a chosen offset. The tests cover how lengths below the header size or past the stream end are
 * flagged and logged, how the preceding and following box lists stop Parse before it reads, how
 * UnParse picks the 4- or 16-byte form, and which fields a copy keeps.
 */
#include "jp2/boxes/box.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/memory_stream.h"

namespace {

using QRX::CMemoryIOStream;
using QRX::SDK::CBox;
using QRX::SDK::MakeBoxType;
using Bytes = std::vector<uint8_t>;

// Appends the four bytes most significant first, so 12 becomes 00 00 00 0C.
void PutU32(Bytes& bytes, uint32_t nValue)
{
    for (int nShift = 24; nShift >= 0; nShift -= 8)
        bytes.push_back(static_cast<uint8_t>(nValue >> nShift));
}

// High word then low word, so 0x100000000 becomes 00 00 00 01 00 00 00 00.
void PutU64(Bytes& bytes, uint64_t nValue)
{
    PutU32(bytes, static_cast<uint32_t>(nValue >> 32));
    PutU32(bytes, static_cast<uint32_t>(nValue));
}

// A header as stored, with XLBox when given, followed by `nFill` data bytes.
Bytes Header(uint32_t nLBox, const char (&type)[5], std::optional<uint64_t> xlBox = std::nullopt, size_t nFill = 0)
{
    Bytes bytes;
    PutU32(bytes, nLBox);
    PutU32(bytes, MakeBoxType(type));
    if (xlBox)
        PutU64(bytes, *xlBox);
    // Fill bytes are 0xAB rather than zero, so data bytes never look like a header.
    bytes.resize(bytes.size() + nFill, 0xAB);
    return bytes;
}

// m_Bytes is declared before m_Stream, so the buffer the stream reads is built first and destroyed
// last.
struct CStreamOver {
    explicit CStreamOver(Bytes bytes) : m_Bytes(std::move(bytes))
    {
        EXPECT_FALSE(m_Stream.OpenBuffer(m_Bytes.data(), static_cast<uint32_t>(m_Bytes.size()), false, false, u"box")
                         .Failed());
    }
    Bytes m_Bytes;
    CMemoryIOStream m_Stream;
};

TEST(BoxType, FourCharactersFirstHighest)
{
    EXPECT_EQ(MakeBoxType("jp2c"), 0x6A703263u);
    EXPECT_EQ(MakeBoxType("xml "), 0x786D6C20u);
    EXPECT_EQ(MakeBoxType("vav "), 0x76617620u);
}

// One header read at a chosen offset of a stream.
struct SHeaderCase {
    const char* pName;
    Bytes bytes;
    // Stream offset the test seeks to before Parse; nDataLength is signed because it goes negative
    // when the box length is below the header length.
    int64_t nAt;
    bool bValid;
    uint64_t nBoxLength;
    int64_t nDataLength;
    uint32_t nHeaderLength;
};

TEST(BoxHeaderRead, Table)
{
    // Eight zero bytes put in front move the box to offset 8, because the end-of-stream check is
    // not made for a box at offset 0.
    const Bytes pad(8, 0);
    auto at8 = [&pad](Bytes header) {
        Bytes bytes = pad;
        bytes.insert(bytes.end(), header.begin(), header.end());
        return bytes;
    };
    // Worked cases: for LBox 0 at offset 8 the stream has 8+8+30 = 46 bytes, so the box length is
    // 46-8 = 38. For LBox 20 at offset 8 the box would end at 28 in a 20-byte stream, so it is
    // invalid, yet its data length is still 20-8 = 12. For XLBox 0x8000000000000010, 16 is taken
    // off, giving 0x8000000000000000, which reads as INT64_MIN.
    const SHeaderCase cases[] = {
        {"plain box", Header(12, "abcd", std::nullopt, 4), 0, true, 12, 4, 8},
        {"LBox 0 runs to the end", at8(Header(0, "jp2c", std::nullopt, 30)), 8, true, 38, 30, 8},
        {"LBox 1 with XLBox 20", at8(Header(1, "abcd", 20, 4)), 8, true, 20, 4, 16},
        {"XLBox below 4 GiB still long form", Header(1, "abcd", 16), 0, true, 16, 0, 16},
        {"data past the end", at8(Header(20, "abcd", std::nullopt, 4)), 8, false, 20, 12, 8},
        {"end past the stream by less than a header", at8(Header(14, "abcd", std::nullopt, 4)), 8, false, 14, 6, 8},
        {"past the end at offset 0 is not checked", Header(20, "abcd", std::nullopt, 4), 0, true, 20, 12, 8},
        {"LBox 2 at offset 0", Header(2, "abcd", std::nullopt, 8), 0, false, 2, -6, 8},
        {"LBox 7 inside", at8(Header(7, "abcd", std::nullopt, 8)), 8, false, 7, -1, 8},
        {"XLBox 0 at offset 0", Header(1, "abcd", 0), 0, false, 0, -16, 16},
        {"XLBox 15 inside", at8(Header(1, "abcd", 15)), 8, false, 15, -1, 16},
        {"XLBox 8 at offset 0", Header(1, "abcd", 8), 0, false, 8, -8, 16},
        {"XLBox beyond the signed range at offset 0", Header(1, "abcd", 0x8000000000000010u), 0, false,
         0x8000000000000010u, INT64_MIN, 16},
    };
    for (const SHeaderCase& testCase : cases) {
        SCOPED_TRACE(testCase.pName);
        CStreamOver source(testCase.bytes);
        ASSERT_TRUE(source.m_Stream.Seek(testCase.nAt, 0));
        CBox box;
        // Parse succeeds even for an invalid header; the verdict is only in m_bValid.
        ASSERT_FALSE(box.Parse(nullptr, source.m_Stream).Failed());
        EXPECT_EQ(box.m_bValid, testCase.bValid);
        EXPECT_EQ(box.m_nBoxOffset, testCase.nAt);
        const uint8_t* pType = testCase.bytes.data() + testCase.nAt + 4;
        // Type is rebuilt from the stored bytes at offset+4, first byte highest.
        EXPECT_EQ(box.m_nType, (uint32_t{pType[0]} << 24) | (uint32_t{pType[1]} << 16) | (pType[2] << 8) | pType[3]);
        EXPECT_EQ(box.m_nBoxLength, testCase.nBoxLength);
        EXPECT_EQ(box.m_nDataLength, testCase.nDataLength);
        EXPECT_EQ(box.GetHeaderLength(), testCase.nHeaderLength);
        EXPECT_EQ(box.m_nDataOffset, testCase.nAt + testCase.nHeaderLength);
        // The stream is left at the data start, just past the header, whether or not the box is
        // valid.
        EXPECT_EQ(source.m_Stream.Tell(), testCase.nAt + testCase.nHeaderLength);
        // Short length means a box length below 8 (short form) or 16 (long form).
        EXPECT_EQ(box.HasShortLength(), testCase.nBoxLength < testCase.nHeaderLength);
        EXPECT_FALSE(box.m_bPresent);
    }
}

// Collects the wide messages of the codec category.
class CCollectingSink : public QRX::ILogSink {
public:
    // Installs itself as the global log sink on construction and removes it on destruction, so
    // only one should be alive at a time.
    CCollectingSink()
    {
        SetEnabled(true);
        QRXLogSetSink(this);
    }
    ~CCollectingSink() override { QRXLogSetSink(nullptr); }
    void BroadcastFirst(void*, void*, int32_t) override {}
    void BroadcastSecond(void*, void*) override {}
    // Only the codec category is enabled, so other categories never reach Write.
    bool IsEnabledFor(const char16_t* pCategory, uint32_t) override
    {
        return std::u16string(pCategory) == QRXLogCategoryCodec;
    }
    // Narrow-text messages are dropped; only the wide overload records.
    void Write(const char16_t*, uint32_t, const char*) override {}
    void Write(const char16_t*, uint32_t nLevel, const char16_t* pText) override
    {
        m_Levels.push_back(nLevel);
        m_Texts.emplace_back(pText);
    }
    std::vector<uint32_t> m_Levels;
    std::vector<std::u16string> m_Texts;
};

TEST(BoxHeaderRead, InvalidBoxIsLogged)
{
    CCollectingSink sink;
    Bytes bytes(8, 0);
    // Both boxes sit at offset 8: LBox 40 runs past the 20-byte stream and LBox 3 is below the
    // 8-byte header. Both log the same text.
    for (const Bytes& stored : {Header(40, "abcd", std::nullopt, 4), Header(3, "abcd", std::nullopt, 4)}) {
        Bytes file = bytes;
        file.insert(file.end(), stored.begin(), stored.end());
        CStreamOver source(file);
        ASSERT_TRUE(source.m_Stream.Seek(8, 0));
        CBox box;
        ASSERT_FALSE(box.Parse(nullptr, source.m_Stream).Failed());
    }
    const std::u16string expected =
        u"CBox::Parse: the box's data length exceeds the rest of stream length at offset 8 of the file box. It is "
        u"an invalid box";
    EXPECT_EQ(sink.m_Texts, (std::vector<std::u16string>{expected, expected}));
    EXPECT_EQ(sink.m_Levels, (std::vector<uint32_t>{40000, 40000}));

    // A valid box at offset 0 logs nothing, so the count stays at two.
    CStreamOver valid(Header(12, "abcd", std::nullopt, 4));
    CBox box;
    ASSERT_FALSE(box.Parse(nullptr, valid.m_Stream).Failed());
    EXPECT_EQ(sink.m_Texts.size(), 2u);
}

TEST(BoxHeaderRead, TruncatedHeaderIsTheStreamsError)
{
    // Six bytes cannot hold the 8-byte header. LBox 1 with only 4 bytes after the header cannot
    // supply the 8-byte XLBox. Both make Parse fail.
    for (const Bytes& bytes : {Bytes{0, 0, 0, 12, 'a', 'b'}, Header(1, "abcd", std::nullopt, 4)}) {
        CStreamOver source(bytes);
        CBox box;
        EXPECT_TRUE(box.Parse(nullptr, source.m_Stream).Failed());
        EXPECT_FALSE(box.m_bValid);
    }
}

TEST(BoxHeaderRead, OrderingListsRefuseWithoutReading)
{
    CBox before;
    CBox after;
    CBox box;
    // The null entry is skipped, leaving one preceding box.
    box.AddPrecedingBoxes({&before, nullptr});
    box.AddFollowingBoxes({&after});
    ASSERT_EQ(box.GetPrecedingBoxes().size(), 1u);
    CStreamOver source(Header(8, "abcd"));

    // Parse refuses while a preceding box is not valid or a following box is already valid. It
    // does not move the stream.
    EXPECT_EQ(box.Parse(nullptr, source.m_Stream).GetCode(), QRX_ERROR_FILE_INVALID);
    EXPECT_EQ(source.m_Stream.Tell(), 0);
    before.m_bValid = true;
    after.m_bValid = true;
    EXPECT_EQ(box.Parse(nullptr, source.m_Stream).GetCode(), QRX_ERROR_FILE_INVALID);
    after.m_bValid = false;
    EXPECT_FALSE(box.Parse(nullptr, source.m_Stream).Failed());
    EXPECT_TRUE(box.m_bValid);
}

// Lengths up to 0xFFFFFFFF, 0 included, are written directly as LBox. Above that, LBox 1 is
// written followed by the 64-bit XLBox.
TEST(BoxHeaderWrite, ShortAndLongForms)
{
    struct SCase {
        uint64_t nLength;
        Bytes expected;
    };
    const SCase cases[] = {
        {8, Header(8, "abcd")},
        {0, Header(0, "abcd")},
        {0xFFFFFFFFu, Header(0xFFFFFFFFu, "abcd")},
        {0x100000000u, Header(1, "abcd", 0x100000000u)},
    };
    for (const SCase& testCase : cases) {
        CMemoryIOStream stream;
        CBox box(MakeBoxType("abcd"));
        box.m_nBoxLength = testCase.nLength;
        ASSERT_FALSE(box.UnParse(nullptr, stream).Failed());
        ASSERT_EQ(stream.GetLength(), testCase.expected.size());
        EXPECT_EQ(std::memcmp(stream.GetData(), testCase.expected.data(), testCase.expected.size()), 0);
    }
}

TEST(BoxLength, HeaderGrowsAboveFourGiB)
{
    CBox box;
    box.m_nBoxLength = 99;
    // With no data, UpdateLength sets the length back to the bare 8-byte header.
    box.UpdateLength();
    EXPECT_EQ(box.m_nBoxLength, 8u);
    EXPECT_EQ(CBox::BoxLengthFor(0), 8u);
    EXPECT_EQ(CBox::BoxLengthFor(0xFFFFFFF7u), 0xFFFFFFFFu);
    // 0xFFFFFFF8 + 8 would need 33 bits, so the header grows to 16 bytes. UINT64_MAX saturates
    // instead of wrapping.
    EXPECT_EQ(CBox::BoxLengthFor(0xFFFFFFF8u), uint64_t{0xFFFFFFF8u} + 16);
    EXPECT_EQ(CBox::BoxLengthFor(UINT64_MAX), UINT64_MAX);
}

TEST(BoxCopy, CopyKeepsHeaderButNotListsOrDataLength)
{
    CBox other;
    CBox source(MakeBoxType("abcd"));
    source.m_nBoxOffset = 40;
    source.m_nBoxLength = 30;
    source.m_nDataOffset = 48;
    source.m_nDataLength = 22;
    source.m_bValid = true;
    source.m_bPresent = true;
    source.m_bSuperBox = true;
    source.AddPrecedingBoxes({&other});

    // Copy construction keeps offsets, box length, type and the valid and present flags. It resets
    // the data length to 0 and the superbox flag, and it takes no ordering lists.
    const CBox copy(source);
    EXPECT_EQ(copy.m_nBoxOffset, 40);
    EXPECT_EQ(copy.m_nBoxLength, 30u);
    EXPECT_EQ(copy.m_nType, MakeBoxType("abcd"));
    EXPECT_EQ(copy.m_nDataOffset, 48);
    EXPECT_EQ(copy.m_nDataLength, 0);
    EXPECT_TRUE(copy.m_bValid);
    EXPECT_TRUE(copy.m_bPresent);
    EXPECT_FALSE(copy.m_bSuperBox);
    EXPECT_TRUE(copy.GetPrecedingBoxes().empty());

    CBox member;
    member.AddFollowingBoxes({&other});
    // CopyHeader also copies the data length. It keeps the target's own lists and does not take
    // the superbox flag.
    member.CopyHeader(source);
    EXPECT_EQ(member.m_nDataLength, 22);
    EXPECT_EQ(member.m_nBoxLength, 30u);
    EXPECT_FALSE(member.m_bSuperBox);
    EXPECT_EQ(member.GetFollowingBoxes().size(), 1u);
}

}  // namespace
