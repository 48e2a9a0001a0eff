// The version 3 box tree read from files of the shared fixture writer, which lays out every byte on
// its own: level tree, table position and every block's location must be those written.

#include <gtest/gtest.h>

#include "tests/vav/boxes/version3_test_file.h"
#include "tests/vav/support/vav_fixture_writer.h"
#include "vav/boxes/geotiff_box.h"
#include "vav/boxes/vav_header.h"
#include "view/file_info.h"

namespace QRX::test::v3 {
namespace {

namespace fx = QRX::test::vav;

// The value is built from the last byte down, so the lowest address ends up least significant. For
// example, bytes 01 02 give 0x0201.
uint64_t ReadLE(const std::vector<uint8_t>& bytes, uint64_t nAt, int nBytes)
{
    uint64_t n = 0;
    for (int i = nBytes - 1; i >= 0; --i) {
        n = n << 8 | bytes[nAt + uint64_t(i)];
    }
    return n;
}

// The fixture is a 100 × 70 image with three colour bands in 16 × 16 blocks. bPacked picks the
// table form. bExtras adds a GeoTIFF payload and four other boxes spread over three places in the
// file.
fx::V3Fixture MakeFixture(bool bPacked, bool bExtras)
{
    fx::V3Fixture fixture;
    fixture.image.nWidth = 100;
    fixture.image.nHeight = 70;
    fixture.image.nBands = 3;
    fixture.image.nColourSpace = 2;
    fixture.image.nBlockWidth = 16;
    fixture.image.nBlockHeight = 16;
    fixture.image.levels = fx::MakeLevels(100, 70, 3, 2, 5);
    fixture.bPackedTable = bPacked;
    if (bExtras) {
        fx::FixtureGeoTiff geo;
        // The value 32633 under key 3072 is what comes back as the projection "epsg:32633" below.
        // The tie point's 500000 becomes fOriginX.
        geo.keys = {{1024, 0, 1, 1}, {1025, 0, 1, 1}, {3072, 0, 1, 32633}};
        geo.tiePoints = {0, 0, 0, 500000, 6000000, 0};
        geo.pixelScale = {10, -10, 0};
        fixture.gtifPayload = fx::GeoTiffPayload(geo);
        // The association box nests a label "lb" and an XML box. FindBox below finds this inner
        // label before the trailing "end" label.
        fx::FixtureBox asoc{VAV::kBoxTypeAssociation, {}, {{VAV::kBoxTypeLabel, {'l', 'b'}, {}}, {VAV::kBoxTypeXml, {'<', '/', '>'}, {}}}};
        fixture.extraBoxes = {{fx::BoxPlace::AfterFileType, {VAV::kBoxTypeXml, {'<', 'a', '/', '>'}, {}}},
                              {fx::BoxPlace::AfterHeader, asoc},
                              {fx::BoxPlace::AfterCodestream, {0x7A7A7A7A, {1, 2, 3}, {}}},
                              {fx::BoxPlace::AfterCodestream, {VAV::kBoxTypeLabel, {'e', 'n', 'd'}, {}}}};
    }
    return fixture;
}

TEST(VavVersion3Fixtures, EveryKindGivesTheTreeAndBlockLocationsWritten)
{
    // All four combinations of table form and extra boxes must produce the tree and the positions
    // the writer recorded.
    for (bool bPacked : {false, true}) {
        for (bool bExtras : {false, true}) {
            SCOPED_TRACE(std::string(bPacked ? "packed" : "plain") + (bExtras ? " with other boxes" : ""));
            const fx::V3Fixture fixture = MakeFixture(bPacked, bExtras);
            const fx::BuiltFixture built = fx::Build(fixture);
            CInputStream stream(built.bytes);
            CTestFile file;
            ASSERT_FALSE(file.ParseAll(stream).Failed());

            const QmfLevel* pRoot = file.GetLevelTree();
            ASSERT_NE(pRoot, nullptr);
            const QmfLevel* pLevel = pRoot;
            // The listed levels are walked smallest first through pLarger. One more level follows
            // at the full 100-pixel width, and it has nothing larger.
            for (const fx::FixtureLevel& level : fixture.image.levels) {
                ASSERT_NE(pLevel, nullptr);
                EXPECT_EQ(pLevel->nLevel, level.nNumber);
                EXPECT_EQ(pLevel->nWidth, level.nWidth);
                EXPECT_EQ(pLevel->nHeight, level.nHeight);
                EXPECT_EQ(pLevel->pSteps[2], level.steps[2]);
                pLevel = pLevel->pLarger;
            }
            ASSERT_NE(pLevel, nullptr);
            EXPECT_EQ(pLevel->nWidth, 100u);
            EXPECT_EQ(pLevel->pLarger, nullptr);
            EXPECT_EQ(uint64_t(file.GetBlockTablePos()), built.nTablePos);
            EXPECT_EQ(pRoot->nDataOffset, built.nDataOffset);
            EXPECT_EQ(uint64_t(file.GetQMFBox().m_nBoxOffset), built.nCodestreamPos);
            // The parsed tree counts one block more than the writer's block list.
            ASSERT_EQ(get_qmf_tree_nr_blocks(pRoot), built.blocks.size() + 1);

            for (size_t k = 0; k < built.blocks.size(); ++k) {
                uint64_t nOffset = 0, nLength = 0;
                // A packed table is decoded through the parsed table. A plain table is read
                // straight from the file bytes.
                if (bPacked) {
                    ASSERT_NE(pRoot->pBlockTable, nullptr);
                    uint32_t nLength32 = 0;
                    nOffset = uint64_t(GetBlockTableOffset(pRoot->pBlockTable, 12, k, &nLength32));
                    nLength = nLength32;
                } else {
                    // A plain entry starts 5 bytes past the table position, after the 4-byte
                    // length and the format byte. It holds an 8-byte offset, then a 4-byte length;
                    // block 2's entry starts at pos + 29.
                    const uint64_t nEntry = uint64_t(file.GetBlockTablePos()) + 5 + 12 * k;
                    nOffset = ReadLE(built.bytes, nEntry, 8);
                    nLength = ReadLE(built.bytes, nEntry + 8, 4);
                }
                EXPECT_EQ(nOffset, built.blocks[k].nOffset) << "block " << k;
                EXPECT_EQ(nLength, built.blocks[k].bytes.size()) << "block " << k;
            }

            const QRXFileInfo* pInfo = pRoot->pFileInfo;
            ASSERT_EQ(pInfo->nBands, 3);
            EXPECT_STREQ(pInfo->pBandInfo[0].szDescription, "Red");
            EXPECT_STREQ(pInfo->pBandInfo[2].szDescription, "Blue");
            EXPECT_EQ(pInfo->eColourSpace, QRX_COLOURSPACE_RGB);

            if (bExtras) {
                // The other boxes keep file order. The GeoTIFF box is not among them, so there are
                // four.
                ASSERT_EQ(file.GetOtherBoxes().size(), 4u);
                EXPECT_EQ(file.GetOtherBoxes()[0]->m_nType, VAV::kBoxTypeXml);
                EXPECT_EQ(file.GetOtherBoxes()[1]->m_nType, VAV::kBoxTypeAssociation);
                EXPECT_EQ(file.GetOtherBoxes()[2]->m_nType, 0x7A7A7A7Au);
                EXPECT_EQ(file.GetOtherBoxes()[3]->m_nType, VAV::kBoxTypeLabel);
                auto* pInner = dynamic_cast<VAV::CVersion3Boxes::CLabelBox*>(file.FindBox(VAV::kBoxTypeLabel));
                ASSERT_NE(pInner, nullptr);
                EXPECT_EQ(pInner->GetLabel(), "lb");
                EXPECT_TRUE(file.GetGeotiffBox().m_bPresent);
                QRXFileInfo info;
                QRXFileInfoInit(&info);
                EXPECT_EQ(file.GetGeotiffBox().GetFileInfo(info), QRX_ERROR_NONE);
                EXPECT_STREQ(info.szProjection, "epsg:32633");
                EXPECT_EQ(info.fOriginX, 500000);
                QRXFileInfoFree(&info);
            } else {
                EXPECT_TRUE(file.GetOtherBoxes().empty());
                EXPECT_FALSE(file.GetGeotiffBox().m_bPresent);
            }
        }
    }
}

}  // namespace
}  // namespace QRX::test::v3

