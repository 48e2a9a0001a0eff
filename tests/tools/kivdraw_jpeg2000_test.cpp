// kivdraw run as a user runs it on JPEG 2000 files and code streams, through the real toolkit library.
// Each canvas is compared exactly with the one the host's own drawing steps make from the pixels
// opj_decompress decodes from the same file: the world window mapped onto the image
// (QRX::detail::MapWorldWindow) and the bitmap stretched by libkivimage.so. Where the image lies comes
// from gdalinfo for the GDAL files, and is 0..W across, 0..H downwards for files without
// georeferencing. Skipped without the tools.

#include <gtest/gtest.h>
#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/device_context.h"
#include "tests/support/command_output.h"
#include "tests/support/gdal_info.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/test_data.h"
#include "tests/tools/png_picture.h"
#include "tests/tools/program_run.h"
#include "tests/tools/tool_paths.h"
#include "view/window_mapping.h"

namespace QRX::test {
namespace {

using WorldRect = std::array<double, 4>;  // left X, bottom Y, right X, top Y

// An 8-bit image as opj_decompress writes it: one (grey) or three (red, green, blue) samples a cell.
struct SPixels {
    uint32_t nWidth = 0;
    uint32_t nHeight = 0;
    uint32_t nChannels = 0;
    std::vector<uint8_t> samples;
};

// The next header field, past white space and comment lines.
bool ReadPnmField(std::istream& file, std::string& field)
{
    while (file >> std::ws && file.peek() == '#') {
        std::string comment;
        std::getline(file, comment);
    }
    return bool(file >> field);
}

bool ReadPnm(const std::string& path, SPixels& pixels)
{
    std::ifstream file(path, std::ios::binary);
    std::string magic, width, height, maximum;
    if (!ReadPnmField(file, magic) || !ReadPnmField(file, width) || !ReadPnmField(file, height) ||
        !ReadPnmField(file, maximum) || maximum != "255" || (magic != "P5" && magic != "P6"))
        return false;
    pixels.nWidth = uint32_t(std::stoul(width));
    pixels.nHeight = uint32_t(std::stoul(height));
    file.get();
    pixels.nChannels = magic == "P5" ? 1 : 3;
    pixels.samples.resize(size_t(pixels.nWidth) * pixels.nHeight * pixels.nChannels);
    return bool(file.read(reinterpret_cast<char*>(pixels.samples.data()), std::streamsize(pixels.samples.size())));
}

std::string WorldText(const WorldRect& world)
{
    char text[128];
    std::snprintf(text, sizeof(text), "%.17g,%.17g,%.17g,%.17g", world[0], world[1], world[2], world[3]);
    return text;
}

// The host's drawing of the decoded pixels: the mapped source window as a bottom-up BGR bitmap, put on
// a transparent canvas by libkivimage.so. The view must show the source window cell for cell, or, for
// pixels decoded at a reduction, the whole image at their size.
bool ExpectedCanvas(const SPixels& pixels, uint32_t nReduce, uint32_t nImageWidth, uint32_t nImageHeight,
                    const WorldRect& world, const WorldRect& extents, int32_t nCanvasWidth, int32_t nCanvasHeight,
                    std::vector<uint8_t>& bgra, std::string& problem)
{
    using Draw = void (*)(platform::HDC, platform::HBITMAP, const platform::RECT*, double, int32_t, int32_t);
    void* pLibrary = dlopen(KivimageLibrary(), RTLD_NOW | RTLD_LOCAL);
    auto pfnDraw = pLibrary ? reinterpret_cast<Draw>(dlsym(pLibrary, "vKivImageDrawTransparentBitmap")) : nullptr;
    detail::SWindowMapping mapping;
    const detail::SEdges device{0, 0, nCanvasWidth - 1, nCanvasHeight - 1};
    bool bDrawn = false;
    if (pfnDraw == nullptr) {
        problem = "libkivimage.so cannot be loaded";
    } else if (!detail::MapWorldWindow(device, world.data(), extents.data(), nImageWidth, nImageHeight, mapping)) {
        problem = "the window shows nothing of the image";
    } else if (mapping.nOutputWidth << nReduce != mapping.source.nRight - mapping.source.nLeft + 1 ||
               mapping.nOutputHeight << nReduce != mapping.source.nBottom - mapping.source.nTop + 1 ||
               (nReduce != 0 && (mapping.nOutputWidth != int32_t(pixels.nWidth) ||
                                 mapping.nOutputHeight != int32_t(pixels.nHeight)))) {
        problem = "the case must show the image cell for cell, or whole at the reduction";
    } else {
        platform::BITMAPINFOHEADER header{};
        header.biSize = platform::kBitmapHeaderSize;
        header.biWidth = mapping.nOutputWidth;
        header.biHeight = mapping.nOutputHeight;
        header.biPlanes = 1;
        header.biBitCount = 24;
        header.biCompression = platform::kBitmapUncompressed;
        void* pBits = nullptr;
        platform::HBITMAP hBitmap = platform::CreateDIBSection(&header, &pBits);
        auto pContext = platform::CreateMemoryDeviceContext(nCanvasWidth, nCanvasHeight);
        if (hBitmap != nullptr && pContext != nullptr) {
            for (int32_t y = 0; y < mapping.nOutputHeight; ++y) {
                uint8_t* pRow = hBitmap->TopDownRow(y);
                for (int32_t x = 0; x < mapping.nOutputWidth; ++x) {
                    const size_t nCell = size_t((mapping.source.nTop >> nReduce) + y) * pixels.nWidth +
                                         size_t((mapping.source.nLeft >> nReduce) + x);
                    for (uint32_t c = 0; c < 3; ++c)
                        pRow[x * 3 + 2 - c] = pixels.samples[nCell * pixels.nChannels + (pixels.nChannels == 3 ? c : 0)];
                }
            }
            const platform::RECT destination{mapping.destination.nLeft, mapping.destination.nTop,
                                             mapping.destination.nRight, mapping.destination.nBottom};
            pfnDraw(pContext.get(), hBitmap, &destination, 0.0, 0, 0);
            bgra = pContext->canvas;
            bDrawn = true;
        }
        (void)platform::DeleteObject(hBitmap);
    }
    if (pLibrary)
        dlclose(pLibrary);
    return bDrawn;
}

// The GDAL files and, made with opj_compress, files without georeferencing: a grey .jp2, .j2k and
// .j2c, and a tiled RGB .jp2 with precincts.
class KivdrawJpeg2000 : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_pFixtures = new CScratchDirectory();
        const std::string dir = s_pFixtures->Path() + "/";
        std::string rgb = "P6\n80 56\n255\n";
        for (uint32_t y = 0; y < 56; ++y)
            for (uint32_t x = 0; x < 80; ++x)
                rgb += {char(x * 3 + y), char(y * 4), char(255 - x * 2)};
        s_pFixtures->Write("rgb.ppm", rgb);
        const auto compress = [&](const std::string& in, const std::string& out, const std::string& options) {
            return std::system(("opj_compress -i '" + dir + in + "' -o '" + dir + out + "' " + options + " >/dev/null 2>&1")
                                   .c_str()) == 0;
        };
        s_bReady = ToolAvailable("opj_decompress") && ToolAvailable("gdalinfo") &&
                   std::system(("sh '" + DataPath("jp2/make_gdal_fixtures.sh") + "' '" + s_pFixtures->Path() +
                                "' >/dev/null 2>&1")
                                   .c_str()) == 0 &&
                   compress("gray.pgm", "plain.jp2", "") && compress("gray.pgm", "plain.j2k", "-n 3") &&
                   compress("gray.pgm", "plain.j2c", "-p RPCL") &&
                   compress("rgb.ppm", "rgb_tiles.jp2", "-t 32,32 -c [16,16],[16,16] -b 8,8 -p CPRL");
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

