// The vector variants of the three fast paths: the choice of a variant, and every variant against the
// scalar row function, through the entry and on the lane functions themselves.

#include "scaling/fast_path.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "buffers/buffer_2d.h"
#include "runtime/config.h"
#include "scaling/fast_path_vector.h"
#include "tests/scaling/fast_path_machine.h"
#include "tests/scaling/scaling_test_support.h"
#include "tests/support/cpu_features_override.h"
#include "tests/support/vector_path_check.h"

namespace {

using namespace QRX::detail;
using QRX::SDK::CellType;
using QRX::test::Range;
using QRX::test::RangeOf;

// ---- The choice ----

struct SChoiceCase {
    const char* pName;
    // Which fast path, 16-bit, 32-bit or single, the choice is asked for.
    FastPath ePath;
    VectorFeatures features;
    // The cases use a base address that is a multiple of 64, so this offset alone sets the
    // destination's alignment.
    uintptr_t nDestinationOffset;  // from a 64-byte boundary
    ptrdiff_t nWidth;
    FastPathVariant eVariant;
    // The width rounded down to whole vector steps of the variant; 0 means the variant is named
    // but the row is left to the scalar code.
    ptrdiff_t nVectorColumns;
};

// Positional order SSE2, SSE3, SSE4.1, AVX, AVX2, as the cases below read it.
VectorFeatures Flags(bool bSse2, bool bSse3, bool bSse41, bool bAvx, bool bAvx2)
{
    return {bSse2, bSse3, bSse41, bAvx, bAvx2};
}

// The 16-bit AVX2 variant needs 32-byte alignment and 16-cell steps, the SSE one 16-byte alignment
// and 8-cell steps (SSE2 or SSE3 admits it); 32-bit A needs AVX2 and 32 bytes, B SSE4.1, C SSE3,
// each at 4 cells; single takes 8 lanes with AVX or AVX2 at 32 bytes, else 4 lanes at 16 bytes.
TEST(FastPathChoice, FollowsTheFlagsAndTheDestinationsAlignment)
{
    using enum FastPathVariant;
    const VectorFeatures all = Flags(true, true, true, true, true);
    const VectorFeatures none = Flags(false, false, false, false, false);
    const VectorFeatures avx2Sse3 = Flags(false, true, false, false, true);
    const VectorFeatures sse41 = Flags(false, true, true, false, false);
    const VectorFeatures sse3 = Flags(false, true, false, false, false);
    const VectorFeatures sse2 = Flags(true, false, false, false, false);
    const VectorFeatures avx = Flags(false, true, true, true, false);
    // Worked: a 32-bit row of width 13 at 16 bytes takes three 4-cell steps, 12 columns, leaving
    // one cell to the scalar code; width 20 on 16-bit AVX2 takes one 16-cell step.
    const SChoiceCase cases[] = {
        {"16-bit, AVX2, 32-byte aligned, width 20", FastPath::kInt16, avx2Sse3, 0, 20, kInt16Avx2, 16},
        {"16-bit, AVX2, width 12: no vector step", FastPath::kInt16, avx2Sse3, 32, 12, kInt16Avx2, 0},
        {"16-bit, AVX2 but 16-byte aligned, SSE3", FastPath::kInt16, avx2Sse3, 16, 20, kInt16Sse, 16},
        {"16-bit, SSE2 alone", FastPath::kInt16, sse2, 48, 15, kInt16Sse, 8},
        {"16-bit, 8 past a 16-byte boundary", FastPath::kInt16, all, 24, 40, kScalar, 0},
        {"16-bit, no flags", FastPath::kInt16, none, 0, 40, kScalar, 0},
        {"32-bit, AVX2, 32-byte aligned, width 13", FastPath::kInt32, all, 0, 13, kInt32A, 8},
        {"32-bit, AVX2, width 7: no vector step", FastPath::kInt32, all, 0, 7, kInt32A, 0},
        {"32-bit, SSE4.1, width 13", FastPath::kInt32, sse41, 16, 13, kInt32B, 12},
        {"32-bit, AVX2 and SSE4.1, 16-byte aligned", FastPath::kInt32, all, 16, 13, kInt32B, 12},
        {"32-bit, SSE4.1 clear, SSE3 set", FastPath::kInt32, sse3, 16, 13, kInt32C, 12},
        {"32-bit, SSE2 alone never admits C", FastPath::kInt32, sse2, 16, 13, kScalar, 0},
        {"32-bit, 8 past a 16-byte boundary", FastPath::kInt32, all, 8, 13, kScalar, 0},
        {"single, AVX, width 7: no vector step", FastPath::kSingle, avx, 0, 7, kSingle8, 0},
        {"single, SSE3, width 13", FastPath::kSingle, sse3, 16, 13, kSingle4, 12},
        {"single, AVX without AVX2, width 20", FastPath::kSingle, avx, 32, 20, kSingle8, 16},
        {"single, AVX2 alone", FastPath::kSingle, Flags(false, false, false, false, true), 0, 9, kSingle8, 8},
        {"single, SSE2 alone", FastPath::kSingle, sse2, 16, 5, kSingle4, 4},
        {"single, AVX at 16 bytes takes 4 lanes", FastPath::kSingle, avx, 48, 9, kSingle4, 8},
        {"single, 24 past a 32-byte boundary", FastPath::kSingle, all, 24, 40, kScalar, 0},
        {"single, width 0", FastPath::kSingle, all, 0, 0, kSingle8, 0},
        {"single, negative width", FastPath::kSingle, all, 0, -8, kSingle8, 0},
    };
    for (const SChoiceCase& c : cases) {
        const auto* pDestination = reinterpret_cast<const void*>(uintptr_t{0x10000} + c.nDestinationOffset);
        // The destination pointer serves only to carry the alignment of the case into the choice.
        const FastPathChoice choice = ChooseFastPathVariant(c.ePath, c.features, pDestination, c.nWidth);
        EXPECT_EQ(choice, (FastPathChoice{c.eVariant, c.nVectorColumns}))
            << c.pName << ": " << FastPathVariantName(choice.eVariant) << ", " << choice.nVectorColumns << " columns";
    }
}

// ---- Every variant against the scalar run, through the untyped entry ----

struct SEntryCase {
    Range source;
    Range destination;
    const char* pName;
};

// The destination also starts 8 and 24 bytes past a 32-byte boundary, where only the 4-lane single and
// no fixed-point variant may run.
std::vector<size_t> FirstCellOffsets(CellType eType)
{
    // The two extra offsets put the destination 8 bytes past a 16-byte boundary or 8 past a
    // 32-byte one, misalignments the default offsets may not cover.
    std::vector<size_t> offsets = QRX::test::DefaultFirstCellOffsets(eType);
    offsets.push_back(8);
    offsets.push_back(24);
    return offsets;
}

// Runs the cases at every level the machine has and returns the vector variants that ran.
std::set<FastPathVariant> ExpectEntryCasesMatchTheScalarRun(CellType eCell, const std::vector<SEntryCase>& cases)
{
    // Collected across every case and every level so the caller can check that each runnable
    // variant was exercised at least once.
    std::set<FastPathVariant> ran;
    for (const SEntryCase& c : cases) {
        QRX::test::ExpectSamePathsEverywhere(
            eCell, QRX::test::MaxCheckedWidth(eCell), true,
            [&](void* pDestination, int32_t nDestinationStride, const void* pSource, int32_t nSourceStride,
                int32_t nWidth, int32_t nHeight) {
                QRX::SDK::CBuffer2D source;
                QRX::SDK::CBuffer2D destination;
                // Attach takes a mutable pointer, so the const is cast away; the source is only
                // read.
                ASSERT_TRUE(source.Attach(0, 0, nWidth, nHeight, eCell, const_cast<void*>(pSource), 0, nSourceStride));
                ASSERT_TRUE(destination.Attach(0, 0, nWidth, nHeight, eCell, pDestination, 0, nDestinationStride));
                ASSERT_EQ(QRX::test::ScaleByCodes(c.source, source, c.destination, destination, 1, 1), QRX_ERROR_NONE);
                // Only a choice that covered at least one vector column counts, since a named
                // variant with 0 columns ran nothing but scalar code.
                const FastPathChoice choice = LastFastPathChoice();
                if (choice.nVectorColumns > 0)
                    ran.insert(choice.eVariant);
            },
            c.pName, FirstCellOffsets(eCell));
    }
    return ran;
}

// Every variant of the path that the machine runs did run; the ones it cannot run are named in a skip.
void ExpectEveryRunnableVariantRan(FastPath ePath, const std::set<FastPathVariant>& ran)
{
    // A variant the processor supports but that no case reached fails here, which guards against
    // cases that only ever fall back to scalar.
    for (FastPathVariant eVariant : QRX::test::VectorVariantsOf(ePath)) {
        if (QRX::test::MachineRuns(eVariant)) {
            EXPECT_TRUE(ran.count(eVariant)) << FastPathVariantName(eVariant) << " never ran";
        }
    }
    const std::string notRun = QRX::test::VariantsNotRunHere(ePath);
    // The skip comes after the expectations, so a missing variant is still reported before the
    // test is marked skipped.
    if (!notRun.empty())
        GTEST_SKIP() << "this processor cannot run: " << notRun;
}

using QRX::SDK::CELL_IEEE4;
using QRX::SDK::CELL_IEEE8;
using QRX::SDK::CELL_INT16;
using QRX::SDK::CELL_INT32;
using QRX::SDK::CELL_INT8;
using QRX::SDK::CELL_UINT16;
using QRX::SDK::CELL_UINT64;
using QRX::SDK::CELL_UINT8;
using QRX::test::kNaN;

TEST(FastPathVariants, Int16EntryStoresTheScalarCellsAtEveryLevel)
{
    // The last two cases decline, checking that a declined 16-bit route also matches the scalar
    // run at each level.
    const std::set<FastPathVariant> ran = ExpectEntryCasesMatchTheScalarRun(
        CELL_INT16, {
                        {RangeOf(CELL_INT16, 0, 100), RangeOf(CELL_UINT8, 0, 255), "int16 [0, 100] onto uint8"},
                        {RangeOf(CELL_UINT16, 0, 999), RangeOf(CELL_INT8, -128, 127), "uint16 onto the int8 range"},
                        {RangeOf(CELL_INT32, -500, 500), RangeOf(CELL_INT16, -128, 127), "int32 onto [-128, 127]"},
                        {RangeOf(CELL_INT8, -100, 100), RangeOf(CELL_UINT8, 0, 255), "int8 onto uint8"},
                        {RangeOf(CELL_IEEE4, 0.0, 255.0), RangeOf(CELL_IEEE4, 0.0, 20.0), "float, q 3"},
                        {RangeOf(CELL_IEEE8, 0.0, 255.0), RangeOf(CELL_INT8, -128, 127), "double onto int8"},
                        {RangeOf(CELL_IEEE8, -1.0, 1.0), RangeOf(CELL_IEEE8, -128.0, 127.0), "q 4080"},
                        {RangeOf(CELL_INT16, 0, 1000), RangeOf(CELL_UINT8, 0, 255), "srcMax 1000 declines"},
                        {RangeOf(CELL_UINT16, 0, 65535), RangeOf(CELL_UINT16, 0, 65535), "full range declines"},
                    });
    ExpectEveryRunnableVariantRan(FastPath::kInt16, ran);
}

// The source span whose multiplier onto [-32768, 32767] is the largest one below 2^31 that single
// precision gives: a float range cannot ask for more.
float SpanOfTheLargestMultiplier()
{
    // The start is the span whose multiplier onto a 65535-wide destination is about 2^31
    // (65535·256 / span).
    float fSpan = 65535.0f * 256.0f / 2147483648.0f;
    // Shrink while accepted, which raises the multiplier, then grow one float step at a time until
    // accepted again: the result is the smallest accepted span, hence the largest multiplier.
    while (PrepareSameTypeInt32<float, float>(0.0f, fSpan, -32768.0f, 32767.0f))
        fSpan = std::nextafter(fSpan, 0.0f);
    while (!PrepareSameTypeInt32<float, float>(0.0f, fSpan, -32768.0f, 32767.0f))
        fSpan = std::nextafter(fSpan, 1.0f);
    return fSpan;
}

TEST(FastPathVariants, Int32EntryStoresTheScalarCellsAtEveryLevel)
{
    const float fLargest = SpanOfTheLargestMultiplier();
    const auto largest = PrepareSameTypeInt32<float, float>(0.0f, fLargest, -32768.0f, 32767.0f);
    ASSERT_TRUE(largest);
    EXPECT_GT(largest->nMultiplier, 2147483000);
    // 255·256 / 2^30 as a span gives a multiplier within single rounding of 2^30, checked to 2^8
    // below.
    const float fNear2To30 = 255.0f * 256.0f / 1073741824.0f;
    const auto near2To30 = PrepareSameTypeInt32<float, uint8_t>(0.0f, fNear2To30, 0, 255);
    ASSERT_TRUE(near2To30);
    EXPECT_NEAR(near2To30->nMultiplier, 1 << 30, 1 << 8);

    // "t 8388352" is 32767·256 / 1 for the span [0, 1]; the srcMin cases near both ends of int32
    // test the cell clamp where srcMin plus or minus its reach would leave the type.
    const std::set<FastPathVariant> ran = ExpectEntryCasesMatchTheScalarRun(
        CELL_INT32,
        {
            {RangeOf(CELL_INT32, 0, 1000), RangeOf(CELL_UINT8, 0, 255), "int32 [0, 1000] onto uint8"},
            {RangeOf(CELL_IEEE8, 0.0, 65535.0), RangeOf(CELL_INT16, -32768, 32767), "double onto the int16 range"},
            {RangeOf(CELL_INT16, -32768, 32767), RangeOf(CELL_INT16, -32768, 32767), "t 256"},
            {RangeOf(CELL_UINT8, 0, 1), RangeOf(CELL_INT32, 0, 32767), "t 8388352"},
            {RangeOf(CELL_IEEE4, 0.0f, fNear2To30), RangeOf(CELL_UINT8, 0, 255), "t near 2^30"},
            {RangeOf(CELL_IEEE4, 0.0f, fLargest), RangeOf(CELL_IEEE4, -32768.0f, 32767.0f), "the largest t"},
            {RangeOf(CELL_INT32, INT32_MAX - 10, INT32_MAX), RangeOf(CELL_UINT8, 0, 255), "srcMin near 2^31"},
            {RangeOf(CELL_INT32, INT32_MIN, INT32_MIN + 1000), RangeOf(CELL_INT8, -128, 127), "srcMin -2^31"},
            {RangeOf(CELL_INT32, 0, 26113), RangeOf(CELL_UINT8, 0, 255), "t 2 declines"},
            {RangeOf(CELL_UINT16, 0, 65535), RangeOf(CELL_UINT16, 0, 65535), "full range declines"},
        });
    ExpectEveryRunnableVariantRan(FastPath::kInt32, ran);
}

TEST(FastPathVariants, SingleEntryStoresTheScalarCellsAtEveryLevel)
{
    // Includes NaN bounds, an inverted destination, equal source bounds and a destination spanning
    // the single range, so the lanes must follow the scalar code on degenerate constants too.
    const std::set<FastPathVariant> ran = ExpectEntryCasesMatchTheScalarRun(
        CELL_IEEE4,
        {
            {RangeOf(CELL_IEEE4, 0.0, 1000.0), RangeOf(CELL_IEEE4, 0.0, 1.0), "float onto [0, 1]"},
            {RangeOf(CELL_INT16, -100, 100), RangeOf(CELL_IEEE4, -1.0, 1.0), "int16 onto [-1, 1]"},
            {RangeOf(CELL_IEEE8, 0.0, 1.0), RangeOf(CELL_INT8, -128, 127), "double onto the int8 range"},
            {RangeOf(CELL_INT32, INT32_MIN, INT32_MAX), RangeOf(CELL_IEEE4, 0.0, 1.0), "full int32 range"},
            {RangeOf(CELL_UINT8, 0, 255), RangeOf(CELL_IEEE8, 0.1, 0.3), "double destination"},
            {RangeOf(CELL_UINT8, 0, 255), RangeOf(CELL_UINT64, uint64_t{0}, UINT64_MAX), "uint64 destination"},
            {RangeOf(CELL_IEEE4, 0.0, 1.0), RangeOf(CELL_IEEE4, double(FLT_MIN), double(FLT_MAX)), "transform's range"},
            {RangeOf(CELL_IEEE4, 10.0, 10.0), RangeOf(CELL_IEEE4, 0.0, 1.0), "srcMin equal to srcMax"},
            {RangeOf(CELL_IEEE4, 0.0, 10.0), RangeOf(CELL_IEEE4, 5.0, 1.0), "inverted destination"},
            {RangeOf(CELL_IEEE4, 0.0, kNaN), RangeOf(CELL_IEEE4, 0.0, 255.0), "NaN srcMax"},
            {RangeOf(CELL_IEEE4, 0.0, 1.0), RangeOf(CELL_IEEE4, kNaN, 1.0), "NaN dstMin"},
            {RangeOf(CELL_IEEE4, 0.0, 1.0), RangeOf(CELL_IEEE4, 0.0, kNaN), "NaN dstMax"},
        });
    ExpectEveryRunnableVariantRan(FastPath::kSingle, ran);
}

// ---- The lane functions themselves, with constants drawn at random ----

constexpr ptrdiff_t kLaneRowCells = 70;

// Runs a lane function on one row, from a separate source and in place, and expects the scalar row
// function's cells in the columns it reports and untouched cells after them.
template <class TCell, class Constants, class LaneRow, class ScalarRow>
void ExpectLaneMatchesScalar(LaneRow laneRow, ScalarRow scalarRow, const std::vector<TCell>& cells, ptrdiff_t nWidth,
                             ptrdiff_t nStep, const Constants& constants, const std::string& what)
{
    // The scalar row is the reference; only the first nWidth cells of expected are written and
    // compared.
    std::vector<TCell> expected(cells.size());
    scalarRow(cells.data(), expected.data(), nWidth, constants);
    for (bool bInPlace : {false, true}) {
        // A separate copy of the cells as source and, on the in-place pass, the row itself, so a
        // lane that reads after writing shows up.
        std::vector<TCell> source = cells;
        std::vector<TCell> row = cells;
        const ptrdiff_t nDone = laneRow(bInPlace ? row.data() : source.data(), row.data(), nWidth, constants);
        // A lane function handles only whole steps and reports how many columns it did; the scalar
        // tail is the caller's.
        ASSERT_EQ(nDone, nWidth / nStep * nStep) << what;
        for (ptrdiff_t i = 0; i < ptrdiff_t(cells.size()); ++i) {
            const TCell want = i < nDone ? expected[i] : cells[i];
            // Byte comparison, so NaN payloads and the sign of zero must match the scalar result
            // exactly.
            ASSERT_EQ(std::memcmp(&row[i], &want, sizeof(TCell)), 0)
                << what << (bInPlace ? ", in place" : "") << ": column " << i << " of " << nWidth;
        }
    }
}

template <class T>
T Draw(std::mt19937_64& random)
{
    // Keeps the low bits of the 64-bit draw, so any bit pattern of T can appear, negatives
    // included.
    return static_cast<T>(random());
}

// Cells near srcMin, at the cell clamp bounds, at the type's limits and anywhere.
template <class T>
std::vector<T> DrawFixedPointCells(std::mt19937_64& random, T nSourceMin, T nCellLow, T nCellHigh)
{
    const T edges[] = {std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), T(0), T(-1), nCellLow, nCellHigh};
    std::vector<T> cells(kLaneRowCells);
    for (T& cell : cells) {
        const uint64_t draw = random();
        // A quarter of the cells come from the edges, a quarter are arbitrary, and half lie within
        // 1000 of srcMin, wrapping when srcMin is near the type's limits.
        if (draw % 4 == 0)
            cell = edges[(draw >> 8) % std::size(edges)];
        else if (draw % 4 == 1)
            cell = Draw<T>(random);
        else
            cell = static_cast<T>(int64_t{nSourceMin} + int64_t(random() % 2001) - 1000);  // wraps
    }
    return cells;
}

