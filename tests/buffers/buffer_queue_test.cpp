/*
 * Checks the queue of buffer sets on one thread. It covers first-in first-out order, how long Pop
 * waits for a zero, finite or endless time, and how the stop flag treats queued sets. It also
 * checks how Resize adds or removes sets, and that Clear and destruction give back the memory
 * counted for queued buffers.
 */
#include "buffers/buffer_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "runtime/system_utilities.h"

namespace {

using namespace QRX::SDK;

// In these tests a set is told apart only by how many buffers it holds.
std::unique_ptr<Buffer2DSet> SetOf(size_t nBuffers)
{
    return std::make_unique<Buffer2DSet>(nBuffers);
}

// The division truncates to whole milliseconds, so 999 µs counts as 0.
int64_t ElapsedMs(int64_t nStartUs)
{
    return (QRXGetTimeStampUs() - nStartUs) / 1000;
}

TEST(BufferQueue, SetsComeOutInTheOrderTheyWentIn)
{
    CBuffer2DQueue queue;
    EXPECT_TRUE(queue.Push(SetOf(1)));
    EXPECT_TRUE(queue.Push(SetOf(2)));
    EXPECT_TRUE(queue.Push(SetOf(3)));
    for (size_t n = 1; n <= 3; ++n) {
        const std::unique_ptr<Buffer2DSet> pSet = queue.Pop(0);
        ASSERT_NE(pSet, nullptr);
        EXPECT_EQ(pSet->size(), n);
    }
    EXPECT_EQ(queue.GetCount(), 0u);
    // A null set is refused rather than queued.
    EXPECT_FALSE(queue.Push(nullptr));
}

TEST(BufferQueue, PopOfZeroOnAnEmptyQueueWaitsAtMostOneStep)
{
    CBuffer2DQueue queue;
    const int64_t nStart = QRXGetTimeStampUs();
    EXPECT_EQ(queue.Pop(0), nullptr);
    EXPECT_LT(ElapsedMs(nStart), 500);  // one 50 ms step, with room for a slow machine
}

TEST(BufferQueue, PopTimesOutAfterItsTime)
{
    CBuffer2DQueue queue;
    const int64_t nStart = QRXGetTimeStampUs();
    EXPECT_EQ(queue.Pop(1000), nullptr);
    const int64_t nElapsed = ElapsedMs(nStart);
    EXPECT_GE(nElapsed, 1000);
    EXPECT_LT(nElapsed, 3000);
}

TEST(BufferQueue, TheStopFlagEndsPopOnAnEmptyQueueOnly)
{
    CBuffer2DQueue queue;
    // Once raised, the stop flag stays up until SetStop(false), which the test lowers again at the
    // end.
    queue.SetStop(true);
    EXPECT_TRUE(queue.IsStopped());
    const int64_t nStart = QRXGetTimeStampUs();
    EXPECT_EQ(queue.Pop(-1), nullptr);
    EXPECT_LT(ElapsedMs(nStart), 500);
    ASSERT_TRUE(queue.Push(SetOf(1)));
    EXPECT_NE(queue.Pop(-1), nullptr);  // a queued set is still handed out
    queue.SetStop(false);
    EXPECT_FALSE(queue.IsStopped());
}

TEST(BufferQueue, ResizeGrowsWithEmptySetsAndCutsFromTheEnd)
{
    CBuffer2DQueue queue;
    EXPECT_FALSE(queue.Resize(3, 4).Failed());
    EXPECT_EQ(queue.GetCount(), 3u);
    // Shrinking from 3 sets to 1 drops the two at the end. A later Resize to the same count leaves
    // the buffer count of the existing set at 4, even though it asks for 9.
    EXPECT_FALSE(queue.Resize(1, 4).Failed());
    EXPECT_EQ(queue.GetCount(), 1u);
    EXPECT_FALSE(queue.Resize(1, 9).Failed());  // same count: nothing changes
    ASSERT_TRUE(queue.Push(SetOf(2)));
    // The queue holds a 4-buffer set and the pushed 2-buffer set. Growing to 3 appends one new
    // 5-buffer set, so pops give 4, 2, 5, and each buffer is still unallocated.
    EXPECT_FALSE(queue.Resize(3, 5).Failed());  // queued sets keep their size
    const size_t expected[] = {4, 2, 5};
    for (size_t n : expected) {
        const std::unique_ptr<Buffer2DSet> pSet = queue.Pop(0);
        ASSERT_NE(pSet, nullptr);
        ASSERT_EQ(pSet->size(), n);
        for (const CBuffer2D& buffer : *pSet) {
            EXPECT_TRUE(buffer.IsUnset());
            EXPECT_EQ(buffer.GetData(), nullptr);
        }
    }
}

TEST(BufferQueue, ClearAndDestructionReleaseTheQueuedBuffers)
{
    // The memory counter is shared by every buffer, so the test compares against its value at the
    // start rather than against zero.
    const uint64_t nBefore = CBuffer2D::GetMemoryCounter()->Get();
    {
        CBuffer2DQueue queue;
        for (int i = 0; i < 2; ++i) {
            auto pSet = SetOf(2);
            for (CBuffer2D& buffer : *pSet)
                ASSERT_TRUE(buffer.Alloc(64u, CELL_IEEE4, 0));
            ASSERT_TRUE(queue.Push(std::move(pSet)));
        }
        EXPECT_GT(CBuffer2D::GetMemoryCounter()->Get(), nBefore);
        EXPECT_FALSE(queue.Clear().Failed());
        EXPECT_EQ(queue.GetCount(), 0u);
        EXPECT_EQ(CBuffer2D::GetMemoryCounter()->Get(), nBefore);

        auto pSet = SetOf(1);
        ASSERT_TRUE((*pSet)[0].Alloc(64u, CELL_IEEE4, 0));
        ASSERT_TRUE(queue.Push(std::move(pSet)));
    }
    // The set still queued when the queue went out of scope must have been released by the
    // destructor.
    EXPECT_EQ(CBuffer2D::GetMemoryCounter()->Get(), nBefore);
}

}  // namespace
