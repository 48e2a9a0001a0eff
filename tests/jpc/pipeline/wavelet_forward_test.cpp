// The forward 5/3 kernels: the horizontal split against the reference analysis and back through our
// synthesis, and the vertical steps equal on the scalar and the SSE3 path for every input.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "jpc/pipeline/wavelet.h"
#include "jpc/pipeline/wavelet_forward.h"
#include "tests/jpc/pipeline/analysis_reference.h"
#include "tests/support/cpu_features_override.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC::detail;
using analysis_reference::ReferenceAnalysis;
using wavelet_reference::Bits;
using wavelet_reference::RandomSignal;

// A typed suite: each TYPED_TEST below runs once with int16_t cells and once with int32_t cells.
template <class T>
class AnalysisRows : public ::testing::Test {};
using IntegerCells = ::testing::Types<int16_t, int32_t>;
TYPED_TEST_SUITE(AnalysisRows, IntegerCells);

// The row with two extension cells each side, as the resolution keeps it.
template <class T>
std::vector<T> ExtendedRow(const std::vector<T>& x, int64_t i0)
{
    // Cells outside the copied signal start at 55, so any margin cell that ExtendRowSymmetric
    // leaves unset shows up against the reference.
    std::vector<T> row(x.size() + 2 * kAnalysisMargin, static_cast<T>(55));
    std::copy(x.begin(), x.end(), row.begin() + kAnalysisMargin);
    // The buffer's first cell stands for position i0 - kAnalysisMargin and the signal spans [i0,
    // i0 + size), so the extension fills both margins from that span.
    ExtendRowSymmetric(row.data(), i0 - kAnalysisMargin, row.size(), i0, i0 + static_cast<int64_t>(x.size()));
    return row;
}

TYPED_TEST(AnalysisRows, HorizontalSplitEqualsTheReferenceAndOurSynthesisGivesTheRowBack)
{
    using T = TypeParam;
    std::mt19937_64 random(29);
    // Origins 0, 2 and 1000 are all even, so signal position i is even exactly when its absolute
    // position is, which is why i % 2 picks the low or high band below.
    for (int64_t i0 : {int64_t{0}, int64_t{2}, int64_t{1000}}) {
        for (size_t size = 1; size <= 40; ++size) {
            const std::vector<T> x = RandomSignal<T>(size, random);
            const std::vector<T> row = ExtendedRow(x, i0);
            // Both bands get (size + 1) / 2 cells; for size 5 the low band uses all 3 (positions
            // 0, 2, 4) and the high band only 2 (positions 1, 3).
            std::vector<T> low((size + 1) / 2), high((size + 1) / 2);
            AnalyseRow53Horizontal(row.data(), size, low.data(), high.data());
            // The reference gives the analysed signal interleaved, low cells at even and high
            // cells at odd positions.
            const std::vector<T> expected = ReferenceAnalysis(x, i0);
            for (size_t i = 0; i < size; ++i) {
                const T got = (i % 2 == 0) ? low[i / 2] : high[i / 2];
                ASSERT_EQ(Bits(got), Bits(expected[i])) << "origin " << i0 << ", length " << size << ", position " << i;
            }
            // Back through the read side's synthesis.
            constexpr int64_t m = kSynthesisMargin<T>;
            // Synthesis needs its own margin kSynthesisMargin<T>; the 77s outside the signal must
            // be replaced before the lifting reads them.
            std::vector<T> interleaved(size + 2 * m, static_cast<T>(77));
            for (size_t i = 0; i < size; ++i)
                interleaved[i + m] = (i % 2 == 0) ? low[i / 2] : high[i / 2];
            // The buffer starts at i0 - m and the whole signal [i0, i0 + size) is synthesised, so
            // cells m to m + size - 1 must equal x again.
            SynthesizeRow(interleaved.data(), i0 - m, interleaved.size(), i0, i0 + static_cast<int64_t>(size));
            for (size_t i = 0; i < size; ++i)
                ASSERT_EQ(Bits(interleaved[i + m]), Bits(x[i])) << "origin " << i0 << ", length " << size << ", position " << i;
        }
    }
}

