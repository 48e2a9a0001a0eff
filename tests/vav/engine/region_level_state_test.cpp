#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "runtime/memory.h"
#include "vav/boxes/vav_header.h"
#include "vav/coding/huffman_coder.h"
#include "vav/engine/qmf_region.h"
#include "vav/engine/region_level_state.h"

namespace {

// Square levels of the given sizes under a top record of nTop cells, blocks of 64.
class CTree {
public:
    CTree(std::initializer_list<uint32_t> sizes, uint32_t nTop, uint16_t nBands)
    {
        for (uint32_t nSize : sizes)
            m_Levels.push_back(Record(nSize, nBands));
        m_Levels.push_back(Record(nTop, nBands));
        for (size_t n = 0; n < m_Levels.size(); ++n) {
            m_Levels[n].nLevel = static_cast<uint16_t>(n);
            m_Levels[n].pSmaller = n ? &m_Levels[n - 1] : nullptr;
            m_Levels[n].pLarger = n + 1 < m_Levels.size() ? &m_Levels[n + 1] : nullptr;
            m_Levels[n].pRoot = &m_Levels[0];
        }
    }
    QmfLevel* Root() { return &m_Levels[0]; }

    static QmfLevel Record(uint32_t nSize, uint16_t nBands)
    {
        QmfLevel level{};
        level.nWidth = level.nHeight = nSize;
        level.nBlockWidth = level.nBlockHeight = 64;
        level.nBlocksAcross = level.nBlocksDown = (nSize + 63) / 64;
        level.nBands = nBands;
        level.nSubBands = 4;
        return level;
    }

private:
    std::vector<QmfLevel> m_Levels;
};

struct SRegion {
    QmfRegion* p;
    explicit SRegion(QmfRegion* pRegion) : p(pRegion) {}
    ~SRegion() { delete_qmf_region(p); }
    SRegion(const SRegion&) = delete;
    SRegion& operator=(const SRegion&) = delete;
};

template <class TColumn>
const TColumn* Columns(const QmfRegionLevel& state)
{
    return static_cast<const TColumn*>(state.pBlockColumnStates);
}

struct SColumnShape {
    uint32_t nWidth, nLeft, nRight, nUsed;
};

template <class TColumn>
void ExpectColumns(const QmfRegionLevel& state, const std::vector<SColumnShape>& shapes, uint32_t nBands)
{
    ASSERT_EQ(state.nBlockColumns, shapes.size());
    const TColumn* pColumns = Columns<TColumn>(state);
    ASSERT_NE(pColumns, nullptr);
    for (size_t n = 0; n < shapes.size(); ++n) {
        SCOPED_TRACE(n);
        const TColumn& column = pColumns[n];
        EXPECT_EQ(column.nWidth, shapes[n].nWidth);
        EXPECT_EQ(column.nLeftOfWindow, shapes[n].nLeft);
        EXPECT_EQ(column.nRightOfWindow, shapes[n].nRight);
        EXPECT_EQ(column.nUsedWidth, shapes[n].nUsed);
        EXPECT_EQ(column.pBlock, nullptr);
        EXPECT_EQ(column.nBands, nBands);
        EXPECT_EQ(column.nSubBandSlots, 4u);
        // Every column has its own zero-filled slice of the one area.
        ASSERT_EQ(column.pBands, pColumns[0].pBands + n * nBands);
        for (uint32_t b = 0; b < nBands; ++b) {
            for (const auto& slot : column.pBands[b].slots) {
                EXPECT_EQ(slot.nKind, 0u);
                EXPECT_EQ(slot.huffman.pCoder, nullptr);
                EXPECT_EQ(slot.model.pCumulative, nullptr);
            }
        }
    }
}

// Level 2 of the tree is 500 cells in blocks of 64: seven full columns and a last one of 52.
TEST(RegionLevelState, ColumnRecordsOfTheReadLevel)
{
    struct SCase {
        const char* pszName;
        int32_t TLX, BRX;
        uint32_t nFirstBlockColumn;
        std::vector<SColumnShape> shapes;
    };
    const SCase cases[] = {
        // L = 150, J = 170: one column (128..191) carries both counts.
        {"one column", 301, 340, 2, {{64, 22, 21, 21}}},
        // L = 150, J = 300: 22 cells skipped in the first column, 19 after J in the last.
        {"three columns", 301, 600, 2, {{64, 22, 0, 42}, {64, 0, 0, 64}, {64, 0, 19, 45}}},
        // The level's last block column is the remainder 500 - 7 x 64.
        {"last column", 800, 999, 6, {{64, 15, 0, 49}, {52, 0, 0, 52}}},
    };
    CTree tree({125, 250, 500}, 1000, 3);
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        SRegion region8(new_qmf_region(tree.Root(), c.TLX, 0, c.BRX, 99, uint32_t(c.BRX - c.TLX + 1), 100, 8));
        SRegion region16(new_qmf_region(tree.Root(), c.TLX, 0, c.BRX, 99, uint32_t(c.BRX - c.TLX + 1), 100, 16));
        ASSERT_NE(region8.p, nullptr);
        ASSERT_NE(region16.p, nullptr);
        ASSERT_EQ(region8.p->pLevel->nLevel, 2u);
        EXPECT_EQ(region8.p->pLevels[2].nFirstBlockColumn, c.nFirstBlockColumn);
        ExpectColumns<QmfBlockColumnState16>(region8.p->pLevels[2], c.shapes, 3);
        ExpectColumns<QmfBlockColumnState32>(region16.p->pLevels[2], c.shapes, 3);
    }
}

