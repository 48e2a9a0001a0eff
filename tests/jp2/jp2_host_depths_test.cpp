// JPEG 2000 files whose bands are stored at depths other than 8 bits, drawn 1:1 through the host's
// drawing entry. A band of p bits must show its full range, v x 255 / (2^p - 1) rounded: grey,
// colour and opacity bands alike, and palette entries at the depth the palette gives them. The code
// streams are lossless: files of one depth are made by opj_compress with boxes built here, 8-bit
// colours with a 1-bit opacity by gdal_translate, as such files come about. Skipped without the tool
// a case needs.

#include <gtest/gtest.h>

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

struct SDepthCase {
    const char* pszName;
    uint32_t nColours;       // 1 grey, 3 red, green, blue
    uint32_t nColourDepth;   // of the colour channels, or of a palette's index
    uint32_t nOpacityDepth;  // 0: no opacity channel
    uint32_t nPaletteDepth;  // 0: no palette; else a grey index drawn through three columns this deep
};

// The rule every band is drawn by.
uint8_t Shown(uint64_t nValue, uint32_t nDepth)
{
    const uint64_t nTop = (uint64_t{1} << nDepth) - 1;
    return static_cast<uint8_t>((2 * nValue * 255 + nTop) / (2 * nTop));
}

uint32_t Top(uint32_t nDepth)
{
    return (uint32_t{1} << nDepth) - 1;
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

struct SExpected {
    uint8_t r, g, b, a;
};

SExpected ExpectedPixel(const SDepthCase& c, uint32_t x, uint32_t y)
{
    const uint8_t a = c.nOpacityDepth ? Shown(Opacity(x, y, c.nOpacityDepth), c.nOpacityDepth) : 255;
    if (c.nPaletteDepth) {
        const uint32_t e = Sample(0, x, y, c.nColourDepth);
        return {Shown(PaletteEntry(e, 0, c.nPaletteDepth), c.nPaletteDepth),
                Shown(PaletteEntry(e, 1, c.nPaletteDepth), c.nPaletteDepth),
                Shown(PaletteEntry(e, 2, c.nPaletteDepth), c.nPaletteDepth), a};
    }
    const uint8_t r = Shown(Sample(0, x, y, c.nColourDepth), c.nColourDepth);
    if (c.nColours == 1)
        return {r, r, r, a};
    return {r, Shown(Sample(1, x, y, c.nColourDepth), c.nColourDepth),
            Shown(Sample(2, x, y, c.nColourDepth), c.nColourDepth), a};
}

// A drawn or expected pixel for a failure message.
template <class TPixel>
std::string Rgba(const TPixel& pixel)
{
    return std::to_string(pixel.r) + "," + std::to_string(pixel.g) + "," + std::to_string(pixel.b) + "," +
           std::to_string(pixel.a);
}

// The stored channels band after band: one byte a sample up to 8 bits, two bytes (most significant
// first) above.
Bytes RawChannels(const SDepthCase& c)
{
    const uint32_t nDepth = c.nColourDepth;
    CBytes raw;
    for (uint32_t channel = 0; channel < c.nColours + (c.nOpacityDepth ? 1 : 0); ++channel) {
        const bool bOpacity = channel == c.nColours;
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) {
                const uint32_t v = bOpacity ? Opacity(x, y, c.nOpacityDepth) : Sample(channel, x, y, nDepth);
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

    // A file of one depth: opj_compress, with the colour, channel and palette boxes built here.
    Bytes OneDepthFile(const SDepthCase& c)
    {
        const uint32_t nChannels = c.nColours + (c.nOpacityDepth ? 1 : 0);
        const Bytes codeStream = CompressRaw(RawChannels(c), kWidth, kHeight, nChannels, c.nColourDepth,
                                             m_Directory.Path(), "");
        if (codeStream.empty())
            return {};
        CBytes boxes;
        boxes.Append(ColourBox(c.nColours == 1 && !c.nPaletteDepth ? 17 : 16));
        if (c.nOpacityDepth)
            boxes.Append(OpacityChannelBox(static_cast<uint16_t>(c.nColours)));
        if (c.nPaletteDepth)
            boxes.Append(PaletteBoxes(c.nColourDepth, c.nPaletteDepth));
        return WrapInJP2(codeStream, boxes.Data(), static_cast<uint16_t>(nChannels), kWidth, kHeight,
                         static_cast<uint8_t>(c.nColourDepth));
    }

    // 8-bit colours with a 1-bit opacity, as gdal_translate writes them from an 8-bit source whose
    // opacity is 0 or 255: RGB with 1BIT_ALPHA, grey with INSPIRE_TG (which makes the alpha 1-bit).
    Bytes OneBitOpacityFile(const SDepthCase& c)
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

    CJP2Toolkit m_Toolkit;
    CScratchDirectory m_Directory;
};

TEST_F(JP2HostDepths, EveryBandShowsItsFullRange)
{
    const SDepthCase cases[] = {
        {"grey, 1 bit", 1, 1, 0, 0},
        {"grey, 2 bits", 1, 2, 0, 0},
        {"grey, 4 bits", 1, 4, 0, 0},
        {"grey, 6 bits", 1, 6, 0, 0},
        {"RGB, 4 bits", 3, 4, 0, 0},
        {"RGB at 8 bits, opacity at 1 bit", 3, 8, 1, 0},
        {"grey at 8 bits, opacity at 1 bit", 1, 8, 1, 0},
        {"RGBA, 12 bits", 3, 12, 12, 0},
        {"4-bit index, palette of 4-bit entries", 1, 4, 0, 4},
        {"4-bit index, palette of 16-bit entries", 1, 4, 0, 16},
        // Guards: 8 bits and the 12- and 16-bit colours drew so before (a 16-bit opacity only where
        // it was 0 or the top: its low byte was drawn).
        {"RGBA, 8 bits", 3, 8, 8, 0},
        {"RGB, 12 bits", 3, 12, 0, 0},
        {"RGBA, 16 bits", 3, 16, 16, 0},
    };
    int nFiles = 0;
    for (const SDepthCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        const bool bMixed = c.nOpacityDepth != 0 && c.nOpacityDepth != c.nColourDepth;
        const Bytes file = bMixed ? OneBitOpacityFile(c) : OneDepthFile(c);
        ASSERT_FALSE(file.empty()) << "the fixture could not be made";
        // The host leaves each file open for the next draw: every case has a name of its own.
        const std::string name = "depth" + std::to_string(++nFiles) + ".jp2";
        m_Directory.Write(name, std::string(file.begin(), file.end()));
        const std::vector<SPixel> drawn = DrawThroughHost(m_Directory / name);
        ASSERT_EQ(drawn.size(), size_t{kWidth} * kHeight) << "nothing was drawn";

        int nWrong = 0;
        std::string first;
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) {
                const SPixel& pixel = drawn[size_t{y} * kWidth + x];
                const SExpected expected = ExpectedPixel(c, x, y);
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
}

}  // namespace
}  // namespace QRX::test
