#pragma once

// The lifting arithmetic of the inverse 5/3 and 9/7 wavelets on rows of cells: the symmetric
// extension of a signal, the horizontal synthesis of one interleaved row and the vertical lifting
// steps across whole rows. The resolution node drives these over its window of rows; the forward
// transform reuses the extension.
//
// Integer cells (16, 32 and 64 bits) take the 5/3 steps; every step's result is kept in the cell's
// width (the low bits of the exact value), the way a 16-bit cell keeps the low 16 bits of a 32-bit
// sum. Single-precision cells take the 9/7 steps with the operations in the order written.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "buffers/kernel_paths.h"

namespace QRX::JPC::detail {

// 9/7 lifting constants; the low-pass samples are scaled by K and the high-pass ones by 2/K, which is
// how the code blocks deliver their coefficients.
inline constexpr float kAlpha97 = -1.58613431f;
inline constexpr float kBeta97 = -0.0529801175f;
inline constexpr float kGamma97 = 0.882911086f;
inline constexpr float kDelta97 = 0.443506867f;
inline constexpr float kK97 = 1.23017406f;
inline constexpr float kTwoOverK97 = 1.62578619f;

// The margin of cells a synthesised row needs beyond the columns asked for.
template <class T>
inline constexpr int64_t kSynthesisMargin = std::is_floating_point_v<T> ? 8 : 5;

// Whole-sample symmetric extension: the position inside [i0, i1) that position i reads. A signal of
// one sample answers i0 everywhere; an empty one answers i.
int64_t MirrorIndex(int64_t i, int64_t i0, int64_t i1) noexcept;

inline bool IsOddPosition(int64_t i) noexcept
{
    return (i & 1) != 0;
}

// ---- One sample of each lifting step (the scalar reference of every path) ----

// floor((a + b + 2) / 4) and floor((a + b) / 2) in exact arithmetic. Cells of up to 32 bits take the
// plain sum in 64 bits; 64-bit cells split it so that no sum can overflow:
// floor((a + b + 2) / 4) = (a >> 2) + (b >> 2) + (((a & 3) + (b & 3) + 2) >> 2). Both directions of
// the 5/3 transform lift by these terms.
template <class T>
inline T Quarter53(T a, T b) noexcept
{
    if constexpr (sizeof(T) <= 4)
        return static_cast<T>((int64_t{a} + b + 2) >> 2);
    else
        return static_cast<T>((a >> 2) + (b >> 2) + (((a & 3) + (b & 3) + 2) >> 2));
}

template <class T>
inline T Half53(T a, T b) noexcept
{
    if constexpr (sizeof(T) <= 4)
        return static_cast<T>((int64_t{a} + b) >> 1);
    else
        return static_cast<T>((a >> 1) + (b >> 1) + (a & b & 1));
}

template <class T>
inline T WrappingSubtract(T value, T term) noexcept
{
    return QRX::detail::WrappingAdd<T>(value, static_cast<T>(-static_cast<std::make_unsigned_t<T>>(term)));
}

// Y(2n) - ((a + b + 2) >> 2), kept in the cell's width.
template <class T>
inline T Lift53Even(T value, T a, T b) noexcept
{
    return WrappingSubtract(value, Quarter53(a, b));
}

// Y(2n+1) + ((a + b) >> 1), kept in the cell's width.
template <class T>
inline T Lift53Odd(T value, T a, T b) noexcept
{
    return QRX::detail::WrappingAdd<T>(value, Half53(a, b));
}

// X - c x (a + b) in single precision, NaN operands in a fixed order.
inline float Lift97(float value, float a, float b, float c) noexcept
{
    return value - QRX::detail::MultiplySingle(QRX::detail::AddSingle(a, b), c);
}

// A signal of length one: integer samples at an odd position are halved, single-precision ones kept.
// The forward transform doubles such a sample, so a stream written that way halves exactly either way;
// streams from other writers carry odd values there too, and they decode losslessly only when the
// halving truncates toward zero, as their writer's own decoder does (flooring leaves a negative odd
// value one too low, and with it every sample of the levels above).
template <class T>
inline T LengthOneSample(T value, int64_t nPosition) noexcept
{
    if constexpr (std::is_floating_point_v<T>)
        return value;
    else
        return IsOddPosition(nPosition) ? static_cast<T>(value / 2) : value;
}

// ---- Rows ----

// Cells of a row outside the signal [i0, i1) take the value of their mirror image. The row holds the
// positions nRowX0 to nRowX0 + nCells - 1; a mirror image outside the row leaves the cell as it is.
template <class T>
void ExtendRowSymmetric(T* pRow, int64_t nRowX0, size_t nCells, int64_t i0, int64_t i1) noexcept;

// Synthesises one interleaved row in place: the extension at the signal's edges, then the lifting
// steps, or the length-one rule when the signal is one sample. Cells within the margin of the row's
// ends are left partly lifted; the others hold final values.
template <class T>
void SynthesizeRow(T* pRow, int64_t nRowX0, size_t nCells, int64_t i0, int64_t i1) noexcept;

// Vertical 5/3 steps across rows of nCells cells: x = Lift53Even(x, a, b) and x = Lift53Odd(x, a, b).
template <class T>
void LiftRow53Even(T* pX, const T* pA, const T* pB, size_t nCells) noexcept;
template <class T>
void LiftRow53Odd(T* pX, const T* pA, const T* pB, size_t nCells) noexcept;

// Vertical 9/7 steps: x = x x factor, and x = Lift97(x, a, b, c).
void ScaleRow97(float* pX, float fFactor, size_t nCells) noexcept;
void LiftRow97(float* pX, const float* pA, const float* pB, float c, size_t nCells) noexcept;

// The vector parts: each handles a leading part of the row and returns how many cells it did.
size_t LiftRow53EvenInt16Sse3(int16_t* pX, const int16_t* pA, const int16_t* pB, size_t nCells) noexcept;
size_t LiftRow53OddInt16Sse3(int16_t* pX, const int16_t* pA, const int16_t* pB, size_t nCells) noexcept;
size_t LiftRow53EvenInt32Sse2(int32_t* pX, const int32_t* pA, const int32_t* pB, size_t nCells) noexcept;
size_t LiftRow53OddInt32Sse2(int32_t* pX, const int32_t* pA, const int32_t* pB, size_t nCells) noexcept;
size_t ScaleRow97Sse2(float* pX, float fFactor, size_t nCells) noexcept;
size_t LiftRow97Sse2(float* pX, const float* pA, const float* pB, float c, size_t nCells) noexcept;

}  // namespace QRX::JPC::detail
