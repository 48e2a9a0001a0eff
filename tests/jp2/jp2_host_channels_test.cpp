// JPEG 2000 files whose channel definitions put the colours, the opacity and other channels in any
// order, drawn 1:1 through the host's drawing entry onto a transparent canvas. Each band must draw
// as the file says it is: red, green and blue by their associations, a whole-image opacity as the
// canvas's opacity (premultiplied colours divided back), and any other channel not at all. The code
// streams are lossless, so enumerated files draw the picture exactly and an sRGB-like profile within
// 2 levels. Made with opj_compress; skipped without it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/jp2/colour_jp2_files.h"
#include "tests/jp2/host_canvas.h"
#include "tests/jp2/jp2_toolkit.h"
#include "tests/jp2/jp2_write_support.h"
#include "tests/support/command_output.h"
#include "tests/support/scratch_directory.h"

namespace QRX::test {
namespace {

constexpr uint32_t kWidth = 64, kHeight = 48;  // 2 x 2 tiles of 32

// What a stored channel holds.
enum class Role {
    kRed,
    kGreen,
    kBlue,
    kGrey,
    kOpacity,
    kPremultipliedOpacity,
    kUnspecified,  // a fourth channel the channel definition leaves unspecified
    kUndefined,    // a fourth channel of a file without channel definitions (near infrared, say)
};

// The straight picture: the scene's colours and luma, an opacity that runs from 0 to 255, and a
// pattern for the channels that are neither.
struct SScene {
    Picture colour = MakeTerrainPicture(kWidth, kHeight);
    Picture grey = MakeGreyPicture(kWidth, kHeight);

    static uint8_t Opacity(uint32_t x, uint32_t y)
    {
        return static_cast<uint8_t>(std::min(255u, (x * 5 + y * 3) % 300));
    }
    static uint8_t Other(uint32_t x, uint32_t y) { return static_cast<uint8_t>((x * 7 + y * 11) & 0x7F); }
};

bool IsPremultiplied(const std::vector<Role>& roles)
{
    return std::find(roles.begin(), roles.end(), Role::kPremultipliedOpacity) != roles.end();
}

bool HasOpacity(const std::vector<Role>& roles)
{
    return IsPremultiplied(roles) || std::find(roles.begin(), roles.end(), Role::kOpacity) != roles.end();
}

// The channels as stored, in the layout's order.
Picture StoredPicture(const SScene& scene, const std::vector<Role>& roles)
{
    Picture stored(kWidth, kHeight, static_cast<uint16_t>(roles.size()));
    const bool bPremultiplied = IsPremultiplied(roles);
    for (uint16_t c = 0; c < roles.size(); ++c) {
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) {
                uint32_t value = 0;
                switch (roles[c]) {
                case Role::kRed: value = scene.colour.At(0, x, y); break;
                case Role::kGreen: value = scene.colour.At(1, x, y); break;
                case Role::kBlue: value = scene.colour.At(2, x, y); break;
                case Role::kGrey: value = scene.grey.At(0, x, y); break;
                case Role::kOpacity:
                case Role::kPremultipliedOpacity: value = SScene::Opacity(x, y); break;
                default: value = SScene::Other(x, y); break;
                }
                const bool bColour = roles[c] <= Role::kGrey;
                if (bColour && bPremultiplied)
                    value = (value * SScene::Opacity(x, y) + 127) / 255;
                stored.At(c, x, y) = static_cast<uint8_t>(value);
            }
        }
    }
    return stored;
}

Bytes ChannelDefinitions(const std::vector<Role>& roles)
{
    std::vector<SChannel> channels;
    for (uint16_t c = 0; c < roles.size(); ++c) {
        switch (roles[c]) {
        case Role::kRed: channels.push_back({c, 0, 1}); break;
        case Role::kGreen: channels.push_back({c, 0, 2}); break;
        case Role::kBlue: channels.push_back({c, 0, 3}); break;
        case Role::kGrey: channels.push_back({c, 0, 1}); break;
        case Role::kOpacity: channels.push_back({c, 1, 0}); break;
        case Role::kPremultipliedOpacity: channels.push_back({c, 2, 0}); break;
        case Role::kUnspecified: channels.push_back({c, 65535, 0}); break;
        case Role::kUndefined: return {};
        }
    }
    return ChannelBox(channels);
}

struct SLayout {
    const char* pszName;
    std::vector<Role> roles;
    bool bChannelDefinitions;
};

std::vector<SLayout> Layouts()
{
    using enum Role;
    return {
        {"R, G, B", {kRed, kGreen, kBlue}, false},
        {"B, G, R", {kBlue, kGreen, kRed}, true},
        {"A, R, G, B", {kOpacity, kRed, kGreen, kBlue}, true},
        {"A, B, G, R", {kOpacity, kBlue, kGreen, kRed}, true},
        {"R, G, B, A", {kRed, kGreen, kBlue, kOpacity}, true},
        {"R, G, B, unspecified", {kRed, kGreen, kBlue, kUnspecified}, true},
        {"R, G, B and a fourth channel, no channel definitions", {kRed, kGreen, kBlue, kUndefined}, false},
        {"R, G, B, premultiplied A", {kRed, kGreen, kBlue, kPremultipliedOpacity}, true},
        {"grey, A", {kGrey, kOpacity}, true},
    };
}

