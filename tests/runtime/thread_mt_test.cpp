/*
 * Drives QRX::CThread through two test bodies, and the flat QRXThread interface through plain
 * functions. The tests cover spawn, suspend and resume counts, stopping with and without waiting,
 * waiting on itself, exit, priority mapping, logging and destruction. LoopThread loops on its wake
 * event until stopped, and it can suspend itself or keep using its members after the loop.
 * FunctionThread runs a std::function body that receives the thread object. Results cross threads
 * through std::atomic flags and counters or a mutex-guarded list, and WaitUntil polls for them.
 * Each flat test ends with a registry shutdown so no thread outlives it.
 */
#include "runtime/thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Polls until the condition holds; generous, since sanitizers and small CI machines are slow.
bool WaitUntil(const std::function<bool()>& condition, milliseconds limit = milliseconds(20000))
{
    // Polls every millisecond and gives up only after the deadline has passed, so a condition that
    // already holds returns at once.
    const auto deadline = steady_clock::now() + limit;
    while (!condition()) {
        if (steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

int64_t ElapsedMs(steady_clock::time_point since)
{
    // Whole milliseconds since the given point; duration_cast rounds down.
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - since).count();
}

// A body that loops until stopped, sleeping on its wake event between rounds. It can first suspend
// itself, and can keep working on its own members for a while after its loop ends.
class LoopThread : public QRX::CThread {
public:
    enum class Start { Plain, SuspendSelf };

    // pLingerDone must not be null whenever lingerAfterLoop is positive, because Run stores into
    // it then.
    explicit LoopThread(Start start = Start::Plain, milliseconds lingerAfterLoop = milliseconds(0),
                        std::atomic<bool>* pLingerDone = nullptr)
        : m_Start(start), m_Linger(lingerAfterLoop), m_pLingerDone(pLingerDone)
    {
    }
    // Stops and reaps here because derived members such as m_History are destroyed before the base
    // destructor runs, and the body may still be using them.
    ~LoopThread() override { StopAndReap(); }

    uint64_t Run(void*) override
    {
        // Counts entries into Run, so a second Spawn shows as 2.
        ++m_nStarted;
        // Called from the body's own thread, Suspend parks it until a Resume or a Stop, as the
        // SuspendedItself case relies on.
        if (m_Start == Start::SuspendSelf)
            Suspend();
        while (KeepRunning()) {
            ++m_nRounds;
            // Waiting on its own thread sleeps up to a second, but Stop ends the wait early.
            Wait(1000);
        }
        if (m_Linger.count() > 0) {
            std::this_thread::sleep_for(m_Linger);
            // Only the body touches m_History, so it needs no lock. Using it after the loop lets
            // AddressSanitizer report an object already destroyed.
            m_History.push_back(m_nRounds.load());  // touches the object after the loop
            m_pLingerDone->store(true);
        }
        // Set last, after any work done after the loop.
        m_bLeftLoop = true;
        return 0;
    }

    // Atomic because tests read these from the owning thread while the body updates them.
    std::atomic<int> m_nStarted{0};
    std::atomic<int> m_nRounds{0};
    std::atomic<bool> m_bLeftLoop{false};

private:
    const Start m_Start;
    const milliseconds m_Linger;
    std::atomic<bool>* m_pLingerDone;
    std::vector<int> m_History;
};

// Runs a function object as its body.
class FunctionThread : public QRX::CThread {
public:
    explicit FunctionThread(std::function<void(FunctionThread&)> body) : m_Body(std::move(body)) {}
    // Stops first for the same reason as LoopThread: m_Body must outlive the body that runs it.
    ~FunctionThread() override { StopAndReap(); }
    uint64_t Run(void*) override
    {
        // Passes the object itself, so a body can call Wait, Exit or IsCurrentThread on it, or
        // even delete it.
        m_Body(*this);
        return 0;
    }

private:
    std::function<void(FunctionThread&)> m_Body;
};

TEST(ThreadTest, SpawnIsRefusedWhileActiveAndAllowedAgainAfterTheThreadEnded)
{
    LoopThread thread;
    ASSERT_TRUE(thread.Spawn(nullptr));
    EXPECT_FALSE(thread.Spawn(nullptr));
    ASSERT_TRUE(WaitUntil([&] { return thread.m_nStarted == 1; }));
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_NE(thread.GetID(), 0u);

    // Stop(true) waits for the end, after which IsRunning is false and the id reads 0.
    ASSERT_TRUE(thread.Stop(true));
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.GetID(), 0u);

    // The same object can spawn again once stopped; m_nStarted reaching 2 shows the body ran a
    // second time.
    ASSERT_TRUE(thread.Spawn(nullptr));
    ASSERT_TRUE(WaitUntil([&] { return thread.m_nStarted == 2; }));
    EXPECT_TRUE(thread.Stop(true));
}

TEST(ThreadTest, SuspendedStartWaitsAtTheGateUntilResumed)
{
    LoopThread thread;
    // true starts the thread parked at its gate: IsRunning is already true, but Run is not
    // entered.
    ASSERT_TRUE(thread.Spawn(nullptr, true));
    EXPECT_TRUE(thread.IsSuspended());
    EXPECT_TRUE(thread.IsRunning());
    // The pause gives a thread that ran by mistake time to raise m_nStarted.
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(thread.m_nStarted, 0);

    // Resume returns the count from before the call: 1 here. A second call returns 0 and leaves
    // the count at zero.
    EXPECT_EQ(thread.Resume(), 1u);
    ASSERT_TRUE(WaitUntil([&] { return thread.m_nStarted == 1; }));
    EXPECT_FALSE(thread.IsSuspended());
    EXPECT_EQ(thread.Resume(), 0u);
    EXPECT_TRUE(thread.Stop(true));
}

TEST(ThreadTest, SuspendOnAnotherThreadOnlyCountsAndIsUndoneByResume)
{
    LoopThread thread;
    ASSERT_TRUE(thread.Spawn(nullptr));
    ASSERT_TRUE(WaitUntil([&] { return thread.m_nStarted == 1; }));
    // From another thread Suspend returns the previous count, 0, and only raises the count, while
    // the body keeps looping.
    EXPECT_EQ(thread.Suspend(), 0u);
    EXPECT_TRUE(thread.IsSuspended());
    EXPECT_EQ(thread.Resume(), 1u);
    EXPECT_FALSE(thread.IsSuspended());
    EXPECT_TRUE(thread.Stop(true));
}

struct StopCase {
    const char* pszName;
    bool bStartSuspended;
    LoopThread::Start start;
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const StopCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}


class StopWithWaitTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopWithWaitTest, EndsTheThreadEvenWhenItIsSuspended)
{
    const StopCase& c = GetParam();
    // The three cases reach Stop with the thread running, parked at its start gate, or parked in
    // its own Suspend call.
    LoopThread thread(c.start);
    ASSERT_TRUE(thread.Spawn(nullptr, c.bStartSuspended));
    if (!c.bStartSuspended) {
        ASSERT_TRUE(WaitUntil([&] { return thread.m_nStarted == 1; }));
    }
    if (c.start == LoopThread::Start::SuspendSelf) {
        ASSERT_TRUE(WaitUntil([&] { return thread.IsSuspended(); }));
    }

