/*
 * Tests HashList_T, which keeps keyed items in a map and also links them in a list that new
 * insertions and every successful find append at the tail. CountingList counts calls to the
 * push_back, touch_read and touch_write hooks before handing each to the base, so tests can tell
 * which hook insert and find go through. Items are held through read or write accessors; a held
 * item's in-use count blocks try_erase_front, which removes the head only when nobody holds it.
 * The fixture's InsertReleased inserts a key and drops the hold right away, so the item can be
 * purged.
 */
#include "runtime/hash_list.h"

#include <gtest/gtest.h>

#include "runtime/packet_id.h"

namespace {

using QRX::CPacketId;

struct Payload {
    int nValue = 0;
};

// Each override counts and then delegates, so the list behaves exactly like the base type.
class CountingList : public QRX::SDK::HashList_T<CPacketId, Payload, QRX::SDK::ItemsDefaultHash_T<CPacketId>> {
public:
    // Called for new keys only: inserting a key that is already present leaves the count
    // unchanged.
    bool push_back(write_accessor& acc) override
    {
        ++nPushes;
        return HashList_T::push_back(acc);
    }
    // Reached by a find through a read accessor.
    bool touch_read(read_accessor& acc) override
    {
        ++nReadTouches;
        return HashList_T::touch_read(acc);
    }
    // Reached by a find through a write accessor.
    bool touch_write(write_accessor& acc) override
    {
        ++nWriteTouches;
        return HashList_T::touch_write(acc);
    }

    int nPushes = 0, nReadTouches = 0, nWriteTouches = 0;
};

using List = CountingList;
// What GetHeadKey and GetTailKey return while the list has no items.
constexpr uint32_t kNone = 0xFFFFFFFF;

class HashList : public ::testing::Test {
protected:
    // ASSERT_TRUE requires the key to be new; the accessor is destroyed on return, which releases
    // the hold and leaves the item purgeable.
    void InsertReleased(uint32_t key)
    {
        List::write_accessor acc;
        ASSERT_TRUE(list.insert(acc, key));
    }

