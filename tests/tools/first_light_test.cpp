// First light: the bundled sample picture (samples/sample.vav) drawn end to end by the real toolkit
// library, loaded as a host loads it, and by kivdraw. Every canvas is compared with what it should
// show: the source picture at full size, the writer's own low band at the reduced scales.

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/device_context.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/test_data.h"
#include "tests/tools/kivvav_paths.h"
#include "tests/tools/png_picture.h"
#include "tests/tools/tool_paths.h"
#include "tests/vav/support/vav_sample_picture.h"
#include "tools/host_entry_points.h"

namespace QRX::test {
namespace {

using vav::Picture;
using WorldRect = std::array<double, 4>;  // left X, bottom Y, right X, top Y

// By halvings. The sample is compressed at rate 1: 42 dB at full size; reduced views are measured
// against the source averaged to their scale, whose smoothing differs from the decoder's.
constexpr double kReducedFloorDb[] = {42.0, 28.0, 25.0};

std::string SamplePath()
{
    return DataPath("../../samples/sample.vav");
}

// The extents the sample's 'gtif' box describes.
WorldRect SampleExtents()
{
    const double dRight = vav::kSampleOriginX + vav::kSampleWidth * vav::kSampleCellSize;
    const double dBottom = vav::kSampleOriginY - vav::kSampleHeight * vav::kSampleCellSize;
    return {vav::kSampleOriginX, dBottom, dRight, vav::kSampleOriginY};
}

// The world window that shows the sample cells [x0, x1) x [y0, y1) on the whole canvas.
WorldRect WindowOnCells(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1)
{
    const WorldRect e = SampleExtents();
    const double dCell = vav::kSampleCellSize;
    return {e[0] + x0 * dCell, e[3] - y1 * dCell, e[0] + x1 * dCell, e[3] - y0 * dCell};
}

// Red, green and blue of pixels given as B, G, R, A rows (bOrderBgr) or R, G, B, A rows; the count of
// pixels that are not opaque goes to nNotOpaque.
Picture FromPixels(const uint8_t* pPixels, uint32_t nWidth, uint32_t nHeight, bool bOrderBgr, uint32_t& nNotOpaque)
{
    Picture picture(nWidth, nHeight, 3);
    nNotOpaque = 0;
    for (uint32_t y = 0; y < nHeight; ++y)
        for (uint32_t x = 0; x < nWidth; ++x) {
            const uint8_t* p = pPixels + (size_t(y) * nWidth + x) * 4;
            picture.At(0, x, y) = p[bOrderBgr ? 2 : 0];
            picture.At(1, x, y) = p[1];
            picture.At(2, x, y) = p[bOrderBgr ? 0 : 2];
            nNotOpaque += p[3] != 255;
        }
    return picture;
}

std::string Quoted(const std::string& s)
{
    std::string quoted = "'";
    for (char c : s)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string WorldText(const WorldRect& world)
{
    char text[128];
    std::snprintf(text, sizeof(text), "%.17g,%.17g,%.17g,%.17g", world[0], world[1], world[2], world[3]);
    return text;
}

class FirstLight : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_pSource = new Picture(vav::MakeSamplePicture()); }
    static void TearDownTestSuite()
    {
        delete s_pSource;
        s_pSource = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(Exists(SamplePath())) << SamplePath();
        m_pLibrary = dlopen(KivvavLibrary(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_pLibrary, nullptr) << dlerror();
        m_pfnFindSize = reinterpret_cast<host::FindSizeFunction>(dlsym(m_pLibrary, host::kFindSizeExport));
        m_pfnDrawToHdc = reinterpret_cast<host::DrawToHdcFunction>(dlsym(m_pLibrary, host::kDrawToHdcExport));
        ASSERT_NE(m_pfnFindSize, nullptr);
        ASSERT_NE(m_pfnDrawToHdc, nullptr);
    }
    void TearDown() override
    {
        if (m_pLibrary) {
            EXPECT_EQ(dlclose(m_pLibrary), 0);
        }
    }

    static const Picture& Source() { return *s_pSource; }

    static inline Picture* s_pSource = nullptr;
    void* m_pLibrary = nullptr;
    host::FindSizeFunction m_pfnFindSize = nullptr;
    host::DrawToHdcFunction m_pfnDrawToHdc = nullptr;
};

TEST_F(FirstLight, FindSizeReportsTheSampleSizeAndItsExtents)
{
    int32_t nWidth = 0, nHeight = 0;
    WorldRect extents{};
    ASSERT_EQ(m_pfnFindSize(SamplePath().c_str(), &nWidth, &nHeight, extents.data()), 1);
    EXPECT_EQ(nWidth, int32_t(vav::kSampleWidth));
    EXPECT_EQ(nHeight, int32_t(vav::kSampleHeight));
    const WorldRect expected = SampleExtents();
    for (size_t i = 0; i < extents.size(); ++i)
        EXPECT_DOUBLE_EQ(extents[i], expected[i]) << "extent " << i;
}

// The whole sample drawn into canvases of its full size, half and a quarter of it.
TEST_F(FirstLight, DrawToHdcShowsTheSampleAtFullSizeAndReduced)
{
    WorldRect extents{};
    ASSERT_EQ(m_pfnFindSize(SamplePath().c_str(), nullptr, nullptr, extents.data()), 1);
    for (uint8_t nHalvings : {0, 1, 2}) {
        SCOPED_TRACE("1:" + std::to_string(1 << nHalvings));
        const Picture expected = vav::BoxAverage(Source(), 1u << nHalvings);
        const auto nWidth = int32_t(vav::kSampleWidth >> nHalvings), nHeight = int32_t(vav::kSampleHeight >> nHalvings);
        ASSERT_EQ(expected.nWidth, uint32_t(nWidth));
        ASSERT_EQ(expected.nHeight, uint32_t(nHeight));
        auto pContext = platform::CreateMemoryDeviceContext(nWidth, nHeight);
        ASSERT_NE(pContext, nullptr);
        const platform::RECT device{0, 0, nWidth - 1, nHeight - 1};
        const WorldRect world = SampleExtents();
        ASSERT_EQ(m_pfnDrawToHdc(pContext.get(), &device, world.data(), SamplePath().c_str(), extents.data(), 0), 1);

        uint32_t nNotOpaque = 0;
        const Picture canvas = FromPixels(pContext->canvas.data(), uint32_t(nWidth), uint32_t(nHeight), true, nNotOpaque);
        EXPECT_EQ(nNotOpaque, 0u) << "the picture does not cover the canvas";
        const double dPsnr = vav::PSNR(canvas, expected);
        EXPECT_GE(dPsnr, kReducedFloorDb[nHalvings]);
        RecordProperty("psnr_1_" + std::to_string(1 << nHalvings), std::to_string(dPsnr));
    }
}

// kivdraw as a user runs it, with --size and --world: the middle of the sample at half scale.
TEST_F(FirstLight, KivdrawDrawsAPartOfTheSampleAtHalfScale)
{
    constexpr uint32_t x0 = 256, y0 = 192, x1 = 768, y1 = 576;  // sample cells
    constexpr uint32_t kWidth = (x1 - x0) / 2, kHeight = (y1 - y0) / 2;
    CScratchDirectory scratch;
    const std::string output = scratch / "part.png";
    const std::string command = Quoted(KivdrawProgram()) + " --size " + std::to_string(kWidth) + "x" +
                                std::to_string(kHeight) + " --world " +
                                WorldText(WindowOnCells(x0, y0, x1, y1)) + " " +
                                Quoted(SamplePath()) + " " + Quoted(output) + " 2>" + Quoted(scratch / "stderr.txt");
    const int nStatus = std::system(command.c_str());
    ASSERT_TRUE(nStatus != -1 && WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0)
        << command << "\n" << ReadWholeFile(scratch / "stderr.txt");

    PngPicture png;
    ASSERT_TRUE(ReadPng(output, png));
    ASSERT_EQ(png.nWidth, kWidth);
    ASSERT_EQ(png.nHeight, kHeight);
    uint32_t nNotOpaque = 0;
    const Picture drawn = FromPixels(png.rgba.data(), png.nWidth, png.nHeight, false, nNotOpaque);
    EXPECT_EQ(nNotOpaque, 0u);
    const Picture expected = vav::Crop(vav::BoxAverage(Source(), 2), x0 / 2, y0 / 2, kWidth, kHeight);
    const double dPsnr = vav::PSNR(drawn, expected);
    EXPECT_GE(dPsnr, kReducedFloorDb[1]);
    RecordProperty("psnr", std::to_string(dPsnr));
}

}  // namespace
}  // namespace QRX::test
