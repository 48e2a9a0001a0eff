/*
 * Implements the many-readers, one-writer lock. A reader counts itself into m_nReaders while
 * briefly holding m_WriterMutex. A writer keeps that mutex for its whole hold, sets
 * m_bWriterActive and waits in DrainReadersTo for the count to fall. LeaveReader sets m_DrainEvent
 * when the count reaches zero, so the waiting writer wakes before its 1 ms timeout. CSafeMultiLock
 * adds a per-thread map of shared holds, so a writer that is also a reader waits only for the
 * other threads' readers. CSharedLock and CExclusiveLock tie LockShared/UnlockShared and
 * Lock/Unlock to a scope.
 */
#include "runtime/multi_lock.h"

#include <chrono>
#include <thread>

namespace QRX {

namespace {

constexpr uint32_t kPollMs = 1;

void SleepPoll()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
}

}  // namespace

CMultiLock::CMultiLock() : m_DrainEvent(false, false)
{
    // Starts set, since no reader is inside yet.
    m_DrainEvent.Set();
}

CMultiLock::~CMultiLock() = default;

void CMultiLock::LockShared()
{
    // Blocks while a writer holds the mutex, so a new reader waits for the whole write.
    m_WriterMutex.Lock();
    m_nReaders.fetch_add(1);
    m_WriterMutex.Unlock();
}

bool CMultiLock::TryLockShared()
{
    // A reader that merely holds the writer mutex for a moment is waited for; an active writer is not.
    while (!m_WriterMutex.TryLock()) {
        if (m_bWriterActive.load(std::memory_order_relaxed))
            return false;
        SleepPoll();
    }
    m_nReaders.fetch_add(1);
    m_WriterMutex.Unlock();
    return true;
}

void CMultiLock::UnlockShared()
{
    LeaveReader();
}

bool CMultiLock::Lock()
{
    m_WriterMutex.Lock();
    m_bWriterActive.store(true, std::memory_order_relaxed);
    // The writer keeps the mutex while it waits, so no new reader can raise the count during the
    // drain.
    DrainReadersTo(0);
    return true;
}

bool CMultiLock::TryLock()
{
    // The first check is a cheap early exit. The second, made under the mutex, decides, because
    // while the mutex is held the count can only fall.
    if (m_nReaders.load() != 0 || !m_WriterMutex.TryLock())
        return false;
    if (m_nReaders.load() == 0) {
        m_bWriterActive.store(true, std::memory_order_relaxed);
        return true;
    }
    m_WriterMutex.Unlock();
    return false;
}

bool CMultiLock::Upgrade()
{
    if (m_WriterMutex.TryLock()) {
        // The caller's own hold is dropped before draining to zero, or the caller would wait for
        // itself.
        LeaveReader();
        m_bWriterActive.store(true, std::memory_order_relaxed);
        DrainReadersTo(0);
        return false;
    }
    // Give up the shared hold before blocking: the writer that holds the mutex may be waiting for it.
    LeaveReader();
    m_WriterMutex.Lock();
    m_bWriterActive.store(true, std::memory_order_relaxed);
    DrainReadersTo(0);
    return true;
}

void CMultiLock::Downgrade()
{
    // Counting in as a reader before releasing the mutex leaves no gap for another writer.
    m_nReaders.fetch_add(1);
    m_bWriterActive.store(false, std::memory_order_relaxed);
    m_WriterMutex.Unlock();
}

void CMultiLock::Unlock()
{
    m_bWriterActive.store(false, std::memory_order_relaxed);
    m_WriterMutex.Unlock();
}

int32_t CMultiLock::GetReaderCount()
{
    return m_nReaders.load();
}

bool CMultiLock::IsWriterActive()
{
    return m_bWriterActive.load(std::memory_order_relaxed);
}

void CMultiLock::DrainReadersTo(int32_t nRemaining)
{
    // The count is the condition. The event only shortens each 1 ms wait, so a wake with readers
    // still inside simply loops.
    while (m_nReaders.load() != nRemaining)
        m_DrainEvent.Wait(kPollMs);
}