TYPED_TEST(AnalysisRows, VerticalStepsKeepTheLowBitsOfTheExactResult)
{
    using T = TypeParam;
    constexpr T kMin = std::numeric_limits<T>::min(), kMax = std::numeric_limits<T>::max();
    // Sums that leave the cell's range in either direction.
    const std::vector<T> a = {kMax, kMin, kMax, kMin, -1, 1, 3, -3, kMax, 0};
    // Pairs such as kMax with kMax or kMin with kMin make a + b leave the cell's range, and -kMax
    // in x pushes the difference out too.
    const std::vector<T> b = {kMax, kMin, kMin, kMax, -1, 2, 1, -2, 1, 0};
    const std::vector<T> x = {kMax, kMin, 0, kMin, 5, kMax, kMin, 7, -kMax, 9};
    std::vector<T> high = x, low = x;
    AnalyseRow53High(high.data(), a.data(), b.data(), x.size());
    AnalyseRow53Low(low.data(), a.data(), b.data(), x.size());
    using analysis_reference::FloorShift;
    using analysis_reference::KeepInCell;
    for (size_t i = 0; i < x.size(); ++i) {
        // The expected cell sums in __int128, floors by shift and keeps the low bits; for int16
        // cell 0, high = 32767 - 32767 = 0 and low = 32767 + 65536 / 4 = 49151, which wraps to
        // -16385.
        EXPECT_EQ(high[i], KeepInCell<T>(x[i] - FloorShift(__int128{a[i]} + b[i], 1))) << "cell " << i;
        EXPECT_EQ(low[i], KeepInCell<T>(x[i] + FloorShift(__int128{a[i]} + b[i] + 2, 2))) << "cell " << i;
    }
}

// The SSE3 step must give the scalar cells for every input and tail length, in place too.
TEST(AnalysisRowsInt16, Sse3StepsEqualTheScalarStepsAtEveryLength)
{
    // Without SSE3 there is no vector path to compare, so the test is skipped.
    if (!QRXCpuFeatures.m_bSSE3)
        GTEST_SKIP() << "this processor has no SSE3";
    std::mt19937_64 random(3);
    using Step = void (*)(int16_t*, const int16_t*, const int16_t*, size_t) noexcept;
    const struct {
        const char* pName;
        Step step;
    } steps[] = {{"high", &AnalyseRow53High<int16_t>}, {"low", &AnalyseRow53Low<int16_t>}};
    for (const auto& s : steps) {
        // Lengths 0 to 41 include the empty row and many tail lengths after whole vector blocks.
        for (size_t n = 0; n <= 41; ++n) {
            const std::vector<int16_t> x = RandomSignal<int16_t>(n, random);
            const std::vector<int16_t> a = RandomSignal<int16_t>(n, random);
            const std::vector<int16_t> b = RandomSignal<int16_t>(n, random);
            std::vector<int16_t> scalar = x, vector = x;
            {
                // Each override holds only for its block: ClearAll gives the scalar run, and
                // setting m_bSSE3 alone gives the SSE3 run.
                CCpuFeaturesOverride override;
                override.ClearAll();
                s.step(scalar.data(), a.data(), b.data(), n);
            }
            {
                CCpuFeaturesOverride override;
                override.ClearAll().Set(&QRXCpuFeatureRecord::m_bSSE3, true);
                s.step(vector.data(), a.data(), b.data(), n);
            }
            ASSERT_EQ(vector, scalar) << s.pName << ", " << n << " cells";
            // The output row may be an input row (the low step reads the row it lifts).
            std::vector<int16_t> inPlace = a;
            {
                CCpuFeaturesOverride override;
                override.ClearAll().Set(&QRXCpuFeatureRecord::m_bSSE3, true);
                // Here the output row is also input a, so each cell's a must be read before that
                // cell is written.
                s.step(inPlace.data(), inPlace.data(), b.data(), n);
            }
            std::vector<int16_t> inPlaceScalar = a;
            // The in-place expectation applies the one-cell step with x and a both a[i]; comparing
            // the function pointer with steps[0] chooses high or low.
            for (size_t i = 0; i < n; ++i)
                inPlaceScalar[i] = s.step == steps[0].step ? Analyse53High(a[i], a[i], b[i]) : Analyse53Low(a[i], a[i], b[i]);
            ASSERT_EQ(inPlace, inPlaceScalar) << s.pName << " in place, " << n << " cells";
        }
    }
}

}  // namespace
}  // namespace QRX::test