TEST(FastPathLanes, FixedPointLanesStoreTheScalarCellsForAnyConstants)
{
    std::mt19937_64 random(24);
    for (int i = 0; i < 3000; ++i) {
        // All seven constants are arbitrary, so these cases include ones no prepare produces, such
        // as a cell clamp not around srcMin or nLow above nHigh.
        CInt16PathConstants c16{Draw<int16_t>(random), Draw<int16_t>(random), Draw<int16_t>(random),
                                Draw<int16_t>(random), Draw<int16_t>(random), Draw<int16_t>(random),
                                Draw<int16_t>(random)};
        CInt32PathConstants c32{Draw<int32_t>(random), Draw<int32_t>(random), Draw<int32_t>(random),
                                Draw<int32_t>(random), Draw<int32_t>(random), Draw<int32_t>(random),
                                Draw<int32_t>(random)};
        // On every other draw the clamp is widened to contain srcMin, the shape the prepares give,
        // so both shapes are tested.
        if (i % 2 == 0) {  // a cell clamp around srcMin, as the prepares give
            c16.nCellLow = std::min(c16.nSourceMin, c16.nCellLow);
            c16.nCellHigh = std::max(c16.nSourceMin, c16.nCellHigh);
            c32.nCellLow = std::min(c32.nSourceMin, c32.nCellLow);
            c32.nCellHigh = std::max(c32.nSourceMin, c32.nCellHigh);
        }
        // Width from 0 to 70 inclusive, so empty rows, rows shorter than one step and rows with a
        // tail all occur.
        const ptrdiff_t nWidth = ptrdiff_t(random() % (kLaneRowCells + 1));
        const auto cells16 = DrawFixedPointCells<int16_t>(random, c16.nSourceMin, c16.nCellLow, c16.nCellHigh);
        const auto cells32 = DrawFixedPointCells<int32_t>(random, c32.nSourceMin, c32.nCellLow, c32.nCellHigh);
        for (FastPathVariant eVariant : QRX::test::VectorVariantsOf(FastPath::kInt16)) {
            if (QRX::test::MachineRuns(eVariant))
                ExpectLaneMatchesScalar(Int16LaneOf(eVariant), &ScaleRowSameTypeInt16, cells16, nWidth,
                                        FastPathCellsPerStep(eVariant), c16, FastPathVariantName(eVariant));
        }
        // C differs from the integer code by design for constants no prepare gives (its own test).
        for (FastPathVariant eVariant : {FastPathVariant::kInt32A, FastPathVariant::kInt32B}) {
            if (QRX::test::MachineRuns(eVariant))
                ExpectLaneMatchesScalar(Int32LaneOf(eVariant), &ScaleRowSameTypeInt32, cells32, nWidth,
                                        FastPathCellsPerStep(eVariant), c32, FastPathVariantName(eVariant));
        }
        // Stop after a fatal failure rather than repeat it for the remaining draws.
        if (HasFatalFailure())
            return;
    }
}

