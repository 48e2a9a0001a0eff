// Our GeoJP2, GML and world-file reading against gdalinfo on files GDAL wrote (made by
// tests/data/jp2/make_gdal_fixtures.sh), and our own boxes read by gdalinfo and listgeo. Skipped
// without GDAL's JP2OpenJPEG driver.
//
// For a registration r (clockwise rotation t, cells cx and cy, origin ox and oy),
// S(r) = (ox, cx cos t, cy sin t, oy, -cx sin t, cy cos t); "=" is equality within 1e-9 cell.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "jp2/geo/epsg.h"
#include "jp2/geo/geo_transform.h"
#include "jp2/geo/gml_boxes.h"
#include "jp2/geo/pcs_box.h"
#include "tests/jp2/box_bytes.h"
#include "tests/jp2/geo_parsed_boxes.h"
#include "tests/jp2/geo_registration.h"
#include "tests/support/command_output.h"
#include "tests/support/gdal_info.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/test_data.h"

namespace {

using QRX::JP2::CJP2Boxes;
using QRX::JP2::CSuperBox;
using QRX::test::Bytes;
using QRX::test::CommandOutput;

// Pi as a literal, used to turn the registration's degrees into radians for std::cos and std::sin.
constexpr double kPi = 3.141592653589793;
// This is the image size passed to ReadGML for the GDAL-written fixtures, so the GML grid is read
// against these dimensions.
constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 48;

// bFlipJ negates cell Y before the products. For example, t = 30, cx = 10, cy = -10 flipped to 10
// gives (ox, 8.660, 5, oy, -5, 8.660), where unflipped it would give (ox, 8.660, -5, oy, -5,
// -8.660).
std::vector<double> S(const QRXFileInfo& r, bool bFlipJ = false)
{
    const double t = r.fCWRotationDegrees * kPi / 180.0;
    const double cx = r.fCellIncrementX;
    const double cy = bFlipJ ? -r.fCellIncrementY : r.fCellIncrementY;
    return {r.fOriginX, cx * std::cos(t), cy * std::sin(t), r.fOriginY, -cx * std::sin(t), cy * std::cos(t)};
}

// The tolerance scales with the cell size: 1e-9 for a 1-unit cell, 1e-7 for a 100-unit cell. A
// failed size ASSERT returns only from this helper, and the caller's loop goes on.
void ExpectSameTransform(const std::vector<double>& ours, const std::vector<double>& gdal, double dCell)
{
    ASSERT_EQ(gdal.size(), 6u) << "gdalinfo reported no geotransform";
    for (size_t i = 0; i < 6; ++i)
        EXPECT_NEAR(ours[i], gdal[i], 1e-9 * std::fabs(dCell)) << "term " << i;
}

std::string GdalInfo(const std::string& path, const char* pszSource)
{
    // GEOREF_SOURCES limits gdalinfo to the one source under test, so each case compares a single
    // kind of box. Stderr is discarded so that only the JSON reaches the parsers.
    return CommandOutput("gdalinfo -json -oo GEOREF_SOURCES=" + std::string(pszSource) + " '" + path + "' 2>/dev/null");
}

class GeoGdalOracle : public ::testing::Test {
protected:
    // The fixtures are made once per suite into a scratch directory. If gdalinfo is absent or the
    // script exits non-zero, s_bReady stays false and every test skips in SetUp.
    static void SetUpTestSuite()
    {
        s_pFixtures = new QRX::test::CScratchDirectory();
        const std::string script = QRX::test::DataPath("jp2/make_gdal_fixtures.sh");
        s_bReady = QRX::test::ToolAvailable("gdalinfo") &&
                   std::system(("sh '" + script + "' '" + s_pFixtures->Path() + "' >/dev/null 2>&1").c_str()) == 0;
    }
    static void TearDownTestSuite()
    {
        // This deletes the scratch directory object made in SetUpTestSuite and clears the pointer.
        delete s_pFixtures;
        s_pFixtures = nullptr;
    }
    void SetUp() override
    {
        // The skip comes before Release, so skipped tests leave the CEPSG state untouched.
        if (!s_bReady)
            GTEST_SKIP() << "gdal_translate with the JP2OpenJPEG driver, or gdalinfo, is not available";
        QRX::GDT::CEPSG::Release();
    }
    void TearDown() override { QRX::GDT::CEPSG::Release(); }
    // This is only usable between SetUpTestSuite and TearDownTestSuite, while s_pFixtures points
    // at the scratch directory.
    static std::string Fixture(const std::string& name) { return s_pFixtures->Path() + "/" + name; }

