/*
 * Tests the in-place cell operations (add and shift, rescale, multiply, clamp, threshold and
 * fill), first as free functions on raw rows and then as CBuffer2D members. ExpectCase runs one
 * operation on a 2 x 2 block with a stride of 3 cells, where cells and padding start with the same
 * bits. It checks each written cell against one expected pattern and each padding cell against its
 * start. The helpers wrap the functions in the common CellOperation form and turn floats into bit
 * patterns, so NaN payloads and signed zeros compare exactly. Later tests compare every vector
 * path with the cell-by-cell one, then check rectangle placement, refusals and padding through the
 * buffer.
 */
#include "buffers/buffer_arithmetic.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "buffers/buffer_2d.h"
#include "tests/support/vector_path_check.h"

namespace {

using namespace QRX::SDK;
using namespace QRX::detail;
using QRX::test::ExpectSamePathsEverywhere;
using QRX::test::MaxCheckedWidth;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

uint32_t Bits(float value)
{
    return std::bit_cast<uint32_t>(value);
}

uint64_t Bits(double value)
{
    return std::bit_cast<uint64_t>(value);
}

float Single(uint32_t bits)
{
    return std::bit_cast<float>(bits);
}

// The value's two's-complement bits cut to the type's width, so -3 as INT16 gives 0xFFFD. 64-bit
// types are kept whole because a shift by 64 is not defined.
uint64_t Low(int64_t value, CellType type)
{
    const int bits = 8 * QRXCellSize(type);
    return bits == 64 ? static_cast<uint64_t>(value) : static_cast<uint64_t>(value) & ((uint64_t{1} << bits) - 1);
}

// An operation on a rectangle of cells in place: width, height, stride in cells, first cell, type.
using CellOperation = std::function<bool(int32_t, int32_t, int32_t, void*, CellType)>;

struct OperationCase {
    CellType eType;
    uint64_t nCell;  // bits of every cell before
    CellOperation operation;
    bool bResult;
    uint64_t nExpected;  // bits of every cell after
    const char* what;
};

// Runs the operation on a 2 x 2 block with a stride of 3 cells whose cells and padding all hold the
// same bits; the four cells must agree and the padding must stay.
void ExpectCase(const OperationCase& c)
{
    // A type of size 0 is laid out as one-byte cells so the bytes can still be filled and
    // compared.
    const size_t cell = static_cast<size_t>(QRXCellSize(c.eType) ? QRXCellSize(c.eType) : 1);
    alignas(16) unsigned char bytes[6 * 8];
    for (size_t i = 0; i < 6; ++i)
        std::memcpy(bytes + i * cell, &c.nCell, cell);
    EXPECT_EQ(c.operation(2, 2, 3, bytes, c.eType), c.bResult) << c.what;
    for (size_t i = 0; i < 6; ++i) {
        uint64_t bits = 0;
        std::memcpy(&bits, bytes + i * cell, cell);
        const bool bPadding = i % 3 == 2;
        // Padding keeps the start bits cut to the cell width, since only that many bytes were
        // copied in.
        const uint64_t before = cell == 8 ? c.nCell : c.nCell & ((uint64_t{1} << (8 * cell)) - 1);
        EXPECT_EQ(bits, bPadding ? before : c.nExpected)
            << c.what << ", cell " << i;
    }
}

// Each factory binds the extra arguments into a CellOperation. The int64_t and float overloads
// select the integer or single-precision form of the function under test, so literals in the cases
// carry explicit types.
CellOperation AddAndShift(int64_t offset, int16_t count)
{
    return [=](int32_t w, int32_t h, int32_t s, void* p, CellType t) {
        return AddAndShiftCells(w, h, s, p, t, offset, count);
    };
}

CellOperation AddAndShift(float offset, int16_t count)
{
    return [=](int32_t w, int32_t h, int32_t s, void* p, CellType t) {
        return AddAndShiftCells(w, h, s, p, t, offset, count);
    };
}

CellOperation Rescale(int64_t offset, uint8_t source, uint8_t target)
{
    return [=](int32_t w, int32_t h, int32_t s, void* p, CellType t) {
        return RescaleCells(w, h, s, p, t, offset, source, target);
    };
}

CellOperation Multiply(int32_t factor)
{
    return [=](int32_t w, int32_t h, int32_t s, void* p, CellType t) { return MultiplyCells(w, h, s, p, t, factor); };
}

CellOperation Multiply(float factor)
{
    return [=](int32_t w, int32_t h, int32_t s, void* p, CellType t) { return MultiplyCells(w, h, s, p, t, factor); };
}

CellOperation Clamp(int64_t low, int64_t high)
{
    return [=](int32_t w, int32_t h, int32_t s, void* p, CellType t) { return ClampCells(w, h, s, p, t, low, high); };
}

CellOperation Clamp(float low, float high)
{
    return [=](int32_t w, int32_t h, int32_t s, void* p, CellType t) { return ClampCells(w, h, s, p, t, low, high); };
}

CellOperation Threshold(int64_t low, int64_t threshold, int64_t high)
{
    return [=](int32_t w, int32_t h, int32_t s, void* p, CellType t) {
        return ThresholdCells(w, h, s, p, t, low, threshold, high);
    };
}

// ---- The cell rules ----

TEST(AddAndShiftCells, NothingToDoIsTrueForEveryTypeIncludingDoublesAndInvalidCodes)
{
    // With offset 0 and count 0 nothing changes, even the IEEE4 NaN pattern, doubles and codes 10
    // to 12. Codes above 9 are masked to one byte, as ExpectCase lays them out.
    for (int32_t code = 0; code <= 12; ++code) {
        const auto type = static_cast<CellType>(code);
        ExpectCase({type, 0x7F800001, AddAndShift(int64_t{0}, 0), true, Low(0x7F800001, code <= 9 ? type : CELL_UINT8),
                    "offset 0 and count 0"});
    }
}

TEST(AddAndShiftCells, AddsWrappingThenShiftsRightAndRefusesDoubles)
{
    // 250 + 300 = 550 wraps to 38 in 8 bits. For INT8, 100 + 128 = 228 reads as -28, and -28 >> 4
    // is -2. The INT32 case uses only the offset's low 32 bits, 5, giving 10 + 5 = 15. UINT64 all
    // ones + 2 wraps to 1, which shifts to 0. IEEE4 cells add the offset as a float and divide by
    // 2 to the count: (3 + 5) / 2 = 4.
    const OperationCase cases[] = {
        {CELL_IEEE8, Bits(1.5), AddAndShift(int64_t{1}, 0), false, Bits(1.5), "no double arithmetic"},
        {CELL_IEEE8, Bits(1.5), AddAndShift(int64_t{0}, 1), false, Bits(1.5), "no double shift either"},
        {static_cast<CellType>(12), 7, AddAndShift(int64_t{1}, 0), false, 7, "an invalid code"},
        {CELL_UINT8, 250, AddAndShift(int64_t{300}, 0), true, 38, "250 + 300 wraps to 38"},
        {CELL_INT16, Low(-3, CELL_INT16), AddAndShift(int64_t{0}, 1), true, Low(-2, CELL_INT16), "-3 >> 1 is -2"},
        {CELL_UINT16, 65533, AddAndShift(int64_t{0}, 1), true, 32766, "logical shift"},
        {CELL_INT8, 100, AddAndShift(int64_t{128}, 4), true, Low(-2, CELL_INT8), "100 + 128 is -28, >> 4 is -2"},
        {CELL_INT32, 10, AddAndShift(INT64_MIN + 5, 0), true, 15, "the offset's low 32 bits"},
        {CELL_UINT64, ~uint64_t{0}, AddAndShift(int64_t{2}, 1), true, 0, "64-bit wrap, then shift"},
        {CELL_INT64, Low(-16, CELL_INT64), AddAndShift(int64_t{0}, 3), true, Low(-2, CELL_INT64), "64-bit shift"},
        {CELL_IEEE4, Bits(2.5f), AddAndShift(int64_t{1}, 0), true, Bits(3.5f), "the offset as a float"},
        {CELL_IEEE4, Bits(5.0f), AddAndShift(int64_t{3}, 1), true, Bits(4.0f), "(3 + 5) / 2"},
        {CELL_IEEE4, Bits(0.0f), AddAndShift(int64_t{(1 << 24) + 1}, 0), true, Bits(16777216.0f),
         "the offset rounded to single"},
        // Counts outside 0 to width - 1: 0 in unsigned cells, only sign bits in signed ones.
        {CELL_INT16, Low(-8, CELL_INT16), AddAndShift(int64_t{0}, 16), true, Low(-1, CELL_INT16), "by 16"},
        {CELL_INT16, 8, AddAndShift(int64_t{0}, -1), true, 0, "a negative count"},
        {CELL_INT16, Low(-8, CELL_INT16), AddAndShift(int64_t{0}, -1), true, Low(-1, CELL_INT16), "negative, signed"},
        {CELL_UINT16, 65535, AddAndShift(int64_t{0}, 16), true, 0, "unsigned by 16"},
        {CELL_UINT32, 0xFFFFFFFF, AddAndShift(int64_t{0}, -1), true, 0, "unsigned, negative count"},
        {CELL_INT32, Low(INT32_MIN, CELL_INT32), AddAndShift(int64_t{0}, 32), true, Low(-1, CELL_INT32), "by 32"},
        {CELL_UINT8, 255, AddAndShift(int64_t{0}, 8), true, 0, "8-bit cells by 8"},
        {CELL_INT8, Low(-1, CELL_INT8), AddAndShift(int64_t{0}, 100), true, Low(-1, CELL_INT8), "by 100"},
        {CELL_INT64, Low(INT64_MIN, CELL_INT64), AddAndShift(int64_t{0}, 64), true, ~uint64_t{0}, "by 64"},
        {CELL_UINT64, ~uint64_t{0}, AddAndShift(int64_t{0}, INT16_MIN), true, 0, "the most negative count"},
    };
    for (const OperationCase& c : cases)
        ExpectCase(c);
}

TEST(AddAndShiftCells, TheSinglePrecisionFormScalesFloatsAndTruncatesTheOffsetForIntegers)
{
    // Float cells get (offset + cell) times 2 to the -(count mod 32): (0.5 + 7.5) / 4 = 2, and -15
    // mod 32 = 17, so 131072 = 2^17 becomes 1. When both values are NaN, the offset's payload
    // comes out. Integer cells use the offset truncated toward zero: 2.9 to 2, -0.9 to 0, NaN to
    // INT64_MIN. For doubles, a truncated offset of 0 with count 0 is nothing to do; anything else
    // is refused.
    const OperationCase cases[] = {
        {CELL_IEEE4, Bits(7.5f), AddAndShift(0.5f, 2), true, Bits(2.0f), "(0.5 + 7.5) / 4"},
        {CELL_IEEE4, Bits(131072.0f), AddAndShift(0.0f, -15), true, Bits(1.0f), "-15 mod 32 is 17"},
        {CELL_IEEE4, Bits(1.0f), AddAndShift(0.0f, 32), true, Bits(1.0f), "32 mod 32 is 0"},
        {CELL_IEEE4, Bits(-0.0f), AddAndShift(0.0f, 0), true, Bits(0.0f), "the form always runs: 0 + -0 is +0"},
        {CELL_IEEE4, 0x7FC00001, AddAndShift(Single(0x7FC12345), 0), true, 0x7FC12345, "the offset's NaN first"},
        {CELL_IEEE4, Bits(2.0f), AddAndShift(Single(0x7FC12345), 1), true, 0x7FC12345, "a NaN offset"},
        {CELL_INT16, 5, AddAndShift(2.9f, 1), true, 3, "the offset truncates to 2"},
        {CELL_INT64, 0, AddAndShift(kNaN, 0), true, Low(INT64_MIN, CELL_INT64), "NaN truncates to -2^63"},
        {CELL_INT32, 4, AddAndShift(-0.9f, 1), true, 2, "-0.9 truncates to 0"},
        {CELL_IEEE8, Bits(1.5), AddAndShift(0.5f, 0), true, Bits(1.5), "0.5 truncates to 0: nothing to do"},
        {CELL_IEEE8, Bits(1.5), AddAndShift(1.5f, 0), false, Bits(1.5), "no double arithmetic"},
    };
    for (const OperationCase& c : cases)
        ExpectCase(c);
}

TEST(RescaleCells, ShiftsIntegersByTheDepthDifferenceAndScalesFloatsByTheRangeRatio)
{
    // The count is source depth minus target depth, so 4095 >> 4 = 255 and (100 + 28) >> 4 = 8.
    // Going from 8 to 16 bits gives a count of -8, which yields 0 in unsigned cells and -1 for
    // negative signed ones. Float cells are multiplied by 1 / ((2^source - 1) / (2^target - 1)).
    // Since 65535 / 255 = 257 exactly, 65535 becomes 255, while 4095 / 255 rounds in single and
    // leaves 255 + 2^-16.
    const OperationCase cases[] = {
        {CELL_UINT16, 4095, Rescale(0, 12, 8), true, 255, "12 to 8 bits"},
        {CELL_UINT16, 100, Rescale(28, 12, 8), true, 8, "offset first"},
        {CELL_UINT8, 200, Rescale(0, 8, 16), true, 0, "a greater depth gives a negative count"},
        {CELL_INT16, Low(-200, CELL_INT16), Rescale(0, 8, 16), true, Low(-1, CELL_INT16), "signed cells keep the sign"},
        {CELL_IEEE4, Bits(65535.0f), Rescale(0, 16, 8), true, Bits(255.0f), "16 to 8 bits"},
        {CELL_IEEE4, Bits(4095.0f), Rescale(0, 12, 8), true, Bits(255.0f + 1.0f / 65536.0f),
         "the reciprocal of the rounded quotient"},
        {CELL_IEEE4, 0x7F800001, Rescale(0, 8, 8), true, 0x7F800001, "equal depths and offset 0"},
        {CELL_IEEE4, Bits(1.0f), Rescale(1, 8, 8), true, Bits(2.0f), "equal depths with an offset"},
        {CELL_IEEE8, Bits(1.5), Rescale(0, 8, 8), true, Bits(1.5), "doubles: nothing to do"},
        {CELL_IEEE8, Bits(1.5), Rescale(0, 12, 8), false, Bits(1.5), "doubles: refused"},
    };
    for (const OperationCase& c : cases)
        ExpectCase(c);
}

TEST(MultiplyCells, MultipliesByIntegersWrappingAndBySinglesThroughSinglePrecision)
{
    // Integer factors wrap: 100 * 3 = 300 keeps 44 in 8 bits, and -3 * -5 = 15. A float factor
    // goes through single precision: the cell is rounded to single, multiplied and truncated back.
    // So 2^24 + 1 becomes 2^24, UINT32 all ones becomes 2^32 and stores 0, and out-of-range
    // products give 0 in INT16 and INT32_MIN in INT32. Doubles and invalid codes stay unchanged,
    // yet the call reports true.
    const OperationCase cases[] = {
        {CELL_UINT8, 100, Multiply(int32_t{3}), true, 44, "300 wraps to 44"},
        {CELL_INT64, Low(-3, CELL_INT64), Multiply(int32_t{-5}), true, 15, "the factor sign-extended"},
        {CELL_IEEE4, Bits(2.0f), Multiply(int32_t{3}), true, Bits(6.0f), "floats by an integer"},
        {CELL_IEEE8, Bits(1.5), Multiply(int32_t{3}), true, Bits(1.5), "doubles stay as they are"},
        {CELL_INT32, Low(-9, CELL_INT32), Multiply(0.125f), true, Low(-1, CELL_INT32), "-1.125 truncates to -1"},
        {CELL_INT16, 1, Multiply(1e10f), true, 0, "out of range gives 0 in 16 bits"},
        {CELL_INT32, 1, Multiply(1e10f), true, Low(INT32_MIN, CELL_INT32), "and -2^31 in 32 bits"},
        {CELL_UINT8, 200, Multiply(1.5f), true, 44, "300 keeps its low 8 bits"},
        {CELL_UINT32, 0xFFFFFFFF, Multiply(1.0f), true, 0, "2^32 - 1 reads unsigned and rounds to 2^32"},
        {CELL_UINT64, ~uint64_t{0}, Multiply(1.0f), true, uint64_t{1} << 63, "2^64 gives 2^63"},
        {CELL_INT32, (1 << 24) + 1, Multiply(1.0f), true, 1 << 24, "the cell is rounded to single"},
        {CELL_IEEE4, Bits(2.0f), Multiply(Single(0x7FC12345)), true, 0x7FC12345, "a NaN factor"},
        {CELL_IEEE4, 0x7FC00001, Multiply(Single(0x7FC12345)), true, 0x7FC00001, "the cell's NaN first"},
        {CELL_IEEE8, Bits(1.5), Multiply(2.0f), true, Bits(1.5), "doubles stay as they are"},
        {static_cast<CellType>(10), 9, Multiply(2.0f), true, 9, "an invalid code"},
    };
    for (const OperationCase& c : cases)
        ExpectCase(c);
}

TEST(ClampCells, ClampsInTheCellsSignednessAndWithTheComparisonsOfMinpsAndMaxps)
{
    // Integer bounds are first cut to the cell type: -5 in UINT8 is 251, so low exceeds high and
    // every cell becomes low, as in the INT32 case with bounds 10 and 0. Comparisons follow the
    // cell's signedness. For IEEE4 cells, a NaN cell becomes high, -0 clamped at +0 gives +0, a
    // NaN lower bound wins, and a NaN upper bound gives the lower.
    const OperationCase cases[] = {
        {CELL_UINT8, 0, Clamp(int64_t{-5}, int64_t{5}), true, 251, "the bounds 251 and 5: low above high"},
        {CELL_UINT8, 100, Clamp(int64_t{-5}, int64_t{5}), true, 251, "every cell becomes low"},
        {CELL_INT16, 100, Clamp(int64_t{-5}, int64_t{5}), true, 5, "above"},
        {CELL_INT16, Low(-100, CELL_INT16), Clamp(int64_t{-5}, int64_t{5}), true, Low(-5, CELL_INT16), "below"},
        {CELL_INT32, 5, Clamp(int64_t{10}, int64_t{0}), true, 10, "a lower bound above the upper one"},
        {CELL_UINT32, 0x80000000, Clamp(int64_t{0}, int64_t{0x7FFFFFFF}), true, 0x7FFFFFFF, "unsigned comparison"},
        {CELL_INT64, Low(INT64_MIN, CELL_INT64), Clamp(INT64_MIN + 1, int64_t{0}), true,
         Low(INT64_MIN + 1, CELL_INT64), "64-bit"},
        {CELL_IEEE4, 0x7FC00000, Clamp(int64_t{0}, int64_t{1}), true, Bits(1.0f), "NaN becomes high"},
        {CELL_IEEE4, Bits(1e30f), Clamp(int64_t{0}, int64_t{(1 << 24) + 1}), true, Bits(16777216.0f),
         "bounds rounded to single"},
        {CELL_IEEE8, Bits(1e300), Clamp(int64_t{0}, int64_t{1}), true, Bits(1e300), "doubles stay as they are"},
        {CELL_IEEE4, 0x7FC00000, Clamp(0.0f, 1.0f), true, Bits(1.0f), "NaN becomes high"},
        {CELL_IEEE4, Bits(-0.5f), Clamp(0.0f, 1.0f), true, Bits(0.0f), "below"},
        {CELL_IEEE4, Bits(-0.0f), Clamp(0.0f, 1.0f), true, Bits(0.0f), "-0 is not above +0"},
        {CELL_IEEE4, Bits(0.5f), Clamp(kNaN, 1.0f), true, Bits(kNaN), "a NaN lower bound wins"},
        {CELL_IEEE4, Bits(0.5f), Clamp(0.0f, kNaN), true, Bits(0.0f), "a NaN upper bound gives the lower"},
        {CELL_INT16, 0, Clamp(0.5f, 9.5f), true, 1, "the lower bound rounds up"},
        {CELL_INT16, 10, Clamp(0.5f, 9.5f), true, 9, "the upper bound rounds down"},
        {CELL_INT16, Low(-10, CELL_INT16), Clamp(-2.5f, 3.0f), true, Low(-2, CELL_INT16), "-2.5 rounds up to -2"},
        {CELL_INT16, 10, Clamp(-2.5f, -1.5f), true, Low(-2, CELL_INT16), "-1.5 rounds down to -2"},
        {CELL_INT64, 7, Clamp(kNaN, kNaN), true, 7, "NaN bounds give -2^63 and 2^63 - 1"},
        {CELL_INT64, 7, Clamp(kNaN, 5.0f), true, 5, "a NaN lower bound gives -2^63"},
        {CELL_INT64, Low(-7, CELL_INT64), Clamp(-1.5f, kNaN), true, Low(-1, CELL_INT64), "and an upper 2^63 - 1"},
        {CELL_UINT8, 200, Clamp(-0.5f, 300.5f), true, 44, "bounds 0 and 300, whose low 8 bits are 44"},
        {CELL_IEEE8, Bits(1e300), Clamp(0.0f, 1.0f), true, Bits(1e300), "doubles stay as they are"},
    };
    // Float bounds for integer cells round inward: 0.5 up to 1, 9.5 down to 9, -2.5 up to -2 and
    // -1.5 down to -2. NaN bounds become the INT64 extremes, and -0.5 and 300.5 become 0 and 300,
    // whose low 8 bits are 44.
    for (const OperationCase& c : cases)
        ExpectCase(c);
    // ClampCells refuses null cells, even for a zero-sized rectangle.
    EXPECT_FALSE(ClampCells(2, 2, 2, nullptr, CELL_INT16, int64_t{0}, int64_t{1}));
    EXPECT_FALSE(ClampCells(0, 0, 0, nullptr, CELL_INT16, 0.0f, 1.0f));
}

TEST(ThresholdCells, ChoosesLowBelowTheThresholdAndHighOtherwise)
{
    // Cells below the threshold become low and the rest become high. All three values are cut to
    // the cell type, so -1 is a threshold of 65535 in UINT16 and a low of 0xFFFFFFFF in UINT32. A
    // NaN float or double fails the below test and becomes high.
    const OperationCase cases[] = {
        {CELL_UINT8, 0, Threshold(0, 1, 255), true, 0, "zero stays"},
        {CELL_UINT8, 7, Threshold(0, 1, 255), true, 255, "everything else becomes the opacity"},
        {CELL_INT8, Low(-5, CELL_INT8), Threshold(0, 1, 255), true, 0, "signed comparison"},
        {CELL_UINT16, 0x8000, Threshold(1, -1, 2), true, 1, "the threshold as 65535"},
        {CELL_INT64, Low(-5, CELL_INT64), Threshold(7, -4, 9), true, 7, "64-bit"},
        {CELL_UINT32, 5, Threshold(-1, 6, 0), true, 0xFFFFFFFF, "low as 32 bits"},
        {CELL_IEEE4, 0x7FC00000, Threshold(0, 1, 5), true, Bits(5.0f), "a NaN cell becomes high"},
        {CELL_IEEE4, Bits(0.5f), Threshold(0, 1, 5), true, Bits(0.0f), "floats"},
        {CELL_IEEE8, Bits(0.5), Threshold(0, 1, 5), true, Bits(0.0), "doubles compare in double"},
        {CELL_IEEE8, Bits(std::numeric_limits<double>::quiet_NaN()), Threshold(0, 1, 5), true, Bits(5.0), "NaN"},
        {static_cast<CellType>(10), 3, Threshold(0, 1, 5), true, 3, "invalid codes change nothing"},
    };
    for (const OperationCase& c : cases)
        ExpectCase(c);
}

TEST(ThresholdCells, WritesEachThirtyTwoBitCellOnceAndNothingBeyondTheLastColumn)
{
    uint32_t cells[2][4] = {{0, 1, 2, 0xAAAAAAAA}, {3, 0, 4, 0xAAAAAAAA}};
    // The fourth cell of each 4-cell row is padding and keeps 0xAAAAAAAA. Zero cells go to low 0,
    // and every other cell goes to high.
    EXPECT_TRUE(ThresholdCells(3, 2, 4, cells, CELL_UINT32, 0, 1, 0x12345678));
    EXPECT_EQ(std::vector<uint32_t>(&cells[0][0], &cells[0][0] + 8),
              (std::vector<uint32_t>{0, 0x12345678, 0x12345678, 0xAAAAAAAA, 0x12345678, 0, 0x12345678, 0xAAAAAAAA}));
}

// ---- Every vector path against the cell-by-cell path ----

TEST(AddAndShiftCells, VectorPathsWriteWhatTheCellByCellPathWrites)
{
    // INT64_MIN + 0x80008123 has low 32 bits 0x80008123 and low 16 bits 0x8123, both negative when
    // read signed.
    const int64_t offsets[] = {0, -1, 300, INT64_MIN + 0x80008123};
    // The counts cover zero, in range, exactly the INT16 width, past 32, negative and the most
    // negative.
    const int16_t counts[] = {0, 1, 15, 16, 33, -1, INT16_MIN};
    for (CellType type : {CELL_INT8, CELL_INT16, CELL_INT32, CELL_IEEE4}) {
        for (int64_t offset : offsets) {
            for (int16_t count : counts) {
                if (type == CELL_INT8 && count > 1)
                    continue;  // only the count 0 has a vector path for 8-bit cells
                // The lambda receives the destination cells and their stride, an unused source and
                // its stride, and the width and height the helper chooses.
                ExpectSamePathsEverywhere(
                    type, MaxCheckedWidth(type), false,
                    [&](void* d, int32_t ds, const void*, int32_t, int32_t w, int32_t h) {
                        EXPECT_TRUE(AddAndShiftCells(w, h, ds, d, type, offset, count));
                    },
                    "add " + std::to_string(offset) + " and shift by " + std::to_string(count));
            }
        }
    }
}

TEST(AddAndShiftCells, TheSinglePrecisionFormIsTheSameOnEveryPath)
{
    // The offsets include both zeros, a NaN with a payload, -infinity and the smallest single
    // subnormal.
    const float offsets[] = {0.0f, -0.0f, 0.5f, Single(0x7FC12345), -kInfinity, 1e-45f};
    // INT16_MIN is a multiple of 32, so under the mod-32 count it scales by 1.
    const int16_t counts[] = {0, 2, -15, 32, INT16_MIN};
    for (float offset : offsets) {
        for (int16_t count : counts) {
            ExpectSamePathsEverywhere(
                CELL_IEEE4, MaxCheckedWidth(CELL_IEEE4), false,
                [&](void* d, int32_t ds, const void*, int32_t, int32_t w, int32_t h) {
                    EXPECT_TRUE(AddAndShiftCells(w, h, ds, d, CELL_IEEE4, offset, count));
                },
                "add a float and shift by " + std::to_string(count));
        }
    }
}

TEST(MultiplyCells, TheSinglePrecisionFactorIsTheSameOnEveryPath)
{
    // The factors include a NaN payload, infinity, -0 and 1e-40, a single subnormal.
    const float factors[] = {0.125f, -3.0f, Single(0x7FC12345), kInfinity, -0.0f, 1e-40f};
    for (float factor : factors) {
        ExpectSamePathsEverywhere(
            CELL_IEEE4, MaxCheckedWidth(CELL_IEEE4), false,
            [&](void* d, int32_t ds, const void*, int32_t, int32_t w, int32_t h) {
                EXPECT_TRUE(MultiplyCells(w, h, ds, d, CELL_IEEE4, factor));
            },
            "multiply by a float");
    }
}

TEST(ClampCells, IntegerBoundsAreTheSameOnEveryPathIncludingTheExactSse3Clamp)
{
    // The bounds include a reversed pair, the full 64-bit range, 2^24 + 1 (which single precision
    // cannot hold), a pair on either side of 2^31, and ±(2^24 + 1).
    const std::pair<int64_t, int64_t> bounds[] = {{-5, 5},
                                                  {0, 255},
                                                  {100, -100},
                                                  {INT64_MIN, INT64_MAX},
                                                  {INT32_MIN + 7, (1 << 24) + 1},
                                                  {0x7FFFFFFF, 0x80000005},
                                                  {-16777217, 16777217}};
    for (CellType type : {CELL_INT8, CELL_INT16, CELL_INT32, CELL_IEEE4}) {
        for (const auto& [low, high] : bounds) {
            ExpectSamePathsEverywhere(
                type, MaxCheckedWidth(type), false,
                [&](void* d, int32_t ds, const void*, int32_t, int32_t w, int32_t h) {
                    EXPECT_TRUE(ClampCells(w, h, ds, d, type, low, high));
                },
                "clamp to " + std::to_string(low) + ", " + std::to_string(high));
        }
    }
}

TEST(ClampCells, SinglePrecisionBoundsAreTheSameOnEveryPathNaNIncluded)
{
    const std::pair<float, float> bounds[] = {{0.0f, 1.0f},  {-0.0f, 0.0f},     {1.0f, 0.0f},        {kNaN, 1.0f},
                                              {0.0f, kNaN},  {-kInfinity, kInfinity}, {-1e-45f, 1e-45f}};
    for (const auto& [low, high] : bounds) {
        ExpectSamePathsEverywhere(
            CELL_IEEE4, MaxCheckedWidth(CELL_IEEE4), false,
            [&](void* d, int32_t ds, const void*, int32_t, int32_t w, int32_t h) {
                EXPECT_TRUE(ClampCells(w, h, ds, d, CELL_IEEE4, low, high));
            },
            "clamp to floats");
    }
}

// On every path a NaN cell clamped to (0, 1) becomes 1 and -0.5 becomes 0.
TEST(ClampCells, NaNBecomesTheUpperBoundOnEveryPath)
{
    // For each set of feature flags the machine can run, the override forces that set. The 24
    // cells alternate NaN and -0.5.
    for (unsigned subset : QRX::test::RunnableFlagSubsets()) {
        QRX::test::CCpuFeaturesOverride override;
        QRX::test::ForceFlags(override, subset);
        alignas(32) float cells[24];
        for (int i = 0; i < 24; ++i)
            cells[i] = i % 2 ? kNaN : -0.5f;
        EXPECT_TRUE(ClampCells(24, 1, 24, cells, CELL_IEEE4, 0.0f, 1.0f));
        for (int i = 0; i < 24; ++i)
            ASSERT_EQ(Bits(cells[i]), Bits(i % 2 ? 1.0f : 0.0f)) << i << ", flags " << QRX::test::DescribeFlags(subset);
    }
}

// Rescale takes groups of four on any processor; each cell must still get (offset + v) * (1 / q).
TEST(RescaleCells, EveryCellOfEveryRowGetsTheScalarResult)
{
    // Edge bit patterns fill 3 rows with a stride of 13. Widths 0 to 11 leave every remainder
    // after groups of four, and cells at or past the width must keep their bits.
    const std::vector<uint64_t> edges = QRX::test::EdgeCellBits(CELL_IEEE4);
    // The expected factor takes depths mod 32, so 40 to 3 acts as 8 to 3. For 5 to 32, the divisor
    // is 2^0 - 1 = 0, so the quotient is infinite and the factor is 0.
    for (const auto& [source, target, offset] :
         {std::tuple<uint8_t, uint8_t, int64_t>{16, 8, 0}, {12, 8, 7}, {8, 16, -3}, {40, 3, 1}, {5, 32, 0}}) {
        const float quotient = (static_cast<float>(uint32_t{1} << (source % 32)) - 1.0f) /
                               (static_cast<float>(uint32_t{1} << (target % 32)) - 1.0f);
        const float factor = 1.0f / quotient;
        for (int32_t width = 0; width <= 11; ++width) {
            std::vector<float> cells(3 * 13);
            for (size_t i = 0; i < cells.size(); ++i)
                cells[i] = Single(static_cast<uint32_t>(edges[i % edges.size()]));
            std::vector<float> expected = cells;
            for (size_t i = 0; i < cells.size(); ++i) {
                if (static_cast<int32_t>(i % 13) < width)
                    expected[i] = (static_cast<float>(offset) + cells[i]) * factor;
            }
            EXPECT_TRUE(RescaleCells(width, 3, 13, cells.data(), CELL_IEEE4, offset, source, target));
            // memcmp compares bits, so NaN payloads and signed zeros must match the scalar result
            // exactly.
            ASSERT_EQ(std::memcmp(cells.data(), expected.data(), cells.size() * sizeof(float)), 0)
                << int{source} << " to " << int{target} << " bits, width " << width;
        }
    }
}

// ---- The operations of the buffer ----

// A 5 x 2 buffer of INT16 cells with stride 8 over a caller's array.
struct WrappedCells {
    // Each cell starts at i * 37 - 200 so no two are equal. The rectangle starts at x0 and covers
    // rows 3 to 5, leaving columns 5 to 7 of each row as padding.
    explicit WrappedCells(int32_t x0, CellType type = CELL_INT16)
    {
        for (size_t i = 0; i < std::size(cells); ++i)
            cells[i] = static_cast<int16_t>(i * 37 - 200);
        EXPECT_TRUE(buffer.Attach(x0, 3, x0 + 5, 5, type, cells, 0, 8));
    }

