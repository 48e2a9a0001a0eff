// Packet numbers of a tile: the walk of its progression defines them; the calculators, the first
// packet numbers of resolutions and precincts, the difference tables, the counts and the packet
// location must all give the walk's numbers.

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

#include "jpc/codestream/packet_calculators.h"
#include "jpc/codestream/progression.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "tests/jpc/support/numbering_stream.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

// The order the tile's precinct maps number in: the tile's one change, else its coding style.
int32_t MapOrder(CTilePartHeader& tile)
{
    // Only the first progression change counts when the tile has one; otherwise the order comes
    // from component 0's coding style, which the precinct maps of every component are then checked
    // against.
    if (tile.m_bHasPOC && !tile.m_POC.m_vChanges.empty())
        return tile.m_POC.m_vChanges[0].m_Ppoc.m_eOrder;
    return tile.m_vComponents[0]->m_CodingStyle.m_ProgressionOrder.m_eOrder;
}

// Every way of numbering a tile's packets against the walk's numbers.
void CheckTile(CTilePartHeader& tile)
{
    // The recorder's m_Numbers maps a key of component, level, precinct column, row and layer to
    // the packet number the walk gave it; every check below compares against this map.
    CVisitRecorder walk(true);
    const int32_t nPackets = tile.GetNumPackets();
    ASSERT_GE(nPackets, 0);
    // The bound grows with the packet count: the worked example's 12 packets give 64, the same
    // constant the second walk gets.
    ASSERT_TRUE(walk.Walk(&tile, uint64_t(nPackets) * 4 + 16));
    EXPECT_EQ(walk.m_Numbers.size(), size_t(nPackets)) << "every packet is visited";
    CVisitRecorder whole(false);
    ASSERT_TRUE(whole.Walk(&tile, 64));
    // Both recorders must give identical maps, so the flag passed to the recorder may change how
    // the walk is driven but never which number a packet gets.
    EXPECT_EQ(whole.m_Numbers, walk.m_Numbers) << "a walk in one call numbers as one packet per call";

    const int32_t nOrder = MapOrder(tile);
    const bool bListed = tile.UsesPacketPositionList();
    // Packet location is only checked for a listed tile or an order numbered at most RPCL, so PCRL
    // and CPRL tiles without a list skip it.
    const bool bLocatable = bListed || nOrder <= PROGRESSION_RPCL;
    for (uint16_t c = 0; c < tile.m_vComponents.size(); ++c) {
        CComponent& component = *tile.m_vComponents[c];
        for (uint32_t r = 0; r <= component.GetLevels(); ++r) {
            CResolution* pResolution = component.GetResolutionObject(r);
            ASSERT_NE(pResolution, nullptr);
            // A fresh calculator per resolution, built for the tile's map order and bound to that
            // resolution's precinct map.
            auto pCalculator = CPrecinctMap::ICProgressionOrderPacketCalculator::Create(nOrder);
            ASSERT_TRUE(pCalculator->Init(&pResolution->m_PrecinctMap));
            for (uint32_t py = 0; py < pResolution->m_nPrecinctsHigh; ++py) {
                for (uint32_t px = 0; px < pResolution->m_nPrecinctsWide; ++px) {
                    SCOPED_TRACE(testing::Message() << "component " << c << ", level " << r << ", precinct " << px << ","
                                                    << py);
                    std::vector<uint32_t> numbers;
                    ASSERT_TRUE(pCalculator->GetPacketNumbers(px, py, numbers));
                    // The index into numbers is the layer, so each entry must match the walk's
                    // number for the same precinct at that layer.
                    for (uint16_t l = 0; l < numbers.size(); ++l) {
                        const auto it = walk.m_Numbers.find({c, uint8_t(r), px, py, l});
                        ASSERT_NE(it, walk.m_Numbers.end()) << "layer " << l;
                        EXPECT_EQ(numbers[l], it->second) << "calculator, layer " << l;
                        if (bLocatable) {
                            // Impossible starting values, so an output GetPacketLocation leaves
                            // unset cannot pass the key comparison by chance.
                            uint8_t nR = 0xFF;
                            uint16_t nC = 0xFFFF, nL = 0xFFFF;
                            uint32_t nX = 0, nY = 0;
                            ASSERT_TRUE(tile.GetPacketLocation(it->second, nR, nC, nX, nY, nL));
                            EXPECT_EQ(PacketKey(nC, nR, nX, nY, nL), it->first);
                        }
                    }
                    // Layer 0's number is the precinct's first packet, the value the three
                    // first-number routines below must each give.
                    const uint32_t nFirst = walk.m_Numbers.at({c, uint8_t(r), px, py, uint16_t(0)});
                    int32_t n = -1;
                    // A false return is accepted only for precinct 0,0, and even then n must hold
                    // the walk's first number.
                    EXPECT_TRUE(CProgression::CalcFirstPacketNr(pResolution, &n, px, py) || (px == 0 && py == 0));
                    EXPECT_EQ(n, int32_t(nFirst)) << "first packet number";
                    int32_t nPrecinct = -1;
                    // Precincts are indexed row by row: in a resolution two precincts wide,
                    // precinct 1,0 is index 1.
                    EXPECT_TRUE(CProgression::CalcPrecinctFirstPacketNr(pResolution, py * pResolution->m_nPrecinctsWide + px,
                                                                         nPrecinct));
                    EXPECT_EQ(nPrecinct, int32_t(nFirst)) << "precinct first packet number";
                    int32_t nTable = -1;
                    EXPECT_TRUE(pResolution->GetPrecinctFirstPacketNr(px, py, nTable));
                    EXPECT_EQ(nTable, int32_t(nFirst)) << "the resolution's number";
                }
            }
        }
    }
}

