/*
 * Applies the multiple-component transform across three node inputs. On read, the first request
 * for a rectangle reads all three inputs. It then runs the inverse RCT on integer cells, or the
 * ICT on single cells, in place row by row. The requested component comes back in the destination,
 * and the other two wait in their inputs' cached buffers. A later request for the same rectangle
 * takes its component from there through FindHeldBuffer and HandOver. On write, lines of each
 * component collect in one-row buffers per input. When all three hold the same row, the forward
 * RCT runs and each row goes on to its input.
 */
#include "jpc/pipeline/mct.h"

#include "buffers/kernel_paths.h"
#include "jpc/codestream/jp2_memory.h"
#include "jpc/pipeline/colour_stage_vectors.h"
#include "jpc/pipeline/node_buffers.h"

namespace QRX::JPC {

namespace detail {

namespace {
// Two's-complement negation done on the unsigned form, so no signed arithmetic can overflow. The
// most negative value comes back unchanged: Negate<int16_t>(-32768) is -32768.
template <class T>
T Negate(T value) noexcept
{
    return static_cast<T>(-static_cast<QRX::detail::WideUnsigned<T>>(static_cast<std::make_unsigned_t<T>>(value)));
}

// a - b, formed as a wrapping sum with the negated b, so a difference of extreme samples wraps
// instead of overflowing.
template <class T>
T Subtract(T a, T b) noexcept
{
    return QRX::detail::WrappingAdd<T>(a, Negate(b));
}
}  // namespace

// On entry the rows hold Y, U (B - G) and V (R - G); on return they hold R, G and B, matching
// ForwardRCT. The >> 2 acts as a floor on negative sums. With Y 0, U -1 and V -1, (U + V) >> 2 is
// -1, so G = 1 and R = B = 0; a truncating division would give G = 0.
template <class T>
void InverseRCT(T* p0, T* p1, T* p2, size_t nCells) noexcept
{
    size_t i = 0;
    // The vector routines run only when every pair of rows passes VectorRowsAllowed. They return
    // how many leading cells they did, and the scalar loop finishes the rest. 64-bit cells always
    // take the scalar loop.
    if (VectorRowsAllowed(p0, p1, nCells) && VectorRowsAllowed(p0, p2, nCells) && VectorRowsAllowed(p1, p2, nCells)) {
        if constexpr (std::is_same_v<T, int16_t>)
            i = InverseRCTInt16Sse2(p0, p1, p2, nCells);
        else if constexpr (std::is_same_v<T, int32_t>)
            i = InverseRCTInt32Sse2(p0, p1, p2, nCells);
    }
    for (; i < nCells; ++i) {
        const T y1 = p1[i], y2 = p2[i];
        const T g = Subtract<T>(p0[i], static_cast<T>(QRX::detail::WrappingAdd<T>(y1, y2) >> 2));
        p0[i] = QRX::detail::WrappingAdd<T>(y2, g);
        p1[i] = g;
        p2[i] = QRX::detail::WrappingAdd<T>(y1, g);
    }
}

// Turns Y, Cb and Cr single-precision rows into R, G and B in place, with the same
// vector-then-scalar split as InverseRCT.
void InverseICT(float* p0, float* p1, float* p2, size_t nCells) noexcept
{
    using QRX::detail::AddSingle;
    using QRX::detail::MultiplySingle;
    size_t i = 0;
    if (VectorRowsAllowed(p0, p1, nCells) && VectorRowsAllowed(p0, p2, nCells) && VectorRowsAllowed(p1, p2, nCells))
        i = InverseICTSse2(p0, p1, p2, nCells);
    // The operand order is pinned, so that the NaN that comes out is the vector form's too.
    for (; i < nCells; ++i) {
        const float y0 = p0[i], y1 = p1[i], y2 = p2[i];
        p0[i] = AddSingle(MultiplySingle(y2, kCrToR), y0);
        p1[i] = y0 - MultiplySingle(y1, kCbToG) - MultiplySingle(y2, kCrToG);
        p2[i] = AddSingle(MultiplySingle(y1, kCbToB), y0);
    }
}

// Example: R 10, G 20 and B 30 give Y = (10 + 40 + 30) >> 2 = 20, U = 10 and V = -10. InverseRCT
// turns these back into 10, 20 and 30.
template <class T>
void ForwardRCT(T* p0, T* p1, T* p2, size_t nCells) noexcept
{
    for (size_t i = 0; i < nCells; ++i) {
        const T r = p0[i], g = p1[i], b = p2[i];
        const T sum = QRX::detail::WrappingAdd<T>(QRX::detail::WrappingAdd<T>(r, QRX::detail::WrappingAdd<T>(g, g)), b);
        p0[i] = static_cast<T>(sum >> 2);
        p1[i] = Subtract(b, g);
        p2[i] = Subtract(r, g);
    }
}

// Only these instantiations exist for other files to link against.
template void InverseRCT<int16_t>(int16_t*, int16_t*, int16_t*, size_t) noexcept;
template void InverseRCT<int32_t>(int32_t*, int32_t*, int32_t*, size_t) noexcept;
template void InverseRCT<int64_t>(int64_t*, int64_t*, int64_t*, size_t) noexcept;
template void ForwardRCT<int16_t>(int16_t*, int16_t*, int16_t*, size_t) noexcept;
template void ForwardRCT<int32_t>(int32_t*, int32_t*, int32_t*, size_t) noexcept;
template void ForwardRCT<int64_t>(int64_t*, int64_t*, int64_t*, size_t) noexcept;

}  // namespace detail

namespace {

using SDK::CBuffer2D;

// Walks the rows of the first buffer's rectangle and uses its width for all three rows. The three
// buffers must share that rectangle, as Read and WriteLine arrange.
template <class T, class Transform>
void TransformRows(CBuffer2D* const* ppBuffers, Transform transform)
{
    const size_t width = detail::RowWidth(*ppBuffers[0]);
    for (int64_t y = ppBuffers[0]->m_nY0; y < ppBuffers[0]->m_nY1; ++y)
        transform(detail::RowCells<T>(*ppBuffers[0], y), detail::RowCells<T>(*ppBuffers[1], y),
                  detail::RowCells<T>(*ppBuffers[2], y), width);
}

void InverseTransform(CBuffer2D* const* ppBuffers)
{
    // The first buffer's cell type chooses the transform; cell types with no case are left as
    // read.
    switch (ppBuffers[0]->GetCellType()) {
    case SDK::CELL_INT16: TransformRows<int16_t>(ppBuffers, detail::InverseRCT<int16_t>); break;
    case SDK::CELL_INT32: TransformRows<int32_t>(ppBuffers, detail::InverseRCT<int32_t>); break;
    case SDK::CELL_INT64: TransformRows<int64_t>(ppBuffers, detail::InverseRCT<int64_t>); break;
    case SDK::CELL_IEEE4: TransformRows<float>(ppBuffers, detail::InverseICT); break;
    default: break;
    }
}

void ForwardTransform(CBuffer2D* const* ppBuffers)
{
    // Only integer cells take the forward RCT; other types are written on as collected.
    switch (ppBuffers[0]->GetCellType()) {
    case SDK::CELL_INT16: TransformRows<int16_t>(ppBuffers, detail::ForwardRCT<int16_t>); break;
    case SDK::CELL_INT32: TransformRows<int32_t>(ppBuffers, detail::ForwardRCT<int32_t>); break;
    case SDK::CELL_INT64: TransformRows<int64_t>(ppBuffers, detail::ForwardRCT<int64_t>); break;
    default: break;
    }
}

}  // namespace

CMCTNode::CMCTNode()
{
    // The destructor returns this fixed charge, so the two must stay paired.
    QRX::detail::ChangeJP2Memory(kMemoryCharge);
}

CMCTNode::~CMCTNode()
{
    QRX::detail::ChangeJP2Memory(-kMemoryCharge);
}

bool CMCTNode::Read(uint64_t nKey, CBuffer2D* pDestination, uint16_t nComponent)
{
    if (!pDestination || nComponent > 2)
        return false;
    Context* pContext = GetContext(nKey, true);
    if (!pContext || pContext->GetInputCount() < 3)
        return false;
    for (uint32_t i = 0; i < 3; ++i)
        pContext->SetInputCacheSize(i, 2);
    // An earlier request for another component of this rectangle may have left this one
    // transformed in its input's cache. It is then handed over without reading anything again.
    if (CBuffer2D* pHeld = detail::FindHeldBuffer(*pContext, nComponent, *pDestination))
        return HandOver(*pHeld, *pDestination);
    // An empty rectangle may have no cells, so a missing block fails only a non-empty request.
    const bool bEmpty = pDestination->GetWidth() <= 0 || pDestination->GetHeight() <= 0;
    if (!pDestination->GetData() && !bEmpty)
        return false;
    // The requested component is read and transformed in the destination itself; only the other two
    // wait in buffers for their own requests.
    CBuffer2D* buffers[3] = {};
    for (uint32_t i = 0; i < 3; ++i) {
        if (i == nComponent) {
            buffers[i] = pDestination;
            continue;
        }
        uint32_t nSlot = 0;
        bool bFound = false;
        // Each other input's buffer is taken for the destination's rectangle and cell type, so all
        // three line up for TransformRows.
        buffers[i] = pContext->FindInputBuffer(i, nSlot, *pDestination, bFound, pDestination->GetCellType(), false);
        if (!buffers[i] || (!buffers[i]->GetData() && !bEmpty)) {
            Set(QRX_ERROR_OUT_OF_MEMORY, "CMCTNode::Read");
            return false;
        }
    }
    for (uint32_t i = 0; i < 3; ++i) {
        // The inputs are read one at a time, because a single ReadInputs call over all pairs would
        // report only the last.
        if (!ReadInputs(nKey, {{i, buffers[i]}})) {
            // Neither the other components nor the destination may show part of a rectangle.
            for (uint32_t j = 0; j < 3; ++j) {
                if (j != nComponent)
                    detail::ForgetBuffer(*buffers[j]);
            }
            // The destination belongs to the caller, so it is cleared rather than forgotten.
            pDestination->Clear();
            return false;
        }
    }
    InverseTransform(buffers);
    return true;
}

bool CMCTNode::HandOver(CBuffer2D& held, CBuffer2D& destination)
{
    // Each transformed component is handed over once; a later request for the same rectangle reads
    // and transforms again.
    const bool bResult = detail::ExchangeBlocks(held, destination) || detail::CopyOverlap(held, destination);
    // Whichever way the hand-over went, the held buffer then answers no rectangle. After an
    // exchange, this also releases the destination's former block.
    detail::ForgetBuffer(held);
    return bResult;
}

bool CMCTNode::WriteLine(uint64_t nKey, CBuffer2D* pLine, uint16_t nComponent)
{
    if (!pLine)
        return false;
    Context* pContext = GetContext(nKey, true);
    if (!pContext || pContext->GetInputCount() < 3)
        return false;
    // Components the transform does not touch pass straight to their input.
    if (nComponent > 2) {
        CNode2D* pInput = pContext->GetInput(nComponent);
        return pInput && pInput->WriteLine(nKey, pLine, nComponent);
    }
    const SDK::CRect2D row(pLine->m_nX0, pLine->m_nY0, pLine->m_nX1, pLine->m_nY0 + 1);
    CBuffer2D* buffers[3] = {};
    for (uint32_t i = 0; i < 3; ++i) {
        pContext->SetInputCacheSize(i, 1);
        if (i == nComponent) {
            uint32_t nSlot = 0;
            bool bFound = false;
            buffers[i] = pContext->FindInputBuffer(i, nSlot, row, bFound, pLine->GetCellType(), false);
            if (!buffers[i] || (!buffers[i]->GetData() && row.GetWidth() > 0)) {
                Set(QRX_ERROR_OUT_OF_MEMORY, "CMCTNode::WriteLine");
                return false;
            }
            if (!detail::CopyOverlap(*pLine, *buffers[i]))
                return false;
        } else {
            buffers[i] = pContext->GetInputBuffer(i, 0);
        }
    }
    for (CBuffer2D* pBuffer : buffers) {
        // The row is complete only when all three buffers hold exactly this row in the line's cell
        // type. For example, after lines of components 0 and 1 for row 5, component 2's buffer
        // still holds another row, so the call returns true and waits.
        if (!pBuffer || !pBuffer->SameRect(row) || pBuffer->GetCellType() != pLine->GetCellType())
            return true;
    }
    ForwardTransform(buffers);
    bool bResult = true;
    for (uint16_t i = 0; i < 3; ++i) {
        CNode2D* pInput = pContext->GetInput(i);
        // The call comes before && bResult, so every input still gets its row after an earlier one
        // failed.
        bResult = (pInput && pInput->WriteLine(nKey, buffers[i], i)) && bResult;
    }
    // A finished row is not finished again by a later line of one component.
    for (CBuffer2D* pBuffer : buffers)
        detail::ForgetBuffer(*pBuffer);
    return bResult;
}

}  // namespace QRX::JPC
