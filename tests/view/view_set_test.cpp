// Setting a view: validation in its fixed order, world windows, and the strip view of large views.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "runtime/thread_error.h"
#include "tests/view/view_test_support.h"
#include "view/view_math.h"

namespace QRX::test {
namespace {

using SetViewTest = CViewTest;

// Wraps QRXThreadErrorText so the message checks below can search the text recorded for a code
// with std::string::find.
std::string ThreadText(QRXError eCode)
{
    return QRXThreadErrorText(eCode);
}

// Each case passes every check that runs before its own and trips only the one it names, so the
// table pins the order. "progressive too wide" has a null band list yet expects the size limit, so
// the size check comes before the list check. "empty output" also has TLX 5 > BRX 1 yet expects
// REGION_EMPTY, so a zero output size is caught before an inverted window.
TEST_F(SetViewTest, ValidationRunsItsChecksInOrder)
{
    // 40 x 30 cells and 3 bands: valid cells are 0..39 across and 0..29 down, and valid bands are
    // 0..2.
    const std::string path = WriteFake("a.vav", SDK::FILE_KIND_VAV, 40, 30, 3);
    const uint32_t three[] = {0, 1, 2};
    // Band 3 is one past the last band of the three-band file.
    const uint32_t outside[] = {0, 3};
    struct Case {
        const char* pName;
        bool bOpen, bProgressive;
        uint32_t nBands;
        const uint32_t* pList;
        uint32_t nTLX, nTLY, nBRX, nBRY, nWidth, nHeight;
        QRXError eExpected;
        const char* pText;  // in the thread's error text, or null
    };
    const Case cases[] = {
        {"no file", false, false, 0, nullptr, 0, 0, 0, 0, 0, 0, QRX_ERROR_FILE_INVALID, nullptr},
        {"no bands", true, false, 0, nullptr, 0, 0, 0, 0, 0, 0, QRX_ERROR_TOO_MANY_BANDS, nullptr},
        {"progressive too wide", true, true, 3, nullptr, 0, 0, 39, 29, 6001, 65, QRX_ERROR_VIEW_SIZE_LIMIT,
         "The view size 6001x65 exceeds the setting 6000x6000 in progressive mode"},
        {"progressive too high", true, true, 3, three, 0, 0, 39, 29, 1, 6001, QRX_ERROR_VIEW_SIZE_LIMIT, nullptr},
        {"null list", true, false, 1, nullptr, 0, 0, 0, 0, 0, 0, QRX_ERROR_INVALID_ARGUMENTS, "pBandList is NULL"},
        {"band outside", true, false, 2, outside, 0, 0, 0, 0, 0, 0, QRX_ERROR_INVALID_BAND, nullptr},
        {"empty output", true, false, 3, three, 5, 5, 1, 1, 0, 4, QRX_ERROR_REGION_EMPTY, nullptr},
        {"inverted", true, false, 3, three, 5, 5, 1, 9, 4, 4, QRX_ERROR_INVALID_SET_VIEW, nullptr},
        {"outside", true, false, 3, three, 0, 0, 40, 29, 4, 4, QRX_ERROR_REGION_OUTSIDE_IMAGE, nullptr},
        {"one cell", true, false, 3, three, 39, 29, 39, 29, 1, 1, QRX_ERROR_NONE, nullptr},
        {"progressive at the limit", true, true, 3, three, 0, 0, 39, 29, 6000, 64, QRX_ERROR_NONE, nullptr},
    };
    // A fresh view per case, so no case inherits a set view or an open file from the one before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pName);
        CView view;
        // "no file" skips the open and calls SetView on a view that was never opened.
        if (c.bOpen) {
            ASSERT_FALSE(view.Open(path.c_str(), c.bProgressive, false).Failed());
        }
        // Opened non-progressive views first get a valid whole-image view. A failing SetView must
        // then leave IsViewSet false, which shows that a failure clears the earlier view rather
        // than keeping it.
        if (c.bOpen && !c.bProgressive) {
            ASSERT_FALSE(SetWholeImage(view, 3).Failed());
        }
        const CError error =
            view.SetView(c.nBands, c.pList, c.nTLX, c.nTLY, c.nBRX, c.nBRY, c.nWidth, c.nHeight);
        EXPECT_EQ(error.GetCode(), c.eExpected);
        // A success such as "progressive at the limit" (6000 wide passes where 6001 fails) needs
        // no further checks.
        if (c.eExpected == QRX_ERROR_NONE)
            continue;
        EXPECT_FALSE(view.IsViewSet());
        if (c.pText) {
            EXPECT_NE(ThreadText(c.eExpected).find(c.pText), std::string::npos) << ThreadText(c.eExpected);
        }
    }
}

// The output size 10 x 5 is kept apart from the 20 x 20 cell window 4..23 by 5..24, and the band
// list keeps the caller's order {2, 0}. nSetViews shows that the view was handed to the fake
// reader exactly once.
TEST_F(SetViewTest, TheReaderTakesTheViewAndTheCopyFollows)
{
    auto view = OpenView(WriteFake("a.vav", SDK::FILE_KIND_VAV, 40, 30, 3));
    const uint32_t bands[] = {2, 0};
    ASSERT_FALSE(view->SetView(2u, bands, 4u, 5u, 23u, 24u, 10u, 5u).Failed());
    EXPECT_TRUE(view->IsViewSet());
    EXPECT_EQ(view->GetViewBandCount(), 2u);
    EXPECT_EQ(view->GetViewBandList()[0], 2u);
    EXPECT_EQ(view->GetViewWidth(), 10u);
    EXPECT_EQ(view->GetViewHeight(), 5u);
    EXPECT_FALSE(view->IsWorldGiven());
    EXPECT_DOUBLE_EQ(view->GetFractionalWindow()[2], 23.0);
    EXPECT_EQ(FakeReaderSettings().nSetViews, 1);
}

// Expected cells for "snap": 0.9999999 and 2.00000001 land on 1 and 2, 10.5 on 11 and 5.0 on 5.
// "clamped right" cuts BRX and BRY to the last cells, 39 and 29. A right edge left of the left one
// is an argument error. A window wholly left of the image, or one with a NaN edge, lies outside
// the image.
TEST_F(SetViewTest, WorldWindowsSnapAndClamp)
{
    // Cell size 1 in both directions, origin 0: world units are cells.
    auto view = OpenView(WriteFake("a.vav", SDK::FILE_KIND_VAV, 40, 30, 1, SDK::CELL_UINT8, "registration 0 0 1 1\n"));
    const uint32_t band = 0;
    struct Case {
        const char* pName;
        double dTLX, dTLY, dBRX, dBRY;
        QRXError eExpected;
        uint32_t nTLX, nTLY, nBRX, nBRY;
    };
    const double dNaN = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"snap", 0.9999999, 2.00000001, 10.5, 5.0, QRX_ERROR_NONE, 1, 2, 11, 5},
        {"clamped right", 3.0, 4.0, 100.0, 500.0, QRX_ERROR_NONE, 3, 4, 39, 29},
        {"right left of left", 10.0, 3.0, 5.0, 6.0, QRX_ERROR_INVALID_ARGUMENTS, 0, 0, 0, 0},
        {"wholly left", -20.0, 1.0, -10.0, 5.0, QRX_ERROR_REGION_OUTSIDE_IMAGE, 0, 0, 0, 0},
        {"not a number", 1.0, 1.0, dNaN, 5.0, QRX_ERROR_REGION_OUTSIDE_IMAGE, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pName);
        // A valid dataset window: only the world window decides.
        const CError error = view->SetView(1u, &band, 0u, 0u, 1u, 1u, 2u, 2u, c.dTLX, c.dTLY, c.dBRX, c.dBRY);
        EXPECT_EQ(error.GetCode(), c.eExpected);
        // The world flag is set even when the call fails.
        EXPECT_TRUE(view->IsWorldGiven());
        if (c.eExpected == QRX_ERROR_INVALID_ARGUMENTS) {
            EXPECT_NE(ThreadText(c.eExpected).find("dataset TLX>BRX or TLY>BRY"), std::string::npos);
        }
        // A failed world window leaves no view set, even though the dataset window alone would
        // have been valid.
        if (c.eExpected != QRX_ERROR_NONE) {
            EXPECT_FALSE(view->IsViewSet());
            continue;
        }
        const QRXViewWindowInfo* w = view->GetViewWindowInfo();
        EXPECT_EQ(w->nTLX, c.nTLX);
        EXPECT_EQ(w->nTLY, c.nTLY);
        EXPECT_EQ(w->nBRX, c.nBRX);
        EXPECT_EQ(w->nBRY, c.nBRY);
        // The stored world edge is the value as given, 0.9999999 and not the snapped 1.
        EXPECT_DOUBLE_EQ(w->fWorldTLX, c.dTLX);
    }
    // With any world value 0 the dataset window alone counts.
    ASSERT_FALSE(view->SetView(1u, &band, 2u, 3u, 4u, 5u, 3u, 3u, 0.0, 9.0, 9.0, 9.0).Failed());
    EXPECT_FALSE(view->IsWorldGiven());
    EXPECT_EQ(view->GetViewWindowInfo()->nTLX, 2u);
    EXPECT_EQ(view->GetViewWindowInfo()->nBRY, 5u);
}

