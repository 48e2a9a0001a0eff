/*
 * Checks the buffer-set queue across threads. A Pop with no time limit must return once another
 * thread pushes a set or raises the stop flag. Sets passed back and forth between two queues by
 * several threads must all arrive and be accounted for at the end. Helper threads sleep first, so
 * the main thread is already waiting in Pop when they act.
 */
#include "buffers/buffer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "runtime/system_utilities.h"

namespace {

using namespace QRX::SDK;

TEST(BufferQueueThreads, AnEndlessPopWakesOnAPush)
{
    CBuffer2DQueue queue;
    std::thread producer([&] {
        QRXSleep(100);
        EXPECT_TRUE(queue.Push(std::make_unique<Buffer2DSet>(3)));
    });
    const std::unique_ptr<Buffer2DSet> pSet = queue.Pop(-1);
    // The join comes before the assertions because an ASSERT that returns early would destroy a
    // still-joinable std::thread, and that terminates the program.
    producer.join();
    ASSERT_NE(pSet, nullptr);
    EXPECT_EQ(pSet->size(), 3u);
}

TEST(BufferQueueThreads, AnEndlessPopWakesOnTheStopFlag)
{
    CBuffer2DQueue queue;
    std::thread stopper([&] {
        QRXSleep(100);
        queue.SetStop(true);
    });
    EXPECT_EQ(queue.Pop(-1), nullptr);
    stopper.join();
}

// Sets circulate between two queues as between a caller and a writer thread; several waiters on one
// queue share one event, so the later ones are woken by the 50 ms steps.
TEST(BufferQueueThreads, CirculatingSetsAreNeitherLostNorDuplicated)
{
    constexpr int kSets = 4;
    constexpr int kPerWorker = 50;
    constexpr int kWorkers = 3;
    CBuffer2DQueue empty;
    CBuffer2DQueue filled;
    ASSERT_FALSE(empty.Resize(kSets, 1).Failed());

    std::atomic<int> nConsumed{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&] {
            for (int i = 0; i < kPerWorker; ++i) {
                std::unique_ptr<Buffer2DSet> pSet = filled.Pop(10000);
                if (!pSet)
                    return;
                EXPECT_EQ((*pSet)[0].GetWidth(), 8);
                nConsumed.fetch_add(1);
                EXPECT_TRUE(empty.Push(std::move(pSet)));
            }
        });
    }
    // The main thread produces all 150 sets (3 workers x 50) from only four sets, so each set
    // makes about 37 round trips.
    for (int i = 0; i < kWorkers * kPerWorker; ++i) {
        std::unique_ptr<Buffer2DSet> pSet = empty.Pop(10000);
        ASSERT_NE(pSet, nullptr);
        ASSERT_TRUE((*pSet)[0].Alloc(8u, CELL_UINT8, 0));
        ASSERT_TRUE(filled.Push(std::move(pSet)));
    }
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(nConsumed.load(), kWorkers * kPerWorker);
    // Once every worker has handed back its last set, all four sets lie in one queue or the other,
    // so none was lost or duplicated.
    EXPECT_EQ(empty.GetCount() + filled.GetCount(), static_cast<size_t>(kSets));
}

}  // namespace
