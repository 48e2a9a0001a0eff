// The crafted georeferencing boxes of tests/data/jp2/: their script makes them again byte for byte, and
// each reads as it was made to.

#include <gtest/gtest.h>

#include <string>

#include "jp2/geo/epsg.h"
#include "jp2/geo/gml_boxes.h"
#include "jp2/geo/pcs_box.h"
#include "tests/jp2/fake_jp2_file.h"
#include "tests/jp2/fixture_script.h"
#include "tests/jp2/geo_parsed_boxes.h"
#include "tests/jp2/geo_registration.h"
#include "tests/support/test_data.h"

namespace {

using QRX::JP2::CJP2Boxes;
using QRX::test::Bytes;
using QRX::test::ReadFileBytes;


// Builds the path under the jp2 test-data directory by prefixing "jp2/" to the name, then reads
// the whole file into memory.
Bytes Fixture(const std::string& name)
{
    return ReadFileBytes(QRX::test::DataPath("jp2/" + name));
}

class GeoFixtures : public ::testing::Test {
protected:
    // Each test releases the shared CEPSG state both when it is set up and when it is torn down,
    // so a mapping that one test loaded is never seen by another.
    GeoFixtures() { QRX::GDT::CEPSG::Release(); }
    ~GeoFixtures() override { QRX::GDT::CEPSG::Release(); }
};

TEST_F(GeoFixtures, TheScriptMakesThemAgain)
{
    // The script must recreate each of these six files byte for byte, so any fixture the script
    // makes has to be listed here to stay checked.
    QRX::test::ExpectScriptMakesThemAgain("make_geo_fixtures.sh", {"geojp2_big_endian.box", "geojp2_keys_only.box",
                                                                   "geolocation.box", "gml_dictionary.box",
                                                                   "gml_two_roots.box", "gml_latitude_first.box"});
}

TEST_F(GeoFixtures, GeoJP2BoxesRead)
{
    // With resolve mode 0 a coded CRS reads back as an "epsg:NNNN" name, which is what the
    // keys-only case expects for the scope of this test.
    const QRX::test::CScopedResolveMode mode(0);
    struct SCase {
        const char* pszName;
        const char* pszProjection;
        double dCellX, dCellY, dOriginX, dOriginY;
    };
    // The big-endian box carries no usable code, so it reads as RAW with 2 by -3 cells at (100,
    // 200). The keys-only box yields epsg:32631 with unit cells and a zero origin.
    for (const SCase& c : {SCase{"geojp2_big_endian.box", "RAW", 2, -3, 100, 200},
                           SCase{"geojp2_keys_only.box", "epsg:32631", 1, -1, 0, 0}}) {
        SCOPED_TRACE(c.pszName);
        Bytes bytes = Fixture(c.pszName);
        CJP2Boxes::CPCSBox box;
        ASSERT_FALSE(QRX::test::ParseOne(box, bytes).Failed());
        const QRXFileInfo& r = box.GetRegistration();
        EXPECT_STREQ(r.szProjection, c.pszProjection);
        EXPECT_EQ(r.fCellIncrementX, c.dCellX);
        EXPECT_EQ(r.fCellIncrementY, c.dCellY);
        EXPECT_EQ(r.fOriginX, c.dOriginX);
        EXPECT_EQ(r.fOriginY, c.dOriginY);
    }
}

TEST_F(GeoFixtures, GeolocationBoxReads)
{
    Bytes bytes = Fixture("geolocation.box");
    // The same bytes are parsed for two fake files: the one built with 2 takes the registration,
    // and the one built with 1 below does not. The 1000 x 500 size is set because the geolocation
    // text is turned into a registration for an image of known size.
    QRX::test::CFakeJP2File file(2);
    file.m_Info.nWidth = 1000;
    file.m_Info.nHeight = 500;
    CJP2Boxes::CGMLGeoLocationBox box;
    ASSERT_FALSE(QRX::test::ParseOne(box, bytes, &file).Failed());
    EXPECT_EQ(box.GetRegistration().fOriginX, 500000);
    EXPECT_EQ(box.GetRegistration().fOriginY, 6000000);
    EXPECT_EQ(box.GetRegistration().fCellIncrementY, -10);
    // Other files read nothing from it.
    QRX::test::CFakeJP2File other(1);
    CJP2Boxes::CGMLGeoLocationBox untouched;
    ASSERT_FALSE(QRX::test::ParseOne(untouched, bytes, &other).Failed());
    // Parsing still succeeds, but the registration keeps its zero origin.
    EXPECT_EQ(untouched.GetRegistration().fOriginX, 0);
}

TEST_F(GeoFixtures, GmlStructuresRead)
{
    {
        // The inner block lets the dictionary case's parsed boxes and georef go out of scope
        // before the two-roots case reuses the names.
        QRX::test::CParsedBoxes parsed(Fixture("gml_dictionary.box"));
        CJP2Boxes::CGMLJP2Georef georef;
        ASSERT_FALSE(parsed.ReadGML(georef, 10, 10).Failed());
        // The second entry is the dictionary with identifier "c1". Because the CRS is a dictionary
        // reference, the projection stays RAW with metre cells.
        ASSERT_EQ(georef.GetEntries().size(), 2u);
        EXPECT_EQ(georef.GetEntries()[1].nKind, CJP2Boxes::CGMLJP2Georef::kDictionary);
        EXPECT_EQ(georef.GetDictionaryIdentifier(), "c1");
        EXPECT_STREQ(georef.GetRegistration().szProjection, "RAW");
        EXPECT_EQ(georef.GetRegistration().eCellUnits, QRX_CELL_UNITS_METERS);
        EXPECT_EQ(georef.GetRegistration().fOriginY, 10);
    }
    QRX::test::CParsedBoxes parsed(Fixture("gml_two_roots.box"));
    CJP2Boxes::CGMLJP2Georef georef;
    // A second root instance fails the whole read with a read error rather than being ignored.
    EXPECT_EQ(parsed.ReadGML(georef, 10, 10).GetCode(), QRX_ERROR_GEOREFERENCE_READ);
}

// An EPSG:4326 grid stored latitude first reads north up at (147, -36), as gdalinfo reads it, not
// rotated by 90 degrees at (147.01, -36.01).
TEST_F(GeoFixtures, LatitudeFirstGmlReadsNorthUp)
{
    QRX::test::CParsedBoxes parsed(Fixture("gml_latitude_first.box"));
    CJP2Boxes::CGMLJP2Georef georef;
    ASSERT_FALSE(parsed.ReadGML(georef, 64, 48).Failed());
    const QRXFileInfo& r = georef.GetRegistration();
    EXPECT_STREQ(r.szProjection, "epsg:4326");
    EXPECT_NEAR(r.fCellIncrementX, 0.01, 1e-12);
    EXPECT_NEAR(r.fCellIncrementY, -0.01, 1e-12);
    EXPECT_NEAR(r.fOriginX, 147, 1e-9);
    EXPECT_NEAR(r.fOriginY, -36, 1e-9);
    // Exactly zero: the swapped axes are recognised, not turned into a 90-degree rotation.
    EXPECT_EQ(r.fCWRotationDegrees, 0);
}

}  // namespace
