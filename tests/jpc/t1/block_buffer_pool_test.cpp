/*
 * Checks the tier-1 block-buffer pool: eight entries for each side 32, 64, 128 and 256, in INT16
 * and INT32. A take answers null when its list is exhausted or the size or type is not kept. A
 * returned entry is handed out again, and shutdown empties the pool until the next start-up. The
 * fixture starts the pool before each test and frees it after, so tests share no lent entries.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "jpc/t1/t1_coder.h"

namespace QRX::JPC {
namespace {

// Every test starts from a full pool and leaves an empty one.
class BlockBufferPool : public ::testing::Test {
protected:
    void SetUp() override { CT1Coder::InitBlockBufferPool(); }
    void TearDown() override { CT1Coder::FreeBlockBufferPool(); }
};

TEST_F(BlockBufferPool, EightBuffersPerSizeAndTypeThenNull)
{
    for (SDK::CellType eType : {SDK::CELL_INT16, SDK::CELL_INT32}) {
        for (uint16_t size : {32, 64, 128, 256}) {
            std::set<CT1Coder::CBlockBufferEntry*> taken;
            for (int i = 0; i < 8; ++i) {
                CT1Coder::CBlockBufferEntry* pEntry = CT1Coder::TakeBlockBuffer(size, eType);
                // ASSERT ends the test here, so a null entry is never dereferenced below.
                ASSERT_NE(pEntry, nullptr) << size << " take " << i;
                EXPECT_TRUE(pEntry->m_bInUse);
                EXPECT_EQ(pEntry->m_nSize, size);
                const SDK::CBuffer2D& buffer = *pEntry->m_pBuffer;
                EXPECT_EQ(buffer.GetCellType(), eType);
                // Each buffer is a square with the requested side, anchored at 0,0.
                EXPECT_TRUE(buffer.SameRect(SDK::CRect2D(0, 0, size, size)));
                EXPECT_NE(buffer.GetData(), nullptr);
                taken.insert(pEntry);
            }
            EXPECT_EQ(taken.size(), 8u);
            // The ninth take of one size and type fails while the other lists keep their entries,
            // as the later loop passes show.
            EXPECT_EQ(CT1Coder::TakeBlockBuffer(size, eType), nullptr);
        }
    }
}

TEST_F(BlockBufferPool, AReturnedEntryIsTheNextOneTaken)
{
    std::vector<CT1Coder::CBlockBufferEntry*> taken;
    for (int i = 0; i < 9; ++i)
        taken.push_back(CT1Coder::TakeBlockBuffer(64, SDK::CELL_INT16));
    // Eight entries are lent and the ninth take answers null, so taken[3] is the only free entry
    // once returned.
    EXPECT_EQ(taken[8], nullptr);
    // The cells keep what the borrower left.
    static_cast<int16_t*>(taken[3]->m_pBuffer->GetData())[0] = 1234;
    CT1Coder::ReturnBlockBuffer(taken[3]);
    EXPECT_FALSE(taken[3]->m_bInUse);
    CT1Coder::CBlockBufferEntry* pAgain = CT1Coder::TakeBlockBuffer(64, SDK::CELL_INT16);
    EXPECT_EQ(pAgain, taken[3]);
    EXPECT_EQ(static_cast<int16_t*>(pAgain->m_pBuffer->GetData())[0], 1234);
    CT1Coder::ReturnBlockBuffer(nullptr);  // ignored

    // After returning two, the earlier one in vector order comes back first.
    CT1Coder::ReturnBlockBuffer(taken[6]);
    CT1Coder::ReturnBlockBuffer(taken[1]);
    // Return order does not decide: taken[6] went back first, yet taken[1] comes out first.
    EXPECT_EQ(CT1Coder::TakeBlockBuffer(64, SDK::CELL_INT16), taken[1]);
    EXPECT_EQ(CT1Coder::TakeBlockBuffer(64, SDK::CELL_INT16), taken[6]);
}

TEST_F(BlockBufferPool, OtherSizesAndTypesAnswerNullWithoutTouchingAnEntry)
{
    EXPECT_EQ(CT1Coder::TakeBlockBuffer(48, SDK::CELL_INT16), nullptr);
    EXPECT_EQ(CT1Coder::TakeBlockBuffer(64, SDK::CELL_INT64), nullptr);
    // A side of 0 is not kept either.
    EXPECT_EQ(CT1Coder::TakeBlockBuffer(0, SDK::CELL_INT32), nullptr);
    EXPECT_EQ(CT1Coder::TakeBlockBuffer(64, SDK::CELL_IEEE4), nullptr);
    // All eight of the neighbouring lists are still free.
    for (SDK::CellType eType : {SDK::CELL_INT16, SDK::CELL_INT32}) {
        for (int i = 0; i < 8; ++i)
            EXPECT_NE(CT1Coder::TakeBlockBuffer(32, eType), nullptr);
        for (int i = 0; i < 8; ++i)
            EXPECT_NE(CT1Coder::TakeBlockBuffer(64, eType), nullptr);
    }
}

TEST_F(BlockBufferPool, ShutdownDeletesEntriesInUseAndTheEmptyPoolAnswersNull)
{
    // This entry is still lent at shutdown, so freeing the pool must delete it as well.
    ASSERT_NE(CT1Coder::TakeBlockBuffer(256, SDK::CELL_INT32), nullptr);
    // Nothing leaks (the sanitizer run sees it) and nothing answers after shutdown.
    CT1Coder::FreeBlockBufferPool();
    EXPECT_EQ(CT1Coder::TakeBlockBuffer(256, SDK::CELL_INT32), nullptr);
    // After shutdown even an untouched list answers null.
    EXPECT_EQ(CT1Coder::TakeBlockBuffer(32, SDK::CELL_INT16), nullptr);
    // A later start-up fills it again.
    CT1Coder::InitBlockBufferPool();
    EXPECT_NE(CT1Coder::TakeBlockBuffer(256, SDK::CELL_INT32), nullptr);
}

}  // namespace
}  // namespace QRX::JPC
