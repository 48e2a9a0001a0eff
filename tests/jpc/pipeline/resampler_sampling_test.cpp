// The level block of an output block and the sampling of output rows from it: nearest neighbour on
// 16.16 steps, bilinear between cell centres with mirrored margins, the opacity band's rounding, and
// the blanking of an empty view's first row.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "jpc/pipeline/resampler_sampling.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC::detail;
using SDK::CBuffer2D;

// A level block over `block`'s columns and rows, level cell (x, y) = value(x, y) inside the level,
// mirrored outside it.
template <class T, class Value>
CBuffer2D MakeLevelBlock(const SLevelBlock& block, SDK::CellType eType, int64_t nLevelWidth, int64_t nLevelHeight,
                         Value value)
{
    // The buffer spans the block's own bounds, which may reach outside the level; the bilinear
    // test expects nLeft of -1. The int64 bounds are narrowed to int32 here.
    CBuffer2D level(static_cast<int32_t>(block.nLeft), static_cast<int32_t>(block.nTop),
                    static_cast<int32_t>(block.nRight), static_cast<int32_t>(block.nBottom), eType, 0);
    // Cells inside the level get value(x, y). Cells outside get -99, which MirrorOutsideLevel
    // replaces, so a -99 reaching a sampled row would break the expected values.
    for (int32_t y = level.m_nY0; y < level.m_nY1; ++y)
        for (int32_t x = level.m_nX0; x < level.m_nX1; ++x)
            *reinterpret_cast<T*>(level.CellAt(x, y)) = (x >= 0 && y >= 0 && x < nLevelWidth && y < nLevelHeight)
                                                            ? static_cast<T>(value(x, y))
                                                            : T(-99);
    // This runs after the fill. In the bilinear case it gives column -1 the value of column 0
    // (10), which is why output 0 is the plain 10.
    MirrorOutsideLevel(level, nLevelWidth, nLevelHeight);
    return level;
}

// Reads only row m_nY0 and widens each cell to int64, so tests on int16, int32 and int64 cells all
// compare against one vector type.
template <class T>
std::vector<int64_t> FirstRow(const CBuffer2D& buffer)
{
    std::vector<int64_t> row;
    for (int32_t x = buffer.m_nX0; x < buffer.m_nX1; ++x)
        row.push_back(static_cast<int64_t>(*reinterpret_cast<const T*>(buffer.CellAt(x, buffer.m_nY0))));
    return row;
}

// The window starts at the origin. nBRX/nBRY and dBRX/dBRY are inclusive corners, so a width of
// 1000 is stored as 999. Fields not set here keep their SViewMapping defaults.
SViewMapping Window(int32_t nFactor, int32_t nWidth, int32_t nHeight, int32_t nOutputWidth, int32_t nOutputHeight,
                    bool bBilinear)
{
    SViewMapping mapping;
    mapping.nFactor = nFactor;
    mapping.nBRX = nWidth - 1;
    mapping.nBRY = nHeight - 1;
    mapping.dBRX = nWidth - 1;
    mapping.dBRY = nHeight - 1;
    mapping.nOutputWidth = nOutputWidth;
    mapping.nOutputHeight = nOutputHeight;
    mapping.bBilinear = bBilinear;
    return mapping;
}

// Factor 2 halves 1000 columns to 500 level columns, so K = 500 / 400 = 1.25. Output x takes level
// column floor(1.25x): x = 4 gives 5, skipping 4, and x = 399 gives floor(498.75) = 498.
TEST(ResamplerSampling, NearestAtOneAndAQuarterSkipsEveryFifthColumn)
{
    // A 1000 x 1000 window shown 400 wide from the level of factor 2: K = 500 / 400.
    const SViewMapping mapping = Window(2, 1000, 1000, 400, 400, false);
    SLevelBlock block;
    CBuffer2D destination(0, 0, 400, 1, SDK::CELL_INT32, 0);
    ASSERT_TRUE(FindLevelBlock(mapping, destination, block));
    EXPECT_EQ(block.nLevelsAbove, 1);
    EXPECT_EQ(block.dK, 1.25);
    const CBuffer2D level = MakeLevelBlock<int32_t>(block, SDK::CELL_INT32, 500, 500, [](int32_t x, int32_t) { return x; });
    ASSERT_TRUE(SampleRows(level, destination, block, false, false));
    const std::vector<int64_t> row = FirstRow<int32_t>(destination);
    EXPECT_EQ(std::vector<int64_t>(row.begin(), row.begin() + 6), (std::vector<int64_t>{0, 1, 2, 3, 5, 6}));
    EXPECT_EQ(row.back(), 498);
}

// K = 50000 / 40000 = 1.25, which is 81920 in 16.16. For x = 39999 the product 39999 * 81920 =
// 3,276,718,080 is past the int32 range, so the expected value is computed in int64. Each value
// packs column << 20 | row, so both the column and the row (2) are checked.
TEST(ResamplerSampling, NearestWideViewIndexesWithinTheBlock)
{
    const SViewMapping mapping = Window(1, 50000, 4, 40000, 4, false);
    SLevelBlock block;
    CBuffer2D destination(0, 2, 40000, 3, SDK::CELL_INT64, 0);
    ASSERT_TRUE(FindLevelBlock(mapping, destination, block));
    const CBuffer2D level =
        MakeLevelBlock<int64_t>(block, SDK::CELL_INT64, 50000, 4, [](int32_t x, int32_t y) { return int64_t{x} << 20 | y; });
    ASSERT_TRUE(SampleRows(level, destination, block, false, false));
    const std::vector<int64_t> row = FirstRow<int64_t>(destination);
    EXPECT_EQ(row[39999], ((int64_t{39999} * 81920) >> 16) << 20 | 2);
}

