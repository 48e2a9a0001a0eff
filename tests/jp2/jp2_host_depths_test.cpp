// JPEG 2000 files drawn 1:1 through the host's drawing entry, checked exactly against the samples
// they store. A band of p bits must show its full range, v x 255 / (2^p - 1) rounded: grey, colour
// and opacity bands alike, palette entries at the depth the palette gives them, and signed bands
// from -2^(p-1) up. What the header boxes say must reach the canvas: a grey band with the opacity
// of the whole image, premultiplied or not, be it named "Grayscale" or, as the colour channel of the
// whole image, "All"; a colour profile that cannot map colours counts as none; a colour
// specification of an unknown method, and a few bytes after the last box, are passed over. The code
// streams are lossless: files of one depth are made by opj_compress with boxes built here, 8-bit
// colours with a 1-bit opacity by gdal_translate, as such files come about. Skipped without the tool
// a case needs.

#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tests/jp2/colour_jp2_files.h"
#include "tests/jp2/host_canvas.h"
#include "tests/jp2/jp2_toolkit.h"
#include "tests/support/command_output.h"
#include "tests/support/scratch_directory.h"

namespace QRX::test {
namespace {

constexpr uint32_t kWidth = 48, kHeight = 32;

struct SDrawCase {
    const char* pszName;
    uint32_t nColours;       // 1 grey, 3 red, green, blue
    uint32_t nColourDepth;   // of the colour channels, or of a palette's index
    uint32_t nOpacityDepth;  // 0: no opacity channel
    uint32_t nPaletteDepth;  // 0: no palette; else a grey index drawn through three columns this deep
    bool bSigned = false;         // the colour channels are signed
    bool bPremultiplied = false;  // the colours are stored multiplied by an 8-bit opacity
    Bytes headerBoxes = {};       // the colour and channel boxes; empty: those the channels call for
    Bytes tail = {};              // bytes after the last box
    Bytes shownThrough = {};      // the ICC profile the colours show through, or none
};

uint32_t Top(uint32_t nDepth)
{
    return (uint32_t{1} << nDepth) - 1;
}

// The lowest value of a signed band of the depth is -Half.
int32_t Half(uint32_t nDepth)
{
    return int32_t{1} << (nDepth - 1);
}

// Stored sample of channel c: spread over the whole range, with 0 and the top in every channel.
uint32_t Sample(uint32_t c, uint32_t x, uint32_t y, uint32_t nDepth)
{
    const uint32_t i = y * kWidth + x;
    if (i < 2)
        return i == 0 ? 0 : Top(nDepth);
    return (i * 40503u + c * 1009u) & Top(nDepth);
}

// A 1-bit opacity is a pattern of holes; a deeper one runs over its range like the colours.
uint32_t Opacity(uint32_t x, uint32_t y, uint32_t nDepth)
{
    return nDepth == 1 ? uint32_t((x + 2 * y) % 3 != 0) : Sample(3, x, y, nDepth);
}

// Entry e of palette column `column`, over the whole range of the depth.
uint32_t PaletteEntry(uint32_t e, uint32_t column, uint32_t nDepth)
{
    if (e < 2)
        return e == 0 ? 0 : Top(nDepth);
    return (e * 40503u + column * 7919u) & Top(nDepth);
}

// What the file stores in a channel (the opacity after the colours): a signed band holds the sample
// less half its range, a premultiplied colour the sample times the opacity, rounded.
int32_t Stored(const SDrawCase& c, uint32_t channel, uint32_t x, uint32_t y)
{
    if (channel == c.nColours)
        return int32_t(Opacity(x, y, c.nOpacityDepth));
    const uint32_t v = Sample(channel, x, y, c.nColourDepth);
    if (c.bPremultiplied)
        return int32_t((v * Opacity(x, y, 8) + 127) / 255);
    return c.bSigned ? int32_t(v) - Half(c.nColourDepth) : int32_t(v);
}

struct SExpected {
    uint8_t r, g, b, a;
};

SExpected ExpectedPixel(const SDrawCase& c, uint32_t x, uint32_t y)
{
    const uint8_t a = c.nOpacityDepth ? ShownSample(Opacity(x, y, c.nOpacityDepth), c.nOpacityDepth) : 255;
    if (c.nPaletteDepth) {
        const uint32_t e = Sample(0, x, y, c.nColourDepth);
        return {ShownSample(PaletteEntry(e, 0, c.nPaletteDepth), c.nPaletteDepth),
                ShownSample(PaletteEntry(e, 1, c.nPaletteDepth), c.nPaletteDepth),
                ShownSample(PaletteEntry(e, 2, c.nPaletteDepth), c.nPaletteDepth), a};
    }
    // Premultiplied colours show divided back by their opacity, rounded (a transparent cell shows none).
    const auto colour = [&](uint32_t channel) {
        const int32_t v = Stored(c, channel, x, y);
        if (c.bPremultiplied)
            return a == 0 ? uint8_t{0} : uint8_t(std::min<int32_t>(255, (v * 255 + a / 2) / a));
        return ShownSample(int64_t(v + (c.bSigned ? Half(c.nColourDepth) : 0)), c.nColourDepth);
    };
    const uint8_t r = colour(0);
    if (c.nColours == 1)
        return {r, r, r, a};
    return {r, colour(1), colour(2), a};
}

// The colours of 8-bit RGB pixels through the profile into sRGB, as the decoder converts them: Little
// CMS in 16 bits, perceptual, each sample as the high byte of a 16-bit one and the result's high byte
// kept. False when the profile gives no transform.
bool ShowThroughProfile(const Bytes& profile, std::vector<SExpected>& pixels)
{
    cmsHPROFILE input = cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size()));
    cmsHPROFILE output = cmsCreate_sRGBProfile();
    cmsHTRANSFORM transform =
        input && output ? cmsCreateTransform(input, TYPE_RGB_16, output, TYPE_RGB_16, INTENT_PERCEPTUAL, 0) : nullptr;
    for (SExpected& pixel : pixels) {
        if (transform == nullptr)
            break;
        const uint16_t in[3] = {uint16_t(pixel.r << 8), uint16_t(pixel.g << 8), uint16_t(pixel.b << 8)};
        uint16_t out[3] = {};
        cmsDoTransform(transform, in, out, 1);
        pixel = {uint8_t(out[0] >> 8), uint8_t(out[1] >> 8), uint8_t(out[2] >> 8), pixel.a};
    }
    if (transform)
        cmsDeleteTransform(transform);
    for (cmsHPROFILE handle : {input, output})
        if (handle)
            cmsCloseProfile(handle);
    return transform != nullptr;
}