// The registration gives origin X 100 and Y 200, with cell sizes 2 and -2.
TEST_F(SetViewTest, TheWorldFormConvertsThroughTheRegistration)
{
    auto view = OpenView(
        WriteFake("a.vav", SDK::FILE_KIND_VAV, 40, 30, 1, SDK::CELL_UINT8, "registration 100 200 2 -2\n"));
    const uint32_t band = 0;
    // Cells 5 .. 14 across and 2 .. 11 down.
    ASSERT_FALSE(view->SetView(1u, &band, 10u, 10u, 110.0, 196.0, 130.0, 176.0).Failed());
    EXPECT_TRUE(view->IsSetByWorld());
    const QRXViewWindowInfo* w = view->GetViewWindowInfo();
    // X: (110 - 100) / 2 = 5 and (130 - 100) / 2 = 15. Y: (196 - 200) / -2 = 2 and (176 - 200) /
    // -2 = 12. The window's right and bottom values are the end edges, one past the last cells
    // named above.
    EXPECT_EQ(w->nTLX, 5u);
    EXPECT_EQ(w->nTLY, 2u);
    EXPECT_EQ(w->nBRX, 15u);
    EXPECT_EQ(w->nBRY, 12u);
    EXPECT_DOUBLE_EQ(view->GetFractionalWindow()[0], 5.0);
    EXPECT_DOUBLE_EQ(view->GetFractionalWindow()[3], 12.0);
    // The dataset form of SetView clears the set-by-world flag that the world-only form raised.
    ASSERT_FALSE(view->SetView(1u, &band, 0u, 0u, 1u, 1u, 2u, 2u).Failed());
    EXPECT_FALSE(view->IsSetByWorld());
}

