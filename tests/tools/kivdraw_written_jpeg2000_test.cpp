// kivdraw, run as a user runs it, draws the JPEG 2000 files our writer has just written: each lossless
// row of the writer's matrix with one band or three (grey as JP2 and as a bare code stream, 12- and
// 16-bit grey, unsigned and signed, RGB in each progression, tiled, with layers and precincts, with
// SOP markers, in the profiles) is drawn on a canvas of the image's size with kivdraw's own window,
// and the canvas equals kivdraw's drawing of the pixels opj_decompress decodes from our file,
// compressed again by opj_compress (whose files the JPEG 2000 drawing tests hold to the host's
// drawing rules). Skipped without the tools.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/jp2/jp2_write_support.h"
#include "tests/tools/png_picture.h"
#include "tests/tools/program_run.h"
#include "tests/tools/tool_paths.h"

namespace QRX::test {
namespace {

std::vector<SNamedWriteCase> WrittenCases()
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
    std::vector<SNamedWriteCase> cases = {{"grey", grey}, {"greyCodeStream", greyStream}};
    for (uint8_t nDepth : {uint8_t{12}, uint8_t{16}}) {
        SWriteCase deep = grey;
        deep.vDepths = {nDepth};
        cases.push_back({nDepth == 12 ? "grey12" : "grey16", deep});
        deep.vSigned = {true};
        cases.push_back({nDepth == 12 ? "signed12" : "signed16", deep});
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

// opj_decompress's decoding of our file, which must be the source, compressed again by opj_compress
// from the PNM it wrote.
::testing::AssertionResult MakeReference(const std::string& path, const SWriteCase& c,
                                         const std::vector<std::vector<uint32_t>>& bands, const CScratchDirectory& scratch,
                                         const std::string& reference)
{
    const size_t nBands = bands.size();
    const std::string decoded = scratch / ("decoded" + std::string(nBands == 3 ? ".ppm" : ".pgm"));
    const std::string log = CommandOutput("opj_decompress -i " + path + " -o " + decoded + " 2>&1 && opj_compress -i " +
                                          decoded + " -o " + reference + " 2>&1");
    SPnmImage image;
    if (!ReadPnm(decoded, image) || image.nChannels != nBands || image.nWidth != c.nWidth || image.nHeight != c.nHeight)
        return ::testing::AssertionFailure() << log;
    for (size_t i = 0; i < image.vSamples.size(); ++i) {
        if (image.vSamples[i] != bands[i % nBands][i / nBands])
            return ::testing::AssertionFailure() << "opj_decompress does not give the source back at " << i;
    }
    return ::testing::AssertionSuccess();
}

// The same for one signed band: opj_decompress writes it as PGX, opj_compress takes it back as raw
// two-byte samples, the high byte first.
::testing::AssertionResult MakeSignedReference(const std::string& path, const SWriteCase& c,
                                               const std::vector<std::vector<uint32_t>>& bands,
                                               const CScratchDirectory& scratch, const std::string& reference)
{
    const std::string log = CommandOutput("opj_decompress -i " + path + " -o " + (scratch / "decoded.pgx") + " 2>&1");
    SComponent component;
    if (!ReadPgx(scratch / "decoded_0.pgx", component) || component.vSamples.size() != bands[0].size())
        return ::testing::AssertionFailure() << log;
    const int64_t nOffset = int64_t{1} << (c.vDepths[0] - 1);
    std::string raw;
    for (size_t i = 0; i < component.vSamples.size(); ++i) {
        if (component.vSamples[i] != int64_t{bands[0][i]} - nOffset)
            return ::testing::AssertionFailure() << "opj_decompress does not give the source back at " << i;
        const auto v = static_cast<uint16_t>(component.vSamples[i]);
        raw += static_cast<char>(v >> 8);
        raw += static_cast<char>(v & 0xFF);
    }
    std::ofstream(scratch / "decoded.raw", std::ios::binary) << raw;
    const std::string format = std::to_string(c.nWidth) + "," + std::to_string(c.nHeight) + ",1," +
                               std::to_string(c.vDepths[0]) + ",s";
    const std::string compress =
        CommandOutput("opj_compress -i " + (scratch / "decoded.raw") + " -o " + reference + " -F " + format + " 2>&1");
    return Exists(reference) ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << compress;
}

TEST(KivdrawWrittenJpeg2000, DrawsWhatOurWriterWroteAsTheToolDecodesIt)
{
    if (!ToolAvailable("opj_decompress") || !ToolAvailable("opj_compress"))
        GTEST_SKIP() << "opj_decompress or opj_compress is not installed";
    CScratchDirectory scratch;
    for (const SNamedWriteCase& c : WrittenCases()) {
        SCOPED_TRACE(c.pName);
        const size_t nBands = c.write.vDepths.size();
        const std::vector<std::vector<uint32_t>> bands = MakePicture(c.write.nWidth, c.write.nHeight, nBands, c.write.vDepths[0]);
        const std::string path = scratch / (std::string(c.pName) + (c.write.bCodestreamOnly ? ".j2k" : ".jp2"));
        ASSERT_TRUE(WriteCase(path, c.write, ComponentSamples(bands, c.write.vDepths, c.write.eColourSpace == QRX_COLOURSPACE_YUV)));

        const std::string reference = scratch / (std::string(c.pName) + "_reference.jp2");
        const bool bSigned = !c.write.vSigned.empty() && c.write.vSigned[0];
        ASSERT_TRUE(bSigned ? MakeSignedReference(path, c.write, bands, scratch, reference)
                            : MakeReference(path, c.write, bands, scratch, reference));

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
