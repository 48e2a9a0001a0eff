// The sibling drawing library, called across the module boundary as the toolkit calls it.

#include "tools/kivimage/kiv_image.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace QRX::platform;
using Bgra = std::array<uint8_t, 4>;

// Releases the bitmap through DeleteObject, so each Bitmap made by MakeBitmap is freed when it
// leaves scope, even after a failed assertion.
struct BitmapDeleter {
    void operator()(DibSection* p) const { DeleteObject(p); }
};
using Bitmap = std::unique_ptr<DibSection, BitmapDeleter>;

// A bitmap whose top-down pixel (x, y) is pixel(x, y); the fourth byte is used at 32 bits only.
Bitmap MakeBitmap(int32_t nWidth, int32_t nHeight, uint16_t nBitCount,
                  const std::function<Bgra(int32_t, int32_t)>& pixel)
{
    // Rows are filled through TopDownRow, so y counts from the top, as it does on the destination
    // canvas.
    BITMAPINFOHEADER header;
    header.biSize = kBitmapHeaderSize;
    header.biWidth = nWidth;
    header.biHeight = nHeight;
    header.biPlanes = 1;
    header.biBitCount = nBitCount;
    header.biCompression = kBitmapUncompressed;
    Bitmap bitmap(CreateDIBSection(&header, nullptr));
    // A failed creation comes back as the empty pointer without any filling, and the tests then
    // pass it on as a null bitmap.
    if (!bitmap)
        return bitmap;
    // Each pixel takes nBitCount / 8 bytes. At 24 bits only blue, green and red are copied, so x =
    // 2 starts at byte 6 of its row.
    for (int32_t y = 0; y < nHeight; ++y)
        for (int32_t x = 0; x < nWidth; ++x)
            std::memcpy(bitmap->TopDownRow(y) + size_t(x) * (nBitCount / 8), pixel(x, y).data(), nBitCount / 8);
    return bitmap;
}

// Distinct colours: blue = 10 x + 1, green = 10 y + 2, red = 200.
Bgra Numbered(int32_t x, int32_t y)
{
    // Bytes are blue, green, red, alpha, so Numbered(1, 2) is (11, 22, 200, 255). Values stay
    // below 256 for x and y up to 25, which covers every bitmap here.
    return {uint8_t(10 * x + 1), uint8_t(10 * y + 2), 200, 255};
}

// Reads the four bytes at canvas pixel (x, y) in Bgra's byte order, so the result compares
// directly with Numbered.
Bgra CanvasAt(const DeviceContext& context, int32_t x, int32_t y)
{
    const uint8_t* p = context.Pixel(x, y);
    return {p[0], p[1], p[2], p[3]};
}

std::string Describe(const Bgra& pixel)
{
    return "(" + std::to_string(pixel[0]) + "," + std::to_string(pixel[1]) + "," + std::to_string(pixel[2]) + "," +
           std::to_string(pixel[3]) + ")";
}

// Every canvas pixel against the expectation, reporting the first difference.
void ExpectCanvas(const DeviceContext& context, const std::function<Bgra(int32_t, int32_t)>& expected)
{
    for (int32_t y = 0; y < context.nHeight; ++y)
        for (int32_t x = 0; x < context.nWidth; ++x)
            if (CanvasAt(context, x, y) != expected(x, y)) {
                ADD_FAILURE() << "(" << x << "," << y << ") is " << Describe(CanvasAt(context, x, y)) << ", expected "
                              << Describe(expected(x, y));
                // Without this return, a shifted image would report every pixel of the canvas.
                return;
            }
}

// Untouched pixels of a fresh memory canvas are expected to read as this, which the clipping and
// missing-argument tests rely on.
constexpr Bgra kTransparent{0, 0, 0, 0};

// Destinations are inclusive on every edge, so {0, 0, 2, 1} covers three columns and two rows. The
// value, drawing argument and trailing value are all zero here.
void Draw(DeviceContext& context, const Bitmap& bitmap, RECT destination)
{
    vKivImageDrawTransparentBitmap(&context, bitmap.get(), &destination, 0.0, 0, 0);
}

TEST(KivImageDraw, TwentyFourBitsAreOpaqueWithTheTopRowOnTop)
{
    // Width 3 gives rows of 9 bytes padded to 12, so a wrong stride shows.
    auto pContext = CreateMemoryDeviceContext(3, 2);
    const Bitmap bitmap = MakeBitmap(3, 2, 24, Numbered);
    // The inclusive destination {0, 0, 2, 1} is exactly 3 by 2, so drawing is one to one and each
    // canvas pixel must equal its source pixel.
    Draw(*pContext, bitmap, {0, 0, 2, 1});
    ExpectCanvas(*pContext, [](int32_t x, int32_t y) { return Numbered(x, y); });
}

