/*
 * Tests the memory device context and DIB section bitmaps. A memory context holds a zeroed canvas
 * of width*height*4 bytes and is refused for sizes below one. DIB creation checks the header,
 * rounds each row of 3 or 4 bytes per pixel up to whole 4-byte words, zero-fills the pixels and
 * addresses rows bottom-up. Creation and DeleteObject move a live-bitmap counter, and a failure
 * switch can refuse all creations. DrawCallRecord keeps a copied header and pixel buffer and
 * returns null for rows it cannot hold.
 */
#include "platform/device_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

namespace {

using namespace QRX::platform;

// Builds a valid one-plane, uncompressed header. The refusal tests each change one field of it, so
// a single field decides every failure.
BITMAPINFOHEADER Header(int32_t nWidth, int32_t nHeight, uint16_t nBitCount)
{
    BITMAPINFOHEADER header;
    header.biSize = kBitmapHeaderSize;
    header.biWidth = nWidth;
    header.biHeight = nHeight;
    header.biPlanes = 1;
    header.biBitCount = nBitCount;
    header.biCompression = kBitmapUncompressed;
    header.biXPelsPerMeter = 100000;
    header.biYPelsPerMeter = 100000;
    return header;
}

TEST(MemoryDeviceContext, StartsFullyTransparentAndNotRecording)
{
    const auto pContext = CreateMemoryDeviceContext(3, 2);
    ASSERT_NE(pContext, nullptr);
    EXPECT_EQ(pContext->nWidth, 3);
    EXPECT_EQ(pContext->nHeight, 2);
    EXPECT_EQ(pContext->canvas.size(), 3u * 2u * 4u);
    EXPECT_TRUE(std::all_of(pContext->canvas.begin(), pContext->canvas.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_FALSE(pContext->bRecording);
    EXPECT_TRUE(pContext->calls.empty());
    // Pixel(x, y) is at (y * width + x) * 4. For (2, 1) on a width of 3 that is (3 + 2) * 4 = 20.
    EXPECT_EQ(pContext->Pixel(2, 1), pContext->canvas.data() + 20);
}

TEST(MemoryDeviceContext, RefusesSizesBelowOne)
{
    // Zero or negative on either axis gives null, down to INT32_MIN.
    for (auto [nWidth, nHeight] : {std::pair{0, 1}, {1, 0}, {-1, 5}, {5, INT32_MIN}})
        EXPECT_EQ(CreateMemoryDeviceContext(nWidth, nHeight), nullptr) << nWidth << "x" << nHeight;
}

TEST(DibSection, StrideIsWholeWordsOfThreeOrFourBytesPerPixel)
{
    struct Case {
        int32_t nWidth;
        uint16_t nBitCount;
        uint64_t nStride;
    };
    // Width 5 at 24 bits is 15 bytes, rounded up to 16, while width 4 is already 12. INT32_MAX at
    // 24 bits is 6442450941, rounded up to 6442450944, and at 32 bits it is 8589934588, already
    // whole. Both need 64-bit arithmetic. Width 0 and a 16-bit count give 0.
    for (const Case& c : {Case{1, 24, 4}, Case{2, 24, 8}, Case{3, 24, 12}, Case{4, 24, 12}, Case{5, 24, 16},
                          Case{1, 32, 4}, Case{3, 32, 12}, Case{INT32_MAX, 24, 6442450944u},
                          Case{INT32_MAX, 32, 8589934588u}, Case{0, 24, 0}, Case{4, 16, 0}})
        EXPECT_EQ(DibStride(c.nWidth, c.nBitCount), c.nStride) << c.nWidth << " at " << c.nBitCount;
}

TEST(DibSection, CreatedZeroFilledWithTheHeaderKept)
{
    const int64_t nLiveBefore = LiveBitmapCount();
    for (uint16_t nBitCount : {uint16_t(24), uint16_t(32)}) {
        BITMAPINFOHEADER header = Header(5, 3, nBitCount);
        header.biClrUsed = 7;  // not checked, kept
        // A non-null sentinel shows that the call really wrote the pixel address back.
        void* pBits = reinterpret_cast<void*>(1);
        HBITMAP hBitmap = CreateDIBSection(&header, &pBits);
        ASSERT_NE(hBitmap, nullptr);
        EXPECT_EQ(pBits, hBitmap->pBits);
        EXPECT_EQ(std::memcmp(&hBitmap->header, &header, sizeof(header)), 0);
        EXPECT_EQ(hBitmap->nStride, DibStride(5, nBitCount));
        // For 5x3 pixels, 24 bits give a stride of 16 and 48 bytes, and 32 bits give a stride of
        // 20 and 60 bytes.
        EXPECT_EQ(hBitmap->nSize, hBitmap->nStride * 3);
        EXPECT_TRUE(std::all_of(hBitmap->pBits, hBitmap->pBits + hBitmap->nSize, [](uint8_t b) { return b == 0; }));
        // Bottom-up: the top row of the picture is the last in memory.
        EXPECT_EQ(hBitmap->TopDownRow(0), hBitmap->pBits + 2 * hBitmap->nStride);
        // TopDownRow(y) lies (height - 1 - y) strides into the buffer, so with a height of 3, row
        // 2 is the buffer's start.
        EXPECT_EQ(hBitmap->TopDownRow(2), hBitmap->pBits);
        // A leaked or double-counted bitmap would show up as a change in this count.
        EXPECT_EQ(LiveBitmapCount(), nLiveBefore + 1);
        EXPECT_TRUE(DeleteObject(hBitmap));
        EXPECT_EQ(LiveBitmapCount(), nLiveBefore);
    }
    // The caller need not ask for the pixel address.
    const BITMAPINFOHEADER header = Header(1, 1, 24);
    HBITMAP hBitmap = CreateDIBSection(&header, nullptr);
    ASSERT_NE(hBitmap, nullptr);
    EXPECT_TRUE(DeleteObject(hBitmap));
}

TEST(DibSection, RefusesHeadersItCannotHold)
{
    struct Case {
        const char* pszWhat;
        void (*change)(BITMAPINFOHEADER&);
    };
    // Only a header size equal to kBitmapHeaderSize, exactly one plane, 24 or 32 bits, no
    // compression and a positive width and height pass. The last case needs 2^25 bytes per row
    // times 2^23 rows, which is 2^48 bytes.
    const Case cases[] = {
        {"size 39", [](BITMAPINFOHEADER& h) { h.biSize = 39; }},
        {"size 124", [](BITMAPINFOHEADER& h) { h.biSize = 124; }},
        {"no planes", [](BITMAPINFOHEADER& h) { h.biPlanes = 0; }},
        {"two planes", [](BITMAPINFOHEADER& h) { h.biPlanes = 2; }},
        {"8 bits", [](BITMAPINFOHEADER& h) { h.biBitCount = 8; }},
        {"16 bits", [](BITMAPINFOHEADER& h) { h.biBitCount = 16; }},
        {"0 bits", [](BITMAPINFOHEADER& h) { h.biBitCount = 0; }},
        {"compressed", [](BITMAPINFOHEADER& h) { h.biCompression = 3; }},
        {"width 0", [](BITMAPINFOHEADER& h) { h.biWidth = 0; }},
        {"negative width", [](BITMAPINFOHEADER& h) { h.biWidth = -4; }},
        {"height 0", [](BITMAPINFOHEADER& h) { h.biHeight = 0; }},
        {"top-down height", [](BITMAPINFOHEADER& h) { h.biHeight = -4; }},
        // Sizes past any address space fail before anything is asked of the allocator.
        {"largest 32-bit", [](BITMAPINFOHEADER& h) { h.biWidth = h.biHeight = INT32_MAX; }},
        {"largest 24-bit",
         [](BITMAPINFOHEADER& h) {
             h.biWidth = h.biHeight = INT32_MAX;
             h.biBitCount = 24;
         }},
        {"past the address space", [](BITMAPINFOHEADER& h) { h.biWidth = h.biHeight = 1 << 23; }},
    };
    const int64_t nLiveBefore = LiveBitmapCount();
    for (const Case& c : cases) {
        BITMAPINFOHEADER header = Header(4, 4, 32);
        c.change(header);
        // Each refusal must also write null back through the out-pointer, replacing the sentinel.
        void* pBits = reinterpret_cast<void*>(1);
        EXPECT_EQ(CreateDIBSection(&header, &pBits), nullptr) << c.pszWhat;
        EXPECT_EQ(pBits, nullptr) << c.pszWhat;
    }
    void* pBits = nullptr;
    // A null header is refused as well.
    EXPECT_EQ(CreateDIBSection(nullptr, &pBits), nullptr);
    // No refused case may leave a bitmap alive.
    EXPECT_EQ(LiveBitmapCount(), nLiveBefore);
}

TEST(DibSection, ForcedFailureCreatesNothingUntilLifted)
{
    const int64_t nLiveBefore = LiveBitmapCount();
    const BITMAPINFOHEADER header = Header(2, 2, 32);
    // While the switch is on, even a valid header is refused and nothing is counted. It must be
    // switched off again before the next creation can succeed.
    ForceDibCreationFailure(true);
    void* pBits = reinterpret_cast<void*>(1);
    EXPECT_EQ(CreateDIBSection(&header, &pBits), nullptr);
    EXPECT_EQ(pBits, nullptr);
    EXPECT_EQ(LiveBitmapCount(), nLiveBefore);
    ForceDibCreationFailure(false);
    HBITMAP hBitmap = CreateDIBSection(&header, &pBits);
    ASSERT_NE(hBitmap, nullptr);
    EXPECT_TRUE(DeleteObject(hBitmap));
}

TEST(DibSection, DeletingNullIsRefused)
{
    const int64_t nLiveBefore = LiveBitmapCount();
    // DeleteObject(nullptr) returns false and leaves the count alone.
    EXPECT_FALSE(DeleteObject(nullptr));
    EXPECT_EQ(LiveBitmapCount(), nLiveBefore);
}

TEST(DrawCallRecord, RowsOutsideThePictureOrTheCopyAreNull)
{
    // A bottom-up 1x2 copy: bytes 0 to 3 (value 1) are the bottom row and bytes 4 to 7 (value 2)
    // are the top row.
    DrawCallRecord record;
    record.header = Header(1, 2, 32);
    record.nStride = 4;
    record.pixels = {1, 1, 1, 1, 2, 2, 2, 2};
    ASSERT_NE(record.TopDownRow(0), nullptr);
    EXPECT_EQ(record.TopDownRow(0)[0], 2);  // bottom-up copy: the top row is the last
    EXPECT_EQ(record.TopDownRow(1)[0], 1);
    EXPECT_EQ(record.TopDownRow(-1), nullptr);
    EXPECT_EQ(record.TopDownRow(2), nullptr);
    // With only 6 bytes left, the top row would need bytes 4 to 7, so it is reported as null
    // instead of reading past the copy.
    record.pixels.resize(6);
    EXPECT_EQ(record.TopDownRow(0), nullptr);
}

}  // namespace
