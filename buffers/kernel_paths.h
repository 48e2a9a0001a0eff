#pragma once

// What the cell kernels share: the processor flags that choose a vector path, the cell rules that
// every path must reproduce exactly (wrapping, shifts by any count, single-precision steps whose NaN
// result does not depend on the compiler), and the row walk of the kernels that map source cells to
// destination cells.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "runtime/cpu_features.h"

namespace QRX::detail {

// The flags of QRXCpuFeatures that the kernels look at, read once per call. A test may change the
// record between calls, never during one.
struct VectorFeatures {
    bool bSse2 = false;
    bool bSse3 = false;
    bool bSse41 = false;
    bool bAvx = false;
    bool bAvx2 = false;
};

inline VectorFeatures ReadVectorFeatures() noexcept
{
    VectorFeatures features;
    features.bSse2 = static_cast<bool>(QRXCpuFeatures.m_bSSE2);
    features.bSse3 = static_cast<bool>(QRXCpuFeatures.m_bSSE3);
    features.bSse41 = static_cast<bool>(QRXCpuFeatures.m_bSSE41);
    features.bAvx = static_cast<bool>(QRXCpuFeatures.m_bAVX);
    features.bAvx2 = static_cast<bool>(QRXCpuFeatures.m_bAVX2);
    return features;
}

inline bool IsAlignedTo(const void* pAddress, uintptr_t nBytes) noexcept
{
    return (reinterpret_cast<uintptr_t>(pAddress) & (nBytes - 1)) == 0;
}

// ---- Integer cells: wrap, never overflow ----

template <class T>
using UnsignedCell = std::make_unsigned_t<T>;

// The arithmetic is done in at least 32 unsigned bits, so 8- and 16-bit cells are not promoted to a
// signed int that could overflow; the cast back keeps the low bits.
template <class T>
using WideUnsigned = std::conditional_t<(sizeof(T) < 8), uint32_t, uint64_t>;

template <class T>
inline T WrappingAdd(T a, T b) noexcept
{
    return static_cast<T>(static_cast<WideUnsigned<T>>(static_cast<UnsignedCell<T>>(a)) +
                          static_cast<WideUnsigned<T>>(static_cast<UnsignedCell<T>>(b)));
}

template <class T>
inline T WrappingMultiply(T a, T b) noexcept
{
    return static_cast<T>(static_cast<WideUnsigned<T>>(static_cast<UnsignedCell<T>>(a)) *
                          static_cast<WideUnsigned<T>>(static_cast<UnsignedCell<T>>(b)));
}

// One rule for every count, the one the vector shift instructions follow: a right shift by the cell
// width or more, or by a negative count, leaves 0 in unsigned cells and only sign bits in signed
// cells (arithmetic shifts round toward minus infinity).
template <class T>
inline T ShiftRight(T value, int64_t nCount) noexcept
{
    constexpr int64_t kBits = 8 * sizeof(T);
    if (nCount < 0 || nCount >= kBits)
        return (std::is_signed_v<T> && value < 0) ? static_cast<T>(-1) : T(0);
    return static_cast<T>(value >> nCount);
}

// A left shift by the cell width or more leaves 0; the bits above the width are lost.
template <class T>
inline T ShiftLeft(T value, int64_t nCount) noexcept
{
    constexpr int64_t kBits = 8 * sizeof(T);
    if (nCount < 0 || nCount >= kBits)
        return T(0);
    return static_cast<T>(static_cast<WideUnsigned<T>>(static_cast<UnsignedCell<T>>(value)) << nCount);
}

// ---- Single precision with a fixed operand order ----
//
// When both operands of an SSE addition or multiplication are NaN, the result is the first operand's
// NaN. The compiler takes these operations as commutative and may swap them, so the scalar and the
// vector paths pin the order in assembly: the sum is a's NaN, the product value's.

inline float AddSingle(float a, float b) noexcept
{
    __asm__("addss %1, %0" : "+x"(a) : "x"(b));
    return a;
}

inline float MultiplySingle(float value, float factor) noexcept
{
    __asm__("mulss %1, %0" : "+x"(value) : "x"(factor));
    return value;
}

// ---- The row walk of the mapping kernels ----

// Writes f(source cell) into every destination cell of a block, row by row. The rows go last to
// first when the destination lies in the source block (its first cell at or after the source's and
// before the source's first cell plus height source strides), which keeps a copy within one array
// sound; the cells of a row go from the first. `vectorPart(dst, src, width)` handles a leading part of
// a row group by group and returns how many cells; the rest go one at a time. A group is read whole
// before it is written, which would differ from the one-at-a-time order when a destination row
// starts less than a group after its source row: such rows are done one at a time.
template <class T, class VectorPart, class CellMap>
void MapCellRows(int32_t nWidth, int32_t nHeight, T* pDestination, int32_t nDestinationStride, const T* pSource,
                 int32_t nSourceStride, size_t nGroupCells, VectorPart vectorPart, CellMap cellMap)
{
    if (nWidth <= 0 || nHeight <= 0)
        return;
    const intptr_t destination = reinterpret_cast<intptr_t>(pDestination);
    const intptr_t source = reinterpret_cast<intptr_t>(pSource);
    const intptr_t sourceEnd = source + intptr_t{nHeight} * nSourceStride * intptr_t{sizeof(T)};
    const bool bBackwards = destination >= source && destination < sourceEnd;
    const intptr_t groupBytes = static_cast<intptr_t>(nGroupCells * sizeof(T));
    const size_t width = static_cast<size_t>(nWidth);
    for (int32_t i = 0; i < nHeight; ++i) {
        const int32_t row = bBackwards ? nHeight - 1 - i : i;
        T* pDst = pDestination + ptrdiff_t{row} * nDestinationStride;
        const T* pSrc = pSource + ptrdiff_t{row} * nSourceStride;
        const intptr_t lead = reinterpret_cast<intptr_t>(pDst) - reinterpret_cast<intptr_t>(pSrc);
        size_t done = 0;
        if (nGroupCells != 0 && !(lead > 0 && lead < groupBytes))
            done = vectorPart(pDst, pSrc, width);
        for (size_t x = done; x < width; ++x)
            pDst[x] = cellMap(pSrc[x]);
    }
}

// The same walk for operations on a buffer's own cells.
template <class T, class VectorPart, class CellMap>
void MapCellsInPlace(int32_t nWidth, int32_t nHeight, T* pFirstCell, int32_t nStride, size_t nGroupCells,
                     VectorPart vectorPart, CellMap cellMap)
{
    MapCellRows(nWidth, nHeight, pFirstCell, nStride, pFirstCell, nStride, nGroupCells, vectorPart, cellMap);
}

}  // namespace QRX::detail
