/*
 * Jobs enter through AddJob, which admits them and lets QueueJob put them in the pending list.
 * Workers loop in TakeNextJob, which asks the virtual GetNextJob for a job and moves it to the
 * running list; they run it and hand it to JobDone, which requeues it through AddJob, unlists it,
 * and deletes it when the pool or the job asks. A busy count (jobs taken) and a started count
 * (workers spawned) let StartWorkerIfAllBusy decide when one more worker starts. Idle workers
 * sleep on one auto-reset pool event, so each set wakes one of them. The scheduling pool overrides
 * GetNextJob and WaitForJob to skip jobs not yet due and to sleep until the earliest due time.
 */
#include "runtime/thread_pool.h"

#include <algorithm>
#include <limits>
#include <new>

#include "runtime/system_utilities.h"

namespace QRX {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Holds a job's mutex for a scope.
class CJobLock {
public:
    explicit CJobLock(CThreadPool::CJob* pJob) : m_pJob(pJob) { m_pJob->Lock(); }
    ~CJobLock() { m_pJob->Unlock(); }
    CJobLock(const CJobLock&) = delete;
    CJobLock& operator=(const CJobLock&) = delete;

private:
    CThreadPool::CJob* m_pJob;
};

// Converts a millisecond wait to the event's timeout. -1 means no limit, and any other negative
// means a poll with 0. A finite value is capped one below kInfinite, so a very long wait is never
// read as an endless one. For example, 5000 gives 5000 and -7 gives 0.
uint32_t EventTimeout(int64_t nMilliseconds)
{
    if (nMilliseconds == -1)
        return CEvent::kInfinite;
    if (nMilliseconds < 0)
        return 0;
    return static_cast<uint32_t>(std::min<int64_t>(nMilliseconds, CEvent::kInfinite - 1));
}

// A linear search; the callers hold the running mutex while they use it.
bool Contains(const std::list<CThreadPool::CJob*>& jobs, const CThreadPool::CJob* pJob)
{
    return std::find(jobs.begin(), jobs.end(), pJob) != jobs.end();
}

}  // namespace

// ---- CJob ---------------------------------------------------------------------------------------

bool CThreadPool::CJob::IsRunning() { return m_bRunning.load(kRelaxed); }
bool CThreadPool::CJob::IsEnabled() { return m_bEnabled.load(kRelaxed); }
void CThreadPool::CJob::SetRunning(bool bRunning) { m_bRunning.store(bRunning, kRelaxed); }
void CThreadPool::CJob::SetEnabled(bool bEnabled) { m_bEnabled.store(bEnabled, kRelaxed); }
bool CThreadPool::CJob::IsQueued() { return m_bQueued.load(kRelaxed); }
void CThreadPool::CJob::SetQueued(bool bQueued) { m_bQueued.store(bQueued, kRelaxed); }
void CThreadPool::CJob::SetRerun(bool bRerun) { m_bRerun.store(bRerun, kRelaxed); }
bool CThreadPool::CJob::IsRequeue() { return m_bRequeue.load(kRelaxed); }
void CThreadPool::CJob::SetRequeue(bool bRequeue) { m_bRequeue.store(bRequeue, kRelaxed); }
bool CThreadPool::CJob::IsRerun() { return m_bRerun.load(kRelaxed); }
uint32_t CThreadPool::CJob::GetJobType() { return 0; }
void CThreadPool::CJob::Lock() { m_Mutex.Lock(); }
void CThreadPool::CJob::Unlock() { m_Mutex.Unlock(); }
void CThreadPool::CJob::SetDeleteWhenDone(bool bDeleteWhenDone) { m_bDeleteWhenDone.store(bDeleteWhenDone, kRelaxed); }
bool CThreadPool::CJob::IsDeleteWhenDone() const { return m_bDeleteWhenDone.load(kRelaxed); }

// The four flags are read under the job mutex. MoveToRunning sets running before it clears queued,
// and JobDone sets requeue before it clears running, both under this lock, so a job moving between
// states never reads as idle here.
bool CThreadPool::CJob::IsBusy()
{
    CJobLock lock(this);
    return IsRunning() || IsQueued() || IsRerun() || IsRequeue();
}

// ---- CWaitableJob -------------------------------------------------------------------------------

