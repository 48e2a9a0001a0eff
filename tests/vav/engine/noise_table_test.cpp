/*
 * Checks the lifecycle of the shared noise table. After InitNoiseTable the table starts with a
 * fixed sequence and spans exactly -40 to 40. A repeated init keeps the same buffer and contents,
 * FreeNoiseTable clears the pointer and may be called twice, and a later init rebuilds identical
 * values.
 */
#include "vav/engine/noise_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using QRX::VAV::FreeNoiseTable;
using QRX::VAV::InitNoiseTable;
using QRX::VAV::detail::GetNoiseTable;
using QRX::VAV::detail::kNoiseTableSize;

std::vector<int16_t> CopyOfTable()
{
    const int16_t* pTable = GetNoiseTable();
    // Returns an empty vector when the table is freed, so comparisons made after FreeNoiseTable
    // never read through a null pointer.
    return pTable ? std::vector<int16_t>(pTable, pTable + kNoiseTableSize) : std::vector<int16_t>{};
}

TEST(NoiseTable, StartsWithTheGeneratorsValuesAndStaysWithin40)
{
    InitNoiseTable();
    const int16_t* pTable = GetNoiseTable();
    ASSERT_NE(pTable, nullptr);
    const std::vector<int16_t> head(pTable, pTable + 8);
    EXPECT_EQ(head, (std::vector<int16_t>{40, 27, -11, 5, -12, -34, 36, -30}));
    const auto [low, high] = std::minmax_element(pTable, pTable + kNoiseTableSize);
    EXPECT_EQ(*low, -40);
    EXPECT_EQ(*high, 40);
}

TEST(NoiseTable, SecondInitLeavesTheTableAndFreeTwiceIsHarmless)
{
    InitNoiseTable();
    const int16_t* pFirst = GetNoiseTable();
    const std::vector<int16_t> first = CopyOfTable();
    InitNoiseTable();
    EXPECT_EQ(GetNoiseTable(), pFirst);
    EXPECT_EQ(CopyOfTable(), first);

    FreeNoiseTable();
    EXPECT_EQ(GetNoiseTable(), nullptr);
    FreeNoiseTable();
    EXPECT_EQ(GetNoiseTable(), nullptr);

    InitNoiseTable();  // built anew, the same values
    EXPECT_EQ(CopyOfTable(), first);
}

}  // namespace
