#pragma once

// The three fast paths of the range-scaling entries, for two buffers of one cell type at unit steps:
// 16-bit fixed point for CELL_INT16 cells, 32-bit fixed point for CELL_INT32 cells and single
// precision for CELL_IEEE4 cells. Each path is split in two:
//   - a templated prepare, which turns the four range values into the path's per-call constants or,
//     for the two fixed-point paths, declines (the same-type kernel then does the whole call);
//   - one row function that applies the per-cell steps to those constants. It is the reference that
//     every vector variant (fast_path_vector.h, one unit per instruction set) has to match bit for bit
//     on the prepares' constants.
// Only the prepare depends on the range types; the cells never see them. Each call chooses its vector
// variant afresh from the processor flags and the destination's alignment (ChooseFastPathVariant).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "buffers/kernel_paths.h"
#include "runtime/x86_convert.h"
#include "scaling/scale_conversions.h"

namespace QRX::SDK {
class CBuffer2D;
}

namespace QRX::detail {

// Per-call constants of the 16-bit path. A cell x becomes
//   v = ((clamp(x, nCellLow, nCellHigh) - nSourceMin) * nMultiplier >> 5) - nOffset,
// clamped to nHigh and then to nLow, every step on 16-bit two's-complement values.
struct CInt16PathConstants {
    int16_t nSourceMin;
    int16_t nMultiplier;  // 5 fraction bits
    int16_t nOffset;
    int16_t nLow;
    int16_t nHigh;
    // The cells are first held within reach of nSourceMin, so that neither the difference nor the
    // product wraps; cells beyond saturate at the final clamp either way.
    int16_t nCellLow;
    int16_t nCellHigh;
};

// Per-call constants of the 32-bit path: the same steps on 32-bit values, with 8 fraction bits.
struct CInt32PathConstants {
    int32_t nSourceMin;
    int32_t nMultiplier;  // 8 fraction bits
    int32_t nOffset;
    int32_t nLow;
    int32_t nHigh;
    int32_t nCellLow;
    int32_t nCellHigh;
};

// Per-call constants of the single-precision path: y = (x - fSourceMin) * fScale + fLow, then
// y < fHigh ? y : fHigh, then y > fLow ? y : fLow, each operation rounded to single.
struct CSinglePathConstants {
    float fSourceMin;
    float fScale;
    float fLow;
    float fHigh;
};

// ---- The per-cell steps ----

void ScaleRowSameTypeInt16(const int16_t* pSource, int16_t* pDestination, ptrdiff_t nWidth,
                           const CInt16PathConstants& constants);
void ScaleRowSameTypeInt32(const int32_t* pSource, int32_t* pDestination, ptrdiff_t nWidth,
                           const CInt32PathConstants& constants);
void ScaleRowSameTypeIEEE4(const float* pSource, float* pDestination, ptrdiff_t nWidth,
                           const CSinglePathConstants& constants);

// Every row of the source rectangle into the same row and columns of the destination: the columns
// that the variant chosen for the call covers (ChooseFastPathVariant below), row after row, then the
// rest of every row through the row functions above. Nothing for an empty rectangle.
void ScaleRowsSameTypeInt16(const SDK::CBuffer2D& source, SDK::CBuffer2D& destination,
                            const CInt16PathConstants& constants);
void ScaleRowsSameTypeInt32(const SDK::CBuffer2D& source, SDK::CBuffer2D& destination,
                            const CInt32PathConstants& constants);
void ScaleRowsSameTypeIEEE4(const SDK::CBuffer2D& source, SDK::CBuffer2D& destination,
                            const CSinglePathConstants& constants);

// ---- The vector variants ----

enum class FastPath { kInt16, kInt32, kSingle };

enum class FastPathVariant {
    kScalar,
    kInt16Avx2,  // 16 cells per step
    kInt16Sse,   // 8 cells per step, on the SSE3 or the SSE2 flag
    kInt32A,     // AVX2, 8 cells per step
    kInt32B,     // SSE4.1, 4 cells per step
    kInt32C,     // SSE3, 4 cells per step, the product and the clamps in single precision
    kSingle8,    // AVX2 or AVX, 8 cells per step
    kSingle4,    // SSE3 or SSE2, 4 cells per step
};

// The variant of one call and the columns it covers at the start of every row: its cells per step
// times whole steps in the width. The scalar row function does the columns after them.
struct FastPathChoice {
    FastPathVariant eVariant = FastPathVariant::kScalar;
    ptrdiff_t nVectorColumns = 0;

