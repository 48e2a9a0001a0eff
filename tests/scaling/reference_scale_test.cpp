// Every general and same-type kernel against the reference, over a few ranges and the cells where
// conversions and clamps turn: zero, one, the type limits, 2^24 +- 1, 2^31, 2^63, the range ends
// and their neighbours, NaN, the infinities and -0.0.

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/scaling/reference_scale.h"

namespace QRX::test {
namespace {

using namespace SDK;

// Source range types; uint32, uint64 and int64 are left out because the transform rejects ranges
// of those types with QRX_ERROR_VAV.
const std::vector<CellType> kSourceRangeCodes = {CELL_UINT8, CELL_UINT16, CELL_INT8, CELL_INT16,
                                                 CELL_INT32, CELL_IEEE4,  CELL_IEEE8};
// Cell types fed to the general kernels, including uint32 and int64 cells whose range types are
// not accepted.
const std::vector<CellType> kSourceCellCodes = {CELL_UINT8, CELL_UINT16, CELL_UINT32, CELL_INT16,
                                                CELL_INT32, CELL_INT64,  CELL_IEEE4};
// Integer cell types only; reference::SameType computes nothing for floating cells.
const std::vector<CellType> kSameTypeCellCodes = {CELL_UINT8, CELL_UINT16, CELL_UINT32,
                                                  CELL_INT16, CELL_INT32,  CELL_INT64};

// Every cell type code, 0 through 9.
std::vector<CellType> AllCodes()
{
    std::vector<CellType> codes;
    for (int32_t code = 0; code <= 9; ++code)
        codes.push_back(static_cast<CellType>(code));
    return codes;
}

std::vector<Range> SourceRanges(CellType code)
{
    // Each type gets a roomy range and an edge case: int8 [5, 5] has zero width, int16 [1, 0] is
    // inverted, and the int32 ones span nearly 2^32.
    switch (code) {
    case CELL_INT8: return {RangeOf(code, -100, 100), RangeOf(code, 5, 5)};
    case CELL_UINT8: return {RangeOf(code, 10, 200), RangeOf(code, 0, 255)};
    case CELL_INT16: return {RangeOf(code, -1000, 30000), RangeOf(code, 1, 0)};
    case CELL_UINT16: return {RangeOf(code, 0, 60000), RangeOf(code, 100, 355)};
    case CELL_INT32: return {RangeOf(code, -5, 2147483647), RangeOf(code, -2147483600, 2147483600)};
    case CELL_IEEE4: return {RangeOf(code, 0.5f, 1e6f), RangeOf(code, -2.5f, 16777216.0f)};
    default: return {RangeOf(code, 0.0, 1e9), RangeOf(code, -1e20, 3.25)};
    }
}

// The full range, as the transform passes it, and a narrower one.
std::vector<Range> DestinationRanges(CellType code)
{
    // The narrow uint64 range ends past 2^63, where Store switches to its bit-63 path.
    switch (code) {
    case CELL_UINT8: return {RangeOf(code, 0, 255), RangeOf(code, 10, 20)};
    case CELL_UINT16: return {RangeOf(code, 0, 65535), RangeOf(code, 0, 1000)};
    case CELL_UINT32: return {RangeOf(code, 0u, 4294967295u), RangeOf(code, 7u, 3000000000u)};
    case CELL_UINT64:
        return {RangeOf(code, 0u, std::numeric_limits<uint64_t>::max()),
                RangeOf(code, 3u, (uint64_t{1} << 63) + (uint64_t{1} << 40))};
    case CELL_INT8: return {RangeOf(code, -128, 127), RangeOf(code, -100, 50)};
    case CELL_INT16: return {RangeOf(code, -32768, 32767), RangeOf(code, -300, 300)};
    case CELL_INT32: return {RangeOf(code, -2147483647 - 1, 2147483647), RangeOf(code, -1000000, 5)};
    case CELL_INT64:
        return {RangeOf(code, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()),
                RangeOf(code, -5, int64_t{1} << 62)};
    case CELL_IEEE4: return {RangeOf(code, FLT_MIN, FLT_MAX), RangeOf(code, -1.5f, 1e6f)};
    default: return {RangeOf(code, DBL_MIN, DBL_MAX), RangeOf(code, -1e10, 2.5)};
    }
}

// The cells of one source cell type worth trying against a source range.
std::vector<Value> InterestingCells(CellType code, const Range& source)
{
    // Integer cell types keep only candidates inside their limits; float cells take every
    // candidate, rounded by the cast.
    std::vector<long double> candidates = {0, 1, -1, 100, 200, 1000, 40000, 16777215, 16777216, 16777217,
                                           2147483647.0L, 2147483648.0L, -2147483648.0L, 4294967295.0L,
                                           9223372036854775807.0L, -9223372036854775808.0L};
    WithType(source.min.code, [&](auto tag) {
        using TS = typename decltype(tag)::type;
        const long double lo = source.min.As<TS>();
        const long double hi = source.max.As<TS>();
        // Floored so fractional float bounds still give whole candidates: the bound 0.5
        // contributes −1 and 0.
        for (long double v : {lo - 1, lo, (lo + hi) / 2, hi, hi + 1})
            candidates.push_back(std::floor(v));
    });
    std::vector<Value> cells;
    WithType(code, [&](auto tag) {
        using T = typename decltype(tag)::type;
        for (long double v : candidates) {
            if constexpr (std::is_integral_v<T>) {
                if (v >= static_cast<long double>(std::numeric_limits<T>::min()) &&
                    v <= static_cast<long double>(std::numeric_limits<T>::max()))
                    cells.push_back(Value::Of(static_cast<T>(v)));
            } else {
                cells.push_back(Value::Of(static_cast<T>(v)));
            }
        }
        // Float cells also get NaN, both infinities, −0.0, halves and a value near 2^63.
        if constexpr (std::is_same_v<T, float>) {
            for (float v : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), -0.0f, 0.5f, -0.5f, 1.5f, 9.2233720e18f})
                cells.push_back(Value::Of(v));
        }
    });
    return cells;
}

