#pragma once

// The exact packet counts behind the packet numbering, shared by the progression, the calculators and
// the resolution's numbering.

#include <cstdint>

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

}  // namespace QRX::JPC::detail
