// Where the tile parts lie: the SOT walk against a walk written here from the bytes alone, TLM against
// the walk, and the scans that read first and later tile parts.

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "jpc/codestream/tile.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/jpc/support/counting_stream.h"
#include "tests/jpc/support/marker_bytes.h"
#include "tests/jpc/support/synthetic_stream.h"
#include "tests/support/fake_packet_stream.h"
#include "tests/support/test_data.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

// The tile-part offsets found from the bytes: the main header's segments by their lengths, then SOT
// to SOT by Psot. Entry 0 of a tile is its tile part 0.
std::vector<std::vector<uint64_t>> WalkTileParts(const std::vector<uint8_t>& bytes, size_t nTiles)
{
    std::vector<std::vector<uint64_t>> table(nTiles);
    size_t p = 2;
    while (p + 4 <= bytes.size() && ReadBigEndian(bytes, p, 2) != 0xFF90) {
        const uint32_t code = ReadBigEndian(bytes, p, 2);
        p += (code >= 0xFF30 && code <= 0xFF3F) ? 2 : 2 + ReadBigEndian(bytes, p + 2, 2);
    }
    while (p + 12 <= bytes.size() && ReadBigEndian(bytes, p, 2) == 0xFF90) {
        const uint32_t tile = ReadBigEndian(bytes, p + 4, 2);
        const uint32_t psot = ReadBigEndian(bytes, p + 6, 4);
        const uint32_t tpsot = ReadBigEndian(bytes, p + 10, 1);
        if (tpsot == 0)
            table[tile].insert(table[tile].begin(), p);
        else
            table[tile].push_back(p);
        if (psot == 0)
            break;
        p += psot == 12 ? 14 : psot;
    }
    return table;
}

// Per tile, whether some component has a sample in it, from the SIZ bytes: a tile without samples
// has no packet and needs no tile part.
std::vector<bool> TilesWithSamples(const std::vector<uint8_t>& bytes)
{
    auto u32 = [&](size_t p) { return int64_t(ReadBigEndian(bytes, p, 4)); };
    const int64_t xsiz = u32(8), ysiz = u32(12), xosiz = u32(16), yosiz = u32(20), xtsiz = u32(24), ytsiz = u32(28),
                  xtosiz = u32(32), ytosiz = u32(36);
    const size_t csiz = ReadBigEndian(bytes, 40, 2);
    const int64_t across = (xsiz - xtosiz + xtsiz - 1) / xtsiz, down = (ysiz - ytosiz + ytsiz - 1) / ytsiz;
    auto ceil = [](int64_t a, int64_t b) { return (a + b - 1) / b; };
    std::vector<bool> samples;
    for (int64_t q = 0; q < down; ++q) {
        for (int64_t p = 0; p < across; ++p) {
            const int64_t x0 = std::max(xtosiz + p * xtsiz, xosiz), x1 = std::min(xtosiz + (p + 1) * xtsiz, xsiz);
            const int64_t y0 = std::max(ytosiz + q * ytsiz, yosiz), y1 = std::min(ytosiz + (q + 1) * ytsiz, ysiz);
            bool any = false;
            for (size_t c = 0; c < csiz; ++c) {
                const int64_t dx = bytes[43 + 3 * c], dy = bytes[44 + 3 * c];
                any = any || (ceil(x1, dx) > ceil(x0, dx) && ceil(y1, dy) > ceil(y0, dy));
            }
            samples.push_back(any);
        }
    }
    return samples;
}

