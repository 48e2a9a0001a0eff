/*
 * Thin pthread wrappers for starting, joining and exiting threads, plus SuspendGate: a counter
 * under a mutex and condition variable that holds threads while it is above zero. Arm resets the
 * count to 1, so an armed gate starts closed. Raise and Lower move the count by one, and waiters
 * in RaiseAndWait or WaitWhileClosed are released when Lower brings it to zero or Dismiss opens
 * the gate for good. Announce and WaitForAnnouncement form a separate one-shot signal, which Arm
 * also resets.
 */
#include "platform/native_thread.h"

#include <sys/resource.h>

#include <cstdint>

namespace QRX::platform {

bool StartThread(ThreadRoutine pRoutine, void* pArgument, pthread_t* pHandle)
{
    return pthread_create(pHandle, nullptr, pRoutine, pArgument) == 0;
}

void JoinThread(pthread_t handle)
{
    pthread_join(handle, nullptr);
}

void DetachThread(pthread_t handle)
{
    pthread_detach(handle);
}

bool IsCallingThread(pthread_t handle)
{
    return pthread_equal(handle, pthread_self()) != 0;
}

uint32_t HandleLow32(pthread_t handle)
{
    // The cast compiles because pthread_t is an integer type here; only its low 32 bits are kept.
    return static_cast<uint32_t>(static_cast<uint64_t>(handle));
}

void ExitCallingThread(uint32_t nExitCode)
{
    pthread_exit(reinterpret_cast<void*>(static_cast<uintptr_t>(nExitCode)));
}

void SetThreadNiceness(uint32_t nThreadId, int32_t nNiceness)
{
    // On Linux, PRIO_PROCESS with a thread identifier addresses that thread alone.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(nThreadId), nNiceness);
}

// ---- SuspendGate -----------------------------------------------------------------------------------

SuspendGate::SuspendGate()
{
    pthread_mutex_init(&m_Mutex, nullptr);
    pthread_cond_init(&m_Changed, nullptr);
}

SuspendGate::~SuspendGate()
{
    pthread_cond_destroy(&m_Changed);
    pthread_mutex_destroy(&m_Mutex);
}

void SuspendGate::Arm()
{
    pthread_mutex_lock(&m_Mutex);
    m_nCount = 1;
    m_bAnnounced = false;
    m_bDismissed = false;
    pthread_mutex_unlock(&m_Mutex);
}

void SuspendGate::Announce()
{
    pthread_mutex_lock(&m_Mutex);
    m_bAnnounced = true;
    pthread_cond_broadcast(&m_Changed);
    pthread_mutex_unlock(&m_Mutex);
}

void SuspendGate::WaitForAnnouncement()
{
    pthread_mutex_lock(&m_Mutex);
    while (!m_bAnnounced)
        pthread_cond_wait(&m_Changed, &m_Mutex);
    pthread_mutex_unlock(&m_Mutex);
}

uint32_t SuspendGate::Raise()
{
    pthread_mutex_lock(&m_Mutex);
    const uint32_t nPrevious = m_nCount;
    // Saturates at UINT32_MAX instead of wrapping to 0, which would open the gate.
    if (m_nCount != UINT32_MAX)
        ++m_nCount;
    pthread_mutex_unlock(&m_Mutex);
    return nPrevious;
}

uint32_t SuspendGate::Lower()
{
    pthread_mutex_lock(&m_Mutex);
    const uint32_t nPrevious = m_nCount;
    // Lowering an open gate leaves it at 0; only the step down to 0 wakes waiters.
    if (m_nCount > 0 && --m_nCount == 0)
        pthread_cond_broadcast(&m_Changed);
    pthread_mutex_unlock(&m_Mutex);
    return nPrevious;
}

uint32_t SuspendGate::RaiseAndWait()
{
    pthread_mutex_lock(&m_Mutex);
    const uint32_t nPrevious = m_nCount;
    // After Dismiss the count is not raised and the caller does not wait, so late callers pass
    // straight through.
    if (!m_bDismissed) {
        ++m_nCount;
        WaitForOpenLocked();
    }
    pthread_mutex_unlock(&m_Mutex);
    return nPrevious;
}

void SuspendGate::WaitWhileClosed()
{
    pthread_mutex_lock(&m_Mutex);
    WaitForOpenLocked();
    pthread_mutex_unlock(&m_Mutex);
}

void SuspendGate::Dismiss()
{
    pthread_mutex_lock(&m_Mutex);
    m_nCount = 0;
    m_bDismissed = true;
    pthread_cond_broadcast(&m_Changed);
    pthread_mutex_unlock(&m_Mutex);
}

uint32_t SuspendGate::Count()
{
    pthread_mutex_lock(&m_Mutex);
    const uint32_t nCount = m_nCount;
    pthread_mutex_unlock(&m_Mutex);
    return nCount;
}

void SuspendGate::WaitForOpenLocked()
{
    while (m_nCount > 0 && !m_bDismissed)
        pthread_cond_wait(&m_Changed, &m_Mutex);
}

}  // namespace QRX::platform
