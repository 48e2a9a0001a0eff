// The scalar rules of the line kernels, the choice of a vector path for the in-place ones, and the two
// resamplers (scalar only). Compiled with -frounding-math: the bilinear resampler rounds in the
// thread's rounding mode, which its caller sets.

#include "vav/reader/line_kernels.h"

#include <cmath>
#include <cstddef>

#include "buffers/kernel_paths.h"
#include "buffers/x86_convert.h"
#include "vav/reader/line_kernels_vector.h"

namespace QRX::VAV::detail {

namespace {

using QRX::detail::WrappingAdd;
using QRX::detail::WrappingMultiply;

// ---- Cell arithmetic at the cell width: everything wraps, shifts are arithmetic ----

template <class T>
T Add(T a, T b) noexcept
{
    // Wraps at the cell width, so adding 1 to the largest int16 gives the smallest instead of
    // overflowing.
    return WrappingAdd(a, b);
}

template <class T>
T Subtract(T a, T b) noexcept
{
    // Subtraction is done as addition of the wrapped negation, which keeps the minimum value from
    // overflowing: negating -32768 as int16 yields -32768 again.
    return WrappingAdd(a, WrappingMultiply(b, static_cast<T>(-1)));
}

template <class T>
T Multiply(T a, int32_t nFactor) noexcept
{
    // The factor is narrowed to the cell type first, so for int16 it is taken modulo 2^16 before
    // the multiply.
    return WrappingMultiply(a, static_cast<T>(nFactor));
}

template <int kCount, class T>
T ShiftDown(T value) noexcept
{
    // Shifts of a negative cell round toward minus infinity, e.g. ShiftDown<3>(-9) is -2.
    return static_cast<T>(value >> kCount);
}

template <class T>
T ClampCell(T value, T nMax) noexcept
{
    // Bounds to the range 0 to nMax: with nMax 255, 300 becomes 255 and -5 becomes 0.
    value = value > nMax ? nMax : value;
    return value < 0 ? T(0) : value;
}

template <class T>
T OpacityCell(T value) noexcept
{
    // Makes a cell fully on or off after dropping three bits: 1032 gives 129 and so 255, while
    // 1024 gives 128 and so 0.
    return ShiftDown<3>(value) > 128 ? T(255) : T(0);
}

// The upper clamp is 255 for 16-bit cells and 65535 for 32-bit cells.
template <class T>
constexpr T kMaxColour = sizeof(T) == 2 ? T(255) : T(65535);

// The conversion of one cell position. The coefficients are 90/64, 22/64, 46/64 and 113/64 with the
// finer corrections -2/512, -1/4096, -2/512 and 3/512; red and blue carry an added 1, green does not.
template <class T>
void ConvertYUVCell(T& Y, T& U, T& V) noexcept
{
    // Each input first loses its low three bits. The three results replace Y, U and V in place as
    // red, green and blue.
    const T y = ShiftDown<3>(Y);
    const T u = ShiftDown<3>(U);
    const T v = ShiftDown<3>(V);
    const T vFine = ShiftDown<3>(Add(Multiply(v, -2), T(4)));
    // Worked case with Y=800 and U=V=0: y is 100, and every fine and coefficient term is 0 because
    // 32>>6 is 0. So red and blue come to 101 and green to 100.
    const T red = Add(Add(ShiftDown<6>(Add(Add(vFine, Multiply(v, 90)), T(32))), y), T(1));
    const T uFine = ShiftDown<6>(Add(Multiply(u, -1), T(32)));
    const T uTerm = ShiftDown<6>(Add(Add(uFine, Multiply(u, 22)), T(32)));
    const T vTerm = ShiftDown<6>(Add(Add(vFine, Multiply(v, 46)), T(32)));
    const T green = Subtract(Subtract(y, uTerm), vTerm);
    const T blueFine = ShiftDown<3>(Add(Multiply(u, 3), T(4)));
    const T blue = Add(Add(ShiftDown<6>(Add(Add(blueFine, Multiply(u, 113)), T(32))), y), T(1));
    Y = ClampCell(red, kMaxColour<T>);
    U = ClampCell(green, kMaxColour<T>);
    V = ClampCell(blue, kMaxColour<T>);
}

// ---- The vector rows of each path ----

template <class T>
using YUVRow = size_t (*)(T*, T*, T*, T*, size_t) noexcept;
template <class T>
using ThresholdRow = size_t (*)(T*, size_t) noexcept;

// These vector rows serve paths with no kernel. They report 0 cells done, so the scalar loop that
// follows handles the whole row.
size_t NoYUVRow16(int16_t*, int16_t*, int16_t*, int16_t*, size_t) noexcept
{
    return 0;
}

size_t NoYUVRow32(int32_t*, int32_t*, int32_t*, int32_t*, size_t) noexcept
{
    return 0;
}

size_t NoThresholdRow16(int16_t*, size_t) noexcept
{
    return 0;
}

size_t NoThresholdRow32(int32_t*, size_t) noexcept
{
    return 0;
}

// The unused pointer argument only picks the overload by cell type. For int16 there are AVX2 and
// SSE3 rows, and any other path gets the row that does nothing.
YUVRow<int16_t> YUVRowFor(LineKernelPath path, int16_t*) noexcept
{
    switch (path) {
    case LineKernelPath::Avx2:
        return ConvertYUVRowInt16Avx2;
    case LineKernelPath::Sse3:
        return ConvertYUVRowInt16Sse3;
    default:
        return NoYUVRow16;
    }
}

// For int32 the 128-bit row needs SSE4.1 instead of SSE3.
YUVRow<int32_t> YUVRowFor(LineKernelPath path, int32_t*) noexcept
{
    switch (path) {
    case LineKernelPath::Avx2:
        return ConvertYUVRowInt32Avx2;
    case LineKernelPath::Sse41:
        return ConvertYUVRowInt32Sse41;
    default:
        return NoYUVRow32;
    }
}

ThresholdRow<int16_t> ThresholdRowFor(LineKernelPath path, int16_t*) noexcept
{
    switch (path) {
    case LineKernelPath::Avx2:
        return ThresholdRowInt16Avx2;
    case LineKernelPath::Sse3:
        return ThresholdRowInt16Sse3;
    default:
        return NoThresholdRow16;
    }
}

ThresholdRow<int32_t> ThresholdRowFor(LineKernelPath path, int32_t*) noexcept
{
    switch (path) {
    case LineKernelPath::Avx2:
        return ThresholdRowInt32Avx2;
    case LineKernelPath::Sse41:
        return ThresholdRowInt32Sse41;
    default:
        return NoThresholdRow32;
    }
}

template <class T>
T* RowOf(const BandRect& band, int32_t nRow) noexcept
{
    // The stride counts cells, not bytes, since it is added to a T pointer. The row is widened to
    // ptrdiff_t first, so row times stride is computed in the wider type.
    return static_cast<T*>(band.pFirstCell) + ptrdiff_t{nRow} * band.nStride;
}

template <class T>
void ConvertYUVRect(const BandRect* pBands, bool bOpacity, int32_t nWidth, int32_t nHeight,
                    LineKernelPath path) noexcept
{
    // The vector row is chosen once for the whole rectangle, from the path the caller got for band
    // 0's first cell.
    const YUVRow<T> vectorRow = YUVRowFor(path, static_cast<T*>(nullptr));
    const size_t width = static_cast<size_t>(nWidth);
    for (int32_t row = 0; row < nHeight; ++row) {
        T* pY = RowOf<T>(pBands[0], row);
        T* pU = RowOf<T>(pBands[1], row);
        T* pV = RowOf<T>(pBands[2], row);
        T* pOpacity = bOpacity ? RowOf<T>(pBands[3], row) : nullptr;
        // The vector row returns how many leading cells it has done, and the scalar loop finishes
        // the remaining tail from that index.
        for (size_t x = vectorRow(pY, pU, pV, pOpacity, width); x < width; ++x) {
            ConvertYUVCell(pY[x], pU[x], pV[x]);
            // With a fourth band, its opacity cells are thresholded in the same pass as the colour
            // conversion.
            if (pOpacity)
                pOpacity[x] = OpacityCell(pOpacity[x]);
        }
    }
}

template <class T>
void ThresholdRect(const BandRect& band, int32_t nWidth, int32_t nHeight, LineKernelPath path) noexcept
{
    const ThresholdRow<T> vectorRow = ThresholdRowFor(path, static_cast<T*>(nullptr));
    const size_t width = static_cast<size_t>(nWidth);
    for (int32_t row = 0; row < nHeight; ++row) {
        T* pCells = RowOf<T>(band, row);
        for (size_t x = vectorRow(pCells, width); x < width; ++x)
            pCells[x] = OpacityCell(pCells[x]);
    }
}

bool IsLineKernelCellType(SDK::CellType eCellType) noexcept
{
    return eCellType == SDK::CELL_INT16 || eCellType == SDK::CELL_INT32;
}

}  // namespace

LineKernelPath ChooseLineKernelPath(const void* pFirstCell, SDK::CellType eCellType) noexcept
{
    using QRX::detail::IsAlignedTo;
    const QRX::detail::VectorFeatures features = QRX::detail::ReadVectorFeatures();
    if (!IsLineKernelCellType(eCellType))
        return LineKernelPath::Scalar;
    // Paths are tried widest first. AVX2 needs 32-byte alignment of the first cell and the 128-bit
    // paths need 16. So an int32 row aligned to 16 but not 32, on a machine with AVX2 and SSE4.1,
    // gets Sse41.
    if (features.bAvx2 && IsAlignedTo(pFirstCell, 32))
        return LineKernelPath::Avx2;
    if (eCellType == SDK::CELL_INT16 && features.bSse3 && IsAlignedTo(pFirstCell, 16))
        return LineKernelPath::Sse3;
    if (eCellType == SDK::CELL_INT32 && features.bSse41 && IsAlignedTo(pFirstCell, 16))
        return LineKernelPath::Sse41;
    return LineKernelPath::Scalar;
}

void ConvertYUVToRGB(const BandRect* pBands, uint32_t nBands, int32_t nWidth, int32_t nHeight,
                     SDK::CellType eCellType) noexcept
{
    // Bad input returns silently: anything but 3 or 4 bands, an empty size, another cell type, or
    // any band without cells leaves every band unchanged.
    if (pBands == nullptr || (nBands != 3 && nBands != 4) || nWidth <= 0 || nHeight <= 0 ||
        !IsLineKernelCellType(eCellType))
        return;
    for (uint32_t band = 0; band < nBands; ++band) {
        if (pBands[band].pFirstCell == nullptr)
            return;
    }
    const LineKernelPath path = ChooseLineKernelPath(pBands[0].pFirstCell, eCellType);
    if (eCellType == SDK::CELL_INT16)
        ConvertYUVRect<int16_t>(pBands, nBands == 4, nWidth, nHeight, path);
    else
        ConvertYUVRect<int32_t>(pBands, nBands == 4, nWidth, nHeight, path);
}

void ThresholdOpacity(const BandRect& band, int32_t nWidth, int32_t nHeight, SDK::CellType eCellType) noexcept
{
    // Like the conversion, this returns silently for a missing buffer, an empty size or another
    // cell type.
    if (band.pFirstCell == nullptr || nWidth <= 0 || nHeight <= 0 || !IsLineKernelCellType(eCellType))
        return;
    const LineKernelPath path = ChooseLineKernelPath(band.pFirstCell, eCellType);
    if (eCellType == SDK::CELL_INT16)
        ThresholdRect<int16_t>(band, nWidth, nHeight, path);
    else
        ThresholdRect<int32_t>(band, nWidth, nHeight, path);
}

}  // namespace QRX::VAV::detail

