#pragma once

// What the colour-stage nodes share: the per-input buffers that hold one requested rectangle for
// all channels, and the copy of such a buffer into a reader's destination.

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "buffers/node_2d.h"

namespace QRX::JPC::detail {

// Copies the cells of `source` that lie in `destination`'s rectangle, converting the cell type
// without rescaling. True when there is nothing to copy.
bool CopyOverlap(const SDK::CBuffer2D& source, SDK::CBuffer2D& destination);

// The cached buffers of inputs 0 .. nInputs - 1 for the destination's rectangle and cell type, each
// input's cache set to nCacheSize buffers. False when an input has no buffer with cells (out of
// memory); bAllFound tells whether every buffer already held that rectangle and type.
bool FindInputBuffers(SDK::CNode2D::Context& context, const SDK::CBuffer2D& destination, uint32_t nCacheSize,
                      uint32_t nInputs, SDK::CBuffer2D** ppBuffers, bool& bAllFound);

// The cached buffer of input nInput that already holds the destination's rectangle in its cell type,
// or null. Unlike FindInputBuffers it allocates nothing.
SDK::CBuffer2D* FindHeldBuffer(SDK::CNode2D::Context& context, uint32_t nInput, const SDK::CBuffer2D& destination);

// Reads input i into ppBuffers[i] for i = 0 .. nInputs - 1, each through ReadInputs (which copies a
// failed input's error into the node). Stops at the first failure, forgetting every buffer, since one
// ReadInputs call over all pairs answers only for the last.
bool ReadEachInput(SDK::CNode2D& node, uint64_t nKey, SDK::CBuffer2D* const* ppBuffers, uint32_t nInputs);

// Exchanges the owned blocks of two buffers of the same rectangle and cell type, each block keeping the
// counter it was charged to; nothing is copied. False, changing nothing, when either does not own its
// cells or they differ in rectangle or type.
bool ExchangeBlocks(SDK::CBuffer2D& a, SDK::CBuffer2D& b);

// Makes a cached buffer answer no rectangle any more, so a failed read is not served from it later.
void ForgetBuffer(SDK::CBuffer2D& buffer);

// The first cell of row y (absolute) of a buffer, as T.
template <class T>
T* RowCells(const SDK::CBuffer2D& buffer, int64_t nY)
{
    return reinterpret_cast<T*>(buffer.CellAt(buffer.m_nX0, nY));
}

inline size_t RowWidth(const SDK::CBuffer2D& buffer)
{
    return buffer.GetWidth() > 0 ? static_cast<size_t>(buffer.GetWidth()) : 0;
}

}  // namespace QRX::JPC::detail
