// The 16-bit integer destinations: CELL_UINT16 and CELL_INT16 share one body.

#include "buffers/convert_cells.h"
#include "buffers/convert_cells_walk.h"

bool QRXConvertCellsTo(uint16_t* dst, QRX::SDK::CellType /*dstType*/, uint8_t dstStep, const void* src,
                       QRX::SDK::CellType srcType, uint8_t srcStep, uint32_t count, bool rescale, uint8_t widthDivisor)
{
    // The destination type is dropped because this unsigned 16-bit body writes the same bits for
    // either signedness.
    const QRX::detail::CConvertArgs args{dst, dstStep, src, srcType, srcStep, count, rescale, widthDivisor};
    // Returns false for an invalid source code, or for a divisor of 0 with an integer source;
    // floating sources ignore the divisor.
    return QRX::detail::ConvertToIntegerCells<uint16_t>(args);
}

bool QRXConvertCellsTo(int16_t* dst, QRX::SDK::CellType dstType, uint8_t dstStep, const void* src,
                       QRX::SDK::CellType srcType, uint8_t srcStep, uint32_t count, bool rescale, uint8_t widthDivisor)
{
    // Reinterpreted rather than converted, so INT16 destinations reach the same body.
    return QRXConvertCellsTo(reinterpret_cast<uint16_t*>(dst), dstType, dstStep, src, srcType, srcStep, count, rescale,
                             widthDivisor);
}