// Builds the failure text: both ranges with their codes and bounds, the cell types, the steps and
// the cell.
std::string Context(const Range& source, const Range& destination, const Value& cell, CellType dst, int32_t nSourceStep,
                    int32_t nDestinationStep)
{
    return "range code " + std::to_string(source.min.code) + " [" + Describe(source.min) + ", " +
           Describe(source.max) + "] onto code " + std::to_string(destination.min.code) + " [" +
           Describe(destination.min) + ", " + Describe(destination.max) + "], cell type " +
           std::to_string(cell.code) + " -> " + std::to_string(dst) + ", steps " + std::to_string(nSourceStep) + "/" +
           std::to_string(nDestinationStep) + ", cell " + Describe(cell);
}

// Scales one row of cells and compares every stored cell with the reference; cells between the
// steps stay as they were.
class CRowCheck {
public:
    // Counts every failure, while Fail reports only the first 20.
    int nFailures = 0;

    void Fail(const std::string& text)
    {
        if (++nFailures <= 20)
            ADD_FAILURE() << text;
    }

    // Source cells go at indices 0, s, 2s and so on for source step s; every destination byte
    // starts as 0x5A, so a cell whose index is not a multiple of the destination step must still
    // hold 0x5A in each byte, and every other cell is compared with expect.
    template <class Call, class Expect>
    void Run(const std::vector<Value>& cells, CellType dstCell, int32_t nSourceStep, int32_t nDestinationStep,
             Call&& call, Expect&& expect, const Range& source, const Range& destination)
    {
        const auto nCells = static_cast<int32_t>(cells.size());
        CTestBuffer src(cells[0].code, nCells, 1, nCells * nSourceStep);
        CTestBuffer dst(dstCell, nCells * nDestinationStep, 1, nCells * nDestinationStep, 0x5A);
        for (int32_t i = 0; i < nCells; ++i)
            src.SetCell(static_cast<size_t>(i * nSourceStep), cells[i]);
        // An error code counts as one failure and skips the per-cell checks.
        const QRXError result = call(src.Buffer(), dst.Buffer());
        if (result != QRX_ERROR_NONE) {
            Fail("result " + std::to_string(result) + " for " +
                 Context(source, destination, cells[0], dstCell, nSourceStep, nDestinationStep));
            return;
        }
        for (int32_t i = 0; i < nCells * nDestinationStep; ++i) {
            const Value actual = dst.Cell(static_cast<size_t>(i));
            if (i % nDestinationStep != 0) {
                for (int32_t b = 0; b < QRXCellSize(dstCell); ++b)
                    if (dst.Bytes()[static_cast<size_t>(i * QRXCellSize(dstCell) + b)] != 0x5A)
                        Fail("a cell between the steps was written");
                continue;
            }
            // Destination index i holds cell i / step: at step 3, index 6 holds cell 2.
            const Value& cell = cells[static_cast<size_t>(i / nDestinationStep)];
            const Value expected = expect(cell);
            if (!SameCell(actual, expected))
                Fail(Context(source, destination, cell, dstCell, nSourceStep, nDestinationStep) + ": got " +
                     Describe(actual) + ", want " + Describe(expected));
        }
    }
};

class EveryKernel : public ::testing::TestWithParam<CellType> {};

TEST_P(EveryKernel, GeneralKernelsMatchTheReference)
{
    const CellType ts = GetParam();
    CRowCheck check;
    for (CellType td : AllCodes())
        for (const Range& source : SourceRanges(ts))
            for (const Range& destination : DestinationRanges(td))
                for (CellType srcCell : kSourceCellCodes) {
                    const std::vector<Value> cells = InterestingCells(srcCell, source);
                    for (CellType dstCell : AllCodes()) {
                        const auto expect = [&](const Value& cell) {
                            return reference::General(source, destination, cell, dstCell);
                        };
                        for (auto [nSourceStep, nDestinationStep] :
                             {std::pair{1, 1}, std::pair{2, 3}, std::pair{3, 2}}) {
                            // One cell type at unit steps is the same-type branch of the entries.
                            const bool bEntry = !(srcCell == dstCell && nSourceStep == 1);
                            check.Run(
                                cells, dstCell, nSourceStep, nDestinationStep,
                                [&](const CBuffer2D& src, CBuffer2D& dst) {
                                    return bEntry ? ScaleByCodes(source, src, destination, dst, nSourceStep,
                                                                 nDestinationStep)
                                                  : DispatchByCodes(source, src, destination, dst, 1, 1);
                                },
                                expect, source, destination);
                            // Rows that go through the entries are also run through
                            // TransformScaleByCodes, against the same expectation.
                            if (bEntry)
                                check.Run(
                                    cells, dstCell, nSourceStep, nDestinationStep,
                                    [&](const CBuffer2D& src, CBuffer2D& dst) {
                                        return TransformScaleByCodes(source, src, destination, dst, nSourceStep,
                                                                     nDestinationStep);
                                    },
                                    expect, source, destination);
                        }
                    }
                }
    // One count for the whole parameter; the reported messages name each failing case.
    EXPECT_EQ(check.nFailures, 0);
}

