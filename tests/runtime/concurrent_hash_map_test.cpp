/*
 * Single-thread tests of ConcurrentHashMap_T and its default hashes: the exact hash values, when
 * and how the table grows, and that items whose bucket moved during growth stay reachable through
 * find, insert and erase. Further tests pin down what each access mode returns for present, absent
 * and held keys and for unknown mode values. Others check that clear and destruction destroy every
 * item, how the constructor's shift argument sizes the first segment, and the cap on the number of
 * segments. Small helpers wrap the accessor calls for inserting, finding and erasing one key.
 */
#include "runtime/concurrent_hash_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/packet_id.h"
#include "runtime/thread_id.h"

namespace {

using QRX::SDK::DefaultKeyHash_T;
using Map = QRX::SDK::ConcurrentHashMap_T<uint64_t, int, DefaultKeyHash_T<uint64_t>>;

// The factor by which the default key hashes multiply integral keys, as the KeyHashes test checks.
constexpr uint64_t kMultiplier = 0x51F8D237ull;

// Sets the value only for a new key; an existing item keeps its value.
bool Insert(Map& map, uint64_t key, int value = 0)
{
    Map::accessor acc;
    const bool bNew = map.Access(acc, key, Map::INSERT);
    if (bNew)
        acc.value() = value;
    return bNew;
}

// Copies the value out while the shared hold lasts, and writes pValue only on a hit.
bool Find(Map& map, uint64_t key, int* pValue = nullptr)
{
    Map::const_accessor acc;
    if (!map.Access(acc, key, Map::FIND))
        return false;
    if (pValue)
        *pValue = acc.value();
    return true;
}

bool Erase(Map& map, uint64_t key)
{
    Map::accessor none;
    // ERASE is given an empty accessor, and the result alone says whether the key was removed.
    return map.Access(none, key, Map::ERASE);
}

// The bucket a key lands in for a given bucket count.
uint64_t BucketOf(uint64_t key, uint64_t nCount)
{
    // The mask needs a power-of-two count. With 2048 it keeps the low 11 bits of the wrapped
    // product.
    return (key * kMultiplier) & (nCount - 1);
}

TEST(KeyHashes, FollowTheirDefinitions)
{
    EXPECT_EQ(DefaultKeyHash_T<uint16_t>{}(uint16_t{3}), 3 * kMultiplier);
    // kMultiplier is odd, so the top bit times it wraps to just the top bit, leaving
    // 0x8000000000000000 + kMultiplier.
    EXPECT_EQ(DefaultKeyHash_T<uint64_t>{}(0x8000000000000001ull), 0x8000000000000000ull + kMultiplier);
    const QRX::CThreadID self = QRX::CThreadID::Current();
    EXPECT_EQ(DefaultKeyHash_T<QRX::CThreadID>{}(self), uint64_t{self.Get()} * kMultiplier);
    // The packet-id hash passes the raw value through without the multiplier.
    EXPECT_EQ(QRX::SDK::ItemsDefaultHash_T<QRX::CPacketId>{}(QRX::CPacketId(0xFFFFFFFEu)), 0xFFFFFFFEull);
}

TEST(ConcurrentHashMap, GrowsAtThe1024thAnd2048thInsert)
{
    Map map;
    // A default map starts with one segment of 1024 buckets.
    EXPECT_EQ(map.bucket_count(), 1024u);
    EXPECT_EQ(map.segment_count(), 1);
    for (uint64_t key = 0; key < 1023; ++key)
        ASSERT_TRUE(Insert(map, key));
    EXPECT_EQ(map.bucket_count(), 1024u);
    // Growth happens when the item count reaches the bucket count. It doubles the buckets with one
    // new segment as large as all earlier ones combined.
    ASSERT_TRUE(Insert(map, 1023));
    EXPECT_EQ(map.bucket_count(), 2048u);
    EXPECT_EQ(map.segment_count(), 2);
    for (uint64_t key = 1024; key < 2047; ++key)
        ASSERT_TRUE(Insert(map, key));
    EXPECT_EQ(map.bucket_count(), 2048u);
    ASSERT_TRUE(Insert(map, 2047));
    EXPECT_EQ(map.bucket_count(), 4096u);
    EXPECT_EQ(map.segment_count(), 3);
    EXPECT_EQ(map.size(), 2048);
}

// Right after a growth no new bucket has been touched, so each first access below is the one that
// pulls the bucket's items out of their old bucket.
class GrownMap : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (uint64_t key = 0; key < 1024; ++key)
            ASSERT_TRUE(Insert(map, key, static_cast<int>(key) + 1));
        // The 1024th insert doubled the table, so no bucket of the new half has been touched yet.
        ASSERT_EQ(map.bucket_count(), 2048u);
    }

    // Keys that moved to distinct new buckets, none shared with another key of the map.
    std::vector<uint64_t> MovedKeysWithBucketsOfTheirOwn(size_t nWanted)
    {
        std::vector<uint64_t> keys;
        for (uint64_t key = 0; key < 1024 && keys.size() < nWanted; ++key) {
            const uint64_t nBucket = BucketOf(key, 2048);
            // Buckets below 1024 existed before the growth, so only keys landing at 1024 and up
            // moved.
            if (nBucket < 1024)
                continue;
            bool bShared = false;
            // A quadratic scan over 1024 keys. Excluding shared buckets makes each chosen key the
            // only item its first access pulls in.
            for (uint64_t other = 0; other < 1024; ++other)
                bShared |= other != key && BucketOf(other, 2048) == nBucket;
            if (!bShared)
                keys.push_back(key);
        }
        return keys;
    }

    Map map;
};

