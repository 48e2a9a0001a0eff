// The 'gtif' box against GDAL and listgeo: GeoTIFF tags that GDAL writes read back to the registration
// gdalinfo reports, and the tags the box writes, put into a small TIFF, read by listgeo and gdalinfo
// as the same keys, origin, pixel size and code. Skipped when the tools are absent.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "tests/support/command_output.h"
#include "tests/support/gdal_info.h"
#include "tests/support/scratch_directory.h"
#include "tests/vav/boxes/version3_test_file.h"
#include "vav/boxes/geotiff_box.h"
#include "view/file_info.h"

namespace QRX::test::v3 {
namespace {

using VAV::GeotiffTagBox;

// Only tags in this list are copied out of a TIFF by ReadGeoTags. 34735 and 34264 are the key
// directory and the transformation matrix that the tests below insist on.
constexpr uint16_t kGeoTags[] = {33550, 33922, 34264, 34735, 34736, 34737};

// Reads n bytes at offset at as a little-endian number, shifting in the highest byte first. For
// bytes 2A 00 at offset 2 with n = 2 it gives 42. Bytes past the end of b count as zero, so a
// short or cut file reads as zeros instead of past the buffer.
uint32_t Get(const std::vector<uint8_t>& b, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) {
        v = v << 8 | (at + size_t(i) < b.size() ? b[at + size_t(i)] : 0);
    }
    return v;
}

// Byte size of one value of a TIFF field type code: 1 for the byte and ASCII types, 2 for shorts,
// 4 for longs and floats, 8 for rationals and doubles. An unknown type gives 0, which makes that
// tag's data empty in ReadGeoTags.
size_t TypeSize(uint32_t nType)
{
    switch (nType) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
    }
}

// The raw little-endian data of the GeoTIFF tags of a classic little-endian TIFF.
std::map<uint16_t, std::vector<uint8_t>> ReadGeoTags(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::map<uint16_t, std::vector<uint8_t>> tags;
    // Only the classic little-endian layout is read: 'II', then the number 42. Anything else gives
    // an empty map, which the tests then report as a missing tag.
    if (b.size() < 8 || b[0] != 'I' || b[1] != 'I' || Get(b, 2, 2) != 42) {
        return tags;
    }
    // Only the first IFD is walked. Its offset is the 32-bit value at byte 4, and each of its
    // entries is 12 bytes: tag, type, count, and a 4-byte value or offset.
    const size_t nIfd = Get(b, 4, 4);
    const uint32_t nEntries = Get(b, nIfd, 2);
    for (uint32_t i = 0; i < nEntries; ++i) {
        const size_t at = nIfd + 2 + 12 * i;
        const uint16_t nTag = uint16_t(Get(b, at, 2));
        const size_t nBytes = TypeSize(Get(b, at + 2, 2)) * Get(b, at + 4, 4);
        if (std::find(std::begin(kGeoTags), std::end(kGeoTags), nTag) == std::end(kGeoTags)) {
            continue;
        }
        // Data of 4 bytes or fewer sits in the entry's own value field at at + 8, while larger
        // data lies at the offset stored there. A tag whose data would run past the file is left
        // out rather than read short.
        const size_t nData = nBytes <= 4 ? at + 8 : Get(b, at + 8, 4);
        if (nData + nBytes <= b.size()) {
            tags[nTag] = std::vector<uint8_t>(b.begin() + long(nData), b.begin() + long(nData + nBytes));
        }
    }
    return tags;
}

