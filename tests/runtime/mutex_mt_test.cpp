/*
 * Checks the recursive CMutex, its scoped holder CMutexLock and the flat QRXMutex holder
 * functions. Ownership is probed from a separate thread through TryLockFromOtherThread, since the
 * owning thread would get the lock again on its own.
 */
#include "runtime/mutex.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Gives the lock back if the probe took it, so probing leaves the mutex as it found it. The join
// makes `locked` safe to read afterwards.
bool TryLockFromOtherThread(QRX::CMutex& mutex)
{
    bool locked = false;
    std::thread([&] {
        locked = mutex.TryLock();
        if (locked)
            mutex.Unlock();
    }).join();
    return locked;
}

TEST(Mutex, RecursiveHoldIsReleasedOnlyByTheLastUnlock)
{
    QRX::CMutex mutex;
    mutex.Lock();
    mutex.Lock();
    // After two Locks, one Unlock still leaves the mutex held, so the other thread's try fails.
    mutex.Unlock();
    EXPECT_FALSE(TryLockFromOtherThread(mutex));
    mutex.Unlock();
    EXPECT_TRUE(TryLockFromOtherThread(mutex));
}

TEST(Mutex, ScopedLockReleasesOnExitAndAcceptsNull)
{
    QRX::CMutex mutex;
    {
        QRX::CMutexLock hold(mutex);
        EXPECT_FALSE(TryLockFromOtherThread(mutex));
        QRX::CMutexLock none(nullptr);
    }
    EXPECT_TRUE(TryLockFromOtherThread(mutex));
}

TEST(Mutex, FlatHolderFunctionsIgnoreNullAndEmptyHolders)
{
    // A default-built holder has no mutex. Every flat call must tolerate both it and a null
    // holder, and a try on either fails.
    QRXMutex empty;
    QRXMutexBegin(nullptr);
    QRXMutexEnd(nullptr);
    QRXMutexBegin(&empty);
    QRXMutexEnd(&empty);
    EXPECT_FALSE(QRXMutexTryBegin(nullptr));
    EXPECT_FALSE(QRXMutexTryBegin(&empty));
    QRXMutexCreate(nullptr);
    QRXMutexDestroy(nullptr);

    QRXMutex holder;
    QRXMutexCreate(&holder);
    ASSERT_NE(holder.pMutex, nullptr);
    // A try from the owning thread succeeds and must be matched by QRXMutexEnd before Destroy.
    EXPECT_TRUE(QRXMutexTryBegin(&holder));
    EXPECT_FALSE(TryLockFromOtherThread(*holder.pMutex));
    QRXMutexEnd(&holder);
    QRXMutexDestroy(&holder);
    EXPECT_EQ(holder.pMutex, nullptr);
    QRXMutexDestroy(&holder);  // a second destroy finds the holder empty
}

}  // namespace
