// The line-conversion dispatcher: the equal-type block copy, then the kernel of the destination type.

#include "buffers/convert_cells.h"

#include <cstddef>
#include <cstring>

bool QRXConvertCells(void* dst, QRX::SDK::CellType dstType, uint8_t dstStep, const void* src,
                     QRX::SDK::CellType srcType, uint8_t srcStep, uint32_t count, bool rescale, uint8_t widthDivisor)
{
    using namespace QRX::SDK;
    // Before any validity test, so equal invalid codes copy nothing (cell size 0) and succeed. The
    // block copy tolerates overlap, which costs nothing and keeps an in-place call defined.
    if (dstStep == 1 && srcStep == dstStep && dstType == srcType) {
        // Widened to size_t before the multiply so that a count near 2^32 times 8 bytes cannot
        // wrap in 32 bits; for example, 1000 CELL_IEEE8 cells give 8000 bytes, and an invalid code
        // has size 0, so it gives 0 bytes.
        const size_t bytes = size_t{count} * static_cast<size_t>(QRXCellSize(dstType));
        // Skipping a zero-byte copy keeps the pointers of an empty line away from memmove.
        if (bytes != 0)
            std::memmove(dst, src, bytes);
        return true;
    }
    // Each kernel checks the source type and the divisor itself and picks its rule from them, so
    // this switch only selects the destination width.
    switch (dstType) {
    // The signed kernel of each integer width forwards to the unsigned one, so CELL_INT8 and
    // CELL_UINT8 destinations receive the same bits.
    case CELL_UINT8:
        return QRXConvertCellsTo(static_cast<uint8_t*>(dst), dstType, dstStep, src, srcType, srcStep, count, rescale,
                                 widthDivisor);
    case CELL_UINT16:
        return QRXConvertCellsTo(static_cast<uint16_t*>(dst), dstType, dstStep, src, srcType, srcStep, count, rescale,
                                 widthDivisor);
    case CELL_UINT32:
        return QRXConvertCellsTo(static_cast<uint32_t*>(dst), dstType, dstStep, src, srcType, srcStep, count, rescale,
                                 widthDivisor);
    case CELL_UINT64:
        return QRXConvertCellsTo(static_cast<uint64_t*>(dst), dstType, dstStep, src, srcType, srcStep, count, rescale,
                                 widthDivisor);
    case CELL_INT8:
        return QRXConvertCellsTo(static_cast<int8_t*>(dst), dstType, dstStep, src, srcType, srcStep, count, rescale,
                                 widthDivisor);
    case CELL_INT16:
        return QRXConvertCellsTo(static_cast<int16_t*>(dst), dstType, dstStep, src, srcType, srcStep, count, rescale,
                                 widthDivisor);
    case CELL_INT32:
        return QRXConvertCellsTo(static_cast<int32_t*>(dst), dstType, dstStep, src, srcType, srcStep, count, rescale,
                                 widthDivisor);
    case CELL_INT64:
        return QRXConvertCellsTo(static_cast<int64_t*>(dst), dstType, dstStep, src, srcType, srcStep, count, rescale,
                                 widthDivisor);
    // Floating destinations never rescale; the divisor only has to be non-zero when the source is
    // an integer.
    case CELL_IEEE4:
        return QRXConvertCellsTo(static_cast<float*>(dst), dstType, dstStep, src, srcType, srcStep, count, rescale,
                                 widthDivisor);
    case CELL_IEEE8:
        return QRXConvertCellsTo(static_cast<double*>(dst), dstType, dstStep, src, srcType, srcStep, count, rescale,
                                 widthDivisor);
    }
    // Reached for a destination code outside 0 to 9, such as -1 or 10, unless the block copy above
    // already returned; nothing is written.
    return false;
}
