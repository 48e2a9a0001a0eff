/*
 * Exports one drawing call for the host. On a recording device context it first stores the call's
 * arguments and a copy of the bitmap. Then, when the bitmap's header and pixel block agree and the
 * canvas holds 4 bytes per cell, it stretches the bitmap nearest-neighbour into the destination,
 * clipped to the canvas. Draw builds a table of source byte offsets per destination column once,
 * then walks each clipped row, picking its source row by the same centre rule in NearestSource.
 * 3-byte cells are copied as opaque and other cell sizes go through CompositeOver; exceptions stop
 * at the exported function.
 */
#include "tools/kivimage/kiv_image.h"

#include <algorithm>
#include <vector>

namespace {

using QRX::platform::DeviceContext;
using QRX::platform::DibSection;
using QRX::platform::DibStride;
using QRX::platform::DrawCallRecord;
using QRX::platform::RECT;

// The bitmap comes from another module; trust nothing its header and block do not agree on.
bool IsDrawableBitmap(const DibSection& bitmap)
{
    const auto& header = bitmap.header;
    // Dividing nSize by the height, instead of multiplying the height by the stride, keeps the
    // check from overflowing; together these ensure every row the header names lies inside the
    // nSize bytes of the block.
    const uint64_t nStride = DibStride(header.biWidth, header.biBitCount);
    return bitmap.pBits && nStride != 0 && header.biHeight >= 1 && bitmap.nStride >= nStride &&
           bitmap.nSize / uint64_t(header.biHeight) >= bitmap.nStride;
}

bool IsDrawableCanvas(const DeviceContext& context)
{
    // Draw steps pTarget 4 bytes per cell along a row, so a canvas of anything other than exactly
    // width x height x 4 bytes is refused.
    return context.nWidth >= 1 && context.nHeight >= 1 &&
           context.canvas.size() == size_t(context.nWidth) * size_t(context.nHeight) * 4;
}

void RecordCall(DeviceContext& context, const DibSection* pBitmap, const RECT* pDestination, double fValue,
                int32_t nDrawingArgument, int32_t nTrailingValue)
{
    DrawCallRecord record;
    record.nBitmap = reinterpret_cast<uintptr_t>(pBitmap);
    record.bHasBitmap = pBitmap != nullptr;
    record.bHasDestination = pDestination != nullptr;
    if (pDestination)
        record.rcDestination = *pDestination;
    record.fValue = fValue;
    record.nDrawingArgument = nDrawingArgument;
    record.nTrailingValue = nTrailingValue;
    if (pBitmap) {
        record.header = pBitmap->header;
        record.nStride = pBitmap->nStride;
        // The pixels are copied into the record, so it stays readable after the caller frees or
        // changes the bitmap.
        if (pBitmap->pBits)
            record.pixels.assign(pBitmap->pBits, pBitmap->pBits + pBitmap->nSize);
    }
    context.calls.push_back(std::move(record));
}

// The source cell whose span holds the centre of destination cell nOffset when nSource cells are
// stretched over nDestination cells. The product can pass 64 bits for extreme rectangles.
int32_t NearestSource(int64_t nOffset, int64_t nDestination, int32_t nSource)
{
    // Draw passes offsets from 0 to nDestination-1, so 2*nOffset+1 < 2*nDestination and the result
    // stays below nSource; for example, 4 source cells over 8 destination cells at offset 3 give
    // 7*4/16 = 1.
    const unsigned __int128 nCentre = static_cast<unsigned __int128>(2 * nOffset + 1) * uint32_t(nSource);
    return int32_t(nCentre / static_cast<unsigned __int128>(2 * nDestination));
}

// Source-over with straight alpha on both sides. A transparent destination takes the source exactly,
// an opaque source replaces the destination exactly and a transparent one leaves it alone.
void CompositeOver(uint8_t* pTarget, const uint8_t* pSource)
{
    const uint32_t nAlpha = pSource[3];
    if (nAlpha == 0)
        return;
    // nAlpha is at least 1 here, so nTotal is never zero; for example, alpha 128 over an opaque
    // target gives weights 32640 and 32385, a source channel of 200 over 0 becomes 100, and the
    // alpha becomes (65025+127)/255 = 255.
    const uint32_t nSourceWeight = nAlpha * 255;
    const uint32_t nTargetWeight = uint32_t(pTarget[3]) * (255 - nAlpha);
    const uint32_t nTotal = nSourceWeight + nTargetWeight;
    for (int c = 0; c < 3; ++c)
        pTarget[c] = uint8_t((pSource[c] * nSourceWeight + pTarget[c] * nTargetWeight + nTotal / 2) / nTotal);
    pTarget[3] = uint8_t((nTotal + 127) / 255);
}

void Draw(DeviceContext& context, const DibSection& bitmap, const RECT& destination)
{
    // Both edges are inclusive, and 64-bit arithmetic keeps right-left+1 from overflowing for
    // extreme rectangles.
    const int64_t nDestinationWidth = int64_t(destination.right) - destination.left + 1;
    const int64_t nDestinationHeight = int64_t(destination.bottom) - destination.top + 1;
    if (nDestinationWidth < 1 || nDestinationHeight < 1)
        return;
    const int32_t nFirstX = std::max(destination.left, 0);
    const int32_t nLastX = std::min(destination.right, context.nWidth - 1);
    const int32_t nFirstY = std::max(destination.top, 0);
    const int32_t nLastY = std::min(destination.bottom, context.nHeight - 1);
    if (nFirstX > nLastX || nFirstY > nLastY)
        return;

    const int32_t nBytesPerPixel = bitmap.header.biBitCount / 8;
    // Every row uses the same source columns, so their byte offsets are worked out once per call.
    std::vector<size_t> columnOffsets(size_t(nLastX - nFirstX) + 1);
    for (int32_t x = nFirstX; x <= nLastX; ++x) {
        const int32_t nColumn = NearestSource(int64_t(x) - destination.left, nDestinationWidth, bitmap.header.biWidth);
        columnOffsets[size_t(x - nFirstX)] = size_t(nColumn) * size_t(nBytesPerPixel);
    }
    for (int32_t y = nFirstY; y <= nLastY; ++y) {
        const uint8_t* pRow =
            bitmap.TopDownRow(NearestSource(int64_t(y) - destination.top, nDestinationHeight, bitmap.header.biHeight));
        uint8_t* pTarget = context.Pixel(nFirstX, y);
        for (size_t nOffset : columnOffsets) {
            const uint8_t* pSource = pRow + nOffset;
            if (nBytesPerPixel == 3) {
                pTarget[0] = pSource[0];
                pTarget[1] = pSource[1];
                pTarget[2] = pSource[2];
                pTarget[3] = 255;
            } else {
                CompositeOver(pTarget, pSource);
            }
            pTarget += 4;
        }
    }
}

}  // namespace

extern "C" void vKivImageDrawTransparentBitmap(QRX::platform::HDC hDC, QRX::platform::HBITMAP hBitmap,
                                               const QRX::platform::RECT* pDestination, double fValue,
                                               int32_t nDrawingArgument, int32_t nTrailingValue)
{
    if (!hDC)
        return;
    try {
        // Recording comes before any check, so calls that end up drawing nothing are kept too.
        if (hDC->bRecording)
            RecordCall(*hDC, hBitmap, pDestination, fValue, nDrawingArgument, nTrailingValue);
        if (hBitmap && pDestination && IsDrawableBitmap(*hBitmap) && IsDrawableCanvas(*hDC))
            Draw(*hDC, *hBitmap, *pDestination);
    } catch (...) {
        // Out of memory for the record or the column table: the host gets no drawing, not a crash.
    }
}
