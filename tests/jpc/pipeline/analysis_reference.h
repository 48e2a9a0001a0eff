#pragma once

// The forward 5/3 transform written from ISO/IEC 15444-1 Annex F (1D_SD with 1D_EXTD and 1D_FILTD,
// and 2D_SD level by level) on whole signals and tiles: the oracle of the analysis tests. Every step
// keeps the low bits of its exact result, as the cells do.

#include <cstdint>
#include <vector>

#include "tests/jpc/pipeline/wavelet_reference.h"

namespace QRX::test::analysis_reference {

using wavelet_reference::FloorShift;
using wavelet_reference::KeepInCell;
using wavelet_reference::ReferenceExtension;

// 1D_SD of the signal x on [i0, i0 + size): the interleaved result, low-pass at even positions.
template <class T>
std::vector<T> ReferenceAnalysis(const std::vector<T>& x, int64_t i0)
{
    const int64_t size = static_cast<int64_t>(x.size());
    const int64_t i1 = i0 + size;
    if (size == 1)
        return {(i0 % 2 != 0) ? KeepInCell<T>(__int128{x[0]} * 2) : x[0]};
    constexpr int64_t kPad = 4;
    std::vector<T> y(static_cast<size_t>(size + 2 * kPad));
    const auto at = [&](int64_t i) -> T& { return y[static_cast<size_t>(i - i0 + kPad)]; };
    for (int64_t i = i0 - kPad; i < i1 + kPad; ++i)
        at(i) = x[static_cast<size_t>(ReferenceExtension(i, i0, i1) - i0)];
    for (int64_t i = i0 - kPad + 1; i < i1 + kPad - 1; ++i) {
        if (((i % 2) + 2) % 2 == 1)
            at(i) = KeepInCell<T>(at(i) - FloorShift(__int128{at(i - 1)} + at(i + 1), 1));
    }
    for (int64_t i = i0 - kPad + 2; i < i1 + kPad - 2; ++i) {
        if (((i % 2) + 2) % 2 == 0)
            at(i) = KeepInCell<T>(at(i) + FloorShift(__int128{at(i - 1)} + at(i + 1) + 2, 2));
    }
    return {y.begin() + kPad, y.begin() + kPad + size};
}

// A rectangle of samples at (x0, y0), row by row.
template <class T>
struct SPlane {
    int64_t x0 = 0, y0 = 0, width = 0, height = 0;
    std::vector<T> cells;
    T& At(int64_t x, int64_t y) { return cells[static_cast<size_t>((y - y0) * width + (x - x0))]; }
    T At(int64_t x, int64_t y) const { return cells[static_cast<size_t>((y - y0) * width + (x - x0))]; }
};

template <class T>
SPlane<T> MakePlane(int64_t x0, int64_t y0, int64_t x1, int64_t y1)
{
    SPlane<T> plane{x0, y0, x1 - x0, y1 - y0, {}};
    plane.cells.assign(static_cast<size_t>(plane.width * plane.height), T{});
    return plane;
}

inline int64_t CeilHalf(int64_t v)
{
    return v >= 0 ? (v + 1) / 2 : -((-v) / 2);
}

// 2D_SD of one level: the four bands of the plane in band coordinates (B-15), indexed LL, HL, LH, HH.
template <class T>
std::vector<SPlane<T>> ReferenceLevel(const SPlane<T>& a)
{
    SPlane<T> columns = a;
    for (int64_t x = a.x0; x < a.x0 + a.width; ++x) {
        std::vector<T> signal(static_cast<size_t>(a.height));
        for (int64_t y = 0; y < a.height; ++y)
            signal[static_cast<size_t>(y)] = a.At(x, a.y0 + y);
        const std::vector<T> out = ReferenceAnalysis(signal, a.y0);
        for (int64_t y = 0; y < a.height; ++y)
            columns.At(x, a.y0 + y) = out[static_cast<size_t>(y)];
    }
    SPlane<T> both = columns;
    for (int64_t y = a.y0; y < a.y0 + a.height; ++y) {
        std::vector<T> signal(static_cast<size_t>(a.width));
        for (int64_t x = 0; x < a.width; ++x)
            signal[static_cast<size_t>(x)] = columns.At(a.x0 + x, y);
        const std::vector<T> out = ReferenceAnalysis(signal, a.x0);
        for (int64_t x = 0; x < a.width; ++x)
            both.At(a.x0 + x, y) = out[static_cast<size_t>(x)];
    }
    std::vector<SPlane<T>> bands;
    for (int band = 0; band < 4; ++band) {
        const int64_t ox = (band & 1), oy = (band >> 1);
        const int64_t bx0 = CeilHalf(a.x0 - ox), bx1 = CeilHalf(a.x0 + a.width - ox);
        const int64_t by0 = CeilHalf(a.y0 - oy), by1 = CeilHalf(a.y0 + a.height - oy);
        SPlane<T> plane = MakePlane<T>(bx0, by0, bx1, by1);
        for (int64_t y = by0; y < by1; ++y)
            for (int64_t x = bx0; x < bx1; ++x)
                plane.At(x, y) = both.At(2 * x + ox, 2 * y + oy);
        bands.push_back(std::move(plane));
    }
    return bands;
}

}  // namespace QRX::test::analysis_reference
