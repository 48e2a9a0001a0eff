// The main header: which segment orders are accepted, what it keeps of the segments, and the
// conformance streams with unusual headers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/jpc/support/code_stream_file.h"
#include "tests/jpc/support/synthetic_stream.h"
#include "tests/support/test_data.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

// One row of the order table: the bytes of a whole stream, the code OpenBytes must return, whether
// the stream ends up valid, and whether a first SOT offset was recorded.
struct OrderCase {
    const char* pName;
    std::vector<uint8_t> bytes;
    QRXError eExpected;
    bool bValid;
    bool bFirstSOTRecorded;
};

std::vector<OrderCase> OrderCases()
{
    // Every row differs only in its main header: the builder writes the header segments, then one
    // tile part and EOC are always appended, so a changed outcome comes from the header alone.
    auto stream = [](auto build) {
        CSegmentBytes bytes;
        build(bytes);
        AddEOC(AddTilePart(bytes, 0, 0, 1));
        return bytes.Get();
    };
    // A header may open without error yet be invalid (no COD), or be valid while stopping before
    // the tile part, so that no SOT offset is kept (a second COD, a QCC before the QCD, a PLT).
    // The bare reserved codes 0xFF30 and 0xFF3F, written without a length, are passed over and the
    // SOT is still found.
    return {
        {"plain", stream([](CSegmentBytes& b) { AddMainHeader(b); }), QRX_ERROR_NONE, true, true},
        {"SIZ first", stream([](CSegmentBytes& b) { AddQCD(AddCOD(AddSIZ(b))); }), QRX_ERROR_FILE_INVALID, false, false},
        {"SOC then COD", stream([](CSegmentBytes& b) { AddQCD(AddCOD(AddSOC(b))); }), QRX_ERROR_FILE_INVALID, false,
         false},
        {"no COD", stream([](CSegmentBytes& b) { AddQCD(AddSIZ(AddSOC(b))); }), QRX_ERROR_NONE, false, true},
        {"a second COD ends the header", stream([](CSegmentBytes& b) { AddCOD(AddMainHeader(b)); }), QRX_ERROR_NONE,
         true, false},
        {"a QCC before the QCD",
         stream([](CSegmentBytes& b) { AddQCD(AddCOD(AddSIZ(AddSOC(b))).U16(0xFF5D).U16(5).U8(0).U8(0).U8(0x48)); }),
         QRX_ERROR_NONE, true, false},
        {"a PLT in the main header", stream([](CSegmentBytes& b) { AddMainHeader(b).U16(0xFF58).U16(4).U8(0).U8(1); }),
         QRX_ERROR_NONE, true, false},
        {"reserved markers pass", stream([](CSegmentBytes& b) { AddMainHeader(b).U16(0xFF30).U16(0xFF3F); }),
         QRX_ERROR_NONE, true, true},
    };
}

TEST(MainHeader, SegmentOrder)
{
    for (const OrderCase& row : OrderCases()) {
        SCOPED_TRACE(row.pName);
        CCodeStreamFile codeStream;
        EXPECT_EQ(codeStream.OpenBytes(row.bytes).GetCode(), row.eExpected);
        EXPECT_EQ(codeStream.m_bValid.load(), row.bValid);
        // A recorded offset is never 0, so a zero offset means no SOT was reached.
        EXPECT_EQ(codeStream.m_nFirstSOTOffset != 0, row.bFirstSOTRecorded);
    }
}

// Offset 4 is the Lsiz field: SOC fills bytes 0 and 1 and the SIZ code fills bytes 2 and 3, so the
// message places the Rsiz refusal at the length of the SIZ segment.
TEST(MainHeader, UnsupportedCapabilitiesNameOffsetFour)
{
    SSynthesisGeometry geometry;
    geometry.nRsiz = 5;
    CSegmentBytes bytes;
    AddMainHeader(bytes, geometry);
    CCodeStreamFile codeStream;
    CError error = codeStream.OpenBytes(bytes.Get());
    EXPECT_EQ(error.GetCode(), QRX_ERROR_FILE_OPEN_ERROR);
    const std::string message = error.GetMessage().ToUtf8();
    EXPECT_NE(message.find("Unsupported file extension (or format) detected at offset 4."), std::string::npos) << message;
}

TEST(MainHeader, LevelSizes)
{
    struct Case {
        uint32_t nXsiz, nYsiz;
        std::vector<std::pair<uint32_t, uint32_t>> sizes;
    };
    // Each entry halves the one before with rounding up: 5 x 3 gives 3 x 2, and 8 x 8 gives 4 x 4
    // then 2 x 2. A 1-pixel-wide image gives no entries, so even level 0 is refused.
    for (const Case& row : {Case{5, 3, {{5, 3}, {3, 2}}}, Case{1, 100, {}}, Case{8, 8, {{8, 8}, {4, 4}, {2, 2}}}}) {
        SSynthesisGeometry geometry;
        geometry.nXsiz = row.nXsiz;
        geometry.nYsiz = row.nYsiz;
        CSegmentBytes bytes;
        AddEOC(AddTilePart(AddMainHeader(bytes, geometry), 0, 0, 1));
        CCodeStreamFile codeStream;
        ASSERT_FALSE(codeStream.OpenBytes(bytes.Get()).Failed());
        EXPECT_EQ(codeStream.m_vLevelSizes, row.sizes);
        uint32_t w = 0, h = 0;
        EXPECT_EQ(codeStream.GetResolutionSize(0, w, h), !row.sizes.empty());
        // An index equal to the number of entries is one past the end and must be refused.
        EXPECT_FALSE(codeStream.GetResolutionSize(uint32_t(row.sizes.size()), w, h));
    }
}

