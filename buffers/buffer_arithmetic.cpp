// The buffer arithmetic: the cell rules, and the choice of a vector path on each call.

#include "buffers/buffer_arithmetic.h"

#include <cstddef>
#include <type_traits>

#include "buffers/buffer_arithmetic_vector.h"
#include "buffers/cell_kernels.h"
#include "buffers/kernel_paths.h"
#include "runtime/x86_convert.h"

using namespace QRX::SDK;

namespace QRX::detail {

namespace {

// An in-place vector row loop and its group in cells; no loop means one cell at a time.
template <class Row>
struct InPlacePath {
    // No loop by default, so a path left unset makes MapCells send every cell through its cell
    // rule.
    Row row = nullptr;
    // Cells per step of the loop; each chooser pairs a loop with its own width, e.g. 8 floats for
    // a 256-bit loop.
    size_t nGroupCells = 0;
};

// The first cell's alignment, as the tables read it.
struct Placement {
    // Which instruction sets the processor reports, read afresh on every call through
    // ReadPlacement.
    VectorFeatures f;
    // Alignment of the first cell alone; later rows, which start a stride further on, are not
    // checked.
    bool bAt16;
    bool bAt32;
};

// Reads the feature flags and the first cell's alignment together, so each chooser decides from
// one reading.
Placement ReadPlacement(const void* pFirstCell)
{
    return {ReadVectorFeatures(), IsAlignedTo(pFirstCell, 16), IsAlignedTo(pFirstCell, 32)};
}

// Runs cellMap over every cell, the leading part of each row through the path's loop, which gets
// the row, its width and `args...`.
template <class T, class Row, class CellMap, class... Args>
void MapCells(int32_t nWidth, int32_t nHeight, int32_t nStride, void* pFirstCell, InPlacePath<Row> path,
              CellMap cellMap, Args... args)
{
    // The row loop's share of a row: 0 for the scalar path, else however many cells the loop
    // wrote; the second pointer is ignored because the work is in place.
    const auto vectorPart = [&](T* pRow, const T*, size_t nCount) {
        // Decided at compile time, so a path of type nullptr_t never calls through row.
        if constexpr (std::is_same_v<Row, std::nullptr_t>)
            return size_t{0};
        else
            return path.row(pRow, nCount, args...);
    };
    MapCellsInPlace(nWidth, nHeight, static_cast<T*>(pFirstCell), nStride, path.nGroupCells, vectorPart, cellMap);
}

// ---- Conversions between cells and single precision ----

// The nearest single value of an integer cell, read with its own signedness.
template <class T>
float CellToSingle(T value)
{
    // 8- and 16-bit cells, signed or not, and int32 all fit in int32 exactly, so one conversion
    // serves them; only uint32 and the 64-bit types need their own.
    if constexpr (std::is_same_v<T, uint64_t>)
        return UInt64ToSingle(value);
    else if constexpr (std::is_same_v<T, uint32_t>)
        return UInt32ToSingle(value);
    else if constexpr (std::is_same_v<T, int64_t>)
        return Int64ToSingle(value);
    else
        return Int32ToSingle(value);
}

// The truncating conversion of the fill kernel for each integer cell type.
template <class T>
T TruncateToCell(float value)
{
    // uint32 goes through the 64-bit truncation so values up to 2^32 - 1 survive before the cast;
    // narrower types keep the low bits of the int32 result, e.g. a uint8 cell 200 times 2.0f gives
    // 400, stored as 144.
    if constexpr (std::is_same_v<T, uint64_t>)
        return TruncateToUInt64(value);
    else if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, int64_t>)
        return static_cast<T>(TruncateToInt64(value));
    else
        return static_cast<T>(TruncateToInt32(value));
}

// ---- AddAndShift ----

using Int8AddRow = size_t (*)(int8_t*, size_t, int8_t) noexcept;
using Int16AddShiftRow = size_t (*)(int16_t*, size_t, int16_t, int32_t) noexcept;
using Int32AddShiftRow = size_t (*)(int32_t*, size_t, int32_t, int32_t) noexcept;
using SingleAddScaleRow = size_t (*)(float*, size_t, float, float) noexcept;

// The cell-by-cell form for the types without a vector loop here: the unsigned types and int64.
template <class T>
void AddShiftScalar(int32_t nWidth, int32_t nHeight, int32_t nStride, void* pFirstCell, int64_t nOffset,
                    int16_t nCount)
{
    // Low bits of the offset in the cell type, e.g. 257 on a uint8 cell adds 1.
    const T offset = static_cast<T>(nOffset);
    MapCells<T>(nWidth, nHeight, nStride, pFirstCell, InPlacePath<std::nullptr_t>{},
                [offset, nCount](T v) { return ShiftRight(WrappingAdd(v, offset), nCount); });
}

// Prefers the 8-wide AVX loop at 32-byte alignment, then the 4-wide SSE2 loop at 16; a first cell
// aligned to neither runs cell by cell.
InPlacePath<SingleAddScaleRow> ChooseSingleFormPath(const Placement& p)
{
    // Either AVX flag is enough, since the loop is built for AVX.
    if ((p.f.bAvx2 || p.f.bAvx) && p.bAt32)
        return {AddScaleSingleRowAvx, 8};
    if ((p.f.bSse3 || p.f.bSse2) && p.bAt16)
        return {AddScaleSingleRowSse2, 4};
    return {};
}

// (offset + v) * factor on single-precision cells, with the given path.
void AddScaleSingle(int32_t nWidth, int32_t nHeight, int32_t nStride, void* pFirstCell, float fOffset, float fFactor,
                    InPlacePath<SingleAddScaleRow> path)
{
    // fOffset and fFactor go both to the row loop and to the cell rule, each adding before it
    // multiplies.
    MapCells<float>(nWidth, nHeight, nStride, pFirstCell, path,
                    [fOffset, fFactor](float v) { return MultiplySingle(AddSingle(fOffset, v), fFactor); }, fOffset,
                    fFactor);
}

// The single-precision form on CELL_IEEE4 cells: the factor 1 / 2^k, k = nCount mod 32, is exact.
void AddShiftSingle(int32_t nWidth, int32_t nHeight, int32_t nStride, void* pFirstCell, float fOffset, int16_t nCount)
{
    // Non-negative remainder: nCount -3 gives -3 % 32 = -3, then 29, so a negative count divides
    // by 2^29 rather than multiplying.
    const uint32_t k = static_cast<uint32_t>(((nCount % 32) + 32) % 32);
    // 2^k for k up to 31 is exact in single, so the factor is exact, e.g. nCount 4 gives 0.0625.
    const float factor = 1.0f / UInt32ToSingle(uint32_t{1} << k);
    AddScaleSingle(nWidth, nHeight, nStride, pFirstCell, fOffset, factor,
                   ChooseSingleFormPath(ReadPlacement(pFirstCell)));
}

// ---- Clamp ----

using Int8ClampRow = size_t (*)(int8_t*, size_t, int8_t, int8_t) noexcept;
using Int16ClampRow = size_t (*)(int16_t*, size_t, int16_t, int16_t) noexcept;
using Int32ClampRow = size_t (*)(int32_t*, size_t, int32_t, int32_t) noexcept;
using SingleClampRow = size_t (*)(float*, size_t, float, float) noexcept;

// Row defaults to no loop, so the unsigned and 64-bit cases call it without a path.
template <class T, class Row = std::nullptr_t>
void ClampIntegers(int32_t nWidth, int32_t nHeight, int32_t nStride, void* pFirstCell, int64_t nLow, int64_t nHigh,
                   InPlacePath<Row> path = {})
{
    // Bounds keep the low bits of the cell type, e.g. nHigh 300 on a uint8 cell becomes 44.
    const T low = static_cast<T>(nLow);
    const T high = static_cast<T>(nHigh);
    // Upper bound first, then lower: low 10 and high 5 on v 7 give capped 5, then 10.
    const auto clamp = [low, high](T v) {
        const T capped = v >= high ? high : v;
        return capped <= low ? low : capped;
    };
    // low and high reach the row loop already narrowed to the cell type.
    MapCells<T>(nWidth, nHeight, nStride, pFirstCell, path, clamp, low, high);
}

// Chooses a path as ChooseSingleFormPath does, with the clamp loops in its place.
void ClampSingles(int32_t nWidth, int32_t nHeight, int32_t nStride, void* pFirstCell, float fLow, float fHigh)
{
    const Placement p = ReadPlacement(pFirstCell);
    InPlacePath<SingleClampRow> path;
    if ((p.f.bAvx2 || p.f.bAvx) && p.bAt32)
        path = {ClampSingleRowAvx, 8};
    else if ((p.f.bSse3 || p.f.bSse2) && p.bAt16)
        path = {ClampSingleRowSse2, 4};
    // The comparisons as minps and maxps make them; std::min and std::clamp treat NaN otherwise.
    const auto clamp = [fLow, fHigh](float v) {
        // With a NaN fHigh, v < fHigh fails for every v, capped is NaN, and the next step gives
        // fLow in every cell.
        const float capped = v < fHigh ? v : fHigh;
        return capped > fLow ? capped : fLow;
    };
    MapCells<float>(nWidth, nHeight, nStride, pFirstCell, path, clamp, fLow, fHigh);
}

// The bounds of the float Clamp on integer cells: the lower rounded up, the upper rounded down, from
// their truncation toward zero. A NaN or a bound beyond the 64-bit range truncates to -2^63, which
// the rounding step then moves like any other value (wrapping).
int64_t RoundLowerBoundUp(float fBound)
{
    // Truncation toward zero already rounds a negative bound up, e.g. -2.5 gives -2.
    int64_t bound = TruncateToInt64(fBound);
    // A non-negative bound with a fraction was rounded down, so one is added: 2.5 gives 2, then 3.
    // Every float is exact as a double, so 7.0 compares equal and stays 7.
    if (fBound >= 0.0f && Int64ToDouble(bound) != static_cast<double>(fBound))
        bound = WrappingAdd(bound, int64_t{1});
    return bound;
}

int64_t RoundUpperBoundDown(float fBound)
{
    // Truncation already rounds a non-negative bound down, e.g. 7.9 gives 7.
    int64_t bound = TruncateToInt64(fBound);
    // The negated test also holds for NaN: its truncation -2^63 differs from NaN, so one is
    // subtracted and wraps to 2^63 - 1; -2.5 gives -2, then -3.
    if (!(fBound >= 0.0f) && Int64ToDouble(bound) != static_cast<double>(fBound))
        bound = WrappingAdd(bound, int64_t{-1});
    return bound;
}

// ---- Multiply and threshold ----

template <class T>
void MultiplyBySingle(int32_t nWidth, int32_t nHeight, int32_t nStride, void* pFirstCell, float fFactor)
{
    // Every cell makes the round trip through single precision, even at factor 1: an int32 cell
    // 16777217 becomes 16777216.0f and comes back as 16777216.
    MapCells<T>(nWidth, nHeight, nStride, pFirstCell, InPlacePath<std::nullptr_t>{},
                [fFactor](T v) { return TruncateToCell<T>(MultiplySingle(CellToSingle(v), fFactor)); });
}

template <class T>
void ThresholdCellsOf(int32_t nWidth, int32_t nHeight, int32_t nStride, void* pFirstCell, T low, T threshold, T high)
{
    // A NaN float or double cell fails threshold > v and so takes high.
    MapCells<T>(nWidth, nHeight, nStride, pFirstCell, InPlacePath<std::nullptr_t>{},
                [low, threshold, high](T v) { return threshold > v ? low : high; });
}

template <class T>
void ThresholdIntegers(int32_t nWidth, int32_t nHeight, int32_t nStride, void* pFirstCell, int64_t nLow,
                       int64_t nThreshold, int64_t nHigh)
{
    // All three values keep the low bits of the cell type, e.g. nThreshold 300 on uint8 cells
    // compares against 44.
    ThresholdCellsOf<T>(nWidth, nHeight, nStride, pFirstCell, static_cast<T>(nLow), static_cast<T>(nThreshold),
                        static_cast<T>(nHigh));
}

}  // namespace

