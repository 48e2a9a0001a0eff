// Every marker segment class read from the bytes of a segment and written back: the bytes must come
// back unchanged, which checks both directions field by field.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/plt_marker.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/jpc/support/marker_bytes.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

// Parses the bytes into a TMarker, expects success and a valid segment, writes it back with the
// same code stream and returns what was written, for the caller to compare.
template <class TMarker>
std::vector<uint8_t> RoundTrip(CJPC& codeStream, const std::vector<uint8_t>& bytes)
{
    TMarker segment;
    CError error = ParseSegment(codeStream, bytes, segment);
    EXPECT_FALSE(error.Failed()) << error.GetCode();
    EXPECT_TRUE(segment.m_bValid);
    CError written;
    std::vector<uint8_t> out = UnParseSegment(codeStream, segment, &written);
    EXPECT_FALSE(written.Failed()) << written.GetCode();
    return out;
}

struct RoundTripCase {
    const char* pName;
    // Copied into SIZ Csiz, which decides whether component indexes take one byte or two.
    uint16_t nCsiz;
    uint8_t nLevels;  // NL of the main COD, which the quantisation writers use
    std::vector<uint8_t> bytes;
    // Most rows use RoundTrip; SOP and PLT need their own steps.
    std::function<std::vector<uint8_t>(CJPC&, const std::vector<uint8_t>&)> roundTrip;
};

