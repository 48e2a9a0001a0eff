// The floating destinations, CELL_IEEE4 and CELL_IEEE8. They never touch the rounding mode: every
// conversion that rounds does so under the mode the caller left.

#include "buffers/convert_cells.h"
#include "buffers/convert_cells_vector.h"
#include "buffers/convert_cells_walk.h"
#include "runtime/cpu_features.h"

namespace QRX::detail {

namespace {

using VectorLoop = uint32_t (*)(void*, const void*, uint32_t) noexcept;

// INT16 and INT32 lines into single precision at unit steps go through the vector loops when the
// processor has them; the cells those leave over are converted by the scalar rule.
template <class TS>
void ConvertToSingleVectorised(const CConvertArgs& args, VectorLoop sse3Loop, VectorLoop sse2Loop) noexcept
{
    uint32_t done = 0;
    if (QRXCpuFeatures.m_bSSE3)
        done = sse3Loop(args.m_pDst, args.m_pSrc, args.m_nCount);
    else if (QRXCpuFeatures.m_bSSE2)
        done = sse2Loop(args.m_pDst, args.m_pSrc, args.m_nCount);
    WalkCellsAt<1, 1>(static_cast<unsigned char*>(args.m_pDst) + sizeof(float) * done, 1,
                      static_cast<const unsigned char*>(args.m_pSrc) + sizeof(TS) * done, 1, args.m_nCount - done,
                      CFloatingRule<float, TS>{});
}

template <class TD>
bool ConvertToFloatingCells(const CConvertArgs& args) noexcept
{
    if (!IsValidCellType(args.m_eSrcType))
        return false;
    // The effective source width is never used here (floating cells are not rescaled), but an integer
    // source still needs a divisor it could be computed with.
    if (IsIntegerCellType(args.m_eSrcType) && args.m_nWidthDivisor == 0)
        return false;

    const bool unitSteps = args.m_nDstStep == 1 && args.m_nSrcStep == 1;
    switch (args.m_eSrcType) {
    case SDK::CELL_UINT8:
        args.Walk(CFloatingRule<TD, uint8_t>{});
        break;
    case SDK::CELL_UINT16:
        args.Walk(CFloatingRule<TD, uint16_t>{});
        break;
    case SDK::CELL_UINT32:
        args.Walk(CFloatingRule<TD, uint32_t>{});
        break;
    case SDK::CELL_UINT64:
        args.Walk(CFloatingRule<TD, uint64_t>{});
        break;
    case SDK::CELL_INT8:
        args.Walk(CFloatingRule<TD, int8_t>{});
        break;
    case SDK::CELL_INT16:
        if constexpr (std::is_same_v<TD, float>) {
            if (unitSteps) {
                ConvertToSingleVectorised<int16_t>(args, ConvertInt16ToSingleSse3, ConvertInt16ToSingleSse2);
                break;
            }
        }
        args.Walk(CFloatingRule<TD, int16_t>{});
        break;
    case SDK::CELL_INT32:
        if constexpr (std::is_same_v<TD, float>) {
            if (unitSteps) {
                ConvertToSingleVectorised<int32_t>(args, ConvertInt32ToSingleSse3, ConvertInt32ToSingleSse2);
                break;
            }
        }
        args.Walk(CFloatingRule<TD, int32_t>{});
        break;
    case SDK::CELL_INT64:
        args.Walk(CFloatingRule<TD, int64_t>{});
        break;
    case SDK::CELL_IEEE4:
        if constexpr (std::is_same_v<TD, float>)
            args.Walk(CPlainRule<uint32_t, uint32_t>{});  // bit for bit: a signalling NaN stays one
        else
            args.Walk(CFloatingRule<TD, float>{});
        break;
    default:  // CELL_IEEE8
        if constexpr (std::is_same_v<TD, double>)
            args.Walk(CPlainRule<uint64_t, uint64_t>{});
        else
            args.Walk(CFloatingRule<TD, double>{});
        break;
    }
    return true;
}

}  // namespace

}  // namespace QRX::detail

bool QRXConvertCellsTo(float* dst, QRX::SDK::CellType /*dstType*/, uint8_t dstStep, const void* src,
                       QRX::SDK::CellType srcType, uint8_t srcStep, uint32_t count, bool rescale, uint8_t widthDivisor)
{
    const QRX::detail::CConvertArgs args{dst, dstStep, src, srcType, srcStep, count, rescale, widthDivisor};
    return QRX::detail::ConvertToFloatingCells<float>(args);
}

bool QRXConvertCellsTo(double* dst, QRX::SDK::CellType /*dstType*/, uint8_t dstStep, const void* src,
                       QRX::SDK::CellType srcType, uint8_t srcStep, uint32_t count, bool rescale, uint8_t widthDivisor)
{
    const QRX::detail::CConvertArgs args{dst, dstStep, src, srcType, srcStep, count, rescale, widthDivisor};
    return QRX::detail::ConvertToFloatingCells<double>(args);
}
