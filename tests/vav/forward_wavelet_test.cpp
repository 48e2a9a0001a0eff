// The fixture writer's forward wavelet and colour transform against the decoder's synthesis and YUV
// conversion: what the writer codes, the decoder's kernels give back closely.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/vav/support/vav_forward_wavelet.h"
#include "tests/vav/support/vav_kernel_decode.h"
#include "tests/vav/support/vav_sample_picture.h"
#include "tests/vav/support/vav_wavelet_file.h"
#include "vav/view/line_kernels.h"

namespace QRX::test::vav {
namespace {

// A deterministic line with edges and slopes.
std::vector<double> TestLine(size_t nCount)
{
    std::vector<double> line(nCount);
    for (size_t k = 0; k < nCount; ++k)
        line[k] = double((k * 37 + 11) % 97) + (k % 7 == 3 ? 100.0 : 0.0);
    return line;
}

TEST(ForwardWaveletTest, LineAnalysisIsInvertedExactlyBySynthesis)
{
    for (size_t nCount : {1u, 2u, 3u, 4u, 5u, 8u, 9u, 33u, 64u}) {
        SCOPED_TRACE(nCount);
        const std::vector<double> line = TestLine(nCount);
        const size_t m = (nCount + 1) / 2;
        std::vector<double> low(m), high(m), output(2 * m);
        AnalyzeLine(line.data(), nCount, 1, low.data(), high.data());
        SynthesizeLine(low.data(), high.data(), m, output.data());
        for (size_t k = 0; k < nCount; ++k)
            EXPECT_NEAR(output[k], line[k], 1e-9) << k;
    }
}

TEST(ForwardWaveletTest, ConstantPlaneHasOnlyALowBand)
{
    Plane plane(13, 7);
    std::fill(plane.cells.begin(), plane.cells.end(), 42.5);
    const auto bands = AnalyzeLevel(plane);
    ASSERT_EQ(bands[0].nWidth, 7u);
    ASSERT_EQ(bands[0].nHeight, 4u);
    for (size_t s = 0; s < 4; ++s)
        for (double dValue : bands[s].cells)
            EXPECT_NEAR(dValue, s == 0 ? 42.5 : 0.0, 1e-9) << s;
}

// Band 1 is high across columns: a plane that changes only along x has details in band 1 alone.
TEST(ForwardWaveletTest, SubBandsFollowTheDecoderNumbering)
{
    Plane across(8, 8), down(8, 8);
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            across.At(x, y) = (x % 2) * 10.0;
            down.At(x, y) = (y % 2) * 10.0;
        }
    }
    auto Energy = [](const Plane& plane) {
        double d = 0;
        for (double v : plane.cells)
            d += v * v;
        return d;
    };
    const auto a = AnalyzeLevel(across), d = AnalyzeLevel(down);
    EXPECT_GT(Energy(a[1]), 1.0);
    EXPECT_NEAR(Energy(a[2]) + Energy(a[3]), 0.0, 1e-12);
    EXPECT_GT(Energy(d[2]), 1.0);
    EXPECT_NEAR(Energy(d[1]) + Energy(d[3]), 0.0, 1e-12);
}

TEST(ForwardWaveletTest, ColourTransformInvertsTheDecoderConversion)
{
    // Real round trip.
    for (const RGB rgb : {RGB{0, 0, 0}, RGB{255, 255, 255}, RGB{255, 0, 0}, RGB{12, 200, 99}}) {
        const RGB back = YUVToRGB(RGBToYUV(rgb));
        EXPECT_NEAR(back.r, rgb.r, 1e-9);
        EXPECT_NEAR(back.g, rgb.g, 1e-9);
        EXPECT_NEAR(back.b, rgb.b, 1e-9);
    }
    // Through the decoder's integer conversion, with the coded half-unit offset and eighths.
    int nLargest = 0;
    for (int r = 0; r < 256; r += 3) {
        for (int g = 0; g < 256; g += 5) {
            for (int b = 0; b < 256; b += 7) {
                const YUV yuv = RGBToYUV({double(r), double(g), double(b)});
                std::array<int16_t, 3> cells = {static_cast<int16_t>(std::lround(8 * (yuv.y + 0.5))),
                                                static_cast<int16_t>(std::lround(8 * (yuv.u + 0.5))),
                                                static_cast<int16_t>(std::lround(8 * (yuv.v + 0.5)))};
                const std::array<VAV::detail::BandRect, 3> rects = {
                    {{&cells[0], 1}, {&cells[1], 1}, {&cells[2], 1}}};
                VAV::detail::ConvertYUVToRGB(rects.data(), 3, 1, 1, SDK::CELL_INT16);
                nLargest = std::max({nLargest, std::abs(cells[0] - r), std::abs(cells[1] - g), std::abs(cells[2] - b)});
            }
        }
    }
    // u and v reach the decoder as whole numbers, so red and blue may miss by up to 1.77 / 2 more.
    EXPECT_LE(nLargest, 2);
}

// A crop of the sample with odd sizes, so every level has a clipped last block and an odd edge.
Picture OddCrop(uint16_t nBands)
{
    Picture crop = Crop(MakeSamplePicture(), 380, 150, 203, 149);
    crop.nBands = nBands;
    crop.samples.resize(size_t{crop.nWidth} * crop.nHeight * nBands);
    return crop;
}

