/*
 * Tests the cell kernels that fill, zero, copy, flip, multiply and shift rectangles of typed cells
 * laid out in rows with a stride. Table-driven cases check the value-conversion rules on a small
 * padded block whose padding must stay untouched. Other tests cover overlapping copies, empty
 * rectangles and refused cell codes. The vector-path tests force each runnable subset of processor
 * features through an override and compare each path with the cell-by-cell result. One test checks
 * that the thread's rounding mode is honoured.
 */
#include "buffers/cell_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "tests/support/vector_path_check.h"

namespace {

using namespace QRX::SDK;
using QRX::test::ExpectSamePathsEverywhere;
using QRX::test::MaxCheckedWidth;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// With uint32_t this gives the exact bit pattern that a single-precision cell must hold, which
// lets NaNs and signed zeros be compared exactly.
template <class T>
T Bits(float value)
{
    return std::bit_cast<T>(value);
}

// Builds floats that are written by their bits, such as NaNs with a chosen payload.
float Single(uint32_t bits)
{
    return std::bit_cast<float>(bits);
}

// A small block of cells inside padding: width 3, height 2, stride 5 cells; every byte starts at 0xA5.
struct PaddedBlock {
    static constexpr int32_t kWidth = 3;
    static constexpr int32_t kHeight = 2;
    static constexpr int32_t kStride = 5;

    // The buffer reserves 8 bytes per cell slot whatever the type, plus 8 guard bytes before the
    // first cell and at least 8 after the last, so even 8-byte cells fit. nCell is the size of one
    // cell in bytes.
    explicit PaddedBlock(CellType type) : eType(type), nCell(static_cast<size_t>(QRXCellSize(type)))
    {
        bytes.assign(kStride * kHeight * 8 + 16, 0xA5);
    }

    void* First() { return bytes.data() + 8; }

    // Example with stride 5: index 3 is row 0, column 3, past width 3, so it is padding. Index 7
    // is row 1, column 2, a cell.
    bool IsCell(size_t index) const
    {
        return index / kStride < kHeight && index % kStride < kWidth;
    }

    // The low bytes of the cell at a cell index (row * stride + column).
    uint64_t Cell(size_t index) const
    {
        uint64_t bits = 0;
        // Only nCell bytes are copied into a zeroed 64-bit value, so the expected values in the
        // tables hold just the cell's own width.
        std::memcpy(&bits, bytes.data() + 8 + index * nCell, nCell);
        return bits;
    }

    // Every cell holds `bits` and every other byte is still 0xA5.
    void ExpectCellsAndUntouchedPadding(uint64_t bits) const
    {
        for (size_t index = 0; index < size_t{kStride} * kHeight; ++index) {
            if (IsCell(index)) {
                EXPECT_EQ(Cell(index), bits) << "cell " << index;
            } else {
                for (size_t b = 0; b < nCell; ++b)
                    EXPECT_EQ(bytes[8 + index * nCell + b], 0xA5) << "padding cell " << index;
            }
        }
        // The 8 guard bytes before the first cell are checked as well. Bytes after the last slot
        // are not.
        for (size_t b = 0; b < 8; ++b)
            EXPECT_EQ(bytes[b], 0xA5);
    }

