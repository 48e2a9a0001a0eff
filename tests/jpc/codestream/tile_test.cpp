// The tile object: its header parse by kind and tile window, the segments a tile part may hold, the
// parse from recorded offsets, and its reference counts.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/jpc/support/synthetic_stream.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

// A COD segment whose layer count is the only thing that varies. Its fixed fields give each
// component two resolutions, as TileCodingStyleReachesItsComponents checks.
std::vector<uint8_t> CodSegment(uint16_t nLayers)
{
    return CSegmentBytes().U16(0xFF52).U16(12).U8(0).U8(0).U16(nLayers).U8(0).U8(1).U8(4).U8(4).U8(0).U8(1).Get();
}

// Concatenates the segments in the order given.
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// One tile in two tile parts whose headers are given.
std::vector<uint8_t> OneTileTwoParts(const std::vector<uint8_t>& first, const std::vector<uint8_t>& later)
{
    // Tile 0 is written as parts 0 and 1 of 2, each carrying the given header segments, with the
    // main header before them and EOC after.
    CSegmentBytes bytes;
    AddMainHeader(bytes);
    AddTilePart(bytes, 0, 0, 2, first);
    AddTilePart(bytes, 0, 1, 2, later);
    return AddEOC(bytes).Get();
}

// eFirst is expected from parsing the first tile part, and eLater from reading the later one after
// it.
struct HeaderCase {
    const char* pName;
    std::vector<uint8_t> first;
    std::vector<uint8_t> later;
    QRXError eFirst;
    QRXError eLater;
};

TEST(Tile, SegmentsATilePartMayHold)
{
    const std::vector<uint8_t> qcd = CSegmentBytes().U16(0xFF5C).U16(7).U8(0x40).Bytes({8, 9, 9, 10}).Get();
    const std::vector<uint8_t> rgn = CSegmentBytes().U16(0xFF5E).U16(5).U8(0).U8(0).U8(3).Get();
    const std::vector<uint8_t> poc = CSegmentBytes().U16(0xFF5F).U16(9).U8(0).U8(0).U16(1).U8(2).U8(1).U8(0).Get();
    const std::vector<uint8_t> com = CSegmentBytes().U16(0xFF64).U16(5).U16(1).U8('x').Get();
    const std::vector<uint8_t> badCoc = CSegmentBytes().U16(0xFF53).U16(9).U8(1).U8(0).U8(1).U8(4).U8(4).U8(0).U8(1).Get();
    // The rows cover what may stand where: COD, QCD and RGN only in the first tile part, at most
    // one COD there, POC and COM in either part, and a COC only for a component that exists.
    const std::vector<HeaderCase> cases = {
        {"plain", {}, {}, QRX_ERROR_NONE, QRX_ERROR_NONE},
        {"COD, QCD and RGN in the first tile part", Join({CodSegment(2), qcd, rgn}), {}, QRX_ERROR_NONE, QRX_ERROR_NONE},
        {"POC and COM in both", Join({poc, com}), Join({poc, com}), QRX_ERROR_NONE, QRX_ERROR_NONE},
        {"a second COD in the first tile part", Join({CodSegment(2), CodSegment(3)}), {}, QRX_ERROR_FILE_READ_WRITE,
         QRX_ERROR_NONE},
        {"COD in a later tile part", {}, CodSegment(2), QRX_ERROR_NONE, QRX_ERROR_FILE_READ_WRITE},
        {"QCD in a later tile part", {}, qcd, QRX_ERROR_NONE, QRX_ERROR_FILE_READ_WRITE},
        {"RGN in a later tile part", {}, rgn, QRX_ERROR_NONE, QRX_ERROR_FILE_READ_WRITE},
        {"a COC for a component that is not there", badCoc, {}, QRX_ERROR_FILE_READ_WRITE, QRX_ERROR_NONE},
        {"a marker no tile part holds", CSegmentBytes().U16(0xFF51).U16(2).Get(), {}, QRX_ERROR_FILE_READ_WRITE,
         QRX_ERROR_NONE},
    };
    for (const HeaderCase& row : cases) {
        SCOPED_TRACE(row.pName);
        CCodeStreamFile file;
        ASSERT_FALSE(file.OpenBytes(OneTileTwoParts(row.first, row.later)).Failed());
        ASSERT_TRUE(file.CreateTiles(&file, 0, 0));
        ASSERT_FALSE(file.CalcTPOffsets(file, *file.GetStream()).Failed());
        // The tile is taken without being parsed, so the first tile part is parsed here from tile
        // 0's recorded offset.
        CTilePartHeader* pTile = file.GetTile(0, false, false);
        const CError first = pTile->Parse(file, 0, file.m_vTilePartOffsets[0]);
        EXPECT_EQ(first.GetCode(), row.eFirst);
        // A failed first part leaves the tile unparsed, so there is nothing to read the later part
        // against.
        if (row.eFirst != QRX_ERROR_NONE)
            continue;
        EXPECT_TRUE(pTile->IsParsed());
        EXPECT_EQ(pTile->m_vComponents.size(), 1u);
        const CError later = file.ParseSOTs_MemoryWise_OneTile(file, *file.GetStream(), 0, 0xFFFFFFFFu);
        EXPECT_EQ(later.GetCode(), row.eLater);
    }
}

