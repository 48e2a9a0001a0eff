/*
 * Implements the opacity view: a CView whose refresh requests go to a main view when one is set.
 * OpenOverFile closes the view under the public lock, checks that the file object has a stream
 * that is not open for writing, and opens over it. Only after a successful open does it call
 * SetMainView, which copies the main view's blocking time and refresh interval. Close runs the
 * base close and then forgets the main view, so a closed view queues its own refreshes.
 */
#include "vav/view/vav_opacity_view.h"

#include "runtime/io_stream.h"
#include "vav/file/vav_file.h"
#include "view/view_reader.h"

namespace QRX::VAV {

CVAVOpacityView::~CVAVOpacityView()
{
    // The base destructor's close would no longer reach this class's close.
    (void)Close(true);
}

void CVAVOpacityView::QueueRefresh()
{
    // The main view's refresh draws both views, so the opacity view does not queue one of its own.
    if (m_pMainView)
        m_pMainView->QueueRefresh();
    else
        CView::QueueRefresh();
}

bool CVAVOpacityView::ReceivedBlock(uint32_t nBlock)
{
    CReaderBase* pReader = GetReader();
    if (!IsOpen() || pReader == nullptr)
        return false;
    // The block is queued before the refresh is requested, and the queueing result is returned
    // whatever the refresh does.
    const bool bQueued = pReader->QueueBlockId(nBlock);
    QueueRefresh();
    return bQueued;
}

void CVAVOpacityView::RunRefresh()
{
    // An open view with a reader advances the reader by one step. Otherwise only an open view over
    // a packet stream updates its block counts.
    if (CReaderBase* pReader = GetReader(); pReader && IsOpen()) {
        pReader->RefreshStep();
        return;
    }
    SDK::CFileBase* pFile = GetFile();
    CIOStream* pStream = pFile ? pFile->GetStream() : nullptr;
    if (pStream && pStream->IsPacketStream() && IsOpen())
        RefreshBlockCounts();
}

CError CVAVOpacityView::Close(bool bFreeCache)
{
    CError result = CView::Close(bFreeCache);
    m_pMainView = nullptr;
    return result;
}

CError CVAVOpacityView::OpenOverFile(CView* pMainView, CFile* pFile, bool bProgressive)
{
    // The lock covers the close, the stream check and the open, so the three happen as one step
    // under the view's public lock.
    CMutexLock lock(PublicLock());
    (void)Close(true);
    // The main view is stored before the stream check, so it stays remembered even when that check
    // returns the error.
    m_pMainView = pMainView;
    CIOStream* pStream = pFile ? pFile->GetStream() : nullptr;
    if (pStream == nullptr || pStream->IsWrite())
        return CError(QRX_ERROR_FILE_INVALID, "QRX::VAV::CVAVOpacityView::OpenOverFile", CWideText());
    CError result = OpenOverFileObject(*pFile, bProgressive);
    // After a failed open the timing is not copied.
    if (!result.Failed())
        SetMainView(pMainView);
    return result;
}

void CVAVOpacityView::SetMainView(CView* pMainView)
{
    m_pMainView = pMainView;
    if (pMainView == nullptr)
        return;
    (void)SetParameter("QRX:BLOCKING:TIME:MS", static_cast<int>(pMainView->GetBlockingTime()));
    (void)SetParameter("QRX:REFRESH:TIME:MS", static_cast<int>(pMainView->GetRefreshInterval()));
}

}  // namespace QRX::VAV
