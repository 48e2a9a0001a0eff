// Packets by global number through the PLT lengths: lengths, where each header and body lie (also
// across tile parts), the bytes read, and the same after the lengths were freed.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jpc/codestream/packet.h"
#include "jpc/codestream/tile.h"
#include "runtime/memory.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/jpc/support/synthetic_stream.h"
#include "tests/support/test_data.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

std::vector<uint8_t> Plt(uint8_t nZ, std::initializer_list<uint8_t> lengths)
{
    CSegmentBytes bytes;
    bytes.U16(0xFF58).U16(3 + uint32_t(lengths.size())).U8(nZ);
    for (uint8_t n : lengths)
        bytes.U8(n);
    return bytes.Get();
}

std::vector<uint8_t> Cod(uint16_t nLayers, uint8_t nLevels)
{
    return CSegmentBytes().U16(0xFF52).U16(12).U8(0).U8(0).U16(nLayers).U8(0).U8(nLevels).U8(4).U8(4).U8(0).U8(1).Get();
}

std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct SExpectedPacket {
    uint64_t nOffset;
    uint64_t nLength;
};

// Two tiles; tile 0 (6 packets) in three tile parts, interleaved with tile 1 (2 packets); the first
// tile part of tile 0 lists its lengths in two PLT segments with an empty slot between them.
struct CPltStream {
    std::vector<uint8_t> bytes;
    std::vector<SExpectedPacket> packets;

    CPltStream()
    {
        SSynthesisGeometry geometry;
        geometry.nXsiz = 32;
        geometry.nYsiz = 16;
        geometry.nXTsiz = 16;
        geometry.nYTsiz = 16;
        CSegmentBytes b;
        AddMainHeader(b, geometry);
        auto part = [&](uint16_t nTile, uint8_t nTPsot, const std::vector<uint8_t>& header,
                        std::initializer_list<uint8_t> lengths, std::vector<SExpectedPacket>& out) {
            const uint64_t nData = b.Get().size() + 12 + header.size() + 2;
            uint32_t nSum = 0;
            for (uint8_t n : lengths) {
                out.push_back({nData + nSum, n});
                nSum += n;
            }
            AddTilePart(b, nTile, nTPsot, 3, header, nSum);
        };
        std::vector<SExpectedPacket> tile0, tile1;
        part(0, 0, Join(Join(Cod(3, 1), Plt(0, {2})), Plt(2, {2})), {2, 2}, tile0);
        part(1, 0, Plt(0, {3, 1}), {3, 1}, tile1);
        part(0, 1, Plt(0, {1, 1, 1}), {1, 1, 1}, tile0);
        part(0, 2, Plt(0, {5}), {5}, tile0);
        bytes = AddEOC(b).Get();
        packets = tile0;
        packets.insert(packets.end(), tile1.begin(), tile1.end());
    }
};

void CheckEveryPacket(CCodeStreamFile& file, const CPltStream& stream)
{
    for (uint32_t n = 0; n < stream.packets.size(); ++n) {
        SCOPED_TRACE(testing::Message() << "packet " << n);
        std::unique_ptr<CPacket> pPacket(file.GetPacketHeader(n));
        ASSERT_NE(pPacket, nullptr);
        EXPECT_TRUE(pPacket->m_bPlaced);
        EXPECT_EQ(pPacket->m_nLength, stream.packets[n].nLength);
        EXPECT_EQ(pPacket->m_nOffset, stream.packets[n].nOffset);
        EXPECT_EQ(pPacket->m_nDataOffset, stream.packets[n].nOffset + stream.packets[n].nLength);
        EXPECT_EQ(file.GetPacketLength(n), stream.packets[n].nLength);
        int32_t nLength = 0;
        uint8_t* pBytes = file.ReadPacket(n, nLength);
        ASSERT_NE(pBytes, nullptr);
        ASSERT_EQ(uint64_t(nLength), stream.packets[n].nLength);
        EXPECT_EQ(std::vector<uint8_t>(pBytes, pBytes + nLength),
                  std::vector<uint8_t>(stream.bytes.begin() + int64_t(stream.packets[n].nOffset),
                                       stream.bytes.begin() + int64_t(stream.packets[n].nOffset) + nLength));
        QRXMemFree(pBytes);
    }
}

