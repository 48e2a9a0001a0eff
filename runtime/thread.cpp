#include "runtime/thread.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdarg>
#include <new>

#include "platform/fault_signals.h"
#include "platform/thread_id.h"
#include "runtime/format_engine.h"
#include "runtime/log.h"
#include "runtime/system_utilities.h"
#include "runtime/unhandled_error.h"

namespace QRX {

namespace {

// The system priority of each level of SetPriority (the scale of the toolkit's original platform).
int32_t SystemPriorityOfLevel(int32_t nLevel)
{
    switch (nLevel) {
    case CThread::PRIORITY_IDLE: return -15;
    case CThread::PRIORITY_BELOW_NORMAL: return -1;
    case CThread::PRIORITY_ABOVE_NORMAL: return 1;
    case CThread::PRIORITY_TIME_CRITICAL: return 15;
    default: return 0;
    }
}

int32_t LevelOfSystemPriority(int32_t nPriority)
{
    switch (nPriority) {
    case -15: return CThread::PRIORITY_IDLE;
    case -1: return CThread::PRIORITY_BELOW_NORMAL;
    case 1: return CThread::PRIORITY_ABOVE_NORMAL;
    case 15: return CThread::PRIORITY_TIME_CRITICAL;
    default: return CThread::PRIORITY_NORMAL;
    }
}

// A higher priority is a lower niceness.
void ApplySystemPriority(uint32_t nThreadId, int32_t nPriority)
{
    if (nThreadId != 0)
        platform::SetThreadNiceness(nThreadId, -nPriority);
}

constexpr uint32_t kWaitWithoutLimit = 0xFFFFFFFFu;

uint32_t EventTimeout(int64_t nMilliseconds)
{
    if (nMilliseconds == -1)
        return kWaitWithoutLimit;
    if (nMilliseconds < 0)
        return 0;
    return static_cast<uint32_t>(std::min<int64_t>(nMilliseconds, kWaitWithoutLimit - 1));
}

int64_t MonotonicMs()
{
    return QRXGetTimeStampUs() / 1000;
}

// The object whose body runs on the calling thread; cleared when that object is destroyed on its
// own thread, after which the thread must not touch it again.
thread_local CThread* t_pRunningThread = nullptr;

}  // namespace

// The start routine shared by every thread, and its pieces.
struct ThreadStart {
    // Marks the thread as ended when the start routine's frame goes, however it goes (return,
    // pthread_exit from inside the body).
    class FinishMark {
    public:
        explicit FinishMark(CThread* pThread) : m_pThread(pThread) {}
        ~FinishMark()
        {
            if (t_pRunningThread != m_pThread)
                return;  // the object is gone
            t_pRunningThread = nullptr;
            // Both with release: a caller that sees either flag cleared by IsRunning also sees
            // everything the body did, so it may reuse what the body read.
            m_pThread->m_bFinished.store(true, std::memory_order_release);
            m_pThread->m_bActive.store(false, std::memory_order_release);
        }
        FinishMark(const FinishMark&) = delete;
        FinishMark& operator=(const FinishMark&) = delete;

    private:
        CThread* m_pThread;
    };

    static void* Routine(void* pArgument)
    {
        auto* pThread = static_cast<CThread*>(pArgument);
        t_pRunningThread = pThread;
        FinishMark finish(pThread);
        pThread->m_nID.store(platform::CurrentThreadId(), std::memory_order_release);
        const int32_t nPriority = pThread->m_nSystemPriority.load(std::memory_order_relaxed);
        if (nPriority != 0)
            ApplySystemPriority(pThread->m_nID.load(std::memory_order_relaxed), nPriority);
        pThread->m_Gate.Announce();
        pThread->m_Gate.WaitWhileClosed();

        {
            // A fault handler needs a stack of its own: the fault may be an overflow of this one.
            platform::AlternateSignalStack signalStack;
            // A thread stopped before it was ever resumed has nothing to do.
            if (pThread->KeepRunning())
                detail::RunWithFaultRecovery(&RunBody, pThread);
        }
        if (t_pRunningThread != pThread)
            return nullptr;  // the body destroyed its own object
        pThread->Exit(0);
        return nullptr;  // only when Exit was overridden to return
    }

