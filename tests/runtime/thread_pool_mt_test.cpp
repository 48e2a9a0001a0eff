/*
 * Multithreaded tests for CThreadPool, CSchedulingThreadPool and CWaitableJobs. Each test builds
 * jobs whose bodies record into a Trace, a ThreadSet or atomics, hands them to a pool, and polls
 * with Eventually until the observable state settles. A Gate holds job bodies inside Run, so a
 * test can read pool counters while workers are busy and then release every body at once. The pool
 * constructor's four booleans select eager worker start, ownership of jobs, and refusal of already
 * queued or running jobs, as the individual cases show.
 */
#include "runtime/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/system_utilities.h"

namespace {

using QRX::CSchedulingThreadPool;
using QRX::CThreadPool;

// Polls until the condition holds or 10 s have passed (CI may be slow and sanitised).
template <class Condition>
bool Eventually(Condition condition)
{
    // The condition is tested before the deadline, so one that already holds returns true at once
    // without sleeping.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // The 1 ms pause keeps polling cheap, so no test can measure timing more finely than this
        // through Eventually.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Holds job bodies until the test lets them go.
class Gate {
public:
    // The tests open a gate once and expect every blocked and later Pass to return, so the event
    // must stay set after Open rather than release a single waiter.
    void Open() { m_Opened.Set(); }
    void Pass() { m_Opened.Wait(QRX::CEvent::kInfinite); }

private:
    QRX::CEvent m_Opened{true, false};
};

// What a job leaves behind, readable after an owning pool has deleted the job.
struct Trace {
    // Incremented before the body runs, so a count of n means n bodies have at least started,
    // possibly still blocked on a gate.
    std::atomic<int> nRuns{0};
    // Only destructors increment this; the Trace outlives the jobs, so a test can count deletions
    // done by an owning pool or a waitable set.
    std::atomic<int> nDestroyed{0};
};

// Plain job whose body receives the job itself, so it can call SetRerun on its own run.
class TestJob : public CThreadPool::CJob {
public:
    using Body = std::function<void(TestJob&)>;

    explicit TestJob(Trace& trace, Body body = {}) : m_Trace(trace), m_Body(std::move(body)) {}
    ~TestJob() override { m_Trace.nDestroyed.fetch_add(1); }

    void Run() override
    {
        m_Trace.nRuns.fetch_add(1);
        // An empty body makes the job do nothing but count its run.
        if (m_Body)
            m_Body(*this);
    }

private:
    Trace& m_Trace;
    Body m_Body;
};

// Waitable job whose Execute result is what CWaitableJobs::WaitAll combines; unlike TestJob, the
// body is required and always called.
class TestWaitableJob : public CThreadPool::CWaitableJob {
public:
    using Body = std::function<bool(TestWaitableJob&)>;

    TestWaitableJob(Trace& trace, Body body) : m_Trace(trace), m_Body(std::move(body)) {}
    ~TestWaitableJob() override { m_Trace.nDestroyed.fetch_add(1); }

    bool Execute() override
    {
        m_Trace.nRuns.fetch_add(1);
        return m_Body(*this);
    }

private:
    Trace& m_Trace;
    Body m_Body;
};

// The threads that ran the jobs.
class ThreadSet {
public:
    void AddCaller()
    {
        // Workers call this concurrently, so the set is guarded; its size is the number of
        // distinct threads that ran bodies.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Threads.insert(std::this_thread::get_id());
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Threads.size();
    }

private:
    std::mutex m_Mutex;
    std::set<std::thread::id> m_Threads;
};

TEST(ThreadPool, StartsWorkersLazilyUpToItsCount)
{
    Trace trace;
    Gate gate;
    ThreadSet threads;
    std::atomic<int> nStarted{0};
    std::vector<std::unique_ptr<TestJob>> jobs;
    for (int i = 0; i < 6; ++i) {
        jobs.push_back(std::make_unique<TestJob>(trace, [&](TestJob&) {
            threads.AddCaller();
            nStarted.fetch_add(1);
            gate.Pass();
        }));
    }
    // The second argument is false, so no worker exists until jobs arrive.
    CThreadPool pool(4, false, false, false, false);
    EXPECT_FALSE(pool.IsAnyWorkerRunning());
    EXPECT_EQ(pool.GetFreeWorkerCount(), 4u);  // workers not yet started count as free

    // Each job added while every started worker is busy brings one more worker.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(pool.AddJob(jobs[i].get()));
        // Waiting until job i is inside its body, blocked on the gate, guarantees the next AddJob
        // finds every started worker busy and must start a new one.
        ASSERT_TRUE(Eventually([&] { return nStarted.load() == i + 1; }));
        EXPECT_EQ(threads.Size(), size_t(i + 1));
        // With i+1 workers busy out of 4, the free count is 3-i: 3 after the first job, 0 after
        // the fourth.
        EXPECT_EQ(pool.GetFreeWorkerCount(), uint32_t(3 - i));
    }
    // The fifth and sixth find no worker left to start.
    ASSERT_TRUE(pool.AddJob(jobs[4].get()));
    ASSERT_TRUE(pool.AddJob(jobs[5].get()));
    // Jobs 5 and 6 can only wait in the queue, so the pending count is 2.
    EXPECT_EQ(pool.GetPendingCount(), 2u);
    EXPECT_TRUE(pool.IsBusy());
    EXPECT_EQ(pool.GetFreeWorkerCount(), 0u);

    gate.Open();
    ASSERT_TRUE(Eventually([&] { return trace.nRuns.load() == 6 && !pool.IsBusy(); }));
    // Six jobs but only four threads: the last two reused workers freed by the opened gate.
    EXPECT_EQ(threads.Size(), 4u);
    // Polled because workers return to the free count asynchronously after their last job ends.
    EXPECT_TRUE(Eventually([&] { return pool.GetFreeWorkerCount() == 4u; }));
    pool.Stop();
}

TEST(ThreadPool, ABurstOfJobsWakesEveryIdleWorker)
{
    // Every job holds its worker until all of them run at once: that happens only if the one wake-up
    // of a burst is passed on from worker to worker.
    constexpr int kWorkers = 4;
    Trace trace;
    std::atomic<int> nArrived{0};
    std::atomic<int> nMet{0};
    std::vector<std::unique_ptr<TestJob>> jobs;
    for (int i = 0; i < kWorkers; ++i) {
        // Each body waits up to 10 s for all four to arrive. A job left queued behind a busy
        // worker would only start after that body timed out, so nMet would fall short of kWorkers.
        jobs.push_back(std::make_unique<TestJob>(trace, [&](TestJob&) {
            nArrived.fetch_add(1);
            if (Eventually([&] { return nArrived.load() == kWorkers; }))
                nMet.fetch_add(1);
        }));
    }
    // Eager start: all four workers exist and go idle before the burst.
    CThreadPool pool(kWorkers, true, false, false, false);
    // Workers asleep on the pool event before the burst comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const auto& pJob : jobs)
        ASSERT_TRUE(pool.AddJob(pJob.get()));
    ASSERT_TRUE(Eventually([&] { return trace.nRuns.load() == kWorkers && !pool.IsBusy(); }));
    // nMet equals kWorkers only if all four bodies were running at the same time.
    EXPECT_EQ(nMet.load(), kWorkers);
    pool.Stop();
}

TEST(ThreadPool, SetThreadCountRefusesAbove1024AndStopsEveryWorkerAtZero)
{
    Trace trace;
    TestJob job(trace);
    CThreadPool pool(4, true, false, false, false);
    ASSERT_TRUE(Eventually([&] { return pool.IsAnyWorkerRunning(); }));

    // 1025 is refused and the running workers are left untouched.
    EXPECT_FALSE(pool.SetThreadCount(1025));
    EXPECT_TRUE(pool.IsAnyWorkerRunning());

    // The workers idle on the pool event; they must still end.
    EXPECT_TRUE(pool.SetThreadCount(0));
    EXPECT_FALSE(pool.IsAnyWorkerRunning());
    // With zero workers the job stays queued: one pending, no runs.
    ASSERT_TRUE(pool.AddJob(&job));
    EXPECT_EQ(pool.GetPendingCount(), 1u);
    EXPECT_EQ(trace.nRuns.load(), 0);

    // Raising the count again starts workers that drain the queued job.
    EXPECT_TRUE(pool.SetThreadCount(2));
    ASSERT_TRUE(Eventually([&] { return trace.nRuns.load() == 1 && !job.IsBusy(); }));
    pool.Stop();
}

TEST(ThreadPool, ShrinkingWhileJobsRunKeepsTheRemainingWorkersServing)
{
    Trace trace;
    Gate gate;
    TestJob blocker(trace, [&](TestJob&) { gate.Pass(); });
    TestJob later(trace);
    CThreadPool pool(3, true, false, false, false);
    ASSERT_TRUE(pool.AddJob(&blocker));
    ASSERT_TRUE(Eventually([&] { return blocker.IsRunning(); }));

    // The gate opens from another thread after 20 ms, so SetThreadCount, which may block on the
    // blocker's worker, cannot hang the test thread.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate.Open();
    });
    EXPECT_TRUE(pool.SetThreadCount(1));  // may wait for the blocker's worker
    opener.join();
    // A job added after shrinking must still run on the one remaining worker.
    ASSERT_TRUE(pool.AddJob(&later));
    ASSERT_TRUE(Eventually([&] { return trace.nRuns.load() == 2 && !pool.IsBusy(); }));
    pool.Stop();
}

