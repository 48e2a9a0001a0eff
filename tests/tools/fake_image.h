#pragma once

// The fake image behind the host tests: a small text file naming its size and band count, and a
// pattern every cell of which is known, so a drawing can be checked pixel for pixel. Bands 0, 1, 2 are
// red, green, blue; band 3 is the opacity, with a fully transparent block at the top left.

#include <cstdint>
#include <string>

namespace QRX::test {

inline constexpr int32_t kFakeTransparentWidth = 16;
inline constexpr int32_t kFakeTransparentHeight = 12;

inline uint8_t FakeBandValue(int32_t x, int32_t y, int32_t nBand)
{
    if (nBand == 3)
        return (x < kFakeTransparentWidth && y < kFakeTransparentHeight) ? 0 : uint8_t(255 - x % 128);
    return uint8_t(x * 3 + y * 7 + nBand * 85);
}

inline std::string FakeImageDescription(int32_t nWidth, int32_t nHeight, int32_t nBands)
{
    return "fake-image " + std::to_string(nWidth) + " " + std::to_string(nHeight) + " " +
           std::to_string(nBands) + "\n";
}

}  // namespace QRX::test