bool AddAndShiftCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell, CellType eType,
                      int64_t nOffset, int16_t nCount)
{
    // Tested before the type switch, so even CELL_IEEE8 and invalid codes report true when there
    // is nothing to do.
    if (nOffset == 0 && nCount == 0)
        return true;
    const int32_t w = nWidth;
    const int32_t h = nHeight;
    const int32_t s = nStrideCells;
    void* pCells = pFirstCell;
    switch (eType) {
    // Unsigned cells have no vector loop here and always go cell by cell.
    case CELL_UINT8:
        AddShiftScalar<uint8_t>(w, h, s, pCells, nOffset, nCount);
        return true;
    case CELL_UINT16:
        AddShiftScalar<uint16_t>(w, h, s, pCells, nOffset, nCount);
        return true;
    case CELL_UINT32:
        AddShiftScalar<uint32_t>(w, h, s, pCells, nOffset, nCount);
        return true;
    case CELL_UINT64:
        AddShiftScalar<uint64_t>(w, h, s, pCells, nOffset, nCount);
        return true;
    case CELL_INT8: {
        // Only the plain addition has a vector path for 8-bit cells.
        const Placement p = ReadPlacement(pCells);
        InPlacePath<Int8AddRow> path;
        // The 32-cell AVX2 loop needs 32-byte alignment, the 16-cell loop 16-byte alignment and
        // the SSE4.1 flag; a non-zero nCount leaves the path empty.
        if (nCount == 0 && p.f.bAvx2 && p.bAt32)
            path = {AddInt8RowAvx2, 32};
        else if (nCount == 0 && p.bAt16 && p.f.bSse41)
            path = {AddInt8RowSse2, 16};
        const int8_t offset = static_cast<int8_t>(nOffset);
        // The cell rule still shifts, serving whole rows when nCount is not 0 and the leftover
        // cells otherwise.
        MapCells<int8_t>(w, h, s, pCells, path, [offset, nCount](int8_t v) {
            return ShiftRight(WrappingAdd(v, offset), nCount);
        }, offset);
        return true;
    }
    case CELL_INT16: {
        const Placement p = ReadPlacement(pCells);
        InPlacePath<Int16AddShiftRow> path;
        // AVX2 at 32-byte alignment gives 16 cells per step; SSE2 or SSE3 at 16-byte alignment
        // gives 8.
        if (p.f.bAvx2 && p.bAt32)
            path = {AddShiftInt16RowAvx2, 16};
        else if (p.bAt16 && (p.f.bSse3 || p.f.bSse2))
            path = {AddShiftInt16RowSse2, 8};
        const int16_t offset = static_cast<int16_t>(nOffset);
        // nCount is widened to int32 for the row loop, which turns it into a count with
        // RightShiftCount.
        MapCells<int16_t>(w, h, s, pCells, path, [offset, nCount](int16_t v) {
            return ShiftRight(WrappingAdd(v, offset), nCount);
        }, offset, int32_t{nCount});
        return true;
    }
    case CELL_INT32: {
        const Placement p = ReadPlacement(pCells);
        InPlacePath<Int32AddShiftRow> path;
        // Same order for int32: 8 cells under AVX2, 4 when SSE4.1 or SSE3 is reported at 16-byte
        // alignment.
        if (p.f.bAvx2 && p.bAt32)
            path = {AddShiftInt32RowAvx2, 8};
        else if (p.bAt16 && (p.f.bSse41 || p.f.bSse3))
            path = {AddShiftInt32RowSse2, 4};
        const int32_t offset = static_cast<int32_t>(nOffset);
        MapCells<int32_t>(w, h, s, pCells, path, [offset, nCount](int32_t v) {
            return ShiftRight(WrappingAdd(v, offset), nCount);
        }, offset, int32_t{nCount});
        return true;
    }
    case CELL_INT64:
        AddShiftScalar<int64_t>(w, h, s, pCells, nOffset, nCount);
        return true;
    case CELL_IEEE4:
        // The offset becomes its nearest single, e.g. 16777217 gives 16777216.0f, before the
        // single-precision form runs.
        AddShiftSingle(w, h, s, pCells, Int64ToSingle(nOffset), nCount);
        return true;
    // CELL_IEEE8 and invalid codes with a non-zero offset or count end here unchanged.
    default:
        return false;
    }
}

