/*
 * Tests how the JPEG 2000 metadata boxes are written, read back and placed in a stream. Each test
 * builds a box either through its setter or from raw bytes made with CBytes. It then writes the
 * box with UnParse, or places it with PlaceMetadataBox, and reads it back through ParseAt, which
 * parses the header first and the content second, as an enclosing super box does. CMetadataFile
 * supplies the file object the boxes read from and write into; the file-metadata box keeps what it
 * reads in that object's m_Info.pMetaData. Malformed contents must leave the box absent, with no
 * error for some boxes and a read/write error for the NITF box.
 */
#include "jp2/boxes/metadata_boxes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/wide_text.h"
#include "tests/jp2/box_bytes.h"
#include "tests/jp2/fake_jp2_file.h"

namespace {

using QRX::CError;
using QRX::CMemoryIOStream;
using QRX::JP2::CJP2Boxes;
using QRX::SDK::MakeBoxType;
using QRX::test::Bytes;
using QRX::test::CBytes;
using QRX::test::CReadStream;

// A JPEG 2000 file object as far as the metadata boxes need one: kind, information and placement.
class CMetadataFile : public QRX::test::CFakeJP2File, public CJP2Boxes {
public:
    // The file-metadata box stores what it parses in m_Info.pMetaData, so the file frees it here;
    // a test that frees it earlier sets the pointer to null first.
    ~CMetadataFile() override { static_cast<void>(QRXmetaFreeFileMetaData(m_Info.pMetaData)); }
};

Bytes Contents(CMemoryIOStream& stream)
{
    // The vector is sized from the stream's length; an empty stream skips the read, so no
    // zero-length ReadAt is made on an empty vector's data.
    Bytes bytes(static_cast<size_t>(stream.Size()));
    if (!bytes.empty()) {
        EXPECT_TRUE(stream.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size())));
    }
    return bytes;
}

// Reads the box at `nOffset` of the stream (header, then content) as the super box would.
CError ParseAt(QRX::SDK::CBox& box, QRX::SDK::CFileBase& file, CMemoryIOStream& stream, int64_t nOffset)
{
    // The header is parsed as a bare CBox with no file, so this step takes only position, length
    // and type. CopyHeader then hands them to the typed box, whose own Parse reads the content
    // from where the header left the stream.
    EXPECT_TRUE(stream.Seek(nOffset, 0));
    QRX::SDK::CBox header;
    CError error = header.Parse(nullptr, stream);
    if (error.Failed())
        return error;
    box.CopyHeader(header);
    return box.Parse(&file, stream);
}