std::vector<RoundTripCase> Cases()
{
    std::vector<RoundTripCase> cases;
    // Lsiz 44 = 38 + 3 x 2; Ssiz 0x8B is signed with 0x0B + 1 = 12 bits.
    cases.push_back({"SIZ, two components, signed 12-bit and sub-sampled", 2, 0,
                     CSegmentBytes().U16(0xFF51).U16(44).U16(1).U32(100).U32(80).U32(3).U32(2).U32(64).U32(64)
                         .U32(0).U32(0).U16(2).U8(0x8B).U8(1).U8(1).U8(0x07).U8(2).U8(2).Get(),
                     RoundTrip<CSIZMarker>});
    cases.push_back({"COD without precincts", 1, 0,
                     CSegmentBytes().U16(0xFF52).U16(12).U8(0x06).U8(2).U16(3).U8(1).U8(5).U8(4).U8(4).U8(0x3F)
                         .U8(1).Get(),
                     RoundTrip<CCODMarker>});
    // Bit 0 of Scod with two levels adds 2 + 1 = 3 precinct bytes, so Lcod is 12 + 3 = 15.
    cases.push_back({"COD with precincts for NL 2", 1, 0,
                     CSegmentBytes().U16(0xFF52).U16(15).U8(0x01).U8(4).U16(1).U8(0).U8(2).U8(2).U8(3).U8(0)
                         .U8(0).Bytes({0x77, 0x88, 0x99}).Get(),
                     RoundTrip<CCODMarker>});
    // 256 components still fit one-byte indexes, so Lcoc is 9.
    cases.push_back({"COC with a one-byte index at Csiz 256", 256, 0,
                     CSegmentBytes().U16(0xFF53).U16(9).U8(255).U8(0).U8(1).U8(3).U8(3).U8(0).U8(1).Get(),
                     RoundTrip<CCOCMarker>});
    // At 257 the index takes two bytes, and with one level and the precinct bit the two precinct
    // bytes bring Lcoc to 2 + 2 + 1 + 5 + 2 = 12.
    cases.push_back({"COC with a two-byte index at Csiz 257", 257, 0,
                     CSegmentBytes().U16(0xFF53).U16(12).U16(256).U8(1).U8(1).U8(3).U8(3).U8(0).U8(1)
                         .Bytes({0x55, 0x66}).Get(),
                     RoundTrip<CCOCMarker>});
    // With one level there are 3 x 1 + 1 = 4 sub-bands and one byte each, so Lqcd is 2 + 1 + 4 =
    // 7.
    cases.push_back({"QCD without quantisation, NL 1", 1, 1,
                     CSegmentBytes().U16(0xFF5C).U16(7).U8(0x40).Bytes({0x40, 0x48, 0x48, 0x50}).Get(),
                     RoundTrip<CQCDMarker>});
    // The derived style writes one 16-bit entry whatever NL is, so Lqcd stays 5 with NL 3.
    cases.push_back({"QCD derived", 1, 3,
                     CSegmentBytes().U16(0xFF5C).U16(5).U8(0x21).U16(0x8ABC).Get(), RoundTrip<CQCDMarker>});
    // Expounded with one level gives four 2-byte entries: Lqcd 3 + 8 = 11.
    cases.push_back({"QCD expounded, NL 1", 1, 1,
                     CSegmentBytes().U16(0xFF5C).U16(11).U8(0x22).U16(0x8001).U16(0x7802).U16(0x7803).U16(0x7004)
                         .Get(),
                     RoundTrip<CQCDMarker>});
    cases.push_back({"QCC with a one-byte index", 3, 0,
                     CSegmentBytes().U16(0xFF5D).U16(5).U8(2).U8(0x00).U8(0x48).Get(), RoundTrip<CQCCMarker>});
    cases.push_back({"QCC with a two-byte index", 300, 0,
                     CSegmentBytes().U16(0xFF5D).U16(6).U16(299).U8(0x00).U8(0x48).Get(), RoundTrip<CQCCMarker>});
    cases.push_back({"RGN", 3, 0, CSegmentBytes().U16(0xFF5E).U16(5).U8(1).U8(0).U8(7).Get(), RoundTrip<CRGNMarker>});
    // The first change has a CEpoc byte of 0, read as 256, and it must come back as 0.
    cases.push_back({"POC, two changes, CEpoc 256 written as 0", 3, 0,
                     CSegmentBytes().U16(0xFF5F).U16(16).U8(0).U8(0).U16(1).U8(3).U8(0).U8(1).U8(1).U8(1).U16(2)
                         .U8(4).U8(2).U8(4).Get(),
                     RoundTrip<CPOCMarker>});
    // At Csiz 300 CSpoc and CEpoc take two bytes each, so one change is 9 bytes and Lpoc is 11.
    cases.push_back({"POC with two-byte indexes", 300, 0,
                     CSegmentBytes().U16(0xFF5F).U16(11).U8(0).U16(5).U16(1).U8(3).U16(299).U8(2).Get(),
                     RoundTrip<CPOCMarker>});
    cases.push_back({"COM text", 1, 0,
                     CSegmentBytes().U16(0xFF64).U16(9).U16(1).Bytes({'h', 'e', 'l', 'l', 'o'}).Get(),
                     RoundTrip<CCOMMarker>});
    // With two components there are two Xcrg and Ycrg pairs of 4 bytes each: Lcrg 2 + 8 = 10.
    cases.push_back({"CRG", 2, 0,
                     CSegmentBytes().U16(0xFF63).U16(10).U16(1).U16(2).U16(32768).U16(65535).Get(),
                     RoundTrip<CCRGMarker>});
    // Stlm 0x00 has no tile index and 16-bit lengths, so the six bytes after Stlm are three
    // lengths.
    cases.push_back({"TLM, ST 0, SP 0", 1, 0,
                     CSegmentBytes().U16(0xFF55).U16(10).U8(0).U8(0x00).U16(100).U16(200).U16(300).Get(),
                     RoundTrip<CTLMMarker>});
    // Stlm 0x50 gives a 1-byte index and a 4-byte length per entry, so two entries make Ltlm 2 + 2
    // + 10 = 14.
    cases.push_back({"TLM, ST 1, SP 1", 1, 0,
                     CSegmentBytes().U16(0xFF55).U16(14).U8(3).U8(0x50).U8(7).U32(70000).U8(9).U32(12).Get(),
                     RoundTrip<CTLMMarker>});
    // Stlm 0x20 gives a 2-byte index and a 2-byte length: one entry, Ltlm 8.
    cases.push_back({"TLM, ST 2, SP 0", 1, 0,
                     CSegmentBytes().U16(0xFF55).U16(8).U8(1).U8(0x20).U16(513).U16(99).Get(), RoundTrip<CTLMMarker>});
    // Two Iplm groups follow Zplm: 0x81 0x00 codes the length 128, and 05 06 holds two short
    // lengths.
    cases.push_back({"PLM, two tile parts", 1, 0,
                     CSegmentBytes().U16(0xFF57).U16(9).U8(0).U8(2).Bytes({0x81, 0x00}).U8(2).Bytes({0x05, 0x06})
                         .Get(),
                     RoundTrip<CPLMMarker>});
    cases.push_back({"PPT without data", 1, 0, CSegmentBytes().U16(0xFF61).U16(3).U8(4).Get(), RoundTrip<CPPTMarker>});
    cases.push_back({"SOT", 1, 0,
                     CSegmentBytes().U16(0xFF90).U16(10).U16(3).U32(1000).U8(1).U8(2).Get(), RoundTrip<CSOTMarker>});
    cases.push_back({"SOP", 1, 0, CSegmentBytes().U16(0xFF91).U16(4).U16(65535).Get(),
                     [](CJPC& codeStream, const std::vector<uint8_t>& bytes) {
                         // SOP reads its own marker code.
                         CSOPMarker sop;
                         CBytesStream stream(bytes);
                         EXPECT_FALSE(sop.Parse(codeStream, stream).Failed());
                         EXPECT_TRUE(sop.m_bValid);
                         return UnParseSegment(codeStream, sop);
                     }});
    // The header parse leaves the lengths unread; ReadLengths takes them afterwards, and the
    // written segment must hold all five length bytes again.
    cases.push_back({"PLT, single lengths", 1, 0,
                     CSegmentBytes().U16(0xFF58).U16(8).U8(2).Bytes({0x00, 0x81, 0x00, 0x05, 0x7F}).Get(),
                     [](CJPC& codeStream, const std::vector<uint8_t>& bytes) {
                         CPLTMarker plt;
                         CBytesStream stream(bytes);
                         EXPECT_FALSE(ParseSegment(codeStream, stream, plt).Failed());
                         EXPECT_TRUE(plt.ReadLengths(codeStream, stream, 3, true));
                         return UnParseSegment(codeStream, plt);
                     }});
    return cases;
}