bool AddAndShiftCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell, CellType eType,
                      float fOffset, int16_t nCount)
{
    // Single cells keep the offset as given, fractions included.
    if (eType == CELL_IEEE4) {
        AddShiftSingle(nWidth, nHeight, nStrideCells, pFirstCell, fOffset, nCount);
        return true;
    }
    // Other types truncate: -2.7f gives -2. An offset below 1 in magnitude truncates to 0, so with
    // nCount 0 even CELL_IEEE8 returns true untouched.
    return AddAndShiftCells(nWidth, nHeight, nStrideCells, pFirstCell, eType, TruncateToInt64(fOffset), nCount);
}

bool RescaleCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell, CellType eType,
                  int64_t nOffset, uint8_t nSourceBits, uint8_t nTargetBits)
{
    if (eType != CELL_IEEE4) {
        // Source minus target lies in -255 to 255 for any two uint8 values, so it fits int16; 16
        // to 8 bits gives a right shift by 8.
        const auto count = static_cast<int16_t>(int{nSourceBits} - int{nTargetBits});
        return AddAndShiftCells(nWidth, nHeight, nStrideCells, pFirstCell, eType, nOffset, count);
    }
    if (nSourceBits == nTargetBits && nOffset == 0)
        return true;
    // 16 source bits give 65535 and 8 target bits 255, so the quotient is 257 and each cell
    // becomes (offset + v) times 1/257.
    const float sourceRange = UInt32ToSingle(uint32_t{1} << (nSourceBits % 32)) - 1.0f;
    const float targetRange = UInt32ToSingle(uint32_t{1} << (nTargetBits % 32)) - 1.0f;
    const float quotient = sourceRange / targetRange;
    // Groups of four on any processor (SSE2 is part of x86-64), then single cells.
    AddScaleSingle(nWidth, nHeight, nStrideCells, pFirstCell, Int64ToSingle(nOffset), 1.0f / quotient,
                   InPlacePath<SingleAddScaleRow>{AddScaleSingleRowSse2, 4});
    return true;
}