void CMultiLock::LeaveReader()
{
    // fetch_sub returns the previous value, so 1 means this reader was the last one inside.
    if (m_nReaders.fetch_sub(1) == 1)
        m_DrainEvent.Set();
}

CSafeMultiLock::~CSafeMultiLock() = default;

void CSafeMultiLock::CountOwnHold()
{
    CSharedTIDMap::accessor entry;
    // INSERT reports a new entry, which starts at 1. An existing entry is incremented.
    if (m_SharedTIDs.Access(entry, CThreadID::Current(), CSharedTIDMap::INSERT))
        entry.value() = 1;
    else if (!entry.empty())
        ++entry.value();
}

int32_t CSafeMultiLock::OwnHolds()
{
    CSharedTIDMap::const_accessor entry;
    return m_SharedTIDs.Access(entry, CThreadID::Current(), CSharedTIDMap::FIND) ? entry.value() : 0;
}

void CSafeMultiLock::LockShared()
{
    m_WriterMutex.Lock();
    m_nReaders.fetch_add(1);
    CountOwnHold();
    m_WriterMutex.Unlock();
}

bool CSafeMultiLock::TryLockShared()
{
    while (!m_WriterMutex.TryLock()) {
        if (m_bWriterActive.load(std::memory_order_relaxed))
            return false;
        SleepPoll();
    }
    m_nReaders.fetch_add(1);
    CountOwnHold();
    m_WriterMutex.Unlock();
    return true;
}

void CSafeMultiLock::UnlockShared()
{
    CSharedTIDMap::accessor entry;
    if (m_SharedTIDs.Access(entry, CThreadID::Current(), CSharedTIDMap::FIND)) {
        // An entry for the last hold is erased rather than kept at 0, so the map lists only
        // threads that still hold.
        if (entry.value() < 2)
            m_SharedTIDs.Access(entry, entry.key(), CSharedTIDMap::ERASE);
        else
            --entry.value();
    }
    LeaveReader();
}

bool CSafeMultiLock::Lock()
{
    m_WriterMutex.Lock();
    m_bWriterActive.store(true, std::memory_order_relaxed);
    // The caller's own shared holds stay; only the other threads' readers are waited for.
    if (m_nReaders.load() != 0)
        DrainReadersTo(OwnHolds());
    return true;
}

bool CSafeMultiLock::TryLock()
{
    if (!m_WriterMutex.TryLock())
        return false;
    const int32_t nReaders = m_nReaders.load();
    // Succeeds when every remaining reader is this thread.
    if (nReaders == 0 || nReaders == OwnHolds()) {
        m_bWriterActive.store(true, std::memory_order_relaxed);
        return true;
    }
    m_WriterMutex.Unlock();
    return false;
}

bool CSafeMultiLock::Upgrade()
{
    // On success one shared hold is released, with the writer mutex already kept. False means no
    // other writer ran in between.
    if (TryLock()) {
        UnlockShared();
        return false;
    }
    UnlockShared();
    Lock();
    return true;
}

void CSafeMultiLock::Downgrade()
{
    // CMutex is recursive, so the writer thread can take the writer mutex again inside LockShared
    // and count in before Unlock lets it go.
    LockShared();
    Unlock();
}

CSharedLock::CSharedLock(CMultiLock* pLock) : m_pLock(pLock)
{
    // A null lock makes the guard do nothing, in both the constructor and the destructor.
    if (m_pLock)
        m_pLock->LockShared();
}

CSharedLock::~CSharedLock()
{
    if (m_pLock) {
        m_pLock->UnlockShared();
        m_pLock = nullptr;
    }
}

CExclusiveLock::CExclusiveLock(CMultiLock* pLock) : m_pLock(pLock)
{
    if (m_pLock)
        m_pLock->Lock();
}

CExclusiveLock::~CExclusiveLock()
{
    if (m_pLock) {
        m_pLock->Unlock();
        m_pLock = nullptr;
    }
}

}  // namespace QRX
