/*
 * Implements memory drawing surfaces: a device context over a zero-filled canvas of 32-bit pixels,
 * and bitmaps whose zero-filled pixel block comes from calloc behind a DibSection. A process-wide
 * atomic counts live bitmaps, raised by CreateDIBSection and lowered by DeleteObject. A test flag
 * makes creation fail after the header checks. Recorded draw calls keep a bottom-up copy of the
 * pixels that TopDownRow reads with bounds checks.
 */
#include "platform/device_context.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace QRX::platform {

namespace {

std::atomic<int64_t> g_nLiveBitmaps{0};
std::atomic<bool> g_bForceDibFailure{false};

// No process can map more than the 47-bit user address space; asking the allocator for more only
// invites a sanitizer's abort instead of a plain failure.
constexpr uint64_t kLargestPixelBlock = uint64_t(1) << 47;

// A negative height, meaning top-down rows in this header format, is refused, since every row
// lookup here assumes bottom-up storage.
bool IsAcceptedHeader(const BITMAPINFOHEADER& header)
{
    return header.biSize == kBitmapHeaderSize && header.biPlanes == 1 &&
           (header.biBitCount == 24 || header.biBitCount == 32) && header.biCompression == kBitmapUncompressed &&
           header.biWidth >= 1 && header.biHeight >= 1;
}

}  // namespace

const uint8_t* DrawCallRecord::TopDownRow(int32_t y) const
{
    if (y < 0 || y >= header.biHeight)
        return nullptr;
    // Rows are stored bottom-up: with height 4 and stride 12, row y = 0 starts at byte 36.
    const size_t nOffset = size_t(header.biHeight - 1 - y) * nStride;
    // Guards a record whose pixel copy is shorter than its header and stride imply.
    if (nStride == 0 || nOffset + nStride > pixels.size())
        return nullptr;
    return pixels.data() + nOffset;
}

std::unique_ptr<DeviceContext> CreateMemoryDeviceContext(int32_t nWidth, int32_t nHeight)
{
    if (nWidth < 1 || nHeight < 1)
        return nullptr;
    // Four bytes per pixel; two positive 31-bit sides cannot overflow 64 bits.
    const uint64_t nBytes = uint64_t(nWidth) * uint64_t(nHeight) * 4;  // below 2^64 for 31-bit sides
    if (nBytes > kLargestPixelBlock)
        return nullptr;
    try {
        auto pContext = std::make_unique<DeviceContext>();
        pContext->nWidth = nWidth;
        pContext->nHeight = nHeight;
        // assign zero-fills, so every pixel starts with alpha 0.
        pContext->canvas.assign(size_t(nBytes), 0);
        return pContext;
    } catch (...) {
        return nullptr;
    }
}

uint64_t DibStride(int32_t nWidth, uint16_t nBitCount)
{
    if (nWidth < 1)
        return 0;
    // 24-bit rows are padded to a multiple of 4: width 5 gives 15 bytes, rounded up to 16.
    if (nBitCount == 24)
        return (uint64_t(nWidth) * 3 + 3) & ~uint64_t(3);
    if (nBitCount == 32)
        return uint64_t(nWidth) * 4;
    return 0;
}

HBITMAP CreateDIBSection(const BITMAPINFOHEADER* pHeader, void** ppBits)
{
    if (ppBits)
        *ppBits = nullptr;
    if (!pHeader || !IsAcceptedHeader(*pHeader))
        return nullptr;
    const uint64_t nStride = DibStride(pHeader->biWidth, pHeader->biBitCount);
    uint64_t nSize = 0;
    // Rejects a product that overflows 64 bits, then caps the allocation at 2^47 bytes.
    if (__builtin_mul_overflow(nStride, uint64_t(pHeader->biHeight), &nSize) || nSize > kLargestPixelBlock)
        return nullptr;
    // Checked after validation, so a refused header fails for its own reason, and before anything
    // is allocated.
    if (g_bForceDibFailure.load(std::memory_order_relaxed))
        return nullptr;

    auto* pBits = static_cast<uint8_t*>(std::calloc(size_t(nSize), 1));
    if (!pBits)
        return nullptr;
    auto* pBitmap = new (std::nothrow) DibSection;
    if (!pBitmap) {
        std::free(pBits);
        return nullptr;
    }
    pBitmap->header = *pHeader;
    pBitmap->nStride = size_t(nStride);
    pBitmap->nSize = size_t(nSize);
    pBitmap->pBits = pBits;
    // Counted only once both allocations have succeeded.
    g_nLiveBitmaps.fetch_add(1, std::memory_order_relaxed);
    if (ppBits)
        *ppBits = pBits;
    return pBitmap;
}

bool DeleteObject(HBITMAP hBitmap)
{
    if (!hBitmap)
        return false;
    // free matches the calloc in CreateDIBSection.
    std::free(hBitmap->pBits);
    delete hBitmap;
    g_nLiveBitmaps.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

int64_t LiveBitmapCount()
{
    return g_nLiveBitmaps.load(std::memory_order_relaxed);
}

void ForceDibCreationFailure(bool bFail)
{
    g_bForceDibFailure.store(bFail, std::memory_order_relaxed);
}

}  // namespace QRX::platform