// A drawn or expected pixel for a failure message.
template <class TPixel>
std::string Rgba(const TPixel& pixel)
{
    return std::to_string(pixel.r) + "," + std::to_string(pixel.g) + "," + std::to_string(pixel.b) + "," +
           std::to_string(pixel.a);
}

// The stored channels band after band: one byte a sample up to 8 bits, two bytes (most significant
// first) above, signed ones in two's complement.
Bytes RawChannels(const SDrawCase& c)
{
    const uint32_t nDepth = c.nColourDepth;
    CBytes raw;
    for (uint32_t channel = 0; channel < c.nColours + (c.nOpacityDepth ? 1 : 0); ++channel) {
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) {
                const int32_t v = Stored(c, channel, x, y);
                if (nDepth > 8)
                    raw.U16(static_cast<uint16_t>(v));
                else
                    raw.U8(static_cast<uint8_t>(v));
            }
        }
    }
    return raw.Data();
}

Bytes PaletteBoxes(uint32_t nIndexDepth, uint32_t nDepth)
{
    CBytes palette;
    const uint32_t nEntries = uint32_t{1} << nIndexDepth;
    palette.U16(static_cast<uint16_t>(nEntries)).U8(3);
    for (int column = 0; column < 3; ++column)
        palette.U8(static_cast<uint8_t>(nDepth - 1));
    for (uint32_t e = 0; e < nEntries; ++e) {
        for (uint32_t column = 0; column < 3; ++column) {
            const uint32_t v = PaletteEntry(e, column, nDepth);
            if (nDepth > 8)
                palette.U16(static_cast<uint16_t>(v));
            else
                palette.U8(static_cast<uint8_t>(v));
        }
    }
    CBytes mapping;
    for (uint8_t column = 0; column < 3; ++column)
        mapping.U16(0).U8(1).U8(column);
    return CBytes().Box("pclr", palette.Data()).Box("cmap", mapping.Data()).Data();
}

