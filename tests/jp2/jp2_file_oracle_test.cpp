// JP2 files written by other tools, opened by the file object: GDAL's files against gdalinfo (size,
// bands, cell type, and the georeferencing that the usage word selects), and opj_compress's files
// against opj_dump. Skipped without the tools.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/jp2/jp2_file_fixture.h"
#include "tests/jp2/jp2_write_support.h"
#include "tests/support/command_output.h"
#include "tests/support/gdal_info.h"
#include "view/process_values.h"

namespace QRX::test {
namespace {

constexpr double kPi = 3.141592653589793;

// gdalinfo's geotransform of a registration r: (ox, cx cos t, cy sin t, oy, -cx sin t, cy cos t).
std::vector<double> S(const QRXFileInfo& r)
{
    const double t = r.fCWRotationDegrees * kPi / 180.0;
    const double cx = r.fCellIncrementX;
    const double cy = r.fCellIncrementY;
    return {r.fOriginX, cx * std::cos(t), cy * std::sin(t), r.fOriginY, -cx * std::sin(t), cy * std::cos(t)};
}

class JP2FileGdal : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_pFixtures = new CScratchDirectory();
        const std::string script = DataPath("jp2/make_gdal_fixtures.sh");
        const std::string jp2 = "gdal_translate -q -of JP2OpenJPEG -co REVERSIBLE=YES -co QUALITY=100 ";
        const std::string in = s_pFixtures->Path() + "/";
        s_bReady = ToolAvailable("gdalinfo") &&
                   std::system(("sh '" + script + "' '" + s_pFixtures->Path() + "' >/dev/null 2>&1").c_str()) == 0 &&
                   // A GeoJP2 box alone, and the same file with a world file that says otherwise.
                   std::system((jp2 + "-co GMLJP2=NO '" + in + "utm.tif' '" + in + "utm_geojp2.jp2'").c_str()) == 0;
        if (s_bReady)
            s_pFixtures->Write("utm_geojp2.j2w", "2\n0\n0\n-2\n100\n200\n");
    }
    static void TearDownTestSuite()
    {
        delete s_pFixtures;
        s_pFixtures = nullptr;
    }
    void SetUp() override
    {
        if (!s_bReady)
            GTEST_SKIP() << "gdal_translate with the JP2OpenJPEG driver, or gdalinfo, is not available";
    }
    static std::string Fixture(const std::string& name) { return s_pFixtures->Path() + "/" + name; }
    static std::string GdalInfo(const std::string& name, const char* pszSource)
    {
        return CommandOutput("gdalinfo -json -oo GEOREF_SOURCES=" + std::string(pszSource) + " '" + Fixture(name) +
                             "' 2>/dev/null");
    }

    static inline CScratchDirectory* s_pFixtures = nullptr;
    static inline bool s_bReady = false;
};

// A world file's lines L1..L6 give us cell X = L1, cell Y = -L4 and the origin (L5, L6), and gdalinfo
// (L5 - L1/2 - L3/2, L1, L3, L6 - L2/2 - L4/2, L2, L4): for the north-up files here,
// (ox - cx/2, cx, 0, oy + cy/2, 0, -cy).
std::vector<double> WorldFileRelation(const QRXFileInfo& r)
{
    const double cx = r.fCellIncrementX;
    const double cy = r.fCellIncrementY;
    return {r.fOriginX - cx / 2, cx, 0.0, r.fOriginY + cy / 2, 0.0, -cy};
}

void ExpectRegistration(const QRXFileInfo& info, const std::string& json, bool bWorldFile)
{
    const std::vector<double> gdal = GdalGeoTransform(json);
    ASSERT_EQ(gdal.size(), 6u) << "gdalinfo reported no geotransform";
    const std::vector<double> ours = bWorldFile ? WorldFileRelation(info) : S(info);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_NEAR(ours[i], gdal[i], 1e-9 * std::fabs(info.fCellIncrementX)) << "term " << i;
}

