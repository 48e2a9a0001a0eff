// Fill, zero, column and block kernels: the cell rules, and the choice of a vector path on each call.

#include "buffers/cell_kernels.h"

#include <bit>
#include <cstring>
#include <type_traits>

#include "buffers/cell_kernels_vector.h"
#include "buffers/kernel_paths.h"
#include "runtime/x86_convert.h"

using namespace QRX::SDK;

namespace QRX::detail {

namespace {

// A vector row loop and its group in cells; no loop means one cell at a time.
template <class Row>
struct VectorPath {
    // Null with group 0 by default: the result when no vector loop fits the cell type, the CPU
    // flags or the alignment.
    Row row = nullptr;
    size_t nGroupCells = 0;
};

// The cell map of a kernel without a vector path for the cell type.
struct NoVectorPart {
    template <class T>
    size_t operator()(T*, const T*, size_t) const noexcept
    {
        return 0;
    }
};

// ---- Fill ----

// The bits a cell receives from an integer value extended to 64 bits by its own signedness: integer
// cells keep the low bits; single precision takes the nearest value, except that unsigned 64-bit
// values from 2^63 up go by their signed reading plus 2^64.
bool IntegerFillBits(uint64_t nExtended, bool bUnsigned64, CellType eType, uint64_t& nBits)
{
    // For CELL_IEEE4 the cells get a float's bits rather than the integer's: an int32 value of 3
    // stores the bits of 3.0f.
    if (eType == CELL_IEEE4) {
        const float value = bUnsigned64 ? UInt64ToSingleViaSignedReading(nExtended)
                                        : Int64ToSingle(static_cast<int64_t>(nExtended));
        nBits = std::bit_cast<uint32_t>(value);
        return true;
    }
    // Integer cells keep only the low bytes later: an int8 -1, extended to all ones, fills
    // CELL_UINT8 with 255 and CELL_INT16 with -1.
    nBits = nExtended;
    // Any type that IsIntegerCellType rejects, other than CELL_IEEE4, makes the fill fail before
    // anything is written.
    return IsIntegerCellType(eType);
}

// Single precision goes into integer cells by the truncating conversion, into CELL_IEEE4 bit for bit.
bool SingleFillBits(float fValue, CellType eType, uint64_t& nBits)
{
    switch (eType) {
    case CELL_UINT8:
    case CELL_INT8:
    case CELL_UINT16:
    case CELL_INT16:
    case CELL_INT32:
        // The whole int32 is kept, and the cell takes only its low bytes: 300.7f truncates to 300
        // and fills CELL_UINT8 with 44.
        nBits = static_cast<uint32_t>(TruncateToInt32(fValue));
        return true;
    case CELL_UINT32:
    case CELL_INT64:
        // A 64-bit truncation keeps CELL_UINT32 values from 2^31 up to 2^32, which int32 cannot
        // hold.
        nBits = static_cast<uint64_t>(TruncateToInt64(fValue));
        return true;
    case CELL_UINT64:
        nBits = TruncateToUInt64(fValue);
        return true;
    case CELL_IEEE4:
        nBits = std::bit_cast<uint32_t>(fValue);
        return true;
    default:
        // Double-precision and invalid codes fail.
        return false;
    }
}

using FillRow = size_t (*)(void*, size_t, uint32_t, uint64_t) noexcept;

// Chosen anew on every call from the CPU flags and the alignment of the first cell only; the row
// stride is not tested. Only the signed 8-, 16- and 32-bit codes and CELL_IEEE4 can get a vector
// loop, so unsigned and 64-bit cells are filled one at a time.
FillRow ChooseFillPath(CellType eType, const void* pFirstCell)
{
    const VectorFeatures f = ReadVectorFeatures();
    // A first cell at an address that is a multiple of 16 but not of 32 can only get FillRowSse2.
    const bool bAt32 = IsAlignedTo(pFirstCell, 32);
    const bool bAt16 = IsAlignedTo(pFirstCell, 16);
    switch (eType) {
    case CELL_INT8:
        if (f.bAvx2 && bAt32)
            return FillRowAvx;
        return bAt16 && f.bSse41 ? FillRowSse2 : nullptr;
    case CELL_INT16:
        if (f.bAvx2 && bAt32)
            return FillRowAvx;
        return bAt16 && (f.bSse3 || f.bSse2) ? FillRowSse2 : nullptr;
    case CELL_INT32:
        if (f.bAvx2 && bAt32)
            return FillRowAvx;
        return bAt16 && (f.bSse41 || f.bSse3) ? FillRowSse2 : nullptr;
    case CELL_IEEE4:
        if ((f.bAvx2 || f.bAvx) && bAt32)
            return FillRowAvx;
        return bAt16 && (f.bSse3 || f.bSse2) ? FillRowSse2 : nullptr;
    default:
        return nullptr;
    }
}

template <class T>
void StoreCells(unsigned char* pCells, size_t nCount, uint64_t nBits)
{
    // The cast keeps the low bytes of nBits, as many as the cell's size.
    const T value = static_cast<T>(nBits);
    T* pTyped = reinterpret_cast<T*>(pCells);
    for (size_t x = 0; x < nCount; ++x)
        pTyped[x] = value;
}

// Stores the low bytes of nBits (the cell type's size) in every cell of the rectangle.
bool FillCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell, CellType eType,
               uint64_t nBits)
{
    // An empty or negative rectangle is a success that writes nothing.
    if (nWidth <= 0 || nHeight <= 0)
        return true;
    const uint32_t cellSize = static_cast<uint32_t>(QRXCellSize(eType));
    const FillRow vectorRow = ChooseFillPath(eType, pFirstCell);
    // Widened to ptrdiff_t before the multiply, so row offsets do not overflow 32 bits; a negative
    // stride walks the rows toward lower addresses.
    const ptrdiff_t strideBytes = ptrdiff_t{nStrideCells} * cellSize;
    const size_t width = static_cast<size_t>(nWidth);
    for (int32_t r = 0; r < nHeight; ++r) {
        unsigned char* pRow = static_cast<unsigned char*>(pFirstCell) + r * strideBytes;
        // The vector loop writes the head of the row and the switch writes the rest: if the loop
        // reports 16 of 21 cells, the last 5 are stored one by one. Without a loop, done is 0 and
        // the whole row is stored one cell at a time.
        const size_t done = vectorRow ? vectorRow(pRow, width, cellSize, nBits) : 0;
        unsigned char* pRest = pRow + done * cellSize;
        switch (cellSize) {
        case 1:
            StoreCells<uint8_t>(pRest, width - done, nBits);
            break;
        case 2:
            StoreCells<uint16_t>(pRest, width - done, nBits);
            break;
        case 4:
            StoreCells<uint32_t>(pRest, width - done, nBits);
            break;
        // Size 8 and any other size store 64-bit cells; only codes that passed the bit conversion
        // reach this point.
        default:
            StoreCells<uint64_t>(pRest, width - done, nBits);
            break;
        }
    }
    return true;
}

template <class V>
bool FillWithInteger(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell, CellType eType,
                     const V* pValue)
{
    using Extended = std::conditional_t<std::is_signed_v<V>, int64_t, uint64_t>;
    uint64_t bits = 0;
    // Extended by V's own signedness: int16 -2 becomes all ones except the last bit, while uint16
    // 65534 keeps zero upper bits. So CELL_IEEE4 gets -2.0f or 65534.0f, and CELL_INT16 gets -2
    // from either. A null value fails first.
    if (pValue == nullptr ||
        !IntegerFillBits(static_cast<uint64_t>(static_cast<Extended>(*pValue)), std::is_same_v<V, uint64_t>, eType,
                         bits))
        return false;
    return FillCells(nWidth, nHeight, nStrideCells, pFirstCell, eType, bits);
}

// ---- Columns ----

template <class T>
void ZeroColumn(int32_t nCount, T* pFirstCell, int32_t nStrideBytes)
{
    // A count of zero or less writes nothing.
    if (nCount <= 0)
        return;
    // A single cell needs no step, so any stride is accepted for it, zero included.
    if (nCount == 1) {
        *pFirstCell = T(0);
        return;
    }
    // Integer division turns the byte stride into a stride in cells, so it is expected to be a
    // multiple of sizeof(T); a negative stride walks up the column.
    const ptrdiff_t step = nStrideBytes / static_cast<int32_t>(sizeof(T));
    for (int32_t i = 0; i < nCount; ++i)
        pFirstCell[i * step] = T(0);
}

template <class T>
void CopyColumn(int32_t nCount, T* pDestination, int32_t nDestinationStrideBytes, const T* pSource,
                int32_t nSourceStrideBytes)
{
    if (nCount <= 0)
        return;
    if (nCount == 1) {
        *pDestination = *pSource;
        return;
    }
    // Each side has its own stride. Cells go in order from the first one, with no test for
    // overlap.
    const ptrdiff_t destinationStep = nDestinationStrideBytes / static_cast<int32_t>(sizeof(T));
    const ptrdiff_t sourceStep = nSourceStrideBytes / static_cast<int32_t>(sizeof(T));
    for (int32_t i = 0; i < nCount; ++i)
        pDestination[i * destinationStep] = pSource[i * sourceStep];
}

// Cells of each size travel as unsigned integers of that size, so every bit pattern arrives intact.
void ZeroColumnOfSize(int32_t nCellSize, int32_t nCount, void* pFirstCell, int32_t nStrideBytes)
{
    // Sizes other than 1, 2, 4 and 8 do nothing.
    switch (nCellSize) {
    case 1:
        ZeroColumn(nCount, static_cast<uint8_t*>(pFirstCell), nStrideBytes);
        break;
    case 2:
        ZeroColumn(nCount, static_cast<uint16_t*>(pFirstCell), nStrideBytes);
        break;
    case 4:
        ZeroColumn(nCount, static_cast<uint32_t*>(pFirstCell), nStrideBytes);
        break;
    case 8:
        ZeroColumn(nCount, static_cast<uint64_t*>(pFirstCell), nStrideBytes);
        break;
    default:
        break;
    }
}

void CopyColumnOfSize(int32_t nCellSize, int32_t nCount, void* pDestination, int32_t nDestinationStrideBytes,
                      const void* pSource, int32_t nSourceStrideBytes)
{
    switch (nCellSize) {
    case 1:
        CopyColumn(nCount, static_cast<uint8_t*>(pDestination), nDestinationStrideBytes,
                   static_cast<const uint8_t*>(pSource), nSourceStrideBytes);
        break;
    case 2:
        CopyColumn(nCount, static_cast<uint16_t*>(pDestination), nDestinationStrideBytes,
                   static_cast<const uint16_t*>(pSource), nSourceStrideBytes);
        break;
    case 4:
        CopyColumn(nCount, static_cast<uint32_t*>(pDestination), nDestinationStrideBytes,
                   static_cast<const uint32_t*>(pSource), nSourceStrideBytes);
        break;
    case 8:
        CopyColumn(nCount, static_cast<uint64_t*>(pDestination), nDestinationStrideBytes,
                   static_cast<const uint64_t*>(pSource), nSourceStrideBytes);
        break;
    default:
        break;
    }
}

// ---- Multiply and shift ----

// The destination lies in the source block: at or after its first cell, before the end of its rows.
bool LiesInSourceBlock(const void* pDestination, const void* pSource, int32_t nHeight, ptrdiff_t nSourceStrideBytes)
{
    // Compares addresses as integers. With the source at 1000, a stride of 100 and a height of 4,
    // destinations from 1000 to 1399 count. A zero or negative source stride gives an empty range,
    // and so false.
    const intptr_t destination = reinterpret_cast<intptr_t>(pDestination);
    const intptr_t source = reinterpret_cast<intptr_t>(pSource);
    return destination >= source && destination < source + intptr_t{nHeight} * nSourceStrideBytes;
}

template <class T, class Row>
void MultiplyIntegerCells(int32_t nWidth, int32_t nHeight, void* pDestination, int32_t nDestinationStride,
                          const void* pSource, int32_t nSourceStride, int64_t nFactor, VectorPath<Row> path)
{
    // For int16 cells a factor of 65539 becomes 3, which gives the same low 16 bits in every
    // product.
    const T factor = static_cast<T>(nFactor);  // only its low bits reach the product's low bits
    // if constexpr drops the call when Row is std::nullptr_t, so the scalar forms compile without
    // a row loop.
    const auto vectorPart = [&](T* pDst, const T* pSrc, size_t nCount) {
        if constexpr (std::is_same_v<Row, std::nullptr_t>)
            return size_t{0};
        else
            return path.row(pDst, pSrc, nCount, factor);
    };
    // MapCellRows receives the group size, the vector part and the per-cell wrapping multiply; the
    // strides here are in cells.
    MapCellRows(nWidth, nHeight, static_cast<T*>(pDestination), nDestinationStride, static_cast<const T*>(pSource),
                nSourceStride, path.nGroupCells, vectorPart, [factor](T v) { return WrappingMultiply(v, factor); });
}

template <class T, class Row>
void ShiftIntegerCells(int32_t nWidth, int32_t nHeight, void* pDestination, int32_t nDestinationStride,
                       const void* pSource, int32_t nSourceStride, int32_t nShift, VectorPath<Row> path)
{
    const auto vectorPart = [&](T* pDst, const T* pSrc, size_t nCount) {
        if constexpr (std::is_same_v<Row, std::nullptr_t>)
            return size_t{0};
        else
            return path.row(pDst, pSrc, nCount, nShift);
    };
    // Negated in 64 bits, so an nShift of INT32_MIN gives 2147483648 instead of overflowing.
    const int64_t leftCount = -int64_t{nShift};
    const auto shift = [nShift, leftCount](T v) {
        // A zero or positive count shifts right; a negative count shifts left by its magnitude.
        return nShift >= 0 ? ShiftRight(v, nShift) : ShiftLeft(v, leftCount);
    };
    MapCellRows(nWidth, nHeight, static_cast<T*>(pDestination), nDestinationStride, static_cast<const T*>(pSource),
                nSourceStride, path.nGroupCells, vectorPart, shift);
}

template <class T>
void MultiplyScalarCells(int32_t nWidth, int32_t nHeight, void* pDestination, int32_t nDestinationStride,
                         const void* pSource, int32_t nSourceStride, int64_t nFactor)
{
    // The empty path's vector part reports no cells done, so every cell takes the per-cell map.
    MultiplyIntegerCells<T>(nWidth, nHeight, pDestination, nDestinationStride, pSource, nSourceStride, nFactor,
                            VectorPath<std::nullptr_t>{});
}

template <class T>
void ShiftScalarCells(int32_t nWidth, int32_t nHeight, void* pDestination, int32_t nDestinationStride,
                      const void* pSource, int32_t nSourceStride, int32_t nShift)
{
    ShiftIntegerCells<T>(nWidth, nHeight, pDestination, nDestinationStride, pSource, nSourceStride, nShift,
                         VectorPath<std::nullptr_t>{});
}

using Int16MultiplyRow = size_t (*)(int16_t*, const int16_t*, size_t, int16_t) noexcept;
using Int32MultiplyRow = size_t (*)(int32_t*, const int32_t*, size_t, int32_t) noexcept;
using SingleMultiplyRow = size_t (*)(float*, const float*, size_t, float) noexcept;
using Int16ShiftRow = size_t (*)(int16_t*, const int16_t*, size_t, int32_t) noexcept;
using Int32ShiftRow = size_t (*)(int32_t*, const int32_t*, size_t, int32_t) noexcept;

// Only the destination's alignment is tested, again on each call. 32-byte alignment with AVX2
// gives groups of 16 cells; 16-byte alignment with SSE2 or SSE3 gives groups of 8.
VectorPath<Int16MultiplyRow> ChooseInt16MultiplyPath(const void* pDestination)
{
    const VectorFeatures f = ReadVectorFeatures();
    if (f.bAvx2 && IsAlignedTo(pDestination, 32))
        return {MultiplyInt16RowAvx2, 16};
    if ((f.bSse3 || f.bSse2) && IsAlignedTo(pDestination, 16))
        return {MultiplyInt16RowSse2, 8};
    return {};
}

// The 32-bit multiply instruction is SSE4.1: without that flag every cell goes singly, AVX2 or not.
VectorPath<Int32MultiplyRow> ChooseInt32MultiplyPath(const void* pDestination)
{
    const VectorFeatures f = ReadVectorFeatures();
    if (f.bSse41 && f.bAvx2 && IsAlignedTo(pDestination, 32))
        return {MultiplyInt32RowAvx2, 8};
    if (f.bSse41 && IsAlignedTo(pDestination, 16))
        return {MultiplyInt32RowSse41, 4};
    return {};
}

VectorPath<SingleMultiplyRow> ChooseSingleMultiplyPath(const void* pDestination)
{
    const VectorFeatures f = ReadVectorFeatures();
    // AVX alone is enough for the 256-bit float loop; the 256-bit integer loops here need AVX2.
    if ((f.bAvx2 || f.bAvx) && IsAlignedTo(pDestination, 32))
        return {MultiplySingleRowAvx, 8};
    if ((f.bSse3 || f.bSse2) && IsAlignedTo(pDestination, 16))
        return {MultiplySingleRowSse2, 4};
    return {};
}

VectorPath<Int16ShiftRow> ChooseInt16ShiftPath(const void* pDestination)
{
    const VectorFeatures f = ReadVectorFeatures();
    if (f.bAvx2 && IsAlignedTo(pDestination, 32))
        return {ShiftInt16RowAvx2, 16};
    if ((f.bSse3 || f.bSse2) && IsAlignedTo(pDestination, 16))
        return {ShiftInt16RowSse2, 8};
    return {};
}

VectorPath<Int32ShiftRow> ChooseInt32ShiftPath(const void* pDestination)
{
    const VectorFeatures f = ReadVectorFeatures();
    if (f.bAvx2 && IsAlignedTo(pDestination, 32))
        return {ShiftInt32RowAvx2, 8};
    // Under the SSE2 flag alone, 32-bit shifts go one cell at a time.
    if ((f.bSse41 || f.bSse3) && IsAlignedTo(pDestination, 16))
        return {ShiftInt32RowSse2, 4};
    return {};
}

// 2^n in single precision for n >= 0: exact up to 2^127, infinite beyond.
float PowerOfTwo(int64_t n)
{
    // From n = 128 the exponent field would overflow, so the result is positive infinity.
    if (n >= 128)
        return std::bit_cast<float>(0x7F800000u);
    // An exponent field of 127 + n with a zero fraction is 2^n: n = 0 gives 1.0f, n = 10 gives
    // 1024.0f, and n = 127 gives the largest finite power.
    return std::bit_cast<float>(static_cast<uint32_t>(127 + n) << 23);
}

}  // namespace