// A 1 x 1 greyscale TIFF carrying the given GeoTIFF tags (little-endian data, type by tag).
void WriteTiff(const std::string& path, const std::map<uint16_t, std::vector<uint8_t>>& geoTags)
{
    // One IFD entry before layout. data holds the value bytes, which go inline or out of line once
    // all sizes are known.
    struct SEntry {
        uint16_t nTag, nType;
        uint32_t nCount;
        std::vector<uint8_t> data;
    };
    auto shortEntry = [](uint16_t nTag, uint16_t n) { return SEntry{nTag, 3, 1, {uint8_t(n), uint8_t(n >> 8)}}; };
    // Baseline entries for one 8-bit sample in one strip of one byte, listed in ascending tag
    // order. The geo tags appended after them all have higher numbers and come from a std::map in
    // ascending order, so the IFD stays in the ascending order TIFF requires. Entry 273 starts
    // with empty data, so it is written inline as zero and patched below.
    std::vector<SEntry> entries = {shortEntry(256, 1), shortEntry(257, 1), shortEntry(258, 8), shortEntry(259, 1),
                                   shortEntry(262, 1), SEntry{273, 4, 1, {}}, shortEntry(277, 1), shortEntry(278, 1),
                                   SEntry{279, 4, 1, {1, 0, 0, 0}}};
    for (const auto& [nTag, data] : geoTags) {
        // The type follows the tag: the key directory is shorts, 34737 is ASCII, and every other
        // geo tag is doubles. The count is the byte size over the type size, so 24 bytes under a
        // double tag give a count of 3.
        const uint16_t nType = nTag == 34735 ? 3 : nTag == 34737 ? 2 : 12;
        entries.push_back({nTag, nType, uint32_t(data.size() / TypeSize(nType)), data});
    }
    const size_t nIfdSize = 2 + 12 * entries.size() + 4;
    // Out-of-line data starts right after the 8-byte header and the IFD, so each offset is known
    // at the moment its data is placed.
    size_t nExtra = 8 + nIfdSize;
    std::vector<uint8_t> extra;
    std::vector<uint8_t> ifd;
    auto put = [](std::vector<uint8_t>& out, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) {
            out.push_back(uint8_t(v >> (8 * i)));
        }
    };
    put(ifd, uint32_t(entries.size()), 2);
    for (SEntry& e : entries) {
        put(ifd, e.nTag, 2);
        put(ifd, e.nType, 2);
        put(ifd, e.nCount, 4);
        if (e.data.size() <= 4) {
            std::vector<uint8_t> inline4 = e.data;
            inline4.resize(4, 0);
            ifd.insert(ifd.end(), inline4.begin(), inline4.end());
        } else {
            put(ifd, uint32_t(nExtra + extra.size()), 4);
            extra.insert(extra.end(), e.data.begin(), e.data.end());
            // Padding keeps each out-of-line block at an even offset, as TIFF asks of value
            // offsets.
            if (extra.size() % 2 != 0) {
                extra.push_back(0);
            }
        }
    }
    // A next-IFD offset of zero ends the chain after this single IFD.
    put(ifd, 0, 4);
    // The pixel byte follows all out-of-line data, so its offset is only known once the loop has
    // placed everything.
    const uint32_t nPixel = uint32_t(nExtra + extra.size());
    // Strip offset of entry 273 (the sixth).
    for (int i = 0; i < 4; ++i) {
        // Entry 273 sits at index 5. Its value field starts 8 bytes into the entry, after the
        // IFD's 2-byte entry count.
        ifd[2 + 12 * 5 + 8 + size_t(i)] = uint8_t(nPixel >> (8 * i));
    }
    std::vector<uint8_t> file = {'I', 'I', 42, 0, 8, 0, 0, 0};
    file.insert(file.end(), ifd.begin(), ifd.end());
    file.insert(file.end(), extra.begin(), extra.end());
    file.push_back(7);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
}

// Builds a 'gtif' payload: a 32-bit length P, a version byte of 1, then each tag as a 16-bit
// number, a 32-bit byte count and its data. P counts itself and the version byte, so one tag with
// 8 data bytes gives a body of 14 and P of 19.
std::vector<uint8_t> PayloadOf(const std::map<uint16_t, std::vector<uint8_t>>& tags)
{
    CBytes body;
    for (const auto& [nTag, data] : tags) {
        body.U16(nTag).U32(uint32_t(data.size())).Append(data);
    }
    return CBytes().U32(uint32_t(5 + body.Size())).U8(1).Append(body.Data()).Data();
}

class GeotiffOracle : public ::testing::Test {
protected:
    // The setup applies to every test of the fixture, so one missing tool skips each of them
    // instead of failing it.
    void SetUp() override
    {
        if (!ToolAvailable("gdal_translate") || !ToolAvailable("gdalinfo") || !ToolAvailable("listgeo")) {
            GTEST_SKIP() << "gdal_translate, gdalinfo or listgeo is not installed";
        }
    }
    // Holds the TIFF and VRT files that the tests write and the tools read.
    CScratchDirectory m_Scratch;
};

