/*
 * Wraps std::recursive_mutex as CMutex and records the id of the thread after each successful
 * acquisition. It adds a scope guard and a C-style handle whose functions accept a null handle or
 * an empty handle.
 */
#include "runtime/mutex.h"

#include <new>

#include "platform/thread_id.h"

namespace QRX {

CMutex::CMutex() = default;

CMutex::~CMutex() = default;

void CMutex::Lock()
{
    m_Lock.lock();
    // The id is stored after the lock is held and with relaxed order, so it is only a diagnostic
    // hint.
    m_nOwner.store(platform::CurrentThreadId(), std::memory_order_relaxed);
}

bool CMutex::TryLock()
{
    if (!m_Lock.try_lock())
        return false;
    m_nOwner.store(platform::CurrentThreadId(), std::memory_order_relaxed);
    return true;
}

void CMutex::Unlock()
{
    // The recorded owner is left as it is on release.
    m_Lock.unlock();
}

CMutexLock::CMutexLock(CMutex* pMutex) : m_pMutex(pMutex)
{
    if (m_pMutex)
        m_pMutex->Lock();
}

CMutexLock::~CMutexLock()
{
    if (m_pMutex)
        m_pMutex->Unlock();
}

}  // namespace QRX

void QRXMutexCreate(QRXMutex* pHolder)
{
    if (pHolder)
        pHolder->pMutex = new (std::nothrow) QRX::CMutex();
}

void QRXMutexDestroy(QRXMutex* pHolder)
{
    if (!pHolder)
        return;
    QRX::CMutex* pMutex = pHolder->pMutex;
    // The handle is cleared before the delete, so it never points at a freed mutex.
    pHolder->pMutex = nullptr;
    delete pMutex;
}

void QRXMutexBegin(QRXMutex* pHolder)
{
    if (pHolder && pHolder->pMutex)
        pHolder->pMutex->Lock();
}

void QRXMutexEnd(QRXMutex* pHolder)
{
    if (pHolder && pHolder->pMutex)
        pHolder->pMutex->Unlock();
}

bool QRXMutexTryBegin(QRXMutex* pHolder)
{
    return pHolder && pHolder->pMutex && pHolder->pMutex->TryLock();
}
