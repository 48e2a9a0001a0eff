// The tile's packet operations on fixtures whose tiles are split into tile parts with PLT segments:
// the packet of an index from a starting tile on, the tile part that holds a packet, placement inside
// a tile part and across tile parts, and dropping and re-reading later tile parts. The oracle is the
// lookup by global number on a second, untouched code-stream object over the same file.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jpc/codestream/packet.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/support/test_data.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

struct SPlacedPacket {
    uint32_t nTile;
    uint32_t nInTile;
    uint64_t nHeader;
    uint64_t nBody;
    uint64_t nLength;
    uint64_t nBodyLength;
};

void Open(CCodeStreamFile& file, const std::string& name)
{
    ASSERT_FALSE(file.OpenFile(DataPath("j2k/" + name)).Failed());
    ASSERT_TRUE(file.CreateTiles(&file, 0, 0xFFFFFFFFu));
    ASSERT_FALSE(file.CalcTPOffsets(file, *file.GetStream()).Failed());
}

// Every packet of the file through the lookup by global number, with its tile and index in the tile.
std::vector<SPlacedPacket> AllPackets(const std::string& name)
{
    CCodeStreamFile file;
    Open(file, name);
    std::vector<SPlacedPacket> packets;
    uint32_t nGlobal = 0;
    for (uint32_t t = 0; t < file.GetNumTiles(); ++t) {
        const int32_t nCount = file.GetTile(static_cast<int32_t>(t), true, false)->GetNumPackets();
        for (int32_t i = 0; i < nCount; ++i, ++nGlobal) {
            std::unique_ptr<CPacket> pPacket(file.GetPacketHeader(nGlobal));
            EXPECT_TRUE(pPacket && pPacket->m_bPlaced) << name << " " << nGlobal;
            if (!pPacket)
                return packets;
            packets.push_back({t, uint32_t(i), pPacket->m_nOffset, pPacket->m_nDataOffset, pPacket->m_nLength,
                               pPacket->m_nDataLength});
        }
    }
    return packets;
}

void ExpectSamePlace(const CPacket* pPacket, const SPlacedPacket& expected)
{
    ASSERT_NE(pPacket, nullptr);
    EXPECT_TRUE(pPacket->m_bPlaced);
    EXPECT_EQ(pPacket->m_nOffset, expected.nHeader);
    EXPECT_EQ(pPacket->m_nDataOffset, expected.nBody);
    EXPECT_EQ(pPacket->m_nLength, expected.nLength);
}

const char* const kSplitFixtures[] = {"cs_tpR_plt.j2k", "cs_tpL_plt.j2k", "cs_tpC_plt.j2k"};

TEST(TilePackets, NextPacketHeaderFromEveryTileAgreesWithTheGlobalLookup)
{
    for (const char* name : kSplitFixtures) {
        SCOPED_TRACE(name);
        const std::vector<SPlacedPacket> packets = AllPackets(name);
        ASSERT_GT(packets.size(), 8u);
        CCodeStreamFile file;
        Open(file, name);
        ASSERT_GT(file.GetNumTiles(), 1u);
        for (uint32_t n = 0; n < packets.size(); ++n) {
            const SPlacedPacket& expected = packets[n];
            // From tile 0 with the global index, and from the packet's own tile with its index there.
            for (const auto& [nStartTile, nStartPacket] :
                 {std::pair<uint32_t, int32_t>{0, int32_t(n)}, {expected.nTile, int32_t(expected.nInTile)}}) {
                uint32_t nTile = nStartTile;
                int32_t nPacket = nStartPacket;
                std::unique_ptr<CPacket> pPacket(file.GetNextPacketHeader(nTile, nPacket));
                ExpectSamePlace(pPacket.get(), expected);
                EXPECT_EQ(nTile, expected.nTile) << n;
                EXPECT_EQ(nPacket, int32_t(expected.nInTile)) << n;
            }
        }
    }
}

// Runs a check on every tile of every split fixture, with all its tile parts read, and the packets of
// that tile as the global lookup places them.
void ForEachFullyReadTile(
    const std::function<void(CCodeStreamFile&, CTilePartHeader&, const std::vector<SPlacedPacket>&)>& check)
{
    for (const char* name : kSplitFixtures) {
        SCOPED_TRACE(name);
        const std::vector<SPlacedPacket> packets = AllPackets(name);
        CCodeStreamFile file;
        Open(file, name);
        for (uint32_t t = 0; t < file.GetNumTiles(); ++t) {
            SCOPED_TRACE(testing::Message() << "tile " << t);
            CTilePartHeader* pTile = file.GetTile(static_cast<int32_t>(t), true, false);
            ASSERT_NE(pTile, nullptr);
            ASSERT_FALSE(file.ParseSOTs_MemoryWise_OneTile(file, *file.GetStream(), t, 0xFFFFFFFFu).Failed());
            ASSERT_FALSE(pTile->m_TileParts.empty());
            std::vector<SPlacedPacket> tilePackets;
            for (const SPlacedPacket& packet : packets) {
                if (packet.nTile == t)
                    tilePackets.push_back(packet);
            }
            check(file, *pTile, tilePackets);
        }
    }
}