// One factor serves both the vector loop and MultiplySingle for the remaining cells. The path
// depends on the destination's alignment alone.
void MultiplySingleCells(int32_t nWidth, int32_t nHeight, float* pDestination, int32_t nDestinationStrideCells,
                         const float* pSource, int32_t nSourceStrideCells, float fFactor)
{
    const VectorPath<SingleMultiplyRow> path = ChooseSingleMultiplyPath(pDestination);
    const auto vectorPart = [&](float* pDst, const float* pSrc, size_t nCount) {
        return path.row(pDst, pSrc, nCount, fFactor);
    };
    MapCellRows(nWidth, nHeight, pDestination, nDestinationStrideCells, pSource, nSourceStrideCells, path.nGroupCells,
                vectorPart, [fFactor](float v) { return MultiplySingle(v, fFactor); });
}

}  // namespace QRX::detail

using namespace QRX::detail;

// ---- Fill and zero ----

bool QRXFillCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell, CellType eType,
                  const int8_t* pValue)
{
    // Each integer overload goes through FillWithInteger, which extends the value by its own
    // type's signedness before converting it.
    return FillWithInteger(nWidth, nHeight, nStrideCells, pFirstCell, eType, pValue);
}

bool QRXFillCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell, CellType eType,
                  const uint8_t* pValue)
{
    return FillWithInteger(nWidth, nHeight, nStrideCells, pFirstCell, eType, pValue);
}

