#pragma once

// Wavelet-coded VAV files from 8-bit pictures, made by the fixture writer with its own forward
// wavelet (vav_forward_wavelet.h), so that decoding them through the reader gives the picture back
// up to rounding.
//
// What is coded: a one-band picture as grey (colour space 1); a three-band picture as colour space 2,
// with the writer's own red, green, blue -> Y, U, V, the real-number inverse of the decoder's YUV
// conversion. Every coded plane is offset by +3/8 before the analysis, so that the decoder's final
// floor (it drops three fraction bits with a shift) mostly lands on the nearest value instead of
// below it, while integer constants stay exact; a constant offset changes only the low bands.
//
// The pyramid is the compressor's: each level the larger one halved, rounded up; level k's blocks hold
// the three detail sub-bands of level k, level 0's blocks the low band too. Coefficients are rounded
// to integers and stored with step 1 (the reader scales them by 8), each stream packed with
// pack_data16 (which takes the all-zero encoding for all-zero streams).

#include <cstdint>
#include <optional>
#include <vector>

#include "tests/support/scene_picture.h"
#include "tests/vav/support/vav_fixture_writer.h"
#include "tests/vav/support/vav_forward_wavelet.h"

namespace QRX::test::vav {

// The scene generator's picture and measures, under this folder's names.
using QRX::test::BoxAverage;
using QRX::test::Crop;
using QRX::test::MakeSamplePicture;
using QRX::test::MakeTerrainPicture;
using QRX::test::Picture;
using QRX::test::PSNR;

// The writer's colour transform, the real inverse of the decoder's conversion, whose effective
// weights are: red = y + 1 + kRedFromV v, green = y - kGreenFromU u - kGreenFromV v,
// blue = y + 1 + kBlueFromU u.
inline constexpr double kRedFromV = 89.75 / 64;
inline constexpr double kGreenFromU = 21.984375 / 64;
inline constexpr double kGreenFromV = 45.75 / 64;
inline constexpr double kBlueFromU = 113.375 / 64;

struct YUV {
    double y = 0, u = 0, v = 0;
};
struct RGB {
    double r = 0, g = 0, b = 0;
};
YUV RGBToYUV(const RGB& rgb);
RGB YUVToRGB(const YUV& yuv);

// The planes that are coded: one (grey) or three (Y, U, V), each offset by +0.5. Pictures of other
// band counts are coded band by band like grey.
bool IsColour(const Picture& picture);
Plane CodedPlane(const Picture& picture, uint16_t nBand);
std::vector<Plane> CodedPlanes(const Picture& picture);

// Coded planes back to an 8-bit picture: the offsets removed, Y U V turned back into red, green,
// blue, every sample rounded to nearest and clamped to 0..255.
Picture PlanesToPicture(const std::vector<Plane>& planes, bool bColour);

struct WaveletFileOptions {
    uint16_t nBlockWidth = 64;
    uint16_t nBlockHeight = 64;
    uint8_t nLevels = 3;                  // level records; the picture is halved this many times
    uint8_t nVersion = 3;                 // 2: the header form; 3: the box form
    std::optional<FixtureGeoTiff> geo;    // version 3: a 'gtif' box
    FixtureRegistration registration;     // version 2
    // false: the built blocks keep no stream coefficients (large pictures; DecodeWithKernels needs them)
    bool bKeepCoefficients = true;
};

// The file and where its blocks stand.
BuiltFixture BuildWaveletFixture(const Picture& picture, const WaveletFileOptions& options);
std::vector<uint8_t> BuildWaveletFile(const Picture& picture, const WaveletFileOptions& options);

// The writer's own low band after nHalvings halvings (0: the picture as coded), turned back into an
// 8-bit picture as PlanesToPicture does: what a reduced view of 1 : 2^nHalvings ideally shows.
Picture LowBandRGB(const Picture& picture, uint8_t nHalvings);



}  // namespace QRX::test::vav