    EXPECT_TRUE(thread.Stop(true));
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_FALSE(thread.Stop(true)) << "the run flag is already clear";
}

INSTANTIATE_TEST_SUITE_P(Cases, StopWithWaitTest,
                         ::testing::Values(StopCase{"Running", false, LoopThread::Start::Plain},
                                           StopCase{"SuspendedAtStart", true, LoopThread::Start::Plain},
                                           StopCase{"SuspendedItself", false, LoopThread::Start::SuspendSelf}),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST(ThreadTest, StopWithoutWaitingLeavesTheWaitToTheOwner)
{
    LoopThread thread;
    ASSERT_TRUE(thread.Spawn(nullptr));
    ASSERT_TRUE(WaitUntil([&] { return thread.m_nStarted == 1; }));
    (void)thread.Stop(false);  // true only if the thread happened to end already
    EXPECT_FALSE(thread.Stop(false)) << "the run flag is already clear";
    // Wait(-1) has no time limit and returns true once the body has ended.
    EXPECT_TRUE(thread.Wait(-1));
    EXPECT_TRUE(thread.m_bLeftLoop);
    EXPECT_FALSE(thread.IsRunning());
}

TEST(ThreadTest, StopWithoutWaitingIsTrueWhenTheBodyHadAlreadyEnded)
{
    std::atomic<bool> bRan{false};
    FunctionThread thread([&](FunctionThread&) { bRan = true; });
    ASSERT_TRUE(thread.Spawn(nullptr));
    ASSERT_TRUE(WaitUntil([&] { return !thread.IsRunning(); }));
    EXPECT_TRUE(bRan);
    // With the body already over, Stop(false) reports true.
    EXPECT_TRUE(thread.Stop(false));
}

TEST(ThreadTest, WaitOnItselfSleepsItsTimeAndIsCutShortByStop)
{
    std::atomic<bool> bFirstWaitResult{false};
    std::atomic<int64_t> nFirstWaitMs{-1};
    std::atomic<bool> bInLongWait{false};
    std::atomic<bool> bLongWaitResult{true};
    std::atomic<int64_t> nLongWaitMs{-1};
    FunctionThread thread([&](FunctionThread& self) {
        auto start = steady_clock::now();
        bFirstWaitResult = self.Wait(100);
        nFirstWaitMs = ElapsedMs(start);
        start = steady_clock::now();
        // The flag is set just before the call, so the 20 ms pause below makes it likely that Stop
        // lands inside the 60 s wait rather than before it.
        bInLongWait = true;
        bLongWaitResult = self.Wait(60000);
        nLongWaitMs = ElapsedMs(start);
    });
    ASSERT_TRUE(thread.Spawn(nullptr));
    ASSERT_TRUE(WaitUntil([&] { return bInLongWait.load(); }));
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_TRUE(thread.Stop(true));

    EXPECT_TRUE(bFirstWaitResult);
    // 90 rather than 100 leaves room for timer rounding; the 5000 bound only catches a wait that
    // runs far too long.
    EXPECT_GE(nFirstWaitMs, 90);
    EXPECT_LT(nFirstWaitMs, 5000);
    // A wait cut short by Stop returns false, while the first one, which ran its full time,
    // returned true.
    EXPECT_FALSE(bLongWaitResult);
    EXPECT_LT(nLongWaitMs, 30000) << "Stop must cut the wait short";
}

TEST(ThreadTest, WaitFromAnotherThreadGivesUpAfterItsTime)
{
    LoopThread thread;
    ASSERT_TRUE(thread.Spawn(nullptr));
    const auto start = steady_clock::now();
    EXPECT_FALSE(thread.Wait(30)) << "the body keeps looping";
    // 25 of the 30 ms leaves room for timer rounding.
    EXPECT_GE(ElapsedMs(start), 25);
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_TRUE(thread.Stop(true));
}

TEST(ThreadTest, TerminateAsksTheThreadToEndAndKillsNothing)
{
    LoopThread thread;
    ASSERT_TRUE(thread.Spawn(nullptr));
    // Terminate returns false: it only asks the body to end, and the loop then leaves by itself.
    EXPECT_FALSE(thread.Terminate());
    EXPECT_TRUE(thread.Wait(-1));
    EXPECT_FALSE(thread.KeepRunning());
}

TEST(ThreadTest, ExitCalledFromAnotherThreadDoesNothing)
{
    LoopThread thread;
    ASSERT_TRUE(thread.Spawn(nullptr));
    // Called from a thread other than its own, Exit is ignored and the body keeps looping.
    thread.Exit(5);
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_TRUE(thread.Stop(true));
}

TEST(ThreadTest, ExitOnItsOwnThreadEndsIt)
{
    std::atomic<bool> bAfterExit{false};
    FunctionThread thread([&](FunctionThread& self) {
        // Exit ends the body at once: the line after it never runs, and the id is cleared
        // afterwards.
        self.Exit(3);
        bAfterExit = true;
    });
    ASSERT_TRUE(thread.Spawn(nullptr));
    ASSERT_TRUE(WaitUntil([&] { return !thread.IsRunning(); }));
    EXPECT_FALSE(bAfterExit);
    EXPECT_EQ(thread.GetID(), 0u);
}

TEST(ThreadTest, IsCurrentThreadOnlyOnTheThreadItself)
{
    std::atomic<bool> bInside{false};
    FunctionThread thread([&](FunctionThread& self) { bInside = self.IsCurrentThread(); });
    // Before Spawn there is no thread to match.
    EXPECT_FALSE(thread.IsCurrentThread()) << "no thread yet";
    ASSERT_TRUE(thread.Spawn(nullptr));
    ASSERT_TRUE(thread.Wait(-1));
    EXPECT_TRUE(bInside);
    EXPECT_FALSE(thread.IsCurrentThread());
}

TEST(ThreadTest, PriorityLevelsMapBackAndUnknownLevelsMeanNormal)
{
    struct Case {
        int32_t nSet;
        int32_t nExpected;
    };
    // Levels 0 to 4 read back as set; 7 and -1 read back as 2.
    const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {7, 2}, {-1, 2}};
    LoopThread idle;
    LoopThread running;
    ASSERT_TRUE(running.Spawn(nullptr));
    // The same mapping holds for a thread never spawned and for one that is running.
    for (QRX::CThread* pThread : {static_cast<QRX::CThread*>(&idle), static_cast<QRX::CThread*>(&running)}) {
        for (const Case& c : cases) {
            EXPECT_TRUE(pThread->SetPriority(c.nSet));
            EXPECT_EQ(pThread->GetPriority(), c.nExpected) << "level " << c.nSet;
        }
    }
    EXPECT_TRUE(running.Stop(true));
}

