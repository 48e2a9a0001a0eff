// The tile's packet counts and packet location, the level-0 precinct table of the position-driven
// orders, and the fall-back to the CPRL walk when a grid is irregular.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "jpc/codestream/precinct.h"
#include "jpc/codestream/progression.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "runtime/log.h"
#include "tests/jpc/support/numbering_stream.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

TEST(TileNumbering, PacketsToLevelCountEachComponentsOwnLevels)
{
    SNumberingSpec spec;
    spec.nXsiz = spec.nYsiz = spec.nXTsiz = spec.nYTsiz = 64;
    spec.components = {SNumberingComponent{1, 1, 2, {}}, SNumberingComponent{1, 1, 5, {}}};
    CNumberingFile file(spec);
    ASSERT_TRUE(file.IsOpen());
    CTilePartHeader* pTile = file.Tile(0);
    ASSERT_NE(pTile, nullptr);
    // One precinct per level: levels 0-2 of the first component, 0-5 of the second.
    EXPECT_EQ(pTile->GetNumPacketsToLevel(5), 3 + 6);
    EXPECT_EQ(pTile->GetNumPacketsToLevel(1), 2 + 2);
    EXPECT_EQ(pTile->GetNumPacketsToLevel(6), 0) << "past the levels";
    EXPECT_EQ(pTile->GetNumPackets(), 9);
}

// Two layers, one level, two components of 2 x 2 precincts.
SNumberingSpec TwoByTwo(uint8_t nOrder, uint32_t nTilesAcross = 1)
{
    SNumberingSpec spec;
    spec.nXsiz = 8 * nTilesAcross;
    spec.components.assign(2, SNumberingComponent{1, 1, 0, {0x22}});
    spec.nLayers = 2;
    spec.nOrder = nOrder;
    return spec;
}