TEST_F(GeotiffOracle, GdalTagsGiveTheRegistrationGdalinfoReports)
{
    struct SCase {
        const char* pszSrs;
        const char* pszBounds;
        uint32_t nCode;
    };
    // With a 1 x 1 image the bounds give the pixel size directly. The UTM case makes cells of 10
    // by -20 from origin 500000, 6000020, and the geographic case 0.25 by -0.25 from 10.5, 60.25.
    for (const SCase& c : {SCase{"EPSG:32633", "500000 6000020 500010 6000000", 32633},
                           SCase{"EPSG:4326", "10.5 60.25 10.75 60", 4326}}) {
        SCOPED_TRACE(c.pszSrs);
        const std::string plain = m_Scratch.Path() + "/plain.tif";
        const std::string geo = m_Scratch.Path() + "/geo.tif";
        WriteTiff(plain, {});
        // -a_ullr takes upper-left x, y and then lower-right x, y. Only the tags read back from
        // the output are checked, so the tool's messages go into the ignored output.
        CommandOutput("gdal_translate -q -a_srs " + std::string(c.pszSrs) + " -a_ullr " + c.pszBounds + " " + plain +
                      " " + geo + " 2>&1");
        const auto tags = ReadGeoTags(geo);
        ASSERT_TRUE(tags.count(34735)) << "gdal_translate wrote no key directory";
        // gdalinfo's geotransform holds origin x, cell width, row rotation, origin y, column
        // rotation and cell height at indices 0 to 5. The box must give the same four non-rotation
        // numbers, with no rotation.
        const std::vector<double> transform = GdalGeoTransform(CommandOutput("gdalinfo -json " + geo));
        ASSERT_EQ(transform.size(), 6u);

        GeotiffTagBox box;
        CTestFile file;
        CInputStream stream(PayloadOf(tags));
        // The box reads as many bytes as its data length says, so the length is set to the whole
        // payload before Parse.
        box.m_nDataLength = stream.Size();
        ASSERT_FALSE(box.Parse(&file, stream).Failed());
        QRXFileInfo info;
        QRXFileInfoInit(&info);
        ASSERT_EQ(box.GetFileInfo(info, true), QRX_ERROR_NONE);
        EXPECT_EQ(std::string(info.szProjection), "epsg:" + std::to_string(c.nCode));
        EXPECT_DOUBLE_EQ(info.fOriginX, transform[0]);
        EXPECT_DOUBLE_EQ(info.fCellIncrementX, transform[1]);
        EXPECT_DOUBLE_EQ(info.fOriginY, transform[3]);
        EXPECT_DOUBLE_EQ(info.fCellIncrementY, transform[5]);
        EXPECT_EQ(info.fCWRotationDegrees, 0);
        QRXFileInfoFree(&info);
    }
}

// A rotated geotransform, given to gdal_translate through a small VRT, comes back as the rotation and
// cell sizes it was made from.
TEST_F(GeotiffOracle, RotatedGdalGeotransformGivesTheRotation)
{
    const double kPi = 3.14159265358979323846;
    const double dRotation = 30.0, dCellX = 2.0, dCellY = -3.0, dOriginX = 500000.0, dOriginY = 6000000.0;
    // The geotransform rotates the cell sizes. At 30 degrees c is about 0.866 and s is 0.5, giving
    // 1.732, -1.5, -1.0 and -2.598 at indices 1, 2, 4 and 5, which the assertion below expects to
    // come out as tag 34264.
    const double c = std::cos(dRotation * kPi / 180.0), s = std::sin(dRotation * kPi / 180.0);
    char szTransform[256];
    // %.17g keeps every digit of each double, so the VRT holds exactly these values.
    std::snprintf(szTransform, sizeof szTransform, "%.17g, %.17g, %.17g, %.17g, %.17g, %.17g", dOriginX, dCellX * c,
                  dCellY * s, dOriginY, -dCellX * s, dCellY * c);
    const std::string plain = m_Scratch.Path() + "/plain.tif";
    const std::string vrt = m_Scratch.Path() + "/rotated.vrt";
    const std::string geo = m_Scratch.Path() + "/rotated.tif";
    WriteTiff(plain, {});
    // The source name is relative to the VRT, so plain.tif in the same scratch directory is found.
    std::ofstream(vrt) << "<VRTDataset rasterXSize=\"1\" rasterYSize=\"1\"><SRS>EPSG:32633</SRS><GeoTransform>"
                       << szTransform << "</GeoTransform><VRTRasterBand dataType=\"Byte\" band=\"1\"><SimpleSource>"
                       << "<SourceFilename relativeToVRT=\"1\">plain.tif</SourceFilename><SourceBand>1</SourceBand>"
                       << "</SimpleSource></VRTRasterBand></VRTDataset>";
    CommandOutput("gdal_translate -q " + vrt + " " + geo + " 2>&1");
    const auto tags = ReadGeoTags(geo);
    ASSERT_TRUE(tags.count(34264)) << "gdal_translate wrote no transformation matrix";
    const std::vector<double> transform = GdalGeoTransform(CommandOutput("gdalinfo -json " + geo));
    ASSERT_EQ(transform.size(), 6u);

    GeotiffTagBox box;
    CTestFile file;
    CInputStream stream(PayloadOf(tags));
    box.m_nDataLength = stream.Size();
    ASSERT_FALSE(box.Parse(&file, stream).Failed());
    QRXFileInfo info;
    QRXFileInfoInit(&info);
    ASSERT_EQ(box.GetFileInfo(info, true), QRX_ERROR_NONE);
    EXPECT_STREQ(info.szProjection, "epsg:32633");
    EXPECT_DOUBLE_EQ(info.fOriginX, transform[0]);
    EXPECT_DOUBLE_EQ(info.fOriginY, transform[3]);
    // The origins are compared exactly with gdalinfo, while rotation and cell sizes are recovered
    // through trigonometry and so only match to 1e-9.
    EXPECT_NEAR(info.fCWRotationDegrees, dRotation, 1e-9);
    EXPECT_NEAR(info.fCellIncrementX, dCellX, 1e-9);
    EXPECT_NEAR(info.fCellIncrementY, dCellY, 1e-9);
    QRXFileInfoFree(&info);
}

