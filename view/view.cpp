/*
 * Implements a view over an image file. It opens the file for reading or writing by name, stream
 * or file object, closes it, and keeps a copy of the file's description such as size, bands, geo
 * data and band ranges. Public calls take the view's public lock through a hold that counts its
 * depth, and waits release every level while they sleep. Opening attaches the view as a client of
 * a file, builds a reader from the format registry, applies the stored parameters and resets the
 * transforms. Closing first waits until the refresh worker and all pins are idle, then frees the
 * reader, writer, helper views and description. Each view owns a refresh job on the factory's
 * scheduling pool, due one interval after its last refresh.
 */
#include "view/view.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "buffers/node_2d.h"
#include "runtime/global_info.h"
#include "runtime/io_stream.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/packet_io_stream.h"
#include "runtime/path_rules.h"
#include "runtime/performance_counters.h"
#include "runtime/raw_file.h"
#include "runtime/system_utilities.h"
#include "runtime/thread_pool.h"
#include "view/file_factory.h"
#include "view/format_registry.h"
#include "view/metadata_records.h"
#include "view/process_values.h"
#include "view/url.h"
#include "view/view_math.h"
#include "view/view_parameters.h"
#include "view/view_reader.h"
#include "view/time_counters.h"
#include "view/view_writer.h"