TEST(KivImageDraw, ThirtyTwoBitsCompositeSourceOverWithStraightAlpha)
{
    struct Case {
        const char* pszWhat;
        Bgra canvas, source, expected;
    };
    // Expected values follow straight-alpha source over: out alpha = sa + da (1 - sa), colour = (s
    // sa + d da (1 - sa)) / out alpha. In half over opaque, blue is 200 × 0.502 ≈ 100 and red is
    // 200 × 0.498 ≈ 100. In half over half, sa = da ≈ 0.502 gives out alpha ≈ 0.752, which is 192,
    // and white becomes 255 × 0.502 / 0.752 ≈ 170.
    const Case cases[] = {
        {"transparent source leaves the canvas", {10, 20, 30, 200}, {1, 2, 3, 0}, {10, 20, 30, 200}},
        {"opaque source replaces it", {10, 20, 30, 200}, {1, 2, 3, 255}, {1, 2, 3, 255}},
        {"onto a transparent canvas the source is kept", {0, 0, 0, 0}, {100, 150, 200, 128}, {100, 150, 200, 128}},
        {"half over opaque", {0, 100, 200, 255}, {200, 100, 0, 128}, {100, 100, 100, 255}},
        {"half over half", {0, 0, 0, 128}, {255, 255, 255, 128}, {170, 170, 170, 192}},
    };
    for (const Case& c : cases) {
        auto pContext = CreateMemoryDeviceContext(1, 1);
        // The canvas pixel is seeded before drawing, since the composite depends on what lies
        // under the source.
        std::memcpy(pContext->Pixel(0, 0), c.canvas.data(), 4);
        const Bitmap bitmap = MakeBitmap(1, 1, 32, [&c](int32_t, int32_t) { return c.source; });
        // {0, 0, 0, 0} is a single pixel because edges are inclusive.
        Draw(*pContext, bitmap, {0, 0, 0, 0});
        EXPECT_EQ(CanvasAt(*pContext, 0, 0), c.expected)
            << c.pszWhat << ": " << Describe(CanvasAt(*pContext, 0, 0));
    }
}

TEST(KivImageDraw, DestinationIsClippedToTheCanvas)
{
    const Bitmap bitmap = MakeBitmap(4, 4, 24, Numbered);
    {
        auto pContext = CreateMemoryDeviceContext(4, 4);
        // Columns -2 to 1 and rows -1 to 2 lie under the source, so canvas (0, 0) shows source (2,
        // 1), and only x ≤ 1 with y ≤ 2 is drawn.
        Draw(*pContext, bitmap, {-2, -1, 1, 2});  // 4 x 4, one to one, hanging over the top left
        ExpectCanvas(*pContext,
                     [](int32_t x, int32_t y) { return x <= 1 && y <= 2 ? Numbered(x + 2, y + 1) : kTransparent; });
    }
    {
        auto pContext = CreateMemoryDeviceContext(4, 4);
        // Columns 2 to 5 and rows 3 to 6. Canvas (2, 3) shows source (0, 0), and the rest of the
        // source falls off the canvas.
        Draw(*pContext, bitmap, {2, 3, 5, 6});  // hanging over the bottom right
        ExpectCanvas(*pContext,
                     [](int32_t x, int32_t y) { return x >= 2 && y >= 3 ? Numbered(x - 2, y - 3) : kTransparent; });
    }
    // Two rectangles lie wholly off the canvas, and two have right before left or bottom before
    // top. Each must leave every pixel untouched.
    for (RECT outside : {RECT{4, 0, 7, 3}, RECT{0, -4, 3, -1}, RECT{3, 0, 0, 3}, RECT{0, 3, 3, 0}}) {
        auto pContext = CreateMemoryDeviceContext(4, 4);
        Draw(*pContext, bitmap, outside);
        ExpectCanvas(*pContext, [](int32_t, int32_t) { return kTransparent; });
    }
}

TEST(KivImageDraw, DestinationEdgesAreInclusive)
{
    auto pContext = CreateMemoryDeviceContext(3, 4);
    const Bitmap bitmap = MakeBitmap(1, 1, 24, Numbered);
    // Left equal to right and top equal to bottom is one pixel, not an empty area.
    Draw(*pContext, bitmap, {1, 2, 1, 2});
    ExpectCanvas(*pContext, [](int32_t x, int32_t y) { return x == 1 && y == 2 ? Numbered(0, 0) : kTransparent; });
}

TEST(KivImageDraw, StretchesToTheNearestSourcePixel)
{
    // Each destination pixel takes the source pixel under its centre.
    struct Case {
        // columns holds the expected source index for each destination index. It is used for both
        // x and y, since source and destination are square.
        int32_t nSource, nDestination;
        std::vector<int32_t> columns;
    };
    // The cases match floor((x + 0.5) × nSource / nDestination). For 3 to 7, x = 2 gives 2.5 × 3 /
    // 7 ≈ 1.07, column 1, and x = 5 gives 5.5 × 3 / 7 ≈ 2.36, column 2. Shrinking 4 to 2 picks
    // columns 1 and 3.
    for (const Case& c : {Case{2, 4, {0, 0, 1, 1}}, Case{4, 2, {1, 3}}, Case{3, 7, {0, 0, 1, 1, 1, 2, 2}},
                          Case{5, 3, {0, 2, 4}}, Case{1, 3, {0, 0, 0}}}) {
        auto pContext = CreateMemoryDeviceContext(c.nDestination, c.nDestination);
        const Bitmap bitmap = MakeBitmap(c.nSource, c.nSource, 24, Numbered);
        Draw(*pContext, bitmap, {0, 0, c.nDestination - 1, c.nDestination - 1});
        ExpectCanvas(*pContext, [&c](int32_t x, int32_t y) { return Numbered(c.columns[x], c.columns[y]); });
    }
}

