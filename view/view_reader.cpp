/*
 * Implements the parts shared by every reader of a view: it keeps the owning view and a concurrent
 * queue of block numbers. Streaming threads call QueueBlockId, which pushes a number and sets the
 * owner's event. The worker's RefreshStep then drains the queue under the public lock and calls
 * ProcessReceivedPackets. For a progressive view it refreshes again when the window or the
 * available-block count has changed, and it applies the newest pending set view. Derived SetView
 * implementations use StoreWindowRecord to write the owner's window record, and use the display
 * helpers to turn a display read into 8-bit cells.
 */
#include "view/view_reader.h"

#include <algorithm>
#include <new>

#include "runtime/memory.h"
#include "runtime/system_utilities.h"
#include "scaling/min_max_transform.h"

namespace QRX {

// The block queue is created here and owned by the reader; the destructor deletes it.
CView::CReaderBase::CReaderBase(CView* pOwner) : m_pOwner(pOwner), m_pBlockQueue(new CBlockIdQueue()) {}

CView::CReaderBase::~CReaderBase()
{
    m_pOwner = nullptr;
    delete m_pBlockQueue;
    m_pBlockQueue = nullptr;
}

void CView::CReaderBase::ApplyParameters(const std::vector<CView::ParameterValuePairBase*>&) {}

SDK::CFileBase* CView::CReaderBase::GetFile()
{
    return m_pOwner ? m_pOwner->GetFile() : nullptr;
}

CView* CView::CReaderBase::GetView()
{
    return m_pOwner;
}

bool CView::CReaderBase::BlockReceived(uint32_t)
{
    return true;
}

bool CView::CReaderBase::QueueBlockId(uint32_t nBlock)
{
    try {
        m_pBlockQueue->push(nBlock);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Setting the owner's event wakes the worker that runs RefreshStep.
    if (m_pOwner)
        m_pOwner->GetEvent().Set();
    return true;
}

void CView::CReaderBase::SetReaderParameter(int32_t, uint32_t) {}

bool CView::CReaderBase::TakeDisplayRequest(SDK::CellType eCellType, SDK::CellType& eRequestType)
{
    // Any other request type is left untouched.
    if (eRequestType != kDisplayRequest)
        return false;
    // The request is rewritten even when the caller's cells are not 8-bit. For example,
    // kDisplayRequest with CELL_UINT16 cells becomes CELL_UINT8 and returns false.
    eRequestType = SDK::CELL_UINT8;
    return eCellType == SDK::CELL_UINT8;
}

bool CView::CReaderBase::StretchesForDisplay(uint32_t nBand, bool bOpacity) const
{
    const auto& bands = m_pOwner->GetBandInfo();
    // An out-of-range band gives false instead of indexing past the band list.
    if (nBand >= bands.size())
        return false;
    const uint8_t nBits = bands[nBand].nBits;
    // Signed bands of 8 bits and more already span their own range in the default transform; below
    // 8 bits their cells are 8-bit, whose default spans -128 .. 127 instead.
    const uint8_t nDeepest = bands[nBand].bSigned != 0 ? 7 : 16;
    // Example: an unsigned 12-bit band gives true, unless user transforms are set and the band is
    // not the opacity. A signed 8-bit band fails because its limit is 7. A 0-bit band always
    // fails.
    return nBits >= 1 && nBits <= nDeepest && nBits != 8 &&
           (bOpacity || !m_pOwner->GetTransformer().HasUserTransforms());
}

bool CView::CReaderBase::StretchForDisplay(uint32_t nBand, const SDK::CBuffer2D& line, void* pCells,
                                           uint32_t nStep) const
{
    // nBand is indexed without a bound check here, so it must be below the view's band count.
    const BandInfo& band = m_pOwner->GetBandInfo()[nBand];
    const uint8_t nBits = band.nBits;
    const bool bSigned = band.bSigned != 0;
    // Example: unsigned 12 bits gives 0 .. 4095; signed 4 bits gives -8 .. -8 + 16 - 1 = 7.
    const int32_t nLowest = bSigned ? -(int32_t{1} << (nBits - 1)) : 0;
    const int32_t nHighest = nLowest + (int32_t{1} << nBits) - 1;
    // Read as 16-bit values, the range holds every depth the stretch takes; the line's cells may differ.
    API::CMinMaxTransform range = bSigned ? API::CMinMaxTransform(int16_t(nLowest), int16_t(nHighest))
                                          : API::CMinMaxTransform(uint16_t{0}, uint16_t(nHighest));
    SDK::CBuffer2D cells;
    // The caller's cells are taken as a single row of 8-bit cells, as wide as the line.
    if (!cells.Attach(uint32_t(line.GetWidth()), 1, SDK::CELL_UINT8, pCells, 0, SDK::CBuffer2D::kAlignedStride))
        return false;
    const SDK::CellType eRangeType = bSigned ? SDK::CELL_INT16 : SDK::CELL_UINT16;
    return range.Transform(eRangeType, 1, line, SDK::CELL_UINT8, int32_t(nStep), cells) == QRX_ERROR_NONE;
}

bool CView::CReaderBase::GetDither()
{
    return false;
}

void CView::CReaderBase::RefreshStep()
{
    CView* pView = m_pOwner;
    // Views open for writing, closed views and views without window info drain nothing.
    if (pView == nullptr || pView->m_bOpenForWriting || !pView->IsOpen() || pView->GetViewWindowInfo() == nullptr)
        return;
    {
        CPublicLockHold hold(*pView);
        uint32_t nBlock = 0;
        while (m_pBlockQueue->try_pop(nBlock))
            (void)BlockReceived(nBlock);
        ProcessReceivedPackets();
    }
    // Non-progressive views stop here, so this step applies pending set views only for progressive
    // views.
    if (!pView->m_bProgressive)
        return;
    {
        CPublicLockHold hold(*pView);
        const QRXViewWindowInfo& w = pView->m_WindowInfo;
        const QRXViewWindowInfo& c = m_WindowCopy;
        const bool bWindowChanged = w.nTLX != c.nTLX || w.nTLY != c.nTLY || w.nBRX != c.nBRX || w.nBRY != c.nBRY ||
                                    w.nWidth != c.nWidth || w.nHeight != c.nHeight;
        // After a refresh, the count and window copy are updated, so the next step refreshes only
        // on a new change.
        if (pView->m_bViewSet &&
            (bWindowChanged || int64_t(w.nBlocksAvailable) != int64_t(pView->m_nBlocksAtLastRefresh))) {
            (void)pView->RefreshFromTheTop();
            pView->m_nBlocksAtLastRefresh = static_cast<int32_t>(w.nBlocksAvailable);
            m_WindowCopy = w;
            pView->QueueRefresh();
        }
    }
    PendingSetView pending;
    {
        CMutexLock lock(pView->m_PendingLock);
        if (pView->m_nPendingCount <= 0)
            return;
        // The pending band list moves here and the member is reset under the lock. Several queued
        // requests collapse into the newest one, which is applied with bAlreadyQueued true and
        // then freed.
        pending = pView->m_PendingSetView;
        pView->m_PendingSetView = PendingSetView();
        pView->m_nPendingCount = 0;
    }
    (void)pView->SetViewInternal(pending.nBands, pending.pBandList, pending.nTLX, pending.nTLY, pending.nBRX,
                                 pending.nBRY, pending.nWidth, pending.nHeight, pending.dWorldTLX, pending.dWorldTLY,
                                 pending.dWorldBRX, pending.dWorldBRY, true);
    QRXMemFree(pending.pBandList);
}

bool CView::CReaderBase::StoreWindowRecord(uint32_t nBands, const uint32_t* pBandList, uint32_t nTLX, uint32_t nTLY,
                                           uint32_t nBRX, uint32_t nBRY, uint32_t nWidth, uint32_t nHeight,
                                           double dWorldTLX, double dWorldTLY, double dWorldBRX, double dWorldBRY)
{
    if (m_pOwner == nullptr)
        return false;
    QRXViewWindowInfo& w = m_pOwner->m_WindowInfo;
    // The old list is freed first. If the allocation fails, the record is left with no band list
    // and a band count of 0.
    QRXMemFree(w.pBandList);
    w.pBandList = nullptr;
    w.nBands = 0;
    // The 64-bit product catches overflow: 0x40000000 bands need 4 GiB, which exceeds UINT32_MAX,
    // so the call returns false.
    const uint64_t nBytes = uint64_t(nBands) * sizeof(uint32_t);
    if (nBands > 0 && pBandList) {
        w.pBandList = nBytes <= UINT32_MAX ? static_cast<uint32_t*>(QRXMemAlloc(uint32_t(nBytes), false)) : nullptr;
        if (w.pBandList == nullptr)
            return false;
        std::copy(pBandList, pBandList + nBands, w.pBandList);
        w.nBands = nBands;
    }
    w.nTLX = nTLX;
    w.nTLY = nTLY;
    w.nBRX = nBRX;
    w.nBRY = nBRY;
    w.nWidth = nWidth;
    w.nHeight = nHeight;
    w.nBlocksInView = w.nBlocksAvailable = w.nBlocksAvailableAtSetView = 0;
    w.fWorldTLX = dWorldTLX;
    w.fWorldTLY = dWorldTLY;
    w.fWorldBRX = dWorldBRX;
    w.fWorldBRY = dWorldBRY;
    // Setting the refresh time one interval in the past makes the next refresh due at once.
    m_pOwner->m_nRefreshTime = static_cast<uint64_t>(QRXGetTimeStampMs()) - m_pOwner->m_nRefreshInterval;
    return true;
}

}  // namespace QRX