TEST(MainHeader, CommentsAreReadAgainOnRequest)
{
    CCodeStreamFile codeStream;
    // p0_03 holds three COM segments, and GetComments reads them from the stream again each time
    // it is asked, each giving text.
    ASSERT_FALSE(codeStream.OpenFile(DataPath("j2k/conformance/p0_03.j2k")).Failed());
    std::vector<CCOMMarker> comments;
    ASSERT_FALSE(codeStream.GetComments(comments).Failed());
    ASSERT_EQ(comments.size(), 3u);
    for (const CCOMMarker& comment : comments)
        EXPECT_NE(comment.GetText(), nullptr);
    // A header without comments gives none; an invalid header refuses.
    CSegmentBytes bytes;
    AddEOC(AddTilePart(AddMainHeader(bytes), 0, 0, 1));
    CCodeStreamFile plain;
    ASSERT_FALSE(plain.OpenBytes(bytes.Get()).Failed());
    ASSERT_FALSE(plain.GetComments(comments).Failed());
    EXPECT_TRUE(comments.empty());
    // With m_bValid cleared by hand, GetComments refuses with a read/write error instead of
    // rereading.
    plain.m_bValid = false;
    EXPECT_EQ(plain.GetComments(comments).GetCode(), QRX_ERROR_FILE_READ_WRITE);
}

TEST(MainHeader, ConformanceStreamsWithUnusualHeaders)
{
    CCodeStreamFile reserved;
    ASSERT_FALSE(reserved.OpenFile(DataPath("j2k/conformance/p0_02.j2k")).Failed());
    EXPECT_TRUE(reserved.m_bValid);
    EXPECT_NE(reserved.m_nFirstSOTOffset, 0u);

    CCodeStreamFile many;
    ASSERT_FALSE(many.OpenFile(DataPath("j2k/conformance/p0_13.j2k")).Failed());
    // p0_13 has 257 components, one more than one-byte component indexes can name, and one COD
    // entry and one RGN per component are kept beside a valid POC.
    EXPECT_EQ(many.m_SIZ.m_nCsiz, 257);
    EXPECT_EQ(many.m_vComponentCOD.size(), 257u);
    EXPECT_TRUE(many.m_POC.m_bValid);
    ASSERT_EQ(many.m_vRGN.size(), 257u);

    // TLM gives every tile-part offset at once.
    CCodeStreamFile withTLM;
    ASSERT_FALSE(withTLM.OpenFile(DataPath("j2k/conformance/p0_03.j2k")).Failed());
    // Once the TLM has been used the offset state is ONCE_DONE and the TLM list is emptied; four
    // tile-part offset lists remain, and the first one begins at the first SOT.
    EXPECT_EQ(withTLM.m_nOffsetState.load(), ONCE_DONE);
    EXPECT_TRUE(withTLM.m_vTLM.empty());
    ASSERT_EQ(withTLM.m_vTilePartOffsets.size(), 4u);
    EXPECT_EQ(withTLM.m_vTilePartOffsets[0].front(), withTLM.m_nFirstSOTOffset);
}

TEST(MainHeader, TlmBesidePpmIsNotUsed)
{
    CSegmentBytes bytes;
    // A TLM of length 6 (Ltlm, Ztlm 0, Stlm 0 and one 16-bit length of 18), then a PPM of length 7
    // (Lppm, Zppm 0 and a 4-byte Nppm of 0).
    AddMainHeader(bytes).U16(0xFF55).U16(6).U8(0).U8(0).U16(18).U16(0xFF60).U16(7).U8(0).U32(0);
    AddEOC(AddTilePart(bytes, 0, 0, 1));
    CCodeStreamFile codeStream;
    ASSERT_FALSE(codeStream.OpenBytes(bytes.Get()).Failed());
    EXPECT_TRUE(codeStream.m_bPPM);
    // With a PPM present the TLM is dropped unused: the offset state stays ONCE_IDLE and no
    // tile-part offsets are filled in, while the PPM data is kept as one range.
    EXPECT_EQ(codeStream.m_nOffsetState.load(), ONCE_IDLE);
    EXPECT_TRUE(codeStream.m_vTLM.empty());
    EXPECT_TRUE(codeStream.m_vTilePartOffsets[0].empty());
    ASSERT_EQ(codeStream.m_vPPMRanges.size(), 1u);
}

TEST(MainHeader, WritesSocSizCodQcdAndItsComment)
{
    CSegmentBytes bytes;
    AddEOC(AddTilePart(AddMainHeader(bytes), 0, 0, 1));
    CCodeStreamFile codeStream;
    ASSERT_FALSE(codeStream.OpenBytes(bytes.Get()).Failed());
    CWriteBytesStream out;
    ASSERT_FALSE(codeStream.UnParseCodestream(&out).Failed());
    const std::vector<uint8_t> written = out.Bytes();
    CSegmentBytes expected;
    // The written header is the same SOC, SIZ, COD and QCD followed by a COM with Rcom 1; its
    // length 26 counts Lcom, Rcom and the 22 text bytes.
    AddMainHeader(expected).U16(0xFF64).U16(26).U16(1);
    for (char c : std::string("Sorrel SDK v5.4.0.1417"))
        expected.U8(uint8_t(c));
    EXPECT_EQ(written, expected.Get());
}

}  // namespace
}  // namespace QRX::test
