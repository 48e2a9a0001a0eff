// The view's overview cache (one decoded block per visible tile and band) and the tile read jobs of a
// tile row.

#include <algorithm>

#include "jpc/codestream/tile.h"
#include "jpc/pipeline/node_buffers.h"
#include "jpc/pipeline/resampler.h"
#include "runtime/log.h"

namespace QRX::JPC {

CResampler::CTileCacheManager::CTileCacheManager(CResampler::Context& context, uint32_t nOutputComponents,
                                                 bool bBilinear)
    : m_Context(context), m_vTiles(context.m_vTiles.size()), m_vSlots(nOutputComponents, kNoSlot),
      m_bBilinear(bBilinear)
{
    const QRXViewWindowInfo* pWindow = context.m_pWindow;
    const uint32_t bands = pWindow && pWindow->pBandList ? pWindow->nBands : 0;
    for (uint32_t i = 0; i < bands; ++i) {
        // A band at or above the output component count has no slot: its reads go uncached.
        if (pWindow->pBandList[i] < m_vSlots.size())
            m_vSlots[pWindow->pBandList[i]] = static_cast<uint16_t>(i);
    }
    // The loop runs only when a link has set the top-left tile number: with m_nTileNrTL at -1
    // nothing is allocated. Tiles between the two corners that are outside the window's columns,
    // or not visible, keep empty entries.
    for (int32_t t = context.m_nTileNrTL; t >= 0 && t <= context.m_nTileNrBR; ++t) {
        if (static_cast<size_t>(t) >= m_vTiles.size() || !context.m_vTiles[static_cast<size_t>(t)].bVisible)
            continue;
        m_vTiles[static_cast<size_t>(t)].vCached.assign(bands, 0);
        m_vTiles[static_cast<size_t>(t)].vBlocks.resize(bands);
    }
}

CResampler::CTileCacheManager::~CTileCacheManager() = default;

// An output position at or past the output count also gets kNoSlot, so the lookup never indexes
// outside m_vSlots.
uint16_t CResampler::CTileCacheManager::GetSlot(uint16_t nComponent) const
{
    return nComponent < m_vSlots.size() ? m_vSlots[nComponent] : kNoSlot;
}

bool CResampler::CTileCacheManager::ReadFromCache(uint32_t nTile, SDK::CBuffer2D& destination, uint16_t nComponent)
{
    const uint16_t slot = GetSlot(nComponent);
    // A hit needs three things: a slot, a tile entry that was given slots, and that slot's flag
    // set by an earlier ReadAndCache. Any miss returns false and leaves dst untouched.
    if (slot == kNoSlot || nTile >= m_vTiles.size() || slot >= m_vTiles[nTile].vCached.size() ||
        !m_vTiles[nTile].vCached[slot])
        return false;
    // A failed copy is logged and reported as false, the same result as a miss.
    if (!detail::CopyOverlap(m_vTiles[nTile].vBlocks[slot], destination)) {
        QRXLogNarrow(QRXLogCategoryCodec, 10000,
                     "CResampler::CTileCacheManager:: Failed to read from cached overview at tile %d, comp %d",
                     static_cast<int32_t>(nTile), int32_t{nComponent});
        return false;
    }
    return true;
}

bool CResampler::CTileCacheManager::ReadAndCache(uint64_t nKey, uint32_t nTile, SDK::CNode2D& tileNode,
                                                 uint16_t nComponent, SDK::CBuffer2D& destination)
{
    const uint16_t slot = GetSlot(nComponent);
    const QRXViewWindowInfo* pWindow = m_Context.m_pWindow;
    // A position without a slot, a tile the cache does not cover, or a missing window or record is
    // read straight from the node into dst and is not cached.
    if (slot == kNoSlot || nTile >= m_vTiles.size() || slot >= m_vTiles[nTile].vCached.size() || !pWindow ||
        nTile >= m_Context.m_vTiles.size() || nComponent >= m_Context.m_vTiles[nTile].vComponents.size())
        return tileNode.Read(nKey, &destination, nComponent);
    // The level factor, kept at 1 or more, scales the window's rows to the level. Both ends are
    // relative to the node's top row. Example: nTLY 100, nBRY 300, factor 4, node rows 0 to 64
    // with a bilinear view. top = max(25 - 1, 0) - 0 = 24 and bottom = min(75 + 1, 64 + 1) - 0 =
    // 65.
    const uint32_t factor =
        static_cast<uint32_t>(std::max(1, m_Context.m_vTiles[nTile].vComponents[nComponent].nFactor));
    // The view's rows inside the tile at the level, one more above, and one below for a bilinear view.
    const int64_t top = std::max<int64_t>(int64_t{pWindow->nTLY / factor} - 1, tileNode.m_nY0) - tileNode.m_nY0;
    const int64_t bottom =
        std::min<int64_t>(int64_t{pWindow->nBRY / factor} + 1, int64_t{tileNode.m_nY1} + (m_bBilinear ? 1 : 0)) -
        tileNode.m_nY0;
    SDK::CBuffer2D& block = m_vTiles[nTile].vBlocks[slot];
    // The block spans dst's columns and the computed rows, in dst's cell type. An empty row span
    // or a failed allocation fails the read, and nothing is cached.
    if (bottom <= top ||
        !block.Alloc(destination.m_nX0, static_cast<int32_t>(top), destination.m_nX1, static_cast<int32_t>(bottom),
                     destination.GetCellType(), 0)) {
        QRXLogNarrow(QRXLogCategoryCodec, 40000,
                     "CResampler::ReadInternalMT:: Failed to allocate memory for cached overview at tile %d, comp %d",
                     static_cast<int32_t>(nTile), int32_t{nComponent});
        return false;
    }
    // A failed node read returns before the flag is set, so the slot stays empty and a later read
    // tries again.
    if (!tileNode.Read(nKey, &block, nComponent))
        return false;
    QRXLogNarrow(QRXLogCategoryCodec, 10000, "CResampler::ReadInternalMT:: Cached an overview (%dx%d) at tile %d, comp %d",
                 static_cast<int32_t>(block.GetWidth()), static_cast<int32_t>(block.GetHeight()),
                 static_cast<int32_t>(nTile), int32_t{nComponent});
    // The flag is set before the copy, so a block whose copy fails stays cached for the next read.
    m_vTiles[nTile].vCached[slot] = 1;
    if (!detail::CopyOverlap(block, destination)) {
        QRXLogNarrow(QRXLogCategoryCodec, 40000,
                     "CResampler::ReadInternalMT:: Failed to copy data from the cached overview at tile %d, comp %d",
                     static_cast<int32_t>(nTile), int32_t{nComponent});
        return false;
    }
    return true;
}

// Frees the tile's blocks and zeroes every flag, so later ReadFromCache calls on the tile miss.
void CResampler::CTileCacheManager::ClearTile(uint32_t nTile)
{
    if (nTile >= m_vTiles.size())
        return;
    m_vTiles[nTile].vBlocks.clear();
    std::fill(m_vTiles[nTile].vCached.begin(), m_vTiles[nTile].vCached.end(), 0);
}

// ---- Jobs ----------------------------------------------------------------------------------------

CResampler::CJob::CJob(uint64_t nKey, SDK::CNode2D* pTileNode, SDK::CBuffer2D* pDestination, uint16_t nComponent,
                       CTilePartHeader* pTile)
    : m_nKey(nKey), m_pTileNode(pTileNode), m_pDestination(pDestination), m_nComponent(nComponent), m_pTile(pTile)
{
}

CResampler::CJob::~CJob()
{
    // A job that never ran still owns its destination object and its read reference.
    delete m_pDestination;
    // Execute nulls both pointers once it has run, so this releases them only for a job that never
    // ran.
    if (m_pTile)
        m_pTile->UnRefRead();
}

bool CResampler::CJob::Execute()
{
    // The read runs only when the job has both a destination object and a tile node. The object is
    // deleted and the read reference given back whatever the read returned.
    const bool bResult = m_pDestination && m_pTileNode && ReadTile();
    delete m_pDestination;
    m_pDestination = nullptr;
    if (m_pTile) {
        m_pTile->UnRefRead();
        m_pTile = nullptr;
    }
    return bResult;
}

// Reads the tile's part of the row straight into the wrapped cells, with no cache.
bool CResampler::CReadJob::ReadTile()
{
    return m_pTileNode->Read(m_nKey, m_pDestination, m_nComponent);
}

CResampler::CReadJobCached::CReadJobCached(uint64_t nKey, SDK::CNode2D* pTileNode, SDK::CBuffer2D* pDestination,
                                           uint16_t nComponent, CTilePartHeader* pTile, CTileCacheManager* pCache,
                                           uint32_t nTile)
    : CJob(nKey, pTileNode, pDestination, nComponent, pTile), m_pCache(pCache), m_nTile(nTile)
{
}

// Every read of this job goes through the cache manager; without one the job reports failure.
bool CResampler::CReadJobCached::ReadTile()
{
    return m_pCache && m_pCache->ReadAndCache(m_nKey, m_nTile, *m_pTileNode, m_nComponent, *m_pDestination);
}

}  // namespace QRX::JPC