void CThreadPool::CWaitableJob::Run()
{
    // Execute runs without the job lock, so long work does not block Wait or IsBusy; only the
    // result and the done mark are stored under it. The waiter is not woken here but by
    // SetRunning(false) in JobDone.
    const bool bResult = Execute();
    CJobLock lock(this);
    m_bResult.store(bResult, kRelaxed);
    m_bDone.store(true, kRelaxed);
}

// The completed event is set each time the running flag clears, even when a rerun follows; Wait
// checks the flags again and keeps waiting in that case.
void CThreadPool::CWaitableJob::SetRunning(bool bRunning)
{
    CJob::SetRunning(bRunning);
    if (!bRunning)
        m_Completed.Set();
}

bool CThreadPool::CWaitableJob::IsDone() { return m_bDone.load(kRelaxed); }
bool CThreadPool::CWaitableJob::GetResult() { return m_bResult.load(kRelaxed); }

// The event is auto-reset and may have been set by an earlier run or by MarkNotRun, so every
// wake-up is followed by a fresh check of the flags under the job lock.
bool CThreadPool::CWaitableJob::Wait()
{
    for (;;) {
        {
            CJobLock lock(this);
            // A job about to be queued again is not finished, even though its last run is.
            if (IsDone() && !IsRunning() && !IsQueued() && !IsRequeue())
                return GetResult();
        }
        // The wait happens without the lock. A set that comes between the check and this wait
        // leaves the event set, so that wake-up is not lost.
        m_Completed.Wait(CEvent::kInfinite);
    }
}

// The callers have already cleared queued and running, so a waiter sees the job done and not
// running, and Wait returns false.
void CThreadPool::CWaitableJob::MarkNotRun()
{
    m_bResult.store(false, kRelaxed);
    m_bDone.store(true, kRelaxed);
    m_Completed.Set();
}

// ---- CWaitableJobs ------------------------------------------------------------------------------

CThreadPool::CWaitableJobs::~CWaitableJobs()
{
    (void)WaitAll();
}

// A null job is ignored. The job's link is cleared first, because the new last job must end the
// chain.
void CThreadPool::CWaitableJobs::Add(CWaitableJob* pJob)
{
    if (pJob == nullptr)
        return;
    SDK::CSpinLock::CScopedLock lock(&m_Lock);
    pJob->m_pNextInSet = nullptr;
    if (m_pLast != nullptr)
        m_pLast->m_pNextInSet = pJob;
    else
        m_pFirst = pJob;
    m_pLast = pJob;
}

// The spin lock is held for the whole wait, so an Add from another thread spins until every job is
// done. GetResult is read for every job and each job is deleted whatever its result; for example,
// results true, false, true give false.
bool CThreadPool::CWaitableJobs::WaitAll()
{
    SDK::CSpinLock::CScopedLock lock(&m_Lock);
    bool bAllSucceeded = true;
    CWaitableJob* pJob = m_pFirst;
    while (pJob != nullptr) {
        // The link lives inside the job, so it is read before the job is deleted.
        CWaitableJob* pNext = pJob->m_pNextInSet;
        pJob->Wait();
        bAllSucceeded = pJob->GetResult() && bAllSucceeded;
        delete pJob;
        pJob = pNext;
    }
    m_pFirst = m_pLast = nullptr;
    return bAllSucceeded;
}

// ---- CWorkThread --------------------------------------------------------------------------------

CThreadPool::CWorkThread::CWorkThread(CThreadPool* pPool) : m_pPool(pPool) {}

CThreadPool::CWorkThread::~CWorkThread()
{
    StopAndReap();
}

uint64_t CThreadPool::CWorkThread::Run(void* /*pData*/)
{
    while (KeepRunning()) {
        if (CJob* pJob = m_pPool->TakeNextJob()) {
            pJob->Run();
            m_pPool->JobDone(pJob);
        } else {
            // The call is virtual: in a CSchedulingThreadPool the wait ends by the earliest due
            // time. StopAndDelete sets this event to wake an idle worker that is being stopped.
            m_pPool->WaitForJob(-1);
        }
    }
    return 0;
}

// ---- CThreadPool --------------------------------------------------------------------------------

