/*
 * Tests CEvent and its flat C functions across threads: an auto-reset event releases one waiter
 * per Set and clears itself, a manual-reset event releases every waiter and stays set until Reset,
 * and timed waits either time out or end on the signal. Waiters starts threads that block with an
 * infinite wait and counts those woken; its destructor joins them, so every waiter must be
 * released before it goes out of scope.
 */
#include "runtime/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Polls until the condition holds or 5 s have passed; returns whether it holds.
template <class Condition>
bool Eventually(Condition condition)
{
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

class Waiters {
public:
    Waiters(QRX::CEvent& event, int nCount)
    {
        for (int n = 0; n < nCount; ++n) {
            // The event is captured by reference and must outlive the Waiters object.
            m_Threads.emplace_back([this, &event] {
                if (event.Wait(QRX::CEvent::kInfinite))
                    m_nWoken.fetch_add(1);
            });
        }
    }
    ~Waiters()
    {
        for (auto& thread : m_Threads)
            thread.join();
    }
    int Woken() const { return m_nWoken.load(); }

private:
    std::atomic<int> m_nWoken{0};
    std::vector<std::thread> m_Threads;
};

TEST(Event, AutoResetWakesExactlyOneWaiterAndClearsItself)
{
    QRX::CEvent event;
    Waiters waiters(event, 3);
    // The pause lets the three threads reach their wait before the first Set.
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_TRUE(event.Set());
    ASSERT_TRUE(Eventually([&] { return waiters.Woken() == 1; }));
    // A second waiter waking during this pause would show that one Set released more than one
    // thread.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(waiters.Woken(), 1);
    // The single wake consumed the signal, so a zero-time poll finds it clear.
    EXPECT_FALSE(event.Wait(0));
    // The remaining two Sets release the other waiters, so the destructor's joins can return.
    for (int nExpected = 2; nExpected <= 3; ++nExpected) {
        event.Set();
        ASSERT_TRUE(Eventually([&] { return waiters.Woken() == nExpected; }));
    }
}

TEST(Event, ManualResetWakesEveryWaiterAndStaysSetUntilReset)
{
    QRX::CEvent event(true, false);
    {
        Waiters waiters(event, 3);
        std::this_thread::sleep_for(milliseconds(20));
        event.Set();
        // The inner scope joins all three threads before the state is checked, so the checks below
        // see the event after every waiter has passed.
        EXPECT_TRUE(Eventually([&] { return waiters.Woken() == 3; }));
    }
    EXPECT_TRUE(event.Wait(0));
    EXPECT_TRUE(event.Wait(10));
    EXPECT_TRUE(event.Reset());
    EXPECT_FALSE(event.Wait(0));
}

TEST(Event, InitialStateIsHonoured)
{
    QRX::CEvent autoSet(false, true);
    EXPECT_TRUE(autoSet.Wait(0));
    // The first zero-time wait consumes an auto-reset signal; a manual-reset one stays set across
    // waits.
    EXPECT_FALSE(autoSet.Wait(0));
    QRX::CEvent manualSet(true, true, "named events share nothing");
    EXPECT_TRUE(manualSet.Wait(0));
    EXPECT_TRUE(manualSet.Wait(0));
}

TEST(Event, TimedWaitGivesUpAfterItsTime)
{
    QRX::CEvent event;
    const auto start = Clock::now();
    EXPECT_FALSE(event.Wait(0));
    EXPECT_FALSE(event.Wait(60));
    const auto elapsed = Clock::now() - start;
    // The lower bound allows 5 ms of slack under the 60 ms asked for; the upper one only catches a
    // wait that never ends.
    EXPECT_GE(elapsed, milliseconds(55));
    EXPECT_LT(elapsed, milliseconds(5000));
}

TEST(Event, TimedWaitEndsWhenSignalled)
{
    QRX::CEvent event;
    std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(20));
        event.Set();
    });
    const auto start = Clock::now();
    EXPECT_TRUE(event.Wait(20000));
    EXPECT_LT(Clock::now() - start, milliseconds(5000));
    setter.join();
}

TEST(Event, FlatFunctionsAcceptNullAndWork)
{
    EXPECT_FALSE(QRXEventSet(nullptr));
    EXPECT_FALSE(QRXEventReset(nullptr));
    EXPECT_FALSE(QRXEventWait(nullptr, 0));
    // Even with the largest timeout, a null event returns false instead of blocking.
    EXPECT_FALSE(QRXEventWait(nullptr, 0xFFFFFFFF));
    QRXEventDestroy(nullptr);

    QRX::CEvent* pEvent = QRXEventCreate();
    ASSERT_NE(pEvent, nullptr);
    EXPECT_FALSE(QRXEventWait(pEvent, 0));
    EXPECT_TRUE(QRXEventSet(pEvent));
    // The wait on another thread consumes the signal, leaving the event clear for the next poll.
    std::thread([&] { EXPECT_TRUE(QRXEventWait(pEvent, static_cast<uint32_t>(-1))); }).join();
    EXPECT_FALSE(QRXEventWait(pEvent, 0));
    QRXEventDestroy(pEvent);

    // Nonzero flags here give a manual-reset event that starts set, as it stays set after a
    // zero-time wait until Reset.
    QRX::CEvent* pManual = QRXEventCreateEx(1, 1, "name");
    ASSERT_NE(pManual, nullptr);
    EXPECT_TRUE(QRXEventWait(pManual, 0));
    EXPECT_TRUE(QRXEventReset(pManual));
    EXPECT_FALSE(QRXEventWait(pManual, 0));
    QRXEventDestroy(pManual);
}

}  // namespace
