// kivdraw run as a user runs it on JPEG 2000 files and code streams, through the real toolkit library.
// Each canvas is compared exactly with the pixels opj_decompress decodes from the same file, cut to the
// world window the canvas shows. Where the image lies comes from gdalinfo for the GDAL files, and is
// 0..W across, 0..H downwards for files without georeferencing. Deep and signed samples are shown over
// the range of their depth, which the test works out on its own from the depth and sign. Skipped
// without the tools.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/jp2/jp2_write_support.h"
#include "tests/support/command_output.h"
#include "tests/support/gdal_info.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/test_data.h"
#include "tests/tools/png_picture.h"
#include "tests/tools/program_run.h"
#include "tests/tools/support/kivdraw_pixels.h"
#include "tests/tools/tool_paths.h"

namespace QRX::test {
namespace {

// The reference grid of a raw code stream: the image size and a component's sampling steps (1, 1
// when the file is no raw code stream).
struct SReferenceGrid {
    uint32_t nWidth = 0, nHeight = 0, nXStep = 1, nYStep = 1;
};

SReferenceGrid ReadReferenceGrid(const std::string& path, uint32_t nComponent = 0)
{
    std::ifstream file(path, std::ios::binary);
    std::array<uint8_t, 54> head{};
    SReferenceGrid grid;
    if (nComponent >= 4 || !file.read(reinterpret_cast<char*>(head.data()), head.size()) || head[0] != 0xFF ||
        head[1] != 0x4F || head[2] != 0xFF || head[3] != 0x51)
        return grid;
    const auto word = [&](size_t at) {
        return uint32_t(head[at]) << 24 | uint32_t(head[at + 1]) << 16 | uint32_t(head[at + 2]) << 8 | head[at + 3];
    };
    // Xsiz, Ysiz, XOsiz, YOsiz follow the marker, its length and the capabilities; the components'
    // depths and steps follow the tiling and the component count, three bytes each.
    grid.nWidth = word(8) - word(16);
    grid.nHeight = word(12) - word(20);
    grid.nXStep = std::max<uint32_t>(head[43 + 3 * nComponent], 1);
    grid.nYStep = std::max<uint32_t>(head[44 + 3 * nComponent], 1);
    return grid;
}

// The view shows a sampled component on the reference grid, each sample repeated over its steps
// from the image's top left; the tool writes the samples once.
SPixels OnReferenceGrid(const SPixels& samples, const SReferenceGrid& grid)
{
    SPixels spread = samples;
    spread.nWidth = grid.nWidth;
    spread.nHeight = grid.nHeight;
    spread.samples.assign(size_t(grid.nWidth) * grid.nHeight * samples.nChannels, 0);
    for (uint32_t y = 0; y < grid.nHeight; ++y)
        for (uint32_t x = 0; x < grid.nWidth; ++x) {
            const uint32_t i = std::min(x / grid.nXStep, samples.nWidth - 1);
            const uint32_t j = std::min(y / grid.nYStep, samples.nHeight - 1);
            for (uint32_t k = 0; k < samples.nChannels; ++k)
                spread.samples[(size_t(y) * grid.nWidth + x) * samples.nChannels + k] =
                    samples.samples[(size_t(j) * samples.nWidth + i) * samples.nChannels + k];
        }
    return spread;
}

// A raw image for opj_compress -F: samples of 16 bits, the high byte first, or of 8.
std::string RawImage(uint32_t nWidth, uint32_t nHeight, uint32_t nDepth, int32_t (*pfnSample)(uint32_t, uint32_t))
{
    std::string raw;
    for (uint32_t y = 0; y < nHeight; ++y)
        for (uint32_t x = 0; x < nWidth; ++x) {
            const auto v = uint32_t(pfnSample(x, y));
            if (nDepth > 8)
                raw += char(v >> 8 & 0xFF);
            raw += char(v & 0xFF);
        }
    return raw;
}

// How far a drawing may stray from the tool's decoding, per red, green and blue: the largest
// difference and the mean of the squared differences over the canvas. Exact by default.
struct SLimits {
    std::array<int32_t, 3> peak{};
    std::array<double, 3> mse{};
};

struct SDrawCase {
    const char* pszFile;
    uint32_t nChannels;
    const char* pszGeoreferencing;  // gdalinfo's source; null: none (0..W across, 0..H down)
    bool bShiftEast;                // the window moved east by half the image
    bool bDefaultWindow;            // kivdraw picks the window; else --world
    uint32_t nReduce = 0;           // the canvas is the image halved this many times
    bool bSigned = false;           // the samples are signed
};

// The GDAL files and, made with opj_compress, files without georeferencing: a grey .jp2, .j2k and
// .j2c, a tiled RGB .jp2 with precincts, RGB files in each progression with 1 to 6 levels, deep
// and signed grey files, and grey sampled 5 by 3 from an odd origin, whole and tiled.
class KivdrawJpeg2000 : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_pFixtures = new CScratchDirectory();
        const std::string dir = s_pFixtures->Path();
        std::string rgb = "P6\n80 56\n255\n";
        for (uint32_t y = 0; y < 56; ++y)
            for (uint32_t x = 0; x < 80; ++x)
                rgb += {char(x * 3 + y), char(y * 4), char(255 - x * 2)};
        s_pFixtures->Write("rgb.ppm", rgb);
        std::string wide = "P6\n160 120\n255\n";
        for (uint32_t y = 0; y < 120; ++y)
            for (uint32_t x = 0; x < 160; ++x)
                wide += {char(x * 3 + y), char((x ^ y) * 5), char(255 - x - y)};
        s_pFixtures->Write("wide.ppm", wide);
        s_pFixtures->Write("deep12.raw", RawImage(64, 48, 12, [](uint32_t x, uint32_t y) { return int32_t(x * 64 + y); }));
        s_pFixtures->Write("deep16.raw",
                           RawImage(64, 48, 16, [](uint32_t x, uint32_t y) { return int32_t((x * 1021 + y * 37) & 0xFFFF); }));
        s_pFixtures->Write("signed12.raw",
                           RawImage(64, 48, 12, [](uint32_t x, uint32_t y) { return int32_t(x * 64 + y) - 2048; }));
        s_pFixtures->Write("signed8.raw",
                           RawImage(64, 48, 8, [](uint32_t x, uint32_t y) { return int32_t(x * 4 + y) - 128; }));
        const auto compress = [&](const std::string& in, const std::string& out, const std::string& options) {
            return OpjCompress(dir, in, out, options);
        };
        s_bReady = ToolAvailable("opj_decompress") && ToolAvailable("gdalinfo") && MakeGdalFixtures(dir) &&
                   compress("gray.pgm", "plain.jp2", "") && compress("gray.pgm", "plain.j2k", "-n 3") &&
                   compress("gray.pgm", "plain.j2c", "-p RPCL") &&
                   compress("rgb.ppm", "rgb_tiles.jp2", "-t 32,32 -c [16,16],[16,16] -b 8,8 -p CPRL") &&
                   // opj_compress -n counts resolutions: one more than the levels.
                   compress("wide.ppm", "lrcp_1.jp2", "-p LRCP -n 2 -t 64,64") &&
                   compress("wide.ppm", "rlcp_2.jp2", "-p RLCP -n 3 -c [32,32],[16,16] -b 16,16") &&
                   compress("wide.ppm", "rpcl_3.j2k", "-p RPCL -n 4 -t 80,60 -c [64,64],[32,32]") &&
                   compress("wide.ppm", "pcrl_4.jp2", "-p PCRL -n 5 -c [64,64],[32,32],[16,16] -r 40,20,1") &&
                   compress("wide.ppm", "cprl_5.jp2", "-p CPRL -n 6 -t 128,96") &&
                   compress("wide.ppm", "lrcp_6.j2c", "-p LRCP -n 7 -c [128,128],[64,64]") &&
                   compress("deep12.raw", "deep12.j2k", "-F 64,48,1,12,u") &&
                   compress("deep16.raw", "deep16.jp2", "-F 64,48,1,16,u -t 32,32") &&
                   compress("signed12.raw", "signed12.j2k", "-F 64,48,1,12,s -p RLCP") &&
                   compress("signed8.raw", "signed8.jp2", "-F 64,48,1,8,s") &&
                   compress("gray.pgm", "sampled.j2k", "-s 5,3 -d 1,7") &&
                   compress("gray.pgm", "sampled_tiles.j2k", "-s 5,3 -d 1,7 -t 64,32 -n 3");
    }
    static void TearDownTestSuite()
    {
        delete s_pFixtures;
        s_pFixtures = nullptr;
    }
    void SetUp() override
    {
        if (!s_bReady)
            GTEST_SKIP() << "opj_compress, opj_decompress, gdalinfo or gdal_translate with JP2OpenJPEG is missing";
    }