CThreadPool::CThreadPool(uint32_t nThreadCount, bool bStartNow, bool bOwnsJobs, bool bRejectQueued,
                         bool bRejectRunning)
    : m_bOwnsJobs(bOwnsJobs), m_bRejectQueued(bRejectQueued), m_bRejectRunning(bRejectRunning)
{
    // Spawned workers may call StartNextWorker, which needs this mutex, so the vector is complete
    // before any of them can look at it. If allocation fails, the pool keeps the workers already
    // made. Without bStartNow no worker runs until the first AddJob: busy 0 >= started 0 starts
    // one.
    CMutexLock lock(m_WorkerMutex);
    (void)AddWorkersLocked(std::min(nThreadCount, kMaxThreadCount));
    if (bStartNow) {
        for (CWorkThread* pWorker : m_Workers)
            SpawnWorkerLocked(pWorker);
    }
}

CThreadPool::~CThreadPool()
{
    // The workers are stopped first so that none takes a pending job while the list is drained.
    // The pending mutex is then taken before the job mutex in DropPendingJob, which is the pool's
    // lock order.
    StopWorkers();
    CMutexLock lock(m_PendingMutex);
    while (!m_Pending.empty()) {
        CJob* pJob = m_Pending.front();
        m_Pending.pop_front();
        DropPendingJob(pJob);
    }
}

void CThreadPool::StopWorkers()
{
    std::vector<CWorkThread*> workers;
    {
        // Taken out under the mutex but stopped without it: a worker that is requeueing a job may
        // need the mutex to start another worker before it can end.
        CMutexLock lock(m_WorkerMutex);
        workers.swap(m_Workers);
        // The vector is left empty, so a second call finds nothing to stop.
        m_nStartedCount.store(0, kRelaxed);
    }
    StopAndDelete(workers);
}

void CThreadPool::StopAndDelete(std::vector<CWorkThread*>& workers)
{
    // All are told first, so that each wake-up of the pool event ends one of them; a worker idles on
    // the pool event, not on its own wake event.
    for (auto it = workers.rbegin(); it != workers.rend(); ++it)
        (*it)->Stop(false);
    // One set is enough for a worker that is about to wait. A worker that is still inside a job
    // consumes no wake-up until it returns to the wait.
    m_Event.Set();
    for (auto it = workers.rbegin(); it != workers.rend(); ++it) {
        CWorkThread* pWorker = *it;
        // The event is set again on each pass while this worker lives, since an earlier wake-up
        // may have been taken by another worker. The worker is deleted only after it has stopped
        // running.
        while (pWorker->IsRunning()) {
            m_Event.Set();
            pWorker->Resume();
            QRXSleepWhileThreadEnds();
        }
        delete pWorker;
    }
    workers.clear();
}

bool CThreadPool::IsToBeDeleted(CJob* pJob) const
{
    // A job is deleted when the pool owns its jobs, or when the job itself asked for it even
    // though the pool does not own it.
    return m_bOwnsJobs || pJob->IsDeleteWhenDone();
}

// The caller holds the pending mutex and has already taken the job off the list. The job is
// deleted only after its own mutex is released, since that mutex is a member of the job.
void CThreadPool::DropPendingJob(CJob* pJob)
{
    bool bDelete = false;
    {
        CJobLock lock(pJob);
        pJob->SetQueued(false);
        bDelete = IsToBeDeleted(pJob);
        if (!bDelete) {
            pJob->SetRequeue(false);
            if (auto* pWaitable = dynamic_cast<CWaitableJob*>(pJob))
                pWaitable->MarkNotRun();
        }
    }
    if (bDelete)
        delete pJob;
}

void CThreadPool::Stop()
{
    // Clearing the flag first makes QueueJob refuse, and that includes requeues from JobDone.
    // GetNextJob also returns nothing, so workers take no pending job while the list is drained.
    m_bAccepting.store(false, kRelaxed);
    {
        CMutexLock lock(m_PendingMutex);
        while (!m_Pending.empty()) {
            CJob* pJob = m_Pending.front();
            m_Pending.pop_front();
            DropPendingJob(pJob);
        }
    }
    // The wait polls every 25 ms. It ends when nothing is pending and either the running list is
    // empty or no worker is alive, so jobs left listed without a live worker do not block it.
    for (;;) {
        if (GetPendingCount() == 0) {
            bool bNoneRunning = false;
            {
                CMutexLock lock(m_RunningMutex);
                bNoneRunning = m_Running.empty();
            }
            if (bNoneRunning || !IsAnyWorkerRunning())
                return;
        }
        QRXSleep(25);
    }
}