class JP2HostDepths : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* pszTool : {"opj_compress", "gdal_translate"})
            if (!ToolAvailable(pszTool))
                GTEST_SKIP() << pszTool << " is not available";
    }

    // A file of one depth: opj_compress, with the colour, channel and palette boxes built here, and
    // the case's tail after them.
    Bytes OneDepthFile(const SDrawCase& c)
    {
        const uint32_t nChannels = c.nColours + (c.nOpacityDepth ? 1 : 0);
        const Bytes codeStream = CompressRaw(RawChannels(c), kWidth, kHeight, nChannels, c.nColourDepth,
                                             m_Directory.Path(), "", c.bSigned);
        if (codeStream.empty())
            return {};
        CBytes boxes;
        if (!c.headerBoxes.empty())
            boxes.Append(c.headerBoxes);
        else
            boxes.Append(ColourBox(c.nColours == 1 && !c.nPaletteDepth ? 17 : 16));
        if (c.nOpacityDepth && c.headerBoxes.empty())
            boxes.Append(OpacityChannelBox(static_cast<uint16_t>(c.nColours)));
        if (c.nPaletteDepth)
            boxes.Append(PaletteBoxes(c.nColourDepth, c.nPaletteDepth));
        return CBytes()
            .Append(WrapInJP2(codeStream, boxes.Data(), static_cast<uint16_t>(nChannels), kWidth, kHeight,
                              static_cast<uint8_t>(c.nColourDepth), c.bSigned))
            .Append(c.tail)
            .Data();
    }

    // 8-bit colours with a 1-bit opacity, as gdal_translate writes them from an 8-bit source whose
    // opacity is 0 or 255: RGB with 1BIT_ALPHA, grey with INSPIRE_TG (which makes the alpha 1-bit).
    Bytes OneBitOpacityFile(const SDrawCase& c)
    {
        CBytes raw;
        for (uint32_t channel = 0; channel <= c.nColours; ++channel)
            for (uint32_t y = 0; y < kHeight; ++y)
                for (uint32_t x = 0; x < kWidth; ++x)
                    raw.U8(static_cast<uint8_t>(channel == c.nColours ? Opacity(x, y, 1) * 255 : Sample(channel, x, y, 8)));
        const Bytes bytes = raw.Data();
        m_Directory.Write("source.raw", std::string(bytes.begin(), bytes.end()));
        std::ostringstream header;
        header << "ENVI\nsamples = " << kWidth << "\nlines = " << kHeight << "\nbands = " << c.nColours + 1
               << "\nheader offset = 0\nfile type = ENVI Standard\ndata type = 1\ninterleave = bsq\nbyte order = 0\n";
        m_Directory.Write("source.hdr", header.str());
        const std::string options = c.nColours == 1 ? "-co INSPIRE_TG=YES -colorinterp gray,alpha"
                                                    : "-co 1BIT_ALPHA=YES -colorinterp red,green,blue,alpha";
        const std::string command = "gdal_translate -q -of JP2OpenJPEG -co REVERSIBLE=YES -co QUALITY=100 " +
                                    options + " '" + (m_Directory / "source.raw") + "' '" +
                                    (m_Directory / "gdal.jp2") + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            return {};
        const std::string file = ReadWholeFile(m_Directory / "gdal.jp2");
        return Bytes(file.begin(), file.end());
    }

    // Draws the file of the case through the host and holds every pixel against the stored samples.
    void ExpectDrawnAsStored(const SDrawCase& c, const Bytes& file)
    {
        ASSERT_FALSE(file.empty()) << "the fixture could not be made";
        // The host leaves each file open for the next draw: every case has a name of its own.
        const std::string name = "case" + std::to_string(++m_nFiles) + ".jp2";
        m_Directory.Write(name, std::string(file.begin(), file.end()));
        const std::vector<SPixel> drawn = DrawThroughHost(m_Directory / name);
        ASSERT_EQ(drawn.size(), size_t{kWidth} * kHeight) << "nothing was drawn";

        std::vector<SExpected> picture;
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x)
                picture.push_back(ExpectedPixel(c, x, y));
        if (!c.shownThrough.empty()) {
            ASSERT_TRUE(ShowThroughProfile(c.shownThrough, picture)) << "the profile gives no transform";
        }
        int nWrong = 0;
        std::string first;
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) {
                const SPixel& pixel = drawn[size_t{y} * kWidth + x];
                const SExpected& expected = picture[size_t{y} * kWidth + x];
                // A transparent cell leaves the canvas as it was.
                const bool bColoursShown = expected.a != 0;
                const bool bRight = pixel.a == expected.a && (!bColoursShown || (pixel.r == expected.r &&
                                                                                  pixel.g == expected.g &&
                                                                                  pixel.b == expected.b));
                if (!bRight && nWrong++ == 0)
                    first = "(" + std::to_string(x) + "," + std::to_string(y) + ") drawn " + Rgba(pixel) +
                            ", expected " + Rgba(expected);
            }
        }
        EXPECT_EQ(nWrong, 0) << "first at " << first;
    }

    CJP2Toolkit m_Toolkit;
    CScratchDirectory m_Directory;
    int m_nFiles = 0;
};

