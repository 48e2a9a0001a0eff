// The rules of the marker segments beyond their layout: what is accepted and refused, the fields that
// are widened or derived on reading, and where the stream stands afterwards.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jpc/codestream/code_stream.h"
#include "runtime/memory_stream.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/jpc/support/marker_bytes.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

// A SIZ segment of one 8-bit component over a 64 x 64 image in one tile; the fields are patched per case.
struct SizFields {
    // Defaults that pass every check; each case changes only the fields it tests.
    uint16_t nRsiz = 0;
    uint32_t nXsiz = 64, nYsiz = 64, nXOsiz = 0, nYOsiz = 0, nXTsiz = 64, nYTsiz = 64, nXTOsiz = 0, nYTOsiz = 0;
    uint16_t nCsiz = 1;
    uint8_t nXRsiz = 1, nYRsiz = 1;
};

std::vector<uint8_t> SizBytes(const SizFields& f)
{
    CSegmentBytes bytes;
    // Lsiz is 38 + 3 x Csiz: 2 for Lsiz, 2 for Rsiz, eight 4-byte fields, 2 for Csiz, then 3 bytes
    // per component. With Csiz 0 this gives 38 and no component bytes.
    bytes.U16(0xFF51).U16(38 + 3 * f.nCsiz).U16(f.nRsiz).U32(f.nXsiz).U32(f.nYsiz).U32(f.nXOsiz).U32(f.nYOsiz)
        .U32(f.nXTsiz).U32(f.nYTsiz).U32(f.nXTOsiz).U32(f.nYTOsiz).U16(f.nCsiz);
    for (uint16_t i = 0; i < f.nCsiz; ++i)
        bytes.U8(7).U8(f.nXRsiz).U8(f.nYRsiz);
    return bytes.Get();
}

struct SizCase {
    const char* pName;
    SizFields fields;
    QRXError eExpected;
};

TEST(SizMarker, AcceptsAndRefusesByTheStandardsRules)
{
    auto with = [](auto change) {
        SizFields f;
        change(f);
        return f;
    };
    // The rows split the refusals into two codes. A bad Rsiz, a tile origin outside XTOsiz <=
    // XOsiz < XTOsiz + XTsiz, or a zero tile size gives FILE_OPEN_ERROR. Zero sub-sampling, Csiz
    // 0, an empty image or too many tiles gives FILE_READ_WRITE. Rsiz 4 passes while 5 and the
    // single bits 14 and 15 do not.
    const SizCase cases[] = {
        {"plain", SizFields{}, QRX_ERROR_NONE},
        {"Rsiz 4", with([](SizFields& f) { f.nRsiz = 4; }), QRX_ERROR_NONE},
        {"Rsiz 5", with([](SizFields& f) { f.nRsiz = 5; }), QRX_ERROR_FILE_OPEN_ERROR},
        {"Rsiz bit 14 (HT)", with([](SizFields& f) { f.nRsiz = 0x4000; }), QRX_ERROR_FILE_OPEN_ERROR},
        {"Rsiz bit 15", with([](SizFields& f) { f.nRsiz = 0x8000; }), QRX_ERROR_FILE_OPEN_ERROR},
        {"XOsiz equal to XTOsiz", with([](SizFields& f) { f.nXOsiz = f.nXTOsiz = 5; f.nXsiz = 70; }), QRX_ERROR_NONE},
        {"XOsiz at XTOsiz + XTsiz",
         with([](SizFields& f) { f.nXOsiz = 64; f.nXsiz = 100; }), QRX_ERROR_FILE_OPEN_ERROR},
        {"YOsiz below YTOsiz", with([](SizFields& f) { f.nYTOsiz = 3; f.nYOsiz = 2; }), QRX_ERROR_FILE_OPEN_ERROR},
        {"XTsiz 0", with([](SizFields& f) { f.nXTsiz = 0; f.nXOsiz = 0; f.nXTOsiz = 0; }), QRX_ERROR_FILE_OPEN_ERROR},
        {"YTsiz 0 with the origin check passing", with([](SizFields& f) { f.nYTsiz = 0; f.nYTOsiz = 0; f.nYOsiz = 0; }),
         QRX_ERROR_FILE_OPEN_ERROR},
        {"XRsiz 0", with([](SizFields& f) { f.nXRsiz = 0; }), QRX_ERROR_FILE_READ_WRITE},
        {"YRsiz 0", with([](SizFields& f) { f.nYRsiz = 0; }), QRX_ERROR_FILE_READ_WRITE},
        {"Csiz 0", with([](SizFields& f) { f.nCsiz = 0; }), QRX_ERROR_FILE_READ_WRITE},
        {"Xsiz equal to XOsiz", with([](SizFields& f) { f.nXsiz = 0; }), QRX_ERROR_FILE_READ_WRITE},
        {"Ysiz below YOsiz", with([](SizFields& f) { f.nYOsiz = 10; f.nYTsiz = 64; f.nYsiz = 5; }),
         QRX_ERROR_FILE_READ_WRITE},
        {"65535 tiles", with([](SizFields& f) { f.nXsiz = 65535; f.nYsiz = 1; f.nXTsiz = 1; f.nYTsiz = 1; }),
         QRX_ERROR_NONE},
        {"65536 tiles", with([](SizFields& f) { f.nXsiz = 65536; f.nYsiz = 1; f.nXTsiz = 1; f.nYTsiz = 1; }),
         QRX_ERROR_FILE_READ_WRITE},
    };
    for (const SizCase& row : cases) {
        SCOPED_TRACE(row.pName);
        CCodeStreamFile codeStream;
        CSIZMarker siz;
        CError error = ParseSegment(codeStream, SizBytes(row.fields), siz);
        EXPECT_EQ(error.GetCode(), row.eExpected);
        // m_bHave is set even when the segment is refused, while m_bValid follows success.
        EXPECT_TRUE(siz.m_bHave);
        EXPECT_EQ(siz.m_bValid, row.eExpected == QRX_ERROR_NONE);
    }
}