void CThreadPool::Start()
{
    // Only the flag changes; jobs dropped by Stop are not restored.
    m_bAccepting.store(true, kRelaxed);
}

bool CThreadPool::IsStarted()
{
    return m_bAccepting.load(kRelaxed);
}

bool CThreadPool::IsAnyWorkerRunning()
{
    CMutexLock lock(m_WorkerMutex);
    return std::any_of(m_Workers.begin(), m_Workers.end(), [](CWorkThread* pWorker) { return pWorker->IsRunning(); });
}

void CThreadPool::SetName(const CWideText& name)
{
    CMutexLock lock(m_WorkerMutex);
    m_Name = name;
    NameWorkersLocked(0);
}

void CThreadPool::NameWorkersLocked(size_t nFirst)
{
    for (size_t i = nFirst; i < m_Workers.size(); ++i) {
        CWideText workerName;
        // The index is the vector position: the name "Net" gives "Net W0", "Net W1" and so on.
        workerName.Format(u"%ls W%d", m_Name.c_str(), static_cast<int>(i));
        m_Workers[i]->SetName(workerName);
    }
}

// nCount is the total wanted, not how many to add: with 2 workers and nCount 5, three are made.
// Reserving first means push_back cannot throw and lose a new worker. On a failed allocation, the
// workers already made stay.
bool CThreadPool::AddWorkersLocked(uint32_t nCount)
{
    try {
        m_Workers.reserve(nCount);
    } catch (const std::bad_alloc&) {
        return false;
    }
    while (m_Workers.size() < nCount) {
        auto* pWorker = new (std::nothrow) CWorkThread(this);
        if (pWorker == nullptr)
            return false;
        m_Workers.push_back(pWorker);  // cannot throw: reserved
    }
    return true;
}

void CThreadPool::SpawnWorkerLocked(CWorkThread* pWorker)
{
    // Only a successful spawn is marked and counted here. A worker that failed stays unstarted,
    // and StartNextWorker may try it again.
    if (pWorker->Spawn(nullptr, false)) {
        pWorker->m_bStarted = true;
        m_nStartedCount.fetch_add(1, kRelaxed);
    }
}

void CThreadPool::StartNextWorker()
{
    CMutexLock lock(m_WorkerMutex);
    // This starts at most one worker per call: the first unstarted one in vector order. When all
    // are started, the call does nothing.
    for (CWorkThread* pWorker : m_Workers) {
        if (!pWorker->m_bStarted) {
            // Counted even when the spawn fails, so that a failing system is not asked again and
            // again; the other workers carry the jobs.
            (void)pWorker->Spawn(nullptr, false);
            pWorker->m_bStarted = true;
            m_nStartedCount.fetch_add(1, kRelaxed);
            return;
        }
    }
}

void CThreadPool::StartWorkerIfAllBusy()
{
    // Suppose 2 workers have started. With 2 busy a third is started; with 1 busy only the event
    // is set, and the idle worker takes the job. The event is set in both cases so that a sleeping
    // worker looks at the list.
    if (m_nBusyCount.load(kRelaxed) >= m_nStartedCount.load(kRelaxed))
        StartNextWorker();
    m_Event.Set();
}

uint32_t CThreadPool::GetFreeWorkerCount()
{
    size_t nWorkers = 0;
    {
        CMutexLock lock(m_WorkerMutex);
        nWorkers = m_Workers.size();
    }
    size_t nTaken = m_nBusyCount.load(kRelaxed);
    {
        CMutexLock lock(m_PendingMutex);
        nTaken += m_Pending.size();
    }
    // The two counts are read under separate locks, so the result is a snapshot. With 4 workers, 1
    // busy and 2 pending it gives 1; with 2 workers, 1 busy and 3 pending it gives 0 instead of
    // wrapping.
    return static_cast<uint32_t>(nWorkers > nTaken ? nWorkers - nTaken : 0);
}

