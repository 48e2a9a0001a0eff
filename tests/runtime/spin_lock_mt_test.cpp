/*
 * Checks the spin locks through the state they expose: the read-write word holds 1 while a writer
 * is inside and gains 2 per reader, and a set writer-waiting flag turns shared tries away. Upgrade
 * returns true only when the caller had to wait for other readers to leave. The threaded cases use
 * latches so both readers hold the lock before an upgrade starts. Copies of every lock type start
 * unlocked, while assignment leaves the target's own hold in place. A last run mixes writers,
 * upgrading readers and plain readers over shared counters.
 */
#include "runtime/spin_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

namespace {

using QRX::SDK::CSpinLock;
using QRX::SDK::CSpinLockImpl;
using QRX::SDK::CSpinRWLock;
using QRX::SDK::CSpinRWLockImpl;

TEST(SpinRWLockImpl, ExclusiveHoldShutsOutEveryone)
{
    CSpinRWLockImpl lock;
    lock.LockExclusive();
    // An exclusive hold sets the word to exactly 1, so both try calls below must fail at once
    // instead of spinning.
    EXPECT_EQ(lock.m_nState.load(), 1u);
    EXPECT_FALSE(lock.TryLockExclusive());
    EXPECT_FALSE(lock.TryLockShared());  // a writer inside: the state is odd
    lock.Unlock();
    EXPECT_EQ(lock.m_nState.load(), 0u);
}

TEST(SpinRWLockImpl, ReadersShareAndCountInTwos)
{
    CSpinRWLockImpl lock;
    lock.LockShared();
    EXPECT_TRUE(lock.TryLockShared());
    // Two readers give 4: each shared hold adds 2, which keeps bit 0 free to mark a writer.
    EXPECT_EQ(lock.m_nState.load(), 4u);
    // Any reader makes the word nonzero, so an exclusive try fails even with no writer around.
    EXPECT_FALSE(lock.TryLockExclusive());
    lock.Unlock();
    lock.Unlock();
    EXPECT_EQ(lock.m_nState.load(), 0u);
}

TEST(SpinRWLockImpl, WaitingWriterTurnsSharedTriesAway)
{
    CSpinRWLockImpl lock;
    // With the flag set and the state still 0, a shared try fails, so new readers cannot slip in
    // ahead of a waiting writer.
    lock.m_nWriterWaiting.store(1);
    EXPECT_FALSE(lock.TryLockShared());
    lock.m_nWriterWaiting.store(0);
    EXPECT_TRUE(lock.TryLockShared());
    lock.Unlock();
}

TEST(SpinRWLockImpl, SoleReaderUpgradesInPlaceAndDowngradesToOneReader)
{
    CSpinRWLockImpl lock;
    lock.LockShared();
    // A lone reader upgrades without waiting and gets false; its 2 becomes a writer's 1 in place.
    EXPECT_FALSE(lock.Upgrade());
    EXPECT_EQ(lock.m_nState.load(), 1u);
    lock.Downgrade();
    // Downgrade turns the writer's 1 into one reader's 2, so a single Unlock ends the hold.
    EXPECT_EQ(lock.m_nState.load(), 2u);
    lock.Unlock();
    EXPECT_EQ(lock.m_nState.load(), 0u);
}

TEST(SpinRWLock, UpgradeWithASecondReaderWaitsForItAndReportsTheGap)
{
    CSpinRWLock lock;
    std::atomic<bool> otherLeft{false};
    std::latch bothReading(2);
    // The other thread keeps its shared hold for 50 ms after both have arrived, so the upgrade on
    // this thread has to wait for it.
    std::thread other([&] {
        lock.LockShared();
        bothReading.arrive_and_wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        otherLeft.store(true);
        lock.Unlock();
    });
    lock.LockShared();
    bothReading.arrive_and_wait();
    // True reports that another reader was inside when the upgrade began; otherLeft shows it
    // returned only after that reader unlocked.
    EXPECT_TRUE(lock.Upgrade());
    EXPECT_TRUE(otherLeft.load());
    // The upgrade gave this thread the exclusive side, so its own shared try is refused.
    EXPECT_FALSE(lock.TryLockShared());
    lock.Unlock();
    other.join();
    EXPECT_TRUE(lock.TryLockExclusive());
    lock.Unlock();
}

TEST(SpinRWLock, SharedTryFailsWhileAWriterHoldsTheLock)
{
    CSpinRWLock lock;
    lock.Lock(true);
    bool bShared = true;
    // bShared starts true, so the false checked below can only come from TryLock(false) meeting
    // the exclusive hold taken by Lock(true).
    std::thread([&] { bShared = lock.TryLock(false); }).join();
    EXPECT_FALSE(bShared);
    lock.Unlock();
    std::thread([&] {
        bShared = lock.TryLockShared();
        if (bShared)
            lock.Unlock();
    }).join();
    EXPECT_TRUE(bShared);
}

TEST(SpinRWLock, CopyIsAFreshLockAndAssignmentKeepsTheTargetsState)
{
    CSpinRWLock held;
    held.LockExclusive();
    // Copying a held lock gives an unlocked one, so the copy can be taken exclusively at once.
    CSpinRWLock copy(held);
    EXPECT_TRUE(copy.TryLockExclusive());
    copy.Unlock();

    CSpinRWLock target;
    target.LockShared();
    // Assigning a fresh lock does not clear the target's reader, which still needs its own Unlock.
    target = CSpinRWLock();
    EXPECT_FALSE(target.TryLockExclusive());  // still one reader
    target.Unlock();
    held.Unlock();
}

TEST(SpinLock, CopyIsAFreshLockAndAssignmentKeepsTheTargetsState)
{
    CSpinLock held;
    held.Lock();
    EXPECT_FALSE(held.TryLock());
    CSpinLock copy(held);
    EXPECT_TRUE(copy.TryLock());
    copy.Unlock();
    CSpinLock other;
    // Assigning from an unlocked lock leaves held locked until its holder unlocks it.
    held = other;
    EXPECT_FALSE(held.TryLock());
    held.Unlock();
    EXPECT_TRUE(held.TryLock());
    held.Unlock();
}

TEST(SpinLockWords, CopyIsAFreshWordAndAssignmentKeepsTheTargetsState)
{
    CSpinRWLockImpl rw;
    rw.LockExclusive();
    CSpinRWLockImpl rwCopy(rw);
    // The copy's word starts at 0 whatever the source holds.
    EXPECT_EQ(rwCopy.m_nState.load(), 0u);
    rw = rwCopy;
    // Assigning that 0 word back leaves rw at 1, still exclusively held.
    EXPECT_EQ(rw.m_nState.load(), 1u);
    rw.Unlock();

    CSpinLockImpl spin;
    spin.Lock();
    CSpinLockImpl spinCopy(spin);
    EXPECT_TRUE(spinCopy.TryLock());
    spin = CSpinLockImpl();
    EXPECT_FALSE(spin.TryLock());
    spin.Unlock();
}

TEST(SpinLocks, ScopedHoldersReleaseOnExitAndAcceptNull)
{
    CSpinLock spin;
    CSpinRWLock rw;
    CSpinLockImpl spinWord;
    CSpinRWLockImpl rwWord;
    {
        // Each holder locks on construction and unlocks when it is destroyed; with false, the
        // read-write holder takes the shared side.
        CSpinLock::CScopedLock a(&spin);
        CSpinRWLock::CScopedLock b(&rw, false);
        CSpinLockImpl::CScopedLock c(&spinWord);
        CSpinRWLockImpl::CScopedLock d(&rwWord);
        EXPECT_FALSE(spin.TryLock());
        // The rw holder is shared: a second reader gets in, but a writer does not.
        EXPECT_TRUE(rw.TryLockShared());
        rw.Unlock();
        EXPECT_FALSE(rw.TryLockExclusive());
        EXPECT_FALSE(spinWord.TryLock());
        // The CSpinRWLockImpl holder takes no mode and holds exclusively, so the word is 1.
        EXPECT_EQ(rwWord.m_nState.load(), 1u);
        // Holders made from nullptr lock nothing and release nothing.
        CSpinLock::CScopedLock none1(nullptr);
        CSpinRWLock::CScopedLock none2(nullptr, true);
        CSpinLockImpl::CScopedLock none3(nullptr);
        CSpinRWLockImpl::CScopedLock none4(nullptr);
    }
    // All four holders released at the closing brace.
    EXPECT_TRUE(spin.TryLock());
    EXPECT_TRUE(rw.TryLockExclusive());
    EXPECT_TRUE(spinWord.TryLock());
    EXPECT_EQ(rwWord.m_nState.load(), 0u);
}

// Writers bump two counters that readers must always see equal; the byte lock guards a third.
TEST(SpinLocks, KeepWritersApartFromReadersAndFromEachOther)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 4000;
    CSpinRWLock rw;
    CSpinLock spin;
    long nFirst = 0, nSecond = 0, nSpinCount = 0;
    std::atomic<int> nTorn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < kRounds; ++n) {
                // Rounds rotate through writer, upgrading reader and two plain readers, offset by
                // t so threads play different roles in the same round.
                if ((n + t) % 4 == 0) {
                    rw.LockExclusive();
                    ++nFirst;
                    ++nSecond;
                    rw.Unlock();
                } else if ((n + t) % 4 == 1) {
                    rw.LockShared();
                    // Whether or not the upgrade had to wait, the lock is exclusive afterwards, so
                    // the increments below are protected.
                    if (rw.Upgrade()) {
                        // Others may have written in between: nothing read before counts.
                    }
                    ++nFirst;
                    ++nSecond;
                    // After downgrading, the thread still holds the lock shared, so no writer can
                    // change the pair before it is compared.
                    rw.Downgrade();
                    if (nFirst != nSecond)
                        nTorn.fetch_add(1);
                    rw.Unlock();
                } else {
                    rw.LockShared();
                    if (nFirst != nSecond)
                        nTorn.fetch_add(1);
                    rw.Unlock();
                }
                spin.Lock();
                ++nSpinCount;
                spin.Unlock();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(nTorn.load(), 0);
    // Each thread writes in the rounds where (n + t) % 4 is 0 or 1, 2000 of its 4000, one
    // increment each: 4 × 2000 = 8000 = 4 × 4000 / 2.
    EXPECT_EQ(nFirst, kThreads * kRounds / 2);
    EXPECT_EQ(nSecond, nFirst);
    // Every round of every thread took the byte lock once.
    EXPECT_EQ(nSpinCount, kThreads * kRounds);
}

}  // namespace
