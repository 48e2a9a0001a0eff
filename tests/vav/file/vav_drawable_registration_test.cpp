// A VAV registration that cannot place the picture where a host can draw it (a header's registration
// block, or a version 3 file's GeoTIFF box, with a cell size or origin that is 0, endless or not a
// number, or extents past the largest double) counts as none: the file opens with the registration of
// a file without one. Usable registrations are kept as written.

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "tests/support/bytes_stream.h"
#include "tests/vav/support/vav_fixture_writer.h"
#include "vav/file/vav_file.h"
#include "view/file_info.h"

namespace {

using namespace QRX::test;
using namespace QRX::test::vav;
using QRX::VAV::CFile;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr uint32_t kSize = 200;

FixtureImage Image()
{
    FixtureImage image;
    image.nWidth = image.nHeight = kSize;
    image.nBlockWidth = image.nBlockHeight = 64;
    image.levels = MakeLevels(kSize, kSize, 1, 2);
    return image;
}

struct SPlacement {
    double dCellX, dCellY, dOriginX, dOriginY;
    const char* pszProjection;
};

// What a file without a registration has.
constexpr SPlacement kNone{1.0, -1.0, 0.0, 0.0, "RAW"};

void ExpectOpensPlaced(const BuiltFixture& built, const SPlacement& expected)
{
    CBytesStream stream(built.bytes);
    CFile file;
    ASSERT_FALSE(file.Open(&stream).Failed());
    const QRXFileInfo& info = *file.GetFileInfo();
    EXPECT_EQ(info.fCellIncrementX, expected.dCellX);
    EXPECT_EQ(info.fCellIncrementY, expected.dCellY);
    EXPECT_EQ(info.fOriginX, expected.dOriginX);
    EXPECT_EQ(info.fOriginY, expected.dOriginY);
    EXPECT_STREQ(info.szProjection, expected.pszProjection);
    EXPECT_STREQ(info.szDatum, expected.pszProjection);
    EXPECT_EQ(info.eCellUnits, QRX_CELL_UNITS_METERS);
}

TEST(VavDrawableRegistration, AHeaderRegistrationThatCannotPlaceThePictureCountsAsNone)
{
    // The unusable values come with a named system in degrees, which goes with them.
    const auto geodetic = [](FixtureRegistration& r) {
        r.datum = "WGS84";
        r.projection = "GEODETIC";
        r.nCellUnits = QRX_CELL_UNITS_DEGREES;
    };
    struct SCase {
        const char* pszName;
        std::function<void(FixtureRegistration&)> change;
        SPlacement expected;
    };
    const SCase cases[] = {
        {"usable",
         [](FixtureRegistration& r) { r.dCellSizeX = 10, r.dCellSizeY = -10, r.dOriginX = 5e5, r.dOriginY = 6e6; },
         {10, -10, 5e5, 6e6, "RAW"}},
        {"0 cell size X", [&](FixtureRegistration& r) { geodetic(r), r.dCellSizeX = 0; }, kNone},
        {"cell size Y not a number", [&](FixtureRegistration& r) { geodetic(r), r.dCellSizeY = kNaN; }, kNone},
        {"endless origin X", [&](FixtureRegistration& r) { geodetic(r), r.dOriginX = kInfinity; }, kNone},
        {"extents past the largest double", [&](FixtureRegistration& r) { geodetic(r), r.dCellSizeX = 1e307; }, kNone},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        V2Fixture fixture;
        fixture.image = Image();
        c.change(fixture.registration);
        ExpectOpensPlaced(Build(fixture), c.expected);
    }
}

TEST(VavDrawableRegistration, AGeoTiffRegistrationThatCannotPlaceThePictureCountsAsNone)
{
    struct SCase {
        const char* pszName;
        std::vector<double> pixelScale, tiePoints;
        SPlacement expected;
    };
    const SCase cases[] = {
        {"usable", {10, 10, 0}, {0, 0, 0, 5e5, 6e6, 0}, {10, -10, 5e5, 6e6, "epsg:32633"}},
        {"0 cell sizes", {0, 0, 0}, {0, 0, 0, 5e5, 6e6, 0}, kNone},
        {"cell size not a number", {kNaN, 10, 0}, {0, 0, 0, 5e5, 6e6, 0}, kNone},
        {"endless origin", {10, 10, 0}, {0, 0, 0, 5e5, -kInfinity, 0}, kNone},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        FixtureGeoTiff geo;
        geo.keys = {{1024, 0, 1, 1}, {1025, 0, 1, 1}, {3072, 0, 1, 32633}};
        geo.pixelScale = c.pixelScale;
        geo.tiePoints = c.tiePoints;
        V3Fixture fixture;
        fixture.image = Image();
        fixture.gtifPayload = GeoTiffPayload(geo);
        ExpectOpensPlaced(Build(fixture), c.expected);
    }
}

}  // namespace
