/*
 * Draws the test scene and compares pictures, in integer arithmetic everywhere except PSNR. A
 * height map is built row by row from hashed value noise plus a rise, then each cell is coloured
 * as water by depth or as land by a height ramp scaled by hill shading. Finally the grid, field,
 * ring and road are painted over in that order. One template draws 8-bit cells with precision
 * factor 1 and 16-bit cells with factor 16, and the grey, opacity, crop, box-average and PSNR
 * helpers work on either picture type.
 */
#include "tests/support/scene_picture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace QRX::test {

namespace {

constexpr int32_t kSeaLevel = 1150;  // metres; lower ground is water
constexpr int32_t kGridSpacing = 100;  // cells: one kilometre
constexpr int64_t kCellMetres = 10;    // the ground distance of one cell

// Components are plain signed ints, so Lerp's differences can be negative; DrawTerrain clamps them
// into the cell's range only at the end.
struct Colour {
    int32_t r = 0, g = 0, b = 0;
};

// Mixes the lattice coordinates and the octave number into 32 bits; callers keep only the top 16
// bits, so each lattice corner gets a value 0..65535 that is the same on every run and differs per
// octave.
uint32_t Hash(uint32_t x, uint32_t y, uint32_t nOctave)
{
    uint32_t h = x * 0x9E3779B1u ^ y * 0x85EBCA77u ^ nOctave * 0xC2B2AE3Du;
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    return h;
}

// Smoothstep of t in 0..65536 (16 fraction bits).
int64_t Smooth(int64_t t)
{
    // Computes t·t·(3−2t) in 16.16 fixed point: t = 32768 (one half) gives 16384 · 131072 >> 16 =
    // 32768, and 0 and 65536 map to themselves.
    return (t * t >> 16) * (3 * 65536 - 2 * t) >> 16;
}

int64_t Mix(int64_t a, int64_t b, int64_t t)
{
    // Linear interpolation with t in 16.16 fixed point: Mix(100, 300, 32768) = 100 + (200 · 32768
    // >> 16) = 200.
    return a + ((b - a) * t >> 16);
}

// One row of ground heights in metres: octaves of value noise (period nCell cells, values 0..65535
// scaled by the amplitude) over a rise towards the north-east. The lattice corners change only every
// nCell cells, so they are hashed once per lattice cell.
void HeightRow(int32_t y, int32_t nWidth, int32_t nHeightCells, int32_t* pHeights)
{
    // Pairs of lattice period in cells and amplitude in metres; each octave adds less than its
    // amplitude, so the noise alone stays below 1725 metres.
    static constexpr std::array<std::pair<int32_t, int32_t>, 6> kOctaves = {
        {{256, 900}, {128, 450}, {64, 220}, {32, 100}, {16, 40}, {8, 15}}};
    std::vector<int64_t> sums(size_t(nWidth), 0);
    uint32_t nOctave = 0;
    for (const auto& [nCell, nAmplitude] : kOctaves) {
        // Noise is sampled 4096 cells right of and below the picture's own coordinates; ty is the
        // smoothed fraction through the lattice cell, e.g. yy % 256 = 128 at period 256 gives
        // 32768.
        const int32_t yy = y + 4096;
        const auto iy = static_cast<uint32_t>(yy / nCell);
        const int64_t ty = Smooth(int64_t{yy % nCell} * 65536 / nCell);
        auto Corner = [&](uint32_t ix, uint32_t dy) { return int64_t{Hash(ix, iy + dy, nOctave) >> 16}; };
        // An index no column can have, so the first column of each octave always fetches its four
        // corners.
        uint32_t nLatticeX = UINT32_MAX;
        int64_t c00 = 0, c10 = 0, c01 = 0, c11 = 0;
        for (int32_t x = 0; x < nWidth; ++x) {
            const int32_t xx = x + 4096;
            const auto ix = static_cast<uint32_t>(xx / nCell);
            if (ix != nLatticeX) {
                nLatticeX = ix;
                c00 = Corner(ix, 0);
                c10 = Corner(ix + 1, 0);
                c01 = Corner(ix, 1);
                c11 = Corner(ix + 1, 1);
            }
            const int64_t tx = Smooth(int64_t{xx % nCell} * 65536 / nCell);
            // Bilinear blend of the four corners, scaled down to this octave's amplitude.
            sums[size_t(x)] += Mix(Mix(c00, c10, tx), Mix(c01, c11, tx), ty) * nAmplitude >> 16;
        }
        ++nOctave;
    }
    // The rise adds from about 0 metres at the bottom-left cell to nearly 700 at the top-right, as
    // image y runs south.
    for (int32_t x = 0; x < nWidth; ++x)
        pHeights[x] = static_cast<int32_t>(sums[size_t(x)] +
                                           (int64_t{x} + (nHeightCells - y)) * 700 / (int64_t{nWidth} + nHeightCells));
}

// Floor of the square root, bit by bit without floating point. For n = 20, nBit starts at 16 and
// is taken (n becomes 4, nRoot 16); then nRoot halves twice, giving 4. n = 0 returns 0.
uint64_t SquareRoot(uint64_t n)
{
    uint64_t nRoot = 0;
    uint64_t nBit = uint64_t{1} << 62;
    while (nBit > n)
        nBit >>= 2;
    for (; nBit != 0; nBit >>= 2) {
        if (n >= nRoot + nBit) {
            n -= nRoot + nBit;
            nRoot = (nRoot >> 1) + nBit;
        } else {
            nRoot >>= 1;
        }
    }
    return nRoot;
}

// Lambert shading with the light from the north-west, 45 degrees up: 0..1024.
int32_t Shade(const std::vector<int32_t>& heights, int32_t nWidth, int32_t nHeight, int32_t x, int32_t y)
{
    // Neighbours past the edge clamp to the edge cell, so border cells use a difference over one
    // cell instead of two.
    auto H = [&](int32_t xx, int32_t yy) {
        return heights[size_t(std::clamp(yy, 0, nHeight - 1)) * size_t(nWidth) + size_t(std::clamp(xx, 0, nWidth - 1))];
    };
    // Normal of the surface over two cells (20 m), heights exaggerated twice.
    const int64_t nx = -2 * int64_t{H(x + 1, y) - H(x - 1, y)};
    const int64_t ny = -2 * int64_t{H(x, y + 1) - H(x, y - 1)};
    // nz is 20, so nLength is at least 20 and the division never divides by zero.
    const int64_t nz = 2 * kCellMetres;
    const int64_t nLength = static_cast<int64_t>(SquareRoot(static_cast<uint64_t>(nx * nx + ny * ny + nz * nz)));
    // The light vector (−512, −512, 724) is about 1024 long, so the result is the cosine scaled to
    // 1024: flat ground gives 724 · 20 / 20 = 724, and slopes facing away clamp to 0.
    const int64_t nDot = -512 * nx - 512 * ny + 724 * nz;  // image y runs south
    return static_cast<int32_t>(std::max<int64_t>(0, nDot / nLength));
}

// Colours are 8-bit values times a precision factor: 1 for 8-bit pictures, 16 for 12-bit ones.
Colour Times(const Colour& c, int32_t nPrecision)
{
    return {c.r * nPrecision, c.g * nPrecision, c.b * nPrecision};
}

Colour Lerp(const Colour& a, const Colour& b, int32_t nAt, int32_t nSpan)
{
    // Integer division truncates towards zero, so a falling component comes out rounded up.
    return {a.r + (b.r - a.r) * nAt / nSpan, a.g + (b.g - a.g) * nAt / nSpan, a.b + (b.b - a.b) * nAt / nSpan};
}

// The first stop higher than nAboveSea picks the pair to blend: 100 m lies 75 of 225 metres
// between 25 and 250, giving (109, 162, 75) at factor 1; 1050 m and above is the last stop's
// colour.
Colour Ramp(int32_t nAboveSea, int32_t nPrecision)
{
    struct Stop {
        int32_t nHeight;
        Colour colour;
    };
    static constexpr std::array<Stop, 6> kStops = {{{0, {200, 185, 130}},
                                                    {25, {130, 175, 85}},
                                                    {250, {65, 135, 55}},
                                                    {550, {135, 110, 72}},
                                                    {850, {150, 148, 145}},
                                                    {1050, {246, 246, 250}}}};
    for (size_t i = 1; i < kStops.size(); ++i) {
        if (nAboveSea < kStops[i].nHeight)
            return Lerp(Times(kStops[i - 1].colour, nPrecision), Times(kStops[i].colour, nPrecision),
                        nAboveSea - kStops[i - 1].nHeight, kStops[i].nHeight - kStops[i - 1].nHeight);
    }
    return Times(kStops.back().colour, nPrecision);
}

Colour Water(int32_t nDepth, int32_t nPrecision)
{
    // Water darkens over 400 metres of depth and is not shaded; depth 200 gives red 110 −
    // 85·200/400 = 68 after truncation.
    return Lerp(Times({110, 170, 215}, nPrecision), Times({25, 60, 130}, nPrecision), std::min(nDepth, 400), 400);
}

Colour Scale(const Colour& c, int32_t nFactor, int32_t nPrecision)
{
    // nFactor is 256 plus the shade (256 to 1280), so a colour is scaled by a quarter to 1.25 and
    // capped at the cell maximum; flat ground (724) keeps 980/1024, e.g. 130 becomes 124.
    auto One = [nFactor, nPrecision](int32_t v) { return std::min(256 * nPrecision - 1, v * nFactor >> 10); };
    return {One(c.r), One(c.g), One(c.b)};
}

// Squared distance from p to the segment a-b is at most r squared; exact in 64 bits.
bool NearSegment(int64_t px, int64_t py, int64_t ax, int64_t ay, int64_t bx, int64_t by, int64_t r)
{
    // With w = p − a and d = b − a, the projection w·d decides whether a, b or the segment's
    // interior is nearest.
    const int64_t dx = bx - ax, dy = by - ay, wx = px - ax, wy = py - ay;
    const int64_t nAlong = wx * dx + wy * dy, nLength = dx * dx + dy * dy;
    if (nAlong <= 0)
        return wx * wx + wy * wy <= r * r;
    if (nAlong >= nLength)
        return (px - bx) * (px - bx) + (py - by) * (py - by) <= r * r;
    // |w|²|d|² − (w·d)² is the squared distance times |d|², compared with r²|d|² without dividing.
    // A zero-length segment takes the first branch.
    return (wx * wx + wy * wy) * nLength - nAlong * nAlong <= r * r * nLength;
}

struct Point {
    int64_t x, y;
};

// Four segments running from before x 0 to past x 1024, so the road crosses the whole width of the
// sample picture.
constexpr std::array<Point, 5> kRoad = {{{-10, 610}, {230, 540}, {420, 585}, {640, 380}, {1034, 300}}};

// How far (0 none, 1 edge, 2 centre) the road covers a cell.
int32_t RoadCover(int32_t x, int32_t y)
{
    int32_t nCover = 0;
    for (size_t i = 1; i < kRoad.size(); ++i) {
        const Point& a = kRoad[i - 1];
        const Point& b = kRoad[i];
        // A centre hit on any segment wins at once; an edge hit is kept while a later segment may
        // still give a centre.
        if (NearSegment(x, y, a.x, a.y, b.x, b.y, 2))
            return 2;
        if (NearSegment(x, y, a.x, a.y, b.x, b.y, 4))
            nCover = 1;
    }
    return nCover;
}

// Each later shape replaces the colour outright, so the road lies over the ring, the ring over the
// field and all of them over the darkened grid lines. Positions are fixed cells, not scaled with
// the picture, so a smaller picture clips or loses them.
Colour Overlay(Colour c, int32_t x, int32_t y, int32_t nPrecision)
{
    // One-kilometre grid, darkened.
    if (x % kGridSpacing == 0 || y % kGridSpacing == 0)
        c = {c.r * 5 / 8, c.g * 5 / 8, c.b * 5 / 8};

    // A walled field with a black rim.
    constexpr int32_t fx0 = 690, fy0 = 150, fx1 = 840, fy1 = 245;
    // The rim is the outer three cells on each side of the 150 × 95 field.
    if (x >= fx0 && x < fx1 && y >= fy0 && y < fy1) {
        const bool bRim = x < fx0 + 3 || x >= fx1 - 3 || y < fy0 + 3 || y >= fy1 - 3;
        c = Times(bRim ? Colour{20, 20, 20} : Colour{205, 70, 50}, nPrecision);
    }

    // A red ring.
    constexpr int64_t cx = 780, cy = 560;
    const int64_t nDistance = (x - cx) * (x - cx) + (y - cy) * (y - cy);
    // Squared distances from 4356 to 5041 give a ring at radii 66 to 71, about five cells wide.
    if (nDistance >= 66 * 66 && nDistance <= 71 * 71)
        c = Times({220, 30, 40}, nPrecision);

    // A road with dark edges.
    const int32_t nRoad = RoadCover(x, y);
    if (nRoad == 2)
        c = Times({245, 205, 60}, nPrecision);
    else if (nRoad == 1)
        c = Times({60, 45, 30}, nPrecision);
    return c;
}

// The scene with colours of the given precision factor, in cells that hold 256 x that factor values.
template <typename Cell>
BasicPicture<Cell> DrawTerrain(uint32_t nWidth, uint32_t nHeight, int32_t nPrecision)
{
    // Sides above 65536 are cut to 65536.
    const auto w = static_cast<int32_t>(std::min<uint32_t>(nWidth, 1u << 16));
    const auto h = static_cast<int32_t>(std::min<uint32_t>(nHeight, 1u << 16));
    // All heights are made before colouring, because shading reads the rows above and below each
    // cell.
    std::vector<int32_t> heights(size_t(w) * size_t(h));
    for (int32_t y = 0; y < h; ++y)
        HeightRow(y, w, h, &heights[size_t(y) * size_t(w)]);

    // 255 at factor 1, 4095 at factor 16; every component is clamped to this before narrowing to
    // the cell type.
    const int32_t nMaximum = 256 * nPrecision - 1;
    BasicPicture<Cell> picture(static_cast<uint32_t>(w), static_cast<uint32_t>(h), 3);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const int32_t nGround = heights[size_t(y) * size_t(w) + size_t(x)];
            // Cells below kSeaLevel are coloured by depth; the rest by height above it, scaled by
            // 256 plus the hill shade.
            Colour c = nGround < kSeaLevel ? Water(kSeaLevel - nGround, nPrecision)
                                           : Scale(Ramp(nGround - kSeaLevel, nPrecision),
                                                   256 + Shade(heights, w, h, x, y), nPrecision);
            c = Overlay(c, x, y, nPrecision);
            const auto ux = static_cast<uint32_t>(x), uy = static_cast<uint32_t>(y);
            picture.At(0, ux, uy) = static_cast<Cell>(std::clamp(c.r, 0, nMaximum));
            picture.At(1, ux, uy) = static_cast<Cell>(std::clamp(c.g, 0, nMaximum));
            picture.At(2, ux, uy) = static_cast<Cell>(std::clamp(c.b, 0, nMaximum));
        }
    }
    return picture;
}

