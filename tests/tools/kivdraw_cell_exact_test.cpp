// kivdraw, run as a user runs it, shows every cell of a window once, where the window puts it. Each
// canvas is compared exactly with the decoded image cut to the world window the canvas shows: at the
// image's own size (kivdraw's default window and the extents given), at half size, for a window at
// whole-cell offsets, for the image shifted east by half its width, and with the extents widened by one
// cell on every side; and an 11 x 15 image drawn into a larger canvas keeps all its rows. VAV and JPEG
// 2000 files, with and without georeferencing. opj_decompress decodes the JPEG 2000 files; the VAV
// files are decoded through the toolkit's view in this process, the whole image at full or half size.
// Skipped without the tools.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/command_output.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/test_data.h"
#include "tests/tools/png_picture.h"
#include "tests/tools/program_run.h"
#include "tests/tools/support/kivdraw_pixels.h"
#include "tests/tools/tool_paths.h"
#include "tests/vav/support/flat_view_reading.h"
#include "tests/vav/support/vav_fixture_writer.h"
#include "tools/kivvav/format_assembly.h"
#include "view/c_interface.h"
#include "view/format_registry.h"

namespace QRX::test {
namespace {

enum class EWindow {
    Default,            // kivdraw's own window, at the image's size
    Extents,            // --world the image's extents, at its size
    HalfSize,           // --world the extents, at half the image's size
    CellOffsets,        // the middle half of the image, from a quarter of it in, cell for cell
    ShiftedEast,        // the image's size, half its width further east
    WidenedByOneCell,   // the extents and one cell more on every side, cell for cell
    Doubled,            // --world the extents, at twice the image's size
};

const char* Name(EWindow e)
{
    constexpr const char* kNames[] = {"default window", "extents",    "half size",   "cell offsets",
                                      "shifted east",   "widened by one cell", "doubled"};
    return kNames[int(e)];
}

// A window of the image's cells [nLeft, nRight) x [nTop, nBottom) on a canvas, with the reduction at
// which the canvas shows them.
struct SCellWindow {
    int64_t nLeft, nTop, nRight, nBottom;
    int32_t nCanvasWidth, nCanvasHeight;
    uint32_t nReduce = 0;
};

SCellWindow CellWindow(EWindow e, uint32_t nWidth, uint32_t nHeight)
{
    const int64_t W = nWidth, H = nHeight;
    switch (e) {
    case EWindow::HalfSize:
        return {0, 0, W, H, int32_t(W / 2), int32_t(H / 2), 1};
    case EWindow::CellOffsets:
        return {W / 4, H / 4, W / 4 + W / 2, H / 4 + H / 2, int32_t(W / 2), int32_t(H / 2)};
    case EWindow::ShiftedEast:
        return {W / 2, 0, W / 2 + W, H, int32_t(W), int32_t(H)};
    case EWindow::WidenedByOneCell:
        return {-1, -1, W + 1, H + 1, int32_t(W + 2), int32_t(H + 2)};
    case EWindow::Doubled:
        return {0, 0, W, H, int32_t(2 * W), int32_t(2 * H)};
    default:
        return {0, 0, W, H, int32_t(W), int32_t(H)};
    }
}

// The world rectangle (left X, bottom Y, right X, top Y) of a cell window, in the extents' own
// orientation.
WorldRect WorldOf(const SCellWindow& w, const WorldRect& extents, uint32_t nWidth, uint32_t nHeight)
{
    const auto x = [&](int64_t nColumn) { return extents[0] + double(nColumn) * (extents[2] - extents[0]) / nWidth; };
    const auto y = [&](int64_t nRow) { return extents[3] + double(nRow) * (extents[1] - extents[3]) / nHeight; };
    return {x(w.nLeft), y(w.nBottom), x(w.nRight), y(w.nTop)};
}

struct SImageFile {
    const char* pszName;  // with a folder: under the test data
    bool bVav;
};

class KivdrawCellExact : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_pFixtures = new CScratchDirectory();
        const std::string dir = s_pFixtures->Path();
        std::string small = "P5\n11 15\n255\n";
        for (uint32_t i = 0; i < 11 * 15; ++i)
            small += char(i * 37 % 251);
        s_pFixtures->Write("small.pgm", small);
        // gray.pgm (64 x 48) and utm.tif, its GeoTIFF, come from the GDAL fixtures; utm_levels.jp2 is
        // that GeoTIFF with levels to reduce.
        s_bReady = ToolAvailable("opj_decompress") && MakeGdalFixtures(dir) &&
                   std::system(("gdal_translate -q -of JP2OpenJPEG -co REVERSIBLE=YES -co QUALITY=100 -co RESOLUTIONS=3 '" +
                                dir + "/utm.tif' '" + dir + "/utm_levels.jp2' >/dev/null 2>&1")
                                   .c_str()) == 0 &&
                   OpjCompress(dir, "gray.pgm", "plain.j2k", "-n 3") &&
                   OpjCompress(dir, "small.pgm", "small.j2k", "-n 2") && WriteSmallVav(dir + "/small.vav");
    }
    static void TearDownTestSuite()
    {
        delete s_pFixtures;
        s_pFixtures = nullptr;
    }
    void SetUp() override
    {
        if (!s_bReady)
            GTEST_SKIP() << "opj_compress, opj_decompress or gdal_translate with JP2OpenJPEG is missing";
        (void)SDK::CFormatRegistry::Clear();
        QRXAssembleFormats();
        QRXsdkInit();
    }
    void TearDown() override
    {
        if (s_bReady) {
            QRXsdkShutdown();
            (void)SDK::CFormatRegistry::Clear();
        }
    }