    CellType eType;
    size_t nCell;
    std::vector<unsigned char> bytes;
};

// ---- Fill: the value conversions ----

enum class ValueType { I8, U8, I16, U16, I32, U32, F32, I64, U64 };

// valueType selects the C type of the value handed to the kernel. For the integer types, nInteger
// is cut to that type; F32 uses fValue.
struct FillCase {
    ValueType valueType;
    int64_t nInteger;  // the value for the integer types, as its bits
    float fValue;
    CellType eCell;
    uint64_t nExpected;  // the bits of every cell
    const char* what;
};

// The kernel receives a pointer to a value of the selected type, so the value's own type decides
// how it converts. The stride passed here counts cells, not bytes.
bool Fill(void* pFirst, CellType type, const FillCase& c)
{
    const int32_t w = PaddedBlock::kWidth;
    const int32_t h = PaddedBlock::kHeight;
    const int32_t s = PaddedBlock::kStride;
    // Going through uint64_t and then narrowing keeps the low bits, so -1 becomes 0xFF for U8 and
    // 0xFFFF for U16.
    const auto n = static_cast<uint64_t>(c.nInteger);
    switch (c.valueType) {
    case ValueType::I8: {
        const auto v = static_cast<int8_t>(n);
        return QRXFillCells(w, h, s, pFirst, type, &v);
    }
    case ValueType::U8: {
        const auto v = static_cast<uint8_t>(n);
        return QRXFillCells(w, h, s, pFirst, type, &v);
    }
    case ValueType::I16: {
        const auto v = static_cast<int16_t>(n);
        return QRXFillCells(w, h, s, pFirst, type, &v);
    }
    case ValueType::U16: {
        const auto v = static_cast<uint16_t>(n);
        return QRXFillCells(w, h, s, pFirst, type, &v);
    }
    case ValueType::I32: {
        const auto v = static_cast<int32_t>(n);
        return QRXFillCells(w, h, s, pFirst, type, &v);
    }
    case ValueType::U32: {
        const auto v = static_cast<uint32_t>(n);
        return QRXFillCells(w, h, s, pFirst, type, &v);
    }
    case ValueType::F32:
        return QRXFillCells(w, h, s, pFirst, type, &c.fValue);
    case ValueType::I64: {
        const auto v = static_cast<int64_t>(n);
        return QRXFillCells(w, h, s, pFirst, type, &v);
    }
    case ValueType::U64:
        // U64 passes all 64 bits of nInteger unchanged.
        return QRXFillCells(w, h, s, pFirst, type, &n);
    }
    // Reached only for a ValueType outside the listed values.
    return false;
}

TEST(FillCells, ConvertsTheValueOnceByTheRulesOfItsTypeAndTheCellType)
{
    constexpr uint64_t kTwo63 = uint64_t{1} << 63;
    // Two traces. First, -3e9 into an unsigned 32-bit cell keeps -3000000000 + 4294967296 =
    // 1294967296. Second, 2^63 + 2^39 + 1 rounded first to double loses the +1, which leaves a
    // value exactly halfway between the floats 2^63 and 2^63 + 2^40; ties-to-even then picks 2^63,
    // while one direct rounding would give 2^63 + 2^40.
    const FillCase cases[] = {
        {ValueType::I8, -1, 0, CELL_UINT16, 65535, "signed 8-bit -1 sign-extends"},
        {ValueType::U8, 255, 0, CELL_UINT16, 255, "unsigned 8-bit 255 zero-extends"},
        {ValueType::U8, 255, 0, CELL_INT8, 0xFF, "255 into a signed 8-bit cell is -1"},
        {ValueType::I16, -7, 0, CELL_INT8, 0xF9, "low bits of a wider value"},
        {ValueType::I16, -2, 0, CELL_UINT64, ~uint64_t{1}, "sign extension to 64 bits"},
        {ValueType::I64, (int64_t{1} << 32) + 5, 0, CELL_UINT32, 5, "2^32 + 5 keeps its low 32 bits"},
        {ValueType::U64, -1, 0, CELL_INT16, 0xFFFF, "unsigned 64-bit maximum into 16 bits"},
        {ValueType::I8, -1, 0, CELL_IEEE4, Bits<uint32_t>(-1.0f), "small integers are exact"},
        {ValueType::I32, (1 << 24) + 1, 0, CELL_IEEE4, Bits<uint32_t>(16777216.0f), "2^24 + 1 rounds to even"},
        {ValueType::U32, 0xFFFFFFFF, 0, CELL_IEEE4, Bits<uint32_t>(4294967296.0f), "unsigned 32-bit reads unsigned"},
        {ValueType::I64, INT64_MIN, 0, CELL_IEEE4, Bits<uint32_t>(-9223372036854775808.0f), "-2^63"},
        {ValueType::U64, -1, 0, CELL_IEEE4, Bits<uint32_t>(18446744073709551616.0f), "2^64 - 1 gives 2^64"},
        {ValueType::U64, static_cast<int64_t>(kTwo63 + (uint64_t{1} << 39) + 1), 0, CELL_IEEE4,
         Bits<uint32_t>(9223372036854775808.0f), "2^63 + 2^39 + 1 by two roundings gives 2^63"},
        {ValueType::F32, 0, 300.7f, CELL_UINT8, 44, "300.7 truncates to 300, low 8 bits 44"},
        {ValueType::F32, 0, -1.5f, CELL_UINT8, 255, "-1.5 truncates to -1"},
        {ValueType::F32, 0, kNaN, CELL_INT16, 0, "NaN gives the indefinite value, 0 in 16 bits"},
        {ValueType::F32, 0, kInfinity, CELL_INT8, 0, "an infinity gives 0 in 8 bits"},
        {ValueType::F32, 0, -0.9f, CELL_INT32, 0, "truncation toward zero"},
        {ValueType::F32, 0, 3e9f, CELL_UINT32, 3000000000u, "3e9 fits an unsigned 32-bit cell"},
        {ValueType::F32, 0, 3e9f, CELL_INT32, 0x80000000u, "3e9 is beyond the signed 32-bit range"},
        {ValueType::F32, 0, -3e9f, CELL_UINT32, 1294967296u, "negative values keep their low 32 bits"},
        {ValueType::F32, 0, 1e20f, CELL_UINT32, 0, "beyond 64 bits gives 0 in 32 bits"},
        {ValueType::F32, 0, 9223372036854775808.0f, CELL_INT64, kTwo63, "2^63 is out of the signed range"},
        {ValueType::F32, 0, -1.0f, CELL_UINT64, ~uint64_t{0}, "-1.0 keeps its two's complement bits"},
        {ValueType::F32, 0, 1e19f, CELL_UINT64, 9999999980506447872u, "2^63 up to 2^64 goes through 2^63"},
        {ValueType::F32, 0, 1e20f, CELL_UINT64, kTwo63, "2^64 and beyond give 2^63"},
        {ValueType::F32, 0, kNaN, CELL_UINT64, kTwo63, "NaN gives 2^63"},
        {ValueType::F32, 0, Single(0x7FC12345), CELL_IEEE4, 0x7FC12345, "a float is stored bit for bit"},
        {ValueType::F32, 0, -0.0f, CELL_IEEE4, 0x80000000, "-0.0 stays negative"},
    };
    for (const FillCase& c : cases) {
        PaddedBlock block(c.eCell);
        EXPECT_TRUE(Fill(block.First(), c.eCell, c)) << c.what;
        block.ExpectCellsAndUntouchedPadding(c.nExpected);
        // FAIL returns from the test, so the cases after the first failing one are not run, and
        // the message names the failing case.
        if (HasFailure())
            FAIL() << c.what;
    }
}

TEST(FillCells, RefusesDoublePrecisionAndInvalidCodesWritingNothing)
{
    // CELL_IEEE8 and two codes outside the valid range are each refused for integer, float and
    // 64-bit values alike.
    for (CellType type : {CELL_IEEE8, static_cast<CellType>(10), static_cast<CellType>(-1)}) {
        const FillCase values[] = {{ValueType::I32, 1, 0, type, 0, ""},
                                   {ValueType::F32, 0, 1.0f, type, 0, ""},
                                   {ValueType::U64, 1, 0, type, 0, ""}};
        for (const FillCase& c : values) {
            // The block is sized for 8-byte cells because the invalid codes have no cell size to
            // go by.
            PaddedBlock block(CELL_IEEE8);
            EXPECT_FALSE(Fill(block.First(), type, c));
            // The whole buffer, guard bytes included, must still hold 0xA5.
            EXPECT_EQ(block.bytes, std::vector<unsigned char>(block.bytes.size(), 0xA5));
        }
    }
    const int32_t value = 1;
    // The cell type is checked even for an empty rectangle: 0 x 0 with doubles fails, while the
    // empty fills of a valid type below succeed.
    EXPECT_FALSE(QRXFillCells(0, 0, 0, nullptr, CELL_IEEE8, &value));
    int32_t cell = 9;
    // A null value pointer is refused, and the cell keeps its 9.
    EXPECT_FALSE(QRXFillCells(1, 1, 1, &cell, CELL_INT32, static_cast<const int32_t*>(nullptr)));
    EXPECT_EQ(cell, 9);
}

TEST(FillCells, AnEmptyRectangleIsFilledWithoutTouchingAnything)
{
    const int16_t value = 5;
    // A zero width or height returns true without using the pointer, so null is accepted here.
    EXPECT_TRUE(QRXFillCells(0, 3, 8, nullptr, CELL_INT16, &value));
    EXPECT_TRUE(QRXFillCells(3, 0, 8, nullptr, CELL_INT16, &value));
}

TEST(FillCells, ThirtySevenInt8CellsHoldMinusSevenOnEveryPathAndAlignment)
{
    // Three rows at stride 48 plus 64 spare bytes hold the farthest write: offset 31 + 2 x 48 + 36
    // = 163. The 32-byte alignment lets offsets 0 to 31 cover each misalignment of a 32-byte
    // vector.
    alignas(32) int8_t cells[3 * 48 + 64];
    const int8_t value = -7;
    // Each runnable subset of the feature flags is forced in turn, and 37 cells per row means no
    // multiple of 16 or 32 fits a row exactly, so each path must handle a partial tail at every
    // start offset.
    for (unsigned subset : QRX::test::RunnableFlagSubsets()) {
        for (size_t offset = 0; offset < 32; ++offset) {
            QRX::test::CCpuFeaturesOverride override;
            QRX::test::ForceFlags(override, subset);
            std::memset(cells, 0, sizeof cells);
            ASSERT_TRUE(QRXFillCells(37, 3, 48, cells + offset, CELL_INT8, &value));
            for (size_t i = 0; i < sizeof cells; ++i) {
                // A byte is inside the rectangle when it lies at or after the offset, in one of
                // the 3 rows, and in the first 37 columns of its 48-byte row.
                const bool inside = i >= offset && (i - offset) / 48 < 3 && (i - offset) % 48 < 37;
                ASSERT_EQ(cells[i], inside ? -7 : 0)
                    << "byte " << i << ", offset " << offset << ", flags " << QRX::test::DescribeFlags(subset);
            }
        }
    }
}

// Every fill with a vector path, each value type, at every level.
TEST(FillCells, VectorPathsWriteWhatTheCellByCellPathWrites)
{
    // The values cover signed zero, truncation, a quiet and a signalling NaN, infinity, the
    // smallest subnormal and a value past the exact-integer range of single precision.
    const float singles[] = {0.0f, -0.0f, 300.7f, -1.5f, kNaN, Single(0x7F800001), kInfinity, 1e-45f, 16777217.0f};
    const int64_t integers[] = {0, -7, 0x12345678, INT64_MIN + 0x8001, -1};
    for (CellType type : {CELL_INT8, CELL_INT16, CELL_INT32, CELL_IEEE4}) {
        for (float value : singles) {
            ExpectSamePathsEverywhere(
                type, MaxCheckedWidth(type), false,
                [&](void* d, int32_t ds, const void*, int32_t, int32_t w, int32_t h) {
                    EXPECT_TRUE(QRXFillCells(w, h, ds, d, type, &value));
                },
                "fill with a float");
        }
        for (int64_t value : integers) {
            // The same integer goes in once as int16_t and once as uint64_t, so both conversions
            // are compared across paths.
            const auto narrow = static_cast<int16_t>(value);
            const auto wide = static_cast<uint64_t>(value);
            ExpectSamePathsEverywhere(
                type, MaxCheckedWidth(type), false,
                [&](void* d, int32_t ds, const void*, int32_t, int32_t w, int32_t h) {
                    EXPECT_TRUE(QRXFillCells(w, h, ds, d, type, &narrow));
                    EXPECT_TRUE(QRXFillCells(w, h, ds, d, type, &wide));
                },
                "fill with integers");
        }
    }
}

// Integers go into single precision, and floats are multiplied, under the thread's rounding mode.
TEST(CellKernels, FollowTheThreadsRoundingMode)
{
    // The saved mode is restored before the checks, so later tests run in the mode they started
    // with.
    const int saved = std::fegetround();
    std::fesetround(FE_UPWARD);
    float cell = 0.0f;
    // 2^24 + 1 lies halfway between the floats 16777216 and 16777218. Rounding upward gives
    // 16777218, whereas the default mode gives 16777216, as in the fill table.
    const int32_t value = (1 << 24) + 1;
    EXPECT_TRUE(QRXFillCells(1, 1, 1, &cell, CELL_IEEE4, &value));
    const float upward = cell;
    cell = 1.0f;
    std::fesetround(FE_DOWNWARD);
    // The factor 2^24 + 3 lies between 16777218 and 16777220. Rounding downward gives 16777218,
    // and multiplying by 1.0 keeps it, whereas the default mode would give 16777220.
    EXPECT_TRUE(QRXMultiplyCellRect(1, 1, &cell, 1, &cell, 1, CELL_IEEE4, (1 << 24) + 3));
    const float downward = cell;
    std::fesetround(saved);
    EXPECT_EQ(upward, 16777218.0f);
    EXPECT_EQ(downward, 16777218.0f);
}

// ---- Zero and columns ----

TEST(ZeroCellRect, ZeroesOnlyTheRectangleOfEveryCellTypeAndNothingForInvalidCodes)
{
    // Codes 0 to 9 are cell types and are zeroed. Codes 10 to 12 are invalid; the call still
    // returns true but writes nothing.
    for (int32_t code = 0; code <= 12; ++code) {
        const auto type = static_cast<CellType>(code);
        for (int32_t width : {1, 2, 3}) {
            // The invalid codes get a block sized for 1-byte cells, since they have no size of
            // their own.
            PaddedBlock block(code <= 9 ? type : CELL_UINT8);
            // Unlike the fill, this kernel takes its stride in bytes.
            const int32_t strideBytes = PaddedBlock::kStride * static_cast<int32_t>(block.nCell);
            EXPECT_TRUE(QRXZeroCellRect(width, PaddedBlock::kHeight, block.First(), strideBytes, type));
            for (size_t index = 0; index < size_t{PaddedBlock::kStride} * PaddedBlock::kHeight; ++index) {
                const bool zeroed = code <= 9 && static_cast<int32_t>(index % PaddedBlock::kStride) < width;
                // Index 4, the last slot of row 0, is always padding because widths stop at 3, so
                // it holds the untouched pattern at this cell size.
                EXPECT_EQ(block.Cell(index), zeroed ? 0 : block.Cell(PaddedBlock::kStride - 1))
                    << "code " << code << ", width " << width << ", cell " << index;
            }
        }
    }
}

TEST(ZeroCellRect, AnEmptyRectangleIsAccepted)
{
    // An empty rectangle returns true without touching the null pointer.
    EXPECT_TRUE(QRXZeroCellRect(0, 5, nullptr, 16, CELL_INT32));
    EXPECT_TRUE(QRXZeroCellRect(5, 0, nullptr, 16, CELL_INT32));
}

TEST(CellColumns, StepByTheStrideInWholeCells)
{
    // A stride of 10 bytes is 2 whole 4-byte cells: the rule divides before it multiplies.
    uint32_t cells[12];
    std::fill(std::begin(cells), std::end(cells), 7u);
    // Four cells from cells[1] at 2-cell steps are zeroed: indices 1, 3, 5 and 7.
    QRXZeroCellColumn(4, cells + 1, 10);
    EXPECT_EQ(std::vector<uint32_t>(cells, cells + 12), (std::vector<uint32_t>{7, 0, 7, 0, 7, 0, 7, 0, 7, 7, 7, 7}));

    std::fill(std::begin(cells), std::end(cells), 7u);
    // With a count of 1 the stride is never applied, however large. A count of 0 writes nothing.
    QRXZeroCellColumn(1, cells, 1000);
    QRXZeroCellColumn(0, cells + 1, 4);
    EXPECT_EQ(cells[0], 0u);
    EXPECT_EQ(cells[1], 7u);

    const int16_t source[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    int16_t destination[9] = {};
    // Trace: the destination steps 6 bytes (3 cells) and the source 4 bytes (2 cells) from
    // source[1], so 2, 4 and 6 land at destination indices 0, 3 and 6.
    QRXCopyCellColumn(3, destination, 6, source + 1, 4);  // destination every 3rd cell, source every 2nd
    EXPECT_EQ(std::vector<int16_t>(destination, destination + 9), (std::vector<int16_t>{2, 0, 0, 4, 0, 0, 6, 0, 0}));

    const float single[] = {Single(0x7F800001)};
    float copy[1] = {};
    // A single cell with stride 0 is copied by its bits, not through float arithmetic.
    QRXCopyCellColumn(1, copy, 0, single, 0);
    EXPECT_EQ(Bits<uint32_t>(copy[0]), 0x7F800001u) << "a signalling NaN arrives unchanged";
}

// ---- Block copies ----

TEST(CopyCellRect, CopiesRowsLastFirstWhenTheDestinationLiesInTheSourceBlock)
{
    // A 3 x 2 block copied one row down within the same array.
    uint16_t cells[3][3] = {{1, 2, 3}, {4, 5, 6}, {0, 0, 0}};
    // The destination begins one row into the source. Copying row 0 first would overwrite row 1
    // before it is read and leave {1,2,3} in both lower rows, so rows must go last first.
    EXPECT_TRUE(QRXCopyCellRect(3, 2, cells[1], 6, cells[0], 6, CELL_UINT16));
    EXPECT_EQ(std::vector<uint16_t>(&cells[0][0], &cells[0][0] + 9),
              (std::vector<uint16_t>{1, 2, 3, 1, 2, 3, 4, 5, 6}));

    // Within one row, shifted by one cell: the row is copied as if through a temporary.
    uint8_t row[6] = {1, 2, 3, 4, 5, 0};
    // A forward cell-by-cell copy would smear the first cell and give 1, 1, 1, 1, 1, 1.
    EXPECT_TRUE(QRXCopyCellRect(5, 1, row + 1, 6, row, 6, CELL_UINT8));
    EXPECT_EQ(std::vector<uint8_t>(row, row + 6), (std::vector<uint8_t>{1, 1, 2, 3, 4, 5}));
}

TEST(CopyCellRect, CopiesRowsFirstWhenTheDestinationLiesBefore)
{
    int32_t cells[4][2] = {{0, 0}, {1, 2}, {3, 4}, {5, 6}};
    // Here copying last row first would give 5, 6 in every row, so rows must go first to last.
    EXPECT_TRUE(QRXCopyCellRect(2, 3, cells[0], 8, cells[1], 8, CELL_INT32));
    EXPECT_EQ(std::vector<int32_t>(&cells[0][0], &cells[0][0] + 8), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 5, 6}));
}

