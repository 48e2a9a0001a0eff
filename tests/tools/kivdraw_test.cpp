/*
 * Runs kivdraw as a separate program and checks its command line, its exit codes and the pixels it
 * writes. The fixture writes fake image descriptions into a scratch directory, which is also the
 * working directory of every run. Draw puts a --library option for the fake host library in front
 * of the caller's arguments and reads out.png back only when the run exits with 0. Expected pixels
 * come from OneToOnePixel, built on FakeBandValue, and ExpectPixels compares them over a
 * rectangle. Usage errors must exit with 2, failures with 1, and neither may leave an output file.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scratch_directory.h"
#include "tests/tools/fake_image.h"
#include "tests/tools/png_picture.h"
#include "tests/tools/program_run.h"
#include "tests/tools/tool_paths.h"

namespace {

using QRX::test::CScratchDirectory;
using QRX::test::Exists;
using QRX::test::ReadWholeFile;
using QRX::test::ReadPng;
using QRX::test::RunProgram;
using QRX::test::RunResult;
using QRX::test::Rgba;
using Picture = QRX::test::PngPicture;

// Cell (x, y) of the fake drawn 1:1 onto the transparent canvas: colour and opacity as they are
// (straight alpha), and an untouched canvas where the fake is fully transparent.
Rgba OneToOnePixel(int32_t x, int32_t y, int32_t nBands)
{
    using QRX::test::FakeBandValue;
    // Only a fourth band carries opacity, so a three-band fake is drawn fully opaque.
    const uint8_t nAlpha = nBands >= 4 ? FakeBandValue(x, y, 3) : 255;
    // A fully transparent cell leaves the canvas as it was, all zeros. Any other opacity keeps the
    // fake's own colour unscaled, because the expectation is straight alpha, not premultiplied.
    if (nAlpha == 0)
        return {0, 0, 0, 0};
    return {FakeBandValue(x, y, 0), FakeBandValue(x, y, 1), FakeBandValue(x, y, 2), nAlpha};
}

std::string Describe(const Rgba& pixel)
{
    return "(" + std::to_string(pixel[0]) + "," + std::to_string(pixel[1]) + "," + std::to_string(pixel[2]) + "," +
           std::to_string(pixel[3]) + ")";
}

// Every pixel of the rectangle [nLeft, nRight) x [nTop, nBottom) against the expectation; reports the
// first difference and the count, not thousands of lines.
template <typename Expected>
void ExpectPixels(const Picture& picture, uint32_t nLeft, uint32_t nTop, uint32_t nRight, uint32_t nBottom,
                  Expected expected)
{
    // Every mismatch is counted, but only the first is described. The post-increment compares the
    // old count, so the test is true only for the first difference.
    int nDifferent = 0;
    std::string sFirst;
    for (uint32_t y = nTop; y < nBottom; ++y)
        for (uint32_t x = nLeft; x < nRight; ++x) {
            const Rgba want = expected(x, y);
            const Rgba got = picture.At(x, y);
            if (want != got && nDifferent++ == 0)
                sFirst = "(" + std::to_string(x) + "," + std::to_string(y) + ") is " + Describe(got) + ", expected " +
                         Describe(want);
        }
    EXPECT_EQ(nDifferent, 0) << "first difference: " << sFirst;
}

bool HasOneLineMessage(const std::string& sErr)
{
    // Holds only when the message starts with the prefix and its first newline is its last
    // character: exactly one line ending in a newline. An empty string fails because rfind returns
    // npos.
    return sErr.rfind("kivdraw: ", 0) == 0 && sErr.find('\n') == sErr.size() - 1;
}

class Kivdraw : public ::testing::Test {
protected:
    std::string FakeImage(const std::string& sName, int32_t nWidth, int32_t nHeight, int32_t nBands) const
    {
        m_scratch.Write(sName, QRX::test::FakeImageDescription(nWidth, nHeight, nBands));
        return m_scratch / sName;
    }
    std::string Output() const { return m_scratch / "out.png"; }

    // The scratch directory is the working directory, so relative paths in a run resolve inside
    // it.
    RunResult Run(const std::vector<std::string>& arguments) const
    {
        return RunProgram(QRX::test::KivdrawProgram(), arguments, m_scratch);
    }
    // Draws through the fake host library; the picture is read back when the draw succeeded.
    RunResult Draw(std::vector<std::string> arguments, Picture& picture) const
    {
        // The vector is taken by value, so the caller's arguments stay unchanged when the library
        // option is added in front.
        arguments.insert(arguments.begin(), {"--library", QRX::test::FakeHostLibrary()});
        const RunResult result = Run(arguments);
        // On failure the picture is not read and stays as the caller passed it, so callers check
        // the exit code before looking at pixels.
        if (result.nExitCode == 0) {
            EXPECT_TRUE(ReadPng(Output(), picture)) << "no readable PNG";
        }
        return result;
    }

    CScratchDirectory m_scratch;
};

TEST_F(Kivdraw, HelpShowsTheUsage)
{
    for (const char* pszHelp : {"--help", "-h"}) {
        const RunResult result = Run({pszHelp});
        EXPECT_EQ(result.nExitCode, 0) << pszHelp;
        // A position of 0 from rfind means the usage line is the very first line of standard
        // output.
        EXPECT_EQ(result.sOut.rfind(
                      "Usage: kivdraw [--size WxH] [--world L,B,R,T] [--library PATH] IMAGE OUT.png\n", 0),
                  0u)
            << result.sOut;
        EXPECT_NE(result.sOut.find("--world L,B,R,T"), std::string::npos);
        EXPECT_NE(result.sOut.find("Exit status"), std::string::npos);
        EXPECT_EQ(result.sErr, "");
    }
}

TEST_F(Kivdraw, BadCommandLinesAreUsageErrors)
{
    const std::string sImage = FakeImage("image.txt", 64, 48, 3);
    const std::string sOut = Output();
    struct Case {
        std::vector<std::string> arguments;
        const char* pszMentions;
    };
    // The size must be two positive integers joined by one x, and an overflowing width is
    // rejected. The world must be four finite numbers with left below right and bottom below top:
    // 64,-48,0,0 swaps left and right, 0,0,64,-48 swaps bottom and top. An option given last
    // without its value is rejected too.
    const Case cases[] = {
        {{}, "expected an image"},
        {{sImage}, "expected an image"},
        {{sImage, sOut, "extra.png"}, "unexpected argument"},
        {{"--size", "0x48", sImage, sOut}, "bad --size '0x48'"},
        {{"--size", "64", sImage, sOut}, "bad --size"},
        {{"--size", "64x", sImage, sOut}, "bad --size"},
        {{"--size", "x48", sImage, sOut}, "bad --size"},
        {{"--size", "64x-1", sImage, sOut}, "bad --size"},
        {{"--size", "64x48x2", sImage, sOut}, "bad --size"},
        {{"--size", "big", sImage, sOut}, "bad --size"},
        {{"--size", "99999999999x10", sImage, sOut}, "bad --size"},
        {{"--size=64 x48", sImage, sOut}, "bad --size"},
        {{sImage, sOut, "--size"}, "needs a value"},
        {{"--world", "0,-48,64", sImage, sOut}, "bad --world"},
        {{"--world", "0,-48,64,0,1", sImage, sOut}, "bad --world"},
        {{"--world", "64,-48,0,0", sImage, sOut}, "bad --world"},
        {{"--world", "0,0,64,-48", sImage, sOut}, "bad --world"},
        {{"--world", "nan,-48,64,0", sImage, sOut}, "bad --world"},
        {{"--world", "0,-48,inf,0", sImage, sOut}, "bad --world"},
        {{"--library=", sImage, sOut}, "--library needs a path"},
        {{"--colour", "red", sImage, sOut}, "unknown option '--colour'"},
    };
    for (const Case& c : cases) {
        // Joins the arguments so each failed expectation names the command line that caused it.
        std::string sLabel;
        for (const std::string& s : c.arguments)
            sLabel += s + " ";
        const RunResult result = Run(c.arguments);
        EXPECT_EQ(result.nExitCode, 2) << sLabel;
        EXPECT_EQ(result.sErr.rfind("kivdraw: ", 0), 0u) << sLabel << result.sErr;
        EXPECT_NE(result.sErr.find(c.pszMentions), std::string::npos) << sLabel << result.sErr;
        // Usage errors also print the usage text to standard error, while standard output stays
        // empty.
        EXPECT_NE(result.sErr.find("Usage: kivdraw"), std::string::npos) << sLabel;
        EXPECT_EQ(result.sOut, "") << sLabel;
        EXPECT_FALSE(Exists(sOut)) << sLabel;
    }
}

TEST_F(Kivdraw, FailuresGiveOneLineAndNoPicture)
{
    const std::string sImage = FakeImage("image.txt", 64, 48, 3);
    m_scratch.Write("garbage.txt", "not an image at all");
    const std::string sFake = QRX::test::FakeHostLibrary();
    const std::string sOut = Output();
    struct Case {
        const char* pszWhat;
        std::vector<std::string> arguments;
        const char* pszMentions;
    };
    // Each case fails at a different stage: loading the library, finding its exports, opening the
    // image, drawing into the window, and writing the PNG.
    const Case cases[] = {
        {"missing library", {"--library", m_scratch / "no_such_library.so", sImage, sOut}, "cannot load"},
        {"library without the exports", {"--library", QRX::test::KivimageLibrary(), sImage, sOut},
         "is not a toolkit library"},
        {"missing image", {"--library", sFake, m_scratch / "missing.txt", sOut}, "cannot open the image"},
        {"not an image", {"--library", sFake, m_scratch / "garbage.txt", sOut}, "cannot open the image"},
        {"window outside the image", {"--library", sFake, "--world", "1000,1000,1100,1100", sImage, sOut},
         "nothing was drawn"},
        {"output directory missing", {"--library", sFake, sImage, m_scratch / "no/such/dir/out.png"},
         "cannot write"},
        // Whether or not the build has put the toolkit library beside kivdraw yet, this must fail.
        {"default library, missing image", {m_scratch / "missing.txt", sOut}, "kivdraw: "},
    };
    for (const Case& c : cases) {
        const RunResult result = Run(c.arguments);
        // Every runtime failure exits with 1 and prints one prefixed line, unlike the exit status
        // 2 for usage errors.
        EXPECT_EQ(result.nExitCode, 1) << c.pszWhat << ": " << result.sErr;
        EXPECT_TRUE(HasOneLineMessage(result.sErr)) << c.pszWhat << ": " << result.sErr;
        EXPECT_NE(result.sErr.find(c.pszMentions), std::string::npos) << c.pszWhat << ": " << result.sErr;
        EXPECT_EQ(result.sOut, "") << c.pszWhat;
        EXPECT_FALSE(Exists(sOut)) << c.pszWhat;
    }
}

// A window equal to the image's extents maps its 64 x 48 cells exactly onto the 64 x 48 canvas.
TEST_F(Kivdraw, DrawsTheFakeOneToOne)
{
    // The world 0,-48,64,0 runs y from -48 at the bottom to 0 at the top, matching the fake's
    // extents. The default canvas keeps the image's 64 x 48 size because it already fits.
    for (int32_t nBands : {3, 4}) {
        SCOPED_TRACE(nBands);
        Picture picture;
        const RunResult result =
            Draw({"--world", "0,-48,64,0", FakeImage("image.txt", 64, 48, nBands), Output()}, picture);
        ASSERT_EQ(result.nExitCode, 0) << result.sErr;
        EXPECT_EQ(result.sErr, "");
        EXPECT_EQ(picture.nBitDepth, 8);
        EXPECT_EQ(picture.nColourType, PNG_COLOR_TYPE_RGBA);
        ASSERT_EQ(picture.nWidth, 64u);
        ASSERT_EQ(picture.nHeight, 48u);
        ExpectPixels(picture, 0, 0, 64, 48, [nBands](uint32_t x, uint32_t y) {
            return OneToOnePixel(int32_t(x), int32_t(y), nBands);
        });
        // Removing the output means the next pass reads only a file written by its own run.
        std::filesystem::remove(Output());
    }
}

TEST_F(Kivdraw, ImageInTheRightHalfOfTheWindowLeavesTheLeftHalfTransparent)
{
    Picture picture;
    // 128 world units across 128 pixels is one unit per pixel. The image spans x from 0 to 64, so
    // it lands on pixels 64 to 127, and pixels 0 to 63 stay empty.
    const RunResult result =
        Draw({"--size", "128x48", "--world", "-64,-48,64,0", FakeImage("image.txt", 64, 48, 3), Output()}, picture);
    ASSERT_EQ(result.nExitCode, 0) << result.sErr;
    ASSERT_EQ(picture.nWidth, 128u);
    ASSERT_EQ(picture.nHeight, 48u);
    ExpectPixels(picture, 0, 0, 64, 48, [](uint32_t, uint32_t) { return Rgba{0, 0, 0, 0}; });
    ExpectPixels(picture, 64, 0, 128, 48,
                 [](uint32_t x, uint32_t y) { return OneToOnePixel(int32_t(x) - 64, int32_t(y), 3); });
}

TEST_F(Kivdraw, DefaultWindowCentresTheImageOnTheCanvas)
{
    // A 64 x 48 image on a canvas of another aspect: the window is widened across the image, which then
    // lies in the middle at its own scale, cell for cell, with transparent pixels on either side.
    struct Case {
        const char* pszSize;
        bool bWidenedInX;
        uint32_t nImageStart, nImageEnd, nCanvasEnd;
    };
    // With a 128 x 48 canvas the 64-wide image is centred at (128 - 64) / 2 = 32 and ends at 96.
    // With 64 x 96 the 48-tall image starts at (96 - 48) / 2 = 24 and ends at 72.
    for (const Case& c : {Case{"128x48", true, 32, 96, 128}, Case{"64x96", false, 24, 72, 96}}) {
        SCOPED_TRACE(c.pszSize);
        Picture picture;
        const RunResult result = Draw({"--size", c.pszSize, FakeImage("image.txt", 64, 48, 3), Output()}, picture);
        ASSERT_EQ(result.nExitCode, 0) << result.sErr;
        // The axis that is not widened is covered entirely by the image at its own scale, so that
        // axis is checked over its whole length.
        const uint32_t nAcross = c.bWidenedInX ? picture.nHeight : picture.nWidth;
        // Turns a span along the widened axis into a rectangle that covers the full other axis.
        auto region = [&](uint32_t nFrom, uint32_t nTo, auto expected) {
            if (c.bWidenedInX)
                ExpectPixels(picture, nFrom, 0, nTo, nAcross, expected);
            else
                ExpectPixels(picture, 0, nFrom, nAcross, nTo, expected);
        };
        auto transparent = [](uint32_t, uint32_t) { return Rgba{0, 0, 0, 0}; };
        region(0, c.nImageStart, transparent);
        region(c.nImageEnd, c.nCanvasEnd, transparent);
        // Offsets along the widened axis move the image's first cell to canvas position 0,0 of the
        // expectation.
        const uint32_t nFirstX = c.bWidenedInX ? c.nImageStart : 0;
        const uint32_t nFirstY = c.bWidenedInX ? 0 : c.nImageStart;
        region(c.nImageStart, c.nImageEnd, [&](uint32_t x, uint32_t y) {
            return OneToOnePixel(int32_t(x - nFirstX), int32_t(y - nFirstY), 3);
        });
        std::filesystem::remove(Output());
    }
}

TEST_F(Kivdraw, DefaultCanvasFitsTheImageInto1024Pixels)
{
    struct Case {
        int32_t nWidth, nHeight;
        uint32_t nCanvasWidth, nCanvasHeight;
    };
    // The longer side is scaled to 1024. For 2048 x 1000 the scale is 0.5, giving 1024 x 500. For
    // 1000 x 3000 the width is 1000 * 1024 / 3000, about 341.3, giving 341. An image that already
    // fits, such as 64 x 48 or 1024 x 1024, keeps its size. For 5000 x 2 the height would be about
    // 0.4 pixels, yet the canvas is still 1 pixel high.
    for (const Case& c : {Case{64, 48, 64, 48}, Case{2048, 1000, 1024, 500}, Case{1000, 3000, 341, 1024},
                          Case{1024, 1024, 1024, 1024}, Case{5000, 2, 1024, 1}}) {
        SCOPED_TRACE(std::to_string(c.nWidth) + "x" + std::to_string(c.nHeight));
        Picture picture;
        const RunResult result = Draw({FakeImage("image.txt", c.nWidth, c.nHeight, 3), Output()}, picture);
        ASSERT_EQ(result.nExitCode, 0) << result.sErr;
        EXPECT_EQ(picture.nWidth, c.nCanvasWidth);
        EXPECT_EQ(picture.nHeight, c.nCanvasHeight);
        std::filesystem::remove(Output());
    }
}

TEST_F(Kivdraw, LoadsTheToolkitLibraryFromItsOwnDirectory)
{
    namespace fs = std::filesystem;
    // No --library is given, so a successful run shows kivdraw loading libkivvav.so from the
    // directory of its own copied executable.
    m_scratch.MakeDir("bin");
    fs::copy_file(QRX::test::KivdrawProgram(), m_scratch / "bin/kivdraw");
    fs::copy_file(QRX::test::FakeHostLibrary(), m_scratch / "bin/libkivvav.so");
    const RunResult result =
        RunProgram(m_scratch / "bin/kivdraw", {FakeImage("image.txt", 64, 48, 3), Output()}, m_scratch);
    EXPECT_EQ(result.nExitCode, 0) << result.sErr;
    EXPECT_TRUE(Exists(Output()));
}

}  // namespace
