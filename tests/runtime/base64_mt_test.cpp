#include "runtime/base64.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// The decoding table is built on first use; threads that all decode first must not race on it
// (ThreadSanitizer checks this run).
TEST(Base64Threads, FirstDecodesFromManyThreadsAgree)
{
    constexpr int kThreads = 8;
    std::atomic<int> waiting{kThreads};
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            QRX::CBase64Coder coder;
            coder.DecodeString("Zm9vYmFy");
            results[i].assign(reinterpret_cast<const char*>(coder.GetBinary()), coder.GetBinaryLength());
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& result : results)
        EXPECT_EQ(result, "foobar");
}

}  // namespace
