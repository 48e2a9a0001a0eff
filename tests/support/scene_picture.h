#pragma once

// One deterministic scene for the tests, the benchmarks and the sample maker: the shaded relief of a
// procedural terrain with a colour ramp, a one-kilometre grid, a road, a ring and a walled field.
// Drawn with integer arithmetic only, so every build makes the same bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QRX::test {

// A picture of 8-bit cells (Picture) or of 12-bit values in 16-bit cells (Picture16), band after
// band, each band row by row. Bands 0, 1, 2 of a colour picture are red, green and blue.
template <typename Cell>
struct BasicPicture {
    uint32_t nWidth = 0;
    uint32_t nHeight = 0;
    uint16_t nBands = 0;
    std::vector<Cell> samples;

    BasicPicture() = default;
    BasicPicture(uint32_t nWidthIn, uint32_t nHeightIn, uint16_t nBandsIn)
        : nWidth(nWidthIn), nHeight(nHeightIn), nBands(nBandsIn), samples(size_t{nWidthIn} * nHeightIn * nBandsIn)
    {
    }
    Cell& At(uint16_t nBand, uint32_t x, uint32_t y) { return samples[Index(nBand, x, y)]; }
    Cell At(uint16_t nBand, uint32_t x, uint32_t y) const { return samples[Index(nBand, x, y)]; }
    // The first cell of a band's row.
    const Cell* Row(uint16_t nBand, uint32_t y) const { return &samples[Index(nBand, 0, y)]; }

private:
    size_t Index(uint16_t nBand, uint32_t x, uint32_t y) const
    {
        return (size_t{nBand} * nHeight + y) * nWidth + x;
    }
};

using Picture = BasicPicture<uint8_t>;
using Picture16 = BasicPicture<uint16_t>;

// The largest value of a twelve-bit picture: the peak its PSNR is taken against.
inline constexpr double kTwelveBitPeak = 4095.0;

inline constexpr uint32_t kSceneSampleWidth = 1024;
inline constexpr uint32_t kSceneSampleHeight = 768;

// The scene at 1024 x 768: the bundled sample's picture.
Picture MakeSamplePicture();
// The terrain, grid and shapes (red, green, blue) drawn at any size (each side at most 65536). The
// rise of the ground follows the size, so other sizes show other landscapes.
Picture MakeTerrainPicture(uint32_t nWidth, uint32_t nHeight);
// The scene's luma, one band.
Picture MakeGreyPicture(uint32_t nWidth, uint32_t nHeight);
// The scene with a fourth band of opacity: 255 inside a centred ellipse, 0 outside.
Picture MakeOpacityPicture(uint32_t nWidth, uint32_t nHeight);
// The same scene and its luma drawn with twelve bits (0 to 4095): every colour sixteen times the 8-bit
// one before shading, so the shading fills the low bits.
Picture16 MakeTerrainPicture12(uint32_t nWidth, uint32_t nHeight);
Picture16 MakeGreyPicture12(uint32_t nWidth, uint32_t nHeight);

// A part of a picture (clipped to it).
template <typename Cell>
BasicPicture<Cell> Crop(const BasicPicture<Cell>& picture, uint32_t nX0, uint32_t nY0, uint32_t nWidth,
                        uint32_t nHeight);
// The picture averaged over n x n cells (rounded; the last row and column over what is left): what a
// view at 1:n should show.
template <typename Cell>
BasicPicture<Cell> BoxAverage(const BasicPicture<Cell>& picture, uint32_t n);
// Peak signal-to-noise ratio in dB over all samples; infinity when equal, 0 when the shapes differ.
template <typename Cell>
double PSNR(const BasicPicture<Cell>& a, const BasicPicture<Cell>& b, double dPeak = 255.0);

}  // namespace QRX::test