// The worked example: an 8 x 8 tile, two alike components, one level (levels 0 and 1), two layers;
// level 0 has one precinct, level 1 two side by side (PPx 2, PPy 3).
SNumberingSpec WorkedExample(uint8_t nOrder)
{
    // The precinct bytes hold PPx in the low nibble and PPy in the high one, as RandomSpec packs
    // them: 0x32 is PPx 2, PPy 3.
    SNumberingSpec spec;
    spec.components.assign(2, SNumberingComponent{1, 1, 1, {0xFF, 0x32}});
    spec.nLayers = 2;
    spec.nOrder = nOrder;
    return spec;
}

TEST(PacketNumbering, WorkedExampleInEveryOrder)
{
    struct Row {
        PacketKey key;  // component, level, precinct column, row, layer
        uint32_t numbers[5];  // LRCP, RLCP, RPCL, PCRL, CPRL
    };
    // Worked LRCP trace: layer 0 numbers level 0 as 0 and 1 for components 0 and 1, then level 1
    // as 2, 3 for component 0 and 4, 5 for component 1; layer 1 repeats this from 6 up to 11.
    const Row rows[] = {
        {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},    {{1, 0, 0, 0, 0}, {1, 1, 2, 4, 6}},
        {{0, 1, 0, 0, 0}, {2, 4, 4, 2, 2}},    {{0, 1, 1, 0, 0}, {3, 5, 8, 8, 4}},
        {{1, 1, 0, 0, 0}, {4, 6, 6, 6, 8}},    {{1, 1, 1, 0, 0}, {5, 7, 10, 10, 10}},
        {{1, 1, 1, 0, 1}, {11, 11, 11, 11, 11}}, {{0, 0, 0, 0, 1}, {6, 2, 1, 1, 1}},
    };
    for (uint8_t nOrder = 0; nOrder < 5; ++nOrder) {
        SCOPED_TRACE(testing::Message() << "order " << int(nOrder));
        CNumberingFile file(WorkedExample(nOrder));
        ASSERT_TRUE(file.IsOpen());
        CTilePartHeader* pTile = file.Tile(0);
        ASSERT_NE(pTile, nullptr);
        CVisitRecorder walk(true);
        ASSERT_TRUE(walk.Walk(pTile, 100));
        // Two components times three precincts (one at level 0, two at level 1) times two layers
        // make 12.
        EXPECT_EQ(walk.m_nVisits, 12u);
        for (const Row& row : rows)
            EXPECT_EQ(walk.m_Numbers.at(row.key), row.numbers[nOrder]);
        CheckTile(*pTile);
        // The first packets of component 1 at level 1 and the calculators' values there.
        CResolution* pLevel1 = pTile->m_vComponents[1]->GetResolutionObject(1);
        int32_t nFirst = -1;
        ASSERT_TRUE(CProgression::CalcFirstPacketNr(pLevel1, &nFirst));
        // rows[4] is component 1, level 1, precinct 0, layer 0, the first packet of that
        // resolution in each order.
        EXPECT_EQ(nFirst, int32_t(rows[4].numbers[nOrder]));
        auto pCalculator = CPrecinctMap::ICProgressionOrderPacketCalculator::Create(nOrder);
        ASSERT_TRUE(pCalculator->Init(&pLevel1->m_PrecinctMap));
        // In LRCP one layer holds 6 packets, so component 1's last precinct goes from 5 to 11; in
        // RLCP level 1 holds 4 packets per layer, 7 to 11.
        if (nOrder == PROGRESSION_LRCP) {
            EXPECT_EQ(pCalculator->GetBase(), 6) << "T";
            EXPECT_EQ(static_cast<CPrecinctMap::CPacketCalculatorLRCP&>(*pCalculator).GetOffset(), 2) << "O";
        } else if (nOrder == PROGRESSION_RLCP) {
            EXPECT_EQ(pCalculator->GetBase(), 4) << "T";
        } else if (nOrder == PROGRESSION_RPCL) {
            EXPECT_EQ(pCalculator->GetBase(), 6) << "B";
        }
    }
}