// Fault 1: the body still works on the object after its loop when the owner stopped it without
// waiting and destroys it at once. The destructor must wait; AddressSanitizer checks the rest.
TEST(ThreadTest, DestroyingRightAfterStopWithoutWaitingWaitsForTheBody)
{
    std::atomic<bool> bLingerDone{false};
    // 50 ms of work after the loop keeps the body using the object while reset runs, unless the
    // destructor waits.
    auto pThread = std::make_unique<LoopThread>(LoopThread::Start::Plain, milliseconds(50), &bLingerDone);
    ASSERT_TRUE(pThread->Spawn(nullptr));
    ASSERT_TRUE(WaitUntil([&] { return pThread->m_nStarted == 1; }));
    (void)pThread->Stop(false);
    pThread.reset();
    // The flag being set shows the destructor returned only after the body finished.
    EXPECT_TRUE(bLingerDone);
}

TEST(ThreadTest, DestroyingWithoutStopOrSpawnIsSafe)
{
    std::atomic<bool> bLingerDone{false};
    auto pRunning = std::make_unique<LoopThread>(LoopThread::Start::Plain, milliseconds(20), &bLingerDone);
    ASSERT_TRUE(pRunning->Spawn(nullptr));
    ASSERT_TRUE(WaitUntil([&] { return pRunning->m_nStarted == 1; }));
    // Destroyed with neither Stop nor Wait, so the destructor itself must end the loop and outlast
    // the 20 ms linger.
    pRunning.reset();
    EXPECT_TRUE(bLingerDone);

    auto pSuspended = std::make_unique<LoopThread>();
    ASSERT_TRUE(pSuspended->Spawn(nullptr, true));
    // A thread parked at its start gate must also end when destroyed without a Resume.
    pSuspended.reset();

    auto pNeverSpawned = std::make_unique<LoopThread>();
    pNeverSpawned.reset();
}