template <typename Cell>
BasicPicture<Cell> Luma(const BasicPicture<Cell>& rgb)
{
    // The weights add to 256 and the 128 rounds the shift: (200, 100, 50) gives 31978 >> 8 = 124.
    // Cells promote to int, so 12-bit values fit as well.
    BasicPicture<Cell> grey(rgb.nWidth, rgb.nHeight, 1);
    for (uint32_t y = 0; y < rgb.nHeight; ++y)
        for (uint32_t x = 0; x < rgb.nWidth; ++x)
            grey.At(0, x, y) = Cell((77 * rgb.At(0, x, y) + 150 * rgb.At(1, x, y) + 29 * rgb.At(2, x, y) + 128) >> 8);
    return grey;
}

}  // namespace

Picture MakeTerrainPicture(uint32_t nWidth, uint32_t nHeight)
{
    return DrawTerrain<uint8_t>(nWidth, nHeight, 1);
}

Picture16 MakeTerrainPicture12(uint32_t nWidth, uint32_t nHeight)
{
    return DrawTerrain<uint16_t>(nWidth, nHeight, 16);
}

Picture MakeSamplePicture()
{
    return MakeTerrainPicture(kSceneSampleWidth, kSceneSampleHeight);
}

Picture MakeGreyPicture(uint32_t nWidth, uint32_t nHeight)
{
    return Luma(MakeTerrainPicture(nWidth, nHeight));
}

