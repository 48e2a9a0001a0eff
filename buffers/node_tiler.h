#pragma once

// The tiler whose tiles live in a concurrent list and are reached through its accessors instead of
// plain pointers: an accessor holds its tile (shared for a read accessor, exclusive for a write
// accessor) for as long as the tiler uses it, so a purge cannot take the tile away meanwhile. It
// lays its tiles out as CNodeTiler2D does, with the same window arithmetic and the same refusal of a
// tile size that is not positive.
//
// The accessors are those of a hash list (runtime/hash_list.h): empty(), release() and value(), the
// value being (or deriving from) the tile's CNode2D.

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "buffers/node_2d.h"

namespace QRX::SDK {

template <class ReadAccessor, class WriteAccessor>
class NodeTiler2D_T : public CNode2D {
public:
    NodeTiler2D_T() = default;

    // Unlinks the key from every resident tile of components 0 to max(count, 1) - 1, creating none,
    // then from this node itself; the AND of all those results.
    bool UnLink(uint64_t nKey, uint16_t nCount) override;
    // Reads the destination through every tile it touches, each tile reading the whole destination,
    // tiles row by row and left to right. A tile that cannot be had (or lies outside the grid) ends
    // its tile row with the result false. The result is that of the last tile read or lookup; false
    // for an empty grid, a tile size that is not positive, or a destination that begins above the
    // first tile row. A one-tile grid whose tile holds the destination reads that tile directly.
    bool Read(uint64_t nKey, CBuffer2D* pDestination, uint16_t nComponent) override;
    // Hands a line to every tile of the tile row it falls in; the AND of their results, true when
    // there is none. False for a tile height that is not positive.
    bool WriteLine(uint64_t nKey, CBuffer2D* pLine, uint16_t nComponent) override;

    // The grid; sizes should be greater than 0 (anything else reads and writes nothing).
    virtual int32_t GetTileWidth() = 0;
    virtual int32_t GetTileHeight() = 0;
    virtual uint32_t GetTilesAcross() = 0;
    virtual uint32_t GetTilesDown() = 0;
    // Finds or creates tile nIndex (row x across + column) and holds it exclusively; false when the
    // accessor holds no tile afterwards. bSecondList chooses the implementation's second tile list.
    virtual bool GetTile(WriteAccessor& accessor, uint32_t nIndex, bool bSecondList, uint16_t nComponent) = 0;
    // Finds tile nIndex and holds it shared, or creates it when absent; false when none is held.
    virtual bool FindTile(ReadAccessor& accessor, uint32_t nIndex, bool bSecondList, uint16_t nComponent) = 0;
    // Finds tile nIndex only when it is resident, creating none; false when none is held. UnLink uses
    // it, since creating every tile of a large grid at each unlink would be ruinous.
    virtual bool FindResidentTile(ReadAccessor& accessor, uint32_t nIndex, uint16_t nComponent) = 0;

    // The context of the key of the last Read or UnLink; null once UnLink has removed it.
    Context* GetCurrentContext() const { return m_pCurrentContext.load(std::memory_order_relaxed); }

protected:
    // For implementations that remove a key's context themselves: leaves no pointer to it behind.
    void ForgetContext(uint64_t nKey)
    {
        Context* pContext = GetContext(nKey, false);
        if (pContext)
            m_pCurrentContext.compare_exchange_strong(pContext, nullptr, std::memory_order_relaxed);
    }

private:
    // The node an accessor holds. A tile held shared is still read through its non-const node
    // operations: the hold keeps the tile alive, and a tile guards its own cells with its locks.
    template <class Accessor>
    static CNode2D* HeldTile(const Accessor& accessor)
    {
        return const_cast<CNode2D*>(static_cast<const CNode2D*>(&accessor.value()));
    }

