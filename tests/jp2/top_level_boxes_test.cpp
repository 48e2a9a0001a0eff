/*
 * Builds JP2 top-level boxes from hand-made byte streams and checks what comes back. Each case
 * builds bytes with CBytes and parses them into one box through ParseOne, or into a CSuperBox that
 * spans the whole stream. It then checks the box's fields, the error code, or the bytes that Write
 * produces. The cases cover round trips, boxes left at their defaults, the ftyp presence rule,
 * malformed and oversized lengths, label termination, UUID assignment, association output order
 * and how the child walk handles damaged lengths.
 */
#include "jp2/boxes/top_level_boxes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "runtime/memory_stream.h"
#include "tests/jp2/box_bytes.h"

namespace {

using QRX::CError;
using QRX::CMemoryIOStream;
using QRX::JP2::CJP2Boxes;
using QRX::JP2::CSuperBox;
using QRX::SDK::CBox;
using QRX::SDK::MakeBoxType;
using QRX::test::Bytes;
using QRX::test::CBytes;
using QRX::test::CReadStream;
using QRX::test::ParseOne;
using QRX::test::Write;

// Sixteen distinct bytes, so a UUID read from a shifted position cannot match; the child-walk test
// compares the parsed identifier against this array.
constexpr uint8_t kOtherUUID[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Returns the identifier as a byte vector so it can be appended to box data or used as a whole box
// body.
Bytes UUIDBytes()
{
    return Bytes(std::begin(kOtherUUID), std::end(kOtherUUID));
}

// Parse, write, and the written bytes equal the stored ones.
template <class TBox>
void ExpectRoundTrip(Bytes stored, size_t nLength)
{
    TBox box;
    // ASSERT ends the helper on a failed parse, so the comparisons below only run on a parsed box.
    ASSERT_FALSE(ParseOne(box, stored).Failed());
    const Bytes written = Write(box);
    EXPECT_EQ(written.size(), nLength);
    EXPECT_EQ(written, stored);
}

TEST(JP2TopLevelBoxes, ParseUnParseKeepsTheBytes)
{
    // 12 bytes: the 8-byte header plus the four signature bytes.
    ExpectRoundTrip<CJP2Boxes::CSignatureBox>(CBytes().Box("jP  ", {0x0D, 0x0A, 0x87, 0x0A}).Data(), 12);
    // The length 20 is written by hand: header 8, brand 4, minor version 4 and one compatibility
    // entry 4. A stored box with a single entry must therefore be written back with that one
    // entry.
    ExpectRoundTrip<CJP2Boxes::CFileTypeBox>(
        CBytes().U32(20).U32(MakeBoxType("ftyp")).U32(MakeBoxType("jp2 ")).U32(0).U32(MakeBoxType("jp2 ")).Data(), 20);
    // 25 bytes: header 8, identifier 16 and a one-byte payload.
    ExpectRoundTrip<CJP2Boxes::CUUIDBox>(CBytes().Box("uuid", CBytes().Append(UUIDBytes()).U8(0x42).Data()).Data(), 25);
    // 16 bytes: header 8 plus the eight label characters, with no terminating zero stored.
    ExpectRoundTrip<CJP2Boxes::CLabelBox>(CBytes().Box("lbl ", CBytes().Text("gml.data").Data()).Data(), 16);
}

TEST(JP2TopLevelBoxes, DefaultsAreWrittenAsStandardBoxes)
{
    // Header, brand, minor version and the two default entries: 24 bytes.
    CJP2Boxes::CFileTypeBox fileType;
    EXPECT_EQ(Write(fileType), CBytes()
                                   .U32(24)
                                   .U32(MakeBoxType("ftyp"))
                                   .U32(MakeBoxType("jp2 "))
                                   .U32(0)
                                   .U32(MakeBoxType("jp2 "))
                                   .U32(MakeBoxType("J2P1"))
                                   .Data());
    // An IPR box with no content writes only its 8-byte header.
    CJP2Boxes::CIntellectualPropertyBox ipr;
    EXPECT_EQ(Write(ipr), CBytes().U32(8).U32(MakeBoxType("jp2i")).Data());
    // The constructor already sets the length: 8 header bytes plus the 17 label characters, with
    // no zero byte counted.
    CJP2Boxes::CLabelBox label("gml.root-instance");
    EXPECT_EQ(label.m_nBoxLength, 8u + 17u);
}

TEST(JP2TopLevelBoxes, FileTypePresenceFollowsTheJP2Brand)
{
    struct SCase {
        const char* pBrand;
        const char* pCompatible;
        bool bPresent;
    };
    // The expected presence is true when the brand or the single compatibility entry is 'jp2 '.
    // The first case matches by brand, the second by entry, and the third by neither.
    const SCase cases[] = {{"jp2 ", "J2P1", true}, {"jpx ", "jp2 ", true}, {"jpx ", "jpxb", false}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.pBrand) + "/" + c.pCompatible);
        // Five bytes zero-filled, so MakeBoxType receives a NUL-terminated four-character string;
        // only four bytes are copied from each case.
        char brand[5] = {}, compatible[5] = {};
        std::memcpy(brand, c.pBrand, 4);
        std::memcpy(compatible, c.pCompatible, 4);
        Bytes bytes = CBytes().Box("ftyp", CBytes().U32(MakeBoxType(brand)).U32(0).U32(MakeBoxType(compatible)).Data()).Data();
        CJP2Boxes::CFileTypeBox box;
        // Parsing succeeds in every case; only m_bPresent differs.
        EXPECT_FALSE(ParseOne(box, bytes).Failed());
        EXPECT_EQ(box.m_bPresent, c.bPresent);
    }
}