namespace QRX {

namespace {

// This is the sleep step while closing and cancelling wait for the worker and pins to go idle.
constexpr uint32_t kWaitStepMs = 50;

const SDK::CConfig& Config()
{
    return detail::GetGlobalInfo()->Config();
}

// Every process-wide open-view counter moves by one as a view opens and closes.
void CountOpenView(bool bOpened)
{
    auto* pCounter = detail::GetGlobalInfo()->Stats().FileViews().Counter(SDK::CStats::CFileViews::kOpenViews);
    SDK::CStats::Change(pCounter, bOpened ? SDK::CStats::Add32 : SDK::CStats::Sub32, 1);
}

uint64_t NowMs()
{
    return static_cast<uint64_t>(QRXGetTimeStampMs());
}

}  // namespace

// ---- the worker job ------------------------------------------------------------------------------

// The view's refresh worker on the factory's scheduling pool; due one refresh interval after the
// view's last refresh.
class CView::CInternalWorkerJob : public CSchedulingThreadPool::CJob {
public:
    explicit CInternalWorkerJob(CView* pOwner) : m_pOwner(pOwner) {}
    void Run() override { m_pOwner->RunRefresh(); }
    int64_t GetDueTime() override
    {
        // The due time is the last refresh time plus the interval, e.g. 1000 + 500 gives 1500 ms.
        // The interval is read with relaxed order, so it carries no ordering with other fields.
        return static_cast<int64_t>(m_pOwner->m_nRefreshTime + m_nRefreshInterval.load(std::memory_order_relaxed));
    }
    void SetRefreshInterval(uint32_t nInterval) { m_nRefreshInterval.store(nInterval, std::memory_order_relaxed); }

private:
    CView* m_pOwner;
    std::atomic<uint32_t> m_nRefreshInterval{0};
};

CView::CPublicLockHold::CPublicLockHold(CView& view) : m_View(view)
{
    // The depth changes only while the lock is held: it is raised after locking and lowered before
    // unlocking.
    m_View.m_PublicLock.Lock();
    ++m_View.m_nPublicLockDepth;
}

CView::CPublicLockHold::~CPublicLockHold()
{
    --m_View.m_nPublicLockDepth;
    m_View.m_PublicLock.Unlock();
}

void CView::SleepUnlocked(uint32_t nMilliseconds)
{
    // Releases every level the hold depth records, so other threads can take the view during the
    // sleep, then takes back the same count. A depth of 3 gives three unlocks, the sleep, and
    // three locks.
    const int32_t nDepth = m_nPublicLockDepth;
    for (int32_t n = 0; n < nDepth; ++n) {
        --m_nPublicLockDepth;
        m_PublicLock.Unlock();
    }
    QRXSleep(nMilliseconds);
    for (int32_t n = 0; n < nDepth; ++n) {
        m_PublicLock.Lock();
        ++m_nPublicLockDepth;
    }
}

// ---- construction, copy, destruction -------------------------------------------------------------

CView::CView()
{
    CPublicLockHold hold(*this);
    m_nContextKey = SDK::CNode2D::NextContextKey();
    m_nBlockingTime = static_cast<uint32_t>(Config().GetBlockingTimeMs());
    m_nRefreshInterval = static_cast<uint32_t>(Config().GetRefreshTimeMs());
    // No file is attached yet, so this resets the description to its empty values.
    RefreshFileDescription();
    RefreshViewCopy();
    m_nResamplingMethod = Config().GetResampleMethodDefault() ? 0 : 1;
    const int nDither = Config().GetVavDitherDefault() ? 1 : 0;
    (void)SetParameter("VAV:READER:DITHER:ENABLE", nDither);
    // Setting the last refresh one interval in the past makes the job due at once.
    m_nRefreshTime = NowMs() - m_nRefreshInterval;
    m_pInternalWorkerJob = new CInternalWorkerJob(this);
    SetWorkerJob(m_pInternalWorkerJob);
    int32_t nInterval = 0;
    (void)GetParameter("QRX:REFRESH:TIME:MS", &nInterval);
    // nInterval stays 0 when the parameter lookup fails, since its result is ignored.
    m_pInternalWorkerJob->SetRefreshInterval(static_cast<uint32_t>(nInterval));
}

// Delegating to the default constructor gives the copy its own job and lock before the assignment
// reopens the source's file.
CView::CView(const CView& other) : CView()
{
    *this = other;
}

CView::~CView()
{
    (void)Close(true);
    FreeGeotiffStore();
    // A refresh still queued or running on the pool must be over before its job goes.
    if (m_pInternalWorkerJob) {
        // The job is cancelled on the pool only when a factory exists. The busy wait below runs
        // either way.
        if (auto* pFactory = SDK::CFileBase::CFileFactoryHelper::Instance().GetFactory())
            pFactory->CancelJob(m_pInternalWorkerJob);
        while (m_pInternalWorkerJob->IsBusy())
            QRXSleep(1);
        // The job is detached from the view before it is deleted.
        SetWorkerJob(nullptr);
        delete m_pInternalWorkerJob;
        m_pInternalWorkerJob = nullptr;
    }
    CPublicLockHold hold(*this);
    DeleteOwnedNodes();
    // Parameters are deleted in the reverse order of their addition.
    for (auto it = m_Parameters.rbegin(); it != m_Parameters.rend(); ++it)
        delete *it;
    m_Parameters.clear();
    FreeBandInfo();
    QRXMemFree(m_pszDatum);
    QRXMemFree(m_pszProjection);
    m_pszDatum = m_pszProjection = nullptr;
    (void)QRXmetaFreeFileMetaData(m_pFileMetaData);
    m_pFileMetaData = nullptr;
    QRXMemFree(m_PendingSetView.pBandList);
    m_PendingSetView.pBandList = nullptr;
}

CView& CView::operator=(const CView& other)
{
    if (&other == this)
        return *this;
    CView& source = const_cast<CView&>(other);
    CPublicLockHold hold(*this);
    // This view is locked first, then the source.
    CPublicLockHold sourceHold(source);
    if (source.IsOpen() && source.GetFile()) {
        // The copy opens the file again by the source's name and mode instead of sharing the
        // source's reader.
        const CError opened = Open(source.m_FileName, source.m_bProgressive, source.m_bOpenForWriting);
        if (!opened.Failed()) {
            m_nClientValue = source.m_nClientValue;
            // The window is restored only when the open succeeded and the source had a view set.
            if (source.m_bViewSet) {
                const QRXViewWindowInfo& w = source.m_WindowInfo;
                (void)SetView(w.nBands, w.pBandList, w.nTLX, w.nTLY, w.nBRX, w.nBRY, w.nWidth, w.nHeight,
                              w.fWorldTLX, w.fWorldTLY, w.fWorldBRX, w.fWorldBRY);
            }
        }
    }
    // These settings are copied whether or not the reopen worked. The transforms are copied
    // without ownership.
    m_bScaleUp = source.m_bScaleUp;
    m_nResamplingMethod = source.m_nResamplingMethod;
    m_Transformer.CopyFrom(source.m_Transformer);
    m_nBlockingTime = source.m_nBlockingTime;
    m_nRefreshInterval = source.m_nRefreshInterval;
    if (m_pInternalWorkerJob)
        m_pInternalWorkerJob->SetRefreshInterval(m_nRefreshInterval);
    return *this;
}

// ---- open ----------------------------------------------------------------------------------------

CError CView::OpenStream(CIOStream* pStream, bool bProgressive, int32_t nFileKind)
{
    // The result is preset to invalid-parameter, so a null stream returns it after the previous
    // file has been closed.
    CError result(QRX_ERROR_INVALID_PARAMETER, "QRX::CView::OpenStream", CWideText());
    CPublicLockHold hold(*this);
    // The old file is closed without the final description refresh, since a new open follows.
    CloseInternal(true, false);
    if (pStream == nullptr)
        return result;
    result = pStream->IsWrite() ? OpenOutputFile(CWideText(), pStream, bProgressive, nFileKind)
                                : OpenInputFile(CWideText(), pStream, bProgressive);
    // The job's interval is updated only after a successful open. OpenOverFileObject does the
    // same.
    if (!result.Failed())
        m_pInternalWorkerJob->SetRefreshInterval(m_nRefreshInterval);
    return result;
}

CError CView::Open(const CWideText& name, bool bProgressive, bool bWrite)
{
    CError result(QRX_ERROR_INVALID_PARAMETER, "QRX::CView::Open", CWideText());
    CPublicLockHold hold(*this);
    CloseInternal(true, false);
    // Writing views are opened with file kind 0.
    result = bWrite ? OpenOutputFile(name, nullptr, bProgressive, 0) : OpenInputFile(name, nullptr, bProgressive);
    if (!result.Failed())
        m_pInternalWorkerJob->SetRefreshInterval(m_nRefreshInterval);
    return result;
}

CError CView::Open(const char* pName, bool bProgressive, bool bWrite)
{
    return Open(CWideText(pName), bProgressive, bWrite);
}

CError CView::Open(const char16_t* pName, bool bProgressive, bool bWrite)
{
    return Open(CWideText(pName), bProgressive, bWrite);
}

CError CView::OpenInputFile(const CWideText& name, CIOStream* pStream, bool bProgressive)
{
    CPublicLockHold hold(*this);
    CError error;
    if (pStream) {
        SDK::CFileBase::OpenStreamForClient(error, this, pStream);
    } else {
        CWideText target(name);
        // A name ending in ".url" is read as an internet shortcut, and its target replaces the
        // name.
        if (target.EndsWith(CWideText(u".url"), true)) {
            // A shortcut that cannot be read leaves the name as it is; the factory then tries the
            // shortcut file itself.
            if (auto shortcut = detail::ReadInternetShortcutFile(detail::ToPosixPath(target)))
                target = CWideText(shortcut->c_str());
        }
        SDK::CFileBase::OpenForClient(error, this, target, false, m_HttpHeaders);
    }
    return FinishOpenInput(error, bProgressive);
}

CError CView::OpenOverFileObject(SDK::CFileBase& file, bool bProgressive)
{
    CPublicLockHold hold(*this);
    CloseInternal(true, false);
    CIOStream* pStream = file.GetStream();
    // Write streams are refused; this path opens for reading only.
    if (pStream == nullptr || pStream->IsWrite())
        return CError(QRX_ERROR_INVALID_PARAMETER, "QRX::CView::OpenOverFileObject", CWideText());
    file.AttachUnlisted(this);
    CError error = FinishOpenInput(CError(), bProgressive);
    if (!error.Failed())
        m_pInternalWorkerJob->SetRefreshInterval(m_nRefreshInterval);
    return error;
}

CError CView::FinishOpenInput(CError error, bool bProgressive)
{
    // An open that reports success but leaves no file attached is still a failure.
    if (!error.Failed() && GetFile() == nullptr)
        error = CError(QRX_ERROR_FILE_OPEN_FAILED, "QRX::CView::OpenInputFile", CWideText());
    if (!error.Failed()) {
        // Any kind other than VAV uses the JP2 registry entry.
        const int32_t nKind = GetFile()->GetFileKind() == SDK::FILE_KIND_VAV ? SDK::FILE_KIND_VAV : SDK::FILE_KIND_JP2;
        const SDK::SFormatEntry& entry = SDK::CFormatRegistry::GetEntry(nKind);
        try {
            m_pReader = entry.pfnMakeReader ? entry.pfnMakeReader(*this) : nullptr;
            if (m_pReader == nullptr)
                error.Set(QRX_ERROR_UNSUPPORTED_FILE_TYPE, "QRX::CView::OpenInputFile");
        } catch (const std::bad_alloc&) {
            m_pReader = nullptr;
            error.Set(QRX_ERROR_OUT_OF_MEMORY, "QRX::CView::OpenInputFile");
        }
    }
    // On failure the view is released from its file, and the release result is discarded in favour
    // of the open error.
    if (error.Failed()) {
        CError released;
        SDK::CFileBase::ReleaseClient(released, this, true);
        return error;
    }
    m_bOpenForWriting = false;
    m_bProgressive = bProgressive;
    // The reader exists before this point, so ApplyParameters reaches it. The transforms are reset
    // last and their error is ignored.
    SetOpen(true);
    ApplyParameters();
    RefreshFileDescription();
    RefreshViewCopy();
    CountOpenView(true);
    (void)m_Transformer.Reset(*this);
    return error;
}

// ---- close ---------------------------------------------------------------------------------------

CError CView::Close(bool bFreeCache)
{
    // Close always reports success and asks for the final description refresh.
    CloseInternal(bFreeCache, true);
    return CError();
}

bool CView::IsWorkerBusy()
{
    // Accesses pin the view while a file tells it of a block; the reader must outlive them too.
    return (m_pInternalWorkerJob && m_pInternalWorkerJob->IsBusy()) || GetJobPins() > 0 || GetAccessPins() > 0;
}

void CView::CloseInternal(bool bFreeCache, bool bFinalRefresh)
{
    CPublicLockHold hold(*this);
    if (IsOpen()) {
        if (SDK::CFileBase* pFile = GetFile()) {
            // The open flag drops while the file's client list is locked exclusively, serialising
            // it with anything else holding that lock.
            CExclusiveLock clients(&pFile->GetClientListLock());
            SetOpen(false);
        } else {
            SetOpen(false);
        }
        // The cancelling flag is set again on every pass. SleepUnlocked drops the public lock so
        // the worker can finish.
        while (IsWorkerBusy()) {
            m_bCancelling = true;
            SleepUnlocked(kWaitStepMs);
        }
        // Each helper view is closed under its own public lock, then deleted.
        if (m_pOpacityView) {
            {
                CMutexLock opacityLock(m_pOpacityView->m_PublicLock);
                (void)m_pOpacityView->Close(bFreeCache);
            }
            delete m_pOpacityView;
            m_pOpacityView = nullptr;
        }
        if (m_pStripView) {
            {
                CMutexLock stripLock(m_pStripView->m_PublicLock);
                (void)m_pStripView->Close(bFreeCache);
            }
            delete m_pStripView;
            m_pStripView = nullptr;
        }
        m_bViewSet = false;
        // Whether a writer existed is noted before it is deleted, because it chooses the release
        // mode below.
        const bool bHadWriter = m_pWriter != nullptr;
        delete m_pWriter;
        m_pWriter = nullptr;
        delete m_pReader;
        m_pReader = nullptr;
        if (GetFile()) {
            CError released;
            // The cache is released when the caller asks for it or when the view was writing.
            SDK::CFileBase::ReleaseClient(released, this, bFreeCache || bHadWriter);
            // Only input views counted their opening.
            if (!m_bOpenForWriting)
                CountOpenView(false);
        }
        if (m_bOpenForWriting)
            (void)QRXSetConfig(QRXCFG_VAV_DITHER_DEFAULT, 1);
        ResetWindowRecord();
        m_bProgressive = false;
        {
            // The pending window is cleared under its own lock, with its band list freed before
            // the record is reset.
            CMutexLock pending(m_PendingLock);
            m_nPendingCount = 0;
            QRXMemFree(m_PendingSetView.pBandList);
            m_PendingSetView = PendingSetView();
        }
        RefreshFileDescription();
        (void)QRXmetaFreeFileMetaData(m_pFileMetaData);
        m_pFileMetaData = nullptr;
        RefreshViewCopy();
        DeleteOwnedNodes();
        m_bOpenForWriting = false;
        // These defaults are set after the refresh above. When a final refresh follows, it may set
        // the description values again.
        m_nWidth = m_nHeight = m_nBandCount = 0;
        m_dCompressionRate = m_dTargetCompressionRate = 10.0;
        m_BandMinima.clear();
        m_BandMaxima.clear();
        m_dCellSizeX = m_dCellSizeY = 1.0;
        m_dOriginX = m_dOriginY = 0.0;
        m_nCellSizeUnits = 4;
        m_eCellType = SDK::CELL_UINT8;
        m_nColourSpace = 4;
        m_bLargeView = false;
        m_ExtraBoxes.clear();
        m_bHeaderWritten = false;
    }
    // A writer whose open failed leaves no file behind, so the view never counted as open.
    if (m_pWriter != nullptr) {
        delete m_pWriter;
        m_pWriter = nullptr;
    }
    // The time counters and update region are freed even when the view was not open.
    delete m_pTimeCounters;
    m_pTimeCounters = nullptr;
    delete m_pUpdateRegion;
    m_pUpdateRegion = nullptr;
    // Only Close asks for the final refresh. The open paths skip it because a new file follows at
    // once.
    if (bFinalRefresh) {
        RefreshFileDescription();
        (void)QRXmetaFreeFileMetaData(m_pFileMetaData);
        m_pFileMetaData = nullptr;
    }
}

void CView::ResetWindowRecord()
{
    QRXMemFree(m_WindowInfo.pBandList);
    m_WindowInfo = QRXViewWindowInfo{};
    m_bViewSet = false;
}

// ---- the file description ------------------------------------------------------------------------

void CView::FreeBandInfo()
{
    for (BandInfo& band : m_BandInfo)
        QRXMemFree(band.pszDescription);
    m_BandInfo.clear();
}

void CView::ResetFileDescription()
{
    m_nWidth = m_nHeight = m_nBandCount = 0;
    m_dCompressionRate = 0;
    m_dCellSizeX = m_dCellSizeY = 1.0;
    m_dOriginX = m_dOriginY = 0.0;
    // An index of -1 means no opacity band, so the default band list then has three entries.
    m_nOpacityBandIndex = -1;
    m_nCellSizeUnits = 4;
    QRXMemFree(m_pszDatum);
    QRXMemFree(m_pszProjection);
    m_pszDatum = m_pszProjection = nullptr;
    m_FileName = CWideText();
    m_FileNameCopy = CWideText();
    m_eCellType = SDK::CELL_UINT8;
    FreeBandInfo();
}

bool CView::RefreshFileDescription()
{
    SDK::CFileBase* pFile = GetFile();
    QRXFileInfo* pInfo = pFile ? pFile->GetFileInfo() : nullptr;
    // With no file or no file info, the description resets and the method reports false.
    if (pInfo == nullptr) {
        ResetFileDescription();
        return false;
    }
    CIOStream* pStream = pFile->GetStream();
    if (pStream) {
        m_FileName = pStream->GetName();
        m_FileNameCopy = m_FileName;
    }
    // The record is the file's, shared by its views: the ratio is written and the record read under
    // the file's lock.
    CMutexLock fileLock(pFile);
    // The ratio is computed only for non-VAV files. Bytes per cell are summed over the bands, from
    // each band's bits or, without band records, from the overall bit depth.
    if (pFile->GetFileKind() != SDK::FILE_KIND_VAV) {
        uint64_t nBytesPerCell = 0;
        for (uint32_t b = 0; b < pInfo->nBands; ++b) {
            const uint32_t nBits = pInfo->pBandInfo ? pInfo->pBandInfo[b].nBits : pInfo->nBitDepth;
            nBytesPerCell += detail::BytesForBits(nBits);
        }
        // Without a stream the length is 0.
        const int64_t nLength = pStream ? pStream->Size() : 0;
        pInfo->nCompressionRatio = detail::CompressionRatio(pInfo->nWidth, pInfo->nHeight, nBytesPerCell, nLength);
    }
    return !ApplyFileInfo(*pInfo).Failed();
}

// ---- the refresh callback, cancel and waits ------------------------------------------------------

CError CView::SetRefreshCallback(RefreshCallback pCallback)
{
    m_pRefreshCallback = pCallback;
    return CError();
}

int32_t CView::RefreshUpdate()
{
    // Without a callback, the internal handler runs and the result is 0.
    if (m_pRefreshCallback == nullptr) {
        RefreshHandler();
        return 0;
    }
    try {
        return m_pRefreshCallback(this);
    } catch (const std::exception& e) {
        QRXLog(QRXLogCategoryCodec, 40000,
               u"Exception of type std::exception was caught during processing of RefreshUpdate callback. "
               u"Details: %hs",
               e.what());
    } catch (...) {
        QRXLog(QRXLogCategoryCodec, 40000,
               u"Exception of unknonwn type was caught during processing of RefreshUpdate callback.");
    }
    // A callback that throws is logged, and 1 is returned.
    return 1;
}

bool CView::Cancel()
{
    QRXLog(QRXLogCategoryCodec, 10000, u"The file view %ls is cancelling", m_FileName.c_str());
    // Lines read after a cancel report it whether or not the worker was busy.
    m_bCancelled = true;
    // When the worker is busy on a set view, the reader is first asked for its visible data.
    if (m_bViewSet && m_pReader && m_pInternalWorkerJob && m_pInternalWorkerJob->IsBusy())
        (void)m_pReader->RequestVisibleData();
    while (IsWorkerBusy()) {
        m_bCancelled = true;
        SleepUnlocked(kWaitStepMs);
    }
    QRXLog(QRXLogCategoryCodec, 10000, u"The file view %ls is cancelled", m_FileName.c_str());
    return true;
}

void CView::WaitForBlocks()
{
    const QRXViewWindowInfo& w = m_WindowInfo;
    // Progressive views, and windows whose blocks are all available, return at once.
    if (m_bProgressive || w.nBlocksAvailable >= w.nBlocksInView)
        return;
    RefreshBlockCounts();
    while (w.nBlocksAvailable < w.nBlocksInView && !m_bCancelling && !m_bCancelled) {
        const int64_t nNow = QRXGetTimeStampMs();
        // Waiting ends once the blocking time since SetView has passed, or when the clock reads
        // earlier than that time. Set at 1000 with a blocking time of 250, the loop runs until
        // 1250, sleeping 100 ms between checks.
        if (nNow < m_nSetViewTime || nNow > m_nSetViewTime + int64_t(m_nBlockingTime))
            break;
        SleepUnlocked(std::min<uint32_t>(m_nBlockingTime, 100));
        RefreshBlockCounts();
    }
}

// ---- band ranges, nodes, statistics --------------------------------------------------------------

CError CView::UpdateBandRange(uint32_t nBand, SDK::CellType eType, int64_t nLow, int64_t nHigh)
{
    int64_t nScaledLow = 0;
    int64_t nScaledHigh = 0;
    // Values the scaling rejects are ignored with success, and so are a low and high that both
    // scale to 0.
    if (!detail::ScaleToBandRange(eType, nLow, nScaledLow) || !detail::ScaleToBandRange(eType, nHigh, nScaledHigh))
        return CError();
    if (nScaledLow == 0 && nScaledHigh == 0)
        return CError();
    // A band index comes from a caller; the lists follow the 16-bit band count of the file records.
    if (nBand > 0xFFFF)
        return CError(QRX_ERROR_INVALID_PARAMETER, "QRX::CView::UpdateBandRange", CWideText("Invalid band index"));
    if (m_BandMinima.size() <= nBand) {
        // New entries start at 65535 and -65535, so the first real values replace them. Band 2 on
        // empty lists grows both lists to three entries.
        m_BandMinima.resize(nBand + 1, 65535);
        m_BandMaxima.resize(nBand + 1, -65535);
    }
    m_BandMinima[nBand] = static_cast<int32_t>(std::min<int64_t>(m_BandMinima[nBand], nScaledLow));
    m_BandMaxima[nBand] = static_cast<int32_t>(std::max<int64_t>(m_BandMaxima[nBand], nScaledHigh));
    return CError();
}

void CView::AddOwnedNode(SDK::CNode2D* pNode)
{
    // Null is ignored. Owned nodes are deleted by DeleteOwnedNodes on close and destruction.
    if (pNode)
        m_OwnedNodes.push_back(pNode);
}

void CView::DeleteOwnedNodes()
{
    CPublicLockHold hold(*this);
    for (SDK::CNode2D* pNode : m_OwnedNodes)
        delete pNode;
    m_OwnedNodes.clear();
}

void CView::GetStatisticUnsigned(int32_t nChannel, uint64_t& nValue)
{
    detail::CViewStatistics& s = detail::ViewStatistics();
    // Unknown channels leave nValue unchanged.
    switch (nChannel) {
    case 1: nValue = s.m_nChannel1.load(std::memory_order_relaxed); break;
    case 3: nValue = s.m_nChannel3.load(std::memory_order_relaxed); break;
    case 62: nValue = SDK::CBuffer2D::GetMemoryCounter()->Get(); break;
    case 64: nValue = s.m_nChannel64.load(std::memory_order_relaxed); break;
    case 66: nValue = s.m_nChannel66.load(std::memory_order_relaxed); break;
    // Channel 81 reads the size of the file named by the view's file name.
    case 81: nValue = QRXGetFileSizeLowW(m_FileName.c_str()); break;
    default: break;
    }
}

void CView::GetStatisticSigned(int32_t nChannel, int64_t& nValue)
{
    detail::CViewStatistics& s = detail::ViewStatistics();
    switch (nChannel) {
    case 0: nValue = s.m_nChannel0.load(std::memory_order_relaxed); break;
    case 2: nValue = s.m_nChannel2.load(std::memory_order_relaxed); break;
    case 60: nValue = s.m_nChannel60.load(std::memory_order_relaxed); break;
    case 61: nValue = s.m_nChannel61.load(std::memory_order_relaxed); break;
    case 63: nValue = s.m_nChannel63.load(std::memory_order_relaxed); break;
    case 65: nValue = s.m_nChannel65.load(std::memory_order_relaxed); break;
    case 80: nValue = 0; break;  // compression end minus start: no compression yet
    default: break;
    }
}

void CView::ResetStatistic(int32_t nChannel)
{
    detail::CViewStatistics& s = detail::ViewStatistics();
    switch (nChannel) {
    case 0: s.m_nChannel0 = 0; break;
    case 1: s.m_nChannel1 = 0; break;
    case 2: s.m_nChannel2 = 0; break;
    case 3: s.m_nChannel3 = 0; break;
    case 60: s.m_nChannel60 = 0; break;
    case 61: s.m_nChannel61 = 0; break;
    case 62: *SDK::CBuffer2D::GetMemoryCounter() = 0; break;
    case 63: s.m_nChannel63 = 0; break;
    case 64: s.m_nChannel64 = 0; break;
    case 65: s.m_nChannel65 = 0; break;
    case 66: s.m_nChannel66 = 0; break;
    default: break;
    }
}

void CView::ResetStatistics()
{
    // Channels without a case in ResetStatistic are passed over there.
    for (int32_t nChannel : {0, 1, 2, 3, 10, 30, 31, 32, 40, 41, 42, 50, 51, 52, 60, 61, 62, 63, 64, 65, 66})
        ResetStatistic(nChannel);
}

// ---- information ---------------------------------------------------------------------------------

int32_t CView::GetFileKind()
{
    CPublicLockHold hold(*this);
    // The reader is asked first, then the writer; with neither, the kind is 0.
    if (m_pReader)
        return m_pReader->GetFileKind();
    return m_pWriter ? m_pWriter->GetFileKind() : 0;
}

QRXFileInfo* CView::GetFileInfo()
{
    // A writing view answers from its writer's info before the file's.
    if (m_pWriter)
        return m_pWriter->GetFileInfo();
    SDK::CFileBase* pFile = GetFile();
    return pFile ? pFile->GetFileInfo() : nullptr;
}

QRXViewWindowInfo* CView::GetViewWindowInfo()
{
    // The window record is returned only while a file is attached.
    return GetFile() ? &m_WindowInfo : nullptr;
}

SDK::CBox* CView::FindUUIDBox(const UUID& id, SDK::CBox* pAfter)
{
    SDK::CFileBase* pFile = GetFile();
    // UUID boxes are searched only in JP2 files that have a stream.
    if (pFile == nullptr || pFile->GetStream() == nullptr || pFile->GetFileKind() != SDK::FILE_KIND_JP2)
        return nullptr;
    const SDK::SFormatEntry& entry = SDK::CFormatRegistry::GetEntry(SDK::FILE_KIND_JP2);
    return entry.pfnFindUUIDBox ? entry.pfnFindUUIDBox(*pFile, id, pAfter) : nullptr;
}

SDK::CBox* CView::FindXMLBox(SDK::CBox* pAfter)
{
    SDK::CFileBase* pFile = GetFile();
    if (pFile == nullptr || pFile->GetStream() == nullptr)
        return nullptr;
    const int32_t nKind = pFile->GetFileKind();
    if (nKind != SDK::FILE_KIND_VAV && nKind != SDK::FILE_KIND_JP2)
        return nullptr;
    const SDK::SFormatEntry& entry = SDK::CFormatRegistry::GetEntry(nKind);
    return entry.pfnFindXMLBox ? entry.pfnFindXMLBox(*pFile, pAfter) : nullptr;
}

CIOStream* CView::GetStream()
{
    SDK::CFileBase* pFile = GetFile();
    return pFile ? pFile->GetStream() : nullptr;
}

char* CView::GetMimeType()
{
    return GetMimeType(GetFileKind());
}

char* CView::GetMimeType(int32_t nFileKind)
{
    // Each call returns a fresh QRXStrDup copy; unknown kinds give null.
    if (nFileKind == SDK::FILE_KIND_VAV)
        return QRXStrDup("image/x-vav");
    if (nFileKind == SDK::FILE_KIND_JP2)
        return QRXStrDup("image/jp2");
    return nullptr;
}

CError CView::ConvertDatasetToWorld(int32_t nX, int32_t nY, double& dWorldX, double& dWorldY)
{
    if (GetFile() == nullptr) {
        dWorldX = dWorldY = 0;
        return CError(QRX_ERROR_VAV, "QRX::CView::ConvertDatasetToWorld", CWideText());
    }
    // With a cell size of 10 and an origin of 500, x = 3 gives 3 * 10 + 500 = 530.
    dWorldX = nX * m_dCellSizeX + m_dOriginX;
    dWorldY = nY * m_dCellSizeY + m_dOriginY;
    return CError();
}

CError CView::ConvertWorldToDataset(double dWorldX, double dWorldY, int32_t& nX, int32_t& nY)
{
    if (GetFile() == nullptr) {
        nX = nY = 0;
        return CError(QRX_ERROR_VAV, "QRX::CView::ConvertWorldToDataset", CWideText());
    }
    // 0.5 is subtracted before TruncateToInt32. With a cell size of 10 and an origin of 500, world
    // 530 gives (530 - 500) / 10 - 0.5 = 2.5 before truncation.
    nX = detail::TruncateToInt32((dWorldX - m_dOriginX) / m_dCellSizeX - 0.5);
    nY = detail::TruncateToInt32((dWorldY - m_dOriginY) / m_dCellSizeY - 0.5);
    return CError();
}

bool CView::IsConnected()
{
    const SDK::CFileBase* pFile = GetFile();
    SDK::PacketIOStream* pStream = pFile ? pFile->GetPacketStream() : nullptr;
    // A file without a packet stream counts as connected, while IsPollingConnection reports false
    // for it.
    return pStream == nullptr || pStream->IsConnected();
}

bool CView::IsPollingConnection()
{
    const SDK::CFileBase* pFile = GetFile();
    SDK::PacketIOStream* pStream = pFile ? pFile->GetPacketStream() : nullptr;
    return pStream != nullptr && pStream->IsPolling();
}

bool CView::ServiceStream()
{
    SDK::CFileBase* pFile = GetFile();
    return pFile != nullptr && !pFile->Reconnect().Failed();
}

void CView::ApplyParameters()
{
    // A writing view hands its parameters to the writer, otherwise they go to the reader; with
    // neither, nothing happens.
    if (m_bOpenForWriting && m_pWriter)
        m_pWriter->ApplyParameters(m_Parameters);
    else if (m_pReader)
        m_pReader->ApplyParameters(m_Parameters);
}

CError CView::PurgeCaches()
{
    return SDK::CFileBase::CFileFactoryHelper::Instance().PurgeNow();
}

void CView::SetCurrentLine(uint32_t nLine)
{
    *CurrentLine() = nLine;
}

uint32_t* CView::CurrentLine()
{
    // The current line lives in the reader when one exists, else in the view's own field;
    // SetCurrentLine writes through this pointer.
    return m_pReader ? &m_pReader->CurrentLine() : &m_nOwnCurrentLine;
}

}  // namespace QRX
