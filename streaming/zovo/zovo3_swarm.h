#pragma once

// The machinery all version 3 clients of the process share: the download scheduler, whose workers ask
// the registered clients in turn for their next block request and run it, and the connection swarm,
// which keeps the idle HTTP connections per server so that the next request reuses them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "runtime/concurrent_hash_map.h"
#include "runtime/digest.h"
#include "runtime/event.h"
#include "runtime/multi_lock.h"
#include "runtime/mutex.h"
#include "runtime/stl_concurrent_queue.h"
#include "runtime/thread.h"
#include "runtime/thread_pool.h"
#include "runtime/wide_text.h"
#include "streaming/zovo/zovo3_client.h"

namespace QRX::NET {
class HttpConnectionCacheContext;
class IHttpRequest;
}  // namespace QRX::NET

namespace QRX::SDK {

// The idle connections per server and the thread that closes those idle too long.
class CZOVO3Client::CConnectionSwarm : public CThread {
public:
    class CConnection;
    class CConnectionQueue;
    using CConnectionMap = ConcurrentHashMap_T<CHashKey, CConnectionQueue*, CHashKey::CItemHashS, CSpinRWLockImpl>;

    static constexpr uint32_t kMaxIdlePerServer = 1024;

    explicit CConnectionSwarm(uint32_t nMaxIdlePerServer = kMaxIdlePerServer);
    // Stops the thread and deletes every idle job, its context and every queue.
    ~CConnectionSwarm() override;

    // The server key: the MD5 digest of the host text's UTF-8 form.
    static CHashKey ServerKey(const CWideText& host);
    // An idle job for the host (first in, first out), or a new one.
    CConnection* GetConnection(const CWideText& host);
    // Back into its server's queue; deleted when the queue is full.
    void ReleaseConnection(CConnection* pJob);
    // Deletes the idle jobs of the registered clients' servers last used before the cutoff.
    void Purge(int64_t nCutoffMs);
    // Idle jobs held for the host.
    uint64_t GetIdleCount(const CWideText& host);
    // Sets the swarm event: a job finished, or the thread is to stop.
    void Signal() { m_SwarmEvent.Set(); }

    uint64_t Run(void* pData) override;
    bool Stop(bool bWait) override;
    // Waits on the swarm event.
    bool Wait(int64_t nMilliseconds) override;

private:
    const uint32_t m_nMaxIdlePerServer;
    std::unique_ptr<CConnectionMap> m_pMap;
    // Every queue the map has held, deleted with the swarm (the map cannot be walked).
    std::vector<CConnectionQueue*> m_Queues;
    CMutex m_QueuesMutex;
    CEvent m_SwarmEvent;
};

// The idle jobs of one server, oldest first.
class CZOVO3Client::CConnectionSwarm::CConnectionQueue : public stl_concurrent_queue<CConnection*> {
public:
    explicit CConnectionQueue(uint64_t nCapacity) { set_capacity(nCapacity); }
    // Deletes the jobs it still holds.
    ~CConnectionQueue() override;

    bool Push(CConnection* pJob) { return try_push(pJob); }
    // The front job, its last-used time renewed; null when empty. Hand-outs hold the lock shared.
    CConnection* PopForUse(int64_t nNowMs);
    // Deletes the front jobs last used before the cutoff; holds the lock exclusively.
    void PurgeBefore(int64_t nCutoffMs);
    uint64_t Count();

private:
    CMultiLock m_Lock;
};

// One block request, and between requests an idle connection with its HTTP connection cache context.
class CZOVO3Client::CConnectionSwarm::CConnection : public CThreadPool::CJob {
public:
    static constexpr uint32_t kKindBlockRequest = 1;

    explicit CConnection(const CHashKey& serverKey);
    ~CConnection() override;

    // nSessionId: the client id the address carries.
    void SetRequest(const CWideText& url, CZOVO3Client* pClient, uint32_t nKind, uint64_t nSessionId);
    // The ids the request asks for; the cancelled set starts empty.
    void SetOutstanding(std::set<uint32_t> ids);
    // True when the id was outstanding; it is then reported failed when the request ends without it.
    bool CancelBlock(uint32_t nId);
    // Every outstanding id cancelled, and the client abandons such responses.
    bool AllCancelled();
    // Takes an id off the outstanding set: it arrived or failed on its own. False when it was not
    // outstanding (never asked for, or already answered).
    bool RemoveOutstanding(uint32_t nId);
    // Ends the transfer in flight, from another thread; the job then ends unhealthy.
    void Abort();