TEST(CopyCellRect, CopiesSingleColumnsOfEveryTypeIncludingDoubles)
{
    const double source[3][2] = {{1.5, -1}, {2.5, -1}, {std::bit_cast<double>(0x7FF0000000000001), -1}};
    double destination[3][3] = {};
    // The destination steps 3 doubles per row and the source 2, and only one column moves. The
    // signalling NaN is copied bit for bit, and the neighbouring columns stay 0.
    EXPECT_TRUE(QRXCopyCellRect(1, 3, &destination[0][1], 24, &source[0][0], 16, CELL_IEEE8));
    EXPECT_EQ(destination[0][1], 1.5);
    EXPECT_EQ(destination[1][1], 2.5);
    EXPECT_EQ(std::bit_cast<uint64_t>(destination[2][1]), 0x7FF0000000000001u);
    EXPECT_EQ(destination[0][0], 0.0);
    EXPECT_EQ(destination[0][2], 0.0);
}

TEST(CopyCellRect, EmptyBlocksAndInvalidCodesCopyNothing)
{
    uint8_t source[4] = {1, 2, 3, 4};
    uint8_t destination[4] = {};
    EXPECT_TRUE(QRXCopyCellRect(0, 2, destination, 2, source, 2, CELL_UINT8));
    EXPECT_TRUE(QRXCopyCellRect(2, 0, destination, 2, source, 2, CELL_UINT8));
    // An invalid cell code reports success yet copies nothing, for both the plain and the flipped
    // copy.
    EXPECT_TRUE(QRXCopyCellRect(2, 2, destination, 2, source, 2, static_cast<CellType>(10)));
    EXPECT_TRUE(QRXCopyCellRectFlipped(2, 2, destination, 2, source, 2, static_cast<CellType>(10), false));
    EXPECT_EQ(std::vector<uint8_t>(destination, destination + 4), std::vector<uint8_t>(4, 0));
}

