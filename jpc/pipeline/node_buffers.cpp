/*
 * Helpers over the input buffers that a node's context caches. They find or allocate one buffer
 * per input for a rectangle, or spot one that already holds it. They read inputs into these
 * buffers so that a failure undoes all of them, and they move or copy cells into a reader's
 * destination. ForgetBuffer undoes a failed read, so FindHeldBuffer cannot later return a partial
 * result.
 */
#include "jpc/pipeline/node_buffers.h"

#include "buffers/convert_cells.h"

namespace QRX::JPC::detail {

bool CopyOverlap(const SDK::CBuffer2D& source, SDK::CBuffer2D& destination)
{
    SDK::CRect2D overlap;
    source.Intersect(overlap, destination);
    // An empty overlap returns true before any cells are checked, so buffers without blocks are
    // accepted there.
    if (overlap.GetWidth() <= 0 || overlap.GetHeight() <= 0)
        return true;
    if (!source.GetData() || !destination.GetData())
        return false;
    // One conversion per row of the overlap, starting at its left column in each buffer, since
    // each row is addressed separately through CellAt.
    for (int64_t y = overlap.m_nY0; y < overlap.m_nY1; ++y) {
        if (!QRXConvertCells(destination.CellAt(overlap.m_nX0, y), destination.GetCellType(), 1,
                             source.CellAt(overlap.m_nX0, y), source.GetCellType(), 1,
                             static_cast<uint32_t>(overlap.GetWidth()), false, 1))
            return false;
    }
    return true;
}

bool FindInputBuffers(SDK::CNode2D::Context& context, const SDK::CBuffer2D& destination, uint32_t nCacheSize,
                      uint32_t nInputs, SDK::CBuffer2D** ppBuffers, bool& bAllFound)
{
    bAllFound = true;
    for (uint32_t i = 0; i < nInputs; ++i) {
        context.SetInputCacheSize(i, nCacheSize);
        uint32_t nSlot = 0;
        bool bFound = false;
        ppBuffers[i] = context.FindInputBuffer(i, nSlot, destination, bFound, destination.GetCellType(), false);
        // On failure the later entries of ppBuffers are left as they were.
        if (!ppBuffers[i] || (!ppBuffers[i]->GetData() && destination.GetWidth() > 0 && destination.GetHeight() > 0))
            return false;
        bAllFound = bAllFound && bFound;
    }
    return true;
}

SDK::CBuffer2D* FindHeldBuffer(SDK::CNode2D::Context& context, uint32_t nInput, const SDK::CBuffer2D& destination)
{
    // Slots are tried in order until GetInputBuffer returns null.
    for (uint32_t i = 0;; ++i) {
        SDK::CBuffer2D* pBuffer = context.GetInputBuffer(nInput, i);
        if (!pBuffer)
            return nullptr;
        if (pBuffer->GetData() && !pBuffer->IsUnset() && pBuffer->SameRect(destination) &&
            pBuffer->GetCellType() == destination.GetCellType())
            return pBuffer;
    }
}

bool ReadEachInput(SDK::CNode2D& node, uint64_t nKey, SDK::CBuffer2D* const* ppBuffers, uint32_t nInputs)
{
    for (uint32_t i = 0; i < nInputs; ++i) {
        if (!node.ReadInputs(nKey, {{i, ppBuffers[i]}})) {
            // Buffers that were already read are forgotten too, so no input keeps a rectangle the
            // others lack.
            for (uint32_t j = 0; j < nInputs; ++j)
                ForgetBuffer(*ppBuffers[j]);
            return false;
        }
    }
    return true;
}

bool ExchangeBlocks(SDK::CBuffer2D& a, SDK::CBuffer2D& b)
{
    if (&a == &b || !a.OwnsCells() || !b.OwnsCells() || !a.SameRect(b) || a.GetCellType() != b.GetCellType())
        return false;
    // Assignment hands a block over with its ownership and charge counter, leaving the source a
    // wrapper that releases nothing; three hand-overs exchange the two blocks.
    SDK::CBuffer2D held;
    held = a;
    a = b;
    b = held;
    return true;
}

void ForgetBuffer(SDK::CBuffer2D& buffer)
{
    buffer.Free();
    // Resetting the rectangle as well makes later SameRect checks miss the rectangle the buffer
    // held.
    static_cast<SDK::CRect2D&>(buffer) = SDK::CRect2D();
}

}  // namespace QRX::JPC::detail
