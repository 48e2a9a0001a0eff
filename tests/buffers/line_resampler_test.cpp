// The shared line resamplers in the forms the JPEG 2000 view uses: positions starting half a cell in
// and advancing by the step, 64-bit and single-precision cells, and the rounding scope. The VAV forms
// are checked through QRXResampleLine* in the VAV tests.

#include <gtest/gtest.h>

#include <cfenv>
#include <cstdint>
#include <vector>

#include "buffers/line_resampler.h"

namespace QRX::test {
namespace {

using QRX::detail::BilinearWalk;
using QRX::detail::CRoundingScope;
using QRX::detail::ResampleLineBilinear;
using QRX::detail::ResampleLineNearest;

TEST(LineResampler, NearestTakesSixteenDotSixteenColumnsOfAnyCellWidth)
{
    // K = 1.25: columns (k x 81920) >> 16.
    const std::vector<int64_t> source = {0, 10, 20, 30, 40, 50, 60, 70, int64_t{1} << 40};
    std::vector<int64_t> out(7);
    ASSERT_TRUE(ResampleLineNearest(out.data(), source.data(), 0.0, 1.25, 7, 0));
    EXPECT_EQ(out, (std::vector<int64_t>{0, 10, 20, 30, 50, 60, 70}));
    const std::vector<double> doubles = {0.5, 1.5, 2.5};
    std::vector<double> outDoubles(3);
    ASSERT_TRUE(ResampleLineNearest(outDoubles.data(), doubles.data(), 0.5, 0.75, 3, 0));
    EXPECT_EQ(outDoubles, (std::vector<double>{0.5, 1.5, 2.5}));
    // A 40,000-wide line at K = 1.25 still indexes within 50,000 source cells.
    std::vector<int32_t> wide(50000), wideOut(40000);
    for (size_t i = 0; i < wide.size(); ++i)
        wide[i] = static_cast<int32_t>(i);
    ASSERT_TRUE(ResampleLineNearest(wideOut.data(), wide.data(), 0.0, 1.25, 40000, 0));
    EXPECT_EQ(wideOut.back(), (int64_t{39999} * 81920) >> 16);
}

TEST(LineResampler, BilinearFromHalfACellInMixesTheTwoCentres)
{
    struct Case {
        double dStart, dStep;
        std::vector<double> expected;
    } const cases[] = {
        // K = 1: cell k sits halfway between cells k - 1 and k; cell -1 mirrors cell 0.
        {0.0, 1.0, {10, 15, 25, 35}},
        // K = 0.5: means and unchanged cells alternate.
        {0.0, 0.5, {10, 10, 15, 20, 25}},
        {0.5, 1.0, {10, 20, 30, 40}},
    };
    // Column -1 in front, the mirror of column 0.
    const std::vector<int32_t> row = {10, 10, 20, 30, 40, 50};
    for (const Case& c : cases) {
        std::vector<int32_t> out(c.expected.size());
        ASSERT_TRUE(ResampleLineBilinear(out.data(), row.data() + 1, row.data() + 1, 0, c.dStart, c.dStep, 0.0,
                                         static_cast<int32_t>(out.size()), BilinearWalk::kHalfOnce));
        EXPECT_EQ(std::vector<double>(out.begin(), out.end()), c.expected) << "start " << c.dStart << ", step " << c.dStep;
        std::vector<float> outFloat(c.expected.size());
        const std::vector<float> rowFloat(row.begin(), row.end());
        ASSERT_TRUE(ResampleLineBilinear(outFloat.data(), rowFloat.data() + 1, rowFloat.data() + 1, 0, c.dStart, c.dStep,
                                         0.0, static_cast<int32_t>(outFloat.size()), BilinearWalk::kHalfOnce));
        EXPECT_EQ(std::vector<double>(outFloat.begin(), outFloat.end()), c.expected);
    }
}

TEST(LineResampler, SixtyFourBitCellsKeepValuesBeyondThirtyTwoBits)
{
    const int64_t big = int64_t{10000000000};  // exact in single precision
    const std::vector<int64_t> row = {big, big, big, -big, -big};
    std::vector<int64_t> out(2);
    ASSERT_TRUE(ResampleLineBilinear(out.data(), row.data() + 1, row.data() + 1, 0, 0.5, 2.0, 0.0, 2,
                                     BilinearWalk::kHalfOnce));
    EXPECT_EQ(out, (std::vector<int64_t>{big, -big}));
}

TEST(LineResampler, RoundingFollowsTheScope)
{
    // Means 2.5 and 3.5 between rows: ties to even at nearest, down for the opacity band.
    const std::vector<int16_t> upper = {2, 2, 3, 3}, lower = {3, 3, 4, 4};
    struct Case {
        bool bDownward;
        std::vector<int16_t> expected;
    } const cases[] = {{false, {2, 4}}, {true, {2, 3}}};
    for (const Case& c : cases) {
        std::vector<int16_t> out(2);
        {
            CRoundingScope rounding(c.bDownward);
            ASSERT_TRUE(ResampleLineBilinear(out.data(), upper.data() + 1, lower.data() + 1, 0, 0.5, 1.0, 0.5, 2,
                                             BilinearWalk::kHalfOnce));
        }
        EXPECT_EQ(out, c.expected) << (c.bDownward ? "down" : "nearest");
        EXPECT_EQ(std::fegetround(), FE_TONEAREST);
    }
}

}  // namespace
}  // namespace QRX::test