TEST(CopyCellRectFlipped, TurnsTheBlockUpsideDownOrMirrorsIt)
{
    const int16_t source[2][4] = {{1, 2, 3, 0}, {4, 5, 6, 0}};
    int16_t rows[2][3] = {};
    // true reverses the row order. The source's 4th column lies outside the 3-cell width and is
    // never copied.
    EXPECT_TRUE(QRXCopyCellRectFlipped(3, 2, rows, 6, source, 8, CELL_INT16, true));
    EXPECT_EQ(std::vector<int16_t>(&rows[0][0], &rows[0][0] + 6), (std::vector<int16_t>{4, 5, 6, 1, 2, 3}));

    int16_t columns[2][3] = {};
    // false instead mirrors each row, reversing the cells within it.
    EXPECT_TRUE(QRXCopyCellRectFlipped(3, 2, columns, 6, source, 8, CELL_INT16, false));
    EXPECT_EQ(std::vector<int16_t>(&columns[0][0], &columns[0][0] + 6), (std::vector<int16_t>{3, 2, 1, 6, 5, 4}));
}

// ---- Multiply and shift: the cell rules ----

struct CellCase {
    CellType eType;
    uint64_t nSource;  // bits
    int64_t nArgument;
    uint64_t nExpected;  // bits
    const char* what;
};

