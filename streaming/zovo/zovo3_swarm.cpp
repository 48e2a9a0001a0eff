/*
 * Runs the machinery that all version 3 clients of the process share. A thread pool's workers ask
 * the registered clients in turn for a block-request job, run it, and hand it back. A swarm thread
 * keeps healthy jobs per server for reuse and deletes those idle too long. A job's path:
 * GetNextJob gets it from a client's RequestBlocks, and Run exchanges it over HTTP and reports
 * leftover ids as failed. JobDone then detaches it and either pools or deletes it, and wakes the
 * swarm to purge. StartShared must run before any work is handed out, and StopShared tears down in
 * the opposite order.
 */
#include "streaming/zovo/zovo3_swarm.h"

#include <algorithm>
#include <string>

#include "runtime/global_info.h"
#include "runtime/memory.h"
#include "runtime/system_utilities.h"
#include "streaming/net/http_request.h"
#include "streaming/net/transport_module.h"

namespace QRX::SDK {

namespace {

// The process-wide machinery; the mutex orders start-up against shutdown.
CMutex g_MachineryMutex;
// Read without the mutex by the workers, the swarm thread and the static getters, but stored only
// under g_MachineryMutex in StartShared and StopShared.
std::atomic<CZOVO3Client::CDownloadScheduler*> g_pScheduler{nullptr};
std::atomic<CZOVO3Client::CConnectionSwarm*> g_pSwarm{nullptr};
// Stored last in StartShared, so a thread that reads true also sees both pointers; GetNextJob
// hands out no work while it is false.
std::atomic<bool> g_bStarted{false};

constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

SDK::CConfig& Config()
{
    return detail::GetGlobalInfo()->Config();
}

}  // namespace

// ---- the connection queue ----

CZOVO3Client::CConnectionSwarm::CConnectionQueue::~CConnectionQueue()
{
    // The queue owns the idle jobs it still holds, so each one is deleted here along with its
    // cache context.
    CConnection* pJob = nullptr;
    while (try_pop(pJob))
        delete pJob;
}

// The shared lock lets hand-outs run side by side but excludes PurgeBefore, so a purge never
// deletes a job between its pop and the renewed timestamp.
CZOVO3Client::CConnectionSwarm::CConnection* CZOVO3Client::CConnectionSwarm::CConnectionQueue::PopForUse(int64_t nNowMs)
{
    CSharedLock lock(&m_Lock);
    CConnection* pJob = nullptr;
    if (!try_pop(pJob))
        return nullptr;
    // The time is set at hand-out and not again on release, so the purge measures idleness from
    // the start of the job's last request.
    pJob->SetLastUsed(nNowMs);
    return pJob;
}

// Stops at the first front job that is not older than the cutoff, even when older jobs sit behind
// it. Example: with cutoff 1000, a front last used at 1200 and the next at 900, nothing is
// deleted.
void CZOVO3Client::CConnectionSwarm::CConnectionQueue::PurgeBefore(int64_t nCutoffMs)
{
    CExclusiveLock lock(&m_Lock);
    for (;;) {
        CConnection* pStale = nullptr;
        {
            // The queue's own hold keeps front() and pop_front() on the same element; the delete
            // runs after the hold ends, so a job's teardown does not block the queue.
            CHold hold(*this);
            if (this->empty() || this->front()->GetLastUsed() >= nCutoffMs)
                return;
            pStale = this->front();
            this->pop_front();
        }
        delete pStale;
    }
}

uint64_t CZOVO3Client::CConnectionSwarm::CConnectionQueue::Count()
{
    CHold hold(*this);
    return this->size();
}

// ---- the connection job ----

CZOVO3Client::CConnectionSwarm::CConnection::CConnection(const CHashKey& serverKey) : m_ServerKey(serverKey) {}

// The context belongs to the job and survives Detach, so it goes only when the job itself is
// deleted.
CZOVO3Client::CConnectionSwarm::CConnection::~CConnection()
{
    delete m_pContext;
}

void CZOVO3Client::CConnectionSwarm::CConnection::SetRequest(const CWideText& url, CZOVO3Client* pClient, uint32_t nKind,
                                                             uint64_t nSessionId)
{
    m_Url = url;
    m_nSessionId.store(nSessionId);
    m_nKind = nKind;
    // Cleared so that a job reused for a new request is not ended by an abort from an earlier one.
    m_bAborted.store(false);
    m_pClient.store(pClient);
}

void CZOVO3Client::CConnectionSwarm::CConnection::SetOutstanding(std::set<uint32_t> ids)
{
    // Both sets are built before the lock is taken, so a bad_alloc leaves the old sets untouched,
    // and the swap under the mutex replaces both together.
    auto pOutstanding = std::make_unique<std::set<uint32_t>>(std::move(ids));
    auto pCancelled = std::make_unique<std::set<uint32_t>>();
    CMutexLock lock(m_JobMutex);
    m_pOutstanding = std::move(pOutstanding);
    m_pCancelled = std::move(pCancelled);
}

bool CZOVO3Client::CConnectionSwarm::CConnection::CancelBlock(uint32_t nId)
{
    CMutexLock lock(m_JobMutex);
    // False once the sets are gone, after ReportUnfinished or Detach, and for ids this request
    // never asked for; a repeated cancel is absorbed by the set.
    if (!m_pOutstanding || !m_pCancelled || m_pOutstanding->count(nId) == 0)
        return false;
    try {
        m_pCancelled->insert(nId);
    } catch (const std::bad_alloc&) {
        // Not marked: the block still arrives and the stream drops it.
    }
    return true;
}

bool CZOVO3Client::CConnectionSwarm::CConnection::AllCancelled()
{
    CZOVO3Client* pClient = GetClient();
    if (pClient == nullptr || !pClient->GetAbortOnCancel())
        return false;
    CMutexLock lock(m_JobMutex);
    // True only when the cancelled set matches the outstanding set: at least as large, and each
    // cancelled id still outstanding. Example: outstanding {4,7} and cancelled {4,7} gives true,
    // but cancelled {4} gives false; an empty cancelled set always gives false.
    if (!m_pOutstanding || !m_pCancelled || m_pCancelled->empty() || m_pCancelled->size() < m_pOutstanding->size())
        return false;
    return std::all_of(m_pCancelled->begin(), m_pCancelled->end(), [this](uint32_t nId) { return m_pOutstanding->count(nId) != 0; });
}

bool CZOVO3Client::CConnectionSwarm::CConnection::RemoveOutstanding(uint32_t nId)
{
    CMutexLock lock(m_JobMutex);
    return m_pOutstanding && m_pOutstanding->erase(nId) != 0;
}

void CZOVO3Client::CConnectionSwarm::CConnection::Abort()
{
    // The flag is set under the same mutex that SetActiveRequest takes, so either this call sees
    // the request or the new request sees the flag.
    CMutexLock lock(m_JobMutex);
    m_bAborted.store(true);
    if (m_pActiveRequest != nullptr)
        m_pActiveRequest->Abort();
}

void CZOVO3Client::CConnectionSwarm::CConnection::SetActiveRequest(NET::IHttpRequest* pRequest)
{
    CMutexLock lock(m_JobMutex);
    m_pActiveRequest = pRequest;
    // An abort that came before the request existed still ends it.
    if (pRequest != nullptr && IsAborted())
        pRequest->Abort();
}

CError CZOVO3Client::CConnectionSwarm::CConnection::Exchange(CZOVO3Client& client)
{
    static constexpr char kRun[] = "QRX::SDK::CZOVO3Client::CConnectionSwarm::CConnection::Run";
    // Starts as the error; when no response comes back at all, this is what is returned.
    const CError outOfMemory(QRX_ERROR_OUT_OF_MEMORY, kRun, CWideText(u"Could not allocate enough memory"));
    NET::IHttpRequestFactory* pFactory = client.GetRequestFactory();
    if (pFactory == nullptr)
        return outOfMemory;
    // Made by the first request on a job; a pooled job reuses it on later requests.
    if (m_pContext == nullptr)
        m_pContext = pFactory->CreateConnectionCacheContext();
    std::unique_ptr<NET::IHttpRequest> pRequest(pFactory->Create());
    if (!pRequest)
        return outOfMemory;
    pRequest->SetUrl(m_Url);
    pRequest->SetPostData(nullptr, 0);
    pRequest->AddHeader(CWideText(u"Accept"), CWideText(u"image/gif, *"));
    pRequest->SetVerb(0);
    pRequest->SetCacheResponse(false);
    // Registered before the blocking send, so that Abort from another thread can reach it.
    SetActiveRequest(pRequest.get());
    std::unique_ptr<NET::IHttpResponse> pResponse(pRequest->SendHttpRequest(m_pContext));
    // A stale pooled connection gets one more try on a fresh one; an aborted exchange gets none.
    if (pResponse && pResponse->GetStatusCode() != 200 && m_pContext != nullptr && !IsAborted()) {
        delete m_pContext;
        m_pContext = pFactory->CreateConnectionCacheContext();
        pResponse.reset(pRequest->SendHttpRequest(m_pContext));
    }
    CError error = outOfMemory;
    // The body goes through the client's static OnResponseData with this job as its context;
    // whatever error GetResponseData leaves in error is returned.
    if (pResponse && pResponse->GetStatusCode() == 200) {
        uint8_t* pBody = nullptr;
        uint32_t nBody = 0;
        (void)pResponse->GetResponseData(error, pBody, nBody, CZOVO3Client::OnResponseData, 0x8000, this);
        // The parser has consumed the packets.
        QRXMemFree(pBody);
    } else if (pResponse) {
        error = pResponse->GetError();
    }
    // The response goes first and the active request is cleared before pRequest is destroyed on
    // return, so Abort never reaches a freed request.
    pResponse.reset();
    SetActiveRequest(nullptr);
    return error;
}

void CZOVO3Client::CConnectionSwarm::CConnection::Run()
{
    CZOVO3Client* pClient = GetClient();
    // Reset first so that any early exit (other kind, no application, disconnected, aborted)
    // leaves the job unhealthy, and JobDone then deletes it.
    m_bHealthy = false;
    if (m_nKind == kKindBlockRequest && pClient != nullptr && pClient->m_pApplication != nullptr && pClient->IsConnected() &&
        !IsAborted()) {
        const CError error = Exchange(*pClient);
        // An aborted transfer leaves the connection in an unknown state: it is not pooled.
        m_bHealthy = !error.Failed() && !IsAborted();
    }
    // Runs on every path, including those that skipped the exchange.
    ReportUnfinished();
}

void CZOVO3Client::CConnectionSwarm::CConnection::ReportUnfinished()
{
    std::unique_ptr<std::set<uint32_t>> pOutstanding;
    {
        CMutexLock lock(m_JobMutex);
        // Moving the set out leaves it null, so later CancelBlock and RemoveOutstanding calls
        // return false and no id is reported twice; cancelled ids still outstanding are reported
        // too.
        pOutstanding = std::move(m_pOutstanding);
        m_pCancelled.reset();
    }
    CZOVO3Client* pClient = GetClient();
    if (!pOutstanding || pClient == nullptr || pClient->m_pApplication == nullptr)
        return;
    // Reported without the job mutex: the stream may be cancelling on this job meanwhile.
    for (uint32_t nId : *pOutstanding)
        pClient->m_pApplication->OnBlockFailed(nId, kBlockFailedCode);
}

void CZOVO3Client::CConnectionSwarm::CConnection::Detach()
{
    CMutexLock lock(m_JobMutex);
    // The server key, last-used time and context stay for reuse; the abort flag is left until the
    // next SetRequest clears it.
    m_pClient.store(nullptr);
    m_Url = CWideText();
    m_pOutstanding.reset();
    m_pCancelled.reset();
    m_pActiveRequest = nullptr;
}

// ---- the swarm ----

CZOVO3Client::CConnectionSwarm::CConnectionSwarm(uint32_t nMaxIdlePerServer)
    : m_nMaxIdlePerServer(nMaxIdlePerServer), m_pMap(std::make_unique<CConnectionMap>(10)), m_SwarmEvent(false, false)
{
}

CZOVO3Client::CConnectionSwarm::~CConnectionSwarm()
{
    // The map holds only raw queue pointers, so the queues are deleted through m_Queues after the
    // map, and each one deletes its own idle jobs.
    Stop(true);
    StopAndReap();
    // Every idle job goes with its queue; the map then frees its items.
    m_pMap.reset();
    for (CConnectionQueue* pQueue : m_Queues)
        delete pQueue;
}

CHashKey CZOVO3Client::CConnectionSwarm::ServerKey(const CWideText& host)
{
    std::string utf8;
    host.ToUtf8(utf8);
    QRXMD5Context context;
    QRXMD5Init(&context);
    // Hosts longer than INT32_MAX bytes hash only their first INT32_MAX bytes; the digest is over
    // raw bytes, so host texts that differ only in case get different keys.
    QRXMD5Update(&context, utf8.data(), static_cast<int32_t>(std::min<size_t>(utf8.size(), INT32_MAX)));
    uint8_t digest[16] = {};
    QRXMD5Final(&context, digest);
    return CHashKey(digest);
}

CZOVO3Client::CConnectionSwarm::CConnection* CZOVO3Client::CConnectionSwarm::GetConnection(const CWideText& host)
{
    const CHashKey key = ServerKey(host);
    const int64_t nNow = QRXGetTimeStampMs();
    {
        CConnectionMap::const_accessor item;
        // The read accessor only finds the entry, and the queue pops under its own lock.
        if (m_pMap->Access(item, key, CConnectionMap::FIND) && item.value() != nullptr) {
            if (CConnection* pJob = item.value()->PopForUse(nNow))
                return pJob;
        }
    }
    // Null when allocation fails; a new job belongs to no queue until it is released, and its key
    // is what ReleaseConnection uses to find the queue.
    auto* pJob = new (std::nothrow) CConnection(key);
    if (pJob)
        pJob->SetLastUsed(nNow);
    return pJob;
}

void CZOVO3Client::CConnectionSwarm::ReleaseConnection(CConnection* pJob)
{
    if (pJob == nullptr)
        return;
    // Ownership passes in: offer either queues the job or deletes it, including when the queue is
    // full at m_nMaxIdlePerServer or missing.
    auto offer = [pJob](CConnectionQueue* pQueue) {
        bool bTaken = false;
        try {
            bTaken = pQueue != nullptr && pQueue->Push(pJob);
        } catch (const std::bad_alloc&) {
        }
        if (!bTaken)
            delete pJob;
    };
    {
        CConnectionMap::const_accessor item;
        // An entry found with a null value, left by a failed queue allocation, makes offer delete
        // the job.
        if (m_pMap->Access(item, pJob->GetServerKey(), CConnectionMap::FIND)) {
            offer(item.value());
            return;
        }
    }
    CConnectionMap::accessor item;
    if (!m_pMap->Access(item, pJob->GetServerKey(), CConnectionMap::INSERT)) {
        delete pJob;
        return;
    }
    if (item.value() == nullptr) {
        // Registered in m_Queues before entering the map; if push_back throws, the queue is
        // deleted and the entry stays null.
        auto* pQueue = new (std::nothrow) CConnectionQueue(m_nMaxIdlePerServer);
        if (pQueue != nullptr) {
            CMutexLock lock(m_QueuesMutex);
            try {
                m_Queues.push_back(pQueue);
                item.value() = pQueue;
            } catch (const std::bad_alloc&) {
                delete pQueue;
            }
        }
    }
    offer(item.value());
}

void CZOVO3Client::CConnectionSwarm::Purge(int64_t nCutoffMs)
{
    // Only the servers of clients registered now are purged; the host list is gathered under the
    // scheduler's lock, which is released before any queue is touched.
    std::vector<CWideText> hosts;
    if (CDownloadScheduler* pScheduler = g_pScheduler.load())
        pScheduler->GetServerUrls(hosts);
    for (const CWideText& host : hosts) {
        CConnectionMap::accessor item;
        // The write accessor holds the entry, so a GetConnection on the same server waits until
        // the purge is done.
        if (m_pMap->Access(item, ServerKey(host), CConnectionMap::FIND) && item.value() != nullptr)
            item.value()->PurgeBefore(nCutoffMs);
    }
}

uint64_t CZOVO3Client::CConnectionSwarm::GetIdleCount(const CWideText& host)
{
    CConnectionMap::const_accessor item;
    if (!m_pMap->Access(item, ServerKey(host), CConnectionMap::FIND) || item.value() == nullptr)
        return 0;
    return item.value()->Count();
}

uint64_t CZOVO3Client::CConnectionSwarm::Run(void* /*pData*/)
{
    while (KeepRunning()) {
        // Every wake purges: a finished request, or the stop.
        const int64_t nMaxAge = std::max<int32_t>(Config().GetZOVO3ConnectionIdleMs(), 0);
        Purge(QRXGetTimeStampMs() - nMaxAge);
        Wait(-1);
    }
    return 0;
}

bool CZOVO3Client::CConnectionSwarm::Stop(bool bWait)
{
    const bool bWasRunning = KeepRunning();
    CThread::Stop(false);
    // Set even when the thread is not running, so a Run blocked in Wait still wakes.
    m_SwarmEvent.Set();
    if (!bWasRunning)
        return false;
    // Waiting from the swarm's own thread would never end, so there it only requests the stop;
    // otherwise it re-sets the event every millisecond until the thread exits.
    if (bWait && !IsCurrentThread()) {
        while (IsRunning()) {
            m_SwarmEvent.Set();
            QRXSleep(1);
        }
    }
    return !IsRunning();
}

bool CZOVO3Client::CConnectionSwarm::Wait(int64_t nMilliseconds)
{
    // Any negative time becomes -1, which waits without limit.
    return m_SwarmEvent.Wait(nMilliseconds < 0 ? -1 : nMilliseconds);
}

// ---- the scheduler ----

CZOVO3Client::CDownloadScheduler::CDownloadScheduler(uint32_t nWorkers)
    : CThreadPool(0, false, false, false, false), m_nWorkers(0)
{
    // The workers call this pool's overrides, so they start only once it is complete.
    SetName(CWideText(u"ZOVO3 Download"));
    (void)SetWorkerCount(std::min(nWorkers, kMaxThreadCount));
}

CZOVO3Client::CDownloadScheduler::~CDownloadScheduler()
{
    // The workers call this pool's overrides: they end before the members go.
    StopWorkers();
}

uint64_t CZOVO3Client::CDownloadScheduler::BlocksPerRequest(uint64_t nClients, uint64_t nWorkers, int64_t nTotal,
                                                            int64_t nMinimum, uint64_t nMaximum)
{
    // One client on one worker would make the divisor 0.
    const uint64_t nShare = std::max<uint64_t>((nClients * nWorkers) / 2, 1);
    // Worked example: 2 clients and 4 workers give a share of 4; a total of 100 gives 25, a
    // minimum of 10 keeps 25, and a maximum of 16 gives 16. A negative total or minimum counts as
    // 0.
    uint64_t nBlocks = static_cast<uint64_t>(std::max<int64_t>(nTotal, 0)) / nShare;
    nBlocks = std::max<uint64_t>(nBlocks, static_cast<uint64_t>(std::max<int64_t>(nMinimum, 0)));
    // Never 0: a client with pending ids would otherwise never build a request.
    return std::max<uint64_t>(std::min(nBlocks, nMaximum), 1);
}

void CZOVO3Client::CDownloadScheduler::AddClient(CZOVO3Client* pClient)
{
    CExclusiveLock lock(&m_ClientListLock);
    // Duplicates are not checked, and only the new client gets a recomputed value; clients
    // registered earlier keep theirs.
    m_Clients.push_back(pClient);
    const SDK::CConfig& config = Config();
    pClient->SetBlocksPerRequest(BlocksPerRequest(m_Clients.size(), m_nWorkers.load(kRelaxed),
                                                  config.GetZOVO3ConnectionsTotal(), config.GetZOVO3ConnectionsMin(),
                                                  pClient->m_nMaxBlocksPerRequest));
}

void CZOVO3Client::CDownloadScheduler::RemoveClient(CZOVO3Client* pClient)
{
    CExclusiveLock lock(&m_ClientListLock);
    const auto position = std::find(m_Clients.begin(), m_Clients.end(), pClient);
    // Removes only the first occurrence of the client.
    if (position != m_Clients.end())
        m_Clients.erase(position);
}

void CZOVO3Client::CDownloadScheduler::GetServerUrls(std::vector<CWideText>& hosts)
{
    CSharedLock lock(&m_ClientListLock);
    // Appends without clearing; clients sharing a host add it more than once, so Purge visits that
    // queue repeatedly.
    for (CZOVO3Client* pClient : m_Clients)
        hosts.push_back(pClient->GetServerHost());
}

size_t CZOVO3Client::CDownloadScheduler::GetClientCount()
{
    CSharedLock lock(&m_ClientListLock);
    return m_Clients.size();
}

bool CZOVO3Client::CDownloadScheduler::SetWorkerCount(uint32_t nCount)
{
    // The count is stored only when the pool accepts it.
    if (!SetThreadCount(nCount))
        return false;
    m_nWorkers.store(nCount, kRelaxed);
    return true;
}

CThreadPool::CJob* CZOVO3Client::CDownloadScheduler::GetNextJob()
{
    if (!g_bStarted.load() || !IsStarted())
        return nullptr;
    CSharedLock lock(&m_ClientListLock);
    const size_t nClients = m_Clients.size();
    if (nClients == 0)
        return nullptr;
    size_t nStart = 0;
    {
        CMutexLock cursorLock(m_CursorMutex);
        // The cursor moves one step per call, so each call starts at the next client. Example:
        // with 3 clients and the cursor at 2, it wraps to 0 and asks clients 0, 1 and 2 in turn.
        if (++m_nCursor >= nClients)
            m_nCursor = 0;
        nStart = static_cast<size_t>(m_nCursor);
    }
    for (size_t i = 0; i < nClients; ++i) {
        // The client list stays locked shared while RequestBlocks runs, so AddClient and
        // RemoveClient wait for it.
        CJob* pJob = m_Clients[(nStart + i) % nClients]->RequestBlocks();
        if (pJob == nullptr)
            continue;
        // Listed as running like the pool's own jobs, so that Stop waits for it.
        try {
            PendingJobs().push_front(pJob);
        } catch (const std::bad_alloc&) {
            // Unlisted, it still runs; only Stop will not wait for it (the destructor joins the workers).
            pJob->SetRunning(true);
            return pJob;
        }
        return MoveToRunning(PendingJobs().begin());
    }
    return nullptr;
}

void CZOVO3Client::CDownloadScheduler::JobDone(CJob* pJob)
{
    if (pJob == nullptr)
        return;
    // The pool's part: the busy count and the running list.
    CThreadPool::JobDone(pJob);
    // Jobs reach this pool only through GetNextJob, since QueueJob refuses every other, so the
    // cast depends on RequestBlocks handing out connection jobs.
    auto* pConnection = static_cast<CConnectionSwarm::CConnection*>(pJob);
    CConnectionSwarm* pSwarm = g_pSwarm.load();
    if (CZOVO3Client* pClient = pConnection->GetClient()) {
        // The client hears of the job before Detach clears the client pointer; a healthy job then
        // goes back to its server's queue.
        pClient->JobFinished(pJob);
        pConnection->Detach();
        if (pConnection->IsHealthy() && pSwarm != nullptr)
            pSwarm->ReleaseConnection(pConnection);
        else
            delete pConnection;
    }
    if (pSwarm != nullptr)
        pSwarm->Signal();
}

bool CZOVO3Client::CDownloadScheduler::QueueJob(CJob* pJob, bool /*bAtFront*/)
{
    // The queued flag is cleared under the job's own lock, and false tells the caller that the job
    // was refused.
    pJob->Lock();
    pJob->SetQueued(false);
    pJob->Unlock();
    return false;
}

void CZOVO3Client::CDownloadScheduler::StartShared()
{
    // Checked without the mutex, then again under it, so only one caller builds the machinery.
    if (g_bStarted.load())
        return;
    CMutexLock lock(g_MachineryMutex);
    if (g_bStarted.load())
        return;
    // The workers start at once; code 31 resizes them only once they exist.
    auto* pScheduler = new (std::nothrow) CDownloadScheduler(kInitialWorkers);
    auto* pSwarm = new (std::nothrow) CConnectionSwarm();
    // On allocation failure nothing is stored and the flag stays false, so a later call tries
    // again.
    if (pScheduler == nullptr || pSwarm == nullptr) {
        delete pScheduler;
        delete pSwarm;
        return;
    }
    g_pScheduler.store(pScheduler);
    g_pSwarm.store(pSwarm);
    pSwarm->SetName(CWideText(u"ZOVO3 Connection Swarm"));
    (void)pSwarm->Spawn(nullptr, false);
    (void)QRXcnetAddModuleRef();
    // Pairs with the module reference released in StopShared, which releases it only if this flag
    // was set.
    g_bStarted.store(true);
}

void CZOVO3Client::CDownloadScheduler::StopShared()
{
    // With nothing started, every pointer is null and the flag is false, so the call does nothing.
    CMutexLock lock(g_MachineryMutex);
    // The swarm's thread ends first (its purge reads the scheduler's clients), then the workers (which
    // hand finished jobs to the swarm), and only then does the swarm go with its idle connections.
    CConnectionSwarm* pSwarm = g_pSwarm.load();
    if (pSwarm != nullptr)
        pSwarm->Stop(true);
    if (CDownloadScheduler* pScheduler = g_pScheduler.exchange(nullptr))
        delete pScheduler;
    // Exchanging to null before the delete means a second StopShared deletes nothing.
    if (g_pSwarm.exchange(nullptr) != nullptr)
        delete pSwarm;
    if (g_bStarted.exchange(false))
        (void)QRXcnetReleaseModuleRef();
}

CZOVO3Client::CDownloadScheduler* CZOVO3Client::CDownloadScheduler::Shared()
{
    return g_pScheduler.load();
}

CZOVO3Client::CConnectionSwarm* CZOVO3Client::CDownloadScheduler::SharedSwarm()
{
    return g_pSwarm.load();
}

// ---- the static members of the client that reach the machinery ----

void CZOVO3Client::StaticInit() {}

void CZOVO3Client::StaticShutdown()
{
    CDownloadScheduler::StopShared();
}

bool CZOVO3Client::SetDownloadThreadCount(int32_t nCount)
{
    // The mutex keeps StopShared from deleting the scheduler during the resize; a negative count
    // is refused.
    CMutexLock lock(g_MachineryMutex);
    CDownloadScheduler* pScheduler = g_pScheduler.load();
    return pScheduler != nullptr && nCount >= 0 && pScheduler->SetWorkerCount(static_cast<uint32_t>(nCount));
}

uint32_t CZOVO3Client::GetPendingJobCount()
{
    // Read without the mutex; it is 0 before start and after shutdown.
    CDownloadScheduler* pScheduler = g_pScheduler.load();
    return pScheduler ? pScheduler->GetPendingCount() : 0;
}

}  // namespace QRX::SDK