bool QRXFillCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell, CellType eType,
                  const int16_t* pValue)
{
    return FillWithInteger(nWidth, nHeight, nStrideCells, pFirstCell, eType, pValue);
}

bool QRXFillCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell, CellType eType,
                  const uint16_t* pValue)
{
    return FillWithInteger(nWidth, nHeight, nStrideCells, pFirstCell, eType, pValue);
}

bool QRXFillCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell, CellType eType,
                  const int32_t* pValue)
{
    return FillWithInteger(nWidth, nHeight, nStrideCells, pFirstCell, eType, pValue);
}

bool QRXFillCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell, CellType eType,
                  const uint32_t* pValue)
{
    return FillWithInteger(nWidth, nHeight, nStrideCells, pFirstCell, eType, pValue);
}

bool QRXFillCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell, CellType eType,
                  const int64_t* pValue)
{
    return FillWithInteger(nWidth, nHeight, nStrideCells, pFirstCell, eType, pValue);
}

bool QRXFillCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell, CellType eType,
                  const uint64_t* pValue)
{
    return FillWithInteger(nWidth, nHeight, nStrideCells, pFirstCell, eType, pValue);
}

bool QRXFillCells(int32_t nWidth, int32_t nHeight, int32_t nStrideCells, void* pFirstCell, CellType eType,
                  const float* pValue)
{
    uint64_t bits = 0;
    // A null value, or a double-precision or invalid type, fails without writing.
    if (pValue == nullptr || !SingleFillBits(*pValue, eType, bits))
        return false;
    return FillCells(nWidth, nHeight, nStrideCells, pFirstCell, eType, bits);
}