// Ranges drawn at random through the prepare: every 32-bit variant, C included, stores the integer cells.
TEST(FastPathLanes, Int32LanesStoreTheScalarCellsForPreparedConstants)
{
    std::mt19937_64 random(32);
    int nPrepared = 0;
    while (nPrepared < 3000) {
        const auto srcMin = static_cast<int32_t>(random());
        // The span is 2^k for k from 0 to 31 plus up to 63, so multipliers range from large values
        // down to ones the prepare declines.
        const int64_t nSpan = int64_t(1) << (random() % 32);
        // srcMax saturates at INT32_MAX rather than wrapping below srcMin.
        const auto srcMax = static_cast<int32_t>(std::min<int64_t>(INT32_MAX, srcMin + nSpan + int64_t(random() % 64)));
        const int32_t dstMax = static_cast<int32_t>(random() % 32768);
        // dstMin takes one of the two forms the prepare accepts: 0 or -dstMax - 1.
        const int32_t dstMin = random() % 2 ? 0 : -dstMax - 1;
        const auto c = PrepareSameTypeInt32<int32_t, int32_t>(srcMin, srcMax, dstMin, dstMax);
        // A declined range does not count toward the 3000 prepared ones; drawing goes on until
        // 3000 are accepted.
        if (!c)
            continue;
        ++nPrepared;
        const ptrdiff_t nWidth = ptrdiff_t(random() % (kLaneRowCells + 1));
        const auto cells = DrawFixedPointCells<int32_t>(random, c->nSourceMin, c->nCellLow, c->nCellHigh);
        for (FastPathVariant eVariant : QRX::test::VectorVariantsOf(FastPath::kInt32)) {
            if (QRX::test::MachineRuns(eVariant))
                ExpectLaneMatchesScalar(Int32LaneOf(eVariant), &ScaleRowSameTypeInt32, cells, nWidth,
                                        FastPathCellsPerStep(eVariant), *c, FastPathVariantName(eVariant));
        }
        if (HasFatalFailure())
            return;
    }
}

