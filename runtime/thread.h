#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/native_thread.h"
#include "runtime/event.h"
#include "runtime/mutex.h"
#include "runtime/wide_text.h"

namespace QRX {

// Every thread the toolkit starts. A derived class supplies the body in Run, which loops while
// KeepRunning() and sleeps between rounds with Wait(ms) on itself; another thread ends it with Stop.
//
// Suspension is cooperative: a thread is created behind a start gate and waits there before Run
// until it is resumed; afterwards it stops only where it suspends itself (Suspend on its own
// object). Suspend on another thread's object only raises its count. No thread is ever killed.
//
// A class that overrides Run must call StopAndReap() first thing in its destructor, so that the
// thread has ended before the derived part of the object is gone.
class CThread : public CMutex {
public:
    // The priority levels of SetPriority; any other value means normal.
    enum Priority : int32_t {
        PRIORITY_IDLE = 0,
        PRIORITY_BELOW_NORMAL = 1,
        PRIORITY_NORMAL = 2,
        PRIORITY_ABOVE_NORMAL = 3,
        PRIORITY_TIME_CRITICAL = 4,
    };

    CThread();
    // Stops the thread if it still runs (clears the run flag, sets the wake event, resumes it) and
    // joins it, whether or not the run flag had already been cleared. On the thread itself it
    // detaches the thread instead.
    ~CThread() override;
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // Starts a thread that runs Run(pData). False while this object's thread is still active, or
    // when the system cannot create a thread. A thread that has ended is joined here first.
    virtual bool Spawn(void* pData, bool bStartSuspended = false);
    // On the object's own thread: clears the identifier and the active flag and ends the thread
    // with the code (does not return). Called from any other thread it does nothing.
    virtual void Exit(uint32_t nExitCode);
    // Both return the suspend count before the call.
    virtual uint32_t Suspend();
    virtual uint32_t Resume();
    // True while the thread exists and its start routine has not finished.
    virtual bool IsRunning();
    // True while the suspend count is above 0.
    virtual bool IsSuspended();
    // Gives up the rest of the time slice; false.
    virtual bool YieldTimeSlice();
    // Level 0..4 (see Priority); any other value sets normal. Always true.
    virtual bool SetPriority(int32_t nLevel);
    virtual bool SetName(const CWideText& name);
    virtual int32_t GetPriority();
    // Asks the thread to end (run flag cleared, wake event set, resumed once) and returns false:
    // nothing is terminated.
    virtual bool Terminate();
    // The run flag: the body's loop condition.
    virtual bool KeepRunning();
    // On the thread itself: sleeps on the wake event for at most nMilliseconds (-1: no limit) while
    // the run flag is set, and returns the run flag. From another thread: sets the wake event and
    // waits up to nMilliseconds for the thread to end, resuming it meanwhile; true when it has ended.
    virtual bool Wait(int64_t nMilliseconds);
    // Clears the run flag and sets the wake event; false when the flag was already clear. With
    // bWait, waits until the thread has ended (resuming it meanwhile). True when it has ended.
    virtual bool Stop(bool bWait);
    virtual bool IsCurrentThread();
    // The body; its result is not used.
    virtual uint64_t Run(void* pData) = 0;
    // The kernel's identifier of the thread; 0 while there is none.
    virtual uint32_t GetID();
    // Hook called when a name should be applied to the running thread; does nothing here.
    virtual bool ApplyName();

protected:
    // What the destructor does; idempotent. Derived destructors call it first (see above).
    void StopAndReap();
    // Clears the identifier and the active flag: the bookkeeping of Exit before the thread ends.
    void MarkExited();
    [[noreturn]] static void EndCallingThread(uint32_t nExitCode);

private:
    friend struct ThreadStart;

    void* m_pData = nullptr;
    std::atomic<uint32_t> m_nID{0};
    pthread_t m_hThread{};          // guarded by the object's own mutex, as is m_bJoinable
    bool m_bJoinable = false;       // a thread was created and has been neither joined nor detached
    std::atomic<bool> m_bActive{false};
    std::atomic<bool> m_bRun{false};
    CEvent m_Event;                 // the wake event: auto-reset, unnamed
    CWideText m_Name;               // guarded by the object's own mutex
    // Set as the start routine leaves; the thread touches nothing in the object afterwards.
    std::atomic<bool> m_bFinished{false};
    std::atomic<int32_t> m_nSystemPriority{0};
    platform::SuspendGate m_Gate;
};

}  // namespace QRX