TEST(ThreadTest, DestroyingOnItsOwnThreadDetachesIt)
{
    std::atomic<bool> bDeleted{false};
    auto* pThread = new FunctionThread([&bDeleted](FunctionThread& self) {
        std::atomic<bool>* pDeleted = &bDeleted;  // the closure goes with the object
        // Deleting the object from the body destroys m_Body and its closure, so only the copied
        // pointer may be used afterwards.
        delete &self;
        pDeleted->store(true);
    });
    ASSERT_TRUE(pThread->Spawn(nullptr));
    // AddressSanitizer reports it if the thread touches the object after the delete.
    EXPECT_TRUE(WaitUntil([&] { return bDeleted.load(); }));
    // Gives the thread time to finish after the store, so any late use of the object happens while
    // the test still runs.
    std::this_thread::sleep_for(milliseconds(20));
}

// Records wide log lines for checking. It is the log sink from construction until its destructor
// detaches it, so it must outlive every thread that may log.
class LogCapture : public QRX::ILogSink {
public:
    LogCapture()
    {
        SetEnabled(true);
        QRXLogSetSink(this);
    }
    ~LogCapture() override { QRXLogSetSink(nullptr); }

    void BroadcastFirst(void*, void*, int32_t) override {}
    void BroadcastSecond(void*, void*) override {}
    bool IsEnabledFor(const char16_t*, uint32_t) override { return true; }
    // Narrow lines are ignored; the Spawn line is captured through the wide overload.
    void Write(const char16_t*, uint32_t, const char*) override {}
    void Write(const char16_t* pCategory, uint32_t nLevel, const char16_t* pText) override
    {
        // Write may run on the spawned thread, so the list is guarded.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Lines.push_back({std::u16string(pCategory), nLevel, QRXWideToUtf8(std::u16string(pText))});
    }