// 8 x 300 cells and 2 bands. Each line read must match the fake pattern for its cell and band, so
// re-aiming the strip view must never skip or repeat a line.
TEST_F(SetViewTest, LargeViewsAreReadThroughAStripViewReAimedAtEachBlockRow)
{
    auto view = OpenView(WriteFake("tall.vav", SDK::FILE_KIND_VAV, 8, 300, 2));
    // Set before the view is set, so a 300-line view counts as large when SetWholeImage runs.
    FakeReaderSettings().nStripAbove = 100;
    ASSERT_FALSE(SetWholeImage(*view, 2).Failed());
    EXPECT_TRUE(view->IsLargeView());
    ASSERT_NE(view->GetStripView(), nullptr);
    std::vector<uint8_t> band0(8), band1(8);
    uint8_t* lines[] = {band0.data(), band1.data()};
    for (uint32_t y = 0; y < 300; ++y) {
        ASSERT_EQ(view->ReadLineBil(lines, SDK::CELL_UINT8), 0) << y;
        for (uint32_t x = 0; x < 8; ++x) {
            ASSERT_EQ(band0[x], FakePatternValue(x, y, 0)) << x << "," << y;
            ASSERT_EQ(band1[x], FakePatternValue(x, y, 1)) << x << "," << y;
        }
    }
    // The 301st read, past the last line, returns 1 instead of 0.
    EXPECT_EQ(view->ReadLineBil(lines, SDK::CELL_UINT8), 1);
    // The main view, then strips at lines 0, 64, 128, 192 and 256.
    EXPECT_EQ(FakeReaderSettings().nSetViews, 6);
    const QRXViewWindowInfo* strip = view->GetStripView()->GetViewWindowInfo();
    // The last strip starts at block row 256 and is cut to the image's last line: 299 - 256 + 1 =
    // 44 lines.
    EXPECT_EQ(strip->nTLY, 256u);
    EXPECT_EQ(strip->nBRY, 299u);
    EXPECT_EQ(strip->nHeight, 44u);
    // The strip shares the file.
    EXPECT_EQ(view->GetStripView()->GetFile(), view->GetFile());
}

TEST(ViewMath, WindowEdgesSnapWithinOneSinglePrecisionStep)
{
    EXPECT_EQ(detail::SnapToInteger(0.9999999), 1.0);
    EXPECT_EQ(detail::SnapToInteger(3.00000001), 3.0);
    EXPECT_EQ(detail::SnapToInteger(2.5), 2.5);
    EXPECT_EQ(detail::SnapToInteger(2.9999), 2.9999);
    EXPECT_TRUE(std::isnan(detail::SnapToInteger(std::numeric_limits<double>::quiet_NaN())));
}

}  // namespace
}  // namespace QRX::test