// Finite values of every size, the specials and their neighbours.
float DrawSingle(std::mt19937_64& random)
{
    // Specials with their neighbours: signed zeros, NaNs of both signs and a bit-pattern NaN,
    // infinities, the smallest and largest normals, the smallest subnormal, a subnormal bit
    // pattern and 16777217, which single precision cannot hold exactly.
    static const float specials[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 255.0f, 1000.0f, kNaN, -kNaN,
                                     std::bit_cast<float>(0x7F800001u), INFINITY, -INFINITY, FLT_MIN, -FLT_MIN,
                                     FLT_MAX, -FLT_MAX, FLT_TRUE_MIN, std::bit_cast<float>(0x807FFFFFu), 16777217.0f};
    const uint64_t draw = random();
    // A quarter specials, a quarter arbitrary bit patterns, and half finite values of moderate
    // size.
    switch (draw % 4) {
    case 0:
        return specials[(draw >> 8) % std::size(specials)];
    case 1:
        return std::bit_cast<float>(static_cast<uint32_t>(random()));
    default:
        // A value in [-1, 1] in steps of 1e-6, scaled by 2^-20 up to 2^19.
        return std::ldexp(float(int64_t(random() % 2000001) - 1000000) / 1e6f, int(random() % 40) - 20);
    }
}