bool QRXZeroCellRect(int32_t nWidth, int32_t nHeight, void* pFirstCell, int32_t nRowStrideBytes, CellType eType)
{
    // An invalid type, whose size is 0, and an empty rectangle both succeed without writing.
    const int32_t cellSize = QRXCellSize(eType);
    if (cellSize == 0 || nWidth <= 0 || nHeight <= 0)
        return true;
    // A single column is zeroed cell by cell at the row stride rather than with one memset per
    // row.
    if (nWidth == 1) {
        ZeroColumnOfSize(cellSize, nHeight, pFirstCell, nRowStrideBytes);
        return true;
    }
    // Only the cells of each row are cleared; bytes between one row's end and the next row's start
    // keep their values.
    const size_t rowBytes = static_cast<size_t>(nWidth) * static_cast<size_t>(cellSize);
    for (int32_t r = 0; r < nHeight; ++r)
        std::memset(static_cast<unsigned char*>(pFirstCell) + ptrdiff_t{r} * nRowStrideBytes, 0, rowBytes);
    return true;
}

// ---- Columns ----

void QRXZeroCellColumn(int32_t nCount, uint8_t* pFirstCell, int32_t nStrideBytes)
{
    // Each column overload zeroes cells of its own type; for float cells that writes +0.0f.
    ZeroColumn(nCount, pFirstCell, nStrideBytes);
}