TEST(MarkerRoundTrip, EveryClassWritesBackWhatItRead)
{
    for (const RoundTripCase& row : Cases()) {
        SCOPED_TRACE(row.pName);
        CCodeStreamFile codeStream;
        // Segment layouts depend on Csiz and the main NL, so both are set before each parse.
        codeStream.m_SIZ.m_nCsiz = row.nCsiz;
        codeStream.m_COD.m_CodingStyle.m_nLevels = row.nLevels;
        EXPECT_EQ(row.roundTrip(codeStream, row.bytes), row.bytes);
    }
}

// Delimiters have no length field and write only their two-byte code.
TEST(MarkerRoundTrip, DelimitersWriteTheirCodeAlone)
{
    CCodeStreamFile codeStream;
    CSOCMarker soc;
    CEOCMarker eoc;
    CSODMarker sod;
    CEPHMarker eph;
    EXPECT_EQ(UnParseSegment(codeStream, soc), (std::vector<uint8_t>{0xFF, 0x4F}));
    EXPECT_EQ(UnParseSegment(codeStream, eoc), (std::vector<uint8_t>{0xFF, 0xD9}));
    EXPECT_EQ(UnParseSegment(codeStream, sod), (std::vector<uint8_t>{0xFF, 0x93}));
    EXPECT_EQ(UnParseSegment(codeStream, eph), (std::vector<uint8_t>{0xFF, 0x92}));
}

}  // namespace
}  // namespace QRX::test