TEST(JP2MetadataPlacement, InPlaceAsFreePlusAppendAndOnTheHeaderCopy)
{
    // 744 bytes: an 8-byte header and 736 bytes of content. tail is a 10-byte box that follows it
    // in the cases that are not last.
    const Bytes rpcd = CBytes().Box("rpcd", Bytes(736, 0)).Data();
    const Bytes tail = CBytes().Box("tail", {1, 2}).Data();
    struct SCase {
        const char* pName;
        uint64_t nPayload;
        bool bLast;
        bool bHeaderCopy;
        int64_t nExpectedOffset;  // where the new header lands
        // When true, the old box's type field at offset 4 must read 'free' afterwards.
        bool bFreed;
    };
    // With 736 bytes the new content fits the old box. With 800 bytes and the tail behind it, the
    // old box turns into 'free' and the new one goes to the end at 744 + 10 = 754. When the box is
    // last it grows where it stands. On the header copy it goes at the copy's current position, 3.
    const SCase cases[] = {
        {"fits: in place", 736, false, false, 0, false},
        {"grows, not last: freed and appended", 800, false, false, 744 + 10, true},
        {"grows, last: in place", 800, true, false, 0, false},
        {"header copy: where the copy stands", 800, false, true, 3, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        CMetadataFile file;
        CMemoryIOStream stream;
        // In the last case the stream ends with the box, so nothing follows it.
        Bytes bytes = c.bLast ? rpcd : CBytes().Append(rpcd).Append(tail).Data();
        ASSERT_TRUE(stream.Write(bytes.data(), static_cast<uint32_t>(bytes.size())));
        CJP2Boxes::CRPCDataBox box;
        ASSERT_FALSE(ParseAt(box, file, stream, 0).Failed());
        ASSERT_TRUE(box.m_bPresent);
        // The header copy: a stream named "MEMORY" holding 3 bytes already.
        Bytes copyBytes(3, 0);
        CMemoryIOStream copy;
        ASSERT_FALSE(copy.OpenBuffer(copyBytes.data(), 3, false, true, u"MEMORY").Failed());
        CMemoryIOStream& target = c.bHeaderCopy ? copy : stream;
        if (c.bHeaderCopy) {
            // Positioned at its end, so placement writes after the 3 bytes already there.
            ASSERT_TRUE(copy.Seek(3, 0));
        }
        ASSERT_FALSE(file.PlaceMetadataBox(box, &file, target, c.nPayload).Failed());
        const Bytes written = Contents(target);
        // The whole 8-byte header at the expected offset must have been written before it is
        // decoded.
        ASSERT_GE(written.size(), static_cast<size_t>(c.nExpectedOffset + 8));
        // LBox, big-endian: 744 when the 736-byte content fit, otherwise 8 + 800 = 808.
        const uint32_t nLBox = (uint32_t{written[c.nExpectedOffset]} << 24) | (uint32_t{written[c.nExpectedOffset + 1]} << 16) |
                               (uint32_t{written[c.nExpectedOffset + 2]} << 8) | written[c.nExpectedOffset + 3];
        EXPECT_EQ(nLBox, c.nPayload == 736 ? 744u : 8u + c.nPayload);
        // On the copy the header starts at 3, so bytes 4 to 7 hold no type field and are not
        // checked.
        if (!c.bHeaderCopy) {
            EXPECT_EQ(std::memcmp(&written[4], c.bFreed ? "free" : "rpcd", 4), 0);
        }
    }
}

TEST(JP2MetadataBoxes, RPCDataRoundTripAndShortBox)
{
    // Zero-initialised with two fields set, so the byte comparison after reading back sees more
    // than zeros.
    QRXRPCData record{};
    record.fErrorBias = 1.5;
    record.fSampleDenominator[19] = -2.25e-7;
    CMetadataFile file;
    CJP2Boxes::CRPCDataBox box;
    ASSERT_FALSE(box.SetRPCData(&record).Failed());
    CMemoryIOStream stream;
    ASSERT_FALSE(box.UnParse(&file, stream).Failed());
    // 8 header bytes plus the 736 bytes of the record.
    EXPECT_EQ(stream.Size(), 744);
    CJP2Boxes::CRPCDataBox readBack;
    ASSERT_FALSE(ParseAt(readBack, file, stream, 0).Failed());
    ASSERT_TRUE(readBack.m_bPresent);
    EXPECT_EQ(std::memcmp(readBack.GetRPCData(), &record, sizeof record), 0);

    // 700 content bytes, short of the 736 a record takes: the parse succeeds but leaves the box
    // absent and its data null.
    Bytes shortBox = CBytes().Box("rpcd", Bytes(700, 0)).Data();
    CReadStream in(shortBox);
    CJP2Boxes::CRPCDataBox cut;
    ASSERT_FALSE(ParseAt(cut, file, in.stream, 0).Failed());
    EXPECT_FALSE(cut.m_bPresent);
    EXPECT_EQ(cut.GetRPCData(), nullptr);
}

TEST(JP2MetadataBoxes, FileMetaDataEscapesAndReadsBackUnchanged)
{
    // Holds characters that XML escaping must change (&, <, >, both quotes). The second value
    // checks a 9000-character text through the same path.
    const std::u16string author = u"Smith & Sons <\"O'Neil\">";
    const std::u16string longText(9000, u'x');
    CMetadataFile file;
    ASSERT_EQ(QRXmetaInitFileMetaData(&file.m_Info.pMetaData), QRX_ERROR_NONE);
    QRXmetaDupWide(&file.m_Info.pMetaData->Author, author.c_str());
    QRXmetaDupWide(&file.m_Info.pMetaData->Address, longText.c_str());
    CJP2Boxes::CFileMetaDataBox box;
    CMemoryIOStream stream;
    // UnParse takes the metadata from the file object, not from the box.
    ASSERT_FALSE(box.UnParse(&file, stream).Failed());
    // Freed and nulled before reading, so the values checked afterwards can only come from the
    // parsed box.
    static_cast<void>(QRXmetaFreeFileMetaData(file.m_Info.pMetaData));
    file.m_Info.pMetaData = nullptr;
    CJP2Boxes::CFileMetaDataBox readBack;
    ASSERT_FALSE(ParseAt(readBack, file, stream, 0).Failed());
    ASSERT_TRUE(readBack.m_bPresent);
    ASSERT_NE(file.m_Info.pMetaData, nullptr);
    EXPECT_EQ(std::u16string(file.m_Info.pMetaData->Author), author);
    EXPECT_EQ(std::u16string(file.m_Info.pMetaData->Address), longText);
    // A field never set reads back null.
    EXPECT_EQ(file.m_Info.pMetaData->Email, nullptr);
}

TEST(JP2MetadataBoxes, FileMetaDataReadsAnyRootAndRefusesLongLengths)
{
    // The root element has no fixed name; the Company child is found under it.
    const std::string xml = "<Other><Company>ACME</Company></Other>";
    // Content: a 32-bit length of the XML, then the XML text.
    Bytes good = CBytes().Box("njmt", CBytes().U32(static_cast<uint32_t>(xml.size())).Text(xml).Data()).Data();
    CMetadataFile file;
    CReadStream in(good);
    CJP2Boxes::CFileMetaDataBox box;
    ASSERT_FALSE(ParseAt(box, file, in.stream, 0).Failed());
    ASSERT_NE(file.m_Info.pMetaData, nullptr);
    EXPECT_EQ(std::u16string(file.m_Info.pMetaData->Company), u"ACME");

    // Claims 0xFFFFFFFF bytes of XML with only 4 present. The parse reports no error, but the box
    // stays absent.
    Bytes huge = CBytes().Box("njmt", CBytes().U32(0xFFFFFFFF).Text("<a/>").Data()).Data();
    CReadStream hugeIn(huge);
    CJP2Boxes::CFileMetaDataBox refused;
    EXPECT_FALSE(ParseAt(refused, file, hugeIn.stream, 0).Failed());
    EXPECT_FALSE(refused.m_bPresent);
}

TEST(JP2MetadataBoxes, StatisticsRoundTripAndRefusals)
{
    // Two bands: the first with a 3-bucket histogram, the second with none.
    const uint32_t buckets[] = {3, 0};
    QRXFileStatistics* pStatistics = nullptr;
    ASSERT_EQ(QRXmetaInitStatistics(&pStatistics, 2, buckets), QRX_ERROR_NONE);
    pStatistics->pBandStats[0].fMean = 12.5f;
    // Eight distinct bytes, so a swapped byte order on writing or reading would show.
    pStatistics->pBandStats[0].pHistogram[2] = 0x0102030405060708ull;
    CMetadataFile file;
    CJP2Boxes::CClientStatisticsJP2Box box;
    ASSERT_FALSE(box.SetStatistics(pStatistics).Failed());
    static_cast<void>(QRXmetaFreeStatistics(pStatistics));
    CMemoryIOStream stream;
    ASSERT_FALSE(box.UnParse(&file, stream).Failed());
    // 108 bytes: the 8-byte header, a 4-byte band count, 36 bytes for each band and 8 for each of
    // band 0's 3 buckets.
    EXPECT_EQ(stream.Size(), 8 + 4 + 36 + 24 + 36);
    CJP2Boxes::CClientStatisticsJP2Box readBack;
    ASSERT_FALSE(ParseAt(readBack, file, stream, 0).Failed());
    ASSERT_TRUE(readBack.m_bPresent);
    ASSERT_NE(readBack.GetStatistics(), nullptr);
    EXPECT_EQ(readBack.GetStatistics()->pBandStats[0].fMean, 12.5f);
    EXPECT_EQ(readBack.GetStatistics()->pBandStats[0].pHistogram[2], 0x0102030405060708ull);

    struct SCase {
        const char* pName;
        Bytes bytes;
        bool bPresent;
    };
    // Every case parses without error; only presence differs. 'histogram past the stream' gives
    // one band of 32 zero bytes and then a bucket count of 0x10000000, whose 8-byte buckets would
    // run far past the bytes given. 'cut short' claims two bands with 10 bytes behind the count.
    const SCase cases[] = {
        {"no bands", CBytes().Box("cst2", CBytes().U32(0).Data()).Data(), true},
        {"257 bands", CBytes().Box("cst2", CBytes().U32(257).Data()).Data(), false},
        {"histogram past the stream", CBytes().Box("cst2", CBytes().U32(1).Append(Bytes(32, 0)).U32(0x10000000).Data()).Data(), false},
        {"cut short", CBytes().Box("cst2", CBytes().U32(2).Append(Bytes(10, 0)).Data()).Data(), false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        Bytes bytes = c.bytes;
        CReadStream in(bytes);
        CJP2Boxes::CClientStatisticsJP2Box parsed;
        EXPECT_FALSE(ParseAt(parsed, file, in.stream, 0).Failed());
        EXPECT_EQ(parsed.m_bPresent, c.bPresent);
    }
}

TEST(JP2MetadataBoxes, NitfTextIsWrappedCompressedAndReadBack)
{
    CMetadataFile file;
    CJP2Boxes::CNitfMetadataBox box;
    // SetText wraps the text it is given: the 3 characters come back as 101, and the box marks
    // itself present before any write.
    box.SetText("abc");
    ASSERT_TRUE(box.m_bPresent);
    const std::string wrapped = box.GetText();
    EXPECT_EQ(wrapped.size(), 101u);
    uint32_t nCompressed = 0;
    ASSERT_NE(box.GetCompressedText(nCompressed), nullptr);
    // Flag 1: the text is kept compressed.
    EXPECT_EQ(box.m_nCompressionFlag, 1u);
    CMemoryIOStream stream;
    ASSERT_FALSE(box.UnParse(&file, stream).Failed());
    // 40 bytes precede the compressed text: 8 of header, 16 of UUID and four 32-bit fields, laid
    // out as in the plain case below.
    EXPECT_EQ(stream.Size(), 40 + int64_t{nCompressed});

    CJP2Boxes::CNitfMetadataBox readBack;
    ASSERT_FALSE(ParseAt(readBack, file, stream, 0).Failed());
    ASSERT_NE(readBack.GetText(), nullptr);
    // Reading back inflates to the wrapped text, not to the original 3 characters.
    EXPECT_EQ(std::string(readBack.GetText()), wrapped);

    // Stored uncompressed (flag 0): the text reads back as it is, not wrapped again.
    Bytes plain = CBytes()
                      .Box("uuid", CBytes()
                                       .Append(Bytes(std::begin(QRX::JP2::kNitfMetadataUUID.m_aBytes), std::end(QRX::JP2::kNitfMetadataUUID.m_aBytes)))
                                       .U32(1).U32(0).U32(5).U32(5).Text("<a/>x")
                                       .Data())
                      .Data();
    // After the UUID come 1, flag 0, a text length of 5 and a stored length of 5, then the 5
    // bytes.
    CReadStream in(plain);
    CJP2Boxes::CNitfMetadataBox stored;
    ASSERT_FALSE(ParseAt(stored, file, in.stream, 0).Failed());
    EXPECT_STREQ(stored.GetText(), "<a/>x");
}

TEST(JP2MetadataBoxes, NitfLengthsBeyondWhatTheBoxHoldsAreRefused)
{
    // Each case's box holds the UUID, the four fields and only two data bytes, so any length
    // needing more runs past the stream.
    const Bytes uuid(std::begin(QRX::JP2::kNitfMetadataUUID.m_aBytes), std::end(QRX::JP2::kNitfMetadataUUID.m_aBytes));
    struct SCase {
        const char* pName;
        uint32_t nFlag;
        uint32_t nTextLength;
        uint32_t nCompressedLength;
    };
    // In the last case the stored length of 2 fits, but a text length of 0xFFFFFFFF is more than
    // inflating may produce.
    const SCase cases[] = {
        {"plain text past the stream", 0, 0x7FFFFFFF, 0x7FFFFFFF},
        {"compressed text past the stream", 1, 100, 0x7FFFFFFF},
        {"text longer than inflation allows", 1, 0xFFFFFFFF, 2},
    };
    CMetadataFile file;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        Bytes bytes = CBytes().Box("uuid", CBytes().Append(uuid).U32(1).U32(c.nFlag).U32(c.nTextLength).U32(c.nCompressedLength).U8(0x78).U8(0x9C).Data()).Data();
        CReadStream in(bytes);
        CJP2Boxes::CNitfMetadataBox box;
        // Unlike the refusals of the other metadata boxes, these fail the parse with a read/write
        // error, and they still leave the box absent with no text.
        EXPECT_EQ(ParseAt(box, file, in.stream, 0).GetCode(), QRX_ERROR_FILE_READ_WRITE);
        EXPECT_FALSE(box.m_bPresent);
        EXPECT_EQ(box.GetText(), nullptr);
    }
}

}  // namespace
