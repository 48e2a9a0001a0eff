// The host entry points linked into the test program: window mapping, the bitmap they hand to the
// sibling drawing library, and their failures.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "platform/device_context.h"
#include "tests/view/view_test_support.h"
#include "view/host_drawing.h"
#include "view/window_mapping.h"

namespace QRX::test {
namespace {

using platform::DrawCallRecord;
using platform::RECT;

// Fixture for the host drawing entry points; its TearDown checks that every bitmap made during a
// test has been released, whether the draw succeeded or failed.
class HostDrawingTest : public CViewTest {
protected:
    void TearDown() override
    {
        // The forced failure is switched off first so that a test which turned it on cannot make
        // bitmap creation fail in the tests after it, even when that test ended early on a failed
        // assertion.
        platform::ForceDibCreationFailure(false);
        EXPECT_EQ(platform::LiveBitmapCount(), 0);
        CViewTest::TearDown();
    }

    // A recording device context of the given size.
    static std::unique_ptr<platform::DeviceContext> Canvas(int32_t nWidth, int32_t nHeight)
    {
        auto dc = platform::CreateMemoryDeviceContext(nWidth, nHeight);
        // With recording on, each call the library makes on the context is stored in calls, which
        // the tests inspect instead of pixels on a screen.
        dc->bRecording = true;
        return dc;
    }