// Runs a multiply or a shift on a 1 x 2 rectangle with a stride of 2 cells. It requires both rows
// to agree and returns the low cell-size bits of the first result.
uint64_t RunOnOneCell(bool bMultiply, const CellCase& c)
{
    // Two rows of one cell, stride 2 cells, so the second row's result shows the first was not special.
    alignas(16) uint64_t source[4] = {c.nSource, 0, c.nSource, 0};
    alignas(16) uint64_t destination[4] = {0x5A5A5A5A5A5A5A5A, 0x5A5A5A5A5A5A5A5A, 0x5A5A5A5A5A5A5A5A,
                                           0x5A5A5A5A5A5A5A5A};
    const size_t cell = static_cast<size_t>(QRXCellSize(c.eType));
    // Row 1 starts 2 cells in, which for cells narrower than 8 bytes falls inside source[0], so
    // the value is written there explicitly.
    std::memcpy(reinterpret_cast<char*>(source) + 2 * cell, &c.nSource, cell);
    const bool bResult = bMultiply
        ? QRXMultiplyCellRect(1, 2, destination, 2, source, 2, c.eType, c.nArgument)
        : QRXShiftCellRect(1, 2, destination, 2, source, 2, c.eType, static_cast<int32_t>(c.nArgument));
    EXPECT_TRUE(bResult);
    uint64_t first = 0;
    uint64_t second = 0;
    std::memcpy(&first, destination, cell);
    std::memcpy(&second, reinterpret_cast<char*>(destination) + 2 * cell, cell);
    // Because the destination starts filled with a 0x5A pattern, each row's bytes come either from
    // the kernel or from that pattern.
    EXPECT_EQ(first, second) << c.what;
    return first;
}