    struct Line {
        std::u16string category;
        uint32_t nLevel;
        std::string text;
    };
    std::vector<Line> Lines()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Returns a copy, so the caller reads the lines without holding the lock.
        return m_Lines;
    }

private:
    std::mutex m_Mutex;
    std::vector<Line> m_Lines;
};

TEST(ThreadTest, SpawnLogsIdentifierHandleAndName)
{
    LogCapture log;
    LoopThread thread;
    EXPECT_TRUE(thread.SetName(QRX::CWideText(u"purger")));
    // Spawned parked so the body never runs, and the only line logged comes from Spawn.
    ASSERT_TRUE(thread.Spawn(nullptr, true));
    const uint32_t nID = thread.GetID();
    EXPECT_TRUE(thread.Stop(true));

    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].category, std::u16string(QRXLogCategoryUtil));
    EXPECT_EQ(lines[0].nLevel, 10000u);
    char szId[16];
    // Prints the id as lower-case hex without padding, so the logged ID is checked against GetID.
    snprintf(szId, sizeof szId, "%x", nID);
    EXPECT_THAT(lines[0].text, ::testing::MatchesRegex("Spawn: ID 0x[0-9a-f]+, Handle 0x[0-9a-f]+, Name 'purger'"));
    EXPECT_THAT(lines[0].text, ::testing::StartsWith(std::string("Spawn: ID 0x") + szId + ","));
}

// ---- The flat interface and its registry --------------------------------------------------------

class FlatThreadTest : public ::testing::Test {
protected:
    // Shutdown after each test ends and deletes every thread the flat interface created, so none
    // carries over into the next test.
    void TearDown() override { CAPIThread::Globals::Shutdown(); }
};

struct LoopContext {
    // The handle the flat calls take; LoopUntilStopped reaches it through pData to poll
    // KeepRunning.
    QRXThread holder;
    std::atomic<int> nEntered{0};
    std::atomic<bool> bLeft{false};
};

uint64_t LoopUntilStopped(void* pData)
{
    auto* pContext = static_cast<LoopContext*>(pData);
    ++pContext->nEntered;
    // Polls every millisecond until Terminate or Shutdown clears the run flag.
    while (QRXThreadKeepRunning(&pContext->holder))
        std::this_thread::sleep_for(milliseconds(1));
    pContext->bLeft = true;
    return 0;
}

