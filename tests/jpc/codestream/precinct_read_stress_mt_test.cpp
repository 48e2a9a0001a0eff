// Precinct reads under load: reader threads take the tile, read precincts and compare every code
// block's passes and segment bytes with a single-threaded reference, while one thread runs the tile
// purges and the precinct-map purges and another feeds a streamed double's packets in shuffled
// order. The fed precincts end with the same blocks as a local read. A deadlock shows as the timeout.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <numeric>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "jpc/codestream/code_block.h"
#include "jpc/codestream/packet.h"
#include "jpc/codestream/progression.h"
#include "jpc/pipeline/sub_band.h"
#include "runtime/memory_stream.h"
#include "tests/jpc/support/resolution_fixture.h"
#include "tests/jpc/support/packet_feed.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

constexpr int kReaders = 3;
constexpr int kRounds = 40;

// component, level, precinct, band, block -> passes and segment bytes
using Blocks = std::map<std::tuple<uint16_t, uint8_t, uint32_t, uint32_t, uint32_t>, std::vector<uint8_t>>;

void AddBlocks(CPrecinct& precinct, uint16_t nComponent, uint8_t nLevel, Blocks& blocks)
{
    for (uint32_t b = precinct.GetFirstBand(); b <= precinct.GetLastBand(); ++b) {
        CSubBand* pSubBand = precinct.GetSubBand(b);
        for (uint32_t n = 0; pSubBand != nullptr && n < pSubBand->GetCodeBlockCount(); ++n) {
            const CCodeBlock* pBlock = pSubBand->FindCodeBlock(n);
            if (pBlock == nullptr || pBlock->m_nPasses == 0)
                continue;
            std::vector<uint8_t> state = {pBlock->m_nPasses, pBlock->m_nZeroBitPlanes};
            for (const CSegment& segment : pBlock->GetSegments())
                state.insert(state.end(), segment.m_pData, segment.m_pData + segment.m_nLength);
            blocks[{nComponent, nLevel, precinct.GetIndex(), b, n}] = std::move(state);
        }
    }
}

// Reads one precinct of tile 0 for all layers and gives its blocks; empty when the read failed.
Blocks ReadPrecinct(CTilePartHeader& tile, uint16_t c, uint8_t r, uint32_t x, uint32_t y)
{
    Blocks blocks;
    CResolution* pResolution = tile.m_vComponents[c]->GetResolutionObject(r);
    CPrecinct* pPrecinct = pResolution != nullptr ? pResolution->m_PrecinctMap.GetPrecinct(x, y) : nullptr;
    if (pPrecinct == nullptr)
        return blocks;
    CPrecinct::Context* pContext = pPrecinct->PrepareContext(SDK::CNode2D::NextContextKey(), -1);
    if (pPrecinct->Read(pContext, true, SDK::CELL_INT32))
        AddBlocks(*pPrecinct, c, r, blocks);
    pPrecinct->UnRef();
    return blocks;
}

struct SPosition {
    uint16_t c;
    uint8_t r;
    uint32_t x;
    uint32_t y;
};

std::vector<SPosition> Positions(CTilePartHeader& tile)
{
    std::vector<SPosition> positions;
    for (uint16_t c = 0; c < tile.m_vComponents.size(); ++c) {
        CComponent& component = *tile.m_vComponents[c];
        for (uint8_t r = 0; r <= component.GetLevels(); ++r) {
            const CPrecinctMap& map = component.GetResolutionObject(r)->m_PrecinctMap;
            for (uint32_t y = 0; y < map.GetPrecinctsHigh(); ++y) {
                for (uint32_t x = 0; x < map.GetPrecinctsWide(); ++x)
                    positions.push_back({c, r, x, y});
            }
        }
    }
    return positions;
}

void Purge(CCodeStreamFile& file, const std::atomic<bool>& bStop)
{
    while (!bStop.load()) {
        CTilePartHeader* pTile = file.GetTile(0, false, true);
        if (pTile != nullptr) {
            (void)pTile->FreePLTsLength(false);
            (void)pTile->ClearTilePartsAndPLTs();
            pTile->Lock();
            const std::vector<CComponent*> components = pTile->m_vComponents;
            pTile->Unlock();
            for (CComponent* pComponent : components) {
                if (pComponent != nullptr)
                    (void)pComponent->PurgeLRUPrecincts(-1);
            }
            (void)pTile->UnRef();
        }
        std::this_thread::yield();
    }
}

