/*
 * Sets the window a view reads. The three public SetView overloads (dataset plus world, dataset
 * only, world only) all lead to SetViewInternal. SetViewInternal validates the request, waits
 * while the file caches exceed their limit, and then takes one of two paths. A progressive or
 * refreshing non-auxiliary view queues the request in SetViewAsync. Otherwise, under the public
 * lock, it derives the dataset window from any world window and hands the result to the reader.
 * RefreshStep later replays a queued request with bAlreadyQueued set. The file also copies the
 * window record into the view's public fields and sets up the strip and opacity subviews, which
 * inherit this view's settings.
 */
#include <algorithm>
#include <cmath>
#include <new>

#include "runtime/global_info.h"
#include "runtime/io_stream.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/system_utilities.h"
#include "runtime/thread_error.h"
#include "view/file_factory.h"
#include "view/format_registry.h"
#include "view/view.h"
#include "view/view_math.h"
#include "view/view_reader.h"

namespace QRX {

namespace {

constexpr uint32_t kDefaultStripHeight = 64;
constexpr uint32_t kMemoryWaitMs = 50;
constexpr double kMemoryWaitFactor = 1.2;

// All four corners must be non-zero, so a world window with any corner exactly at 0.0 counts as
// not given and the dataset window is used.
bool WorldWindowGiven(double dTLX, double dTLY, double dBRX, double dBRY)
{
    // A NaN counts as non-zero.
    return dTLX != 0.0 && dTLY != 0.0 && dBRX != 0.0 && dBRY != 0.0;
}

// The failed error's full text into the thread's record through a narrow format.
void SetThreadErrorFromFullText(const CError& error, const char* pFormat)
{
    CWideText full = error.GetFullMessage();
    (void)QRXSetThreadError(error.GetCode(), pFormat, full.ToUtf8());
}

SDK::CFileBase::CFileFactory* Factory()
{
    return SDK::CFileBase::CFileFactoryHelper::Instance().GetFactory();
}

// A world coordinate to a dataset cell: trunc((world - origin) / cell size - 0.5).
uint32_t WorldToCell(double dWorld, double dOrigin, double dCellSize)
{
    // Example: world 105, origin 100, cell size 2 gives 2.5 - 0.5 = 2. World 99 with origin 100
    // and cell size 1 gives -1, which converts to 4294967295; validation then rejects it as
    // outside the image.
    return static_cast<uint32_t>(detail::TruncateToInt32((dWorld - dOrigin) / dCellSize - 0.5));
}

}  // namespace

// ---- the three entries ---------------------------------------------------------------------------

CError CView::SetView(uint32_t nBands, const uint32_t* pBandList, uint32_t nTLX, uint32_t nTLY, uint32_t nBRX,
                      uint32_t nBRY, uint32_t nWidth, uint32_t nHeight, double dWorldTLX, double dWorldTLY,
                      double dWorldBRX, double dWorldBRY)
{
    m_bWorldGiven = WorldWindowGiven(dWorldTLX, dWorldTLY, dWorldBRX, dWorldBRY);
    CError result = SetViewInternal(nBands, pBandList, nTLX, nTLY, nBRX, nBRY, nWidth, nHeight, dWorldTLX,
                                    dWorldTLY, dWorldBRX, dWorldBRY, false);
    if (result.Failed()) {
        // A failure is recorded both in the thread's error and in the codec log.
        SetThreadErrorFromFullText(result, "SetView() Error - %s");
        QRXLog(QRXLogCategoryCodec, 40000, u"%hs", QRXErrorMessage(result.GetCode()));
    }
    // This overload always clears the flag; the world-only overload sets it after this call
    // returns.
    m_bSetByWorld = false;
    return result;
}

CError CView::SetView(uint32_t nBands, const uint32_t* pBandList, uint32_t nTLX, uint32_t nTLY, uint32_t nBRX,
                      uint32_t nBRY, uint32_t nWidth, uint32_t nHeight)
{
    // Four zero world corners mean that no world window is given.
    CError result = SetView(nBands, pBandList, nTLX, nTLY, nBRX, nBRY, nWidth, nHeight, 0.0, 0.0, 0.0, 0.0);
    if (result.Failed())
        SetThreadErrorFromFullText(result, "%s");
    m_bSetByWorld = false;
    return result;
}

CError CView::SetView(uint32_t nBands, const uint32_t* pBandList, uint32_t nWidth, uint32_t nHeight,
                      double dWorldTLX, double dWorldTLY, double dWorldBRX, double dWorldBRY)
{
    uint32_t nTLX = 0, nTLY = 0, nBRX = 0, nBRY = 0;
    // Without a file, all four dataset corners stay 0.
    if (GetFile()) {
        nTLX = WorldToCell(dWorldTLX, m_dOriginX, m_dCellSizeX);
        nTLY = WorldToCell(dWorldTLY, m_dOriginY, m_dCellSizeY);
        nBRX = WorldToCell(dWorldBRX, m_dOriginX, m_dCellSizeX);
        nBRY = WorldToCell(dWorldBRY, m_dOriginY, m_dCellSizeY);
    }
    CError result = SetView(nBands, pBandList, nTLX, nTLY, nBRX, nBRY, nWidth, nHeight, dWorldTLX, dWorldTLY,
                            dWorldBRX, dWorldBRY);
    if (result.Failed())
        SetThreadErrorFromFullText(result, "%s");
    m_bSetByWorld = true;
    return result;
}

// ---- validation ----------------------------------------------------------------------------------

uint32_t CView::StripHeightOfFile()
{
    SDK::CFileBase* pFile = GetFile();
    if (pFile == nullptr)
        return kDefaultStripHeight;
    const int32_t nKind = pFile->GetFileKind();
    if (nKind == SDK::FILE_KIND_VAV) {
        const SDK::SFormatEntry& entry = SDK::CFormatRegistry::GetEntry(SDK::FILE_KIND_VAV);
        // A format entry without a block-height function gives 0 and falls back to the default.
        const int32_t nHeight = entry.pfnGetBlockHeight ? entry.pfnGetBlockHeight(*pFile) : 0;
        // A block height of 0 from a damaged header would make every strip computation divide by 0.
        return nHeight > 0 ? static_cast<uint32_t>(nHeight) : kDefaultStripHeight;
    }
    // A JPEG 2000 file uses the strip height stored in the view when it is positive.
    if (nKind == SDK::FILE_KIND_JP2 && m_nStripHeight > 0)
        return static_cast<uint32_t>(m_nStripHeight);
    return kDefaultStripHeight;
}

CError CView::ValidateViewParams(uint32_t nBands, const uint32_t* pBandList, uint32_t nTLX, uint32_t nTLY,
                                 uint32_t nBRX, uint32_t nBRY, uint32_t nWidth, uint32_t nHeight, double, double,
                                 double, double)
{
    // Every failure clears m_bViewSet, so a rejected request leaves the view unset.
    auto fail = [this](QRXError eCode, const char* pLocation, const CWideText& text) {
        m_bViewSet = false;
        return CError(eCode, pLocation, text);
    };
    const QRXFileInfo* pInfo = GetFileInfo();
    if (pInfo == nullptr)
        return fail(QRX_ERROR_FILE_INVALID, "", CWideText());
    // Zero bands are reported with the too-many-bands code.
    if (nBands == 0)
        return fail(QRX_ERROR_TOO_MANY_BANDS, "", CWideText());
    if (m_bProgressive) {
        const uint32_t nLimit = static_cast<uint32_t>(detail::GetGlobalInfo()->Config().GetProgressiveViewSizeMax());
        const uint32_t nBlockHeight = StripHeightOfFile();
        // Example with limit 4096 and block height 64: 5000x64 passes, 5000x65 fails, and 100x5000
        // fails.
        if ((nWidth > nLimit && nHeight > nBlockHeight) || nHeight > nLimit) {
            CWideText text;
            text.Format("The view size %ux%u exceeds the setting %ux%u in progressive mode", nWidth, nHeight, nLimit,
                        nLimit);
            return fail(QRX_ERROR_VIEW_SIZE_LIMIT, "QRX::CView::ValidateViewParams", text);
        }
    }
    if (pBandList == nullptr)
        return fail(QRX_ERROR_INVALID_ARGUMENTS, "QRX::CView::ValidateViewParams", CWideText("pBandList is NULL"));
    bool bBandOutside = false;
    int32_t nOpacityPosition = -1;
    // All bands are checked. If the opacity band appears twice, the last position is the one kept.
    for (uint32_t i = 0; i < nBands; ++i) {
        if (pBandList[i] >= pInfo->nBands)
            bBandOutside = true;
        if (m_nOpacityBandIndex >= 0 && pBandList[i] == static_cast<uint32_t>(m_nOpacityBandIndex))
            nOpacityPosition = static_cast<int32_t>(i);
    }
    if (bBandOutside)
        return fail(QRX_ERROR_INVALID_BAND, "", CWideText());
    // The opacity state is stored before the window checks, so a later failure leaves it updated.
    m_bOpacityRequested = nOpacityPosition >= 0;
    m_nOpacityPosition = nOpacityPosition;
    if (nWidth == 0 || nHeight == 0)
        return fail(QRX_ERROR_REGION_EMPTY, "", CWideText());
    // Corners are inclusive: TLX equal to BRX is a single column.
    if (nBRX < nTLX || nBRY < nTLY)
        return fail(QRX_ERROR_INVALID_SET_VIEW, "", CWideText());
    // The bottom-right corner must also lie inside: a width of 1000 allows a BRX of at most 999.
    if (nTLX >= pInfo->nWidth || nBRX >= pInfo->nWidth || nTLY >= pInfo->nHeight || nBRY >= pInfo->nHeight)
        return fail(QRX_ERROR_REGION_OUTSIDE_IMAGE, "", CWideText());
    return CError();
}

// ---- setting the view ----------------------------------------------------------------------------

CError CView::SetViewInternal(uint32_t nBands, const uint32_t* pBandList, uint32_t nTLX, uint32_t nTLY,
                              uint32_t nBRX, uint32_t nBRY, uint32_t nWidth, uint32_t nHeight, double dWorldTLX,
                              double dWorldTLY, double dWorldBRX, double dWorldBRY, bool bAlreadyQueued)
{
    CError result = ValidateViewParams(nBands, pBandList, nTLX, nTLY, nBRX, nBRY, nWidth, nHeight, dWorldTLX,
                                       dWorldTLY, dWorldBRX, dWorldBRY);
    if (result.Failed())
        return result;
    // The purger brings the caches down first, as far as it can.
    if (SDK::CFileBase::CFileFactory* pFactory = Factory())
        pFactory->WaitWhileOverCacheLimit(kMemoryWaitFactor, kMemoryWaitMs);
    // The queued path returns before any world conversion. The replay reruns validation and the
    // cache wait.
    if (!bAlreadyQueued && !m_bAuxiliaryView && (m_bProgressive || m_bRefreshing))
        return SetViewAsync(nBands, pBandList, nTLX, nTLY, nBRX, nBRY, nWidth, nHeight, dWorldTLX, dWorldTLY,
                            dWorldBRX, dWorldBRY);

    CPublicLockHold hold(*this);
    const QRXFileInfo* pInfo = GetFileInfo();
    // Example with origin 0, cell size 10 and width 100: world TLX 15 gives 1.5, floored to 1.
    // World BRX 995 gives 99.5, ceiled to 100, then limited to 99.
    if (pInfo && WorldWindowGiven(dWorldTLX, dWorldTLY, dWorldBRX, dWorldBRY)) {
        const double dFileWidth = pInfo->nWidth;
        const double dFileHeight = pInfo->nHeight;
        double* f = m_dFractionalWindow;
        f[0] = detail::SnapToInteger(std::max(0.0, (dWorldTLX - m_dOriginX) / m_dCellSizeX));
        f[1] = detail::SnapToInteger(std::max(0.0, (dWorldTLY - m_dOriginY) / m_dCellSizeY));
        f[2] = detail::SnapToInteger(std::min((dWorldBRX - m_dOriginX) / m_dCellSizeX, dFileWidth));
        f[3] = detail::SnapToInteger(std::min((dWorldBRY - m_dOriginY) / m_dCellSizeY, dFileHeight));
        const int64_t nLastColumn = int64_t(pInfo->nWidth) - 1;
        const int64_t nLastRow = int64_t(pInfo->nHeight) - 1;
        nTLX = static_cast<uint32_t>(std::max<int32_t>(0, detail::TruncateToInt32(std::floor(f[0]))));
        nTLY = static_cast<uint32_t>(std::max<int32_t>(0, detail::TruncateToInt32(std::floor(f[1]))));
        nBRX = static_cast<uint32_t>(std::min<int64_t>(detail::TruncateToInt32(std::ceil(f[2])), nLastColumn));
        nBRY = static_cast<uint32_t>(std::min<int64_t>(detail::TruncateToInt32(std::ceil(f[3])), nLastRow));
        // Clamping can cross the corners of a world window that lies wholly outside the file.
        if (nTLX > nBRX || nTLY > nBRY) {
            m_bViewSet = false;
            return CError(QRX_ERROR_INVALID_ARGUMENTS, "QRX::CView::SetViewInternal",
                          CWideText("dataset TLX>BRX or TLY>BRY"));
        }
        if (nTLX >= pInfo->nWidth || nBRX >= pInfo->nWidth || nTLY >= pInfo->nHeight || nBRY >= pInfo->nHeight) {
            m_bViewSet = false;
            return CError(QRX_ERROR_REGION_OUTSIDE_IMAGE, "", CWideText());
        }
    } else {
        // Without a world window, the fractional window is simply the dataset corners.
        m_dFractionalWindow[0] = nTLX;
        m_dFractionalWindow[1] = nTLY;
        m_dFractionalWindow[2] = nBRX;
        m_dFractionalWindow[3] = nBRY;
    }
    SDK::CFileBase* pFile = GetFile();
    if (pFile && m_pReader) {
        pFile->TouchLastAccess();
        result = m_pReader->SetView(nBands, pBandList, nTLX, nTLY, nBRX, nBRY, nWidth, nHeight, dWorldTLX, dWorldTLY,
                                    dWorldBRX, dWorldBRY);
        // The lost-connection flag stays set. SetViewAsync reports it on later queued requests
        // even when queuing succeeds.
        if (result.GetCode() == QRX_ERROR_NET_CONNECTION_LOST)
            m_bConnectionLost = true;
    }
    CIOStream* pStream = pFile ? pFile->GetStream() : nullptr;
    // A refresh is queued for progressive views and for packet streams, whether or not the reader
    // succeeded.
    if (m_bProgressive || (pStream && pStream->IsPacketStream()))
        QueueRefresh();
    return result;
}

CError CView::SetViewAsync(uint32_t nBands, const uint32_t* pBandList, uint32_t nTLX, uint32_t nTLY, uint32_t nBRX,
                           uint32_t nBRY, uint32_t nWidth, uint32_t nHeight, double dWorldTLX, double dWorldTLY,
                           double dWorldBRX, double dWorldBRY)
{
    {
        CMutexLock pending(m_PendingLock);
        // Any older pending request is dropped here; only the newest one survives.
        QRXMemFree(m_PendingSetView.pBandList);
        m_PendingSetView.pBandList = nullptr;
        // Validation has checked the band count and list; the copy is at most 2^32 - 1 bands of 4 bytes.
        const uint64_t nBytes = uint64_t(nBands) * sizeof(uint32_t);
        uint32_t* pCopy = nBytes <= UINT32_MAX ? static_cast<uint32_t*>(QRXMemAlloc(uint32_t(nBytes), false)) : nullptr;
        if (pCopy == nullptr)
            return CError(QRX_ERROR_OUT_OF_MEMORY, "QRX::CView::SetViewAsync", CWideText());
        std::copy(pBandList, pBandList + nBands, pCopy);
        // RefreshStep resets this count to 0 when it takes the request.
        ++m_nPendingCount;
        m_PendingSetView = PendingSetView{nBands, pCopy, nTLX, nTLY, nBRX, nBRY, nWidth, nHeight,
                                          dWorldTLX, dWorldTLY, dWorldBRX, dWorldBRY};
    }
    // The worker is woken before the refresh is queued.
    GetEvent().Set();
    QueueRefresh();
    if (m_bConnectionLost)
        return CError(QRX_ERROR_NET_CONNECTION_LOST, "QRX::CView::SetViewAsync", CWideText());
    return CError();
}

// ---- the refresh cycle ---------------------------------------------------------------------------

bool CView::ReceivedBlock(uint32_t nBlock)
{
    if (!IsOpen() || m_pReader == nullptr)
        return false;
    // False means the block number could not be queued; a refresh is queued anyway.
    const bool bQueued = m_pReader->QueueBlockId(nBlock);
    QueueRefresh();
    return bQueued;
}

void CView::RunRefresh()
{
    if (!IsOpen() || m_pReader == nullptr)
        return;
    m_pReader->RefreshStep();
    // The opacity view refreshes after this view's own step, through the same path.
    if (m_pOpacityView)
        m_pOpacityView->RunRefresh();
}

void CView::RefreshBlockCounts()
{
    if (!IsOpen() || !m_bViewSet)
        return;
    if (m_pOpacityView)
        m_pOpacityView->RefreshBlockCounts();
    // With a strip view, the block counts are copied from the strip. Otherwise the reader updates
    // them, but only when the file has a stream.
    if (m_pStripView) {
        m_pStripView->RefreshBlockCounts();
        const QRXViewWindowInfo& strip = m_pStripView->m_WindowInfo;
        m_WindowInfo.nBlocksInView = strip.nBlocksInView;
        m_WindowInfo.nBlocksAvailable = strip.nBlocksAvailable;
        m_WindowInfo.nBlocksAvailableAtSetView = strip.nBlocksAvailableAtSetView;
    } else if (SDK::CFileBase* pFile = GetFile(); pFile && pFile->GetStream() && m_pReader) {
        m_pReader->ProcessReceivedPackets();
    }
}

void CView::RefreshViewCopy()
{
    if (IsOpen() && m_bViewSet) {
        const QRXViewWindowInfo& w = m_WindowInfo;
        m_nViewBandCount = w.nBands;
        // The public list points into the window record itself, so it stays valid only until
        // StoreWindowRecord frees that list.
        m_pViewBandList = w.pBandList;
        m_nViewWidth = w.nWidth;
        m_nViewHeight = w.nHeight;
        m_dViewWorldTLX = w.fWorldTLX;
        m_dViewWorldTLY = w.fWorldTLY;
        m_dViewWorldBRX = w.fWorldBRX;
        m_dViewWorldBRY = w.fWorldBRY;
        m_nViewTLX = w.nTLX;
        m_nViewTLY = w.nTLY;
        m_nViewBRX = w.nBRX;
        m_nViewBRY = w.nBRY;
    } else {
        m_nViewBandCount = 0;
        m_pViewBandList = nullptr;
        m_nViewWidth = m_nViewHeight = 0;
        m_dViewWorldTLX = m_dViewWorldTLY = m_dViewWorldBRX = m_dViewWorldBRY = 0;
        m_nViewTLX = m_nViewTLY = m_nViewBRX = m_nViewBRY = 0;
    }
}

// ---- the strip view and the opacity view ---------------------------------------------------------

CError CView::OpenTiledSubView(const QRXViewWindowInfo& window, uint32_t nLine)
{
    SDK::CFileBase* pFile = GetFile();
    if (pFile == nullptr)
        return CError(QRX_ERROR_NO_OPEN_VAV_FILE, "QRX::CView::OpenTiledSubView", CWideText());
    // nLine must lie within the window's output height.
    if (window.nHeight == 0 || nLine >= window.nHeight)
        return CError(QRX_ERROR_INVALID_SET_VIEW, "QRX::CView::OpenTiledSubView", CWideText());
    // d is world units per output row and e is dataset rows per output row. Example: dataset rows
    // 0 .. 999 at height 500 give e = 2.
    const double d = (window.fWorldBRY - window.fWorldTLY) / window.nHeight;
    const double e = (double(window.nBRY) - window.nTLY + 1) / window.nHeight;
    const int32_t nKind = pFile->GetFileKind();
    uint32_t h = kDefaultStripHeight;
    double l = kDefaultStripHeight;
    int32_t nLevel = -1;
    if (nKind == SDK::FILE_KIND_VAV) {
        h = StripHeightOfFile();
        l = h;
    } else if (nKind == SDK::FILE_KIND_JP2 && m_nStripHeight > 0) {
        h = static_cast<uint32_t>(m_nStripHeight);
        l = m_dStripRows;
        nLevel = m_nStripLevel;
    }
    // m is the index of the strip that contains nLine.
    const uint32_t m = nLine / h;
    CError result;
    // The strip view is created once and reused for later strips.
    if (m_pStripView == nullptr) {
        CView* pStrip = nullptr;
        try {
            pStrip = new CView();
        } catch (const std::bad_alloc&) {
            return CError(QRX_ERROR_OUT_OF_MEMORY, "QRX::CView::OpenTiledSubView", CWideText());
        }
        result = pStrip->OpenStream(pFile->GetStream(), m_bProgressive, nKind);
        if (result.Failed()) {
            // Kept only when it opened, so that the next strip tries again.
            delete pStrip;
            return result;
        }
        if (m_bProgressive)
            (void)pStrip->SetRefreshCallback(m_pRefreshCallback);
        pStrip->m_nStripHeight = static_cast<int32_t>(h);
        pStrip->m_dStripRows = l;
        pStrip->m_nStripLevel = nLevel;
        m_pStripView = pStrip;
    }
    // The strip's public lock is held while this view's transforms and resampling settings are
    // copied in.
    CMutexLock stripLock(m_pStripView->m_PublicLock);
    m_pStripView->m_Transformer.CopyFrom(m_Transformer);
    m_pStripView->m_bScaleUp = m_bScaleUp;
    m_pStripView->m_nResamplingMethod = m_nResamplingMethod;
    // Example: height 500, h 64, nLine 448 gives m = 7 and k = min(64, 52) = 52. With e = 2, l =
    // 64 and TLY 0, the strip covers dataset rows 896 .. 998.
    const uint32_t k = std::min(h, window.nHeight - nLine);
    const double dStart = m * e * l + window.nTLY;
    const uint32_t nTLY = static_cast<uint32_t>(detail::TruncateToInt32(dStart));
    const uint32_t nBRY = static_cast<uint32_t>(detail::TruncateToInt32((k - 1) * e + dStart));
    // The world start uses h rather than l, so for JPEG 2000 it can differ from the dataset start.
    const double dWorldTLY = m * d * h + window.fWorldTLY;
    const double dWorldBRY = k * d + dWorldTLY;
    return m_pStripView->SetView(window.nBands, window.pBandList, window.nTLX, nTLY, window.nBRX, nBRY,
                                 window.nWidth, k, window.fWorldTLX, dWorldTLY, window.fWorldBRX, dWorldBRY);
}

CError CView::OpenOpacityView(const QRXViewWindowInfo& window)
{
    SDK::CFileBase* pFile = GetFile();
    if (pFile == nullptr)
        return CError(QRX_ERROR_FILE_INVALID, "QRX::CView::OpenOpacityView", CWideText());
    // The file stays locked through the whole opacity setup, including the auxiliary flag.
    CMutexLock fileLock(pFile);
    CIOStream* pStream = pFile->GetStream();
    CError result;
    if (m_pOpacityView == nullptr) {
        const SDK::SFormatEntry& entry = SDK::CFormatRegistry::GetEntry(pFile->GetFileKind());
        try {
            m_pOpacityView = entry.pfnMakeOpacityView ? entry.pfnMakeOpacityView() : nullptr;
        } catch (const std::bad_alloc&) {
            return CError(QRX_ERROR_OUT_OF_MEMORY, "QRX::CView::OpenOpacityView", CWideText());
        }
        // A format without an opacity view gives success with nothing opened.
        if (m_pOpacityView == nullptr)
            return result;  // the format keeps no opacity view
        // Marked auxiliary so that its SetView never takes the queued path.
        m_pOpacityView->m_bAuxiliaryView = true;
        // An opacity layer appended to the file is tried first. Otherwise the view is opened by
        // file name with the auxiliary flag set.
        const bool bAppended = entry.pfnOpenAppendedOpacity &&
                               entry.pfnOpenAppendedOpacity(*m_pOpacityView, *pFile, m_bProgressive, result);
        if (!bAppended) {
            if (pStream)
                pStream->SetAuxFlag(true);
            result = m_pOpacityView->Open(m_FileName, m_bProgressive, pStream && pStream->IsWrite());
            if (m_bProgressive && !result.Failed())
                (void)m_pOpacityView->SetRefreshCallback(m_pRefreshCallback);
        }
    }
    // Without a stream, the opacity view is left without a window.
    if (m_pOpacityView && pStream && !result.Failed()) {
        CMutexLock opacityLock(m_pOpacityView->m_PublicLock);
        m_pOpacityView->m_nResamplingMethod = m_nResamplingMethod;
        const uint32_t nBand = 0;
        result = m_pOpacityView->SetView(1, &nBand, window.nTLX, window.nTLY, window.nBRX, window.nBRY, window.nWidth,
                                         window.nHeight, window.fWorldTLX, window.fWorldTLY, window.fWorldBRX,
                                         window.fWorldBRY);
    }
    // The auxiliary flag is cleared on every path that reaches here, including success.
    if (pStream)
        pStream->SetAuxFlag(false);
    return result;
}

}  // namespace QRX