// Inside the segment alone, Lsiz follows the 2-byte SIZ code at offset 2, and the refusal comes
// before any component is read.
TEST(SizMarker, UnsupportedCapabilitiesNameTheOffsetOfLsiz)
{
    SizFields fields;
    fields.nRsiz = 5;
    CCodeStreamFile codeStream;
    CSIZMarker siz;
    CError error = ParseSegment(codeStream, SizBytes(fields), siz);
    EXPECT_EQ(error.GetCode(), QRX_ERROR_FILE_OPEN_ERROR);
    const std::string message = error.GetMessage().ToUtf8();
    EXPECT_NE(message.find("detected at offset 2."), std::string::npos) << message;
    EXPECT_TRUE(siz.m_vComponents.empty());
}

// The segment is built by hand here, so the getters meet values the parser refuses.
TEST(SizMarker, GeometryOfDegenerateValuesBuiltInTheTest)
{
    CSIZMarker siz;
    siz.m_nXsiz = 100;
    siz.m_nYsiz = 50;
    siz.m_nXTsiz = 0;
    siz.m_nYTsiz = 16;
    siz.m_nYTOsiz = 0;
    siz.m_vComponents.resize(2);
    siz.m_vComponents[1].m_nXRsiz = 0;
    // A zero XTsiz gives 2147483647 instead of a division by zero; the rows are ceil(50 / 16) = 4.
    EXPECT_EQ(siz.GetNumXTiles(), 2147483647);
    EXPECT_EQ(siz.GetNumYTiles(), 4);
    // XRsiz 0 on component 1 likewise gives 2147483647 for both edges, so its width is 0.
    EXPECT_EQ(siz.GetComponentX0(1), 2147483647);
    EXPECT_EQ(siz.GetComponentX1(1), 2147483647);
    EXPECT_EQ(siz.GetComponentWidth(1), 0);
    // Xsiz smaller than XTOsiz: one tile across.
    siz.m_nXTsiz = 10;
    siz.m_nXTOsiz = 200;
    EXPECT_EQ(siz.GetNumXTiles(), 1);
    siz.m_nXTOsiz = 0;
    // With XTOsiz 0 and XTsiz 10, 100 columns give 10 tiles. Index 23 = 3 + 2 x 10, and GetTileX
    // and GetTileY undo it with 23 % 10 and 23 / 10.
    EXPECT_EQ(siz.GetNumXTiles(), 10);
    EXPECT_EQ(siz.GetTileIndex(3, 2), 23);
    EXPECT_EQ(siz.GetTileX(23), 3);
    EXPECT_EQ(siz.GetTileY(23), 2);
    siz.m_vComponents[0].m_nXRsiz = 3;
    siz.m_nXOsiz = 7;
    // The component edges round up: ceil(7 / 3) = 3 and ceil(100 / 3) = 34.
    EXPECT_EQ(siz.GetComponentX0(0), 3);
    EXPECT_EQ(siz.GetComponentX1(0), 34);
}