// The packets of a one-precinct-per-level stream as they lie in the file, by number.
std::vector<std::vector<uint8_t>> PacketsOf(CCodeStreamFile& file, CTilePartHeader& tile, uint32_t nLevels,
                                            uint32_t nLayers)
{
    std::vector<std::vector<uint8_t>> packets;
    CComponent& component = *tile.m_vComponents[0];
    for (uint32_t r = 0; r < nLevels; ++r) {
        component.GetResolution(r);
        // The tile's parse walked every header to find the packet lengths: start again.
        component.m_vResolutions[r]->m_PrecinctMap.DeleteAllPrecincts(true);
        (void)component.m_vResolutions[r]->m_PrecinctMap.GetPrecinct(0, 0);
    }
    CIOStream& stream = *file.GetStream();
    EXPECT_TRUE(stream.Seek(int64_t(tile.m_SOD.m_nDataOffset), 0));
    for (uint32_t n = 0; n < nLayers * nLevels; ++n) {
        CProgression position;
        position.m_nLayer = uint16_t(n / nLevels);
        position.m_nResolution = uint8_t(n % nLevels);
        position.m_nPacketNr = n;
        const int64_t nStart = stream.Tell();
        CPacket header(n);
        EXPECT_FALSE(header.ParseHeader(file, stream, position, true).Failed());
        std::vector<uint8_t> bytes(size_t(stream.Tell() - nStart));
        EXPECT_TRUE(stream.Seek(nStart, 0) && stream.Read(bytes.data(), uint32_t(bytes.size())));
        packets.push_back(std::move(bytes));
    }
    return packets;
}

TEST(PrecinctReadStressThreads, ReadersCompareSegmentsWhilePurgesRunAndAPrecinctIsFed)
{
    // The reference: every precinct of the shared stream read on one thread.
    auto pReference = CResolutionFixture::FromFile("j2k/cs_lrcp_prec_r3.j2k");
    ASSERT_TRUE(pReference->Ok());
    const std::vector<SPosition> positions = Positions(pReference->Tile());
    std::vector<Blocks> expected;
    for (const SPosition& p : positions)
        expected.push_back(ReadPrecinct(pReference->Tile(), p.c, p.r, p.x, p.y));

    // The streamed double and the local read it must match.
    auto pLocal = CResolutionFixture::FromFile("j2k/conformance/c1_mono.j2c");
    auto pStreamed = CResolutionFixture::FromFile("j2k/conformance/c1_mono.j2c");
    ASSERT_TRUE(pLocal->Ok() && pStreamed->Ok());
    const uint32_t nLevels = uint32_t{pLocal->Component().GetLevels()} + 1;
    const uint32_t nLayers = pLocal->Component().m_CodingStyle.m_nLayers;
    const std::vector<std::vector<uint8_t>> packets = PacketsOf(pLocal->File(), pLocal->Tile(), nLevels, nLayers);
    Blocks localBlocks;
    std::vector<CPrecinct*> fed;
    for (uint8_t r = 0; r < nLevels; ++r) {
        localBlocks.merge(ReadPrecinct(pLocal->Tile(), 0, r, 0, 0));
        pStreamed->Component().GetResolution(r);
        pStreamed->Map(r).DeleteAllPrecincts(true);
        fed.push_back(pStreamed->Map(r).GetPrecinct(0, 0));
        ASSERT_NE(fed.back(), nullptr);
    }

    auto pShared = CResolutionFixture::FromFile("j2k/cs_lrcp_prec_r3.j2k");
    ASSERT_TRUE(pShared->Ok());
    CCodeStreamFile& shared = pShared->File();
    std::atomic<bool> bStop{false};
    std::atomic<int> nMismatches{0};
    std::atomic<int> nReads{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] { Purge(shared, bStop); });
    threads.emplace_back([&] { FeedPacketsShuffled(packets, nLevels, fed, 11); });
    for (int t = 0; t < kReaders; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(uint32_t(t) + 1);
            for (int nRound = 0; nRound < kRounds; ++nRound) {
                CTilePartHeader* pTile = shared.GetTile(0, true, true);
                if (pTile == nullptr) {
                    nMismatches.fetch_add(1);
                    continue;
                }
                const size_t n = random() % positions.size();
                const SPosition& p = positions[n];
                const Blocks blocks = ReadPrecinct(*pTile, p.c, p.r, p.x, p.y);
                // A precinct purged between the read and the look at its blocks gives nothing; held,
                // it gives the reference.
                if (blocks != expected[n])
                    nMismatches.fetch_add(1);
                nReads.fetch_add(1);
                (void)pTile->UnRef();
            }
        });
    }
    for (size_t i = 1; i < threads.size(); ++i)
        threads[i].join();
    bStop = true;
    threads[0].join();

    EXPECT_EQ(nMismatches.load(), 0);
    EXPECT_EQ(nReads.load(), kReaders * kRounds);
    Blocks fedBlocks;
    for (uint8_t r = 0; r < nLevels; ++r) {
        EXPECT_EQ(fed[r]->m_nSmallestStoredLayer, 0xFFFF);
        AddBlocks(*fed[r], 0, r, fedBlocks);
    }
    EXPECT_TRUE(fedBlocks == localBlocks);
    EXPECT_FALSE(localBlocks.empty());
}

}  // namespace
}  // namespace QRX::test