    // Readers on several threads store it; whoever reads it takes it for its own key.
    std::atomic<Context*> m_pCurrentContext{nullptr};
};

template <class ReadAccessor, class WriteAccessor>
bool NodeTiler2D_T<ReadAccessor, WriteAccessor>::UnLink(uint64_t nKey, uint16_t nCount)
{
    Context* pContext = GetContext(nKey, true);
    m_pCurrentContext.store(pContext, std::memory_order_relaxed);
    const uint64_t nTiles = uint64_t{GetTilesAcross()} * GetTilesDown();
    const uint32_t nComponents = std::max<uint32_t>(nCount, 1);
    bool bResult = true;
    for (uint32_t nComponent = 0; nComponent < nComponents; ++nComponent) {
        for (uint64_t nIndex = 0; nIndex < nTiles && nIndex <= UINT32_MAX; ++nIndex) {
            ReadAccessor accessor;
            if (FindResidentTile(accessor, static_cast<uint32_t>(nIndex), static_cast<uint16_t>(nComponent)))
                bResult = HeldTile(accessor)->UnLink(nKey, 0) && bResult;
        }
    }
    bResult = CNode2D::UnLink(nKey, 0) && bResult;
    // The context is gone; leave no pointer to it behind.
    m_pCurrentContext.compare_exchange_strong(pContext, nullptr, std::memory_order_relaxed);
    return bResult;
}

template <class ReadAccessor, class WriteAccessor>
bool NodeTiler2D_T<ReadAccessor, WriteAccessor>::Read(uint64_t nKey, CBuffer2D* pDestination, uint16_t nComponent)
{
    // The context is only remembered; a read goes on without one.
    m_pCurrentContext.store(GetContext(nKey, true), std::memory_order_relaxed);
    if (!pDestination)
        return false;
    const uint32_t nAcross = GetTilesAcross();
    const uint32_t nDown = GetTilesDown();
    if (nAcross == 0 || nDown == 0)
        return false;
    if (nAcross == 1 && nDown == 1) {
        ReadAccessor accessor;
        if (FindTile(accessor, 0, false, nComponent) && detail::ContainsRect(*HeldTile(accessor), *pDestination))
            return HeldTile(accessor)->Read(nKey, pDestination, nComponent);
    }
    detail::TileWindow window;
    if (!detail::FindTileWindow(*this, *pDestination, GetTileWidth(), GetTileHeight(), window))
        return false;
    bool bResult = false;
    for (int64_t r = window.nFirstRow; r < window.nEndRow; ++r) {
        for (int64_t c = window.nFirstColumn; c < window.nEndColumn; ++c) {
            // A place outside the grid has no tile: its index would name a tile of another row, or
            // none of this grid at all.
            WriteAccessor accessor;
            const int64_t nIndex = r * nAcross + c;
            if (r >= nDown || c >= nAcross || nIndex > int64_t{UINT32_MAX} ||
                !GetTile(accessor, static_cast<uint32_t>(nIndex), false, nComponent)) {
                bResult = false;
                break;  // on with the next tile row
            }
            bResult = HeldTile(accessor)->Read(nKey, pDestination, nComponent);
        }
    }
    return bResult;
}

template <class ReadAccessor, class WriteAccessor>
bool NodeTiler2D_T<ReadAccessor, WriteAccessor>::WriteLine(uint64_t nKey, CBuffer2D* pLine, uint16_t nComponent)
{
    if (!pLine)
        return false;
    const uint32_t nAcross = GetTilesAcross();
    const uint32_t nDown = GetTilesDown();
    if (nAcross == 1 && nDown == 1) {
        ReadAccessor accessor;
        return !FindTile(accessor, 0, false, nComponent) || HeldTile(accessor)->WriteLine(nKey, pLine, nComponent);
    }
    const int32_t nTileHeight = GetTileHeight();
    if (nTileHeight <= 0)
        return false;
    // The line's tile row; its width does not matter here.
    const CRect2D row(m_nX0, pLine->m_nY0, m_nX0 + 1, pLine->m_nY1);
    detail::TileWindow window;
    if (!detail::FindTileWindow(*this, row, 1, nTileHeight, window) || window.nFirstRow >= nDown)
        return true;
    bool bResult = true;
    for (uint32_t c = 0; c < nAcross; ++c) {
        const int64_t nIndex = window.nFirstRow * nAcross + c;
        ReadAccessor accessor;
        if (nIndex <= int64_t{UINT32_MAX} && FindTile(accessor, static_cast<uint32_t>(nIndex), false, nComponent))
            bResult = HeldTile(accessor)->WriteLine(nKey, pLine, nComponent) && bResult;
    }
    return bResult;
}

}  // namespace QRX::SDK
