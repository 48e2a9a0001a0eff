// The toolkit library as a host meets it: its exported symbols and dynamic section, kivdraw drawing
// fakes through the test-only library, and loading and unloading it twice in one process.

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command_output.h"
#include "tests/support/scratch_directory.h"
#include "tests/tools/kivvav_paths.h"
#include "tests/tools/png_picture.h"
#include "tests/tools/tool_paths.h"
#include "tools/host_entry_points.h"

namespace QRX::test {
namespace {

using Picture = PngPicture;

// The fake formats' cell pattern (tests/view/fake_files.h), which this program does not link.
uint8_t Pattern(uint32_t x, uint32_t y, uint32_t nBand)
{
    // Values stay in 0..126; for example x=2, y=3, band 1 gives (14 + 39 + 61) % 127 = 114.
    return uint8_t((x * 7 + y * 13 + nBand * 61) % 127);
}

std::string FakeDescription(uint32_t nWidth, uint32_t nHeight, uint32_t nBands)
{
    // The text the fake format reads: a header line, the size, the band count and a cell line,
    // each ending in a newline.
    return "FAKEVAV\nsize " + std::to_string(nWidth) + " " + std::to_string(nHeight) + "\nbands " +
           std::to_string(nBands) + "\ncell 0\n";
}

std::string Quoted(const std::string& s)
{
    // Wraps s in single quotes for the shell; each embedded quote becomes '\'' (close, escaped
    // quote, reopen), so it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (char c : s)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Each test gets its own scratch directory for its fake files, the drawn PNG and kivdraw's
// captured stderr.
class KivvavLibraryTest : public ::testing::Test {
protected:
    // kivdraw with the test-only library; the exit code.
    int Draw(const std::vector<std::string>& arguments)
    {
        // Every argument is quoted, so paths with spaces or quotes reach kivdraw whole; stderr
        // goes to a file that failing assertions print.
        std::string command = Quoted(KivdrawProgram()) + " --library " + Quoted(KivvavTestLibrary());
        for (const std::string& argument : arguments)
            command += " " + Quoted(argument);
        command += " 2>" + Quoted(m_Scratch / "stderr.txt");
        const int nStatus = std::system(command.c_str());
        // std::system gives -1 when no shell ran, and a status without a normal exit, such as
        // death by a signal, is also mapped to -1, so only real exit codes are compared.
        return nStatus != -1 && WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    }
    std::string Fake(const std::string& name, uint32_t nWidth, uint32_t nHeight, uint32_t nBands)
    {
        // Writes the description into the scratch directory and returns its full path, ready to
        // pass to kivdraw.
        m_Scratch.Write(name, FakeDescription(nWidth, nHeight, nBands));
        return m_Scratch / name;
    }
    std::string Output() const { return m_Scratch / "out.png"; }

    CScratchDirectory m_Scratch;
};

// Counts the pixels that differ from the expectation and describes the first.
template <class Expected>
void ExpectPixels(const Picture& picture, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, Expected expected)
{
    // The whole rectangle [x0, x1) by [y0, y1) is counted, but only the first differing pixel is
    // described.
    int nDifferent = 0;
    std::ostringstream first;
    for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = x0; x < x1; ++x)
            if (picture.At(x, y) != expected(x, y) && nDifferent++ == 0)
                first << "(" << x << "," << y << ")";
    EXPECT_EQ(nDifferent, 0) << "first at " << first.str();
}

TEST_F(KivvavLibraryTest, ExportsExactlyTheTwoHostFunctions)
{
    // Takes only defined dynamic symbols, keeps the last column (the name) and sorts them, so
    // order does not matter and any extra export fails the comparison.
    const std::string symbols =
        CommandOutput("nm -D --defined-only " + Quoted(KivvavLibrary()) + " | awk '{print $NF}' | sort");
    EXPECT_EQ(symbols, "boKivImg_DrawToHDC\nboKivImg_FindSize\n");
}

TEST_F(KivvavLibraryTest, NeedsTheSiblingLibraryFoundBesideIt)
{
    // The library must list libkivimage.so as needed and carry an $ORIGIN runpath, so the loader
    // looks in the library's own directory.
    const std::string dynamic = CommandOutput("readelf -d " + Quoted(KivvavLibrary()));
    EXPECT_NE(dynamic.find("Shared library: [libkivimage.so]"), std::string::npos) << dynamic;
    EXPECT_NE(dynamic.find("Library runpath: [$ORIGIN]"), std::string::npos) << dynamic;
}

TEST_F(KivvavLibraryTest, KivdrawDrawsAThreeBandFakeOneToOne)
{
    // The world 0,-48,64,0 spans the 64 x 48 cells exactly; with no --size the canvas must come
    // out 64 x 48, one pixel per cell.
    ASSERT_EQ(Draw({"--world", "0,-48,64,0", Fake("a.vav", 64, 48, 3), Output()}), 0)
        << ReadWholeFile(m_Scratch / "stderr.txt");
    Picture picture;
    ASSERT_TRUE(ReadPng(Output(), picture));
    ASSERT_EQ(picture.nWidth, 64u);
    ASSERT_EQ(picture.nHeight, 48u);
    ExpectPixels(picture, 0, 0, 64, 48, [](uint32_t x, uint32_t y) {
        return Rgba{Pattern(x, y, 0), Pattern(x, y, 1), Pattern(x, y, 2), 255};
    });
}

TEST_F(KivvavLibraryTest, AnImageInTheRightHalfLeavesTheLeftHalfTransparent)
{
    // The window runs from -64 to 64 across a 128-pixel canvas, so the image's 0..64 falls on
    // pixels 64..127 and pixel x shows cell x - 64.
    ASSERT_EQ(Draw({"--size", "128x48", "--world", "-64,-48,64,0", Fake("a.vav", 64, 48, 3), Output()}), 0)
        << ReadWholeFile(m_Scratch / "stderr.txt");
    Picture picture;
    ASSERT_TRUE(ReadPng(Output(), picture));
    ASSERT_EQ(picture.nWidth, 128u);
    ExpectPixels(picture, 0, 0, 64, 48, [](uint32_t, uint32_t) { return Rgba{0, 0, 0, 0}; });
    ExpectPixels(picture, 64, 0, 128, 48, [](uint32_t x, uint32_t y) {
        return Rgba{Pattern(x - 64, y, 0), Pattern(x - 64, y, 1), Pattern(x - 64, y, 2), 255};
    });
}

TEST_F(KivvavLibraryTest, AFourBandFakeIsTransparentWhereItsAlphaIsZero)
{
    ASSERT_EQ(Draw({"--world", "0,-48,64,0", Fake("b.vav", 64, 48, 4), Output()}), 0)
        << ReadWholeFile(m_Scratch / "stderr.txt");
    Picture picture;
    ASSERT_TRUE(ReadPng(Output(), picture));
    int nTransparent = 0;
    for (uint32_t y = 0; y < 48; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            // The fourth band is the alpha; wherever it is zero the colour channels must be zero
            // as well.
            const uint8_t nAlpha = Pattern(x, y, 3);
            nTransparent += nAlpha == 0;
            ASSERT_EQ(picture.At(x, y)[3], nAlpha) << x << "," << y;
            if (nAlpha == 0) {
                ASSERT_EQ(picture.At(x, y), (Rgba{0, 0, 0, 0})) << x << "," << y;
            }
        }
    // Without at least one zero-alpha cell the transparency check above would never have run.
    EXPECT_GT(nTransparent, 0);
}

TEST_F(KivvavLibraryTest, AMissingFileGivesOneAndNoPicture)
{
    // A missing input gives exit code 1, exactly one stderr line beginning with "kivdraw: ", and
    // no output PNG.
    EXPECT_EQ(Draw({(m_Scratch / "missing.vav"), Output()}), 1);
    const std::string message = ReadWholeFile(m_Scratch / "stderr.txt");
    EXPECT_EQ(message.rfind("kivdraw: ", 0), 0u) << message;
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    EXPECT_FALSE(Exists(Output()));
}

TEST_F(KivvavLibraryTest, LoadsFindsAndUnloadsTwice)
{
    const std::string path = Fake("a.vav", 30, 20, 2);
    // Each round opens, uses and closes the library, so the second round shows it still loads and
    // answers after a dlclose.
    for (int nRound = 0; nRound < 2; ++nRound) {
        SCOPED_TRACE(nRound);
        void* pLibrary = dlopen(KivvavTestLibrary(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(pLibrary, nullptr) << dlerror();
        auto pFindSize = reinterpret_cast<host::FindSizeFunction>(dlsym(pLibrary, host::kFindSizeExport));
        ASSERT_NE(pFindSize, nullptr);
        int32_t nWidth = 0, nHeight = 0;
        double extents[4] = {};
        // Success returns 1 and fills width, height and four extents; extents[1] is -20, the
        // negated height, in line with the world 0,-48,64,0 used by the drawing tests.
        EXPECT_EQ(pFindSize(path.c_str(), &nWidth, &nHeight, extents), 1);
        EXPECT_EQ(nWidth, 30);
        EXPECT_EQ(nHeight, 20);
        EXPECT_EQ(extents[1], -20.0);
        // With a missing file and null output pointers it must still return 0.
        EXPECT_EQ(pFindSize((m_Scratch / "missing.vav").c_str(), nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(dlclose(pLibrary), 0);
    }
}

}  // namespace
}  // namespace QRX::test
