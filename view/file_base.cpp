/*
 * Implements the format-independent half of an open file and of the clients that read it. Views
 * attach and release through the factory (OpenForClient, ReleaseClient), which calls Attach and
 * Detach to keep the view count, the last access and the client list. Refresh work fans out from
 * the file's own job: when it runs, it makes a CFileClientJob for each open client that has no
 * live job and queues it on the factory's pool. A client can also queue its own worker job through
 * QueueRefresh. Access pins and job pins count the walkers and jobs that currently refer to each
 * client.
 */
#include "view/file_base.h"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <limits>
#include <new>

#include "runtime/io_stream.h"
#include "runtime/packet_io_stream.h"
#include "runtime/system_utilities.h"
#include "scaling/min_max_transform.h"
#include "view/file_factory.h"

namespace QRX::SDK {

namespace {

CFileBase::CFileFactory* CurrentFactory()
{
    return CFileBase::CFileFactoryHelper::Instance().GetFactory();
}

// The signed range of b significant bits (1 <= b < the type's width).
template <class T>
API::CMinMaxTransform* NewSignedRange(uint8_t nBits, uint8_t nTypeBits)
{
    // Example: 12 bits in an int16 give nHalf 2048, so the range is -2048 to 2047. Both 0 bits and
    // the full 16 bits fall back to the type's own limits.
    if (nBits == 0 || nBits >= nTypeBits)
        return new API::CMinMaxTransform(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    const int64_t nHalf = int64_t{1} << (nBits - 1);
    return new API::CMinMaxTransform(static_cast<T>(-nHalf), static_cast<T>(nHalf - 1));
}

// The unsigned range of b significant bits; 0 bits give 0 to 0.
template <class T>
API::CMinMaxTransform* NewUnsignedRange(uint8_t nBits, uint8_t nTypeBits)
{
    // Example: 10 bits in a uint16 give nTop 1023, so the range is 0 to 1023. 0 bits give 1 - 1 =
    // 0. The shift is only reached below the type's width, which is at most 64, so it stays
    // defined.
    if (nBits >= nTypeBits)
        return new API::CMinMaxTransform(T{0}, std::numeric_limits<T>::max());
    const uint64_t nTop = (uint64_t{1} << nBits) - 1;
    return new API::CMinMaxTransform(T{0}, static_cast<T>(nTop));
}

}  // namespace

// ---- CFileClient -----------------------------------------------------------------------------------

CFileClient::CFileClient() = default;

CFileClient::~CFileClient()
{
    // A client with no file has nothing to release. An attached one is released with the free
    // flag, and the returned error is dropped.
    if (GetFile() == nullptr)
        return;
    try {
        CError error;
        CFileBase::ReleaseClient(error, this, true);
    } catch (...) {
        // A client going away must not throw; the file stays with the factory.
    }
}

void CFileClient::QueueRefresh()
{
    CThreadPool::CJob* pJob = m_pWorkerJob;
    if (pJob == nullptr)
        return;
    // The job's state is read under its own lock, but queueing happens after that lock is
    // released. So the loop tries again while the client stays open, and stops once the job is
    // found running, queued or disabled, or has just been queued.
    while (IsOpen()) {
        pJob->Lock();
        if (!pJob->IsEnabled()) {
            // A cancelled job is refused by the pool until its owner enables it again: asking on
            // would never end.
            pJob->Unlock();
            return;
        }
        if (pJob->IsRunning()) {
            // A running job is marked to run once more rather than queued a second time.
            pJob->SetRerun(true);
            pJob->Unlock();
            return;
        }
        const bool bQueued = pJob->IsQueued();
        pJob->Unlock();
        if (bQueued)
            return;
        CFileBase* pFile = GetFile();
        if (pFile == nullptr)
            return;
        if (pFile->QueueClientJob(this))
            return;
        // A queue attempt that failed for lack of a started pool would fail every time, so only a
        // started pool leads to another round.
        CFileBase::CFileFactory* pFactory = CurrentFactory();
        if (pFactory == nullptr || pFactory->GetPool() == nullptr || !pFactory->GetPool()->IsStarted())
            return;
        // The job changed state between the test and the queueing; look again.
        QRXYield();
    }
}

bool CFileClient::ReceivedBlock(uint32_t)
{
    return false;
}

// ---- CFileClientAccess ------------------------------------------------------------------------------

CFileClientAccess::CFileClientAccess(CFileClient* pClient) : m_pClient(pClient)
{
    // Each access adds one access pin, and the destructor gives it back.
    if (m_pClient != nullptr)
        m_pClient->m_nAccessPins.Increment();
}

CFileClientAccess::CFileClientAccess(const CFileClientAccess& other) : CFileClientAccess(other.m_pClient) {}

CFileClientAccess& CFileClientAccess::operator=(const CFileClientAccess& other)
{
    return *this = other.m_pClient;
}

CFileClientAccess& CFileClientAccess::operator=(CFileClient* pClient)
{
    // The new client is pinned before the old one is unpinned, so assigning the same client keeps
    // its pins above 0 throughout.
    if (pClient != nullptr)
        pClient->m_nAccessPins.Increment();
    if (m_pClient != nullptr)
        m_pClient->m_nAccessPins.Decrement();
    m_pClient = pClient;
    return *this;
}

CFileClientAccess::~CFileClientAccess()
{
    if (m_pClient != nullptr)
        m_pClient->m_nAccessPins.Decrement();
}

// ---- CFileClientJob ---------------------------------------------------------------------------------

CFileClientJob::CFileClientJob(CFileClient* pClient)
{
    SetDeleteWhenDone(true);
    Pin(pClient);
}

// The copy starts as a fresh pool job, without the other job's pool state. It pins the same
// client, so each copy counts once in the job pins.
CFileClientJob::CFileClientJob(const CFileClientJob& other) : CThreadPool::CJob()
{
    SetDeleteWhenDone(true);
    Pin(other.m_pClient);
}

CFileClientJob& CFileClientJob::operator=(const CFileClientJob& other)
{
    if (this != &other) {
        // The new client is pinned before the old one is released, for the same reason as in the
        // access assignment.
        CFileClient* pOld = m_pClient;
        Pin(other.m_pClient);
        if (pOld != nullptr)
            pOld->m_nJobPins.Decrement();
    }
    return *this;
}

CFileClientJob::~CFileClientJob()
{
    Unpin();
}

void CFileClientJob::Pin(CFileClient* pClient)
{
    m_pClient = pClient;
    if (m_pClient != nullptr)
        m_pClient->m_nJobPins.Increment();
}

void CFileClientJob::Unpin()
{
    if (m_pClient != nullptr)
        m_pClient->m_nJobPins.Decrement();
    m_pClient = nullptr;
}

void CFileClientJob::Run()
{
    // The client may have closed between queueing and running; a closed or missing client gets no
    // refresh.
    if (m_pClient != nullptr && m_pClient->IsOpen())
        m_pClient->RunRefresh();
}

// ---- CFileBase ---------------------------------------------------------------------------------------

CFileBase::CFileBase()
{
    QRXFileInfoInit(&m_FileInfo);
}

CFileBase::~CFileBase()
{
    // The view count is zeroed and the stream closed under the file's mutex. The stream's error is
    // dropped here.
    CMutex::Lock();
    m_nViewCount.store(0, std::memory_order_relaxed);
    (void)CloseStream();
    QRXFileInfoFree(&m_FileInfo);
    // Bands may share a default, which is deleted once.
    std::sort(m_DefaultTransforms.begin(), m_DefaultTransforms.end());
    m_DefaultTransforms.erase(std::unique(m_DefaultTransforms.begin(), m_DefaultTransforms.end()),
                              m_DefaultTransforms.end());
    for (API::CMinMaxTransform* pTransform : m_DefaultTransforms)
        delete pTransform;
    m_DefaultTransforms.clear();
    CMutex::Unlock();
}

bool CFileBase::IsOverCacheLimit(double dFactor)
{
    CFileFactory* pFactory = CurrentFactory();
    return pFactory != nullptr && pFactory->IsOverCacheLimit(dFactor);
}

void CFileBase::Purge()
{
    if (CFileFactory* pFactory = CurrentFactory())
        pFactory->Purge(1.0);
}

PacketIOStream* CFileBase::GetPacketStream() const
{
    // The stream must both report itself as a packet stream and cast to one; otherwise the result
    // is null.
    if (m_pStream == nullptr || !m_pStream->IsPacketStream())
        return nullptr;
    return dynamic_cast<PacketIOStream*>(m_pStream);
}

CError CFileBase::Reconnect()
{
    // A byte stream has nothing to redo.
    PacketIOStream* pStream = GetPacketStream();
    if (pStream == nullptr)
        return CError();
    CMutexLock lock(static_cast<CMutex*>(this));
    return pStream->Reconnect();
}

CError CFileBase::Open(CIOStream* pStream)
{
    CMutexLock lock(static_cast<CMutex*>(this));
    // Only the pointer changes. The ownership flag keeps its previous value until SetStream sets
    // it.
    m_pStream = pStream;
    return CError();
}

CError CFileBase::OpenOwnedStream(CIOStream* pStream)
{
    CError error = Open(pStream);
    // Ownership is set after Open whatever its result, so the stream is closed and deleted with
    // the file even when the open failed.
    SetStream(pStream, true);
    return error;
}

CError CFileBase::Close()
{
    CMutexLock lock(static_cast<CMutex*>(this));
    CError result = CloseStream();
    QRXFileInfoFree(&m_FileInfo);
    return result;
}

CError CFileBase::CloseStream()
{
    CError result;
    // A borrowed stream is only forgotten and never closed. An owned one is closed, and its close
    // error becomes the result, before it is deleted.
    if (m_pStream != nullptr && m_bOwnsStream) {
        result = m_pStream->Close();
        delete m_pStream;
    }
    m_pStream = nullptr;
    return result;
}

void CFileBase::SetStream(CIOStream* pStream, bool bOwns)
{
    CMutexLock lock(static_cast<CMutex*>(this));
    m_pStream = pStream;
    m_bOwnsStream = bOwns;
}

const std::vector<API::CMinMaxTransform*>& CFileBase::GetDefaultTransforms()
{
    std::lock_guard<std::mutex> lock(m_DefaultTransformsLock);
    // The flag is set before MakeDefaultTransforms runs, so a maker that throws is not asked
    // again. Later calls return the vector as it stands.
    if (!m_bDefaultTransformsAsked) {
        m_bDefaultTransformsAsked = true;
        MakeDefaultTransforms();
    }
    return m_DefaultTransforms;
}

CError CFileBase::GetDefaultTransform(API::CMinMaxTransform** ppTransform, CellType eCellType, uint8_t nBits)
{
    static const char* const kLocation = "QRX::SDK::CFileBase::GetDefaultTransform";
    if (ppTransform == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER, kLocation, CWideText());
    *ppTransform = nullptr;
    // Cell size in bytes times 8, so an int16 gives 16. Floating types skip the bit check because
    // their ranges ignore nBits.
    const uint32_t nTypeBits = 8 * QRXCellSize(eCellType);
    const bool bFloating = eCellType == CELL_IEEE4 || eCellType == CELL_IEEE8;
    if (!bFloating && nBits > nTypeBits) {
        CWideText message("Band bits (");
        message += static_cast<uint32_t>(nBits);
        message += ") greater than max (";
        message += nTypeBits;
        message += ")";
        return CError(QRX_ERROR_INVALID_PARAMETER, kLocation, message);
    }
    try {
        switch (eCellType) {
        case CELL_UINT16: *ppTransform = NewUnsignedRange<uint16_t>(nBits, 16); break;
        case CELL_UINT32: *ppTransform = NewUnsignedRange<uint32_t>(nBits, 32); break;
        case CELL_UINT64: *ppTransform = NewUnsignedRange<uint64_t>(nBits, 64); break;
        // Signed 8-bit cells get -128 to 127 whatever nBits is.
        case CELL_INT8: *ppTransform = new API::CMinMaxTransform(int8_t{-128}, int8_t{127}); break;
        case CELL_INT16: *ppTransform = NewSignedRange<int16_t>(nBits, 16); break;
        case CELL_INT32: *ppTransform = NewSignedRange<int32_t>(nBits, 32); break;
        case CELL_INT64: *ppTransform = NewSignedRange<int64_t>(nBits, 64); break;
        // The floating defaults start at the smallest positive normal value, not the most negative.
        case CELL_IEEE4: *ppTransform = new API::CMinMaxTransform(FLT_MIN, FLT_MAX); break;
        case CELL_IEEE8: *ppTransform = new API::CMinMaxTransform(DBL_MIN, DBL_MAX); break;
        // Every other cell type, 8-bit unsigned included, gets 0 to 255.
        default: *ppTransform = new API::CMinMaxTransform(uint8_t{0}, uint8_t{255}); break;
        }
    } catch (const std::bad_alloc&) {
        // Only allocation failure becomes a code, and *ppTransform is still null then. Any other
        // exception leaves the method.
        return CError(QRX_ERROR_OUT_OF_MEMORY, kLocation, CWideText());
    }
    return CError();
}

void CFileBase::GetClientAccesses(std::vector<CFileClientAccess>& accesses)
{
    // Walks take the list lock shared, so several can run at once; AddClient and RemoveClient wait
    // for them.
    CSharedLock lock(&m_ClientListLock);
    for (CFileClient* pClient : m_Clients)
        if (pClient->IsOpen())
            accesses.emplace_back(pClient);
}

void CFileBase::GetClientJobCopies(std::vector<CFileClientJob>& jobs)
{
    CSharedLock lock(&m_ClientListLock);
    // Job pins at 0 mean that no client job, copy or heap, is alive for the client. A client with
    // one still pending is skipped.
    for (CFileClient* pClient : m_Clients)
        if (pClient->IsOpen() && pClient->GetJobPins() == 0)
            jobs.emplace_back(pClient);
}

void CFileBase::CreateClientJobs(std::vector<CFileClientJob*>& jobs)
{
    CSharedLock lock(&m_ClientListLock);
    for (CFileClient* pClient : m_Clients)
        if (pClient->IsOpen() && pClient->GetJobPins() == 0)
            jobs.push_back(new CFileClientJob(pClient));
}

CFileClientJob* CFileBase::CreateClientJob(CFileClient* pClient)
{
    if (pClient == nullptr || !pClient->IsOpen())
        return nullptr;
    return new CFileClientJob(pClient);
}

bool CFileBase::QueueClientJob(CFileClient* pClient)
{
    if (pClient == nullptr || !pClient->IsOpen())
        return false;
    CFileFactory* pFactory = CurrentFactory();
    return pFactory != nullptr && pFactory->QueueJob(pClient->GetWorkerJob());
}

bool CFileBase::CancelClientJob(CFileClient* pClient)
{
    if (pClient == nullptr)
        return false;
    CFileFactory* pFactory = CurrentFactory();
    return pFactory != nullptr && pFactory->CancelJob(pClient->GetWorkerJob());
}

void CFileBase::Run()
{
    std::vector<CFileClientJob*> jobs;
    try {
        // If the walk throws part-way, the jobs already made are still queued below.
        CreateClientJobs(jobs);
    } catch (const std::bad_alloc&) {
        // The jobs made so far still run; the others wait for the next refresh.
    }
    CFileFactory* pFactory = CurrentFactory();
    // The pool deletes a job only after it has run, so a job the pool refuses, or every job when
    // there is no factory, is deleted here.
    for (CFileClientJob* pJob : jobs)
        if (pFactory == nullptr || !pFactory->QueueJob(pJob))
            delete pJob;
}

void CFileBase::AddClient(CFileClient* pClient)
{
    CExclusiveLock lock(&m_ClientListLock);
    m_Clients.push_back(pClient);
}

void CFileBase::RemoveClient(CFileClient* pClient)
{
    CExclusiveLock lock(&m_ClientListLock);
    auto it = std::find(m_Clients.begin(), m_Clients.end(), pClient);
    if (it != m_Clients.end())
        m_Clients.erase(it);
}

void CFileBase::AttachUnlisted(CFileClient* pClient)
{
    if (pClient == nullptr)
        return;
    // The file pointer, view count and last access are set first, and the client joins the list
    // after.
    Attach(pClient);
    AddClient(pClient);
}

void CFileBase::TouchLastAccess()
{
    m_nLastAccess = CFileFactory::Now();
}

void CFileBase::Attach(CFileClient* pClient)
{
    CMutexLock lock(static_cast<CMutex*>(this));
    // The client list is not changed here; the caller adds the client separately.
    pClient->SetFile(this);
    m_nViewCount.fetch_add(1, std::memory_order_relaxed);
    TouchLastAccess();
}

bool CFileBase::Detach(CFileClient* pClient)
{
    CMutexLock lock(static_cast<CMutex*>(this));
    bool bLastView = false;
    // A count already at 0 stays there. The client is removed from the list in every case, and
    // only the step from 1 to 0 returns true.
    const int32_t nCount = m_nViewCount.load(std::memory_order_relaxed);
    if (nCount >= 1) {
        m_nViewCount.store(nCount - 1, std::memory_order_relaxed);
        bLastView = nCount == 1;
    }
    RemoveClient(pClient);
    return bLastView;
}

void CFileBase::DetachAllClients()
{
    // The list lock is taken exclusively so that no walk sees a client whose file pointer was just
    // cleared.
    CExclusiveLock lock(&m_ClientListLock);
    for (CFileClient* pClient : m_Clients)
        pClient->SetFile(nullptr);
    m_Clients.clear();
}

void CFileBase::OpenForClient(CError& error, CFileClient* pClient, const CWideText& name, bool bWrite,
                              const CWideText& streamOptions)
{
    CFileFactory* pFactory = CurrentFactory();
    // The file objects come from the factory, so without one nothing can be opened.
    if (pClient == nullptr || pFactory == nullptr) {
        error = CError(QRX_ERROR_INVALID_PARAMETER, "QRX::SDK::CFileBase::OpenForClient", CWideText());
        return;
    }
    error = pFactory->OpenFile(pClient, name, bWrite, streamOptions);
}

void CFileBase::OpenStreamForClient(CError& error, CFileClient* pClient, CIOStream* pStream)
{
    CFileFactory* pFactory = CurrentFactory();
    if (pClient == nullptr || pStream == nullptr || pFactory == nullptr) {
        error = CError(QRX_ERROR_INVALID_PARAMETER, "QRX::SDK::CFileBase::OpenStreamForClient", CWideText());
        return;
    }
    error = pFactory->OpenStream(pClient, pStream);
}

void CFileBase::ReleaseClient(CError& error, CFileClient* pClient, bool bFree)
{
    // The error is reset first, so a null client gives success. Without a factory the client is
    // only unlinked from its file.
    error = CError();
    if (pClient == nullptr)
        return;
    if (CFileFactory* pFactory = CurrentFactory())
        error = pFactory->CloseClient(pClient, bFree);
    else
        pClient->SetFile(nullptr);
}

}  // namespace QRX::SDK
