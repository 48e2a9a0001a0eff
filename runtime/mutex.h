#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace QRX {

// The toolkit's general lock. Recursive: the owning thread may lock again and must unlock as often.
// Most shared objects derive from it and lock themselves through CMutexLock.
class CMutex {
public:
    CMutex();
    virtual ~CMutex();
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    virtual void Lock();
    virtual bool TryLock();
    virtual void Unlock();

    // Identifier of the thread that last acquired the lock; never cleared on release.
    uint32_t LastOwner() const { return m_nOwner.load(std::memory_order_relaxed); }

private:
    std::recursive_mutex m_Lock;
    std::atomic<uint32_t> m_nOwner{0};
};

// Holds a mutex for the lifetime of a scope; a null mutex is allowed and holds nothing.
class CMutexLock {
public:
    explicit CMutexLock(CMutex* pMutex);
    explicit CMutexLock(CMutex& mutex) : CMutexLock(&mutex) {}
    virtual ~CMutexLock();
    CMutexLock(const CMutexLock&) = delete;
    CMutexLock& operator=(const CMutexLock&) = delete;

private:
    CMutex* m_pMutex;
};

}  // namespace QRX

// Flat handle to a CMutex for the C-style layers; owned by the caller, null when empty.
struct QRXMutex {
    QRX::CMutex* pMutex = nullptr;
};

void QRXMutexCreate(QRXMutex* pHolder);
void QRXMutexDestroy(QRXMutex* pHolder);
void QRXMutexBegin(QRXMutex* pHolder);
void QRXMutexEnd(QRXMutex* pHolder);
bool QRXMutexTryBegin(QRXMutex* pHolder);
