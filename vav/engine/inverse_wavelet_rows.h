#pragma once

// The row-pair loops behind UpsampleBilinear and SynthesizeTwoTap: one call writes output rows 2i and
// 2i + 1 from the input rows around row i, columns j = 0 up to a count. The cell-by-cell loops are
// the reference; each vector loop sits in the unit of its instruction set, handles the largest
// multiple of its step from column 0 and returns how many columns that was, and the cell-by-cell loop
// does the rest. Every path gives exactly the same cells.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "buffers/cell_type.h"

namespace QRX::VAV::detail {

// The rows of one row pair i, each pointing at its column 0. The loops read columns -1 of the H and D
// rows and the column after the last of the L and V rows. Outputs never overlap inputs.
template <class T>
struct WaveletRows {
    const T* pLow0 = nullptr;         // L[i]
    const T* pLow1 = nullptr;         // L[i + 1]
    const T* pHorizontal0 = nullptr;  // H[i]
    const T* pHorizontal1 = nullptr;  // H[i + 1]
    const T* pVertical0 = nullptr;    // V[i - 1]
    const T* pVertical1 = nullptr;    // V[i]
    const T* pDiagonal0 = nullptr;    // D[i - 1]
    const T* pDiagonal1 = nullptr;    // D[i]
    T* pOutput0 = nullptr;            // O[2i], two cells per column
    T* pOutput1 = nullptr;            // O[2i + 1]
};

template <class T>
using WaveletRowLoop = size_t (*)(const WaveletRows<T>& rows, size_t nColumns) noexcept;

// ---- Cell arithmetic: wraps in the cell width, shifts are arithmetic ----

template <class T>
inline T Plus(T a, T b) noexcept
{
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
}

template <class T>
inline T Minus(T a, T b) noexcept
{
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
}

template <class T>
inline T Half(T a) noexcept
{
    return static_cast<T>(a >> 1);
}

template <class T>
inline T Quarter(T a) noexcept
{
    return static_cast<T>(a >> 2);
}

// ---- The vector paths ----

enum class WaveletPath : uint8_t { kScalar, kSse2, kSse3, kSse41, kAvx2 };

// From the processor feature record, read now: CELL_INT16 takes AVX2, else SSE3, else SSE2;
// CELL_INT32 takes AVX2, else SSE4.1, else SSE3; anything else, or no such feature, the scalar loops.
WaveletPath ChooseWaveletPath(SDK::CellType eType) noexcept;
const char* WaveletPathName(WaveletPath ePath) noexcept;

size_t BilinearRowsInt16Sse2(const WaveletRows<int16_t>& rows, size_t nColumns) noexcept;
size_t BilinearRowsInt16Sse3(const WaveletRows<int16_t>& rows, size_t nColumns) noexcept;
size_t BilinearRowsInt16Avx2(const WaveletRows<int16_t>& rows, size_t nColumns) noexcept;
size_t BilinearRowsInt32Sse3(const WaveletRows<int32_t>& rows, size_t nColumns) noexcept;
size_t BilinearRowsInt32Sse41(const WaveletRows<int32_t>& rows, size_t nColumns) noexcept;
size_t BilinearRowsInt32Avx2(const WaveletRows<int32_t>& rows, size_t nColumns) noexcept;

size_t SynthesisRowsInt16Sse2(const WaveletRows<int16_t>& rows, size_t nColumns) noexcept;
size_t SynthesisRowsInt16Sse3(const WaveletRows<int16_t>& rows, size_t nColumns) noexcept;
size_t SynthesisRowsInt16Avx2(const WaveletRows<int16_t>& rows, size_t nColumns) noexcept;
size_t SynthesisRowsInt32Sse3(const WaveletRows<int32_t>& rows, size_t nColumns) noexcept;
size_t SynthesisRowsInt32Sse41(const WaveletRows<int32_t>& rows, size_t nColumns) noexcept;
size_t SynthesisRowsInt32Avx2(const WaveletRows<int32_t>& rows, size_t nColumns) noexcept;

}  // namespace QRX::VAV::detail
