// The writer context base: its pool of input blocks and the two sources of input cells.

#include <gtest/gtest.h>

#include "buffers/buffer_2d.h"
#include "vav/engine/writer_context.h"

namespace {

using QRX::CError;
using QRX::CWideText;
using QRX::SDK::CAtomicUnsignedInt64;
using QRX::SDK::CBuffer2D;
using IWriterContext = QRX::VAV::CFile::IWriterContext;

// A context without a serialiser: only the base's pool and cell sources are exercised.
class CBareContext : public IWriterContext {
public:
    // StopAndReap is called from the derived destructor while these overrides still exist. Run
    // returns 0 at once.
    ~CBareContext() override { StopAndReap(); }
    void AddBlockPart(const PackedPrecinct&) override {}
    void AddEmptyPrecinct(const uint32_t*, uint16_t) override {}
    void ReportProgress(const CWideText&) override {}
    uint8_t ReportError(CError, const CWideText&) override { return 1; }
    bool IsComplete() override { return true; }

protected:
    uint64_t Run(void*) override { return 0; }
};

// Restores the pool switch when a test ends.
struct SForcedPool {
    // The switch is set through the class rather than an instance, so the destructor resets it to
    // false to keep later tests from seeing a forced pool.
    explicit SForcedPool(bool bForce) { IWriterContext::ForcePoolForTests(bForce); }
    ~SForcedPool() { IWriterContext::ForcePoolForTests(false); }
};

TEST(WriterContext, ThePoolIsMadeOnceAndFreedWithTheContext)
{
    // The counter follows the bytes that the pool holds, and its return to 0 after the scope shows
    // that the pool went with the context.
    CAtomicUnsignedInt64 counter;
    {
        CBareContext context;
        EXPECT_EQ(context.GetMemoryPool(), nullptr);
        EXPECT_EQ(context.AcquireInputCells().pCells, nullptr);  // no pool yet
        // The width is 2 x 64 + 10 = 138. A second CreateMemoryPool is refused, and the first
        // pool's width of 138 stays.
        ASSERT_TRUE(context.CreateMemoryPool(2 * 64 + 10, 2 * 64 + 10, QRX::SDK::CELL_IEEE4, 4, &counter));
        EXPECT_FALSE(context.CreateMemoryPool(10, 10, QRX::SDK::CELL_UINT8, 4, &counter));
        ASSERT_NE(context.GetMemoryPool(), nullptr);
        EXPECT_EQ(context.GetMemoryPool()->GetWidth(), 138);
        void* pBlock = context.GetMemoryPool()->Acquire();
        ASSERT_NE(pBlock, nullptr);
        context.GetMemoryPool()->Release(pBlock);
        // A released block is kept by the pool and still counted, so the counter equals one block
        // size.
        EXPECT_EQ(counter.Get(), context.GetMemoryPool()->GetBlockSize());
    }
    EXPECT_EQ(counter.Get(), 0u);
}

TEST(WriterContext, ForcedPoolCellsComeFromThePool)
{
    // With the pool forced, LoadScalableAllocator reports false and input cells come from the
    // pool.
    const SForcedPool forced(true);
    CAtomicUnsignedInt64 counter;
    CBareContext context;
    ASSERT_TRUE(context.CreateMemoryPool(138, 138, QRX::SDK::CELL_IEEE4, 4, &counter));
    EXPECT_FALSE(context.LoadScalableAllocator());
    const IWriterContext::InputCells cells = context.AcquireInputCells();
    ASSERT_NE(cells.pCells, nullptr);
    EXPECT_FALSE(cells.bFromAllocator);
    context.ReleaseInputCells(cells);
    const IWriterContext::InputCells again = context.AcquireInputCells();
    EXPECT_EQ(again.pCells, cells.pCells);  // recycled through the free list
    context.ReleaseInputCells(again);
}

TEST(WriterContext, AllocatorCellsGoBackToTheAllocator)
{
    CAtomicUnsignedInt64 counter;
    CBareContext context;
    ASSERT_TRUE(context.CreateMemoryPool(138, 138, QRX::SDK::CELL_IEEE4, 4, &counter));
    // Without the allocator's library there is nothing to check, so the test is skipped rather
    // than failed.
    if (!context.LoadScalableAllocator())
        GTEST_SKIP() << "the scalable allocator's library is not installed";
    // The shared cache counter must grow by exactly one pool block while the cells are held and
    // fall back once they are released, while the pool's own counter stays at 0.
    const uint64_t nBefore = CBuffer2D::GetCacheMemoryCounter()->Get();
    const IWriterContext::InputCells cells = context.AcquireInputCells();
    ASSERT_NE(cells.pCells, nullptr);
    EXPECT_TRUE(cells.bFromAllocator);
    // Cells from the allocator must meet CBuffer2D's alignment.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(cells.pCells) % uintptr_t(CBuffer2D::GetAlignment()), 0u);
    EXPECT_EQ(CBuffer2D::GetCacheMemoryCounter()->Get(), nBefore + context.GetMemoryPool()->GetBlockSize());
    context.ReleaseInputCells(cells);
    EXPECT_EQ(CBuffer2D::GetCacheMemoryCounter()->Get(), nBefore);
    EXPECT_EQ(counter.Get(), 0u);  // the pool stays empty
}

}  // namespace