TEST_F(GeotiffOracle, WrittenTagsAreReadByListgeoAndGdalinfo)
{
    GeotiffTagBox box;
    // Cells of 10 and -10, origin 500000, 6000020, projected code 32633 and no rotation: the
    // values that listgeo and gdalinfo must show again.
    ASSERT_EQ(box.SetRegistration(QRX_CELL_UNITS_METERS, 10.0, -10.0, 500000.0, 6000020.0, "EPSG:32633", "EPSG:32633", 0.0),
              QRX_ERROR_NONE);
    CTestFile file;
    COutputStream out;
    ASSERT_FALSE(box.UnParse(&file, out).Failed());
    const std::vector<uint8_t> bytes = out.Bytes();
    ASSERT_GT(bytes.size(), 13u);
    // Box header (8), P (4), version (1), then the tags.
    std::map<uint16_t, std::vector<uint8_t>> tags;
    // Each tag record is a 16-bit tag and a 32-bit byte count, both read high byte first, followed
    // by that many data bytes. The walk stops when fewer than 6 bytes remain.
    for (size_t at = 13; at + 6 <= bytes.size();) {
        const uint16_t nTag = uint16_t(bytes[at] << 8 | bytes[at + 1]);
        // Reversing the four count bytes lets the little-endian Get read them as a big-endian
        // number.
        const uint32_t nBytes = Get({bytes[at + 5], bytes[at + 4], bytes[at + 3], bytes[at + 2]}, 0, 4);
        tags[nTag] = std::vector<uint8_t>(bytes.begin() + long(at + 6), bytes.begin() + long(at + 6 + nBytes));
        at += 6 + nBytes;
    }
    const std::string path = m_Scratch.Path() + "/ours.tif";
    // The box's tag data goes into the TIFF unchanged, so what listgeo and gdalinfo report is what
    // the box wrote.
    WriteTiff(path, tags);

    const std::string listing = CommandOutput("listgeo " + path);
    EXPECT_NE(listing.find("ProjectedCSTypeGeoKey (Short,1)"), std::string::npos) << listing;
    EXPECT_NE(listing.find("PCS = 32633"), std::string::npos) << listing;
    // listgeo prints the scale values on the next line, indented, and the expected text matches
    // that spacing exactly.
    EXPECT_NE(listing.find("ModelPixelScaleTag (1,3):\n         10                -10"), std::string::npos) << listing;
    EXPECT_NE(listing.find("GTModelTypeGeoKey (Short,1): ModelTypeProjected"), std::string::npos) << listing;
    EXPECT_NE(listing.find("GTRasterTypeGeoKey (Short,1): RasterPixelIsArea"), std::string::npos) << listing;
    const std::string json = CommandOutput("gdalinfo -json " + path);
    const std::vector<double> transform = GdalGeoTransform(json);
    ASSERT_EQ(transform.size(), 6u) << json;
    EXPECT_DOUBLE_EQ(transform[0], 500000.0);
    EXPECT_DOUBLE_EQ(transform[1], 10.0);
    EXPECT_DOUBLE_EQ(transform[3], 6000020.0);
    EXPECT_DOUBLE_EQ(transform[5], -10.0);
    // The projected code only has to appear somewhere in gdalinfo's JSON.
    EXPECT_NE(json.find("32633"), std::string::npos);
}

}  // namespace
}  // namespace QRX::test::v3
