// The tier-1 context tables against the standard's tables for zero coding and sign coding, restated
// here as data.

#include "jpc/t1/coder_luts.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace {

TEST(CoderLUTs, KnownEntries)
{
    for (int nTable = 0; nTable < 4; ++nTable) {
        EXPECT_EQ(ZeroCodingLUT[nTable][0], 1) << nTable;
        EXPECT_EQ(ZeroCodingLUT[nTable][0x1EF], 9) << nTable;
    }
    const int west_east[4] = {9, 9, 5, 3};
    const int north_south[4] = {5, 5, 9, 3};
    for (int nTable = 0; nTable < 4; ++nTable) {
        EXPECT_EQ(ZeroCodingLUT[nTable][0x28], west_east[nTable]) << nTable;
        EXPECT_EQ(ZeroCodingLUT[nTable][0x82], north_south[nTable]) << nTable;
    }
    struct {
        uint32_t nIndex;
        int nContext;
        int nPrediction;
    } const signs[] = {{0x08, 16, 0}, {0x0C, 16, 1}, {0x2C, 13, 0}, {0x04, 13, 0}};
    for (const auto& sign : signs) {
        EXPECT_EQ(SignContextLUT[sign.nIndex], sign.nContext) << sign.nIndex;
        EXPECT_EQ(SignPredictionLUT[sign.nIndex], sign.nPrediction) << sign.nIndex;
    }
    EXPECT_EQ(CJPCCoderLUTs::ZeroCodingContext(0x1EF, 4), 1);
    EXPECT_EQ(CJPCCoderLUTs::ZeroCodingContext(0x1EF, -1), 1);
}

// Zero coding: one row of the standard's table. A count condition is {minimum, maximum}.
struct SZeroCodingRow {
    int nFirstMin, nFirstMax;    // horizontal count (HH: diagonal count)
    int nSecondMin, nSecondMax;  // vertical count (HH: horizontal + vertical)
    int nThirdMin, nThirdMax;    // diagonal count (HH: unused)
    int nLabel;
};

// LL and LH bands; HL reads it with horizontal and vertical exchanged.
constexpr SZeroCodingRow kLowHigh[] = {
    {2, 2, 0, 2, 0, 4, 8}, {1, 1, 1, 2, 0, 4, 7}, {1, 1, 0, 0, 1, 4, 6}, {1, 1, 0, 0, 0, 0, 5},
    {0, 0, 2, 2, 0, 4, 4}, {0, 0, 1, 1, 0, 4, 3}, {0, 0, 0, 0, 2, 4, 2}, {0, 0, 0, 0, 1, 1, 1},
    {0, 0, 0, 0, 0, 0, 0},
};
constexpr SZeroCodingRow kDiagonal[] = {
    {3, 4, 0, 4, 0, 0, 8}, {2, 2, 1, 4, 0, 0, 7}, {2, 2, 0, 0, 0, 0, 6}, {1, 1, 2, 4, 0, 0, 5},
    {1, 1, 1, 1, 0, 0, 4}, {1, 1, 0, 0, 0, 0, 3}, {0, 0, 2, 4, 0, 0, 2}, {0, 0, 1, 1, 0, 0, 1},
    {0, 0, 0, 0, 0, 0, 0},
};

bool In(int nValue, int nMin, int nMax)
{
    return nValue >= nMin && nValue <= nMax;
}

int StandardLabel(const SZeroCodingRow* pRows, int nFirst, int nSecond, int nThird)
{
    for (int i = 0; i < 9; ++i) {
        const SZeroCodingRow& row = pRows[i];
        if (In(nFirst, row.nFirstMin, row.nFirstMax) && In(nSecond, row.nSecondMin, row.nSecondMax) &&
            In(nThird, row.nThirdMin, row.nThirdMax))
            return row.nLabel;
    }
    return -1;
}

TEST(CoderLUTs, ZeroCodingFollowsTheStandardsTable)
{
    for (uint32_t nIndex = 0; nIndex < 512; ++nIndex) {
        auto bit = [nIndex](int n) { return int((nIndex >> n) & 1); };
        const int nH = bit(3) + bit(5), nV = bit(1) + bit(7), nD = bit(0) + bit(2) + bit(6) + bit(8);
        const int nLowHigh = StandardLabel(kLowHigh, nH, nV, nD);
        const int nHighLow = StandardLabel(kLowHigh, nV, nH, nD);
        const int nHighHigh = StandardLabel(kDiagonal, nD, nH + nV, 0);
        ASSERT_GE(nLowHigh, 0);
        ASSERT_GE(nHighLow, 0);
        ASSERT_GE(nHighHigh, 0);
        // This design numbers the zero-coding contexts from 1.
        EXPECT_EQ(ZeroCodingLUT[0][nIndex], nLowHigh + 1) << nIndex;
        EXPECT_EQ(ZeroCodingLUT[1][nIndex], nLowHigh + 1) << nIndex;
        EXPECT_EQ(ZeroCodingLUT[2][nIndex], nHighLow + 1) << nIndex;
        EXPECT_EQ(ZeroCodingLUT[3][nIndex], nHighHigh + 1) << nIndex;
    }
}

TEST(CoderLUTs, SignCodingFollowsTheStandardsTable)
{
    // (horizontal, vertical contribution) -> (label, XOR bit).
    const std::map<std::pair<int, int>, std::pair<int, int>> table = {
        {{1, 1}, {13, 0}},  {{1, 0}, {12, 0}},  {{1, -1}, {11, 0}}, {{0, 1}, {10, 0}},   {{0, 0}, {9, 0}},
        {{0, -1}, {10, 1}}, {{-1, 1}, {11, 1}}, {{-1, 0}, {12, 1}}, {{-1, -1}, {13, 1}},
    };
    // A neighbour: 0 insignificant, 1 positive, -1 negative.
    auto neighbour = [](uint32_t nIndex, int nField) {
        const uint32_t nSign = (nIndex >> (2 * nField)) & 1, nSignificant = (nIndex >> (2 * nField + 1)) & 1;
        return nSignificant ? (nSign ? -1 : 1) : 0;
    };
    // Both positive, or one positive and one insignificant: 1; the negative cases alike; else 0.
    auto contribution = [](int a, int b) {
        const int nSum = a + b;
        return nSum > 0 ? 1 : (nSum < 0 ? -1 : 0);
    };
    for (uint32_t nIndex = 0; nIndex < 256; ++nIndex) {
        const int nNorth = neighbour(nIndex, 0), nWest = neighbour(nIndex, 1), nEast = neighbour(nIndex, 2),
                  nSouth = neighbour(nIndex, 3);
        const auto expected = table.at({contribution(nWest, nEast), contribution(nNorth, nSouth)});
        // This design numbers the sign contexts from 13.
        EXPECT_EQ(SignContextLUT[nIndex], expected.first + 4) << nIndex;
        EXPECT_EQ(SignPredictionLUT[nIndex], expected.second) << nIndex;
    }
}

}  // namespace