TEST(ComponentDepth, SignedAndVaryingBytesReadAndWriteBack)
{
    CCodeStreamFile codeStream;
    struct DepthCase {
        uint8_t nByte;
        uint8_t nDepth;
        bool bSigned;
    };
    // The top bit is the sign and the low seven bits hold the depth less one, so 0x87 is signed 8
    // and 0x7F is 128. 0xFF is the one byte read as an unsigned depth of 255. Each byte is written
    // back unchanged.
    for (const DepthCase& row : {DepthCase{0x87, 8, true}, DepthCase{0xFF, 255, false}, DepthCase{0x00, 1, false},
                                 DepthCase{0x7F, 128, false}}) {
        CComponentDepthType depth;
        CBytesStream stream({row.nByte});
        ASSERT_FALSE(depth.Parse(&codeStream, stream).Failed());
        EXPECT_EQ(depth.m_nDepth, row.nDepth);
        EXPECT_EQ(depth.m_bSigned, row.bSigned);
        CMemoryIOStream out;
        ASSERT_FALSE(depth.UnParse(&codeStream, out).Failed());
        ASSERT_EQ(out.GetLength(), 1u);
        EXPECT_EQ(out.GetData()[0], row.nByte);
    }
    // Depths with no byte of their own are refused with INVALID_PARAMETER before anything is
    // written.
    for (uint8_t nDepth : {0, 129, 254}) {
        CComponentDepthType depth;
        depth.m_nDepth = nDepth;
        CMemoryIOStream out;
        EXPECT_EQ(depth.UnParse(&codeStream, out).GetCode(), QRX_ERROR_INVALID_PARAMETER) << int(nDepth);
        EXPECT_EQ(out.GetLength(), 0u);
    }
}

TEST(CodingStyle, CodeBlockExponentsAndTransform)
{
    struct Case {
        uint8_t nWidth, nHeight, nTransform;
        QRXError eExpected;
    };
    // The rows accept code-block bytes whose sum is at most 8 and refuse 9 or more, as well as a
    // transform byte of 2.
    const Case cases[] = {
        {4, 4, 0, QRX_ERROR_NONE},           {8, 0, 1, QRX_ERROR_NONE},
        {8, 1, 0, QRX_ERROR_FILE_READ_WRITE}, {9, 0, 0, QRX_ERROR_FILE_READ_WRITE},
        {0, 9, 0, QRX_ERROR_FILE_READ_WRITE}, {254, 0, 0, QRX_ERROR_FILE_READ_WRITE},
        {2, 2, 2, QRX_ERROR_FILE_READ_WRITE},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(testing::Message() << int(row.nWidth) << "x" << int(row.nHeight) << " t" << int(row.nTransform));
        CCodeStreamFile codeStream;
        CCODMarker cod;
        CError error = ParseSegment(
            codeStream,
            CSegmentBytes().U16(0xFF52).U16(12).U8(0).U8(0).U16(1).U8(0).U8(0).U8(row.nWidth).U8(row.nHeight).U8(0)
                .U8(row.nTransform).Get(),
            cod);
        EXPECT_EQ(error.GetCode(), row.eExpected);
        EXPECT_EQ(cod.m_bValid, row.eExpected == QRX_ERROR_NONE);
    }
}

