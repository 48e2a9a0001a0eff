#pragma once

// How one line of a sub-band splits over the precincts of its level: the precinct row that holds the
// line and, for each precinct column the line crosses, the cells that precinct fills. The resolution's
// band-line read walks this plan; cells before the first precinct column stay as they are, and cells
// after the last column (or from a failed precinct on) are zero.

#include <cstdint>
#include <functional>
#include <vector>

namespace QRX::JPC::detail {

// The edges of precinct columns and rows within one band, in band coordinates.
struct SBandPrecinctEdges {
    uint32_t nColumns = 0;
    uint32_t nRows = 0;
    std::function<int64_t(uint32_t)> columnX0;
    std::function<int64_t(uint32_t)> columnX1;
    std::function<int64_t(uint32_t)> rowY0;
    std::function<int64_t(uint32_t)> rowY1;
};

struct SBandLinePiece {
    uint32_t nColumn = 0;
    int64_t nX0 = 0;  // band columns nX0 to nX1 (exclusive) come from this precinct
    int64_t nX1 = 0;
};

struct SBandLinePlan {
    bool bInsideRows = false;  // false: the whole line is zero
    uint32_t nRow = 0;
    int64_t nFirstWritten = 0;  // cells before it (left of precinct column 0) are left unchanged
    std::vector<SBandLinePiece> pieces;
    int64_t nZeroFrom = 0;      // cells from here to the line's end are zero
};

// The plan of band row y, columns x0 to x1 (exclusive).
SBandLinePlan PlanBandLine(const SBandPrecinctEdges& edges, int64_t y, int64_t x0, int64_t x1);

// A line is read by pool jobs when the level has at least nThreads precinct columns and the line
// meets at least nThreads of them.
inline bool ReadsBandLineByJobs(const SBandPrecinctEdges& edges, const SBandLinePlan& plan, uint32_t nThreads)
{
    return edges.nColumns >= nThreads && plan.pieces.size() >= nThreads;
}

}  // namespace QRX::JPC::detail
