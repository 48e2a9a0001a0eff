#pragma once

// Kernels over rectangles of cells: fill and zero, column zero and copy, block copy (plain and
// flipped), and the copies that multiply or shift every cell.
//
// A rectangle is its first cell (left and top edge), a width and height in cells and a row stride;
// row r starts at the first cell plus r strides and its cells are contiguous. The fill, multiply and
// shift kernels count strides in cells, the zero, column and copy kernels in bytes. Widths, heights
// and counts of 0 or less do nothing. Cells lie at addresses aligned to their size. None of these
// keeps state, allocates or locks; the vector paths are chosen on every call from QRXCpuFeatures and
// the alignment of the first (destination) cell and write exactly what the cell-by-cell paths write.

#include <cstdint>

#include "buffers/cell_type.h"

// Sets every cell of the rectangle to *pValue converted to the cell type: integers keep their low
// bits (after sign or zero extension), integers go into CELL_IEEE4 as the nearest single value (an
// unsigned 64-bit value from 2^63 up as its signed reading plus 2^64, two roundings), a float is
// stored bit for bit into CELL_IEEE4 and truncated toward zero into integer cells (see
// x86_convert.h). False, writing nothing, for CELL_IEEE8, an invalid code or a null value.
[[nodiscard]] bool QRXFillCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell,
                                QRX::SDK::CellType eType, const int8_t* pValue);
[[nodiscard]] bool QRXFillCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell,
                                QRX::SDK::CellType eType, const uint8_t* pValue);
[[nodiscard]] bool QRXFillCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell,
                                QRX::SDK::CellType eType, const int16_t* pValue);
[[nodiscard]] bool QRXFillCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell,
                                QRX::SDK::CellType eType, const uint16_t* pValue);
[[nodiscard]] bool QRXFillCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell,
                                QRX::SDK::CellType eType, const int32_t* pValue);
[[nodiscard]] bool QRXFillCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell,
                                QRX::SDK::CellType eType, const uint32_t* pValue);
[[nodiscard]] bool QRXFillCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell,
                                QRX::SDK::CellType eType, const float* pValue);
[[nodiscard]] bool QRXFillCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell,
                                QRX::SDK::CellType eType, const int64_t* pValue);
[[nodiscard]] bool QRXFillCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell,
                                QRX::SDK::CellType eType, const uint64_t* pValue);

// Zeroes every cell of the rectangle; an invalid code zeroes nothing. Always true.
bool QRXZeroCellRect(int32_t nWidth, int32_t nHeight, void* pFirstCell, int32_t nRowStrideBytes,
                     QRX::SDK::CellType eType);

// Zeroes nCount cells down one column: cell i at index i * (nStrideBytes / cell size) from the first.
void QRXZeroCellColumn(int32_t nCount, uint8_t* pFirstCell, int32_t nStrideBytes);
void QRXZeroCellColumn(int32_t nCount, uint16_t* pFirstCell, int32_t nStrideBytes);
void QRXZeroCellColumn(int32_t nCount, uint32_t* pFirstCell, int32_t nStrideBytes);
void QRXZeroCellColumn(int32_t nCount, uint64_t* pFirstCell, int32_t nStrideBytes);
void QRXZeroCellColumn(int32_t nCount, int8_t* pFirstCell, int32_t nStrideBytes);
void QRXZeroCellColumn(int32_t nCount, int16_t* pFirstCell, int32_t nStrideBytes);
void QRXZeroCellColumn(int32_t nCount, int32_t* pFirstCell, int32_t nStrideBytes);
void QRXZeroCellColumn(int32_t nCount, int64_t* pFirstCell, int32_t nStrideBytes);
void QRXZeroCellColumn(int32_t nCount, float* pFirstCell, int32_t nStrideBytes);

// Copies nCount cells down one column, first cell first: destination index i * (destination stride /
// cell size) receives source index i * (source stride / cell size). The columns must not overlap.
void QRXCopyCellColumn(int32_t nCount, uint8_t* pDestination, int32_t nDestinationStrideBytes, const uint8_t* pSource,
                       int32_t nSourceStrideBytes);
void QRXCopyCellColumn(int32_t nCount, uint16_t* pDestination, int32_t nDestinationStrideBytes,
                       const uint16_t* pSource, int32_t nSourceStrideBytes);
