/*
 * Copies 16-bit cells row by row, adding noise from a table with wrap-around. DitheredCopy picks
 * one vector row function from the CPU features and the first destination cell's alignment. For
 * each row it computes the starting noise index. DitherOneRow splits the row where the index
 * wraps; the vector function does a prefix and a scalar loop finishes the rest.
 */
#include "vav/engine/dithered_copy.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "buffers/kernel_paths.h"
#include "vav/engine/noise_table.h"

namespace QRX::VAV::detail {

namespace {

using DitherRow = size_t (*)(int16_t*, const int16_t*, const int16_t*, size_t) noexcept;

// Returning 0 leaves the whole segment to the scalar loop.
size_t NoDitherRow(int16_t*, const int16_t*, const int16_t*, size_t) noexcept
{
    return 0;
}

DitherRow DitherRowFor(DitherPath path) noexcept
{
    switch (path) {
    case DitherPath::Avx2:
        return DitherRowAvx2;
    case DitherPath::Sse3:
        return DitherRowSse3;
    case DitherPath::Sse2:
        return DitherRowSse2;
    default:
        return NoDitherRow;
    }
}

// One row, split where the noise index wraps to the start of the table.
void DitherOneRow(int16_t* pDestination, const int16_t* pSource, size_t nWidth, size_t nNoiseIndex,
                  const int16_t* pNoise, DitherRow vectorRow) noexcept
{
    size_t column = 0;
    while (column < nWidth) {
        // Example: 10 cells starting at index kNoiseTableSize - 4 give a segment of 4, then the
        // remaining 6 start at index 0.
        const size_t segment = std::min(nWidth - column, size_t{kNoiseTableSize} - nNoiseIndex);
        int16_t* pDst = pDestination + column;
        const int16_t* pSrc = pSource + column;
        const int16_t* pNoiseRun = pNoise + nNoiseIndex;
        // The vector function returns the count it handled, and the scalar loop continues from
        // there.
        for (size_t x = vectorRow(pDst, pSrc, pNoiseRun, segment); x < segment; ++x)
            pDst[x] = QRX::detail::WrappingAdd(pSrc[x], pNoiseRun[x]);
        column += segment;
        nNoiseIndex = 0;
    }
}

}  // namespace

DitherPath ChooseDitherPath(const void* pFirstDestinationCell) noexcept
{
    using QRX::detail::IsAlignedTo;
    const QRX::detail::VectorFeatures features = QRX::detail::ReadVectorFeatures();
    if (features.bAvx2 && IsAlignedTo(pFirstDestinationCell, 32))
        return DitherPath::Avx2;
    // Without 16-byte alignment no vector path is used, even when AVX2 is present.
    if (!IsAlignedTo(pFirstDestinationCell, 16))
        return DitherPath::Scalar;
    if (features.bSse3)
        return DitherPath::Sse3;
    return features.bSse2 ? DitherPath::Sse2 : DitherPath::Scalar;
}

void DitheredCopy(int16_t* pDestination, int32_t nDestinationStride, const int16_t* pSource,
                  int32_t nSourceStride, int32_t nWidth, int32_t nHeight, uint32_t nNoiseRowStep,
                  const int16_t* pNoise) noexcept
{
    if (pDestination == nullptr || pSource == nullptr || nWidth <= 0 || nHeight <= 0)
        return;
    const size_t width = static_cast<size_t>(nWidth);
    if (pNoise == nullptr) {
        // memmove, because destination and source may be the same cells.
        for (int32_t row = 0; row < nHeight; ++row)
            std::memmove(pDestination + ptrdiff_t{row} * nDestinationStride,
                         pSource + ptrdiff_t{row} * nSourceStride, width * sizeof(int16_t));
        return;
    }
    const DitherRow vectorRow = DitherRowFor(ChooseDitherPath(pDestination));
    for (int32_t row = 0; row < nHeight; ++row) {
        // Multiplying in 64 bits keeps row times step from overflowing before the modulo.
        const size_t noiseIndex = static_cast<size_t>(uint64_t(row) * nNoiseRowStep % kNoiseTableSize);
        DitherOneRow(pDestination + ptrdiff_t{row} * nDestinationStride, pSource + ptrdiff_t{row} * nSourceStride,
                     width, noiseIndex, pNoise, vectorRow);
    }
}

}  // namespace QRX::VAV::detail