    // Names with a folder are the code-stream fixtures of the test data.
    static std::string Fixture(const std::string& name)
    {
        return name.find('/') != std::string::npos ? DataPath("j2k/" + name) : s_pFixtures->Path() + "/" + name;
    }

    // What opj_decompress decodes from the file at a reduction, as a PGM or PPM (or, with -c, one
    // component as a PGM).
    bool DecodeWithTool(const SDrawCase& c, uint32_t nReduce, const std::string& options, SPixels& pixels) const
    {
        const std::string out = m_Scratch / (std::string("decoded") + (c.nChannels == 3 ? ".ppm" : ".pgm"));
        return std::system(("opj_decompress -i '" + Fixture(c.pszFile) + "' -o '" + out + "' -r " +
                            std::to_string(nReduce) + options + " >/dev/null 2>&1")
                               .c_str()) == 0 &&
               ReadPnm(out, c.bSigned, pixels);
    }

    // The tool's decoding on the image grid as the view shows it: a sampled component spread over its
    // steps (at full size only). Four bands are decoded one by one, since the tool writes components
    // sampled apart at their own sizes, and put together as red, green, blue and opacity.
    bool Decode(const SDrawCase& c, uint32_t nReduce, SPixels& pixels) const
    {
        const bool bComposed = c.nChannels == 4;
        for (uint32_t k = 0; k < (bComposed ? 4 : 1); ++k) {
            SPixels decoded;
            const SReferenceGrid grid = ReadReferenceGrid(Fixture(c.pszFile), k);
            const bool bSampled = grid.nXStep != 1 || grid.nYStep != 1;
            if (!DecodeWithTool(c, nReduce, bComposed ? " -c " + std::to_string(k) : "", decoded) ||
                (bSampled && nReduce != 0))
                return false;
            if (bSampled)
                decoded = OnReferenceGrid(decoded, grid);
            if (!bComposed) {
                pixels = decoded;
                return true;
            }
            if (k == 0) {
                pixels = decoded;
                pixels.nChannels = 4;
                pixels.samples.assign(decoded.samples.size() * 4, 0);
            }
            if (decoded.nWidth != pixels.nWidth || decoded.nHeight != pixels.nHeight)
                return false;
            for (size_t i = 0; i < decoded.samples.size(); ++i)
                pixels.samples[i * 4 + k] = decoded.samples[i];
        }
        return true;
    }

