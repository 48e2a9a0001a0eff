// The main-road range-scaling cases, through the transform's entries, allocate nothing: no operator
// new and no C allocation (which is where the memory manager's blocks come from in this program).

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "buffers/buffer_2d.h"
#include "runtime/memory_manager.h"
#include "scaling/min_max_transform.h"
#include "tests/support/counting_allocator.h"

namespace QRX::test {
namespace {

using API::CMinMaxTransform;
using namespace SDK;

// One range-scaling case: the transform, the cell type its range is given in, and the cell type
// and step in cells of the source and of the destination. The range type differs from the source
// cell only in the double-range case.
struct SMainRoadCase {
    const char* pName;
    CMinMaxTransform transform;
    CellType eRangeType;
    CellType eSourceCell;
    int32_t nSourceStep;
    CellType eDestinationCell;
    int32_t nDestinationStep;
};

const SMainRoadCase kCases[] = {
    {"uint16 into BGR bytes", CMinMaxTransform(CELL_UINT16), CELL_UINT16, CELL_UINT16, 1, CELL_UINT8, 3},
    {"int16 into BGRA bytes", CMinMaxTransform(CELL_INT16), CELL_INT16, CELL_INT16, 1, CELL_UINT8, 4},
    {"float into BGR bytes", CMinMaxTransform(0.0f, 1.0f), CELL_IEEE4, CELL_IEEE4, 1, CELL_UINT8, 3},
    {"uint8 into uint16", CMinMaxTransform(CELL_UINT8), CELL_UINT8, CELL_UINT8, 1, CELL_UINT16, 1},
    {"uint16 same type", CMinMaxTransform(uint16_t(100), uint16_t(4000)), CELL_UINT16, CELL_UINT16, 1, CELL_UINT16, 1},
    {"int16 same type (fixed point)", CMinMaxTransform(int16_t(0), int16_t(100)), CELL_INT16, CELL_INT16, 1,
     CELL_INT16, 1},
    {"float same type", CMinMaxTransform(0.0f, 1.0f), CELL_IEEE4, CELL_IEEE4, 1, CELL_IEEE4, 1},
    {"int16 into int32", CMinMaxTransform(CELL_INT16), CELL_INT16, CELL_INT16, 1, CELL_INT32, 1},
    {"double range into bytes", CMinMaxTransform(-1000.0, 1000.0), CELL_IEEE8, CELL_IEEE4, 1, CELL_UINT8, 1},
};

class AllocationFree : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test in this fixture first requires the memory manager's method to read 3, and
        // prints the manager's status when it does not.
        ASSERT_EQ(*QRXGetMemoryManagerMethod(), 3) << QRXGetMemoryManagerStatus();
    }
};

// The counters see what the toolkit allocates, or the zero below would prove nothing.
TEST_F(AllocationFree, TheCountersSeeAllocations)
{
    static int* volatile s_pKept;  // kept visible, or the optimiser may drop the pair
    // A plain new and delete must count at least one call.
    EXPECT_GE(AllocationsDuring([] {
                  s_pKept = new int(1);
                  delete s_pKept;
              }).nCalls,
              1u);
    // An allocation made by the toolkit's own buffer must be counted too, which ties the counters
    // to the memory manager's C allocations.
    EXPECT_GE(AllocationsDuring([] {
                  CBuffer2D buffer;
                  EXPECT_TRUE(buffer.Alloc(64u, 4u, CELL_UINT16, 0));
              }).nCalls,
              1u);
}

TEST_F(AllocationFree, MainRoadCasesAllocateNothing)
{
    // Each case scales 3 rows of 257 cells.
    constexpr uint32_t kWidth = 257, kRows = 3;
    for (const SMainRoadCase& c : kCases) {
        SCOPED_TRACE(c.pName);
        // The byte vectors are sized for up to 8 bytes per cell times the step, enough for every
        // cell type and step used in the cases.
        std::vector<unsigned char> sourceBytes(size_t(kWidth) * kRows * 8 * c.nSourceStep, 0x41);  // 12.08 as float, 16705 as 16 bits
        std::vector<unsigned char> destinationBytes(size_t(kWidth) * kRows * 8 * c.nDestinationStep, 0);
        CBuffer2D source;
        CBuffer2D destination;
        // Both buffers wrap the vectors' storage without allocating; the stride given is the width
        // times the step.
        ASSERT_TRUE(source.Attach(kWidth, kRows, c.eSourceCell, sourceBytes.data(), 0, int32_t(kWidth * c.nSourceStep)));
        ASSERT_TRUE(destination.Attach(kWidth, kRows, c.eDestinationCell, destinationBytes.data(), 0,
                                       int32_t(kWidth * c.nDestinationStep)));
        // A mutable copy of the case's transform, made before the counted window starts.
        CMinMaxTransform transform = c.transform;
        // Starting at UNKNOWN makes the NONE checks fail if the lambda never assigned the result.
        QRXError eBuffers = QRX_ERROR_UNKNOWN;
        QRXError eArrays = QRX_ERROR_UNKNOWN;
        // Both entry points, the one on buffers and the one on raw arrays, run inside one counted
        // window, so an allocation by either one makes the count nonzero.
        const uint64_t nAllocations = AllocationsDuring([&] {
            eBuffers = transform.Transform(c.eRangeType, c.nSourceStep, source, c.eDestinationCell,
                                           c.nDestinationStep, destination);
            // The array entry takes the destination cell type twice and the cell count kWidth.
            eArrays = transform.Transform(c.eRangeType, c.eSourceCell, c.nSourceStep, sourceBytes.data(),
                                          c.eDestinationCell, c.eDestinationCell, c.nDestinationStep,
                                          destinationBytes.data(), int32_t(kWidth));
        }).nCalls;
        EXPECT_EQ(eBuffers, QRX_ERROR_NONE);
        EXPECT_EQ(eArrays, QRX_ERROR_NONE);
        // Zero counts only because TheCountersSeeAllocations shows that the counters see
        // allocations.
        EXPECT_EQ(nAllocations, 0u);
        // The destination was written, so the work really ran.
        EXPECT_NE(destinationBytes, std::vector<unsigned char>(destinationBytes.size(), 0));
    }
}

}  // namespace
}  // namespace QRX::test
