#pragma once

#include <pthread.h>

#include <cstdint>

namespace QRX::platform {

using ThreadRoutine = void* (*)(void* pArgument);

// Starts a joinable thread; false when the system cannot create one. The owner must join or detach
// the handle exactly once.
[[nodiscard]] bool StartThread(ThreadRoutine pRoutine, void* pArgument, pthread_t* pHandle);
void JoinThread(pthread_t handle);
void DetachThread(pthread_t handle);
bool IsCallingThread(pthread_t handle);
// The low 32 bits of a handle, for log lines.
uint32_t HandleLow32(pthread_t handle);

// Ends the calling thread; destructors of the frames it leaves run (forced unwinding).
[[noreturn]] void ExitCallingThread(uint32_t nExitCode);

// Sets the scheduling niceness of one thread (kernel thread identifier). Best effort: raising the
// priority needs a privilege that a process usually lacks, and a failure changes nothing.
void SetThreadNiceness(uint32_t nThreadId, int32_t nNiceness);

// Threads here cannot be suspended from outside, so suspension is cooperative: a thread stops only
// at the points where it asks its gate whether it may go on (its start, and when it suspends
// itself). The gate keeps the suspend count that the other threads raise and lower.
class SuspendGate {
public:
    SuspendGate();
    ~SuspendGate();
    SuspendGate(const SuspendGate&) = delete;
    SuspendGate& operator=(const SuspendGate&) = delete;

    // Before a thread is created: closed once (count 1), not yet announced, not dismissed.
    void Arm();
    // The new thread says it exists; the creator waits for that before it reads what the thread
    // published about itself.
    void Announce();
    void WaitForAnnouncement();

    // Each returns the count before the call.
    uint32_t Raise();
    // Lowers a count above 0; at 0 the waiting thread goes on.
    uint32_t Lower();
    // The thread itself: raise the count and wait until it is back at 0.
    uint32_t RaiseAndWait();
    // Blocks the calling thread while the count is above 0.
    void WaitWhileClosed();
    // Opens the gate for good: count 0, and no later self-suspension waits (until the next Arm).
    void Dismiss();

    uint32_t Count();

private:
    void WaitForOpenLocked();

    pthread_mutex_t m_Mutex;
    pthread_cond_t m_Changed;
    uint32_t m_nCount = 0;      // guarded by m_Mutex, as are the two flags
    bool m_bAnnounced = false;
    bool m_bDismissed = false;
};

}  // namespace QRX::platform