    static inline QRX::test::CScratchDirectory* s_pFixtures = nullptr;
    static inline bool s_bReady = false;
};

TEST_F(GeoGdalOracle, GeoJP2AndGmlReadAsGdalinfoReports)
{
    struct SCase {
        const char* pszFile;
        const char* pszSource;  // GEOJP2 or GMLJP2
        bool bFlipJ;            // the GeoJP2 matrix: our J axis runs the other way
        const char* pszNames;   // with configuration code 40 at 0
        int nCode;
    };
    // Only the rotated GeoJP2 case needs the J flip. utm_gmlv2 reads as RAW, and its code 0 skips
    // the EPSG checks. geo.jp2 names its GeoJP2 CRS GEODETIC but its GML CRS epsg:4326, and both
    // must still map to 4326.
    const SCase cases[] = {
        {"utm.jp2", "GEOJP2", false, "epsg:32631", 32631},
        {"utm.jp2", "GMLJP2", false, "epsg:32631", 32631},
        {"utm_point.jp2", "GEOJP2", false, "epsg:32631", 32631},
        {"utm_point.jp2", "GMLJP2", false, "epsg:32631", 32631},
        {"utm_after.jp2", "GEOJP2", false, "epsg:32631", 32631},
        {"utm_after.jp2", "GMLJP2", false, "epsg:32631", 32631},
        {"utm_gmlv2.jp2", "GMLJP2", false, "RAW", 0},
        {"rotated.jp2", "GEOJP2", true, "epsg:32631", 32631},
        {"rotated.jp2", "GMLJP2", false, "epsg:32631", 32631},
        {"geo.jp2", "GEOJP2", false, "GEODETIC", 4326},
        {"geo.jp2", "GMLJP2", false, "epsg:4326", 4326},
    };
    const QRX::test::CScopedResolveMode mode(0);
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.pszFile) + " " + c.pszSource);
        QRX::test::CParsedBoxes file(QRX::test::ReadFileBytes(Fixture(c.pszFile)));
        QRX::test::CRegistration ours;
        // GeoJP2 is read from the box the parser found. GML additionally needs a located root box
        // before its registration can be taken.
        if (std::string(c.pszSource) == "GEOJP2") {
            CJP2Boxes::CPCSBox* pBox = file.GeoJP2();
            ASSERT_NE(pBox, nullptr);
            ASSERT_FALSE(pBox->GetFileInfo(ours.info).Failed());
        } else {
            CJP2Boxes::CGMLJP2Georef georef;
            ASSERT_FALSE(file.ReadGML(georef, kWidth, kHeight).Failed());
            ASSERT_NE(georef.FindRootBox(), nullptr);
            ASSERT_FALSE(georef.GetFileInfo(ours.info).Failed());
        }
        const std::string json = GdalInfo(Fixture(c.pszFile), c.pszSource);
        // The X cell size sets the tolerance scale for all six terms.
        ExpectSameTransform(S(ours.info, c.bFlipJ), QRX::test::GdalGeoTransform(json), ours.info.fCellIncrementX);
        EXPECT_STREQ(ours.info.szProjection, c.pszNames);
        if (c.nCode != 0) {
            EXPECT_EQ(QRX::test::GdalEpsgCode(json), c.nCode);
            // This checks that the name and datum we read map back through CEPSG to the same code
            // that gdalinfo reports.
            EXPECT_EQ(QRX::GDT::CEPSG::Instance()->GetEPSG(ours.info.szProjection, ours.info.szDatum), c.nCode);
        }
    }
}

