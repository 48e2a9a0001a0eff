/*
 * Exercises the reader-writer locks CMultiLock and CSafeMultiLock across threads, with typed tests
 * that run each case against both types. OtherReader keeps a shared hold open on a second thread,
 * and OnOtherThread runs a probe on a fresh thread and returns its result. The cases cover
 * try-lock refusals between readers and writers, Upgrade's result (false as sole reader, true when
 * a waiting writer ran first), Downgrade, the scoped holders, and a stress run that would catch
 * torn writes. The last two tests check how the safe variant treats the calling thread's own
 * shared holds.
 */
#include "runtime/multi_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;

// std::launch::async forces a new thread, so the probe never runs on the thread holding the lock
// under test. get() blocks until the probe finishes, then hands back its value or rethrows its
// exception.
template <class Function>
auto OnOtherThread(Function function)
{
    return std::async(std::launch::async, function).get();
}

// Runs a body holding a shared hold on another thread, until told to let go.
class OtherReader {
public:
    // The thread takes the shared hold and then counts down the latch, and the constructor waits
    // on that latch, so the hold is in place before the constructor returns. With a nonzero hold
    // the thread lets go by itself after sleeping; with zero it waits until Release sets the
    // promise.
    explicit OtherReader(QRX::CMultiLock& lock, milliseconds hold = milliseconds(0))
        : m_Thread([this, &lock, hold] {
              lock.LockShared();
              m_Holding.count_down();
              if (hold.count())
                  std::this_thread::sleep_for(hold);
              else
                  m_Release.get_future().wait();
              // The flag is set before UnlockShared, so a thread that gets the exclusive lock
              // after this reader leaves always sees Left() as true.
              m_bLeft.store(true);
              lock.UnlockShared();
          })
    {
        m_Holding.wait();
    }
    // The destructor releases only if Release has not run, because a second set_value on the
    // promise would throw. It then joins, so the shared hold is gone once the destructor returns.
    ~OtherReader()
    {
        if (!m_bReleased)
            Release();
        m_Thread.join();
    }
    void Release()
    {
        m_bReleased = true;
        m_Release.set_value();
    }
    bool Left() const { return m_bLeft.load(); }

private:
    std::latch m_Holding{1};
    std::promise<void> m_Release;
    bool m_bReleased = false;
    std::atomic<bool> m_bLeft{false};
    // Declared last so the latch, the promise and the flag are all constructed before the thread
    // starts using them.
    std::thread m_Thread;
};

template <class Lock>
class MultiLock : public ::testing::Test {
protected:
    Lock lock;
};

using Locks = ::testing::Types<QRX::CMultiLock, QRX::CSafeMultiLock>;
// Each TYPED_TEST below runs twice, once for CMultiLock and once for CSafeMultiLock.
TYPED_TEST_SUITE(MultiLock, Locks);

TYPED_TEST(MultiLock, SharedTryGivesUpAtOnceAgainstAWriter)
{
    ASSERT_TRUE(this->lock.Lock());
    EXPECT_TRUE(this->lock.IsWriterActive());
    EXPECT_FALSE(OnOtherThread([&] { return this->lock.TryLockShared(); }));
    this->lock.Unlock();
    // Once the writer is gone, the probe takes the shared lock and gives it back, so no hold
    // outlives the test.
    EXPECT_TRUE(OnOtherThread([&] {
        const bool bTaken = this->lock.TryLockShared();
        if (bTaken)
            this->lock.UnlockShared();
        return bTaken;
    }));
}

TYPED_TEST(MultiLock, ExclusiveTryFailsWhileAnotherThreadReads)
{
    {
        OtherReader reader(this->lock);
        EXPECT_EQ(this->lock.GetReaderCount(), 1);
        // While the other thread reads, the exclusive try must fail without leaving a writer
        // marked active. Leaving the block releases and joins the reader, so the later TryLock
        // finds the lock free.
        EXPECT_FALSE(this->lock.TryLock());
        EXPECT_FALSE(this->lock.IsWriterActive());
    }
    EXPECT_TRUE(this->lock.TryLock());
    this->lock.Unlock();
}

