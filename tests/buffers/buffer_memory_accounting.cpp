// Memory accounting of cell buffers under a pinned memory manager: the scalable method, served by a
// capped stand-in library beside this program (overhead 64 bytes, heap ids left as given). Lowering
// the cap makes allocations fail, which must come back as error values with nothing charged.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "buffers/buffer_2d.h"
#include "buffers/buffer_cache.h"
#include "platform/module_path.h"
#include "tests/buffers/buffer_test_support.h"

namespace {

using namespace QRX::SDK;
using QRX::test::BufferStatistics;
using QRX::test::SMemoryFigures;

// The stand-in's controls, found in the copy the memory manager loaded.
class CappedAllocator {
public:
    // Finds the allocator library already loaded by the memory manager and looks up its two test
    // controls; on any failure they stay null and IsLoaded reports false.
    CappedAllocator()
    {
        (void)QRXGetMemoryManagerMethod();  // makes the manager choose, and so load the library, first
        const std::string sPath = QRX::platform::ModuleDirectory() + "libtbbmalloc.so.2";
        // RTLD_NOLOAD only returns a handle to a copy that is already loaded, so the controls
        // belong to the library the manager actually uses rather than a second copy.
        m_pLibrary = ::dlopen(sPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (m_pLibrary) {
            m_pfnSetCap = reinterpret_cast<void (*)(uint64_t)>(::dlsym(m_pLibrary, "qrx_test_set_allocation_cap"));
            m_pfnOutstanding = reinterpret_cast<uint64_t (*)()>(::dlsym(m_pLibrary, "qrx_test_outstanding_bytes"));
        }
    }
    // Lifts the cap again so that later tests allocate freely, then drops the reference taken by
    // dlopen.
    ~CappedAllocator()
    {
        if (m_pfnSetCap)
            m_pfnSetCap(UINT64_MAX);
        if (m_pLibrary)
            ::dlclose(m_pLibrary);
    }
    CappedAllocator(const CappedAllocator&) = delete;
    CappedAllocator& operator=(const CappedAllocator&) = delete;

    bool IsLoaded() const { return m_pfnSetCap && m_pfnOutstanding; }
    // Leaves room for nBytes more than is handed out now.
    void AllowMore(uint64_t nBytes) { m_pfnSetCap(m_pfnOutstanding() + nBytes); }

private:
    void* m_pLibrary = nullptr;
    void (*m_pfnSetCap)(uint64_t) = nullptr;
    uint64_t (*m_pfnOutstanding)() = nullptr;
};

class BufferMemoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test here relies on method 1, and the status string explains any other choice.
        ASSERT_EQ(*QRXGetMemoryManagerMethod(), 1) << QRXGetMemoryManagerStatus();
        ASSERT_TRUE(m_Allocator.IsLoaded());
        QRX::test::PinAlignment(false);
    }

    CappedAllocator m_Allocator;
};

TEST_F(BufferMemoryTest, ABlockIsChargedWithTheManagersAlignedOverhead)
{
    ASSERT_EQ(QRXGetAlignedAllocationOverhead(16), 64u);
    const SMemoryFigures before;
    {
        CBuffer2D buffer(100, 2, CELL_UINT8, 1);
        ASSERT_NE(buffer.GetData(), nullptr);
        EXPECT_EQ(buffer.GetHeapId(), 1);
        // A 100-cell UINT8 row is padded to 112 bytes (see the stride check below), so 2 rows give
        // 224 plus the 64-byte overhead.
        EXPECT_EQ(CBuffer2D::GetMemoryCounter()->Get(), before.nBufferCounter + 224 + 64);
        // The statistics see the same charge as the buffer counter.
        EXPECT_EQ(BufferStatistics(), before.nStatistics + 224 + 64);
    }
    EXPECT_EQ(CBuffer2D::GetMemoryCounter()->Get(), before.nBufferCounter);
    EXPECT_EQ(BufferStatistics(), before.nStatistics);
}