uint64_t SetFlag(void* pData)
{
    static_cast<std::atomic<bool>*>(pData)->store(true);
    return 0;
}

TEST_F(FlatThreadTest, NullHoldersGiveTheirNullResults)
{
    QRXThread empty;
    // A null pointer and a holder with no thread give the same results: false, or 2 from
    // GetPriority, and Resume does nothing.
    for (QRXThread* pHolder : {static_cast<QRXThread*>(nullptr), &empty}) {
        EXPECT_FALSE(QRXThreadIsRunning(pHolder));
        EXPECT_FALSE(QRXThreadTerminate(pHolder));
        EXPECT_FALSE(QRXThreadSetName(pHolder, "name"));
        EXPECT_FALSE(QRXThreadSetPriority(pHolder, 1));
        EXPECT_EQ(QRXThreadGetPriority(pHolder), 2);
        EXPECT_FALSE(QRXThreadIsSuspended(pHolder));
        EXPECT_FALSE(QRXThreadKeepRunning(pHolder));
        QRXThreadResume(pHolder);
    }
    EXPECT_FALSE(QRXThreadSpawn(nullptr, &SetFlag, nullptr, 0));
}

TEST_F(FlatThreadTest, SuspendedSpawnRunsAfterResumeAndRetiresAfterTerminate)
{
    LoopContext context;
    // The last argument 1 starts the thread parked at its gate.
    ASSERT_TRUE(QRXThreadSpawn(&context.holder, &LoopUntilStopped, &context, 1));
    ASSERT_NE(context.holder.pThread, nullptr);
    EXPECT_TRUE(QRXThreadIsSuspended(&context.holder));
    EXPECT_FALSE(QRXThreadIsRunning(&context.holder)) << "not live before its function starts";
    EXPECT_TRUE(QRXThreadSetName(&context.holder, "streamer"));
    // SetPriority accepts 7, but the level reads back as 2, the same mapping the class test shows.
    EXPECT_TRUE(QRXThreadSetPriority(&context.holder, 7));
    EXPECT_EQ(QRXThreadGetPriority(&context.holder), 2);
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(context.nEntered, 0);

    QRXThreadResume(&context.holder);
    ASSERT_TRUE(WaitUntil([&] { return context.nEntered == 1; }));
    EXPECT_FALSE(QRXThreadIsSuspended(&context.holder));
    EXPECT_TRUE(QRXThreadIsRunning(&context.holder));
    EXPECT_TRUE(QRXThreadKeepRunning(&context.holder));

    // Terminate only asks: it returns false, and the loop then ends by itself.
    EXPECT_FALSE(QRXThreadTerminate(&context.holder));
    ASSERT_TRUE(WaitUntil([&] { return !QRXThreadIsRunning(&context.holder); }));
    EXPECT_TRUE(context.bLeft);
}

TEST_F(FlatThreadTest, ARetiredAndDeletedThreadIsNeverFollowed)
{
    std::atomic<bool> bFirstRan{false};
    QRXThread first;
    ASSERT_TRUE(QRXThreadSpawn(&first, &SetFlag, &bFirstRan, 0));
    ASSERT_TRUE(WaitUntil([&] { return bFirstRan.load(); }));
    ASSERT_TRUE(WaitUntil([&] { return !QRXThreadIsRunning(&first); }));

    // The next thread to start deletes the retired ones.
    std::atomic<bool> bSecondRan{false};
    QRXThread second;
    ASSERT_TRUE(QRXThreadSpawn(&second, &SetFlag, &bSecondRan, 0));
    ASSERT_TRUE(WaitUntil([&] { return bSecondRan.load(); }));

    // The first object is gone: AddressSanitizer would catch any use of the stale pointer.
    EXPECT_FALSE(QRXThreadIsRunning(&first));
    EXPECT_FALSE(QRXThreadSetName(&first, "late"));
    EXPECT_FALSE(QRXThreadKeepRunning(&first));
    EXPECT_EQ(QRXThreadGetPriority(&first), 2);
}