TEST(CodingStyle, PrecinctListFollowsScodBitZeroAndOrderIsChecked)
{
    CCodeStreamFile codeStream;
    CCODMarker without;
    // Scod 0xFE has bit 0 clear, so no precinct bytes are read even though the levels byte is 5.
    ASSERT_FALSE(ParseSegment(codeStream,
                              CSegmentBytes().U16(0xFF52).U16(12).U8(0xFE).U8(0).U16(1).U8(7).U8(5).U8(4).U8(4).U8(0)
                                  .U8(0).Get(),
                              without)
                     .Failed());
    EXPECT_TRUE(without.m_CodingStyle.m_vPrecinctSizes.empty());
    EXPECT_EQ(without.m_nScod, 0x06);  // the reserved bits are dropped
    // The MCT byte here is 7, and any non-zero value sets m_bMCT.
    EXPECT_TRUE(without.m_bMCT);

    CCODMarker with;
    // Scod bit 0 with 5 levels reads 5 + 1 = 6 precinct bytes, which is why Lcod grows from 12 to
    // 18.
    ASSERT_FALSE(ParseSegment(codeStream,
                              CSegmentBytes().U16(0xFF52).U16(18).U8(1).U8(0).U16(1).U8(0).U8(5).U8(4).U8(4).U8(0)
                                  .U8(0).Bytes({1, 2, 3, 4, 5, 6}).Get(),
                              with)
                     .Failed());
    EXPECT_EQ(with.m_CodingStyle.m_vPrecinctSizes, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));

    CCODMarker badOrder;
    // Progression order 5 is refused.
    EXPECT_EQ(ParseSegment(codeStream,
                           CSegmentBytes().U16(0xFF52).U16(12).U8(0).U8(5).U16(1).U8(0).U8(5).U8(4).U8(4).U8(0).U8(0)
                               .Get(),
                           badOrder)
                  .GetCode(),
              QRX_ERROR_FILE_READ_WRITE);
}

TEST(CodingStyle, CopiesBetweenCodAndCoc)
{
    CCODMarker cod;
    cod.m_nOffset = 40;
    cod.m_nScod = CCODMarker::SCOD_SOP | CCODMarker::SCOD_EPH;
    cod.m_nLayers = 3;
    cod.m_bValid = true;
    CCOCMarker coc;
    coc.m_nOffset = 70;
    coc.m_bScoc = true;
    coc.m_CodingStyle.m_nLevels = 2;
    coc.m_CodingStyle.m_vPrecinctSizes = {0x11, 0x22, 0x33};
    // Assigning a COC to a COD takes the COC's offset and coding style, turns Scoc into the
    // precinct bit and keeps the COD's own SOP, EPH, layers, validity and marker code.
    cod = coc;
    EXPECT_EQ(cod.m_nOffset, 70u);
    EXPECT_EQ(cod.m_nScod, CCODMarker::SCOD_PRECINCTS | CCODMarker::SCOD_SOP | CCODMarker::SCOD_EPH);
    EXPECT_EQ(cod.m_nLayers, 3);
    EXPECT_TRUE(cod.m_bValid);
    EXPECT_EQ(cod.m_nCode, MARKER_COD);
    EXPECT_EQ(cod.m_CodingStyle.m_vPrecinctSizes.size(), 3u);

    // The COC built from a COD keeps the code it had as 0, not the COD's, and reads the precinct
    // bit back as m_bScoc.
    CCOCMarker fromCod(cod);
    EXPECT_EQ(fromCod.m_nCode, 0u);
    EXPECT_TRUE(fromCod.m_bScoc);
    EXPECT_EQ(fromCod.m_nOffset, 70u);
}

TEST(Quantisation, StepCountsFollowTheSegmentLength)
{
    CCodeStreamFile codeStream;
    CQCDMarker reversible;
    ASSERT_FALSE(ParseSegment(codeStream, CSegmentBytes().U16(0xFF5C).U16(4).U8(0x00).U8(0x48).Get(), reversible).Failed());
    ASSERT_EQ(reversible.m_vStepSizes.size(), 1u);
    // With style 0 the byte 0x48 shifted right by three gives 9, kept in m_nMantissa.
    EXPECT_EQ(reversible.m_vStepSizes[0].m_nMantissa, 9);

    // Style 2 with Lqcd 8 holds two entries; the fifth byte stays unread.
    CQCDMarker expounded;
    // Sqcd 0x42 gives 0x42 >> 5 = 2 guard bits and style 2. Lqcd 8 leaves 8 - 3 = 5 bytes, so 5 /
    // 2 = 2 entries are read and the stream stops at 2 + 2 + 1 + 4 = 9.
    CBytesStream stream(CSegmentBytes().U16(0xFF5C).U16(8).U8(0x42).U16(0x0801).U16(0x1002).U8(0xEE).Get());
    ASSERT_FALSE(ParseSegment(codeStream, stream, expounded).Failed());
    ASSERT_EQ(expounded.m_vStepSizes.size(), 2u);
    EXPECT_EQ(expounded.m_nGuardBits, 2);
    // Entry 0x1002 splits as 0x1002 >> 11 = 2 and 0x1002 & 0x7FF = 2.
    EXPECT_EQ(expounded.m_vStepSizes[1].m_nExponent, 2);
    EXPECT_EQ(expounded.m_vStepSizes[1].m_nMantissa, 2);
    EXPECT_EQ(stream.Tell(), 9);

    // Style 3 is refused.
    CQCDMarker badStyle;
    EXPECT_EQ(ParseSegment(codeStream, CSegmentBytes().U16(0xFF5C).U16(4).U8(0x03).U8(0).Get(), badStyle).GetCode(),
              QRX_ERROR_FILE_READ_WRITE);
    EXPECT_EQ(reversible.GetMemorySize(), 44u);
}