    // The forced unwind of pthread_exit carries no C++ object, so the reference its catch binds is
    // null: the idiom the unwinder requires, which UBSan's null check would report.
    __attribute__((no_sanitize("null"))) static void RunBody(void* pArgument)
    {
        auto* pThread = static_cast<CThread*>(pArgument);
        try {
            pThread->Run(pThread->m_pData);
        } catch (abi::__forced_unwind&) {
            throw;  // a thread ending itself (QRXThreadExit) must unwind to its start
        } catch (...) {
            if (!detail::HandleEscapedCppException())
                throw;  // brief mode: the exception goes on to the process, which ends
        }
    }
};

CThread::CThread() = default;

CThread::~CThread()
{
    StopAndReap();
}

void CThread::StopAndReap()
{
    pthread_t hThread{};
    {
        CMutexLock lock(this);
        if (!m_bJoinable)
            return;
        m_bJoinable = false;
        hThread = m_hThread;
    }
    if (platform::IsCallingThread(hThread)) {
        // Joining oneself would never return: the system reclaims the thread when it ends, and the
        // start routine leaves the object alone from now on.
        platform::DetachThread(hThread);
        t_pRunningThread = nullptr;
        return;
    }
    m_bRun.store(false, std::memory_order_relaxed);
    m_Event.Set();
    m_Gate.Dismiss();
    platform::JoinThread(hThread);
    m_nID.store(0, std::memory_order_relaxed);
    m_bActive.store(false, std::memory_order_relaxed);
}

bool CThread::Spawn(void* pData, bool bStartSuspended)
{
    CMutexLock lock(this);
    if (m_bActive.load(std::memory_order_relaxed))
        return false;
    if (m_bJoinable) {
        // The previous thread has left Exit; joining waits for its last instructions.
        platform::JoinThread(m_hThread);
        m_bJoinable = false;
    }

    m_pData = pData;
    m_bActive.store(false, std::memory_order_relaxed);
    m_bRun.store(true, std::memory_order_relaxed);
    m_bFinished.store(false, std::memory_order_relaxed);
    m_nID.store(0, std::memory_order_relaxed);
    m_Gate.Arm();

    pthread_t hThread{};
    if (!platform::StartThread(&ThreadStart::Routine, this, &hThread)) {
        m_Gate.Dismiss();  // no thread is held at the gate
        return false;
    }
    m_Gate.WaitForAnnouncement();  // the thread has published its identifier
    m_hThread = hThread;
    m_bJoinable = true;
    m_bActive.store(true, std::memory_order_relaxed);

    QRXLog(QRXLogCategoryUtil, 10000, u"Spawn: ID 0x%lx, Handle 0x%lx, Name '%ls'", GetID(),
           platform::HandleLow32(hThread), m_Name.c_str());

    if (!bStartSuspended)
        Resume();
    if (m_Name.Length() != 0)
        ApplyName();
    return true;
}

void CThread::MarkExited()
{
    {
        CMutexLock lock(this);
        m_nID.store(0, std::memory_order_relaxed);
    }
    m_bActive.store(false, std::memory_order_release);
}

void CThread::EndCallingThread(uint32_t nExitCode)
{
    platform::ExitCallingThread(nExitCode);
}

void CThread::Exit(uint32_t nExitCode)
{
    if (!IsCurrentThread())
        return;
    MarkExited();
    EndCallingThread(nExitCode);
}

uint32_t CThread::Suspend()
{
    // Only the thread itself can stop where it stands; for any other caller the count takes effect
    // where the thread next asks its gate.
    if (IsCurrentThread())
        return m_Gate.RaiseAndWait();
    return m_Gate.Raise();
}

uint32_t CThread::Resume()
{
    return m_Gate.Lower();
}

bool CThread::IsRunning()
{
    return m_bActive.load(std::memory_order_acquire) && !m_bFinished.load(std::memory_order_acquire);
}

bool CThread::IsSuspended()
{
    return m_Gate.Count() != 0;
}

bool CThread::YieldTimeSlice()
{
    QRXYield();
    return false;
}

bool CThread::SetPriority(int32_t nLevel)
{
    const int32_t nPriority = SystemPriorityOfLevel(nLevel);
    m_nSystemPriority.store(nPriority, std::memory_order_relaxed);
    ApplySystemPriority(GetID(), nPriority);
    return true;
}

bool CThread::SetName(const CWideText& name)
{
    {
        CMutexLock lock(this);
        m_Name = name;
    }
    if (GetID() != 0 && m_bActive.load(std::memory_order_relaxed))
        return ApplyName();
    return true;
}

int32_t CThread::GetPriority()
{
    return LevelOfSystemPriority(m_nSystemPriority.load(std::memory_order_relaxed));
}

bool CThread::Terminate()
{
    m_bRun.store(false, std::memory_order_relaxed);
    m_Event.Set();
    Resume();
    return false;
}

bool CThread::KeepRunning()
{
    return m_bRun.load(std::memory_order_relaxed);
}

bool CThread::Wait(int64_t nMilliseconds)
{
    if (IsCurrentThread()) {
        if (KeepRunning())
            m_Event.Wait(EventTimeout(nMilliseconds));
        return KeepRunning();
    }

    m_Event.Set();
    int64_t nRemaining = nMilliseconds;
    int64_t nLast = MonotonicMs();
    while (IsRunning() && nRemaining != 0) {
        Resume();
        QRXSleepWhileThreadEnds();
        if (nMilliseconds != -1) {
            const int64_t nNow = MonotonicMs();
            nRemaining = std::max<int64_t>(0, nRemaining - (nNow - nLast));
            nLast = nNow;
        }
    }
    return !IsRunning();
}

bool CThread::Stop(bool bWait)
{
    const bool bWasRunning = m_bRun.exchange(false, std::memory_order_relaxed);
    m_Event.Set();
    if (!bWasRunning)
        return false;
    // A thread waiting for itself to end would wait for ever.
    if (bWait && !IsCurrentThread()) {
        while (IsRunning()) {
            Resume();  // a suspended thread must go on to see the cleared flag
            QRXSleepWhileThreadEnds();
        }
    }
    return !IsRunning();
}

bool CThread::IsCurrentThread()
{
    const uint32_t nID = GetID();
    return nID != 0 && nID == platform::CurrentThreadId();
}

uint32_t CThread::GetID()
{
    return m_nID.load(std::memory_order_acquire);
}

bool CThread::ApplyName()
{
    return true;
}

}  // namespace QRX