TEST_F(GeoGdalOracle, NamesFromTheMappingWithConfigurationCode40)
{
    // With resolve mode 1 both boxes must give the mapped names NUTM31 and WGS84 instead of an
    // epsg name.
    const QRX::test::CScopedResolveMode mode(1);
    QRX::test::CParsedBoxes file(QRX::test::ReadFileBytes(Fixture("utm.jp2")));
    QRX::test::CRegistration fromGeoJP2;
    QRX::test::CRegistration fromGML;
    ASSERT_NE(file.GeoJP2(), nullptr);
    ASSERT_FALSE(file.GeoJP2()->GetFileInfo(fromGeoJP2.info).Failed());
    CJP2Boxes::CGMLJP2Georef georef;
    ASSERT_FALSE(file.ReadGML(georef, kWidth, kHeight).Failed());
    ASSERT_FALSE(georef.GetFileInfo(fromGML.info).Failed());
    for (const QRXFileInfo* pInfo : {&fromGeoJP2.info, &fromGML.info}) {
        EXPECT_STREQ(pInfo->szProjection, "NUTM31");
        EXPECT_STREQ(pInfo->szDatum, "WGS84");
    }
}

// Lines L1..L6: we read cell X = L1, cell Y = -L4 and origin (L5, L6); GDAL takes the lines as the
// centre of the first cell.
TEST_F(GeoGdalOracle, WorldFileRelation)
{
    QRX::JP2::CGeoTransform transform(QRX::JP2::CGeoTransform::kWorldFileEpsilon);
    ASSERT_TRUE(transform.ReadWorldFile(Fixture("utm_wf.j2w")));
    QRX::test::CRegistration ours;
    ASSERT_TRUE(transform.ToRegistration(ours.info));
    // The L numbers follow the world-file line order, which is not the m0..m5 order: L2 is m3, L3
    // is m2 and L4 is m1.
    const double L1 = transform.m0, L2 = transform.m3, L3 = transform.m2, L4 = transform.m1, L5 = transform.m4,
                 L6 = transform.m5;
    EXPECT_EQ(ours.info.fCellIncrementX, L1);
    EXPECT_EQ(ours.info.fCellIncrementY, -L4);
    EXPECT_EQ(ours.info.fOriginX, L5);
    EXPECT_EQ(ours.info.fOriginY, L6);
    // GDAL's transform starts at the corner of the first cell, so the centre given by the lines
    // moves back half a cell along both image axes. For example, L1 = 10, L3 = 0 and L5 = 500005
    // give 500000.
    const std::vector<double> expected{L5 - 0.5 * L1 - 0.5 * L3, L1, L3, L6 - 0.5 * L2 - 0.5 * L4, L2, L4};
    ExpectSameTransform(expected, QRX::test::GdalGeoTransform(GdalInfo(Fixture("utm_wf.jp2"), "WORLDFILE")), L1);
}

// Our GeoJP2 payload as a TIFF of its own, read by gdalinfo and listgeo.
TEST_F(GeoGdalOracle, OurGeoJP2PayloadIsATiffTheToolsRead)
{
    struct SCase {
        double dRotation;
        bool bFlipJ;
    };
    for (const SCase& c : {SCase{0, false}, SCase{30, true}}) {
        SCOPED_TRACE(c.dRotation);
        const QRX::test::CRegistration r("SUTM55", "WGS84", 10, -10, 500000, 6000000, c.dRotation);
        CJP2Boxes::CPCSBox box;
        ASSERT_FALSE(box.SetFileInfo(r.info).Failed());
        std::vector<uint8_t> payload;
        ASSERT_FALSE(box.BuildGeoTIFF(payload).Failed());
        const std::string tiff = Fixture("ours.tif");
        // The first 16 bytes of the payload come before the TIFF data and are dropped, so the
        // written file starts with the TIFF header.
        std::ofstream(tiff, std::ios::binary).write(reinterpret_cast<const char*>(payload.data()) + 16,
                                                    static_cast<std::streamsize>(payload.size() - 16));
        // As in the oracle cases, the rotated GeoJP2 matrix runs J the other way, so 30 degrees
        // uses bFlipJ.
        ExpectSameTransform(S(r.info, c.bFlipJ), QRX::test::GdalGeoTransform(CommandOutput("gdalinfo -json '" + tiff + "'")),
                            10);
        // listgeo is optional, and its key dump is matched by substring.
        if (QRX::test::ToolAvailable("listgeo")) {
            const std::string keys = CommandOutput("listgeo '" + tiff + "' 2>&1");
            EXPECT_NE(keys.find("ProjectedCSTypeGeoKey (Short,1): PCS_WGS84_UTM_zone_55S"), std::string::npos) << keys;
            EXPECT_NE(keys.find("ProjLinearUnitsGeoKey (Short,1): Linear_Meter"), std::string::npos) << keys;
        }
    }
}

