// The untyped range-scaling entries for host code: the source range arrives as raw storage and a code.
#include <cstring>

#include "buffers/buffer_2d.h"
#include "scaling/scaling_types.h"

namespace QRX::SDK {

template <class TD>
QRXError CBuffer2D::Scale(const void* pSourceMin, const void* pSourceMax, CellType eSourceRangeType,
                          const CBuffer2D* pSource, CBuffer2D* pDestination, TD dstMin, TD dstMax, int32_t nSourceStep,
                          int32_t nDestinationStep)
{
    // The code is tested before anything is read: an unaccepted code never touches the pointers.
    return detail::with_cell_type(eSourceRangeType, detail::SourceRangeTypes{}, QRX_ERROR_VAV, [&](auto tag) {
        using TS = typename decltype(tag)::type;
        if (pSourceMin == nullptr || pSourceMax == nullptr || pSource == nullptr)
            return QRX_ERROR_INVALID_PARAMETER;
        TS srcMin;
        TS srcMax;
        std::memcpy(&srcMin, pSourceMin, sizeof srcMin);
        std::memcpy(&srcMax, pSourceMax, sizeof srcMax);
        return pSource->_Scale<TS, TD>(srcMin, srcMax, pDestination, dstMin, dstMax, nSourceStep, nDestinationStep);
    });
}

#define QRX_SCALING_INSTANTIATE_UNTYPED(TD)                                                                    \
    template QRXError CBuffer2D::Scale<TD>(const void*, const void*, CellType, const CBuffer2D*, CBuffer2D*, TD, \
                                           TD, int32_t, int32_t);

QRX_SCALING_FOR_EACH_DESTINATION_RANGE_TYPE(QRX_SCALING_INSTANTIATE_UNTYPED)

}  // namespace QRX::SDK