    // Left, bottom, right and top of the image from gdalinfo's geotransform (north-up grids).
    static bool GdalExtents(const std::string& name, const char* pszSource, uint32_t nWidth, uint32_t nHeight,
                            WorldRect& extents)
    {
        const std::vector<double> gt = GdalGeoTransform(CommandOutput(
            "gdalinfo -json -oo GEOREF_SOURCES=" + std::string(pszSource) + " '" + Fixture(name) + "' 2>/dev/null"));
        if (gt.size() != 6 || gt[2] != 0 || gt[4] != 0)
            return false;
        extents = {gt[0], nHeight * gt[5] + gt[3], nWidth * gt[1] + gt[0], gt[3]};
        return true;
    }

    RunResult Kivdraw(const std::vector<std::string>& arguments) const
    {
        return RunProgram(KivdrawProgram(), arguments, m_Scratch);
    }

    // Draws the case with kivdraw and compares its canvas with the expected one, within the limits.
    void ExpectDrawnAsDecoded(const SDrawCase& c, const SLimits& limits = {}) const;

    // Draws a file of 8-bit colours (1 grey or 3) and an opacity of the depth after them with kivdraw,
    // and holds the canvas against the samples the tool decodes: a cell of opacity 0 stays
    // transparent, any other shows its colours with its opacity.
    void ExpectOpacityDrawnAsStored(const std::string& file, uint32_t nColours, uint32_t nOpacityDepth) const;

    static inline CScratchDirectory* s_pFixtures = nullptr;
    static inline bool s_bReady = false;
    CScratchDirectory m_Scratch;
};

