// Colour images with an ICC profile or in sYCC, with and without an opacity channel, drawn through a
// view at their own size. The code streams are lossless, so every draw is held against the picture
// compressed: channels that pass through as stored and the opacity exactly, an sRGB or sRGB-like grey
// profile within 2 levels, sYCC against the conversion's formula. Damaged profiles and a channel
// definition naming a missing channel draw without a crash; a profile without a transform, or one
// that would map every colour to one, is reported once per file and draws as stored. A colour box of
// a vendor's method, and bytes too few for a box behind the last one, are passed over. The code streams are made with opj_compress; skipped without it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/buffers/fake_nodes.h"
#include "tests/jp2/colour_jp2_files.h"
#include "tests/jp2/jp2_toolkit.h"
#include "tests/support/command_output.h"
#include "tests/support/scratch_directory.h"

namespace QRX::test {
namespace {

constexpr uint32_t kWidth = 160, kHeight = 96;  // 3 x 2 tiles of 64

// The scene's colours, or its luma, with a graded opacity channel when asked.
Picture MakeFixture(uint16_t nColourChannels, bool bOpacity)
{
    const Picture colour = nColourChannels == 3 ? MakeTerrainPicture(kWidth, kHeight) : MakeGreyPicture(kWidth, kHeight);
    Picture picture(kWidth, kHeight, static_cast<uint16_t>(nColourChannels + (bOpacity ? 1 : 0)));
    std::copy(colour.samples.begin(), colour.samples.end(), picture.samples.begin());
    if (bOpacity) {
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x)
                picture.At(nColourChannels, x, y) = static_cast<uint8_t>((x * 3 + y * 5) & 0xFF);
    }
    return picture;
}

uint8_t ClampToByte(double value)
{
    return static_cast<uint8_t>(std::clamp(std::nearbyint(value), 0.0, 255.0));
}

// What an sYCC draw shows of the picture's channels taken as Y, Cb, Cr.
Picture YCbCrToRGB(const Picture& picture)
{
    Picture rgb = picture;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            const double luma = picture.At(0, x, y), cb = picture.At(1, x, y) - 128.0, cr = picture.At(2, x, y) - 128.0;
            rgb.At(0, x, y) = ClampToByte(luma + 1.402 * cr);
            rgb.At(1, x, y) = ClampToByte(luma - 0.3441362 * cb - 0.7141363 * cr);
            rgb.At(2, x, y) = ClampToByte(luma + 1.772 * cb);
        }
    }
    return rgb;
}

// What the colour channels draw as: the picture as stored, exactly; the picture within 2 levels, or
// with its first two channels exchanged (a profile whose red and green primaries are exchanged); the
// sYCC conversion's formula within 1.
enum class Expect { kAsStored, kNearSRGB, kRedGreenExchanged, kYCbCr };

struct SCase {
    const char* pszName;
    uint16_t nColourChannels;  // 3 or 1 (grey)
    bool bOpacity;
    bool bOneTile;
    Bytes colour;    // the colour specification box
    Bytes channels;  // the channel definition box, or none
    Expect eExpect;
    size_t nWarnings = 0;  // that the profile gives no transform: once per file, however many tiles
    Bytes tail = {};       // bytes behind the code-stream box, too few for a box
};

Bytes Truncated(Bytes bytes)
{
    bytes.resize(bytes.size() / 2);
    return bytes;
}

// The first two channels of the picture exchanged.
Picture RedGreenExchanged(const Picture& picture)
{
    Picture exchanged = picture;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x)
            std::swap(exchanged.At(0, x, y), exchanged.At(1, x, y));
    }
    return exchanged;
}

Bytes Garbage()
{
    Bytes bytes(300);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    return bytes;
}

