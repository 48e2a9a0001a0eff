#pragma once

// The bundled sample picture (samples/sample.vav) and the file made from it: the shaded relief of a
// procedural terrain with a colour ramp, a one-kilometre grid, a road, a ring and a walled field,
// placed in UTM zone 33 north. Drawn with integer arithmetic only, so every build makes the same bytes.

#include <cstdint>
#include <vector>

#include "tests/vav/support/vav_wavelet_file.h"

namespace QRX::test::vav {

inline constexpr uint32_t kSampleWidth = 1024;
inline constexpr uint32_t kSampleHeight = 768;
inline constexpr uint16_t kSampleBlockSize = 128;
inline constexpr uint8_t kSampleLevels = 4;
inline constexpr uint16_t kSampleEpsg = 32633;      // WGS 84 / UTM zone 33N
inline constexpr double kSampleOriginX = 410000.0;  // west edge, metres
inline constexpr double kSampleOriginY = 5950000.0; // north edge, metres
inline constexpr double kSampleCellSize = 10.0;     // metres per cell in both directions

// The three-band (red, green, blue) source picture.
Picture MakeSamplePicture();

// The terrain, grid and shapes drawn at any size (each side at most 65536; the sample is this at
// 1024 x 768), for tests and benchmarks that need larger or smaller pictures with real detail. The
// rise of the ground follows the size, so other sizes show other landscapes.
Picture MakeTerrainPicture(uint32_t nWidth, uint32_t nHeight);

// The 'gtif' content: a projected model, area pixels, the EPSG code, a tie point at the upper-left
// corner and the cell size.
FixtureGeoTiff SampleGeoTiff();

WaveletFileOptions SampleFileOptions();

// The bytes of samples/sample.vav.
std::vector<uint8_t> MakeSampleFile();

}  // namespace QRX::test::vav