TEST(JP2TopLevelBoxes, MalformedContentIsRefused)
{
    {
        SCOPED_TRACE("wrong signature: 87 with the position after the four bytes");
        // The first two signature bytes are swapped relative to the signature used in the
        // round-trip test.
        Bytes bytes = CBytes().Box("jP  ", {0x0A, 0x0D, 0x87, 0x0A}).Data();
        CJP2Boxes::CSignatureBox box;
        const CError error = ParseOne(box, bytes);
        EXPECT_EQ(error.GetCode(), QRX_ERROR_FILE_INVALID);
        // Offset 12 is the position just past the 8-byte header and the four content bytes.
        EXPECT_NE(std::string(error.GetMessage().ToUtf8()).find("at offset 12"), std::string::npos);
        // A refused signature leaves the box marked not present.
        EXPECT_FALSE(box.m_bPresent);
    }
    {
        SCOPED_TRACE("ftyp with 8 data bytes");
        // Brand and minor version with no compatibility list: refused as invalid content, not as a
        // short read.
        Bytes bytes = CBytes().Box("ftyp", CBytes().U32(MakeBoxType("jp2 ")).U32(0).Data()).Data();
        CJP2Boxes::CFileTypeBox box;
        EXPECT_EQ(ParseOne(box, bytes).GetCode(), QRX_ERROR_FILE_INVALID);
    }
    {
        SCOPED_TRACE("ftyp claiming more entries than the stream holds");
        // The length claims about 2 GB but only one entry follows. Reading further entries runs
        // off the stream, so the error is a read/write code rather than an invalid-content one.
        Bytes bytes = CBytes().U32(0x7FFFFFF0).U32(MakeBoxType("ftyp")).U32(MakeBoxType("jp2 ")).U32(0).U32(1).Data();
        CJP2Boxes::CFileTypeBox box;
        EXPECT_EQ(ParseOne(box, bytes).GetCode(), QRX_ERROR_FILE_READ_WRITE);
    }
    {
        SCOPED_TRACE("UUID box of 24 bytes: no payload");
        // A payload of zero bytes is refused as invalid rather than accepted as empty.
        Bytes bytes = CBytes().Box("uuid", UUIDBytes()).Data();
        CJP2Boxes::CUUIDBox box;
        EXPECT_EQ(ParseOne(box, bytes).GetCode(), QRX_ERROR_FILE_INVALID);
    }
    {
        SCOPED_TRACE("UUID box of 30 bytes asking for gigabytes: a short read, nothing allocated");
        // The length claims 0x7FFFFFFF while only two payload bytes follow the identifier;
        // m_Payload must still be empty after the failed read.
        Bytes bytes = CBytes().U32(0x7FFFFFFF).U32(MakeBoxType("uuid")).Append(UUIDBytes()).U8(1).U8(2).Data();
        CJP2Boxes::CUUIDBox box;
        EXPECT_EQ(ParseOne(box, bytes).GetCode(), QRX_ERROR_FILE_READ_WRITE);
        EXPECT_TRUE(box.m_Payload.empty());
    }
    {
        SCOPED_TRACE("label longer than the stream");
        // 0x40000000 bytes claimed and three present: a read failure, and GetLabel then gives null
        // rather than a partial label.
        Bytes bytes = CBytes().U32(0x40000000).U32(MakeBoxType("lbl ")).Text("abc").Data();
        CJP2Boxes::CLabelBox box;
        EXPECT_EQ(ParseOne(box, bytes).GetCode(), QRX_ERROR_FILE_READ_WRITE);
        EXPECT_EQ(box.GetLabel(), nullptr);
    }
}

