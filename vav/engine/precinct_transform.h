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

// The vector forms of the two passes: the same operations in the same order on 4 (SSE3) or 8 (AVX)
// columns at once, so their cells are the scalar ones. Columns left over after the last full group
// take the scalar form; nothing is read or written past the window's and the sub-bands' widths.
void FilterPrecinctAcrossSse3(const SFloatPlane& window, int32_t nWidth, int32_t nRows, const SFloatPlane& lo,
                              const SFloatPlane& hi);
bool FilterPrecinctDownSse3(const SFloatPlane& lo, const SFloatPlane& hi, int32_t nWidth, int32_t nHeight, float fStep,
                            const SSubBandCells (&subBands)[4]);
void FilterPrecinctAcrossAvx(const SFloatPlane& window, int32_t nWidth, int32_t nRows, const SFloatPlane& lo,
                             const SFloatPlane& hi);
bool FilterPrecinctDownAvx(const SFloatPlane& lo, const SFloatPlane& hi, int32_t nWidth, int32_t nHeight, float fStep,
                           const SSubBandCells (&subBands)[4]);

// The pair of passes one form of the transform runs.
struct SPrecinctKernels {
    void (*pfnAcross)(const SFloatPlane&, int32_t, int32_t, const SFloatPlane&, const SFloatPlane&);
    bool (*pfnDown)(const SFloatPlane&, const SFloatPlane&, int32_t, int32_t, float, const SSubBandCells (&)[4]);
};
inline constexpr SPrecinctKernels kScalarPrecinctKernels{FilterPrecinctAcross, FilterPrecinctDown};

// For the vector forms: the scalar passes over the columns [nFrom, nTo) only, and the cell types the
// down pass can store.
void FilterPrecinctAcrossColumns(const SFloatPlane& window, int64_t nFrom, int64_t nTo, int32_t nRows,
                                 const SFloatPlane& lo, const SFloatPlane& hi);
void FilterPrecinctDownColumns(const SFloatPlane& lo, const SFloatPlane& hi, int64_t nFrom, int64_t nTo, int32_t nHeight,
                               float fStep, const SSubBandCells (&subBands)[4]);
bool IsTransformCellType(SDK::CellType eType);

}  // namespace QRX::VAV::detail
