#pragma once

// The shared frame of the line-conversion kernels: the per-cell rules, the walk over two stepped
// ranges and the choice of rule from the arguments. Only the convert_cells_*.cpp units include it;
// each instantiates it for its own destination width.

#include <cfenv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "buffers/cell_type.h"
#include "runtime/x86_convert.h"

namespace QRX::detail {

// Cells go through memcpy: a caller may convert in place between types of different sizes, so no
// access may let the compiler assume that the two ranges are apart. g++ turns each into one plain
// load or store and, when it vectorises, checks the ranges for overlap at run time.
template <class T>
inline T LoadCell(const unsigned char* pCell) noexcept
{
    T value;
    std::memcpy(&value, pCell, sizeof value);
    return value;
}

template <class T>
inline void StoreCell(unsigned char* pCell, T value) noexcept
{
    std::memcpy(pCell, &value, sizeof value);
}

// ---- Per-cell rules. Integer destinations are written as unsigned cells of their width, since the
// signedness of the destination never changes its bits. ----

// An integer source kept modulo 2^W: zero- or sign-extended by the source's own type, or cut to its
// low bits. Also the bit-for-bit copy of a floating cell into its own type (read as an integer).
template <class TD, class TS>
struct CPlainRule {
    using Dst = TD;
    using Src = TS;
    TD operator()(TS value) const noexcept { return static_cast<TD>(value); }
};

// The top W bits of the effective source width: bits k to k + W - 1. Those bits lie inside the source
// cell, so an unsigned source type serves both signednesses.
template <class TD, class TU>
struct CNarrowingRule {
    using Dst = TD;
    using Src = TU;
    unsigned m_nShift;  // w - W, from 8 to 56
    TD operator()(TU value) const noexcept { return static_cast<TD>(value >> m_nShift); }
};

// s widened to W bits, then (s << k) - s modulo 2^W, computed as s * (2^k - 1). At k = W the factor
// follows the shift of the machine word: 8- and 16-bit cells are computed in 32 bits, where the factor
// is 2^W - 1 (giving -s); 32- and 64-bit cells shift by their full width, which gives a factor of 0.
template <class TD, class TS>
struct CWideningRule {
    using Dst = TD;
    using Src = TS;
    using Word = std::conditional_t<sizeof(TD) == 8, uint64_t, uint32_t>;
    Word m_nFactor;

    static Word FactorFor(unsigned shift) noexcept
    {
        return shift >= 8 * sizeof(Word) ? Word{0} : (Word{1} << shift) - 1u;
    }
    TD operator()(TS value) const noexcept
    {
        return static_cast<TD>(static_cast<Word>(static_cast<TD>(value)) * m_nFactor);
    }
};

// A floating source into an integer destination: rounded to a signed 32-bit integer (through single
// precision for IEEE8), then kept modulo 2^W, which sign-extends it into 64-bit cells.
template <class TD, class TF>
struct CRoundingRule {
    using Dst = TD;
    using Src = TF;
    TD operator()(TF value) const noexcept
    {
        if constexpr (std::is_same_v<TF, double>)
            return static_cast<TD>(RoundToInt32(RoundToSingle(value)));
        else
            return static_cast<TD>(RoundToInt32(value));
    }
};

// Any source into a floating destination, by its value. Sources that the destination holds exactly
// use the plain conversion, which is exact and leaves g++ free to vectorise; every conversion that
// can round goes through the x86 helpers, under the thread's rounding mode.
template <class TD, class TS>
struct CFloatingRule {
    using Dst = TD;
    using Src = TS;
    static constexpr bool kExact = std::is_floating_point_v<TS>
                                       ? sizeof(TS) <= sizeof(TD)
                                       : (sizeof(TS) <= 2 || (sizeof(TD) == 8 && sizeof(TS) <= 4));