TEST(ThreadPool, RejectQueuedRefusesAJobThatIsAlreadyPending)
{
    struct Case {
        bool bRejectQueued;
        bool bSecondAdd;
        uint32_t nPending;
    };
    // Rejecting: the second add fails and one entry is pending. Accepting: the same job is queued
    // twice, giving two pending entries.
    for (const Case& c : {Case{true, false, 1}, Case{false, true, 2}}) {
        SCOPED_TRACE(c.bRejectQueued ? "reject queued" : "accept queued");
        Trace trace;
        TestJob job(trace);
        CThreadPool pool(0, false, false, c.bRejectQueued, false);  // no worker: jobs stay pending
        EXPECT_TRUE(pool.AddJob(&job));
        EXPECT_EQ(pool.AddJob(&job), c.bSecondAdd);
        EXPECT_EQ(pool.GetPendingCount(), c.nPending);
        EXPECT_TRUE(job.IsQueued());
    }
}

TEST(ThreadPool, RejectRunningRefusesAJobThatIsRunning)
{
    for (const bool bRejectRunning : {true, false}) {
        SCOPED_TRACE(bRejectRunning ? "reject running" : "accept running");
        Trace trace;
        Gate gate;
        TestJob job(trace, [&](TestJob&) { gate.Pass(); });
        // One worker; the fifth argument decides whether a running job may be added again.
        CThreadPool pool(1, false, false, false, bRejectRunning);
        ASSERT_TRUE(pool.AddJob(&job));
        ASSERT_TRUE(Eventually([&] { return job.IsRunning(); }));
        // An accepted add while running queues the job once more, so it runs twice (nRuns 2); a
        // refused one leaves a single run.
        EXPECT_EQ(pool.AddJob(&job), !bRejectRunning);
        gate.Open();
        ASSERT_TRUE(Eventually([&] { return !pool.IsBusy() && !job.IsBusy(); }));
        EXPECT_EQ(trace.nRuns.load(), bRejectRunning ? 1 : 2);
        pool.Stop();
    }
}