void KivdrawJpeg2000::ExpectDrawnAsDecoded(const SDrawCase& c, const SLimits& limits) const
{
    SCOPED_TRACE(std::string(c.pszFile) + (c.bShiftEast ? ", shifted east" : "") +
                 (c.bDefaultWindow ? ", default window" : ", --world") + ", reduce " + std::to_string(c.nReduce));
    SPixels full, pixels;
    ASSERT_TRUE(Decode(c, 0, full));
    ASSERT_TRUE(Decode(c, c.nReduce, pixels)) << "sampled components are compared at full size only";
    WorldRect extents{0, double(full.nHeight), double(full.nWidth), 0};
    if (c.pszGeoreferencing) {
        ASSERT_TRUE(GdalExtents(c.pszFile, c.pszGeoreferencing, full.nWidth, full.nHeight, extents));
    }
    WorldRect world = extents;
    if (c.bShiftEast) {
        const double dHalf = (extents[2] - extents[0]) / 2;
        world = {extents[0] + dHalf, extents[1], extents[2] + dHalf, extents[3]};
    }
    // --world takes B < T; kivdraw turns it for an image whose Y runs downwards.
    const WorldRect given = world[1] < world[3] ? world : WorldRect{world[0], world[3], world[2], world[1]};
    const std::string size = std::to_string(pixels.nWidth) + "x" + std::to_string(pixels.nHeight);
    std::vector<std::string> arguments = {"--size", size};
    if (!c.bDefaultWindow)
        arguments.insert(arguments.end(), {"--world", WorldText(given)});
    arguments.insert(arguments.end(), {Fixture(c.pszFile), m_Scratch / "out.png"});
    const RunResult result = Kivdraw(arguments);
    ASSERT_EQ(result.nExitCode, 0) << result.sErr;

    std::vector<Rgba> expected;
    std::string problem;
    ASSERT_TRUE(ExpectedCanvas(pixels, c.nReduce, full.nWidth, full.nHeight, world, extents, int32_t(pixels.nWidth),
                               int32_t(pixels.nHeight), expected, problem))
        << problem;
    PngPicture drawn;
    ASSERT_TRUE(ReadPng(m_Scratch / "out.png", drawn));
    ASSERT_EQ(drawn.nWidth, pixels.nWidth);
    ASSERT_EQ(drawn.nHeight, pixels.nHeight);
    std::array<int32_t, 3> peak{};
    std::array<double, 3> squares{};
    size_t nOpacityDifferent = 0, nTransparent = 0;
    std::string first;
    for (uint32_t y = 0; y < drawn.nHeight; ++y)
        for (uint32_t x = 0; x < drawn.nWidth; ++x) {
            const Rgba want = expected[size_t(y) * drawn.nWidth + x];
            const Rgba got = drawn.At(x, y);
            nTransparent += want[3] == 0;
            nOpacityDifferent += got[3] != want[3];
            if (got != want && first.empty())
                first = "(" + std::to_string(x) + "," + std::to_string(y) + ") is " + Describe(got) + ", expected " +
                        Describe(want);
            for (size_t k = 0; k < 3; ++k) {
                const int32_t d = int32_t(got[k]) - int32_t(want[k]);
                peak[k] = std::max(peak[k], d < 0 ? -d : d);
                squares[k] += double(d) * d;
            }
        }
    EXPECT_EQ(nOpacityDifferent, 0u) << "first difference " << first;
    const double dCells = double(drawn.nWidth) * drawn.nHeight;
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_LE(peak[k], limits.peak[k]) << "channel " << k << ", first difference " << first;
        EXPECT_LE(squares[k] / dCells, limits.mse[k]) << "channel " << k;
    }
    // The shifted window leaves its east half empty, the others cover the canvas.
    EXPECT_EQ(nTransparent > 0, c.bShiftEast);
}