TEST(TileNumbering, PacketLocation)
{
    struct Case {
        uint8_t nOrder;
        uint32_t nPacket;
        bool bFound;
        PacketKey expected;  // component, level, column, row, layer
    } cases[] = {
        {PROGRESSION_LRCP, 9, true, {0, 0, 1, 0, 1}},
        {PROGRESSION_LRCP, 15, true, {1, 0, 1, 1, 1}},
        {PROGRESSION_LRCP, 16, false, {}},
        {PROGRESSION_RLCP, 12, true, {1, 0, 0, 0, 1}},
        {PROGRESSION_RPCL, 5, true, {0, 0, 1, 0, 1}},
        {PROGRESSION_PCRL, 0, false, {}},
        {PROGRESSION_CPRL, 0, false, {}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(testing::Message() << "order " << int(row.nOrder) << ", packet " << row.nPacket);
        CNumberingFile file(TwoByTwo(row.nOrder));
        ASSERT_TRUE(file.IsOpen());
        CTilePartHeader* pTile = file.Tile(0);
        ASSERT_NE(pTile, nullptr);
        uint8_t r = 0xEE;
        uint16_t c = 0xEEEE, l = 0xEEEE;
        uint32_t x = 0xEEEE, y = 0xEEEE;
        ASSERT_EQ(pTile->GetPacketLocation(row.nPacket, r, c, x, y, l), row.bFound);
        if (row.bFound)
            EXPECT_EQ(PacketKey(c, r, x, y, l), row.expected);
        else
            EXPECT_EQ(PacketKey(c, r, x, y, l), PacketKey(0xEEEE, 0xEE, 0xEEEE, 0xEEEE, 0xEEEE)) << "outputs unchanged";
    }
}

TEST(TileNumbering, GlobalPacketLocationNamesTheTile)
{
    // Two tiles of 16 packets; the position orders are found through the precincts' numbers.
    struct Case {
        uint8_t nOrder;
        uint32_t nPacket;
        PacketKey expected;
    } cases[] = {
        {PROGRESSION_LRCP, 16, {0, 0, 0, 0, 0}},
        {PROGRESSION_LRCP, 16 + 9, {0, 0, 1, 0, 1}},
        {PROGRESSION_PCRL, 16 + 5, {0, 0, 1, 0, 1}},
        {PROGRESSION_CPRL, 16 + 9, {1, 0, 0, 0, 1}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(testing::Message() << "order " << int(row.nOrder) << ", packet " << row.nPacket);
        CNumberingFile file(TwoByTwo(row.nOrder, 2));
        ASSERT_TRUE(file.IsOpen());
        uint16_t nTile = 0xEEEE, c = 0, l = 0;
        uint8_t r = 0;
        uint32_t x = 0, y = 0;
        ASSERT_TRUE(file.File().GetPacketLocation(row.nPacket, nTile, r, c, x, y, l));
        EXPECT_EQ(nTile, 1u);
        EXPECT_EQ(PacketKey(c, r, x, y, l), row.expected);
        EXPECT_FALSE(file.File().GetPacketLocation(32, nTile, r, c, x, y, l)) << "past the last packet";
    }
}

TEST(TileNumbering, PacketStepList)
{
    struct Case {
        uint8_t nOrder;
        std::vector<int32_t> steps;
    } cases[] = {
        {PROGRESSION_LRCP, {16}},  // two layer sweeps of two components of four precincts
        {PROGRESSION_RLCP, {16}},  // one entry per level
        {PROGRESSION_RPCL, {2}},   // the layers
        {PROGRESSION_CPRL, {2}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(testing::Message() << "order " << int(row.nOrder));
        CNumberingFile file(TwoByTwo(row.nOrder));
        ASSERT_TRUE(file.IsOpen());
        CTilePartHeader* pTile = file.Tile(0);
        ASSERT_TRUE(pTile->CalcPacketsPerStep());
        EXPECT_EQ(pTile->m_vPacketSteps, row.steps);
    }
}

TEST(TileNumbering, LevelZeroTableOfThePositionOrders)
{
    SNumberingSpec spec;
    spec.nXsiz = spec.nYsiz = spec.nXTsiz = spec.nYTsiz = 64;
    spec.components = {SNumberingComponent{1, 1, 0, {0x33}}};
    spec.nOrder = PROGRESSION_PCRL;
    CNumberingFile file(spec);
    ASSERT_TRUE(file.IsOpen());
    CResolution& level0 = *file.Tile(0)->m_vComponents[0]->GetResolutionObject(0);
    ASSERT_EQ(level0.m_nPrecinctsWide, 8u);
    // A column step of 5, a row step of 40 and a first packet of 100, as the tables would hold them.
    level0.m_nFirstPacketNr = 100;
    level0.m_vColumnOffsets = {{5}};
    level0.m_vRowOffsets = {{40}};
    level0.m_nColumnOffsetsStatus = DIFFERENCE_TABLE_BUILT;
    level0.m_nRowOffsetsStatus = DIFFERENCE_TABLE_BUILT;
    ASSERT_TRUE(level0.BuildPrecinctPacketNrTable());
    int32_t n = 0;
    ASSERT_TRUE(level0.GetPrecinctFirstPacketNr(2, 3, n));
    EXPECT_EQ(n, 100 + 2 * 5 + 3 * 40);
    EXPECT_FALSE(level0.GetPrecinctFirstPacketNr(8, 0, n)) << "outside the grid";
    EXPECT_EQ(n, 100) << "the resolution's own number";
}

TEST(TileNumbering, TheTilesOwnWalkEnds)
{
    // Without a packet list the tile only counts; with changes it follows each change once.
    for (uint8_t nOrder = 0; nOrder < 5; ++nOrder) {
        for (bool bChanges : {false, true}) {
            SCOPED_TRACE(testing::Message() << "order " << int(nOrder) << (bChanges ? ", changes" : ""));
            SNumberingSpec spec = TwoByTwo(nOrder);
            if (bChanges)
                spec.changes = {{0, 1, 1, 1, 2, nOrder}, {0, 0, 2, 1, 2, uint8_t(4 - nOrder)}};
            CNumberingFile file(spec);
            ASSERT_TRUE(file.IsOpen());
            CTilePartHeader* pTile = file.Tile(0);
            ASSERT_FALSE(pTile->Restart(pTile).Failed());
            bool bDone = false;
            int nCalls = 0;
            while (!bDone && nCalls < 100) {
                ASSERT_FALSE(pTile->Iterate(pTile, nullptr, bDone).Failed());
                ++nCalls;
            }
            EXPECT_TRUE(bDone);
            EXPECT_EQ(nCalls, bChanges ? 2 : 1);
            EXPECT_EQ(pTile->m_nPacketNr, 0u) << "a finished walk starts again";
        }
    }
}

// A visit of a layer that the precinct has recorded already (a later progression change passing the
// same packet) neither counts it again nor moves the precinct's number; a new layer does both.
TEST(TileNumbering, ARecordedLayerLeavesTheCounterUnchanged)
{
    struct SMode {
        const char* pName;
        uint8_t bVisitPrecisely;
    };
    for (const SMode& mode : {SMode{"counting", 0}, SMode{"visiting precisely, headers not read", 1}}) {
        SCOPED_TRACE(mode.pName);
        CNumberingFile file(TwoByTwo(0));
        ASSERT_TRUE(file.IsOpen());
        CTilePartHeader* pTile = file.Tile(0);
        ASSERT_NE(pTile, nullptr);
        CResolution* pResolution = pTile->m_vComponents[0]->GetResolutionObject(0);
        ASSERT_NE(pResolution, nullptr);
        CPrecinct* pPrecinct = pResolution->m_PrecinctMap.GetPrecinct(0, 0);
        ASSERT_NE(pPrecinct, nullptr);
        // The walk starts again: the precincts forget what an earlier walk recorded.
        ASSERT_FALSE(pTile->Restart(pTile).Failed());
        pTile->m_bVisitPrecisely = mode.bVisitPrecisely;
        pTile->m_bReadHeadersNow = 0;
        pTile->m_nPacketNr = 40;
        pTile->m_nLayer = 0;
        EXPECT_TRUE(pTile->VisitPacket(pTile->m_vComponents[0], pResolution, pPrecinct));
        EXPECT_EQ(pTile->m_nPacketNr, 41u);
        EXPECT_EQ(pPrecinct->GetPacketNrs()[0], 40u);
        // The same layer again: recorded, so nothing moves.
        EXPECT_TRUE(pTile->VisitPacket(pTile->m_vComponents[0], pResolution, pPrecinct));
        EXPECT_EQ(pTile->m_nPacketNr, 41u);
        EXPECT_EQ(pPrecinct->GetPacketNrs()[0], 40u);
        pTile->m_nLayer = 1;
        EXPECT_TRUE(pTile->VisitPacket(pTile->m_vComponents[0], pResolution, pPrecinct));
        EXPECT_EQ(pTile->m_nPacketNr, 42u);
        EXPECT_EQ(pPrecinct->GetPacketNrs()[1], 41u);
        pPrecinct->UnRef();
    }
}

// A precinct holds numbers only for the layers that were recorded for it, up to the highest: the
// map's calculator gives the others by its formula, and a precinct without one leaves them unnumbered.
// Each stored number is charged 4 bytes, so a stream announcing thousands of layers costs nothing for
// the layers nobody numbers.
TEST(TileNumbering, APrecinctStoresNumbersOnlyUpToTheHighestRecordedLayer)
{
    constexpr uint32_t kNone = CPrecinct::kNoPacketNr;
    SNumberingSpec spec = TwoByTwo(PROGRESSION_LRCP);
    spec.nLayers = 5;
    CNumberingFile file(spec);
    ASSERT_TRUE(file.IsOpen());
    CTilePartHeader* pTile = file.Tile(0);
    ASSERT_NE(pTile, nullptr);
    CResolution* pResolution = pTile->m_vComponents[0]->GetResolutionObject(0);
    ASSERT_NE(pResolution, nullptr);
    // LRCP with 2 components of 2 x 2 precincts: precinct (1, 0) of component 0 is 1 + 8 l.
    const std::vector<uint32_t> byFormula{1, 9, 17, 25, 33};

    struct SRecord {
        uint32_t nLayer;
        uint32_t nPacketNr;
    };
    struct Case {
        const char* pName;
        bool bFromMap;                  // made by the map, whose calculator numbers it
        std::vector<SRecord> records;
        std::vector<uint32_t> expected;
        size_t nStored;
    } cases[] = {
        {"map precinct, nothing recorded", true, {}, byFormula, 0},
        {"map precinct, the walk records layer 2", true, {{2, 70}}, {1, 9, 70, 25, 33}, 3},
        {"map precinct, layer past the last ignored", true, {{5, 70}}, byFormula, 0},
        {"own precinct, nothing recorded", false, {}, {kNone, kNone, kNone, kNone, kNone}, 0},
        {"own precinct, layers 1 and 3 recorded", false, {{3, 7}, {1, 4}}, {kNone, 4, kNone, 7, kNone}, 4},
        {"own precinct, an unnumbered layer stores nothing", false, {{4, kNone}}, {kNone, kNone, kNone, kNone, kNone}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pName);
        // Each case starts from a fresh precinct, not one the tile's walk has numbered.
        pResolution->m_PrecinctMap.DeleteAllPrecincts(true);
        std::unique_ptr<CPrecinct> pOwn;
        CPrecinct* pPrecinct = nullptr;
        if (c.bFromMap) {
            pPrecinct = pResolution->m_PrecinctMap.GetPrecinct(1, 0);
        } else {
            pOwn = std::make_unique<CPrecinct>(pResolution, 1);
            pPrecinct = pOwn.get();
        }
        ASSERT_NE(pPrecinct, nullptr);
        const uint64_t nBefore = pPrecinct->GetMemorySize();
        for (const SRecord& record : c.records)
            pPrecinct->SetPacketNr(record.nLayer, record.nPacketNr);
        EXPECT_EQ(pPrecinct->GetLayerCount(), 5u);
        EXPECT_EQ(pPrecinct->GetPacketNrs(), c.expected);
        for (uint32_t l = 0; l < c.expected.size(); ++l)
            EXPECT_EQ(pPrecinct->GetPacketNr(l), c.expected[l]) << "layer " << l;
        EXPECT_EQ(pPrecinct->GetPacketNr(5), kNone) << "past the last layer";
        EXPECT_EQ(pPrecinct->GetStoredPacketNrCount(), c.nStored);
        EXPECT_EQ(pPrecinct->GetMemorySize() - nBefore, CPrecinct::kPacketNrCharge * c.nStored);
        for (uint32_t nNumber : c.expected) {
            if (nNumber != kNone) {
                EXPECT_TRUE(pPrecinct->HasPacketNr(nNumber)) << nNumber;
            }
        }
        EXPECT_FALSE(pPrecinct->HasPacketNr(1000));
        if (c.bFromMap)
            pPrecinct->UnRef();
    }
}

class CCodecLog : public ILogSink {
public:
    CCodecLog()
    {
        SetEnabled(true);
        QRXLogSetNarrowSink(this);
    }
    ~CCodecLog() override { QRXLogSetNarrowSink(nullptr); }

    void BroadcastFirst(void*, void*, int32_t) override {}
    void BroadcastSecond(void*, void*) override {}
    bool IsEnabledFor(const char16_t*, uint32_t) override { return true; }
    void Write(const char16_t*, uint32_t, const char16_t*) override {}
    void Write(const char16_t*, uint32_t, const char* pText) override { m_Lines.emplace_back(pText); }

    size_t Count(const std::string& part) const
    {
        size_t n = 0;
        for (const std::string& line : m_Lines)
            n += line.find(part) != std::string::npos ? 1 : 0;
        return n;
    }

    std::vector<std::string> m_Lines;
};

TEST(TileNumbering, IrregularGridsTakeTheCPRLWalk)
{
    struct Case {
        const char* pName;
        uint32_t nOrigin;     // of the image, in x and y
        uint8_t nPrecincts;   // at both levels
        int32_t nStatus;      // of level 1's tables
        bool bSlowestPart;
    } cases[] = {
        // One row of precincts: level 1 ones start at 0, 4, 8, 12 and 16, level 0 ones at 0, 8 and 16.
        {"precinct grids aligned with the tile", 0, 0xF2, DIFFERENCE_TABLE_BUILT, false},
        // Level 1 precincts start at 6 (off the grid), 8, 12 and 16; level 0 ones at 6, 8 and 16: the
        // precinct at 12 follows no precinct of level 0.
        {"tile origin off both grids", 6, 0xF2, DIFFERENCE_TABLE_UNUSABLE, true},
        // Rows of level 1 that start no precinct of level 0 hold fewer packets than those that do.
        {"two-dimensional grids", 0, 0x22, DIFFERENCE_TABLE_UNUSABLE, true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.pName);
        SNumberingSpec spec;
        spec.nXOsiz = spec.nYOsiz = row.nOrigin;
        spec.nXsiz = spec.nYsiz = spec.nXTsiz = spec.nYTsiz = 20;
        spec.components = {SNumberingComponent{1, 1, 1, {row.nPrecincts, row.nPrecincts}}};
        spec.nOrder = PROGRESSION_CPRL;
        // The log is watched from the start: reading the tile's packet headers numbers its precincts.
        CCodecLog log;
        CNumberingFile file(spec);
        ASSERT_TRUE(file.IsOpen());
        CTilePartHeader* pTile = file.Tile(0);
        ASSERT_NE(pTile, nullptr);
        CResolution* pLevel1 = pTile->m_vComponents[0]->GetResolutionObject(1);
        (void)pLevel1->CalcFirstPacketNr();
        EXPECT_EQ(pLevel1->m_nColumnOffsetsStatus.load(), row.nStatus);
        EXPECT_EQ(log.Count("cannot use the fast way") > 0, row.bSlowestPart);
        // Every precinct still gets the walk's number.
        CVisitRecorder walk(false);
        ASSERT_TRUE(walk.Walk(pTile, 8));
        for (uint32_t py = 0; py < pLevel1->m_nPrecinctsHigh; ++py) {
            for (uint32_t px = 0; px < pLevel1->m_nPrecinctsWide; ++px) {
                int32_t n = -1;
                ASSERT_TRUE(CProgression::CalcPrecinctFirstPacketNr(pLevel1, py * pLevel1->m_nPrecinctsWide + px, n));
                EXPECT_EQ(uint32_t(n), walk.m_Numbers.at({0, 1, px, py, 0})) << px << "," << py;
            }
        }
        EXPECT_EQ(log.Count("entering the slowest part") > 0, row.bSlowestPart);
    }
}

}  // namespace
}  // namespace QRX::test
