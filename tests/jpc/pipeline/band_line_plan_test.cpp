// The split of a band line over precinct columns and the choice of its precinct row, on a band whose
// precinct grid is clipped at both ends, against the edges worked out by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "jpc/pipeline/band_line_plan.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC::detail;

// Band columns 3..21 with precincts 4 wide on a grid from 0: [3,4) [4,8) [8,12) [12,16) [16,20) [20,21).
// Rows 5..14 with precincts 2 high from 0, but the top precinct row starting at 6 (as when a band's
// share of the first precinct is empty above): [6,8) [8,10) [10,12) [12,14) [14,15).
SBandPrecinctEdges ClippedGrid()
{
    SBandPrecinctEdges edges;
    edges.nColumns = 6;
    edges.nRows = 5;
    edges.columnX0 = [](uint32_t c) { return c == 0 ? int64_t{3} : int64_t{4} * c; };
    edges.columnX1 = [](uint32_t c) { return std::min<int64_t>(21, int64_t{4} * (c + 1)); };
    edges.rowY0 = [](uint32_t r) { return int64_t{6} + 2 * r; };
    edges.rowY1 = [](uint32_t r) { return std::min<int64_t>(15, int64_t{8} + 2 * r); };
    return edges;
}

struct SPlanCase {
    int64_t y, x0, x1;
    bool bInside;
    uint32_t nRow;
    int64_t nFirstWritten;
    std::vector<std::vector<int64_t>> pieces;  // {column, x0, x1}
    int64_t nZeroFrom;
};

TEST(BandLinePlan, PiecesRowsAndUntouchedOrZeroCells)
{
    const SPlanCase cases[] = {
        // Whole line: every column, nothing zero.
        {6, 3, 21, true, 0, 3, {{0, 3, 4}, {1, 4, 8}, {2, 8, 12}, {3, 12, 16}, {4, 16, 20}, {5, 20, 21}}, 21},
        // Starting inside a column, ending inside another; rows found by the jump.
        {9, 5, 13, true, 1, 5, {{1, 5, 8}, {2, 8, 12}, {3, 12, 13}}, 13},
        {14, 12, 16, true, 4, 12, {{3, 12, 16}}, 16},
        {13, 0, 2, true, 3, 2, {}, 2},
        // Cells before column 0 untouched; past the last column zero.
        {11, 1, 25, true, 2, 3, {{0, 3, 4}, {1, 4, 8}, {2, 8, 12}, {3, 12, 16}, {4, 16, 20}, {5, 20, 21}}, 21},
        {7, 20, 30, true, 0, 20, {{5, 20, 21}}, 21},
        {7, 21, 30, true, 0, 21, {}, 21},
        // Above and below every precinct row, and an empty line: all zero (nothing to read).
        {5, 3, 21, false, 0, 3, {}, 3},
        {15, 3, 21, false, 0, 3, {}, 3},
        {8, 9, 9, false, 0, 9, {}, 9},
    };
    const SBandPrecinctEdges edges = ClippedGrid();
    for (const SPlanCase& c : cases) {
        const SBandLinePlan plan = PlanBandLine(edges, c.y, c.x0, c.x1);
        SCOPED_TRACE(testing::Message() << "row " << c.y << ", columns " << c.x0 << ".." << c.x1);
        EXPECT_EQ(plan.bInsideRows, c.bInside);
        if (c.bInside) {
            EXPECT_EQ(plan.nRow, c.nRow);
        }
        EXPECT_EQ(plan.nFirstWritten, c.nFirstWritten);
        std::vector<std::vector<int64_t>> pieces;
        for (const SBandLinePiece& piece : plan.pieces)
            pieces.push_back({piece.nColumn, piece.nX0, piece.nX1});
        EXPECT_EQ(pieces, c.pieces);
        EXPECT_EQ(plan.nZeroFrom, c.nZeroFrom);
    }
}

// Twelve precinct columns of width 4: a line meeting 8 of them goes to jobs at 8 threads, one
// meeting 7 is read on the calling thread, and a level of fewer columns than threads never uses jobs.
TEST(BandLinePlan, ReadByJobsOnlyWhenTheLineMeetsEnoughColumns)
{
    SBandPrecinctEdges edges;
    edges.nColumns = 12;
    edges.nRows = 1;
    edges.columnX0 = [](uint32_t c) { return int64_t{4} * c; };
    edges.columnX1 = [](uint32_t c) { return int64_t{4} * (c + 1); };
    edges.rowY0 = [](uint32_t) { return int64_t{0}; };
    edges.rowY1 = [](uint32_t) { return int64_t{4}; };
    EXPECT_TRUE(ReadsBandLineByJobs(edges, PlanBandLine(edges, 0, 2, 30), 8));
    EXPECT_FALSE(ReadsBandLineByJobs(edges, PlanBandLine(edges, 0, 4, 32), 8));
    EXPECT_FALSE(ReadsBandLineByJobs(edges, PlanBandLine(edges, 0, 0, 48), 13));
}

}  // namespace
}  // namespace QRX::test