bool CThreadPool::SetThreadCount(uint32_t nCount)
{
    if (nCount > kMaxThreadCount)
        return false;
    std::vector<CWorkThread*> removed;
    {
        CMutexLock lock(m_WorkerMutex);
        const size_t nOld = m_Workers.size();
        // When growing, the workers made so far are named (only when a name is set, with indices
        // that continue from nOld) and spawned even when AddWorkersLocked fell short. Only after
        // that is false returned.
        if (nCount > nOld) {
            const bool bAllMade = AddWorkersLocked(nCount);
            if (m_Name.Length() != 0)
                NameWorkersLocked(nOld);
            for (size_t i = nOld; i < m_Workers.size(); ++i)
                SpawnWorkerLocked(m_Workers[i]);
            if (!bAllMade)
                return false;
        } else if (nCount < nOld) {
            // The leaving workers are copied first, so a failed allocation leaves the vector
            // untouched. The last workers in the vector are the ones removed, and the started
            // count drops only for those that were started.
            try {
                removed.assign(m_Workers.begin() + nCount, m_Workers.end());
            } catch (const std::bad_alloc&) {
                return false;
            }
            m_Workers.resize(nCount);
            for (CWorkThread* pWorker : removed) {
                if (pWorker->m_bStarted)
                    m_nStartedCount.fetch_sub(1, kRelaxed);
            }
        }
    }
    if (!removed.empty()) {
        // They are stopped outside the worker mutex, for the same reason as in StopWorkers.
        StopAndDelete(removed);
        // A leaving worker may have taken the wake-up meant for a new job.
        m_Event.Set();
    }
    return true;
}

bool CThreadPool::AddJob(CJob* pJob, bool bAtFront)
{
    if (pJob == nullptr)
        return false;
    bool bQueued = false;
    {
        // The pending mutex is taken before the job mutex, which is the pool's lock order.
        CMutexLock pendingLock(m_PendingMutex);
        CJobLock jobLock(pJob);
        // Suppose bRejectQueued is set and the job is already pending. It is refused, but because
        // it is still queued it is not marked as not run. It stays pending and will run.
        const bool bAdmitted = pJob->IsEnabled() && !(m_bRejectQueued && pJob->IsQueued()) &&
                               !(m_bRejectRunning && pJob->IsRunning());
        if (bAdmitted) {
            pJob->SetQueued(true);
            // Queueing clears the rerun request, so one SetRerun gives one more run.
            pJob->SetRerun(false);
            pJob->SetRequeue(false);
            bQueued = QueueJob(pJob, bAtFront);
        }
        if (!bQueued && !pJob->IsQueued() && !pJob->IsRunning()) {
            // Refused and not going to run at all: nothing is due any more, and a waiter must not
            // wait for ever.
            pJob->SetRequeue(false);
            if (auto* pWaitable = dynamic_cast<CWaitableJob*>(pJob))
                pWaitable->MarkNotRun();
        }
    }
    // This is called after both locks are released, because StartNextWorker takes the worker
    // mutex, and that mutex is always taken alone.
    StartWorkerIfAllBusy();
    return bQueued;
}

bool CThreadPool::QueueJob(CJob* pJob, bool bAtFront)
{
    if (m_bAccepting.load(kRelaxed)) {
        // A failed allocation in the list is handled like a pool that does not accept jobs.
        try {
            if (bAtFront)
                m_Pending.push_front(pJob);
            else
                m_Pending.push_back(pJob);
            return true;
        } catch (const std::bad_alloc&) {
        }
    }
    CJobLock lock(pJob);
    pJob->SetQueued(false);
    return false;
}

CThreadPool::CJob* CThreadPool::GetNextJob()
{
    // Jobs are taken from the front, so a job added with bAtFront runs before the older ones.
    if (!m_bAccepting.load(kRelaxed) || m_Pending.empty())
        return nullptr;
    return MoveToRunning(m_Pending.begin());
}

CThreadPool::CJob* CThreadPool::MoveToRunning(std::list<CJob*>::iterator position)
{
    CJob* pJob = *position;
    CMutexLock runningLock(m_RunningMutex);
    m_Running.splice(m_Running.end(), m_Pending, position);  // moves the node: no allocation
    // Marked while the running mutex is held, so that CancelJob never sees it listed but idle.
    CJobLock jobLock(pJob);
    pJob->SetRunning(true);
    pJob->SetQueued(false);
    return pJob;
}

