#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log.h"

namespace {

// Accepts everything and counts what arrives; called from many threads at once.
class CountingSink : public QRX::ILogSink {
public:
    void BroadcastFirst(void*, void*, int32_t) override { m_nBroadcasts.fetch_add(1, std::memory_order_relaxed); }
    void BroadcastSecond(void*, void*) override { m_nBroadcasts.fetch_add(1, std::memory_order_relaxed); }
    bool IsEnabledFor(const char16_t*, uint32_t) override { return true; }
    void Write(const char16_t*, uint32_t, const char* pText) override
    {
        const std::string sText(pText);
        Count(sText.rfind("Exit: ", 0) == 0, sText.size());
    }
    void Write(const char16_t*, uint32_t, const char16_t* pText) override
    {
        const std::u16string sText(pText);
        Count(sText.rfind(u"Exit: ", 0) == 0, sText.size());
    }

    int64_t Messages() const { return m_nMessages.load(); }
    int64_t Traces() const { return m_nTraces.load(); }
    int64_t Broadcasts() const { return m_nBroadcasts.load(); }

private:
    void Count(bool bTrace, size_t nLength)
    {
        // Every plain message below is "thread N:M" with one-digit N and M; a torn text shows here.
        if (bTrace) {
            m_nTraces.fetch_add(1, std::memory_order_relaxed);
        } else if (nLength == 10) {
            m_nMessages.fetch_add(1, std::memory_order_relaxed);
        }
    }

    std::atomic<int64_t> m_nMessages{0};
    std::atomic<int64_t> m_nTraces{0};
    std::atomic<int64_t> m_nBroadcasts{0};
};

// The host switches the enable flag at any time while toolkit threads log; only the sinks' own
// registration is ordered before and after the logging threads.
TEST(LogThreadsTest, ConcurrentMessagesWhileTheFlagChanges)
{
    CountingSink wideSink;
    CountingSink narrowSink;
    wideSink.SetEnabled(true);
    narrowSink.SetEnabled(true);
    QRXLogSetSink(&wideSink);
    QRXLogSetNarrowSink(&narrowSink);

    constexpr int kThreads = 4;
    constexpr int kMessages = 500;
    std::atomic<bool> bStop{false};
    std::thread toggler([&] {
        // At least one round, however quickly the writers finish on a busy machine.
        bool bOn = false;
        do {
            narrowSink.SetEnabled(bOn);
            QRXLogBroadcastFirstLocked(nullptr, nullptr, 1);
            std::this_thread::yield();
            bOn = !bOn;
        } while (!bStop.load());
        narrowSink.SetEnabled(true);
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i] {
            for (int n = 0; n < kMessages; ++n) {
                QRXLog(QRXLogCategoryCodec, 10000, u"thread %d:%d", i, n % 10);
                QRXLogNarrow(QRXLogCategoryUtil, 10000, "thread %d:%d", i, n % 10);
                QRX::CLogFunctionTracer tracer(QRXLogCategoryNet, u"Scope");
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    bStop.store(true);
    toggler.join();
    QRXLogShutdown();

    EXPECT_EQ(wideSink.Messages(), kThreads * kMessages);
    EXPECT_EQ(wideSink.Traces(), kThreads * kMessages);
    EXPECT_LE(narrowSink.Messages(), kThreads * kMessages);  // some arrive while the flag is clear
    EXPECT_EQ(narrowSink.Traces(), 0);
    EXPECT_GT(wideSink.Broadcasts(), 0);
}

}  // namespace