TEST(ThreadPool, AddJobAfterStopIsRefusedUntilStart)
{
    Trace trace;
    TestJob job(trace);
    CThreadPool pool(2, true, false, false, false);
    pool.Stop();
    EXPECT_FALSE(pool.IsStarted());
    // A refused add must leave the job neither queued nor busy.
    EXPECT_FALSE(pool.AddJob(&job));
    EXPECT_FALSE(job.IsQueued());
    EXPECT_FALSE(job.IsBusy());
    EXPECT_EQ(pool.GetPendingCount(), 0u);

    pool.Start();
    EXPECT_TRUE(pool.IsStarted());
    ASSERT_TRUE(pool.AddJob(&job));
    ASSERT_TRUE(Eventually([&] { return trace.nRuns.load() == 1 && !job.IsBusy(); }));
    pool.Stop();
}

TEST(ThreadPool, StopDropsPendingJobsAndWaitsForRunningOnes)
{
    Trace trace;
    Gate gate;
    // Allocated with new because the pool is constructed to own its jobs and will delete them.
    auto* pOwnedPending = new TestJob(trace);
    auto* pRunning = new TestJob(trace, [&](TestJob&) { gate.Pass(); });
    CThreadPool pool(1, false, true, false, false);  // owns its jobs
    ASSERT_TRUE(pool.AddJob(pRunning));
    ASSERT_TRUE(Eventually([&] { return trace.nRuns.load() == 1; }));
    // Added only after pRunning has started, so it waits behind the single blocked worker.
    ASSERT_TRUE(pool.AddJob(pOwnedPending));

    std::atomic<bool> bStopped{false};
    std::thread stopper([&] {
        pool.Stop();
        bStopped = true;
    });
    // Stop deletes the pending job while it is still blocked waiting for the running one, which
    // bStopped then confirms.
    ASSERT_TRUE(Eventually([&] { return trace.nDestroyed.load() == 1; }));  // the pending one
    EXPECT_FALSE(bStopped.load());
    gate.Open();
    stopper.join();
    EXPECT_EQ(trace.nDestroyed.load(), 2);  // the running one, deleted as it finished
    EXPECT_EQ(trace.nRuns.load(), 1);
}