    // What opj_decompress decodes from the file at a reduction, as a PGM or PPM.
    bool Decode(const std::string& name, uint32_t nChannels, uint32_t nReduce, SPixels& pixels) const
    {
        const std::string out = m_Scratch / (std::string("decoded") + (nChannels == 3 ? ".ppm" : ".pgm"));
        return std::system(("opj_decompress -i '" + Fixture(name) + "' -o '" + out + "' -r " + std::to_string(nReduce) +
                            " >/dev/null 2>&1")
                               .c_str()) == 0 &&
               ReadPnm(out, pixels);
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

    static inline CScratchDirectory* s_pFixtures = nullptr;
    static inline bool s_bReady = false;
    CScratchDirectory m_Scratch;
};

struct SDrawCase {
    const char* pszFile;
    uint32_t nChannels;
    const char* pszGeoreferencing;  // gdalinfo's source; null: none (0..W across, 0..H down)
    bool bShiftEast;                // the window moved east by half the image
    bool bDefaultWindow;            // kivdraw picks the window; else --world
    uint32_t nReduce = 0;           // the canvas is the image halved this many times
};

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
        {"conformance/p0_01.j2k", 1, nullptr, false, false},
        {"conformance/p0_14.j2k", 3, nullptr, false, true},
        {"conformance/p0_16.j2k", 1, nullptr, false, false},
        {"conformance/a1_mono.j2c", 1, nullptr, false, false},
        {"conformance/a2_colr.j2c", 3, nullptr, false, false},
        {"conformance/d2_colr.j2c", 3, nullptr, false, false},
        // Half the size reads the next resolution, as the tool's reduction does (the GDAL files have one).
        {"plain.jp2", 1, nullptr, false, false, 1},
        {"plain.j2k", 1, nullptr, false, false, 1},
        {"rgb_tiles.jp2", 3, nullptr, false, false, 1},
    };
    for (const SDrawCase& c : cases) {
        SCOPED_TRACE(std::string(c.pszFile) + (c.bShiftEast ? ", shifted east" : "") +
                     (c.bDefaultWindow ? ", default window" : ", --world") + ", reduce " + std::to_string(c.nReduce));
        SPixels full, pixels;
        ASSERT_TRUE(Decode(c.pszFile, c.nChannels, 0, full));
        ASSERT_TRUE(Decode(c.pszFile, c.nChannels, c.nReduce, pixels));
        WorldRect extents{0, double(full.nHeight), double(full.nWidth), 0};
        if (c.pszGeoreferencing)
            ASSERT_TRUE(GdalExtents(c.pszFile, c.pszGeoreferencing, full.nWidth, full.nHeight, extents));
        WorldRect world = extents;
        if (c.nReduce != 0) {
            // The host's mapping truncates the far edges: half a device pixel more keeps the last one.
            const double cw = pixels.nWidth, ch = pixels.nHeight;
            world[1] = extents[3] - (extents[3] - extents[1]) * (ch + 0.5) / ch;
            world[2] = extents[0] + (extents[2] - extents[0]) * (cw + 0.5) / cw;
        }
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

        std::vector<uint8_t> expected;
        std::string problem;
        ASSERT_TRUE(ExpectedCanvas(pixels, c.nReduce, full.nWidth, full.nHeight, world, extents, int32_t(pixels.nWidth),
                                   int32_t(pixels.nHeight), expected, problem))
            << problem;
        PngPicture drawn;
        ASSERT_TRUE(ReadPng(m_Scratch / "out.png", drawn));
        ASSERT_EQ(drawn.nWidth, pixels.nWidth);
        ASSERT_EQ(drawn.nHeight, pixels.nHeight);
        size_t nDifferent = 0, nTransparent = 0;
        std::string first;
        for (uint32_t y = 0; y < drawn.nHeight; ++y)
            for (uint32_t x = 0; x < drawn.nWidth; ++x) {
                const uint8_t* e = expected.data() + (size_t(y) * drawn.nWidth + x) * 4;
                const Rgba want{e[2], e[1], e[0], e[3]};
                const Rgba got = drawn.At(x, y);
                nTransparent += want[3] == 0;
                if (got != want && nDifferent++ == 0)
                    first = "(" + std::to_string(x) + "," + std::to_string(y) + ") is " + std::to_string(got[0]) +
                            "," + std::to_string(got[1]) + "," + std::to_string(got[2]) + "," + std::to_string(got[3]) +
                            ", expected " + std::to_string(want[0]) + "," + std::to_string(want[1]) + "," +
                            std::to_string(want[2]) + "," + std::to_string(want[3]);
            }
        EXPECT_EQ(nDifferent, 0u) << "first difference " << first;
        // The shifted window leaves its east half empty, the others cover the canvas.
        EXPECT_EQ(nTransparent > 0, c.bShiftEast);
    }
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
        if (cut.nExitCode != 0)
            EXPECT_EQ(result.sErr.rfind("kivdraw: ", 0), 0u) << result.sErr;
    }
}

}  // namespace
}  // namespace QRX::test