TEST_F(BufferMemoryTest, TheCacheFlagAllocatesFromHeapClassTwoAgainstTheCacheCounter)
{
    const SMemoryFigures before;
    const uint64_t nCacheBefore = CBuffer2D::GetCacheMemoryCounter()->Get();
    CBuffer2DCache cache;
    cache.SetSize(1);
    uint32_t nIndex = 0;
    bool bFound = false;
    CBuffer2D* pBuffer = cache.FindBuffer(nIndex, CRect2D(0, 0, 8, 8), bFound, CELL_IEEE4, true);
    ASSERT_NE(pBuffer, nullptr);
    EXPECT_EQ(pBuffer->GetHeapId(), 2);
    // 8 IEEE4 cells make a 32-byte row, so 8 rows give 256 plus 64 overhead, charged to the cache
    // counter only.
    EXPECT_EQ(CBuffer2D::GetCacheMemoryCounter()->Get(), nCacheBefore + 8 * 32 + 64);
    EXPECT_EQ(CBuffer2D::GetMemoryCounter()->Get(), before.nBufferCounter);
    EXPECT_EQ(BufferStatistics(), before.nStatistics + 8 * 32 + 64);
    cache.SetSize(0);
    EXPECT_EQ(CBuffer2D::GetCacheMemoryCounter()->Get(), nCacheBefore);
    EXPECT_EQ(BufferStatistics(), before.nStatistics);
}

TEST_F(BufferMemoryTest, AFailedAllocationIsAnErrorWithNothingCharged)
{
    const SMemoryFigures before;
    // 1000 more bytes cannot hold a 100 by 100 UINT8 block of 11200 bytes plus overhead, so large
    // allocations fail from here on.
    m_Allocator.AllowMore(1000);

    CBuffer2D buffer;
    EXPECT_FALSE(buffer.Alloc(5, 6, 100u, 100u, CELL_UINT8, 0));
    EXPECT_EQ(buffer.GetData(), nullptr);
    // A failed allocation still records the rectangle, cell type and stride, and keeps the owner
    // flag.
    EXPECT_TRUE(buffer.SameRect(CRect2D(5, 6, 105, 106)));
    EXPECT_EQ(buffer.GetCellType(), CELL_UINT8);
    EXPECT_EQ(buffer.GetStride(), 112);
    EXPECT_EQ(buffer.GetFlags(), CBuffer2D::kFlagOwner);
    EXPECT_FALSE(buffer.Alloc(0));
    uint8_t line[4] = {9, 9, 9, 9};
    EXPECT_FALSE(buffer.CopyLineTo(line, 1, false, 1));
    // The failed copy leaves the destination untouched.
    EXPECT_EQ(line[0], 9);
    EXPECT_FALSE(buffer.Clear(CRect2D(5, 6, 7, 8)));
    buffer.Clear();

    const CBuffer2D constructed(100, 100, CELL_IEEE4, 0);
    EXPECT_EQ(constructed.GetData(), nullptr);

    CBuffer2DCache cache;
    cache.SetSize(2);
    uint32_t nIndex = 7;
    bool bFound = true;
    CBuffer2D* pCached = cache.FindBuffer(nIndex, CRect2D(0, 0, 100, 100), bFound, CELL_INT16, true);
    // The cache still chooses slot 0 and reports a miss, but the slot has no cells.
    ASSERT_NE(pCached, nullptr);  // the chosen buffer, without cells
    EXPECT_EQ(pCached->GetData(), nullptr);
    EXPECT_FALSE(bFound);
    EXPECT_EQ(nIndex, 0u);

    EXPECT_EQ(CBuffer2D::GetMemoryCounter()->Get(), before.nBufferCounter);
    EXPECT_EQ(BufferStatistics(), before.nStatistics);

    // Small blocks still fit, and everything works again once memory is back.
    EXPECT_TRUE(buffer.Alloc(0, 0, 4, 4, CELL_UINT8, 0));
    m_Allocator.AllowMore(UINT64_MAX / 2);
    EXPECT_TRUE(buffer.Alloc(0, 0, 100, 100, CELL_UINT8, 0));
    // The same request now finds its slot again, this time with cells.
    EXPECT_NE(cache.FindBuffer(nIndex, CRect2D(0, 0, 100, 100), bFound, CELL_INT16, true)->GetData(), nullptr);
}

}  // namespace