TEST(KivImageDraw, ExtremeDestinationsNeitherOverflowNorMiss)
{
    // The canvas lies in the middle of a destination 2^32 pixels wide: it shows the second half.
    auto pContext = CreateMemoryDeviceContext(2, 2);
    const Bitmap bitmap = MakeBitmap(2, 2, 24, Numbered);
    // INT32_MIN to INT32_MAX inclusive spans 2^32 pixels, so canvas x = 0 sits 2^31 from the left
    // edge, at the halfway point. Then (2^31 + 0.5) × 2 / 2^32 rounds down to source column 1, and
    // rows work the same way. A width held in 32 bits cannot represent this span.
    Draw(*pContext, bitmap, {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX});
    ExpectCanvas(*pContext, [](int32_t, int32_t) { return Numbered(1, 1); });
}

TEST(KivImageDraw, RecordsWhatItWasGivenWhenAsked)
{
    auto pContext = CreateMemoryDeviceContext(4, 3);
    const Bitmap bitmap = MakeBitmap(3, 2, 24, Numbered);
    // bRecording starts false, so this call draws without adding a record, and calls[0] below is
    // the call with 2.5, 7 and -3.
    vKivImageDrawTransparentBitmap(pContext.get(), bitmap.get(), nullptr, 0.0, 0, 0);
    EXPECT_TRUE(pContext->calls.empty());

    pContext->bRecording = true;
    const RECT destination{1, 0, 3, 1};
    vKivImageDrawTransparentBitmap(pContext.get(), bitmap.get(), &destination, 2.5, 7, -3);
    // With recording on, a call with no bitmap and no destination is still recorded, though it
    // draws nothing.
    vKivImageDrawTransparentBitmap(pContext.get(), nullptr, nullptr, 0.0, 0, 0);
    ASSERT_EQ(pContext->calls.size(), 2u);

    const DrawCallRecord& call = pContext->calls[0];
    // The record keeps the bitmap's address as an integer, next to its own header, stride and a
    // vector copy of the pixel bytes, all checked next.
    EXPECT_EQ(call.nBitmap, reinterpret_cast<uintptr_t>(bitmap.get()));
    EXPECT_TRUE(call.bHasBitmap);
    ASSERT_TRUE(call.bHasDestination);
    EXPECT_EQ(std::memcmp(&call.rcDestination, &destination, sizeof(RECT)), 0);
    EXPECT_EQ(call.fValue, 2.5);
    EXPECT_EQ(call.nDrawingArgument, 7);
    EXPECT_EQ(call.nTrailingValue, -3);
    EXPECT_EQ(std::memcmp(&call.header, &bitmap->header, sizeof(BITMAPINFOHEADER)), 0);
    EXPECT_EQ(call.nStride, bitmap->nStride);
    ASSERT_EQ(call.pixels.size(), bitmap->nSize);
    EXPECT_EQ(std::memcmp(call.pixels.data(), bitmap->pBits, bitmap->nSize), 0);
    ASSERT_NE(call.TopDownRow(0), nullptr);
    // Nine bytes are the three 24-bit pixels of the top row, leaving out the three padding bytes
    // of its 12-byte stride.
    EXPECT_EQ(std::memcmp(call.TopDownRow(0), bitmap->TopDownRow(0), 9), 0);
    // Recording does not stop the drawing.
    EXPECT_EQ(CanvasAt(*pContext, 1, 0), Numbered(0, 0));

    // The second record marks both pointers absent and holds no pixels.
    const DrawCallRecord& empty = pContext->calls[1];
    EXPECT_FALSE(empty.bHasBitmap);
    EXPECT_FALSE(empty.bHasDestination);
    EXPECT_TRUE(empty.pixels.empty());
}

TEST(KivImageDraw, MissingArgumentsDrawNothing)
{
    auto pContext = CreateMemoryDeviceContext(2, 2);
    const Bitmap bitmap = MakeBitmap(2, 2, 24, Numbered);
    const RECT destination{0, 0, 1, 1};
    // Each call lacks exactly one of canvas, bitmap or destination, and none of them may touch the
    // 2 x 2 canvas.
    vKivImageDrawTransparentBitmap(nullptr, bitmap.get(), &destination, 0.0, 0, 0);
    vKivImageDrawTransparentBitmap(pContext.get(), nullptr, &destination, 0.0, 0, 0);
    vKivImageDrawTransparentBitmap(pContext.get(), bitmap.get(), nullptr, 0.0, 0, 0);
    ExpectCanvas(*pContext, [](int32_t, int32_t) { return kTransparent; });
}

}  // namespace
