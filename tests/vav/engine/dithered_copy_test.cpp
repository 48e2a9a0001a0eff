/*
 * Tests DitheredCopy and ChooseDitherPath. DitheredCopy copies a window of 16-bit cells and adds
 * entries of the shared noise table, wrapping the sums at 16 bits. ChooseDitherPath picks the
 * scalar, SSE2, SSE3 or AVX2 path from the CPU flags and the address of the first destination
 * cell. CCpuFeaturesOverride forces the flags, so every variant this processor can run is compared
 * cell for cell with the all-flags-off run. CCells places destinations at chosen offsets from a
 * 64-byte boundary. The fixture initialises the noise table before each test.
 */
#include "vav/engine/dithered_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/cpu_features_override.h"
#include "vav/engine/noise_table.h"

namespace {

using namespace QRX::VAV::detail;
using QRX::test::CCpuFeaturesOverride;

struct FeatureSet {
    bool bSse2 = false;
    bool bSse3 = false;
    bool bAvx2 = false;

    std::string Name() const
    {
        std::string name;
        name += bSse2 ? "+SSE2" : "";
        name += bSse3 ? "+SSE3" : "";
        name += bAvx2 ? "+AVX2" : "";
        return name.empty() ? "none" : name;
    }
};

// ClearAll comes first so that no flag outside the set stays raised. bAvx2 raises both the AVX and
// the AVX2 flags.
void Force(CCpuFeaturesOverride& override, const FeatureSet& set)
{
    override.ClearAll();
    override.Set(&QRXCpuFeatureRecord::m_bSSE2, set.bSse2).Set(&QRXCpuFeatureRecord::m_bSSE3, set.bSse3);
    override.Set(&QRXCpuFeatureRecord::m_bAVX, set.bAvx2).Set(&QRXCpuFeatureRecord::m_bAVX2, set.bAvx2);
}

// Every subset of the flags the dither looks at that this processor can run (SSE2 always).
std::vector<FeatureSet> RunnableFeatureSets()
{
    QRXCpuFeatureRecord machine;
    QRXDetectCpuFeatures(&machine);
    if (!machine.m_bAVX2)
        std::printf("[   NOTE   ] this processor has no AVX2: the AVX2 dither is not tried\n");
    std::vector<FeatureSet> sets;
    // The bits 0 to 7 walk all eight combinations; for example, bits 5 is SSE2 with AVX2. Sets
    // that need SSE3, or AVX with AVX2, which the machine lacks are dropped.
    for (int bits = 0; bits < 8; ++bits) {
        const FeatureSet set{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
        if ((set.bSse3 && !machine.m_bSSE3) || (set.bAvx2 && !(machine.m_bAVX && machine.m_bAVX2)))
            continue;
        sets.push_back(set);
    }
    return sets;
}

class DitheredCopyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QRX::VAV::InitNoiseTable();
        m_pNoise = GetNoiseTable();
        ASSERT_NE(m_pNoise, nullptr);
    }

    // Wraps the index at kNoiseTableSize, the same way the copy is expected to.
    int16_t Noise(uint64_t nIndex) const { return m_pNoise[nIndex % kNoiseTableSize]; }

    const int16_t* m_pNoise = nullptr;
};

// A block of cells whose first cell lies a chosen number of bytes after a 64-byte boundary.
class CCells {
public:
    // aligned_alloc needs a size that is a multiple of 64, which Bytes provides. The 0x5A fill
    // gives cells the copy does not write a known value in every run, so runs can be compared
    // whole.
    CCells(size_t nCells, size_t nOffsetBytes) : m_pBlock(static_cast<unsigned char*>(std::aligned_alloc(64, Bytes(nCells))))
    {
        std::memset(m_pBlock.get(), 0x5A, Bytes(nCells));
        m_pCells = reinterpret_cast<int16_t*>(m_pBlock.get() + nOffsetBytes);
    }
    int16_t* Data() { return m_pCells; }

private:
    // Adds 64 bytes for the offset and rounds up to 64. Example: 153 cells need 306 + 64 = 370
    // bytes, which rounds up to 384. Offsets must stay below 64.
    static size_t Bytes(size_t nCells) { return (nCells * 2 + 64 + 63) / 64 * 64; }
    struct CFree {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    std::unique_ptr<unsigned char, CFree> m_pBlock;
    int16_t* m_pCells = nullptr;
};

int16_t Wrapped(int32_t value)
{
    // Keeps the low 16 bits. Example: 32760 + 40 = 32800 becomes -32736.
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(value)));
}

// A window that starts inside a block: the noise index restarts at 0 at the window's first cell and
// advances by the block width per row, whatever the window's width.
TEST_F(DitheredCopyTest, NoiseIndexStartsAtTheWindowAndStepsByTheBlockWidth)
{
    constexpr int32_t kBlockWidth = 64, kBlockHeight = 8;
    std::vector<int16_t> block(kBlockWidth * kBlockHeight);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<int16_t>(i % 251);
    // The window is 21 cells wide inside a stride of 30, so columns 21 to 29 must stay 0. Row r
    // uses noise index r × 64 + q, not r × 21 or r × 30.
    constexpr int32_t kX0 = 5, kY0 = 3, kWidth = 21, kHeight = 4, kStride = 30;
    std::vector<int16_t> window(kStride * kHeight, 0);
    DitheredCopy(window.data(), kStride, block.data() + kY0 * kBlockWidth + kX0, kBlockWidth, kWidth, kHeight,
                 kBlockWidth, m_pNoise);
    for (int32_t r = 0; r < kHeight; ++r) {
        for (int32_t q = 0; q < kStride; ++q) {
            const int16_t expected =
                q < kWidth ? Wrapped(block[(kY0 + r) * kBlockWidth + kX0 + q] + Noise(r * kBlockWidth + q)) : 0;
            ASSERT_EQ(window[r * kStride + q], expected) << "row " << r << " column " << q;
        }
    }
}

