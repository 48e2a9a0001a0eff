/*
 * Exercises CBuffer2DCache lookups: a request names a rectangle and a cell type, and FindBuffer
 * either reports a hit in the slot that already holds that rectangle and type, or hands out a slot
 * with fresh cells. When a slot must be chosen, a free slot is preferred, and with every slot in
 * use the one whose rectangle lies nearest the origin is replaced. The tests also follow how
 * blocks are charged to the buffer or cache memory counter, and how SetSize and copying keep or
 * release slots.
 */
#include "buffers/buffer_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "tests/buffers/buffer_test_support.h"

namespace {

using namespace QRX::SDK;
using QRX::test::ChargeOf;

class BufferCacheTest : public ::testing::Test {
protected:
    void SetUp() override { QRX::test::PinAlignment(false); }

    // Asks the cache for a rectangle and checks where the answer came from.
    CBuffer2D* Find(const CRect2D& rect, CellType eType, uint32_t nExpectedIndex, bool bExpectedFound,
                    bool bCacheFlag = false)
    {
        // Start values differ from every expected answer, so the checks below prove that
        // FindBuffer wrote both outputs.
        uint32_t nIndex = 99;
        bool bFound = !bExpectedFound;
        CBuffer2D* pBuffer = m_Cache.FindBuffer(nIndex, rect, bFound, eType, bCacheFlag);
        EXPECT_EQ(nIndex, nExpectedIndex);
        EXPECT_EQ(bFound, bExpectedFound);
        // The returned pointer must be the slot itself, not a copy of it.
        EXPECT_EQ(pBuffer, m_Cache.GetBuffer(nExpectedIndex));
        if (pBuffer) {
            EXPECT_TRUE(pBuffer->SameRect(rect));
            EXPECT_EQ(pBuffer->GetCellType(), eType);
            EXPECT_NE(pBuffer->GetData(), nullptr);
        }
        return pBuffer;
    }