TEST(Tile, TileCodingStyleReachesItsComponents)
{
    CCodeStreamFile file;
    ASSERT_FALSE(file.OpenBytes(OneTileTwoParts(CodSegment(7), {})).Failed());
    ASSERT_TRUE(file.CreateTiles(&file, 0, 0));
    ASSERT_FALSE(file.CalcTPOffsets(file, *file.GetStream()).Failed());
    CTilePartHeader* pTile = file.GetTile(0, true, false);
    ASSERT_TRUE(pTile->IsParsed());
    EXPECT_EQ(pTile->m_vComponents[0]->m_CodingStyle.m_nLayers, 7);
    EXPECT_EQ(pTile->m_vComponents[0]->m_vResolutions.size(), 2u);
    // 7 layers times the 2 resolutions of the single component gives 14 packets.
    EXPECT_EQ(pTile->GetNumPackets(), 14);
    // Only the first of the two tile parts has been read so far.
    EXPECT_FALSE(pTile->m_bAllTilePartsRead);
}

TEST(Tile, KindsAndTileWindow)
{
    struct Case {
        int32_t nKind;
        uint8_t nTPsot;
        uint32_t nFirst, nLast;
        bool bParsed;
    };
    // Only a first-kind tile part with TPsot 0, or kind 0, whose tile lies inside the window is
    // parsed. A TPsot of 2, a later or skipped kind, or a window of 1..5 that leaves out tile 0
    // all leave the tile unparsed.
    const Case cases[] = {
        {TILE_PART_FIRST, 0, 0, 0, true},  {TILE_PART_FIRST, 2, 0, 0, false}, {TILE_PART_LATER, 0, 0, 0, false},
        {TILE_PART_SKIP, 0, 0, 0, false},  {0, 0, 0, 0, true},               {TILE_PART_FIRST, 0, 1, 5, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << row.nKind << " TPsot " << int(row.nTPsot) << " window "
                                        << row.nFirst << ".." << row.nLast);
        CSegmentBytes bytes;
        AddMainHeader(bytes);
        // The offset where the tile part starts, taken before it is appended. The offset after it
        // is where the parse must leave the stream.
        const size_t nTilePart = bytes.Get().size();
        AddTilePart(bytes, 0, row.nTPsot, 3);
        const size_t nEnd = bytes.Get().size();
        AddEOC(bytes);
        CCodeStreamFile file;
        ASSERT_FALSE(file.OpenBytes(bytes.Get()).Failed());
        CIOStream& stream = *file.GetStream();
        ASSERT_TRUE(stream.Seek(int64_t(nTilePart), 0));
        CMarker code;
        ASSERT_FALSE(code.Parse(file, stream).Failed());
        auto pTile = std::make_unique<CTilePartHeader>(&file);
        // Copies the SOT just read into the tile's SOT, as if the tile had read it itself.
        static_cast<CMarker&>(pTile->m_SOT) = code;
        EXPECT_FALSE(pTile->Parse(file, stream, row.nKind, row.nFirst, row.nLast, 255).Failed());
        EXPECT_EQ(pTile->IsParsed(), row.bParsed);
        // A skipped tile part holds nothing and is not taken as parsed.
        EXPECT_EQ(pTile->GetParseState(), row.bParsed ? 2 : 0);
        // Parsed or not, the stream always ends at the end of the tile part.
        EXPECT_EQ(stream.Tell(), int64_t(nEnd));
    }
}

