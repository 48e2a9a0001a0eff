/*
 * Checks the queue on a single thread. Items pop in push order, and try_pop leaves its output
 * alone when the queue is empty. try_push is refused once the size reaches the capacity, 1024 by
 * default, while push ignores that limit. Destroying the queue leaves the blocks its pointers
 * refer to alone. A derived class pushes through the base, and pops through a base reference reach
 * the same items.
 */
#include "runtime/stl_concurrent_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using QRX::SDK::stl_concurrent_queue;

TEST(ConcurrentQueue, FirstInFirstOut)
{
    stl_concurrent_queue<std::string> queue;
    std::string value = "untouched";
    EXPECT_FALSE(queue.try_pop(value));
    EXPECT_EQ(value, "untouched");
    for (const char* text : {"a", "b", "c"})
        EXPECT_TRUE(queue.try_push(text));
    for (const char* expected : {"a", "b", "c"}) {
        ASSERT_TRUE(queue.try_pop(value));
        EXPECT_EQ(value, expected);
    }
    EXPECT_FALSE(queue.try_pop(value));
}

TEST(ConcurrentQueue, TryPushStopsAtTheCapacity)
{
    stl_concurrent_queue<unsigned int> queue;
    EXPECT_EQ(queue.capacity(), 1024u);
    for (unsigned int i = 0; i < 1024; ++i)
        ASSERT_TRUE(queue.try_push(i));
    // The 1025th try_push fails at the default capacity of 1024.
    EXPECT_FALSE(queue.try_push(1024));

    queue.set_capacity(2);
    unsigned int nValue = 0;
    ASSERT_TRUE(queue.try_pop(nValue));
    EXPECT_EQ(nValue, 0u);
    // Lowering the capacity to 2 keeps the 1023 items, and try_push is refused until the size
    // drops below 2.
    EXPECT_FALSE(queue.try_push(7));  // still far above the new capacity

    stl_concurrent_queue<unsigned int> small;
    small.set_capacity(2);
    EXPECT_TRUE(small.try_push(1));
    EXPECT_TRUE(small.try_push(2));
    EXPECT_FALSE(small.try_push(3));
    ASSERT_TRUE(small.try_pop(nValue));
    EXPECT_TRUE(small.try_push(3));

    stl_concurrent_queue<unsigned int> none;
    // Capacity 0 refuses every try_push.
    none.set_capacity(0);
    EXPECT_FALSE(none.try_push(1));
}

TEST(ConcurrentQueue, PushIgnoresTheCapacity)
{
    stl_concurrent_queue<unsigned int> queue;
    queue.set_capacity(1);
    for (unsigned int i = 0; i < 5; ++i)
        queue.push(i);
    // Five items exceed the capacity of 1, so try_push is refused, yet all five still pop in
    // order.
    EXPECT_FALSE(queue.try_push(5));
    for (unsigned int expected = 0; expected < 5; ++expected) {
        unsigned int nValue = 99;
        ASSERT_TRUE(queue.try_pop(nValue));
        EXPECT_EQ(nValue, expected);
    }
}

TEST(ConcurrentQueue, DestructionFreesNodesButNotThePointedBlocks)
{
    auto block = std::make_unique<int>(42);
    {
        stl_concurrent_queue<int*> queue;
        ASSERT_TRUE(queue.try_push(block.get()));
    }
    // The queue held only the pointer, so the int is still live and the unique_ptr frees it once.
    EXPECT_EQ(*block, 42);  // still ours to free (AddressSanitizer would see a double free)
}

// The block queue of a view derives from the template and appends through push.
class CBlockNumbers : public stl_concurrent_queue<unsigned int> {
public:
    void Queue(unsigned int nBlock) { push(nBlock); }
};

TEST(ConcurrentQueue, DerivedQueuesUseTheSameLock)
{
    CBlockNumbers queue;
    queue.Queue(7);
    stl_concurrent_queue<unsigned int>& base = queue;
    unsigned int nBlock = 0;
    ASSERT_TRUE(base.try_pop(nBlock));
    EXPECT_EQ(nBlock, 7u);
}

}  // namespace