    // One grey band of 11 x 15 cells in a version 3 file without georeferencing.
    static bool WriteSmallVav(const std::string& path)
    {
        vav::V3Fixture fixture;
        fixture.image.nWidth = 11;
        fixture.image.nHeight = 15;
        fixture.image.nBlockWidth = fixture.image.nBlockHeight = 64;
        fixture.image.levels = vav::MakeLevels(11, 15, 1, 1);
        return vav::WriteFile(path, vav::Build(fixture).bytes);
    }

    static std::string PathOf(const SImageFile& file)
    {
        const std::string name = file.pszName;
        return name.find('/') != std::string::npos ? DataPath(name) : s_pFixtures->Path() + "/" + name;
    }

    // The image's size and where it lies, as the toolkit reports them.
    static ::testing::AssertionResult Describe(const std::string& path, uint32_t& nWidth, uint32_t& nHeight,
                                               WorldRect& extents)
    {
        vav::CFlatView view;
        QRXFileInfo* pInfo = nullptr;
        if (view.Open(path) != QRX_ERROR_NONE || QRXviewGetFileInfo(view.Get(), &pInfo) != QRX_ERROR_NONE)
            return ::testing::AssertionFailure() << path << " does not open";
        nWidth = pInfo->nWidth;
        nHeight = pInfo->nHeight;
        extents = {pInfo->fOriginX, pInfo->fOriginY + nHeight * pInfo->fCellIncrementY,
                   pInfo->fOriginX + nWidth * pInfo->fCellIncrementX, pInfo->fOriginY};
        return ::testing::AssertionSuccess();
    }

    // The decoded image at a reduction: opj_decompress's for JPEG 2000, the view's whole image, read
    // into 2^-nReduce as many cells each way, for VAV.
    ::testing::AssertionResult Decode(const SImageFile& file, uint32_t nWidth, uint32_t nHeight, uint32_t nReduce,
                                      SPixels& pixels) const
    {
        if (!file.bVav) {
            const std::string out = m_Scratch / "decoded.pgm";
            const std::string command = "opj_decompress -i '" + PathOf(file) + "' -o '" + out + "' -r " +
                                        std::to_string(nReduce) + " >/dev/null 2>&1";
            if (std::system(command.c_str()) != 0 || !ReadPnm(out, false, pixels))
                return ::testing::AssertionFailure() << "opj_decompress cannot decode " << file.pszName;
            return ::testing::AssertionSuccess();
        }
        vav::CFlatView view;
        vav::SPlanes planes;
        QRXFileInfo* pInfo = nullptr;
        if (view.Open(PathOf(file)) != QRX_ERROR_NONE || QRXviewGetFileInfo(view.Get(), &pInfo) != QRX_ERROR_NONE)
            return ::testing::AssertionFailure() << file.pszName << " does not open";
        const uint32_t nBands = pInfo->nBands >= 3 ? 3 : 1;
        const ::testing::AssertionResult read =
            view.Read({0, 0, int32_t(nWidth) - 1, int32_t(nHeight) - 1, int32_t(nWidth >> nReduce),
                       int32_t(nHeight >> nReduce)},
                      nBands, planes);
        if (!read)
            return read;
        pixels = SPixels();
        pixels.nWidth = planes.nWidth;
        pixels.nHeight = planes.nHeight;
        pixels.nChannels = nBands;
        pixels.samples.resize(size_t(planes.nWidth) * planes.nHeight * nBands);
        for (uint32_t y = 0; y < planes.nHeight; ++y)
            for (uint32_t x = 0; x < planes.nWidth; ++x)
                for (uint32_t b = 0; b < nBands; ++b)
                    pixels.samples[(size_t(y) * planes.nWidth + x) * nBands + b] = planes.At(b, x, y);
        return ::testing::AssertionSuccess();
    }

