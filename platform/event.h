#pragma once

#include <pthread.h>

#include <cstdint>

namespace QRX::platform {

// A waitable event: a mutex, a condition variable on the monotonic clock and a state flag.
// An auto-reset event wakes one waiter and clears itself; a manual-reset event wakes every waiter and
// stays set until Reset.
class Event {
public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFF;

    // Null when the mutex or the condition variable cannot be made.
    static Event* Create(bool bManualReset, bool bInitialState);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // True when signalled within the time; 0 only looks at the state, kInfinite waits without limit.
    bool Wait(uint32_t nMilliseconds);

private:
    Event(bool bManualReset, bool bInitialState);

    pthread_mutex_t m_Mutex;
    pthread_cond_t m_Signal;
    const bool m_bManualReset;
    bool m_bSignalled;  // guarded by m_Mutex
};

}  // namespace QRX::platform