namespace QRX::test::v3 {
namespace {

// Every byte of a file with all box kinds changed, and every truncation: the walk must end with a
// result (success or an error value) and leave nothing behind that the sanitizers object to.
TEST(VavVersion3Fixtures, DamagedFilesParseToAResult)
{
    const fx::BuiltFixture built = fx::Build(MakeFixture(true, true));
    const std::vector<uint8_t>& original = built.bytes;
    // The header boxes and the boxes after the blocks; the block bytes themselves are not read here.
    auto isHeaderByte = [&](size_t i) { return i < built.nDataOffset || i >= built.nDataEnd; };
    size_t nFailures = 0;
    for (size_t i = 0; i < original.size(); ++i) {
        if (!isHeaderByte(i)) {
            continue;
        }
        // Each byte is tried at 0, 0xFF, one more (wrapping 0xFF to 0) and with its top bit
        // flipped. Only the count of failures is kept.
        for (uint8_t nValue : {uint8_t(0), uint8_t(0xFF), uint8_t(original[i] + 1), uint8_t(original[i] ^ 0x80)}) {
            std::vector<uint8_t> bytes = original;
            bytes[i] = nValue;
            CInputStream stream(bytes);
            CTestFile file;
            nFailures += file.ParseAll(stream).Failed() ? 1 : 0;
        }
    }
    for (size_t nLength = 1; nLength < original.size(); ++nLength) {
        if (!isHeaderByte(nLength)) {
            continue;
        }
        CInputStream stream(std::vector<uint8_t>(original.begin(), original.begin() + long(nLength)));
        CTestFile file;
        const bool bFailed = file.ParseAll(stream).Failed();
        // A cut inside 'vavc' leaves a box that runs past the file.
        if (nLength > built.nCodestreamPos && nLength < built.nDataEnd) {
            EXPECT_TRUE(bFailed) << "length " << nLength;
            EXPECT_EQ(file.GetLevelTree(), nullptr) << "length " << nLength;
        }
    }
    // At least one change must be caught, which shows the walk checks the bytes at all.
    EXPECT_GT(nFailures, 0u);
}

}  // namespace
}  // namespace QRX::test::v3