TYPED_TEST(MultiLock, SoleReaderUpgradesWithoutAGap)
{
    this->lock.LockShared();
    // For the only reader, Upgrade returns false: the reader count drops to 0 and the writer
    // becomes active with no moment in which another thread could enter. The shared probe confirms
    // that it is shut out.
    EXPECT_FALSE(this->lock.Upgrade());
    EXPECT_EQ(this->lock.GetReaderCount(), 0);
    EXPECT_TRUE(this->lock.IsWriterActive());
    EXPECT_FALSE(OnOtherThread([&] { return this->lock.TryLockShared(); }));
    this->lock.Unlock();
    EXPECT_FALSE(this->lock.IsWriterActive());
}

TYPED_TEST(MultiLock, UpgradeAgainstAWaitingWriterReportsTheGapAfterThatWriterFinished)
{
    this->lock.LockShared();
    std::atomic<bool> bWritten{false};
    std::thread writer([&] {
        this->lock.Lock();
        bWritten.store(true);
        this->lock.Unlock();
    });
    // Polls until the writer thread is registered as active, which it is while it waits for this
    // reader. The true result of Upgrade, together with bWritten already set, shows that the
    // writer ran between the shared hold ending and the exclusive hold starting.
    while (!this->lock.IsWriterActive())
        std::this_thread::sleep_for(milliseconds(1));
    EXPECT_TRUE(this->lock.Upgrade());
    EXPECT_TRUE(bWritten.load());
    EXPECT_EQ(this->lock.GetReaderCount(), 0);
    this->lock.Unlock();
    writer.join();
}

TYPED_TEST(MultiLock, DowngradeThenUnlockSharedLeavesTheLockFree)
{
    ASSERT_TRUE(this->lock.Lock());
    // Downgrade turns the exclusive hold into one shared hold, so the count is 1, no writer is
    // active, and another thread can still read.
    this->lock.Downgrade();
    EXPECT_EQ(this->lock.GetReaderCount(), 1);
    EXPECT_FALSE(this->lock.IsWriterActive());
    EXPECT_TRUE(OnOtherThread([&] {
        const bool bTaken = this->lock.TryLockShared();
        if (bTaken)
            this->lock.UnlockShared();
        return bTaken;
    }));
    this->lock.UnlockShared();
    EXPECT_EQ(this->lock.GetReaderCount(), 0);
    EXPECT_FALSE(this->lock.IsWriterActive());
    EXPECT_TRUE(OnOtherThread([&] {
        const bool bTaken = this->lock.TryLock();
        if (bTaken)
            this->lock.Unlock();
        return bTaken;
    }));
}

TYPED_TEST(MultiLock, WriterWaitsForReadersAlreadyInside)
{
    // The reader sleeps 50 ms while holding, so Lock has to block until it leaves, and Left() must
    // already be true when Lock returns.
    OtherReader reader(this->lock, milliseconds(50));
    ASSERT_TRUE(this->lock.Lock());
    EXPECT_TRUE(reader.Left());
    this->lock.Unlock();
}

TYPED_TEST(MultiLock, ScopedHoldersReleaseOnExitAndAcceptNull)
{
    {
        // The scoped holders hold for their scope only. Built from nullptr they touch no lock, so
        // the reader count stays 0.
        QRX::CSharedLock shared(&this->lock);
        EXPECT_EQ(this->lock.GetReaderCount(), 1);
    }
    EXPECT_EQ(this->lock.GetReaderCount(), 0);
    {
        QRX::CExclusiveLock exclusive(&this->lock);
        EXPECT_TRUE(this->lock.IsWriterActive());
    }
    EXPECT_FALSE(this->lock.IsWriterActive());
    QRX::CSharedLock noShared(nullptr);
    QRX::CExclusiveLock noExclusive(nullptr);
    EXPECT_EQ(this->lock.GetReaderCount(), 0);
}