// The busy count rises under the pending mutex. JobDone lowers it and GetFreeWorkerCount reads the
// pending size under the same mutex.
CThreadPool::CJob* CThreadPool::TakeNextJob()
{
    CJob* pJob = nullptr;
    bool bMorePending = false;
    {
        CMutexLock lock(m_PendingMutex);
        pJob = GetNextJob();
        if (pJob != nullptr)
            m_nBusyCount.fetch_add(1, kRelaxed);
        bMorePending = pJob != nullptr && !m_Pending.empty();
    }
    // The pool event is auto-reset: jobs queued in a burst set it once, so it wakes one worker. That
    // worker passes the wake-up on while jobs remain, or the others would sleep beside a full queue.
    if (bMorePending)
        StartWorkerIfAllBusy();
    return pJob;
}

void CThreadPool::JobDone(CJob* pJob)
{
    if (pJob == nullptr)
        return;
    {
        CMutexLock lock(m_PendingMutex);
        // The check keeps the count from wrapping below zero.
        if (m_nBusyCount.load(kRelaxed) > 0)
            m_nBusyCount.fetch_sub(1, kRelaxed);
    }
    bool bDelete = false;
    {
        CMutexLock lock(m_RunningMutex);
        // A job that is no longer in the running list is not touched.
        if (std::find(m_Running.begin(), m_Running.end(), pJob) == m_Running.end())
            return;
        bDelete = IsToBeDeleted(pJob);
    }
    bool bRequeue = false;
    {
        CJobLock lock(pJob);
        // A rerun becomes a requeue only for an enabled job that is not to be deleted. The requeue
        // flag is set before running clears, under one lock, so Wait never sees the job as
        // finished in between.
        if (pJob->IsEnabled() && pJob->IsRerun() && !bDelete)
            pJob->SetRequeue(true);
        bRequeue = pJob->IsRequeue();
        pJob->SetRunning(false);
    }
    if (bRequeue)
        (void)AddJob(pJob, false);
    // The job leaves the running list only once this worker is done with it: Stop returns when the
    // list is empty, and its caller may then destroy the job.
    {
        CMutexLock lock(m_RunningMutex);
        const auto position = std::find(m_Running.begin(), m_Running.end(), pJob);
        if (position != m_Running.end())
            m_Running.erase(position);
    }
    // The job is deleted only when it was not requeued, and only after it has left the running
    // list.
    if (!bRequeue && bDelete)
        delete pJob;
}

bool CThreadPool::CancelJob(CJob* pJob)
{
    if (pJob == nullptr)
        return false;
    {
        CMutexLock pendingLock(m_PendingMutex);
        const auto position = std::find(m_Pending.begin(), m_Pending.end(), pJob);
        // A pending job is disabled, removed and returns true. It is deleted only when the pool
        // owns its jobs: a job marked delete-when-done is left to its owner. A waitable job that
        // is not deleted is marked not run.
        if (position != m_Pending.end()) {
            bool bDelete = false;
            {
                CJobLock jobLock(pJob);
                pJob->SetEnabled(false);
                m_Pending.erase(position);
                pJob->SetQueued(false);
                pJob->SetRerun(false);
                bDelete = m_bOwnsJobs;
                if (!bDelete) {
                    if (auto* pWaitable = dynamic_cast<CWaitableJob*>(pJob))
                        pWaitable->MarkNotRun();
                }
            }
            if (bDelete)
                delete pJob;
            return true;
        }
    }

    // The lock is taken by hand because the loop below releases it and takes it again. The job
    // mutex is taken under it, which follows the lock order.
    m_RunningMutex.Lock();
    if (!Contains(m_Running, pJob)) {
        m_RunningMutex.Unlock();
        return false;
    }
    {
        CJobLock jobLock(pJob);
        pJob->SetEnabled(false);
        pJob->SetRerun(false);
    }
    for (;;) {
        // Once JobDone has unlisted the job it deals with it (disabled, it is not requeued) and may
        // delete it: the job is touched again only while it is listed.
        if (!Contains(m_Running, pJob)) {
            m_RunningMutex.Unlock();
            return false;
        }
        // The wait polls every 10 ms with the running mutex released, so that JobDone can take it.
        // Every path that reaches a running job returns false.
        if (!pJob->IsRunning())
            break;
        m_RunningMutex.Unlock();
        QRXSleep(10);
        m_RunningMutex.Lock();
    }
    m_Running.remove(pJob);
    m_RunningMutex.Unlock();
    if (m_bOwnsJobs)
        delete pJob;
    return false;
}