TEST(PacketAccess, EveryPacketFromThePltLengths)
{
    const CPltStream stream;
    for (bool bOffsetMode : {true, false}) {
        SCOPED_TRACE(bOffsetMode ? "offset mode" : "scan mode");
        CCodeStreamFile file(bOffsetMode);
        ASSERT_FALSE(file.OpenBytes(stream.bytes).Failed());
        if (bOffsetMode) {
            ASSERT_TRUE(file.CreateTiles(&file, 0, 0xFFFFFFFFu));
            ASSERT_FALSE(file.CalcTPOffsets(file, *file.GetStream()).Failed());
        }
        // Without offsets, the first packet lookup scans the tile parts and creates the tiles.
        CheckEveryPacket(file, stream);
        EXPECT_EQ(file.GetNumPackets(), 8u);
        // Freed lengths are read again on the next lookup.
        for (int32_t t = 0; t < 2; ++t) {
            CTilePartHeader* pTile = file.GetTile(t, false, false);
            EXPECT_TRUE(pTile->FreePLTsLength(false));
            // The tile's purge has freed its later tile parts' lists too.
            for (auto& pTilePart : pTile->m_TileParts)
                EXPECT_FALSE(pTilePart->FreePLTsLength(false));
        }
        CheckEveryPacket(file, stream);
        EXPECT_EQ(file.GetPacketLength(8), 0u);
        int32_t nLength = 0;
        EXPECT_EQ(file.ReadPacket(8, nLength), nullptr);
    }
}

// A tile part without data may list the lengths of packets that lie in the next tile part. Its
// lengths then start after those of the tile part before it, and its packets are placed from the
// start of the next tile part's data, not that far beyond it.
TEST(PacketAccess, PacketsListedByATilePartWithoutDataLieInTheNext)
{
    SSynthesisGeometry geometry;
    geometry.nXsiz = 16;
    geometry.nYsiz = 16;
    geometry.nXTsiz = 16;
    geometry.nYTsiz = 16;
    CSegmentBytes b;
    AddMainHeader(b, geometry);
    AddTilePart(b, 0, 0, 3, Join(Cod(3, 1), Plt(0, {2, 2})), 4);
    const uint64_t nFirstData = b.Get().size() - 4;
    AddTilePart(b, 0, 1, 3, Plt(0, {3, 1}), 0);
    AddTilePart(b, 0, 2, 3, {}, 4);
    const uint64_t nLastData = b.Get().size() - 4;
    const std::vector<uint8_t> bytes = AddEOC(b).Get();
    const SExpectedPacket expected[] = {{nFirstData, 2}, {nFirstData + 2, 2}, {nLastData, 3}, {nLastData + 3, 1}};
    CCodeStreamFile file;
    ASSERT_FALSE(file.OpenBytes(bytes).Failed());
    for (uint32_t n = 0; n < std::size(expected); ++n) {
        SCOPED_TRACE(testing::Message() << "packet " << n);
        std::unique_ptr<CPacket> pPacket(file.GetPacketHeader(n));
        ASSERT_NE(pPacket, nullptr);
        EXPECT_TRUE(pPacket->m_bPlaced);
        EXPECT_EQ(pPacket->m_nLength, expected[n].nLength);
        EXPECT_EQ(pPacket->m_nOffset, expected[n].nOffset);
    }
}

TEST(PacketAccess, TilePartHintPastTheListIsReplaced)
{
    const CPltStream stream;
    CCodeStreamFile file;
    ASSERT_FALSE(file.OpenBytes(stream.bytes).Failed());
    ASSERT_TRUE(file.CreateTiles(&file, 0, 0xFFFFFFFFu));
    ASSERT_FALSE(file.CalcTPOffsets(file, *file.GetStream()).Failed());
    CTilePartHeader* pTile = file.GetTile(0, true, true);
    ASSERT_NE(pTile, nullptr);
    // Every later tile part read first; then a hint of 7 is past the two of them.
    ASSERT_FALSE(file.ParseSOTs_MemoryWise_OneTile(file, *file.GetStream(), 0, 0xFFFFFFFFu).Failed());
    ASSERT_EQ(pTile->m_TileParts.size(), 2u);
    int16_t nTilePartHint = 7;
    uint32_t nPLTHint = 5;
    std::unique_ptr<CPacket> pPacket(pTile->GetSequentialPacketHeader(3, nTilePartHint, nPLTHint, false, 3));
    ASSERT_NE(pPacket, nullptr);
    EXPECT_EQ(nTilePartHint, -1);
    EXPECT_EQ(pPacket->m_nOffset, stream.packets[3].nOffset);
    EXPECT_EQ(pPacket->m_nPacketNr, 3u);
    EXPECT_EQ(pTile->GetRef_OtherTPAccess(), 0);
    pTile->UnRef();
}