// A thread that runs a plain function, for the flat interface below. Its objects belong to the
// registry (Globals), which deletes them after their threads have ended.
class CAPIThread : public QRX::CThread {
public:
    using Function = uint64_t (*)(void* pData);

    explicit CAPIThread(Function pFunction);
    ~CAPIThread() override;

    // Retires the object in the registry before the thread ends.
    void Exit(uint32_t nExitCode) override;
    // Registers the object as live and calls the function.
    uint64_t Run(void* pData) override;

    // The calling thread's object, or null when the caller is not a CAPIThread.
    static CAPIThread* Current();

    // The process-wide registry of CAPIThread objects. It lives until the process ends; Shutdown,
    // called by the library's shutdown, stops and deletes every object it holds.
    class Globals {
    public:
        static Globals& Instance();
        static void Shutdown();

        // Takes ownership of an object made by QRXThreadSpawn.
        void Adopt(CAPIThread* pThread);
        // After the spawn failed: the object waits to be deleted with the ended ones.
        void AdoptUnstarted(CAPIThread* pThread);
        // On the thread itself: deletes the ended objects and records this one as live.
        void Register(CAPIThread* pThread);
        // On the thread itself as it ends: deletes the ended objects, then moves this one from the
        // live to the ended ones. An object is never deleted by its own thread.
        void Retire(CAPIThread* pThread);

        QRX::CMutex& Mutex() { return m_Mutex; }
        // Both with the mutex held.
        bool IsLive(const CAPIThread* pThread) const;
        bool IsOwned(const CAPIThread* pThread) const;

        Globals(const Globals&) = delete;
        Globals& operator=(const Globals&) = delete;

    private:
        Globals() = default;
        ~Globals() = default;
        void DeleteFinishedLocked();
        void DeleteOne(CAPIThread* pThread);

        QRX::CMutex m_Mutex;
        std::vector<CAPIThread*> m_Live;      // started and not yet ended, in start order
        std::vector<CAPIThread*> m_Finished;  // ended, waiting to be deleted, in order of ending
        std::vector<CAPIThread*> m_Owned;     // every object the registry has not deleted yet
    };

private:
    Function m_pFunction;
};

// The flat handle of a CAPIThread; the holder belongs to the caller, the object to the registry.
struct QRXThread {
    CAPIThread* pThread = nullptr;
};

using QRXThreadFunction = uint64_t (*)(void* pData);

// A null holder (or one holding null, or holding an object the registry has deleted) gives the
// result named after "null:" and does nothing else.

// Spawns a CAPIThread running pFunction(pData); the holder receives the object even when the spawn
// fails (then it is deleted later). Null: false.
bool QRXThreadSpawn(QRXThread* pHolder, QRXThreadFunction pFunction, void* pData, uint8_t bStartSuspended);
// True while the thread is in the registry's live list and running. The held pointer is only
// compared with the live list, never followed otherwise. Null: false.
bool QRXThreadIsRunning(QRXThread* pHolder);
// Asks a live thread to end (see CThread::Terminate); always false. The thread retires itself when
// its function returns.
bool QRXThreadTerminate(QRXThread* pHolder);
// The narrow name is decoded by the narrow-text rule. Null: false.
bool QRXThreadSetName(QRXThread* pHolder, const char* pszName);
bool QRXThreadSetPriority(QRXThread* pHolder, int32_t nLevel);   // null: false
int32_t QRXThreadGetPriority(QRXThread* pHolder);                // null: 2
bool QRXThreadIsSuspended(QRXThread* pHolder);                   // null: false
void QRXThreadResume(QRXThread* pHolder);
bool QRXThreadKeepRunning(QRXThread* pHolder);                   // null: false
// Suspends the calling CAPIThread until another thread resumes it and returns its suspend count
// before; 0 at once when the caller is not a CAPIThread.
uint32_t QRXThreadSuspendSelf();
// Ends the calling CAPIThread with the code (retiring it); returns at once for any other caller.
void QRXThreadExit(uint32_t nExitCode);

// Bounded wide printf (the toolkit's printf rules): writes at most min(nBufferSize - 1, nMaxCount)
// characters and a terminator. Returns the characters written, or -1 when the text had to be cut
// or on any error (null buffer or format, size 0).
int32_t QRXsnwprintf(char16_t* pBuffer, size_t nBufferSize, size_t nMaxCount, const char16_t* pFormat, ...);
