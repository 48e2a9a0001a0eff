#pragma once

// One deterministic scene for the tests, the benchmarks and the sample maker: the shaded relief of a
// procedural terrain with a colour ramp, a one-kilometre grid, a road, a ring and a walled field.
// Drawn with integer arithmetic only, so every build makes the same bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QRX::test {

// An 8-bit picture, band after band, each band row by row. Bands 0, 1, 2 of a colour picture are
// red, green and blue.
struct Picture {
    uint32_t nWidth = 0;
    uint32_t nHeight = 0;
    uint16_t nBands = 0;
    std::vector<uint8_t> samples;

    Picture() = default;
    Picture(uint32_t nWidthIn, uint32_t nHeightIn, uint16_t nBandsIn)
        : nWidth(nWidthIn), nHeight(nHeightIn), nBands(nBandsIn), samples(size_t{nWidthIn} * nHeightIn * nBandsIn)
    {
    }
    uint8_t& At(uint16_t nBand, uint32_t x, uint32_t y) { return samples[Index(nBand, x, y)]; }
    uint8_t At(uint16_t nBand, uint32_t x, uint32_t y) const { return samples[Index(nBand, x, y)]; }

private:
    size_t Index(uint16_t nBand, uint32_t x, uint32_t y) const
    {
        return (size_t{nBand} * nHeight + y) * nWidth + x;
    }
};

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

// A part of a picture (clipped to it).
Picture Crop(const Picture& picture, uint32_t nX0, uint32_t nY0, uint32_t nWidth, uint32_t nHeight);
// The picture averaged over n x n cells (rounded; the last row and column over what is left): what a
// view at 1:n should show.
Picture BoxAverage(const Picture& picture, uint32_t n);
// Peak signal-to-noise ratio in dB over all samples; infinity when equal, 0 when the shapes differ.
double PSNR(const Picture& a, const Picture& b, double dPeak = 255.0);

}  // namespace QRX::test
