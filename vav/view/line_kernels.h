#pragma once

// The kernels that turn decoded VAV samples into view lines: the YUV to red, green and blue conversion
// and the opacity threshold, both in place over band rectangles, and the nearest and bilinear line
// resamplers. Decoded samples carry three fraction bits (a value v stands for v >> 3); the in-place
// kernels remove them, the resamplers shift by what their caller says.
//
// Cells are 16-bit (CELL_INT16) or 32-bit (CELL_INT32) signed integers, and the in-place kernels
// compute at that width: every product, sum and shift wraps to the cell width, as in vector lanes.
// None of the kernels allocates, locks or reports an error.

#include <cstdint>

#include "buffers/cell_type.h"

namespace QRX::VAV::detail {

// One band's rectangle for the in-place kernels: the cell at its top-left corner and the band's row
// stride in cells. All bands of one call share the width, the height and the cell type.
struct BandRect {
    void* pFirstCell = nullptr;
    int32_t nStride = 0;
};

// Rewrites bands 0, 1 and 2 (Y, U, V) as red, green and blue, each clamped to 0..255 for 16-bit cells
// and to 0..65535 for 32-bit cells; with four bands, band 3 becomes opacity 0 or 255 as by
// ThresholdOpacity. Does nothing for a band count other than 3 or 4, a missing band, an empty
// rectangle or a cell type other than CELL_INT16 and CELL_INT32.
void ConvertYUVToRGB(const BandRect* pBands, uint32_t nBands, int32_t nWidth, int32_t nHeight,
                     SDK::CellType eCellType) noexcept;

// Rewrites every cell v as 255 when (v >> 3) > 128, that is v >= 1032, else 0. Does nothing for the
// same bad arguments as ConvertYUVToRGB.
void ThresholdOpacity(const BandRect& band, int32_t nWidth, int32_t nHeight, SDK::CellType eCellType) noexcept;

// The vector path the in-place kernels take for a first cell at this address and this cell type,
// from the processor feature record: AVX2 needs a 32-byte boundary, the SSE paths a 16-byte one.
// 32-bit cells have no SSE3 path (its single-precision products would leave the scalar cells for
// samples beyond a file's bit depth).
enum class LineKernelPath { Scalar, Sse3, Sse41, Avx2 };
LineKernelPath ChooseLineKernelPath(const void* pFirstCell, SDK::CellType eCellType) noexcept;

}  // namespace QRX::VAV::detail

// Nearest-sample line: destination cell i takes source cell floor((S + i * D) / 65536) shifted right
// arithmetically by nShift, where S and D are the start and the step times 65536 truncated to
// unsigned 64 bits (16 fraction bits; the walk wraps modulo 2^64). Reads only cells at non-negative
// indices for a non-negative start. Writes nCount cells; false only for a missing destination or
// source with a non-zero count.
bool QRXResampleLineNearest16(int16_t* pDestination, const int16_t* pSource, double dStart, double dStep,
                              uint32_t nCount, uint32_t nShift) noexcept;
bool QRXResampleLineNearest32(int32_t* pDestination, const int32_t* pSource, double dStart, double dStep,
                              uint32_t nCount, uint32_t nShift) noexcept;

// Bilinear line: source cell j's value stands at j + 0.5, so destination cell i, at the position
// x_i = start + 0.5 + i * step (accumulated step by step), mixes cells k - 1 and k of both rows,
// k = floor(x_i), with the weight frac(x_i) on cell k, then the rows with the weight dWeight on the
// lower one; reads cell -1 when x_i < 1. The double result is rounded to single and then to a 32-bit
// integer in the thread's rounding mode (which the caller sets), cut to the cell width and shifted
// right arithmetically by nShift. Writes nothing for a count of 0 or below; false only for a missing
// row or destination with a positive count.
bool QRXResampleLineBilinear16(int16_t* pDestination, const int16_t* pUpper, const int16_t* pLower, uint32_t nShift,
                               double dStart, double dStep, double dWeight, int32_t nCount) noexcept;
bool QRXResampleLineBilinear32(int32_t* pDestination, const int32_t* pUpper, const int32_t* pLower, uint32_t nShift,
                               double dStart, double dStep, double dWeight, int32_t nCount) noexcept;