    bool operator==(const FastPathChoice&) const = default;
};

// Cells per step of a vector variant; 0 for the scalar one.
constexpr ptrdiff_t FastPathCellsPerStep(FastPathVariant eVariant) noexcept
{
    switch (eVariant) {
    case FastPathVariant::kInt16Avx2:
        return 16;
    case FastPathVariant::kInt16Sse:
    case FastPathVariant::kInt32A:
    case FastPathVariant::kSingle8:
        return 8;
    case FastPathVariant::kInt32B:
    case FastPathVariant::kInt32C:
    case FastPathVariant::kSingle4:
        return 4;
    case FastPathVariant::kScalar:
        break;
    }
    return 0;
}

constexpr const char* FastPathVariantName(FastPathVariant eVariant) noexcept
{
    switch (eVariant) {
    case FastPathVariant::kInt16Avx2:
        return "16-bit AVX2";
    case FastPathVariant::kInt16Sse:
        return "16-bit SSE";
    case FastPathVariant::kInt32A:
        return "32-bit A (AVX2)";
    case FastPathVariant::kInt32B:
        return "32-bit B (SSE4.1)";
    case FastPathVariant::kInt32C:
        return "32-bit C (SSE3)";
    case FastPathVariant::kSingle8:
        return "single 8 lanes";
    case FastPathVariant::kSingle4:
        return "single 4 lanes";
    case FastPathVariant::kScalar:
        break;
    }
    return "scalar";
}

inline FastPathChoice CoveringWholeSteps(FastPathVariant eVariant, ptrdiff_t nWidth) noexcept
{
    const ptrdiff_t nStep = FastPathCellsPerStep(eVariant);
    return {eVariant, nWidth > 0 ? nWidth / nStep * nStep : 0};
}

// Only the destination's first cell decides, never the source or the strides. A 256-bit variant keeps
// its choice for a row narrower than its step, which then runs no vector step (the 128-bit one is not
// tried instead), and the SSE2 flag alone never admits variant C.
inline FastPathChoice ChooseFastPathVariant(FastPath ePath, const VectorFeatures& features, const void* pDestination,
                                            ptrdiff_t nWidth) noexcept
{
    const bool bAligned32 = IsAlignedTo(pDestination, 32);
    const bool bAligned16 = IsAlignedTo(pDestination, 16);
    switch (ePath) {
    case FastPath::kInt16:
        if (features.bAvx2 && bAligned32)
            return CoveringWholeSteps(FastPathVariant::kInt16Avx2, nWidth);
        if (bAligned16 && (features.bSse3 || features.bSse2))
            return CoveringWholeSteps(FastPathVariant::kInt16Sse, nWidth);
        break;
    case FastPath::kInt32:
        if (features.bAvx2 && bAligned32)
            return CoveringWholeSteps(FastPathVariant::kInt32A, nWidth);
        if (bAligned16 && features.bSse41)
            return CoveringWholeSteps(FastPathVariant::kInt32B, nWidth);
        if (bAligned16 && features.bSse3)
            return CoveringWholeSteps(FastPathVariant::kInt32C, nWidth);
        break;
    case FastPath::kSingle:
        if ((features.bAvx2 || features.bAvx) && bAligned32)
            return CoveringWholeSteps(FastPathVariant::kSingle8, nWidth);
        if (bAligned16 && (features.bSse3 || features.bSse2))
            return CoveringWholeSteps(FastPathVariant::kSingle4, nWidth);
        break;
    }
    return {};
}

// For tests: the choice of the last call on this thread that ran one of the rows functions above
// (a declining fixed-point path chooses nothing).
FastPathChoice LastFastPathChoice() noexcept;

// ---- How range values enter the paths ----

template <class T>
inline constexpr bool kIsFloatingRange = std::is_floating_point_v<T>;

// max - min in single precision as the 32-bit and single-precision paths form a span: integer
// ranges exactly and then rounded once (so the span keeps its sign and never wraps), float ranges by
// one single subtraction, double ranges by one double subtraction rounded to single.
template <class T>
float RangeSpanToSingle(T min, T max) noexcept
{
    if constexpr (std::is_same_v<T, float>)
        return max - min;
    else if constexpr (std::is_same_v<T, double>)
        return RoundToSingle(max - min);
    else
        return Int128ToPrecision<float>(static_cast<__int128>(max) - static_cast<__int128>(min));
}

// value < limit, compared in T itself: signed or unsigned as T is, in T's precision for floating
// types (a NaN is never below).
template <class T>
bool IsBelow(T value, int32_t nLimit) noexcept
{
    if constexpr (kIsFloatingRange<T>)
        return value < static_cast<T>(nLimit);
    else
        return std::cmp_less(value, nLimit);
}

// value equals the integer n exactly, without converting value to anything narrower.
template <class T>
bool IsExactly(T value, int64_t n) noexcept
{
    if constexpr (kIsFloatingRange<T>)
        return static_cast<double>(value) == static_cast<double>(n);
    else
        return std::cmp_equal(value, n);
}

// The low 16 / 32 bits of a range value as a lane holds it: integers as they are, floating values
// truncated toward zero to 32 bits first (the indefinite -2^31 for NaN and out of range).
template <class T>
int32_t RangeValueToLane32(T value) noexcept
{
    if constexpr (kIsFloatingRange<T>)
        return TruncateToInt32(value);
    else
        return static_cast<int32_t>(static_cast<uint32_t>(value));
}

template <class T>
int16_t RangeValueToLane16(T value) noexcept
{
    return static_cast<int16_t>(static_cast<uint16_t>(RangeValueToLane32(value)));
}

// srcMin as a lane takes it (floating values truncated toward zero), or nothing when that is no
// 32-bit integer: a NaN or a value out of range, whose truncation is only the indefinite pattern.
template <class TS>
std::optional<int64_t> SourceMinAsInteger(TS srcMin) noexcept
{
    if constexpr (kIsFloatingRange<TS>) {
        const double dValue = srcMin;
        if (!(dValue > -2147483649.0 && dValue < 2147483648.0))
            return std::nullopt;
        return TruncateToInt32(dValue);
    } else {
        return static_cast<int64_t>(srcMin);
    }
}

// The fixed-point paths compute v = y - C with C = dstMax's lane value when dstMin is not 0. That
// lands on the destination range only when dstMin is 0 (C = 0) or exactly -(that lane value) - 1
// (the full signed ranges); for any other dstMin the path declines and the kernel maps the range.
template <class TD>
bool IsFixedPointDestinationMin(TD dstMin, int32_t nHighLane) noexcept
{
    return IsExactly(dstMin, 0) || (nHighLane >= 0 && IsExactly(dstMin, -int64_t(nHighLane) - 1));
}

// ---- The prepares ----

// The multiplier of the 16-bit path: (dstMax - dstMin) / (srcMax - srcMin) * 32 plus one half,
// truncated. Single precision unless either range is double, then double; dstMax passes through
// single precision either way, and the source span of integer ranges is exact before its rounding.
template <class TS, class TD>
int32_t Int16PathMultiplier(TS srcMin, TS srcMax, TD dstMin, TD dstMax) noexcept
{
    if constexpr (std::is_same_v<TS, double> || std::is_same_v<TD, double>) {
        double dSpan;
        if constexpr (std::is_same_v<TD, double>)
            dSpan = static_cast<double>(RoundToSingle(dstMax)) - dstMin;
        else
            dSpan = SDK::ToSingle(dstMax) - SDK::ToSingle(dstMin);
        double dSourceSpan;
        if constexpr (kIsFloatingRange<TS>)
            dSourceSpan = static_cast<double>(srcMax - srcMin);
        else
            dSourceSpan = Int64ToDouble(int64_t(srcMax) - int64_t(srcMin));
        return TruncateToInt32(dSpan / dSourceSpan * 32.0 + 0.5);
    } else {
        const float fSpan = SDK::ToSingle(dstMax) - SDK::ToSingle(dstMin);
        float fSourceSpan;
        if constexpr (kIsFloatingRange<TS>)
            fSourceSpan = srcMax - srcMin;
        else
            fSourceSpan = Int64ToSingle(int64_t(srcMax) - int64_t(srcMin));
        const float fRatio = fSpan / fSourceSpan * 32.0f;
        return TruncateToInt32(static_cast<double>(fRatio) + 0.5);
    }
}

// Declines unless srcMax < 1000 and dstMax < 256 (each compared in its own type), the multiplier is
// 3 to 32767, dstMin suits the offset, and srcMin is a 16-bit integer after truncation.
template <class TS, class TD>
std::optional<CInt16PathConstants> PrepareSameTypeInt16(TS srcMin, TS srcMax, TD dstMin, TD dstMax) noexcept
{
    if (!IsBelow(srcMax, 1000) || !IsBelow(dstMax, 256))
        return std::nullopt;
    // The whole multiplier must fit its 16-bit lane: cut to its low bits it would scale by a
    // value unrelated to the ranges.
    const int32_t nMultiplier = Int16PathMultiplier(srcMin, srcMax, dstMin, dstMax);
    if (nMultiplier < 3 || nMultiplier > INT16_MAX)
        return std::nullopt;
    const int16_t nHigh = RangeValueToLane16(dstMax);
    if (!IsFixedPointDestinationMin(dstMin, nHigh))
        return std::nullopt;
    const std::optional<int64_t> sourceMin = SourceMinAsInteger(srcMin);
    if (!sourceMin || *sourceMin < INT16_MIN || *sourceMin > INT16_MAX)
        return std::nullopt;

    const int32_t nReach = INT16_MAX / nMultiplier;
    const int32_t nSourceMin = static_cast<int32_t>(*sourceMin);
    CInt16PathConstants constants{};
    constants.nSourceMin = static_cast<int16_t>(nSourceMin);
    constants.nMultiplier = static_cast<int16_t>(nMultiplier);
    constants.nHigh = nHigh;
    constants.nLow = RangeValueToLane16(dstMin);
    constants.nOffset = dstMin != TD(0) ? nHigh : int16_t(0);
    constants.nCellLow = static_cast<int16_t>(std::max(nSourceMin - nReach, int32_t(INT16_MIN)));
    constants.nCellHigh = static_cast<int16_t>(std::min(nSourceMin + nReach, int32_t(INT16_MAX)));
    return constants;
}

// Declines unless the multiplier (dstMax - dstMin) / (srcMax - srcMin) * 256, rounded, is at least 3,
// dstMax < 32768 (compared in its own type), dstMin suits the offset, and srcMin is a 32-bit
// integer after truncation.
template <class TS, class TD>
std::optional<CInt32PathConstants> PrepareSameTypeInt32(TS srcMin, TS srcMax, TD dstMin, TD dstMax) noexcept
{
    const float fScale = RangeSpanToSingle(dstMin, dstMax) / RangeSpanToSingle(srcMin, srcMax);
    const int32_t nMultiplier = TruncateToInt32(static_cast<double>(fScale * 256.0f) + 0.5);
    if (nMultiplier < 3 || !IsBelow(dstMax, 32768))
        return std::nullopt;
    const int32_t nHigh = RangeValueToLane32(dstMax);
    if (!IsFixedPointDestinationMin(dstMin, nHigh))
        return std::nullopt;
    const std::optional<int64_t> sourceMin = SourceMinAsInteger(srcMin);
    if (!sourceMin)
        return std::nullopt;

    const int64_t nReach = std::max<int64_t>(1, (int64_t(1) << 30) / nMultiplier);
    CInt32PathConstants constants{};
    constants.nSourceMin = static_cast<int32_t>(*sourceMin);
    constants.nMultiplier = nMultiplier;
    constants.nHigh = nHigh;
    constants.nLow = RangeValueToLane32(dstMin);
    constants.nOffset = dstMin != TD(0) ? nHigh : 0;
    constants.nCellLow = static_cast<int32_t>(std::max<int64_t>(*sourceMin - nReach, INT32_MIN));
    constants.nCellHigh = static_cast<int32_t>(std::min<int64_t>(*sourceMin + nReach, INT32_MAX));
    return constants;
}

// Never declines: every range, however degenerate, is settled by the per-cell steps.
template <class TS, class TD>
CSinglePathConstants PrepareSameTypeIEEE4(TS srcMin, TS srcMax, TD dstMin, TD dstMax) noexcept
{
    CSinglePathConstants constants{};
    constants.fSourceMin = SDK::ToSingle(srcMin);
    constants.fScale = RangeSpanToSingle(dstMin, dstMax) / RangeSpanToSingle(srcMin, srcMax);
    constants.fLow = SDK::ToSingle(dstMin);
    constants.fHigh = SDK::ToSingle(dstMax);
    return constants;
}

}  // namespace QRX::detail
