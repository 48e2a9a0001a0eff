// Marker segments whose fields end before their length says, in the main header and in first and
// later tile-part headers: each is passed over by its length, so the next marker is found where it
// stands (the first SOT, the next segment, SOD) and the packet data start at the right place.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "jpc/codestream/tile.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/jpc/support/marker_bytes.h"
#include "tests/jpc/support/synthetic_stream.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

struct SSegmentCase {
    const char* pName;
    std::vector<uint8_t> segment;
    bool bInTileParts;  // a tile-part header may hold it
};

std::vector<SSegmentCase> SegmentsReadInPart()
{
    return {
        {"COM of registration 2", CSegmentBytes().U16(0xFF64).U16(8).U16(2).Bytes({'a', 'b', 'c', 'd'}).Get(), true},
        // Text where the registration should stand: "7.2 x" reads as Rcom 0x372E.
        {"COM without a registration", CSegmentBytes().U16(0xFF64).U16(7).Bytes({'7', '.', '2', ' ', 'x'}).Get(), true},
        {"POC with 3 bytes past its change",
         CSegmentBytes().U16(0xFF5F).U16(12).U8(0).U8(0).U16(1).U8(2).U8(1).U8(0).Bytes({0xFF, 0x90, 0}).Get(), true},
        {"CRG with 2 bytes past its offsets", CSegmentBytes().U16(0xFF63).U16(8).U16(0).U16(0).Bytes({0xFF, 0x93}).Get(),
         false},
    };
}

TEST(SegmentSkip, TheMainHeaderFindsTheFirstSOTPastASegmentReadInPart)
{
    for (const SSegmentCase& c : SegmentsReadInPart()) {
        SCOPED_TRACE(c.pName);
        CSegmentBytes bytes;
        AddMainHeader(bytes);
        for (uint8_t b : c.segment)
            bytes.U8(b);
        const uint64_t nSOT = bytes.Get().size();
        AddEOC(AddTilePart(bytes, 0, 0, 1));
        CCodeStreamFile codeStream;
        ASSERT_FALSE(codeStream.OpenBytes(bytes.Get()).Failed());
        EXPECT_EQ(codeStream.m_nFirstSOTOffset, nSOT);
    }
}

TEST(SegmentSkip, TilePartHeadersFindSODPastASegmentReadInPart)
{
    for (const SSegmentCase& c : SegmentsReadInPart()) {
        if (!c.bInTileParts)
            continue;
        SCOPED_TRACE(c.pName);
        // The segment in the first tile part's header and again in the second's.
        CSegmentBytes bytes;
        AddMainHeader(bytes);
        const uint64_t nFirstData = bytes.Get().size() + 12 + c.segment.size() + 2;
        AddTilePart(bytes, 0, 0, 2, c.segment);
        const uint64_t nSecondData = bytes.Get().size() + 12 + c.segment.size() + 2;
        AddEOC(AddTilePart(bytes, 0, 1, 2, c.segment));
        CCodeStreamFile codeStream;
        ASSERT_FALSE(codeStream.OpenBytes(bytes.Get()).Failed());
        CIOStream& stream = *codeStream.GetStream();
        ASSERT_FALSE(codeStream.ParseMainSOTs(codeStream, stream, 0).Failed());
        ASSERT_FALSE(codeStream.ParseSOTs_MemoryWise_OneTile(codeStream, stream, 0, 0xFFFFFFFFu).Failed());
        CTilePartHeader* pTile = codeStream.GetTile(0, false, false);
        ASSERT_NE(pTile, nullptr);
        EXPECT_TRUE(pTile->IsParsed());
        EXPECT_EQ(pTile->m_SOD.m_nDataOffset, nFirstData);
        ASSERT_EQ(pTile->m_TileParts.size(), 1u);
        EXPECT_TRUE(pTile->m_TileParts[0]->IsParsed());
        EXPECT_EQ(pTile->m_TileParts[0]->m_SOD.m_nDataOffset, nSecondData);
    }
}

}  // namespace
}  // namespace QRX::test