TEST_F(DitheredCopyTest, SumsWrapAt16Bits)
{
    ASSERT_EQ(m_pNoise[0], 40);
    int16_t cell = 32760;
    // The copy works in place here, from the cell onto itself.
    DitheredCopy(&cell, 1, &cell, 1, 1, 1, 64, m_pNoise);
    EXPECT_EQ(cell, -32736);
}

// The index is taken modulo the table: row steps beyond it, and a row that runs over its end.
TEST_F(DitheredCopyTest, NoiseIndexWrapsAtTheTableSize)
{
    struct Case {
        int32_t width;
        int32_t height;
        uint32_t rowStep;
    };
    // A step of kNoiseTableSize - 6 makes a 20-wide row run past the table's end. A step of
    // kNoiseTableSize puts every row back on index q. The expected index is formed in 64 bits so
    // that r times the step cannot overflow.
    const Case cases[] = {{40, 30, 40000}, {20, 3, kNoiseTableSize - 6}, {50, 2, 32768 * 32}, {7, 2, kNoiseTableSize}};
    for (const Case& c : cases) {
        std::vector<int16_t> source(size_t(c.width) * c.height, 100);
        std::vector<int16_t> destination(source.size(), 0);
        DitheredCopy(destination.data(), c.width, source.data(), c.width, c.width, c.height, c.rowStep, m_pNoise);
        for (int32_t r = 0; r < c.height; ++r) {
            for (int32_t q = 0; q < c.width; ++q)
                ASSERT_EQ(destination[r * c.width + q], 100 + Noise(uint64_t(r) * c.rowStep + q))
                    << "step " << c.rowStep << " row " << r << " column " << q;
        }
    }
}

TEST_F(DitheredCopyTest, EveryVariantGivesTheScalarCells)
{
    const std::vector<FeatureSet> sets = RunnableFeatureSets();
    std::mt19937 random(4242);
    const uint32_t rowSteps[] = {64, kNoiseTableSize - 21};  // the second wraps inside rows
    for (const uint32_t rowStep : rowSteps) {
        // Byte offsets from the 64-byte boundary. With a stride of width + 1, later rows also
        // start at varied alignments.
        for (const size_t offset : {0, 16, 2, 48}) {
            for (int32_t width = 1; width <= 50; ++width) {
                constexpr int32_t kHeight = 3;
                const int32_t stride = width + 1;
                const size_t cells = size_t(stride) * kHeight;
                std::vector<int16_t> source(cells);
                for (int16_t& cell : source)
                    cell = static_cast<int16_t>(random());
                auto run = [&](const FeatureSet& set) {
                    CCells destination(cells, offset);
                    CCpuFeaturesOverride override;
                    Force(override, set);
                    DitheredCopy(destination.Data(), stride, source.data(), stride, width, kHeight, rowStep,
                                 m_pNoise);
                    return std::vector<int16_t>(destination.Data(), destination.Data() + cells);
                };
                // All flags off gives the scalar path, the reference each runnable set must match.
                // The stride column beyond the width is compared too.
                const std::vector<int16_t> expected = run(FeatureSet{});
                for (const FeatureSet& set : sets)
                    ASSERT_EQ(run(set), expected)
                        << set.Name() << " step " << rowStep << " offset " << offset << " width " << width;
            }
        }
    }
}

// Only the choice is looked at here, so flags the machine lacks may be raised.
TEST_F(DitheredCopyTest, PathFollowsTheFlagsAndTheFirstRow)
{
    // Aligned to 32 bytes, so cells + 8 lies 16 bytes past that boundary and cells + 1 only 2
    // bytes past it.
    alignas(32) static int16_t cells[32];
    struct Case {
        FeatureSet set;
        const void* pFirst;
        DitherPath expected;
    };
    const Case cases[] = {
        {{true, true, true}, cells, DitherPath::Avx2},
        {{true, true, true}, cells + 8, DitherPath::Sse3},
        {{true, false, true}, cells + 8, DitherPath::Sse2},
        {{false, false, true}, cells + 8, DitherPath::Scalar},
        {{true, true, true}, cells + 1, DitherPath::Scalar},
        {{true, false, false}, cells, DitherPath::Sse2},
    };
    for (const Case& c : cases) {
        CCpuFeaturesOverride override;
        Force(override, c.set);
        EXPECT_EQ(ChooseDitherPath(c.pFirst), c.expected) << c.set.Name();
    }
}

TEST_F(DitheredCopyTest, WithoutNoiseCopiesAndIgnoresBadArguments)
{
    const int16_t source[] = {1, 2, 3, 4};
    int16_t destination[4] = {};
    // A null noise table gives a plain copy of the cells.
    DitheredCopy(destination, 2, source, 2, 2, 2, 64, nullptr);
    EXPECT_EQ(std::vector<int16_t>(destination, destination + 4), (std::vector<int16_t>{1, 2, 3, 4}));
    int16_t untouched[4] = {9, 9, 9, 9};
    // Zero width, negative height, a null source and a null destination each leave the cells
    // unchanged.
    DitheredCopy(untouched, 2, source, 2, 0, 2, 64, m_pNoise);
    DitheredCopy(untouched, 2, source, 2, 2, -1, 64, m_pNoise);
    DitheredCopy(untouched, 2, nullptr, 2, 2, 2, 64, m_pNoise);
    DitheredCopy(nullptr, 2, source, 2, 2, 2, 64, m_pNoise);
    EXPECT_EQ(std::vector<int16_t>(untouched, untouched + 4), (std::vector<int16_t>{9, 9, 9, 9}));
}

}  // namespace