TEST(FastPathLanes, SingleLanesStoreTheScalarCellsForAnyConstants)
{
    std::mt19937_64 random(4);
    for (int i = 0; i < 3000; ++i) {
        // Constants drawn freely, NaNs and infinities included, since the lanes must match the
        // scalar row for any constants.
        const CSinglePathConstants c{DrawSingle(random), DrawSingle(random), DrawSingle(random), DrawSingle(random)};
        std::vector<float> cells(kLaneRowCells);
        for (float& cell : cells)
            cell = random() % 2 ? DrawSingle(random) : c.fSourceMin + DrawSingle(random);
        const ptrdiff_t nWidth = ptrdiff_t(random() % (kLaneRowCells + 1));
        for (FastPathVariant eVariant : QRX::test::VectorVariantsOf(FastPath::kSingle)) {
            if (QRX::test::MachineRuns(eVariant))
                ExpectLaneMatchesScalar(SingleLaneOf(eVariant), &ScaleRowSameTypeIEEE4, cells, nWidth,
                                        FastPathCellsPerStep(eVariant), c, FastPathVariantName(eVariant));
        }
        if (HasFatalFailure())
            return;
    }
}

// ---- A flag cleared at run time ----

TEST(FastPathVariants, ASuppressedFlagTakesEffectAtTheNextCall)
{
    // Both B and C must run here for the switch between them to be observed.
    if (!QRX::test::MachineRuns(FastPathVariant::kInt32B) || !QRX::test::MachineRuns(FastPathVariant::kInt32C))
        GTEST_SKIP() << "needs SSE3 and SSE4.1";
    QRX::test::CCpuFeaturesOverride override;
    // AVX2 is set only when the machine runs A, so the forced flags never admit a variant the
    // processor cannot execute.
    override.ClearAll()
        .Set(&QRXCpuFeatureRecord::m_bSSE3, true)
        .Set(&QRXCpuFeatureRecord::m_bSSE41, true)
        .Set(&QRXCpuFeatureRecord::m_bAVX2, QRX::test::MachineRuns(FastPathVariant::kInt32A));
    // 16 but not 32 bytes past a boundary: AVX2 cannot take it.
    const int32_t input[8] = {0, 100, 500, 1000, 1004, 1005, 2000, -3};
    // t 65: 100·65 >> 8 = 25, 500·65 = 32500 >> 8 = 126, 2000 clamps to 255 and -3 to 0.
    const std::vector<int32_t> expected = {0, 25, 126, 253, 254, 255, 255, 0};
    alignas(32) int32_t cells[4 + 8] = {};
    int32_t* pRow = cells + 4;
    QRX::SDK::CBuffer2D buffer;
    ASSERT_TRUE(buffer.Attach(8u, 1u, CELL_INT32, pRow, 0, 8));
    const auto scaleInPlace = [&] {
        std::copy_n(input, 8, pRow);
        ASSERT_EQ((buffer._Scale<int32_t, uint8_t>(0, 1000, &buffer, 0, 255, 1, 1)), QRX_ERROR_NONE);
        EXPECT_EQ(std::vector<int32_t>(pRow, pRow + 8), expected);
    };
    scaleInPlace();
    // With AVX2 ruled out by the alignment, SSE4.1 gives B over all 8 columns.
    EXPECT_EQ(LastFastPathChoice(), (FastPathChoice{FastPathVariant::kInt32B, 8}));
    // After this call the SSE4.1 flag reads false, and the very next scale picks C without any
    // other reset.
    ASSERT_EQ(QRXSetConfig(QRXCFG_CPU_FEATURE_SUPPRESS, 0x20u), QRX_ERROR_NONE);
    EXPECT_FALSE(QRXCpuFeatures.m_bSSE41);
    scaleInPlace();
    EXPECT_EQ(LastFastPathChoice(), (FastPathChoice{FastPathVariant::kInt32C, 8}));
}

}  // namespace
