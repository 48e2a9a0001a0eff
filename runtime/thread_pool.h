#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <vector>

#include "runtime/event.h"
#include "runtime/mutex.h"
#include "runtime/spin_lock.h"
#include "runtime/thread.h"
#include "runtime/wide_text.h"

namespace QRX {

// Runs jobs on worker threads. A job waits in the pending list, moves to the running list when a
// worker takes it, and runs once per queueing; it may ask to be run again. Workers start lazily: a
// job added while every started worker is busy starts one more, up to the pool's number of workers.
//
// Lock order: pending mutex before job mutex; pending mutex before running mutex; running mutex
// before job mutex; the worker mutex is taken alone.
//
// A waitable job that will not run (dropped by Stop or the destructor, cancelled while pending, or
// refused) and is not deleted is marked done with the result false, so that its waiter goes on.
class CThreadPool {
public:
    static constexpr uint32_t kMaxThreadCount = 1024;

    // The unit of work. Its flags are guarded by the job mutex (Lock/Unlock) where they change
    // together; each is also readable on its own without the lock.
    class CJob {
    public:
        CJob() = default;
        virtual ~CJob() = default;
        CJob(const CJob&) = delete;
        CJob& operator=(const CJob&) = delete;

        virtual void Run() = 0;
        virtual bool IsRunning();
        virtual bool IsEnabled();
        virtual void SetRunning(bool bRunning);
        // A disabled job is not queued; CancelJob disables the job.
        virtual void SetEnabled(bool bEnabled);
        virtual bool IsQueued();
        virtual void SetQueued(bool bQueued);
        // Asks for one more run: when it is set as a run ends and the job is enabled, the job is
        // queued again at the back.
        virtual void SetRerun(bool bRerun);
        virtual bool IsRequeue();
        virtual void SetRequeue(bool bRequeue);
        virtual bool IsRerun();
        // Running, queued, rerun requested or about to be queued again.
        virtual bool IsBusy();
        // 0 for a plain job; see CSchedulingThreadPool::CJob.
        virtual uint32_t GetJobType();

        void Lock();
        void Unlock();

        // The pool deletes the job when it is done with it (finished, or dropped by Stop or the
        // destructor) even when the pool does not own its jobs.
        void SetDeleteWhenDone(bool bDeleteWhenDone);
        bool IsDeleteWhenDone() const;

    private:
        std::atomic<bool> m_bRunning{false};
        std::atomic<bool> m_bEnabled{true};
        std::atomic<bool> m_bQueued{false};
        std::atomic<bool> m_bRerun{false};
        std::atomic<bool> m_bRequeue{false};
        std::atomic<bool> m_bDeleteWhenDone{false};
        CMutex m_Mutex;
    };

    class CWaitableJobs;

    // A job whose submitter waits for it and reads its result.
    class CWaitableJob : public CJob {
    public:
        CWaitableJob() = default;

        // Executes the work and stores its result, then marks the job done.
        void Run() override;
        // Clearing the flag wakes the waiter.
        void SetRunning(bool bRunning) override;
        virtual bool Execute() = 0;
        virtual bool IsDone();
        virtual bool GetResult();
        // Blocks until the job is done and neither running nor due to run again; returns the result.
        virtual bool Wait();

    private:
        friend class CThreadPool;
        friend class CWaitableJobs;

        // The job will not run: done, with the result false. Job mutex held.
        void MarkNotRun();

        std::atomic<bool> m_bDone{false};
        std::atomic<bool> m_bResult{false};
        CEvent m_Completed;                     // auto-reset, unnamed
        CWaitableJob* m_pNextInSet = nullptr;   // the chain of the CWaitableJobs set holding the job
    };

    // A set of waitable jobs that one submitter fills and then waits for. The set owns its jobs:
    // WaitAll and the destructor delete them. Add spins while WaitAll runs on the same set.
    class CWaitableJobs {
    public:
        CWaitableJobs() = default;
        // Waits for every job left in the set and deletes it.
        virtual ~CWaitableJobs();
        CWaitableJobs(const CWaitableJobs&) = delete;
        CWaitableJobs& operator=(const CWaitableJobs&) = delete;

        void Add(CWaitableJob* pJob);
        // Waits for every job in insertion order, deletes it, and answers whether all results were
        // true (true for an empty set). The set is empty afterwards.
        bool WaitAll();

    private:
        SDK::CSpinLock m_Lock;
        // Chained through the jobs themselves, so that adding never allocates.
        CWaitableJob* m_pFirst = nullptr;
        CWaitableJob* m_pLast = nullptr;
    };

    // A worker: takes jobs from its pool until it is stopped.
    class CWorkThread : public CThread {
    public:
        explicit CWorkThread(CThreadPool* pPool);
        ~CWorkThread() override;

        uint64_t Run(void* pData) override;

    private:
        friend class CThreadPool;

        CThreadPool* m_pPool;
        bool m_bStarted = false;  // guarded by the pool's worker mutex; a failed spawn counts
    };

