/*
 * These tests cover the GMLJP2 georeferencing structure and the GML geolocation box. Registrations
 * are written as feature-collection or geolocation text, checked for key text pieces, and read
 * back either directly from text or through parsed box trees assembled byte by byte. Helpers build
 * root-instance GML with a chosen position, offset vectors and CRS reference, and wrap XML boxes
 * in labelled association boxes. Every test releases the CEPSG state on both ends, and scoped
 * resolve modes choose whether a CRS code reads back as an epsg name or as mapped projection and
 * datum names. The last test rebuilds all three kinds of georeferencing under a comma-decimal
 * locale and compares the output with the C-locale output.
 */
#include "jp2/geo/gml_boxes.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <memory>
#include <string>

#include "jp2/geo/epsg.h"
#include "jp2/geo/pcs_box.h"
#include "runtime/config.h"
#include "runtime/global_info.h"
#include "runtime/memory.h"
#include "tests/jp2/box_bytes.h"
#include "tests/jp2/geo_parsed_boxes.h"
#include "tests/jp2/geo_registration.h"
#include "tests/jp2/fake_jp2_file.h"

namespace {

using QRX::JP2::CJP2Boxes;
using QRX::JP2::CSuperBox;
using QRX::test::Bytes;
using QRX::test::CScopedResolveMode;
using CInfo = QRX::test::CRegistration;
using QRX::test::CBytes;

// One absolute tolerance covers cells, origin and rotation alike. Projection, datum and units are
// left for callers to check.
void ExpectRegistration(const QRXFileInfo& got, const QRXFileInfo& want, double dTolerance)
{
    EXPECT_NEAR(got.fCellIncrementX, want.fCellIncrementX, dTolerance);
    EXPECT_NEAR(got.fCellIncrementY, want.fCellIncrementY, dTolerance);
    EXPECT_NEAR(got.fOriginX, want.fOriginX, dTolerance);
    EXPECT_NEAR(got.fOriginY, want.fOriginY, dTolerance);
    EXPECT_NEAR(got.fCWRotationDegrees, want.fCWRotationDegrees, dTolerance);
}

// A root instance with the given position, vectors and CRS text.
std::string RootInstance(const std::string& pos, const std::string& a, const std::string& b, const std::string& srs)
{
    // An empty pos or srs leaves an empty element or attribute in place, which is how the "no
    // position" case is built.
    return "<gml:FeatureCollection xmlns:gml=\"http://www.opengis.net/gml\"><gml:featureMember>"
           "<gml:RectifiedGridCoverage><gml:rectifiedGridDomain><gml:RectifiedGrid dimension=\"2\">"
           "<gml:origin><gml:Point gml:id=\"P1\" srsName=\"" + srs + "\"><gml:pos>" + pos + "</gml:pos></gml:Point>"
           "</gml:origin><gml:offsetVector>" + a + "</gml:offsetVector><gml:offsetVector>" + b +
           "</gml:offsetVector></gml:RectifiedGrid></gml:rectifiedGridDomain></gml:RectifiedGridCoverage>"
           "</gml:featureMember></gml:FeatureCollection>";
}

// The label box always comes first inside the association, followed by the rest bytes unchanged.
Bytes LabelledAssociation(const std::string& label, const Bytes& rest)
{
    return CBytes().Box("asoc", CBytes().Box("lbl ", CBytes().Text(label).Data()).Append(rest).Data()).Data();
}

Bytes XMLBox(const std::string& text)
{
    return CBytes().Box("xml ", CBytes().Text(text).Data()).Data();
}

class GeoGml : public ::testing::Test {
protected:
    GeoGml() { QRX::GDT::CEPSG::Release(); }
    ~GeoGml() override { QRX::GDT::CEPSG::Release(); }
};

TEST_F(GeoGml, FeatureCollectionOfAProjectedRegistration)
{
    // UTM zone 55 south on WGS84 is written under EPSG code 32755.
    const CInfo written("SUTM55", "WGS84", 10, -10, 500000, 6000000, 0);
    CJP2Boxes::CGMLJP2Georef georef;
    ASSERT_FALSE(georef.SetFileInfo(written.info).Failed());
    CSuperBox file{0};
    // For a 1000 x 500 image the grid high is 999 499. The position is the first cell's centre:
    // 500000 + 10/2 and 6000000 + (-10)/2 give 500005 and 5999995.
    ASSERT_FALSE(georef.Write(file, 1000, 500, 0).Failed());
    ASSERT_EQ(file.GetOtherChildren().size(), 1u);
    // The root XML box is found inside the outer box that Write built.
    const auto* pRoot = dynamic_cast<CJP2Boxes::CGMLJP2Box*>(georef.GetOuterBox().FindBox(QRX::JP2::kBoxTypeXML));
    ASSERT_NE(pRoot, nullptr);
    const std::string text = pRoot->GetText();
    for (const char* pszPiece : {"srsName=\"urn:ogc:def:crs:EPSG::32755\"", "<gml:high>999 499</gml:high>",
                                 "<gml:pos>500005.0000000000000 5999995.0000000000000</gml:pos>",
                                 ">10.0000000000000 ", " -10.0000000000000</gml:offsetVector>",
                                 "http://schemas.opengis.net/gml/3.1.1/profiles/gmlJP2Profile/1.0.0/gmlJP2Profile.xsd"}) {
        EXPECT_NE(text.find(pszPiece), std::string::npos) << pszPiece;
    }

    // Written out (a super box writes its children; its parent writes its header) and read back, with
    // configuration code 40 at 0 and at 1.
    const Bytes bytes = CBytes().Box("asoc", QRX::test::Write(georef.GetOuterBox())).Data();
    struct SMode {
        int32_t nMode;
        const char* pszProjection;
        const char* pszDatum;
    };
    // Mode 0 reads both projection and datum as "epsg:32755". Mode 1 maps the code back to SUTM55
    // and WGS84. In both modes the cell units come back unknown.
    for (const SMode& mode : {SMode{0, "epsg:32755", "epsg:32755"}, SMode{1, "SUTM55", "WGS84"}}) {
        const CScopedResolveMode scoped(mode.nMode);
        QRX::test::CParsedBoxes parsed(bytes);
        CJP2Boxes::CGMLJP2Georef read;
        ASSERT_FALSE(parsed.ReadGML(read, 1000, 500).Failed());
        ASSERT_NE(read.FindRootBox(), nullptr);
        CInfo back;
        ASSERT_FALSE(read.GetFileInfo(back.info).Failed());
        ExpectRegistration(back.info, written.info, 1e-9);
        EXPECT_STREQ(back.info.szProjection, mode.pszProjection);
        EXPECT_STREQ(back.info.szDatum, mode.pszDatum);
        EXPECT_EQ(back.info.eCellUnits, QRX_CELL_UNITS_UNKNOWN);
    }
}

TEST_F(GeoGml, RootInstancesConvert)
{
    struct SCase {
        const char* pszWhat;
        std::string text;
        bool bConverts;
        double dCellX, dCellY, dOriginX, dOriginY, dRotation;
        const char* pszProjection;
        QRXCellSizeUnits eUnits;
    };
    // Origins are the centre minus half a cell. For the swapped case, reading longitude first
    // gives 147.005 - 0.005 = 147 and -36.005 + 0.005 = -36. For the dictionary case, 5.5 - 0.5 =
    // 5 and 6.5 + 0.5 = 7. An empty position acts as (0, 0), giving -1 and 1 for 2-unit cells.
    const SCase cases[] = {
        // Latitude first, as other writers store EPSG:4326 grids: north up at (147, -36).
        {"axis-swapped geographic grid", RootInstance("-36.005 147.005", "0 0.01", "-0.01 0", "urn:ogc:def:crs:EPSG::4326"),
         true, 0.01, -0.01, 147, -36, 0, "epsg:4326", QRX_CELL_UNITS_UNKNOWN},
        {"dictionary reference", RootInstance("5.5 6.5", "1 0", "0 -1", "gmljp2://xml/crs.xml#c1"), true, 1, -1, 5, 7, 0,
         "RAW", QRX_CELL_UNITS_METERS},
        {"no position", RootInstance("", "2 0", "0 -2", ""), true, 2, -2, -1, 1, 0, "RAW", QRX_CELL_UNITS_METERS},
        {"three numbers", RootInstance("1 2 3", "1 0", "0 -1", ""), false, 0, 0, 0, 0, 0, nullptr, QRX_CELL_UNITS_INVALID},
        {"reference without '#'", RootInstance("1 2", "1 0", "0 -1", "urn:jp2k:xml:crs.xml"), false, 0, 0, 0, 0, 0, nullptr,
         QRX_CELL_UNITS_INVALID},
        {"one offset vector", "<gml:RectifiedGrid><gml:origin><gml:Point/></gml:origin><gml:offsetVector>1 0"
                              "</gml:offsetVector></gml:RectifiedGrid>", false, 0, 0, 0, 0, 0, nullptr, QRX_CELL_UNITS_INVALID},
        {"not XML", "<gml:RectifiedGrid", false, 0, 0, 0, 0, 0, nullptr, QRX_CELL_UNITS_INVALID},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        CJP2Boxes::CGMLJP2Georef georef;
        // ParseRootInstance reports success as a bool; failing cases are only checked for that
        // result.
        ASSERT_EQ(georef.ParseRootInstance(c.text), c.bConverts);
        if (!c.bConverts)
            continue;
        const QRXFileInfo& r = georef.GetRegistration();
        EXPECT_NEAR(r.fCellIncrementX, c.dCellX, 1e-12);
        EXPECT_NEAR(r.fCellIncrementY, c.dCellY, 1e-12);
        EXPECT_NEAR(r.fOriginX, c.dOriginX, 1e-9);
        EXPECT_NEAR(r.fOriginY, c.dOriginY, 1e-9);
        EXPECT_EQ(r.fCWRotationDegrees, c.dRotation);
        EXPECT_STREQ(r.szProjection, c.pszProjection);
        EXPECT_EQ(r.eCellUnits, c.eUnits);
    }
    CJP2Boxes::CGMLJP2Georef georef;
    // For a reference like "urn:ogc:tc:gmljp2:xml:crs.xml#c1", the label is the text between the
    // last ':' and '#', and the identifier is the text after '#'.
    ASSERT_TRUE(georef.ParseRootInstance(RootInstance("0 0", "1 0", "0 -1", "urn:ogc:tc:gmljp2:xml:crs.xml#c1")));
    EXPECT_TRUE(georef.HasExternalCRS());
    EXPECT_EQ(georef.GetDictionaryLabel(), "crs.xml");
    EXPECT_EQ(georef.GetDictionaryIdentifier(), "c1");
}

TEST_F(GeoGml, RotatedRegistrationsComeBack)
{
    // The rotations include a negative angle and one past 90 degrees. The looser 1e-6 tolerance
    // allows for the trigonometric round trip through text.
    for (const double dRotation : {30.0, -45.0, 135.0}) {
        SCOPED_TRACE(dRotation);
        const CInfo written("NUTM31", "WGS84", 10, -10, 500000, 4650000, dRotation);
        CJP2Boxes::CGMLJP2Georef georef;
        ASSERT_FALSE(georef.SetFileInfo(written.info).Failed());
        std::string text;
        ASSERT_FALSE(georef.BuildFeatureCollection(text, 0).Failed());
        CJP2Boxes::CGMLJP2Georef read;
        ASSERT_TRUE(read.ParseRootInstance(text));
        ExpectRegistration(read.GetRegistration(), written.info, 1e-6);
    }
}

TEST_F(GeoGml, NoCodeOrNoGeoreferencingWritesNothing)
{
    // A projection with no EPSG code, and a default registration, both make Write refuse and add
    // no child box.
    const CInfo unmapped("MYPROJ", "MYDATUM", 10, -10, 1, 2, 0);
    const CInfo raw;
    for (const QRXFileInfo* pInfo : {&unmapped.info, &raw.info}) {
        CJP2Boxes::CGMLJP2Georef georef;
        ASSERT_FALSE(georef.SetFileInfo(*pInfo).Failed());
        CSuperBox file{0};
        EXPECT_EQ(georef.Write(file, 10, 10, 0).GetCode(), QRX_ERROR_GEOREFERENCE_NOT_ALLOWED);
        EXPECT_TRUE(file.GetOtherChildren().empty());
    }
}

TEST_F(GeoGml, StructuresOfTheFile)
{
    const std::string root = RootInstance("0.5 9.5", "1 0", "0 -1", "gmljp2://xml/crs.xml#c1");
    const Bytes rootBox = LabelledAssociation("gml.root-instance", XMLBox(root));
    struct SCase {
        const char* pszWhat;
        Bytes bytes;
        QRXError eResult;
        std::vector<int32_t> kinds;
    };
    // Entry kinds are 0 for the root and 1 for kDictionary. A dictionary that comes before the
    // root reads as kind 2, like any other box. On the two-roots error only the first entry is
    // kept, and a root that fails to convert leaves no entries.
    const SCase cases[] = {
        {"no gml.data", LabelledAssociation("other", rootBox), QRX_ERROR_GEOREFERENCE_NOT_ALLOWED, {}},
        {"root and dictionary", LabelledAssociation("gml.data", CBytes().Append(rootBox)
                                                                     .Append(LabelledAssociation("crs.xml", XMLBox("<d/>")))
                                                                     .Data()),
         QRX_ERROR_NONE, {0, 1}},
        {"dictionary before the root", LabelledAssociation("gml.data", CBytes().Append(LabelledAssociation("crs.xml", XMLBox("<d/>")))
                                                                            .Append(rootBox)
                                                                            .Data()),
         QRX_ERROR_NONE, {2, 0}},
        {"two root instances", LabelledAssociation("gml.data", CBytes().Append(rootBox).Append(rootBox).Data()),
         QRX_ERROR_GEOREFERENCE_READ, {0}},
        {"no root instance", LabelledAssociation("gml.data", LabelledAssociation("other", XMLBox("<x/>"))),
         QRX_ERROR_NONE, {2}},
        {"a root that does not convert", LabelledAssociation("gml.data", LabelledAssociation("gml.root-instance", XMLBox("<x/>"))),
         QRX_ERROR_GEOREFERENCE_READ, {}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        QRX::test::CParsedBoxes parsed(c.bytes);
        CJP2Boxes::CGMLJP2Georef georef;
        EXPECT_EQ(parsed.ReadGML(georef, 1000, 500).GetCode(), c.eResult);
        std::vector<int32_t> kinds;
        for (const auto& entry : georef.GetEntries()) {
            kinds.push_back(entry.nKind);
        }
        EXPECT_EQ(kinds, c.kinds);
    }
}

TEST_F(GeoGml, GeolocationTextRoundTrip)
{
    const CInfo written("SUTM55", "WGS84", 10, -10, 500000, 6000000, 0);
    CJP2Boxes::CGMLGeoLocationBox box;
    ASSERT_FALSE(box.SetFileInfo(written.info).Failed());
    std::string text;
    ASSERT_FALSE(box.BuildGeoLocation(text).Failed());
    // The geolocation text names its CRS with a lower-case "epsg:" code.
    EXPECT_NE(text.find("srsName=\"epsg:32755\""), std::string::npos);
    EXPECT_NE(text.find("<gml:coordinates>500000.0000000000000,6005000.0000000000000</gml:coordinates>"), std::string::npos);
    const auto reading = CJP2Boxes::CGMLGeoLocationBox::ReadGeoLocation(text);
    // The text is read back into nine values, whose two vectors hold the -10 and 10 cell steps.
    EXPECT_EQ(reading.nCount, 9);
    EXPECT_EQ(reading.p1[1], -10);
    EXPECT_EQ(reading.p2[0], 10);

    CJP2Boxes::CGMLGeoLocationBox read;
    // Reading the text needs the image size, here 1000 x 500, to rebuild the registration.
    ASSERT_FALSE(read.ParseText(text, 1000, 500).Failed());
    ExpectRegistration(read.GetRegistration(), written.info, 1e-9);
    EXPECT_STREQ(read.GetRegistration().szProjection, "epsg:32755");

    // Written as a box and parsed for a JP2 file of that size.
    Bytes bytes = QRX::test::Write(box);
    // This is the same fake file kind, 2, that the fixture test shows taking a geolocation box.
    QRX::test::CFakeJP2File file(2);
    file.GetFileInfo()->nWidth = 1000;
    file.GetFileInfo()->nHeight = 500;
    CJP2Boxes::CGMLGeoLocationBox parsed;
    ASSERT_FALSE(QRX::test::ParseOne(parsed, bytes, &file).Failed());
    EXPECT_NEAR(parsed.GetRegistration().fOriginY, 6000000, 1e-9);

    // An upper-case code does not read as one: eight values with the flag set.
    std::string upper = text;
    upper.replace(upper.find("epsg:32755"), 10, "EPSG:4326");
    CJP2Boxes::CGMLGeoLocationBox refused;
    EXPECT_EQ(refused.ParseText(upper, 1000, 500).GetCode(), QRX_ERROR_GEOREFERENCE_READ);
    // An empty geolocation element fails in the same way.
    EXPECT_EQ(refused.ParseText("<JPEG2000_GeoLocation/>", 1, 1).GetCode(), QRX_ERROR_GEOREFERENCE_READ);
}

}  // namespace

namespace {

// Texts written and read under a locale whose decimal separator is ',' are those of the C locale.
TEST_F(GeoGml, TextsIgnoreTheLocale)
{
    // Fractional values and a 30-degree rotation put a decimal separator into every written
    // number.
    const CInfo r("SUTM55", "WGS84", 10.25, -10.25, 500000.5, 6000000.5, 30);
    // ASSERT failures inside the lambda return only from the lambda, not from the test.
    auto build = [&r](std::string& gml, std::string& geolocation, std::vector<uint8_t>& geoJP2) {
        CJP2Boxes::CGMLJP2Georef georef;
        ASSERT_FALSE(georef.SetFileInfo(r.info).Failed());
        ASSERT_FALSE(georef.BuildFeatureCollection(gml, 0).Failed());
        CJP2Boxes::CGMLGeoLocationBox box;
        ASSERT_FALSE(box.SetFileInfo(r.info).Failed());
        ASSERT_FALSE(box.BuildGeoLocation(geolocation).Failed());
        CJP2Boxes::CPCSBox pcs;
        ASSERT_FALSE(pcs.SetFileInfo(r.info).Failed());
        ASSERT_FALSE(pcs.BuildGeoTIFF(geoJP2).Failed());
    };
    std::string gml, geolocation;
    std::vector<uint8_t> geoJP2;
    build(gml, geolocation, geoJP2);
    // The locale name is copied into a string because the pointer setlocale returns may be
    // overwritten by the next setlocale call.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    // If the locale is missing, setlocale fails and the locale stays as it was, so the skip needs
    // no restore.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
        GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed";
    std::string gmlThere, geolocationThere;
    std::vector<uint8_t> geoJP2There;
    build(gmlThere, geolocationThere, geoJP2There);
    CJP2Boxes::CGMLJP2Georef read;
    // The C-locale texts are parsed while the comma locale is active. The locale is restored
    // before any EXPECT or ASSERT, so an early return cannot leave it set.
    const bool bRead = read.ParseRootInstance(gml);
    CJP2Boxes::CGMLGeoLocationBox readGeolocation;
    const bool bReadGeolocation = !readGeolocation.ParseText(geolocation, 1000, 500).Failed();
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(gmlThere, gml);
    EXPECT_EQ(geolocationThere, geolocation);
    EXPECT_EQ(geoJP2There, geoJP2);
    ASSERT_TRUE(bRead);
    ASSERT_TRUE(bReadGeolocation);
    ExpectRegistration(read.GetRegistration(), r.info, 1e-6);
    ExpectRegistration(readGeolocation.GetRegistration(), r.info, 1e-6);
}

}  // namespace
