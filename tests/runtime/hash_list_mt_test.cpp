#include "runtime/hash_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "runtime/packet_id.h"

namespace {

using QRX::CPacketId;

struct Block {
    uint64_t nWrites = 0;
};

using List = QRX::SDK::HashList_T<CPacketId, Block, QRX::SDK::ItemsDefaultHash_T<CPacketId>>;

// Threads look blocks up, insert them and purge from the head all at once; afterwards the list must
// hold exactly the items of the map, and no purge may have taken an item that was in use.
TEST(HashListThreads, LookupsInsertsAndPurgesKeepListAndMapInStep)
{
    constexpr int kThreads = 4;
    constexpr int kOperations = 20000;
    constexpr uint32_t kKeys = 512;
    List list;
    std::atomic<uint64_t> nErased{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(99 + t);
            for (int n = 0; n < kOperations; ++n) {
                const uint32_t nPick = random();
                const CPacketId key((nPick >> 4) % kKeys);
                switch (nPick % 8) {
                case 0:
                case 1: {
                    List::write_accessor acc;
                    if (list.insert(acc, key) || !acc.empty())
                        ++acc->nWrites;
                    break;
                }
                case 2: {
                    List::write_accessor acc;
                    if (list.find(acc, key))
                        ++acc->nWrites;
                    break;
                }
                case 3:
                    nErased.fetch_add(list.try_erase_front());
                    break;
                default: {
                    List::read_accessor acc;
                    if (list.find(acc, key)) {
                        List::read_accessor again;
                        list.find(again, key);
                        EXPECT_GE(acc->GetInUseCount(), 1u);
                    }
                    break;
                }
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    const int64_t nItems = list.Map().size();
    EXPECT_EQ(list.GetListLength(), static_cast<uint64_t>(nItems));
    EXPECT_EQ(list.GetResidentCount(), static_cast<uint64_t>(nItems));
    // Every item is free again, so purging empties the list from head to tail.
    uint64_t nPurged = 0;
    while (list.try_erase_front())
        ++nPurged;
    EXPECT_EQ(nPurged, static_cast<uint64_t>(nItems));
    EXPECT_EQ(list.GetListLength(), 0u);
    EXPECT_EQ(list.Map().size(), 0);
    EXPECT_GT(nErased.load(), 0u);
}

}  // namespace