// Random tiles: components that differ in levels, sub-sampling and precinct sizes; image and tile
// offsets; every order; no change, one change over the whole tile, and several changes whose last
// reaches every end.
SNumberingSpec RandomSpec(std::mt19937& random, int nChangeKind)
{
    // Both ends are inclusive, as std::uniform_int_distribution draws them.
    auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(random); };
    SNumberingSpec spec;
    spec.nXOsiz = uint32_t(pick(0, 20));
    spec.nYOsiz = uint32_t(pick(0, 20));
    spec.nXsiz = spec.nXOsiz + uint32_t(pick(1, 60));
    spec.nYsiz = spec.nYOsiz + uint32_t(pick(1, 60));
    // The tile origin never lies past the image origin.
    spec.nXTOsiz = uint32_t(pick(0, int(spec.nXOsiz)));
    spec.nYTOsiz = uint32_t(pick(0, int(spec.nYOsiz)));
    // The lower bound makes the first tile reach past the image origin: XOsiz 10 and XTOsiz 4 need
    // a width of at least 7.
    spec.nXTsiz = uint32_t(pick(int(spec.nXOsiz - spec.nXTOsiz) + 1, 70));
    spec.nYTsiz = uint32_t(pick(int(spec.nYOsiz - spec.nYTOsiz) + 1, 70));
    spec.components.resize(size_t(pick(1, 4)));
    uint8_t nMaxLevels = 0;
    for (SNumberingComponent& c : spec.components) {
        c.nXRsiz = uint8_t(pick(1, 3));
        c.nYRsiz = uint8_t(pick(1, 3));
        c.nLevels = uint8_t(pick(0, 3));
        nMaxLevels = std::max(nMaxLevels, c.nLevels);
        // Three draws in four give every level explicit precinct sizes; otherwise the list stays
        // empty.
        if (pick(0, 3) > 0) {
            for (uint32_t r = 0; r <= c.nLevels; ++r)
                c.precincts.push_back(uint8_t(pick(r ? 1 : 0, 4) | pick(r ? 1 : 0, 4) << 4));
        }
    }
    spec.nLayers = uint16_t(pick(1, 3));
    spec.nOrder = uint8_t(pick(0, 4));
    const uint8_t nCsiz = uint8_t(spec.components.size());
    // One past the most levels of any component, so a change ending here covers every component's
    // resolutions.
    const uint8_t nEnd = uint8_t(nMaxLevels + 1);
    // Kind 1 is one change spanning from zero to the layer count, nEnd and the component count,
    // only its order drawn.
    if (nChangeKind == 1)
        spec.changes.push_back({0, 0, spec.nLayers, nEnd, nCsiz, uint8_t(pick(0, 4))});
    // Kind 2 draws one to three changes with non-empty resolution and component ranges, then
    // appends a full-range change so no packet is left out of the walk.
    if (nChangeKind == 2) {
        for (int i = pick(1, 3); i > 0; --i) {
            SNumberingChange change;
            change.nRSpoc = uint8_t(pick(0, nEnd - 1));
            change.nREpoc = uint8_t(pick(change.nRSpoc + 1, nEnd));
            change.nCSpoc = uint8_t(pick(0, nCsiz - 1));
            change.nCEpoc = uint8_t(pick(change.nCSpoc + 1, nCsiz));
            change.nLYEpoc = uint16_t(pick(1, spec.nLayers));
            change.nOrder = uint8_t(pick(0, 4));
            spec.changes.push_back(change);
        }
        spec.changes.push_back({0, 0, spec.nLayers, nEnd, nCsiz, uint8_t(pick(0, 4))});
    }
    return spec;
}

