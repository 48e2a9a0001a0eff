#pragma once

// Memory stand-ins for the drawing surfaces a host hands to the toolkit: a device context that is a
// plain canvas, and device-independent bitmaps that are plain pixel blocks. Everything here is plain
// data, so every module (host program, toolkit library, sibling drawing library) may compile its own
// copy of this code and still read the same objects.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace QRX::platform {

// A device rectangle in device pixels.
struct RECT {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

// The header describing a device-independent bitmap, field for field as the host expects it.
struct BITMAPINFOHEADER {
    uint32_t biSize = 0;
    int32_t biWidth = 0;
    int32_t biHeight = 0;  // positive: rows are stored bottom-up
    uint16_t biPlanes = 0;
    uint16_t biBitCount = 0;
    uint32_t biCompression = 0;
    uint32_t biSizeImage = 0;
    int32_t biXPelsPerMeter = 0;
    int32_t biYPelsPerMeter = 0;
    uint32_t biClrUsed = 0;
    uint32_t biClrImportant = 0;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);

inline constexpr uint32_t kBitmapHeaderSize = 40;
inline constexpr uint32_t kBitmapUncompressed = 0;

// What one call of the sibling drawing function received, kept by a recording device context.
struct DrawCallRecord {
    uintptr_t nBitmap = 0;  // the handle's value only: the bitmap is deleted after the call
    bool bHasBitmap = false;
    bool bHasDestination = false;
    RECT rcDestination;
    double fValue = 0;
    int32_t nDrawingArgument = 0;
    int32_t nTrailingValue = 0;
    BITMAPINFOHEADER header;  // zero when there was no bitmap
    size_t nStride = 0;
    std::vector<uint8_t> pixels;  // the pixel block as it lay in memory, bottom row first

    // Row y of the picture counted from its top, or null when there is no such row.
    const uint8_t* TopDownRow(int32_t y) const;
};

// A memory device context: a top-down canvas of 32-bit pixels, bytes B, G, R, A with straight
// (not premultiplied) alpha, created fully transparent.
struct DeviceContext {
    int32_t nWidth = 0;
    int32_t nHeight = 0;
    std::vector<uint8_t> canvas;  // nHeight rows of 4 * nWidth bytes, top row first
    bool bRecording = false;      // tests switch it on to keep a DrawCallRecord per sibling call
    std::vector<DrawCallRecord> calls;

    uint8_t* Pixel(int32_t x, int32_t y) { return canvas.data() + (size_t(y) * size_t(nWidth) + size_t(x)) * 4; }
    const uint8_t* Pixel(int32_t x, int32_t y) const
    {
        return canvas.data() + (size_t(y) * size_t(nWidth) + size_t(x)) * 4;
    }
};
using HDC = DeviceContext*;

// Null when a size is below 1 or the canvas cannot be had.
[[nodiscard]] std::unique_ptr<DeviceContext> CreateMemoryDeviceContext(int32_t nWidth, int32_t nHeight);

// A device-independent bitmap section: its header and its own zero-filled pixel block. The height is
// positive, so the first row in memory is the bottom row of the picture.
struct DibSection {
    BITMAPINFOHEADER header;
    size_t nStride = 0;  // bytes per row
    size_t nSize = 0;    // nStride * height
    uint8_t* pBits = nullptr;

    // Row y of the picture counted from its top.
    uint8_t* TopDownRow(int32_t y) const { return pBits + size_t(header.biHeight - 1 - y) * nStride; }
};
using HBITMAP = DibSection*;

// Bytes per row of a bitmap: 3 * width rounded up to a multiple of 4 for 24 bits, 4 * width for 32.
// 0 for another bit count or a width below 1.
[[nodiscard]] uint64_t DibStride(int32_t nWidth, uint16_t nBitCount);

// Creates a bitmap from a header that has size 40, 1 plane, 24 or 32 bits, no compression and a width
// and height of at least 1 (the other fields are copied as they are). Stores the pixel block's address
// in *ppBits when ppBits is not null. Null (and a null *ppBits) when the header is refused, the size
// cannot be represented, the memory cannot be had or a test forces the failure.
[[nodiscard]] HBITMAP CreateDIBSection(const BITMAPINFOHEADER* pHeader, void** ppBits);

// Frees a bitmap made by CreateDIBSection. False for null.
bool DeleteObject(HBITMAP hBitmap);

// Bitmaps of this module created and not yet deleted.
[[nodiscard]] int64_t LiveBitmapCount();

// Test hook: while set, CreateDIBSection fails as if the memory could not be had.
void ForceDibCreationFailure(bool bFail);

}  // namespace QRX::platform