TEST(ThreadPool, RerunRequestedDuringARunQueuesTheJobAgainAtTheBack)
{
    Trace trace;
    Gate gate;
    std::mutex orderMutex;
    std::string order;
    auto record = [&](char name) {
        std::lock_guard<std::mutex> lock(orderMutex);
        order += name;
    };
    // Only the first run requests a rerun and blocks, so b can be queued while a is still running.
    TestJob a(trace, [&](TestJob& self) {
        record('A');
        if (trace.nRuns.load() == 1) {
            self.SetRerun(true);
            gate.Pass();
        }
    });
    TestJob b(trace, [&](TestJob&) { record('B'); });
    CThreadPool pool(1, false, false, false, false);
    ASSERT_TRUE(pool.AddJob(&a));
    ASSERT_TRUE(Eventually([&] { return a.IsRunning(); }));
    ASSERT_TRUE(pool.AddJob(&b));
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return trace.nRuns.load() == 3 && !pool.IsBusy() && !a.IsBusy(); }));
    std::lock_guard<std::mutex> lock(orderMutex);
    // "ABA" shows the rerun was queued behind b rather than ahead of it.
    EXPECT_EQ(order, "ABA");
    pool.Stop();
}

TEST(ThreadPool, CancelOfAPendingJobRemovesIt)
{
    for (const bool bOwnsJobs : {true, false}) {
        SCOPED_TRACE(bOwnsJobs ? "owning pool" : "pool not owning its jobs");
        Trace trace;
        auto pJob = std::make_unique<TestJob>(trace);
        CThreadPool pool(0, false, bOwnsJobs, false, false);
        ASSERT_TRUE(pool.AddJob(pJob.get()));
        // For an owning pool, ownership passes to the pool so the unique_ptr does not delete the
        // job a second time.
        TestJob* pRaw = bOwnsJobs ? pJob.release() : pJob.get();
        EXPECT_TRUE(pool.CancelJob(pRaw));
        EXPECT_EQ(pool.GetPendingCount(), 0u);
        EXPECT_EQ(trace.nDestroyed.load(), bOwnsJobs ? 1 : 0);
        if (!bOwnsJobs) {
            EXPECT_FALSE(pJob->IsEnabled());
            EXPECT_FALSE(pJob->IsQueued());
            // CancelJob disabled the job, so a later add is refused.
            EXPECT_FALSE(pool.AddJob(pJob.get()));  // stays disabled
        }
        EXPECT_EQ(trace.nRuns.load(), 0);
    }
}