Picture16 MakeGreyPicture12(uint32_t nWidth, uint32_t nHeight)
{
    return Luma(MakeTerrainPicture12(nWidth, nHeight));
}

Picture MakeOpacityPicture(uint32_t nWidth, uint32_t nHeight)
{
    const Picture rgb = MakeTerrainPicture(nWidth, nHeight);
    Picture rgba(nWidth, nHeight, 4);
    // Bands lie one after another, so the three-band samples fill bands 0 to 2 of the four-band
    // picture exactly, leaving band 3.
    std::copy(rgb.samples.begin(), rgb.samples.end(), rgba.samples.begin());
    // Opaque inside an ellipse, transparent outside.
    const int64_t cx = nWidth / 2, cy = nHeight / 2, rx = std::max<int64_t>(1, nWidth * 2 / 5),
                  ry = std::max<int64_t>(1, nHeight * 2 / 5);
    for (uint32_t y = 0; y < nHeight; ++y) {
        for (uint32_t x = 0; x < nWidth; ++x) {
            const int64_t dx = int64_t(x) - cx, dy = int64_t(y) - cy;
            // dx²/rx² + dy²/ry² ≤ 1 multiplied through by rx²·ry², so the test is exact in
            // integers.
            rgba.At(3, x, y) = dx * dx * ry * ry + dy * dy * rx * rx <= rx * rx * ry * ry ? 255 : 0;
        }
    }
    return rgba;
}