void QRXZeroCellColumn(int32_t nCount, uint16_t* pFirstCell, int32_t nStrideBytes)
{
    ZeroColumn(nCount, pFirstCell, nStrideBytes);
}

void QRXZeroCellColumn(int32_t nCount, uint32_t* pFirstCell, int32_t nStrideBytes)
{
    ZeroColumn(nCount, pFirstCell, nStrideBytes);
}

void QRXZeroCellColumn(int32_t nCount, uint64_t* pFirstCell, int32_t nStrideBytes)
{
    ZeroColumn(nCount, pFirstCell, nStrideBytes);
}

void QRXZeroCellColumn(int32_t nCount, int8_t* pFirstCell, int32_t nStrideBytes)
{
    ZeroColumn(nCount, pFirstCell, nStrideBytes);
}

void QRXZeroCellColumn(int32_t nCount, int16_t* pFirstCell, int32_t nStrideBytes)
{
    ZeroColumn(nCount, pFirstCell, nStrideBytes);
}

void QRXZeroCellColumn(int32_t nCount, int32_t* pFirstCell, int32_t nStrideBytes)
{
    ZeroColumn(nCount, pFirstCell, nStrideBytes);
}

void QRXZeroCellColumn(int32_t nCount, int64_t* pFirstCell, int32_t nStrideBytes)
{
    ZeroColumn(nCount, pFirstCell, nStrideBytes);
}

