/*
 * Plans and performs one read of the view input node. PlanInputRead turns a destination rectangle
 * in output cells into cells of the chosen level: it scales the region's top-left down by the
 * level shift and takes its steps. It then picks a plain copy or a nearest or bilinear resampling,
 * widens the read spans until they hold every column and row that pass will touch, and aligns them
 * outward to the level's blocks. WriteInputLines cuts the destination from a buffer over that
 * rectangle with the same SInputGeometry, so both must see the same geometry and, for resampling,
 * the same rounding mode.
 */
#include "vav/view/input_node_lines.h"

#include <algorithm>
#include <cfenv>
#include <climits>
#include <cmath>

#include "buffers/cell_kernels.h"
#include "buffers/cell_type.h"
#include "runtime/x86_convert.h"
#include "vav/boxes/vav_header.h"
#include "vav/engine/qmf_region.h"
#include "vav/view/line_kernels.h"

namespace QRX::VAV::detail {

namespace {

using QRX::detail::TruncateToInt64;
using QRX::detail::TruncateToUInt64;
using SDK::CBuffer2D;
using SDK::CRect2D;

// A value this close to a whole number counts as whole (2^-23).
constexpr double kEpsilon = 1.1920928955078125e-7;
// Coordinates stay well inside the 32-bit range of the buffers' rectangles.
constexpr int64_t kCoordinateLimit = int64_t{1} << 30;
// The nearest resampler walks in 48.16 fixed point; its positions stay below 2^47 cells * 65536.
constexpr uint64_t kFixedLimit = uint64_t{1} << 47;

// True when value lies within kEpsilon of the whole number below or above it; 3.0 passes by the
// first test and 2.99999999 by the second.
bool NearWhole(double value)
{
    return value - std::floor(value) < kEpsilon || std::floor(value + 1.0) - value < kEpsilon;
}

// Division that rounds toward minus infinity, so negative coordinates land in the right block:
// FloorDiv(-5, 4) gives q = -1 with remainder -1, hence -2. The divisors here are the level scale
// and block sizes.
int64_t FloorDiv(int64_t nValue, int64_t nDivisor)
{
    const int64_t q = nValue / nDivisor;
    return (nValue % nDivisor != 0 && nValue < 0) ? q - 1 : q;
}

int64_t CeilDiv(int64_t nValue, int64_t nDivisor)
{
    // Ceiling through the floor of the negation: CeilDiv(9, 4) is -FloorDiv(-9, 4) = -(-3) = 3.
    return -FloorDiv(-nValue, nDivisor);
}

// Truncation toward zero with the x86 rule; NaN and values out of range give INT64_MIN, which the
// range checks refuse.
int64_t Trunc(double value)
{
    return TruncateToInt64(value);
}

int64_t Floor(double value)
{
    // Flooring first makes negative fractions go down, -0.5 giving -1 where Trunc gives 0.
    return TruncateToInt64(std::floor(value));
}

bool InRange(int64_t nValue)
{
    // Open bounds of plus or minus 2^30, so a coordinate plus a block or the early margin still
    // fits the int32 rectangle fields.
    return nValue > -kCoordinateLimit && nValue < kCoordinateLimit;
}

// Cells of a half-open range, grown by union.
struct SSpan {
    int64_t nBegin;
    int64_t nEnd;
    // Takes in the closed range [nFirst, nLast]; nEnd stays one past the last cell.
    void Cover(int64_t nFirst, int64_t nLast)
    {
        nBegin = std::min(nBegin, nFirst);
        nEnd = std::max(nEnd, nLast + 1);
    }
};

// The column where every resampled output row starts reading.
int64_t ColumnBase(const SInputGeometry& g)
{
    // Output column x0 times the step plus FT, truncated; dXStart is left out because the line
    // kernels add it themselves.
    return Trunc(static_cast<double>(g.destination.m_nX0) * g.dXStep + static_cast<double>(g.nFT));
}

// The nearest resampler's walk: its start and step in the fixed point it uses.
struct SNearestWalk {
    uint64_t nStart;
    uint64_t nStep;
};

SNearestWalk NearestWalk(const SInputGeometry& g)
{
    // Start and step scaled by 65536, e.g. a start of 0.25 gives 16384 and a step of 1.5 gives
    // 98304; the top bits after >> 16 are whole columns.
    return {TruncateToUInt64(g.dXStart * 65536.0), TruncateToUInt64(g.dXStep * 65536.0)};
}

// The source row of output row y on the nearest path.
int64_t NearestRow(const SInputGeometry& g, int64_t nY)
{
    // Unlike the column base, the row includes dYStart: FL 10, dYStart 0.5, step 2 and y 3 give
    // 16.5, read as row 16.
    return Trunc((static_cast<double>(g.nFL) + g.dYStart) + static_cast<double>(nY) * g.dYStep);
}

// The bilinear row walk: each output row mixes rows k - 1 and k with the weight w on row k.
class CBilinearRows {
public:
    // The additions are done in this order both when planning and when writing, so that under one
    // rounding mode both produce the same rows.
    explicit CBilinearRows(const SInputGeometry& g)
        : m_dPosition((static_cast<double>(g.destination.m_nY0) * g.dYStep + static_cast<double>(g.nFL)) + g.dYStart),
          m_dStep(g.dYStep)
    {
    }
    void Next(int64_t& nRow, double& dWeight)
    {
        // Half a cell is added, the floor gives k and the fraction the weight, then the rest of
        // the step follows: 3.7 becomes 4.2, so k 4 and weight 0.2; with step 1.25 the next
        // position is 4.2 + 0.75 = 4.95. Splitting the step this way keeps the rounding identical
        // to the kernel's walk.
        m_dPosition = m_dPosition + 0.5;
        nRow = Floor(m_dPosition);
        dWeight = m_dPosition - std::trunc(m_dPosition);
        m_dPosition = m_dPosition + (m_dStep - 0.5);
    }

private:
    double m_dPosition;
    double m_dStep;
};

// The lowest and highest k of the bilinear kernel's walk over nCount cells (it reads k - 1 and k),
// from the same additions in the same rounding mode. Every line of a view walks alike, so the last
// walk of each rounding mode is kept per thread.
bool BilinearColumnReach(double dStart, double dStep, int64_t nCount, int64_t& kMin, int64_t& kMax)
{
    struct SReach {
        double dStart = -1.0;
        double dStep = 0.0;
        int64_t nCount = -1;
        int64_t kMin = 0;
        int64_t kMax = 0;
    };
    // Two slots, because the same additions round differently: slot 0 for round to nearest, slot 1
    // for any other mode, such as the downward mode the plan may set.
    thread_local SReach t_Reach[2];
    SReach& last = t_Reach[std::fegetround() == FE_TONEAREST ? 0 : 1];
    // A hit needs the same start, step and count as the last walk in that mode.
    if (last.dStart == dStart && last.dStep == dStep && last.nCount == nCount) {
        kMin = last.kMin;
        kMax = last.kMax;
        return true;
    }
    const double dAdvance = dStep - 0.5;
    double x = dStart;
    kMin = INT64_MAX;
    kMax = INT64_MIN;
    // Repeats the kernel's column walk cell by cell; on a failed range check the cache keeps its
    // previous entry.
    for (int64_t i = 0; i < nCount; ++i) {
        x = x + 0.5;
        const int64_t k = Floor(x);
        if (!InRange(k))
            return false;
        kMin = std::min(kMin, k);
        kMax = std::max(kMax, k);
        x = x + dAdvance;
    }
    last = SReach{dStart, dStep, nCount, kMin, kMax};
    return true;
}

// Every column and row that the resampled pass reads, added to the spans. False when the walk would
// leave the ranges the kernels can step through.
bool CoverResampledReads(const SInputGeometry& g, SSpan& columns, SSpan& rows)
{
    const int64_t nCount = g.destination.GetWidth();
    const int64_t nHeight = g.destination.GetHeight();
    const int64_t c0 = ColumnBase(g);
    if (!InRange(c0))
        return false;
    columns.Cover(c0, c0);
    if (g.bNearest) {
        const SNearestWalk walk = NearestWalk(g);
        // The nearest walk must stay below 2^47 in fixed point: start + (nCount - 1) * step is
        // bounded by dividing rather than multiplying, so the test itself cannot overflow. Start
        // 0, step 65536 (1.0) and 100 cells reach 99 * 65536, i.e. columns c0 to c0 + 99.
        if (walk.nStart >= kFixedLimit || walk.nStep >= kFixedLimit ||
            (walk.nStep > 0 && uint64_t(nCount - 1) > (kFixedLimit - walk.nStart) / walk.nStep))
            return false;
        const uint64_t nLast = walk.nStart + uint64_t(nCount - 1) * walk.nStep;
        columns.Cover(c0 + int64_t(walk.nStart >> 16), c0 + int64_t(nLast >> 16));
        const int64_t nFirstRow = NearestRow(g, g.destination.m_nY0);
        const int64_t nLastRow = NearestRow(g, g.destination.m_nY1 - 1);
        if (!InRange(nFirstRow) || !InRange(nLastRow))
            return false;
        rows.Cover(nFirstRow, nLastRow);
        return true;
    }
    int64_t kMin = 0;
    int64_t kMax = 0;
    if (!BilinearColumnReach(g.dXStart, g.dXStep, nCount, kMin, kMax))
        return false;
    // Bilinear reads columns k - 1 and k relative to c0, hence the lowest k minus one.
    columns.Cover(c0 + kMin - 1, c0 + kMax);
    CBilinearRows walk(g);
    for (int64_t i = 0; i < nHeight; ++i) {
        int64_t k = 0;
        double dWeight = 0.0;
        walk.Next(k, dWeight);
        if (!InRange(k))
            return false;
        // Each output row mixes rows k - 1 and k, so both join the row span.
        rows.Cover(k - 1, k);
    }
    return true;
}

void WriteCopy(const CBuffer2D& source, CBuffer2D& destination, const SInputGeometry& g, uint32_t nShift)
{
    const CRect2D& d = g.destination;
    const int32_t nWidth = static_cast<int32_t>(d.GetWidth());
    const int32_t nHeight = static_cast<int32_t>(d.GetHeight());
    // The first cell read is (FT + x0, FL + y0). The copy is passed strides in bytes (cells times
    // cell size) and the shift is passed strides in cells.
    const void* pSource = source.CellAt(g.nFT + d.m_nX0, g.nFL + d.m_nY0);
    if (nShift == 0) {
        const int32_t nCellSize = QRXCellSize(source.GetCellType());
        (void)QRXCopyCellRect(nWidth, nHeight, destination.GetData(), destination.GetStride() * nCellSize, pSource,
                              source.GetStride() * nCellSize, source.GetCellType());
    } else {
        (void)QRXShiftCellRect(nWidth, nHeight, destination.GetData(), destination.GetStride(), pSource,
                               source.GetStride(), source.GetCellType(), static_cast<int32_t>(nShift));
    }
}

void WriteNearest(const CBuffer2D& source, CBuffer2D& destination, const SInputGeometry& g, uint32_t nShift)
{
    const CRect2D& d = g.destination;
    const int64_t c0 = ColumnBase(g);
    const uint32_t nCount = static_cast<uint32_t>(d.GetWidth());
    for (int64_t y = d.m_nY0; y < d.m_nY1; ++y) {
        // Each output row reads one whole source row from column c0; the kernel adds dXStart and
        // walks by dXStep along it.
        const int64_t nRow = NearestRow(g, y);
        void* pOut = destination.CellAt(d.m_nX0, y);
        if (g.b32)
            (void)QRXResampleLineNearest32(static_cast<int32_t*>(pOut),
                                           reinterpret_cast<const int32_t*>(source.CellAt(c0, nRow)), g.dXStart, g.dXStep,
                                           nCount, nShift);
        else
            (void)QRXResampleLineNearest16(static_cast<int16_t*>(pOut),
                                           reinterpret_cast<const int16_t*>(source.CellAt(c0, nRow)), g.dXStart, g.dXStep,
                                           nCount, nShift);
    }
}

void WriteBilinear(const CBuffer2D& source, CBuffer2D& destination, const SInputGeometry& g, uint32_t nShift)
{
    const CRect2D& d = g.destination;
    const int64_t c0 = ColumnBase(g);
    const int32_t nCount = static_cast<int32_t>(d.GetWidth());
    CBilinearRows walk(g);
    for (int64_t y = d.m_nY0; y < d.m_nY1; ++y) {
        int64_t k = 0;
        double dWeight = 0.0;
        // Row k - 1 goes in as the upper line and k as the lower, with the weight from the walk.
        walk.Next(k, dWeight);
        void* pOut = destination.CellAt(d.m_nX0, y);
        if (g.b32)
            (void)QRXResampleLineBilinear32(
                static_cast<int32_t*>(pOut), reinterpret_cast<const int32_t*>(source.CellAt(c0, k - 1)),
                reinterpret_cast<const int32_t*>(source.CellAt(c0, k)), nShift, g.dXStart, g.dXStep, dWeight, nCount);
        else
            (void)QRXResampleLineBilinear16(
                static_cast<int16_t*>(pOut), reinterpret_cast<const int16_t*>(source.CellAt(c0, k - 1)),
                reinterpret_cast<const int16_t*>(source.CellAt(c0, k)), nShift, g.dXStart, g.dXStep, dWeight, nCount);
    }
}

}  // namespace

bool PlanInputRead(SInputGeometry& g, bool bDownward)
{
    const QmfRegion& region = *g.pRegion;
    const QmfLevel& level = *region.pLevel;
    const QmfLevel& larger = *level.pLarger;
    // The region's top-left is divided, flooring, by 2^shift: with 5 levels and level 2 the shift
    // is 2, so a TLX of -10 gives FT -3. Shifts over 30 are refused so that s fits the coordinate
    // range.
    const int32_t nScaleShift = int32_t{level.nLevels} - int32_t{level.nLevel} - 1;
    if (nScaleShift < 0 || nScaleShift > 30 || level.nBlockWidth == 0 || level.nBlockHeight == 0)
        return false;
    const int64_t s = int64_t{1} << nScaleShift;
    g.nFT = FloorDiv(region.TLX, s);
    g.nFL = FloorDiv(region.TLY, s);
    g.dXStep = region.dXStep;
    g.dYStep = region.dYStep;
    // A copy only when both steps are within kEpsilon of 1 and both starts are near whole; any
    // other case resamples.
    g.bResample = !(std::fabs(g.dXStep - 1.0) < kEpsilon && std::fabs(g.dYStep - 1.0) < kEpsilon &&
                    NearWhole(g.dXStart) && NearWhole(g.dYStart));

    const CRect2D& d = g.destination;
    SSpan columns{0, 0};
    SSpan rows{0, 0};
    if (!g.bResample) {
        // A copy of source (FT + x, FL + y): the rectangle is exactly what it reads.
        g.dXStep = g.dYStep = 1.0;
        columns = {g.nFT + d.m_nX0, g.nFT + d.m_nX1};
        rows = {g.nFL + d.m_nY0, g.nFL + d.m_nY1};
    } else {
        if (!std::isfinite(g.dXStep) || !std::isfinite(g.dYStep) || !(g.dXStep > 0.0) || !(g.dYStep > 0.0))
            return false;
        // One extra cell at the end unless this is the nearest path with a step of at least 1.
        const double ex = (!g.bNearest || g.dXStep < 1.0) ? 1.0 : 0.0;
        const double ey = (!g.bNearest || g.dYStep < 1.0) ? 1.0 : 0.0;
        const double fx0 = static_cast<double>(d.m_nX0) * g.dXStep + g.dXStart + static_cast<double>(g.nFT);
        const double fy0 = static_cast<double>(d.m_nY0) * g.dYStep + g.dYStart + static_cast<double>(g.nFL);
        const double fx1 = static_cast<double>(d.m_nX1) * g.dXStep + g.dXStart + static_cast<double>(g.nFT) + ex;
        const double fy1 = static_cast<double>(d.m_nY1) * g.dYStep + g.dYStart + static_cast<double>(g.nFL) + ey;
        columns = {Trunc(fx0), Trunc(fx1)};
        rows = {Trunc(fy0), Trunc(fy1)};
        if (!InRange(columns.nBegin) || !InRange(columns.nEnd) || !InRange(rows.nBegin) || !InRange(rows.nEnd))
            return false;
        if (!g.bNearest) {
            // Bilinear reads the cell before the one it samples in, and the one after at the end.
            if (fx0 - static_cast<double>(columns.nBegin) < 0.5)
                --columns.nBegin;
            if (fy0 - static_cast<double>(rows.nBegin) < 0.5)
                --rows.nBegin;
            if (fx1 - std::trunc(fx1) >= 0.5)
                ++columns.nEnd;
            if (fy1 - std::trunc(fy1) >= 0.5)
                ++rows.nEnd;
        }
        // The reads are worked out in the mode the output pass will run in, because the walks
        // round differently under each mode; round to nearest is set again afterwards.
        std::fesetround(bDownward ? FE_DOWNWARD : FE_TONEAREST);
        const bool bCovered = CoverResampledReads(g, columns, rows);
        std::fesetround(FE_TONEAREST);
        if (!bCovered)
            return false;
        if (!g.bNearest) {
            // Before column 0 the buffer begins 16 bytes early, so that column 0 keeps the row alignment.
            const int64_t nEarly = g.b32 ? -4 : -8;
            if (columns.nBegin < 0)
                columns.nBegin = std::min(columns.nBegin, nEarly);
            if (rows.nBegin < 0)
                rows.nBegin = std::min(rows.nBegin, nEarly);
        }
    }

    const int64_t bw = level.nBlockWidth;
    const int64_t bh = level.nBlockHeight;
    // Only positive begins are rounded down to a block, so a negative begin keeps its early
    // margin; ends always round up. Columns [70, 130) with 64-wide blocks become [64, 192).
    if (columns.nBegin > 0)
        columns.nBegin = FloorDiv(columns.nBegin, bw) * bw;
    if (rows.nBegin > 0)
        rows.nBegin = FloorDiv(rows.nBegin, bh) * bh;
    columns.nEnd = CeilDiv(columns.nEnd, bw) * bw;
    rows.nEnd = CeilDiv(rows.nEnd, bh) * bh;
    if (!InRange(columns.nBegin) || !InRange(columns.nEnd) || !InRange(rows.nBegin) || !InRange(rows.nEnd) ||
        columns.nEnd <= columns.nBegin || rows.nEnd <= rows.nBegin)
        return false;

    g.source = CRect2D(int32_t(columns.nBegin), int32_t(rows.nBegin), int32_t(columns.nEnd), int32_t(rows.nEnd));
    // The reading rectangle is the source clipped to [0, size) of the level the region's level
    // points to as larger, with that size capped at 2^30; cells outside it are not delivered by
    // the components.
    const int64_t nLevelWidth = std::min<int64_t>(larger.nWidth, kCoordinateLimit);
    const int64_t nLevelHeight = std::min<int64_t>(larger.nHeight, kCoordinateLimit);
    g.reading = CRect2D(int32_t(std::max<int64_t>(columns.nBegin, 0)), int32_t(std::max<int64_t>(rows.nBegin, 0)),
                        int32_t(std::min(columns.nEnd, nLevelWidth)), int32_t(std::min(rows.nEnd, nLevelHeight)));
    return true;
}

void WriteInputLines(const CBuffer2D& source, CBuffer2D& destination, const SInputGeometry& g, uint32_t nShift)
{
    // An empty destination writes nothing.
    if (g.destination.GetWidth() <= 0 || g.destination.GetHeight() <= 0)
        return;
    if (!g.bResample)
        WriteCopy(source, destination, g, nShift);
    else if (g.bNearest)
        WriteNearest(source, destination, g, nShift);
    else
        WriteBilinear(source, destination, g, nShift);
}

}  // namespace QRX::VAV::detail
