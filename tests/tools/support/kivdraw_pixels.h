#pragma once

// What kivdraw's canvases are compared with: decoded pixels, shown as the host shows samples, cut to
// the world window the canvas shows; and the JPEG 2000 fixtures the drawing tests make.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/test_data.h"
#include "tests/tools/png_picture.h"

namespace QRX::test {

using WorldRect = std::array<double, 4>;  // left X, bottom Y, right X, top Y

// An image as opj_decompress writes it: one (grey) or three (red, green, blue) samples a cell, of
// nDepth bits; signed samples are moved back from the tool's unsigned writing. Images of other
// components (two, or a fourth for opacity, of their own depths) are put together from its PGX files.
struct SPixels {
    uint32_t nWidth = 0;
    uint32_t nHeight = 0;
    uint32_t nChannels = 0;
    uint32_t nDepth = 8;
    bool bSigned = false;
    std::vector<int32_t> samples;
    std::vector<uint32_t> channelDepths;  // when the channels' depths differ; empty: nDepth for each

    uint32_t DepthOf(uint32_t nChannel) const
    {
        return nChannel < channelDepths.size() ? channelDepths[nChannel] : nDepth;
    }
};

// opj_compress of file `in` of the folder into file `out` there; true when it succeeded.
inline bool OpjCompress(const std::string& folder, const std::string& in, const std::string& out,
                        const std::string& options)
{
    return std::system(("opj_compress -i '" + folder + "/" + in + "' -o '" + folder + "/" + out + "' " + options +
                        " >/dev/null 2>&1")
                           .c_str()) == 0;
}

// The GDAL-written georeferencing fixtures (and their source gray.pgm, 64 x 48) made in the folder;
// false without gdal_translate and its JPEG 2000 driver.
inline bool MakeGdalFixtures(const std::string& folder)
{
    return std::system(
               ("sh '" + DataPath("jp2/make_gdal_fixtures.sh") + "' '" + folder + "' >/dev/null 2>&1").c_str()) == 0;
}

// The next header field, past white space and comment lines.
inline bool ReadPnmField(std::istream& file, std::string& field)
{
    while (file >> std::ws && file.peek() == '#') {
        std::string comment;
        std::getline(file, comment);
    }
    return bool(file >> field);
}

// A PGM or PPM as opj_decompress writes it; samples above 255 take two bytes, the high one first.
inline bool ReadPnm(const std::string& path, bool bSigned, SPixels& pixels)
{
    std::ifstream file(path, std::ios::binary);
    std::string magic, width, height, maximum;
    if (!ReadPnmField(file, magic) || !ReadPnmField(file, width) || !ReadPnmField(file, height) ||
        !ReadPnmField(file, maximum) || (magic != "P5" && magic != "P6"))
        return false;
    const uint32_t nMaximum = uint32_t(std::stoul(maximum));
    if (nMaximum == 0 || nMaximum > 65535)
        return false;
    pixels.nWidth = uint32_t(std::stoul(width));
    pixels.nHeight = uint32_t(std::stoul(height));
    pixels.nChannels = magic == "P5" ? 1 : 3;
    pixels.nDepth = uint32_t(std::bit_width(nMaximum));
    pixels.bSigned = bSigned;
    file.get();
    const size_t nBytes = nMaximum > 255 ? 2 : 1;
    std::vector<uint8_t> bytes(size_t(pixels.nWidth) * pixels.nHeight * pixels.nChannels * nBytes);
    if (!file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size())))
        return false;
    const int32_t nShift = bSigned ? int32_t(1) << (pixels.nDepth - 1) : 0;
    pixels.samples.resize(bytes.size() / nBytes);
    for (size_t i = 0; i < pixels.samples.size(); ++i)
        pixels.samples[i] = (nBytes == 2 ? bytes[2 * i] << 8 | bytes[2 * i + 1] : bytes[i]) - nShift;
    return true;
}

// A world window as kivdraw's --world takes it, every digit kept.
inline std::string WorldText(const WorldRect& world)
{
    char text[128];
    std::snprintf(text, sizeof(text), "%.17g,%.17g,%.17g,%.17g", world[0], world[1], world[2], world[3]);
    return text;
}

// The channel the host shows as red, green, blue (0 to 2) or opacity (3): one or two bands show the
// first as grey; three or more show the first three as colours and a fourth as opacity.
inline uint32_t ShownChannel(uint32_t nChannels, uint32_t nColour)
{
    return nChannels >= 3 ? nColour : 0;
}

