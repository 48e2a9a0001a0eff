#include "jpc/pipeline/band_line_plan.h"

#include <algorithm>

namespace QRX::JPC::detail {

namespace {

// The precinct (row or column) holding position p: the first one, or the one a jump by the full
// size of precinct 1 lands on, corrected by steps (sizes are uniform apart from the clipped ends).
uint32_t FindPrecinct(int64_t p, uint32_t nCount, const std::function<int64_t(uint32_t)>& start,
                      const std::function<int64_t(uint32_t)>& end)
{
    if (nCount <= 1 || p < end(0))
        return 0;
    uint32_t index = 1;
    const int64_t size = end(1) - start(1);
    if (size > 0)
        index = static_cast<uint32_t>(std::min<int64_t>(nCount - 1, 1 + (p - end(0)) / size));
    while (index > 1 && p < start(index))
        --index;
    while (index + 1 < nCount && p >= end(index))
        ++index;
    return index;
}

}  // namespace

SBandLinePlan PlanBandLine(const SBandPrecinctEdges& edges, int64_t y, int64_t x0, int64_t x1)
{
    SBandLinePlan plan;
    plan.nFirstWritten = x0;
    plan.nZeroFrom = x0;
    if (x1 <= x0 || edges.nRows == 0 || edges.nColumns == 0 || y < edges.rowY0(0) ||
        y >= edges.rowY1(edges.nRows - 1))
        return plan;
    plan.bInsideRows = true;
    plan.nRow = FindPrecinct(y, edges.nRows, edges.rowY0, edges.rowY1);
    int64_t b = std::min(x1, std::max(x0, edges.columnX0(0)));
    plan.nFirstWritten = b;
    for (uint32_t c = FindPrecinct(b, edges.nColumns, edges.columnX0, edges.columnX1); b < x1 && c < edges.nColumns;
         ++c) {
        const int64_t end = std::min(x1, edges.columnX1(c));
        if (b < end && b >= edges.columnX0(c)) {
            plan.pieces.push_back({c, b, end});
            b = end;
        }
    }
    plan.nZeroFrom = b;
    return plan;
}

}  // namespace QRX::JPC::detail
