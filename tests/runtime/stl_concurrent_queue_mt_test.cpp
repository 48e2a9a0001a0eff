/*
 * Runs producers and consumers on one queue at once and checks that every value pops exactly once
 * and that each consumer sees each producer's values in push order. A latch starts all threads
 * together; producers retry try_push with a yield while the queue is full. Consumers stop only
 * after the shared done count reaches the producer total, followed by one last drain. A second
 * case pushes with push from six threads past a capacity of 1.
 */
#include "runtime/stl_concurrent_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

namespace {

using QRX::SDK::stl_concurrent_queue;

constexpr uint32_t kProducers = 4;
constexpr uint32_t kConsumers = 4;
// 20000 fits in the 24 sequence bits of Encode, and the 4 producer numbers fit in the top byte.
constexpr uint32_t kPerProducer = 20000;

// Value = producer << 24 | sequence, so a consumer can see each producer's order.
uint32_t Encode(uint32_t nProducer, uint32_t nSequence)
{
    // Example: producer 2, sequence 5 gives 0x02000005.
    return nProducer << 24 | nSequence;
}

TEST(ConcurrentQueueThreads, EveryValueArrivesOnceAndInEachProducersOrder)
{
    stl_concurrent_queue<uint32_t> queue;
    queue.set_capacity(64);  // small, so that producers meet a full queue often
    std::latch start(kProducers + kConsumers);
    std::atomic<uint32_t> nProducersDone{0};
    std::vector<std::vector<uint32_t>> received(kConsumers);
    std::vector<std::thread> threads;

    for (uint32_t p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            start.arrive_and_wait();
            for (uint32_t i = 0; i < kPerProducer; ++i)
                while (!queue.try_push(Encode(p, i)))
                    std::this_thread::yield();
            nProducersDone.fetch_add(1);
        });
    }
    for (uint32_t c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c] {
            start.arrive_and_wait();
            uint32_t nValue = 0;
            for (;;) {
                // Consumers spin without yielding while the queue is empty.
                if (queue.try_pop(nValue)) {
                    received[c].push_back(nValue);
                } else if (nProducersDone.load() == kProducers) {
                    // Everything pushed before the last producer finished is visible now.
                    while (queue.try_pop(nValue))
                        received[c].push_back(nValue);
                    return;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    std::vector<uint32_t> seen(kProducers * kPerProducer, 0);
    for (const std::vector<uint32_t>& values : received) {
        // Order is checked per consumer: one producer's values taken by one consumer must rise,
        // while other consumers take the numbers in between.
        std::vector<int64_t> lastOfProducer(kProducers, -1);
        for (uint32_t nValue : values) {
            const uint32_t nProducer = nValue >> 24;
            const uint32_t nSequence = nValue & 0xFFFFFF;
            ASSERT_LT(nProducer, kProducers);
            ASSERT_LT(nSequence, kPerProducer);
            EXPECT_GT(static_cast<int64_t>(nSequence), lastOfProducer[nProducer]);
            lastOfProducer[nProducer] = nSequence;
            // seen is indexed by producer × 20000 + sequence; every slot must end at exactly 1,
            // which catches both lost and repeated values.
            ++seen[nProducer * kPerProducer + nSequence];
        }
    }
    for (uint32_t n : seen)
        ASSERT_EQ(n, 1u);
}

TEST(ConcurrentQueueThreads, UnboundedPushesFromManyThreads)
{
    stl_concurrent_queue<uint32_t> queue;
    queue.set_capacity(1);
    constexpr uint32_t kThreads = 6;
    constexpr uint32_t kEach = 5000;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (uint32_t i = 0; i < kEach; ++i)
                queue.push(Encode(t, i));
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    uint32_t nValue = 0;
    uint32_t nCount = 0;
    while (queue.try_pop(nValue))
        ++nCount;
    // push ignores the capacity of 1, so all 6 × 5000 = 30000 values are there.
    EXPECT_EQ(nCount, kThreads * kEach);
}

}  // namespace