std::vector<std::string> AllStreams()
{
    std::vector<std::string> names;
    for (const char* folder : {"j2k/conformance", "j2k"}) {
        if (DIR* pDir = opendir(DataPath(folder).c_str())) {
            while (dirent* pEntry = readdir(pDir)) {
                const std::string name = pEntry->d_name;
                if (name.ends_with(".j2k") || name.ends_with(".j2c"))
                    names.push_back(std::string(folder) + "/" + name);
            }
            closedir(pDir);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(TilePartLocation, SotWalkMatchesTheBytesForEveryStream)
{
    for (const std::string& name : AllStreams()) {
        if (name.find("_ht") != std::string::npos)
            continue;
        SCOPED_TRACE(name);
        CCodeStreamFile codeStream;
        ASSERT_FALSE(codeStream.OpenFile(DataPath(name)).Failed());
        const bool bFromTLM = codeStream.m_nOffsetState == ONCE_DONE;
        const std::vector<std::vector<uint64_t>> fromTLM = codeStream.m_vTilePartOffsets;
        // The walk itself, also where TLM gave the offsets already.
        codeStream.m_nOffsetState = ONCE_IDLE;
        for (auto& offsets : codeStream.m_vTilePartOffsets)
            offsets.clear();
        const std::vector<uint8_t> bytes = ReadDataFile(name);
        const auto expected = WalkTileParts(bytes, codeStream.GetNumTiles());
        // A tile with samples but without any tile part makes the file invalid; the offsets found stay
        // recorded. Tiles without samples have none (b2_mono leaves out nine of its 25).
        const std::vector<bool> samples = TilesWithSamples(bytes);
        ASSERT_EQ(samples.size(), expected.size());
        bool bComplete = true;
        for (size_t t = 0; t < expected.size(); ++t)
            bComplete = bComplete && (!expected[t].empty() || !samples[t]);
        CError error = codeStream.CalcTPOffsets(codeStream, *codeStream.GetStream());
        EXPECT_EQ(error.GetCode(), bComplete ? QRX_ERROR_NONE : QRX_ERROR_FILE_READ_WRITE);
        EXPECT_EQ(codeStream.m_bValid.load(), bComplete);
        EXPECT_EQ(codeStream.m_nOffsetState.load(), bComplete ? ONCE_DONE : ONCE_IDLE);
        EXPECT_EQ(codeStream.m_vTilePartOffsets, expected);
        if (bFromTLM) {
            EXPECT_EQ(fromTLM, expected);
        }
    }
}

TEST(TilePartLocation, InterleavedTileParts)
{
    for (const char* name : {"j2k/conformance/p0_10.j2k", "j2k/conformance/e1_colr.j2c"}) {
        SCOPED_TRACE(name);
        CCodeStreamFile codeStream;
        ASSERT_FALSE(codeStream.OpenFile(DataPath(name)).Failed());
        ASSERT_FALSE(codeStream.CalcTPOffsets(codeStream, *codeStream.GetStream()).Failed());
        size_t nTileParts = 0;
        for (const auto& offsets : codeStream.m_vTilePartOffsets) {
            nTileParts += offsets.size();
            EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()));
        }
        EXPECT_EQ(nTileParts, 9u);
    }
}

// Two tiles side by side, 32 x 16 each.
SSynthesisGeometry TwoTiles()
{
    SSynthesisGeometry geometry;
    geometry.nXsiz = 64;
    geometry.nYsiz = 16;
    geometry.nXTsiz = 32;
    geometry.nYTsiz = 16;
    return geometry;
}

TEST(TilePartLocation, PsotZeroRunsToTheEnd)
{
    CSegmentBytes bytes;
    AddTilePart(AddMainHeader(bytes, TwoTiles()), 0, 0, 1);
    const size_t nLast = bytes.Get().size();
    bytes.U16(0xFF90).U16(10).U16(1).U32(0).U8(0).U8(1).U16(0xFF93).U32(0);
    AddEOC(bytes);
    CCodeStreamFile codeStream;
    ASSERT_FALSE(codeStream.OpenBytes(bytes.Get()).Failed());
    ASSERT_FALSE(codeStream.CalcTPOffsets(codeStream, *codeStream.GetStream()).Failed());
    EXPECT_EQ(codeStream.m_vTilePartOffsets[1], (std::vector<uint64_t>{nLast}));
}

TEST(TilePartLocation, TileWithoutTilePartMakesTheFileInvalid)
{
    CSegmentBytes bytes;
    AddEOC(AddTilePart(AddMainHeader(bytes, TwoTiles()), 0, 0, 1));
    CCodeStreamFile codeStream;
    ASSERT_FALSE(codeStream.OpenBytes(bytes.Get()).Failed());
    CIOStream& stream = *codeStream.GetStream();
    EXPECT_EQ(codeStream.CalcTPOffsets(codeStream, stream).GetCode(), QRX_ERROR_FILE_READ_WRITE);
    EXPECT_FALSE(codeStream.m_bValid);
    EXPECT_EQ(codeStream.m_nOffsetState.load(), ONCE_IDLE);
    for (CError error : {codeStream.CalcTPOffsets(codeStream, stream), codeStream.ParseMainSOTs(codeStream, stream, 0),
                         codeStream.ParseMainSOT(codeStream, stream, 0, 0),
                         codeStream.ParseSOTs_MemoryWise_OneTile(codeStream, stream, 0, 0)}) {
        EXPECT_EQ(error.GetCode(), QRX_ERROR_FILE_READ_WRITE);
        EXPECT_NE(std::string(error.GetMessage().ToUtf8()).find("is invalid"), std::string::npos);
    }
}

// 65 columns in tiles of 64: the second tile is one column wide. With a horizontal sub-sampling of 3
// that column holds no sample (ceil(64 / 3) = ceil(65 / 3)), so the tile has no packet and no tile part
// is missing; with 1 it holds samples and the file is invalid without its tile part.
TEST(TilePartLocation, OnlyTilesWithSamplesNeedATilePart)
{
    for (uint8_t nXRsiz : {uint8_t(3), uint8_t(1)}) {
        SCOPED_TRACE(int(nXRsiz));
        SSynthesisGeometry geometry;
        geometry.nXsiz = 65;
        geometry.nXRsiz = nXRsiz;
        CSegmentBytes bytes;
        AddEOC(AddTilePart(AddMainHeader(bytes, geometry), 0, 0, 1));
        const bool bValid = nXRsiz == 3;
        for (bool bOffsetMode : {true, false}) {
            CCodeStreamFile codeStream(bOffsetMode);
            ASSERT_FALSE(codeStream.OpenBytes(bytes.Get()).Failed());
            ASSERT_EQ(codeStream.GetNumTiles(), 2u);
            CIOStream& stream = *codeStream.GetStream();
            const CError error = bOffsetMode ? codeStream.CalcTPOffsets(codeStream, stream)
                                             : codeStream.ParseMainSOTs(codeStream, stream, 0);
            EXPECT_EQ(error.GetCode(), bValid ? QRX_ERROR_NONE : QRX_ERROR_FILE_READ_WRITE) << bOffsetMode;
            EXPECT_EQ(codeStream.m_bValid.load(), bValid) << bOffsetMode;
        }
    }
    // b2_mono (sub-sampled 5 x 3) leaves out its first tile row (one grid row, no sample row) and its
    // last tile column (three grid columns, no sample column); every tile with samples is there.
    CCodeStreamFile b2;
    ASSERT_FALSE(b2.OpenFile(DataPath("j2k/conformance/b2_mono.j2c")).Failed());
    ASSERT_FALSE(b2.CalcTPOffsets(b2, *b2.GetStream()).Failed());
    ASSERT_FALSE(b2.ParseMainSOTs(b2, *b2.GetStream(), 0).Failed());
    for (uint32_t t = 0; t < b2.GetNumTiles(); ++t) {
        const bool bLeftOut = t < 5 || t % 5 == 4;
        EXPECT_EQ(b2.m_vTilePartOffsets[t].empty(), bLeftOut) << t;
        EXPECT_EQ(b2.m_SIZ.TileHasSamples(t), !bLeftOut) << t;
    }
}

TEST(TilePartLocation, SotNamingNoTileIsInvalid)
{
    CSegmentBytes bytes;
    AddEOC(AddTilePart(AddTilePart(AddMainHeader(bytes, TwoTiles()), 0, 0, 1), 2, 0, 1));
    CCodeStreamFile codeStream;
    ASSERT_FALSE(codeStream.OpenBytes(bytes.Get()).Failed());
    EXPECT_EQ(codeStream.CalcTPOffsets(codeStream, *codeStream.GetStream()).GetCode(), QRX_ERROR_FILE_READ_WRITE);
    CCodeStreamFile scanned(false);
    ASSERT_FALSE(scanned.OpenBytes(bytes.Get()).Failed());
    EXPECT_EQ(scanned.ParseMainSOTs(scanned, *scanned.GetStream(), 0).GetCode(), QRX_ERROR_FILE_READ_WRITE);
}

// Tile 0 in three tile parts, tile 1 in one; tile 0's tile parts list 2, 3 and 1 packets in PLT.
std::vector<uint8_t> TilePartsWithPLT()
{
    CSegmentBytes bytes;
    AddMainHeader(bytes, TwoTiles());
    AddTilePart(bytes, 0, 0, 3, CSegmentBytes().U16(0xFF58).U16(5).U8(0).Bytes({2, 2}).Get(), 4);
    AddTilePart(bytes, 1, 0, 1, {}, 4);
    AddTilePart(bytes, 0, 1, 3, CSegmentBytes().U16(0xFF58).U16(6).U8(0).Bytes({1, 1, 1}).Get(), 3);
    AddTilePart(bytes, 0, 2, 3, CSegmentBytes().U16(0xFF58).U16(4).U8(0).Bytes({5}).Get(), 5);
    return AddEOC(bytes).Get();
}

TEST(TilePartLocation, FirstTilePartsOfOneTileOrOfAll)
{
    CCodeStreamFile codeStream;
    ASSERT_FALSE(codeStream.OpenBytes(TilePartsWithPLT()).Failed());
    CIOStream& stream = *codeStream.GetStream();
    ASSERT_TRUE(codeStream.CreateTiles(&codeStream, 0, 0xFFFFFFFFu));
    ASSERT_FALSE(codeStream.ParseMainSOT(codeStream, stream, 1, 255).Failed());
    CTilePartHeader* pTile = codeStream.GetTile(1, false, false);
    ASSERT_NE(pTile, nullptr);
    EXPECT_TRUE(pTile->IsParsed());
    EXPECT_TRUE(pTile->m_bAllTilePartsRead);
    EXPECT_EQ(pTile->m_nX0, 32);
    EXPECT_EQ(codeStream.ParseMainSOT(codeStream, stream, 2, 255).GetCode(), QRX_ERROR_UNKNOWN);

    CCodeStreamFile all(false);
    ASSERT_FALSE(all.OpenBytes(TilePartsWithPLT()).Failed());
    ASSERT_FALSE(all.ParseMainSOTs(all, *all.GetStream(), 0).Failed());
    EXPECT_EQ(all.m_nSOTState.load(), ONCE_DONE);
    EXPECT_EQ(all.m_nOffsetState.load(), ONCE_DONE);
    EXPECT_EQ(all.m_vTilePartOffsets[0].size(), 3u);
    for (int32_t t : {0, 1}) {
        CTilePartHeader* pParsed = all.GetTile(t, false, false);
        ASSERT_NE(pParsed, nullptr);
        EXPECT_TRUE(pParsed->IsParsed());
        EXPECT_EQ(pParsed->GetRefCount(), 0);
    }
    EXPECT_FALSE(all.GetTile(0, false, false)->m_bAllTilePartsRead);
    EXPECT_TRUE(all.GetTile(1, false, false)->m_bAllTilePartsRead);
}

TEST(TilePartLocation, OneTileScanReadsOnlyTheTilePartsThePacketNeeds)
{
    struct Case {
        uint32_t nPacket;
        size_t nLaterTileParts;
    };
    for (const Case& row : {Case{1, 0}, Case{2, 1}, Case{4, 1}, Case{5, 2}, Case{0xFFFFFFFFu, 2}}) {
        SCOPED_TRACE(row.nPacket);
        CCodeStreamFile codeStream;
        ASSERT_FALSE(codeStream.OpenBytes(TilePartsWithPLT()).Failed());
        ASSERT_TRUE(codeStream.CreateTiles(&codeStream, 0, 0xFFFFFFFFu));
        ASSERT_FALSE(codeStream.CalcTPOffsets(codeStream, *codeStream.GetStream()).Failed());
        ASSERT_FALSE(codeStream.ParseSOTs_MemoryWise_OneTile(codeStream, *codeStream.GetStream(), 0, row.nPacket).Failed());
        CTilePartHeader* pTile = codeStream.GetTile(0, false, false);
        ASSERT_EQ(pTile->m_TileParts.size(), row.nLaterTileParts);
        EXPECT_EQ(pTile->m_nLastTilePartRead.load(), int16_t(row.nLaterTileParts));
        EXPECT_EQ(pTile->m_bAllTilePartsRead != 0, row.nLaterTileParts == 2);
        // Packet numbers run on across the tile parts.
        if (row.nLaterTileParts > 0) {
            EXPECT_EQ(pTile->m_TileParts[0]->m_nFirstPacketNr, 2u);
        }
        if (row.nLaterTileParts > 1) {
            EXPECT_EQ(pTile->m_TileParts[1]->m_nFirstPacketNr, 5u);
        }
        EXPECT_EQ(pTile->GetRefCount(), 0);
    }
}

// From a packet stream every SOT goes through the main header: first tile parts are parsed as tiles,
// later ones are recorded and passed over by Psot, which counts no SOD there (12 is the SOT alone).
TEST(TilePartLocation, StreamedSotsBuildTilesAndRecordLaterTileParts)
{
    CSegmentBytes bytes;
    AddTilePart(AddMainHeader(bytes, TwoTiles()), 0, 0, 2);
    const uint64_t nLater = bytes.Get().size();
    bytes.U16(0xFF90).U16(10).U16(0).U32(12).U8(1).U8(2);
    const uint64_t nTileOne = bytes.Get().size();
    AddEOC(AddTilePart(bytes, 1, 0, 1));
    std::vector<uint8_t> data = bytes.Get();
    CFakePacketStream stream;
    ASSERT_FALSE(stream.OpenBuffer(data.data(), uint32_t(data.size()), false, false, CWideText(u"packets")).Failed());
    CCodeStreamFile codeStream;
    ASSERT_FALSE(codeStream.OpenStream(stream).Failed());
    ASSERT_EQ(codeStream.m_vTilePartOffsets.size(), 2u);
    EXPECT_EQ(codeStream.m_vTilePartOffsets[0], (std::vector<uint64_t>{codeStream.m_nFirstSOTOffset, nLater}));
    EXPECT_EQ(codeStream.m_vTilePartOffsets[1], std::vector<uint64_t>{nTileOne});
    for (int32_t t : {0, 1}) {
        CTilePartHeader* pTile = codeStream.GetTile(t, false, false);
        ASSERT_NE(pTile, nullptr) << t;
        EXPECT_TRUE(pTile->IsParsed()) << t;
        EXPECT_EQ(pTile->m_nLastTilePartRead.load(), 0) << t;
        EXPECT_EQ(pTile->GetRefCount(), 0) << t;
    }

    // An SOT that names no tile ends the walk there; the main header itself stays valid, as more
    // packets may come.
    data[size_t(nTileOne) + 5] = 2;
    CFakePacketStream badTile;
    ASSERT_FALSE(badTile.OpenBuffer(data.data(), uint32_t(data.size()), false, false, CWideText(u"packets")).Failed());
    CCodeStreamFile stopped;
    ASSERT_FALSE(stopped.OpenStream(badTile).Failed());
    EXPECT_EQ(stopped.m_vTilePartOffsets[0].size(), 2u);
    EXPECT_TRUE(stopped.m_vTilePartOffsets[1].empty());
    const CTilePartHeader* pTile = stopped.GetTile(1, false, false);
    EXPECT_TRUE(pTile == nullptr || !pTile->IsParsed());
}

// The same scan through a stream that notes what it reads: only the headers of the later tile parts
// up to the one that holds the packet are read, SOT to SOD, and nothing of their packet data.
TEST(TilePartLocation, OneTileScanReadsNoMoreThanTheHeadersItNeeds)
{
    const std::vector<uint8_t> bytes = TilePartsWithPLT();
    const std::vector<uint64_t> tileZero = WalkTileParts(bytes, 2)[0];
    // [SOT, end of SOD) of each tile part of tile 0.
    std::vector<std::pair<uint64_t, uint64_t>> headers;
    for (uint64_t nSot : tileZero) {
        uint64_t p = nSot + 12;
        while (ReadBigEndian(bytes, p, 2) != 0xFF93)
            p += 2 + ReadBigEndian(bytes, p + 2, 2);
        headers.emplace_back(nSot, p + 2);
    }
    struct Case {
        uint32_t nPacket;
        size_t nLaterTileParts;
    };
    for (const Case& row : {Case{1, 0}, Case{2, 1}, Case{4, 1}, Case{5, 2}, Case{0xFFFFFFFFu, 2}}) {
        SCOPED_TRACE(row.nPacket);
        CCountingStream stream(bytes);
        CCodeStreamFile codeStream;
        ASSERT_FALSE(codeStream.OpenStream(stream).Failed());
        ASSERT_TRUE(codeStream.CreateTiles(&codeStream, 0, 0xFFFFFFFFu));
        ASSERT_FALSE(codeStream.CalcTPOffsets(codeStream, stream).Failed());
        stream.Forget();
        ASSERT_FALSE(codeStream.ParseSOTs_MemoryWise_OneTile(codeStream, stream, 0, row.nPacket).Failed());
        std::vector<bool> touched(headers.size());
        for (auto [nOffset, nCount] : stream.Ranges()) {
            const auto inside = std::find_if(headers.begin() + 1, headers.begin() + 1 + ptrdiff_t(row.nLaterTileParts),
                                             [&](const auto& header) {
                                                 return nOffset >= header.first && nOffset + nCount <= header.second;
                                             });
            ASSERT_NE(inside, headers.begin() + 1 + ptrdiff_t(row.nLaterTileParts))
                << nCount << " bytes read at " << nOffset;
            touched[size_t(inside - headers.begin())] = true;
        }
        for (size_t i = 1; i <= row.nLaterTileParts; ++i)
            EXPECT_TRUE(touched[i]) << "tile part " << i;
    }
}

}  // namespace
}  // namespace QRX::test
