/*
 * Checks that CLockedPtr locks the mutex passed to Reset, keeps the pointer beside it, and unlocks
 * on Release, on a later Reset and on destruction. Whether the mutex is held is always asked by
 * TryLock from a fresh thread. The last test holds a CMultiLock's writer mutex and expects another
 * thread's TryLock to fail until Release.
 */
#include <gtest/gtest.h>

#include <thread>

#include "runtime/multi_lock.h"
#include "runtime/mutex.h"
#include "scaling/min_max_transform.h"

namespace {

using QRX::CMutex;
using QRX::SDK::CLockedPtr;

// The mutex is recursive, so only another thread can tell whether it is held.
bool FreeForAnotherThread(CMutex& mutex)
{
    // Read only after join, which orders it after the other thread's write.
    bool bLocked = false;
    std::thread other([&] {
        bLocked = mutex.TryLock();
        // Unlock at once so the probe leaves the mutex as it found it.
        if (bLocked)
            mutex.Unlock();
    });
    other.join();
    return bLocked;
}

TEST(LockedPtr, ResetLocksAndKeepsThePointer)
{
    CMutex mutex;
    int nGuarded = 0;
    CLockedPtr holder;
    EXPECT_EQ(holder.GetPointer(), nullptr);
    EXPECT_EQ(holder.GetLock(), nullptr);

    holder.Reset(&mutex, &nGuarded);
    EXPECT_EQ(holder.GetPointer(), &nGuarded);
    EXPECT_EQ(holder.GetLock(), &mutex);
    EXPECT_FALSE(FreeForAnotherThread(mutex));

    holder.Release();
    EXPECT_EQ(holder.GetPointer(), nullptr);
    EXPECT_EQ(holder.GetLock(), nullptr);
    EXPECT_TRUE(FreeForAnotherThread(mutex));
}

TEST(LockedPtr, ResetWithTheHeldMutexLeavesOneLock)
{
    CMutex mutex;
    int nFirst = 0, nSecond = 0;
    CLockedPtr holder;
    holder.Reset(&mutex, &nFirst);
    // Reset with the mutex already held must not add a second lock, since a single Release below
    // must free it.
    holder.Reset(&mutex, &nSecond);
    EXPECT_EQ(holder.GetPointer(), &nSecond);
    EXPECT_FALSE(FreeForAnotherThread(mutex));
    holder.Release();
    EXPECT_TRUE(FreeForAnotherThread(mutex));
}

TEST(LockedPtr, ResetWithoutALockKeepsThePointerUnguardedAndFreesTheOldLock)
{
    CMutex mutex;
    int nFirst = 0, nSecond = 0;
    CLockedPtr holder;
    holder.Reset(&mutex, &nFirst);
    holder.Reset(nullptr, &nSecond);
    EXPECT_EQ(holder.GetPointer(), &nSecond);
    EXPECT_EQ(holder.GetLock(), nullptr);
    EXPECT_TRUE(FreeForAnotherThread(mutex));
}

TEST(LockedPtr, ReleaseOfAnEmptyHolderAndTheDestructor)
{
    CMutex mutex;
    int nGuarded = 0;
    {
        CLockedPtr holder;
        holder.Release();
        EXPECT_EQ(holder.GetPointer(), nullptr);
        holder.Reset(&mutex, &nGuarded);
        EXPECT_FALSE(FreeForAnotherThread(mutex));
    }
    EXPECT_TRUE(FreeForAnotherThread(mutex));
}

TEST(LockedPtr, AHeldWriterMutexKeepsOtherWritersOut)
{
    QRX::CMultiLock lock;
    int nList = 0;
    CLockedPtr holder;
    holder.Reset(&lock.GetWriterMutex(), &nList);

    bool bOtherWrote = true;
    std::thread writer([&] {
        bOtherWrote = lock.TryLock();
        if (bOtherWrote)
            lock.Unlock();
    });
    writer.join();
    EXPECT_FALSE(bOtherWrote);

    // The holding thread itself may still read: the mutex is recursive.
    lock.LockShared();
    lock.UnlockShared();

    holder.Release();
    std::thread laterWriter([&] {
        bOtherWrote = lock.TryLock();
        if (bOtherWrote)
            lock.Unlock();
    });
    laterWriter.join();
    EXPECT_TRUE(bOtherWrote);
}

}  // namespace