    void ExpectCellExact(const SImageFile& file, EWindow eWindow) const;

    static inline CScratchDirectory* s_pFixtures = nullptr;
    static inline bool s_bReady = false;
    CScratchDirectory m_Scratch;
};

void KivdrawCellExact::ExpectCellExact(const SImageFile& file, EWindow eWindow) const
{
    SCOPED_TRACE(std::string(file.pszName) + ", " + Name(eWindow));
    uint32_t nWidth = 0, nHeight = 0;
    WorldRect extents{};
    ASSERT_TRUE(Describe(PathOf(file), nWidth, nHeight, extents));
    const SCellWindow cells = CellWindow(eWindow, nWidth, nHeight);
    SPixels pixels;
    ASSERT_TRUE(Decode(file, nWidth, nHeight, cells.nReduce, pixels));

    const WorldRect world = WorldOf(cells, extents, nWidth, nHeight);
    std::vector<std::string> arguments = {"--size",
                                          std::to_string(cells.nCanvasWidth) + "x" + std::to_string(cells.nCanvasHeight)};
    if (eWindow != EWindow::Default) {
        // --world takes B < T; kivdraw turns it for an image whose Y runs downwards.
        const WorldRect given = world[1] < world[3] ? world : WorldRect{world[0], world[3], world[2], world[1]};
        arguments.insert(arguments.end(), {"--world", WorldText(given)});
    }
    arguments.insert(arguments.end(), {PathOf(file), m_Scratch / "out.png"});
    const RunResult result = RunProgram(KivdrawProgram(), arguments, m_Scratch);
    ASSERT_EQ(result.nExitCode, 0) << result.sErr;

    PngPicture drawn;
    ASSERT_TRUE(ReadPng(m_Scratch / "out.png", drawn));
    ASSERT_EQ(drawn.nWidth, uint32_t(cells.nCanvasWidth));
    ASSERT_EQ(drawn.nHeight, uint32_t(cells.nCanvasHeight));
    std::vector<Rgba> expected;
    std::string problem, first;
    ASSERT_TRUE(ExpectedCanvas(pixels, cells.nReduce, nWidth, nHeight, world, extents, cells.nCanvasWidth,
                               cells.nCanvasHeight, expected, problem))
        << problem;
    EXPECT_EQ(CountDifferences(drawn, expected, first), 0u) << "first difference " << first;
}

constexpr SImageFile kFiles[] = {
    {"../../samples/sample.vav", true},  // UTM zone 33 north, 10 m cells
    {"vav/v2_plain.vav", true},          // a local grid of 2.5 m cells from (1000, 2000)
    {"vav/v3_plain.vav", true},          // no georeferencing
    {"utm_levels.jp2", false},           // GeoJP2 and GML, UTM zone 31 north, 100 m cells
    {"plain.j2k", false},                // no georeferencing: Y runs downwards from the top row
};

TEST_F(KivdrawCellExact, EveryWindowShowsEachCellItCoversOnce)
{
    for (const SImageFile& file : kFiles)
        for (EWindow e : {EWindow::Default, EWindow::Extents, EWindow::HalfSize, EWindow::CellOffsets,
                          EWindow::ShiftedEast, EWindow::WidenedByOneCell})
            ExpectCellExact(file, e);
}

// A canvas larger than the image gets the image's own cells, every row and column of them, stretched.
TEST_F(KivdrawCellExact, AnImageDrawnIntoALargerCanvasKeepsEveryRow)
{
    for (const SImageFile& file : {SImageFile{"small.vav", true}, SImageFile{"small.j2k", false}})
        for (EWindow e : {EWindow::Extents, EWindow::Doubled})
            ExpectCellExact(file, e);
}

}  // namespace
}  // namespace QRX::test