TEST(TilePackets, FindTilePartNamesTheTilePartWhoseDataHoldsThePacket)
{
    ForEachFullyReadTile([](CCodeStreamFile&, CTilePartHeader& tile, const std::vector<SPlacedPacket>& packets) {
        const int16_t nLast = static_cast<int16_t>(tile.m_TileParts.size() - 1);
        for (const SPlacedPacket& packet : packets) {
            SCOPED_TRACE(packet.nInTile);
            int16_t nHint = -1;
            ASSERT_TRUE(tile.FindTilePart(packet.nInTile, nHint));
            const CTilePartHeaderBase& found = nHint < 0 ? tile : *tile.m_TileParts[static_cast<size_t>(nHint)];
            EXPECT_GE(packet.nHeader, found.m_SOD.m_nDataOffset);
            EXPECT_LT(packet.nHeader, found.m_SOT.m_nOffset + found.m_SOT.m_nPsot);
            // Starting at the later tile part found gives it again; starting past it finds nothing
            // and leaves the hint.
            if (nHint >= 0) {
                int16_t nSame = nHint;
                EXPECT_TRUE(tile.FindTilePart(packet.nInTile, nSame));
                EXPECT_EQ(nSame, nHint);
            }
            if (nHint < nLast) {
                int16_t nPast = static_cast<int16_t>(nHint + 1);
                EXPECT_FALSE(tile.FindTilePart(packet.nInTile, nPast));
                EXPECT_EQ(nPast, nHint + 1);
            }
        }
        int16_t nHint = -1;
        EXPECT_FALSE(tile.FindTilePart(static_cast<uint32_t>(tile.GetNumPackets()), nHint));
        EXPECT_EQ(nHint, -1);
    });
}

TEST(TilePackets, SeekingInsideAndAcrossTilePartsPlacesEveryPacket)
{
    ForEachFullyReadTile([](CCodeStreamFile& file, CTilePartHeader& tile, const std::vector<SPlacedPacket>& packets) {
        // Across tile parts: a packet lies as many bytes into the tile's data as the packets before
        // it take.
        uint64_t nBefore = 0;
        for (const SPlacedPacket& packet : packets) {
            CPacket placed(packet.nInTile);
            placed.m_nLength = packet.nLength;
            placed.m_nDataLength = packet.nBodyLength;
            EXPECT_TRUE(CTilePartHeaderBase::SeekPacketInTileParts(*file.GetStream(), nBefore, tile, tile,
                                                                   packet.nInTile, placed));
            EXPECT_TRUE(placed.m_bPlaced);
            EXPECT_EQ(placed.m_nOffset, packet.nHeader) << packet.nInTile;
            EXPECT_EQ(placed.m_nDataOffset, packet.nBody) << packet.nInTile;
            nBefore += packet.nLength;
        }
        // Past the tile's data: not placed, the header offset falls back to the tile's data.
        CPacket beyond(0);
        EXPECT_FALSE(CTilePartHeaderBase::SeekPacketInTileParts(*file.GetStream(), nBefore, tile, tile, 0, beyond));
        EXPECT_FALSE(beyond.m_bPlaced);
        EXPECT_EQ(beyond.m_nOffset, tile.m_SOD.m_nDataOffset);
        // Inside a tile part: the first PLT entry of every tile part is its first packet.
        std::vector<CTilePartHeaderBase*> parts{&tile};
        for (auto& pPart : tile.m_TileParts)
            parts.push_back(pPart.get());
        for (CTilePartHeaderBase* pPart : parts) {
            ASSERT_TRUE(pPart->CalcPLTIndex());
            if (pPart->m_vPLT.empty() || pPart->m_vPLT.front().m_nNumLengths == 0)
                continue;
            CPLTMarker& plt = pPart->m_vPLT.front();
            ASSERT_TRUE(plt.ReadLengths(file, *file.GetStream(), 0, false));
            CPacket first(pPart->m_nFirstPacketNr);
            first.m_nLength = (*plt.GetLengths())[0].m_nLength;
            EXPECT_TRUE(CTilePartHeaderBase::SeekPacket(*pPart, plt, 0, *plt.GetLengths(), first));
            EXPECT_EQ(first.m_nOffset, pPart->m_SOD.m_nDataOffset);
            EXPECT_EQ(first.m_nDataOffset, pPart->m_SOD.m_nDataOffset + first.m_nLength);
            // An entry past the segment's lengths is not placed.
            CPacket none(0);
            EXPECT_FALSE(CTilePartHeaderBase::SeekPacket(*pPart, plt, uint32_t(plt.GetLengths()->size()),
                                                         *plt.GetLengths(), none));
            EXPECT_FALSE(none.m_bPlaced);
        }
    });
}