    TD operator()(TS value) const noexcept
    {
        if constexpr (kExact)
            return static_cast<TD>(value);
        else if constexpr (std::is_same_v<TS, double>)
            return RoundToSingle(value);
        else if constexpr (std::is_same_v<TD, float>)
            return ToSingle(value);
        else
            return ToDouble(value);
    }

private:
    static float ToSingle(int32_t value) noexcept { return Int32ToSingle(value); }
    static float ToSingle(uint32_t value) noexcept { return UInt32ToSingle(value); }
    static float ToSingle(int64_t value) noexcept { return Int64ToSingle(value); }
    static float ToSingle(uint64_t value) noexcept { return UInt64ToSingle(value); }
    static double ToDouble(int64_t value) noexcept { return Int64ToDouble(value); }
    static double ToDouble(uint64_t value) noexcept { return UInt64ToDouble(value); }
};

// ---- The walk ----

// Cell i is read at src + i * srcStep and written at dst + i * dstStep, for ascending i. Non-zero
// template steps are the fixed pairs of band lines going into or out of interleaved pixel lines.
template <unsigned kDstStep, unsigned kSrcStep, class Rule>
void WalkCellsAt(unsigned char* pDst, unsigned dstStep, const unsigned char* pSrc, unsigned srcStep, uint32_t count,
                 Rule rule) noexcept
{
    using TD = typename Rule::Dst;
    using TS = typename Rule::Src;
    const size_t dstPitch = sizeof(TD) * (kDstStep != 0 ? kDstStep : dstStep);
    const size_t srcPitch = sizeof(TS) * (kSrcStep != 0 ? kSrcStep : srcStep);
    for (size_t i = 0; i < count; ++i)
        StoreCell<TD>(pDst + i * dstPitch, rule(LoadCell<TS>(pSrc + i * srcPitch)));
}

template <class Rule>
void WalkCells(void* dst, unsigned dstStep, const void* src, unsigned srcStep, uint32_t count, Rule rule) noexcept
{
    auto* pDst = static_cast<unsigned char*>(dst);
    const auto* pSrc = static_cast<const unsigned char*>(src);
    if (dstStep == 1 && srcStep == 1)
        WalkCellsAt<1, 1>(pDst, 1, pSrc, 1, count, rule);
    else if (dstStep == 1 && srcStep == 3)
        WalkCellsAt<1, 3>(pDst, 1, pSrc, 3, count, rule);
    else if (dstStep == 1 && srcStep == 4)
        WalkCellsAt<1, 4>(pDst, 1, pSrc, 4, count, rule);
    else if (dstStep == 3 && srcStep == 1)
        WalkCellsAt<3, 1>(pDst, 3, pSrc, 1, count, rule);
    else if (dstStep == 4 && srcStep == 1)
        WalkCellsAt<4, 1>(pDst, 4, pSrc, 1, count, rule);
    else
        WalkCellsAt<0, 0>(pDst, dstStep, pSrc, srcStep, count, rule);
}

// ---- The kernel frames ----

struct CConvertArgs {
    void* m_pDst;
    unsigned m_nDstStep;
    const void* m_pSrc;
    SDK::CellType m_eSrcType;
    unsigned m_nSrcStep;
    uint32_t m_nCount;
    bool m_bRescale;
    uint8_t m_nWidthDivisor;

    template <class Rule>
    void Walk(Rule rule) const noexcept
    {
        WalkCells(m_pDst, m_nDstStep, m_pSrc, m_nSrcStep, m_nCount, rule);
    }

    // 8 * floor(source cell size / divisor); the divisor is not 0.
    unsigned EffectiveSourceWidth() const noexcept
    {
        return 8u * (static_cast<unsigned>(QRXCellSize(m_eSrcType)) / m_nWidthDivisor);
    }
};

// An integer source into W-bit integer cells: the plain rule, or a rescale by the difference between
// W and the effective source width w. Narrowing needs w > W, which only a wider source can give.
template <class TD, class TS>
void ConvertIntegerCells(const CConvertArgs& args) noexcept
{
    constexpr unsigned kDstWidth = 8 * sizeof(TD);
    const unsigned sourceWidth = args.EffectiveSourceWidth();
    if constexpr (sizeof(TS) > sizeof(TD)) {
        if (args.m_bRescale && sourceWidth > kDstWidth)
            return args.Walk(CNarrowingRule<TD, std::make_unsigned_t<TS>>{sourceWidth - kDstWidth});
    }
    if (args.m_bRescale && sourceWidth < kDstWidth)
        return args.Walk(CWideningRule<TD, TS>{CWideningRule<TD, TS>::FactorFor(kDstWidth - sourceWidth)});
    args.Walk(CPlainRule<TD, TS>{});
}

// The body of the integer kernels of one width; TD is the unsigned cell of that width.
template <class TD>
bool ConvertToIntegerCells(const CConvertArgs& args) noexcept
{
    switch (args.m_eSrcType) {
    case SDK::CELL_IEEE4:
    case SDK::CELL_IEEE8:
        // The conversion rounds to nearest whatever mode the caller left; the mode is set again
        // afterwards rather than restored, so the thread ends at round-to-nearest.
        std::fesetround(FE_TONEAREST);
        if (args.m_eSrcType == SDK::CELL_IEEE4)
            args.Walk(CRoundingRule<TD, float>{});
        else
            args.Walk(CRoundingRule<TD, double>{});
        std::fesetround(FE_TONEAREST);
        return true;
    default:
        break;
    }
    if (!IsValidCellType(args.m_eSrcType) || args.m_nWidthDivisor == 0)
        return false;
    switch (args.m_eSrcType) {
    case SDK::CELL_UINT8:
        ConvertIntegerCells<TD, uint8_t>(args);
        break;
    case SDK::CELL_UINT16:
        ConvertIntegerCells<TD, uint16_t>(args);
        break;
    case SDK::CELL_UINT32:
        ConvertIntegerCells<TD, uint32_t>(args);
        break;
    case SDK::CELL_UINT64:
        ConvertIntegerCells<TD, uint64_t>(args);
        break;
    case SDK::CELL_INT8:
        ConvertIntegerCells<TD, int8_t>(args);
        break;
    case SDK::CELL_INT16:
        ConvertIntegerCells<TD, int16_t>(args);
        break;
    case SDK::CELL_INT32:
        ConvertIntegerCells<TD, int32_t>(args);
        break;
    default:  // CELL_INT64
        ConvertIntegerCells<TD, int64_t>(args);
        break;
    }
    return true;
}

}  // namespace QRX::detail