// The source that the usage word picks is the one gdalinfo reads when told to use only it.
TEST_F(JP2FileGdal, UsageWordPicksTheSource)
{
    struct SCase {
        const char* pszFile;
        uint32_t nUsage;
        const char* pszSource;  // null: no georeferencing
    };
    const SCase cases[] = {
        {"utm.jp2", 10, "GMLJP2"},
        {"utm.jp2", 1, "GEOJP2"},
        {"utm.jp2", 2, "GMLJP2"},
        {"utm_point.jp2", 1, "GEOJP2"},
        {"utm_gmlv2.jp2", 2, "GMLJP2"},
        {"utm_after.jp2", 10, "GMLJP2"},
        {"rotated.jp2", 2, "GMLJP2"},
        {"geo.jp2", 2, "GMLJP2"},
        {"utm_wf.jp2", 4, "WORLDFILE"},
        {"utm_wf.jp2", 10, nullptr},
        // Only a GeoJP2 box: the GML group finds nothing, the next group's GeoJP2 answers.
        {"utm_geojp2.jp2", 10, "GEOJP2"},
        // A world file and a GeoJP2 box in one group: GeoJP2, read last, wins.
        {"utm_geojp2.jp2", 7, "GEOJP2"},
        {"utm_geojp2.jp2", 4, "WORLDFILE"},
        {"utm.jp2", 0, nullptr},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.pszFile) + " usage " + std::to_string(c.nUsage));
        CGeodataUsage usage(c.nUsage);
        COpenedJP2 opened(Fixture(c.pszFile));
        ASSERT_FALSE(opened.Error().Failed()) << opened.Error().GetCode();
        const QRXFileInfo& info = opened.Info();
        EXPECT_EQ(info.nWidth, 64u);
        EXPECT_EQ(info.nHeight, 48u);
        EXPECT_EQ(info.nBands, 1);
        EXPECT_EQ(info.eCellType, SDK::CELL_UINT8);
        if (c.pszSource == nullptr) {
            EXPECT_EQ(info.fCellIncrementX, 1.0);
            EXPECT_EQ(info.fCellIncrementY, 1.0);
            EXPECT_STREQ(info.szProjection, "RAW");
            continue;
        }
        ExpectRegistration(info, GdalInfo(c.pszFile, c.pszSource), std::string(c.pszSource) == "WORLDFILE");
    }
}

// Whether the file holds a GML root instance, answered whatever the usage word read.
TEST_F(JP2FileGdal, KnowsItsGmlBox)
{
    for (uint32_t nUsage : {0u, 10u}) {
        CGeodataUsage usage(nUsage);
        COpenedJP2 gml(Fixture("utm.jp2"));
        COpenedJP2 none(Fixture("utm_geojp2.jp2"));
        EXPECT_TRUE(gml.File().HasGMLBox()) << nUsage;
        EXPECT_FALSE(none.File().HasGMLBox()) << nUsage;
    }
}

