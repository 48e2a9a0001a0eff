#pragma once

// The exact packet counts behind the packet numbering, shared by the progression, the calculators and
// the resolution's numbering.

#include <cstdint>
#include <vector>

#include "jpc/codestream/precinct_grid.h"
#include "jpc/codestream/progression.h"

namespace QRX::JPC::detail {

// The change a tile without a position list follows: none, or its one change over the whole tile.
// Read without moving the tile's change index, which only the tile's own walk moves.
const CProgression::SChange* FixedChange(const CTilePartHeader& tile);
// The bounds of that change; false without a tile.
bool GetFixedBounds(const CResolution& resolution, CProgression::SBounds& bounds);
// The number of layer 0 of precinct (px, py) of a resolution within its tile: the packets that the
// tile's walk visits before it. False outside the grid.
bool CountFirstPacketNr(const CResolution& resolution, uint32_t nPrecinctX, uint32_t nPrecinctY, int64_t& nNumber);

// The log line of a precinct of an irregular CPRL grid, whose number the grids' count gives.
void LogSlowestPart(const CResolution& resolution, uint32_t nIndex);

// The same count for many precincts of one resolution, with the grids gathered once.
class CPacketCounter {
public:
    // False when the resolution has no tile.
    bool Init(const CResolution& resolution);
    bool FirstPacketNr(uint32_t nPrecinctX, uint32_t nPrecinctY, int64_t& nNumber) const;

private:
    const CResolution* m_pResolution = nullptr;
    CTilePartHeader* m_pTile = nullptr;
    uint16_t m_nComponent = 0;
    uint8_t m_nLevel = 0;
    bool m_bListed = false;
    CProgression::SBounds m_Bounds;
    std::vector<std::vector<SPrecinctGrid>> m_vGrids;
};

}  // namespace QRX::JPC::detail