    alignas(32) int16_t cells[16];
    CBuffer2D buffer;
};

TEST(BufferArithmetic, ARectangleAwayFromTheOriginProcessesTheSameCellsAndNoPadding)
{
    const std::function<void(CBuffer2D&)> operations[] = {
        [](CBuffer2D& b) { EXPECT_TRUE(b.AddAndShift(int64_t{3}, 1)); },
        [](CBuffer2D& b) { EXPECT_TRUE(b.AddAndShift(1.5f, 0)); },
        [](CBuffer2D& b) { EXPECT_TRUE(b.Rescale(0, 12, 8)); },
        [](CBuffer2D& b) { EXPECT_TRUE(b.Multiply(int32_t{-3})); },
        [](CBuffer2D& b) { EXPECT_TRUE(b.Multiply(0.5f)); },
        [](CBuffer2D& b) { EXPECT_TRUE(b.Clamp(int64_t{-50}, int64_t{50})); },
        [](CBuffer2D& b) { EXPECT_TRUE(b.Clamp(-0.5f, 20.5f)); },
        [](CBuffer2D& b) { EXPECT_TRUE(b.Threshold(0, 1, 9, CELL_INT16)); },
        [](CBuffer2D& b) { EXPECT_TRUE(b.Fill(int16_t{77})); },
    };
    // Each operation runs on identical cells at x0 0 and at x0 100, and the arrays must match, so
    // cells are addressed relative to the rectangle rather than by absolute coordinate.
    for (const auto& operation : operations) {
        WrappedCells atOrigin(0);
        WrappedCells farRight(100);
        const std::vector<int16_t> before(atOrigin.cells, atOrigin.cells + 16);
        operation(atOrigin.buffer);
        operation(farRight.buffer);
        EXPECT_EQ(std::vector<int16_t>(atOrigin.cells, atOrigin.cells + 16),
                  std::vector<int16_t>(farRight.cells, farRight.cells + 16));
        // Only the padding is checked against the start values, since the cells themselves change.
        for (size_t i = 0; i < 16; ++i) {
            if (i % 8 >= 5) {
                EXPECT_EQ(atOrigin.cells[i], before[i]) << "padding cell " << i;
            }
        }
    }
}

TEST(BufferArithmetic, ABufferWithoutCellsForItsRectangleIsRefused)
{
    CBuffer2D buffer;
    // The failed Alloc keeps the rectangle but no cells, and each operation, fill included,
    // refuses such a buffer rather than treating it as empty.
    ASSERT_FALSE(buffer.Alloc(70000u, 70000u, CELL_UINT8, 0));  // 4.9 GB: refused
    ASSERT_EQ(buffer.GetData(), nullptr);
    ASSERT_GT(buffer.GetWidth(), 0);
    EXPECT_FALSE(buffer.Fill(uint8_t{1}));
    EXPECT_FALSE(buffer.Fill(1.0f));
    EXPECT_FALSE(buffer.AddAndShift(int64_t{0}, 0));
    EXPECT_FALSE(buffer.AddAndShift(1.0f, 1));
    EXPECT_FALSE(buffer.Rescale(0, 8, 8));
    EXPECT_FALSE(buffer.Multiply(int32_t{2}));
    EXPECT_FALSE(buffer.Multiply(2.0f));
    EXPECT_FALSE(buffer.Clamp(int64_t{0}, int64_t{1}));
    EXPECT_FALSE(buffer.Clamp(0.0f, 1.0f));
    EXPECT_FALSE(buffer.Threshold(0, 1, 2, CELL_UINT8));
}

TEST(BufferArithmetic, AnEmptyBufferHasNothingToDoButCannotBeClamped)
{
    // With no width there is nothing to do, so these operations succeed without cells, while Clamp
    // refuses as ClampCells does for null cells.
    CBuffer2D buffer;  // unset rectangle, no cells
    EXPECT_TRUE(buffer.Fill(int32_t{1}));
    EXPECT_TRUE(buffer.AddAndShift(int64_t{1}, 1));
    EXPECT_TRUE(buffer.Multiply(2.0f));
    EXPECT_TRUE(buffer.Threshold(0, 1, 2, CELL_INT16));
    EXPECT_FALSE(buffer.Clamp(int64_t{0}, int64_t{1}));
    EXPECT_FALSE(buffer.Clamp(0.0f, 1.0f));
}

TEST(BufferArithmetic, ThresholdRefusesATypeOfAnotherCellSize)
{
    WrappedCells wrapped(0, CELL_UINT16);
    const std::vector<int16_t> before(wrapped.cells, wrapped.cells + 16);
    // INT32 and UINT8 differ in size from the buffer's UINT16 cells and are refused, while an
    // invalid code is accepted and changes nothing.
    EXPECT_FALSE(wrapped.buffer.Threshold(0, 1, 2, CELL_INT32));
    EXPECT_FALSE(wrapped.buffer.Threshold(0, 1, 2, CELL_UINT8));
    EXPECT_TRUE(wrapped.buffer.Threshold(0, 1, 2, static_cast<CellType>(10)));
    EXPECT_EQ(std::vector<int16_t>(wrapped.cells, wrapped.cells + 16), before);

    // A type of the same size is read as given: signed here, so negative cells fall below 1.
    EXPECT_TRUE(wrapped.buffer.Threshold(5, 1, 9, CELL_INT16));
    // Read as INT16, cells below 1 become 5 and the rest become 9, while padding columns 5 to 7
    // keep their values.
    for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(wrapped.cells[i], i % 8 >= 5 ? before[i] : (before[i] < 1 ? 5 : 9)) << i;
}

TEST(BufferArithmetic, FillConvertsTheValueForTheBuffersCellType)
{
    WrappedCells wrapped(0, CELL_UINT16);
    // An int8 of -1 converts to UINT16 65535, and 300.7 truncates to 300.
    EXPECT_TRUE(wrapped.buffer.Fill(int8_t{-1}));
    EXPECT_EQ(static_cast<uint16_t>(wrapped.cells[9]), 65535);
    EXPECT_TRUE(wrapped.buffer.Fill(300.7f));
    EXPECT_EQ(wrapped.cells[9], 300);
    EXPECT_EQ(wrapped.cells[5], static_cast<int16_t>(5 * 37 - 200)) << "padding";

    double doubles[4] = {1, 2, 3, 4};
    CBuffer2D doubleBuffer;
    EXPECT_TRUE(doubleBuffer.Attach(0, 0, 2, 2, CELL_IEEE8, doubles, 0, 2));
    // Fill refuses a double buffer and leaves its cells unchanged.
    EXPECT_FALSE(doubleBuffer.Fill(uint64_t{1}));
    EXPECT_EQ(doubles[3], 4.0);
}

}  // namespace
