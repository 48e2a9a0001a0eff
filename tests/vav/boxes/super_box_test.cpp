// The version 3 super box: walking children, keeping unknown boxes, writing order, and the truncated
// and short boxes that must end the walk.

#include <gtest/gtest.h>

#include "tests/vav/boxes/version3_test_file.h"
#include "vav/boxes/super_box.h"
#include "vav/boxes/version3_boxes.h"

namespace QRX::test::v3 {
namespace {

using VAV::CVersion3Boxes;
constexpr uint32_t kUnknownType = 0x7A7A7A7A;  // 'zzzz'

// A member box without content of its own.
class CEmptyBox : public SDK::CBox {
public:
    explicit CEmptyBox(uint32_t nType) : SDK::CBox(nType) {}
    // Marks the box present and consumes nothing. The test payloads give these boxes empty
    // contents, so there is nothing to read.
    CError Parse(SDK::CFileBase*, CIOStream&) override
    {
        m_bPresent = true;
        return CError();
    }
};

// An XML box whose content is the text alone, so its data length equals the text's length.
std::vector<uint8_t> XmlBox(const std::string& text)
{
    return CBytes().Box(VAV::kBoxTypeXml, CBytes().Text(text).Data()).Data();
}

TEST(VavSuperBox, TwoXmlBoxesAreKeptInFileOrderAndFoundOneAfterTheOther)
{
    SImage image;
    image.boxesBeforeCodestream = {XmlBox("<a/>"), XmlBox("<bb/>")};
    const std::vector<uint8_t> bytes = BuildFile(image);
    CInputStream stream(bytes);
    CTestFile file;
    ASSERT_FALSE(file.ParseAll(stream).Failed());

    // Both XML boxes land among the other boxes in file order. The data lengths 4 and 5 are the
    // character counts of "<a/>" and "<bb/>", without the 8-byte header.
    ASSERT_EQ(file.GetOtherBoxes().size(), 2u);
    SDK::CBox* pFirst = file.FindBox(VAV::kBoxTypeXml);
    ASSERT_EQ(pFirst, file.GetOtherBoxes()[0]);
    EXPECT_EQ(pFirst->m_nDataLength, 4);
    // Passing the previous match makes FindBox continue after it. After the last match it gives
    // null.
    SDK::CBox* pSecond = file.FindBox(VAV::kBoxTypeXml, pFirst);
    ASSERT_EQ(pSecond, file.GetOtherBoxes()[1]);
    EXPECT_EQ(pSecond->m_nDataLength, 5);
    EXPECT_EQ(file.FindBox(VAV::kBoxTypeXml, pSecond), nullptr);
    // Nested boxes are found too: 'ihdr' lies inside 'vavh'.
    EXPECT_EQ(file.FindBox(VAV::kBoxTypeImageHeader), &file.GetHeaderBox().GetImageHeader());
}

TEST(VavSuperBox, SecondBoxOfAKnownTypeBecomesAnOtherBox)
{
    SImage image;
    // A file-type box of 8 header bytes and 12 content bytes, 20 in all. The file keeps the first
    // file-type box, whose brand stays the signature, and holds this one as an other box.
    const std::vector<uint8_t> secondFileType =
        CBytes().Box(VAV::kBoxTypeFileType, CBytes().U32(0x41414141).U32(3).U32(0x42424242).Data()).Data();
    image.boxesBeforeCodestream = {secondFileType};
    CInputStream stream(BuildFile(image));
    CTestFile file;
    ASSERT_FALSE(file.ParseAll(stream).Failed());
    EXPECT_EQ(file.GetFileTypeBox().m_nBrand, VAV::kBoxTypeSignature);
    ASSERT_EQ(file.GetOtherBoxes().size(), 1u);
    EXPECT_EQ(file.GetOtherBoxes()[0]->m_nType, VAV::kBoxTypeFileType);
    EXPECT_EQ(file.GetOtherBoxes()[0]->m_nBoxLength, 20u);
}

TEST(VavSuperBox, EmptySuperBoxWritesItsHeaderAlone)
{
    CTestFile file;
    CVersion3Boxes::CAssociationBox box;
    box.m_bPresent = true;
    // With no members the length is the 8-byte header alone.
    box.UpdateLength();
    EXPECT_EQ(box.m_nBoxLength, 8u);
    COutputStream out;
    ASSERT_FALSE(box.UnParse(&file, out).Failed());
    EXPECT_EQ(out.Bytes(), CBytes().U32(8).U32(VAV::kBoxTypeAssociation).Data());
}

TEST(VavSuperBox, UnknownBoxIsWrittenBackEmptyJustBeforeVavc)
{
    // A super box that writes its own header, with three members; the unknown box read into it goes
    // right before 'vavc' whatever its place was.
    CTestFile file;
    VAV::CSuperBox parent;
    parent.m_nType = 0x70617265;  // 'pare'
    CEmptyBox first(0x66697273);  // 'firs'
    CEmptyBox codestream(VAV::kBoxTypeVavc);
    CEmptyBox last(0x6C617374);   // 'last'
    // Members are written in the order given here. CEmptyBox::Parse marks each one present as the
    // walk reaches it.
    parent.SetBoxes({&first, &codestream, &last});

    CBytes payload;
    payload.Box(kUnknownType, CBytes().U32(1).U32(2).U32(3).Data());
    payload.Box(0x66697273, {});
    payload.Box(VAV::kBoxTypeVavc, {});
    payload.Box(0x6C617374, {});
    CInputStream in(payload.Data());
    // The walk is bounded by the data length: the unknown box of 8 + 12 = 20 bytes and three empty
    // boxes of 8.
    parent.m_nDataLength = int64_t(payload.Size());
    ASSERT_FALSE(parent.Parse(&file, in).Failed());
    ASSERT_EQ(parent.GetOtherBoxes().size(), 1u);

    COutputStream out;
    ASSERT_FALSE(parent.UnParse(&file, out).Failed());
    CBytes expected;
    // 40 is the parent's 8-byte header plus four 8-byte boxes, the unknown one included with its
    // 12 content bytes gone.
    expected.U32(8 + 4 * 8).U32(0x70617265);
    expected.Box(0x66697273, {}).Box(kUnknownType, {}).Box(VAV::kBoxTypeVavc, {}).Box(0x6C617374, {});
    EXPECT_EQ(out.Bytes(), expected.Data());
}

TEST(VavSuperBox, XmlBoxIsNeverWrittenBack)
{
    CTestFile file;
    VAV::CSuperBox parent;
    parent.m_nType = 0x70617265;
    CEmptyBox codestream(VAV::kBoxTypeVavc);
    parent.SetBoxes({&codestream});
    const std::vector<uint8_t> payload = XmlBox("<x/>");
    CInputStream in(payload);
    parent.m_nDataLength = int64_t(payload.size());
    ASSERT_FALSE(parent.Parse(&file, in).Failed());
    ASSERT_EQ(parent.GetOtherBoxes().size(), 1u);
    // The XML box is read and kept but marked not present, and UnParse writes nothing for it.
    EXPECT_FALSE(parent.GetOtherBoxes()[0]->m_bPresent);
    // The payload holds no 'vavc', so the member is marked present here for it to be written.
    codestream.m_bPresent = true;
    COutputStream out;
    ASSERT_FALSE(parent.UnParse(&file, out).Failed());
    // 16 is the parent header plus an empty 'vavc', with nothing for the XML box.
    EXPECT_EQ(out.Bytes(), CBytes().U32(16).U32(0x70617265).Box(VAV::kBoxTypeVavc, {}).Data());
}

// Children that reach past their parent or are shorter than their own header: the walk must stop with
// 48 "File is corrupted due to truncated box data" and never loop.
TEST(VavSuperBox, TruncatedAndShortChildrenEndTheWalk)
{
    struct SCase {
        const char* pName;
        std::vector<uint8_t> payload;
    };
    // The first case has a valid 8-byte child followed by one claiming 40 bytes with only 16 left.
    // The others give an LBox below the 8-byte header, or an XLBox below the 16 bytes of the long
    // header.
    const std::vector<SCase> cases = {
        {"runs past the parent", CBytes().U32(8).U32(kUnknownType).U32(40).U32(kUnknownType).U64(0).Data()},
        {"LBox 1 with XLBox 0", CBytes().U32(1).U32(kUnknownType).U64(0).U64(0).Data()},
        {"LBox 1 with XLBox 15", CBytes().U32(1).U32(kUnknownType).U64(15).U64(0).Data()},
        {"LBox 2", CBytes().U32(2).U32(kUnknownType).U64(0).Data()},
        {"LBox 7", CBytes().U32(7).U32(kUnknownType).U64(0).Data()},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        CTestFile file;
        VAV::CSuperBox parent;
        // The parent ends before the stream does, so that the child's own header read accepts it.
        std::vector<uint8_t> bytes = CBytes().U32(0).U32(0).Append(c.payload).U64(0).U64(0).U64(0).U64(0).Data();
        CInputStream in(bytes);
        ASSERT_TRUE(in.Seek(8, 0));
        parent.m_nDataLength = int64_t(c.payload.size());
        CError error = parent.Parse(&file, in);
        EXPECT_EQ(error.GetCode(), QRX_ERROR_FILE_READ_WRITE);
        EXPECT_STREQ(error.GetMessage().ToUtf8(), "File is corrupted due to truncated box data");
        // A failed walk leaves the parent not present.
        EXPECT_FALSE(parent.m_bPresent);
    }
}

TEST(VavSuperBox, SuperBoxOfDataLengthZeroIsPresent)
{
    CTestFile file;
    CVersion3Boxes::CAssociationBox box;
    // Eight bytes follow, but a data length of 0 means none of them is read as a child.
    CInputStream in(CBytes().U64(0).Data());
    box.m_nDataLength = 0;
    ASSERT_FALSE(box.Parse(&file, in).Failed());
    EXPECT_TRUE(box.m_bPresent);
    EXPECT_TRUE(box.GetOtherBoxes().empty());
}

TEST(VavSuperBox, AssociationBoxHoldsItsChildrenAndLabels)
{
    CBytes asoc;
    // A label and an XML box nested in an association box after the codestream. FindBox reaches
    // both through the nesting.
    asoc.Box(VAV::kBoxTypeLabel, CBytes().Text("name").Data());
    asoc.Append(XmlBox("<y/>"));
    SImage image;
    image.boxesAfterCodestream = {CBytes().Box(VAV::kBoxTypeAssociation, asoc.Data()).Data()};
    CInputStream stream(BuildFile(image));
    CTestFile file;
    ASSERT_FALSE(file.ParseAll(stream).Failed());
    // The dynamic_cast checks that the box found is a CLabelBox, so its text can be asked for.
    auto* pLabel = dynamic_cast<CVersion3Boxes::CLabelBox*>(file.FindBox(VAV::kBoxTypeLabel));
    ASSERT_NE(pLabel, nullptr);
    EXPECT_EQ(pLabel->GetLabel(), "name");
    EXPECT_TRUE(pLabel->m_bPresent);
    EXPECT_NE(file.FindBox(VAV::kBoxTypeXml), nullptr);
}

}  // namespace
}  // namespace QRX::test::v3
