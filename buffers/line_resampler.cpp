/*
 * Fills one destination line from source rows in one of two ways. The nearest path picks one
 * source cell per destination cell from a fixed-point position whose integer part sits above bit
 * 32. The bilinear path blends neighbouring cells of two rows and rounds the mix back to the cell
 * type. ShiftCell and RoundedCell apply nShift to the cells, and the explicit instantiations at
 * the end fix the cell types each body exists for.
 */
#include "buffers/line_resampler.h"

#include <cmath>
#include <type_traits>

#include "buffers/kernel_paths.h"
#include "runtime/x86_convert.h"

namespace QRX::detail {

namespace {

template <class T>
T ShiftCell(T value, uint32_t nShift) noexcept
{
    if constexpr (std::is_floating_point_v<T>)
        return value;
    else
        return ShiftRight(value, nShift);
}

// One row's blend of cells left and right with the weight on the right one.
template <class T>
double Blend(const T* pRow, int64_t left, int64_t right, double fraction) noexcept
{
    if constexpr (std::is_floating_point_v<T>) {
        const float difference = pRow[right] - pRow[left];
        return static_cast<double>(difference) * fraction + static_cast<double>(pRow[left]);
    } else {
        // Wrapped, so that 64-bit cells far apart are no signed overflow.
        const int64_t difference =
            static_cast<int64_t>(static_cast<uint64_t>(int64_t{pRow[right]}) - static_cast<uint64_t>(int64_t{pRow[left]}));
        return Int64ToDouble(difference) * fraction + Int64ToDouble(pRow[left]);
    }
}

template <class T>
T RoundedCell(double value, uint32_t nShift) noexcept
{
    const float single = RoundToSingle(value);
    if constexpr (std::is_floating_point_v<T>) {
        return nShift == 0 ? single : static_cast<float>(single / std::ldexp(1.0f, static_cast<int>(nShift)));
    } else if constexpr (sizeof(T) == 8) {
        // 64-bit cells round to 64 bits, so values beyond 32 bits survive up to the shift.
        return ShiftRight<T>(RoundToInt64(single), nShift);
    } else {
        // The cast keeps the low bits: a 16-bit cell is cut before it is shifted.
        return ShiftRight(static_cast<T>(RoundToInt32(single)), nShift);
    }
}

}  // namespace

template <class T>
bool ResampleLineNearest(T* pDestination, const T* pSource, double dStart, double dStep, uint32_t nCount,
                         uint32_t nShift) noexcept
{
    // A zero count answers true before the pointers are checked, so empty lines may pass null
    // rows.
    if (nCount == 0)
        return true;
    if (pDestination == nullptr || pSource == nullptr)
        return false;
    // Multiplying by 65536 keeps 16 fraction bits and the shift by 16 lifts the integer part above
    // bit 32, so position >> 32 is the cell index. Example: start 1.5 and step 0.75 give indexes
    // 1, 2 and 3, from positions 1.5, 2.25 and 3.0 times 2^32.
    uint64_t position = TruncateToUInt64(dStart * 65536.0) << 16;
    const uint64_t advance = TruncateToUInt64(dStep * 65536.0) << 16;
    for (uint32_t i = 0; i < nCount; ++i) {
        pDestination[i] = ShiftCell(pSource[position >> 32], nShift);
        position += advance;
    }
    return true;
}

template <class T>
bool ResampleLineBilinear(T* pDestination, const T* pUpper, const T* pLower, uint32_t nShift, double dStart,
                          double dStep, double dWeight, int32_t nCount, BilinearWalk walk) noexcept
{
    if (nCount <= 0)
        return true;
    if (pDestination == nullptr || pUpper == nullptr || pLower == nullptr)
        return false;
    const bool bHalfEachCell = walk == BilinearWalk::kHalfEachCell;
    // Both walks advance one step per cell, but kHalfEachCell rounds after adding 0.5 and again
    // after adding step - 0.5, so its positions can differ in the last bits from kHalfOnce's; the
    // order of the additions must stay.
    const double dAdvance = bHalfEachCell ? dStep - 0.5 : dStep;
    double x = bHalfEachCell ? dStart : dStart + 0.5;
    for (int32_t i = 0; i < nCount; ++i) {
        if (bHalfEachCell)
            x = x + 0.5;
        const int64_t right = TruncateToInt64(std::floor(x));
        // Wrapped, so that the indefinite value of a NaN position is no signed overflow.
        const int64_t left = static_cast<int64_t>(static_cast<uint64_t>(right) - 1u);
        // Example: x = 1.25 gives right 1, left 0 and fraction 0.25, so a row yields row[0] +
        // (row[1] - row[0]) * 0.25.
        const double fraction = x - std::trunc(x);
        const double top = Blend(pUpper, left, right, fraction);
        const double bottom = Blend(pLower, left, right, fraction);
        // The rows mix like the cells: dWeight 0 keeps the upper row's blend, 1 the lower's.
        pDestination[i] = RoundedCell<T>((bottom - top) * dWeight + top, nShift);
        x = x + dAdvance;
    }
    return true;
}

#define QRX_NEAREST_CELL(T) \
    template bool ResampleLineNearest<T>(T*, const T*, double, double, uint32_t, uint32_t) noexcept;
QRX_NEAREST_CELL(int8_t)
QRX_NEAREST_CELL(uint8_t)
QRX_NEAREST_CELL(int16_t)
QRX_NEAREST_CELL(uint16_t)
QRX_NEAREST_CELL(int32_t)
QRX_NEAREST_CELL(uint32_t)
QRX_NEAREST_CELL(int64_t)
QRX_NEAREST_CELL(uint64_t)
QRX_NEAREST_CELL(float)
QRX_NEAREST_CELL(double)
#undef QRX_NEAREST_CELL

#define QRX_BILINEAR_CELL(T)                                                                                \
    template bool ResampleLineBilinear<T>(T*, const T*, const T*, uint32_t, double, double, double, int32_t, \
                                          BilinearWalk) noexcept;
QRX_BILINEAR_CELL(int16_t)
QRX_BILINEAR_CELL(int32_t)
QRX_BILINEAR_CELL(int64_t)
QRX_BILINEAR_CELL(float)
#undef QRX_BILINEAR_CELL

}  // namespace QRX::detail
