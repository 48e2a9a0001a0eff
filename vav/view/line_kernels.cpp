// The scalar rules of the line kernels, the choice of a vector path for the in-place ones, and the two
// resamplers (scalar only). Compiled with -frounding-math: the bilinear resampler rounds in the
// thread's rounding mode, which its caller sets.

#include "vav/view/line_kernels.h"

#include <cmath>
#include <cstddef>

#include "buffers/kernel_paths.h"
#include "buffers/line_resampler.h"
#include "runtime/x86_convert.h"
#include "vav/view/line_kernels_vector.h"

namespace QRX::VAV::detail {

namespace {

using QRX::detail::WrappingAdd;
using QRX::detail::WrappingMultiply;

// ---- Cell arithmetic at the cell width: everything wraps, shifts are arithmetic ----

template <class T>
T Add(T a, T b) noexcept
{
    return WrappingAdd(a, b);
}

template <class T>
T Subtract(T a, T b) noexcept
{
    // Subtraction as a plus b times -1, so it wraps at the cell width as Add does.
    return WrappingAdd(a, WrappingMultiply(b, static_cast<T>(-1)));
}

template <class T>
T Multiply(T a, int32_t nFactor) noexcept
{
    return WrappingMultiply(a, static_cast<T>(nFactor));
}

template <int kCount, class T>
T ShiftDown(T value) noexcept
{
    // With arithmetic shifts negatives round down: -5 shifted by 1 gives -3.
    return static_cast<T>(value >> kCount);
}

template <class T>
T ClampCell(T value, T nMax) noexcept
{
    // Clamps into [0, nMax]: 300 with a maximum of 255 gives 255, and -4 gives 0.
    value = value > nMax ? nMax : value;
    return value < 0 ? T(0) : value;
}

template <class T>
T OpacityCell(T value) noexcept
{
    // Drops 3 low bits and then thresholds strictly above 128: 1040 gives 130 and so 255, while
    // 1024 gives exactly 128 and so 0.
    return ShiftDown<3>(value) > 128 ? T(255) : T(0);
}

// 255 for CELL_INT16 cells and 65535 for CELL_INT32 cells.
template <class T>
constexpr T kMaxColour = sizeof(T) == 2 ? T(255) : T(65535);

// The conversion of one cell position. The coefficients are 90/64, 22/64, 46/64 and 113/64 with the
// finer corrections -2/512, -1/4096, -2/512 and 3/512; red and blue carry an added 1, green does not.
template <class T>
void ConvertYUVCell(T& Y, T& U, T& V) noexcept
{
    // All three inputs lose 3 low bits first, and the results are written back in place: Y holds
    // red, U green and V blue. With all inputs 0, vFine, uTerm and vTerm are 0, so red = (32 >> 6)
    // + 0 + 1 = 1, green = 0 and blue = 1.
    const T y = ShiftDown<3>(Y);
    const T u = ShiftDown<3>(U);
    const T v = ShiftDown<3>(V);
    const T vFine = ShiftDown<3>(Add(Multiply(v, -2), T(4)));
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

// A path with no vector row handles 0 cells, so the scalar loop then does the whole row.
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

// The overload is chosen by the type of the null pointer passed in: 16-bit cells have Avx2 and
// Sse3 rows, 32-bit cells Avx2 and Sse41, and any other path falls back to scalar.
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
    // The stride counts cells of T, not bytes.
    return static_cast<T*>(band.pFirstCell) + ptrdiff_t{nRow} * band.nStride;
}

template <class T>
void ConvertYUVRect(const BandRect* pBands, bool bOpacity, int32_t nWidth, int32_t nHeight,
                    LineKernelPath path) noexcept
{
    const YUVRow<T> vectorRow = YUVRowFor(path, static_cast<T*>(nullptr));
    const size_t width = static_cast<size_t>(nWidth);
    for (int32_t row = 0; row < nHeight; ++row) {
        T* pY = RowOf<T>(pBands[0], row);
        T* pU = RowOf<T>(pBands[1], row);
        T* pV = RowOf<T>(pBands[2], row);
        T* pOpacity = bOpacity ? RowOf<T>(pBands[3], row) : nullptr;
        // The vector row returns how many cells it has handled, and the scalar loop finishes the
        // row from there. With three bands the opacity pointer is null, and the opacity step is
        // skipped.
        for (size_t x = vectorRow(pY, pU, pV, pOpacity, width); x < width; ++x) {
            ConvertYUVCell(pY[x], pU[x], pV[x]);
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
        // As with YUV, the vector row does a prefix and the scalar threshold does the rest.
        for (size_t x = vectorRow(pCells, width); x < width; ++x)
            pCells[x] = OpacityCell(pCells[x]);
    }
}

bool IsLineKernelCellType(SDK::CellType eCellType) noexcept
{
    return eCellType == SDK::CELL_INT16 || eCellType == SDK::CELL_INT32;
}

}  // namespace

// Only the first cell's alignment is checked: AVX2 needs 32 bytes and the SSE paths 16, so a
// 16-byte aligned CELL_INT32 row on an AVX2 machine takes Sse41 when it is present, or else the
// scalar path.
LineKernelPath ChooseLineKernelPath(const void* pFirstCell, SDK::CellType eCellType) noexcept
{
    using QRX::detail::IsAlignedTo;
    const QRX::detail::VectorFeatures features = QRX::detail::ReadVectorFeatures();
    if (!IsLineKernelCellType(eCellType))
        return LineKernelPath::Scalar;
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
    // Invalid arguments return with nothing changed; with 4 bands the fourth is thresholded as
    // opacity during the same pass.
    if (pBands == nullptr || (nBands != 3 && nBands != 4) || nWidth <= 0 || nHeight <= 0 ||
        !IsLineKernelCellType(eCellType))
        return;
    for (uint32_t band = 0; band < nBands; ++band) {
        if (pBands[band].pFirstCell == nullptr)
            return;
    }
    // The path is chosen from band 0's first cell alone, and then used for every band.
    const LineKernelPath path = ChooseLineKernelPath(pBands[0].pFirstCell, eCellType);
    if (eCellType == SDK::CELL_INT16)
        ConvertYUVRect<int16_t>(pBands, nBands == 4, nWidth, nHeight, path);
    else
        ConvertYUVRect<int32_t>(pBands, nBands == 4, nWidth, nHeight, path);
}

void ThresholdOpacity(const BandRect& band, int32_t nWidth, int32_t nHeight, SDK::CellType eCellType) noexcept
{
    if (band.pFirstCell == nullptr || nWidth <= 0 || nHeight <= 0 || !IsLineKernelCellType(eCellType))
        return;
    const LineKernelPath path = ChooseLineKernelPath(band.pFirstCell, eCellType);
    if (eCellType == SDK::CELL_INT16)
        ThresholdRect<int16_t>(band, nWidth, nHeight, path);
    else
        ThresholdRect<int32_t>(band, nWidth, nHeight, path);
}

}  // namespace QRX::VAV::detail

// Forwards with the C-style names that input_node_lines calls, for each cell width.
bool QRXResampleLineNearest16(int16_t* pDestination, const int16_t* pSource, double dStart, double dStep,
                              uint32_t nCount, uint32_t nShift) noexcept
{
    return QRX::detail::ResampleLineNearest(pDestination, pSource, dStart, dStep, nCount, nShift);
}

bool QRXResampleLineNearest32(int32_t* pDestination, const int32_t* pSource, double dStart, double dStep,
                              uint32_t nCount, uint32_t nShift) noexcept
{
    return QRX::detail::ResampleLineNearest(pDestination, pSource, dStart, dStep, nCount, nShift);
}

bool QRXResampleLineBilinear16(int16_t* pDestination, const int16_t* pUpper, const int16_t* pLower, uint32_t nShift,
                               double dStart, double dStep, double dWeight, int32_t nCount) noexcept
{
    // The bilinear kernel gets the kHalfEachCell walk, which input_node_lines reproduces with its
    // own +0.5 and step - 0.5 additions when it plans the columns to read.
    return QRX::detail::ResampleLineBilinear(pDestination, pUpper, pLower, nShift, dStart, dStep, dWeight, nCount,
                                             QRX::detail::BilinearWalk::kHalfEachCell);
}

bool QRXResampleLineBilinear32(int32_t* pDestination, const int32_t* pUpper, const int32_t* pLower, uint32_t nShift,
                               double dStart, double dStep, double dWeight, int32_t nCount) noexcept
{
    return QRX::detail::ResampleLineBilinear(pDestination, pUpper, pLower, nShift, dStart, dStep, dWeight, nCount,
                                             QRX::detail::BilinearWalk::kHalfEachCell);
}