    // Draws a whole image 1:1 into a canvas of its size.
    int32_t DrawOneToOne(const std::string& path, platform::DeviceContext& dc, int32_t nArgument = 0)
    {
        // The extents from FindSize serve both as the world window and as the image's extents, so
        // the window covers exactly the image. The device rectangle has inclusive right and bottom
        // edges, so a 9 x 5 image gives {0, 0, 8, 4}. nArgument reaches the recorded call as
        // nDrawingArgument, and the result is the draw's 1 or 0.
        int32_t nWidth = 0, nHeight = 0;
        double extents[4] = {};
        EXPECT_EQ(boKivImg_FindSize(path.c_str(), &nWidth, &nHeight, extents), 1);
        const RECT device{0, 0, nWidth - 1, nHeight - 1};
        return boKivImg_DrawToHDC(&dc, &device, extents, path.c_str(), extents, nArgument);
    }
};

TEST_F(HostDrawingTest, FindSizeReportsSizeAndExtents)
{
    // The registration line gives an origin of 100, 200 and cell sizes of 0.5 and -2. The 64
    // columns reach 100 + 32 = 132, the 48 rows fall to 200 - 96 = 104, and the extents come back
    // as left, lower, right, upper.
    const std::string path =
        WriteFake("a.vav", SDK::FILE_KIND_VAV, 64, 48, 3, SDK::CELL_UINT8, "registration 100 200 0.5 -2\n");
    int32_t nWidth = 0, nHeight = 0;
    double extents[4] = {};
    EXPECT_EQ(boKivImg_FindSize(path.c_str(), &nWidth, &nHeight, extents), 1);
    EXPECT_EQ(nWidth, 64);
    EXPECT_EQ(nHeight, 48);
    EXPECT_DOUBLE_EQ(extents[0], 100.0);
    EXPECT_DOUBLE_EQ(extents[1], 200.0 - 96.0);
    EXPECT_DOUBLE_EQ(extents[2], 132.0);
    EXPECT_DOUBLE_EQ(extents[3], 200.0);
    // All three outputs may be null; the call still opens the file and answers 1.
    EXPECT_EQ(boKivImg_FindSize(path.c_str(), nullptr, nullptr, nullptr), 1);
    // The file stays with the factory for the next call.
    EXPECT_EQ(CFakeFile::LiveCount(), 1);
}

// A missing file and one holding text that is not an image take the same path. FindSize and the
// draw return 0, an output already holding a value (-5) keeps it, no call reaches the context and
// no file object stays open.
TEST_F(HostDrawingTest, AnUnopenableNameDrawsNothingAndLeavesNothingBehind)
{
    auto dc = Canvas(10, 10);
    const RECT device{0, 0, 9, 9};
    const double window[4] = {0, -10, 10, 0};
    const std::string missing = m_Scratch / "missing.vav";
    m_Scratch.Write("junk.vav", "not an image");
    for (const std::string& name : {missing, m_Scratch / "junk.vav"}) {
        EXPECT_EQ(boKivImg_FindSize(name.c_str(), nullptr, nullptr, nullptr), 0);
        int32_t nWidth = -5;
        EXPECT_EQ(boKivImg_FindSize(name.c_str(), &nWidth, nullptr, nullptr), 0);
        EXPECT_EQ(nWidth, -5);
        EXPECT_EQ(boKivImg_DrawToHDC(dc.get(), &device, window, name.c_str(), window, 0), 0);
    }
    // A null name is answered with 0 as well.
    EXPECT_EQ(boKivImg_FindSize(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(dc->calls.empty());
    EXPECT_EQ(CFakeFile::LiveCount(), 0);
}

// One, two and three bands give a 24-bit bitmap, and four or more give a 32-bit one. With fewer
// than three bands, band 0 is written as grey into red, green and blue, so a second band is not
// shown. From three bands on, bands 0, 1 and 2 become red, green and blue, stored in the byte
// order blue, green, red. In 32-bit pixels the fourth byte holds band 3, and bands past the fourth
// have no byte.
TEST_F(HostDrawingTest, BandCountsChooseTheBitmapAndItsRowsRunBottomUp)
{
    struct Case {
        uint16_t nBands;
        uint16_t nBitCount;
    };
    for (const Case c : {Case{1, 24}, Case{2, 24}, Case{3, 24}, Case{4, 32}, Case{6, 32}}) {
        SCOPED_TRACE(c.nBands);
        const std::string path = WriteFake("f" + std::to_string(c.nBands) + ".vav", SDK::FILE_KIND_VAV, 9, 5, c.nBands);
        auto dc = Canvas(9, 5);
        // The argument 77 checks that the drawing argument reaches the recorded call unchanged.
        EXPECT_EQ(DrawOneToOne(path, *dc, 77), 1);
        ASSERT_EQ(dc->calls.size(), 1u);
        const DrawCallRecord& call = dc->calls[0];
        EXPECT_TRUE(call.bHasBitmap);
        EXPECT_EQ(call.rcDestination.left, 0);
        EXPECT_EQ(call.rcDestination.top, 0);
        EXPECT_EQ(call.rcDestination.right, 8);
        EXPECT_EQ(call.rcDestination.bottom, 4);
        EXPECT_EQ(call.fValue, 0.0);
        EXPECT_EQ(call.nDrawingArgument, 77);
        EXPECT_EQ(call.nTrailingValue, 0);
        const platform::BITMAPINFOHEADER& h = call.header;
        EXPECT_EQ(h.biSize, 40u);
        EXPECT_EQ(h.biWidth, 9);
        // A positive biHeight is the bottom-up bitmap layout; the pattern check below indexes rows
        // by y through TopDownRow.
        EXPECT_EQ(h.biHeight, 5);
        EXPECT_EQ(h.biPlanes, 1);
        EXPECT_EQ(h.biBitCount, c.nBitCount);
        EXPECT_EQ(h.biCompression, 0u);
        EXPECT_EQ(h.biSizeImage, 0u);
        EXPECT_EQ(h.biXPelsPerMeter, 100000);
        EXPECT_EQ(h.biYPelsPerMeter, 100000);
        EXPECT_EQ(h.biClrUsed, 0u);
        EXPECT_EQ(h.biClrImportant, 0u);
        // Three bytes per pixel for 24-bit bitmaps and four for 32-bit ones.
        const uint32_t nPixelBytes = c.nBitCount / 8;
        for (int32_t y = 0; y < 5; ++y) {
            const uint8_t* pRow = call.TopDownRow(y);
            ASSERT_NE(pRow, nullptr);
            for (uint32_t x = 0; x < 9; ++x) {
                const uint8_t* p = pRow + x * nPixelBytes;
                const uint32_t nGrey = FakePatternValue(x, uint32_t(y), 0);
                const uint32_t nRed = nGrey;
                const uint32_t nGreen = c.nBands >= 3 ? FakePatternValue(x, uint32_t(y), 1) : nGrey;
                const uint32_t nBlue = c.nBands >= 3 ? FakePatternValue(x, uint32_t(y), 2) : nGrey;
                ASSERT_EQ(p[2], nRed) << x << "," << y;
                ASSERT_EQ(p[1], nGreen) << x << "," << y;
                ASSERT_EQ(p[0], nBlue) << x << "," << y;
                if (nPixelBytes == 4) {
                    ASSERT_EQ(p[3], FakePatternValue(x, uint32_t(y), 3)) << x << "," << y;
                }
            }
        }
        // Checked inside the loop, so each bitmap must be released as soon as its draw returns,
        // not only when the test ends.
        EXPECT_EQ(platform::LiveBitmapCount(), 0);
    }
}

// Each call here must be refused before anything is drawn. The cases are a window lying wholly
// right of the image's 0..20, a window of zero width at x = 5, a device rectangle whose left edge
// 5 is past its right edge 4, and a null device rectangle.
TEST_F(HostDrawingTest, AWindowOutsideTheImageDrawsNothing)
{
    const std::string path = WriteFake("a.vav", SDK::FILE_KIND_VAV, 20, 10, 3);
    auto dc = Canvas(10, 10);
    const RECT device{0, 0, 9, 9};
    const double extents[4] = {0, -10, 20, 0};
    const double outside[4] = {50, -10, 60, 0};
    EXPECT_EQ(boKivImg_DrawToHDC(dc.get(), &device, outside, path.c_str(), extents, 0), 0);
    const double empty[4] = {5, -10, 5, 0};
    EXPECT_EQ(boKivImg_DrawToHDC(dc.get(), &device, empty, path.c_str(), extents, 0), 0);
    const RECT inverted{5, 0, 4, 9};
    EXPECT_EQ(boKivImg_DrawToHDC(dc.get(), &inverted, extents, path.c_str(), extents, 0), 0);
    EXPECT_EQ(boKivImg_DrawToHDC(dc.get(), nullptr, extents, path.c_str(), extents, 0), 0);
    EXPECT_TRUE(dc->calls.empty());
}

TEST_F(HostDrawingTest, AFailedBitmapDrawsNothing)
{
    const std::string path = WriteFake("a.vav", SDK::FILE_KIND_VAV, 8, 8, 3);
    auto dc = Canvas(8, 8);
    // With bitmap creation forced to fail, the draw gives 0 and makes no call; the fixture's
    // TearDown switches the failure off again.
    platform::ForceDibCreationFailure(true);
    EXPECT_EQ(DrawOneToOne(path, *dc), 0);
    EXPECT_TRUE(dc->calls.empty());
}

TEST_F(HostDrawingTest, ALineFailureHalfwayStillDraws)
{
    const std::string path = WriteFake("a.vav", SDK::FILE_KIND_VAV, 8, 10, 3);
    auto dc = Canvas(8, 10);
    // The fake reader fails from row 4 of 10. Rows 0 to 3 keep the image and rows 4 to 9 stay
    // zero, and since some rows were read the draw still returns 1.
    FakeReaderSettings().nFailFromLine = 4;
    EXPECT_EQ(DrawOneToOne(path, *dc), 1);
    ASSERT_EQ(dc->calls.size(), 1u);
    const DrawCallRecord& call = dc->calls[0];
    // Byte 2 of the first pixel is red, which carries band 0.
    EXPECT_EQ(call.TopDownRow(3)[2], FakePatternValue(0, 3, 0));
    // The 24 bytes are the 8 pixels of a row at 3 bytes each.
    for (int32_t y = 4; y < 10; ++y)
        for (uint32_t b = 0; b < 24; ++b)
            ASSERT_EQ(call.TopDownRow(y)[b], 0) << y;
}

TEST_F(HostDrawingTest, ADrawThatReadsNoLineIsAFailure)
{
    const std::string path = WriteFake("a.vav", SDK::FILE_KIND_VAV, 8, 10, 4);
    auto dc = Canvas(8, 10);
    // When even the first row fails nothing was read, so the draw returns 0 and no call is made;
    // this case uses four bands where the others use three.
    FakeReaderSettings().nFailFromLine = 0;
    EXPECT_EQ(DrawOneToOne(path, *dc), 0);
    EXPECT_TRUE(dc->calls.empty());
}

// ---- the window mapping ----

struct MappingCase {
    // pName labels the case in failure output. device is the inclusive pixel rectangle; window and
    // extents are world edges in x, y, x, y order, with y running either way; nWidth and nHeight
    // are the image's cell counts; bDrawn is the expected result. source is the expected inclusive
    // cell range, destination the inclusive device pixels it covers, and nOutputWidth and
    // nOutputHeight the output size the mapping reports.
    const char* pName;
    detail::SEdges device;
    double window[4];
    double extents[4];
    uint32_t nWidth, nHeight;
    bool bDrawn;
    detail::SEdges source, destination;
    int32_t nOutputWidth, nOutputHeight;
};

// With extents 0..100 over 100 cells, each cell is one unit, so a window 25..75 takes cells 25 to
// 74 and the cell starting at 75 lies outside. A window 2.5..7.5 also takes the partly covered
// cells, 2 to 7, six in all. In room to spare, 200 units fill 200 pixels from 10, so the image's
// 0..100 lands at 10 + 50 = 60 to 159. When both axes have more cells than pixels, the output
// shrinks to the destination (9 x 20 cells into 5 x 10). When only one axis does, or neither, the
// output keeps every cell (40 x 20, 11 x 15).
TEST(WindowMapping, Examples)
{
    const double dNaN = std::numeric_limits<double>::quiet_NaN();
    const double dInf = std::numeric_limits<double>::infinity();
    // A window that only touches the image, a NaN or infinite edge, a span of 2e308 that overflows
    // a double to infinity and a tiny window far outside all give false. A one-pixel device still
    // draws, taking the whole 20 x 10 image into a 1 x 1 output. In the rounding case, 0.1 * 43
    // must still start at cell 43 and 0.1 * 58 must end at cell 57, giving 15 cells.
    const MappingCase cases[] = {
        {"window equals the image", {0, 0, 99, 99}, {0, -48, 64, 0}, {0, -48, 64, 0}, 64, 48, true,
         {0, 0, 63, 47}, {0, 0, 99, 99}, 64, 48},
        {"window inside the image, edges on cell boundaries", {0, 0, 49, 49}, {25, 25, 75, 75}, {0, 0, 100, 100},
         100, 100, true, {25, 25, 74, 74}, {0, 0, 49, 49}, 50, 50},
        {"window edges inside cells", {0, 0, 9, 9}, {2.5, 2.5, 7.5, 7.5}, {0, 0, 10, 10}, 10, 10, true,
         {2, 2, 7, 7}, {0, 0, 9, 9}, 6, 6},
        {"room to spare", {10, 20, 209, 219}, {-50, -50, 150, 150}, {0, 0, 100, 100}, 100, 100, true,
         {0, 0, 99, 99}, {60, 70, 159, 169}, 100, 100},
        {"extents widened by one cell", {0, 0, 65, 49}, {-1, -49, 65, 1}, {0, -48, 64, 0}, 64, 48, true,
         {0, 0, 63, 47}, {1, 1, 64, 48}, 64, 48},
        {"rows running down, extents widened by one cell", {0, 0, 65, 49}, {-1, 49, 65, -1}, {0, 48, 64, 0}, 64, 48,
         true, {0, 0, 63, 47}, {1, 1, 64, 48}, 64, 48},
        {"image ends inside a device pixel", {0, 0, 9, 9}, {0, 0, 10, 10}, {0, 0, 4.5, 10}, 9, 20, true,
         {0, 0, 8, 19}, {0, 0, 4, 9}, 5, 10},
        // 0.1 * 43 and 0.1 * 58 land just below and just above their cell boundaries.
        {"rounding noise on cell boundaries", {0, 0, 14, 63}, {0.1 * 43, 0, 0.1 * 58, 6.4}, {0, 0, 6.4, 6.4}, 64, 64,
         true, {43, 0, 57, 63}, {0, 0, 14, 63}, 15, 64},
        {"11 x 15 into a larger rectangle keeps every row", {0, 0, 199, 299}, {0, 0, 11, 15}, {0, 0, 11, 15}, 11, 15,
         true, {0, 0, 10, 14}, {0, 0, 199, 299}, 11, 15},
        {"taller than the window only", {0, 0, 9, 99}, {0, 0, 40, 20}, {0, 0, 40, 20}, 40, 20, true,
         {0, 0, 39, 19}, {0, 0, 9, 99}, 40, 20},
        {"window ending where the image starts", {0, 0, 9, 9}, {-10, 0, 0, 10}, {0, 0, 10, 10}, 10, 10, false,
         {}, {}, 0, 0},
        {"outside the image", {0, 0, 9, 9}, {50, -10, 60, 0}, {0, -10, 20, 0}, 20, 10, false, {}, {}, 0, 0},
        {"empty extents", {0, 0, 9, 9}, {0, 0, 10, 10}, {5, 0, 5, 10}, 20, 10, false, {}, {}, 0, 0},
        {"empty window", {0, 0, 9, 9}, {0, 3, 10, 3}, {0, 0, 10, 10}, 20, 10, false, {}, {}, 0, 0},
        {"NaN window", {0, 0, 9, 9}, {dNaN, 0, 10, 10}, {0, 0, 10, 10}, 20, 10, false, {}, {}, 0, 0},
        {"infinite extents", {0, 0, 9, 9}, {0, 0, 10, 10}, {0, 0, dInf, 10}, 20, 10, false, {}, {}, 0, 0},
        {"huge span", {0, 0, 9, 9}, {-1e308, 0, 1e308, 10}, {0, 0, 10, 10}, 20, 10, false, {}, {}, 0, 0},
        {"inverted device", {5, 0, 4, 9}, {0, 0, 10, 10}, {0, 0, 10, 10}, 20, 10, false, {}, {}, 0, 0},
        {"device of one pixel", {3, 3, 3, 3}, {0, 0, 10, 10}, {0, 0, 10, 10}, 20, 10, true,
         {0, 0, 19, 9}, {3, 3, 3, 3}, 1, 1},
        {"tiny window far away", {0, 0, 9, 9}, {1e9, 0, 1e9 + 1e-6, 10}, {0, 0, 10, 10}, 20, 10, false, {}, {}, 0, 0},
    };
    for (const MappingCase& c : cases) {
        SCOPED_TRACE(c.pName);
        detail::SWindowMapping mapping;
        // ASSERT stops at the first wrong return, since the mapping fields mean nothing then;
        // SCOPED_TRACE names the case.
        ASSERT_EQ(detail::MapWorldWindow(c.device, c.window, c.extents, c.nWidth, c.nHeight, mapping), c.bDrawn);
        if (!c.bDrawn)
            continue;
        EXPECT_EQ(mapping.source.nLeft, c.source.nLeft);
        EXPECT_EQ(mapping.source.nTop, c.source.nTop);
        EXPECT_EQ(mapping.source.nRight, c.source.nRight);
        EXPECT_EQ(mapping.source.nBottom, c.source.nBottom);
        EXPECT_EQ(mapping.destination.nLeft, c.destination.nLeft);
        EXPECT_EQ(mapping.destination.nTop, c.destination.nTop);
        EXPECT_EQ(mapping.destination.nRight, c.destination.nRight);
        EXPECT_EQ(mapping.destination.nBottom, c.destination.nBottom);
        EXPECT_EQ(mapping.nOutputWidth, c.nOutputWidth);
        EXPECT_EQ(mapping.nOutputHeight, c.nOutputHeight);
    }
}

}  // namespace
}  // namespace QRX::test