    void Run() override;

    CZOVO3Client* GetClient() const { return m_pClient.load(std::memory_order_relaxed); }
    uint64_t GetSessionId() const { return m_nSessionId.load(std::memory_order_relaxed); }
    const CHashKey& GetServerKey() const { return m_ServerKey; }
    bool IsHealthy() const { return m_bHealthy; }
    int64_t GetLastUsed() const { return m_nLastUsed.load(std::memory_order_relaxed); }
    void SetLastUsed(int64_t nMs) { m_nLastUsed.store(nMs, std::memory_order_relaxed); }
    // Back to idle: no client, no URL, the sets gone; the context stays for the next request.
    void Detach();

private:
    // Sends the request, once more on a fresh context when the answer is not 200, and reads the body
    // through the client's response parser.
    CError Exchange(CZOVO3Client& client);
    // The request that Abort reaches; null clears it.
    void SetActiveRequest(NET::IHttpRequest* pRequest);
    bool IsAborted() const { return m_bAborted.load(std::memory_order_relaxed); }
    void ReportUnfinished();

    std::unique_ptr<std::set<uint32_t>> m_pOutstanding;
    std::unique_ptr<std::set<uint32_t>> m_pCancelled;
    NET::HttpConnectionCacheContext* m_pContext = nullptr;  // owned, kept across reuses
    std::atomic<CZOVO3Client*> m_pClient{nullptr};
    std::atomic<uint64_t> m_nSessionId{0};
    CWideText m_Url;
    uint32_t m_nKind = 0;
    const CHashKey m_ServerKey;
    CMutex m_JobMutex;  // the two sets, and the request in flight
    bool m_bHealthy = false;
    std::atomic<int64_t> m_nLastUsed{0};
    NET::IHttpRequest* m_pActiveRequest = nullptr;  // guarded by the job mutex
    std::atomic<bool> m_bAborted{false};
};

// Worker threads that serve the registered clients in turn. It takes no queued jobs: its jobs come
// from the clients' RequestBlocks.
class CZOVO3Client::CDownloadScheduler : public CThreadPool {
public:
    static constexpr uint32_t kInitialWorkers = 4;

    explicit CDownloadScheduler(uint32_t nWorkers = kInitialWorkers);
    ~CDownloadScheduler() override;

    // Appends the client and sets its blocks per request from the number of clients and workers.
    void AddClient(CZOVO3Client* pClient);
    void RemoveClient(CZOVO3Client* pClient);
    void GetServerUrls(std::vector<CWideText>& hosts);
    size_t GetClientCount();
    // Sets the pool event so that idle workers ask for work.
    void Wake() { PoolEvent().Set(); }

    // The rule of registration: total / max((clients × workers) / 2, 1), at least the minimum, at most
    // the client's maximum.
    static uint64_t BlocksPerRequest(uint64_t nClients, uint64_t nWorkers, int64_t nTotal, int64_t nMinimum, uint64_t nMaximum);

    CJob* GetNextJob() override;
    void JobDone(CJob* pJob) override;
    // Refused: the scheduler runs only what its clients build.
    bool QueueJob(CJob* pJob, bool bAtFront) override;

    // The process-wide machinery, made by the first client, ended by StaticShutdown.
    static void StartShared();
    static void StopShared();
    static CDownloadScheduler* Shared();
    static CConnectionSwarm* SharedSwarm();

    // Resizes the pool; the workers start at once.
    [[nodiscard]] bool SetWorkerCount(uint32_t nCount);

private:
    std::atomic<uint32_t> m_nWorkers;  // all started at once, so the started count
    std::vector<CZOVO3Client*> m_Clients;
    CMultiLock m_ClientListLock;
    uint64_t m_nCursor = 0;
    CMutex m_CursorMutex;
};

}  // namespace QRX::SDK
