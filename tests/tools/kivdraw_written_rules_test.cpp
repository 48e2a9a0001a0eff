// kivdraw, run as a user runs it, draws the JPEG 2000 files our writer writes that opj_compress cannot
// write again from their decoding (an opacity band, "AllOpacity" over RGB, and bands of different
// depths) and the matrix's rows that kivdraw_written_jpeg2000_test.cpp leaves out (precincts off, 2 x 2
// tiles of 512 and of 1024). Each canvas is compared with the host's drawing rules
// (tests/tools/support/kivdraw_pixels.h) applied to the components opj_decompress decodes from our
// file, which must first be the source exactly. Skipped without opj_decompress.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/jp2/jp2_write_support.h"
#include "tests/support/command_output.h"
#include "tests/support/scratch_directory.h"
#include "tests/tools/png_picture.h"
#include "tests/tools/program_run.h"
#include "tests/tools/support/kivdraw_pixels.h"
#include "tests/tools/tool_paths.h"

namespace QRX::test {
namespace {

std::vector<SNamedWriteCase> RulesCases()
{
    SWriteCase mixed;
    mixed.nWidth = 131;
    mixed.nHeight = 75;
    mixed.vDepths = {8, 16};
    mixed.eColourSpace = QRX_COLOURSPACE_MULTIBAND;
    // The deepest band first, so that the drawing shows it.
    SWriteCase deepFirst = mixed;
    deepFirst.vDepths = {16, 8};
    SWriteCase threeDepths = mixed;
    threeDepths.vDepths = {12, 8, 16};
    SWriteCase noPrecincts;
    noPrecincts.nWidth = 257;
    noPrecincts.nHeight = 131;
    noPrecincts.nPrecinctWidth = noPrecincts.nPrecinctHeight = 32768;
    SWriteCase tiles512;
    tiles512.nWidth = tiles512.nHeight = 1024;
    tiles512.nTileWidth = tiles512.nTileHeight = 512;
    SWriteCase tiles1024 = tiles512;
    tiles1024.nWidth = tiles1024.nHeight = 2048;
    tiles1024.nTileWidth = tiles1024.nTileHeight = 1024;
    return {{"rgbaAllOpacity", RgbaAllOpacityCase()},
            {"mixedDepths", mixed},
            {"mixedDepthsDeepFirst", deepFirst},
            {"threeDepths", threeDepths},
            {"greyNoPrecincts", noPrecincts},
            {"tiles512", tiles512},
            {"tiles1024", tiles1024}};
}

// The picture's bands, each of its own depth: one seeded picture at the deepest depth, cut down.
std::vector<std::vector<uint32_t>> BandsOf(const SWriteCase& c)
{
    const uint8_t nDeepest = *std::max_element(c.vDepths.begin(), c.vDepths.end());
    std::vector<std::vector<uint32_t>> bands = MakePicture(c.nWidth, c.nHeight, c.vDepths.size(), nDeepest);
    for (size_t b = 0; b < bands.size(); ++b) {
        for (uint32_t& v : bands[b])
            v >>= nDeepest - c.vDepths[b];
    }
    return bands;
}

// opj_decompress's components of our file, one PGX each, which must be the source; interleaved as the
// host's rules take them.
::testing::AssertionResult DecodeComponents(const std::string& path, const std::string& stem,
                                            const std::vector<std::vector<uint32_t>>& bands, const SWriteCase& c,
                                            SPixels& pixels)
{
    const std::string log = CommandOutput("opj_decompress -i " + path + " -o " + stem + ".pgx 2>&1");
    pixels.nWidth = c.nWidth;
    pixels.nHeight = c.nHeight;
    pixels.nChannels = static_cast<uint32_t>(bands.size());
    pixels.channelDepths.assign(c.vDepths.begin(), c.vDepths.end());
    pixels.samples.assign(size_t{c.nWidth} * c.nHeight * bands.size(), 0);
    for (size_t b = 0; b < bands.size(); ++b) {
        SComponent component;
        if (!ReadPgx(stem + "_" + std::to_string(b) + ".pgx", component) || component.vSamples.size() != bands[b].size())
            return ::testing::AssertionFailure() << "component " << b << " not decoded: " << log;
        for (size_t i = 0; i < bands[b].size(); ++i) {
            if (component.vSamples[i] != int64_t{bands[b][i]})
                return ::testing::AssertionFailure() << "opj_decompress does not give band " << b << " back at " << i;
            pixels.samples[i * bands.size() + b] = static_cast<int32_t>(bands[b][i]);
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(KivdrawWrittenRules, DrawsOurFilesAsTheHostRulesSay)
{
    if (!ToolAvailable("opj_decompress"))
        GTEST_SKIP() << "opj_decompress is not installed";
    CScratchDirectory scratch;
    for (const SNamedWriteCase& c : RulesCases()) {
        SCOPED_TRACE(c.pName);
        const std::vector<std::vector<uint32_t>> bands = BandsOf(c.write);
        const std::string path = scratch / (std::string(c.pName) + ".jp2");
        ASSERT_TRUE(WriteCase(path, c.write, ComponentSamples(bands, c.write.vDepths, c.write.eColourSpace == QRX_COLOURSPACE_YUV)));
        SPixels pixels;
        ASSERT_TRUE(DecodeComponents(path, scratch / c.pName, bands, c.write, pixels));

        const std::string drawn = scratch / (std::string(c.pName) + ".png");
        const std::string size = std::to_string(c.write.nWidth) + "x" + std::to_string(c.write.nHeight);
        const RunResult result = RunProgram(KivdrawProgram(), {"--size", size, path, drawn}, scratch);
        ASSERT_EQ(result.nExitCode, 0) << result.sErr;
        PngPicture picture;
        ASSERT_TRUE(ReadPng(drawn, picture));
        ASSERT_EQ(picture.nWidth, c.write.nWidth);
        ASSERT_EQ(picture.nHeight, c.write.nHeight);

        // Without georeferencing the image lies 0..W across and 0..H downwards, all of it in kivdraw's window.
        const WorldRect extents{0, double(c.write.nHeight), double(c.write.nWidth), 0};
        std::vector<Rgba> expected;
        std::string problem;
        ASSERT_TRUE(ExpectedCanvas(pixels, 0, c.write.nWidth, c.write.nHeight, extents, extents,
                                   int32_t(c.write.nWidth), int32_t(c.write.nHeight), expected, problem))
            << problem;
        std::string first;
        const size_t nDifferent = CountDifferences(picture, expected, first);
        EXPECT_EQ(nDifferent, 0u) << "first at " << first;
    }
}

}  // namespace
}  // namespace QRX::test