struct RoundTripCase {
    const char* pName;
    uint16_t nBands;
    uint8_t nVersion;
};

class ForwardWaveletRoundTrip : public testing::TestWithParam<RoundTripCase> {};

// Forward, then the decoder's synthesis: every level close to the writer's own low band of that
// level, and the full size close to the picture.
TEST_P(ForwardWaveletRoundTrip, EveryLevelIsCloseToTheWritersLowBand)
{
    const Picture picture = OddCrop(GetParam().nBands);
    WaveletFileOptions options;
    options.nBlockWidth = 32;
    options.nBlockHeight = 16;
    options.nLevels = 3;
    options.nVersion = GetParam().nVersion;
    const BuiltFixture built = BuildWaveletFixture(picture, options);
    const std::vector<Picture> decoded = DecodeWithKernels(built, picture, options);
    ASSERT_EQ(decoded.size(), 4u);
    EXPECT_GE(PSNR(decoded[0], picture), 42.0);
    for (uint8_t h = 0; h <= options.nLevels; ++h) {
        SCOPED_TRACE(int(h));
        const Picture expected = LowBandRGB(picture, h);
        EXPECT_EQ(decoded[h].nWidth, expected.nWidth);
        EXPECT_GE(PSNR(decoded[h], expected), 42.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, ForwardWaveletRoundTrip,
                         testing::Values(RoundTripCase{"colour_v3", 3, 3}, RoundTripCase{"grey_v2", 1, 2}),
                         [](const auto& info) { return std::string(info.param.pName); });

// A constant grey picture has only a low band and comes back exactly at every level, through the
// up-sampling the decoder takes for all-zero details.
TEST(ForwardWaveletTest, ConstantGreyIsExactAtEveryLevel)
{
    for (uint8_t nValue : {0, 1, 77, 254, 255}) {
        Picture picture(45, 30, 1);
        std::fill(picture.samples.begin(), picture.samples.end(), nValue);
        WaveletFileOptions options;
        options.nBlockWidth = options.nBlockHeight = 16;
        options.nLevels = 3;
        const BuiltFixture built = BuildWaveletFixture(picture, options);
        for (const FixtureBlock& block : built.blocks)
            for (const FixtureStream& stream : block.streams) {
                if (stream.nSubBand != 0) {
                    EXPECT_EQ(stream.nEncoding, 5);  // all zero
                }
            }
        const std::vector<Picture> decoded = DecodeWithKernels(built, picture, options);
        ASSERT_EQ(decoded.size(), 4u);
        for (uint8_t h = 0; h <= 3; ++h) {
            EXPECT_TRUE(std::isinf(PSNR(decoded[h], LowBandRGB(picture, h)))) << int(nValue) << " " << int(h);
            EXPECT_TRUE(std::all_of(decoded[h].samples.begin(), decoded[h].samples.end(),
                                    [nValue](uint8_t v) { return v == nValue; }));
        }
    }
}

// Large pictures drop the kept coefficients; the file is the same.
TEST(ForwardWaveletTest, DroppingTheKeptCoefficientsKeepsTheBytes)
{
    const Picture picture = OddCrop(3);
    WaveletFileOptions options;
    options.nLevels = 2;
    const BuiltFixture kept = BuildWaveletFixture(picture, options);
    options.bKeepCoefficients = false;
    const BuiltFixture dropped = BuildWaveletFixture(picture, options);
    EXPECT_TRUE(kept.bytes == dropped.bytes);
    ASSERT_FALSE(dropped.blocks.empty());
    EXPECT_TRUE(dropped.blocks[0].streams[0].coefficients.empty());
    EXPECT_TRUE(DecodeWithKernels(dropped, picture, options).empty());
}

TEST(ForwardWaveletTest, CropClipsToThePicture)
{
    Picture picture(5, 4, 2);
    for (size_t i = 0; i < picture.samples.size(); ++i)
        picture.samples[i] = static_cast<uint8_t>(i);
    const Picture part = Crop(picture, 3, 1, 10, 2);
    ASSERT_EQ(part.nWidth, 2u);
    ASSERT_EQ(part.nHeight, 2u);
    EXPECT_EQ(part.At(0, 0, 0), picture.At(0, 3, 1));
    EXPECT_EQ(part.At(1, 1, 1), picture.At(1, 4, 2));
    EXPECT_EQ(Crop(picture, 9, 9, 3, 3).samples.size(), 0u);
}

TEST(ForwardWaveletTest, PSNRMeasuresTheMeanSquaredError)
{
    Picture a(4, 4, 1), b(4, 4, 1);
    EXPECT_TRUE(std::isinf(PSNR(a, b)));
    b.At(0, 0, 0) = 16;  // mean square 16
    EXPECT_NEAR(PSNR(a, b), 10 * std::log10(255.0 * 255.0 / 16), 1e-9);
    EXPECT_EQ(PSNR(a, Picture(4, 3, 1)), 0.0);
}

}  // namespace
}  // namespace QRX::test::vav