// ---- CAPIThread and its registry ----------------------------------------------------------------

namespace {

thread_local CAPIThread* t_pCurrentAPIThread = nullptr;

void RemoveFrom(std::vector<CAPIThread*>& list, const CAPIThread* pThread)
{
    list.erase(std::remove(list.begin(), list.end(), pThread), list.end());
}

bool Contains(const std::vector<CAPIThread*>& list, const CAPIThread* pThread)
{
    return std::find(list.begin(), list.end(), pThread) != list.end();
}

}  // namespace

CAPIThread::CAPIThread(Function pFunction) : m_pFunction(pFunction) {}

CAPIThread::~CAPIThread()
{
    StopAndReap();
}

CAPIThread* CAPIThread::Current()
{
    return t_pCurrentAPIThread;
}

uint64_t CAPIThread::Run(void* pData)
{
    t_pCurrentAPIThread = this;
    Globals::Instance().Register(this);
    return m_pFunction != nullptr ? m_pFunction(pData) : 0;
}

void CAPIThread::Exit(uint32_t nExitCode)
{
    if (!IsCurrentThread())
        return;
    MarkExited();
    Globals::Instance().Retire(this);
    t_pCurrentAPIThread = nullptr;
    // From here the registry may delete the object; its destructor joins this thread, so what the
    // thread still does on its way out stays valid.
    EndCallingThread(nExitCode);
}

CAPIThread::Globals& CAPIThread::Globals::Instance()
{
    // Never destroyed: a static destructor at unload would stop threads after other statics are
    // gone. The library's shutdown calls Shutdown instead.
    static Globals& s_Instance = *new Globals;
    return s_Instance;
}

void CAPIThread::Globals::Shutdown()
{
    Globals& globals = Instance();
    std::vector<CAPIThread*> owned;
    {
        QRX::CMutexLock lock(globals.m_Mutex);
        owned.swap(globals.m_Owned);
        globals.m_Live.clear();
        globals.m_Finished.clear();
    }
    // Deleted without the registry mutex: each destructor waits for its thread, which may need the
    // mutex on its way out.
    for (CAPIThread* pThread : owned)
        delete pThread;
}

void CAPIThread::Globals::Adopt(CAPIThread* pThread)
{
    QRX::CMutexLock lock(m_Mutex);
    m_Owned.push_back(pThread);
}

void CAPIThread::Globals::AdoptUnstarted(CAPIThread* pThread)
{
    QRX::CMutexLock lock(m_Mutex);
    if (Contains(m_Owned, pThread) && !Contains(m_Finished, pThread))
        m_Finished.push_back(pThread);
}

void CAPIThread::Globals::Register(CAPIThread* pThread)
{
    QRX::CMutexLock lock(m_Mutex);
    DeleteFinishedLocked();
    // An object the registry gave up (Shutdown) is no longer tracked.
    if (Contains(m_Owned, pThread))
        m_Live.push_back(pThread);
}

void CAPIThread::Globals::Retire(CAPIThread* pThread)
{
    QRX::CMutexLock lock(m_Mutex);
    DeleteFinishedLocked();
    if (Contains(m_Live, pThread)) {
        RemoveFrom(m_Live, pThread);
        m_Finished.push_back(pThread);
    }
}

bool CAPIThread::Globals::IsLive(const CAPIThread* pThread) const
{
    return pThread != nullptr && Contains(m_Live, pThread);
}

bool CAPIThread::Globals::IsOwned(const CAPIThread* pThread) const
{
    return pThread != nullptr && Contains(m_Owned, pThread);
}

void CAPIThread::Globals::DeleteFinishedLocked()
{
    // These threads have retired and need the mutex no more, so waiting for them here is safe.
    std::vector<CAPIThread*> finished;
    finished.swap(m_Finished);
    for (CAPIThread* pThread : finished)
        DeleteOne(pThread);
}