    // nThreadCount is capped at kMaxThreadCount. With bStartNow every worker is spawned at once,
    // otherwise lazily. bOwnsJobs: the pool deletes jobs that finish, are cancelled or dropped.
    // bRejectQueued / bRejectRunning: a job already pending / running is not queued again.
    CThreadPool(uint32_t nThreadCount, bool bStartNow, bool bOwnsJobs, bool bRejectQueued, bool bRejectRunning);
    // Stops and deletes the workers, then drops the pending jobs.
    virtual ~CThreadPool();
    CThreadPool(const CThreadPool&) = delete;
    CThreadPool& operator=(const CThreadPool&) = delete;

    // Refuses new jobs, drops the pending ones and waits until the running ones are done.
    virtual void Stop();
    // Accepts jobs again.
    virtual void Start();
    // Whether the pool accepts jobs.
    virtual bool IsStarted();
    virtual bool IsAnyWorkerRunning();
    // Names the workers "<name> W<index>".
    virtual void SetName(const CWideText& name);
    // Called by the worker after a run: unlists the job and requeues or deletes it.
    virtual void JobDone(CJob* pJob);
    // Waits for the pool event for at most nMilliseconds (-1: without limit); true when it was set.
    virtual bool WaitForJob(int64_t nMilliseconds);
    // Puts an admitted job into the pending list; false (and the job's queued flag cleared) when
    // the pool does not accept jobs. Called with the pending mutex and the job mutex held.
    virtual bool QueueJob(CJob* pJob, bool bAtFront);
    // The next job to run, moved to the running list; null when there is none or the pool does not
    // accept jobs. Called with the pending mutex held.
    virtual CJob* GetNextJob();

    // False for a null or disabled job, a job already pending or running where the pool rejects
    // that, and when the pool does not accept jobs; the job is then not in the pool.
    bool AddJob(CJob* pJob, bool bAtFront = false);
    // True when the job was pending and has been removed. A running job is disabled and waited
    // for, and false is returned. A cancelled job stays disabled until its owner enables it.
    bool CancelJob(CJob* pJob);
    // Grows (spawning the new workers at once) or shrinks the pool; false above kMaxThreadCount.
    [[nodiscard]] bool SetThreadCount(uint32_t nCount);
    uint32_t GetPendingCount();
    // Workers, started or not, that run no job now, less the jobs already waiting for one: how many more
    // jobs would start at once.
    uint32_t GetFreeWorkerCount();
    // Whether a job is pending, or running on a live worker.
    bool IsBusy();
    // For the workers: the next job, counted as busy.
    CJob* TakeNextJob();
    // Starts one more worker when every started one is busy, and sets the pool event.
    void StartWorkerIfAllBusy();
    void StartNextWorker();

protected:
    // For derived pools: the event that wakes an idle worker.
    CEvent& PoolEvent() { return m_Event; }
    CMutex& PendingMutex() { return m_PendingMutex; }
    // With the pending mutex held.
    std::list<CJob*>& PendingJobs() { return m_Pending; }
    // With the pending mutex held: moves the pending job at `position` to the running list, marks
    // it running and no longer queued, and returns it.
    CJob* MoveToRunning(std::list<CJob*>::iterator position);
    // Stops and deletes every worker; idempotent. The workers call the pool's virtual operations,
    // so a derived pool that overrides any of them calls this first in its destructor.
    void StopWorkers();

private:
    bool IsToBeDeleted(CJob* pJob) const;
    // A pending job leaves the pool without running: deleted, or left for its owner.
    void DropPendingJob(CJob* pJob);
    // With the worker mutex held.
    bool AddWorkersLocked(uint32_t nCount);
    void SpawnWorkerLocked(CWorkThread* pWorker);
    void NameWorkersLocked(size_t nFirst);
    // Workers already taken out of the vector: stopped together, then deleted, last first.
    void StopAndDelete(std::vector<CWorkThread*>& workers);

    std::list<CJob*> m_Pending;
    CMutex m_PendingMutex;             // the pending list and the busy count
    std::list<CJob*> m_Running;
    CMutex m_RunningMutex;
    CEvent m_Event;                    // auto-reset, unnamed
    std::vector<CWorkThread*> m_Workers;
    CMutex m_WorkerMutex;              // the workers, their started marks and the name
    std::atomic<uint32_t> m_nStartedCount{0};
    std::atomic<uint32_t> m_nBusyCount{0};
    const bool m_bOwnsJobs;
    const bool m_bRejectQueued;
    const bool m_bRejectRunning;
    std::atomic<bool> m_bAccepting{true};
    CWideText m_Name;
};

// A pool whose jobs may carry a due time: such a job is not taken before it, and an idle worker
// sleeps until the earliest due time instead of polling.
class CSchedulingThreadPool : public CThreadPool {
public:
    class CJob : public CThreadPool::CJob {
    public:
        static constexpr uint32_t kJobType = 0x1400975C;

        uint32_t GetJobType() override;
        // Milliseconds since 1970 (the scale of QRXGetTimeStampMs) from which the job may run.
        virtual int64_t GetDueTime() = 0;
    };

    using CThreadPool::CThreadPool;
    ~CSchedulingThreadPool() override;

    // With -1: sleeps until the earliest time a pending job may run, or until the pool event is
    // set; returns at once when that time is at most 5 ms away. Other values as the base.
    bool WaitForJob(int64_t nMilliseconds) override;
    // The first pending job that is plain or due.
    CThreadPool::CJob* GetNextJob() override;
};

}  // namespace QRX
