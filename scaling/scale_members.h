#pragma once

// Definitions of the range-scaling members of CBuffer2D, included only by the units that instantiate
// them (one per source range type, with the macros at the end). Every member is thin: the typed entry
// chooses, the dispatch maps the destination cell code to a kernel, a kernel is prepare plus one
// loop call. Errors are bare codes; nothing is logged.

#include "buffers/buffer_2d.h"
#include "runtime/error_codes.h"
#include "scaling/scale_rows.h"
#include "scaling/scaling_types.h"

namespace QRX::detail {

// A dispatch or kernel member, as the entry and the dispatch pick one by a cell-type code: one call
// site per member, where a call in every branch would put ten inlined kernels into each dispatch.
// (The null pointer is a named constant: g++ 12 fails on a braced null member pointer here.)
template <class TS, class TD>
using ScaleMember = QRXError (SDK::CBuffer2D::*)(TS, TS, SDK::CBuffer2D*, TD, TD, int32_t, int32_t) const;

// The dispatch for a source cell type; null for a type without one.
template <class TS, class TD>
ScaleMember<TS, TD> dispatch_for(SDK::CellType eSourceType) noexcept
{
    constexpr ScaleMember<TS, TD> kNone = nullptr;
    return with_cell_type(eSourceType, SourceCellTypes{}, kNone, [](auto tag) {
        const ScaleMember<TS, TD> member = &SDK::CBuffer2D::Scale<TS, TD, typename decltype(tag)::type>;
        return member;
    });
}

// The general kernel for a destination cell type; null for an invalid code.
template <class TS, class TD, class TSrcCell>
ScaleMember<TS, TD> kernel_for(SDK::CellType eDestinationType) noexcept
{
    constexpr ScaleMember<TS, TD> kNone = nullptr;
    return with_cell_type(eDestinationType, AllCellTypes{}, kNone, [](auto tag) {
        const ScaleMember<TS, TD> member = &SDK::CBuffer2D::ScaleCells<TS, TD, TSrcCell, typename decltype(tag)::type>;
        return member;
    });
}

}  // namespace QRX::detail

namespace QRX::SDK {

template <class TS, class TD, class TSrcCell, class TDstCell>
QRXError CBuffer2D::ScaleCells(TS srcMin, TS srcMax, CBuffer2D* pDestination, TD dstMin, TD dstMax,
                                int32_t nSourceStep, int32_t nDestinationStep) const
{
    using P = detail::GeneralPrecision<TDstCell>;
    detail::general_rows<TSrcCell, TDstCell>(*this, *pDestination, detail::prepare<P>(srcMin, srcMax, dstMin, dstMax),
                                             nSourceStep, nDestinationStep);
    return QRX_ERROR_NONE;
}

template <class TS, class TD, class TCell>
QRXError CBuffer2D::ScaleCellsSameType(TS srcMin, TS srcMax, CBuffer2D* pDestination, TD dstMin, TD dstMax) const
{
    using P = detail::SameTypePrecision<TCell>;
    using Difference = decltype(detail::make_difference(srcMin));
    detail::same_type_rows<Difference, TCell, detail::NarrowingFor<TD>>(
        *this, *pDestination, detail::make_difference(srcMin), detail::prepare<P>(srcMin, srcMax, dstMin, dstMax));
    return QRX_ERROR_NONE;
}

template <class TS, class TD, class TSrcCell>
QRXError CBuffer2D::Scale(TS srcMin, TS srcMax, CBuffer2D* pDestination, TD dstMin, TD dstMax, int32_t nSourceStep,
                          int32_t nDestinationStep) const
{
    // The code picks a member pointer, so that the kernel has one call site, not one per cell type.
    const auto kernel = detail::kernel_for<TS, TD, TSrcCell>(pDestination->GetCellType());
    if (kernel == nullptr)
        return QRX_ERROR_VAV;
    return (this->*kernel)(srcMin, srcMax, pDestination, dstMin, dstMax, nSourceStep, nDestinationStep);
}

template <class TS, class TD>
QRXError CBuffer2D::_Scale(TS srcMin, TS srcMax, CBuffer2D* pDestination, TD dstMin, TD dstMax, int32_t nSourceStep,
                           int32_t nDestinationStep) const
{
    if (pDestination == nullptr)
        return QRX_ERROR_INVALID_PARAMETER;
    // A buffer that has a rectangle but no cells would be walked through a null pointer.
    const bool bHasCells = GetWidth() > 0 && GetHeight() > 0;
    if (bHasCells && (GetData() == nullptr || pDestination->GetData() == nullptr))
        return QRX_ERROR_INVALID_PARAMETER;

    const bool bSameTypeBranch =
        GetCellType() == pDestination->GetCellType() && nSourceStep == 1 && nDestinationStep == nSourceStep;
    if (!bSameTypeBranch) {
        const auto dispatch = detail::dispatch_for<TS, TD>(GetCellType());
        if (dispatch == nullptr)
            return QRX_ERROR_VAV;
        return (this->*dispatch)(srcMin, srcMax, pDestination, dstMin, dstMax, nSourceStep, nDestinationStep);
    }
    // The same-type branch: a fast path where one exists, the same-type kernel otherwise or when the
    // fixed-point path declines.
    return detail::with_cell_type(GetCellType(), detail::SourceCellTypes{}, QRX_ERROR_VAV, [&](auto tag) {
        using TCell = typename decltype(tag)::type;
        if constexpr (std::is_same_v<TCell, float>) {
            return ScaleSameTypeIEEE4<TS, TD>(srcMin, srcMax, pDestination, dstMin, dstMax);
        } else {
            if constexpr (std::is_same_v<TCell, int16_t>) {
                if (ScaleSameTypeInt16<TS, TD>(srcMin, srcMax, pDestination, dstMin, dstMax))
                    return QRX_ERROR_NONE;
            } else if constexpr (std::is_same_v<TCell, int32_t>) {
                if (ScaleSameTypeInt32<TS, TD>(srcMin, srcMax, pDestination, dstMin, dstMax))
                    return QRX_ERROR_NONE;
            }
            return ScaleCellsSameType<TS, TD, TCell>(srcMin, srcMax, pDestination, dstMin, dstMax);
        }
    });
}

}  // namespace QRX::SDK