// Our GeoJP2 box and GMLJP2 structure put in front of the code stream of a plain GDAL file.
TEST_F(GeoGdalOracle, OurBoxesInAGdalFile)
{
    const QRX::test::CRegistration r("NUTM31", "WGS84", 100, -100, 500000, 4650000, 0, QRX_CELL_UNITS_METERS, kWidth,
                                     kHeight);
    CJP2Boxes::CPCSBox pcs;
    ASSERT_FALSE(pcs.SetFileInfo(r.info).Failed());
    const Bytes pcsBytes = QRX::test::Write(pcs);
    CJP2Boxes::CGMLJP2Georef georef;
    ASSERT_FALSE(georef.SetFileInfo(r.info).Failed());
    // Write needs a parent super box. Its outer box is then wrapped in an "asoc" header so the GML
    // structure stands as a top-level box.
    CSuperBox scratch{0};
    ASSERT_FALSE(georef.Write(scratch, kWidth, kHeight, 0).Failed());
    const Bytes gmlBytes = QRX::test::CBytes().Box("asoc", QRX::test::Write(georef.GetOuterBox())).Data();

    Bytes plain = QRX::test::ReadFileBytes(Fixture("utm_wf.jp2"));
    size_t nAt = 0;
    // This walks the top-level boxes by their big-endian 32-bit length and 4-character type. It
    // stops at the code stream, or at a length under 8 (0 and 1 are the to-end and extended-length
    // forms), which could not advance the scan safely.
    while (nAt + 8 <= plain.size()) {
        const uint32_t nLength = uint32_t(plain[nAt]) << 24 | uint32_t(plain[nAt + 1]) << 16 | uint32_t(plain[nAt + 2]) << 8 |
                                 plain[nAt + 3];
        if (std::string(plain.begin() + long(nAt) + 4, plain.begin() + long(nAt) + 8) == "jp2c" || nLength < 8)
            break;
        nAt += nLength;
    }
    // The scan must have stopped on a box header inside the file; running off the end would leave
    // nAt + 8 at or past the size.
    ASSERT_LT(nAt + 8, plain.size());
    // The boxes we built are inserted just before the code stream, and everything before and after
    // is kept unchanged.
    Bytes spliced(plain.begin(), plain.begin() + long(nAt));
    spliced.insert(spliced.end(), pcsBytes.begin(), pcsBytes.end());
    spliced.insert(spliced.end(), gmlBytes.begin(), gmlBytes.end());
    spliced.insert(spliced.end(), plain.begin() + long(nAt), plain.end());
    const std::string path = Fixture("ours.jp2");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(spliced.data()), std::streamsize(spliced.size()));
    for (const char* pszSource : {"GEOJP2", "GMLJP2"}) {
        SCOPED_TRACE(pszSource);
        // Each source must give gdalinfo the same transform as our registration, with no J flip.
        ExpectSameTransform(S(r.info), QRX::test::GdalGeoTransform(GdalInfo(path, pszSource)), 100);
    }
}

}  // namespace
