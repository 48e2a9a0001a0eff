#pragma once

#include <atomic>
#include <cstdint>

namespace QRX::detail {

// One processor pause between two attempts on a lock word.
void PauseCpu();
// Gives up the rest of the time slice to another thread.
void YieldCpu();

}  // namespace QRX::detail

namespace QRX::SDK {

// Reader/writer spin lock word. State: bit 0 set while a writer holds it, 2 added per reader, 0 free.
// A waiting writer raises m_nWriterWaiting so that a stream of readers cannot starve it.
// Not recursive: a reader that asks for a second shared hold while a writer waits would wait for ever.
// Like the lock objects below, a copy is a new, free word and assignment keeps the target's state, so
// that records holding a word can still be copied.
struct CSpinRWLockImpl {
    std::atomic<uint32_t> m_nState{0};
    std::atomic<uint32_t> m_nWriterWaiting{0};

    CSpinRWLockImpl() = default;
    CSpinRWLockImpl(const CSpinRWLockImpl&) {}
    CSpinRWLockImpl& operator=(const CSpinRWLockImpl&) { return *this; }

    void LockExclusive()
    {
        uint32_t nFree = 0;
        if (!m_nState.compare_exchange_strong(nFree, 1, std::memory_order_acquire, std::memory_order_relaxed))
            LockExclusiveSpin();
    }

    void LockShared()
    {
        if (!EnterShared())
            LockSharedSpin();
    }

    bool TryLockExclusive()
    {
        uint32_t nFree = 0;
        return m_nState.compare_exchange_strong(nFree, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }

    bool TryLockShared();

    // Releases whichever hold the caller has: the writer's when bit 0 is set, else one reader's.
    void Unlock()
    {
        const uint32_t nState = m_nState.load(std::memory_order_relaxed);
        m_nState.fetch_sub((nState & 1) ? 1 : 2, std::memory_order_release);
    }

    // The caller holds one shared hold. False: it became the writer directly. True: it had to let go
    // and wait, so others may have written in between and the caller must look again.
    bool Upgrade()
    {
        uint32_t nSoleReader = 2;
        if (m_nState.compare_exchange_strong(nSoleReader, 1, std::memory_order_acquire, std::memory_order_relaxed))
            return false;
        Unlock();
        LockExclusive();
        return true;
    }

    // The writer becomes one reader (1 + 1 = 2).
    void Downgrade() { m_nState.fetch_add(1, std::memory_order_acq_rel); }

    // Holds the word exclusively for a scope.
    class CScopedLock {
    public:
        explicit CScopedLock(CSpinRWLockImpl* pLock);
        virtual ~CScopedLock();
        CScopedLock(const CScopedLock&) = delete;
        CScopedLock& operator=(const CScopedLock&) = delete;

    private:
        CSpinRWLockImpl* m_pLock;
    };

private:
    // One shared attempt: fails while a writer holds or waits, and backs out when a writer got in first.
    bool EnterShared()
    {
        if ((m_nState.load(std::memory_order_relaxed) & 1) || m_nWriterWaiting.load(std::memory_order_relaxed))
            return false;
        if (m_nState.fetch_add(2, std::memory_order_acquire) & 1) {
            m_nState.fetch_sub(2, std::memory_order_relaxed);
            return false;
        }
        return true;
    }

    void LockExclusiveSpin();
    void LockSharedSpin();
};

// Byte spin lock: 0 free, 1 held. Copies behave as those of CSpinRWLockImpl.
struct CSpinLockImpl {
    std::atomic<uint8_t> m_nHeld{0};

    CSpinLockImpl() = default;
    CSpinLockImpl(const CSpinLockImpl&) {}
    CSpinLockImpl& operator=(const CSpinLockImpl&) { return *this; }

    void Lock()
    {
        if (!TryLock())
            LockSpin();
    }

    bool TryLock()
    {
        uint8_t nFree = 0;
        return m_nHeld.load(std::memory_order_relaxed) == 0 &&
               m_nHeld.compare_exchange_strong(nFree, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }

    void Unlock() { m_nHeld.exchange(0, std::memory_order_release); }

    class CScopedLock {
    public:
        explicit CScopedLock(CSpinLockImpl* pLock);
        virtual ~CScopedLock();
        CScopedLock(const CScopedLock&) = delete;
        CScopedLock& operator=(const CScopedLock&) = delete;

    private:
        CSpinLockImpl* m_pLock;
    };

private:
    void LockSpin();
};

// Reader/writer spin lock object. A copy is a new, free lock; assignment leaves the target's lock as it is.
class CSpinRWLock {
public:
    CSpinRWLock() = default;
    CSpinRWLock(const CSpinRWLock&) {}
    CSpinRWLock& operator=(const CSpinRWLock&) { return *this; }
    virtual ~CSpinRWLock() = default;

    void Lock(bool bExclusive) { bExclusive ? m_Lock.LockExclusive() : m_Lock.LockShared(); }
    void LockShared() { m_Lock.LockShared(); }
    void LockExclusive() { m_Lock.LockExclusive(); }
    bool TryLock(bool bExclusive) { return bExclusive ? m_Lock.TryLockExclusive() : m_Lock.TryLockShared(); }
    bool TryLockShared() { return m_Lock.TryLockShared(); }
    bool TryLockExclusive() { return m_Lock.TryLockExclusive(); }
    void Unlock() { m_Lock.Unlock(); }
    bool Upgrade() { return m_Lock.Upgrade(); }
    void Downgrade() { m_Lock.Downgrade(); }

    // Holds the lock, shared or exclusively, for a scope.
    class CScopedLock {
    public:
        CScopedLock(CSpinRWLock* pLock, bool bExclusive);
        virtual ~CScopedLock();
        CScopedLock(const CScopedLock&) = delete;
        CScopedLock& operator=(const CScopedLock&) = delete;

    private:
        CSpinRWLock* m_pLock;
        bool m_bExclusive;
    };

private:
    CSpinRWLockImpl m_Lock;
};

// Byte spin lock object. A copy is a new, free lock; assignment leaves the target's lock as it is.
class CSpinLock {
public:
    CSpinLock() = default;
    CSpinLock(const CSpinLock&) {}
    CSpinLock& operator=(const CSpinLock&) { return *this; }
    virtual ~CSpinLock();

    void Lock() { m_Lock.Lock(); }
    bool TryLock() { return m_Lock.TryLock(); }
    void Unlock() { m_Lock.Unlock(); }

    class CScopedLock {
    public:
        explicit CScopedLock(CSpinLock* pLock);
        virtual ~CScopedLock();
        CScopedLock(const CScopedLock&) = delete;
        CScopedLock& operator=(const CScopedLock&) = delete;

    private:
        CSpinLock* m_pLock;
    };

private:
    CSpinLockImpl m_Lock;
};

}  // namespace QRX::SDK
