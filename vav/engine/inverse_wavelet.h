#pragma once

// The two ways a precinct's low band is rebuilt from the quadrant of its parent precinct that it
// covers: bilinear up-sampling of the parent's low band (when the parent's three detail sub-bands are
// all zero), and the fused two-tap integer synthesis of all four parent sub-bands. Both work on
// CELL_INT16 or CELL_INT32 cells; every sum wraps in the cell width and every shift is arithmetic.
//
// Inputs are read through the parent's sub-band buffers, indexed from the quadrant's origin:
// L[i][j] = sub-band 0 at (nX0 + j, nY0 + i), likewise H from sub-band 1, V from 2 and D from 3. With
// an output of w' x h' cells (the core rectangle's width and height rounded up to even) the reads are
// L rows 0..h'/2 and columns 0..w'/2, H rows 0..h'/2 and columns -1..w'/2-1, V rows -1..h'/2-1 and
// columns 0..w'/2, D rows -1..h'/2-1 and columns -1..w'/2-1. A read outside its buffer, or from a
// buffer without cells or of another cell type, gives 0 and makes the result incomplete. The output
// shares no cells with the inputs.

#include <cstdint>

#include "buffers/buffer_2d.h"
#include "buffers/cell_type.h"

namespace QRX::VAV {

// The parent's four sub-bands (index = band number; any may be null or without cells) and the
// quadrant's origin in the parent level's sub-band coordinates.
struct SParentQuadrant {
    const SDK::CBuffer2D* pSubBands[4] = {};
    int32_t nX0 = 0;
    int32_t nY0 = 0;
};

enum class ELowBandResult : uint8_t {
    kComplete,    // every output cell written from cells the parent's buffers hold
    kIncomplete,  // every output cell written, but some input cells were missing and read as 0
    kRefused,     // nothing written: the output cannot take the cells (see below)
};

// Write O[y][x] = the output buffer's cell (core.x0 + x, core.y0 + y) for 0 <= x < w', 0 <= y < h'.
// Refused when the output has no cells, its cell type is neither CELL_INT16 nor CELL_INT32, it does
// not hold the whole w' x h' area, or a scratch buffer for a clipped input cannot be had.
[[nodiscard]] ELowBandResult UpsampleBilinear(SDK::CBuffer2D& output, const SDK::CRect2D& core,
                                              const SParentQuadrant& parent);
[[nodiscard]] ELowBandResult SynthesizeTwoTap(SDK::CBuffer2D& output, const SDK::CRect2D& core,
                                              const SParentQuadrant& parent);

}  // namespace QRX::VAV
