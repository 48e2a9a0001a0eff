#pragma once

// PNG files written by the drawing tools, read back as 8-bit RGBA for the tests to look at.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace QRX::test {

using Rgba = std::array<uint8_t, 4>;

struct PngPicture {
    uint32_t nWidth = 0;
    uint32_t nHeight = 0;
    uint8_t nBitDepth = 0;    // as the file's header gives them
    uint8_t nColourType = 0;
    std::vector<uint8_t> rgba;

    Rgba At(uint32_t x, uint32_t y) const
    {
        const uint8_t* p = rgba.data() + (size_t(y) * nWidth + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
};

// Reads the file's own bit depth and colour type from its header, and its pixels as 8-bit RGBA.
bool ReadPng(const std::string& path, PngPicture& picture);

}  // namespace QRX::test