TEST(JP2TopLevelBoxes, LabelEndsAtItsFirstZeroByte)
{
    // The data is 'gml', a zero byte, then 'xx'; the label is cut at the zero, yet the box still
    // counts as present.
    Bytes bytes = CBytes().Box("lbl ", CBytes().Text("gml").U8(0).Text("xx").Data()).Data();
    CJP2Boxes::CLabelBox box;
    ASSERT_FALSE(ParseOne(box, bytes).Failed());
    EXPECT_STREQ(box.GetLabel(), "gml");
    EXPECT_TRUE(box.m_bPresent);
}

TEST(JP2TopLevelBoxes, UUIDAssignmentKeepsTheTargetsIdentifier)
{
    Bytes bytes = CBytes().Box("uuid", CBytes().Append(UUIDBytes()).Text("abc").Data()).Data();
    CJP2Boxes::CUUIDBox found;
    ASSERT_FALSE(ParseOne(found, bytes).Failed());
    CJP2Boxes::CUUIDBox member;
    // Gives the target a first identifier byte different from the parsed one, which is 1.
    member.m_UUID.m_aBytes[0] = 0xB1;
    // As the checks below require, assignment copies the payload and the data offset and length
    // but keeps the target's own identifier.
    member = found;
    EXPECT_EQ(member.m_UUID.m_aBytes[0], 0xB1);
    EXPECT_EQ(member.m_Payload, (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(member.m_nDataOffset, found.m_nDataOffset);
    EXPECT_EQ(member.m_nDataLength, found.m_nDataLength);
}

TEST(JP2TopLevelBoxes, AssociationWritesItsBoxesInOrder)
{
    CJP2Boxes::CLabelBox label("gml.data");
    CJP2Boxes::CXMLBox xml;
    label.m_bPresent = true;
    xml.m_bPresent = true;
    CJP2Boxes::CAssociationBox association;
    association.SetBoxes({&label, &xml});
    association.m_bPresent = true;
    // Runs after SetBoxes and after setting the present flags, so the length covers both children:
    // 8 + 16 for the label + 8 for the empty XML box = 32.
    association.UpdateLength();
    CMemoryIOStream out;
    // The base CBox::UnParse writes the association's header, then the association's UnParse
    // appends its children; the expected bytes are exactly that sequence.
    ASSERT_FALSE(association.CBox::UnParse(nullptr, out).Failed());
    ASSERT_FALSE(association.UnParse(nullptr, out).Failed());
    Bytes written(static_cast<size_t>(out.Size()));
    // Reads everything written back from offset 0 into a buffer sized to the stream.
    ASSERT_TRUE(out.ReadAt(0, written.data(), static_cast<uint32_t>(written.size())));
    EXPECT_EQ(written, CBytes()
                           .U32(32)
                           .U32(MakeBoxType("asoc"))
                           .Box("lbl ", CBytes().Text("gml.data").Data())
                           .Box("xml ", {})
                           .Data());
}

// ---- The walk over created children ----

// A top-level super box over the whole stream, as the file object is.
struct CTopLevel {
    // Sets the super box's data length to the whole buffer so its child walk covers every byte,
    // then parses from the stream start.
    CError Parse(Bytes& bytes)
    {
        CReadStream in(bytes);
        top.m_nDataLength = static_cast<int64_t>(bytes.size());
        return top.Parse(nullptr, in.stream);
    }
    CSuperBox top{0};
};

TEST(JP2ChildBoxes, CreatedByTypeAndParsedFromTheirDataOffset)
{
    // Four sibling boxes: three types with their own classes and a 'free' box.
    Bytes bytes = CBytes()
                      .Box("uuid", CBytes().Append(UUIDBytes()).Text("xyz").Data())
                      .Box("xml ", CBytes().Text("<a/>").Data())
                      .Box("asoc", CBytes().Box("lbl ", CBytes().Text("gml.data").Data()).Data())
                      .Box("free", {7})
                      .Data();
    CTopLevel file;
    ASSERT_FALSE(file.Parse(bytes).Failed());
    const auto& children = file.top.GetOtherChildren();
    ASSERT_EQ(children.size(), 4u);
    const auto* pUUID = dynamic_cast<CJP2Boxes::CUUIDBox*>(children[0]);
    ASSERT_NE(pUUID, nullptr);
    // Read from the data offset, not 16 bytes behind it.
    EXPECT_EQ(std::memcmp(pUUID->m_UUID.m_aBytes, kOtherUUID, 16), 0);
    EXPECT_EQ(pUUID->m_Payload, (Bytes{'x', 'y', 'z'}));
    EXPECT_NE(dynamic_cast<CJP2Boxes::CXMLBox*>(children[1]), nullptr);
    const auto* pAssociation = dynamic_cast<CJP2Boxes::CAssociationBox*>(children[2]);
    ASSERT_NE(pAssociation, nullptr);
    // The association runs its own child walk, which creates the nested label.
    ASSERT_EQ(pAssociation->GetOtherChildren().size(), 1u);
    const auto* pLabel = dynamic_cast<CJP2Boxes::CLabelBox*>(pAssociation->GetOtherChildren()[0]);
    ASSERT_NE(pLabel, nullptr);
    EXPECT_STREQ(pLabel->GetLabel(), "gml.data");
    // An unlisted type such as 'free' is kept as exactly CBox, not as a subclass.
    EXPECT_EQ(typeid(*children[3]), typeid(CBox));
}

// Boxes whose lengths say 0, 1 with XLBox 0, or 2 to 7, at the top level and inside nested association
// boxes: every walk ends, and nothing before the damaged box is lost.
TEST(JP2ChildBoxes, DamagedLengthsEndEveryWalk)
{
    // A damaged header: the 32-bit length and, when set, the 64-bit extended length written after
    // the type.
    struct SHeader {
        uint32_t nLBox;
        std::optional<uint64_t> xlBox;
    };
    // LBox 0, and LBox 1 with XLBox 0 or 15, both below the 16-byte extended header; the loop then
    // adds LBox 2 to 7, all shorter than an 8-byte header.
    std::vector<SHeader> headers{{0, std::nullopt}, {1, 0}, {1, 15}};
    for (uint32_t n = 2; n <= 7; ++n)
        headers.push_back({n, std::nullopt});
    for (const SHeader& h : headers) {
        for (int nDepth = 0; nDepth <= 2; ++nDepth) {
            SCOPED_TRACE("LBox " + std::to_string(h.nLBox) + " depth " + std::to_string(nDepth));
            CBytes damaged;
            damaged.U32(h.nLBox).U32(MakeBoxType("asoc"));
            if (h.xlBox)
                damaged.U64(*h.xlBox);
            // A valid label follows the damaged header, so a walk that misreads the length still
            // has bytes to step into.
            damaged.Box("lbl ", CBytes().Text("after").Data());
            Bytes inner = damaged.Data();
            // Each extra depth wraps the bytes in another association that starts with a label
            // 'x', putting the damaged box nDepth levels down.
            for (int i = 0; i < nDepth; ++i)
                inner = CBytes().Box("asoc", CBytes().Box("lbl ", CBytes().Text("x").Data()).Append(inner).Data()).Data();
            // The label 'first' precedes everything at the top level and must remain the first
            // child, whatever happens afterwards.
            Bytes bytes = CBytes().Box("lbl ", CBytes().Text("first").Data()).Append(inner).Data();
            CTopLevel file;
            // The parse result is ignored; the test only requires that the walk ends and that
            // earlier children remain.
            static_cast<void>(file.Parse(bytes));
            ASSERT_FALSE(file.top.GetOtherChildren().empty());
            // dynamic_cast to a reference throws if the first child is not a label, so a wrong
            // type also fails the test.
            EXPECT_STREQ(dynamic_cast<CJP2Boxes::CLabelBox&>(*file.top.GetOtherChildren()[0]).GetLabel(), "first");
        }
    }
}

}  // namespace