uint32_t CThreadPool::GetPendingCount()
{
    CMutexLock lock(m_PendingMutex);
    // A count above the uint32_t range is clamped to its maximum.
    return static_cast<uint32_t>(std::min<size_t>(m_Pending.size(), std::numeric_limits<uint32_t>::max()));
}

bool CThreadPool::IsBusy()
{
    if (GetPendingCount() != 0)
        return true;
    bool bAnyListed = false;
    {
        CMutexLock lock(m_RunningMutex);
        bAnyListed = !m_Running.empty();
    }
    // Listed jobs count only while some worker lives, so jobs left listed with no live worker do
    // not keep the pool busy.
    return bAnyListed && IsAnyWorkerRunning();
}

bool CThreadPool::WaitForJob(int64_t nMilliseconds)
{
    return m_Event.Wait(EventTimeout(nMilliseconds));
}

// ---- CSchedulingThreadPool ----------------------------------------------------------------------

namespace {

// The due time of a scheduling job; a plain job may run at once.
bool DueTimeOf(CThreadPool::CJob* pJob, int64_t* pDueTime)
{
    // The type tag is checked first, and the dynamic_cast confirms it. If either fails, the job is
    // treated as plain and may run at once.
    if (pJob->GetJobType() != CSchedulingThreadPool::CJob::kJobType)
        return false;
    auto* pScheduled = dynamic_cast<CSchedulingThreadPool::CJob*>(pJob);
    if (pScheduled == nullptr)
        return false;
    *pDueTime = pScheduled->GetDueTime();
    return true;
}

// A job due within this margin is not worth a sleep: the worker looks again at once.
constexpr int64_t kDueMarginMs = 5;

}  // namespace

uint32_t CSchedulingThreadPool::CJob::GetJobType()
{
    return kJobType;
}

CSchedulingThreadPool::~CSchedulingThreadPool()
{
    // Workers call this class's overrides, so they are stopped here, before the base destructor
    // runs.
    StopWorkers();
}

CThreadPool::CJob* CSchedulingThreadPool::GetNextJob()
{
    if (!IsStarted())
        return nullptr;
    const int64_t nNow = QRXGetTimeStampMs();
    std::list<CThreadPool::CJob*>& pending = PendingJobs();
    // The list is scanned in order and the first plain or due job wins. With now 1000 and the list
    // [due 1500, plain], the plain job runs; a job due at 900 would be taken.
    for (auto position = pending.begin(); position != pending.end(); ++position) {
        int64_t nDueTime = 0;
        if (!DueTimeOf(*position, &nDueTime) || nDueTime <= nNow)
            return MoveToRunning(position);
    }
    return nullptr;
}

bool CSchedulingThreadPool::WaitForJob(int64_t nMilliseconds)
{
    // Only the no-limit wait is computed from due times; a finite wait behaves as in the base
    // pool.
    if (nMilliseconds != -1)
        return CThreadPool::WaitForJob(nMilliseconds);

    bool bAnyPending = false;
    bool bRunnableNow = false;
    int64_t nEarliest = std::numeric_limits<int64_t>::max();
    {
        CMutexLock lock(PendingMutex());
        // The list is read under the pending mutex, and the time is read after it. A job added
        // after this snapshot sets the pool event, which ends the wait early.
        for (CThreadPool::CJob* pJob : PendingJobs()) {
            bAnyPending = true;
            int64_t nDueTime = 0;
            if (!DueTimeOf(pJob, &nDueTime)) {
                bRunnableNow = true;
                break;
            }
            nEarliest = std::min(nEarliest, nDueTime);
        }
    }
    if (!bAnyPending)
        return PoolEvent().Wait(CEvent::kInfinite);
    if (bRunnableNow)
        return true;
    const int64_t nNow = QRXGetTimeStampMs();
    // With now 1000, an earliest due time of 1003 is within the 5 ms margin, so true is returned
    // at once. An earliest due time of 1200 means a wait of up to 200 ms, or until the event is
    // set.
    if (nEarliest <= nNow || nEarliest - nNow <= kDueMarginMs)
        return true;
    return PoolEvent().Wait(EventTimeout(nEarliest - nNow));
}

}  // namespace QRX
