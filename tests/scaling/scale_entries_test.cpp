// The entries and the dispatch: which cell types they accept, the error codes, the null rules, and
// how rows and steps address the two buffers.

#include <cstdint>
#include <vector>

#include "tests/scaling/scaling_test_support.h"

namespace QRX::test {
namespace {

using namespace SDK;

// The uint8 range [0, 255], used as both ranges so that only the cell types and steps vary.
const Range kUInt8Range = RangeOf(CELL_UINT8, 0, 255);

// Scales a two-cell row through the untyped entry and through CMinMaxTransform::Scale, and reports
// the result when both agree (44 otherwise); the destination must stay untouched on failure.
QRXError ScaleTwoCells(CellType srcType, CellType dstType, int32_t nSourceStep, int32_t nDestinationStep,
                       bool* pUntouched)
{
    QRXError results[2];
    *pUntouched = true;
    for (int nRoute = 0; nRoute < 2; ++nRoute) {
        // Fresh buffers on each route; the destination's eight cells are filled with 0x77 so any
        // write shows against the snapshot.
        CTestBuffer source(srcType, 2, 1, 8);
        CTestBuffer destination(dstType, 8, 1, 8, 0x77);
        const std::vector<unsigned char> before = destination.Bytes();
        results[nRoute] = nRoute == 0 ? ScaleByCodes(kUInt8Range, source.Buffer(), kUInt8Range, destination.Buffer(),
                                                     nSourceStep, nDestinationStep)
                                      : TransformScaleByCodes(kUInt8Range, source.Buffer(), kUInt8Range,
                                                              destination.Buffer(), nSourceStep, nDestinationStep);
        *pUntouched = *pUntouched && destination.Bytes() == before;
    }
    EXPECT_EQ(results[0], results[1]) << "the two entries disagree";
    return results[0] == results[1] ? results[0] : QRX_ERROR_UNKNOWN;
}

TEST(ScaleEntries, UnsupportedSourceCellTypesGive42InEitherBranch)
{
    // CELL_UINT64, CELL_INT8 and CELL_IEEE8 are codes the source cells may not use; 10 and -1 are
    // no cell type at all.
    for (CellType type : {CELL_UINT64, CELL_INT8, CELL_IEEE8, CellType(10), CellType(-1)}) {
        SCOPED_TRACE(type);
        bool bUntouched = false;
        EXPECT_EQ(ScaleTwoCells(type, type, 1, 1, &bUntouched), QRX_ERROR_VAV);  // same-type branch
        EXPECT_TRUE(bUntouched);
        EXPECT_EQ(ScaleTwoCells(type, CELL_UINT8, 1, 1, &bUntouched), QRX_ERROR_VAV);  // dispatch branch
        EXPECT_TRUE(bUntouched);
        // With steps of 2 the equal types are checked off the unit-step path as well.
        EXPECT_EQ(ScaleTwoCells(type, type, 2, 2, &bUntouched), QRX_ERROR_VAV);
        EXPECT_TRUE(bUntouched);
    }
}

TEST(ScaleEntries, InvalidDestinationCellTypesGive42)
{
    for (CellType type : {CellType(10), CellType(-1), CellType(2147483647)}) {
        SCOPED_TRACE(type);
        bool bUntouched = false;
        EXPECT_EQ(ScaleTwoCells(CELL_UINT8, type, 1, 1, &bUntouched), QRX_ERROR_VAV);
        EXPECT_TRUE(bUntouched);
    }
}

TEST(ScaleEntries, EveryDestinationCellTypeIsAccepted)
{
    // Every code from 0 to 9 converts; a destination step of 3 puts the two cells at 0 and 3,
    // inside the eight cells, and a write clears bUntouched.
    for (int32_t code = 0; code <= 9; ++code) {
        bool bUntouched = true;
        EXPECT_EQ(ScaleTwoCells(CELL_UINT16, CellType(code), 1, 3, &bUntouched), QRX_ERROR_NONE) << code;
        EXPECT_FALSE(bUntouched) << code;
    }
}

TEST(ScaleEntries, UntypedEntryRejectsRangeCodesWithoutReadingThePointers)
{
    CTestBuffer source(CELL_UINT8, 2, 1, 2);
    CTestBuffer destination(CELL_UINT8, 2, 1, 2);
    CBuffer2D* const pSource = &source.Buffer();
    CBuffer2D* const pDestination = &destination.Buffer();
    // These range codes fail even with null range pointers and, in the second call, null buffers,
    // so the code is checked before anything is read.
    for (CellType code : {CELL_UINT32, CELL_UINT64, CELL_INT64, CellType(10), CellType(-1)}) {
        EXPECT_EQ(CBuffer2D::Scale<uint8_t>(nullptr, nullptr, code, pSource, pDestination, 0, 255, 1, 1), QRX_ERROR_VAV)
            << code;
        EXPECT_EQ(CBuffer2D::Scale<double>(nullptr, nullptr, code, nullptr, nullptr, 0, 1, 1, 1), QRX_ERROR_VAV)
            << code;
    }
}

TEST(ScaleEntries, NullArgumentsThatWouldBeUsedGive47)
{
    CTestBuffer source(CELL_UINT8, 2, 1, 2);
    CTestBuffer destination(CELL_UINT8, 2, 1, 2, 0x77);
    const uint8_t lo = 0, hi = 255;
    CBuffer2D* const pSource = &source.Buffer();
    CBuffer2D* const pDestination = &destination.Buffer();
    // Each null is one the call would use: a range bound, either buffer, or the destination of
    // _Scale.
    EXPECT_EQ(CBuffer2D::Scale<uint8_t>(nullptr, &hi, CELL_UINT8, pSource, pDestination, 0, 255, 1, 1),
              QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CBuffer2D::Scale<uint8_t>(&lo, nullptr, CELL_UINT8, pSource, pDestination, 0, 255, 1, 1),
              QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CBuffer2D::Scale<uint8_t>(&lo, &hi, CELL_UINT8, nullptr, &destination.Buffer(), 0, 255, 1, 1),
              QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CBuffer2D::Scale<uint8_t>(&lo, &hi, CELL_UINT8, &source.Buffer(), nullptr, 0, 255, 1, 1),
              QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ((source.Buffer()._Scale<uint8_t, uint8_t>(0, 255, nullptr, 0, 255, 1, 1)), QRX_ERROR_INVALID_PARAMETER);
    // A rectangle without cells behind it.
    CBuffer2D empty;
    // Attach accepts a null data pointer for a 2 by 1 rectangle, and _Scale rejects that buffer as
    // source or destination.
    ASSERT_TRUE(empty.Attach(0, 0, 2, 1, CELL_UINT8, nullptr, 0, 2));
    EXPECT_EQ((empty._Scale<uint8_t, uint8_t>(0, 255, pDestination, 0, 255, 1, 1)), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ((source.Buffer()._Scale<uint8_t, uint8_t>(0, 255, &empty, 0, 255, 1, 1)), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(destination.Bytes(), std::vector<unsigned char>(2, 0x77));
}

TEST(ScaleEntries, UntypedEntryReadsTheRangeInTheTypeOfItsCode)
{
    const unsigned char lo = 0xFF, hi = 0x7F;  // int8: [-1, 127]; uint8: [255, 127]
    CTestBuffer source(CELL_UINT8, 1, 1, 1);
    source.SetCell(0, Value::Of<uint8_t>(0));
    CTestBuffer asSigned(CELL_UINT8, 1, 1, 1);
    CTestBuffer asUnsigned(CELL_UINT8, 1, 1, 1);
    // The same two bytes give different cells, so the range is read in the type its code names: as
    // int8, 0 sits one step above -1 in a span of 128, near 255/128 ≈ 1.99, stored as 2.
    ASSERT_EQ(CBuffer2D::Scale<uint8_t>(&lo, &hi, CELL_INT8, &source.Buffer(), &asSigned.Buffer(), 0, 255, 1, 1),
              QRX_ERROR_NONE);
    ASSERT_EQ(CBuffer2D::Scale<uint8_t>(&lo, &hi, CELL_UINT8, &source.Buffer(), &asUnsigned.Buffer(), 0, 255, 1, 1),
              QRX_ERROR_NONE);
    EXPECT_EQ(asSigned.Cell(0).As<uint8_t>(), 2);
    EXPECT_EQ(asUnsigned.Cell(0).As<uint8_t>(), 255);
}

// Empty and inverted rectangles write nothing and succeed, on both branches.
TEST(ScaleEntries, EmptyRectanglesWriteNothing)
{
    struct SRect {
        int32_t x0, y0, x1, y1;
    };
    // Zero width, zero height, inverted rows, inverted columns, and a degenerate rectangle at
    // INT32_MIN; the bytes behind them are never copied.
    for (const SRect& rect : {SRect{3, 0, 3, 2}, SRect{0, 5, 2, 5}, SRect{0, 5, 2, 1}, SRect{4, 0, 1, 2},
                              SRect{INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN}}) {
        std::vector<unsigned char> cells(16, 1);
        CBuffer2D source;
        ASSERT_TRUE(source.Attach(rect.x0, rect.y0, rect.x1, rect.y1, CELL_UINT8, cells.data(), 0, 4));
        // Steps of 1 and 2 send the equal uint8 types down the two branches.
        for (int32_t nStep : {1, 2}) {
            CTestBuffer destination(CELL_UINT8, 16, 1, 16, 0x77);
            EXPECT_EQ(ScaleByCodes(kUInt8Range, source, kUInt8Range, destination.Buffer(), nStep, nStep),
                      QRX_ERROR_NONE);
            EXPECT_EQ(destination.Bytes(), std::vector<unsigned char>(16, 0x77));
        }
    }
}

// Source row k goes to destination row k, each through its own stride and whatever the rectangles'
// origins; a negative stride walks rows upward.
TEST(ScaleEntries, RowsPairByPositionThroughEachStride)
{
    for (int32_t nStep : {1, 2}) {
        // Each source cell holds its own index, so a written value names the cell it came from.
        std::vector<uint8_t> sourceCells(3 * 11);
        for (size_t i = 0; i < sourceCells.size(); ++i)
            sourceCells[i] = static_cast<uint8_t>(i);
        CBuffer2D source;
        // A 4 by 3 rectangle at (5, 3) over rows of 11 cells, the data pointer at its first cell.
        ASSERT_TRUE(source.Attach(5, 3, 5 + 4, 3 + 3, CELL_UINT8, sourceCells.data(), 0, 11));
        std::vector<uint16_t> destinationCells(3 * 9, 0xEEEE);
        CBuffer2D destination;
        // Bottom-up rows: the data pointer is the last row in memory.
        ASSERT_TRUE(destination.Attach(0, 100, 1, 101, CELL_UINT16, destinationCells.data() + 18, 0, -9));
        // uint8 [0, 255] onto uint16 [0, 255] is the identity, so the values arrive unchanged.
        ASSERT_EQ(ScaleByCodes(kUInt8Range, source, RangeOf(CELL_UINT16, 0, 255), destination, 1, nStep),
                  QRX_ERROR_NONE);
        for (int32_t row = 0; row < 3; ++row)
            for (int32_t column = 0; column < 9; ++column) {
                const uint16_t cell = destinationCells[static_cast<size_t>((2 - row) * 9 + column)];
                // A cell is written when its column is a multiple of the step and column / nStep
                // is below 4; with nStep 2, row 1, column 4 holds source cell 11 + 2 = 13.
                const bool bWritten = column % nStep == 0 && column / nStep < 4;
                EXPECT_EQ(cell, bWritten ? row * 11 + column / nStep : 0xEEEE) << row << "," << column;
            }
    }
}

TEST(ScaleEntries, ZeroAndNegativeStepsWalkFromEachRowsFirstCell)
{
    std::vector<uint8_t> sourceCells = {9, 9, 5, 6, 7};
    CBuffer2D source;
    // The data pointer skips the two 9s, so the row reads 5, 6, 7 with the 9s just before it.
    ASSERT_TRUE(source.Attach(0, 0, 3, 1, CELL_UINT8, sourceCells.data() + 2, 0, 3));
    {
        std::vector<uint16_t> cells(3, 0xEEEE);
        CBuffer2D destination;
        ASSERT_TRUE(destination.Attach(0, 0, 3, 1, CELL_UINT16, cells.data(), 0, 3));
        ASSERT_EQ(ScaleByCodes(kUInt8Range, source, RangeOf(CELL_UINT16, 0, 255), destination, 0, 1), QRX_ERROR_NONE);
        EXPECT_EQ(cells, (std::vector<uint16_t>{5, 5, 5}));
        // A destination step of 0 writes all three values into cell 0, where the last, 7, stays;
        // the other cells keep the 5s of the call before.
        ASSERT_EQ(ScaleByCodes(kUInt8Range, source, RangeOf(CELL_UINT16, 0, 255), destination, 1, 0), QRX_ERROR_NONE);
        EXPECT_EQ(cells, (std::vector<uint16_t>{7, 5, 5}));
    }
    {
        std::vector<uint16_t> cells(5, 0xEEEE);
        CBuffer2D destination;
        // Pointer at the last of five cells and a 1 by 1 rectangle; the source's three cells still
        // drive three writes.
        ASSERT_TRUE(destination.Attach(0, 0, 1, 1, CELL_UINT16, cells.data() + 4, 0, 5));
        // Step -1 reads 5, then the two 9s before the row; step -2 writes them at elements 4, 2
        // and 0, skipping the cells between.
        ASSERT_EQ(ScaleByCodes(kUInt8Range, source, RangeOf(CELL_UINT16, 0, 255), destination, -1, -2),
                  QRX_ERROR_NONE);
        EXPECT_EQ(cells, (std::vector<uint16_t>{9, 0xEEEE, 9, 0xEEEE, 5}));
    }
}

}  // namespace
}  // namespace QRX::test