TEST(PacketAccess, ReadingPastTheEndGivesTheStreamsError)
{
    CPltStream stream;
    const SExpectedPacket last = stream.packets[5];
    stream.bytes.resize(size_t(last.nOffset + 2));
    CCodeStreamFile file;
    ASSERT_FALSE(file.OpenBytes(stream.bytes).Failed());
    ASSERT_TRUE(file.CreateTiles(&file, 0, 0xFFFFFFFFu));
    // The last tile part runs past the end; the walk stops there and tile 1 still has its tile part.
    (void)file.CalcTPOffsets(file, *file.GetStream());
    int32_t nLength = 0;
    uint8_t* pBytes = file.ReadPacket(5, nLength);
    EXPECT_EQ(pBytes, nullptr);
    EXPECT_NE(nLength, int32_t(last.nLength));
    EXPECT_NE(nLength, 0);
}

TEST(PacketAccess, SeventyThousandPacketsInTwoSegments)
{
    // One tile of 10 x 1 samples with 1 x 1 precincts and 7000 layers: 70,000 packets of 1 byte.
    SSynthesisGeometry geometry;
    geometry.nXsiz = 10;
    geometry.nYsiz = 1;
    geometry.nXTsiz = 10;
    geometry.nYTsiz = 1;
    CSegmentBytes b;
    AddSIZ(AddSOC(b), geometry);
    b.U16(0xFF52).U16(13).U8(1).U8(0).U16(7000).U8(0).U8(0).U8(4).U8(4).U8(0).U8(1).U8(0x00);
    AddQCD(b, 0);
    CSegmentBytes header;
    for (uint32_t nZ = 0; nZ < 2; ++nZ) {
        const uint32_t nCount = nZ == 0 ? 60000 : 10000;
        header.U16(0xFF58).U16(3 + nCount).U8(nZ);
        for (uint32_t i = 0; i < nCount; ++i)
            header.U8(1);
    }
    const uint64_t nData = b.Get().size() + 12 + header.Get().size() + 2;
    AddEOC(AddTilePart(b, 0, 0, 1, header.Get(), 70000));
    CCodeStreamFile file;
    ASSERT_FALSE(file.OpenBytes(b.Get()).Failed());
    ASSERT_TRUE(file.CreateTiles(&file, 0, 0));
    ASSERT_FALSE(file.CalcTPOffsets(file, *file.GetStream()).Failed());
    EXPECT_EQ(file.GetNumPackets(), 70000u);
    std::unique_ptr<CPacket> pLast(file.GetPacketHeader(69999));
    ASSERT_NE(pLast, nullptr);
    EXPECT_EQ(pLast->m_nOffset, nData + 69999);
    CTilePartHeader* pTile = file.GetTile(0, false, false);
    EXPECT_EQ(pTile->m_vPLTIndex, (std::vector<uint32_t>{0, 0, 1}));
    std::unique_ptr<CPacket> pMiddle(file.GetPacketHeader(60000));
    ASSERT_NE(pMiddle, nullptr);
    EXPECT_EQ(pMiddle->m_nOffset, nData + 60000);
}

// Tile 0 of the interleaved stream, parsed, with every packet looked up once (index built).
CTilePartHeader* OpenAndLookUpAll(CCodeStreamFile& file, const CPltStream& stream)
{
    EXPECT_FALSE(file.OpenBytes(stream.bytes).Failed());
    EXPECT_TRUE(file.CreateTiles(&file, 0, 0xFFFFFFFFu));
    EXPECT_FALSE(file.CalcTPOffsets(file, *file.GetStream()).Failed());
    CheckEveryPacket(file, stream);
    return file.GetTile(0, false, false);
}

TEST(PacketAccess, AppendedPltDropsTheIndexAndLookupsStayRight)
{
    const CPltStream stream;
    CCodeStreamFile file;
    CTilePartHeader* pTile = OpenAndLookUpAll(file, stream);
    ASSERT_NE(pTile, nullptr);
    ASSERT_FALSE(pTile->m_vPLTIndex.empty());
    // The index set running offsets on the segment after the empty slot; a rebuild that kept them
    // would count the first segment's bytes twice.
    ASSERT_EQ(pTile->m_vPLT[2].m_nLengthOffset, 2u);
    pTile->AddPLT(CPLTMarker());
    EXPECT_TRUE(pTile->m_vPLTIndex.empty());
    EXPECT_EQ(pTile->m_vPLT.size(), 4u);
    EXPECT_EQ(pTile->m_vPLT[2].m_nLengthOffset, 0u);
    CheckEveryPacket(file, stream);
    EXPECT_EQ(pTile->m_vPLT[2].m_nLengthOffset, 2u);
    // Appending before any lookup leaves the (empty) index alone.
    CCodeStreamFile fresh;
    ASSERT_FALSE(fresh.OpenBytes(stream.bytes).Failed());
    ASSERT_TRUE(fresh.CreateTiles(&fresh, 0, 0xFFFFFFFFu));
    ASSERT_FALSE(fresh.CalcTPOffsets(fresh, *fresh.GetStream()).Failed());
    CTilePartHeader* pFresh = fresh.GetTile(1, true, false);
    ASSERT_NE(pFresh, nullptr);
    pFresh->AddPLT(CPLTMarker());
    CheckEveryPacket(fresh, stream);
}

