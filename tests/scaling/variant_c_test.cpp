// Variant C of the 32-bit fast path against its single-precision model, in two rounding modes, and
// the one place where it departs from the integer code: constants without the cell clamp, which the
// prepare never gives.

#include <gtest/gtest.h>

#include <cfenv>
#include <cstdint>
#include <random>
#include <vector>

#include "scaling/fast_path.h"
#include "scaling/fast_path_vector.h"
#include "tests/scaling/fast_path_machine.h"
#include "tests/scaling/variant_c_model.h"
#include "tests/support/rounding_mode_guard.h"

namespace {

using namespace QRX::detail;

using QRX::test::CRoundingModeGuard;

struct SRoundingCase {
    const char* pName;
    int nMode;
};

constexpr SRoundingCase kRoundingModes[] = {{"to nearest", FE_TONEAREST}, {"toward zero", FE_TOWARDZERO}};

// The Parts' own arithmetic: no cell clamp, so differences and products of any size reach the lanes.
CInt32PathConstants Unclamped(int32_t nSourceMin, int32_t nMultiplier, int32_t nOffset, int32_t nLow, int32_t nHigh)
{
    return {nSourceMin, nMultiplier, nOffset, nLow, nHigh, INT32_MIN, INT32_MAX};
}

std::vector<int32_t> RunVariantC(const std::vector<int32_t>& cells, const CInt32PathConstants& constants)
{
    std::vector<int32_t> out(cells.size());
    EXPECT_EQ(ScaleRowSameTypeInt32Sse3(cells.data(), out.data(), ptrdiff_t(cells.size()), constants),
              ptrdiff_t(cells.size()));
    return out;
}

class VariantC : public testing::Test {
protected:
    void SetUp() override
    {
        if (!QRX::test::MachineRuns(FastPathVariant::kInt32C))
            GTEST_SKIP() << "this processor has no SSE3";
    }
};

TEST_F(VariantC, EqualsItsModelWithoutTheCellClamp)
{
    for (const SRoundingCase& mode : kRoundingModes) {
        SCOPED_TRACE(mode.pName);
        const CRoundingModeGuard rounding(mode.nMode);
        std::mt19937_64 random(3);
        for (int i = 0; i < 2000; ++i) {
            const auto nDstMax = static_cast<int32_t>(random() % 65536) - 32768;
            const CInt32PathConstants c =
                Unclamped(static_cast<int32_t>(random()), static_cast<int32_t>(3 + random() % 0x7FFFFFFD),
                          random() % 2 ? nDstMax : 0, i % 3 == 0 ? static_cast<int32_t>(random()) : -nDstMax - 1,
                          i % 3 == 0 ? static_cast<int32_t>(random()) : nDstMax);
            std::vector<int32_t> cells(64);
            for (int32_t& cell : cells)
                cell = static_cast<int32_t>(random() % 2 ? random() : int64_t{c.nSourceMin} + int64_t(random() % 4096));
            const std::vector<int32_t> out = RunVariantC(cells, c);
            for (size_t n = 0; n < cells.size(); ++n)
                ASSERT_EQ(out[n], QRX::test::VariantCCell(cells[n], c)) << cells[n] << ", t " << c.nMultiplier;
        }
    }
}

TEST_F(VariantC, PartsFromTheIntegerCodeOnAProductBeyond32Bits)
{
    // [0, 1000] onto [0, 255]: t = 65. 2147483647 * 65 saturates to -2^31 in C and wraps in the integer
    // code.
    const CInt32PathConstants c = Unclamped(0, 65, 0, 0, 255);
    const std::vector<int32_t> cells = {2147483647, 1000, 500, 0};
    std::vector<int32_t> integer(cells.size());
    ScaleRowSameTypeInt32(cells.data(), integer.data(), ptrdiff_t(cells.size()), c);
    EXPECT_EQ(RunVariantC(cells, c), (std::vector<int32_t>{0, 253, 126, 0}));
    EXPECT_EQ(QRX::test::VariantCCell(2147483647, c), 0);
    EXPECT_EQ(integer, (std::vector<int32_t>{255, 253, 126, 0}));
}

TEST_F(VariantC, StoresTheIntegerCellsWithPreparedConstantsInEveryRoundingMode)
{
    // The cell clamp keeps every conversion exact, whatever the mode.
    const auto c = PrepareSameTypeInt32<int32_t, uint8_t>(0, 1000, 0, 255);
    ASSERT_TRUE(c);
    const std::vector<int32_t> cells = {INT32_MAX, INT32_MIN, 1000, 999, 7, -1, 16777217, 1 << 24, 33554431, -33554431};
    std::vector<int32_t> integer(cells.size());
    ScaleRowSameTypeInt32(cells.data(), integer.data(), ptrdiff_t(cells.size()), *c);
    std::vector<int32_t> padded = cells;
    padded.resize(12, 0);
    for (const SRoundingCase& mode : kRoundingModes) {
        const CRoundingModeGuard rounding(mode.nMode);
        const std::vector<int32_t> out = RunVariantC(padded, *c);
        EXPECT_EQ(std::vector<int32_t>(out.begin(), out.begin() + ptrdiff_t(cells.size())), integer) << mode.pName;
    }
}

}  // namespace