void QRXZeroCellColumn(int32_t nCount, float* pFirstCell, int32_t nStrideBytes)
{
    ZeroColumn(nCount, pFirstCell, nStrideBytes);
}

// Typed column copies run forward with no overlap test, unlike QRXCopyCellRect.
void QRXCopyCellColumn(int32_t nCount, uint8_t* pDestination, int32_t nDestinationStrideBytes, const uint8_t* pSource,
                       int32_t nSourceStrideBytes)
{
    CopyColumn(nCount, pDestination, nDestinationStrideBytes, pSource, nSourceStrideBytes);
}

void QRXCopyCellColumn(int32_t nCount, uint16_t* pDestination, int32_t nDestinationStrideBytes,
                       const uint16_t* pSource, int32_t nSourceStrideBytes)
{
    CopyColumn(nCount, pDestination, nDestinationStrideBytes, pSource, nSourceStrideBytes);
}

void QRXCopyCellColumn(int32_t nCount, uint32_t* pDestination, int32_t nDestinationStrideBytes,
                       const uint32_t* pSource, int32_t nSourceStrideBytes)
{
    CopyColumn(nCount, pDestination, nDestinationStrideBytes, pSource, nSourceStrideBytes);
}

void QRXCopyCellColumn(int32_t nCount, uint64_t* pDestination, int32_t nDestinationStrideBytes,
                       const uint64_t* pSource, int32_t nSourceStrideBytes)
{
    CopyColumn(nCount, pDestination, nDestinationStrideBytes, pSource, nSourceStrideBytes);
}

void QRXCopyCellColumn(int32_t nCount, int8_t* pDestination, int32_t nDestinationStrideBytes, const int8_t* pSource,
                       int32_t nSourceStrideBytes)
{
    CopyColumn(nCount, pDestination, nDestinationStrideBytes, pSource, nSourceStrideBytes);
}

void QRXCopyCellColumn(int32_t nCount, int16_t* pDestination, int32_t nDestinationStrideBytes, const int16_t* pSource,
                       int32_t nSourceStrideBytes)
{
    CopyColumn(nCount, pDestination, nDestinationStrideBytes, pSource, nSourceStrideBytes);
}

void QRXCopyCellColumn(int32_t nCount, int32_t* pDestination, int32_t nDestinationStrideBytes, const int32_t* pSource,
                       int32_t nSourceStrideBytes)
{
    CopyColumn(nCount, pDestination, nDestinationStrideBytes, pSource, nSourceStrideBytes);
}