bool MultiplyCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell, CellType eType,
                   int32_t nFactor)
{
    // In place: the same rectangle is passed as both source and destination.
    return QRXMultiplyCellRect(nWidth, nHeight, pFirstCell, nStrideCells, pFirstCell, nStrideCells, eType, nFactor);
}

bool MultiplyCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell, CellType eType,
                   float fFactor)
{
    const int32_t w = nWidth;
    const int32_t h = nHeight;
    const int32_t s = nStrideCells;
    void* pCells = pFirstCell;
    switch (eType) {
    case CELL_UINT8:
        MultiplyBySingle<uint8_t>(w, h, s, pCells, fFactor);
        break;
    case CELL_UINT16:
        MultiplyBySingle<uint16_t>(w, h, s, pCells, fFactor);
        break;
    case CELL_UINT32:
        MultiplyBySingle<uint32_t>(w, h, s, pCells, fFactor);
        break;
    case CELL_UINT64:
        MultiplyBySingle<uint64_t>(w, h, s, pCells, fFactor);
        break;
    case CELL_INT8:
        MultiplyBySingle<int8_t>(w, h, s, pCells, fFactor);
        break;
    case CELL_INT16:
        MultiplyBySingle<int16_t>(w, h, s, pCells, fFactor);
        break;
    case CELL_INT32:
        MultiplyBySingle<int32_t>(w, h, s, pCells, fFactor);
        break;
    case CELL_INT64:
        MultiplyBySingle<int64_t>(w, h, s, pCells, fFactor);
        break;
    case CELL_IEEE4:
        // Source and destination are again the same cells.
        MultiplySingleCells(w, h, static_cast<float*>(pCells), s, static_cast<const float*>(pCells), s, fFactor);
        break;
    default:  // no double-precision arithmetic; invalid codes
        break;
    }
    // Reported true even when the type switch did nothing.
    return true;
}

