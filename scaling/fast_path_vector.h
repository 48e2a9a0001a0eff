#pragma once

// The vector lanes of the three fast paths, one unit per instruction set. Each function handles the
// largest multiple of its step from the start of one row and returns how many columns that was; the
// scalar row function of fast_path.h does the rest. Loads and stores are unaligned, and every block
// is loaded before it is stored, so a row may be scaled in place. Except variant C, each stores
// exactly what the scalar row function stores.

#include <cstddef>
#include <cstdint>

#include "scaling/fast_path.h"

namespace QRX::detail {

// 16-bit fixed point: 8 cells per step (SSE2) and 16 (AVX2).
ptrdiff_t ScaleRowSameTypeInt16Sse2(const int16_t* pSource, int16_t* pDestination, ptrdiff_t nWidth,
                                    const CInt16PathConstants& constants) noexcept;
ptrdiff_t ScaleRowSameTypeInt16Avx2(const int16_t* pSource, int16_t* pDestination, ptrdiff_t nWidth,
                                    const CInt16PathConstants& constants) noexcept;

// 32-bit fixed point: variant A (AVX2, 8 cells per step) and B (SSE4.1, 4 cells per step).
ptrdiff_t ScaleRowSameTypeInt32Avx2(const int32_t* pSource, int32_t* pDestination, ptrdiff_t nWidth,
                                    const CInt32PathConstants& constants) noexcept;
ptrdiff_t ScaleRowSameTypeInt32Sse41(const int32_t* pSource, int32_t* pDestination, ptrdiff_t nWidth,
                                     const CInt32PathConstants& constants) noexcept;

// Variant C (SSE3, 4 cells per step), for processors without SSE4.1: the product and both clamps in
// single precision under the caller's rounding mode, the cell clamp by SSE2 compare-and-select. With
// the constants of PrepareSameTypeInt32 its conversions stay exact and it stores what A and B store;
// without the cell clamp, large products round or saturate to -2^31 where the integer code wraps.
ptrdiff_t ScaleRowSameTypeInt32Sse3(const int32_t* pSource, int32_t* pDestination, ptrdiff_t nWidth,
                                    const CInt32PathConstants& constants) noexcept;

// Single precision: 4 cells per step (SSE2) and 8 (AVX).
ptrdiff_t ScaleRowSameTypeIEEE4Sse2(const float* pSource, float* pDestination, ptrdiff_t nWidth,
                                    const CSinglePathConstants& constants) noexcept;
ptrdiff_t ScaleRowSameTypeIEEE4Avx(const float* pSource, float* pDestination, ptrdiff_t nWidth,
                                   const CSinglePathConstants& constants) noexcept;

// The lane function of a vector variant of each path; null for the scalar variant and for the
// variants of the other paths.
using Int16LaneRow = ptrdiff_t (*)(const int16_t*, int16_t*, ptrdiff_t, const CInt16PathConstants&) noexcept;
using Int32LaneRow = ptrdiff_t (*)(const int32_t*, int32_t*, ptrdiff_t, const CInt32PathConstants&) noexcept;
using SingleLaneRow = ptrdiff_t (*)(const float*, float*, ptrdiff_t, const CSinglePathConstants&) noexcept;

inline Int16LaneRow Int16LaneOf(FastPathVariant eVariant) noexcept
{
    switch (eVariant) {
    case FastPathVariant::kInt16Avx2:
        return &ScaleRowSameTypeInt16Avx2;
    case FastPathVariant::kInt16Sse:
        return &ScaleRowSameTypeInt16Sse2;
    default:
        return nullptr;
    }
}

inline Int32LaneRow Int32LaneOf(FastPathVariant eVariant) noexcept
{
    switch (eVariant) {
    case FastPathVariant::kInt32A:
        return &ScaleRowSameTypeInt32Avx2;
    case FastPathVariant::kInt32B:
        return &ScaleRowSameTypeInt32Sse41;
    case FastPathVariant::kInt32C:
        return &ScaleRowSameTypeInt32Sse3;
    default:
        return nullptr;
    }
}

inline SingleLaneRow SingleLaneOf(FastPathVariant eVariant) noexcept
{
    switch (eVariant) {
    case FastPathVariant::kSingle8:
        return &ScaleRowSameTypeIEEE4Avx;
    case FastPathVariant::kSingle4:
        return &ScaleRowSameTypeIEEE4Sse2;
    default:
        return nullptr;
    }
}

}  // namespace QRX::detail
