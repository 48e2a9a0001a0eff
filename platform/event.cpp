#include "platform/event.h"

#include <errno.h>
#include <time.h>

#include <new>

namespace QRX::platform {

namespace {

timespec DeadlineAfter(uint32_t nMilliseconds)
{
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += nMilliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(nMilliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

}  // namespace

Event::Event(bool bManualReset, bool bInitialState) : m_bManualReset(bManualReset), m_bSignalled(bInitialState) {}

Event* Event::Create(bool bManualReset, bool bInitialState)
{
    Event* pEvent = new (std::nothrow) Event(bManualReset, bInitialState);
    if (!pEvent)
        return nullptr;
    if (pthread_mutex_init(&pEvent->m_Mutex, nullptr) != 0) {
        ::operator delete(pEvent);
        return nullptr;
    }
    pthread_condattr_t attributes;
    bool bMade = pthread_condattr_init(&attributes) == 0;
    if (bMade) {
        // Waits are measured on the monotonic clock, so that a change of the wall clock cannot stretch them.
        bMade = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                pthread_cond_init(&pEvent->m_Signal, &attributes) == 0;
        pthread_condattr_destroy(&attributes);
    }
    if (!bMade) {
        pthread_mutex_destroy(&pEvent->m_Mutex);
        ::operator delete(pEvent);
        return nullptr;
    }
    return pEvent;
}

Event::~Event()
{
    pthread_cond_destroy(&m_Signal);
    pthread_mutex_destroy(&m_Mutex);
}

void Event::Set()
{
    pthread_mutex_lock(&m_Mutex);
    // A set auto-reset event has already woken the waiter that will take it: setting it again changes
    // nothing, and a second wake would only send another waiter back to sleep.
    const bool bWasSignalled = m_bSignalled;
    m_bSignalled = true;
    if (m_bManualReset)
        pthread_cond_broadcast(&m_Signal);
    else if (!bWasSignalled)
        pthread_cond_signal(&m_Signal);
    pthread_mutex_unlock(&m_Mutex);
}

void Event::Reset()
{
    pthread_mutex_lock(&m_Mutex);
    m_bSignalled = false;
    pthread_mutex_unlock(&m_Mutex);
}

bool Event::Wait(uint32_t nMilliseconds)
{
    pthread_mutex_lock(&m_Mutex);
    if (!m_bSignalled && nMilliseconds != 0) {
        if (nMilliseconds == kInfinite) {
            while (!m_bSignalled)
                pthread_cond_wait(&m_Signal, &m_Mutex);
        } else {
            const timespec deadline = DeadlineAfter(nMilliseconds);
            while (!m_bSignalled && pthread_cond_timedwait(&m_Signal, &m_Mutex, &deadline) != ETIMEDOUT) {
            }
        }
    }
    const bool bSignalled = m_bSignalled;
    if (bSignalled && !m_bManualReset)
        m_bSignalled = false;
    pthread_mutex_unlock(&m_Mutex);
    return bSignalled;
}

}  // namespace QRX::platform
