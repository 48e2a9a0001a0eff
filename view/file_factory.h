#pragma once

// The process-wide owner of every open image file. Views ask it to open a name, a URL or a caller's
// stream; it reuses a file already open under the same name, picks the file class by the name (the
// makers come from the format registry, view/format_registry.h), makes the stream, keeps a file after
// its last view has closed, and frees memory: its purger thread unloads files idle for a while and asks
// the others to purge their caches in stages, least recently used first. It also runs the scheduling
// pool on which files refresh their views, and owns the global information object (configuration and
// statistics), which it offers to the runtime through the global-information provider seam.
//
// Lock order: the factory's lock (the CMutex of its thread base), then m_PurgeMutex, then a file's
// lock. The purge passes hold m_PurgeMutex and only try-lock the factory and the files.
//
// Name reuse: remote names ("zovo:", "veriv:", any case) compare ignoring case; every other name,
// caller streams' included, compares exactly, unit for unit, since a case-sensitive file system keeps
// "a.vav" and "A.vav" apart.
//
// Time: every reading of "now" goes through Now(), which tests can move forward (SetClockOffset).

#include <atomic>
#include <cstdint>
#include <vector>

#include "runtime/error.h"
#include "runtime/event.h"
#include "runtime/global_info.h"
#include "runtime/mutex.h"
#include "runtime/thread.h"
#include "runtime/thread_pool.h"
#include "runtime/wide_text.h"
#include "view/file_base.h"

namespace QRX::SDK {

class CFileBase::CFileFactory : public CThread {
public:
    // The unloading pass runs at most this often unless forced.
    static constexpr int64_t kUnloadPassIntervalMs = 30000;

    // Creates the global information, the wake event, the purge mutex and the scheduling pool ("SORRELSDK
    // Factory Pool", 4 workers, not started); the purger thread ("SORRELSDK Factory Purger") starts at
    // the first attach.
    CFileFactory();
    // Stops as Stop does and deletes the pool. Files still listed are not deleted (CloseAll runs first).
    ~CFileFactory() override;

    // ---- Opening and closing ------------------------------------------------------------------
    CError OpenFile(CFileClient* pClient, const CWideText& name, bool bWrite, const CWideText& streamOptions);
    CError OpenStream(CFileClient* pClient, CIOStream* pStream);
    CError CloseClient(CFileClient* pClient, bool bFree);
    // Closes and deletes every file, views attached or not (library shutdown).
    CError CloseAll();

    // ---- Memory --------------------------------------------------------------------------------
    // The factor scales the memory limit (configuration code 15); below 0.01 the purge is forced: every
    // file without views is unloaded and the caches are purged while any usage remains.
    void Purge(double dFactor);
    // Purge(0); always succeeds.
    CError PurgeNow();
    // Cache usage > memory limit x factor (the product in double precision).
    bool IsOverCacheLimit(double dFactor);
    // Waits, waking the purger, while the usage is over the limit x factor. Gives up when the purger
    // does not run, or when a cache pass that began after the wait did not lower the usage: what the
    // views still hold cannot be purged, and waiting for it would never end.
    void WaitWhileOverCacheLimit(double dFactor, uint32_t nStepMs);

    // ---- The scheduling pool -------------------------------------------------------------------
    bool QueueJob(CThreadPool::CJob* pJob);
    bool CancelJob(CThreadPool::CJob* pJob);
    CSchedulingThreadPool* GetPool() { return m_pPool; }

    // ---- The factory's own operations ---------------------------------------------------------
    // The VAV caches' usage (from the registry) + the JPEG 2000 memory usage + the bytes of cell buffers.
    virtual uint64_t GetCacheUsage();
    // The bytes of cell buffers handed out by buffer caches.
    virtual uint64_t GetBufferCacheUsage();
    virtual void StartPool();
    // Stops the purger thread (waiting for it), then the pool.
    virtual void Stop();
    using CThread::Stop;  // Stop(bool): the purger thread alone
    virtual void WakePurger();
    // Counts one line read; every configuration-code-47th line (0 counts as 1) also tests the limit
    // and wakes the purger when it is exceeded.
    virtual void NotifyLineRead();
    // Removes a file that has no views from the list and deletes it. Success also when the file is not
    // listed or still has views (then nothing happens).
    virtual CError Unload(CFileBase* pFile);

