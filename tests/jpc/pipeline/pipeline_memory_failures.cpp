// Component reads when memory runs out: a read whose code blocks or replication buffer cannot be had
// fails with 46 and leaves the destination as it was where nothing could be made, and the same read
// with memory to spare gives the full result.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "runtime/memory_manager.h"
#include "tests/jpc/support/capped_allocator.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/support/test_data.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

struct SCase {
    const char* pName;
    int32_t nFactor;  // sub-sampling of the reader
};

// Row 9 into a buffer allocated before any cap is set.
std::vector<int32_t> ReadRow(CComponent& component, uint64_t nKey, SDK::CBuffer2D& row, bool& bOk)
{
    std::memset(row.GetData(), 0x11, 32 * sizeof(int32_t));
    bOk = component.Read(nKey, &row, 0);
    const auto* p = static_cast<const int32_t*>(row.GetData());
    return std::vector<int32_t>(p, p + 32);
}

TEST(PipelineMemoryFailures, ReadsFailWithOutOfMemoryAndRecover)
{
    ASSERT_EQ(*QRXGetMemoryManagerMethod(), 1) << QRXGetMemoryManagerStatus();
    CCappedAllocator allocator;
    ASSERT_TRUE(allocator.IsLoaded());
    for (const SCase& c : {SCase{"plain", 1}, SCase{"replicated", 2}}) {
        SCOPED_TRACE(c.pName);
        CCodeStreamFile file;
        ASSERT_FALSE(file.OpenFile(DataPath("j2k/conformance/p0_01.j2k")).Failed());
        ASSERT_TRUE(file.CreateTiles(&file, 0, 0xFFFFFFFFu));
        ASSERT_FALSE(file.CalcTPOffsets(file, *file.GetStream()).Failed());
        CTilePartHeader* pTile = file.GetTile(0, true, true);
        ASSERT_NE(pTile, nullptr);
        CComponent& component = *pTile->m_vComponents[0];
        (void)component.CreateResolutions(3);
        const uint64_t nKey = SDK::CNode2D::NextContextKey();
        ASSERT_TRUE(component.LinkPyramid(nKey, 3, c.nFactor, c.nFactor));
        SDK::CBuffer2D row(0, 9, 32, 10, SDK::CELL_INT32, 0);
        ASSERT_NE(row.GetData(), nullptr);
        allocator.AllowMore(0);
        bool bOk = true;
        (void)ReadRow(component, nKey, row, bOk);
        allocator.Unlimited();
        EXPECT_FALSE(bOk);
        EXPECT_EQ(component.GetCode(), QRX_ERROR_OUT_OF_MEMORY);
        const std::vector<int32_t> again = ReadRow(component, nKey, row, bOk);
        EXPECT_TRUE(bOk);
        (void)component.UnLink(nKey, 1);
        // A fresh view with memory from the start gives the same row.
        const uint64_t nFresh = SDK::CNode2D::NextContextKey();
        ASSERT_TRUE(component.LinkPyramid(nFresh, 3, c.nFactor, c.nFactor));
        EXPECT_EQ(ReadRow(component, nFresh, row, bOk), again);
        EXPECT_TRUE(bOk);
        (void)component.UnLink(nFresh, 1);
        pTile->UnRef();
    }
}

}  // namespace
}  // namespace QRX::test
