#include "tests/vav/support/vav_wavelet_file.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

namespace QRX::test::vav {

namespace {

// The decoder ends with a floor, which wants +0.5 where the synthesis adds rounding noise. Where a
// stored low band carries a value alone (flat areas, constant pictures) that value is first rounded
// to whole units, and +0.5 would turn each such tie upwards; 3/8 keeps integer constants exact and
// costs little elsewhere.
constexpr double kCodedOffset = 0.375;

// Stored values times the reader's scale of 8 must stay inside 16-bit cells.
constexpr double kLargestCoefficient = 4095;

uint8_t ToSample(double dValue)
{
    const double dRounded = std::floor(dValue + 0.5);
    return static_cast<uint8_t>(std::clamp(dRounded, 0.0, 255.0));
}

int32_t ToCoefficient(double dValue)
{
    const double dRounded = std::floor(dValue + 0.5);
    return static_cast<int32_t>(std::clamp(dRounded, -kLargestCoefficient, kLargestCoefficient));
}

// Integer sub-bands of one level, per band: index = sub-band number, each level width x height.
// 16-bit storage keeps large pictures (the benchmarks') within memory.
struct StoredLevel {
    uint32_t nWidth = 0;
    std::vector<std::array<std::vector<int16_t>, 4>> bands;
};

std::vector<int16_t> Quantize(const Plane& plane)
{
    std::vector<int16_t> values;
    values.reserve(plane.cells.size());
    for (double dValue : plane.cells)
        values.push_back(static_cast<int16_t>(ToCoefficient(dValue)));
    return values;
}

// Analyses one coded plane down the pyramid and stores its coefficients, keeping only the current
// low band in real numbers.
void StoreBand(Plane plane, uint16_t nBand, std::vector<StoredLevel>& levels)
{
    for (size_t k = levels.size(); k-- > 0;) {
        std::array<Plane, 4> subBands = AnalyzeLevel(std::move(plane));
        levels[k].nWidth = subBands[1].nWidth;
        auto& stored = levels[k].bands[nBand];
        for (uint8_t s = 1; s < 4; ++s)
            stored[s] = Quantize(subBands[s]);
        if (k == 0)
            stored[0] = Quantize(subBands[0]);  // the other low bands are rebuilt by the decoder
        plane = std::move(subBands[0]);
    }
}

}  // namespace

YUV RGBToYUV(const RGB& rgb)
{
    // red - 1 = y + kRedFromV v and blue - 1 = y + kBlueFromU u give u and v from y; green then fixes y.
    const double dRed = rgb.r - 1, dBlue = rgb.b - 1;
    const double dY = (rgb.g + kGreenFromU * dBlue / kBlueFromU + kGreenFromV * dRed / kRedFromV) /
                      (1 + kGreenFromU / kBlueFromU + kGreenFromV / kRedFromV);
    return {dY, (dBlue - dY) / kBlueFromU, (dRed - dY) / kRedFromV};
}

RGB YUVToRGB(const YUV& yuv)
{
    return {yuv.y + 1 + kRedFromV * yuv.v, yuv.y - kGreenFromU * yuv.u - kGreenFromV * yuv.v,
            yuv.y + 1 + kBlueFromU * yuv.u};
}

bool IsColour(const Picture& picture)
{
    return picture.nBands == 3;
}

Plane CodedPlane(const Picture& picture, uint16_t nBand)
{
    const uint32_t w = picture.nWidth, h = picture.nHeight;
    Plane plane(w, h);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            double dValue = picture.At(nBand, x, y);
            if (IsColour(picture)) {
                const YUV yuv = RGBToYUV({double(picture.At(0, x, y)), double(picture.At(1, x, y)),
                                          double(picture.At(2, x, y))});
                dValue = nBand == 0 ? yuv.y : nBand == 1 ? yuv.u : yuv.v;
            }
            plane.At(x, y) = dValue + kCodedOffset;
        }
    }
    return plane;
}