// At the image's size the canvas shows the decoded image cell for cell, at half its size the tool's
// first reduction; a window shifted east by half the image shows its east half on the left and leaves
// the rest transparent. Files without
// georeferencing stay upright with the default window and with --world (given with B < T).
TEST_F(KivdrawJpeg2000, DrawsWhereTheGeoreferencingPutsTheImage)
{
    const SDrawCase cases[] = {
        {"utm.jp2", 1, "GEOJP2", false, true},
        {"utm.jp2", 1, "GEOJP2", true, false},
        {"utm_gmlv2.jp2", 1, "GMLJP2", false, false},
        {"geo.jp2", 1, "GMLJP2", true, false},
        // The library's geodata usage (GML, then GeoJP2) leaves world files unread.
        {"utm_wf.jp2", 1, nullptr, false, false},
        {"plain.jp2", 1, nullptr, false, true},
        {"plain.jp2", 1, nullptr, false, false},
        {"plain.j2k", 1, nullptr, false, false},
        {"plain.j2c", 1, nullptr, false, true},
        {"rgb_tiles.jp2", 3, nullptr, false, false},
        // Half the size reads the next resolution, as the tool's reduction does (the GDAL files have one).
        {"plain.jp2", 1, nullptr, false, false, 1},
        {"plain.j2k", 1, nullptr, false, false, 1},
        {"rgb_tiles.jp2", 3, nullptr, false, false, 1},
    };
    for (const SDrawCase& c : cases)
        ExpectDrawnAsDecoded(c);
}

// The reversible conformance streams draw as the tool decodes them, at their size and, for even
// sizes and a zero image origin, at half. Components all sampled alike (p0_02, p0_10, a4_colr,
// e2_colr) are compared on the image grid, each sample spread over its steps from the image's top left.
TEST_F(KivdrawJpeg2000, ReversibleConformanceStreamsDrawAsTheToolDecodesThem)
{
    const SDrawCase cases[] = {
        {"conformance/p0_01.j2k", 1, nullptr, false, false},
        {"conformance/p0_02.j2k", 1, nullptr, false, false},
        {"conformance/p0_10.j2k", 3, nullptr, false, false},
        {"conformance/p0_11.j2k", 1, nullptr, false, false},
        {"conformance/p0_12.j2k", 1, nullptr, false, true},
        {"conformance/p0_14.j2k", 3, nullptr, false, true},
        {"conformance/p0_16.j2k", 1, nullptr, false, false},
        {"conformance/a1_mono.j2c", 1, nullptr, false, false},
        {"conformance/a2_colr.j2c", 3, nullptr, false, false},
        {"conformance/a3_mono.j2c", 1, nullptr, false, false},
        {"conformance/a4_colr.j2c", 3, nullptr, false, true},
        {"conformance/a5_mono.j2c", 1, nullptr, false, false},
        {"conformance/b1_mono.j2c", 1, nullptr, false, false},
        // Sampled 5 by 3 from origin 1,160: its samples end three columns short of the image's right
        // edge, in the last tile column's place, and near a tile row's edge a line shows a sample of
        // the next tile row.
        {"conformance/b3_mono.j2c", 1, nullptr, false, false},
        {"conformance/c1_mono.j2c", 1, nullptr, false, false},
        {"conformance/c2_mono.j2c", 1, nullptr, false, false},
        {"conformance/d1_colr.j2c", 3, nullptr, false, false},
        {"conformance/d2_colr.j2c", 3, nullptr, false, false},
        // A later tile part brings the progression change of the later layers.
        {"conformance/e1_colr.j2c", 3, nullptr, false, false},
        {"conformance/e2_colr.j2c", 3, nullptr, false, false},
        {"conformance/f1_mono.j2c", 1, nullptr, false, false},
        {"conformance/f2_mono.j2c", 1, nullptr, false, false},
        {"conformance/g1_colr.j2c", 3, nullptr, false, false},
        {"conformance/g2_colr.j2c", 3, nullptr, false, false},
        {"conformance/g3_colr.j2c", 3, nullptr, false, false},
        // Packed packet headers in the tile-part headers.
        {"conformance/g4_colr.j2c", 3, nullptr, false, false},
        {"conformance/p0_01.j2k", 1, nullptr, false, false, 1},
        {"conformance/p0_16.j2k", 1, nullptr, false, false, 1},
    };
    for (const SDrawCase& c : cases)
        ExpectDrawnAsDecoded(c);
}

