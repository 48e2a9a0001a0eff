// The vector passes of the precinct transform, written once over a lane type L (included by the
// SSE3 and AVX translation units under their target options). L gives V (N floats), Load, Set, Add,
// Sub, Mul, Split (the evens and odds of 2N consecutive floats), StoreF, StoreI32 and StoreI16 (v
// rounded under the thread's rounding mode; 16-bit cells keep the low 16 bits). Every sum is taken
// in the scalar form's order, so each lane holds the scalar cell exactly.

#include <cstdint>

#include "vav/engine/forward_taps.h"
#include "vav/engine/precinct_transform.h"

namespace QRX::VAV::detail::lanes {

template <class L>
typename L::V LowSum(const typename L::V (&p)[6], typename L::V c)
{
    const float* h = kAnalysisTaps;
    return L::Add(L::Add(L::Sub(L::Sub(L::Add(L::Mul(p[5], L::Set(h[5])), L::Mul(p[4], L::Set(h[4]))),
                                       L::Mul(p[3], L::Set(h[3]))),
                                L::Mul(p[2], L::Set(h[2]))),
                         L::Mul(p[1], L::Set(h[1]))),
                  L::Mul(c, L::Set(h[0])));
}

template <class L>
typename L::V HighSum(const typename L::V (&p)[6], typename L::V c)
{
    const float* h = kAnalysisTaps;
    return L::Add(L::Sub(L::Sub(L::Add(L::Sub(L::Mul(p[4], L::Set(h[4])), L::Mul(p[5], L::Set(h[5]))),
                                       L::Mul(p[3], L::Set(h[3]))),
                                L::Mul(p[2], L::Set(h[2]))),
                         L::Mul(p[1], L::Set(h[1]))),
                  L::Mul(c, L::Set(h[0])));
}

template <class L>
void Across(const SFloatPlane& window, int32_t nWidth, int32_t nRows, const SFloatPlane& lo, const SFloatPlane& hi)
{
    using V = typename L::V;
    const int64_t nVector = nWidth / L::N * L::N;
    for (int64_t r = 0; r < nRows; ++r) {
        const float* w = window.pCells + r * window.nStride;
        float* pLo = lo.pCells + r * lo.nStride;
        float* pHi = hi.pCells + r * hi.nStride;
        for (int64_t x = 0; x < nVector; x += L::N) {
            // E[j]: the window cells 2x + j + 2i of the lanes i; O[j] likewise for odd j.
            V E[11], O[12];
            for (int j = 0; j <= 10; j += 2)
                L::Split(w + 2 * x + j, E[j], O[j + 1]);
            // The low pass centres on cell 2x + 5, the high pass on 2x + 6.
            const V low[6] = {V{}, L::Add(E[4], E[6]), L::Add(O[3], O[7]), L::Add(E[2], E[8]), L::Add(O[1], O[9]),
                              L::Add(E[0], E[10])};
            const V high[6] = {V{}, L::Add(O[5], O[7]), L::Add(E[4], E[8]), L::Add(O[3], O[9]), L::Add(E[2], E[10]),
                               L::Add(O[1], O[11])};
            L::StoreF(pLo + x, LowSum<L>(low, O[5]));
            L::StoreF(pHi + x, HighSum<L>(high, E[6]));
        }
    }
    FilterPrecinctAcrossColumns(window, nVector, nWidth, nRows, lo, hi);
}

template <class L>
typename L::V Strided(const float* p, int64_t nStride, bool bHigh)
{
    typename L::V pk[6] = {};
    for (int k = 1; k <= 5; ++k)
        pk[k] = L::Add(L::Load(p - k * nStride), L::Load(p + k * nStride));
    return bHigh ? HighSum<L>(pk, L::Load(p)) : LowSum<L>(pk, L::Load(p));
}

template <class L>
void Store(const SSubBandCells& subBand, int64_t x, int64_t y, typename L::V v, typename L::V step)
{
    const int64_t nAt = y * subBand.nStride + x;
    if (subBand.eType == SDK::CELL_INT16)
        L::StoreI16(static_cast<int16_t*>(subBand.pCells) + nAt, L::Mul(v, step));
    else if (subBand.eType == SDK::CELL_INT32)
        L::StoreI32(static_cast<int32_t*>(subBand.pCells) + nAt, L::Mul(v, step));
    else
        L::StoreF(static_cast<float*>(subBand.pCells) + nAt, v);
}

template <class L>
bool Down(const SFloatPlane& lo, const SFloatPlane& hi, int32_t nWidth, int32_t nHeight, float fStep,
          const SSubBandCells (&subBands)[4])
{
    for (const SSubBandCells& subBand : subBands) {
        if (!IsTransformCellType(subBand.eType))
            return false;
    }
    const auto& [ll, lh, hl, hh] = subBands;
    const int64_t nVector = nWidth / L::N * L::N;
    const typename L::V step = L::Set(fStep);
    for (int64_t y = 0; y < nHeight; ++y) {
        const int64_t nLowRow = 2 * y + 5;
        for (int64_t x = 0; x < nVector; x += L::N) {
            const float* pLo = lo.pCells + nLowRow * lo.nStride + x;
            const float* pHi = hi.pCells + nLowRow * hi.nStride + x;
            Store<L>(ll, x, y, Strided<L>(pLo, lo.nStride, false), step);
            Store<L>(lh, x, y, Strided<L>(pLo + lo.nStride, lo.nStride, true), step);
            Store<L>(hl, x, y, Strided<L>(pHi, hi.nStride, false), step);
            Store<L>(hh, x, y, Strided<L>(pHi + hi.nStride, hi.nStride, true), step);
        }
    }
    FilterPrecinctDownColumns(lo, hi, nVector, nWidth, nHeight, fStep, subBands);
    return true;
}

}  // namespace QRX::VAV::detail::lanes
