// Reading a region of the view's level through the tile nodes, one tile row at a time: the tiles of
// a row in sequence, or as jobs on the tile-row pool for the first line read in a new row.

#include <algorithm>
#include <atomic>
#include <cstring>

#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "jpc/pipeline/resampler.h"
#include "runtime/log.h"
#include "runtime/system_utilities.h"

namespace QRX::JPC {

namespace {

// Set until the first row job of the process has been queued: that one waits 5 ms so that the pool's
// workers are up before the row goes on.
std::atomic<bool> g_bFirstTileJob{true};

// Zeroes the cells of every destination row from column nFrom (counted from the left edge) on.
void ZeroRowEnds(SDK::CBuffer2D& destination, int64_t nFrom)
{
    const int64_t width = destination.GetWidth();
    if (!destination.GetData() || nFrom >= width)
        return;
    const size_t cell = static_cast<size_t>(QRXCellSize(destination.GetCellType()));
    // Rows sit a stride apart, so each is cleared on its own. With width 10 and nFrom 4, six cells
    // per row are zeroed from column m_nX0 + 4. An nFrom at or past the width leaves the buffer
    // untouched.
    for (int64_t y = destination.m_nY0; y < destination.m_nY1; ++y)
        std::memset(destination.CellAt(destination.m_nX0 + nFrom, y), 0, static_cast<size_t>(width - nFrom) * cell);
}

// Gives nValue when it lies in [0, nCount); otherwise it logs pMessage with the bad value and
// gives nFallback. It checks tile row numbers as well as column numbers.
int32_t ValidColumn(int32_t nValue, int32_t nCount, int32_t nFallback, const char* pMessage)
{
    if (nValue >= 0 && nValue < nCount)
        return nValue;
    QRXLogNarrow(QRXLogCategoryCodec, 30000, pMessage, nValue);
    return nFallback;
}

// A buffer over the caller's cells from column nFilled on, in the tile node's own coordinates.
SDK::CBuffer2D* WrapColumns(const SDK::CBuffer2D& destination, int64_t nFilled, int64_t nX, int64_t nY,
                            int64_t nWidth)
{
    // Allocated on the heap because the parallel path hands it to a read job and does not delete
    // it; the sequential path deletes it after the read.
    auto* pBuffer = new SDK::CBuffer2D();
    // The origin (nX, nY) is the position inside the tile node, so the node reads with its own
    // indices. The cells are the caller's, from column nFilled of its first row with its stride,
    // so the node writes straight into the caller's memory over the destination's whole height.
    const bool bAttached =
        pBuffer->Attach(static_cast<int32_t>(nX), static_cast<int32_t>(nY), static_cast<uint32_t>(nWidth),
                        static_cast<uint32_t>(destination.GetHeight()), destination.GetCellType(),
                        destination.CellAt(destination.m_nX0 + nFilled, destination.m_nY0), destination.GetHeapId(),
                        destination.GetStride());
    // A failed attach frees the wrapper and yields null, which ReadTileRow handles like a missing
    // tile.
    if (!bAttached) {
        delete pBuffer;
        return nullptr;
    }
    return pBuffer;
}

}  // namespace

namespace detail {

void ResetFirstTileJobPause()
{
    // Re-arms the one-time pause, so the next row job to be queued sleeps 5 ms again.
    g_bFirstTileJob.store(true, std::memory_order_relaxed);
}

bool SetPipelinePoolThreads(uint32_t nCount)
{
    struct SPool {
        CThreadPool* pPool;
        uint32_t nStartUpSize;
    };
    // A count of 0 restores each pool's start-up size (4, 8 and 4 threads); any other count goes
    // to every pool.
    const SPool pools[] = {{GetTileThreadPool(), 4}, {CComponent::GetThreadPool(), 8}, {CResolution::GetThreadPool(), 4}};
    bool bAll = true;
    for (const SPool& pool : pools) {
        // Absent pools are skipped and do not make the result false. The call comes before &&
        // bAll, so a failing pool does not stop the later pools from being set.
        if (pool.pPool)
            bAll = pool.pPool->SetThreadCount(nCount == 0 ? pool.nStartUpSize : nCount) && bAll;
    }
    return bAll;
}

}  // namespace detail

void CResampler::TakeTileRow(int32_t nRow)
{
    // Counts one more holder of tile row nRow in the code stream's per-row counters; rows outside
    // the list are ignored.
    if (m_pJPC && nRow >= 0 && static_cast<size_t>(nRow) < m_pJPC->m_vTileRowList.size())
        m_pJPC->m_vTileRowList[static_cast<size_t>(nRow)].fetch_add(1, std::memory_order_relaxed);
}

void CResampler::ReleaseTileRow(int32_t nRow)
{
    if (!m_pJPC || nRow < 0 || static_cast<size_t>(nRow) >= m_pJPC->m_vTileRowList.size())
        return;
    std::atomic<int32_t>& counter = m_pJPC->m_vTileRowList[static_cast<size_t>(nRow)];
    int32_t value = counter.load(std::memory_order_relaxed);
    // Decrements only while the count is positive, so it never goes below zero. A failed
    // compare_exchange_weak, spurious or not, reloads value and retries.
    while (value > 0 && !counter.compare_exchange_weak(value, value - 1, std::memory_order_relaxed)) {
    }
    // A count already at zero means a release with no take left to match, and this is only logged.
    if (value <= 0)
        QRXLogNarrow(QRXLogCategoryCodec, 30000,
                     "ReadInternalMT: m_vTileRowList[%d] no longer has reference, but try to de-reference %d", nRow, 0);
}

bool CResampler::ReadInternal(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t nComponent)
{
    if (!m_pJPC) {
        QRXLogNarrow(QRXLogCategoryCodec, 30000, "ReadInternal: m_pJPC == NULL");
        return false;
    }
    return ReadInternalMT(nKey, pDestination, nComponent);
}

// Scans every tile in order and returns the first record of the component that has a tile node.
// Its nOriginX/nOriginY shift node coordinates to the level's, and nEndX/nEndY mark where the
// samples end. Returns null when no tile holds the component.
const CResampler::SComponentRecord* CResampler::OriginRecord(const Context& context, uint16_t nComponent)
{
    // Tiles without a sample (a sub-sampled component's first row or last column) have no node.
    for (const STileRecord& record : context.m_vTiles) {
        if (nComponent < record.vComponents.size() && record.vComponents[nComponent].pTileNode)
            return &record.vComponents[nComponent];
    }
    return nullptr;
}

bool CResampler::ReadInternalMT(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t nComponent)
{
    if (!m_pJPC) {
        QRXLogNarrow(QRXLogCategoryCodec, 30000, "ReadInternalMT: m_pJPC == NULL");
        return false;
    }
    auto* pContext = static_cast<Context*>(GetContext(nKey, true));
    if (!pContext || !pDestination)
        return false;
    Context& context = *pContext;
    // With a single tile, a cached copy of tile 0 ends the read. Otherwise row 0 becomes the
    // current tile row, taken before the previous row is released.
    if (context.m_vTiles.size() == 1) {
        if (m_pCacheManager && m_pCacheManager->ReadFromCache(0, *pDestination, nComponent))
            return true;
        if (context.m_nCurrentTileRow != 0) {
            QRXLogNarrow(QRXLogCategoryCodec, 10000, "ReadInternalMT: current tile-row nr %d, previous %d", 0,
                         context.m_nCurrentTileRow);
            TakeTileRow(0);
            ReleaseTileRow(context.m_nCurrentTileRow);
            context.m_nCurrentTileRow = 0;
        }
    }
    const SComponentRecord* pOrigin = OriginRecord(context, nComponent);
    // The last sample sits at nEnd - nOrigin - 1 in level coordinates, and m_nX1/m_nY1 are
    // exclusive. Only a destination reaching beyond that sample goes the edge-repeating way.
    if (pOrigin != nullptr && (pDestination->m_nX1 > pOrigin->nEndX - pOrigin->nOriginX ||
                               pDestination->m_nY1 > pOrigin->nEndY - pOrigin->nOriginY))
        return ReadPastLastSample(nKey, context, *pOrigin, *pDestination, nComponent);
    return ReadSamples(nKey, context, *pDestination, nComponent);
}

bool CResampler::ReadSamples(uint64_t nKey, Context& context, SDK::CBuffer2D& destination, uint16_t nComponent)
{
    // Several tiles are read row by row. A single tile reads from its one node, through the cache
    // manager when there is one, keyed as tile 0.
    if (context.m_vTiles.size() != 1)
        return ReadTileRows(nKey, context, destination, nComponent);
    SDK::CNode2D* pNode = nComponent < context.m_vTiles[0].vComponents.size()
                              ? context.m_vTiles[0].vComponents[nComponent].pTileNode
                              : nullptr;
    if (!pNode)
        return false;
    return m_pCacheManager ? m_pCacheManager->ReadAndCache(nKey, 0, *pNode, nComponent, destination)
                           : pNode->Read(nKey, &destination, nComponent);
}

bool CResampler::ReadTileRows(uint64_t nKey, Context& context, SDK::CBuffer2D& destination, uint16_t nComponent)
{
    // ReadTileRow lowers remaining by each tile width it covers and raises filled by the same
    // amount.
    int64_t remaining = destination.GetWidth();
    int64_t filled = 0;
    bool bResult = false;
    // With no tiles, or no node for the component, the walk is skipped and the whole width is
    // zeroed below.
    if (GetNumXTiles(0) && GetNumYTiles(0) && OriginRecord(context, nComponent) != nullptr)
        bResult = ReadTileRow(nKey, context, destination, nComponent, remaining, filled);
    // Only a walk that covers the full width keeps its own result. A row that ends early, short of
    // tiles or stopped by a failing tile, has the rest zeroed and reports success.
    if (remaining <= 0)
        return bResult;
    ZeroRowEnds(destination, filled);
    return true;
}

bool CResampler::ReadPastLastSample(uint64_t nKey, Context& context, const SComponentRecord& origin,
                                    SDK::CBuffer2D& destination, uint16_t nComponent)
{
    // A sub-sampled component's samples can end short of the image's edge (its last tile column may
    // hold none); the view shows every cell of the image, those past the end as the last sample.
    const int64_t right = origin.nEndX - origin.nOriginX, bottom = origin.nEndY - origin.nOriginY;
    if (right <= 0 || bottom <= 0 || !destination.GetData())
        return ReadSamples(nKey, context, destination, nComponent);
    // The sample buffer keeps at least one column and one row even when the destination starts
    // past the end. With right = 5 and destination columns 3 to 7, the samples cover 3 and 4, and
    // columns 5, 6 and 7 repeat column 4.
    const int64_t x0 = std::min<int64_t>(destination.m_nX0, right - 1), x1 = std::min<int64_t>(destination.m_nX1, right);
    const int64_t y0 = std::min<int64_t>(destination.m_nY0, bottom - 1), y1 = std::min<int64_t>(destination.m_nY1, bottom);
    SDK::CBuffer2D samples;
    if (!samples.Alloc(static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1),
                       static_cast<int32_t>(y1), destination.GetCellType(), 0) ||
        !ReadSamples(nKey, context, samples, nComponent))
        return false;
    const size_t cell = static_cast<size_t>(QRXCellSize(destination.GetCellType()));
    for (int64_t y = destination.m_nY0; y < destination.m_nY1; ++y) {
        // Rows past the last read row repeat it, just as columns do through min(x, x1 - 1).
        const int64_t sy = std::min(y, y1 - 1);
        for (int64_t x = destination.m_nX0; x < destination.m_nX1; ++x)
            std::memcpy(destination.CellAt(x, y), samples.CellAt(std::min(x, x1 - 1), sy), cell);
    }
    return true;
}

