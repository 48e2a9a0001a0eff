#include "runtime/thread_exit_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "runtime/thread_error.h"

namespace {

struct Counted {
    int nValue = 0;
};

std::atomic<int> g_nDestroyed{0};

void DestroyCounted(Counted* pObject) noexcept
{
    ++g_nDestroyed;
    delete pObject;
}

using Slot = QRX::detail::CThreadExitSlot<Counted, &DestroyCounted>;

Counted* MakeCounted()
{
    return new Counted{7};
}

// Runs its action when the thread's thread-locals are destroyed. Made before the slot's guard, it is
// destroyed after it, as the exit handlers of the main thread run after its thread-locals are gone.
class CAfterThreadEnd {
public:
    void Set(std::function<void()> action) { m_Action = std::move(action); }
    ~CAfterThreadEnd()
    {
        if (m_Action)
            m_Action();
    }

private:
    std::function<void()> m_Action;
};

thread_local CAfterThreadEnd t_AfterThreadEnd;

void RunOnThread(const std::function<void()>& body)
{
    std::thread(body).join();
}

TEST(ThreadExitSlot, TheEndOfTheThreadFreesItsObjectOnce)
{
    g_nDestroyed = 0;
    RunOnThread([] {
        Counted* pObject = Slot::GetOrCreate(MakeCounted);
        ASSERT_NE(pObject, nullptr);
        EXPECT_EQ(Slot::GetOrCreate(MakeCounted), pObject);
        EXPECT_EQ(Slot::Get(), pObject);
    });
    EXPECT_EQ(g_nDestroyed, 1);
}

TEST(ThreadExitSlot, AnEarlyFreeLeavesNothingForTheEndOfTheThread)
{
    g_nDestroyed = 0;
    RunOnThread([] {
        (void)Slot::GetOrCreate(MakeCounted);
        Slot::Free();
        EXPECT_EQ(g_nDestroyed, 1);
        EXPECT_EQ(Slot::Get(), nullptr);
        Slot::Free();
        EXPECT_EQ(g_nDestroyed, 1);
        // A new object after the free is the end of the thread's again.
        EXPECT_NE(Slot::GetOrCreate(MakeCounted), nullptr);
    });
    EXPECT_EQ(g_nDestroyed, 2);
}

TEST(ThreadExitSlot, AfterTheEndOfTheThreadNothingIsFreedTwiceOrMadeAgain)
{
    g_nDestroyed = 0;
    std::atomic<bool> bCreatedLate{false};
    std::atomic<bool> bSawObject{true};
    RunOnThread([&] {
        t_AfterThreadEnd.Set([&] {
            bSawObject = Slot::Get() != nullptr;
            Slot::Free();
            bCreatedLate = Slot::GetOrCreate([] { return new Counted{1}; }) != nullptr;
        });
        (void)Slot::GetOrCreate(MakeCounted);
    });
    EXPECT_EQ(g_nDestroyed, 1);
    EXPECT_FALSE(bSawObject);
    EXPECT_FALSE(bCreatedLate);
}

TEST(ThreadExitSlot, AForgottenObjectIsLeftToItsNewOwner)
{
    g_nDestroyed = 0;
    Counted* pTaken = nullptr;
    RunOnThread([&] {
        pTaken = Slot::GetOrCreate(MakeCounted);
        Slot::Forget();
    });
    EXPECT_EQ(g_nDestroyed, 0);
    DestroyCounted(pTaken);
}

// The host's case: a thread meets an error, its thread-locals are destroyed, and the toolkit's shutdown
// runs on it afterwards.
TEST(ThreadExitSlot, ErrorRecordShutdownAfterTheEndOfTheThread)
{
    std::atomic<int> nLateCode{-1};
    std::atomic<int> nLateStore{0};
    RunOnThread([&] {
        t_AfterThreadEnd.Set([&] {
            QRXThreadErrorShutdown();
            nLateCode = QRXThreadErrorCode();
            nLateStore = QRXSetThreadError(QRX_ERROR_FILE_NOT_FOUND, "late");
            QRXThreadErrorShutdown();
        });
        (void)QRXSetThreadErrorFromTable(QRX_ERROR_FILE_INVALID, "damaged.vav");
        EXPECT_EQ(QRXThreadErrorCode(), QRX_ERROR_FILE_INVALID);
    });
    EXPECT_EQ(nLateCode, QRX_ERROR_NONE);
    EXPECT_EQ(nLateStore, -1);  // stored nothing, as when no record can be allocated
}

}  // namespace
