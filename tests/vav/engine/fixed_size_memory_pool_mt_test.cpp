// The precinct input pool: sizes, the bounded first-in-first-out free list, the memory counter, and
// blocks taken and given back from several threads.

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "vav/engine/fixed_size_memory_pool.h"

namespace {

using QRX::CFixedSizeMemoryPool;
using QRX::SDK::CAtomicUnsignedInt64;

// Each case checks the stride the constructor derives, in cells, and the block size, in bytes, and
// that construction alone charges nothing to the counter. For 138 four-byte cells a row is 552
// bytes: alignment 16 rounds it to 560 bytes (140 cells) and alignment 32 to 576 (144 cells), so a
// block is 140 * 4 * 138 = 77280 bytes. In the last case 32778 * 4 = 131112 bytes round to 131120,
// and times 32778 rows that is beyond the range of 32 bits.
TEST(FixedSizeMemoryPool, RowsArePaddedToTheAlignmentInSixtyFourBits)
{
    struct SCase {
        int32_t nSide;  // cells per row and rows: twice a block side plus 10
        int32_t nAlignment;
        int64_t nStride;
        uint64_t nBlockSize;
    };
    const SCase cases[] = {
        {138, 16, 140, 77280},
        {138, 32, 144, 79488},
        // Blocks of 16384: 131,120 bytes a row and more than 2^32 bytes a block.
        {32778, 16, 32780, uint64_t{131120} * 32778},
    };
    for (const SCase& c : cases) {
        CAtomicUnsignedInt64 counter;
        // The arguments are the width and height in cells, the cell type, the free-list bound (the
        // next test shows a bound of 2 freeing a third released block), the counter the pool
        // charges, and the row alignment.
        CFixedSizeMemoryPool pool(c.nSide, c.nSide, QRX::SDK::CELL_IEEE4, 8, &counter, c.nAlignment);
        EXPECT_EQ(pool.GetRowStride(), c.nStride) << c.nSide << " at " << c.nAlignment;
        EXPECT_EQ(pool.GetBlockSize(), c.nBlockSize) << c.nSide << " at " << c.nAlignment;
        EXPECT_EQ(counter.Get(), 0u);
    }
}

// With a free-list bound of 2, three blocks are allocated, and releasing all three keeps two and
// frees one. The kept blocks come back in the order they were released, and Purge and the
// destructor each free whatever is on the list.
TEST(FixedSizeMemoryPool, TheFreeListIsBoundedAndFirstInFirstOut)
{
    CAtomicUnsignedInt64 counter;
    const uint64_t nBlock = 77280;
    {
        CFixedSizeMemoryPool pool(138, 138, QRX::SDK::CELL_IEEE4, 2, &counter, 32);
        pool.Purge();  // empty: nothing changes
        EXPECT_EQ(counter.Get(), 0u);
        void* blocks[3] = {pool.Acquire(), pool.Acquire(), pool.Acquire()};
        for (void* pBlock : blocks) {
            ASSERT_NE(pBlock, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(pBlock) % 32, 0u);
        }
        const uint64_t nSize = pool.GetBlockSize();
        // The first test gives 79488 bytes for this shape at alignment 32, so only a lower bound
        // is checked here.
        EXPECT_GE(nSize, nBlock);
        // The counter is charged the full block size for each block allocated, whether the caller
        // holds it or it waits on the free list.
        EXPECT_EQ(counter.Get(), 3 * nSize);
        for (void* pBlock : blocks)
            pool.Release(pBlock);
        EXPECT_EQ(counter.Get(), 2 * nSize);  // the third was freed at once
        // blocks[0] was released first, so it is handed out first. Reuse allocates nothing, so the
        // counter stays at two blocks.
        EXPECT_EQ(pool.Acquire(), blocks[0]);
        EXPECT_EQ(pool.Acquire(), blocks[1]);
        EXPECT_EQ(counter.Get(), 2 * nSize);
        pool.Release(blocks[0]);
        pool.Release(blocks[1]);
        // Purge frees both pooled blocks, so the next Acquire has to allocate afresh and charges
        // one block again.
        pool.Purge();
        EXPECT_EQ(counter.Get(), 0u);
        void* pAgain = pool.Acquire();
        ASSERT_NE(pAgain, nullptr);
        EXPECT_EQ(counter.Get(), nSize);
        pool.Release(pAgain);
    }
    EXPECT_EQ(counter.Get(), 0u);  // the destructor freed the free list
}

// A block the caller still holds when the pool is destroyed stays charged, because the destructor
// frees only the free list. The caller then frees that block itself with std::free.
TEST(FixedSizeMemoryPool, BlocksOutWhenThePoolGoesAreNotTracked)
{
    CAtomicUnsignedInt64 counter;
    void* pOut = nullptr;
    uint64_t nSize = 0;
    {
        CFixedSizeMemoryPool pool(10, 10, QRX::SDK::CELL_UINT8, 4, &counter, 16);
        nSize = pool.GetBlockSize();
        pOut = pool.Acquire();
        // This second block goes onto the free list, so the destructor frees and uncharges it,
        // leaving only pOut's size on the counter.
        pool.Release(pool.Acquire());
    }
    EXPECT_EQ(counter.Get(), nSize);
    std::free(pOut);
}

// Four threads each run 500 acquire and release rounds at once. Up to four blocks can be live
// together, but after every thread joins at most three can remain, because the free-list bound is
// 3.
TEST(FixedSizeMemoryPool, ThreadsShareThePool)
{
    CAtomicUnsignedInt64 counter;
    {
        CFixedSizeMemoryPool pool(70, 70, QRX::SDK::CELL_IEEE4, 3, &counter, 16);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&pool, t] {
                for (int i = 0; i < 500; ++i) {
                    auto* pBlock = static_cast<float*>(pool.Acquire());
                    if (pBlock == nullptr)
                        continue;
                    pBlock[0] = float(t);
                    // The last float of a 70 x 70 block lies inside the block, because rows padded
                    // to the alignment only make the block larger.
                    pBlock[70 * 70 - 1] = float(i);
                    pool.Release(pBlock);
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_LE(counter.Get(), 3 * pool.GetBlockSize());
    }
    // The destructor frees every pooled block, and nothing is still held by a thread, so the
    // counter returns to zero.
    EXPECT_EQ(counter.Get(), 0u);
}

}  // namespace