void QRXCopyCellColumn(int32_t nCount, int64_t* pDestination, int32_t nDestinationStrideBytes, const int64_t* pSource,
                       int32_t nSourceStrideBytes)
{
    CopyColumn(nCount, pDestination, nDestinationStrideBytes, pSource, nSourceStrideBytes);
}

void QRXCopyCellColumn(int32_t nCount, float* pDestination, int32_t nDestinationStrideBytes, const float* pSource,
                       int32_t nSourceStrideBytes)
{
    CopyColumn(nCount, pDestination, nDestinationStrideBytes, pSource, nSourceStrideBytes);
}

// ---- Blocks ----

bool QRXCopyCellRect(int32_t nWidth, int32_t nHeight, void* pDestination, int32_t nDestinationStrideBytes,
                     const void* pSource, int32_t nSourceStrideBytes, CellType eType)
{
    // An invalid type and an empty rectangle succeed with nothing copied.
    const int32_t cellSize = QRXCellSize(eType);
    if (cellSize == 0 || nWidth <= 0 || nHeight <= 0)
        return true;
    auto* pDst = static_cast<unsigned char*>(pDestination);
    const auto* pSrc = static_cast<const unsigned char*>(pSource);
    const size_t rowBytes = static_cast<size_t>(nWidth) * static_cast<size_t>(cellSize);
    // A row may overlap its own source row, hence memmove throughout.
    if (LiesInSourceBlock(pDst, pSrc, nHeight, nSourceStrideBytes)) {
        // Rows go from last to first when the destination starts inside the source. If the
        // destination is one stride past the source, copying row 0 first would overwrite source
        // row 1 before it is read.
        for (int32_t r = nHeight - 1; r >= 0; --r)
            std::memmove(pDst + ptrdiff_t{r} * nDestinationStrideBytes, pSrc + ptrdiff_t{r} * nSourceStrideBytes,
                         rowBytes);
        return true;
    }
    // The column copy runs forward cell by cell, so it is used only when the destination lies
    // outside the source block.
    if (nWidth == 1) {
        CopyColumnOfSize(cellSize, nHeight, pDst, nDestinationStrideBytes, pSrc, nSourceStrideBytes);
        return true;
    }
    // Top to bottom, for a destination before or outside the source block.
    for (int32_t r = 0; r < nHeight; ++r)
        std::memmove(pDst + ptrdiff_t{r} * nDestinationStrideBytes, pSrc + ptrdiff_t{r} * nSourceStrideBytes, rowBytes);
    return true;
}

// Each flipped row or column is copied on its own through QRXCopyCellRect, which handles the
// empty, invalid and overlapping cases.
bool QRXCopyCellRectFlipped(int32_t nWidth, int32_t nHeight, void* pDestination, int32_t nDestinationStrideBytes,
                            const void* pSource, int32_t nSourceStrideBytes, CellType eType, bool bFlipRows)
{
    auto* pDst = static_cast<unsigned char*>(pDestination);
    const auto* pSrc = static_cast<const unsigned char*>(pSource);
    bool bResult = true;
    if (bFlipRows) {
        // Destination row i takes source row nHeight - 1 - i: with 3 rows, rows 0, 1 and 2 come
        // from 2, 1 and 0.
        for (int32_t i = 0; i < nHeight; ++i) {
            bResult &= QRXCopyCellRect(nWidth, 1, pDst + ptrdiff_t{i} * nDestinationStrideBytes,
                                       nDestinationStrideBytes, pSrc + ptrdiff_t{nHeight - 1 - i} * nSourceStrideBytes,
                                       nSourceStrideBytes, eType);
        }
        return bResult;
    }
    const ptrdiff_t cellSize = QRXCellSize(eType);
    // Without bFlipRows the columns are mirrored instead: destination column j takes source column
    // nWidth - 1 - j, each copied as a rectangle one cell wide.
    for (int32_t j = 0; j < nWidth; ++j) {
        bResult &= QRXCopyCellRect(1, nHeight, pDst + j * cellSize, nDestinationStrideBytes,
                                   pSrc + (nWidth - 1 - j) * cellSize, nSourceStrideBytes, eType);
    }
    return bResult;
}