TEST(PacketAccess, CreatePacketsWithResetRereadsLaterTileParts)
{
    const CPltStream stream;
    CCodeStreamFile file;
    CTilePartHeader* pTile = OpenAndLookUpAll(file, stream);
    ASSERT_NE(pTile, nullptr);
    ASSERT_EQ(pTile->m_TileParts.size(), 2u);
    ASSERT_EQ(pTile->m_nRunningPacketCount, 6u);
    // Without reset nothing of the tile-part state changes.
    EXPECT_TRUE(pTile->CreatePackets(false));
    EXPECT_EQ(pTile->m_TileParts.size(), 2u);
    EXPECT_FALSE(pTile->m_vPLTIndex.empty());
    EXPECT_TRUE(pTile->CreatePackets(true));
    EXPECT_TRUE(pTile->m_TileParts.empty());
    EXPECT_TRUE(pTile->m_vPLTIndex.empty());
    EXPECT_EQ(pTile->m_nLastTilePartRead.load(), -1);
    EXPECT_EQ(pTile->m_bAllTilePartsRead.load(), 0);
    // The first tile part's own two packets; the others are numbered again when read again.
    EXPECT_EQ(pTile->m_nRunningPacketCount, 2u);
    CheckEveryPacket(file, stream);
    EXPECT_EQ(pTile->m_TileParts.size(), 2u);
    EXPECT_EQ(pTile->m_nRunningPacketCount, 6u);
    // A tile part of a tile not parsed yet has no packets to create.
    CCodeStreamFile fresh;
    ASSERT_FALSE(fresh.OpenBytes(stream.bytes).Failed());
    ASSERT_TRUE(fresh.CreateTiles(&fresh, 0, 0xFFFFFFFFu));
    CTilePartHeader* pUnparsed = fresh.GetTile(0, false, false);
    ASSERT_NE(pUnparsed, nullptr);
    EXPECT_FALSE(pUnparsed->CreatePackets(true));
    EXPECT_EQ(pUnparsed->GetMemorySize(), 0u);
}

TEST(PacketAccess, NextPacketHeaderMovesOnThroughTheTiles)
{
    const CPltStream stream;
    for (bool bOffsetMode : {true, false}) {
        SCOPED_TRACE(bOffsetMode ? "offset mode" : "scan mode");
        CCodeStreamFile file(bOffsetMode);
        ASSERT_FALSE(file.OpenBytes(stream.bytes).Failed());
        // Tile 0 holds global packets 0..5, tile 1 packets 6 and 7.
        struct SCase {
            uint32_t nTile;
            int32_t nPacket;
            uint32_t nExpectedTile;
            int32_t nExpectedPacket;
            uint32_t nGlobal;
        };
        for (const SCase& c : {SCase{0, 0, 0, 0, 0}, SCase{0, 5, 0, 5, 5}, SCase{0, 6, 1, 0, 6}, SCase{0, 7, 1, 1, 7},
                               SCase{1, 0, 1, 0, 6}, SCase{1, 1, 1, 1, 7}}) {
            SCOPED_TRACE(testing::Message() << "tile " << c.nTile << " packet " << c.nPacket);
            uint32_t nTile = c.nTile;
            int32_t nPacket = c.nPacket;
            std::unique_ptr<CPacket> pPacket(file.GetNextPacketHeader(nTile, nPacket));
            ASSERT_NE(pPacket, nullptr);
            EXPECT_EQ(nTile, c.nExpectedTile);
            EXPECT_EQ(nPacket, c.nExpectedPacket);
            EXPECT_TRUE(pPacket->m_bPlaced);
            EXPECT_EQ(pPacket->m_nOffset, stream.packets[c.nGlobal].nOffset);
            EXPECT_EQ(pPacket->m_nLength, stream.packets[c.nGlobal].nLength);
        }
        // Past the last packet: the last tile answers with an empty packet (no length, no place), as
        // the lookup by global number does.
        for (const auto& [nStartTile, nStartPacket] : std::vector<std::pair<uint32_t, int32_t>>{{0, 8}, {1, 2}}) {
            uint32_t nTile = nStartTile;
            int32_t nPacket = nStartPacket;
            std::unique_ptr<CPacket> pPacket(file.GetNextPacketHeader(nTile, nPacket));
            ASSERT_NE(pPacket, nullptr);
            EXPECT_FALSE(pPacket->m_bPlaced);
            EXPECT_EQ(pPacket->m_nLength, 0u);
            EXPECT_EQ(nTile, 1u);
            EXPECT_EQ(nPacket, 2);
        }
        // A tile index that is no tile, or a negative index: nothing, and the arguments stay.
        for (const auto& [nStartTile, nStartPacket] :
             std::vector<std::pair<uint32_t, int32_t>>{{2, 0}, {0xFFFFFFFFu, 0}, {0, -1}}) {
            uint32_t nTile = nStartTile;
            int32_t nPacket = nStartPacket;
            EXPECT_EQ(file.GetNextPacketHeader(nTile, nPacket), nullptr) << nStartTile << " " << nStartPacket;
            EXPECT_EQ(nTile, nStartTile);
            EXPECT_EQ(nPacket, nStartPacket);
        }
        // Every tile reference taken by the calls was given back.
        for (int32_t t = 0; t < 2; ++t)
            EXPECT_LE(file.GetTile(t, false, false)->GetRefCount(), 1) << t;
    }
}

