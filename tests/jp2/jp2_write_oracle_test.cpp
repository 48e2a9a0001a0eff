// Whole files written through OpenForWrite, the headers and the line writes, decoded by the other
// decoders back to the source exactly (reversible 5/3), as JP2 files and as bare code streams, in
// several progressions, with tiles and layers. The test plays the compressor's part: it shifts
// unsigned samples to signed and applies the reversible colour transform to RGB.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "buffers/buffer_2d.h"
#include "tests/support/gdal_info.h"
#include "tests/jp2/jp2_write_support.h"

namespace QRX::test {
namespace {

// The interpreter that has GDAL's Python modules (python3-gdal).
constexpr const char* kSystemPython = "/usr/bin/python3";

std::vector<SNamedWriteCase> OracleCases()
{
    std::vector<SNamedWriteCase> cases;
    SWriteCase grey;
    grey.nWidth = 257;
    grey.nHeight = 131;
    cases.push_back({"grey", grey});
    SWriteCase greyStream = grey;
    greyStream.bCodestreamOnly = true;
    cases.push_back({"greyCodeStream", greyStream});
    for (uint32_t nProgression : {0u, 1u, 2u}) {
        SWriteCase rgb;
        rgb.nWidth = 160;
        rgb.nHeight = 97;
        rgb.vDepths = {8, 8, 8};
        rgb.eColourSpace = QRX_COLOURSPACE_YUV;
        rgb.nProgression = nProgression;
        cases.push_back({nProgression == 0 ? "rgbLRCP" : nProgression == 1 ? "rgbRLCP" : "rgbRPCL", rgb});
    }
    SWriteCase tiled;
    tiled.nWidth = 200;
    tiled.nHeight = 150;
    tiled.nTileWidth = tiled.nTileHeight = 128;
    tiled.vDepths = {8, 8, 8};
    tiled.eColourSpace = QRX_COLOURSPACE_YUV;
    cases.push_back({"rgbTiles", tiled});
    for (uint8_t nDepth : {uint8_t{12}, uint8_t{16}}) {
        SWriteCase deep = grey;
        deep.vDepths = {nDepth};
        cases.push_back({nDepth == 12 ? "grey12" : "grey16", deep});
    }
    // 2 x 2 tiles of 512 keep their automatic five resolutions.
    SWriteCase tiles512 = grey;
    tiles512.nWidth = tiles512.nHeight = 1024;
    tiles512.nTileWidth = tiles512.nTileHeight = 512;
    cases.push_back({"greyTiles512", tiles512});
    SWriteCase layers = tiled;
    layers.nTileWidth = layers.nTileHeight = 0;
    layers.nLayers = 3;
    layers.nPrecinctWidth = layers.nPrecinctHeight = 32;
    layers.nProgression = 0;
    cases.push_back({"rgbLayersPrecincts", layers});
    SWriteCase noPrecincts = grey;
    noPrecincts.nPrecinctWidth = noPrecincts.nPrecinctHeight = 32768;
    cases.push_back({"greyNoPrecincts", noPrecincts});
    SWriteCase sop = grey;
    sop.bSOP = true;
    sop.bEPH = false;
    cases.push_back({"greySOP", sop});
    SWriteCase sopProfile4 = tiled;
    sopProfile4.bSOP = true;
    sopProfile4.nProfile = 4;
    sopProfile4.nProgression = 2;
    sopProfile4.nLayers = 2;
    sopProfile4.nPrecinctWidth = sopProfile4.nPrecinctHeight = 32;
    cases.push_back({"rgbProfile4SOPPrecincts", sopProfile4});
    for (uint32_t nProfile : {3u, 4u}) {
        SWriteCase profile = tiled;
        profile.nProfile = nProfile;
        profile.nProgression = 1;
        cases.push_back({nProfile == 3 ? "rgbProfile3" : "rgbProfile4", profile});
    }
    return cases;
}

class JP2WriteOracleTest : public ::testing::Test {
protected:
    // Writes the case line by line; every line write must succeed.
    std::string Write(const SNamedWriteCase& c, const std::vector<std::vector<int32_t>>& components)
    {
        const std::string path = m_Directory / (std::string(c.pName) + (c.write.bCodestreamOnly ? ".j2k" : ".jp2"));
        EXPECT_TRUE(WriteCase(path, c.write, components, &m_TempDirectory));
        return path;
    }