// Sampled components draw on the image grid, each sample spread over its steps from the image's top
// left and the last one repeated to the image's edge; a6_mono_colr's four components, sampled apart,
// draw as red, green, blue and opacity.
TEST_F(KivdrawJpeg2000, SampledComponentsDrawOnTheImageGrid)
{
    const SDrawCase cases[] = {
        // Sampled 5 by 3 from origin 1,160: its samples end three columns short of the image's right
        // edge, in the last tile column's place, and near a tile row's edge a line shows a sample of
        // the next tile row.
        {"conformance/b2_mono.j2c", 1, nullptr, false, false},
        // The same sampling from origin 1,7, whole and in tiles: its samples end a column short at the
        // right and a row short at the bottom.
        {"sampled.j2k", 1, nullptr, false, false},
        {"sampled_tiles.j2k", 1, nullptr, false, false},
        {"conformance/a6_mono_colr.j2c", 4, nullptr, false, false},
    };
    for (const SDrawCase& c : cases)
        ExpectDrawnAsDecoded(c);
}

// Every progression order and 1 to 6 levels, with tiles, precincts and layers, at the image's size
// and at half.
TEST_F(KivdrawJpeg2000, EveryProgressionAndLevelCountDrawsAsTheToolDecodes)
{
    const SDrawCase cases[] = {
        {"lrcp_1.jp2", 3, nullptr, false, false},    {"rlcp_2.jp2", 3, nullptr, false, true},
        {"rpcl_3.j2k", 3, nullptr, false, false},    {"pcrl_4.jp2", 3, nullptr, false, false},
        {"cprl_5.jp2", 3, nullptr, false, false},    {"lrcp_6.j2c", 3, nullptr, false, false},
        {"lrcp_1.jp2", 3, nullptr, false, false, 1}, {"pcrl_4.jp2", 3, nullptr, false, false, 1},
        {"lrcp_6.j2c", 3, nullptr, false, false, 1},
    };
    for (const SDrawCase& c : cases)
        ExpectDrawnAsDecoded(c);
}

void KivdrawJpeg2000::ExpectOpacityDrawnAsStored(const std::string& file, uint32_t nColours,
                                                 uint32_t nOpacityDepth) const
{
    const std::string stem = m_Scratch / "decoded";
    const std::string log = CommandOutput("opj_decompress -i '" + file + "' -o '" + stem + ".pgx' 2>&1");
    std::vector<SComponent> stored(nColours + 1);
    for (uint32_t k = 0; k <= nColours; ++k)
        ASSERT_TRUE(ReadPgx(stem + "_" + std::to_string(k) + ".pgx", stored[k])) << log;
    const uint32_t nWidth = stored[0].nWidth, nHeight = stored[0].nHeight;
    const RunResult result =
        Kivdraw({"--size", std::to_string(nWidth) + "x" + std::to_string(nHeight), file, m_Scratch / "out.png"});
    ASSERT_EQ(result.nExitCode, 0) << result.sErr;
    PngPicture drawn;
    ASSERT_TRUE(ReadPng(m_Scratch / "out.png", drawn));
    ASSERT_EQ(drawn.nWidth, nWidth);
    ASSERT_EQ(drawn.nHeight, nHeight);
    const SComponent& opacity = stored[nColours];
    const int64_t nTop = (int64_t{1} << nOpacityDepth) - 1;
    size_t nOpaque = 0, nTransparent = 0, nWrong = 0;
    std::string first;
    for (uint32_t y = 0; y < nHeight; ++y)
        for (uint32_t x = 0; x < nWidth; ++x) {
            const size_t i = size_t(y) * nWidth + x;
            const int64_t nOpacity = opacity.vSamples[i];
            ASSERT_TRUE(nOpacity >= 0 && nOpacity <= nTop) << "an opacity sample of " << nOpacity;
            const auto colour = [&](uint32_t k) { return uint8_t(stored[ShownChannel(nColours, k)].vSamples[i]); };
            const Rgba want = nOpacity == 0 ? Rgba{0, 0, 0, 0}
                                            : Rgba{colour(0), colour(1), colour(2),
                                                   DisplayByte(int32_t(nOpacity), nOpacityDepth, false)};
            nOpaque += nOpacity == nTop;
            nTransparent += nOpacity == 0;
            if (drawn.At(x, y) != want && nWrong++ == 0)
                first = "(" + std::to_string(x) + "," + std::to_string(y) + ") is " + Describe(drawn.At(x, y)) +
                        ", expected " + Describe(want);
        }
    EXPECT_GT(nOpaque, 0u);
    EXPECT_GT(nTransparent, 0u);
    EXPECT_EQ(nWrong, 0u) << "first at " << first;
}