void CAPIThread::Globals::DeleteOne(CAPIThread* pThread)
{
    RemoveFrom(m_Owned, pThread);
    delete pThread;
}

// ---- Flat interface ---------------------------------------------------------------------------

namespace {

// Calls fn on the held object under the registry mutex when the registry still owns it; otherwise
// gives the null result. The held pointer is never followed before that check.
template <typename Result, typename Call>
Result WithOwnedThread(QRXThread* pHolder, Result nullResult, Call call)
{
    if (pHolder == nullptr || pHolder->pThread == nullptr)
        return nullResult;
    CAPIThread::Globals& globals = CAPIThread::Globals::Instance();
    QRX::CMutexLock lock(globals.Mutex());
    if (!globals.IsOwned(pHolder->pThread))
        return nullResult;
    return call(*pHolder->pThread);
}

}  // namespace

bool QRXThreadSpawn(QRXThread* pHolder, QRXThreadFunction pFunction, void* pData, uint8_t bStartSuspended)
{
    if (pHolder == nullptr)
        return false;
    auto* pThread = new (std::nothrow) CAPIThread(pFunction);
    pHolder->pThread = pThread;
    if (pThread == nullptr)
        return false;
    CAPIThread::Globals& globals = CAPIThread::Globals::Instance();
    globals.Adopt(pThread);
    const bool bSpawned = pThread->Spawn(pData, bStartSuspended != 0);
    if (!bSpawned)
        globals.AdoptUnstarted(pThread);
    return bSpawned;
}

bool QRXThreadIsRunning(QRXThread* pHolder)
{
    if (pHolder == nullptr || pHolder->pThread == nullptr)
        return false;
    CAPIThread::Globals& globals = CAPIThread::Globals::Instance();
    QRX::CMutexLock lock(globals.Mutex());
    return globals.IsLive(pHolder->pThread) && pHolder->pThread->IsRunning();
}

bool QRXThreadTerminate(QRXThread* pHolder)
{
    if (pHolder == nullptr || pHolder->pThread == nullptr)
        return false;
    CAPIThread::Globals& globals = CAPIThread::Globals::Instance();
    QRX::CMutexLock lock(globals.Mutex());
    if (globals.IsLive(pHolder->pThread))
        (void)pHolder->pThread->Terminate();
    return false;
}

bool QRXThreadSetName(QRXThread* pHolder, const char* pszName)
{
    return WithOwnedThread(pHolder, false,
                           [&](CAPIThread& thread) { return thread.SetName(QRX::CWideText(pszName)); });
}

bool QRXThreadSetPriority(QRXThread* pHolder, int32_t nLevel)
{
    return WithOwnedThread(pHolder, false, [&](CAPIThread& thread) { return thread.SetPriority(nLevel); });
}

int32_t QRXThreadGetPriority(QRXThread* pHolder)
{
    return WithOwnedThread(pHolder, int32_t{QRX::CThread::PRIORITY_NORMAL},
                           [](CAPIThread& thread) { return thread.GetPriority(); });
}

bool QRXThreadIsSuspended(QRXThread* pHolder)
{
    return WithOwnedThread(pHolder, false, [](CAPIThread& thread) { return thread.IsSuspended(); });
}

void QRXThreadResume(QRXThread* pHolder)
{
    WithOwnedThread(pHolder, 0u, [](CAPIThread& thread) { return thread.Resume(); });
}

bool QRXThreadKeepRunning(QRXThread* pHolder)
{
    return WithOwnedThread(pHolder, false, [](CAPIThread& thread) { return thread.KeepRunning(); });
}

uint32_t QRXThreadSuspendSelf()
{
    CAPIThread* pThread = CAPIThread::Current();
    return pThread != nullptr ? pThread->Suspend() : 0;
}

void QRXThreadExit(uint32_t nExitCode)
{
    if (CAPIThread* pThread = CAPIThread::Current())
        pThread->Exit(nExitCode);
}

int32_t QRXsnwprintf(char16_t* pBuffer, size_t nBufferSize, size_t nMaxCount, const char16_t* pFormat, ...)
{
    if (pBuffer == nullptr || nBufferSize == 0 || pFormat == nullptr)
        return -1;
    // Room for at most nMaxCount characters and the terminator, within the buffer.
    const size_t nCapacity = nMaxCount < nBufferSize - 1 ? nMaxCount + 1 : nBufferSize;
    va_list args;
    va_start(args, pFormat);
    const QRX::detail::FormatResult result = QRX::detail::FormatV(pBuffer, nCapacity, pFormat, args);
    va_end(args);
    if (result.truncated || result.length > static_cast<size_t>(INT32_MAX))
        return -1;
    return static_cast<int32_t>(result.length);
}
