#pragma once

// One forward step of the 11-tap wavelet over a precinct's input window, as the tiled compressor
// runs it: the window of (2W + 10) x (2H + 10) single-precision cells (input columns 2x0 - 5 to
// 2x1 + 5 and the rows likewise, margins and mirrored edges already filled) becomes the four W x H
// sub-bands. Across the rows first (the low/high pair), then down the columns of the pair. The taps,
// their order and the quantisation are the line path's, so both paths give the same coefficients.

#include <cstdint>

#include "buffers/cell_type.h"

namespace QRX::VAV::detail {

// Cells laid out row by row, nStride cells from one row to the next.
struct SFloatPlane {
    float* pCells = nullptr;
    int64_t nStride = 0;
};

// One sub-band's destination: CELL_INT16 or CELL_INT32 cells quantised, or CELL_IEEE4 cells (a low
// band passed up to the next smaller level) stored as they are.
struct SSubBandCells {
    void* pCells = nullptr;
    int64_t nStride = 0;  // in the sub-band's own cells
    SDK::CellType eType = SDK::CELL_INT16;
};

// The horizontal analysis: Lo and Hi over W columns for each of the window's nRows rows.
void FilterPrecinctAcross(const SFloatPlane& window, int32_t nWidth, int32_t nRows, const SFloatPlane& lo,
                          const SFloatPlane& hi);

// The vertical analysis of the pair (2H + 10 rows) into LL, LH, HL and HH, each W x H; the integer
// sub-bands hold v x fStep rounded to the nearest (halves to even), a 16-bit one its low 16 bits.
// False for a cell type other than those three.
bool FilterPrecinctDown(const SFloatPlane& lo, const SFloatPlane& hi, int32_t nWidth, int32_t nHeight, float fStep,
                        const SSubBandCells (&subBands)[4]);

}  // namespace QRX::VAV::detail