// GDAL's 1-bit opacity (1BIT_ALPHA) stores 0 and 1: a cell stored 1 draws opaque with its colours,
// a cell stored 0 transparent. The stored samples are the tool's PGX decoding, after its inverse
// component transform.
TEST_F(KivdrawJpeg2000, AOneBitOpacityDrawsOpaqueAndTransparentCells)
{
    ExpectOpacityDrawnAsStored(Fixture("alpha1.jp2"), 3, 1);
}

// The PNG suite's grey image with an 8-bit opacity, whose channel definitions name the grey band as
// the colour of the whole image: its transparent cells stay transparent, the others show their grey
// with their opacity.
TEST_F(KivdrawJpeg2000, AGreyImageDrawsWithItsOpacity)
{
    ExpectOpacityDrawnAsStored(DataPath("jp2/png_suite/basn4a08.jp2"), 1, 8);
}

// Deep and signed samples draw over the range of their depth: 12 and 16 bits unsigned, 8 and 12 bits
// signed, and the 4-bit signed tiled conformance streams.
TEST_F(KivdrawJpeg2000, DeepAndSignedSamplesDrawOverTheRangeOfTheirDepth)
{
    const SDrawCase cases[] = {
        {"deep12.j2k", 1, nullptr, false, false},
        {"deep16.jp2", 1, nullptr, false, true},
        {"signed8.jp2", 1, nullptr, false, false, 0, true},
        {"signed12.j2k", 1, nullptr, false, false, 0, true},
        {"conformance/p0_03.j2k", 1, nullptr, false, false, 0, true},
        {"conformance/p0_15.j2k", 1, nullptr, false, false, 0, true},
        {"deep12.j2k", 1, nullptr, false, false, 1},
        {"signed12.j2k", 1, nullptr, false, false, 1, true},
    };
    for (const SDrawCase& c : cases)
        ExpectDrawnAsDecoded(c);
}

// The irreversible profile-0 streams stay within the conformance limits of the tool's decoding.
TEST_F(KivdrawJpeg2000, IrreversibleStreamsStayWithinTheConformanceLimits)
{
    const struct {
        SDrawCase draw;
        SLimits limits;
    } cases[] = {
        {{"conformance/p0_04.j2k", 3, nullptr, false, false}, {{5, 4, 6}, {0.776, 0.626, 1.070}}},
        {{"conformance/p0_09.j2k", 1, nullptr, false, false}, {}},
    };
    for (const auto& c : cases)
        ExpectDrawnAsDecoded(c.draw, c.limits);
}

// Damaged files end with a clear message and an exit status, never a crash: a cut in the header is
// refused, a cut in the last tile's packets draws what is there, a cut before the last tiles leaves
// tiles without tile parts and draws nothing.
TEST_F(KivdrawJpeg2000, DamagedFilesEndCleanly)
{
    std::ifstream source(Fixture("rgb_tiles.jp2"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 400u);
    struct SCut {
        const char* pszName;
        size_t nLength;
        int nExitCode;
    } cuts[] = {
        {"header_cut.jp2", 60, 1},
        {"packets_cut.jp2", bytes.size() - 30, 0},
        {"tiles_cut.jp2", bytes.size() / 2, 1},
        {"empty.jp2", 0, 1},
    };
    for (const SCut& cut : cuts) {
        SCOPED_TRACE(cut.pszName);
        m_Scratch.Write(cut.pszName, bytes.substr(0, cut.nLength));
        std::remove((m_Scratch / "out.png").c_str());
        const RunResult result = Kivdraw({m_Scratch / cut.pszName, m_Scratch / "out.png"});
        EXPECT_EQ(result.nSignal, 0);
        EXPECT_EQ(result.nExitCode, cut.nExitCode) << result.sErr;
        PngPicture drawn;
        EXPECT_EQ(ReadPng(m_Scratch / "out.png", drawn), cut.nExitCode == 0);
        if (cut.nExitCode != 0) {
            EXPECT_EQ(result.sErr.rfind("kivdraw: ", 0), 0u) << result.sErr;
        }
    }
}

}  // namespace
}  // namespace QRX::test