TEST_F(JP2HostDepths, EveryBandShowsItsFullRange)
{
    const SDrawCase cases[] = {
        {"grey, 1 bit", 1, 1, 0, 0},
        {"grey, 2 bits", 1, 2, 0, 0},
        {"grey, 4 bits", 1, 4, 0, 0},
        {"grey, 6 bits", 1, 6, 0, 0},
        {"signed grey, 2 bits", 1, 2, 0, 0, true},
        {"signed grey, 4 bits", 1, 4, 0, 0, true},
        {"signed grey, 6 bits", 1, 6, 0, 0, true},
        {"RGB, 4 bits", 3, 4, 0, 0},
        {"RGB at 8 bits, opacity at 1 bit", 3, 8, 1, 0},
        {"grey at 8 bits, opacity at 1 bit", 1, 8, 1, 0},
        {"RGBA, 12 bits", 3, 12, 12, 0},
        {"4-bit index, palette of 4-bit entries", 1, 4, 0, 4},
        {"4-bit index, palette of 16-bit entries", 1, 4, 0, 16},
        // Guards: 8 bits and the 12- and 16-bit colours drew so before (a 16-bit opacity only where
        // it was 0 or the top: its low byte was drawn), and so did signed grey of 8 and 12 bits.
        {"RGBA, 8 bits", 3, 8, 8, 0},
        {"RGB, 12 bits", 3, 12, 0, 0},
        {"RGBA, 16 bits", 3, 16, 16, 0},
        {"signed grey, 8 bits", 1, 8, 0, 0, true},
        {"signed grey, 12 bits", 1, 12, 0, 0, true},
    };
    for (const SDrawCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        const bool bMixed = c.nOpacityDepth != 0 && c.nOpacityDepth != c.nColourDepth;
        ExpectDrawnAsStored(c, bMixed ? OneBitOpacityFile(c) : OneDepthFile(c));
    }
}

TEST_F(JP2HostDepths, WhatTheHeaderBoxesSayReachesTheCanvas)
{
    const Bytes grey = ColourBox(17), rgb = ColourBox(16);
    const auto boxes = [](const Bytes& colour, const Bytes& channels) {
        return CBytes().Append(colour).Append(channels).Data();
    };
    const SDrawCase cases[] = {
        // A grey file's channel definitions name its grey channel (type 0, association 0) "All".
        {"grey named All, opacity", 1, 8, 8, 0, false, false, boxes(grey, ChannelBox({{0, 0, 0}, {1, 1, 0}}))},
        {"grey named All, premultiplied opacity", 1, 8, 8, 0, false, true,
         boxes(grey, ChannelBox({{0, 0, 0}, {1, 2, 0}}))},
        // A singular colorant matrix maps every colour to one: the samples draw as sRGB.
        {"RGB, profile without colorants", 3, 8, 0, 0, false, false, ICCColourBox(SRGBProfileWithColorants({0, 0, 0}, {0, 0, 0}, {0, 0, 0}))},
        {"RGB, vendor colour method before an enumerated one", 3, 8, 0, 0, false, false,
         boxes(OtherMethodColourBox(), rgb)},
        {"RGB, CR LF after the last box", 3, 8, 0, 0, false, false, {}, {0x0D, 0x0A}},
        {"RGB, 4 bytes after the last box", 3, 8, 0, 0, false, false, {}, Bytes(4, 0)},
        {"RGB, 7 bytes after the last box", 3, 8, 0, 0, false, false, {}, Bytes(7, 0)},
        // Guards: the grey band named "Grayscale" with the opacity, and an sRGB profile.
        {"grey named Grayscale, opacity", 1, 8, 8, 0, false, false, boxes(grey, ChannelBox({{0, 0, 1}, {1, 1, 0}}))},
        {"RGB, sRGB profile", 3, 8, 0, 0, false, false, ICCColourBox(SRGBProfile()), {}, SRGBProfile()},
        // An RGB image's red channel for the whole image ("All") leaves no band named "Red": the
        // first three bands draw as red, green and blue.
        {"RGB, red named All", 3, 8, 0, 0, false, false, boxes(rgb, ChannelBox({{0, 0, 0}, {1, 0, 2}, {2, 0, 3}}))},
    };
    for (const SDrawCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        ExpectDrawnAsStored(c, OneDepthFile(c));
    }
}

}  // namespace
}  // namespace QRX::test