bool ClampCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell, CellType eType, int64_t nLow,
                int64_t nHigh)
{
    // The only check on the pointer; a null first cell is refused even for an empty rectangle.
    if (pFirstCell == nullptr)
        return false;
    const int32_t w = nWidth;
    const int32_t h = nHeight;
    const int32_t s = nStrideCells;
    void* pCells = pFirstCell;
    switch (eType) {
    // Unsigned and int64 cells have no clamp loop here and go cell by cell.
    case CELL_UINT8:
        ClampIntegers<uint8_t>(w, h, s, pCells, nLow, nHigh);
        break;
    case CELL_UINT16:
        ClampIntegers<uint16_t>(w, h, s, pCells, nLow, nHigh);
        break;
    case CELL_UINT32:
        ClampIntegers<uint32_t>(w, h, s, pCells, nLow, nHigh);
        break;
    case CELL_UINT64:
        ClampIntegers<uint64_t>(w, h, s, pCells, nLow, nHigh);
        break;
    case CELL_INT8: {
        const Placement p = ReadPlacement(pCells);
        InPlacePath<Int8ClampRow> path;
        // 32 cells per AVX2 step, 16 per SSE4.1 step, each needing its alignment on the first
        // cell.
        if (p.f.bAvx2 && p.bAt32)
            path = {ClampInt8RowAvx2, 32};
        else if (p.bAt16 && p.f.bSse41)
            path = {ClampInt8RowSse41, 16};
        ClampIntegers<int8_t>(w, h, s, pCells, nLow, nHigh, path);
        break;
    }
    case CELL_INT16: {
        const Placement p = ReadPlacement(pCells);
        InPlacePath<Int16ClampRow> path;
        // 16 cells under AVX2, 8 under SSE2 or SSE3.
        if (p.f.bAvx2 && p.bAt32)
            path = {ClampInt16RowAvx2, 16};
        else if (p.bAt16 && (p.f.bSse3 || p.f.bSse2))
            path = {ClampInt16RowSse2, 8};
        ClampIntegers<int16_t>(w, h, s, pCells, nLow, nHigh, path);
        break;
    }
    case CELL_INT32: {
        // Without SSE4.1 the SSE3 path compares and selects, so it clamps exactly as the others do.
        const Placement p = ReadPlacement(pCells);
        InPlacePath<Int32ClampRow> path;
        if (p.f.bAvx2 && p.bAt32)
            path = {ClampInt32RowAvx2, 8};
        else if (p.bAt16 && p.f.bSse41)
            path = {ClampInt32RowSse41, 4};
        else if (p.bAt16 && p.f.bSse3)
            path = {ClampInt32RowSse2, 4};
        ClampIntegers<int32_t>(w, h, s, pCells, nLow, nHigh, path);
        break;
    }
    case CELL_INT64:
        ClampIntegers<int64_t>(w, h, s, pCells, nLow, nHigh);
        break;
    case CELL_IEEE4:
        // Bounds become their nearest singles, e.g. nLow 16777217 gives 16777216.0f.
        ClampSingles(w, h, s, pCells, Int64ToSingle(nLow), Int64ToSingle(nHigh));
        break;
    default:  // no double-precision arithmetic; invalid codes
        break;
    }
    // True for every type once the pointer is not null.
    return true;
}

