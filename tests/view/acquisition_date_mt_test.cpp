/*
 * Runs six threads against the acquisition date validator and counts every result that differs
 * from the expected code. A latch holds all threads until each has built its two records. Then,
 * for 200 rounds, each thread alternates a good date and an impossible one. Adding the thread
 * index t to the round flips which record a thread starts with, so both kinds of input are in
 * flight at once.
 */
#include "view/acquisition_date.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "view/metadata_records.h"

namespace {

// The pattern is compiled once and then shared by every thread that checks a date, the first check
// included.
TEST(AcquisitionDateThreads, ConcurrentChecksShareOnePattern)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 200;
    // Without the latch the threads would start one by one, and the first checks might never
    // overlap.
    std::latch start(kThreads);
    std::atomic<int> nWrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            QRXFileMetaData good{};
            good.AcquisitionDate = const_cast<char16_t*>(u"on 2000-02-29");
            QRXFileMetaData bad{};
            bad.AcquisitionDate = const_cast<char16_t*>(u"1900-02-29");
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                // At round 0, thread 0 gets (0 + 0) % 2 == 0 and checks the good record, while
                // thread 1 gets (0 + 1) % 2 == 1 and checks the bad one.
                const bool bGoodTurn = (i + t) % 2 == 0;
                const QRXError eResult = QRX::detail::ValidateAcquisitionDate(bGoodTurn ? &good : &bad);
                if (eResult != (bGoodTurn ? QRX_ERROR_NONE : QRX_ERROR_INVALID_PARAMETER))
                    ++nWrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(nWrong.load(), 0);
}

}  // namespace
