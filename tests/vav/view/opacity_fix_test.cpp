/*
 * Checks that FixOpacityValues keeps each 16- or 32-bit signed cell that is exactly 255 and sets
 * every other cell in the range to 0, on every dispatch path this processor can run. A CPU feature
 * override forces the scalar path, the SSE2 path and, where the hardware has it, the AVX2 path in
 * turn. Before each run, ChooseOpacityFixPath is checked against the forced path. Random buffers
 * with cells on both sides of the range are compared, whole, with Plain applied only inside the
 * range, so any write outside it fails too.
 */
#include "vav/view/opacity_fix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/support/cpu_features_override.h"

namespace {

using namespace QRX::VAV::detail;
using QRX::test::CCpuFeaturesOverride;

// One dispatch path: the SSE2 and AVX2 flags that make ChooseOpacityFixPath pick it, and a name
// for failure messages.
struct Variant {
    const char* pszName;
    bool bSse2;
    bool bAvx2;
    OpacityFixPath ePath;
};

// The paths this processor can run, each with the flags that choose it.
std::vector<Variant> RunnableVariants()
{
    // The real processor decides only whether AVX2 is listed; scalar and SSE2 are always tried,
    // whatever the hardware.
    QRXCpuFeatureRecord machine;
    QRXDetectCpuFeatures(&machine);
    std::vector<Variant> variants = {{"scalar", false, false, OpacityFixPath::Scalar},
                                     {"SSE2", true, false, OpacityFixPath::Sse2}};
    if (machine.m_bAVX && machine.m_bAVX2)
        variants.push_back({"AVX2", true, true, OpacityFixPath::Avx2});
    else
        std::printf("[   NOTE   ] this processor has no AVX2: the AVX2 opacity fix is not tried\n");
    return variants;
}

// Clears every override first so that no flag from the previous variant lingers, then sets AVX and
// AVX2 together, the same pair RunnableVariants requires for the AVX2 path.
void Force(CCpuFeaturesOverride& override, const Variant& variant)
{
    override.ClearAll();
    override.Set(&QRXCpuFeatureRecord::m_bSSE2, variant.bSse2);
    override.Set(&QRXCpuFeatureRecord::m_bAVX, variant.bAvx2).Set(&QRXCpuFeatureRecord::m_bAVX2, variant.bAvx2);
}

// The reference rule: only a cell equal to 255 stays 255; every other value, such as 254, 256 or
// -1, becomes 0.
template <class T>
T Plain(T value)
{
    return value == 255 ? T(255) : T(0);
}

// Values near the rule's edge (254, 255, 256, the 8-bit image of 255 in other widths) and anything else.
template <class T>
T RandomCell(std::mt19937& random)
{
    // The cast keeps only T's low bits, so for int16_t 0x100FF becomes 255 and 65535 becomes -1,
    // while in int32_t cells 0x100FF stays a different value that must become 0.
    static const int64_t kEdges[] = {0, 1, 254, 255, 256, 511, 65535, -1, -255, -256, 0x7FFF, -0x8000, 0x100FF};
    // Half the cells come from the edge table and half are random 32-bit values narrowed to T.
    if (random() % 2 == 0)
        return static_cast<T>(kEdges[random() % std::size(kEdges)]);
    return static_cast<T>(random());
}

template <class T>
void CompareEveryVariantWithTheRule()
{
    // A fixed seed makes every failure repeat with the same cells.
    std::mt19937 random(7);
    CCpuFeaturesOverride override;
    for (const Variant& variant : RunnableVariants()) {
        Force(override, variant);
        ASSERT_EQ(ChooseOpacityFixPath(), variant.ePath) << variant.pszName;
        for (size_t nOffset = 0; nOffset < 8; ++nOffset) {
            // Every tail length up to several vector steps, from every alignment of the first cell.
            for (size_t nCount = 0; nCount <= 70; ++nCount) {
                // The nOffset cells before the range and four after it are left alone by the call;
                // expected keeps them unchanged, so a vector step that writes past either end
                // makes the comparison fail.
                std::vector<T> cells(nOffset + nCount + 4);
                for (T& cell : cells)
                    cell = RandomCell<T>(random);
                std::vector<T> expected = cells;
                for (size_t x = 0; x < nCount; ++x)
                    expected[nOffset + x] = Plain(cells[nOffset + x]);
                FixOpacityValues(cells.data() + nOffset, nCount);
                ASSERT_EQ(cells, expected) << variant.pszName << " offset " << nOffset << " count " << nCount;
            }
        }
    }
}

TEST(OpacityFix, EveryVariantEqualsTheRuleFor16BitCells)
{
    CompareEveryVariantWithTheRule<int16_t>();
}

TEST(OpacityFix, EveryVariantEqualsTheRuleFor32BitCells)
{
    CompareEveryVariantWithTheRule<int32_t>();
}

TEST(OpacityFix, OnlyExactly255IsKept)
{
    int16_t cells16[] = {254, 255, 256, 0, -1, 127};
    FixOpacityValues(cells16, std::size(cells16));
    EXPECT_EQ(std::vector<int16_t>(std::begin(cells16), std::end(cells16)), (std::vector<int16_t>{0, 255, 0, 0, 0, 0}));
    // 0x100FF has 255 in its low byte but is not 255, so it becomes 0; the final call passes a
    // null pointer with a nonzero count.
    int32_t cells32[] = {0x100FF, 255, 254};
    FixOpacityValues(cells32, std::size(cells32));
    EXPECT_EQ(std::vector<int32_t>(std::begin(cells32), std::end(cells32)), (std::vector<int32_t>{0, 255, 0}));
    FixOpacityValues(static_cast<int16_t*>(nullptr), 5);  // nothing to do, no fault
}

}  // namespace