TEST(Quantisation, WritingExpoundedStepsWritesOnePerSubBand)
{
    CCodeStreamFile codeStream;
    // Two levels mean 3 x 2 + 1 = 7 sub-bands, and seven 2-byte entries are written whatever
    // m_nLength says.
    codeStream.m_COD.m_CodingStyle.m_nLevels = 2;
    CQCDMarker qcd;
    qcd.m_nLength = 17;
    qcd.m_eStyle = QUANTIZATION_SCALAR_EXPOUNDED;
    for (uint16_t b = 0; b < 7; ++b)
        qcd.m_vStepSizes.push_back({static_cast<uint16_t>(100 + b), static_cast<uint8_t>(b)});
    const std::vector<uint8_t> bytes = UnParseSegment(codeStream, qcd);
    ASSERT_EQ(bytes.size(), 2u + 2 + 1 + 14);
    for (uint32_t b = 0; b < 7; ++b)
        EXPECT_EQ(uint32_t{bytes[5 + 2 * b]} << 8 | bytes[6 + 2 * b], (b << 11) | (100 + b)) << b;
}

TEST(ComponentIndex, AtOrAboveCsizIsRefusedInCocQccAndRgn)
{
    CCodeStreamFile codeStream;
    // With Csiz 3 the indexes take one byte, and index 3 is already out of range.
    codeStream.m_SIZ.m_nCsiz = 3;
    CCOCMarker coc;
    EXPECT_EQ(ParseSegment(codeStream, CSegmentBytes().U16(0xFF53).U16(9).U8(3).U8(0).U8(0).U8(2).U8(2).U8(0).U8(0).Get(),
                           coc)
                  .GetCode(),
              QRX_ERROR_FILE_READ_WRITE);
    CQCCMarker qcc;
    EXPECT_EQ(ParseSegment(codeStream, CSegmentBytes().U16(0xFF5D).U16(5).U8(3).U8(0).U8(0x40).Get(), qcc).GetCode(),
              QRX_ERROR_FILE_READ_WRITE);
    CRGNMarker rgn;
    EXPECT_EQ(ParseSegment(codeStream, CSegmentBytes().U16(0xFF5E).U16(5).U8(7).U8(0).U8(1).Get(), rgn).GetCode(),
              QRX_ERROR_FILE_READ_WRITE);
    CRGNMarker style;
    // Component 1 is in range here; the refusal comes from the region style byte 1.
    EXPECT_EQ(ParseSegment(codeStream, CSegmentBytes().U16(0xFF5E).U16(5).U8(1).U8(1).U8(1).Get(), style).GetCode(),
              QRX_ERROR_FILE_READ_WRITE);
    EXPECT_FALSE(style.m_bValid);
}