TEST_P(EveryKernel, SameTypeKernelsMatchTheReference)
{
    const CellType ts = GetParam();
    CRowCheck check;
    for (CellType td : AllCodes())
        for (const Range& source : SourceRanges(ts))
            for (const Range& destination : DestinationRanges(td))
                for (CellType cellType : kSameTypeCellCodes) {
                    const std::vector<Value> cells = InterestingCells(cellType, source);
                    const auto expect = [&](const Value& cell) {
                        return reference::SameType(source, destination, cell);
                    };
                    check.Run(
                        cells, cellType, 1, 1,
                        [&](const CBuffer2D& src, CBuffer2D& dst) {
                            return SameTypeByCodes(source, src, destination, dst);
                        },
                        expect, source, destination);
                    // The TransformScaleByCodes entry is checked only for cell types where it
                    // takes the same-type kernel.
                    if (EntryTakesTheSameTypeKernel(cellType))
                        check.Run(
                            cells, cellType, 1, 1,
                            [&](const CBuffer2D& src, CBuffer2D& dst) {
                                return TransformScaleByCodes(source, src, destination, dst, 1, 1);
                            },
                            expect, source, destination);
                }
    EXPECT_EQ(check.nFailures, 0);
}

// With one cell type and unit steps the same-type kernel stores what the general kernel stores, in
// and out of range, except where its arithmetic differs on purpose: a float destination range
// rounded in double-precision kernels, int32 and float source ranges, int64 cells, and double
// source ranges over 8- and 16-bit cells.
class SameTypeInvariant : public ::testing::TestWithParam<CellType> {};

TEST_P(SameTypeInvariant, SameTypeKernelsStoreWhatTheGeneralKernelStores)
{
    const CellType ts = GetParam();
    CRowCheck check;
    for (CellType td : AllCodes())
        for (const Range& source : SourceRanges(ts))
            for (const Range& destination : DestinationRanges(td))
                for (CellType cellType : kSameTypeCellCodes) {
                    // Matches the reference's precision choice: cells of four or more bytes
                    // compute in double.
                    const bool bDoubleKernel = QRXCellSize(cellType) >= 4;
                    if (cellType == CELL_INT64 || (td == CELL_IEEE4 && bDoubleKernel) ||
                        (ts == CELL_IEEE8 && !bDoubleKernel))
                        continue;
                    const std::vector<Value> cells = InterestingCells(cellType, source);
                    CTestBuffer general(cellType, static_cast<int32_t>(cells.size()), 1,
                                        static_cast<int32_t>(cells.size()));
                    {
                        CTestBuffer src(cellType, static_cast<int32_t>(cells.size()), 1,
                                        static_cast<int32_t>(cells.size()));
                        for (size_t i = 0; i < cells.size(); ++i)
                            src.SetCell(i, cells[i]);
                        // The DispatchByCodes output for the whole row, kept in general as the
                        // expectation.
                        ASSERT_EQ(DispatchByCodes(source, src.Buffer(), destination, general.Buffer(), 1, 1),
                                  QRX_ERROR_NONE);
                    }
                    // At unit steps Run calls expect once per destination cell, in order, so
                    // nIndex walks general's cells in step with it.
                    size_t nIndex = 0;
                    check.Run(
                        cells, cellType, 1, 1,
                        [&](const CBuffer2D& src, CBuffer2D& dst) {
                            return SameTypeByCodes(source, src, destination, dst);
                        },
                        [&](const Value&) { return general.Cell(nIndex++); }, source, destination);
                }
    EXPECT_EQ(check.nFailures, 0);
}

// One suite per source range type, named by its code.
INSTANTIATE_TEST_SUITE_P(BySourceRange, EveryKernel, ::testing::ValuesIn(kSourceRangeCodes),
                         [](const auto& info) { return "code" + std::to_string(info.param); });
// int32 and float source ranges form the difference differently on purpose.
INSTANTIATE_TEST_SUITE_P(BySourceRange, SameTypeInvariant,
                         ::testing::Values(CELL_UINT8, CELL_UINT16, CELL_INT8, CELL_INT16, CELL_IEEE8),
                         [](const auto& info) { return "code" + std::to_string(info.param); });

}  // namespace
}  // namespace QRX::test