TEST(RegionLevelState, FirstSlotInUsePerLevel)
{
    CTree tree({125, 250, 500}, 1000, 2);
    SRegion region(new_qmf_region(tree.Root(), 0, 0, 999, 999, 1000, 1000, 8));
    ASSERT_NE(region.p, nullptr);
    for (uint32_t nLevel = 0; nLevel <= 2; ++nLevel) {
        SCOPED_TRACE(nLevel);
        const QmfRegionLevel& state = region.p->pLevels[nLevel];
        const auto* pColumns = Columns<QmfBlockColumnState16>(state);
        ASSERT_NE(pColumns, nullptr);
        for (uint32_t n = 0; n < state.nBlockColumns; ++n)
            EXPECT_EQ(pColumns[n].nFirstSlot, nLevel == 0 ? 0u : 1u);
    }
}

// A level whose state is refused (its block count disagrees with its width) takes the region with it;
// the states of the levels set up before it are released (LeakSanitizer watches).
TEST(RegionLevelState, RefusedStateFailsTheRegion)
{
    for (int32_t nBits : {8, 16}) {
        SCOPED_TRACE(nBits);
        CTree tree({125, 250, 500}, 1000, 2);
        tree.Root()->nBlocksAcross = 5;
        EXPECT_EQ(new_qmf_region(tree.Root(), 0, 0, 999, 999, 1000, 1000, nBits), nullptr);
    }
}

// A level record laid out by hand over one level, as the region set-up leaves it.
struct SHandLevel {
    QmfLevel level = CTree::Record(500, 2);
    QmfRegionLevel state{};

    SHandLevel(uint16_t nLevel, uint32_t nFirstBlockColumn, uint32_t nBlockColumns)
    {
        level.nLevel = nLevel;
        state.pLevel = &level;
        state.nBands = 2;
        state.nFirstBlockColumn = nFirstBlockColumn;
        state.nBlockColumns = nBlockColumns;
    }
    ~SHandLevel() { free_region_level_state16(&state); }
    SHandLevel(const SHandLevel&) = delete;
    SHandLevel& operator=(const SHandLevel&) = delete;

    QmfBlockColumnState16* Columns() { return static_cast<QmfBlockColumnState16*>(state.pBlockColumnStates); }
};

uint16_t* NewTable()
{
    return static_cast<uint16_t*>(QRXMemAlloc(64, true));
}

// Release gives up what each kind owns (ASan reports a leak or a double release); slots it must not
// touch keep their contents.
TEST(RegionLevelState, ReleaseBySlotKind)
{
    SHandLevel hand(1, 0, 2);
    ASSERT_EQ(alloc_region_level_state16(&hand.state, 4, 2), 0);
    static const uint8_t block[1] = {0};
    QmfBlockColumnState16& column = hand.Columns()[0];
    column.pBlock = block;
    auto& slots = column.pBands[1].slots;

    // Slot 0 lies below the first slot in use at level 1: release leaves it alone.
    auto pBelow = std::make_unique<QRX::VAV::CHuffmanCoder>();
    slots[0].nKind = 1;
    slots[0].huffman.pCoder = pBelow.get();
    slots[1].nKind = 5;
    slots[1].huffman = {new QRX::VAV::CHuffmanCoder, 99};
    slots[2].nKind = 4;
    slots[2].model.pCumulative = NewTable();
    slots[2].model.pPending = NewTable();
    slots[2].model.pSearch = NewTable();
    slots[3].nKind = 2;  // a holder without a coder
    slots[3].huffman.nBitPosition = 7;
    // An empty slot and one of unknown kind own nothing.
    auto pEmpty = std::make_unique<QRX::VAV::CHuffmanCoder>();
    column.pBands[0].slots[1].huffman.pCoder = pEmpty.get();
    column.pBands[0].slots[2].nKind = 9;
    column.pBands[0].slots[2].huffman.pCoder = pEmpty.get();

    // The second column holds no block, so its slots are not looked at.
    auto pNoBlock = std::make_unique<QRX::VAV::CHuffmanCoder>();
    hand.Columns()[1].pBands[0].slots[1].nKind = 1;
    hand.Columns()[1].pBands[0].slots[1].huffman.pCoder = pNoBlock.get();

    QRX::detail::ReleaseBlockColumnSlots(column);
    QRX::detail::ReleaseBlockColumnSlots(hand.Columns()[1]);
    EXPECT_EQ(column.pBlock, nullptr);
    EXPECT_EQ(slots[0].nKind, 1u);
    EXPECT_EQ(slots[0].huffman.pCoder, pBelow.get());
    for (int s = 1; s < 4; ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(slots[s].nKind, 0u);
        EXPECT_EQ(slots[s].huffman.pCoder, nullptr);
        EXPECT_EQ(slots[s].huffman.nBitPosition, 0u);
        EXPECT_EQ(slots[s].model.pCumulative, nullptr);
    }
    EXPECT_EQ(column.pBands[0].slots[1].huffman.pCoder, pEmpty.get());
    EXPECT_EQ(column.pBands[0].slots[2].nKind, 0u);
    EXPECT_EQ(column.pBands[0].slots[2].huffman.pCoder, pEmpty.get());
    EXPECT_EQ(hand.Columns()[1].pBands[0].slots[1].nKind, 1u);

    // The test owns what release skipped; take it out before the records go.
    hand.Columns()[1].pBands[0].slots[1] = {};
    slots[0] = {};
}