uint64_t Low(int64_t value, CellType type)
{
    // 64-bit cells are handled apart because shifting 1 left by 64 is undefined.
    const int bits = 8 * QRXCellSize(type);
    return bits == 64 ? static_cast<uint64_t>(value) : static_cast<uint64_t>(value) & ((uint64_t{1} << bits) - 1);
}

TEST(MultiplyCellRect, KeepsTheLowBitsOfTheProductAndMultipliesFloatsInSinglePrecision)
{
    // Trace for the unsigned 32-bit wrap: 0x80000001 x 2 = 0x100000002, whose low 32 bits are 2.
    const CellCase cases[] = {
        {CELL_UINT8, 200, 2, 144, "200 x 2 wraps"},
        {CELL_INT16, 256, 256, 0, "256 x 256 wraps to 0"},
        {CELL_INT8, Low(-3, CELL_INT8), 50, 106, "-3 x 50 = -150 wraps to 106"},
        {CELL_INT32, 7, (int64_t{1} << 32) + 3, 21, "only the low 32 bits of the factor count"},
        {CELL_UINT16, 3, 0x10002, 6, "only the low 16 bits of the factor count"},
        {CELL_INT64, Low(-5, CELL_INT64), INT64_MIN, Low(INT64_MIN, CELL_INT64), "64-bit wrap"},
        {CELL_UINT64, 3, -1, Low(-3, CELL_UINT64), "the same bits for unsigned cells"},
        {CELL_UINT32, 0x80000001, 2, 2, "unsigned 32-bit wrap"},
        {CELL_IEEE4, Bits<uint32_t>(1.5f), 3, Bits<uint32_t>(4.5f), "1.5 x 3"},
        {CELL_IEEE4, Bits<uint32_t>(1.0f), (1 << 24) + 1, Bits<uint32_t>(16777216.0f),
         "the factor is rounded to single"},
        {CELL_IEEE4, 0x7FC12345, 0, 0x7FC12345, "NaN times 0 keeps its NaN"},
        {CELL_IEEE4, 0x7F800001, 1, 0x7FC00001, "a signalling NaN comes out quiet"},
    };
    for (const CellCase& c : cases)
        EXPECT_EQ(RunOnOneCell(true, c), c.nExpected) << c.what;
}

