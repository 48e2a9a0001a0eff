// Allocation behaviour of the concurrent map: finds allocate nothing, and items or segments that
// cannot be allocated leave the map working. The program counts and fails allocations through the
// counting allocator.
#include "runtime/concurrent_hash_map.h"
#include "runtime/hash_list.h"
#include "runtime/packet_id.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/counting_allocator.h"

namespace {

using QRX::test::CFailingAllocations;
using Map = QRX::SDK::ConcurrentHashMap_T<uint64_t, int, QRX::SDK::DefaultKeyHash_T<uint64_t>>;

bool Insert(Map& map, uint64_t key)
{
    Map::accessor acc;
    return map.Access(acc, key, Map::INSERT);
}

TEST(HashMapAllocation, FindsAllocateNothing)
{
    Map map;
    for (uint64_t key = 0; key < 5000; ++key)
        ASSERT_TRUE(Insert(map, key));
    struct Payload {
        int nValue = 0;
    };
    using List = QRX::SDK::HashList_T<QRX::CPacketId, Payload, QRX::SDK::ItemsDefaultHash_T<QRX::CPacketId>>;
    List list;
    for (uint32_t key = 0; key < 100; ++key) {
        List::write_accessor acc;
        ASSERT_TRUE(list.insert(acc, key));
    }

    const uint64_t nBefore = QRX::test::ThreadAllocations().nCalls;
    for (uint64_t key = 0; key < 6000; ++key) {
        Map::const_accessor reader;
        Map::accessor writer;
        EXPECT_EQ(map.Access(reader, key, Map::FIND), key < 5000);
        reader.release();
        EXPECT_EQ(map.Access(writer, key, Map::FIND), key < 5000);
    }
    for (uint32_t key = 0; key < 200; ++key) {
        List::read_accessor reader;
        EXPECT_EQ(list.find(reader, key), key < 100);
    }
    EXPECT_EQ(QRX::test::ThreadAllocations().nCalls, nBefore);
}

TEST(HashMapAllocation, AnItemThatCannotBeMadeIsAFailedInsertWithAnEmptyAccessor)
{
    Map map;
    ASSERT_TRUE(Insert(map, 1));
    Map::accessor acc;
    ASSERT_TRUE(map.Access(acc, 1, Map::FIND));
    {
        CFailingAllocations failing;
        EXPECT_FALSE(map.Access(acc, 2, Map::INSERT));
    }
    EXPECT_TRUE(acc.empty());
    EXPECT_EQ(map.size(), 1);
    EXPECT_TRUE(Insert(map, 2));
}

class SegmentAllocation : public ::testing::TestWithParam<int> {};

// The insert that fills the map makes its item (allowed allocation 1) and then fails to make the new
// segment: its record (nothing more allowed) or its bucket array (one more allowed).
TEST_P(SegmentAllocation, FailureLeavesTheMapItsSizeUntilTheNextInsert)
{
    Map map(1);
    ASSERT_TRUE(Insert(map, 1));
    {
        CFailingAllocations failing(GetParam());
        Map::accessor acc;
        EXPECT_TRUE(map.Access(acc, 2, Map::INSERT));
    }
    EXPECT_EQ(map.bucket_count(), 2u);
    EXPECT_EQ(map.segment_count(), 1);
    for (uint64_t key = 3; key < 100; ++key)
        ASSERT_TRUE(Insert(map, key));
    EXPECT_EQ(map.bucket_count(), 128u);
    for (uint64_t key = 1; key < 100; ++key) {
        Map::const_accessor reader;
        EXPECT_TRUE(map.Access(reader, key, Map::FIND)) << key;
    }
}

INSTANTIATE_TEST_SUITE_P(HashMapAllocation, SegmentAllocation, ::testing::Values(1, 2));

TEST(HashMapAllocation, AMapWithoutItsFirstSegmentAnswersFalse)
{
    std::optional<Map> map;
    {
        CFailingAllocations failing;
        map.emplace(4);
    }
    EXPECT_EQ(map->bucket_count(), 0u);
    Map::accessor acc;
    EXPECT_FALSE(map->Access(acc, 1, Map::INSERT));
    EXPECT_FALSE(map->Access(acc, 1, Map::FIND));
    EXPECT_FALSE(map->Access(acc, 1, Map::ERASE));
    map->clear();
    EXPECT_EQ(map->size(), 0);
}

}  // namespace