TEST_F(GrownMap, ItemsAreFoundAndErasedWhetherOrNotTheirNewBucketWasTouched)
{
    const std::vector<uint64_t> keys = MovedKeysWithBucketsOfTheirOwn(3);
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_TRUE(Erase(map, keys[0]));  // first touch of its bucket is the erase
    EXPECT_FALSE(Find(map, keys[0]));
    int nValue = 0;
    EXPECT_TRUE(Find(map, keys[1], &nValue));  // first touch is a find ...
    EXPECT_EQ(nValue, static_cast<int>(keys[1]) + 1);
    EXPECT_TRUE(Erase(map, keys[1]));  // ... and the erase comes after
    EXPECT_FALSE(Insert(map, keys[2]));  // first touch is an insert of the present key
    // Two erases and one insert of a present key leave 1022 items.
    EXPECT_EQ(map.size(), 1022);
    for (uint64_t key = 0; key < 1024; ++key)
        EXPECT_EQ(Find(map, key), key != keys[0] && key != keys[1]) << key;
}

TEST_F(GrownMap, EveryItemSurvivesSeveralGrowthsBeforeAnyAccess)
{
    // These 3072 inserts grow the table twice more, at 2048 and 4096 items, before any old item is
    // accessed again.
    for (uint64_t key = 1024; key < 4096; ++key)
        ASSERT_TRUE(Insert(map, key, static_cast<int>(key) + 1));
    EXPECT_EQ(map.bucket_count(), 8192u);
    for (uint64_t key = 0; key < 4096; key += 2)
        EXPECT_TRUE(Erase(map, key)) << key;
    for (uint64_t key = 1; key < 4096; key += 2) {
        int nValue = 0;
        EXPECT_TRUE(Find(map, key, &nValue)) << key;
        EXPECT_EQ(nValue, static_cast<int>(key) + 1);
    }
    EXPECT_EQ(map.size(), 2048);
}

TEST(ConcurrentHashMap, InsertingAPresentKeyHandsOverTheExistingItem)
{
    Map map;
    ASSERT_TRUE(Insert(map, 42, 7));
    Map::accessor acc;
    // INSERT of a present key returns false but leaves the accessor holding the existing item with
    // its value 7.
    EXPECT_FALSE(map.Access(acc, 42, Map::INSERT));
    ASSERT_FALSE(acc.empty());
    EXPECT_EQ(acc.key(), 42u);
    EXPECT_EQ(acc.value(), 7);
    EXPECT_EQ(map.size(), 1);
}

TEST(ConcurrentHashMap, FindOfAnAbsentKeyLeavesTheAccessorEmpty)
{
    Map map;
    ASSERT_TRUE(Insert(map, 1));
    Map::const_accessor acc;
    ASSERT_TRUE(map.Access(acc, 1, Map::FIND));
    // A failed find drops the accessor's hold on key 1 and leaves it empty.
    EXPECT_FALSE(map.Access(acc, 2, Map::FIND));
    EXPECT_TRUE(acc.empty());
    EXPECT_TRUE(Erase(map, 1));  // the earlier hold was given up
}

TEST(ConcurrentHashMap, UnknownModesAndAbsentKeysAnswerFalse)
{
    Map map;
    ASSERT_TRUE(Insert(map, 1));
    Map::accessor acc;
    // Modes outside the known set return false and change nothing, even for a present key.
    for (int nMode : {-1, 4, 1000})
        EXPECT_FALSE(map.Access(acc, 1, nMode));
    EXPECT_FALSE(Erase(map, 2));
    EXPECT_FALSE(Find(map, 2));
    EXPECT_EQ(map.size(), 1);
}

TEST(ConcurrentHashMap, EraseThroughAHoldingAccessorRemovesThatItem)
{
    Map map;
    ASSERT_TRUE(Insert(map, 1));
    ASSERT_TRUE(Insert(map, 2));
    Map::accessor writer;
    ASSERT_TRUE(map.Access(writer, 1, Map::FIND));
    // An accessor already holding the item can erase it, whether it is exclusive, as here, or
    // shared, as below, and it is empty afterwards.
    EXPECT_TRUE(map.Access(writer, 1, Map::ERASE));
    EXPECT_TRUE(writer.empty());
    Map::const_accessor reader;
    ASSERT_TRUE(map.Access(reader, 2, Map::FIND));
    EXPECT_TRUE(map.Access(reader, 2, Map::ERASE));
    EXPECT_TRUE(reader.empty());
    EXPECT_EQ(map.size(), 0);
    EXPECT_FALSE(Find(map, 1));
    EXPECT_FALSE(Find(map, 2));
}

