// The header boxes of version 3 VAV files: signature, file type, 'vavh' children, 'vavc' with its level
// tree and block table, 'vavi', labels; their faults and what they write back.

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/memory.h"
#include "tests/vav/boxes/version3_test_file.h"
#include "vav/boxes/vav_header.h"
#include "vav/boxes/version3_boxes.h"
#include "view/file_info.h"

namespace QRX::test::v3 {
namespace {

using VAV::CVersion3Boxes;

// Parses the box's content from a stream holding just that content.
template <class TBox>
CError ParseContent(TBox& box, CTestFile& file, const std::vector<uint8_t>& content, uint32_t nType)
{
    // The content is wrapped in a box of the given type, so the header parser sees a complete box.
    // It leaves the stream at the start of the content.
    CInputStream stream(CBytes().Box(nType, content).Data());
    SDK::CBox header;
    // A header error is returned without touching the box, whose fields then keep their defaults.
    CError error = header.Parse(&file, stream);
    if (error.Failed()) {
        return error;
    }
    // The typed box takes the parsed header's type and lengths, which its own Parse uses to know
    // how much content to read.
    box.CopyHeader(header);
    return box.Parse(&file, stream);
}

TEST(VavVersion3Boxes, SignatureChecksTheSignatureButNotTheVersion)
{
    struct SCase {
        uint32_t nSignature, nVersion;
        QRXError eExpected;
    };
    // Version words 3 and 7 both pass, so only the signature word is checked. Another signature
    // word gives QRX_ERROR_FILE_INVALID and leaves the box absent.
    for (const SCase& c : {SCase{VAV::kVavSignatureWord, 3, QRX_ERROR_NONE}, SCase{VAV::kVavSignatureWord, 7, QRX_ERROR_NONE},
                           SCase{0x0D0A870A, 3, QRX_ERROR_FILE_INVALID}}) {
        CTestFile file;
        CVersion3Boxes::CSignatureBox box;
        CError error = ParseContent(box, file, CBytes().U32(c.nSignature).U32(c.nVersion).Data(), VAV::kBoxTypeSignature);
        EXPECT_EQ(error.GetCode(), c.eExpected);
        EXPECT_EQ(box.m_bPresent, c.eExpected == QRX_ERROR_NONE);
    }
}

TEST(VavVersion3Boxes, FileTypeIsPresentThroughBrandOrCompatibilityList)
{
    struct SCase {
        uint32_t nBrand;
        std::vector<uint32_t> list;
        QRXError eExpected;
        bool bPresent;
    };
    const uint32_t kOther = 0x6A703220;  // 'jp2 '
    // The content is the brand, a version word and the compatibility list. The box is present when
    // the signature word appears as the brand or in the list. An empty list is refused even though
    // the brand alone already marked the box present.
    const std::vector<SCase> cases = {
        {VAV::kBoxTypeSignature, {VAV::kBrandVav3}, QRX_ERROR_NONE, true},
        {kOther, {kOther, VAV::kBoxTypeSignature}, QRX_ERROR_NONE, true},
        {kOther, {kOther}, QRX_ERROR_NONE, false},
        {VAV::kBoxTypeSignature, {}, QRX_ERROR_FILE_INVALID, true},
    };
    for (const SCase& c : cases) {
        CBytes content;
        content.U32(c.nBrand).U32(3);
        for (uint32_t n : c.list) {
            content.U32(n);
        }
        CTestFile file;
        CVersion3Boxes::CFileTypeBox box;
        EXPECT_EQ(ParseContent(box, file, content.Data(), VAV::kBoxTypeFileType).GetCode(), c.eExpected);
        EXPECT_EQ(box.m_bPresent, c.bPresent);
        // The compatibility list is kept exactly as read in every case, including the refused one.
        EXPECT_EQ(box.m_Compatibility, c.list);
    }
}

TEST(VavVersion3Boxes, ImageHeaderVersionZeroIsAcceptedAndNotPresent)
{
    SImage image;
    // With header version 0 the box parses without error but stays absent. Its width is left at 0
    // and no fill values are recorded.
    image.nHeaderVersion = 0;
    CTestFile file;
    auto& ihdr = file.GetHeaderBox().GetImageHeader();
    ASSERT_FALSE(ParseContent(ihdr, file, ImageHeaderContent(image), VAV::kBoxTypeImageHeader).Failed());
    EXPECT_FALSE(ihdr.m_bPresent);
    EXPECT_EQ(ihdr.m_nWidth, 0u);
    EXPECT_TRUE(file.GetFillValues().empty());
}

TEST(VavVersion3Boxes, ImageHeaderIsIgnoredForOtherFileKinds)
{
    // When the test file is constructed with 2, the image header parses without error but is never
    // marked present.
    CTestFile file(2);
    auto& ihdr = file.GetHeaderBox().GetImageHeader();
    ASSERT_FALSE(ParseContent(ihdr, file, ImageHeaderContent(SImage()), VAV::kBoxTypeImageHeader).Failed());
    EXPECT_FALSE(ihdr.m_bPresent);
}

TEST(VavVersion3Boxes, FillLinesFollowTheFillValue)
{
    struct SCase {
        float fValue;
        uint8_t nSampleDepth;
        std::array<int32_t, 4> lines;
    };
    // FillLineValues turns a fill value into four line values: 255 gives {255, 0, 0, 0} and 0
    // gives all zeros. The third case shows the sample depth does not change them.
    for (const SCase& c : {SCase{255.0f, 8, {255, 0, 0, 0}}, SCase{0.0f, 8, {0, 0, 0, 0}}, SCase{255.0f, 16, {255, 0, 0, 0}}}) {
        EXPECT_EQ(CVersion3Boxes::CHeaderBox::CImageHeaderBox::FillLineValues(c.fValue), c.lines);
        SImage image;
        image.nBands = 2;
        image.nSampleDepth = c.nSampleDepth;
        // The edge value read from the image header is passed on to the file and read back through
        // GetEdgeValue.
        image.nEdgeValue = 1;
        // Band 1's fill value is the one under test. Band 0 only makes the fill values two long.
        image.fillValues = {1.0f, c.fValue};
        CTestFile file;
        auto& ihdr = file.GetHeaderBox().GetImageHeader();
        ASSERT_FALSE(ParseContent(ihdr, file, ImageHeaderContent(image), VAV::kBoxTypeImageHeader).Failed());
        EXPECT_TRUE(ihdr.m_bPresent);
        EXPECT_EQ(file.GetEdgeValue(), 1);
        ASSERT_EQ(file.GetFillValues().size(), 2u);
        EXPECT_EQ(file.GetFillValues()[1], c.fValue);
        for (uint32_t nLine = 0; nLine < 4; ++nLine) {
            // Band 1 has four fill lines. Each one is 66 cells wide with stride 0, and every cell
            // of line n holds that line's value.
            SDK::CBuffer2D* pLine = file.GetFillLine(1, nLine);
            ASSERT_NE(pLine, nullptr);
            EXPECT_EQ(pLine->GetStride(), 0);
            EXPECT_EQ(pLine->GetWidth(), 66);
            // The cell width follows the sample depth: 8-bit images store the fill lines as
            // int16_t, and 16-bit images store them as int32_t. Index 65 is the last cell.
            if (c.nSampleDepth == 8) {
                const auto* pCells = static_cast<const int16_t*>(pLine->GetData());
                EXPECT_EQ(pCells[0], c.lines[nLine]);
                EXPECT_EQ(pCells[65], c.lines[nLine]);
            } else {
                const auto* pCells = static_cast<const int32_t*>(pLine->GetData());
                EXPECT_EQ(pCells[65], c.lines[nLine]);
            }
        }
        EXPECT_EQ(file.GetFillLine(2, 0), nullptr);
        EXPECT_EQ(file.GetFillLine(0, 4), nullptr);
    }
}

TEST(VavVersion3Boxes, WholeFileBuildsTheLevelTree)
{
    SImage image;
    // Two listed levels sit below the 128-pixel image. The tree is linked smallest first through
    // pLarger and gains a top level for the full image, numbered 2, so it holds three blocks.
    image.levels = {{0, 32, 32}, {1, 64, 64}};
    CInputStream stream(BuildFile(image));
    CTestFile file;
    ASSERT_FALSE(file.ParseAll(stream).Failed());
    const QmfLevel* pRoot = file.GetLevelTree();
    ASSERT_NE(pRoot, nullptr);
    EXPECT_EQ(pRoot->nWidth, 32u);
    ASSERT_NE(pRoot->pLarger, nullptr);
    EXPECT_EQ(pRoot->pLarger->nWidth, 64u);
    const QmfLevel* pTop = pRoot->pLarger->pLarger;
    ASSERT_NE(pTop, nullptr);
    EXPECT_EQ(pTop->nWidth, 128u);
    EXPECT_EQ(pTop->nLevel, 2);
    // The top level links back through pSmaller, so the chain runs both ways.
    EXPECT_EQ(pTop->pSmaller, pRoot->pLarger);
    EXPECT_EQ(get_qmf_tree_nr_blocks(pRoot), 3u);
    EXPECT_EQ(pRoot->nBlockEntrySize, 12);
    EXPECT_EQ(pRoot->bPlainBlockTable, 1);
    // Table length field right after the level records; the first block after T - 1 table bytes.
    const int64_t nVavc = file.GetQMFBox().m_nBoxOffset;
    // The 'vavc' header is 16 bytes (length word 1, type and an 8-byte length), followed by one
    // 13-byte record per level: 16 + 26 = 42 bytes before the table.
    EXPECT_EQ(file.GetBlockTablePos(), nVavc + 16 + 2 * 13);
    // The 36 table bytes are three blocks times the 12-byte entry size.
    EXPECT_EQ(pRoot->nDataOffset, uint64_t(file.GetBlockTablePos() + 4 + 36));
    ASSERT_NE(pRoot->pFileInfo, nullptr);
    EXPECT_EQ(pRoot->pFileInfo->nWidth, 128u);
    EXPECT_EQ(pRoot->pFileInfo->nBands, 1);
    EXPECT_EQ(pRoot->pFileInfo->nFormatVersion, 3);
    EXPECT_STREQ(pRoot->pFileInfo->pBandInfo[0].szDescription, "Grayscale");
    EXPECT_EQ(pRoot->pFileInfo->eCellType, SDK::CELL_UINT8);
    EXPECT_EQ(file.GetQMFBox().GetHeaderImageLength(), uint64_t(16 + 2 * 13));
}

TEST(VavVersion3Boxes, HeaderFieldsThatCannotLinkATreeAreRefused)
{
    struct SCase {
        const char* pName;
        void (*pfnBreak)(SImage&);
    };
    // Each case breaks one field of an otherwise good image. Every one must give
    // QRX_ERROR_FILE_INVALID and leave no level tree behind. The table cases use B = 2, the
    // default image's block count: one listed level plus the full image.
    const std::vector<SCase> cases = {
        {"level as wide as the image", [](SImage& i) { i.levels = {{0, 128, 64}}; }},
        {"level as high as the image", [](SImage& i) { i.levels = {{0, 64, 128}}; }},
        {"level number out of sequence", [](SImage& i) { i.levels = {{1, 64, 64}}; }},
        {"level count 0", [](SImage& i) { i.nLevelCount = 0; i.levels.clear(); }},
        {"no bands", [](SImage& i) { i.nBands = 0; }},
        {"ihdr shorter than its fill values", [](SImage& i) { i.nIhdrContentCut = 1; }},
        {"plain table longer than 12B + 1", [](SImage& i) { i.nTableLength = 12 * 2 + 2; }},
        {"packed table of 12B + 2 bytes", [](SImage& i) { i.nTableLength = 12 * 2 + 2; i.nTableFormat = 5; }},
        {"table length 0", [](SImage& i) { i.nTableLength = 0; }},
        {"more blocks than 32-bit numbers",
         [](SImage& i) { i.nWidth = i.nHeight = 0xFFFFFFFF; i.levels = {{0, 0xFFFFFFFE, 0xFFFFFFFE}}; i.nTableLength = 1; }},
        {"packed table of more blocks than the file has bytes",
         [](SImage& i) { i.nWidth = i.nHeight = 120000; i.levels = {{0, 60000, 60000}}; i.nTableLength = 1; i.nTableFormat = 5; }},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        SImage image;
        c.pfnBreak(image);
        CInputStream stream(BuildFile(image));
        CTestFile file;
        EXPECT_EQ(file.ParseAll(stream).GetCode(), QRX_ERROR_FILE_INVALID);
        EXPECT_EQ(file.GetLevelTree(), nullptr);
    }
}

TEST(VavVersion3Boxes, PackedTableOfExactly12BPlus1BytesIsAccepted)
{
    SImage image;
    // 12 × 2 + 1 = 25 bytes is the largest table length a packed table may have. One byte more is
    // refused in the table above.
    image.nTableLength = 12 * 2 + 1;
    image.nTableFormat = 5;  // all zero: the payload is padding
    CInputStream stream(BuildFile(image));
    CTestFile file;
    ASSERT_FALSE(file.ParseAll(stream).Failed());
    const QmfLevel* pRoot = file.GetLevelTree();
    ASSERT_NE(pRoot, nullptr);
    EXPECT_EQ(pRoot->bPlainBlockTable, 0);
    ASSERT_NE(pRoot->pBlockTable, nullptr);
    // With an all-zero payload, block 1's offset reads as 0.
    EXPECT_EQ(GetBlockTableOffset(pRoot->pBlockTable, 12, 1), 0);
}

TEST(VavVersion3Boxes, BandsAreNamedFromColourSpaceAndChannels)
{
    struct SCase {
        const char* pName;
        uint8_t nColourSpace;
        uint16_t nBands;
        std::vector<uint16_t> channels;  // empty: no 'cdef'
        std::vector<std::string> names;
    };
    // Each 'cdef' entry is three numbers per band. In these cases a second number of 0 gives a
    // colour name, 1 an opacity and 2 a premultiplied opacity. The third number picks 1 Red or
    // Grayscale, 2 Green, 3 Blue, or 0 All. Without 'cdef', colour space 2 with four bands gives
    // RGB plus AllOpacity, one grey band gives Grayscale, and two grey bands are numbered.
    const std::vector<SCase> cases = {
        {"grey with whole-image opacity", 1, 2, {0, 0, 1, 1, 1, 0}, {"Grayscale", "AllOpacity"}},
        {"two grey bands without cdef", 1, 2, {}, {"Band #1", "Band #2"}},
        {"colour without cdef", 2, 4, {}, {"Red", "Green", "Blue", "AllOpacity"}},
        {"colour entries in another order", 1, 3, {0, 0, 3, 1, 0, 2, 2, 0, 1}, {"Blue", "Green", "Red"}},
        {"single grey band", 1, 1, {}, {"Grayscale"}},
        {"premultiplied and whole-image bands", 3, 3, {0, 0, 0, 1, 2, 1, 2, 2, 0},
         {"All", "GrayscaleOpacityPremultiplied", "AllOpacityPremultiplied"}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        SImage image;
        image.nColourSpace = c.nColourSpace;
        image.nBands = c.nBands;
        image.bWithChannels = !c.channels.empty();
        image.channels = c.channels;
        CInputStream stream(BuildFile(image));
        CTestFile file;
        ASSERT_FALSE(file.ParseAll(stream).Failed());
        const QRXFileInfo* pInfo = file.GetLevelTree()->pFileInfo;
        ASSERT_EQ(pInfo->nBands, c.names.size());
        for (size_t i = 0; i < c.names.size(); ++i) {
            EXPECT_STREQ(pInfo->pBandInfo[i].szDescription, c.names[i].c_str());
        }
        // Colour space 2 is reported as RGB; the other spaces pass through as their number.
        EXPECT_EQ(pInfo->eColourSpace, c.nColourSpace == 2 ? QRX_COLOURSPACE_RGB : QRXColourSpace(c.nColourSpace));
    }
}

TEST(VavVersion3Boxes, WrittenVavcHeaderHoldsPlaceholderLengthUntilSetLength)
{
    SImage image;
    // Two levels give 16 + 2 × 13 header bytes, then the 4-byte table length and the format byte,
    // so the written part is 47 bytes.
    image.levels = {{0, 32, 32}, {1, 64, 64}};
    const std::vector<uint8_t> bytes = BuildFile(image);
    CInputStream stream(bytes);
    CTestFile file;
    ASSERT_FALSE(file.ParseAll(stream).Failed());
    auto& vavc = file.GetQMFBox();
    const size_t nVavc = size_t(vavc.m_nBoxOffset);

    COutputStream out;
    ASSERT_FALSE(vavc.UnParse(&file, out).Failed());
    std::vector<uint8_t> written = out.Bytes();
    // Header, two level records, T and the format byte, as read; only XLBox differs.
    const size_t nHeaderPart = 16 + 2 * 13 + 5;
    ASSERT_EQ(written.size(), nHeaderPart);
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + 8), CBytes().U32(1).U32(VAV::kBoxTypeVavc).Data());
    // The 8-byte length holds 1 << 32 as a placeholder until SetLength replaces it.
    EXPECT_EQ(std::vector<uint8_t>(written.begin() + 8, written.begin() + 16), CBytes().U64(uint64_t(1) << 32).Data());
    EXPECT_EQ(std::vector<uint8_t>(written.begin() + 16, written.end()),
              std::vector<uint8_t>(bytes.begin() + nVavc + 16, bytes.begin() + nVavc + nHeaderPart));
    // After writing, the tree's table position is relative to the new stream: it sits right after
    // the written header part.
    EXPECT_EQ(file.GetLevelTree()->block_table_pos, nHeaderPart);