bool ClampCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell, CellType eType, float fLow,
                float fHigh)
{
    // Checked here too, since the single-precision case never reaches the integer form.
    if (pFirstCell == nullptr)
        return false;
    // Single cells clamp with the float bounds as given, NaN included.
    if (eType == CELL_IEEE4) {
        ClampSingles(nWidth, nHeight, nStrideCells, pFirstCell, fLow, fHigh);
        return true;
    }
    // Bounds are pulled inward to integers, e.g. 1.5 and 7.9 give 2 and 7, then take the cell
    // type's low bits in the integer form.
    return ClampCells(nWidth, nHeight, nStrideCells, pFirstCell, eType, RoundLowerBoundUp(fLow),
                      RoundUpperBoundDown(fHigh));
}

bool ThresholdCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell, CellType eType,
                    int64_t nLow, int64_t nThreshold, int64_t nHigh)
{
    const int32_t w = nWidth;
    const int32_t h = nHeight;
    const int32_t s = nStrideCells;
    void* pCells = pFirstCell;
    // The bounds and the threshold convert into the cell's own type before any comparison.
    switch (eType) {
    case CELL_UINT8:
        ThresholdIntegers<uint8_t>(w, h, s, pCells, nLow, nThreshold, nHigh);
        break;
    case CELL_UINT16:
        ThresholdIntegers<uint16_t>(w, h, s, pCells, nLow, nThreshold, nHigh);
        break;
    case CELL_UINT32:
        ThresholdIntegers<uint32_t>(w, h, s, pCells, nLow, nThreshold, nHigh);
        break;
    case CELL_UINT64:
        ThresholdIntegers<uint64_t>(w, h, s, pCells, nLow, nThreshold, nHigh);
        break;
    case CELL_INT8:
        ThresholdIntegers<int8_t>(w, h, s, pCells, nLow, nThreshold, nHigh);
        break;
    case CELL_INT16:
        ThresholdIntegers<int16_t>(w, h, s, pCells, nLow, nThreshold, nHigh);
        break;
    case CELL_INT32:
        ThresholdIntegers<int32_t>(w, h, s, pCells, nLow, nThreshold, nHigh);
        break;
    case CELL_INT64:
        ThresholdIntegers<int64_t>(w, h, s, pCells, nLow, nThreshold, nHigh);
        break;
    case CELL_IEEE4:
        // Nearest singles of the three values, so 16777217 and 16777216 act as the same threshold.
        ThresholdCellsOf<float>(w, h, s, pCells, Int64ToSingle(nLow), Int64ToSingle(nThreshold), Int64ToSingle(nHigh));
        break;
    case CELL_IEEE8:
        // Doubles hold every int64 of magnitude up to 2^53 exactly; beyond that the nearest double
        // is used.
        ThresholdCellsOf<double>(w, h, s, pCells, Int64ToDouble(nLow), Int64ToDouble(nThreshold),
                                 Int64ToDouble(nHigh));
        break;
    default:
        break;
    }
    return true;
}

}  // namespace QRX::detail
