#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/concurrent_hash_map.h"
#include "runtime/event.h"
#include "runtime/mutex.h"
#include "runtime/thread_id.h"

namespace QRX {

// Many readers, one writer. Whoever holds the lock exclusively holds the writer mutex the whole time;
// a reader takes that mutex only for the moment it counts itself in, so no reader enters while a
// writer holds or waits. The writer drains the readers already inside in 1 ms waits on the drain
// event, which the last reader to leave cuts short.
//
// A thread that holds a shared hold must not call Lock or TryLock (it would wait for itself): it calls
// Upgrade, or uses CSafeMultiLock. Every shared hold is released by the thread that took it.
class CMultiLock {
public:
    CMultiLock();
    virtual ~CMultiLock();
    CMultiLock(const CMultiLock&) = delete;
    CMultiLock& operator=(const CMultiLock&) = delete;

    virtual void LockShared();
    // False as soon as a writer is active; waits (1 ms steps) only while another reader is counting in.
    virtual bool TryLockShared();
    virtual void UnlockShared();
    // Always true.
    virtual bool Lock();
    virtual bool TryLock();
    // The caller holds one shared hold. False: it became the writer without anyone writing in between.
    // True: it had to let go and wait, so others may have written; the caller reads again.
    virtual bool Upgrade();
    // The writer becomes one reader.
    virtual void Downgrade();
    virtual void Unlock();
    virtual int32_t GetReaderCount();
    virtual bool IsWriterActive();

    // For holders that lock the writer mutex directly, keeping out writers and new readers.
    CMutex& GetWriterMutex() { return m_WriterMutex; }

protected:
    // Waits until the reader count reaches nRemaining, in 1 ms steps cut short by the drain event.
    void DrainReadersTo(int32_t nRemaining);
    // Lowers the reader count and wakes a draining writer when the last reader left.
    void LeaveReader();

    // A general-purpose lock for derived classes; none of the operations here takes it.
    CMutex m_Mutex;
    std::atomic<int32_t> m_nReaders{0};
    CMutex m_WriterMutex;
    CEvent m_DrainEvent;
    std::atomic<bool> m_bWriterActive{false};
};

// A multi-lock that counts each thread's shared holds, so that a thread holding shared holds may still
// ask for the exclusive lock: it then waits only for the other threads' readers.
class CSafeMultiLock : public CMultiLock {
public:
    using CSharedTIDMap = SDK::ConcurrentHashMap_T<CThreadID, int32_t, SDK::DefaultKeyHash_T<CThreadID>>;

    CSafeMultiLock() = default;
    ~CSafeMultiLock() override;

    void LockShared() override;
    bool TryLockShared() override;
    void UnlockShared() override;
    bool Lock() override;
    bool TryLock() override;
    bool Upgrade() override;
    void Downgrade() override;

private:
    // Counts one more shared hold of the calling thread; the caller holds the writer mutex.
    void CountOwnHold();
    int32_t OwnHolds();

    CSharedTIDMap m_SharedTIDs;
};

// Shared hold for a scope. A null lock holds nothing.
class CSharedLock {
public:
    explicit CSharedLock(CMultiLock* pLock);
    virtual ~CSharedLock();
    CSharedLock(const CSharedLock&) = delete;
    CSharedLock& operator=(const CSharedLock&) = delete;

private:
    CMultiLock* m_pLock;
};

// Exclusive hold for a scope. A null lock holds nothing.
class CExclusiveLock {
public:
    explicit CExclusiveLock(CMultiLock* pLock);
    virtual ~CExclusiveLock();
    CExclusiveLock(const CExclusiveLock&) = delete;
    CExclusiveLock& operator=(const CExclusiveLock&) = delete;

private:
    CMultiLock* m_pLock;
};

}  // namespace QRX
