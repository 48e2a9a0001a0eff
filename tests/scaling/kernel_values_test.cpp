// Worked values of the general and same-type range-scaling kernels, one row per case. Cells outside
// the source range store what the general kernel stores (no wrap-around), the top of a full 64-bit
// range saturates, and a positive dstMin maps the source minimum onto dstMin.

#include <cctype>
#include <cfloat>
#include <cstdint>
#include <limits>
#include <vector>

#include "tests/scaling/scaling_test_support.h"

namespace QRX::test {
namespace {

using namespace SDK;

// Short aliases of the CellType codes keep each table row to one or two lines; they serve both as
// range type codes in R and as buffer cell types.
constexpr CellType U8 = CELL_UINT8, U16 = CELL_UINT16, U32 = CELL_UINT32, U64 = CELL_UINT64, I8 = CELL_INT8,
                   I16 = CELL_INT16, I32 = CELL_INT32, I64 = CELL_INT64, F32 = CELL_IEEE4, F64 = CELL_IEEE8;

// Integer limits used as range bounds and as expected cells; the int32 limits are widened to
// int64_t here like the int64 ones.
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr uint64_t kUInt64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr double kTwo24 = 16777216.0;

// Selects the routes a row runs through in StoreTheWorkedValues. General rows go through
// ScaleByCodes and the transform entry, with step 2 when both cell types match. SameType rows go
// through SameTypeByCodes with step 1, and through the transform entry only when
// EntryTakesTheSameTypeKernel accepts the source cell type.
enum class Kernel { General, SameType };

// One table row: the ranges handed to the kernel, the cell types of the two test buffers, and
// parallel lists of input cells and the values the destination must hold. Range type codes and
// buffer cell types are independent, so a row can scale an I8 range held in U8 cells.
struct SKernelCase {
    // Row label; it also becomes the gtest parameter name once non-alphanumerics turn into
    // underscores, so labels must stay distinct after that change.
    const char* name;
    Kernel kernel;
    // Range the input cells are measured against; rows also give it equal bounds or min above max.
    Range source;
    // Range the results are mapped onto; its type code may be wider than destinationCell, and such
    // rows expect the stored low bits, e.g. 1000 in U8 cells stores 232.
    Range destination;
    // Cell type of the source buffer; each entry of cells is stored through Value::OfCode with
    // this type, so in the U32 rows 2147483648u and above are large unsigned cells that clamp to
    // 255.
    CellType sourceCell;
    // Cell type of the destination buffer; expected entries are built with this type before
    // comparison.
    CellType destinationCell;
    // Input values, one per cell; must have as many entries as expected, which the test asserts
    // before running any route.
    std::vector<Num> cells;
    std::vector<Num> expected;
};

// Shorthand for RangeOf so rows stay short; code is the range's own type, not the buffer cell type
// of the row.
Range R(CellType code, Num min, Num max)
{
    return RangeOf(code, min, max);
}

// Returns the table anew on each call; the instantiation at the end calls it once for its
// parameter list. Some rows pin edge cases: with "equal source bounds" cells at or below the bound
// take dstMin and cells above take dstMax (100 → 0, 101 → 255); "inverted source range" mirrors
// the mapping (0 → 255, 100 → 155, 255 → 0); "inverted destination range" stores 100 for every
// cell.
std::vector<SKernelCase> Cases()
{
    // G and S tag each row's kernel. Into U8 cells NaN and −Inf store 0 and +Inf stores 255. In
    // "double same type: float range rounds cells" the row expects 0 for 16777217, as 2^24 + 1
    // rounds to 2^24, the srcMin, in single precision; in "double range same type: float range
    // rounds" the results 16777218 and 16777220 are even because single-precision values above
    // 2^24 are 2 apart.
    const Kernel G = Kernel::General, S = Kernel::SameType;
    // Worked rows: in "8 to 16 bits" 65535 / 255 = 257, so cell 1 stores 257; in "range beyond the
    // cell keeps low bits" cell 255 reaches 1000 and a U8 cell keeps 1000 − 3 × 256 = 232; in
    // "same type: int32 range" 2000000000 mod 65536 = 37888 and 1000000000 mod 65536 = 51712, and
    // cells 101 and 200 also store 37888, so they clamp at srcMax before the low bits are kept; in
    // "int16 range into uint8 cells" the −99 of the int8 row stores 256 − 99 = 157.
    return {
        // Single precision, 8-bit source ranges.
        {"identity", G, R(U8, 0, 255), R(U8, 0, 255), U8, U8, {0, 1, 128, 254, 255}, {0, 1, 128, 254, 255}},
        {"float cells keep the half", G, R(U8, 0, 255), R(U8, 0, 255), U8, F32, {0, 100, 254, 255},
         {0.5, 100.5, 254.5, 255.0}},
        {"onto [0, 1] in float", G, R(U8, 0, 255), R(F32, 0.0f, 1.0f), U8, F32, {0, 128, 255}, {0.5, 1.0, 1.0}},
        {"int8 range onto a negative float range", G, R(I8, 0, 127), R(F32, -1.5f, 1.5f), U8, F32, {0, 127},
         {-1.0, 1.5}},
        {"cells outside the source range clamp", G, R(U8, 10, 255), R(U8, 0, 255), U16, U8, {0, 10, 11, 255, 1000},
         {0, 0, 1, 255, 255}},
        {"uint32 cells from 2^31 are large", G, R(U8, 10, 255), R(U8, 0, 255), U32, U8, {2147483648u, 4294967295u},
         {255, 255}},
        {"full int8 range truncates toward zero", G, R(U8, 0, 255), R(I8, -128, 127), U8, I8,
         {0, 1, 126, 127, 128, 129, 255}, {-127, -126, -1, 0, 0, 1, 127}},
        {"signed source range", G, R(I8, -128, 127), R(I8, -128, 127), I16, I8, {0, 127, -128, -1}, {0, 127, -127, 0}},
        {"int16 range into int8 cells", G, R(U8, 0, 200), R(I16, -100, 100), U8, I8, {0, 1, 100, 200},
         {-99, -98, 0, 100}},
        {"int16 range into uint8 cells", G, R(U8, 0, 200), R(I16, -100, 100), U8, U8, {0}, {157}},
        {"int16 range into float cells", G, R(U8, 0, 200), R(I16, -100, 100), U8, F32, {0}, {-99.5}},
        {"8 to 16 bits", G, R(U8, 0, 255), R(U16, 0, 65535), U8, U16, {1, 255}, {257, 65535}},
        {"positive dstMin", G, R(U8, 0, 255), R(U8, 10, 20), U8, U8, {0, 128, 255}, {10, 15, 20}},
        {"positive dstMin in float", G, R(U8, 0, 255), R(F32, 10.0f, 20.0f), U8, F32, {0, 255}, {10.5, 20.0}},
        {"range beyond the cell keeps low bits", G, R(U8, 0, 255), R(I16, 0, 1000), U8, U8, {64, 255}, {251, 232}},
        {"equal source bounds", G, R(U8, 100, 100), R(U8, 0, 255), U8, U8, {0, 100, 101, 255}, {0, 0, 255, 255}},
        {"equal source bounds in float", G, R(U8, 100, 100), R(U8, 0, 255), U8, F32, {0, 100, 101}, {0.0, 0.0, 255.0}},
        {"equal destination bounds", G, R(U8, 0, 255), R(U8, 7, 7), U8, U8, {0, 100, 255}, {7, 7, 7}},
        {"inverted destination range", G, R(U8, 0, 255), R(U8, 200, 100), U8, U8, {0, 100, 255}, {100, 100, 100}},
        {"inverted source range", G, R(U8, 255, 0), R(U8, 0, 255), U8, U8, {0, 100, 255}, {255, 155, 0}},
        {"int8 source range into uint8", G, R(I8, -128, 127), R(U8, 0, 255), U8, U8, {0, 127, 200}, {128, 255, 255}},
        {"non-finite float cells", G, R(U8, 0, 255), R(U8, 0, 255), F32, U8, {kNaN, kInf, -kInf, 0.5, 127.5},
         {0, 255, 0, 1, 128}},
        {"full int32 range into float cells", G, R(U8, 0, 255), R(I32, kInt32Min, kInt32Max), U8, F32, {0, 255},
         {-2147483648.0, 2147483648.0}},
        {"full uint64 range into float cells", G, R(U8, 0, 255), R(U64, 0u, kUInt64Max), U8, F32, {0, 255},
         {0.5, 18446744073709551616.0}},
        {"full uint64 range into uint8 cells", G, R(U8, 0, 255), R(U64, 0u, kUInt64Max), U8, U8, {0, 255}, {0, 0}},
        // Same type, single precision, 8-bit source ranges.
        {"same type: above the source range", S, R(U8, 0, 100), R(U8, 0, 255), U8, U8, {0, 50, 100, 101, 150, 255},
         {0, 128, 255, 255, 255, 255}},
        {"same type: positive dstMin", S, R(U8, 0, 10), R(U8, 10, 20), U8, U8, {0, 5, 9, 10, 11}, {10, 15, 19, 20, 20}},
        {"same type: signed cells beyond the range", S, R(I8, -128, 127), R(I8, -128, 127), I16, I16,
         {0, 127, -1, -128, 200, 1000, -1000}, {0, 127, 0, -127, 127, 127, -128}},
        {"same type: below the source range", S, R(U8, 0, 10), R(U16, 0, 300), I16, I16, {-1}, {0}},
        {"same type: beyond the 32-bit range", S, R(U8, 0, 1), R(I32, 0, 65535), U16, U16, {1, 2, 65535},
         {65535, 65535, 65535}},
        {"same type: uint32 range", S, R(U8, 10, 20), R(U32, 0u, 100u), U8, U8, {0, 9, 10, 20}, {0, 0, 0, 100}},
        {"same type: negative range in unsigned cells", S, R(U8, 0, 10), R(I32, -5, 5), U16, U16, {0, 5, 10},
         {65532, 0, 5}},
        {"same type: equal source bounds", S, R(U8, 5, 5), R(U8, 0, 255), U8, U8, {4, 5, 6}, {0, 0, 255}},
        {"same type: float range beyond the cell", S, R(U8, 0, 255), R(F32, 0.0f, 100000.0f), U16, U16, {0, 255},
         {0, 34464}},
        // Single precision, 16-bit source ranges.
        {"inverted range into int8", G, R(I16, 255, 0), R(I8, -128, 127), U8, I8, {0, 255}, {127, -127}},
        {"same type: 16-bit source", S, R(U16, 0, 1000), R(U8, 0, 255), U16, U16, {0, 500, 999, 1000, 1200},
         {0, 128, 255, 255, 255}},
        {"same type: int16 source", S, R(I16, 0, 1000), R(U8, 0, 255), U16, U16, {1200}, {255}},
        {"same type: int8 range, int16 cells", S, R(I16, 0, 1000), R(I8, -128, 127), I16, I16, {0, 2, -5, -200, 1000},
         {-127, -126, -128, -128, 127}},
        {"same type: int16 range into uint8 cells", S, R(U16, 0, 255), R(I16, -32768, 32767), U8, U8, {0, 128, 255},
         {1, 128, 255}},
        {"same type: int32 range", S, R(I16, 0, 100), R(I32, 0, 2000000000), U16, U16, {0, 50, 100, 101, 200},
         {0, 51712, 37888, 37888, 37888}},
        {"same type: full uint32 range", S, R(I16, 0, 1000), R(U32, 0u, 4294967295u), U16, U16, {1, 500}, {35128, 0}},
        {"same type: equal bounds, float range", S, R(I16, 3, 3), R(F32, -100.0f, 50.0f), I16, I16, {-7, 3, 4},
         {-100, -100, 50}},
        {"same type: uint64 range below srcMin", S, R(U16, 100, 355), R(U64, 0u, 255u), U8, U8, {97, 98, 99},
         {0, 0, 0}},
        // Single precision, 32-bit integer and float source ranges.
        {"int32 range: full int8", G, R(I32, 0, 255), R(I8, -128, 127), U8, I8, {0, 1, 126, 127, 128, 129, 255},
         {-127, -126, -1, 0, 0, 1, 127}},
        {"int32 range: wraps into uint8 cells", G, R(I32, 0, 255), R(I32, 0, 1000), U8, U8,
         {0, 1, 64, 65, 128, 200, 255}, {0, 4, 251, 255, 246, 16, 232}},
        {"int32 range: full uint32 into uint8 cells", G, R(I32, 0, 255), R(U32, 0u, 4294967295u), U8, U8,
         {1, 2, 3, 6, 12, 24, 48, 96}, {2, 4, 8, 16, 32, 64, 128, 0}},
        {"int32 range: non-finite cells", G, R(I32, 0, 255), R(U8, 0, 255), F32, U8, {kInf, -kInf, kNaN, 0, 100, -5},
         {255, 0, 0, 0, 100, 0}},
        {"int32 range: non-finite cells into float", G, R(I32, 0, 255), R(U8, 0, 255), F32, F32,
         {kInf, -kInf, kNaN, 0, 100, -5}, {255.0, 0.0, 0.0, 0.5, 100.5, 0.0}},
        {"float range: large uint32 cells", G, R(F32, 0.0f, 4294967296.0f), R(U8, 0, 255), U32, U8,
         {0u, 16777216u, 2147483648u, 4294967295u}, {0, 1, 128, 255}},
        {"same type: int32 range beyond", S, R(I32, 50, 100), R(U8, 0, 255), U8, U8,
         {0, 10, 49, 50, 75, 100, 101, 150, 200, 255},
         {0, 0, 0, 0, 128, 255, 255, 255, 255, 255}},
        {"same type: float range beyond", S, R(F32, 50.0f, 100.0f), R(U8, 0, 255), U8, U8,
         {0, 10, 49, 50, 75, 100, 101, 150, 200, 255}, {0, 0, 0, 0, 128, 255, 255, 255, 255, 255}},
        {"same type: int8 range keeps low bits", S, R(I32, 0, 255), R(I8, -128, 127), U8, U8, {0, 127, 128, 255},
         {129, 0, 0, 127}},
        {"same type: 16-bit cells beyond", S, R(I32, 0, 1000), R(U16, 0, 65535), U16, U16, {1000, 1001, 2000, 65535},
         {65535, 65535, 65535, 65535}},
        // Double precision, 8-bit source ranges.
        {"double: signed range into int32", G, R(I8, -128, 127), R(I8, -128, 127), I16, I32, {-128, -1, 0, 1, 127},
         {-127, 0, 0, 1, 127}},
        {"double: double cells keep the half", G, R(U8, 0, 255), R(F64, -1.0, 1.0), U8, F64, {0, 255}, {-0.5, 1.0}},
        {"double: equal source bounds", G, R(U8, 50, 50), R(U8, 0, 255), U8, I32, {0, 49, 50, 51, 255},
         {0, 0, 0, 255, 255}},
        {"double: inverted source range", G, R(U8, 255, 0), R(U8, 0, 255), U16, I32, {0, 1, 127, 128, 254, 255, 256},
         {255, 254, 128, 127, 1, 0, 0}},
        {"double: full uint32 range into int32 cells", G, R(U8, 0, 255), R(U32, 0u, 4294967295u), U8, I32, {0, 128},
         {0, kInt32Min}},
        {"double: full int64 range saturates", G, R(I8, -128, 127), R(I64, kInt64Min, kInt64Max), I16, I64, {-128, 127},
         {kInt64Min, kInt64Max}},
        {"double: full uint64 range saturates", G, R(U8, 0, 255), R(U64, 0u, kUInt64Max), U8, U64, {0, 255},
         {0u, kUInt64Max}},
        {"double: full float range into double cells", G, R(U8, 0, 255), R(F32, FLT_MIN, FLT_MAX), U8, F64, {0, 255},
         {0.5, static_cast<double>(FLT_MAX)}},
        {"double same type: uint32 below srcMin", S, R(U8, 10, 100), R(F64, 0.0, 255.0), U32, U32,
         {5u, 10u, 55u, 100u, 200u}, {0u, 0u, 128u, 255u, 255u}},
        {"double same type: no wrap in 16-bit range", S, R(U8, 0, 255), R(U16, 0, 65535), I32, I32, {0, 255, 256, -1},
         {0, 65535, 65535, 0}},
        {"double same type: no wrap in int8 range", S, R(I8, -128, 127), R(I8, -128, 127), I32, I32, {1000, -1000},
         {127, -128}},
        {"double same type: uint32 cells above", S, R(U8, 10, 100), R(U8, 0, 255), U32, U32, {200u}, {255u}},
        {"double same type: full int32 range", S, R(U8, 0, 255), R(I32, kInt32Min, kInt32Max), I32, I32,
         {0, 255, 256, -1}, {-2147483647, 2147483647, 2147483647, kInt32Min}},
        {"double same type: full uint32 range", S, R(U8, 0, 255), R(U32, 0u, 4294967295u), U32, U32, {256u},
         {4294967295u}},
        {"double same type: full int64 range", S, R(I8, -128, 127), R(I64, kInt64Min, kInt64Max), I64, I64, {-128, 127},
         {kInt64Min, kInt64Max}},
        {"double same type: uint64 range into int64 cells", S, R(U8, 0, 255), R(U64, 0u, kUInt64Max), I64, I64, {255},
         {kInt64Max}},
        {"double same type: equal bounds", S, R(U8, 50, 50), R(U16, 0, 65535), I32, I32, {0, 50, 51}, {0, 0, 65535}},
        {"double same type: equal bounds, int8 range", S, R(U8, 50, 50), R(I8, -100, 100), I32, I32, {0, 50, 51},
         {-100, -100, 100}},
        // Double precision, 16-bit source ranges.
        {"double: full int32 range", G, R(I16, 0, 255), R(I32, kInt32Min, kInt32Max), U8, I32,
         {0, 1, 127, 128, 254, 255},
         {-2147483647, -2130640638, -8421504, 8421504, 2130640638, 2147483647}},
        {"double: full uint32 range", G, R(I16, 0, 255), R(U32, 0u, 4294967295u), U8, U32, {0, 1, 127, 128, 254, 255},
         {0u, 16843009u, 2139062143u, 2155905152u, 4278124286u, 4294967295u}},
        {"double: full int64 range", G, R(I16, 0, 255), R(I64, kInt64Min, kInt64Max), U8, I64,
         {0, 1, 127, 128, 254, 255},
         {kInt64Min, int64_t{-9151031864016699392}, int64_t{-36170086419038208}, int64_t{36170086419038208},
          int64_t{9151031864016699392}, kInt64Max}},
        {"double: full uint64 range", G, R(I16, 0, 255), R(U64, 0u, kUInt64Max), U8, U64, {0, 1, 127, 128, 254, 255},
         {0u, 72340172838076672u, 9187201950435737600u, 9259542123273814016u, 18374403900871475200u, kUInt64Max}},
        {"double: order of operations", G, R(I16, 0, 100), R(I8, -128, 127), F32, F64, {0, 50, 100},
         {-127.5, -1.4210854715202004e-14, 127.0}},
        {"double: non-finite cells into int32", G, R(I16, 0, 100), R(I8, -128, 127), F32, I32,
         {kNaN, kInf, -kInf, 0, 50, 100}, {-128, 127, -128, -127, 0, 127}},
        {"double: signed cells, unsigned range", G, R(U16, 0, 65535), R(U8, 0, 255), I16, I32,
         {-32768, -1, 128, 257, 32767}, {0, 0, 0, 1, 127}},
        {"double: range width overflows", G, R(I16, 0, 255), R(F64, -DBL_MAX, DBL_MAX), U8, F64, {0, 1},
         {-DBL_MAX, DBL_MAX}},
        {"double same type: int8 range, int32 cells", S, R(I16, 0, 1000), R(I8, 0, 100), I32, I32,
         {0, 500, 1000, 2000, 2600, -2000, -20}, {0, 50, 100, 100, 100, 0, 0}},
        {"double same type: uint8 range, int32 cells", S, R(I16, 0, 255), R(U8, 0, 255), I32, I32, {256, 300, -1, -2},
         {255, 255, 0, 0}},
        {"double same type: int32 cells far away", S, R(I16, -100, 100), R(F64, 0.0, 1000.0), I32, I32,
         {0, 2147483547, 2147483647}, {500, 1000, 1000}},
        {"double same type: int64 cells to the int64 top", S, R(I16, 0, 256), R(U64, 0u, uint64_t{kInt64Max}), I64, I64,
         {128, 255, 256, -1}, {int64_t{4611686018427387904}, int64_t{9187343239835811840}, kInt64Max, 0}},
        {"double same type: full int64 range, 16-bit source", S, R(U16, 0, 65535), R(I64, kInt64Min, kInt64Max),
         I64, I64,
         {0, 32767, 32768, 65535}, {kInt64Min, int64_t{-140739635871744}, int64_t{140739635871744}, kInt64Max}},
        // Double precision, 32-bit integer and float source ranges.
        {"double: positive dstMin", G, R(I32, 0, 100), R(I32, 10, 100), U8, I32, {0, 50, 100}, {10, 55, 100}},
        {"double: negative range into uint32 cells", G, R(I32, 0, 200), R(I8, -100, 100), U8, U32, {0},
         {4294967197u}},
        {"double: full int64 range, int64 cells", G, R(I32, 0, 100), R(I64, kInt64Min, kInt64Max), I64, I64, {0, 100},
         {kInt64Min, kInt64Max}},
        {"double: full uint64 range, uint64 cells", G, R(I32, 0, 100), R(U64, 0u, kUInt64Max), U8, U64, {0, 100},
         {0u, kUInt64Max}},
        {"double same type: no wrap, uint16 range", S, R(I32, 0, 1000), R(U16, 0, 65535), I32, I32, {1100}, {65535}},
        {"double same type: no wrap, int8 range", S, R(I32, 0, 100), R(I8, -128, 127), I32, I32, {200}, {127}},
        {"double same type: below, uint64 range", S, R(I32, 0, 100), R(U64, 0u, 1000u), I32, I32, {-10}, {0}},
        {"double same type: uint32 cells below", S, R(I32, 1, 256), R(U32, 0u, 255u), U32, U32, {0u}, {0u}},
        {"double same type: full int32 source range", S, R(I32, kInt32Min, kInt32Max), R(U8, 0, 255), I32, I32,
         {kInt32Max}, {255}},
        {"double same type: float range rounds cells", S, R(F32, 16777216.0f, 16777726.0f), R(U8, 0, 255), I32, I32,
         {16777217}, {0}},
        // Double source ranges.
        {"double range: ordinary", G, R(F64, 0.0, 1000.0), R(U8, 0, 255), U16, U8, {500}, {128}},
        {"double range: positive dstMin", G, R(F64, 0.0, 1000.0), R(U8, 10, 200), U16, U8, {0, 500, 1000},
         {10, 105, 200}},
        {"double range: negative results", G, R(F64, 0.0, 255.0), R(I8, -128, 127), U16, I8, {0, 1, 127, 128, 255},
         {-127, -126, 0, 0, 127}},
        {"double range: below srcMin", G, R(F64, 1.0, 255.0), R(I8, -128, 127), U16, I8, {0}, {-128}},
        {"double range: full int64 saturates", G, R(F64, 0.0, 255.0), R(I64, kInt64Min, kInt64Max), I64, I64, {0, 255},
         {kInt64Min, kInt64Max}},
        {"double range: full uint64 saturates", G, R(F64, 0.0, 255.0), R(U64, 0u, kUInt64Max), U8, U64,
         {0, 255}, {0u, kUInt64Max}},
        {"double range same type: map in double", S, R(F64, 0.0, 200.0), R(U8, 0, 255), U8, U8, {0, 100, 200, 255},
         {0, 127, 255, 255}},
        {"double range same type: beyond the range", S, R(F64, 10.0, 200.0), R(U8, 0, 255), U8, U8,
         {0, 5, 9, 10, 100, 200, 255}, {0, 0, 0, 0, 121, 255, 255}},
        {"double range same type: int16 cells", S, R(F64, 0.0, 255.0), R(I8, -128, 127), I16, I16,
         {300, 0, 255, 128, -300}, {127, -127, 127, 0, -128}},
        {"double range same type: 16-bit cells", S, R(F64, 0.0, 60000.0), R(U16, 0, 65535), U16, U16, {30000, 65535},
         {32767, 65535}},
        {"double range same type: float range rounds", S, R(F64, 0.0, 1e9), R(F32, 0.0f, 1e9f), I32, I32,
         {16777217, 16777219}, {16777218, 16777220}},
        {"double range same type: uint64 range", S, R(F64, 0.0, 1000.0), R(U64, 0u, 1000u), I32, I32, {-5, -1, 1001},
         {0, 0, 1000}},
        {"double range same type: equal bounds", S, R(F64, 5.0, 5.0), R(U8, 0, 255), U8, U8, {4, 5, 6}, {0, 0, 255}},
        {"double range same type: equal bounds, int32", S, R(F64, 5.0, 5.0), R(I32, -100, 100), I32, I32, {4, 5, 6},
         {-100, -100, 100}},
        {"double range same type: NaN dstMax", S, R(F64, 0.0, 255.0), R(F64, -3.7, kNaN), U8, U8, {0, 100}, {253, 253}},
        {"double range same type: int64 top", S, R(F64, 0.0, 1000.0), R(I64, 0, kInt64Max), I64, I64, {1000, 500},
         {kInt64Max, int64_t{4611686018427387904}}},
    };
}

// Empty fixture; it only ties the SKernelCase parameter type to TEST_P and to the instantiation
// below.
class KernelValues : public ::testing::TestWithParam<SKernelCase> {};

// Runs one route over the case's cells and compares every stored cell.
template <class Call>
void ExpectWorkedValues(const SKernelCase& c, const char* pRoute, int32_t nStep, Call&& call)
{
    // Tags any failure below with the route name, since a row runs the same cells through more
    // than one route.
    SCOPED_TRACE(pRoute);
    const auto nCells = static_cast<int32_t>(c.cells.size());
    // Cell i sits at index i·nStep in both buffers, and the buffer sizes grow by nStep to hold
    // them, so with nStep 2 only even indices carry data and only those are compared.
    CTestBuffer source(c.sourceCell, nCells, 1, nCells * nStep);
    CTestBuffer destination(c.destinationCell, nCells * nStep, 1, nCells * nStep);
    for (int32_t i = 0; i < nCells; ++i)
        source.SetCell(static_cast<size_t>(i * nStep), Value::OfCode(c.sourceCell, c.cells[i]));
    // ASSERT inside this helper returns only from the helper, so a failing call skips this route's
    // comparisons while the caller still runs its other route.
    ASSERT_EQ(call(source.Buffer(), destination.Buffer()), QRX_ERROR_NONE);
    for (int32_t i = 0; i < nCells; ++i) {
        // The expected value is built with the destination cell type, the same type the actual
        // cell is read as.
        const Value expected = Value::OfCode(c.destinationCell, c.expected[i]);
        const Value actual = destination.Cell(static_cast<size_t>(i * nStep));
        // The message names the cell index and its source value, so a failing row points at the
        // input that scaled wrongly.
        EXPECT_TRUE(SameCell(actual, expected))
            << "cell " << i << " (" << Describe(source.Cell(static_cast<size_t>(i * nStep))) << "): got "
            << Describe(actual) << ", want " << Describe(expected);
    }
}

// Each case runs through the runtime entry CMinMaxTransform::Scale and through the member that
// owns its kernel.
TEST_P(KernelValues, StoreTheWorkedValues)
{
    const SKernelCase& c = GetParam();
    // Unequal lengths would let the comparison loop read expected past its end, so the row stops
    // here instead.
    ASSERT_EQ(c.cells.size(), c.expected.size());
    // Factory for the transform route: the inner lambda copies nStep because the factory's
    // parameter is gone by the time the route runs, and holds c by reference, which outlives both
    // calls.
    const auto viaTransform = [&](int32_t nStep) {
        return [&c, nStep](const CBuffer2D& src, CBuffer2D& dst) {
            return TransformScaleByCodes(c.source, src, c.destination, dst, nStep, nStep);
        };
    };
    // Same-type rows run with step 1 only and return before the general routes; the transform
    // route runs only for source cell types that EntryTakesTheSameTypeKernel accepts.
    if (c.kernel == Kernel::SameType) {
        ExpectWorkedValues(c, "same-type kernel", 1, [&](const CBuffer2D& src, CBuffer2D& dst) {
            return SameTypeByCodes(c.source, src, c.destination, dst);
        });
        if (EntryTakesTheSameTypeKernel(c.sourceCell))
            ExpectWorkedValues(c, "CMinMaxTransform::Scale", 1, viaTransform(1));
        return;
    }
    // General cases with one cell type use steps 2, which the same-type branch does not take.
    const int32_t nStep = c.sourceCell == c.destinationCell ? 2 : 1;
    // General rows send the same cells and step first through ScaleByCodes and then through the
    // transform entry, so both must store identical values.
    ExpectWorkedValues(c, "CBuffer2D::Scale<TD>", nStep, [&](const CBuffer2D& src, CBuffer2D& dst) {
        return ScaleByCodes(c.source, src, c.destination, dst, nStep, nStep);
    });
    ExpectWorkedValues(c, "CMinMaxTransform::Scale", nStep, viaTransform(nStep));
}

// One test per row, named from its label with every non-alphanumeric character replaced by '_',
// since gtest accepts only letters, digits and underscores in parameter names and rejects
// duplicates.
INSTANTIATE_TEST_SUITE_P(Table, KernelValues, ::testing::ValuesIn(Cases()), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
});

}  // namespace
}  // namespace QRX::test
