#include "scaling/scale_rows.h"

#include <algorithm>

#include "buffers/buffer_2d.h"

namespace QRX::detail {

RowWalk make_walk(const SDK::CBuffer2D& source, const SDK::CBuffer2D& destination) noexcept
{
    RowWalk walk;
    walk.pSource = static_cast<const unsigned char*>(source.GetData());
    walk.pDestination = static_cast<unsigned char*>(destination.GetData());
    // Row offsets in full address width: a 32-bit product would wrap for large buffers.
    walk.nSourceRowBytes = ptrdiff_t{source.GetStride()} * QRXCellSize(source.GetCellType());
    walk.nDestinationRowBytes = ptrdiff_t{destination.GetStride()} * QRXCellSize(destination.GetCellType());
    walk.nRows = std::max<int64_t>(0, source.GetHeight());
    walk.nWidth = std::max<int64_t>(0, source.GetWidth());
    return walk;
}

}  // namespace QRX::detail
