/*
 * CurrentThreadId on the main thread equals the process id; another thread gets a different,
 * nonzero id.
 */
#include "platform/thread_id.h"

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

TEST(ThreadId, MainThreadIsTheProcessAndOtherThreadsDiffer)
{
    EXPECT_EQ(QRX::platform::CurrentThreadId(), static_cast<uint32_t>(getpid()));
    uint32_t other = 0;
    std::thread([&] { other = QRX::platform::CurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, QRX::platform::CurrentThreadId());
}