TEST(RegionLevelState, FreeReleasesSlotsAndClearsTheLinkOnce)
{
    SHandLevel hand(0, 3, 2);
    ASSERT_EQ(alloc_region_level_state16(&hand.state, 4, 2), 0);
    static const uint8_t block[1] = {0};
    hand.Columns()[1].pBlock = block;
    hand.Columns()[1].pBands[1].slots[0] = {};
    hand.Columns()[1].pBands[1].slots[0].nKind = 8;
    hand.Columns()[1].pBands[1].slots[0].huffman.pCoder = new QRX::VAV::CHuffmanCoder;  // level 0 uses slot 0

    free_region_level_state16(&hand.state);
    EXPECT_EQ(hand.state.pBlockColumnStates, nullptr);
    free_region_level_state16(&hand.state);  // nothing left to release
    free_region_level_state32(&hand.state);
    free_region_level_state16(nullptr);
    EXPECT_EQ(hand.state.pBlockColumnStates, nullptr);
}

TEST(RegionLevelState, SlotCountIsCutToTheSlotsABandHolds)
{
    SHandLevel hand(2, 0, 1);
    ASSERT_EQ(alloc_region_level_state16(&hand.state, 9, 2), 0);
    EXPECT_EQ(hand.Columns()[0].nSubBandSlots, 4u);
}

// Refused records and memory that cannot be had both give 1 and leave the record without state.
TEST(RegionLevelState, RefusalsLeaveNoState)
{
    struct SCase {
        const char* pszName;
        uint32_t nFirstBlockColumn, nBlockColumns, nStartOffset, nEndTrim, nBands;
        uint32_t nLevelWidth;
        uint16_t nBlockWidth;
    };
    const SCase cases[] = {
        {"no block columns", 0, 0, 0, 0, 2, 500, 64},
        {"columns past the level", 7, 2, 0, 0, 2, 500, 64},
        {"start offset past its column", 7, 1, 52, 0, 2, 500, 64},
        {"one column with no cell left", 0, 1, 40, 24, 2, 500, 64},
        {"end trim past its column", 0, 2, 0, 64, 2, 500, 64},
        {"zero block width", 0, 1, 0, 0, 2, 500, 0},
        // Column records of more than 4 GiB.
        {"column array too large", 0, 0xFFFFFFFFu, 0, 0, 1, 0xFFFFFFFFu, 1},
        // The column array is had, the band records (about 65535 x 100000 records) are not.
        {"band records too large", 0, 100000, 0, 0, 65535, 100000, 1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        SHandLevel hand(1, c.nFirstBlockColumn, c.nBlockColumns);
        hand.level.nWidth = c.nLevelWidth;
        hand.level.nBlockWidth = c.nBlockWidth;
        const uint64_t nWidth = c.nLevelWidth;
        hand.level.nBlocksAcross = c.nBlockWidth ? uint32_t((nWidth + c.nBlockWidth - 1) / c.nBlockWidth) : 0;
        hand.state.nStartOffset = c.nStartOffset;
        hand.state.nEndTrim = c.nEndTrim;
        EXPECT_EQ(alloc_region_level_state16(&hand.state, 4, c.nBands), 1);
        EXPECT_EQ(hand.state.pBlockColumnStates, nullptr);
        EXPECT_EQ(alloc_region_level_state32(&hand.state, 4, c.nBands), 1);
        EXPECT_EQ(hand.state.pBlockColumnStates, nullptr);
    }
    EXPECT_EQ(alloc_region_level_state16(nullptr, 4, 1), 1);

    // A record that already holds a state keeps it.
    SHandLevel hand(1, 0, 1);
    ASSERT_EQ(alloc_region_level_state16(&hand.state, 4, 2), 0);
    void* pHeld = hand.state.pBlockColumnStates;
    EXPECT_EQ(alloc_region_level_state16(&hand.state, 4, 2), 1);
    EXPECT_EQ(hand.state.pBlockColumnStates, pHeld);
}

}  // namespace
