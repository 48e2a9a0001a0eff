/*
 * Checks that the tier-1 coder's block-buffer pool lends each entry to one borrower at a time.
 * Twelve threads repeatedly take and return 32-side INT32 buffers. Each thread stamps the first
 * cell with its own index, yields, and reads the cell back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "jpc/t1/t1_coder.h"

namespace QRX::JPC {
namespace {

// Twelve threads share eight buffers: no entry is ever lent to two borrowers at once.
TEST(BlockBufferPoolThreads, NoEntryIsLentTwice)
{
    CT1Coder::InitBlockBufferPool();
    std::atomic<int> doubleLends{0}, misses{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
        threads.emplace_back([t, &doubleLends, &misses] {
            for (int i = 0; i < 2000; ++i) {
                CT1Coder::CBlockBufferEntry* pEntry = CT1Coder::TakeBlockBuffer(32, SDK::CELL_INT32);
                // A null take is counted as a miss, not a failure, since twelve threads compete
                // for eight entries.
                if (pEntry == nullptr) {
                    ++misses;
                    continue;
                }
                auto* pCell = static_cast<int32_t*>(pEntry->m_pBuffer->GetData());
                *pCell = t;
                std::this_thread::yield();
                // A changed stamp means another thread held the same entry during the yield.
                if (*pCell != t)
                    ++doubleLends;
                CT1Coder::ReturnBlockBuffer(pEntry);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(doubleLends.load(), 0);
    // All back: eight takes succeed again.
    for (int i = 0; i < 8; ++i)
        EXPECT_NE(CT1Coder::TakeBlockBuffer(32, SDK::CELL_INT32), nullptr);
    CT1Coder::FreeBlockBufferPool();
}

}  // namespace
}  // namespace QRX::JPC