std::vector<std::vector<uint8_t>> ReadEveryPacket(const std::string& name)
{
    CCodeStreamFile file;
    EXPECT_FALSE(file.OpenFile(DataPath("j2k/" + name)).Failed());
    // The first look-up scans the tile parts, after which the tiles count their packets.
    (void)file.GetPacketLength(0);
    std::vector<std::vector<uint8_t>> packets(file.GetNumPackets());
    for (uint32_t n = 0; n < packets.size(); ++n) {
        int32_t nLength = 0;
        uint8_t* pBytes = file.ReadPacket(n, nLength);
        EXPECT_NE(pBytes, nullptr) << name << " packet " << n << ": " << nLength;
        if (pBytes != nullptr)
            packets[n].assign(pBytes, pBytes + nLength);
        QRXMemFree(pBytes);
    }
    return packets;
}

// With packed headers a packet's header lies in the main or tile-part header and its body in the tile
// part's data: ReadPacket gives the header, then the body. The source packets run SOP, header, EPH,
// body; the rewritten streams keep the EPH with the header and the SOP with the body, or drop both.
// Headers that run on from one PPT segment into the next are read past the segment's marker bytes.
TEST(PacketAccess, PackedPacketsReadHeaderThenBody)
{
    const std::vector<std::vector<uint8_t>> source = ReadEveryPacket("cs_tpR_sop_eph_plt_tlm.j2k");
    ASSERT_FALSE(source.empty());
    std::vector<std::vector<uint8_t>> kept, stripped;
    for (const std::vector<uint8_t>& packet : source) {
        ASSERT_GE(packet.size(), 8u);
        size_t nEph = 6;
        while (nEph + 1 < packet.size() && !(packet[nEph] == 0xFF && packet[nEph + 1] == 0x92))
            ++nEph;
        ASSERT_LT(nEph + 1, packet.size());
        const auto sop = packet.begin() + 6, eph = packet.begin() + int64_t(nEph), body = eph + 2;
        std::vector<uint8_t> keep(sop, body);
        keep.insert(keep.end(), packet.begin(), sop);
        keep.insert(keep.end(), body, packet.end());
        kept.push_back(std::move(keep));
        std::vector<uint8_t> strip(sop, eph);
        strip.insert(strip.end(), body, packet.end());
        stripped.push_back(std::move(strip));
    }
    struct SCase {
        const char* pName;
        const std::vector<std::vector<uint8_t>>* pExpected;
    };
    for (const SCase& c : {SCase{"cs_ppm_tpR_sop_eph.j2k", &kept}, SCase{"cs_ppt_tpR_sop_eph.j2k", &kept},
                           SCase{"cs_ppm_tpR.j2k", &stripped}, SCase{"cs_ppt_tpR.j2k", &stripped}}) {
        SCOPED_TRACE(c.pName);
        const std::vector<std::vector<uint8_t>> packets = ReadEveryPacket(c.pName);
        ASSERT_EQ(packets.size(), c.pExpected->size());
        for (size_t n = 0; n < packets.size(); ++n)
            EXPECT_EQ(packets[n], (*c.pExpected)[n]) << "packet " << n;
    }
}

}  // namespace
}  // namespace QRX::test
