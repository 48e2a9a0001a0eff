// Lines delivered through the range-scaling family: a 16-bit band read as 8-bit colour goes through
// the band's default transform (the general kernel at a step of 3), and a user transform on an 8-bit
// band read in its own type (the same-type kernel) clamps the cells outside its range instead of
// wrapping them.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "buffers/buffer_2d.h"
#include "scaling/min_max_transform.h"
#include "tests/view/view_test_support.h"

namespace QRX::test {
namespace {

using ScaledLineTest = CViewTest;

// What the general kernel stores for `cells` read as TCell, scaled from [srcMin, srcMax] onto the
// full uint8 range, called directly through its dispatch.
template <class TCell>
std::vector<uint8_t> GeneralKernelBytes(std::vector<TCell> cells, TCell srcMin, TCell srcMax)
{
    const SDK::CellType eCellType = sizeof(TCell) == 1 ? SDK::CELL_UINT8 : SDK::CELL_UINT16;
    SDK::CBuffer2D source;
    EXPECT_TRUE(source.Attach(uint32_t(cells.size()), 1u, eCellType, cells.data(), 0, int32_t(cells.size())));
    std::vector<uint8_t> bytes(cells.size(), 0xEE);
    SDK::CBuffer2D destination;
    EXPECT_TRUE(destination.Attach(uint32_t(bytes.size()), 1u, SDK::CELL_UINT8, bytes.data(), 0, int32_t(bytes.size())));
    EXPECT_EQ((source.Scale<TCell, uint8_t, TCell>(srcMin, srcMax, &destination, uint8_t{0}, uint8_t{255}, 1, 1)),
              QRX_ERROR_NONE);
    return bytes;
}

TEST_F(ScaledLineTest, SixteenBitBandsReadAsBgrGetTheGeneralKernelsBytes)
{
    // Seven significant bits: the band's default transform maps [0, 127] onto the bytes, so the
    // pattern's values 0 to 126 spread over the whole byte range.
    constexpr uint32_t kWidth = 9, kHeight = 3;
    auto view = OpenView(WriteFake("wide.vav", SDK::FILE_KIND_VAV, kWidth, kHeight, 3, SDK::CELL_UINT16, "bits 7\n"));
    ASSERT_FALSE(SetWholeImage(*view, 3).Failed());
    for (uint32_t y = 0; y < kHeight; ++y) {
        std::vector<uint8_t> line(kWidth * 3 + 4, 0x11);
        ASSERT_EQ(view->ReadLineBgr(line.data()), 0);
        for (uint32_t nByte = 0; nByte < 3; ++nByte) {
            const uint32_t nBand = 2 - nByte;
            std::vector<uint16_t> cells(kWidth);
            for (uint32_t x = 0; x < kWidth; ++x)
                cells[x] = uint16_t(FakePatternValue(x, y, nBand));
            const std::vector<uint8_t> expected = GeneralKernelBytes<uint16_t>(cells, 0, 127);
            for (uint32_t x = 0; x < kWidth; ++x)
                EXPECT_EQ(line[x * 3 + nByte], expected[x]) << "line " << y << " cell " << x << " band " << nBand;
        }
        for (size_t i = kWidth * 3; i < line.size(); ++i)
            EXPECT_EQ(line[i], 0x11) << "beyond the line: " << i;
    }
    // The bytes the lines were held to, worked by hand: 126 of 127 is 253.5 before the truncation.
    EXPECT_EQ(GeneralKernelBytes<uint16_t>({0, 1, 64, 126, 127}, 0, 127), (std::vector<uint8_t>{0, 2, 129, 253, 255}));
}

TEST_F(ScaledLineTest, AUserTransformOnAnEightBitBandClampsOutsideItsRange)
{
    constexpr uint32_t kWidth = 20;
    auto view = OpenView(WriteFake("bytes.vav", SDK::FILE_KIND_VAV, kWidth, 2, 1));
    ASSERT_FALSE(SetWholeImage(*view, 1).Failed());
    constexpr uint8_t kLow = 30, kHigh = 100;
    ASSERT_FALSE(view->SetTransform(0, new API::CMinMaxTransform(kLow, kHigh)).Failed());  // the view owns it
    for (uint32_t y = 0; y < 2; ++y) {
        std::vector<uint8_t> line(kWidth, 0x11);
        uint8_t* lines[] = {line.data()};
        ASSERT_EQ(view->ReadLineBil(lines, SDK::CELL_UINT8), 0);
        std::vector<uint8_t> cells(kWidth);
        for (uint32_t x = 0; x < kWidth; ++x)
            cells[x] = uint8_t(FakePatternValue(x, y, 0));
        const std::vector<uint8_t> general = GeneralKernelBytes<uint8_t>(cells, kLow, kHigh);
        int nBelow = 0, nAbove = 0;
        for (uint32_t x = 0; x < kWidth; ++x) {
            SCOPED_TRACE("line " + std::to_string(y) + " cell " + std::to_string(x) + " value " +
                         std::to_string(cells[x]));
            if (cells[x] < kLow) {
                EXPECT_EQ(line[x], 0);
                ++nBelow;
            } else if (cells[x] > kHigh) {
                EXPECT_EQ(line[x], 255);
                ++nAbove;
            }
            EXPECT_EQ(line[x], general[x]);
        }
        // The pattern reaches both sides of the range on every line.
        EXPECT_GT(nBelow, 0);
        EXPECT_GT(nAbove, 0);
    }
}

}  // namespace
}  // namespace QRX::test
