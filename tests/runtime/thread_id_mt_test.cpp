/*
 * Checks that CThreadID::Current matches the platform's thread id, that a default-made id holds 0
 * and orders before a real one, and that another thread's id differs and orders strictly.
 */
#include "runtime/thread_id.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/thread_id.h"

namespace {

TEST(ThreadID, IdentifiesTheCallingThread)
{
    const QRX::CThreadID none;
    const QRX::CThreadID self = QRX::CThreadID::Current();
    EXPECT_EQ(none.Get(), 0u);
    EXPECT_EQ(self.Get(), QRX::platform::CurrentThreadId());
    EXPECT_EQ(self, QRX::CThreadID::Current());
    EXPECT_TRUE(none < self);

    QRX::CThreadID other;
    std::thread([&] { other = QRX::CThreadID::Current(); }).join();
    EXPECT_NE(other.Get(), 0u);
    EXPECT_FALSE(other == self);
    EXPECT_TRUE(other < self || self < other);
}

}  // namespace