TEST(ShiftCellRect, ShiftsRightLogicallyOrArithmeticallyLeftForNegativeCountsAndScalesFloats)
{
    // Traces: 0x81 shifted left by 1 is 0x102, which keeps 2 in 8 bits. 1.0 shifted right by 127
    // is 2^-127, half the smallest normal 2^-126, so only the top fraction bit, 0x00400000, is
    // set.
    const CellCase cases[] = {
        {CELL_INT16, Low(-8, CELL_INT16), 1, Low(-4, CELL_INT16), "-8 >> 1"},
        {CELL_INT16, Low(-7, CELL_INT16), 1, Low(-4, CELL_INT16), "rounds toward minus infinity"},
        {CELL_UINT16, 65528, 1, 32764, "logical shift of unsigned cells"},
        {CELL_UINT8, 3, -2, 12, "a negative count shifts left"},
        {CELL_UINT8, 0x81, -1, 2, "bits above the width are lost"},
        {CELL_INT32, Low(-100, CELL_INT32), 0, Low(-100, CELL_INT32), "shift 0 copies"},
        {CELL_UINT64, ~uint64_t{0}, 63, 1, "the widest count"},
        {CELL_IEEE4, Bits<uint32_t>(8.0f), 3, Bits<uint32_t>(1.0f), "8.0 >> 3"},
        {CELL_IEEE4, Bits<uint32_t>(1.0f), -3, Bits<uint32_t>(8.0f), "1.0 << 3"},
        {CELL_IEEE4, Bits<uint32_t>(3.0f), 0, Bits<uint32_t>(3.0f), "shift 0 multiplies by 1"},
        // Counts of the width or more: 0, or only sign bits for a right shift of signed cells.
        {CELL_INT16, Low(-8, CELL_INT16), 16, Low(-1, CELL_INT16), "16-bit cells shifted right by 16"},
        {CELL_INT16, 8, 100, 0, "a positive cell shifted right by 100"},
        {CELL_UINT16, 65535, 16, 0, "unsigned cells shifted right by 16"},
        {CELL_INT16, 1, -16, 0, "shifted left by 16"},
        {CELL_INT8, Low(-128, CELL_INT8), 9, Low(-1, CELL_INT8), "8-bit cells by 9"},
        {CELL_INT32, Low(INT32_MIN, CELL_INT32), 40, Low(-1, CELL_INT32), "32-bit cells by 40"},
        {CELL_UINT32, 0xFFFFFFFF, 32, 0, "unsigned 32-bit cells by 32"},
        {CELL_INT64, Low(INT64_MIN, CELL_INT64), 64, ~uint64_t{0}, "64-bit cells by 64"},
        {CELL_INT64, 1, -64, 0, "64-bit cells shifted left by 64"},
        {CELL_INT32, 5, INT32_MIN, 0, "the most negative count"},
        // Floats: exact powers of two; from 2^128 on the power is infinite.
        {CELL_IEEE4, Bits<uint32_t>(1.0f), 127, 0x00400000, "1 / 2^127 is a subnormal"},
        {CELL_IEEE4, Bits<uint32_t>(1.0f), 128, 0, "1 / infinity"},
        {CELL_IEEE4, Bits<uint32_t>(1.0f), -128, Bits<uint32_t>(kInfinity), "2^128 is infinite"},
    };
    // Each case runs through RunOnOneCell, which also checks that the second row matches the
    // first.
    for (const CellCase& c : cases)
        EXPECT_EQ(RunOnOneCell(false, c), c.nExpected) << c.what;
}

