/*
 * Tests the same-type fast paths of min–max scaling: the prepare functions that decide whether the
 * 16-bit, 32-bit or single-precision route may run and with what constants, the scalar row
 * functions against a wide-integer model of the fixed-point formula, and worked values through
 * CMinMaxTransform::Scale at each processor flag level the machine offers. A prepare that declines
 * returns an empty optional, and the whole line then goes to the same-type kernel, whose results
 * can differ from the fixed-point ones, so the worked cases name the route they expect. The rows
 * compute ((cell - nSourceMin) * multiplier >> shift) - nOffset, clamped to [nLow, nHigh], with
 * shift 5 for 16-bit cells and 8 for 32-bit cells.
 */
#include "scaling/fast_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "buffers/buffer_2d.h"
#include "tests/scaling/transform_runs.h"
#include "tests/support/cpu_features_override.h"
#include "tests/support/vector_path_check.h"

namespace {

using namespace QRX::detail;
using QRX::test::ScaleLine;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// ---- Entry tests and per-call constants ----

// Ranges given as doubles and converted to the pair's types; nMultiplier 0 means "declines".
struct SPrepareCase {
    const char* pName;
    double dSourceMin, dSourceMax, dDestinationMin, dDestinationMax;
    int32_t nMultiplier;
};

// Each double bound is converted to the pair's own types before the call, so a case exercises the
// same truncation a caller of that type would see (999.5 stays 999.5 as a double but not as an
// int16).
template <class TS, class TD>
void ExpectInt16Prepares(const std::vector<SPrepareCase>& cases)
{
    for (const SPrepareCase& c : cases) {
        SCOPED_TRACE(c.pName);
        const std::optional<CInt16PathConstants> constants = PrepareSameTypeInt16(
            TS(c.dSourceMin), TS(c.dSourceMax), TD(c.dDestinationMin), TD(c.dDestinationMax));
        // ASSERT rather than EXPECT: a declined prepare has no constants to read, so the
        // multiplier check below must not run.
        ASSERT_EQ(constants.has_value(), c.nMultiplier != 0);
        if (constants) {
            EXPECT_EQ(constants->nMultiplier, c.nMultiplier);
        }
    }
}

template <class TS, class TD>
void ExpectInt32Prepares(const std::vector<SPrepareCase>& cases)
{
    for (const SPrepareCase& c : cases) {
        SCOPED_TRACE(c.pName);
        const std::optional<CInt32PathConstants> constants = PrepareSameTypeInt32(
            TS(c.dSourceMin), TS(c.dSourceMax), TD(c.dDestinationMin), TD(c.dDestinationMax));
        ASSERT_EQ(constants.has_value(), c.nMultiplier != 0);
        if (constants) {
            EXPECT_EQ(constants->nMultiplier, c.nMultiplier);
        }
    }
}

TEST(FastPathPrepare, Int16PathRunsOnlyForNarrowRangesAndAMultiplierOfThreeOrMore)
{
    ExpectInt16Prepares<int16_t, int16_t>({
        {"q 82", 0, 100, 0, 255, 82},
        {"q 8", 0, 999, 0, 255, 8},
        {"signed destination", -500, 500, -128, 127, 8},
        {"q 3 runs", 0, 255, 0, 20, 3},
        {"q 2 declines", 0, 255, 0, 19, 0},
        {"srcMax 1000 declines", 0, 1000, 0, 255, 0},
        {"dstMax 256 declines", 0, 100, 0, 256, 0},
        {"srcMax equal to srcMin", 10, 10, 0, 255, 0},
        {"dstMin equal to dstMax", 0, 100, 7, 7, 0},
        {"a positive dstMin", 100, 200, 100, 200, 0},
        {"dstMin neither 0 nor -dstMax - 1", 0, 100, -100, 127, 0},
    });
    // The dstMax test is unsigned for an unsigned type, although 65535's low 16 bits read -1.
    ExpectInt16Prepares<int16_t, uint16_t>({{"uint16 65535", 0, 100, 0, 65535, 0}, {"uint16 255", 0, 100, 0, 255, 82}});
    // With a double source the span limit is tested on the exact value, so 999.5 runs and 1000.0
    // declines, and a NaN bound makes every comparison false and declines.
    ExpectInt16Prepares<double, uint8_t>({
        {"srcMax 999.5 runs", 0, 999.5, 0, 255, 8},
        {"srcMax 1000.0 declines", 0, 1000.0, 0, 255, 0},
        {"q 2 declines", 0, 999, 0, 50, 0},
        {"NaN srcMax declines", 0, kNaN, 0, 255, 0},
    });
    // 255·32/255 = 32; the destination [-128, 127] is the full signed form, so it is accepted
    // although dstMin is negative.
    ExpectInt16Prepares<double, int8_t>({{"full int8 range", 0, 255, -128, 127, 32}});
    // A multiplier beyond 16 bits would run with its low bits, a scale unrelated to the ranges.
    ExpectInt16Prepares<float, uint8_t>({
        {"q 65539", 0, 255.0 * 32 / 65539, 0, 255, 0},
        {"q 81600", 0, 0.1, 0, 255, 0},
        {"q 32640 still runs", 0, 0.25, 0, 255, 32640},
    });
    // dstMax 255.5 still runs, so the destination limit sits below 256 rather than at 255;
    // 255.5·32/255 = 32.06 rounds to 32.
    ExpectInt16Prepares<float, double>({{"float dstMax 255.5", 0, 255, 0, 255.5, 32}, {"dstMax 256.0", 0, 255, 0, 256, 0}});
}

// The offset is zero for a destination starting at 0 and equals dstMax when dstMin is -dstMax - 1;
// the cell clamp is srcMin plus or minus 32767 / q, so no product (cell - srcMin)·q leaves 16
// bits.
TEST(FastPathPrepare, Int16ConstantsTakeTheOffsetFromDstMaxOnlyForTheFullSignedRanges)
{
    const auto unsignedRange = PrepareSameTypeInt16<int16_t, uint8_t>(0, 100, 0, 255);
    ASSERT_TRUE(unsignedRange);
    EXPECT_EQ(unsignedRange->nOffset, 0);
    EXPECT_EQ(unsignedRange->nLow, 0);
    EXPECT_EQ(unsignedRange->nHigh, 255);
    // The cells are held within 32767 / 82 = 399 of srcMin.
    EXPECT_EQ(unsignedRange->nCellLow, -399);
    EXPECT_EQ(unsignedRange->nCellHigh, 399);

    // Span 999 - (-32768) = 33767, and 255·32/33767 = 0.24 rounds to 0, so the prepare declines.
    const auto signedRange = PrepareSameTypeInt16<int16_t, int8_t>(-32768, 999, -128, 127);
    EXPECT_FALSE(signedRange);  // q 0
    const auto nearTheTop = PrepareSameTypeInt16<int16_t, int8_t>(32700, 999, -128, 127);
    EXPECT_FALSE(nearTheTop);  // an inverted source range: q negative

    // 255·32/2 = 4080; 32767 / 4080 = 8, so the cells are held to -1 - 8 = -9 and -1 + 8 = 7.
    const auto fullSigned = PrepareSameTypeInt16<float, float>(-1, 1, -128, 127);
    ASSERT_TRUE(fullSigned);
    EXPECT_EQ(fullSigned->nMultiplier, 4080);
    EXPECT_EQ(fullSigned->nOffset, 127);
    EXPECT_EQ(fullSigned->nLow, -128);
    EXPECT_EQ(fullSigned->nSourceMin, -1);
    EXPECT_EQ(fullSigned->nCellLow, -9);
    EXPECT_EQ(fullSigned->nCellHigh, 7);
}

// The 32-bit multipliers match dstSpan·256/srcSpan rounded to nearest: 255·256/26112 = 2.5 gives
// 3, 255·256/26113 just under 2.5 gives 2, 255·256/1000 = 65.28 gives 65, and 32767·256/100 =
// 83883.52 gives 83884.
TEST(FastPathPrepare, Int32PathRunsOnlyForAMultiplierOfThreeOrMoreAndDstMaxBelow32768)
{
    ExpectInt32Prepares<int32_t, uint8_t>({
        {"t 3 runs", 0, 26112, 0, 255, 3},
        {"t 2 declines", 0, 26113, 0, 255, 0},
        {"t 65", 0, 1000, 0, 255, 65},
        {"t 64", 0, 1023, 0, 255, 64},
        {"full 32-bit source range: t 0", INT32_MIN, INT32_MAX, 0, 255, 0},
        {"srcMax equal to srcMin", 5, 5, 0, 255, 0},
        {"dstMin equal to dstMax: t 0", 0, 100, 9, 9, 0},
        {"a positive dstMin", 0, 1000, 10, 200, 0},
    });
    // dstMax 32768 declines for an int32 destination while 32767 runs, so the limit is below
    // 32768.
    ExpectInt32Prepares<int32_t, int32_t>({{"dstMax 32767", 0, 100, 0, 32767, 83884}, {"dstMax 32768", 0, 100, 0, 32768, 0}});
    ExpectInt32Prepares<int32_t, float>({{"dstMax 32767.5", 0, 100, 0, 32767.5, 83885}, {"dstMax 32768.0", 0, 100, 0, 32768, 0}});
    // The destination span is exact: an inverted unsigned range is negative, not 2^32 - 50.
    ExpectInt32Prepares<int32_t, uint32_t>({{"inverted uint32 range", 0, 1000, 100, 50, 0}});
    // A full uint16 destination has dstMax 65535, above the 32767 limit, so it declines even
    // though the multiplier 256 would be valid.
    ExpectInt32Prepares<int32_t, uint16_t>({{"full uint16 range", 0, 65535, 0, 65535, 0}});
    // -100 is -dstMax - 1 for dstMax 99 and is accepted (199·256/100 = 509.44 gives 509); a dstMin
    // far below that form declines.
    ExpectInt32Prepares<int32_t, int64_t>({
        {"-dstMax - 1", 0, 100, -100, 99, 509},
        {"far below", 0, 100, -1099511627776.0, 99, 0},
    });
    // 65535·256/65535 = 256, with the full signed destination form.
    ExpectInt32Prepares<double, int16_t>({{"full int16 range", 0, 65535, -32768, 32767, 256}});
    // srcMin must be a 32-bit integer once truncated, or the lanes cannot hold it.
    ExpectInt32Prepares<float, uint8_t>({
        {"srcMin 3e9", 3e9, 3e9 + 1024, 0, 255, 0},
        {"srcMin -2^31 fits", -2147483648.0, -2147483648.0 + 1024, 0, 255, 64},
    });
    // srcMin 0.001 runs like 0 once truncated, giving the same multiplier 65 as the [0, 1000]
    // case; a NaN srcMin declines.
    ExpectInt32Prepares<double, uint8_t>({
        {"srcMin below -2^31", -2147483649.5, -2147483649.5 + 1000, 0, 255, 0},
        {"NaN srcMin", kNaN, 1000, 0, 255, 0},
        {"srcMin 1e-3", 0.001, 1000, 0, 255, 65},
    });
}

// The 32-bit cell clamp is srcMin plus or minus 2^30 / t, which keeps (cell - srcMin)·t within 31
// bits.
TEST(FastPathPrepare, Int32ConstantsHoldCellsWithinReachOfSrcMin)
{
    const auto constants = PrepareSameTypeInt32<int32_t, uint8_t>(0, 1000, 0, 255);
    ASSERT_TRUE(constants);
    EXPECT_EQ(constants->nCellHigh, (1 << 30) / 65);
    EXPECT_EQ(constants->nCellLow, -(1 << 30) / 65);

    // srcMin + 2^30 / t would pass INT32_MAX here (t = 255·256/10 rounds to 6528), so the upper
    // cell bound saturates at INT32_MAX rather than wrapping.
    const auto nearTheTop = PrepareSameTypeInt32<int32_t, uint8_t>(INT32_MAX - 10, INT32_MAX, 0, 255);
    ASSERT_TRUE(nearTheTop);
    EXPECT_EQ(nearTheTop->nCellHigh, INT32_MAX);

    // [-128, 127] is the full signed form, so the offset becomes dstMax = 127 as in the 16-bit
    // route.
    const auto offset = PrepareSameTypeInt32<float, float>(0, 1000, -128, 127);
    ASSERT_TRUE(offset);
    EXPECT_EQ(offset->nOffset, 127);
    EXPECT_EQ(offset->nLow, -128);
    EXPECT_EQ(offset->nHigh, 127);
}

// Each span is formed exactly in a wider type and rounded to single once, so a full int32 span is
// 2^32, a full 64-bit span is 2^64, and an inverted unsigned range gives a negative span instead
// of a wrapped one.
TEST(FastPathPrepare, SpansAreExactBeforeTheirOneRounding)
{
    EXPECT_EQ(RangeSpanToSingle<int32_t>(INT32_MIN, INT32_MAX), 4294967296.0f);
    EXPECT_EQ(RangeSpanToSingle<uint32_t>(100, 50), -50.0f);
    EXPECT_EQ(RangeSpanToSingle<int64_t>(INT64_MIN, INT64_MAX), 18446744073709551616.0f);
    EXPECT_EQ(RangeSpanToSingle<int64_t>(INT64_MAX, INT64_MIN), -18446744073709551616.0f);
    EXPECT_EQ(RangeSpanToSingle<uint64_t>(0, UINT64_MAX), 18446744073709551616.0f);
    // A double span is one double subtraction rounded once: the single nearest 0.2, one unit below
    // the difference of the two bounds rounded first.
    EXPECT_EQ(RangeSpanToSingle<double>(0.1, 0.3), 0.2f);
    EXPECT_EQ(0.3f - 0.1f, std::nextafter(0.2f, 1.0f));

    // fScale is dstSpan / srcSpan = 1 / 2^32, and srcMin -2^31 is exactly representable in single.
    const CSinglePathConstants constants = PrepareSameTypeIEEE4<int32_t, float>(INT32_MIN, INT32_MAX, 0.0f, 1.0f);
    EXPECT_EQ(constants.fScale, 1.0f / 4294967296.0f);
    EXPECT_EQ(constants.fSourceMin, -2147483648.0f);
    // The double bounds are rounded to single one by one, but fScale comes from the double span,
    // so it is 0.2f rather than 0.3f - 0.1f.
    const CSinglePathConstants doubles = PrepareSameTypeIEEE4<double, double>(0, 1, 0.1, 0.3);
    EXPECT_EQ(doubles.fLow, 0.1f);
    EXPECT_EQ(doubles.fHigh, 0.3f);
    EXPECT_EQ(doubles.fScale, 0.2f);
}

// ---- The rows against the unwrapped fixed-point map ----

// The fixed-point formula with every step in wide integers: what the rows must store for every
// cell, the far ones included (they saturate instead of wrapping).
template <class TCell>
TCell UnwrappedFixedPoint(int64_t nCell, int64_t nSourceMin, int64_t nMultiplier, int nShift, int64_t nOffset,
                          int64_t nLow, int64_t nHigh)
{
    // A 128-bit product cannot overflow for any 64-bit cell distance times a 32-bit multiplier,
    // and the right shift of a negative value floors it, so cells below srcMin map below dstMin
    // before the clamp.
    const __int128 nProduct = __int128(nCell - nSourceMin) * nMultiplier;
    const int64_t nValue = int64_t(nProduct >> nShift) - nOffset;
    // min before max: when nLow is above nHigh the result is nLow.
    return TCell(std::max(std::min(nValue, nHigh), nLow));
}

struct SRange {
    double dSourceMin, dSourceMax, dDestinationMin, dDestinationMax;
};

// Checks all 65536 int16 cells for each range, far ones included, so any wrap of the 16-bit
// product would show up as a mismatch.
TEST(FastPathRows, Int16RowMatchesTheUnwrappedMapForEveryCell)
{
    const SRange ranges[] = {{0, 100, 0, 255},   {-500, 500, -128, 127}, {0, 255, 0, 20},     {0, 10, 0, 255},
                             {-1, 1, -128, 127}, {900, 999, 0, 255},     {-32768, -32700, 0, 255}, {100, 0, 0, -50}};
    std::vector<int16_t> cells;
    // The loop counter is int32 so that reaching INT16_MAX does not overflow the counter.
    for (int32_t n = INT16_MIN; n <= INT16_MAX; ++n)
        cells.push_back(int16_t(n));
    std::vector<int16_t> out(cells.size());
    for (const SRange& r : ranges) {
        SCOPED_TRACE(testing::Message() << "[" << r.dSourceMin << ", " << r.dSourceMax << "]");
        const auto c = PrepareSameTypeInt16<int16_t, int16_t>(int16_t(r.dSourceMin), int16_t(r.dSourceMax),
                                                              int16_t(r.dDestinationMin), int16_t(r.dDestinationMax));
        // Every listed range is one the prepare accepts; a decline would stop the check for that
        // range.
        ASSERT_TRUE(c);
        ScaleRowSameTypeInt16(cells.data(), out.data(), ptrdiff_t(cells.size()), *c);
        for (size_t i = 0; i < cells.size(); ++i)
            ASSERT_EQ(out[i], UnwrappedFixedPoint<int16_t>(cells[i], c->nSourceMin, c->nMultiplier, 5, c->nOffset,
                                                           c->nLow, c->nHigh))
                << "cell " << cells[i];
    }
}

// The int32 domain is too wide to enumerate, so this checks the type limits, cells within two of
// each clamp bound and of srcMin, and 20000 pseudo-random cells.
TEST(FastPathRows, Int32RowMatchesTheUnwrappedMapForEdgeAndSpreadCells)
{
    const SRange ranges[] = {{0, 1000, 0, 255},    {0, 26112, 0, 255},        {-32768, 32767, -32768, 32767},
                             {0, 1, 0, 32767},     {INT32_MAX - 10.0, INT32_MAX, 0, 255}, {-2147483648.0, -2147480000.0, -128, 127}};
    for (const SRange& r : ranges) {
        SCOPED_TRACE(testing::Message() << "[" << r.dSourceMin << ", " << r.dSourceMax << "]");
        const auto c = PrepareSameTypeInt32<int32_t, int32_t>(int32_t(r.dSourceMin), int32_t(r.dSourceMax),
                                                              int32_t(r.dDestinationMin), int32_t(r.dDestinationMax));
        ASSERT_TRUE(c);
        std::vector<int32_t> cells = {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX};
        for (int64_t nDelta : {-2, -1, 0, 1, 2})
            for (int64_t nEdge : {int64_t(c->nCellLow), int64_t(c->nCellHigh), int64_t(c->nSourceMin)})
                if (nEdge + nDelta >= INT32_MIN && nEdge + nDelta <= INT32_MAX)
                    cells.push_back(int32_t(nEdge + nDelta));
        // A fixed-seed linear congruential sequence, wrapping in uint32, gives the same cells on
        // every run.
        uint32_t nSeed = 12345;
        for (int i = 0; i < 20000; ++i) {
            nSeed = nSeed * 1664525u + 1013904223u;
            cells.push_back(int32_t(nSeed));
        }
        std::vector<int32_t> out(cells.size());
        ScaleRowSameTypeInt32(cells.data(), out.data(), ptrdiff_t(cells.size()), *c);
        for (size_t i = 0; i < cells.size(); ++i)
            ASSERT_EQ(out[i], UnwrappedFixedPoint<int32_t>(cells[i], c->nSourceMin, c->nMultiplier, 8, c->nOffset,
                                                           c->nLow, c->nHigh))
                << "cell " << cells[i];
    }
}

// ---- Worked values through the transform's Scale, same cell type and unit steps ----

struct SLineCase {
    const char* pName;
    double dSourceMin, dSourceMax, dDestinationMin, dDestinationMax;
    std::vector<double> cells;
    std::vector<double> expected;
};

// The case's cells repeated over a row long enough for two steps of every variant and a tail, into a
// destination on a 32-byte boundary, scaled at every level of the processor flags the machine has.
constexpr size_t kWorkedRowCells = 37;

template <class TS, class TD, class TCell>
void ExpectLineAtEveryLevel(const SLineCase& c)
{
    std::vector<TCell> source;
    for (size_t i = 0; i < kWorkedRowCells; ++i)
        source.push_back(TCell(c.cells[i % c.cells.size()]));
    // The destination is prefilled with 0x5A bytes, so a column that no route writes keeps those
    // bytes and fails the comparison.
    const std::vector<unsigned char> filler(kWorkedRowCells * sizeof(TCell), 0x5A);
    const TS srcMin = TS(c.dSourceMin), srcMax = TS(c.dSourceMax);
    const TD dstMin = TD(c.dDestinationMin), dstMax = TD(c.dDestinationMax);
    // A fresh override per subset restores the flags when it leaves scope, so one level cannot
    // leak into the next.
    for (unsigned subset : QRX::test::RunnableFlagSubsets()) {
        QRX::test::CCpuFeaturesOverride override;
        QRX::test::ForceFlags(override, subset);
        QRX::test::CAlignedBytes destination(filler);
        QRX::SDK::CBuffer2D sourceBuffer = QRX::test::WrapRow(source);
        QRX::SDK::CBuffer2D destinationBuffer;
        ASSERT_TRUE(destinationBuffer.Attach(uint32_t(kWorkedRowCells), 1u, QRX::test::CodeOf<TCell>(),
                                             destination.Data(), 0, int32_t(kWorkedRowCells)));
        // The transform holds only the source range; the destination range is passed by pointer
        // with each Scale call, together with the type codes of both ranges.
        QRX::API::CMinMaxTransform transform(srcMin, srcMax);
        ASSERT_EQ(transform.Scale(QRX::test::CodeOf<TS>(), 1, sourceBuffer, QRX::test::CodeOf<TD>(), 1, &dstMin,
                                  &dstMax, destinationBuffer),
                  QRX_ERROR_NONE);
        const auto* pCells = reinterpret_cast<const TCell*>(destination.Data());
        for (size_t i = 0; i < kWorkedRowCells; ++i) {
            // The expected list is indexed with the same modulus as the cells, so each column is
            // checked against the value for the cell placed there.
            ASSERT_EQ(pCells[i], TCell(c.expected[i % c.cells.size()]))
                << "cell " << c.cells[i % c.cells.size()] << " in column " << i << ", flags "
                << QRX::test::DescribeFlags(subset);
        }
    }
}

template <class TS, class TD, class TCell>
void ExpectLines(const std::vector<SLineCase>& cases)
{
    for (const SLineCase& c : cases) {
        SCOPED_TRACE(c.pName);
        ExpectLineAtEveryLevel<TS, TD, TCell>(c);
    }
}

TEST(FastPathLines, Int16Cells)
{
    // Worked for q 82: 50·82 = 4100 >> 5 = 128; 100·82 = 8200 >> 5 = 256, clamped to 255; 400·82 =
    // 32800 would pass 32767, but the cell clamp at 399 keeps it to 255; -1 goes negative and
    // clamps to 0.
    ExpectLines<int16_t, int16_t, int16_t>({
        {"q 82; cell 400 would wrap and stores dstMax", 0, 100, 0, 255, {0, 50, 100, 400, -1}, {0, 128, 255, 255, 0}},
        {"q 8 floors below the kernel", 0, 999, 0, 255, {999}, {249}},
        {"signed destination", -500, 500, -128, 127, {-500, 500}, {-127, 123}},
        {"far below srcMin stores dstMin", 0, 100, -128, 127, {-400, 0, 100}, {-128, -127, 127}},
        {"q 3 runs", 0, 255, 0, 20, {100, 255}, {9, 20}},
        {"q 2: the kernel", 0, 255, 0, 19, {100}, {7}},
        {"a positive dstMin: the kernel", 100, 200, 100, 200, {100, 150, 200}, {100, 150, 200}},
        {"srcMax 1000: the kernel", 0, 1000, 0, 255, {999, 1000}, {255, 255}},
        {"srcMax equal to srcMin: the kernel", 10, 10, 0, 255, {9, 10, 11}, {0, 0, 255}},
    });
    // q 32 with offset 127: 100·32 >> 5 = 100, minus 127 is -27; -1 gives -32 >> 5 = -1, minus 127
    // is -128.
    ExpectLines<double, int8_t, int16_t>({
        {"full int8 range", 0, 255, -128, 127, {0, 100, 200, 255, -1}, {-127, -27, 73, 127, -128}},
    });
    // Cell 1100 times 32 would pass 32767, but the clamp at 32767 / 32 = 1023 stores 255; 999·8 =
    // 7992 >> 5 = 249 on the fixed-point route, while the kernel stores 255 for the declined
    // 1000.0 range.
    ExpectLines<double, uint8_t, int16_t>({
        {"full uint8 range; cell 1100 would wrap", 0, 255, 0, 255, {0, 77, 255, 300, 1100}, {0, 77, 255, 255, 255}},
        {"srcMax 999.5 runs", 0, 999.5, 0, 255, {999}, {249}},
        {"srcMax 1000.0: the kernel", 0, 1000.0, 0, 255, {999}, {255}},
    });
}

TEST(FastPathLines, Int32Cells)
{
    // t 65: 1000·65 = 65000 >> 8 = 253, 1004·65 = 65260 >> 8 = 254, 1005·65 = 65325 >> 8 = 255; t
    // 3 over [0, 25600]: 21334·3 = 64002 >> 8 = 250, reaching dstMax before srcMax.
    ExpectLines<int32_t, int32_t, int32_t>({
        {"t 3 runs", 0, 26112, 0, 255, {1000, 26112}, {11, 255}},
        {"t 2: the kernel", 0, 26113, 0, 255, {1000}, {10}},
        {"t 65", 0, 1000, 0, 255, {1000, 1004, 1005}, {253, 254, 255}},
        {"t 64", 0, 1023, 0, 255, {7}, {1}},
        {"t 3 saturates early", 0, 25600, 0, 250, {21333, 21334}, {249, 250}},
        {"signed destination", 0, 1000, -128, 127, {0, 1000}, {-127, 126}},
        {"full 16-bit signed range", -32768, 32767, -32768, 32767, {-32768, 0, 32766, 32767}, {-32767, 1, 32767, 32767}},
        {"a positive dstMin: the kernel", 0, 1000, 10, 200, {0, 500, 1000}, {10, 105, 200}},
        {"far cells saturate", 0, 1000, 0, 255, {2147483647, -2147483648.0}, {255, 0}},
        {"full 32-bit source range: the kernel", -2147483648.0, 2147483647, 0, 255, {0}, {128}},
    });
    // t 256 with offset 32767: 40000·256 >> 8 = 40000, minus 32767 is 7233.
    ExpectLines<double, int16_t, int32_t>({
        {"full int16 range", 0, 65535, -32768, 32767, {0, 40000, 65535}, {-32767, 7233, 32767}},
    });
}

TEST(FastPathLines, SingleCells)
{
    // 0.25·255 = 63.75, then adding -128 gives -64.25; a NaN cell stores dstMax.
    ExpectLines<double, int8_t, float>({
        // dstMin is added after the multiply, as on every other route.
        {"full int8 range", 0, 1, -128, 127, {0, 0.25, 0.5, 1, kNaN}, {-128, -64.25, -0.5, 127, 127}},
    });
    ExpectLines<uint16_t, float, float>({{"[0, 1000] onto [0, 1]", 0, 1000, 0, 1, {500, 1200, -3}, {0.5, 1, 0}}});
    ExpectLines<int16_t, float, float>({
        {"[-100, 100] onto [-1, 1]", -100, 100, -1, 1, {-100, 0, 100}, {-1, 0, 1}},
        {"srcMin equal to srcMax", 10, 10, 0, 1, {9, 10, 11}, {0, 1, 1}},
        {"inverted destination", 0, 10, 5, 1, {0, 5, 10, kNaN}, {5, 5, 5, 5}},
    });
    // Cell 0 lies 2^31 above srcMin, and 2^31 / 2^32 = 0.5.
    ExpectLines<int32_t, float, float>({{"full int32 source range", INT32_MIN, INT32_MAX, 0, 1, {0}, {0.5}}});
    ExpectLines<uint8_t, uint8_t, float>({
        {"special cells", 0, 255, 0, 255, {kNaN, kInfinity, -kInfinity, 255, 0}, {255, 255, 0, 255, 0}},
    });
}

// srcMax 1000 declines the 16-bit route, so the entry must produce exactly what the same-type
// kernel gives over the whole line, not a mix of the two routes.
TEST(FastPathLines, ADecliningPathLeavesTheWholeLineToTheSameTypeKernel)
{
    std::vector<int16_t> cells;
    for (int32_t n = -1200; n <= 1200; n += 7)
        cells.push_back(int16_t(n));
    std::vector<int16_t> viaEntry(cells.size()), viaKernel(cells.size());
    ASSERT_EQ((ScaleLine<int16_t, uint8_t>(0, 1000, 0, 255, cells, viaEntry)), QRX_ERROR_NONE);

    QRX::SDK::CBuffer2D source = QRX::test::WrapRow(cells);
    QRX::SDK::CBuffer2D destination = QRX::test::WrapRow(viaKernel);
    ASSERT_EQ((source.ScaleCellsSameType<int16_t, uint8_t, int16_t>(0, 1000, &destination, 0, 255)), QRX_ERROR_NONE);
    EXPECT_EQ(viaEntry, viaKernel);
}

TEST(FastPathLines, EveryRowAtItsOwnStrideAndNothingBeyondTheWidth)
{
    // Two rows of three cells at stride 4 into stride 5; the cells between stay as they were.
    std::vector<int16_t> source = {0, 50, 100, 7, 10, 20, 30, 7};
    std::vector<int16_t> destination(10, -1);
    QRX::SDK::CBuffer2D sourceBuffer;
    // Stride 4 leaves one unused cell after each source row and stride 5 leaves two in the
    // destination; the -1 fillers show which cells were written.
    sourceBuffer.Attach(3u, 2u, QRX::SDK::CELL_INT16, source.data(), 0, 4);
    QRX::SDK::CBuffer2D destinationBuffer;
    destinationBuffer.Attach(3u, 2u, QRX::SDK::CELL_INT16, destination.data(), 0, 5);
    QRX::API::CMinMaxTransform transform(int16_t(0), int16_t(100));
    const uint8_t nMin = 0, nMax = 255;
    ASSERT_EQ(transform.Scale(QRX::SDK::CELL_INT16, 1, sourceBuffer, QRX::SDK::CELL_UINT8, 1, &nMin, &nMax,
                              destinationBuffer),
              QRX_ERROR_NONE);
    // Second row: 10·82 = 820 >> 5 = 25, 20·82 = 1640 >> 5 = 51, 30·82 = 2460 >> 5 = 76.
    EXPECT_EQ(destination, (std::vector<int16_t>{0, 128, 255, -1, -1, 25, 51, 76, -1, -1}));

    // An empty rectangle writes nothing.
    std::vector<int16_t> untouched(4, -1);
    EXPECT_EQ((ScaleLine<int16_t, uint8_t>(0, 100, 0, 255, std::vector<int16_t>{1, 2, 3, 4}, untouched, 1, 1, 0)),
              QRX_ERROR_NONE);
    EXPECT_EQ(untouched, std::vector<int16_t>(4, -1));
}

TEST(FastPathLines, SourceAndDestinationMayBeOneBuffer)
{
    std::vector<int16_t> shorts = {0, 50, 100, 400};
    QRX::SDK::CBuffer2D shortBuffer = QRX::test::WrapRow(shorts);
    QRX::API::CMinMaxTransform shortRange(int16_t(0), int16_t(100));
    const uint8_t nMin = 0, nMax = 255;
    // Passing the same buffer as source and destination makes each cell read before it is
    // overwritten.
    ASSERT_EQ(shortRange.Scale(QRX::SDK::CELL_INT16, 1, shortBuffer, QRX::SDK::CELL_UINT8, 1, &nMin, &nMax, shortBuffer),
              QRX_ERROR_NONE);
    EXPECT_EQ(shorts, (std::vector<int16_t>{0, 128, 255, 255}));

    std::vector<float> floats = {0, 0.25f, 1, 2};
    QRX::SDK::CBuffer2D floatBuffer = QRX::test::WrapRow(floats);
    QRX::API::CMinMaxTransform floatRange(0.0f, 1.0f);
    const float fMin = 0, fMax = 100;
    // 0.25 · 100 = 25, and 2 above srcMax clamps to dstMax 100.
    ASSERT_EQ(floatRange.Scale(QRX::SDK::CELL_IEEE4, 1, floatBuffer, QRX::SDK::CELL_IEEE4, 1, &fMin, &fMax, floatBuffer),
              QRX_ERROR_NONE);
    EXPECT_EQ(floats, (std::vector<float>{0, 25, 100, 100}));
}

}  // namespace
