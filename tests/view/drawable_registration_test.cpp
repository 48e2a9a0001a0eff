// The rule by which a file's registration places its picture where a host can draw it, checked against
// the host's own window mapping: the extents the host works out from a drawable registration map onto
// the picture, and those of any other do not.

#include <gtest/gtest.h>

#include <limits>

#include "view/file_info.h"
#include "view/view_math.h"
#include "view/window_mapping.h"

namespace QRX::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(ViewMath, ARegistrationIsDrawableWhenTheHostsExtentsAreAFiniteRectangle)
{
    struct SCase {
        const char* pszName;
        uint32_t nWidth, nHeight;
        double dCellX, dCellY, dOriginX, dOriginY;
        bool bDrawable;
    };
    const SCase cases[] = {
        {"plain", 64, 48, 1, -1, 0, 0, true},
        {"north up, far from 0", 64, 48, 10, -10, 500000, 6000000, true},
        {"Y running up the world", 64, 48, 1, 1, 0, 0, true},
        {"the smallest resolution value", 64, 48, 1.0 / 65535 * 1e-128, 1.0 / 65535 * 1e-128, 0, 0, true},
        {"the largest resolution value", 64, 48, 65535 * 1e127, 65535 * 1e127, 0, 0, true},
        {"0 cell size X", 64, 48, 0, -1, 0, 0, false},
        {"0 cell size Y", 64, 48, 1, 0, 0, 0, false},
        {"cell size not a number", 64, 48, kNaN, -1, 0, 0, false},
        {"endless cell size", 64, 48, 1, -kInfinity, 0, 0, false},
        {"origin not a number", 64, 48, 1, -1, 0, kNaN, false},
        {"endless origin", 64, 48, 1, -1, kInfinity, 0, false},
        {"far edge past the largest double", 64, 48, 1e307, -1, 0, 0, false},
        {"far edge lost in the origin's rounding", 64, 48, 1, -1e-10, 0, 1e20, false},
    };
    const detail::SEdges device{0, 0, 63, 47};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        QRXFileInfo info;
        QRXFileInfoInit(&info);
        info.nWidth = c.nWidth;
        info.nHeight = c.nHeight;
        info.fCellIncrementX = c.dCellX;
        info.fCellIncrementY = c.dCellY;
        info.fOriginX = c.dOriginX;
        info.fOriginY = c.dOriginY;
        EXPECT_EQ(detail::IsDrawableRegistration(info), c.bDrawable);
        // The host's extents of the picture, shown whole.
        const double extents[4] = {c.dOriginX, double(c.nHeight) * c.dCellY + c.dOriginY,
                                   double(c.nWidth) * c.dCellX + c.dOriginX, c.dOriginY};
        detail::SWindowMapping mapping;
        EXPECT_EQ(detail::MapWorldWindow(device, extents, extents, c.nWidth, c.nHeight, mapping), c.bDrawable);
        QRXFileInfoFree(&info);
    }
}

// An axis without cells has no far edge; its cell size and origin must still be usable.
TEST(ViewMath, AnAxisWithoutCellsNeedsOnlyAUsableCellSizeAndOrigin)
{
    EXPECT_TRUE(detail::PlacesCellsInWorld(0, 1e307, 0));
    EXPECT_FALSE(detail::PlacesCellsInWorld(0, 0, 0));
    EXPECT_FALSE(detail::PlacesCellsInWorld(0, 1, kNaN));
}

}  // namespace
}  // namespace QRX::test