// A sample as the host shows it: the range of its depth (from -2^(p-1) when signed) mapped linearly
// onto 0..255, in single precision, rounding half up.
inline uint8_t DisplayByte(int32_t nSample, uint32_t nDepth, bool bSigned)
{
    float fMin = 0, fMax = std::ldexp(1.0f, int(nDepth)) - 1;
    if (bSigned) {
        fMin = -std::ldexp(1.0f, int(nDepth) - 1);
        fMax = std::ldexp(1.0f, int(nDepth) - 1) - 1;
    }
    const float fScale = 255.0f / (fMax - fMin);
    const float v = (float(nSample) - fMin) * fScale + 0.5f;
    return uint8_t(std::clamp(v, 0.0f, 255.0f));
}

// Where the centre of canvas pixel nPixel of nPixels falls among the image's nCells cells, when the
// canvas shows world span [fWindowFrom, fWindowTo) and the image lies over [fImageFrom, fImageTo);
// either span may run backwards. -1 when no cell lies there.
inline int64_t CellUnderPixelCentre(int32_t nPixel, int32_t nPixels, double fWindowFrom, double fWindowTo,
                                    double fImageFrom, double fImageTo, uint32_t nCells)
{
    const double fWorld = fWindowFrom + (nPixel + 0.5) * (fWindowTo - fWindowFrom) / nPixels;
    const double fCell = std::floor((fWorld - fImageFrom) / (fImageTo - fImageFrom) * nCells);
    return fCell >= 0 && fCell < nCells ? int64_t(fCell) : -1;
}

// What a drawing must show, as RGBA, row by row: each canvas pixel shows the decoded cell under its
// centre as the host shows samples (straight alpha where a fourth band gives opacity), and stays
// transparent where the image does not lie. The pixels are the image decoded at a reduction of
// nReduce, so a cell of the full image is shown from the pixel that holds it. Meant for windows that
// show whole cells, where this is the decoded image cut to the window.
inline bool ExpectedCanvas(const SPixels& pixels, uint32_t nReduce, uint32_t nImageWidth, uint32_t nImageHeight,
                           const WorldRect& world, const WorldRect& extents, int32_t nCanvasWidth, int32_t nCanvasHeight,
                           std::vector<Rgba>& canvas, std::string& problem)
{
    canvas.assign(size_t(nCanvasWidth) * size_t(nCanvasHeight), Rgba{0, 0, 0, 0});
    for (int32_t y = 0; y < nCanvasHeight; ++y) {
        const int64_t nRow = CellUnderPixelCentre(y, nCanvasHeight, world[3], world[1], extents[3], extents[1], nImageHeight);
        for (int32_t x = 0; x < nCanvasWidth && nRow >= 0; ++x) {
            const int64_t nColumn =
                CellUnderPixelCentre(x, nCanvasWidth, world[0], world[2], extents[0], extents[2], nImageWidth);
            if (nColumn < 0)
                continue;
            const uint64_t i = uint64_t(nColumn) >> nReduce, j = uint64_t(nRow) >> nReduce;
            if (i >= pixels.nWidth || j >= pixels.nHeight) {
                problem = "the decoded pixels do not cover the image at reduction " + std::to_string(nReduce);
                return false;
            }
            const size_t nCell = size_t(j) * pixels.nWidth + size_t(i);
            const auto shown = [&](uint32_t nColour) {
                const uint32_t k = ShownChannel(pixels.nChannels, nColour);
                return DisplayByte(pixels.samples[nCell * pixels.nChannels + k], pixels.DepthOf(k), pixels.bSigned);
            };
            const uint8_t nAlpha = pixels.nChannels >= 4 ? shown(3) : 255;
            if (nAlpha != 0)
                canvas[size_t(y) * size_t(nCanvasWidth) + size_t(x)] = {shown(0), shown(1), shown(2), nAlpha};
        }
    }
    return true;
}

inline std::string Describe(const Rgba& pixel)
{
    return std::to_string(pixel[0]) + "," + std::to_string(pixel[1]) + "," + std::to_string(pixel[2]) + "," +
           std::to_string(pixel[3]);
}

// Where the picture differs from the expected canvas (of the picture's size): the count, and the first
// difference described.
inline size_t CountDifferences(const PngPicture& picture, const std::vector<Rgba>& expected, std::string& first)
{
    size_t nDifferent = 0;
    for (uint32_t y = 0; y < picture.nHeight; ++y)
        for (uint32_t x = 0; x < picture.nWidth; ++x) {
            const Rgba want = expected[size_t(y) * picture.nWidth + x];
            const Rgba got = picture.At(x, y);
            if (got != want && nDifferent++ == 0)
                first = "(" + std::to_string(x) + "," + std::to_string(y) + ") is " + Describe(got) + ", expected " +
                        Describe(want);
        }
    return nDifferent;
}

}  // namespace QRX::test