struct ExitContext {
    std::atomic<bool> bReached{false};
    std::atomic<bool> bUnwound{false};
    std::atomic<bool> bAfterExit{false};
};

struct SetOnDestruction {
    std::atomic<bool>& flag;
    ~SetOnDestruction() { flag = true; }
};

extern "C" uint64_t ExitHalfway(void* pData)
{
    auto* pContext = static_cast<ExitContext*>(pData);
    // Its destructor runs only if QRXThreadExit unwinds the stack, which the test waits for.
    SetOnDestruction unwound{pContext->bUnwound};
    pContext->bReached = true;
    // Ends the thread here, so the store after it must not happen.
    QRXThreadExit(3);
    pContext->bAfterExit = true;
    return 0;
}

TEST_F(FlatThreadTest, ThreadExitFromAFunctionEndsAndRetiresTheThread)
{
    ExitContext context;
    QRXThread holder;
    ASSERT_TRUE(QRXThreadSpawn(&holder, &ExitHalfway, &context, 0));
    ASSERT_TRUE(WaitUntil([&] { return context.bUnwound.load(); }));
    ASSERT_TRUE(WaitUntil([&] { return !QRXThreadIsRunning(&holder); }));
    EXPECT_TRUE(context.bReached);
    EXPECT_FALSE(context.bAfterExit);
}

struct SuspendContext {
    std::atomic<bool> bSuspending{false};
    std::atomic<uint32_t> nPreviousCount{99};
    std::atomic<bool> bResumed{false};
};

uint64_t SuspendItself(void* pData)
{
    auto* pContext = static_cast<SuspendContext*>(pData);
    pContext->bSuspending = true;
    // Parks until Resume and returns the suspend count from before the call, 0.
    pContext->nPreviousCount = QRXThreadSuspendSelf();
    pContext->bResumed = true;
    return 0;
}

TEST_F(FlatThreadTest, SuspendSelfWaitsForResume)
{
    SuspendContext context;
    QRXThread holder;
    ASSERT_TRUE(QRXThreadSpawn(&holder, &SuspendItself, &context, 0));
    // Waits for both the flag and the suspended state, so the Resume below cannot arrive before
    // the suspension it is meant to lift.
    ASSERT_TRUE(WaitUntil([&] { return context.bSuspending && QRXThreadIsSuspended(&holder); }));
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_FALSE(context.bResumed);

    QRXThreadResume(&holder);
    ASSERT_TRUE(WaitUntil([&] { return context.bResumed.load(); }));
    EXPECT_EQ(context.nPreviousCount, 0u);
}

TEST_F(FlatThreadTest, SuspendSelfAndExitOutsideAnApiThreadReturnAtOnce)
{
    // The test thread was not made by QRXThreadSpawn, so SuspendSelf returns 0 without parking and
    // Exit returns without ending it.
    EXPECT_EQ(QRXThreadSuspendSelf(), 0u);
    QRXThreadExit(1);
    SUCCEED();
}

TEST_F(FlatThreadTest, ShutdownEndsAndDeletesEveryThread)
{
    LoopContext running;
    ASSERT_TRUE(QRXThreadSpawn(&running.holder, &LoopUntilStopped, &running, 0));
    ASSERT_TRUE(WaitUntil([&] { return running.nEntered == 1; }));
    LoopContext parked;
    // Parked at its start gate and never resumed.
    ASSERT_TRUE(QRXThreadSpawn(&parked.holder, &LoopUntilStopped, &parked, 1));

    // Shutdown returns only after the running loop has left, which the next check relies on.
    CAPIThread::Globals::Shutdown();
    EXPECT_TRUE(running.bLeft);
    EXPECT_EQ(parked.nEntered, 0) << "a thread stopped before it was resumed runs nothing";
    EXPECT_FALSE(QRXThreadIsRunning(&running.holder));
    EXPECT_FALSE(QRXThreadKeepRunning(&parked.holder));
}

}  // namespace
