#pragma once

// The line bodies of the view resamplers (nearest-neighbour and bilinear), shared by the VAV and the
// JPEG 2000 readers, and the scope that sets the thread's rounding mode around resampled rows. The
// bilinear rounding follows the thread's rounding mode, so callers set it with CRoundingScope.

#include <cfenv>
#include <cstdint>

namespace QRX::detail {

// Sets the thread's rounding mode (down, or to nearest) and leaves round to nearest behind.
class CRoundingScope {
public:
    explicit CRoundingScope(bool bDownward) { std::fesetround(bDownward ? FE_DOWNWARD : FE_TONEAREST); }
    ~CRoundingScope() { std::fesetround(FE_TONEAREST); }
    CRoundingScope(const CRoundingScope&) = delete;
    CRoundingScope& operator=(const CRoundingScope&) = delete;
};

// Nearest-sample line: destination cell i takes source cell floor((S + i * D) / 65536), shifted
// right arithmetically by nShift for integer cells, where S and D are the start and the step times
// 65536 truncated to unsigned 64 bits (16 fraction bits; the walk wraps modulo 2^64). Cells are
// copied whole. Writes nCount cells; false only for a missing destination or source with a non-zero
// count. T: any integer cell type, float or double.
template <class T>
bool ResampleLineNearest(T* pDestination, const T* pSource, double dStart, double dStep, uint32_t nCount,
                         uint32_t nShift) noexcept;

// How the bilinear position walks: kHalfEachCell adds 0.5 before each cell and step - 0.5 after it
// (x_i = start + 0.5 + i * step, accumulated in that order); kHalfOnce starts at start + 0.5 and adds
// the step after each cell.
enum class BilinearWalk { kHalfEachCell, kHalfOnce };

// Bilinear line: source cell j's value stands at j + 0.5, so destination cell i, at the walk's
// position x_i, mixes cells k - 1 and k of both rows, k = floor(x_i), with the weight frac(x_i) on
// cell k, then the rows with the weight dWeight on the lower one; reads cell -1 when x_i < 1.
// Differences are taken in 64-bit integers (wrapping for 64-bit cells) or in single precision for
// float cells, then widened to double. The result is rounded to single precision; float cells take it
// divided by 2^nShift; integer cells take it rounded to an integer in the thread's rounding mode (32
// bits for 16- and 32-bit cells, cut to the cell width; 64 bits for 64-bit cells) and shifted right
// arithmetically by nShift. Writes nothing for a count of 0 or below; false only for a missing row
// or destination with a positive count. T: int16_t, int32_t, int64_t, float.
template <class T>
bool ResampleLineBilinear(T* pDestination, const T* pUpper, const T* pLower, uint32_t nShift, double dStart,
                          double dStep, double dWeight, int32_t nCount, BilinearWalk walk) noexcept;

}  // namespace QRX::detail