    CGlobalInfo& GetGlobalInfo() { return m_GlobalInfo; }
    // A copy of the open list, in order of opening (for tests and diagnostics).
    std::vector<CFileBase*> GetOpenFiles();

    // The purger loop.
    uint64_t Run(void* pData) override;

    // ---- The factory's clock -------------------------------------------------------------------
    // QRXGetTimeStampMs plus the offset.
    static int64_t Now();
    // Moves the clock by nOffsetMs from real time (tests); returns the previous offset.
    static int64_t SetClockOffset(int64_t nOffsetMs);

private:
    // One open attempt by name with one file kind; the file is listed on success.
    CError TryOpenKind(int32_t nKind, const CWideText& name, bool bWrite, bool bRemote,
                       const CWideText& streamOptions, CFileBase*& pFileOut);
    CError MakeRemoteStream(CFileBase& file, const CWideText& name, const CWideText& streamOptions,
                            CIOStream*& pStreamOut);
    CIOStream* MakeLocalStream(int32_t nKind, bool bWrite);
    // The first reusable file for the name (factory lock held), or null.
    CFileBase* FindReusable(const CWideText& name);
    // Starts the purger when needed and attaches the client to a listed file (factory lock held); the
    // caller adds the client to the file's list after releasing the factory lock.
    void AttachLocked(CFileBase* pFile, CFileClient* pClient);
    void AppendFile(CFileBase* pFile);
    // Cancels the file's job and waits while it is active (1 ms sleeps).
    void CancelFileJob(CFileBase* pFile);
    void UnloadPass(bool bForced);
    void CachePass(double dFactor);

    std::vector<CFileBase*> m_OpenFiles;
    CSchedulingThreadPool* m_pPool = nullptr;
    CGlobalInfo m_GlobalInfo;
    CEvent m_WakeEvent{false, false};  // auto-reset: a manual one would keep the purger spinning
    CMutex m_PurgeMutex;
    std::atomic<int64_t> m_nLastPurgeTime{0};
    std::atomic<uint32_t>* m_pLineCounter = nullptr;
    // Cache passes finished, and the number of the last one that left the usage no lower.
    std::atomic<uint64_t> m_nCachePasses{0};
    std::atomic<uint64_t> m_nLastFruitlessPass{0};
};

// For tests: the factory's cache usage reads nBytes while this lives (one at a time, process-wide),
// whatever the caches hold and whatever a purge frees, as when the views hold all of it.
class CScopedCacheUsage {
public:
    explicit CScopedCacheUsage(uint64_t nBytes);
    ~CScopedCacheUsage();
    CScopedCacheUsage(const CScopedCacheUsage&) = delete;
    CScopedCacheUsage& operator=(const CScopedCacheUsage&) = delete;
};

// The holder of the factory. The first Instance creates the factory and registers the holder as the
// runtime's global-information provider; the factory pointer is null from DeleteFactory until the next
// EnsureFactory. The holder does not own the factory: library shutdown deletes it.
class CFileBase::CFileFactoryHelper {
public:
    static CFileFactoryHelper& Instance();

    CFileFactory* GetFactory() const { return m_pFactory.load(std::memory_order_acquire); }
    // Creates a factory when there is none.
    void EnsureFactory();
    void DeleteFactory();
    // The factory's immediate purge; success without a factory.
    CError PurgeNow();

    CFileFactoryHelper(const CFileFactoryHelper&) = delete;
    CFileFactoryHelper& operator=(const CFileFactoryHelper&) = delete;

private:
    CFileFactoryHelper();
    ~CFileFactoryHelper();

    std::atomic<CFileFactory*> m_pFactory{nullptr};
};

}  // namespace QRX::SDK

// The VAV caches' term of the cache usage, as the kind-1 entry of the format registry reports it; 0
// without one.
namespace QRX::SDK {
uint64_t GetCacheUsage();
}