// ---- Explicit instantiation, for one source range type TS per unit ----

#define QRX_SCALING_INSTANTIATE_CELLS(TS, TD, TSrcCell, TDstCell)                                              \
    template QRXError QRX::SDK::CBuffer2D::ScaleCells<TS, TD, TSrcCell, TDstCell>(                            \
        TS, TS, QRX::SDK::CBuffer2D*, TD, TD, int32_t, int32_t) const;

#define QRX_SCALING_INSTANTIATE_DISPATCH(TS, TD, TSrcCell)                                                     \
    template QRXError QRX::SDK::CBuffer2D::Scale<TS, TD, TSrcCell>(TS, TS, QRX::SDK::CBuffer2D*, TD, TD,       \
                                                                   int32_t, int32_t) const;                    \
    QRX_SCALING_FOR_EACH_DESTINATION_CELL_TYPE(QRX_SCALING_INSTANTIATE_CELLS, TS, TD, TSrcCell)

#define QRX_SCALING_INSTANTIATE_SAME_TYPE(TS, TD, TCell)                                                       \
    template QRXError QRX::SDK::CBuffer2D::ScaleCellsSameType<TS, TD, TCell>(TS, TS, QRX::SDK::CBuffer2D*, TD, \
                                                                             TD) const;

#define QRX_SCALING_INSTANTIATE_ENTRY(TS, TD)                                                                  \
    template QRXError QRX::SDK::CBuffer2D::_Scale<TS, TD>(TS, TS, QRX::SDK::CBuffer2D*, TD, TD, int32_t,      \
                                                          int32_t) const;                                      \
    QRX_SCALING_FOR_EACH_SOURCE_CELL_TYPE(QRX_SCALING_INSTANTIATE_DISPATCH, TS, TD)                            \
    QRX_SCALING_FOR_EACH_SAME_TYPE_CELL_TYPE(QRX_SCALING_INSTANTIATE_SAME_TYPE, TS, TD)

// Per TS: 10 entries, 70 dispatches, 700 general kernels and 60 same-type kernels.
#define QRX_SCALING_INSTANTIATE_SOURCE_RANGE(TS)                                                              \
    QRX_SCALING_FOR_EACH_DESTINATION_RANGE_TYPE(QRX_SCALING_INSTANTIATE_ENTRY, TS)
