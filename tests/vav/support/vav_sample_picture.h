#pragma once

// The bundled sample (samples/sample.vav): the scene generator's sample picture, placed in UTM zone 33
// north and compressed by the toolkit's compressor; the line path makes the same bytes on every
// processor and build.

#include <cstdint>
#include <vector>

#include "tests/vav/support/vav_wavelet_file.h"

namespace QRX::test::vav {

inline constexpr uint32_t kSampleWidth = kSceneSampleWidth;
inline constexpr uint32_t kSampleHeight = kSceneSampleHeight;
inline constexpr uint16_t kSampleBlockSize = 128;
inline constexpr uint8_t kSampleLevels = 3;
inline constexpr uint16_t kSampleEpsg = 32633;      // WGS 84 / UTM zone 33N
inline constexpr double kSampleOriginX = 410000.0;  // west edge, metres
inline constexpr double kSampleOriginY = 5950000.0; // north edge, metres
inline constexpr double kSampleCellSize = 10.0;     // metres per cell in both directions


// The 'gtif' content: a projected model, area pixels, the EPSG code, a tie point at the upper-left
// corner and the cell size.
FixtureGeoTiff SampleGeoTiff();

// The rate the sample is compressed at: the lowest that keeps the file within 1 MiB.
inline constexpr double kSampleRate = 1.0;

// The bytes of samples/sample.vav: the sample picture compressed through a view (starting the toolkit
// for the call when it is not running). Empty on failure.
std::vector<uint8_t> MakeSampleFile(double dRate = kSampleRate);

}  // namespace QRX::test::vav