    ASSERT_TRUE(out.Seek(0, 2));
    // SetLength patches the 8-byte length at the box start and returns the stream to where it
    // stood before, so appending can continue.
    ASSERT_FALSE(vavc.SetLength(1000, out).Failed());
    EXPECT_EQ(out.Tell(), int64_t(nHeaderPart));
    written = out.Bytes();
    EXPECT_EQ(std::vector<uint8_t>(written.begin() + 8, written.begin() + 16), CBytes().U64(1000).Data());
}

TEST(VavVersion3Boxes, HeaderBoxesWriteBackWhatTheyRead)
{
    SImage image;
    image.nBands = 2;
    image.bWithChannels = true;
    image.channels = {0, 0, 1, 1, 1, 0};
    image.fillValues = {3.5f, 255.0f};
    image.nEdgeValue = 1;
    const std::vector<uint8_t> bytes = BuildFile(image);
    CInputStream stream(bytes);
    CTestFile file;
    ASSERT_FALSE(file.ParseAll(stream).Failed());
    // The tree's file info is copied into the file's own info before any box is written back.
    QRXFileInfoCopy(file.GetFileInfo(), file.GetLevelTree()->pFileInfo);

    std::vector<SDK::CBox*> boxes = {&file.GetSignatureBox(), &file.GetFileTypeBox(), &file.GetHeaderBox()};
    for (SDK::CBox* pBox : boxes) {
        COutputStream out;
        // UpdateLength runs before each UnParse. Each box's output must then match the bytes at
        // its original offset, over the written length.
        pBox->UpdateLength();
        ASSERT_FALSE(pBox->UnParse(&file, out).Failed());
        const std::vector<uint8_t> expected(bytes.begin() + pBox->m_nBoxOffset,
                                            bytes.begin() + pBox->m_nBoxOffset + int64_t(out.Bytes().size()));
        EXPECT_EQ(out.Bytes(), expected) << "box at " << pBox->m_nBoxOffset;
    }
}

TEST(VavVersion3Boxes, IntellectualPropertyBoxIsSkippedAndWrittenBare)
{
    SImage image;
    // The 'vavi' content is 37 bytes of filler. It is skipped on reading, but its data length is
    // kept.
    image.boxesAfterCodestream = {CBytes().Box(VAV::kBoxTypeIntellectualProperty, std::vector<uint8_t>(37, 9)).Data()};
    CInputStream stream(BuildFile(image));
    CTestFile file;
    ASSERT_FALSE(file.ParseAll(stream).Failed());
    auto& vavi = file.GetIntellectualPropertyBox();
    EXPECT_TRUE(vavi.m_bPresent);
    EXPECT_EQ(vavi.m_nDataLength, 37);
    COutputStream out;
    vavi.UpdateLength();
    ASSERT_FALSE(vavi.UnParse(&file, out).Failed());
    // Written back, the box is only the 8-byte header: length 8 and type, with none of the 37
    // bytes.
    EXPECT_EQ(out.Bytes(), CBytes().U32(8).U32(VAV::kBoxTypeIntellectualProperty).Data());
}

TEST(VavVersion3Boxes, LabelIsReadOnlyWhenItFitsTheStream)
{
    CTestFile file;
    CVersion3Boxes::CLabelBox label;
    ASSERT_FALSE(ParseContent(label, file, CBytes().Text("hello").Data(), VAV::kBoxTypeLabel).Failed());
    EXPECT_TRUE(label.m_bPresent);
    EXPECT_EQ(label.GetLabel(), "hello");
    COutputStream out;
    ASSERT_FALSE(label.UnParse(&file, out).Failed());
    EXPECT_EQ(out.Bytes(), CBytes().Box(VAV::kBoxTypeLabel, CBytes().Text("hello").Data()).Data());

    // A data length beyond the stream: no text, not present.
    CVersion3Boxes::CLabelBox broken;
    CInputStream stream(CBytes().Text("abc").Data());
    // The data length claims 4 bytes while the stream holds 3. Parsing still succeeds, but the box
    // stays absent and the label stays empty.
    broken.m_nDataLength = 4;
    ASSERT_FALSE(broken.Parse(&file, stream).Failed());
    EXPECT_FALSE(broken.m_bPresent);
    EXPECT_TRUE(broken.GetLabel().empty());
}

TEST(VavVersion3Boxes, WriteHeaderImageReportsAFailedWrite)
{
    SImage image;
    CInputStream stream(BuildFile(image));
    CTestFile file;
    ASSERT_FALSE(file.ParseAll(stream).Failed());
    auto& vavc = file.GetQMFBox();
    const uint64_t nLength = vavc.GetHeaderImageLength();
    // The default image has one level record, so the header image is the 16-byte box header plus
    // 13 bytes.
    ASSERT_EQ(nLength, 16u + 13u);

    COutputStream good;
    ASSERT_FALSE(vavc.WriteHeaderImage(&file, good).Failed());
    const std::vector<uint8_t> written = good.Bytes();
    ASSERT_EQ(written.size(), nLength);
    // Unlike UnParse, WriteHeaderImage writes the real length in place of the placeholder.
    EXPECT_EQ(std::vector<uint8_t>(written.begin() + 8, written.begin() + 16), CBytes().U64(nLength).Data());

    CFailingStream bad;
    bad.m_bFail = true;
    // A stream that fails every write turns into QRX_ERROR_FILE_READ_WRITE.
    EXPECT_EQ(vavc.WriteHeaderImage(&file, bad).GetCode(), QRX_ERROR_FILE_READ_WRITE);
}

TEST(VavVersion3Boxes, VavcOfAnotherFileKindIsRefused)
{
    CTestFile file(2);
    COutputStream out;
    // For a file constructed with 2, 'vavc' refuses both writing and reading with
    // QRX_ERROR_FILE_READ_WRITE. The bits-per-component box reports
    // QRX_ERROR_UNSUPPORTED_FILE_TYPE instead.
    EXPECT_EQ(file.GetQMFBox().UnParse(&file, out).GetCode(), QRX_ERROR_FILE_READ_WRITE);
    CInputStream in(CBytes().U64(0).Data());
    EXPECT_EQ(file.GetQMFBox().Parse(&file, in).GetCode(), QRX_ERROR_FILE_READ_WRITE);
    EXPECT_EQ(file.GetHeaderBox().GetBitsPerComponent().Parse(&file, in).GetCode(), QRX_ERROR_UNSUPPORTED_FILE_TYPE);
}

}  // namespace
}  // namespace QRX::test::v3
