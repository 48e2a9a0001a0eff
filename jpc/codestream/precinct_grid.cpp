/*
 * Builds the precinct grid of each component and resolution level of a tile along x and y, in
 * reference-grid coordinates, and answers position queries on one axis. MakeAxis scales the
 * tile-component extent down to the level, then derives the precinct step, the count and where
 * precinct 0 starts. GetPrecinctGrid supplies it with the tile's and the SIZ marker's values, and
 * GetPrecinctGrids fills a component-by-level table.
 */
#include "jpc/codestream/precinct_grid.h"

#include <algorithm>

#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/grid_math.h"

namespace QRX::JPC::detail {

int64_t SPrecinctAxis::CountBefore(int64_t v) const
{
    // An axis without precincts, or a coordinate at or before the start of precinct 0, has nothing
    // before it.
    if (m_nCount == 0 || v <= m_nFirstStart)
        return 0;
    // Precincts 1.. start at multiples of the step.
    const int64_t nLater = CeilDivide(v, m_nStep) - 1 - m_nFirstIndex;
    return 1 + std::clamp<int64_t>(nLater, 0, int64_t{m_nCount} - 1);
}

int64_t SPrecinctAxis::IndexAt(int64_t v) const
{
    // Without a scale (no subsampling, or a shift above 31) every coordinate falls into precinct
    // 0.
    if (m_nScale <= 0)
        return 0;
    // Example: scale 2, exponent 5, first index 0, v = 100 gives ceil(100/2) = 50 and floor(50/32)
    // = 1.
    return FloorDivide(CeilDivide(v, m_nScale), int64_t{1} << m_nExponent) - m_nFirstIndex;
}

int64_t SPrecinctAxis::NextStartAfter(int64_t v) const
{
    if (m_nCount == 0)
        return INT64_MAX;
    if (v < m_nFirstStart)
        return m_nFirstStart;
    // This is the next multiple of the step strictly above v: 64 with step 64 gives 128. A result
    // beyond the start of the last precinct gives INT64_MAX.
    const int64_t nNext = (FloorDivide(v, m_nStep) + 1) * m_nStep;
    return nNext <= StartOf(m_nCount - 1) ? nNext : INT64_MAX;
}

namespace {

// One axis from the tile-component's extent [c0, c1) on its own grid and the tile's start t0.
SPrecinctAxis MakeAxis(int64_t c0, int64_t c1, int64_t t0, uint32_t nSubsampling, uint32_t nShift, uint32_t nExponent)
{
    SPrecinctAxis axis;
    axis.m_nTileStart = t0;
    // The cap keeps the shifts by the exponent within 64 bits.
    axis.m_nExponent = std::min<uint32_t>(nExponent, 31);
    // The axis keeps a step and a count of 0, so it has no precincts.
    if (nSubsampling == 0 || nShift > 31)
        return axis;
    const int64_t nLevelScale = int64_t{1} << nShift;
    // The extent is taken to the level's coordinates by a ceiling division by 2^shift.
    const int64_t r0 = CeilDivide(c0, nLevelScale);
    const int64_t r1 = CeilDivide(c1, nLevelScale);
    const int64_t nSize = int64_t{1} << axis.m_nExponent;
    axis.m_nScale = nLevelScale * nSubsampling;
    axis.m_nOrigin = r0;
    axis.m_nFirstIndex = FloorDivide(r0, nSize);
    // An empty extent leaves the count and the step at 0, so StartsAt is false everywhere.
    if (r0 >= r1)
        return axis;
    // Example: r0 = 10, r1 = 100 and size 32 give first index 0 and ceil(100/32) = 4 precincts.
    axis.m_nCount = static_cast<uint32_t>(CeilDivide(r1, nSize) - axis.m_nFirstIndex);
    axis.m_nStep = axis.m_nScale * nSize;
    axis.m_bOffGrid = r0 % nSize != 0;
    // When r0 is not on a boundary (10 with size 32), precinct 0 is cut by the tile edge and
    // starts at the tile's start.
    axis.m_nFirstStart = axis.m_bOffGrid ? t0 : axis.m_nFirstIndex * axis.m_nStep;
    return axis;
}

}  // namespace

SPrecinctGrid GetPrecinctGrid(CTilePartHeader& tile, uint16_t nComponent, uint32_t nLevel)
{
    SPrecinctGrid grid;
    // A missing component gives a grid whose m_bPresent is false and whose counts are 0.
    if (nComponent >= tile.m_vComponents.size() || tile.m_vComponents[nComponent] == nullptr)
        return grid;
    const CComponent& component = *tile.m_vComponents[nComponent];
    const uint32_t nLevels = component.GetLevels();
    const CSIZMarker& siz = tile.GetCodeStream()->m_SIZ;
    if (nLevel > nLevels || nComponent >= siz.m_vComponents.size())
        return grid;
    grid.m_bPresent = true;
    const uint8_t nResolution = static_cast<uint8_t>(nLevel);
    // Level r is scaled down by 2^(NL - r). Example: with 5 levels, level 2 has shift 3 and scale
    // 8 x XRsiz.
    const uint32_t nShift = nLevels - nLevel;
    grid.m_X = MakeAxis(component.m_nX0, component.m_nX1, tile.m_nX0, siz.m_vComponents[nComponent].m_nXRsiz, nShift,
                        tile.GetPrecinctWidthExp(nComponent, nResolution));
    grid.m_Y = MakeAxis(component.m_nY0, component.m_nY1, tile.m_nY0, siz.m_vComponents[nComponent].m_nYRsiz, nShift,
                        tile.GetPrecinctHeightExp(nComponent, nResolution));
    return grid;
}

std::vector<std::vector<SPrecinctGrid>> GetPrecinctGrids(CTilePartHeader& tile, uint16_t nComponents,
                                                         uint32_t nResolutions)
{
    std::vector<std::vector<SPrecinctGrid>> grids(nComponents);
    for (uint16_t c = 0; c < nComponents; ++c) {
        // Levels that a component lacks keep an absent grid.
        grids[c].resize(nResolutions);
        for (uint32_t r = 0; r < nResolutions; ++r)
            grids[c][r] = GetPrecinctGrid(tile, c, r);
    }
    return grids;
}

}  // namespace QRX::JPC::detail