namespace QRX::test::v3 {
namespace {

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, const SDK::CBox& box)
{
    // The slice is a box's bytes, taken from the file at its recorded offset and length.
    return std::vector<uint8_t>(bytes.begin() + box.m_nBoxOffset, bytes.begin() + box.m_nBoxOffset + long(box.m_nBoxLength));
}

// The whole tree written again: members in their order, the other boxes just before 'vavc' (XML boxes
// left out, association boxes as bare headers, unknown boxes as bare headers, labels with their text).
TEST(VavVersion3Fixtures, TreeIsWrittenBackInTheFixedOrder)
{
    const fx::BuiltFixture built = fx::Build(MakeFixture(false, true));
    const std::vector<uint8_t>& bytes = built.bytes;
    CInputStream stream(bytes);
    CTestFile file;
    ASSERT_FALSE(file.ParseAll(stream).Failed());
    QRXFileInfoCopy(file.GetFileInfo(), file.GetLevelTree()->pFileInfo);
    // Written as a new file: the GeoTIFF box goes where the stream stands.
    file.GetGeotiffBox().m_bValid = false;

    CBytes expected;
    // The expected output is the signature, file type, header and GeoTIFF boxes, copied byte for
    // byte from the file.
    expected.Append(Slice(bytes, file.GetSignatureBox())).Append(Slice(bytes, file.GetFileTypeBox()));
    expected.Append(Slice(bytes, file.GetHeaderBox())).Append(Slice(bytes, file.GetGeotiffBox()));
    // The association box and the unknown 0x7A7A7A7A box each come out as an 8-byte header of
    // length 8.
    expected.U32(8).U32(VAV::kBoxTypeAssociation).U32(8).U32(0x7A7A7A7A);
    expected.Box(VAV::kBoxTypeLabel, CBytes().Text("end").Data());
    const SDK::CBox& vavc = file.GetQMFBox();
    // The header part of 'vavc' runs from its start to 5 bytes past the table position, covering
    // the table length and the format byte.
    const uint64_t nHeaderPart = uint64_t(file.GetBlockTablePos()) + 5 - uint64_t(vavc.m_nBoxOffset);
    // 'vavc' is written with length word 1 and the 1 << 32 placeholder length, followed by its
    // level records and table header as read.
    expected.U32(1).U32(VAV::kBoxTypeVavc).U64(uint64_t(1) << 32);
    expected.Append(std::vector<uint8_t>(bytes.begin() + vavc.m_nBoxOffset + 16, bytes.begin() + vavc.m_nBoxOffset + long(nHeaderPart)));

    COutputStream out;
    ASSERT_FALSE(file.UnParse(&file, out).Failed());
    EXPECT_EQ(out.Bytes(), expected.Data());
}

}  // namespace
}  // namespace QRX::test::v3