bool QRXMultiplyCellRect(int32_t nWidth, int32_t nHeight, void* pDestination, int32_t nDestinationStrideCells,
                         const void* pSource, int32_t nSourceStrideCells, CellType eType, int64_t nFactor)
{
    const int32_t w = nWidth;
    const int32_t h = nHeight;
    void* pDst = pDestination;
    const int32_t ds = nDestinationStrideCells;
    const void* pSrc = pSource;
    const int32_t ss = nSourceStrideCells;
    // Only int16 and int32 cells get vector loops; the other integer types go one cell at a time
    // with a wrapping product.
    switch (eType) {
    case CELL_UINT8:
        MultiplyScalarCells<uint8_t>(w, h, pDst, ds, pSrc, ss, nFactor);
        break;
    case CELL_UINT16:
        MultiplyScalarCells<uint16_t>(w, h, pDst, ds, pSrc, ss, nFactor);
        break;
    case CELL_UINT32:
        MultiplyScalarCells<uint32_t>(w, h, pDst, ds, pSrc, ss, nFactor);
        break;
    case CELL_UINT64:
        MultiplyScalarCells<uint64_t>(w, h, pDst, ds, pSrc, ss, nFactor);
        break;
    case CELL_INT8:
        MultiplyScalarCells<int8_t>(w, h, pDst, ds, pSrc, ss, nFactor);
        break;
    case CELL_INT16:
        MultiplyIntegerCells<int16_t>(w, h, pDst, ds, pSrc, ss, nFactor, ChooseInt16MultiplyPath(pDst));
        break;
    case CELL_INT32:
        MultiplyIntegerCells<int32_t>(w, h, pDst, ds, pSrc, ss, nFactor, ChooseInt32MultiplyPath(pDst));
        break;
    case CELL_INT64:
        MultiplyScalarCells<int64_t>(w, h, pDst, ds, pSrc, ss, nFactor);
        break;
    // The factor becomes the nearest single-precision value, so factors above 2^24 can lose low
    // bits.
    case CELL_IEEE4:
        MultiplySingleCells(w, h, static_cast<float*>(pDst), ds, static_cast<const float*>(pSrc), ss,
                            Int64ToSingle(nFactor));
        break;
    default:  // no double-precision arithmetic; invalid codes
        break;
    }
    // Always true, even for the types that change nothing.
    return true;
}

bool QRXShiftCellRect(int32_t nWidth, int32_t nHeight, void* pDestination, int32_t nDestinationStrideCells,
                      const void* pSource, int32_t nSourceStrideCells, CellType eType, int32_t nShift)
{
    const int32_t w = nWidth;
    const int32_t h = nHeight;
    void* pDst = pDestination;
    const int32_t ds = nDestinationStrideCells;
    const void* pSrc = pSource;
    const int32_t ss = nSourceStrideCells;
    switch (eType) {
    case CELL_UINT8:
        ShiftScalarCells<uint8_t>(w, h, pDst, ds, pSrc, ss, nShift);
        break;
    case CELL_UINT16:
        ShiftScalarCells<uint16_t>(w, h, pDst, ds, pSrc, ss, nShift);
        break;
    case CELL_UINT32:
        ShiftScalarCells<uint32_t>(w, h, pDst, ds, pSrc, ss, nShift);
        break;
    case CELL_UINT64:
        ShiftScalarCells<uint64_t>(w, h, pDst, ds, pSrc, ss, nShift);
        break;
    case CELL_INT8:
        ShiftScalarCells<int8_t>(w, h, pDst, ds, pSrc, ss, nShift);
        break;
    case CELL_INT16:
        // As with multiply, only the 16- and 32-bit signed cells have vector shift loops.
        ShiftIntegerCells<int16_t>(w, h, pDst, ds, pSrc, ss, nShift, ChooseInt16ShiftPath(pDst));
        break;
    case CELL_INT32:
        ShiftIntegerCells<int32_t>(w, h, pDst, ds, pSrc, ss, nShift, ChooseInt32ShiftPath(pDst));
        break;
    case CELL_INT64:
        ShiftScalarCells<int64_t>(w, h, pDst, ds, pSrc, ss, nShift);
        break;
    case CELL_IEEE4: {
        // Powers of two, so the factor is exact; from 2^128 on the power is infinite in single
        // precision and a right shift's factor is 0.
        const float factor = nShift >= 0 ? 1.0f / PowerOfTwo(nShift) : PowerOfTwo(-int64_t{nShift});
        // nShift 3 multiplies by 0.125 and nShift -2 by 4. An nShift of 200 makes the factor 0, so
        // finite cells become zeros of their own sign.
        MultiplySingleCells(w, h, static_cast<float*>(pDst), ds, static_cast<const float*>(pSrc), ss, factor);
        break;
    }
    default:  // no double-precision arithmetic; invalid codes
        break;
    }
    return true;
}