std::vector<SCase> Cases()
{
    const Bytes srgb = ICCColourBox(SRGBProfile()), rgba = OpacityChannelBox(3), greyAlpha = OpacityChannelBox(1);
    return {
        {"RGB, sRGB profile", 3, false, false, srgb, {}, Expect::kNearSRGB},
        {"RGBA, sRGB profile", 3, true, false, srgb, rgba, Expect::kNearSRGB},
        {"RGBA, sRGB profile, one tile", 3, true, true, srgb, rgba, Expect::kNearSRGB},
        {"RGBA without channel definitions, sRGB profile", 3, true, false, srgb, {}, Expect::kNearSRGB},
        {"grey and opacity, grey profile", 1, true, false, ICCColourBox(GreyProfile()), greyAlpha, Expect::kNearSRGB},
        {"RGB, sYCC", 3, false, false, ColourBox(18), {}, Expect::kYCbCr},
        {"RGBA, sYCC", 3, true, false, ColourBox(18), rgba, Expect::kYCbCr},
        {"RGBA, sYCC, one tile", 3, true, true, ColourBox(18), rgba, Expect::kYCbCr},
        {"RGB, enumerated sRGB", 3, false, false, ColourBox(16), {}, Expect::kAsStored},
        {"RGBA, Lab profile", 3, true, false, ICCColourBox(LabProfile()), rgba, Expect::kAsStored, 1},
        {"RGBA, CMYK profile", 3, true, true, ICCColourBox(CMYKProfile()), rgba, Expect::kAsStored, 1},
        {"RGB, grey profile", 3, false, false, ICCColourBox(GreyProfile()), {}, Expect::kAsStored, 1},
        {"grey and opacity, sRGB profile", 1, true, false, srgb, greyAlpha, Expect::kAsStored, 1},
        {"RGBA, truncated profile", 3, true, false, ICCColourBox(Truncated(SRGBProfile())), rgba, Expect::kAsStored,
         1},
        {"RGBA, garbage profile", 3, true, true, ICCColourBox(Garbage()), rgba, Expect::kAsStored, 1},
        {"RGBA, channel definition of a missing channel", 3, true, false, srgb,
         ChannelBox({{0, 0, 1}, {1, 0, 2}, {9, 0, 3}, {3, 1, 0}}), Expect::kAsStored},
        // A profile whose colorant matrix is singular would paint every pixel one colour: passed over.
        {"RGBA, profile with all colorants zero", 3, true, false,
         ICCColourBox(SRGBProfileWithColorants({0, 0, 0}, {0, 0, 0}, {0, 0, 0})), rgba, Expect::kAsStored, 1},
        {"RGB, profile with one colorant, -32768 0 0", 3, false, true,
         ICCColourBox(SRGBProfileWithColorants({0, 0, 0}, {-32768, 0, 0}, {0, 0, 0})), {}, Expect::kAsStored, 1},
        {"RGB, profile with red and green alike", 3, false, false,
         ICCColourBox(SRGBProfileWithColorants({0.4361, 0.2225, 0.0139}, {0.4361, 0.2225, 0.0139},
                                               {0.1431, 0.0606, 0.7141})),
         {}, Expect::kAsStored, 1},
        {"RGB, profile with red and green exchanged", 3, false, false, ICCColourBox(SRGBProfileRedGreenExchanged()),
         {}, Expect::kRedGreenExchanged},
        // A colour box of a vendor's method is passed over: the next colour box rules, or none.
        {"RGB, vendor colour method, then sYCC", 3, false, false,
         CBytes().Append(OtherMethodColourBox()).Append(ColourBox(18)).Data(), {}, Expect::kYCbCr},
        {"RGBA, vendor colour method alone", 3, true, false, OtherMethodColourBox(), rgba, Expect::kAsStored},
        // Bytes too few for a box behind the last one are passed over.
        {"RGB, enumerated sRGB, CR LF behind", 3, false, false, ColourBox(16), {}, Expect::kAsStored, 0, {0x0D, 0x0A}},
        {"RGB, sRGB profile, 4 zero bytes behind", 3, false, false, srgb, {}, Expect::kNearSRGB, 0, Bytes(4, 0)},
        {"RGBA, sYCC, 7 bytes behind", 3, true, false, ColourBox(18), rgba, Expect::kYCbCr, 0, Bytes(7, 0x5A)},
    };
}

class JP2ColourDraw : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ToolAvailable("opj_compress"))
            GTEST_SKIP() << "opj_compress is not available";
    }

    CJP2Toolkit m_Toolkit;
    CScratchDirectory m_Directory;
};

TEST_F(JP2ColourDraw, ColourChannelsConvertAndOpacityPassesAsStored)
{
    for (const SCase& c : Cases()) {
        SCOPED_TRACE(c.pszName);
        const Picture picture = MakeFixture(c.nColourChannels, c.bOpacity);
        const Bytes codeStream = CompressPicture(picture, m_Directory.Path(), c.bOneTile ? "" : "-t 64,64");
        ASSERT_FALSE(codeStream.empty());
        const Bytes file = CBytes()
                               .Append(ColourJP2(codeStream, picture, CBytes().Append(c.colour).Append(c.channels).Data()))
                               .Append(c.tail)
                               .Data();
        m_Directory.Write("case.jp2", std::string(file.begin(), file.end()));
        CLogCapture log;
        const std::vector<uint8_t> drawn = DrawAllBands(m_Directory / "case.jp2", picture);
        ASSERT_EQ(drawn.size(), picture.samples.size());

        const Picture expected = c.eExpect == Expect::kYCbCr              ? YCbCrToRGB(picture)
                                 : c.eExpect == Expect::kRedGreenExchanged ? RedGreenExchanged(picture)
                                                                           : picture;
        const int tolerance = c.eExpect == Expect::kAsStored ? 0 : c.eExpect == Expect::kYCbCr ? 1 : 2;
        const size_t colourCells = size_t{kWidth} * kHeight * c.nColourChannels;
        int worstColour = 0;
        for (size_t i = 0; i < colourCells; ++i)
            worstColour = std::max(worstColour, std::abs(int{drawn[i]} - int{expected.samples[i]}));
        EXPECT_LE(worstColour, tolerance);
        EXPECT_TRUE(std::equal(drawn.begin() + static_cast<std::ptrdiff_t>(colourCells), drawn.end(),
                               picture.samples.begin() + static_cast<std::ptrdiff_t>(colourCells)))
            << "the opacity differs";
        const std::vector<std::string> lines = log.Take();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.rfind("30000 The embedded ICC profile", 0) == 0;
                                }),
                  c.nWarnings);
    }
}

}  // namespace
}  // namespace QRX::test
