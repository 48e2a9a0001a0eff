// Min-max transforms from histograms: the bucket and cell walks against worked values and a unit-step
// oracle, the conversion of statistics values, and whole calls on fake images of every cell type.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/view/view_test_support.h"
#include "view/scale_calculator_view.h"

namespace QRX::test {
namespace {

using detail::CellHistogram;

// The unit-step walk as first described, for small integer ranges only.
template <class T>
void UnitWalk(const CellHistogram<T>& histogram, int64_t nDiscard, T& lo, T& hi)
{
    // A discard count of zero or less leaves the range as given.
    if (nDiscard <= 0)
        return;
    // Values absent from the histogram count as zero cells.
    auto countOf = [&](T v) -> int64_t { return histogram.count(v) ? int64_t(histogram.at(v)) : 0; };
    int64_t nSum = 0;
    // lo climbs one value at a time, adding that value's count, and stops on the value where the
    // running sum first reaches nDiscard. The lo < hi bound keeps the ends from crossing. With the
    // next test's histogram and nDiscard 5: value 3 gives 4, values 4 to 6 add nothing, and 7
    // brings the sum to 5, so lo stops at 7.
    while (lo < hi && nSum < nDiscard) {
        nSum += countOf(lo);
        if (nSum < nDiscard)
            ++lo;
    }
    nSum = 0;
    // The top end restarts its sum from zero. With nDiscard 5: 254 gives 3, down to 200 gives 4,
    // down to 40 gives 9, so hi stops at 40.
    while (lo < hi && nSum < nDiscard) {
        nSum += countOf(hi);
        if (nSum < nDiscard)
            --hi;
    }
}

TEST(MinMaxWalk, IntegerWalksJumpingKeysEqualTheUnitWalk)
{
    const CellHistogram<uint8_t> histogram{{3, 4}, {7, 1}, {8, 2}, {40, 5}, {200, 1}, {254, 3}};
    // The counts cover zero, sums that land exactly on a key's total, sums that fall between keys,
    // and more than the 16 cells in all.
    for (int64_t nDiscard : {0, 1, 3, 4, 5, 7, 8, 12, 15, 100}) {
        uint8_t lo = 3, hi = 254, expectedLo = 3, expectedHi = 254;
        detail::WalkHistogram(histogram, nDiscard, lo, hi);
        UnitWalk(histogram, nDiscard, expectedLo, expectedHi);
        EXPECT_EQ(lo, expectedLo) << nDiscard;
        EXPECT_EQ(hi, expectedHi) << nDiscard;
    }
}

TEST(MinMaxWalk, WideAndFloatingRangesEnd)
{
    // A unit walk would take 2^63 steps here, or never end for the floating ones.
    const CellHistogram<uint64_t> wide{{0, 3}, {uint64_t(1) << 63, 1}, {UINT64_MAX, 3}};
    // Discarding 4: the 3 cells at 0 fall short, and the single cell at 2^63 completes the sum.
    // The same happens from the top, so both ends meet at 2^63.
    uint64_t lo = 0, hi = UINT64_MAX;
    detail::WalkHistogram(wide, 4, lo, hi);
    EXPECT_EQ(lo, uint64_t(1) << 63);
    EXPECT_EQ(hi, uint64_t(1) << 63);

    const CellHistogram<float> single{{1.0e8f, 1}, {2.0e8f, 1}};
    float fLo = 1.0e8f, fHi = 2.0e8f;
    // Even when asked to discard 10 of only 2 cells, the walk ends and leaves this float range as
    // it was; discarding 3 of 4 at the double magnitudes below does the same.
    detail::WalkHistogram(single, 10, fLo, fHi);
    EXPECT_EQ(fLo, 1.0e8f);
    EXPECT_EQ(fHi, 2.0e8f);

    const CellHistogram<double> dbl{{-1.0e17, 2}, {1.0e17, 2}};
    double dLo = -1.0e17, dHi = 1.0e17;
    detail::WalkHistogram(dbl, 3, dLo, dHi);
    EXPECT_EQ(dLo, -1.0e17);
    EXPECT_EQ(dHi, 1.0e17);

    // Small floats step by one and count exact values only.
    const CellHistogram<float> small{{-5.0f, 1}, {-4.0f, 1}, {-3.5f, 9}, {-1.0f, 2}};
    fLo = -5.0f, fHi = -1.0f;
    // Discarding 2: -5 gives 1 and the next unit step, -4, gives 2, so lo stops at -4 and the 9
    // cells at -3.5 are never visited. From the top, -1 alone holds 2, so hi stays there.
    detail::WalkHistogram(small, 2, fLo, fHi);
    EXPECT_EQ(fLo, -4.0f);
    EXPECT_EQ(fHi, -1.0f);
}

TEST(MinMaxWalk, AnEmptyHistogramKeepsTheInvertedStartRange)
{
    const CellHistogram<int16_t> empty;
    // The start values are the inverted extremes: lo at the type's maximum and hi at its minimum.
    // The test expects the walk to leave them as they are.
    int16_t lo = detail::RunningMinimumStart<int16_t>(), hi = detail::RunningMaximumStart<int16_t>();
    detail::WalkHistogram(empty, 5, lo, hi);
    EXPECT_EQ(lo, 32767);
    EXPECT_EQ(hi, -32768);
}

// One bucket-stretch case: the histogram's value range, its bucket counts, the cells to discard at
// each end, and the expected bounds.
struct BucketCase {
    const char* pName;
    float fHistMin, fHistMax;
    std::vector<uint64_t> buckets;
    int64_t nDiscard;
    float fLow, fHigh;
};

TEST(MinMaxWalk, BucketStretchWorkedValues)
{
    // 256 buckets of width 1, with 10 cells in each end bucket and 1 in every other.
    std::vector<uint64_t> unit(256, 1);
    unit.front() = 10;
    unit.back() = 10;
    // With unit and 12 to discard, 10 + 1 + 1 reaches 12 at bucket 2, giving a low bound of 2 and,
    // symmetrically, a high bound of 253. For {5,1,1,5} over 0 to 7, the buckets are 2 wide and
    // hold 10, 2, 2 and 10 cells. Discarding 11 passes bucket 0 and completes in bucket 1, giving
    // 2; from the top it completes in bucket 2, whose end is 5.
    const BucketCase cases[] = {
        {"keep all", 0, 255, unit, 0, 0, 255},
        {"inside the end buckets", 0, 255, unit, 5, 0, 255},
        {"width 1: counts enter unchanged", 0, 255, unit, 12, 2, 253},
        {"width 2: a bucket holds count x width cells", 0, 7, {5, 1, 1, 5}, 11, 2, 5},
        {"inside the first bucket of width 2", 0, 7, {5, 1, 1, 5}, 6, 0, 7},
        {"more than all cells: inverted, never a crash", 0, 3, {1, 1, 1, 1}, 100, 4, 3},
        {"one bucket", 10, 19, {50}, 20, 10, 19},
    };
    for (const BucketCase& c : cases) {
        QRXBandStats band{};
        band.fHistMin = c.fHistMin;
        band.fHistMax = c.fHistMax;
        band.nHistBucketCount = uint32_t(c.buckets.size());
        std::vector<uint64_t> buckets = c.buckets;
        // The pointer goes into a local copy, so the case table stays const.
        band.pHistogram = buckets.data();
        ASSERT_TRUE(detail::HasUsableHistogram(band)) << c.pName;
        float fLow = -1, fHigh = -1;
        detail::BucketStretch(band, c.nDiscard, fLow, fHigh);
        EXPECT_EQ(fLow, c.fLow) << c.pName;
        EXPECT_EQ(fHigh, c.fHigh) << c.pName;
    }
    QRXBandStats none{};
    EXPECT_FALSE(detail::HasUsableHistogram(none));
    uint64_t count = 1;
    // A histogram pointer with a zero bucket count is still unusable.
    none.pHistogram = &count;  // zero buckets: no histogram
    EXPECT_FALSE(detail::HasUsableHistogram(none));
}

TEST(MinMaxWalk, DiscardCountsAndStatisticsValues)
{
    // 99 % keeps 9900 of 10000 cells, and the other 100 split into 50 per end. At 50 % of 7 cells,
    // the 3.5 dropped give 1.75 per end, which comes out as 2.
    EXPECT_EQ(detail::CellsToDiscard(99.0, 10000), 50);
    EXPECT_EQ(detail::CellsToDiscard(50.0, 7), 2);
    // Percentages at or outside 0 and 100, and NaN, keep every cell.
    for (double p : {0.0, 100.0, -3.0, 250.0, std::nan("")})
        EXPECT_TRUE(detail::KeepsAllCells(p)) << p;
    EXPECT_FALSE(detail::KeepsAllCells(99.0));

    // Integer targets truncate toward zero and then wrap into the type's range. For example, 300.7
    // becomes 300, and 300 − 256 = 44; likewise 70000 − 65536 = 4464, −32769 + 65536 = 32767, and
    // 5e9 − 2^32 = 705032704.
    EXPECT_EQ(detail::StatisticsValueAs<uint8_t>(300.7f), uint8_t(44));
    EXPECT_EQ(detail::StatisticsValueAs<int8_t>(-1.9f), int8_t(-1));
    EXPECT_EQ(detail::StatisticsValueAs<uint16_t>(70000.0f), uint16_t(4464));
    EXPECT_EQ(detail::StatisticsValueAs<int16_t>(-32769.0f), int16_t(32767));
    EXPECT_EQ(detail::StatisticsValueAs<uint32_t>(5.0e9f), uint32_t(705032704));
    // For int32, an out-of-range 3e9 is expected to give the type's minimum rather than a wrapped
    // value.
    EXPECT_EQ(detail::StatisticsValueAs<int32_t>(3.0e9f), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(detail::StatisticsValueAs<int64_t>(-2.5f), int64_t(-2));
    EXPECT_EQ(detail::StatisticsValueAs<uint64_t>(1.0e19f), uint64_t(1.0e19f));
    // Floating targets keep the value: NaN stays NaN, and 0.1f widens exactly as a plain
    // conversion to double would.
    EXPECT_TRUE(std::isnan(detail::StatisticsValueAs<float>(std::nanf(""))));
    EXPECT_EQ(detail::StatisticsValueAs<double>(0.1f), double(0.1f));
}

// ---- whole calls on fake images ----

class ScaleCalculatorTest : public CViewTest {
protected:
    // The pattern's range over the image in one band, leaving out cells whose opacity band is 0.
    static std::pair<uint32_t, uint32_t> PatternRange(uint32_t nWidth, uint32_t nHeight, uint32_t nBand,
                                                      int32_t nOpacityBand = -1)
    {
        // The range starts inverted so that the first counted cell sets both ends.
        uint32_t lo = UINT32_MAX, hi = 0;
        for (uint32_t y = 0; y < nHeight; ++y) {
            for (uint32_t x = 0; x < nWidth; ++x) {
                // Cells whose opacity value is 0 are left out of the range.
                if (nOpacityBand >= 0 && FakePatternValue(x, y, uint32_t(nOpacityBand)) == 0)
                    continue;
                lo = std::min(lo, FakePatternValue(x, y, nBand));
                hi = std::max(hi, FakePatternValue(x, y, nBand));
            }
        }
        return {lo, hi};
    }

    static void FreeAll(std::vector<API::CMinMaxTransform*>& transforms)
    {
        // The returned transforms are deleted by the caller, so each one is freed here.
        for (auto* p : transforms)
            delete p;
        transforms.clear();
    }
};

TEST_F(ScaleCalculatorTest, RefusalsGiveTheirCodes)
{
    std::vector<API::CMinMaxTransform*> transforms;
    const uint32_t bands[] = {0};
    CView closed;
    // A view without an open file is refused with INVALID_PARAMETER and this message.
    CError error = closed.CalculateMinMaxTransforms(1, bands, transforms, 0.0, 64);
    EXPECT_EQ(error.GetCode(), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(std::string(error.GetMessage().ToUtf8()), "Image not open");

    auto view = OpenView(WriteFake("a.vav", SDK::FILE_KIND_VAV, 16, 8, 2));
    for (int32_t nSize : {0, -5}) {
        // A size of 0 or below is refused with INVALID_PARAMETER and the given message, and the
        // vector is left empty.
        error = view->CalculateMinMaxTransforms(1, bands, transforms, 0.0, nSize);
        EXPECT_EQ(error.GetCode(), QRX_ERROR_INVALID_PARAMETER) << nSize;
        EXPECT_EQ(std::string(error.GetMessage().ToUtf8()), "Unable to open image") << nSize;
        EXPECT_TRUE(transforms.empty());
    }
    // A band beyond the file fails in the set view.
    const uint32_t beyond[] = {7};
    // Index 7 is past the file's two bands. FreeAll then releases any transforms produced before
    // the failure.
    EXPECT_TRUE(view->CalculateMinMaxTransforms(1, beyond, transforms, 0.0, 16).Failed());
    FreeAll(transforms);
    // A null band list also fails.
    EXPECT_TRUE(view->CalculateMinMaxTransforms(1, nullptr, transforms, 0.0, 16).Failed());
}

template <class T>
void ExpectRange(const API::CMinMaxTransform& transform, uint32_t nLow, uint32_t nHigh, const std::string& where)
{
    EXPECT_EQ(transform.GetMin<T>(), T(nLow)) << where;
    EXPECT_EQ(transform.GetMax<T>(), T(nHigh)) << where;
}

template <class T>
void CheckEveryPercent(CView& view, uint32_t nWidth, uint32_t nHeight, const std::string& name)
{
    // The bands are requested in reverse order. Transform k is compared with the range of
    // bands[k], so the output follows the request order.
    const uint32_t bands[] = {1, 0};
    // 0 and 100 keep every cell and must give the exact pattern range; 99 only has to narrow it.
    for (double p : {0.0, 100.0, 99.0}) {
        std::vector<API::CMinMaxTransform*> transforms;
        // s = the longer side, so the reduced image is the image itself.
        const CError error =
            view.CalculateMinMaxTransforms(2, bands, transforms, p, int32_t(std::max(nWidth, nHeight)));
        ASSERT_FALSE(error.Failed()) << name << " " << error.GetFullMessage().ToUtf8();
        ASSERT_EQ(transforms.size(), 2u) << name;
        for (size_t k = 0; k < 2; ++k) {
            // This is the range of bands[k] over the whole image, with no opacity band to skip.
            const auto [lo, hi] = [&] {
                std::pair<uint32_t, uint32_t> r{UINT32_MAX, 0};
                for (uint32_t y = 0; y < nHeight; ++y)
                    for (uint32_t x = 0; x < nWidth; ++x) {
                        r.first = std::min(r.first, FakePatternValue(x, y, bands[k]));
                        r.second = std::max(r.second, FakePatternValue(x, y, bands[k]));
                    }
                return r;
            }();
            if (p != 99.0) {
                ExpectRange<T>(*transforms[k], lo, hi, name);
            } else {
                // 99 % of 64 x 32 cells keeps all but 10 at each end: strictly inside, never outside.
                EXPECT_GE(transforms[k]->GetMin<T>(), T(lo)) << name;
                EXPECT_LE(transforms[k]->GetMax<T>(), T(hi)) << name;
                EXPECT_LT(transforms[k]->GetMin<T>(), transforms[k]->GetMax<T>()) << name;
            }
            delete transforms[k];
        }
    }
}

TEST_F(ScaleCalculatorTest, ImagePathOnEveryCellType)
{
    const uint32_t nWidth = 64, nHeight = 32;
    // tag carries only the cell type, so one lambda serves every type.
    auto run = [&](SDK::CellType eType, const char* pName, auto tag) {
        using T = decltype(tag);
        auto view = OpenView(WriteFake(std::string(pName) + ".vav", SDK::FILE_KIND_VAV, nWidth, nHeight, 2, eType));
        CheckEveryPercent<T>(*view, nWidth, nHeight, pName);
    };
    run(SDK::CELL_UINT8, "u8", uint8_t());
    run(SDK::CELL_UINT16, "u16", uint16_t());
    run(SDK::CELL_UINT32, "u32", uint32_t());
    run(SDK::CELL_UINT64, "u64", uint64_t());
    run(SDK::CELL_INT8, "i8", int8_t());
    run(SDK::CELL_INT16, "i16", int16_t());
    run(SDK::CELL_INT32, "i32", int32_t());
    run(SDK::CELL_INT64, "i64", int64_t());
    run(SDK::CELL_IEEE4, "f32", float());
    run(SDK::CELL_IEEE8, "f64", double());
}

TEST_F(ScaleCalculatorTest, TheOpacityBandIsDroppedAndItsTransparentCellsLeftOut)
{
    const uint32_t nWidth = 40, nHeight = 20;
    auto view = OpenView(WriteFake("a.vav", SDK::FILE_KIND_VAV, nWidth, nHeight, 3, SDK::CELL_UINT8,
                                   "names Red Green AllOpacity\n"));
    // With these band names, the view reports band 2 as the opacity band.
    ASSERT_EQ(view->GetOpacityBandIndex(), 2);
    const uint32_t bands[] = {2, 0, 1};
    std::vector<API::CMinMaxTransform*> transforms;
    // The opacity band is requested alongside 0 and 1 but dropped, leaving two transforms in the
    // order 0 then 1. Each is ranged only over cells where band 2 is nonzero.
    ASSERT_FALSE(view->CalculateMinMaxTransforms(3, bands, transforms, 0.0, int32_t(nWidth)).Failed());
    ASSERT_EQ(transforms.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        const auto [lo, hi] = PatternRange(nWidth, nHeight, uint32_t(k), 2);
        ExpectRange<uint8_t>(*transforms[k], lo, hi, "band " + std::to_string(k));
    }
    FreeAll(transforms);
}

TEST_F(ScaleCalculatorTest, TheCallerViewKeepsItsWindow)
{
    auto view = OpenView(WriteFake("a.vav", SDK::FILE_KIND_VAV, 16, 8, 1));
    const uint32_t band = 0;
    ASSERT_FALSE(view->SetView(1u, &band, 2u, 1u, 5u, 4u, 4u, 4u).Failed());
    std::vector<API::CMinMaxTransform*> transforms;
    // 98 % discards 2 % of the cells, split between the two ends.
    ASSERT_FALSE(view->CalculateMinMaxTransforms(1, &band, transforms, 98.0, 8).Failed());
    EXPECT_EQ(transforms.size(), 1u);
    // The view still reads 4 by 4, so the calculation left the caller's window as it was set
    // above.
    EXPECT_EQ(view->GetViewWidth(), 4u);
    EXPECT_EQ(view->GetViewHeight(), 4u);
    FreeAll(transforms);
}

}  // namespace
}  // namespace QRX::test