TEST(TilePackets, DroppedLaterTilePartsAreReadAgainWithTheSameNumbers)
{
    // Each tile part of these fixtures has a single PLT segment, so the reset must renumber from the
    // first tile part's own packets even then.
    for (const char* name : kSplitFixtures) {
        SCOPED_TRACE(name);
        const std::vector<SPlacedPacket> packets = AllPackets(name);
        CCodeStreamFile file;
        Open(file, name);
        for (uint32_t n = 0; n < packets.size(); ++n) {
            std::unique_ptr<CPacket> pPacket(file.GetPacketHeader(n));
            ExpectSamePlace(pPacket.get(), packets[n]);
        }
        for (uint32_t t = 0; t < file.GetNumTiles(); ++t) {
            CTilePartHeader* pTile = file.GetTile(static_cast<int32_t>(t), true, false);
            ASSERT_FALSE(pTile->m_TileParts.empty());
            ASSERT_TRUE(pTile->CreatePackets(true));
            EXPECT_TRUE(pTile->m_TileParts.empty());
            EXPECT_EQ(pTile->m_nRunningPacketCount, pTile->GetPLTPacketCount());
        }
        for (uint32_t n = 0; n < packets.size(); ++n) {
            SCOPED_TRACE(n);
            std::unique_ptr<CPacket> pPacket(file.GetPacketHeader(n));
            ExpectSamePlace(pPacket.get(), packets[n]);
        }
    }
}

TEST(TilePackets, DeletingComponentsAndTilePartsAndResettingState)
{
    const std::string name = "cs_tpR_plt.j2k";
    const std::vector<SPlacedPacket> packets = AllPackets(name);
    CCodeStreamFile file;
    Open(file, name);
    CTilePartHeader* pTile = file.GetTile(0, false, false);
    ASSERT_NE(pTile, nullptr);
    EXPECT_EQ(pTile->GetMemorySize(), 0u);
    pTile = file.GetTile(0, true, false);
    ASSERT_FALSE(file.ParseSOTs_MemoryWise_OneTile(file, *file.GetStream(), 0, 0xFFFFFFFFu).Failed());
    ASSERT_EQ(pTile->m_bAllTilePartsRead.load(), 1);
    const size_t nLaterParts = pTile->m_TileParts.size();
    ASSERT_GT(nLaterParts, 0u);
    const uint64_t nSecondDataOffset = pTile->m_TileParts[0]->m_SOD.m_nDataOffset;
    const int32_t nPackets = pTile->GetNumPackets();
    const int32_t nFirstOfTile1 = file.GetTile(1, true, false)->GetTileFirstPacketNr();

    // State reset: the caches are worked out again to the same values; the tile stays parsed.
    pTile->ResetState();
    EXPECT_EQ(pTile->GetParseState(), 2);
    EXPECT_EQ(pTile->m_nLastTilePartRead.load(), -1);
    EXPECT_EQ(pTile->m_bAllTilePartsRead.load(), 0);
    EXPECT_EQ(pTile->GetNumPackets(), nPackets);
    EXPECT_EQ(file.GetTile(1, true, false)->GetTileFirstPacketNr(), nFirstOfTile1);
    EXPECT_TRUE(file.GetTile(0, true, false)->IsParsed());

    uint64_t nComponents = 0;
    for (CComponent* pComponent : pTile->m_vComponents)
        nComponents += pComponent->GetMemorySize();
    const uint64_t nBefore = pTile->GetMemorySize();
    EXPECT_GT(nBefore, nComponents + sizeof(CTilePartHeader) - 1);
    pTile->DeleteComponentsAndTileParts();
    EXPECT_TRUE(pTile->m_vComponents.empty());
    EXPECT_TRUE(pTile->m_TileParts.empty());
    EXPECT_EQ(pTile->GetMemorySize(), nBefore - nComponents);
    // The later tile parts are read again on demand, at the same place.
    CTilePartHeaderBase* pSecond = pTile->GetTilePart(*file.GetStream(), 1);
    ASSERT_NE(pSecond, nullptr);
    EXPECT_EQ(pSecond->m_SOD.m_nDataOffset, nSecondDataOffset);
    EXPECT_EQ(pSecond->m_nFirstPacketNr, pTile->GetPLTPacketCount());
    for (const SPlacedPacket& packet : packets) {
        if (packet.nTile != 0)
            continue;
        int16_t nTilePartHint = -1;
        uint32_t nPLTHint = 0;
        std::unique_ptr<CPacket> pPacket(
            pTile->GetSequentialPacketHeader(packet.nInTile, nTilePartHint, nPLTHint, false, packet.nInTile));
        ExpectSamePlace(pPacket.get(), packet);
    }
}

}  // namespace
}  // namespace QRX::test