namespace {

using QRX::detail::ShiftRight;

// Positions in 32.32 fixed point whose low 16 fraction bits are zero: the start and the step keep 16
// fraction bits, and one 64-bit addition per cell walks the source.
template <class T>
bool ResampleLineNearest(T* pDestination, const T* pSource, double dStart, double dStep, uint32_t nCount,
                         uint32_t nShift) noexcept
{
    using QRX::detail::TruncateToUInt64;
    // A zero count succeeds even with null pointers; the null check applies only when there is
    // work.
    if (nCount == 0)
        return true;
    if (pDestination == nullptr || pSource == nullptr)
        return false;
    // The start and step are cut to 1/65536 and moved into 32.32 form. For example, dStart 1.5 and
    // dStep 0.25 read source cells 1, 1, 2, 2 for the first four outputs.
    uint64_t position = TruncateToUInt64(dStart * 65536.0) << 16;
    const uint64_t advance = TruncateToUInt64(dStep * 65536.0) << 16;
    for (uint32_t i = 0; i < nCount; ++i) {
        // Each picked cell is shifted right by nShift before it is stored.
        pDestination[i] = ShiftRight(pSource[position >> 32], nShift);
        position += advance;
    }
    return true;
}

template <class T>
bool ResampleLineBilinear(T* pDestination, const T* pUpper, const T* pLower, uint32_t nShift, double dStart,
                          double dStep, double dWeight, int32_t nCount) noexcept
{
    using namespace QRX::detail;
    if (nCount <= 0)
        return true;
    if (pDestination == nullptr || pUpper == nullptr || pLower == nullptr)
        return false;
    // x gains 0.5 at the top of each pass and dStep-0.5 at the bottom, so it samples at
    // dStart+0.5+i*dStep. With dStart 2 and dStep 1, the first output blends cells 1 and 2 at
    // fraction 0.5, the next cells 2 and 3.
    const double dAdvance = dStep - 0.5;
    double x = dStart;
    for (int32_t i = 0; i < nCount; ++i) {
        x = x + 0.5;
        const int64_t right = TruncateToInt64(std::floor(x));
        // Wrapped, so that the indefinite value of a NaN position is no signed overflow.
        const int64_t left = static_cast<int64_t>(static_cast<uint64_t>(right) - 1u);
        const double fraction = x - std::trunc(x);
        // Cells are widened to int64 so that b-a of two int32 cells cannot overflow.
        const int64_t a = pUpper[left];
        const int64_t b = pUpper[right];
        const int64_t c = pLower[left];
        const int64_t e = pLower[right];
        const double top = Int64ToDouble(b - a) * fraction + Int64ToDouble(a);
        const double bottom = Int64ToDouble(e - c) * fraction + Int64ToDouble(c);
        // dWeight blends top to bottom: 0 gives the upper line's value and 1 the lower line's.
        const double value = (bottom - top) * dWeight + top;
        // The cast keeps the low bits: a 16-bit cell is cut before it is shifted.
        const T cell = static_cast<T>(RoundToInt32(RoundToSingle(value)));
        pDestination[i] = ShiftRight(cell, nShift);
        x = x + dAdvance;
    }
    return true;
}

}  // namespace

