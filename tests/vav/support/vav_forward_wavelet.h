#pragma once

// The fixture writer's forward wavelet: the exact inverse, in real numbers, of the decoder's two-tap
// synthesis. Per direction the synthesis is
//     x[2n]     = l[n] - (h[n-1] + h[n]) / 2
//     x[2n + 1] = h[n] + (l[n] + l[n+1]) / 2
// with the whole-cell mirror at the edges (h[-1] = h[0], l[m] = l[m-1]). Its polyphase matrix has the
// determinant (6 + z + 1/z) / 4, so the analysis is one tridiagonal solve for the high band per line,
// after which the low band follows directly. An odd line is first extended by repeating its last
// sample; the decoder drops the extra output again.
//
// Sub-band numbers are the decoder's: 0 low in both directions, 1 high across columns, 2 high across
// rows, 3 high in both. Each sub-band of a w x h plane is ceil(w / 2) x ceil(h / 2).
//
// Only + - * / on doubles, so the results are the same in every build (contraction is off).

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace QRX::test::vav {

// Real samples, row by row.
struct Plane {
    uint32_t nWidth = 0;
    uint32_t nHeight = 0;
    std::vector<double> cells;

    Plane() = default;
    Plane(uint32_t nWidthIn, uint32_t nHeightIn) : nWidth(nWidthIn), nHeight(nHeightIn), cells(size_t{nWidthIn} * nHeightIn) {}
    double& At(uint32_t x, uint32_t y) { return cells[size_t{y} * nWidth + x]; }
    double At(uint32_t x, uint32_t y) const { return cells[size_t{y} * nWidth + x]; }
};

// One line's analysis: nCount samples read at pInput[k * nStep] into ceil(nCount / 2) low and high
// samples. nCount must be at least 1.
void AnalyzeLine(const double* pInput, size_t nCount, size_t nStep, double* pLow, double* pHigh);

// The same synthesis in real numbers (no rounding), for checking the analysis: nLow low and high
// samples give 2 * nLow output samples.
void SynthesizeLine(const double* pLow, const double* pHigh, size_t nLow, double* pOutput);

// One level of the two-dimensional analysis; index = sub-band number. A plane of zero width or height
// gives empty sub-bands. The plane is taken by value so that a caller done with it can move it in.
std::array<Plane, 4> AnalyzeLevel(Plane picture);

// The analysis pyramid of nLevels levels, smallest first as the file numbers them: levels[k] holds the
// four sub-bands of level k (level nLevels - 1 is the picture halved once). Sub-band 0 of level 0 is
// the stored low band; the low bands of the other levels are what the decoder rebuilds there.
std::vector<std::array<Plane, 4>> AnalyzePyramid(const Plane& picture, uint8_t nLevels);

}  // namespace QRX::test::vav
