#pragma once

// The vector row loops of the inverse wavelet, written once over a set of vector operations `Ops`:
//   Vec, kLanes, Load(const T*), Add, Sub, Half, Quarter (arithmetic shifts), and
//   StoreInterleaved(T* p, even, odd), which writes even[0], odd[0], even[1], odd[1], ...
// Include this header only from a vector unit, inside the unit's QRX_TARGET_REGION_BEGIN, so that the
// loops are compiled for that instruction set; everything here has internal linkage, so the units'
// copies never meet at link time. Loads are unaligned and read no cell the scalar formulas do not.

#include <cstddef>

#include "vav/engine/inverse_wavelet_rows.h"

namespace QRX::VAV::detail {
namespace {

template <class Ops, class T>
size_t BilinearRowsSimd(const WaveletRows<T>& rows, size_t nColumns) noexcept
{
    const size_t done = nColumns / Ops::kLanes * Ops::kLanes;
    for (size_t j = 0; j < done; j += Ops::kLanes) {
        const auto a = Ops::Load(rows.pLow0 + j);
        const auto b = Ops::Load(rows.pLow0 + j + 1);
        const auto c = Ops::Load(rows.pLow1 + j);
        const auto d = Ops::Load(rows.pLow1 + j + 1);
        const auto ab = Ops::Add(a, b);
        Ops::StoreInterleaved(rows.pOutput0 + 2 * j, a, Ops::Half(ab));
        Ops::StoreInterleaved(rows.pOutput1 + 2 * j, Ops::Half(Ops::Add(a, c)),
                              Ops::Quarter(Ops::Add(Ops::Add(ab, c), d)));
    }
    return done;
}

template <class Ops, class T>
size_t SynthesisRowsSimd(const WaveletRows<T>& rows, size_t nColumns) noexcept
{
    const size_t done = nColumns / Ops::kLanes * Ops::kLanes;
    for (size_t j = 0; j < done; j += Ops::kLanes) {
        const auto low0 = Ops::Load(rows.pLow0 + j);
        const auto low0Next = Ops::Load(rows.pLow0 + j + 1);
        const auto low1 = Ops::Load(rows.pLow1 + j);
        const auto low1Next = Ops::Load(rows.pLow1 + j + 1);
        const auto horizontal0 = Ops::Load(rows.pHorizontal0 + j);
        const auto horizontal0Prev = Ops::Load(rows.pHorizontal0 + j - 1);
        const auto horizontal1 = Ops::Load(rows.pHorizontal1 + j);
        const auto horizontal1Prev = Ops::Load(rows.pHorizontal1 + j - 1);
        const auto vertical0 = Ops::Load(rows.pVertical0 + j);
        const auto vertical0Next = Ops::Load(rows.pVertical0 + j + 1);
        const auto vertical1 = Ops::Load(rows.pVertical1 + j);
        const auto vertical1Next = Ops::Load(rows.pVertical1 + j + 1);
        const auto diagonal0 = Ops::Load(rows.pDiagonal0 + j);
        const auto diagonal0Prev = Ops::Load(rows.pDiagonal0 + j - 1);
        const auto diagonal1 = Ops::Load(rows.pDiagonal1 + j);
        const auto diagonal1Prev = Ops::Load(rows.pDiagonal1 + j - 1);

        const auto e = Ops::Sub(low0, Ops::Half(Ops::Add(vertical1, vertical0)));
        const auto g = Ops::Sub(Ops::Half(Ops::Add(diagonal1, diagonal0)), horizontal0);
        const auto s = Ops::Half(Ops::Sub(g, horizontal0Prev));
        const auto o = Ops::Add(Ops::Half(Ops::Add(low0, low1)), vertical1);
        const auto t = Ops::Add(Ops::Half(Ops::Add(horizontal0, horizontal1)), diagonal1);

        const auto evenEven = Ops::Add(Ops::Add(e, Ops::Quarter(Ops::Add(diagonal1Prev, diagonal0Prev))), s);
        const auto evenOdd = Ops::Sub(Ops::Sub(Ops::Half(Ops::Add(e, low0Next)), g),
                                      Ops::Quarter(Ops::Add(vertical1Next, vertical0Next)));
        const auto oddEven = Ops::Sub(Ops::Sub(o, Ops::Quarter(Ops::Add(horizontal1Prev, horizontal0Prev))),
                                      Ops::Half(Ops::Add(diagonal1Prev, t)));
        const auto oddOdd = Ops::Add(Ops::Add(Ops::Half(Ops::Add(o, vertical1Next)), t),
                                     Ops::Quarter(Ops::Add(low1Next, low0Next)));
        Ops::StoreInterleaved(rows.pOutput0 + 2 * j, evenEven, evenOdd);
        Ops::StoreInterleaved(rows.pOutput1 + 2 * j, oddEven, oddOdd);
    }
    return done;
}

}  // namespace
}  // namespace QRX::VAV::detail