bool CResampler::ReadTileRow(uint64_t nKey, Context& context, SDK::CBuffer2D& destination, uint16_t nComponent,
                             int64_t& nRemaining, int64_t& nFilled)
{
    const int32_t across = static_cast<int32_t>(GetNumXTiles(0));
    const int32_t down = static_cast<int32_t>(GetNumYTiles(0));
    const auto node = [&](int32_t t) -> SDK::CNode2D* {
        if (t < 0 || static_cast<size_t>(t) >= context.m_vTiles.size())
            return nullptr;
        const STileRecord& record = context.m_vTiles[static_cast<size_t>(t)];
        return nComponent < record.vComponents.size() ? record.vComponents[nComponent].pTileNode : nullptr;
    };
    const SComponentRecord* pOrigin = OriginRecord(context, nComponent);
    if (pOrigin == nullptr)
        return false;
    const int64_t originX = pOrigin->nOriginX, originY = pOrigin->nOriginY;
    int64_t x = destination.m_nX0;
    const int64_t y = destination.m_nY0;

    // A stored first column or row outside the grid falls back to 0, so the search starts at the
    // grid's start.
    const int32_t firstColumn = ValidColumn(context.m_nFirstColumn, across, 0,
                                            "ReadInternalMT: The first visible tile number on X is wrong = %d");
    const int32_t firstRow = ValidColumn(context.m_nFirstRow, down, 0,
                                         "ReadInternalMT: The first visible tile number on Y is wrong = %d");
    int32_t row = -1, column = -1;
    // Finds the tile holding the destination's first cell (x, y), with tile bounds shifted to
    // level coordinates by the origin. In the row that holds y, a tile starting right of x ends
    // that row's search; in other rows, a tile starting past x does the same. The outer loop stops
    // at the first hit.
    for (int32_t r = firstRow; r < down && row < 0; ++r) {
        for (int32_t c = firstColumn; c < across && nRemaining != 0; ++c) {
            const SDK::CNode2D* pNode = node(r * across + c);
            if (!pNode)
                continue;
            const int64_t x0 = pNode->m_nX0 - originX, x1 = pNode->m_nX1 - originX;
            const int64_t y0 = pNode->m_nY0 - originY, y1 = pNode->m_nY1 - originY;
            if (y >= y0 && y < y1) {
                if (x < x0)
                    break;
                if (x < x1) {
                    row = r;
                    column = c;
                    break;
                }
            } else if (x0 > x) {
                break;
            }
        }
    }
    // No tile covers the first cell, so nothing is read and ReadTileRows zeroes the whole width.
    if (row < 0)
        return false;
    QRXLogNarrow(QRXLogCategoryCodec, 10000, "Found the first in-range tile at row = %d and col = %d", row, column);
    const int32_t lastColumn = ValidColumn(context.m_nLastColumn, across, across - 1,
                                           "ReadInternalMT: The last visible tile number on X is wrong = %d");
    const int32_t firstIndex = row * across + column;
    // The walk stays in the found tile row. A bad last column falls back to the row's last tile,
    // and the index never passes the row's end.
    const int32_t lastIndex = std::min(row * across + lastColumn, (row + 1) * across - 1);
    bool bNewRow = false;
    // Moving to another tile row takes the new row and releases the old one unless none was held
    // (-1). It also marks this read as the row's first, which is the only read that may run in
    // parallel.
    if (context.m_nCurrentTileRow == row) {
        QRXLogNarrow(QRXLogCategoryCodec, 10000, "ReadInternalMT: No need to read TP info for the tiles %d ~ %d",
                     firstIndex, lastIndex);
    } else {
        QRXLogNarrow(QRXLogCategoryCodec, 10000, "ReadInternalMT: current tile-row nr %d, previous %d for the tiles %d ~ %d",
                     row, context.m_nCurrentTileRow, firstIndex, lastIndex);
        TakeTileRow(row);
        if (context.m_nCurrentTileRow != -1)
            ReleaseTileRow(context.m_nCurrentTileRow);
        context.m_nCurrentTileRow = row;
        bNewRow = true;
    }
    const int32_t threshold = m_pJPC->m_nTileThreadCount;
    const uint16_t visibleAcross = static_cast<uint16_t>(lastColumn - firstColumn + 1);
    CThreadPool* pPool = GetTileThreadPool();
    // A parallel read also needs at least m_nTileThreadCount tile columns both in the grid and in
    // view. With a threshold of 4, a grid 6 across that shows 3 columns reads in sequence.
    const bool bParallel = bNewRow && pPool && across >= threshold && visibleAcross >= threshold;

    CThreadPool::CWaitableJobs jobs;
    bool bResult = false;
    bool bHandled = false;
    int64_t failedAt = -1;  // the first column of a queued job that failed
    struct SQueued {
        CThreadPool::CWaitableJob* pJob;
        const SDK::CNode2D* pNode;
        int64_t nColumn;
    };
    std::vector<SQueued> queued;
    // Tiles are taken left to right until the width is covered or the row ends. A missing node
    // ends the walk, and a tile that does not cover x is skipped.
    for (int32_t t = firstIndex; nRemaining != 0 && t - row * across < across; ++t) {
        SDK::CNode2D* pNode = node(t);
        if (!pNode)
            break;
        const int64_t x0 = pNode->m_nX0 - originX, x1 = pNode->m_nX1 - originX;
        if (x < x0 || x >= x1)
            continue;
        // The part of this tile from x to its right edge, capped by what is left: x = 100, a tile
        // end of 128 and 50 remaining give w = 28.
        const int64_t w = std::min(nRemaining, x1 - x);
        SDK::CBuffer2D* pColumns = WrapColumns(destination, nFilled, x - x0, y - (pNode->m_nY0 - originY), w);
        CTilePartHeader* pTile = pColumns ? m_pJPC->GetTile(t, false, false) : nullptr;
        // Without a wrapper or a tile header, the walk stops with the node's error and a false
        // result.
        if (!pTile) {
            delete pColumns;
            CError::operator=(static_cast<const CError&>(*pNode));
            bResult = false;
            break;
        }
        // The tile is held while it is read. The sequential path drops the hold below; a queued
        // job receives pTile, and the hold is not dropped here.
        pTile->RefRead();
        bHandled = true;
        // A cache hit fills the columns and then goes on like a sequential read.
        if (m_pCacheManager && m_pCacheManager->ReadFromCache(static_cast<uint32_t>(t), *pColumns, nComponent)) {
            bResult = true;
        } else if (bParallel) {
            CThreadPool::CWaitableJob* pJob =
                m_pCacheManager ? static_cast<CThreadPool::CWaitableJob*>(
                                      new CReadJobCached(nKey, pNode, pColumns, nComponent, pTile,
                                                         m_pCacheManager.get(), static_cast<uint32_t>(t)))
                                : new CReadJob(nKey, pNode, pColumns, nComponent, pTile);
            queued.push_back({pJob, pNode, nFilled});
            if (!pPool->AddJob(pJob)) {
                // Refused by the pool: the job runs here, on the reading thread.
                pJob->Run();
            }
            jobs.Add(pJob);
            // Only the first caller in the process sees true, so only that job pauses.
            if (g_bFirstTileJob.exchange(false, std::memory_order_relaxed))
                QRXSleep(5);
            // The row advances without waiting for the job, so the next tiles are queued behind
            // it.
            nFilled += w;
            nRemaining -= w;
            x += w;
            bResult = true;
            continue;
        } else {
            bResult = m_pCacheManager
                          ? m_pCacheManager->ReadAndCache(nKey, static_cast<uint32_t>(t), *pNode, nComponent, *pColumns)
                          : pNode->Read(nKey, pColumns, nComponent);
        }
        pTile->UnRefRead();
        delete pColumns;
        // A failing tile stops the walk with its node's error, and ReadTileRows zeroes the columns
        // left over.
        if (!bResult) {
            CError::operator=(static_cast<const CError&>(*pNode));
            break;
        }
        nFilled += w;
        nRemaining -= w;
        x += w;
    }
    if (!queued.empty()) {
        // A failed job ends the row at its tile, as the sequential path does.
        for (const SQueued& entry : queued) {
            // Jobs are waited on in queue order, which is left to right. So failedAt is the start
            // column of the leftmost failure, and the error copied is that tile node's.
            if (!entry.pJob->Wait() && failedAt < 0) {
                failedAt = entry.nColumn;
                CError::operator=(static_cast<const CError&>(*entry.pNode));
            }
        }
        (void)jobs.WaitAll();
        // From the failing tile on, the row is zeroed even where later jobs succeeded. Setting
        // remaining to 0 makes ReadTileRows keep this true result as it stands.
        if (failedAt >= 0) {
            ZeroRowEnds(destination, failedAt);
            nRemaining = 0;
            return true;
        }
    }
    // False when no tile was handled, for example when the walk's first tile has no node, or when
    // the last read failed.
    return bHandled && bResult;
}

}  // namespace QRX::JPC