std::vector<Plane> CodedPlanes(const Picture& picture)
{
    std::vector<Plane> planes;
    for (uint16_t b = 0; b < picture.nBands; ++b)
        planes.push_back(CodedPlane(picture, b));
    return planes;
}

Picture PlanesToPicture(const std::vector<Plane>& planes, bool bColour)
{
    if (planes.empty())
        return {};
    const uint32_t w = planes[0].nWidth, h = planes[0].nHeight;
    Picture picture(w, h, static_cast<uint16_t>(planes.size()));
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            if (bColour && planes.size() == 3) {
                const RGB rgb = YUVToRGB({planes[0].At(x, y) - kCodedOffset, planes[1].At(x, y) - kCodedOffset,
                                          planes[2].At(x, y) - kCodedOffset});
                picture.At(0, x, y) = ToSample(rgb.r);
                picture.At(1, x, y) = ToSample(rgb.g);
                picture.At(2, x, y) = ToSample(rgb.b);
            } else {
                for (uint16_t b = 0; b < planes.size(); ++b)
                    picture.At(b, x, y) = ToSample(planes[b].At(x, y) - kCodedOffset);
            }
        }
    }
    return picture;
}

BuiltFixture BuildWaveletFixture(const Picture& picture, const WaveletFileOptions& options)
{
    auto levels = std::make_shared<std::vector<StoredLevel>>(options.nLevels);
    for (StoredLevel& level : *levels)
        level.bands.resize(picture.nBands);
    for (uint16_t b = 0; b < picture.nBands; ++b)
        StoreBand(CodedPlane(picture, b), b, *levels);
    std::shared_ptr<const std::vector<StoredLevel>> stored = std::move(levels);

    FixtureImage image;
    image.nWidth = picture.nWidth;
    image.nHeight = picture.nHeight;
    image.nBands = picture.nBands;
    image.nBlockWidth = options.nBlockWidth;
    image.nBlockHeight = options.nBlockHeight;
    image.nColourSpace = IsColour(picture) ? 2 : 1;
    image.levels = MakeLevels(picture.nWidth, picture.nHeight, picture.nBands, options.nLevels, 1);
    image.coefficients = [stored](uint8_t nLevel, uint16_t nBand, uint8_t nSubBand, uint32_t nX0, uint32_t nY0,
                                  uint32_t nWidth, uint32_t nHeight) {
        const StoredLevel& level = (*stored)[nLevel];
        const std::vector<int16_t>& plane = level.bands[nBand][nSubBand];
        std::vector<int32_t> values;
        values.reserve(size_t{nWidth} * nHeight);
        for (uint32_t y = nY0; y < nY0 + nHeight; ++y) {
            const auto row = plane.begin() + static_cast<std::ptrdiff_t>(size_t{y} * level.nWidth + nX0);
            values.insert(values.end(), row, row + nWidth);
        }
        return values;
    };
    image.chooser = [](uint32_t, uint16_t, uint8_t) { return SubBandChoice{SubBandCoding::Packed, true, 0}; };
    image.bKeepCoefficients = options.bKeepCoefficients;

    if (options.nVersion == 3) {
        V3Fixture fixture;
        fixture.image = std::move(image);
        if (options.geo)
            fixture.gtifPayload = GeoTiffPayload(*options.geo);
        return Build(fixture);
    }
    V2Fixture fixture;
    fixture.image = std::move(image);
    fixture.nVersion = options.nVersion;
    fixture.registration = options.registration;
    return Build(fixture);
}

std::vector<uint8_t> BuildWaveletFile(const Picture& picture, const WaveletFileOptions& options)
{
    return BuildWaveletFixture(picture, options).bytes;
}

Picture LowBandRGB(const Picture& picture, uint8_t nHalvings)
{
    std::vector<Plane> planes = CodedPlanes(picture);
    for (Plane& plane : planes) {
        for (uint8_t k = 0; k < nHalvings; ++k)
            plane = std::move(AnalyzeLevel(std::move(plane))[0]);
    }
    return PlanesToPicture(planes, IsColour(picture));
}

}  // namespace QRX::test::vav