    std::string m_TempDirectory;  // of the last write, gone once the file closed

    CScratchDirectory m_Directory;
};

TEST_F(JP2WriteOracleTest, DecodersGiveTheSourceBack)
{
    const std::vector<std::string> tools = {"opj_decompress", "grk_decompress"};
    for (const std::string& tool : tools) {
        if (!ToolAvailable(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    for (const SNamedWriteCase& c : OracleCases()) {
        SCOPED_TRACE(c.pName);
        const auto bands = MakePicture(c.write.nWidth, c.write.nHeight, c.write.vDepths.size(), c.write.vDepths[0]);
        const bool bMCT = c.write.eColourSpace == QRX_COLOURSPACE_YUV;
        const std::string path = Write(c, ComponentSamples(bands, c.write.vDepths, bMCT));
        EXPECT_FALSE(m_TempDirectory.empty());
        EXPECT_FALSE(Exists(m_TempDirectory));
        if (!c.write.bCodestreamOnly && Exists(kSystemPython)) {
            const std::string report = CommandOutput(std::string(kSystemPython) + " -m osgeo_utils.samples.validate_jp2 " + path + " 2>&1");
            EXPECT_EQ(report.find("ERROR"), std::string::npos) << report;
        }
        for (const std::string& tool : tools) {
            SCOPED_TRACE(tool);
            const std::string output = m_Directory / (std::string(c.pName) + "_" + tool + (bands.size() == 3 ? ".ppm" : ".pgm"));
            const std::string log = CommandOutput(tool + " -i " + path + " -o " + output + " 2>&1");
            SPnmImage image;
            ASSERT_TRUE(ReadPnm(output, image)) << log;
            ASSERT_EQ(image.nWidth, c.write.nWidth);
            ASSERT_EQ(image.nHeight, c.write.nHeight);
            ASSERT_EQ(image.nChannels, bands.size());
            size_t nWrong = 0;
            for (size_t i = 0; i < image.vSamples.size(); ++i)
                nWrong += image.vSamples[i] != bands[i % bands.size()][i / bands.size()] ? 1 : 0;
            EXPECT_EQ(nWrong, 0u);
        }
    }
}

// Band 0 at 8 bits beside band 1 at 16: the deeper band keeps all its bit-planes.
TEST_F(JP2WriteOracleTest, MixedDepthsDecodeExactly)
{
    if (!ToolAvailable("opj_decompress"))
        GTEST_SKIP() << "opj_decompress is not installed";
    SNamedWriteCase c{"mixed", {}};
    c.write.nWidth = 90;
    c.write.nHeight = 70;
    c.write.vDepths = {8, 16};
    c.write.eColourSpace = QRX_COLOURSPACE_MULTIBAND;
    std::vector<std::vector<uint32_t>> bands = MakePicture(c.write.nWidth, c.write.nHeight, 1, 8);
    bands.push_back(MakePicture(c.write.nWidth, c.write.nHeight, 1, 16)[0]);
    const std::string path = Write(c, ComponentSamples(bands, c.write.vDepths, false));
    // One PGX file per component: a text line, then the samples big-endian at the component's width.
    const std::string log = CommandOutput("opj_decompress -i " + path + " -o " + (m_Directory / "mixed.pgx") + " 2>&1");
    const size_t nCells = size_t{c.write.nWidth} * c.write.nHeight;
    size_t nWrong = 0;
    for (size_t b = 0; b < 2; ++b) {
        const std::string bytes = ReadWholeFile(m_Directory / ("mixed_" + std::to_string(b) + ".pgx"));
        const size_t nData = bytes.find('\n') + 1;
        const size_t nWidth = b == 0 ? 1 : 2;
        ASSERT_EQ(bytes.size(), nData + nCells * nWidth) << log;
        for (size_t i = 0; i < nCells; ++i)
            nWrong += BigEndian(bytes, nData + nWidth * i, nWidth) != bands[b][i] ? 1 : 0;
    }
    EXPECT_EQ(nWrong, 0u);
}

// A line the write path cannot take fails its own call, the rest of the image is still written and
// assembled, and closing leaves no compression directory behind.
TEST_F(JP2WriteOracleTest, FailedLinesGoOnAndLeaveNothingBehind)
{
    SWriteCase write;
    write.nWidth = 40;
    write.nHeight = 20;
    CWriteRecord record(write);
    const std::string path = m_Directory / "failed.jp2";
    std::string directory;
    bool bAllWritten = true;
    {
        CWritingFile<JP2::CFile> writing(path);
        JP2::CFile& file = writing.File();
        ApplyParameters(file, write);
        ASSERT_FALSE(file.OpenForWrite(record.Info()).Failed());
        ASSERT_FALSE(file.UnParseHeaders().Failed());
        directory = QRXWideToUtf8(std::u16string(file.m_TempDirectory));
        for (uint32_t y = 0; y < write.nHeight; ++y) {
            // Row 5 comes as floating-point cells, which the reversible path does not take.
            SDK::CBuffer2D line(0, static_cast<int32_t>(y), 40, static_cast<int32_t>(y) + 1,
                                y == 5 ? SDK::CELL_IEEE4 : SDK::CELL_INT16, 0);
            memset(line.GetData(), 0, y == 5 ? 160 : 80);
            bAllWritten = file.WriteLine(1, &line, 0) && bAllWritten;
        }
        EXPECT_TRUE(Exists(directory));
    }
    EXPECT_FALSE(bAllWritten);
    EXPECT_FALSE(Exists(directory));
    EXPECT_TRUE(ReadLayout(ReadWholeFile(path)).bEOC);
}

// An image in UTM zone 33 north (EPSG 32633), north-up, written with each georeferencing output.
TEST_F(JP2WriteOracleTest, GdalReadsTheGeoreferencingWeWrote)
{
    if (!ToolAvailable("gdalinfo"))
        GTEST_SKIP() << "gdalinfo is not installed";
    struct SCase {
        uint32_t nUsage;
        const char* pSource;  // GDAL's name of the source it should read
    };
    const SCase cases[] = {{1, "GeoJP2"}, {2, "GMLJP2"}, {10, "GMLJP2"}, {10, "GeoJP2"}, {4, "WORLDFILE"}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nUsage << " " << c.pSource);
        CGeodataUsage usage(c.nUsage);
        SWriteCase write;
        write.nWidth = 64;
        write.nHeight = 32;
        CWriteRecord record(write);
        record.SetUtm33North();
        const std::string name = "geo" + std::to_string(c.nUsage) + c.pSource;
        const std::string path = m_Directory / (name + ".jp2");
        {
            CWritingFile<JP2::CFile> writing(path);
            ApplyParameters(writing.File(), write);
            ASSERT_FALSE(writing.File().OpenForWrite(record.Info()).Failed());
            ASSERT_FALSE(writing.File().UnParseHeaders().Failed());
            for (uint32_t y = 0; y < write.nHeight; ++y) {
                SDK::CBuffer2D line(0, static_cast<int32_t>(y), 64, static_cast<int32_t>(y) + 1, SDK::CELL_INT16, 0);
                memset(line.GetData(), 0, 128);
                EXPECT_TRUE(writing.File().WriteLine(1, &line, 0));
            }
        }
        const std::string json =
            CommandOutput("gdalinfo -json -oo GEOREF_SOURCES=" + std::string(c.pSource) + " " + path + " 2>/dev/null");
        const std::vector<double> transform = GdalGeoTransform(json);
        ASSERT_EQ(transform.size(), 6u) << json;
        // The world file's lines are the record's cell sizes (Y negated) and origin; GDAL takes them as
        // the first cell's centre.
        const bool bWorldFile = std::string(c.pSource) == "WORLDFILE";
        EXPECT_NEAR(transform[0], bWorldFile ? 499995.0 : 500000.0, 1e-6);
        EXPECT_NEAR(transform[1], 10.0, 1e-9);
        EXPECT_NEAR(transform[3], bWorldFile ? 5999995.0 : 6000000.0, 1e-6);
        EXPECT_NEAR(transform[5], bWorldFile ? 10.0 : -10.0, 1e-9);
        if (!bWorldFile) {
            EXPECT_EQ(GdalEpsgCode(json), 32633);
        }
    }
}

}  // namespace
}  // namespace QRX::test
