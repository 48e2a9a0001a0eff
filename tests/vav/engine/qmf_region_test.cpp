/*
 * Tests that new_qmf_region picks the reading level for a window and output size, derives the
 * per-level windows, steps, edge flags and block columns, and refuses bad input. CTree builds a
 * chain of square level records by hand, and each test passes its root to new_qmf_region. SRegion
 * owns each result so that delete_qmf_region runs even when an ASSERT returns early. Expected
 * values are traced from the window corners, such as the inner window at level 2.
 */
#include <gtest/gtest.h>

#include <array>

#include "vav/boxes/vav_header.h"
#include "vav/engine/qmf_region.h"

namespace {

// A tree built by hand: levels of the given widths (square) under a top record, blocks of 64.
class CTree {
public:
    // All records are appended before any links are taken, because push_back may reallocate the
    // vector and move records that earlier pointers would still name. For the same reason the
    // vector must not grow after construction.
    CTree(std::initializer_list<uint32_t> sizes, uint32_t nTop, uint16_t nBands = 1)
    {
        for (uint32_t nSize : sizes)
            m_Levels.push_back(Record(nSize, nBands));
        m_Levels.push_back(Record(nTop, nBands));
        for (size_t n = 0; n < m_Levels.size(); ++n) {
            // Level numbers follow the vector order: the given sizes become levels 0 upward, and
            // the top record takes the last number.
            m_Levels[n].nLevel = static_cast<uint16_t>(n);
            m_Levels[n].pSmaller = n ? &m_Levels[n - 1] : nullptr;
            m_Levels[n].pLarger = n + 1 < m_Levels.size() ? &m_Levels[n + 1] : nullptr;
            m_Levels[n].pRoot = &m_Levels[0];
        }
    }
    QmfLevel* Root() { return &m_Levels[0]; }
    QmfLevel* Level(size_t n) { return &m_Levels[n]; }

private:
    static QmfLevel Record(uint32_t nSize, uint16_t nBands)
    {
        QmfLevel level{};
        level.nWidth = level.nHeight = nSize;
        level.nBlockWidth = level.nBlockHeight = 64;
        // Rounds up to whole blocks, so 500 cells give (500 + 63) / 64 = 8 columns, and 125 give
        // 2.
        level.nBlocksAcross = level.nBlocksDown = (nSize + 63) / 64;
        level.nBands = nBands;
        level.nSubBands = 4;
        return level;
    }
    std::vector<QmfLevel> m_Levels;
};

// Copying is deleted so that each region is released exactly once.
struct SRegion {
    QmfRegion* p;
    explicit SRegion(QmfRegion* pRegion) : p(pRegion) {}
    ~SRegion() { delete_qmf_region(p); }
    SRegion(const SRegion&) = delete;
    SRegion& operator=(const SRegion&) = delete;
};

TEST(QmfRegion, LevelChoiceForWindowsAndOutputs)
{
    struct SRow {
        int32_t BRY;
        uint32_t nOutput;
        uint16_t nLevel;          // chosen level
        uint32_t w, h;            // working window at level 0's state
        uint32_t nLevel0Columns;  // columns of level 0 needed
        double dXStep, dYStep;
    };
    // The third row asks for 600 output cells from a 1000 x 100 window. Level 2 is chosen there,
    // so the level-0 column check is skipped by giving 0.
    const SRow rows[] = {
        {999, 100, 0, 250, 250, 125, 2.5, 2.5},     // halved twice, stays 250 x 250
        {99, 100, 0, 250, 25, 125, 2.5, 0.25},      // halved while the width is at least 200
        {99, 600, 2, 1000, 100, 0, 1000.0 / 600, 100.0f / 600.0f},  // stays at full resolution
    };
    // Levels 0, 1 and 2 have 125, 250 and 500 cells, and the top record of 1000 cells is level 3.
    CTree tree({125, 250, 500}, 1000);
    for (const SRow& row : rows) {
        // Folds both row keys into one trace number, for example 99 x 10000 + 600 = 990600.
        SCOPED_TRACE(row.BRY * 10000 + row.nOutput);
        SRegion region(new_qmf_region(tree.Root(), 0, 0, 999, row.BRY, row.nOutput, row.nOutput, 8));
        ASSERT_NE(region.p, nullptr);
        EXPECT_EQ(region.p->pLevel->nLevel, row.nLevel);
        const QmfRegionLevel& top = region.p->pLevels[row.nLevel];
        EXPECT_EQ(top.w, row.w);
        EXPECT_EQ(top.h, row.h);
        // The step is built by a float division and then widened, so equality is exact. For
        // example 250 / 100 gives 2.5 and 100 / 600 stays the float quotient.
        EXPECT_EQ(region.p->dXStep, static_cast<double>(static_cast<float>(row.w) / static_cast<float>(row.nOutput)));
        EXPECT_EQ(region.p->dYStep, static_cast<double>(static_cast<float>(row.h) / static_cast<float>(row.nOutput)));
        // A zero entry means that this row does not check level 0's columns.
        if (row.nLevel0Columns) {
            EXPECT_EQ(region.p->pLevels[0].nColumns, row.nLevel0Columns);
        }
        EXPECT_EQ(region.p->nLineState, 1);
        EXPECT_EQ(region.p->nSeed, 0xd4c5c239u);
        // With 8 bits asked for, only the 16-bit band lines exist.
        EXPECT_NE(region.p->ppBandLines16, nullptr);
        EXPECT_EQ(region.p->ppBandLines32, nullptr);
    }
    // The second window at level 0 covers columns 0..249 and rows 0..24 of level 1's cells.
    SRegion region(new_qmf_region(tree.Root(), 0, 0, 999, 99, 100, 100, 8));
    const QmfRegionLevel& level0 = region.p->pLevels[0];
    EXPECT_EQ(level0.x1, 249u);
    EXPECT_EQ(level0.y1, 24u);
}

TEST(QmfRegion, OutputOfOneCollapsesToTheMiddle)
{
    CTree tree({125, 250, 500}, 1000);
    // Width 1 from a 100-cell window: the working window shrinks to one cell with x0 equal to x1,
    // and the step becomes 1.0.
    SRegion region(new_qmf_region(tree.Root(), 100, 0, 199, 9, 1, 10, 8));
    ASSERT_NE(region.p, nullptr);
    const QmfRegionLevel& state = region.p->pLevels[region.p->pLevel->nLevel];
    EXPECT_EQ(state.w, 1u);
    EXPECT_EQ(state.x0, state.x1);
    EXPECT_EQ(region.p->dXStep, 1.0);
}

TEST(QmfRegion, EdgesAndBlockColumns)
{
    CTree tree({125, 250, 500}, 1000);
    // Full resolution: level 2 (500 cells) reconstructs the 1000-cell image.
    SRegion whole(new_qmf_region(tree.Root(), 0, 0, 999, 999, 1000, 1000, 16));
    ASSERT_NE(whole.p, nullptr);
    const QmfRegionLevel& top = whole.p->pLevels[2];
    EXPECT_TRUE(top.bLeft && top.bTop && top.bRight && top.bBottom);
    EXPECT_EQ(top.nFirstColumn, 0u);
    EXPECT_EQ(top.nLastColumn, 499u);
    // 500 cells in blocks of 64 need 8 block columns, seven full and one of 52, and nothing is
    // trimmed from the end.
    EXPECT_EQ(top.nBlockColumns, 8u);
    EXPECT_EQ(top.nEndTrim, 0u);
    EXPECT_NE(top.pStorage32, nullptr);
    EXPECT_EQ(top.pStorage16, nullptr);
    // Output lines start one cell in at the left edge.
    EXPECT_EQ(top.ppOutput32[0], top.ppLinesB32[0] + 1);
    EXPECT_EQ(top.nRowPhase[0], 1u);

    // An inner window: L = (x0 - 1) / 2, J = (x1 - 1) / 2 + 1, no edge flags.
    SRegion inner(new_qmf_region(tree.Root(), 301, 301, 600, 600, 300, 300, 8));
    ASSERT_NE(inner.p, nullptr);
    const QmfRegionLevel& state = inner.p->pLevels[2];
    EXPECT_FALSE(state.bLeft || state.bTop || state.bRight || state.bBottom);
    EXPECT_EQ(state.nFirstColumn, 150u);
    EXPECT_EQ(state.nLastColumn, 300u);
    EXPECT_EQ(state.nFirstBlockColumn, 2u);
    EXPECT_EQ(state.nBlockColumns, 3u);
    EXPECT_EQ(state.nStartOffset, 150u - 128u);
    EXPECT_EQ(state.nEndTrim, 319u - 300u);
    EXPECT_EQ(state.nRowPhase[0], 2u);
    // The first row word equals L, 150.
    EXPECT_EQ(state.nRowWord[0], 150u);
    EXPECT_EQ(state.ppOutput16[0], state.ppLinesB16[0]);
}

TEST(QmfRegion, RefusedInputs)
{
    CTree tree({125, 250, 500}, 1000);
    // Refused in order: no root, BRX 1000 past the last cell 999, a negative TLX, TLX after BRX,
    // and a zero output width.
    EXPECT_EQ(new_qmf_region(nullptr, 0, 0, 9, 9, 10, 10, 8), nullptr);
    EXPECT_EQ(new_qmf_region(tree.Root(), 0, 0, 1000, 9, 10, 10, 8), nullptr);
    EXPECT_EQ(new_qmf_region(tree.Root(), -1, 0, 9, 9, 10, 10, 8), nullptr);
    EXPECT_EQ(new_qmf_region(tree.Root(), 9, 0, 0, 9, 10, 10, 8), nullptr);
    EXPECT_EQ(new_qmf_region(tree.Root(), 0, 0, 9, 9, 0, 10, 8), nullptr);
    // A zero block width refuses the region, and the width is put back before the next case.
    tree.Level(0)->nBlockWidth = 0;
    EXPECT_EQ(new_qmf_region(tree.Root(), 0, 0, 999, 999, 100, 100, 8), nullptr);
    tree.Level(0)->nBlockWidth = 64;
    // Giving level 1 the number 0 breaks the sequence along the chain.
    tree.Level(1)->nLevel = 0;  // out of sequence
    EXPECT_EQ(new_qmf_region(tree.Root(), 0, 0, 999, 999, 1000, 1000, 8), nullptr);
    // Releasing a null region must do nothing.
    delete_qmf_region(nullptr);
}

}  // namespace