TEST(ProgressionChange, CountsOfChangesAndTheEndComponent)
{
    CCodeStreamFile codeStream;
    codeStream.m_SIZ.m_nCsiz = 3;
    CPOCMarker two;
    // Each change takes seven bytes at Csiz 3, so Lpoc 16 = 2 + 2 x 7 holds two changes.
    ASSERT_FALSE(ParseSegment(codeStream,
                              CSegmentBytes().U16(0xFF5F).U16(16).U8(0).U8(0).U16(1).U8(3).U8(0).U8(1).U8(0).U8(1)
                                  .U16(2).U8(4).U8(3).U8(2).Get(),
                              two)
                     .Failed());
    ASSERT_EQ(two.m_vChanges.size(), 2u);
    // A CEpoc byte of 0 is read as 256, while 3 stays 3.
    EXPECT_EQ(two.m_vChanges[0].m_nCEpoc, 256);
    EXPECT_EQ(two.m_vChanges[1].m_nCEpoc, 3);
    CPOCMarker none;
    // Lpoc 2 leaves no room for a change, which is accepted with an empty list.
    ASSERT_FALSE(ParseSegment(codeStream, CSegmentBytes().U16(0xFF5F).U16(2).Get(), none).Failed());
    EXPECT_TRUE(none.m_vChanges.empty());
    CPOCMarker badOrder;
    // The second change has progression 5; the first change stays in the list, so the refusal
    // comes part way through.
    EXPECT_EQ(ParseSegment(codeStream,
                           CSegmentBytes().U16(0xFF5F).U16(16).U8(0).U8(0).U16(1).U8(3).U8(0).U8(1).U8(0).U8(1).U16(2)
                               .U8(4).U8(3).U8(5).Get(),
                           badOrder)
                  .GetCode(),
              QRX_ERROR_FILE_READ_WRITE);
    EXPECT_EQ(badOrder.m_vChanges.size(), 1u);
}

TEST(Comment, TextBinaryAndOtherRegistrations)
{
    CCodeStreamFile codeStream;
    CCOMMarker empty;
    // Rcom 1 with no text is valid, has no text and writes no bytes at all.
    ASSERT_FALSE(ParseSegment(codeStream, CSegmentBytes().U16(0xFF64).U16(4).U16(1).Get(), empty).Failed());
    EXPECT_TRUE(empty.m_bValid);
    EXPECT_EQ(empty.GetText(), nullptr);
    EXPECT_TRUE(UnParseSegment(codeStream, empty).empty());

    CCOMMarker other;
    // Rcom 2 is not failed but leaves the segment invalid; the stream stops at 6, after the code,
    // Lcom and Rcom, so the four data bytes stay unread.
    CBytesStream otherStream(CSegmentBytes().U16(0xFF64).U16(8).U16(2).Bytes({1, 2, 3, 4}).Get());
    EXPECT_FALSE(ParseSegment(codeStream, otherStream, other).Failed());
    EXPECT_FALSE(other.m_bValid);
    EXPECT_EQ(otherStream.Tell(), 6);

    CCOMMarker binary;
    // Rcom 0 keeps a description of the data in place of the text, and all 10 bytes are read,
    // ending at 6 + 10 = 16.
    CBytesStream binaryStream(CSegmentBytes().U16(0xFF64).U16(14).U16(0).Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}).Get());
    EXPECT_FALSE(ParseSegment(codeStream, binaryStream, binary).Failed());
    EXPECT_TRUE(binary.m_bValid);
    EXPECT_STREQ(binary.GetText(), "Binary comment (10 bytes)");
    EXPECT_EQ(binaryStream.Tell(), 16);

    CCOMMarker truncated;
    // Lcom 20 over a single text byte leaves the segment invalid without failing the parse.
    EXPECT_FALSE(ParseSegment(codeStream, CSegmentBytes().U16(0xFF64).U16(20).U16(1).Bytes({'a'}).Get(), truncated).Failed());
    EXPECT_FALSE(truncated.m_bValid);

    CCOMMarker text;
    text.SetText("Sorrel");
    // A copy carries the text but not the flags of the segment it came from.
    CCOMMarker copy(text);
    EXPECT_STREQ(copy.GetText(), "Sorrel");
    EXPECT_FALSE(copy.m_bValid);
    EXPECT_EQ(UnParseSegment(codeStream, text),
              CSegmentBytes().U16(0xFF64).U16(10).U16(1).Bytes({'S', 'o', 'r', 'r', 'e', 'l'}).Get());
    // A failed write is reported, also in the comment bytes.
    for (uint32_t nRoom : {0u, 3u, 7u}) {
        CShortWriteStream shortStream(nRoom);
        EXPECT_EQ(text.UnParse(codeStream, shortStream).GetCode(), QRX_ERROR_FILE_READ_WRITE) << nRoom;
    }
}