TEST(ConcurrentHashMap, TryEraseLeavesAHeldItemAndErasesAFreeOne)
{
    Map map;
    ASSERT_TRUE(Insert(map, 1));
    Map::accessor none;
    {
        Map::const_accessor holder;
        ASSERT_TRUE(map.Access(holder, 1, Map::FIND));
        // TRY_ERASE does not wait for the shared holder.
        EXPECT_FALSE(map.Access(none, 1, Map::TRY_ERASE));  // returns at once instead of waiting
        EXPECT_EQ(map.size(), 1);
    }
    EXPECT_TRUE(map.Access(none, 1, Map::TRY_ERASE));
    // Once erased, the key is absent, so a second try fails.
    EXPECT_FALSE(map.Access(none, 1, Map::TRY_ERASE));
    EXPECT_EQ(map.size(), 0);
}

struct Counted {
    // Counts live values so tests can see that clear and the destructor destroy each item.
    static inline int s_nLive = 0;
    Counted() { ++s_nLive; }
    ~Counted() { --s_nLive; }
};

TEST(ConcurrentHashMap, ClearAndDestructionDestroyEveryItem)
{
    using CountedMap = QRX::SDK::ConcurrentHashMap_T<uint64_t, Counted, DefaultKeyHash_T<uint64_t>>;
    {
        CountedMap map;
        for (uint64_t key = 0; key < 3000; ++key) {
            CountedMap::accessor acc;
            ASSERT_TRUE(map.Access(acc, key, CountedMap::INSERT));
        }
        EXPECT_EQ(Counted::s_nLive, 3000);
        const uint32_t nBuckets = map.bucket_count();
        // clear destroys every item but keeps the grown bucket count.
        map.clear();
        EXPECT_EQ(Counted::s_nLive, 0);
        EXPECT_EQ(map.size(), 0);
        EXPECT_EQ(map.bucket_count(), nBuckets);
        for (uint64_t key = 0; key < 10; ++key) {
            CountedMap::accessor acc;
            ASSERT_TRUE(map.Access(acc, key, CountedMap::INSERT));
        }
    }
    // The ten items inserted after clear were destroyed by the map's destructor.
    EXPECT_EQ(Counted::s_nLive, 0);
}

TEST(ConcurrentHashMap, FirstSegmentShiftIsKeptWithinRange)
{
    // The argument is the first segment's shift: 1 gives 2 buckets and 0 gives 1, while 31 falls
    // back to the default 1024.
    EXPECT_EQ(Map(1).bucket_count(), 2u);
    EXPECT_EQ(Map(0).bucket_count(), 1u);
    EXPECT_EQ(Map(31).bucket_count(), 1024u);
}

// nShift is the constructor argument, nInserts the number of keys inserted, and nBucketsAfter the
// bucket count expected at the end.
struct CapCase {
    uint32_t nShift;
    uint64_t nInserts;
    uint32_t nBucketsAfter;
};

class SegmentCap : public ::testing::TestWithParam<CapCase> {};

// With shift 1 the 22nd segment arrives after 2^21 inserts; with shift 0 the map reaches 22 segments
// after 2^20 inserts and then refuses to grow at 2^21.
TEST_P(SegmentCap, StopsAt22SegmentsAndKeepsInserting)
{
    using SmallMap = QRX::SDK::ConcurrentHashMap_T<uint64_t, uint8_t, DefaultKeyHash_T<uint64_t>>;
    const CapCase c = GetParam();
    SmallMap map(c.nShift);
    for (uint64_t key = 0; key < c.nInserts; ++key) {
        SmallMap::accessor acc;
        ASSERT_TRUE(map.Access(acc, key, SmallMap::INSERT)) << key;
    }
    // Buckets double with each segment. Starting from 2 with shift 1, 22 segments give 2^22;
    // starting from 1 with shift 0, they give 2^21, and later inserts still succeed without
    // growth.
    EXPECT_EQ(map.segment_count(), 22);
    EXPECT_EQ(map.bucket_count(), c.nBucketsAfter);
    EXPECT_EQ(map.size(), static_cast<int64_t>(c.nInserts));
    // A step of 4099 samples keys across the whole range.
    for (uint64_t key = 0; key < c.nInserts; key += 4099) {
        SmallMap::const_accessor acc;
        EXPECT_TRUE(map.Access(acc, key, SmallMap::FIND)) << key;
    }
}

INSTANTIATE_TEST_SUITE_P(ConcurrentHashMap, SegmentCap,
                         ::testing::Values(CapCase{1, (1u << 21) + 1000, 1u << 22},
                                           CapCase{0, (1u << 21) + 1000, 1u << 21}),
                         [](const auto& info) { return "Shift" + std::to_string(info.param.nShift); });

}  // namespace