// opj_compress's JP2 files (colour and grey, tiles, precincts, levels and progressions) open with the
// size, bands, depths and colour space opj_dump reports, and their packets all read.
TEST(JP2FileOpj, FilesOfOpjCompress)
{
    if (!ToolAvailable("opj_compress") || !ToolAvailable("opj_dump"))
        GTEST_SKIP() << "opj_compress or opj_dump is not installed";
    CScratchDirectory directory;
    // A 40 x 30 colour ramp and its grey version.
    std::string ppm = "P6\n40 30\n255\n", pgm = "P5\n40 30\n255\n";
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 40; ++x) {
            ppm += {char(x * 6), char(y * 8), char((x + y) * 3)};
            pgm += char(x * 3 + y);
        }
    }
    directory.Write("colour.ppm", ppm);
    directory.Write("grey.pgm", pgm);
    struct SCase {
        const char* pszInput;
        const char* pszOptions;
        QRXColourSpace eColourSpace;
        uint16_t nBands;
    };
    const SCase cases[] = {
        {"colour.ppm", "-n 3", QRX_COLOURSPACE_RGB, 3},
        {"colour.ppm", "-t 16,16 -n 2 -p RPCL", QRX_COLOURSPACE_RGB, 3},
        {"colour.ppm", "-c [16,16],[16,16],[16,16] -n 3 -p PCRL", QRX_COLOURSPACE_RGB, 3},
        {"colour.ppm", "-t 24,12 -n 1 -p CPRL -r 20,10,1", QRX_COLOURSPACE_RGB, 3},
        {"grey.pgm", "-n 4 -p RLCP", QRX_COLOURSPACE_GREYSCALE, 1},
        {"grey.pgm", "-t 8,8 -n 1 -I", QRX_COLOURSPACE_GREYSCALE, 1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.pszInput) + " " + c.pszOptions);
        const std::string out = directory / "out.jp2";
        ASSERT_EQ(std::system(("opj_compress -i '" + (directory / c.pszInput) + "' -o '" + out + "' " + c.pszOptions +
                               " >/dev/null 2>&1")
                                  .c_str()),
                  0);
        COpenedJP2 opened(out);
        ASSERT_FALSE(opened.Error().Failed()) << opened.Error().GetCode();
        const QRXFileInfo& info = opened.Info();
        EXPECT_EQ(info.nWidth, 40u);
        EXPECT_EQ(info.nHeight, 30u);
        EXPECT_EQ(info.nBands, c.nBands);
        EXPECT_EQ(info.eColourSpace, c.eColourSpace);
        EXPECT_EQ(info.eCellType, SDK::CELL_UINT8);
        const std::string dump = CommandOutput("opj_dump -i '" + out + "' 2>/dev/null");
        EXPECT_NE(dump.find("numcomps=" + std::to_string(c.nBands)), std::string::npos);
        EXPECT_NE(dump.find("x1=40, y1=30"), std::string::npos);
        SOpenedFileOf<JP2::CFile> packets(out);
        for (const Bytes& packet : packets.ReadAllPackets())
            EXPECT_FALSE(packet.empty());
    }
}

// gdalinfo's colour table entries of the first band, each as its numbers.
std::vector<std::vector<int>> GdalColourTable(const std::string& json)
{
    std::vector<std::vector<int>> entries;
    const size_t nAt = json.find("\"entries\"");
    if (nAt == std::string::npos)
        return entries;
    const std::regex entry(R"(\[\s*(-?\d+)\s*,\s*(-?\d+)\s*,\s*(-?\d+)\s*,\s*(-?\d+)\s*\])");
    // The list ends at the first "]]" after its name.
    const size_t nEnd = json.find("]]", nAt);
    const std::string rest = json.substr(nAt, nEnd == std::string::npos ? std::string::npos : nEnd - nAt + 2);
    for (std::sregex_iterator it(rest.begin(), rest.end(), entry), end; it != end; ++it)
        entries.push_back({std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4])});
    return entries;
}

// GDAL's paletted file: three bands through the component mapping, and the palette rows gdalinfo
// reports as the colour table, column by column.
TEST_F(JP2FileGdal, PaletteFileGivesTheColourTableOfGdal)
{
    COpenedJP2 opened(Fixture("palette.jp2"));
    ASSERT_FALSE(opened.Error().Failed());
    JP2::CFile& file = opened.File();
    EXPECT_TRUE(file.HasPaletteMapping());
    EXPECT_EQ(opened.Info().nBands, 3u);
    const std::vector<std::vector<int>> table = GdalColourTable(CommandOutput("gdalinfo -json '" + Fixture("palette.jp2") + "' 2>/dev/null"));
    ASSERT_FALSE(table.empty()) << "gdalinfo reported no colour table";
    ASSERT_EQ(file.GetPaletteEntryCount(), table.size());
    ASSERT_EQ(file.GetPaletteColumnCount(), 3u);
    for (uint32_t nEntry = 0; nEntry < table.size(); ++nEntry) {
        for (uint32_t nColumn = 0; nColumn < 3; ++nColumn) {
            uint32_t nBytes = 0;
            const uint8_t* pValue = file.GetPaletteEntryBytes(nEntry, nColumn, nBytes);
            ASSERT_NE(pValue, nullptr);
            ASSERT_EQ(nBytes, 1u);
            EXPECT_EQ(int{*pValue}, table[nEntry][nColumn]) << "entry " << nEntry << " column " << nColumn;
        }
    }
}

}  // namespace
}  // namespace QRX::test