std::string Describe(const SNumberingSpec& s)
{
    std::ostringstream text;
    text << "image " << s.nXOsiz << "," << s.nYOsiz << "-" << s.nXsiz << "," << s.nYsiz << " tiles " << s.nXTsiz << "x"
         << s.nYTsiz << " at " << s.nXTOsiz << "," << s.nYTOsiz << " layers " << s.nLayers << " order " << int(s.nOrder);
    for (const SNumberingComponent& c : s.components) {
        text << " | sub " << int(c.nXRsiz) << "x" << int(c.nYRsiz) << " NL " << int(c.nLevels) << " pp";
        for (uint8_t p : c.precincts)
            text << " " << std::hex << int(p) << std::dec;
    }
    for (const SNumberingChange& c : s.changes)
        text << " | poc R" << int(c.nRSpoc) << "-" << int(c.nREpoc) << " C" << int(c.nCSpoc) << "-" << int(c.nCEpoc) << " L"
             << c.nLYEpoc << " o" << int(c.nOrder);
    return text.str();
}

TEST(PacketNumbering, RandomTilesAgreeWithTheWalk)
{
    // A fixed seed makes each failing stream reproducible, and i % 3 cycles through the three
    // change kinds.
    std::mt19937 random(20261213);
    for (int i = 0; i < 300; ++i) {
        const SNumberingSpec spec = RandomSpec(random, i % 3);
        SCOPED_TRACE(testing::Message() << "stream " << i << ": " << Describe(spec));
        CNumberingFile file(spec);
        ASSERT_TRUE(file.IsOpen());
        const uint32_t nTiles = file.File().GetNumTiles();
        for (uint32_t t = 0; t < nTiles; ++t) {
            SCOPED_TRACE(testing::Message() << "tile " << t);
            CTilePartHeader* pTile = file.Tile(t);
            ASSERT_NE(pTile, nullptr);
            CheckTile(*pTile);
            // The test stops at the first failing tile, so one bad spec does not flood the output
            // with repeats.
            if (HasFatalFailure() || HasFailure())
                return;
        }
    }
}

}  // namespace
}  // namespace QRX::test