TEST(TileParts, PsotOfTwelveCountsTheSodMarkerOnlyInAFile)
{
    CCodeStreamFile codeStream;
    // Psot 12 covers the 12-byte SOT segment alone.
    const std::vector<uint8_t> bytes = CSegmentBytes().U16(0xFF90).U16(10).U16(0).U32(12).U8(0).U8(1).Get();
    CSOTMarker fromFile;
    ASSERT_FALSE(ParseSegment(codeStream, bytes, fromFile).Failed());
    // Read from a file, the 2 bytes of the SOD marker are added: 12 + 2 = 14.
    EXPECT_EQ(fromFile.m_nPsot, 14u);

    CPacketBytesStream packets(bytes);
    CSOTMarker fromPackets;
    ASSERT_FALSE(ParseSegment(codeStream, packets, fromPackets).Failed());
    // A packet stream holds no SOD marker, so Psot stays 12.
    EXPECT_EQ(fromPackets.m_nPsot, 12u);

    CSOTMarker zero;
    ASSERT_FALSE(ParseSegment(codeStream, CSegmentBytes().U16(0xFF90).U16(10).U16(0).U32(0).U8(0).U8(1).Get(), zero)
                     .Failed());
    // Psot 0 is kept as 0 with nothing added.
    EXPECT_EQ(zero.m_nPsot, 0u);
}

TEST(TileParts, SopAndEphNotFoundConsumeTwoBytesAndSucceed)
{
    CCodeStreamFile codeStream;
    // The bytes are FF92, FF91, 0004 and 0007, so the SOP read at position 0 meets the EPH code.
    CBytesStream stream(CSegmentBytes().U16(0xFF92).U16(0xFF91).U16(4).U16(7).Get());
    ASSERT_TRUE(stream.SavePosition());
    CSOPMarker sop;
    // A code that is not SOP is skipped by its two bytes, leaves the marker invalid and still
    // succeeds.
    EXPECT_FALSE(sop.Parse(codeStream, stream).Failed());
    EXPECT_FALSE(sop.m_bValid);
    EXPECT_EQ(stream.Tell(), 2);
    ASSERT_TRUE(stream.RestorePosition());
    EXPECT_EQ(stream.Tell(), 0);
    CEPHMarker eph;
    EXPECT_FALSE(eph.Parse(codeStream, stream).Failed());
    EXPECT_TRUE(eph.m_bValid);
    CEPHMarker notEph;
    // At position 2 the EPH reader meets FF91, so it is invalid and the stream moves on to 4.
    EXPECT_FALSE(notEph.Parse(codeStream, stream).Failed());
    EXPECT_FALSE(notEph.m_bValid);
    EXPECT_EQ(stream.Tell(), 4);
    CSOPMarker atEnd;
    // A lone 0xFF byte is too short for a code, and the parse still does not fail.
    CBytesStream empty(std::vector<uint8_t>{0xFF});
    EXPECT_FALSE(atEnd.Parse(codeStream, empty).Failed());
    EXPECT_FALSE(atEnd.m_bValid);
}

TEST(PacketLengths, CodingOfSingleLengths)
{
    struct Case {
        uint32_t nValue;
        std::vector<uint8_t> bytes;
    };
    // Seven bits go in each byte, most significant group first, with the top bit set on every byte
    // but the last: 128 is the groups 1 and 0, giving 0x81 0x00, and 0xFFFFFFFF needs five bytes
    // led by 0x8F.
    const Case cases[] = {{0, {0x00}},
                          {127, {0x7F}},
                          {128, {0x81, 0x00}},
                          {16383, {0xFF, 0x7F}},
                          {16384, {0x81, 0x80, 0x00}},
                          {0xFFFFFFFFu, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}}};
    for (const Case& row : cases) {
        CMemoryIOStream out;
        ASSERT_TRUE(JPC::detail::WritePacketLength(out, row.nValue));
        EXPECT_EQ(std::vector<uint8_t>(out.GetData(), out.GetData() + out.GetLength()), row.bytes) << row.nValue;
        CBytesStream in(row.bytes);
        uint32_t nRead = 0;
        ASSERT_TRUE(JPC::detail::ReadPacketLength(in, nRead));
        EXPECT_EQ(nRead, row.nValue);
    }
}

}  // namespace
}  // namespace QRX::test