    CBuffer2DCache m_Cache;
};

TEST_F(BufferCacheTest, ACacheWithoutBuffersFindsNothing)
{
    uint32_t nIndex = 5;
    bool bFound = true;
    // Even with zero slots, the outputs are reset to index 0 and not found.
    EXPECT_EQ(m_Cache.FindBuffer(nIndex, CRect2D(0, 0, 4, 4), bFound, CELL_UINT8, false), nullptr);
    EXPECT_EQ(nIndex, 0u);
    EXPECT_FALSE(bFound);
    EXPECT_EQ(m_Cache.GetBuffer(0), nullptr);
}

TEST_F(BufferCacheTest, AHitReturnsTheEarlierCellsAndAnotherTypeTakesAFreeBuffer)
{
    m_Cache.SetSize(2);
    const CRect2D rect(0, 0, 16, 4);
    CBuffer2D* pFirst = Find(rect, CELL_UINT8, 0, false);
    static_cast<uint8_t*>(pFirst->GetData())[3] = 42;
    // A hit hands back the same cells, so the byte written above survives.
    CBuffer2D* pAgain = Find(rect, CELL_UINT8, 0, true);
    EXPECT_EQ(static_cast<uint8_t*>(pAgain->GetData())[3], 42);
    // The same rectangle with another type misses and takes the still free slot 1.
    Find(rect, CELL_INT16, 1, false);
    Find(rect, CELL_INT16, 1, true);
    Find(rect, CELL_UINT8, 0, true);
}

// Case 3 shows that a rectangle in the top row wins over one at the same x lower down.
TEST_F(BufferCacheTest, WithEveryBufferInUseTheOneNearestTheOriginIsReused)
{
    struct {
        const char* pName;
        CRect2D first, second;
        uint32_t nReused;
    } const cases[] = {
        {"origin first", {0, 0, 64, 64}, {64, 0, 128, 64}, 0},
        {"origin second", {64, 0, 128, 64}, {0, 0, 64, 64}, 1},
        {"lower row second", {0, 64, 64, 128}, {0, 0, 64, 64}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        CBuffer2DCache cache;
        cache.SetSize(2);
        uint32_t nIndex = 0;
        bool bFound = false;
        cache.FindBuffer(nIndex, c.first, bFound, CELL_UINT8, false);
        cache.FindBuffer(nIndex, c.second, bFound, CELL_UINT8, false);
        // The first rectangle has taken slot 0, so the second must land in slot 1.
        ASSERT_EQ(nIndex, 1u);
        const CRect2D third(128, 0, 192, 64);
        CBuffer2D* pBuffer = cache.FindBuffer(nIndex, third, bFound, CELL_UINT8, false);
        EXPECT_EQ(nIndex, c.nReused);
        EXPECT_FALSE(bFound);
        EXPECT_TRUE(pBuffer->SameRect(third));
    }
}

TEST_F(BufferCacheTest, AFreeBufferIsTakenBeforeOneInUse)
{
    m_Cache.SetSize(3);
    Find(CRect2D(0, 0, 8, 8), CELL_UINT8, 0, false);    // buffer 0 free: taken at once
    Find(CRect2D(8, 0, 16, 8), CELL_INT8, 2, false);    // of two free ones the later wins
    Find(CRect2D(16, 0, 24, 8), CELL_INT16, 1, false);  // a free one before one in use
    m_Cache.GetBuffer(2)->Free();                       // keeps its rectangle but no cells: free
    // Slots 0 and 1 still hold cells, so the freed slot 2 is taken.
    Find(CRect2D(24, 0, 32, 8), CELL_UINT8, 2, false);
}

TEST_F(BufferCacheTest, TheCacheFlagChargesTheCacheCounter)
{
    m_Cache.SetSize(1);
    // The counters are global, so only differences from these readings are checked.
    const uint64_t nBufferBefore = CBuffer2D::GetMemoryCounter()->Get();
    const uint64_t nCacheBefore = CBuffer2D::GetCacheMemoryCounter()->Get();

    // First a block charged to the buffer counter; reused with the flag, it is released from that counter.
    Find(CRect2D(0, 0, 16, 2), CELL_UINT8, 0, false);
    // A 16 by 2 UINT8 rectangle charges 32 bytes, plus whatever ChargeOf adds.
    EXPECT_EQ(CBuffer2D::GetMemoryCounter()->Get(), nBufferBefore + ChargeOf(32));
    CBuffer2D* pBuffer = Find(CRect2D(0, 2, 16, 4), CELL_UINT8, 0, false, true);
    EXPECT_EQ(pBuffer->GetChargeCounter(), CBuffer2D::GetCacheMemoryCounter());
    // The earlier 32-byte charge is gone from the buffer counter, not merely duplicated.
    EXPECT_EQ(CBuffer2D::GetMemoryCounter()->Get(), nBufferBefore);
    EXPECT_EQ(CBuffer2D::GetCacheMemoryCounter()->Get(), nCacheBefore + ChargeOf(32));
    // Heap class 2 was asked for: the memory method either keeps the class or tags the heap it chose.
    const int32_t nHeapId = pBuffer->GetHeapId();
    EXPECT_TRUE(nHeapId == 2 || nHeapId == 0 || (static_cast<uint32_t>(nHeapId) & 0x80000000u)) << nHeapId;

    // Shrinking to zero slots releases every block, bringing the cache counter back.
    m_Cache.SetSize(0);
    EXPECT_EQ(CBuffer2D::GetCacheMemoryCounter()->Get(), nCacheBefore);
}

TEST_F(BufferCacheTest, SetSizeKeepsTheBuffersThatStay)
{
    const uint64_t nBefore = CBuffer2D::GetMemoryCounter()->Get();
    m_Cache.SetSize(2);
    CBuffer2D* pKept = Find(CRect2D(0, 0, 16, 1), CELL_UINT8, 0, false);
    void* const pCells = pKept->GetData();
    Find(CRect2D(0, 1, 16, 2), CELL_UINT8, 1, false);
    m_Cache.SetSize(1);
    // Only slot 0, a 16 by 1 rectangle charged as 16 bytes, stays after shrinking.
    EXPECT_EQ(CBuffer2D::GetMemoryCounter()->Get(), nBefore + ChargeOf(16));
    m_Cache.SetSize(5);  // grows through reallocation: the block moves with its buffer
    EXPECT_EQ(m_Cache.GetSize(), 5u);
    EXPECT_EQ(m_Cache.GetBuffer(0)->GetData(), pCells);
    EXPECT_TRUE(m_Cache.GetBuffer(0)->OwnsCells());
    EXPECT_TRUE(m_Cache.GetBuffer(4)->IsUnset());
    // Valid indexes run from 0 to GetSize() - 1; index 5 is past the end.
    EXPECT_EQ(m_Cache.GetBuffer(5), nullptr);
    Find(CRect2D(0, 0, 16, 1), CELL_UINT8, 0, true);
}

TEST_F(BufferCacheTest, ACopyTakesTheBuffersOver)
{
    const uint64_t nBefore = CBuffer2D::GetMemoryCounter()->Get();
    {
        auto* pOriginal = new CBuffer2DCache;
        pOriginal->SetSize(1);
        uint32_t nIndex = 0;
        bool bFound = false;
        void* const pCells = pOriginal->FindBuffer(nIndex, CRect2D(0, 0, 8, 8), bFound, CELL_UINT8, false)->GetData();
        CBuffer2DCache copy(*pOriginal);
        delete pOriginal;  // its buffer only wraps the block now
        EXPECT_EQ(copy.GetBuffer(0)->GetData(), pCells);
        EXPECT_TRUE(copy.GetBuffer(0)->OwnsCells());
        // An 8 by 8 UINT8 block is charged as 8 rows of 16 bytes; the copy still holds it.
        EXPECT_EQ(CBuffer2D::GetMemoryCounter()->Get(), nBefore + ChargeOf(8 * 16));
    }
    // Leaving the scope destroys the copy, which releases the block it took over.
    EXPECT_EQ(CBuffer2D::GetMemoryCounter()->Get(), nBefore);
}

}  // namespace