// These exported forms of the templates for each cell width only forward their arguments.
bool QRXResampleLineNearest16(int16_t* pDestination, const int16_t* pSource, double dStart, double dStep,
                              uint32_t nCount, uint32_t nShift) noexcept
{
    return ResampleLineNearest(pDestination, pSource, dStart, dStep, nCount, nShift);
}

bool QRXResampleLineNearest32(int32_t* pDestination, const int32_t* pSource, double dStart, double dStep,
                              uint32_t nCount, uint32_t nShift) noexcept
{
    return ResampleLineNearest(pDestination, pSource, dStart, dStep, nCount, nShift);
}

bool QRXResampleLineBilinear16(int16_t* pDestination, const int16_t* pUpper, const int16_t* pLower, uint32_t nShift,
                               double dStart, double dStep, double dWeight, int32_t nCount) noexcept
{
    return ResampleLineBilinear(pDestination, pUpper, pLower, nShift, dStart, dStep, dWeight, nCount);
}

bool QRXResampleLineBilinear32(int32_t* pDestination, const int32_t* pUpper, const int32_t* pLower, uint32_t nShift,
                               double dStart, double dStep, double dWeight, int32_t nCount) noexcept
{
    return ResampleLineBilinear(pDestination, pUpper, pLower, nShift, dStart, dStep, dWeight, nCount);
}
