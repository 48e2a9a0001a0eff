// The 8-bit integer destinations: CELL_UINT8 and CELL_INT8 share one body.

#include "buffers/convert_cells.h"
#include "buffers/convert_cells_walk.h"

bool QRXConvertCellsTo(uint8_t* dst, QRX::SDK::CellType /*dstType*/, uint8_t dstStep, const void* src,
                       QRX::SDK::CellType srcType, uint8_t srcStep, uint32_t count, bool rescale, uint8_t widthDivisor)
{
    // Only the unsigned kernel builds the arguments; the signed one forwards here, since
    // signedness never changes the written bits.
    const QRX::detail::CConvertArgs args{dst, dstStep, src, srcType, srcStep, count, rescale, widthDivisor};
    // With rescale, a CELL_UINT16 source and divisor 1 give a source width of 16, so each cell
    // shifts right by 8 and 0xABCD becomes 0xAB.
    return QRX::detail::ConvertToIntegerCells<uint8_t>(args);
}

bool QRXConvertCellsTo(int8_t* dst, QRX::SDK::CellType dstType, uint8_t dstStep, const void* src,
                       QRX::SDK::CellType srcType, uint8_t srcStep, uint32_t count, bool rescale, uint8_t widthDivisor)
{
    // The pointer cast leaves the cells where they are; rounding, wrapping and rescaling all
    // happen in the uint8_t body.
    return QRXConvertCellsTo(reinterpret_cast<uint8_t*>(dst), dstType, dstStep, src, srcType, srcStep, count, rescale,
                             widthDivisor);
}
