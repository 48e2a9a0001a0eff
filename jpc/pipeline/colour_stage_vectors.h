#pragma once

// The vector forms of the colour-stage rows (inverse reversible and irreversible colour transforms,
// level shift with clamp on integer cells). Each handles a multiple of its width from the start of the row and returns how many
// cells it did; the caller finishes the tail cell by cell. The rows of one call must not overlap,
// except a destination that is its own source.

#include <cstddef>
#include <cstdint>

#include "runtime/cpu_features.h"

namespace QRX::JPC::detail {

// The baseline paths follow the feature record (SSE2 or SSE3 reported), so that a test can force the
// cell-by-cell form; two rows may be the same row or apart, never overlapping elsewhere.
template <class T>
bool VectorRowsAllowed(const T* pA, const T* pB, size_t nCells) noexcept
{
    const bool bApart = pA == pB || pA + nCells <= pB || pB + nCells <= pA;
    return bApart && (QRXCpuFeatures.m_bSSE2 || QRXCpuFeatures.m_bSSE3);
}

size_t InverseRCTInt16Sse2(int16_t* p0, int16_t* p1, int16_t* p2, size_t nCells) noexcept;
size_t InverseRCTInt32Sse2(int32_t* p0, int32_t* p1, int32_t* p2, size_t nCells) noexcept;
// The irreversible transform's factors, shared by both forms.
inline constexpr float kCrToR = 1.402f, kCbToG = 0.344136f, kCrToG = 0.714136f, kCbToB = 1.772f;
size_t InverseICTSse2(float* p0, float* p1, float* p2, size_t nCells) noexcept;
size_t ShiftAndClampInt16Sse2(int16_t* pDestination, const int16_t* pSource, size_t nCells, int16_t nOffset,
                              int16_t nMaximum) noexcept;
size_t ShiftAndClampInt32Sse2(int32_t* pDestination, const int32_t* pSource, size_t nCells, int32_t nOffset,
                              int32_t nMaximum) noexcept;
size_t ShiftAndClampSingleSse2(float* pDestination, const float* pSource, size_t nCells, float fOffset,
                               float fMaximum) noexcept;

}  // namespace QRX::JPC::detail