TEST(MultiplyAndShiftCellRect, LeaveDoublesAndInvalidCodesAlone)
{
    // CELL_IEEE8 and code 11 both return true while leaving the destination at 7.
    for (CellType type : {CELL_IEEE8, static_cast<CellType>(11)}) {
        const double source[2] = {1.5, 2.5};
        double destination[2] = {7, 7};
        EXPECT_TRUE(QRXMultiplyCellRect(2, 1, destination, 2, source, 2, type, 3));
        EXPECT_TRUE(QRXShiftCellRect(2, 1, destination, 2, source, 2, type, 1));
        EXPECT_EQ(destination[0], 7);
        EXPECT_EQ(destination[1], 7);
    }
}

TEST(MultiplyAndShiftCellRect, WorkInPlaceAndOnEmptyBlocks)
{
    alignas(32) int16_t cells[2][20];
    // The cells hold -20 to 19 in order, so negative values pass through the arithmetic shift.
    for (int i = 0; i < 40; ++i)
        cells[i / 20][i % 20] = static_cast<int16_t>(i - 20);
    EXPECT_TRUE(QRXMultiplyCellRect(18, 2, cells, 20, cells, 20, CELL_INT16, 3));
    EXPECT_TRUE(QRXShiftCellRect(18, 2, cells, 20, cells, 20, CELL_INT16, 1));
    for (int i = 0; i < 40; ++i) {
        const int original = i - 20;
        // In place, each of the first 18 columns becomes (x x 3) >> 1 with an arithmetic shift, so
        // -20 gives -30; the last 2 columns keep their values.
        EXPECT_EQ(cells[i / 20][i % 20], i % 20 < 18 ? (original * 3) >> 1 : original) << i;
    }
    // Empty rectangles return true without touching the null pointers.
    EXPECT_TRUE(QRXMultiplyCellRect(0, 5, nullptr, 4, nullptr, 4, CELL_INT16, 3));
    EXPECT_TRUE(QRXShiftCellRect(5, 0, nullptr, 4, nullptr, 4, CELL_INT16, 3));
}

// A destination one cell after its source in the same row sees the cells it has just written, as the
// cell-by-cell order has it, on every path.
TEST(MultiplyAndShiftCellRect, ADestinationJustAfterItsSourceCascadesOnEveryPath)
{
    for (unsigned subset : QRX::test::RunnableFlagSubsets()) {
        QRX::test::CCpuFeaturesOverride override;
        QRX::test::ForceFlags(override, subset);
        // The seed 1 sits just before the destination. Every result becomes the next source cell,
        // so a path that loaded several source cells before storing would read the zeros.
        alignas(32) int16_t cells[64] = {};
        cells[15] = 1;
        // The stride does not matter for a single row.
        EXPECT_TRUE(QRXMultiplyCellRect(40, 1, cells + 16, 64, cells + 15, 64, CELL_INT16, 3));
        int16_t expected = 1;
        for (int i = 16; i < 56; ++i) {
            // The cast wraps the expected value the way a 16-bit cell wraps, so powers of 3 past
            // 32767 still compare.
            expected = static_cast<int16_t>(expected * 3);
            ASSERT_EQ(cells[i], expected) << i << ", flags " << QRX::test::DescribeFlags(subset);
        }
    }
}

// ---- Multiply and shift: every vector path against the cell-by-cell path ----

TEST(MultiplyCellRect, VectorPathsWriteWhatTheCellByCellPathWrites)
{
    // The factors include values whose low 32 bits differ from the whole, INT32_MIN, and 2^24 + 1,
    // which single precision cannot hold exactly.
    const int64_t factors[] = {0, 1, -1, 3, -7, 256, 65537, INT32_MIN, (int64_t{1} << 40) + 3, (1 << 24) + 1};
    for (CellType type : {CELL_INT16, CELL_INT32, CELL_IEEE4}) {
        for (int64_t factor : factors) {
            ExpectSamePathsEverywhere(
                type, MaxCheckedWidth(type), true,
                [&](void* d, int32_t ds, const void* s, int32_t ss, int32_t w, int32_t h) {
                    EXPECT_TRUE(QRXMultiplyCellRect(w, h, d, ds, s, ss, type, factor));
                },
                "multiply by " + std::to_string(factor));
        }
    }
}

TEST(ShiftCellRect, VectorPathsWriteWhatTheCellByCellPathWrites)
{
    // The counts reach and pass each cell width in both directions and include the extreme 32-bit
    // values.
    const int32_t shifts[] = {0, 1, 3, 15, 16, 17, 31, 32, 64, 200, -1, -3, -15, -16, -31, -33, INT32_MIN, INT32_MAX};
    for (CellType type : {CELL_INT16, CELL_INT32, CELL_IEEE4}) {
        for (int32_t shift : shifts) {
            ExpectSamePathsEverywhere(
                type, MaxCheckedWidth(type), true,
                [&](void* d, int32_t ds, const void* s, int32_t ss, int32_t w, int32_t h) {
                    EXPECT_TRUE(QRXShiftCellRect(w, h, d, ds, s, ss, type, shift));
                },
                "shift by " + std::to_string(shift));
        }
    }
}

}  // namespace
