#pragma once

// The precinct grid of one resolution of one tile-component as seen from the tile's reference grid
// (ISO/IEC 15444-1 B.6 and B.12.1.3 to B.12.1.5), in 64 bits: where the precinct rows and columns
// start, and how many precincts lie before a position. The walks and the packet counts of the
// position-driven orders read it; a resolution object is not needed for it.

#include <cstdint>
#include <vector>

namespace QRX::JPC {
class CComponent;
class CResolution;
class CTilePartHeader;
}  // namespace QRX::JPC

namespace QRX::JPC::detail {

// One axis of a grid.
struct SPrecinctAxis {
    int64_t m_nStep = 0;        // XRsiz x 2^(PPx + NL - r); 0 when there are no precincts
    int64_t m_nScale = 0;       // XRsiz x 2^(NL - r)
    int64_t m_nOrigin = 0;      // trx0 in resolution coordinates
    int64_t m_nFirstIndex = 0;  // floor(trx0 / 2^PPx)
    int64_t m_nFirstStart = 0;  // where precinct 0 starts on the reference grid
    int64_t m_nTileStart = 0;   // tx0
    uint32_t m_nExponent = 0;   // PPx
    uint32_t m_nCount = 0;      // precincts along the axis
    bool m_bOffGrid = false;    // trx0 is not on a precinct boundary

    // Whether a precinct starts at a reference-grid coordinate of the tile.
    bool StartsAt(int64_t v) const { return m_nStep > 0 && (v % m_nStep == 0 || (v == m_nTileStart && m_bOffGrid)); }
    // Where precinct k starts.
    int64_t StartOf(uint32_t k) const { return k == 0 ? m_nFirstStart : (m_nFirstIndex + k) * m_nStep; }
    // The precincts that start before a coordinate.
    int64_t CountBefore(int64_t v) const;
    // The precinct that holds a coordinate: floor(ceil(v / scale) / 2^PPx) - floor(trx0 / 2^PPx).
    int64_t IndexAt(int64_t v) const;
    // The first precinct start after v, or INT64_MAX.
    int64_t NextStartAfter(int64_t v) const;
};

struct SPrecinctGrid {
    SPrecinctAxis m_X;
    SPrecinctAxis m_Y;
    bool m_bPresent = false;  // the component has this level

    uint64_t Precincts() const { return uint64_t{m_X.m_nCount} * m_Y.m_nCount; }
    bool StartsAt(int64_t x, int64_t y) const { return Precincts() > 0 && m_X.StartsAt(x) && m_Y.StartsAt(y); }
};

// The grid of level r of a component; absent when the component has no such level.
SPrecinctGrid GetPrecinctGrid(CTilePartHeader& tile, uint16_t nComponent, uint32_t nLevel);
// The grids of every component and level 0..R-1: grids[c][r].
std::vector<std::vector<SPrecinctGrid>> GetPrecinctGrids(CTilePartHeader& tile, uint16_t nComponents,
                                                         uint32_t nResolutions);

}  // namespace QRX::JPC::detail
