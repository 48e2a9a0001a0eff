#include "jpc/pipeline/wavelet.h"

#include <algorithm>

namespace QRX::JPC::detail {

namespace {

// A row group read whole before it is written equals the cell-by-cell order unless the written row
// overlaps an input row at another position.
template <class T>
bool OverlapsApart(const T* pX, const T* pInput, size_t nCells) noexcept
{
    return pX != pInput && pX < pInput + nCells && pInput < pX + nCells;
}

// The 4-wide paths need only the baseline instruction set, yet follow the feature record like the cell
// kernels do (SSE2 or SSE3 reported), so that a test or a benchmark can force the scalar form.
bool BaselineVectorsAllowed() noexcept
{
    return QRXCpuFeatures.m_bSSE2 || QRXCpuFeatures.m_bSSE3;
}

template <class T>
bool VectorRowsAllowed(const T* pX, const T* pA, const T* pB, size_t nCells) noexcept
{
    return !OverlapsApart(pX, pA, nCells) && !OverlapsApart(pX, pB, nCells);
}

// Applies one lifting step to the cells of one parity whose neighbours lie in [nFirst, nEnd) of the
// row (positions relative to the row), reading the neighbours' current values.
template <class T, class Step>
void LiftRowCells(T* pRow, int64_t nRowX0, int64_t nFirst, int64_t nEnd, bool bOdd, Step step) noexcept
{
    int64_t i = nFirst + 1;
    if (IsOddPosition(nRowX0 + i) != bOdd)
        ++i;
    for (; i + 1 < nEnd; i += 2)
        pRow[i] = step(pRow[i], pRow[i - 1], pRow[i + 1]);
}

template <class T>
void SynthesizeRowLifting(T* pRow, int64_t nRowX0, int64_t nCells) noexcept
{
    if constexpr (std::is_floating_point_v<T>) {
        for (int64_t i = 0; i < nCells; ++i)
            pRow[i] = QRX::detail::MultiplySingle(pRow[i], IsOddPosition(nRowX0 + i) ? kTwoOverK97 : kK97);
        // Each step leaves the cells it could not reach one further from the ends.
        const float coefficients[] = {kDelta97, kGamma97, kBeta97, kAlpha97};
        for (int step = 0; step < 4; ++step) {
            const float c = coefficients[step];
            LiftRowCells(pRow, nRowX0, step, nCells - step, step % 2 == 1,
                         [c](float x, float a, float b) { return Lift97(x, a, b, c); });
        }
    } else {
        LiftRowCells(pRow, nRowX0, 0, nCells, false, Lift53Even<T>);
        LiftRowCells(pRow, nRowX0, 1, nCells - 1, true, Lift53Odd<T>);
    }
}

}  // namespace

int64_t MirrorIndex(int64_t i, int64_t i0, int64_t i1) noexcept
{
    if (i1 - i0 <= 0 || (i >= i0 && i < i1))
        return i;
    if (i1 - i0 == 1)
        return i0;
    // Computed in unsigned 64 bits, so positions far outside the signal cannot overflow.
    const uint64_t period = 2 * (static_cast<uint64_t>(i1) - static_cast<uint64_t>(i0) - 1);
    const uint64_t offset = static_cast<uint64_t>(i) - static_cast<uint64_t>(i0);
    const bool bBelow = i < i0;
    uint64_t k = bBelow ? (period - (-offset) % period) % period : offset % period;
    k = std::min(k, period - k);
    return static_cast<int64_t>(static_cast<uint64_t>(i0) + k);
}

template <class T>
void ExtendRowSymmetric(T* pRow, int64_t nRowX0, size_t nCells, int64_t i0, int64_t i1) noexcept
{
    const int64_t count = static_cast<int64_t>(nCells);
    const auto mirror = [&](int64_t i) {
        const int64_t source = MirrorIndex(nRowX0 + i, i0, i1) - nRowX0;
        if (source >= 0 && source < count)
            pRow[i] = pRow[source];
    };
    // Left of the signal first, then right: a mirror image always lies inside the signal.
    for (int64_t i = 0; i < count && nRowX0 + i < i0; ++i)
        mirror(i);
    for (int64_t i = std::max<int64_t>(0, i1 - nRowX0); i < count; ++i)
        mirror(i);
}

template <class T>
void SynthesizeRow(T* pRow, int64_t nRowX0, size_t nCells, int64_t i0, int64_t i1) noexcept
{
    if (nCells == 0 || i1 <= i0)
        return;
    ExtendRowSymmetric(pRow, nRowX0, nCells, i0, i1);
    if (i1 - i0 == 1) {
        // Every cell now holds the one sample.
        for (size_t i = 0; i < nCells; ++i)
            pRow[i] = LengthOneSample(pRow[i], i0);
        return;
    }
    SynthesizeRowLifting(pRow, nRowX0, static_cast<int64_t>(nCells));
}

template <class T>
void LiftRow53Even(T* pX, const T* pA, const T* pB, size_t nCells) noexcept
{
    size_t done = 0;
    if (VectorRowsAllowed(pX, pA, pB, nCells)) {
        if constexpr (std::is_same_v<T, int16_t>) {
            if (QRXCpuFeatures.m_bSSE3)
                done = LiftRow53EvenInt16Sse3(pX, pA, pB, nCells);
        } else if constexpr (std::is_same_v<T, int32_t>) {
            if (BaselineVectorsAllowed())
                done = LiftRow53EvenInt32Sse2(pX, pA, pB, nCells);
        }
    }
    for (size_t i = done; i < nCells; ++i)
        pX[i] = Lift53Even(pX[i], pA[i], pB[i]);
}

template <class T>
void LiftRow53Odd(T* pX, const T* pA, const T* pB, size_t nCells) noexcept
{
    size_t done = 0;
    if (VectorRowsAllowed(pX, pA, pB, nCells)) {
        if constexpr (std::is_same_v<T, int16_t>) {
            if (QRXCpuFeatures.m_bSSE3)
                done = LiftRow53OddInt16Sse3(pX, pA, pB, nCells);
        } else if constexpr (std::is_same_v<T, int32_t>) {
            if (BaselineVectorsAllowed())
                done = LiftRow53OddInt32Sse2(pX, pA, pB, nCells);
        }
    }
    for (size_t i = done; i < nCells; ++i)
        pX[i] = Lift53Odd(pX[i], pA[i], pB[i]);
}

void ScaleRow97(float* pX, float fFactor, size_t nCells) noexcept
{
    for (size_t i = BaselineVectorsAllowed() ? ScaleRow97Sse2(pX, fFactor, nCells) : 0; i < nCells; ++i)
        pX[i] = QRX::detail::MultiplySingle(pX[i], fFactor);
}

void LiftRow97(float* pX, const float* pA, const float* pB, float c, size_t nCells) noexcept
{
    const size_t done =
        BaselineVectorsAllowed() && VectorRowsAllowed(pX, pA, pB, nCells) ? LiftRow97Sse2(pX, pA, pB, c, nCells) : 0;
    for (size_t i = done; i < nCells; ++i)
        pX[i] = Lift97(pX[i], pA[i], pB[i], c);
}

#define QRX_JPC_WAVELET_CELL(T)                                                                          \
    template void ExtendRowSymmetric<T>(T*, int64_t, size_t, int64_t, int64_t) noexcept;                 \
    template void SynthesizeRow<T>(T*, int64_t, size_t, int64_t, int64_t) noexcept;
QRX_JPC_WAVELET_CELL(int16_t)
QRX_JPC_WAVELET_CELL(int32_t)
QRX_JPC_WAVELET_CELL(int64_t)
QRX_JPC_WAVELET_CELL(float)
#undef QRX_JPC_WAVELET_CELL

#define QRX_JPC_WAVELET_INTEGER_CELL(T)                                                                  \
    template void LiftRow53Even<T>(T*, const T*, const T*, size_t) noexcept;                             \
    template void LiftRow53Odd<T>(T*, const T*, const T*, size_t) noexcept;
QRX_JPC_WAVELET_INTEGER_CELL(int16_t)
QRX_JPC_WAVELET_INTEGER_CELL(int32_t)
QRX_JPC_WAVELET_INTEGER_CELL(int64_t)
#undef QRX_JPC_WAVELET_INTEGER_CELL

}  // namespace QRX::JPC::detail