    List list;
};

TEST_F(HashList, EmptyListHasNoHeadAndErasesNothing)
{
    EXPECT_EQ(list.GetHeadKey().Get(), kNone);
    EXPECT_EQ(list.GetTailKey().Get(), kNone);
    EXPECT_FALSE(list.try_erase_front());
    List::read_accessor acc;
    // A find on an empty list fails and leaves the accessor empty.
    EXPECT_FALSE(list.find(acc, 1));
}

TEST_F(HashList, InsertionsJoinTheTailWithTheirBookkeeping)
{
    for (uint32_t key : {10u, 20u, 30u})
        InsertReleased(key);
    EXPECT_EQ(list.GetHeadKey().Get(), 10u);
    EXPECT_EQ(list.GetTailKey().Get(), 30u);
    EXPECT_EQ(list.GetListLength(), 3u);
    EXPECT_EQ(list.GetResidentCount(), 3u);
    EXPECT_EQ(list.nPushes, 3);

    List::read_accessor acc;
    ASSERT_TRUE(list.find(acc, 20));
    // The second insertion carries sequence 1; the hit count of 2 covers the insert and this find,
    // and the in-use count of 1 is this accessor's hold.
    EXPECT_EQ(acc->GetSequence(), 1u);
    EXPECT_EQ(acc->GetKey().Get(), 20u);
    EXPECT_EQ(acc->GetHitCount(), 2u);
    EXPECT_EQ(acc->GetInUseCount(), 1u);
    EXPECT_EQ(acc->GetOwner(), &list);
}

TEST_F(HashList, FindMovesTheItemToTheTailAndEraseFrontTakesTheNewHead)
{
    for (uint32_t key : {1u, 2u, 3u})
        InsertReleased(key);
    {
        List::read_accessor acc;
        // Order was 1, 2, 3; the find moves 1 to the tail, leaving 2, 3, 1.
        ASSERT_TRUE(list.find(acc, 1));
        EXPECT_EQ(list.nReadTouches, 1);
        EXPECT_EQ(list.GetHeadKey().Get(), 2u);
        EXPECT_EQ(list.GetTailKey().Get(), 1u);
    }
    // Head 2 is unheld, so it is erased and 3 becomes the head.
    EXPECT_TRUE(list.try_erase_front());
    EXPECT_EQ(list.GetHeadKey().Get(), 3u);
    EXPECT_EQ(list.GetResidentCount(), 2u);
    EXPECT_EQ(list.GetListLength(), 2u);
    List::read_accessor gone;
    EXPECT_FALSE(list.find(gone, 2));
}

TEST_F(HashList, EraseByKeyUnlinksTheItemAndCountsIt)
{
    for (uint32_t key : {1u, 2u, 3u})
        InsertReleased(key);
    // A second erase of the same key finds nothing and returns false.
    EXPECT_TRUE(list.erase(2));
    EXPECT_FALSE(list.erase(2));
    EXPECT_EQ(list.GetResidentCount(), 2u);
    EXPECT_EQ(list.GetHeadKey().Get(), 1u);
    // With 2 gone, 1 is the head again, and erasing it leaves 3.
    EXPECT_TRUE(list.try_erase_front());
    EXPECT_EQ(list.GetHeadKey().Get(), 3u);
}

TEST_F(HashList, AnItemFoundTwiceAndReleasedOnceStillBlocksEraseFront)
{
    InsertReleased(7);
    InsertReleased(8);
    List::read_accessor first, second;
    ASSERT_TRUE(list.find(first, 8));
    // Order is now 8, 7 after the find of 7 and the earlier find of 8.
    ASSERT_TRUE(list.find(second, 7));  // 7 was the head; now 8 is
    ASSERT_TRUE(list.find(first, 8));   // re-find through the same accessor: one hold, not two
    List::read_accessor third;
    ASSERT_TRUE(list.find(third, 8));
    // After the re-find and the third find, 8 is at the tail again, so the order is 7, 8.
    EXPECT_EQ(list.GetHeadKey().Get(), 7u);
    second.release();
    EXPECT_TRUE(list.try_erase_front());  // 7 is free
    EXPECT_EQ(list.GetHeadKey().Get(), 8u);
    // first and third both hold 8.
    EXPECT_EQ(third->GetInUseCount(), 2u);
    first.release();
    // third still holds 8, so the head cannot be erased.
    EXPECT_FALSE(list.try_erase_front());
    third.release();
    EXPECT_TRUE(list.try_erase_front());
    EXPECT_EQ(list.GetListLength(), 0u);
    EXPECT_EQ(list.GetResidentCount(), 0u);
    EXPECT_EQ(list.GetHeadKey().Get(), kNone);
}

TEST_F(HashList, WriteHoldsCountAsInUseAndPresentInsertsMoveToTheTail)
{
    for (uint32_t key : {1u, 2u, 3u})
        InsertReleased(key);
    List::write_accessor writer;
    // The write find counts through touch_write and moves 1 to the tail: order 2, 3, 1.
    ASSERT_TRUE(list.find(writer, 1));
    EXPECT_EQ(list.nWriteTouches, 1);
    EXPECT_EQ(writer->GetInUseCount(), 1u);
    writer->nValue = 5;
    writer.release();

    List::write_accessor again;
    // insert returns false for a present key but still fills the accessor and moves the item to
    // the tail: order 3, 1, 2.
    EXPECT_FALSE(list.insert(again, 2));
    EXPECT_EQ(again->GetHitCount(), 2u);
    EXPECT_EQ(again->GetInUseCount(), 1u);
    EXPECT_EQ(list.GetTailKey().Get(), 2u);
    EXPECT_EQ(list.GetHeadKey().Get(), 3u);
    EXPECT_EQ(list.GetResidentCount(), 3u);
    EXPECT_EQ(list.nPushes, 3);
    again.release();

    List::read_accessor reader;
    // The value written through the write accessor is still there after release.
    ASSERT_TRUE(list.find(reader, 1));
    EXPECT_EQ(reader->nValue, 5);
}

// A writer's item handed to a reader stays held throughout: the purge's erase cannot take it, other
// readers can share it, and once the reader lets go it is erased as usual.
TEST_F(HashList, ADowngradedHoldKeepsTheItemFromEraseFront)
{
    List::write_accessor writer;
    ASSERT_TRUE(list.insert(writer, 7));
    writer->nValue = 70;
    List::read_accessor reader;
    // The hold moves rather than doubles: the writer ends empty and the in-use count stays 1.
    List::downgrade(writer, reader);
    EXPECT_TRUE(writer.empty());
    ASSERT_FALSE(reader.empty());
    EXPECT_EQ(reader->nValue, 70);
    EXPECT_EQ(reader.value().GetInUseCount(), 1u);
    // The reader's hold keeps item 7 at the head.
    EXPECT_FALSE(list.try_erase_front());
    {
        List::read_accessor other;
        // Other readers can share an item held by a reader.
        EXPECT_TRUE(list.find(other, 7));
    }
    reader.release();
    EXPECT_TRUE(list.try_erase_front());
    EXPECT_EQ(list.GetResidentCount(), 0u);

    // An empty writer leaves the reader empty too.
    InsertReleased(8);
    List::read_accessor held;
    ASSERT_TRUE(list.find(held, 8));
    List::write_accessor none;
    // Downgrading from an empty writer empties the reader and releases its hold on 8, so the purge
    // below succeeds.
    List::downgrade(none, held);
    EXPECT_TRUE(held.empty());
    EXPECT_TRUE(list.try_erase_front());
}

TEST_F(HashList, ItemsErasedThroughTheMapLeaveTheListWhole)
{
    for (uint32_t key : {1u, 2u, 3u, 4u})
        InsertReleased(key);
    for (uint32_t key : {2u, 4u, 1u}) {
        List::MapType::accessor none;
        // Erasing through the map directly also unlinks the item from the list: 4 items minus 3
        // leaves only 3, as head and tail.
        ASSERT_TRUE(list.Map().Access(none, key, List::MapType::ERASE));
    }
    EXPECT_EQ(list.GetListLength(), 1u);
    EXPECT_EQ(list.GetHeadKey().Get(), 3u);
    EXPECT_EQ(list.GetTailKey().Get(), 3u);
    InsertReleased(5);
    // 3 is the head and unheld, so it goes and 5 becomes the head.
    EXPECT_TRUE(list.try_erase_front());
    EXPECT_EQ(list.GetHeadKey().Get(), 5u);
}

TEST_F(HashList, ClearEmptiesTheList)
{
    for (uint32_t key = 0; key < 100; ++key)
        InsertReleased(key);
    // After clear the list starts over: a new insert becomes the head.
    list.clear();
    EXPECT_EQ(list.GetListLength(), 0u);
    EXPECT_EQ(list.GetHeadKey().Get(), kNone);
    EXPECT_EQ(list.GetTailKey().Get(), kNone);
    InsertReleased(1);
    EXPECT_EQ(list.GetHeadKey().Get(), 1u);
}

TEST_F(HashList, AssignedItemTakesTheSourcesPlaceAndLeavesItsOwn)
{
    for (uint32_t key : {1u, 2u, 3u})
        InsertReleased(key);
    {
        List::write_accessor source, target;
        ASSERT_TRUE(list.find(source, 1));  // order now 2, 3, 1
        ASSERT_TRUE(list.find(target, 2));  // order now 3, 1, 2
        source->nValue = 11;
        // Assignment copies the key as well as the payload, so the target now reports key 1.
        target.value() = source.value();
        EXPECT_EQ(target->nValue, 11);
        EXPECT_EQ(target->GetKey().Get(), 1u);
    }
    // The target stands where the source stood; the source is out of the list.
    EXPECT_EQ(list.GetListLength(), 2u);
    EXPECT_EQ(list.GetHeadKey().Get(), 3u);
    EXPECT_EQ(list.GetTailKey().Get(), 1u);
    // The head 3 is unheld once both accessors are gone, so it is erased; clear then removes the
    // rest.
    EXPECT_TRUE(list.try_erase_front());
    list.clear();
    EXPECT_EQ(list.GetListLength(), 0u);
    EXPECT_EQ(list.GetHeadKey().Get(), kNone);
}

}  // namespace
