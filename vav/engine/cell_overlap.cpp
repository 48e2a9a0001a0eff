/*
 * Copies the intersection of a source rectangle and a destination buffer. The two are clipped to
 * their overlap, and the source pointer is moved to the overlap's corner. The cells then go over
 * in one block copy or through conversion one row at a time.
 */
#include "vav/engine/cell_overlap.h"

#include <algorithm>

#include "buffers/cell_kernels.h"

namespace QRX::VAV {

bool CopyOverlap(SDK::CBuffer2D& destination, const SDK::CRect2D& source, SDK::CellType eSourceType,
                 const uint8_t* pSourceCells, int64_t nSourceRowBytes)
{
    const int32_t x0 = std::max(destination.m_nX0, source.m_nX0), x1 = std::min(destination.m_nX1, source.m_nX1);
    const int32_t y0 = std::max(destination.m_nY0, source.m_nY0), y1 = std::min(destination.m_nY1, source.m_nY1);
    if (x0 >= x1 || y0 >= y1 || destination.GetData() == nullptr || pSourceCells == nullptr)
        return true;
    const int64_t nCellBytes = QRXCellSize(eSourceType);
    // Example: source corner (10, 20), overlap corner (12, 21), 2-byte cells, 200-byte rows give
    // an offset of 200 + 4 = 204.
    const uint8_t* pCells =
        pSourceCells + (int64_t(y0) - source.m_nY0) * nSourceRowBytes + (int64_t(x0) - source.m_nX0) * nCellBytes;
    if (destination.GetCellType() == eSourceType)
        return QRXCopyCellRect(x1 - x0, y1 - y0, destination.CellAt(x0, y0),
                               destination.GetStride() * int32_t(QRXCellSize(destination.GetCellType())), pCells,
                               int32_t(nSourceRowBytes), eSourceType);
    // Source rows are nSourceRowBytes apart, so each row is converted on its own.
    for (int32_t y = y0; y < y1; ++y, pCells += nSourceRowBytes)
        (void)SDK::CBuffer2D::ConvertCells(destination.CellAt(x0, y), destination.GetCellType(), 1, pCells,
                                           eSourceType, 1, uint32_t(x1 - x0), false, 1);
    return true;
}

}  // namespace QRX::VAV
