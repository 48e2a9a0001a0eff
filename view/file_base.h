#pragma once

// The base of every open image file (VAV, JP2, raw code stream) and of the clients that read it.
//
// A file object is made, opened, shared and deleted by the file factory (view/file_factory.h); views
// are its clients. The base keeps what the factory and the views need whatever the format: the file
// information, the stream, the client list and the count of attached views, the time of the last
// attach, the default per-band transforms, and the fan-out of refresh work to the clients.
//
// Locks: the file's own recursive mutex (the CMutex base) guards the stream, the file information
// and the view count; the client-list multi-lock is taken shared by the walks and exclusively by
// AddClient/RemoveClient; walks never hold the file's mutex.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "buffers/cell_type.h"
#include "runtime/atomic_counter.h"
#include "runtime/error.h"
#include "runtime/event.h"
#include "runtime/multi_lock.h"
#include "runtime/mutex.h"
#include "runtime/thread_pool.h"
#include "runtime/wide_text.h"
#include "view/file_info.h"

namespace QRX {
class CIOStream;
}

namespace QRX::API {
class CMinMaxTransform;
}

namespace QRX::SDK {

class CFileBase;
class PacketIOStream;

// The base of every client of a file (the view). Only clients whose open flag is set receive block
// notifications, client jobs and refreshes.
class CFileClient {
public:
    CFileClient();
    // When still attached, the client releases itself through the factory with the free flag set (the
    // file is unloaded when this was its last view); the error is discarded.
    virtual ~CFileClient();
    CFileClient(const CFileClient&) = delete;
    CFileClient& operator=(const CFileClient&) = delete;

    // Schedules the client's worker job on the factory's scheduling pool: a running job is asked to
    // run once more, a queued one is left alone. Does nothing without a worker job, while the open flag
    // is clear, without a started pool, or while the job is disabled (cancelled).
    virtual void QueueRefresh();
    // A streamed block arrived; false in the base.
    virtual bool ReceivedBlock(uint32_t nBlock);
    // The work of a client job (the view's refresh cycle).
    virtual void RunRefresh() = 0;

    bool IsOpen() const { return m_bOpen.load(std::memory_order_acquire); }
    // The file the client is attached to; set and cleared by the factory.
    CFileBase* GetFile() const { return m_pFile.load(std::memory_order_acquire); }
    CThreadPool::CJob* GetWorkerJob() const { return m_pWorkerJob; }
    // Live client jobs / accesses referring to this client.
    int32_t GetJobPins() const { return m_nJobPins.Get(); }
    int32_t GetAccessPins() const { return m_nAccessPins.Get(); }
    CEvent& GetEvent() { return m_Event; }

protected:
    // The derived client (the view) sets the open flag on every successful open and clears it at
    // close; it owns the worker job and sets the pointer here.
    void SetOpen(bool bOpen) { m_bOpen.store(bOpen, std::memory_order_release); }
    void SetWorkerJob(CThreadPool::CJob* pJob) { m_pWorkerJob = pJob; }

private:
    friend class CFileBase;
    friend class CFileClientAccess;
    friend class CFileClientJob;

    void SetFile(CFileBase* pFile) { m_pFile.store(pFile, std::memory_order_release); }

    CThreadPool::CJob* m_pWorkerJob = nullptr;  // owned by the derived client
    CAtomicInt m_nJobPins{0};
    CAtomicInt m_nAccessPins{0};
    std::atomic<bool> m_bOpen{false};
    CEvent m_Event{false, false};  // auto-reset, not set
    std::atomic<CFileBase*> m_pFile{nullptr};
};

// Pins a client during a walk over a file's clients: while an access exists, the client's access
// pins are above 0.
class CFileClientAccess {
public:
    CFileClientAccess() = default;
    explicit CFileClientAccess(CFileClient* pClient);
    CFileClientAccess(const CFileClientAccess& other);
    CFileClientAccess& operator=(const CFileClientAccess& other);
    CFileClientAccess& operator=(CFileClient* pClient);
    ~CFileClientAccess();