TEST(Tile, ParseFromOffsets)
{
    CSegmentBytes bytes;
    // An image 32 wide with tiles 16 wide gives two tiles side by side, each written as a single
    // tile part.
    SSynthesisGeometry geometry;
    geometry.nXsiz = 32;
    geometry.nXTsiz = 16;
    AddMainHeader(bytes, geometry);
    AddEOC(AddTilePart(AddTilePart(bytes, 0, 0, 1), 1, 0, 1));
    CCodeStreamFile file;
    ASSERT_FALSE(file.OpenBytes(bytes.Get()).Failed());
    ASSERT_TRUE(file.CreateTiles(&file, 0, 0xFFFFFFFFu));
    ASSERT_FALSE(file.CalcTPOffsets(file, *file.GetStream()).Failed());
    CTilePartHeader* pTile = file.GetTile(0, false, false);
    // No offsets: 44, and the tile stays unparsed.
    EXPECT_EQ(pTile->Parse(file, 0, {}).GetCode(), QRX_ERROR_UNKNOWN);
    EXPECT_EQ(pTile->GetParseState(), 0);
    // The offset of another tile's tile part builds nothing: 87, not parsed, state 0.
    EXPECT_EQ(pTile->Parse(file, 0, file.m_vTilePartOffsets[1]).GetCode(), QRX_ERROR_FILE_INVALID);
    EXPECT_FALSE(pTile->IsParsed());
    EXPECT_EQ(pTile->GetParseState(), 0);
    // Its own offset: parsed, and with a single tile part every tile part is read.
    EXPECT_FALSE(pTile->Parse(file, 0, file.m_vTilePartOffsets[0]).Failed());
    EXPECT_TRUE(pTile->IsParsed());
    EXPECT_TRUE(pTile->m_bAllTilePartsRead);
    EXPECT_EQ(pTile->m_nLastTilePartRead.load(), 0);
    // Once parsed, a second call does nothing.
    EXPECT_FALSE(pTile->Parse(file, 0, {}).Failed());
}

TEST(Tile, ReferenceCounts)
{
    CCodeStreamFile file;
    auto pTile = std::make_unique<CTilePartHeader>(&file);
    // A new tile starts with one reference, and WaitForPurge adds one more.
    EXPECT_EQ(pTile->GetRefCount(), 1);
    pTile->WaitForPurge();
    EXPECT_EQ(pTile->GetRefCount(), 2);
    EXPECT_EQ(pTile->UnRef(), 1);
    EXPECT_EQ(pTile->UnRef(), 0);
    // The count stops at zero and does not go negative. The other-tile-part counter and the read
    // counter behave the same way.
    EXPECT_EQ(pTile->UnRef(), 0);
    pTile->Ref_OtherTPAccess();
    EXPECT_EQ(pTile->GetRef_OtherTPAccess(), 1);
    pTile->UnRef_OtherTPAccess();
    pTile->UnRef_OtherTPAccess();
    EXPECT_EQ(pTile->GetRef_OtherTPAccess(), 0);
    pTile->RefRead();
    pTile->UnRefRead();
    pTile->UnRefRead();
    EXPECT_EQ(pTile->GetReadRefCount(), 0);
}

TEST(Tile, PpmRecordOfATilePartIsItsRankInTheStream)
{
    // T0P0, T0P1, T1P0, T1P1: serial numbers would give T0P1 the record of T1P0.
    SSynthesisGeometry geometry;
    geometry.nXsiz = 32;
    geometry.nXTsiz = 16;
    CSegmentBytes bytes;
    AddMainHeader(bytes, geometry);
    std::vector<uint64_t> offsets;
    for (auto [tile, part] : {std::pair{0, 0}, {0, 1}, {1, 0}, {1, 1}}) {
        // Each offset is taken before its tile part is appended, so it is the start of that tile
        // part in the stream.
        offsets.push_back(bytes.Get().size());
        AddTilePart(bytes, uint16_t(tile), uint8_t(part), 2);
    }
    AddEOC(bytes);
    CCodeStreamFile file;
    ASSERT_FALSE(file.OpenBytes(bytes.Get()).Failed());
    ASSERT_FALSE(file.CalcTPOffsets(file, *file.GetStream()).Failed());
    for (size_t i = 0; i < offsets.size(); ++i)
        EXPECT_EQ(file.GetTilePartRank(offsets[i]), i);
    // An offset that is not the start of a tile part has no rank and gives SIZE_MAX.
    EXPECT_EQ(file.GetTilePartRank(offsets[0] + 1), SIZE_MAX);
}

}  // namespace
}  // namespace QRX::test