void QRXCopyCellColumn(int32_t nCount, uint32_t* pDestination, int32_t nDestinationStrideBytes,
                       const uint32_t* pSource, int32_t nSourceStrideBytes);
void QRXCopyCellColumn(int32_t nCount, uint64_t* pDestination, int32_t nDestinationStrideBytes,
                       const uint64_t* pSource, int32_t nSourceStrideBytes);
void QRXCopyCellColumn(int32_t nCount, int8_t* pDestination, int32_t nDestinationStrideBytes, const int8_t* pSource,
                       int32_t nSourceStrideBytes);
void QRXCopyCellColumn(int32_t nCount, int16_t* pDestination, int32_t nDestinationStrideBytes, const int16_t* pSource,
                       int32_t nSourceStrideBytes);
void QRXCopyCellColumn(int32_t nCount, int32_t* pDestination, int32_t nDestinationStrideBytes, const int32_t* pSource,
                       int32_t nSourceStrideBytes);
void QRXCopyCellColumn(int32_t nCount, int64_t* pDestination, int32_t nDestinationStrideBytes, const int64_t* pSource,
                       int32_t nSourceStrideBytes);
void QRXCopyCellColumn(int32_t nCount, float* pDestination, int32_t nDestinationStrideBytes, const float* pSource,
                       int32_t nSourceStrideBytes);

// Copies a block. When the destination lies in the source block (its first cell at or after the
// source's and before the source's first cell plus height source strides) the rows go last to first,
// each as if through a temporary; otherwise first to last. A single column is copied cell by cell by
// the rule of QRXCopyCellColumn. An invalid code copies nothing. Always true.
bool QRXCopyCellRect(int32_t nWidth, int32_t nHeight, void* pDestination, int32_t nDestinationStrideBytes,
                     const void* pSource, int32_t nSourceStrideBytes, QRX::SDK::CellType eType);

// Copies a block upside down (bFlipRows) or mirrored left to right, one row or one column at a time
// through QRXCopyCellRect. Source and destination must not overlap. True when every copy was.
bool QRXCopyCellRectFlipped(int32_t nWidth, int32_t nHeight, void* pDestination, int32_t nDestinationStrideBytes,
                            const void* pSource, int32_t nSourceStrideBytes, QRX::SDK::CellType eType,
                            bool bFlipRows);

// Destination cell = source cell * nFactor: integer cells keep the low bits of the product (only the
// low 8, 16 or 32 bits of the factor matter for narrower cells); CELL_IEEE4 cells are multiplied by
// the factor rounded to single precision. CELL_IEEE8 and invalid codes write nothing. Rows go last to
// first when the destination lies in the source block (as for QRXCopyCellRect); the cells of a row
// go from the first. In place is allowed. Always true.
bool QRXMultiplyCellRect(int32_t nWidth, int32_t nHeight, void* pDestination, int32_t nDestinationStrideCells,
                         const void* pSource, int32_t nSourceStrideCells, QRX::SDK::CellType eType, int64_t nFactor);

// Destination cell = source cell shifted right by nShift bits (nShift >= 0; logical for unsigned,
// arithmetic for signed cells) or left by -nShift bits. A count of the cell width or more leaves 0,
// or only sign bits when a signed cell is shifted right. CELL_IEEE4 cells are multiplied by 2^-nShift
// (by 1 / 2^nShift when shifting right). CELL_IEEE8 and invalid codes write nothing. Row order and
// in place as for QRXMultiplyCellRect. Always true.
bool QRXShiftCellRect(int32_t nWidth, int32_t nHeight, void* pDestination, int32_t nDestinationStrideCells,
                      const void* pSource, int32_t nSourceStrideCells, QRX::SDK::CellType eType, int32_t nShift);

namespace QRX::detail {

// Destination cell = source cell * fFactor in single precision (the cell's NaN first when both are
// NaN), on the vector path of CELL_IEEE4 multiplies; row order and in place as for
// QRXMultiplyCellRect. The multiply and shift kernels and the buffers' float multiply share it.
void MultiplySingleCells(int32_t nWidth, int32_t nHeight, float* pDestination, int32_t nDestinationStrideCells,
                         const float* pSource, int32_t nSourceStrideCells, float fFactor);

}  // namespace QRX::detail