class JP2HostChannels : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ToolAvailable("opj_compress"))
            GTEST_SKIP() << "opj_compress is not available";
    }

    CJP2Toolkit m_Toolkit;
    CScratchDirectory m_Directory;
};

TEST_F(JP2HostChannels, EachBandDrawsAsTheFileSaysItIs)
{
    const SScene scene;
    int nFiles = 0;
    for (const SLayout& layout : Layouts()) {
        const bool bGrey = layout.roles.front() == Role::kGrey;
        const Picture stored = StoredPicture(scene, layout.roles);
        const Bytes codeStream = CompressPicture(stored, m_Directory.Path(), "-t 32,32");
        ASSERT_FALSE(codeStream.empty()) << layout.pszName;
        const Bytes channels = layout.bChannelDefinitions ? ChannelDefinitions(layout.roles) : Bytes();
        const Bytes enumerated = ColourBox(bGrey ? 17 : 16);
        const Bytes profile = ICCColourBox(bGrey ? GreyProfile() : SRGBProfile());
        for (const Bytes* pColour : {&enumerated, &profile}) {
            const bool bProfile = pColour == &profile;
            SCOPED_TRACE(std::string(layout.pszName) + (bProfile ? ", ICC profile" : ", enumerated"));
            const Bytes file = ColourJP2(codeStream, stored, CBytes().Append(*pColour).Append(channels).Data());
            // The host leaves each file open for the next draw: every case has a name of its own.
            const std::string name = "case" + std::to_string(++nFiles) + ".jp2";
            m_Directory.Write(name, std::string(file.begin(), file.end()));
            const std::vector<SPixel> drawn = DrawThroughHost(m_Directory / name);
            ASSERT_EQ(drawn.size(), size_t{kWidth} * kHeight) << "nothing was drawn";

            const bool bOpacity = HasOpacity(layout.roles);
            const bool bPremultiplied = IsPremultiplied(layout.roles);
            int nWorstColour = 0, nWrongOpacity = 0;
            for (uint32_t y = 0; y < kHeight; ++y) {
                for (uint32_t x = 0; x < kWidth; ++x) {
                    const SPixel& pixel = drawn[size_t{y} * kWidth + x];
                    const uint32_t nOpacity = bOpacity ? SScene::Opacity(x, y) : 255;
                    nWrongOpacity += pixel.a != nOpacity;
                    if (nOpacity == 0)
                        continue;  // a transparent cell leaves the canvas as it was
                    // Premultiplied storage keeps only about 255 / opacity steps of each colour.
                    const int nTolerance = (bProfile ? 2 : 0) + (bPremultiplied ? int(128 / nOpacity) + 1 : 0);
                    const int expected[3] = {bGrey ? scene.grey.At(0, x, y) : scene.colour.At(0, x, y),
                                             bGrey ? scene.grey.At(0, x, y) : scene.colour.At(1, x, y),
                                             bGrey ? scene.grey.At(0, x, y) : scene.colour.At(2, x, y)};
                    const int actual[3] = {pixel.r, pixel.g, pixel.b};
                    for (int c = 0; c < 3; ++c)
                        nWorstColour = std::max(nWorstColour, std::abs(actual[c] - expected[c]) - nTolerance);
                }
            }
            EXPECT_LE(nWorstColour, 0) << "levels beyond the tolerance";
            EXPECT_EQ(nWrongOpacity, 0) << "cells whose opacity differs";
        }
    }
}

// Our writer names an RGBA source's channels in the file, so that the drawing keeps the opacity.
TEST_F(JP2HostChannels, AnRGBAFileOurWriterWroteDrawsWithItsOpacity)
{
    const SWriteCase rgba = RgbaAllOpacityCase();
    const auto bands = MakePicture(rgba.nWidth, rgba.nHeight, 4, 8);
    const std::string path = m_Directory / "written.jp2";
    ASSERT_TRUE(WriteCase(path, rgba, ComponentSamples(bands, rgba.vDepths, true)));
    const std::vector<SPixel> drawn = DrawThroughHost(path);
    ASSERT_EQ(drawn.size(), size_t{rgba.nWidth} * rgba.nHeight) << "nothing was drawn";
    int nWrong = 0;
    for (size_t i = 0; i < drawn.size(); ++i) {
        const SPixel& pixel = drawn[i];
        nWrong += pixel.a != bands[3][i];
        if (bands[3][i] != 0)
            nWrong += pixel.r != bands[0][i] || pixel.g != bands[1][i] || pixel.b != bands[2][i];
    }
    EXPECT_EQ(nWrong, 0) << "cells drawn otherwise than written";
}

}  // namespace
}  // namespace QRX::test
