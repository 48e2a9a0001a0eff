#pragma once

#include <cstdint>

#include "buffers/cell_type.h"

// Converts `count` cells of `srcType`, read at every `srcStep`-th cell from `src`, into cells of
// `dstType` written at every `dstStep`-th cell from `dst` (steps count cells of each side's own type).
// Integer cells wrap; a floating value goes into an integer cell rounded to the nearest signed 32-bit
// integer, ties to even, through the x86 conversion, and such a call leaves the thread rounding to
// nearest. With `rescale`, integer values move by the difference between the destination width and
// the effective source width 8 * (source cell size / widthDivisor).
//
// Equal types at unit steps are one block copy (rescale and divisor ignored). False, with nothing
// written, for an invalid type code, or a `widthDivisor` of 0 with an integer source. The kernels
// convert one cell at a time in ascending order, so overlapping ranges get that order's result; the
// exceptions are CELL_INT16 into CELL_IEEE4 at unit steps, whose ranges must not overlap, and
// CELL_INT32 into CELL_IEEE4 at unit steps, which may only overlap exactly (in place).
[[nodiscard]] bool QRXConvertCells(void* dst, QRX::SDK::CellType dstType, uint8_t dstStep, const void* src,
                                   QRX::SDK::CellType srcType, uint8_t srcStep, uint32_t count, bool rescale,
                                   uint8_t widthDivisor);

// The kernels behind QRXConvertCells, one per destination cell type, with its arguments and result
// (the equal-type block copy aside). The signed and unsigned destinations of one width receive the
// same bits; `dstType` only travels along.
[[nodiscard]] bool QRXConvertCellsTo(uint8_t* dst, QRX::SDK::CellType dstType, uint8_t dstStep, const void* src,
                                     QRX::SDK::CellType srcType, uint8_t srcStep, uint32_t count, bool rescale,
                                     uint8_t widthDivisor);
[[nodiscard]] bool QRXConvertCellsTo(int8_t* dst, QRX::SDK::CellType dstType, uint8_t dstStep, const void* src,
                                     QRX::SDK::CellType srcType, uint8_t srcStep, uint32_t count, bool rescale,
                                     uint8_t widthDivisor);
[[nodiscard]] bool QRXConvertCellsTo(uint16_t* dst, QRX::SDK::CellType dstType, uint8_t dstStep, const void* src,
                                     QRX::SDK::CellType srcType, uint8_t srcStep, uint32_t count, bool rescale,
                                     uint8_t widthDivisor);
[[nodiscard]] bool QRXConvertCellsTo(int16_t* dst, QRX::SDK::CellType dstType, uint8_t dstStep, const void* src,
                                     QRX::SDK::CellType srcType, uint8_t srcStep, uint32_t count, bool rescale,
                                     uint8_t widthDivisor);
[[nodiscard]] bool QRXConvertCellsTo(uint32_t* dst, QRX::SDK::CellType dstType, uint8_t dstStep, const void* src,
                                     QRX::SDK::CellType srcType, uint8_t srcStep, uint32_t count, bool rescale,
                                     uint8_t widthDivisor);
[[nodiscard]] bool QRXConvertCellsTo(int32_t* dst, QRX::SDK::CellType dstType, uint8_t dstStep, const void* src,
                                     QRX::SDK::CellType srcType, uint8_t srcStep, uint32_t count, bool rescale,
                                     uint8_t widthDivisor);
[[nodiscard]] bool QRXConvertCellsTo(uint64_t* dst, QRX::SDK::CellType dstType, uint8_t dstStep, const void* src,
                                     QRX::SDK::CellType srcType, uint8_t srcStep, uint32_t count, bool rescale,
                                     uint8_t widthDivisor);
[[nodiscard]] bool QRXConvertCellsTo(int64_t* dst, QRX::SDK::CellType dstType, uint8_t dstStep, const void* src,
                                     QRX::SDK::CellType srcType, uint8_t srcStep, uint32_t count, bool rescale,
                                     uint8_t widthDivisor);
[[nodiscard]] bool QRXConvertCellsTo(float* dst, QRX::SDK::CellType dstType, uint8_t dstStep, const void* src,
                                     QRX::SDK::CellType srcType, uint8_t srcStep, uint32_t count, bool rescale,
                                     uint8_t widthDivisor);
[[nodiscard]] bool QRXConvertCellsTo(double* dst, QRX::SDK::CellType dstType, uint8_t dstStep, const void* src,
                                     QRX::SDK::CellType srcType, uint8_t srcStep, uint32_t count, bool rescale,
                                     uint8_t widthDivisor);