template <typename Cell>
BasicPicture<Cell> Crop(const BasicPicture<Cell>& picture, uint32_t nX0, uint32_t nY0, uint32_t nWidth,
                        uint32_t nHeight)
{
    // The origin is clamped first so the subtraction cannot wrap: a 100-wide picture cropped from
    // x 90 with width 20 gives width 10, and an origin past the edge gives an empty picture.
    const uint32_t x0 = std::min(nX0, picture.nWidth), y0 = std::min(nY0, picture.nHeight);
    const uint32_t w = std::min(nWidth, picture.nWidth - x0), h = std::min(nHeight, picture.nHeight - y0);
    BasicPicture<Cell> part(w, h, picture.nBands);
    for (uint16_t b = 0; b < picture.nBands; ++b)
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                part.At(b, x, y) = picture.At(b, x0 + x, y0 + y);
    return part;
}

template <typename Cell>
double PSNR(const BasicPicture<Cell>& a, const BasicPicture<Cell>& b, double dPeak)
{
    // Pictures of different shape, or with no samples, give 0.
    if (a.nWidth != b.nWidth || a.nHeight != b.nHeight || a.nBands != b.nBands || a.samples.empty())
        return 0;
    double dSum = 0;
    for (size_t i = 0; i < a.samples.size(); ++i) {
        const double d = double(a.samples[i]) - double(b.samples[i]);
        dSum += d * d;
    }
    if (dSum == 0)
        return std::numeric_limits<double>::infinity();
    const double dMeanSquare = dSum / double(a.samples.size());
    // 10·log10(peak² / mean squared error); a mean squared error of 1 at peak 255 gives about
    // 48.13 dB.
    return 10 * std::log10(dPeak * dPeak / dMeanSquare);
}

