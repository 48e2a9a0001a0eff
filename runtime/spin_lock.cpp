/*
 * Holds the slow paths of the spin locks declared in the header. The inline fast paths try one
 * compare-and-exchange and call in here only when it fails. Here each failed attempt pauses the
 * processor, and later failures give up the time slice. The reader/writer word's exclusive spin
 * raises the writer-waiting flag so that new readers stop entering, and lowers it once the writer
 * holds the word. Each scoped holder locks in its constructor when given a non-null lock and
 * unlocks in its destructor.
 */
#include "runtime/spin_lock.h"

#include <sched.h>
#include <xmmintrin.h>

namespace QRX::detail {

void PauseCpu()
{
    _mm_pause();
}

void YieldCpu()
{
    sched_yield();
}

}  // namespace QRX::detail

namespace QRX::SDK {

namespace {

// The number of failed attempts met with a processor pause before a lock starts yielding the time
// slice instead.
constexpr uint32_t kPausedAttempts = 16;

// Reader/writer words: cycles of 16 paused attempts, then one yield, then count again.
class CRWWordBackoff {
public:
    void operator()()
    {
        // Failures 1 to 16 pause, and the 17th yields and resets the count, so the 18th pauses
        // again: one yield in every 17 failures.
        if (++m_nFailures <= kPausedAttempts) {
            detail::PauseCpu();
        } else {
            m_nFailures = 0;
            detail::YieldCpu();
        }
    }

private:
    uint32_t m_nFailures = 0;
};

}  // namespace

void CSpinRWLockImpl::LockExclusiveSpin()
{
    CRWWordBackoff backoff;
    for (;;) {
        uint32_t nFree = 0;
        // Reading first means the compare-and-exchange, which claims the cache line for writing,
        // is tried only when the word looks free (0).
        if (m_nState.load(std::memory_order_relaxed) == 0 &&
            m_nState.compare_exchange_strong(nFree, 1, std::memory_order_acquire, std::memory_order_relaxed))
            break;
        backoff();
        // After each failure the flag is raised, which makes EnterShared and TryLockShared refuse
        // new readers; readers already in still unlock, so the count drains to 0 and the writer
        // gets in.
        uint32_t nNotWaiting = 0;
        if (m_nWriterWaiting.load(std::memory_order_relaxed) == 0)
            m_nWriterWaiting.compare_exchange_strong(nNotWaiting, 1, std::memory_order_relaxed);
    }
    // Lowered once the word is held, so readers may enter again as soon as this writer unlocks.
    m_nWriterWaiting.exchange(0, std::memory_order_relaxed);
}

void CSpinRWLockImpl::LockSharedSpin()
{
    CRWWordBackoff backoff;
    do {
        // The backoff comes before the retry because the inline LockShared has just failed once.
        backoff();
    } while (!EnterShared());
}

bool CSpinRWLockImpl::TryLockShared()
{
    // A single attempt with no waiting. From free (0) it takes 2 directly; otherwise it adds a
    // reader only to a readers-only value, so 4 (two readers) becomes 6, while 1 or 5 (a writer
    // in) fails.
    if (m_nWriterWaiting.load(std::memory_order_relaxed))
        return false;
    const uint32_t nSeen = m_nState.load(std::memory_order_relaxed);
    uint32_t nFree = 0;
    if (m_nState.compare_exchange_strong(nFree, 2, std::memory_order_acquire, std::memory_order_relaxed))
        return true;
    // The exchange expects exactly the value seen, so any change in between makes the call fail
    // rather than retry.
    uint32_t nReaders = nSeen;
    return nSeen != 0 && (nSeen & 1) == 0 &&
           m_nState.compare_exchange_strong(nReaders, nSeen + 2, std::memory_order_acquire, std::memory_order_relaxed);
}

CSpinRWLockImpl::CScopedLock::CScopedLock(CSpinRWLockImpl* pLock) : m_pLock(pLock)
{
    if (m_pLock)
        m_pLock->LockExclusive();
}

CSpinRWLockImpl::CScopedLock::~CScopedLock()
{
    if (m_pLock) {
        m_pLock->Unlock();
        m_pLock = nullptr;
    }
}

// Byte locks pause for the first 16 failures and yield after every later one.
void CSpinLockImpl::LockSpin()
{
    // Starts at 1 because the inline Lock has already failed once before calling here.
    uint32_t nFailures = 1;
    for (;;) {
        if (nFailures <= kPausedAttempts)
            detail::PauseCpu();
        else
            detail::YieldCpu();
        if (TryLock())
            return;
        ++nFailures;
    }
}

CSpinLockImpl::CScopedLock::CScopedLock(CSpinLockImpl* pLock) : m_pLock(pLock)
{
    if (m_pLock)
        m_pLock->Lock();
}

CSpinLockImpl::CScopedLock::~CScopedLock()
{
    if (m_pLock)
        m_pLock->Unlock();
}

CSpinRWLock::CScopedLock::CScopedLock(CSpinRWLock* pLock, bool bExclusive) : m_pLock(pLock), m_bExclusive(bExclusive)
{
    if (m_pLock)
        m_pLock->Lock(m_bExclusive);
}

CSpinRWLock::CScopedLock::~CScopedLock()
{
    if (m_pLock)
        m_pLock->Unlock();
}

CSpinLock::~CSpinLock()
{
    m_Lock.Unlock();
}

CSpinLock::CScopedLock::CScopedLock(CSpinLock* pLock) : m_pLock(pLock)
{
    if (m_pLock)
        m_pLock->Lock();
}

CSpinLock::CScopedLock::~CScopedLock()
{
    if (m_pLock)
        m_pLock->Unlock();
}

}  // namespace QRX::SDK
