/*
 * Checks that ConcurrentHashMap_T guards items with per-item shared and exclusive holds across
 * threads. Shared accessors coexist, while an exclusive accessor, an erase or a clear waits for
 * current holders, and finds keep working while another thread grows the table. Waits are observed
 * through std::async futures polled for kSettle, so a future still pending after that time counts
 * as blocked. The last test runs random finds, inserts and erases on per-thread key ranges checked
 * against exact models, plus a contended shared range, and then compares the map's size with what
 * survived.
 */
#include "runtime/concurrent_hash_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <latch>
#include <random>
#include <thread>
#include <vector>

namespace {

using Map = QRX::SDK::ConcurrentHashMap_T<uint64_t, int, QRX::SDK::DefaultKeyHash_T<uint64_t>>;

// Long enough for a waiting thread to have got stuck if it was going to; short enough to stay cheap.
constexpr auto kSettle = std::chrono::milliseconds(50);

// Returns true only when the key was new. The new item's value is left as the map created it.
bool Insert(Map& map, uint64_t key)
{
    Map::accessor acc;
    return map.Access(acc, key, Map::INSERT);
}

// Waits at most kSettle. False means the task was still blocked or not yet scheduled.
bool IsDone(const std::future<bool>& result)
{
    return result.wait_for(kSettle) == std::future_status::ready;
}

TEST(ConcurrentHashMapThreads, TwoReadersShareAnItemWhileAWriterWaits)
{
    Map map;
    ASSERT_TRUE(Insert(map, 9));
    // Counts two readers plus this thread, so arrive_and_wait returns only once both readers hold
    // shared access.
    std::latch bothHolding(3);
    std::promise<void> releaseFirst, releaseSecond;
    auto reader = [&](std::future<void> release) {
        Map::const_accessor acc;
        const bool bFound = map.Access(acc, 9, Map::FIND);
        bothHolding.count_down();
        // The const_accessor keeps its shared hold until the lambda returns, which happens only
        // after release is signalled.
        release.wait();
        return bFound;
    };
    auto first = std::async(std::launch::async, reader, releaseFirst.get_future());
    auto second = std::async(std::launch::async, reader, releaseSecond.get_future());
    bothHolding.arrive_and_wait();

    // An accessor asks for exclusive access, so this find blocks while either reader holds the
    // item.
    auto writer = std::async(std::launch::async, [&] {
        Map::accessor acc;
        return map.Access(acc, 9, Map::FIND);
    });
    EXPECT_FALSE(IsDone(writer));
    releaseFirst.set_value();
    EXPECT_TRUE(first.get());
    // One reader still holds the item, so the writer stays blocked.
    EXPECT_FALSE(IsDone(writer));
    releaseSecond.set_value();
    EXPECT_TRUE(second.get());
    EXPECT_TRUE(writer.get());
}

TEST(ConcurrentHashMapThreads, EraseByKeyWaitsForTheHolder)
{
    Map map;
    ASSERT_TRUE(Insert(map, 5));
    ASSERT_TRUE(Insert(map, 6));
    Map::accessor held;
    ASSERT_TRUE(map.Access(held, 5, Map::FIND));
    // The erase has to wait until the held accessor lets go of key 5.
    auto eraser = std::async(std::launch::async, [&] {
        Map::accessor none;
        return map.Access(none, 5, Map::ERASE);
    });
    EXPECT_FALSE(IsDone(eraser));
    // Other keys of the map stay reachable meanwhile.
    Map::const_accessor other;
    EXPECT_TRUE(map.Access(other, 6, Map::FIND));
    other.release();
    // Releasing the last hold lets the pending erase finish and return true.
    held.release();
    EXPECT_TRUE(eraser.get());
    Map::const_accessor gone;
    EXPECT_FALSE(map.Access(gone, 5, Map::FIND));
}

TEST(ConcurrentHashMapThreads, ClearWaitsForHeldItems)
{
    Map map;
    ASSERT_TRUE(Insert(map, 1));
    ASSERT_TRUE(Insert(map, 2));
    Map::const_accessor held;
    ASSERT_TRUE(map.Access(held, 1, Map::FIND));
    // clear runs on another thread because it blocks while item 1 is held.
    auto clearer = std::async(std::launch::async, [&] {
        map.clear();
        return true;
    });
    EXPECT_FALSE(IsDone(clearer));
    EXPECT_EQ(held.value(), 0);  // still alive while held
    held.release();
    EXPECT_TRUE(clearer.get());
    // After the release, clear completes and removes both items.
    EXPECT_EQ(map.size(), 0);
}

TEST(ConcurrentHashMapThreads, FindsKeepFindingWhileAnotherThreadGrowsTheMap)
{
    Map map;
    constexpr uint64_t kOldKeys = 1000;
    for (uint64_t key = 0; key < kOldKeys; ++key)
        ASSERT_TRUE(Insert(map, key));
    std::atomic<bool> bGrowing{true};
    std::atomic<int> nMissed{0};
    std::atomic<long> nFinds{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            // Every reader makes at least one full pass, even if the growth is already over.
            bool bLastPass = false;
            for (uint64_t nPass = 0; !bLastPass; ++nPass) {
                // Read before the pass starts, so the pass that begins after growth stops is the
                // last one and searches the finished table.
                bLastPass = !bGrowing.load();
                for (uint64_t n = 0; n < kOldKeys; ++n) {
                    // 7 and 1000 share no factor, so n*7 mod 1000 visits every old key once per
                    // pass, in an order shifted by pass and thread.
                    const uint64_t key = (n * 7 + nPass + t) % kOldKeys;
                    Map::const_accessor acc;
                    if (!map.Access(acc, key, Map::FIND))
                        nMissed.fetch_add(1);
                    nFinds.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    // Inserting up to 65536 keys forces repeated growth while the readers search.
    for (uint64_t key = kOldKeys; key < 64 * 1024; ++key)
        ASSERT_TRUE(Insert(map, key));
    bGrowing.store(false);
    for (auto& reader : readers)
        reader.join();
    // Growth doubles the table when the item count reaches the bucket count, so the 65536th insert
    // takes 65536 buckets to 131072.
    EXPECT_EQ(map.bucket_count(), 64u * 1024 * 2);
    EXPECT_EQ(nMissed.load(), 0);
    // Each reader does at least one full pass of 1000 finds.
    EXPECT_GE(nFinds.load(), 3 * static_cast<long>(kOldKeys));
}

// Each thread keeps a model of its own keys and checks every answer; all threads also fight over a
// small shared range, changing values only under exclusive holds.
TEST(ConcurrentHashMapThreads, StressOfFindInsertEraseAndGrowth)
{
    constexpr int kThreads = 4;
    constexpr int kOperations = 30000;
    constexpr uint64_t kOwnKeys = 3000;
    constexpr uint64_t kSharedKeys = 64;
    Map map;
    std::atomic<int> nWrong{0};
    // One presence flag per own key and thread. Only that thread touches those keys, so its model
    // is exact.
    std::vector<std::vector<bool>> models(kThreads, std::vector<bool>(kOwnKeys, false));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(1234 + t);
            std::vector<bool>& model = models[t];
            for (int n = 0; n < kOperations; ++n) {
                const uint32_t nPick = random();
                // A quarter of operations hit the 64 shared keys, which all threads contend for.
                // Their values change only through an exclusive accessor.
                if (nPick % 4 == 0) {
                    const uint64_t key = (nPick >> 8) % kSharedKeys;
                    Map::accessor acc;
                    // If INSERT found the key present, the accessor still holds that item, so the
                    // value is incremented either way.
                    if (map.Access(acc, key, Map::INSERT) || !acc.empty())
                        ++acc.value();
                    if ((nPick >> 4) % 3 == 0)
                        map.Access(acc, key, Map::ERASE);
                    continue;
                }
                const uint64_t nOwn = (nPick >> 8) % kOwnKeys;
                // Own keys start after the shared range and are split into disjoint blocks of
                // 3000, one per thread.
                const uint64_t key = kSharedKeys + static_cast<uint64_t>(t) * kOwnKeys + nOwn;
                // nPick % 4 is 1, 2 or 3 here, since 0 was handled above.
                switch (nPick % 4) {
                case 1: {
                    Map::accessor acc;
                    const bool bNew = map.Access(acc, key, Map::INSERT);
                    // INSERT must report new exactly when the model says absent, and must leave
                    // the accessor holding the item.
                    nWrong.fetch_add(bNew == model[nOwn] || acc.empty());
                    if (bNew)
                        acc.value() = static_cast<int>(nOwn);
                    model[nOwn] = true;
                    break;
                }
                case 2: {
                    Map::const_accessor acc;
                    const bool bFound = map.Access(acc, key, Map::FIND);
                    // A find must agree with the model, and a found item must still hold the value
                    // its own thread wrote.
                    nWrong.fetch_add(bFound != model[nOwn] || (bFound && acc.value() != static_cast<int>(nOwn)));
                    break;
                }
                default: {
                    Map::accessor none;
                    // ERASE must succeed exactly when the model says present.
                    nWrong.fetch_add(map.Access(none, key, Map::ERASE) != model[nOwn]);
                    model[nOwn] = false;
                    break;
                }
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(nWrong.load(), 0);
    int64_t nExpected = 0;
    for (int t = 0; t < kThreads; ++t) {
        for (uint64_t nOwn = 0; nOwn < kOwnKeys; ++nOwn) {
            const uint64_t key = kSharedKeys + static_cast<uint64_t>(t) * kOwnKeys + nOwn;
            Map::const_accessor acc;
            EXPECT_EQ(map.Access(acc, key, Map::FIND), models[t][nOwn]);
            nExpected += models[t][nOwn];
        }
    }
    // Shared keys have no model, so whatever survived is counted to make the size check cover them
    // too.
    for (uint64_t key = 0; key < kSharedKeys; ++key) {
        Map::const_accessor acc;
        nExpected += map.Access(acc, key, Map::FIND);
    }
    EXPECT_EQ(map.size(), nExpected);
}

}  // namespace