template <typename Cell>
BasicPicture<Cell> BoxAverage(const BasicPicture<Cell>& picture, uint32_t n)
{
    // n = 0 returns the picture unchanged, just as n = 1 does by averaging single cells.
    if (n == 0)
        return picture;
    // Sides round up: 10 cells at n = 4 give 3, the last covering cells 8 and 9 only. Every small
    // cell covers at least one cell, so nCount is never 0.
    BasicPicture<Cell> small((picture.nWidth + n - 1) / n, (picture.nHeight + n - 1) / n, picture.nBands);
    for (uint16_t b = 0; b < picture.nBands; ++b) {
        for (uint32_t y = 0; y < small.nHeight; ++y) {
            for (uint32_t x = 0; x < small.nWidth; ++x) {
                uint32_t nSum = 0, nCount = 0;
                for (uint32_t j = y * n; j < std::min(picture.nHeight, y * n + n); ++j)
                    for (uint32_t i = x * n; i < std::min(picture.nWidth, x * n + n); ++i, ++nCount)
                        nSum += picture.At(b, i, j);
                // Adding half the count rounds to nearest, e.g. a sum of 7 over 2 cells gives (7 +
                // 1) / 2 = 4.
                small.At(b, x, y) = Cell((nSum + nCount / 2) / nCount);
            }
        }
    }
    return small;
}

// The templates are defined only in this file, so other files can use just these 8-bit and 16-bit
// instantiations.
template Picture Crop(const Picture&, uint32_t, uint32_t, uint32_t, uint32_t);
template Picture16 Crop(const Picture16&, uint32_t, uint32_t, uint32_t, uint32_t);
template Picture BoxAverage(const Picture&, uint32_t);
template Picture16 BoxAverage(const Picture16&, uint32_t);
template double PSNR(const Picture&, const Picture&, double);
template double PSNR(const Picture16&, const Picture16&, double);

}  // namespace QRX::test
