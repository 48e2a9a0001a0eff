// kivdraw, run as a user runs it, draws the JPEG 2000 files our writer has just written: each lossless
// unsigned row of the writer's matrix (grey as JP2 and as a bare code stream, 12- and 16-bit grey,
// RGB in each progression,
// tiled, with layers and precincts, with SOP markers, in the profiles) is drawn on a canvas of the
// image's size with kivdraw's own window, and the canvas equals kivdraw's drawing of the pixels
// opj_decompress decodes from our file, compressed again by opj_compress (whose files the JPEG 2000
// drawing tests hold to the host's drawing rules). Skipped without the tools.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/jp2/jp2_write_support.h"
#include "tests/tools/png_picture.h"
#include "tests/tools/program_run.h"
#include "tests/tools/tool_paths.h"

namespace QRX::test {
namespace {

struct SWrittenCase {
    const char* pName;
    SWriteCase write;
};

std::vector<SWrittenCase> WrittenCases()
{
    SWriteCase grey;
    grey.nWidth = 257;
    grey.nHeight = 131;
    SWriteCase greyStream = grey;
    greyStream.bCodestreamOnly = true;
    SWriteCase rgb;
    rgb.nWidth = 160;
    rgb.nHeight = 97;
    rgb.vDepths = {8, 8, 8};
    rgb.eColourSpace = QRX_COLOURSPACE_YUV;
    std::vector<SWrittenCase> cases = {{"grey", grey}, {"greyCodeStream", greyStream}};
    for (uint8_t nDepth : {uint8_t{12}, uint8_t{16}}) {
        SWriteCase deep = grey;
        deep.vDepths = {nDepth};
        cases.push_back({nDepth == 12 ? "grey12" : "grey16", deep});
    }
    for (uint32_t nProgression : {0u, 1u, 2u}) {
        SWriteCase ordered = rgb;
        ordered.nProgression = nProgression;
        cases.push_back({nProgression == 0 ? "rgbLRCP" : nProgression == 1 ? "rgbRLCP" : "rgbRPCL", ordered});
    }
    SWriteCase tiled = rgb;
    tiled.nWidth = 200;
    tiled.nHeight = 150;
    tiled.nTileWidth = tiled.nTileHeight = 128;
    cases.push_back({"rgbTiles", tiled});
    SWriteCase layers = rgb;
    layers.nLayers = 3;
    layers.nPrecinctWidth = layers.nPrecinctHeight = 32;
    layers.nProgression = 0;
    cases.push_back({"rgbLayersPrecincts", layers});
    SWriteCase sop = grey;
    sop.bSOP = true;
    sop.bEPH = false;
    cases.push_back({"greySOP", sop});
    for (uint32_t nProfile : {1u, 2u, 3u, 4u}) {
        SWriteCase profile = tiled;
        profile.nProfile = nProfile;
        cases.push_back({nProfile == 1 ? "profile1" : nProfile == 2 ? "profile2" : nProfile == 3 ? "profile3" : "profile4", profile});
    }
    return cases;
}

TEST(KivdrawWrittenJpeg2000, DrawsWhatOurWriterWroteAsTheToolDecodesIt)
{
    if (!ToolAvailable("opj_decompress") || !ToolAvailable("opj_compress"))
        GTEST_SKIP() << "opj_decompress or opj_compress is not installed";
    CScratchDirectory scratch;
    for (const SWrittenCase& c : WrittenCases()) {
        SCOPED_TRACE(c.pName);
        const size_t nBands = c.write.vDepths.size();
        const std::vector<std::vector<uint32_t>> bands = MakePicture(c.write.nWidth, c.write.nHeight, nBands, c.write.vDepths[0]);
        const std::string path = scratch / (std::string(c.pName) + (c.write.bCodestreamOnly ? ".j2k" : ".jp2"));
        ASSERT_TRUE(WriteCase(path, c.write, ComponentSamples(bands, c.write.vDepths, c.write.eColourSpace == QRX_COLOURSPACE_YUV)));

        const std::string decoded = scratch / (std::string(c.pName) + (nBands == 3 ? ".ppm" : ".pgm"));
        const std::string reference = scratch / (std::string(c.pName) + "_reference.jp2");
        const std::string log = CommandOutput("opj_decompress -i " + path + " -o " + decoded + " 2>&1 && opj_compress -i " +
                                              decoded + " -o " + reference + " 2>&1");
        SPnmImage image;
        ASSERT_TRUE(ReadPnm(decoded, image)) << log;
        ASSERT_EQ(image.nChannels, nBands);
        size_t nWrong = 0;
        for (size_t i = 0; i < image.vSamples.size(); ++i)
            nWrong += image.vSamples[i] != bands[i % nBands][i / nBands] ? 1 : 0;
        ASSERT_EQ(nWrong, 0u) << "opj_decompress does not give the source back";

        const std::string size = std::to_string(c.write.nWidth) + "x" + std::to_string(c.write.nHeight);
        PngPicture pictures[2];
        for (size_t k = 0; k < 2; ++k) {
            const std::string drawn = scratch / (std::string(c.pName) + (k == 0 ? ".png" : "_reference.png"));
            const RunResult result = RunProgram(KivdrawProgram(), {"--size", size, k == 0 ? path : reference, drawn}, scratch);
            ASSERT_EQ(result.nExitCode, 0) << result.sErr;
            ASSERT_TRUE(ReadPng(drawn, pictures[k]));
            ASSERT_EQ(pictures[k].nWidth, c.write.nWidth);
            ASSERT_EQ(pictures[k].nHeight, c.write.nHeight);
        }
        size_t nDifferent = 0, nOpaque = 0;
        std::string first;
        for (uint32_t y = 0; y < c.write.nHeight; ++y) {
            for (uint32_t x = 0; x < c.write.nWidth; ++x) {
                const Rgba got = pictures[0].At(x, y);
                nOpaque += got[3] == 255 ? 1 : 0;
                if (got != pictures[1].At(x, y) && nDifferent++ == 0)
                    first = "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
            }
        }
        EXPECT_EQ(nDifferent, 0u) << "first at " << first;
        EXPECT_GT(nOpaque, 0u) << "nothing drawn";
    }
}

}  // namespace
}  // namespace QRX::test