    CFileClient* GetClient() const { return m_pClient; }

private:
    CFileClient* m_pClient = nullptr;
};

// A pool job that runs one client's refresh. It pins the client (job pins) while it exists, and is
// marked so that the pool deletes it once it has run. Run does nothing when the client is gone or
// its open flag is clear.
class CFileClientJob : public CThreadPool::CJob {
public:
    explicit CFileClientJob(CFileClient* pClient = nullptr);
    CFileClientJob(const CFileClientJob& other);
    CFileClientJob& operator=(const CFileClientJob& other);
    ~CFileClientJob() override;

    void Run() override;
    CFileClient* GetClient() const { return m_pClient; }

private:
    void Pin(CFileClient* pClient);
    void Unpin();

    CFileClient* m_pClient = nullptr;
};

// The base of the file classes. The second base is the file's own job: queued once, it creates a
// client job for every open client without one pending and hands them to the scheduling pool.
class CFileBase : public CMutex, public CThreadPool::CJob {
public:
    class CFileFactory;
    class CFileFactoryHelper;

    // The file information at the defaults of QRXFileInfoInit, no stream, no clients.
    CFileBase();
    // Closes as Close does (the stream's error is discarded) and deletes the default transforms.
    // The factory cancels the file's job and waits for it before it deletes a file.
    ~CFileBase() override;
    CFileBase(const CFileBase&) = delete;
    CFileBase& operator=(const CFileBase&) = delete;

    // The file's own lock (not the job's).
    using CMutex::Lock;
    using CMutex::TryLock;
    using CMutex::Unlock;

    // ---- Format operations -------------------------------------------------------------------
    // The header bytes the reader kept (owned by the file), or null; their length in nLength.
    virtual const uint8_t* GetMemImage(uint32_t& nLength) = 0;
    virtual uint32_t GetBlockLength(uint32_t nBlock) = 0;
    // A new buffer (QRXMemAlloc; the caller frees it) with the packed block, or null.
    virtual uint8_t* ReadBlock(uint32_t nBlock, uint32_t& nLength) = 0;
    virtual uint32_t GetBlockCount() = 0;
    virtual CError CreateComponents(const QRXFileInfo& info) = 0;
    // Meaningful to the JPEG 2000 writer only; the other formats answer 0.
    virtual int32_t ProcessAssembledBlocks() = 0;

    // The factory's over-limit test with this factor; false without a factory.
    virtual bool IsOverCacheLimit(double dFactor);
    // Asks the factory to purge with the factor 1.0.
    virtual void Purge();

    // 1 VAV, 2 JPEG 2000.
    virtual int32_t GetFileKind() = 0;
    // The address of the file's information record.
    virtual QRXFileInfo* GetFileInfo() = 0;
    // A streamed block arrived (called on the stream's receiving thread).
    virtual void ReceivedBlock(uint32_t nBlock, const void* pData, uint32_t nLength) = 0;
    // For a packet (streamed) stream the stream's reconnect, under the file's lock; success otherwise.
    virtual CError Reconnect();
    // Base: stores the stream under the file's lock; success. Formats parse after calling it.
    virtual CError Open(CIOStream* pStream);
    // Opens the file over a stream that it owns from here on, whatever the result (a remote opacity
    // layer's stream).
    CError OpenOwnedStream(CIOStream* pStream);
    // Base: under the file's lock, closes and deletes an owned stream (its error is the result),
    // forgets the stream, and frees the file information. Formats call it after their own work.
    virtual CError Close();
    // Frees cache memory; stage 0 to 4, the factor scaling the memory limit.
    virtual void PurgeMemory(int32_t nStage, double dFactor) = 0;
    // A new remote stream for the name (protocol version 3 or 2), or null; options are the view's
    // streaming settings, passed through unchanged.
    virtual CIOStream* CreateStream(const CWideText& name, const CWideText& options, bool bVersion3) = 0;
    // A new transform over the default value range of a band (owned by the caller) in *ppTransform,
    // null on failure. Integer types: more bits than the cell holds gives 47 "Band bits (b) greater
    // than max (m)". Signed types with 0 bits get their full range.
    virtual CError GetDefaultTransform(API::CMinMaxTransform** ppTransform, CellType eCellType, uint8_t nBits);