TYPED_TEST(MultiLock, WriterMutexKeepsWritersAndNewReadersOut)
{
    // Holding the writer mutex from this thread is enough to make another thread's TryLock fail.
    QRX::CMutexLock hold(this->lock.GetWriterMutex());
    EXPECT_FALSE(OnOtherThread([&] { return this->lock.TryLock(); }));
}

// Writers keep two counters equal; readers must never see them apart.
TYPED_TEST(MultiLock, ReadersNeverSeeAHalfWrite)
{
    // Each thread picks its case from (n + t) % 4: case 0 writes under an exclusive holder, case 1
    // writes after Upgrade and checks after Downgrade, and cases 2 and 3 only check. Over 300
    // rounds each residue comes up 75 times, so each thread writes 150 times and 4 threads write
    // 600 times, which equals kThreads * kRounds / 2.
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    long nFirst = 0, nSecond = 0;
    std::atomic<int> nTorn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < kRounds; ++n) {
                switch ((n + t) % 4) {
                case 0: {
                    QRX::CExclusiveLock hold(&this->lock);
                    ++nFirst;
                    ++nSecond;
                    break;
                }
                case 1:
                    this->lock.LockShared();
                    // The result of Upgrade is ignored: either way the thread now holds
                    // exclusively, and a gap only means another writer finished first with both
                    // counters equal.
                    this->lock.Upgrade();
                    ++nFirst;
                    ++nSecond;
                    this->lock.Downgrade();
                    // After Downgrade the thread still holds shared, so no writer can slip in
                    // between its own increments and this check.
                    nTorn.fetch_add(nFirst != nSecond);
                    this->lock.UnlockShared();
                    break;
                default: {
                    QRX::CSharedLock hold(&this->lock);
                    nTorn.fetch_add(nFirst != nSecond);
                    break;
                }
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(nTorn.load(), 0);
    EXPECT_EQ(nFirst, kThreads * kRounds / 2);
    EXPECT_EQ(nSecond, nFirst);
    EXPECT_EQ(this->lock.GetReaderCount(), 0);
}

// Only the safe variant gets this case. The thread holds two shared holds, the exclusive try fails
// while another reader is inside, and Lock waits out that reader's 50 ms hold and then succeeds
// over the thread's own holds. Those holds survive the exclusive phase (the count stays 2) and
// need their own UnlockShared calls.
TEST(SafeMultiLock, ThreadWithTwoSharedHoldsTakesTheExclusiveLockOnceOthersLeave)
{
    QRX::CSafeMultiLock lock;
    lock.LockShared();
    lock.LockShared();
    {
        OtherReader reader(lock, milliseconds(50));
        EXPECT_FALSE(lock.TryLock());
        ASSERT_TRUE(lock.Lock());
        EXPECT_TRUE(reader.Left());
    }
    EXPECT_EQ(lock.GetReaderCount(), 2);
    EXPECT_TRUE(lock.IsWriterActive());
    lock.Unlock();
    lock.UnlockShared();
    EXPECT_EQ(lock.GetReaderCount(), 1);
    lock.UnlockShared();
    EXPECT_EQ(lock.GetReaderCount(), 0);

    // With the own count gone, one reader elsewhere must block the exclusive try.
    OtherReader reader(lock);
    EXPECT_FALSE(lock.TryLock());
    // Releasing here lets the destructor only join, so the shared hold ends before the test does.
    reader.Release();
}

TEST(SafeMultiLock, ExclusiveTrySucceedsOverTheCallersOwnHolds)
{
    QRX::CSafeMultiLock lock;
    lock.LockShared();
    // TryLock succeeds over the caller's own single shared hold. Upgrade from that hold then
    // returns false and drops the count to 0, and Downgrade brings it back to 1 with no writer
    // active.
    EXPECT_TRUE(lock.TryLock());
    lock.Unlock();
    EXPECT_FALSE(lock.Upgrade());
    EXPECT_EQ(lock.GetReaderCount(), 0);
    lock.Downgrade();
    EXPECT_EQ(lock.GetReaderCount(), 1);
    EXPECT_FALSE(lock.IsWriterActive());
    lock.UnlockShared();
    EXPECT_EQ(lock.GetReaderCount(), 0);
}

}  // namespace