TEST(ThreadPool, CancelOfARunningJobWaitsForItsEndAndStopsTheRerun)
{
    for (const bool bOwnsJobs : {true, false}) {
        SCOPED_TRACE(bOwnsJobs ? "owning pool" : "pool not owning its jobs");
        Trace trace;
        Gate gate;
        // Every run asks for a rerun, so only the cancellation can end the cycle.
        auto pJob = std::make_unique<TestJob>(trace, [&](TestJob& self) {
            self.SetRerun(true);
            gate.Pass();
        });
        CThreadPool pool(1, false, bOwnsJobs, false, false);
        ASSERT_TRUE(pool.AddJob(pJob.get()));
        TestJob* pRaw = bOwnsJobs ? pJob.release() : pJob.get();
        ASSERT_TRUE(Eventually([&] { return trace.nRuns.load() == 1; }));

        std::atomic<bool> bReturned{false};
        // Starts true so the EXPECT_FALSE below fails if the canceller never assigns it.
        bool bCancelled = true;
        std::thread canceller([&] {
            bCancelled = pool.CancelJob(pRaw);
            bReturned = true;
        });
        // Disabling happens before CancelJob blocks; the 30 ms pause then shows the canceller is
        // still waiting for the running body.
        ASSERT_TRUE(Eventually([&] { return !pRaw->IsEnabled(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(bReturned.load());  // the job still runs
        gate.Open();
        canceller.join();
        // CancelJob returns false for a job caught running rather than pending, even though it
        // waited for the end.
        EXPECT_FALSE(bCancelled);
        ASSERT_TRUE(Eventually([&] { return !pool.IsBusy(); }));
        // The rerun the body requested is discarded because the job was cancelled during that run.
        EXPECT_EQ(trace.nRuns.load(), 1);  // cancelled during its run: not run again
        EXPECT_EQ(trace.nDestroyed.load(), bOwnsJobs ? 1 : 0);
        pool.Stop();
    }
}

// Counts the worker's waits for a job: an idle worker waiting for a due time must sleep once, not
// poll. One worker only: a second one, started while the first runs a job, would add its own waits
// in whatever order the machine schedules them.
class CountingSchedulingPool : public CSchedulingThreadPool {
public:
    // One worker; the last two arguments make the pool refuse queued and running duplicates.
    CountingSchedulingPool() : CSchedulingThreadPool(1, false, false, true, true) {}
    // Workers are stopped here so none calls WaitForJob after this derived part of the object is
    // gone.
    ~CountingSchedulingPool() override { StopWorkers(); }

    bool WaitForJob(int64_t nMilliseconds) override
    {
        m_nWaits.fetch_add(1);
        // A false result means the wait ended by timeout, not by a wake-up.
        const bool bWoken = CSchedulingThreadPool::WaitForJob(nMilliseconds);
        if (!bWoken)
            m_nTimedOut.fetch_add(1);
        return bWoken;
    }

    int Waits() const { return m_nWaits.load(); }
    int TimedOut() const { return m_nTimedOut.load(); }

private:
    std::atomic<int> m_nWaits{0};
    std::atomic<int> m_nTimedOut{0};
};

class DueJob : public CSchedulingThreadPool::CJob {
public:
    DueJob(int64_t nDueTime, std::function<void()> body) : m_nDueTime(nDueTime), m_Body(std::move(body)) {}
    int64_t GetDueTime() override { return m_nDueTime; }
    void Run() override { m_Body(); }

private:
    int64_t m_nDueTime;
    std::function<void()> m_Body;
};

TEST(SchedulingThreadPool, IdleWorkerSleepsUntilTheDueTimeAndAPlainJobWakesIt)
{
    // Records the time and the wait counters at the moment each job body ran.
    struct Snapshot {
        std::atomic<bool> bRan{false};
        std::atomic<int64_t> nAt{0};
        std::atomic<int> nWaits{0};
        std::atomic<int> nTimedOut{0};
    };
    Snapshot plain;
    Snapshot due;
    Trace trace;
    CountingSchedulingPool pool;
    auto snap = [&pool](Snapshot& s) {
        s.nAt = QRXGetTimeStampMs();
        s.nWaits = pool.Waits();
        s.nTimedOut = pool.TimedOut();
        s.bRan = true;
    };

    // Due 2 s ahead, long enough that polling would show as many waits.
    const int64_t nDueTime = QRXGetTimeStampMs() + 2000;
    DueJob dueJob(nDueTime, [&] { snap(due); });
    TestJob plainJob(trace, [&](TestJob&) { snap(plain); });
    // Due-time jobs report a fixed nonzero job type; plain jobs report 0.
    EXPECT_EQ(dueJob.GetJobType(), 0x1400975Cu);
    EXPECT_EQ(plainJob.GetJobType(), 0u);

    ASSERT_TRUE(pool.AddJob(&dueJob));
    // At least one wait means the worker holds the due job and sleeps on it.
    ASSERT_TRUE(Eventually([&] { return pool.Waits() >= 1; }));  // the worker is idle
    ASSERT_TRUE(pool.AddJob(&plainJob));

    ASSERT_TRUE(Eventually([&] { return plain.bRan.load() && due.bRan.load(); }));
    // Running before the due time with no timeouts shows AddJob woke the sleeping worker rather
    // than a timeout.
    EXPECT_LT(plain.nAt.load(), nDueTime);
    EXPECT_GE(due.nAt.load(), nDueTime);  // the pool's own clock: never taken early
    EXPECT_EQ(plain.nTimedOut.load(), 0);
    // After the plain job: the wake-up the worker passed on when it took the plain job beside the
    // due one, then one sleep that ends at the due time. A sleep measured in whole milliseconds may
    // end just short of the due time on the wall clock; then one more short sleep follows. Polling
    // would show dozens of waits.
    EXPECT_GE(due.nTimedOut.load(), 1);
    EXPECT_LE(due.nTimedOut.load(), 2);
    EXPECT_LE(due.nWaits.load() - plain.nWaits.load(), 3);
    // The total is capped too, counting the waits before the plain job arrived.
    EXPECT_LE(due.nWaits.load(), 6);
    pool.Stop();
}

TEST(WaitableJobs, WaitAllCombinesTheResultsAndDeletesEveryJob)
{
    struct Case {
        const char* pszName;
        std::vector<bool> results;
        bool bExpected;
    };
    // Results are combined as a logical AND: an empty set and all true give true, and one false
    // gives false.
    const Case cases[] = {
        {"empty set", {}, true},
        {"all true", {true, true, true}, true},
        {"one false", {true, false, true}, false},
    };
    CThreadPool pool(4, false, false, false, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        Trace trace;
        {
            CThreadPool::CWaitableJobs set;
            for (const bool bResult : c.results) {
                auto* pJob = new TestWaitableJob(trace, [bResult](TestWaitableJob&) { return bResult; });
                set.Add(pJob);
                // The pool does not own jobs; the set deletes each after WaitAll, as nDestroyed
                // shows.
                ASSERT_TRUE(pool.AddJob(pJob));
            }
            EXPECT_EQ(set.WaitAll(), c.bExpected);
            EXPECT_EQ(trace.nRuns.load(), int(c.results.size()));
            EXPECT_EQ(trace.nDestroyed.load(), int(c.results.size()));
            // A second WaitAll on the emptied set behaves like the empty case and returns true.
            EXPECT_TRUE(set.WaitAll());  // emptied
        }
    }
    pool.Stop();
}

TEST(WaitableJobs, WaitWaitsForARequestedRerun)
{
    Trace trace;
    CThreadPool pool(2, false, false, false, false);
    CThreadPool::CWaitableJobs set;
    // The first run returns false and requests a rerun; WaitAll returning true proves it waited
    // for the second run's result.
    auto* pJob = new TestWaitableJob(trace, [&trace](TestWaitableJob& self) {
        if (trace.nRuns.load() == 1) {
            self.SetRerun(true);
            return false;
        }
        return true;
    });
    set.Add(pJob);
    ASSERT_TRUE(pool.AddJob(pJob));
    EXPECT_TRUE(set.WaitAll());  // the result of the second run
    EXPECT_EQ(trace.nRuns.load(), 2);
    EXPECT_EQ(trace.nDestroyed.load(), 1);
    pool.Stop();
}

// A waitable job that never runs must not leave its waiter waiting for ever.
TEST(WaitableJobs, AJobThatNeverRunsIsDoneWithResultFalse)
{
    using Pool = std::unique_ptr<CThreadPool>;
    struct Case {
        const char* pszName;
        std::function<void(Pool&, CThreadPool::CWaitableJob*)> leave;
    };
    const Case cases[] = {
        {"dropped by Stop",
         [](Pool& pool, CThreadPool::CWaitableJob* pJob) {
             ASSERT_TRUE(pool->AddJob(pJob));
             pool->Stop();
         }},
        {"cancelled while pending",
         [](Pool& pool, CThreadPool::CWaitableJob* pJob) {
             ASSERT_TRUE(pool->AddJob(pJob));
             EXPECT_TRUE(pool->CancelJob(pJob));
         }},
        {"refused by a stopped pool",
         [](Pool& pool, CThreadPool::CWaitableJob* pJob) {
             pool->Stop();
             EXPECT_FALSE(pool->AddJob(pJob));
         }},
        {"refused while disabled",
         [](Pool& pool, CThreadPool::CWaitableJob* pJob) {
             pJob->SetEnabled(false);
             EXPECT_FALSE(pool->AddJob(pJob));
         }},
        {"dropped by the pool's destructor",
         [](Pool& pool, CThreadPool::CWaitableJob* pJob) {
             ASSERT_TRUE(pool->AddJob(pJob));
             pool.reset();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        Trace trace;
        // No workers, so in every case the job can never run.
        Pool pool = std::make_unique<CThreadPool>(0, false, false, false, false);  // no worker to run it
        auto* pJob = new TestWaitableJob(trace, [](TestWaitableJob&) { return true; });
        c.leave(pool, pJob);
        // Each way of leaving the job unrun must mark it done, or WaitAll below would block for
        // ever.
        if (!pJob->IsDone()) {
            ADD_FAILURE() << "the job is not done: a waiter would hang";
            continue;  // the job is leaked rather than waited for
        }
        CThreadPool::CWaitableJobs set;
        set.Add(pJob);
        // A job that never ran counts as false, and WaitAll still deletes it.
        EXPECT_FALSE(set.WaitAll());
        EXPECT_EQ(trace.nRuns.load(), 0);
        EXPECT_EQ(trace.nDestroyed.load(), 1);
    }
}

// Nothing stops the pool first: the destructor must still end the workers while they requeue.
TEST(ThreadPool, DestroyedWhileJobsKeepAskingForReruns)
{
    Trace trace;
    // Every run requests another, so both jobs keep requeueing until the pool ends.
    auto rerun = [](TestJob& self) { self.SetRerun(true); };
    TestJob first(trace, rerun);
    TestJob second(trace, rerun);
    {
        CThreadPool pool(2, false, false, false, false);
        ASSERT_TRUE(pool.AddJob(&first));
        ASSERT_TRUE(pool.AddJob(&second));
        // More than 20 runs shows the requeue loop is under way before the destructor starts.
        ASSERT_TRUE(Eventually([&] { return trace.nRuns.load() > 20; }));
    }
    // After the destructor returns, neither job may still be running or queued.
    EXPECT_FALSE(first.IsBusy());
    EXPECT_FALSE(second.IsBusy());
}

}  // namespace
