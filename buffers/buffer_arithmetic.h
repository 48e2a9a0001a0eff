#pragma once

// Per-cell arithmetic on a rectangle of cells, in place: the work behind the AddAndShift, Rescale,
// Multiply, Clamp and Threshold operations of CBuffer2D. A rectangle is its first cell, width,
// height (0 or less: nothing to do) and row stride in cells; the cells beyond the width are never
// touched. Integer cells wrap; integer arguments are taken as their low bits read with the cell
// type's signedness. Shift counts outside 0 to width - 1 follow the rule of ShiftRight in
// kernel_paths.h. Vector paths are chosen on each call from QRXCpuFeatures and the alignment of the
// first cell, and write exactly what the cell-by-cell paths write.

#include <cstdint>

#include "buffers/cell_type.h"

namespace QRX::detail {

// Every cell v becomes (v + nOffset) shifted right by nCount (logical for unsigned, arithmetic for
// signed cells). CELL_IEEE4 runs the single-precision form with the nearest single value of the
// offset. True when nOffset and nCount are both 0, whatever the type; otherwise false, changing
// nothing, for CELL_IEEE8 and invalid codes.
[[nodiscard]] bool AddAndShiftCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell,
                                    SDK::CellType eType, int64_t nOffset, int16_t nCount);

// CELL_IEEE4: every cell v becomes (fOffset + v) * 2^-(nCount mod 32), each step rounded to single.
// Other types: the integer form with the offset truncated toward zero (NaN and out of range give
// -2^63).
[[nodiscard]] bool AddAndShiftCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell,
                                    SDK::CellType eType, float fOffset, int16_t nCount);

// Integer types: AddAndShiftCells with the count source bits - target bits. CELL_IEEE4: every cell v
// becomes (offset + v) * (1 / q), q = (2^(source bits mod 32) - 1) / (2^(target bits mod 32) - 1) in
// single precision; equal depths with offset 0 change nothing. The result is AddAndShiftCells', or
// true for CELL_IEEE4.
[[nodiscard]] bool RescaleCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell,
                                SDK::CellType eType, int64_t nOffset, uint8_t nSourceBits, uint8_t nTargetBits);

// v * nFactor: the low bits of the product in integer cells, the product in single precision with the
// nearest single value of the factor in CELL_IEEE4 cells. CELL_IEEE8 cells and invalid codes stay as
// they are. Always true.
bool MultiplyCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell, SDK::CellType eType,
                   int32_t nFactor);

// v * fFactor in single precision; integer cells go there as their nearest single value and come
// back by the truncating conversion of their type. CELL_IEEE8 cells and invalid codes stay as they
// are. Always true.
bool MultiplyCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell, SDK::CellType eType,
                   float fFactor);

// Integer cells become max(low, min(v, high)) in the cell's signedness, so a lower bound above the
// upper one gives low everywhere. CELL_IEEE4 clamps with the nearest single values of the bounds.
// CELL_IEEE8 cells and invalid codes stay as they are. False only for a null first cell.
[[nodiscard]] bool ClampCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell,
                              SDK::CellType eType, int64_t nLow, int64_t nHigh);

// CELL_IEEE4: m = (v < high ? v : high), then (m > low ? m : low), so a NaN cell becomes high when
// high > low. Integer types: the integer form with the lower bound rounded up and the upper bound
// rounded down to integers (a NaN lower bound gives -2^63, a NaN upper bound 2^63 - 1). False only
// for a null first cell.
[[nodiscard]] bool ClampCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell,
                              SDK::CellType eType, float fLow, float fHigh);

// Every cell, read as eType, becomes nLow when it is below nThreshold, else nHigh: in the cell's
// signedness for integer types, in single precision for CELL_IEEE4 and in double precision for
// CELL_IEEE8 (a NaN cell becomes high). Invalid codes change nothing. Always true.
bool ThresholdCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell, SDK::CellType eType,
                    int64_t nLow, int64_t nThreshold, int64_t nHigh);

}  // namespace QRX::detail
