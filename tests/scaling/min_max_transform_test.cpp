/*
 * Tests CMinMaxTransform, which keeps a minimum and a maximum in two 8-byte slots: constructors
 * and SetMin/SetMax write a value in its own type's width, and each call rereads the slots in the
 * cell type it is applied with. Transform and Scale map cells of that range onto the destination
 * range at given cell steps, either over CBuffer2D rows built by WrapRow or over raw arrays with a
 * count. The tests check the stored bits, copies, the linear mapping with its +0.5 and clamp, and
 * that each rejected call returns its error code and leaves the destination as it was.
 */
#include "scaling/min_max_transform.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "buffers/buffer_2d.h"
#include "tests/scaling/transform_runs.h"

namespace {

using namespace QRX::SDK;
using QRX::API::CMinMaxTransform;
using QRX::API::ITransform;
using QRX::test::WrapRow;

// The whole 8-byte slots, read as one unsigned value.
uint64_t MinSlot(const CMinMaxTransform& transform)
{
    // Reading through uint64_t also shows the bytes a narrower store left alone, so the tests
    // below can compare exact slot bit patterns.
    return transform.GetMin<uint64_t>();
}

uint64_t MaxSlot(const CMinMaxTransform& transform)
{
    return transform.GetMax<uint64_t>();
}

// ---- Slots ----

TEST(MinMaxTransform, TheCellTypeConstructorStoresThatTypesFullRangeInZeroedSlots)
{
    // One cell type code with the raw bit patterns both slots must hold after the cell-type
    // constructor.
    struct SCase {
        int32_t nCode;
        uint64_t nMinBits, nMaxBits;
    };
    // Signed minima are stored in their own width and not sign-extended: CELL_INT8 gives 0x80 with
    // every higher bit zero. Codes 12 and -1 lie outside the known types and get the CELL_UINT8
    // range 0..255.
    const SCase cases[] = {
        {CELL_UINT8, 0, 0xFF},
        {CELL_UINT16, 0, 0xFFFF},
        {CELL_UINT32, 0, 0xFFFFFFFF},
        {CELL_UINT64, 0, UINT64_MAX},
        {CELL_INT8, 0x80, 0x7F},
        {CELL_INT16, 0x8000, 0x7FFF},
        {CELL_INT32, 0x80000000, 0x7FFFFFFF},
        {CELL_INT64, 0x8000000000000000, 0x7FFFFFFFFFFFFFFF},
        // The floating ranges start at the smallest positive normal value.
        {CELL_IEEE4, 0x00800000, 0x7F7FFFFF},
        {CELL_IEEE8, 0x0010000000000000, 0x7FEFFFFFFFFFFFFF},
        {12, 0, 0xFF},
        {-1, 0, 0xFF},
    };
    for (const SCase& c : cases) {
        // Labels any failure inside the loop with the cell type code.
        SCOPED_TRACE(c.nCode);
        CMinMaxTransform transform{CellType(c.nCode)};
        EXPECT_EQ(MinSlot(transform), c.nMinBits);
        EXPECT_EQ(MaxSlot(transform), c.nMaxBits);
    }
    // The floating minima are also checked as values: read back as float and double they equal
    // FLT_MIN and DBL_MIN exactly.
    EXPECT_EQ(CMinMaxTransform(CELL_IEEE4).GetMin<float>(), FLT_MIN);
    EXPECT_EQ(CMinMaxTransform(CELL_IEEE8).GetMin<double>(), DBL_MIN);
}

// A pair constructor of T stores both values in T's width into zeroed slots; SetMin and SetMax of T
// replace only T's width of a full slot.
template <class T>
void ExpectStoredInOwnWidth(T min, T max)
{
    SCOPED_TRACE(sizeof(T));
    CMinMaxTransform fresh(min, max);
    // Expectations are built with memcpy into a zeroed uint64_t, so they follow the stored byte
    // layout: int8_t -2 gives a slot whose first byte is 0xFE and whose other seven bytes are
    // zero.
    uint64_t nExpectedMin = 0, nExpectedMax = 0;
    std::memcpy(&nExpectedMin, &min, sizeof(T));
    std::memcpy(&nExpectedMax, &max, sizeof(T));
    EXPECT_EQ(MinSlot(fresh), nExpectedMin);
    EXPECT_EQ(MaxSlot(fresh), nExpectedMax);

    // Each byte position holds a different value in both patterns, so a store reaching past T's
    // width would change a byte the expectation keeps.
    const uint64_t nFullMin = 0x1122334455667788, nFullMax = 0x99AABBCCDDEEFF00;
    // The uint64_t pair constructor fills all eight bytes of each slot.
    CMinMaxTransform changed(nFullMin, nFullMax);
    changed.SetMin(min);
    changed.SetMax(max);
    // Expected slots after the setters: the full pattern with only its first sizeof(T) bytes
    // replaced by the value.
    nExpectedMin = nFullMin;
    nExpectedMax = nFullMax;
    std::memcpy(&nExpectedMin, &min, sizeof(T));
    std::memcpy(&nExpectedMax, &max, sizeof(T));
    EXPECT_EQ(MinSlot(changed), nExpectedMin);
    EXPECT_EQ(MaxSlot(changed), nExpectedMax);
    // Confirms the expectation itself starts with min's bytes.
    EXPECT_EQ(std::memcmp(&min, &nExpectedMin, sizeof(T)), 0);
    // Rereading in T returns the value bit for bit; memcmp compares float and double by their bits
    // rather than with ==.
    const T readMin = changed.GetMin<T>(), readMax = changed.GetMax<T>();
    EXPECT_EQ(std::memcmp(&readMin, &min, sizeof(T)), 0);
    EXPECT_EQ(std::memcmp(&readMax, &max, sizeof(T)), 0);
}

// Unsigned pairs with min above max, such as 200 and 7, are stored as given; the slots are not
// reordered.
TEST(MinMaxTransform, EveryValueTypeIsStoredInItsOwnWidth)
{
    ExpectStoredInOwnWidth<int8_t>(-2, 3);
    ExpectStoredInOwnWidth<uint8_t>(200, 7);
    ExpectStoredInOwnWidth<int16_t>(-300, 301);
    ExpectStoredInOwnWidth<uint16_t>(60000, 2);
    ExpectStoredInOwnWidth<int32_t>(-70000, 70001);
    ExpectStoredInOwnWidth<uint32_t>(4000000000u, 5u);
    ExpectStoredInOwnWidth<float>(-1.5f, 2.25f);
    ExpectStoredInOwnWidth<double>(-1e300, 0.1);
    ExpectStoredInOwnWidth<int64_t>(INT64_MIN, 12);
    ExpectStoredInOwnWidth<uint64_t>(UINT64_MAX, 1);
}

TEST(MinMaxTransform, CopiesCopyWholeSlots)
{
    // Starts from full eight-byte patterns so a copy that moved only one width would leave visible
    // differences.
    CMinMaxTransform original(uint64_t(0x0102030405060708), uint64_t(0x1112131415161718));
    // Replaces only the first byte of the minimum slot with 0xFF, turning 0x0102030405060708 into
    // 0x01020304050607FF as read through MinSlot.
    original.SetMin(int8_t(-1));
    CMinMaxTransform copy(original);
    EXPECT_EQ(MinSlot(copy), 0x01020304050607FFu);
    EXPECT_EQ(MaxSlot(copy), 0x1112131415161718u);

    // The target starts with int8_t values, zero in seven bytes of each slot; after assignment all
    // eight bytes must match the original.
    CMinMaxTransform assigned(int8_t(0), int8_t(1));
    assigned = original;
    EXPECT_EQ(MinSlot(assigned), 0x01020304050607FFu);
    EXPECT_EQ(MaxSlot(assigned), 0x1112131415161718u);
}

TEST(MinMaxTransform, ASlotIsRereadInTheTypeItIsAppliedWith)
{
    // int16_t -1 leaves 0xFFFF in the minimum slot's first two bytes, so a uint8_t read of the
    // first byte gives 255; the maximum 1 reads as 1.
    CMinMaxTransform transform(int16_t(-1), int16_t(1));
    EXPECT_EQ(transform.GetMin<uint8_t>(), 255);
    EXPECT_EQ(transform.GetMax<uint8_t>(), 1);

    // Applied as CELL_UINT8 the range is [255, 1], inverted: 255 lands on 0 and 1 on 255. Read as
    // int16 it would be [-1, 1], where 255 lies above the range.
    std::vector<uint8_t> source = {255, 1};
    // Prefilled with 9 so a cell the transform skipped would still show 9.
    std::vector<uint8_t> destination(2, 9);
    CBuffer2D sourceBuffer = WrapRow(source);
    CBuffer2D destinationBuffer = WrapRow(destination);
    // Transform takes the source cell type, step and buffer, then the destination's; here the
    // slots are read as CELL_UINT8.
    ASSERT_EQ(transform.Transform(CELL_UINT8, 1, sourceBuffer, CELL_UINT8, 1, destinationBuffer), QRX_ERROR_NONE);
    EXPECT_EQ(destination, (std::vector<uint8_t>{0, 255}));
}

// ---- Transform over buffers ----

TEST(MinMaxTransform, TransformMapsOntoTheFullRangeOfTheDestinationType)
{
    // 16-bit cells into every third byte, as a view writes one band of BGR.
    CMinMaxTransform transform(CELL_UINT16);
    // The CELL_UINT16 constructor gives the range 0..65535, mapped onto 0..255 with scale
    // 255/65535: 32768 gives about 127.502, plus 0.5 is 128.002, truncated to 128.
    std::vector<uint16_t> source = {0, 32768, 65535};
    // Seven bytes at destination step 3 put cells at indices 0, 3 and 6; the bytes between keep
    // their 9.
    std::vector<uint8_t> destination(7, 9);
    CBuffer2D sourceBuffer = WrapRow(source);
    CBuffer2D destinationBuffer = WrapRow(destination);
    ASSERT_EQ(transform.Transform(CELL_UINT16, 1, sourceBuffer, CELL_UINT8, 3, destinationBuffer), QRX_ERROR_NONE);
    EXPECT_EQ(destination, (std::vector<uint8_t>{0, 9, 9, 128, 9, 9, 255}));

    // Through the interface, as the views hold it.
    std::unique_ptr<ITransform> pTransform = std::make_unique<CMinMaxTransform>(uint8_t(0), uint8_t(255));
    std::vector<uint8_t> bytes = {0, 1, 255};
    std::vector<int16_t> wide(3);
    CBuffer2D bytesBuffer = WrapRow(bytes);
    CBuffer2D wideBuffer = WrapRow(wide);
    // Expected values follow x × 257 − 32767.5, where 257 is 65535/255 and 32767.5 is 32768 − 0.5:
    // 1 gives −32510.5, stored as −32510, and 255 gives 32767.5, clamped to 32767.
    ASSERT_EQ(pTransform->Transform(CELL_UINT8, 1, bytesBuffer, CELL_INT16, 1, wideBuffer), QRX_ERROR_NONE);
    // Signed ranges start one above dstMin: the truncation after +0.5 moves negative values up.
    EXPECT_EQ(wide, (std::vector<int16_t>{-32767, -32510, 32767}));
}

TEST(MinMaxTransform, ErrorCodesLeaveTheDestinationUntouched)
{
    CMinMaxTransform transform(CELL_UINT8);
    std::vector<uint8_t> source = {1, 2};
    std::vector<uint8_t> destination(2, 9);
    CBuffer2D sourceBuffer = WrapRow(source);
    CBuffer2D destinationBuffer = WrapRow(destination);
    // Scale takes the range bounds as separate pointers, here to uint8_t 0 and 255.
    const uint8_t nMin = 0, nMax = 255;

    struct SCase {
        const char* pName;
        int32_t nSourceType, nDestinationType;
        const void* pMin;
        const void* pMax;
        QRXError eExpected;
    };
    // The cases fix the order of checks: an unknown destination code is QRX_ERROR_UNKNOWN even
    // with a uint32 source, then an unusable source range type or an unknown source code is
    // QRX_ERROR_VAV even with null bounds, and only then are null bounds
    // QRX_ERROR_INVALID_PARAMETER.
    const SCase scaleCases[] = {
        {"destination code checked first", CELL_UINT32, 10, &nMin, &nMax, QRX_ERROR_UNKNOWN},
        {"negative destination code", CELL_UINT8, -1, &nMin, &nMax, QRX_ERROR_UNKNOWN},
        {"uint32 source range", CELL_UINT32, CELL_UINT8, &nMin, &nMax, QRX_ERROR_VAV},
        {"uint64 source range", CELL_UINT64, CELL_UINT8, &nMin, &nMax, QRX_ERROR_VAV},
        {"int64 source range", CELL_INT64, CELL_UINT8, &nMin, &nMax, QRX_ERROR_VAV},
        {"source code 10", 10, CELL_UINT8, &nMin, &nMax, QRX_ERROR_VAV},
        {"negative source code", -1, CELL_UINT8, &nMin, &nMax, QRX_ERROR_VAV},
        {"bounds unused for a bad source code", 10, CELL_UINT8, nullptr, nullptr, QRX_ERROR_VAV},
        {"null minimum", CELL_UINT8, CELL_UINT8, nullptr, &nMax, QRX_ERROR_INVALID_PARAMETER},
        {"null maximum", CELL_UINT8, CELL_UINT8, &nMin, nullptr, QRX_ERROR_INVALID_PARAMETER},
    };
    for (const SCase& c : scaleCases) {
        SCOPED_TRACE(c.pName);
        EXPECT_EQ(transform.Scale(CellType(c.nSourceType), 1, sourceBuffer, CellType(c.nDestinationType), 1, c.pMin,
                                  c.pMax, destinationBuffer),
                  c.eExpected);
    }
    // Through Transform an unknown destination code yields QRX_ERROR_VAV, not the
    // QRX_ERROR_UNKNOWN that Scale returns for it.
    EXPECT_EQ(transform.Transform(CELL_UINT8, 1, sourceBuffer, CellType(10), 1, destinationBuffer), QRX_ERROR_VAV);
    EXPECT_EQ(transform.Transform(CELL_UINT8, 1, sourceBuffer, CellType(-1), 1, destinationBuffer), QRX_ERROR_VAV);
    // Ranges of these types are kept but cannot be applied.
    EXPECT_EQ(CMinMaxTransform(0u, 10u).Transform(CELL_UINT32, 1, sourceBuffer, CELL_UINT8, 1, destinationBuffer),
              QRX_ERROR_VAV);
    // uint64 and int64 ranges fail like the uint32 one above.
    EXPECT_EQ(CMinMaxTransform(uint64_t(0), uint64_t(10))
                  .Transform(CELL_UINT64, 1, sourceBuffer, CELL_UINT8, 1, destinationBuffer),
              QRX_ERROR_VAV);
    EXPECT_EQ(CMinMaxTransform(int64_t(0), int64_t(10))
                  .Transform(CELL_INT64, 1, sourceBuffer, CELL_UINT8, 1, destinationBuffer),
              QRX_ERROR_VAV);
    // Unsupported source cells, in either branch.
    std::vector<int8_t> signedBytes = {1, 2};
    // The buffer holds int8 cells while both sides are declared CELL_UINT8.
    CBuffer2D signedBuffer = WrapRow(signedBytes);
    EXPECT_EQ(transform.Transform(CELL_UINT8, 1, signedBuffer, CELL_UINT8, 1, destinationBuffer), QRX_ERROR_VAV);
    // Rectangles without cells behind them.
    CBuffer2D cellless;
    // Attach accepts a null cell pointer, giving a buffer with a rectangle but no cells; it is
    // tried as source and then as destination.
    ASSERT_TRUE(cellless.Attach(0, 0, 2, 1, CELL_UINT8, nullptr, 0, 2));
    EXPECT_EQ(transform.Transform(CELL_UINT8, 1, cellless, CELL_UINT8, 1, destinationBuffer),
              QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transform.Scale(CELL_UINT8, 2, sourceBuffer, CELL_UINT8, 1, &nMin, &nMax, cellless),
              QRX_ERROR_INVALID_PARAMETER);
    // After every rejected call both destination bytes still hold 9.
    EXPECT_EQ(destination, (std::vector<uint8_t>{9, 9}));
}

// ---- Transform over raw arrays ----

TEST(MinMaxTransform, RawArraysAreReadAndWrittenAtTheirSteps)
{
    // 0..255 onto uint16's 0..65535 gives scale 257, so each byte b becomes 257 × b + 0.5,
    // truncated.
    CMinMaxTransform transform(uint8_t(0), uint8_t(255));
    const uint8_t source[] = {0, 9, 128, 9, 255};
    uint16_t destination[] = {7, 7, 7, 7};
    // Each side passes a type code and a cell type code, then its step in cells and its array; the
    // cell count comes last. Source step 2 reads indices 0, 2 and 4 and skips the 9s.
    ASSERT_EQ(transform.Transform(CELL_UINT8, CELL_UINT8, 2, source, CELL_UINT16, CELL_UINT16, 1, destination, 3),
              QRX_ERROR_NONE);
    EXPECT_EQ(destination[0], 0);
    // 128 × 257 = 32896; the added 0.5 truncates away.
    EXPECT_EQ(destination[1], 32896);
    EXPECT_EQ(destination[2], 65535);
    // A count of 3 leaves the fourth destination cell at 7.
    EXPECT_EQ(destination[3], 7);
}

TEST(MinMaxTransform, RawArraysRejectWhatWouldWalkMemory)
{
    CMinMaxTransform transform(uint8_t(0), uint8_t(255));
    uint8_t source[4] = {1, 2, 3, 4};
    uint8_t destination[4] = {9, 9, 9, 9};
    struct SCase {
        const char* pName;
        int32_t nSourceCellType, nDestinationCellType;
        int32_t nSourceStep, nDestinationStep;
        const void* pSource;
        void* pDestination;
        int32_t nCount;
        QRXError eExpected;
    };
    // Cell type codes are checked before the count; then a negative count, null arrays and
    // negative steps give QRX_ERROR_INVALID_PARAMETER. A count of zero accepts null arrays, and a
    // single cell succeeds with steps of -5.
    const SCase cases[] = {
        {"source cell type 10", 10, CELL_UINT8, 1, 1, source, destination, 2, QRX_ERROR_VAV},
        {"negative destination cell type", CELL_UINT8, -1, 1, 1, source, destination, 2, QRX_ERROR_VAV},
        {"bad cell type before a bad count", 10, CELL_UINT8, 1, 1, source, destination, -1, QRX_ERROR_VAV},
        {"negative count", CELL_UINT8, CELL_UINT8, 1, 1, source, destination, -1, QRX_ERROR_INVALID_PARAMETER},
        {"null source", CELL_UINT8, CELL_UINT8, 1, 1, nullptr, destination, 2, QRX_ERROR_INVALID_PARAMETER},
        {"null destination", CELL_UINT8, CELL_UINT8, 1, 1, source, nullptr, 2, QRX_ERROR_INVALID_PARAMETER},
        {"negative source step", CELL_UINT8, CELL_UINT8, -1, 1, source, destination, 2, QRX_ERROR_INVALID_PARAMETER},
        {"negative destination step", CELL_UINT8, CELL_UINT8, 1, -2, source, destination, 2,
         QRX_ERROR_INVALID_PARAMETER},
        // A row whose stride would not fit: the wrapper refuses it before anything is read.
        {"too many cells", CELL_IEEE8, CELL_UINT8, 1, 1, source, destination, INT32_MAX, QRX_ERROR_INVALID_PARAMETER},
        {"no cells, no arrays", CELL_UINT8, CELL_UINT8, 1, 1, nullptr, nullptr, 0, QRX_ERROR_NONE},
        {"one cell, any step", CELL_UINT8, CELL_UINT8, -5, -5, source, destination, 1, QRX_ERROR_NONE},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        // Both range codes are CELL_UINT8, so 0..255 maps onto 0..255; the one write stores
        // source[0] = 1 as 1.5 truncated to 1.
        EXPECT_EQ(transform.Transform(CELL_UINT8, CellType(c.nSourceCellType), c.nSourceStep, c.pSource, CELL_UINT8,
                                      CellType(c.nDestinationCellType), c.nDestinationStep, c.pDestination, c.nCount),
                  c.eExpected);
    }
    // Only the last case wrote, its one cell.
    EXPECT_EQ(destination[0], 1);
    EXPECT_EQ(destination[1], 9);
}

}  // namespace
