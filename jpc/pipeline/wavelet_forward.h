#pragma once

// The lifting arithmetic of the forward (analysis) 5/3 wavelet on rows of 16- or 32-bit cells: the
// vertical steps across whole rows and the horizontal split of one row into its low and high halves.
// Every step keeps the low bits of its exact result, as the synthesis does, so the synthesis gives
// any input back exactly, whatever the cells wrap to on the way.

#include <cstddef>
#include <cstdint>

#include "jpc/pipeline/wavelet.h"

namespace QRX::JPC::detail {

// The columns a row carries on each side of the signal for the horizontal step.
inline constexpr int64_t kAnalysisMargin = 2;

// X(2n+1) - floor((a + b) / 2): the high-pass step.
template <class T>
inline T Analyse53High(T value, T a, T b) noexcept
{
    return WrappingSubtract(value, Half53(a, b));
}

// X(2n) + floor((a + b + 2) / 4): the low-pass step.
template <class T>
inline T Analyse53Low(T value, T a, T b) noexcept
{
    return QRX::detail::WrappingAdd<T>(value, Quarter53(a, b));
}

// Vertical steps across rows of nCells cells: x = Analyse53High(x, a, b) and x = Analyse53Low(x, a, b).
// The output row may be one of the inputs only at the same position.
template <class T>
void AnalyseRow53High(T* pX, const T* pA, const T* pB, size_t nCells) noexcept;
template <class T>
void AnalyseRow53Low(T* pX, const T* pA, const T* pB, size_t nCells) noexcept;

// Splits one row of nWidth samples, stored with kAnalysisMargin cells of symmetric extension on each
// side (pRow points at the first extension cell), into ceil(nWidth / 2) low and as many high values,
// pairing the samples from the first one. The last high value of an odd width lies beyond the signal.
template <class T>
void AnalyseRow53Horizontal(const T* pRow, size_t nWidth, T* pLow, T* pHigh) noexcept;

// The vector parts: each handles a leading part of the rows and returns how many cells it did.
size_t AnalyseRow53HighInt16Sse3(int16_t* pX, const int16_t* pA, const int16_t* pB, size_t nCells) noexcept;
size_t AnalyseRow53LowInt16Sse3(int16_t* pX, const int16_t* pA, const int16_t* pB, size_t nCells) noexcept;

}  // namespace QRX::JPC::detail
