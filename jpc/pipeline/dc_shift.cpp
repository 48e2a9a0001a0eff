/*
 * Undoes the DC level shift on decoded samples. The node reads its input straight into the
 * caller's buffer, then, in place and row by row, adds 2^(depth-1) to each cell and clamps the
 * result to 0..2^depth-1. SetComponentDepth stores the depth per reader key before reads. For
 * 16-bit, 32-bit and float rows, the leading part goes to the vector kernels when the feature
 * record allows, and the rest is done cell by cell; 64-bit rows are done entirely cell by cell.
 * Other cell types are read through a buffer of the node's own and left unshifted.
 */
#include "jpc/pipeline/dc_shift.h"

#include <algorithm>
#include <cstring>

#include "buffers/kernel_paths.h"
#include "jpc/codestream/jp2_memory.h"
#include "jpc/codestream/main_header.h"
#include "jpc/pipeline/node_buffers.h"
#include "jpc/pipeline/colour_stage_vectors.h"

namespace QRX::JPC {

namespace detail {

namespace {
// 2^(N-1) and 2^N - 1 for a depth of at least 1 (deeper than 63 bits is taken as 63).
struct ShiftRange {
    int64_t nOffset;
    int64_t nMaximum;
};

// Depth 8 gives offset 128 and maximum 255. At 63 bits the maximum is written as INT64_MAX. Depth
// 0 must be handled before this call, as ShiftAndClampRow does.
ShiftRange RangeOfDepth(uint8_t nDepth) noexcept
{
    const int nBits = std::min<int>(nDepth, 63);
    return {int64_t{1} << (nBits - 1), nBits == 63 ? INT64_MAX : (int64_t{1} << nBits) - 1};
}
}  // namespace

// For depth 8, a float cell of -128 becomes 0, 0 becomes 128, and 200 is clamped to 255. When a
// kernel is allowed it returns how many leading cells it did, and the loop continues from there.
template <class T>
void ShiftAndClampRow(T* pDestination, const T* pSource, size_t nCells, uint8_t nDepth) noexcept
{
    if (nDepth == 0) {
        std::copy(pSource, pSource + nCells, pDestination);
        return;
    }
    const ShiftRange range = RangeOfDepth(nDepth);
    if constexpr (std::is_floating_point_v<T>) {
        const float offset = static_cast<float>(range.nOffset);
        const float maximum = static_cast<float>(range.nMaximum);
        size_t i = 0;
        // Source and destination may be one row, which is how ShiftRows calls this.
        if (VectorRowsAllowed<T>(pDestination, pSource, nCells))
            i = ShiftAndClampSingleSse2(pDestination, pSource, nCells, offset, maximum);
        for (; i < nCells; ++i) {
            float v = pSource[i] + offset;
            v = v > maximum ? maximum : v;
            pDestination[i] = v < 0.0f ? 0.0f : v;
        }
    } else {
        // The offset and the maximum in the cell's width: a 16-bit cell serves depths up to 15 bits.
        const T offset = static_cast<T>(range.nOffset);
        const T maximum = static_cast<T>(range.nMaximum);
        size_t i = 0;
        if (VectorRowsAllowed<T>(pDestination, pSource, nCells)) {
            if constexpr (std::is_same_v<T, int16_t>)
                i = ShiftAndClampInt16Sse2(pDestination, pSource, nCells, offset, maximum);
            else if constexpr (std::is_same_v<T, int32_t>)
                i = ShiftAndClampInt32Sse2(pDestination, pSource, nCells, offset, maximum);
        }
        // This loop finishes the tail after a kernel, or does the whole row for 64-bit cells,
        // which have no kernel; each cell is added with WrappingAdd and then clamped into
        // 0..maximum.
        for (; i < nCells; ++i) {
            T v = QRX::detail::WrappingAdd<T>(pSource[i], offset);
            v = std::min(v, maximum);
            pDestination[i] = std::max(v, T(0));
        }
    }
}

// Explicit instantiations for the four cell types that Read shifts, so the template can be defined
// only in this file.
template void ShiftAndClampRow<int16_t>(int16_t*, const int16_t*, size_t, uint8_t) noexcept;
template void ShiftAndClampRow<int32_t>(int32_t*, const int32_t*, size_t, uint8_t) noexcept;
template void ShiftAndClampRow<int64_t>(int64_t*, const int64_t*, size_t, uint8_t) noexcept;
template void ShiftAndClampRow<float>(float*, const float*, size_t, uint8_t) noexcept;

}  // namespace detail

namespace {
// Shifts each row in place, starting at x0 and covering the buffer's width; an empty or
// unallocated buffer is left alone.
template <class T>
void ShiftRows(SDK::CBuffer2D& buffer, uint8_t nDepth)
{
    if (buffer.GetWidth() <= 0 || buffer.GetData() == nullptr)
        return;
    for (int64_t y = buffer.m_nY0; y < buffer.m_nY1; ++y) {
        T* pRow = reinterpret_cast<T*>(buffer.CellAt(buffer.m_nX0, y));
        detail::ShiftAndClampRow(pRow, pRow, static_cast<size_t>(buffer.GetWidth()), nDepth);
    }
}

// Clears width times cell size bytes per row, starting at CellAt, so any stride padding past the
// row keeps its bytes.
void ZeroRows(SDK::CBuffer2D& buffer)
{
    if (buffer.GetWidth() <= 0 || buffer.GetData() == nullptr)
        return;
    const size_t nBytes = static_cast<size_t>(buffer.GetWidth()) * static_cast<size_t>(QRXCellSize(buffer.GetCellType()));
    for (int64_t y = buffer.m_nY0; y < buffer.m_nY1; ++y)
        std::memset(buffer.CellAt(buffer.m_nX0, y), 0, nBytes);
}
}  // namespace

// Adds kMemoryCharge to the JP2 memory count; the destructor takes it off again.
CDCShiftNode::CDCShiftNode()
{
    QRX::detail::ChangeJP2Memory(kMemoryCharge);
}

CDCShiftNode::~CDCShiftNode()
{
    QRX::detail::ChangeJP2Memory(-kMemoryCharge);
}

std::unique_ptr<SDK::CNode2D::Context> CDCShiftNode::NewContext()
{
    return std::make_unique<Context>();
}

// A component index past the SIZ list stores depth 0, which makes later reads copy cells
// unshifted. The result is true even when no context could be had; in that case nothing is stored.
bool CDCShiftNode::SetComponentDepth(uint64_t nKey, const CMainHeader& codeStream, uint16_t nComponent)
{
    auto* pContext = static_cast<Context*>(GetContext(nKey, true));
    if (!pContext)
        return true;
    const auto& components = codeStream.m_SIZ.m_vComponents;
    pContext->m_nDepth = nComponent < components.size() ? components[nComponent].m_nDepth : 0;
    return true;
}

// A null destination or a missing context fails at once. The default case of the switch handles
// single precision, since the type check above leaves no other type.
bool CDCShiftNode::Read(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t nComponent)
{
    if (!pDestination)
        return false;
    auto* pContext = static_cast<Context*>(GetContext(nKey, true));
    if (!pContext)
        return false;
    const SDK::CellType eType = pDestination->GetCellType();
    if (eType != SDK::CELL_INT16 && eType != SDK::CELL_INT32 && eType != SDK::CELL_INT64 && eType != SDK::CELL_IEEE4)
        return ReadUnshifted(nKey, *pContext, *pDestination, nComponent);
    // The input is read straight into the destination and shifted there, cell by cell: a buffer of
    // its own would cost a second block of the destination's size, and a pass over it, on every read.
    if (!SDK::CNode2D::Read(nKey, pDestination, nComponent)) {
        // A failed read shows no partly decoded cells.
        ZeroRows(*pDestination);
        return false;
    }
    switch (eType) {
    case SDK::CELL_INT16: ShiftRows<int16_t>(*pDestination, pContext->m_nDepth); break;
    case SDK::CELL_INT32: ShiftRows<int32_t>(*pDestination, pContext->m_nDepth); break;
    case SDK::CELL_INT64: ShiftRows<int64_t>(*pDestination, pContext->m_nDepth); break;
    default: ShiftRows<float>(*pDestination, pContext->m_nDepth); break;
    }
    return true;
}

// A cell type the shift does not serve: the input is still read, through a buffer of its own, and
// the destination keeps its cells.
bool CDCShiftNode::ReadUnshifted(uint64_t nKey, Context& context, const SDK::CBuffer2D& destination,
                                 uint16_t nComponent)
{
    SDK::CBuffer2D* pBuffer = nullptr;
    bool bFound = false;
    // A single input buffer shaped like the destination is found or made; failing that is reported
    // as out of memory under this method's name.
    if (!detail::FindInputBuffers(context, destination, 1, 1, &pBuffer, bFound)) {
        Set(QRX_ERROR_OUT_OF_MEMORY, "CDCShiftNode::Read");
        return false;
    }
    if (!SDK::CNode2D::Read(nKey, pBuffer, nComponent)) {
        detail::ForgetBuffer(*pBuffer);
        return false;
    }
    return true;
}

}  // namespace QRX::JPC