// Level cells hold 10, 20, 30, and so on. At K = 1, output 1 is (10 + 20) / 2 = 15. At K = 0.5,
// two outputs fall on each level cell, one a mean and one the cell itself.
TEST(ResamplerSampling, BilinearMixesNeighbouringCentresWithMirroredEdges)
{
    struct Case {
        int32_t nWindow, nOutput;
        bool bOpacity;
        std::vector<int64_t> expectedStart;
    } const cases[] = {
        // K = 1: cell k is the mean of cells k - 1 and k; cell 0 meets its mirror.
        {10, 10, false, {10, 15, 25, 35}},
        // K = 0.5: means and unchanged cells alternate.
        {10, 20, false, {10, 10, 15, 20, 25, 30}},
    };
    for (const Case& c : cases) {
        const SViewMapping mapping = Window(1, c.nWindow, c.nWindow, c.nOutput, c.nOutput, true);
        SLevelBlock block;
        CBuffer2D destination(0, 0, c.nOutput, 1, SDK::CELL_INT16, 0);
        ASSERT_TRUE(FindLevelBlock(mapping, destination, block));
        // The block starts one column left of the level so the first output has a left neighbour
        // to mix with.
        EXPECT_EQ(block.nLeft, -1);
        const CBuffer2D level = MakeLevelBlock<int16_t>(block, SDK::CELL_INT16, c.nWindow, c.nWindow,
                                                        [](int32_t x, int32_t) { return 10 * (x + 1); });
        ASSERT_TRUE(SampleRows(level, destination, block, true, c.bOpacity));
        const std::vector<int64_t> row = FirstRow<int16_t>(destination);
        EXPECT_EQ(std::vector<int64_t>(row.begin(), row.begin() + c.expectedStart.size()), c.expectedStart)
            << c.nWindow << " into " << c.nOutput;
    }
}

// Level values x + 1 make every mean from output 1 on a half: 1.5, 2.5, and so on.
TEST(ResamplerSampling, TheOpacityBandRoundsDown)
{
    const SViewMapping mapping = Window(1, 8, 8, 8, 8, true);
    SLevelBlock block;
    CBuffer2D destination(0, 3, 8, 4, SDK::CELL_INT32, 0);
    ASSERT_TRUE(FindLevelBlock(mapping, destination, block));
    // Means k + 0.5 from cell 1 on.
    const CBuffer2D level =
        MakeLevelBlock<int32_t>(block, SDK::CELL_INT32, 8, 8, [](int32_t x, int32_t) { return x + 1; });
    ASSERT_TRUE(SampleRows(level, destination, block, true, false));
    // Without the opacity flag, halves go to the even neighbour: 1.5 and 2.5 both give 2, and 3.5
    // gives 4.
    EXPECT_EQ(FirstRow<int32_t>(destination), (std::vector<int64_t>{1, 2, 2, 4, 4, 6, 6, 8}));
    ASSERT_TRUE(SampleRows(level, destination, block, true, true));
    // With the flag, every half rounds down: 1.5 gives 1 and 2.5 gives 2.
    EXPECT_EQ(FirstRow<int32_t>(destination), (std::vector<int64_t>{1, 1, 2, 3, 4, 5, 6, 7}));
}

// At K = 2, 50 outputs walk about 100 level columns.
TEST(ResamplerSampling, ABlockTooSmallForTheWalkIsRefused)
{
    const SViewMapping mapping = Window(1, 100, 100, 50, 50, false);
    SLevelBlock block;
    CBuffer2D destination(0, 0, 50, 1, SDK::CELL_INT16, 0);
    ASSERT_TRUE(FindLevelBlock(mapping, destination, block));
    // Cutting the block to 11 columns leaves too few for that walk, and SampleRows must refuse
    // rather than read past the block.
    block.nRight = block.nLeft + 10;
    const CBuffer2D level = MakeLevelBlock<int16_t>(block, SDK::CELL_INT16, 100, 100, [](int32_t, int32_t) { return 1; });
    EXPECT_FALSE(SampleRows(level, destination, block, false, false));
    // UINT8 cells are refused whether they are the source or the destination.
    CBuffer2D bytes(0, 0, 50, 1, SDK::CELL_UINT8, 0);
    EXPECT_FALSE(SampleRows(bytes, bytes, block, false, false));
    SViewMapping broken = mapping;
    // A factor of 0 gives no level, so FindLevelBlock refuses the mapping.
    broken.nFactor = 0;
    EXPECT_FALSE(FindLevelBlock(broken, destination, block));
}

TEST(ResamplerSampling, BlankingStopsAtTheLastCell)
{
    for (SDK::CellType eType : {SDK::CELL_INT16, SDK::CELL_INT32, SDK::CELL_IEEE4, SDK::CELL_INT64}) {
        const size_t cell = static_cast<size_t>(QRXCellSize(eType));
        // Three cells followed by 32 guard bytes of 0xAB. Blanking must zero exactly 3 * cell
        // bytes and leave every guard byte as it was.
        std::vector<uint8_t> memory(3 * cell + 32, 0xAB);
        CBuffer2D destination;
        ASSERT_TRUE(destination.Attach(0, 0, 3, 1, eType, memory.data(), 0, 3));
        BlankFirstRow(destination);
        for (size_t i = 0; i < memory.size(); ++i)
            ASSERT_EQ(memory[i], i < 3 * cell ? 0 : 0xAB) << "cell type " << eType << ", byte " << i;
    }
}

}  // namespace
}  // namespace QRX::test