    // ---- Client walks, in list order, over clients whose open flag is set ----------------------
    // Appends an access for every such client.
    virtual void GetClientAccesses(std::vector<CFileClientAccess>& accesses);
    // Append a client job for every such client with no client job alive (job pins 0): by value, or
    // as new heap objects owned by whoever queues them.
    virtual void GetClientJobCopies(std::vector<CFileClientJob>& jobs);
    virtual void CreateClientJobs(std::vector<CFileClientJob*>& jobs);
    // A new client job, or null when the client's open flag is clear.
    virtual CFileClientJob* CreateClientJob(CFileClient* pClient);
    // Adds the client's worker job to the factory's scheduling pool; false for a null or closed
    // client, or without a factory.
    virtual bool QueueClientJob(CFileClient* pClient);
    // Cancels the client's worker job in the factory's scheduling pool; false for a null client.
    virtual bool CancelClientJob(CFileClient* pClient);

    // The file's job: creates the client jobs and adds them to the factory's scheduling pool.
    void Run() override;

    // ---- Factory-facing ----------------------------------------------------------------------
    // Attaches a client to a file object that another file owns and the factory does not list (a
    // VAV file's appended opacity file), as the factory attaches: file pointer, view count, last
    // access, client list. ReleaseClient detaches it; the factory never unloads such a file.
    void AttachUnlisted(CFileClient* pClient);
    void AddClient(CFileClient* pClient);
    // Removes the first occurrence.
    void RemoveClient(CFileClient* pClient);
    int32_t GetViewCount() const { return m_nViewCount.load(std::memory_order_relaxed); }
    CIOStream* GetStream() const { return m_pStream; }
    // The stream of a remote dataset; null for a byte stream or none.
    PacketIOStream* GetPacketStream() const;
    bool OwnsStream() const { return m_bOwnsStream; }
    // Milliseconds since 1970 on the factory's clock (view/file_factory.h).
    int64_t GetLastAccess() const { return m_nLastAccess.Get(); }
    // Stores the factory clock's now as the last access (attach, set view).
    void TouchLastAccess();
    // Shared for walks, exclusive to change the list (the view clears its open flag under it).
    CMultiLock& GetClientListLock() { return m_ClientListLock; }
    // One default transform per band (null for a band without one); a format may make them here, on
    // the first call, rather than while it opens.
    const std::vector<API::CMinMaxTransform*>& GetDefaultTransforms();

    // ---- The entry points of views and writers (through the factory) --------------------------
    // Open or reuse a file by name or URL and attach the client.
    static void OpenForClient(CError& error, CFileClient* pClient, const CWideText& name, bool bWrite,
                              const CWideText& streamOptions);
    // The same over a caller's stream, which the caller keeps.
    static void OpenStreamForClient(CError& error, CFileClient* pClient, CIOStream* pStream);
    // Detaches the client; with bFree the file is unloaded when this was its last view. Success when
    // the client is not attached or there is no factory.
    static void ReleaseClient(CError& error, CFileClient* pClient, bool bFree);

protected:
    QRXFileInfo m_FileInfo;
    // Formats fill these while they open, or in MakeDefaultTransforms, one per band; bands may share
    // one. The base deletes each once, with the file.
    std::vector<API::CMinMaxTransform*> m_DefaultTransforms;
    // Called once, by the first GetDefaultTransforms, under a lock of its own; the base makes none.
    virtual void MakeDefaultTransforms() {}
    // Replaces the stream the file reads; with bOwns the file closes and deletes it at its close.
    void SetStream(CIOStream* pStream, bool bOwns);

private:
    friend class CFileFactory;

    // Attach and detach bookkeeping of the factory, under the file's lock.
    void Attach(CFileClient* pClient);
    // Returns true when the view count went from 1 to 0.
    bool Detach(CFileClient* pClient);
    // Clears every client's file pointer and empties the list (the file is deleted with views left).
    void DetachAllClients();
    static void ClearClientFile(CFileClient* pClient) { pClient->SetFile(nullptr); }
    CError CloseStream();

    std::atomic<int32_t> m_nViewCount{0};
    std::vector<CFileClient*> m_Clients;
    CIOStream* m_pStream = nullptr;
    bool m_bOwnsStream = false;
    CMultiLock m_ClientListLock;
    std::mutex m_DefaultTransformsLock;
    bool m_bDefaultTransformsAsked = false;
    CAtomicInt64 m_nLastAccess{0};
};

}  // namespace QRX::SDK
