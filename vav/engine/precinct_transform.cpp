/*
 * Scalar forms of the precinct's two forward passes. The across pass filters each window row into
 * low and high cells for every output column. The down pass filters those lo/hi rows into four
 * sub-bands, which Store quantises or keeps as floats. The column-range variants do the work, so
 * the vector forms can hand their leftover columns to the same code.
 */
#include "vav/engine/precinct_transform.h"

#include "vav/engine/forward_taps.h"

namespace QRX::VAV::detail {

namespace {

// The window's five margin cells before the first output's centre.
constexpr int64_t kMargin = 5;

// Indexes y × nStride + x in the sub-band's own cells. Integer types get the quantised value and
// floats the raw one; any other type writes nothing and returns false.
bool Store(const SSubBandCells& subBand, int64_t x, int64_t y, float fValue, float fStep)
{
    const int64_t nAt = y * subBand.nStride + x;
    switch (subBand.eType) {
    case SDK::CELL_INT16:
        static_cast<int16_t*>(subBand.pCells)[nAt] = Quantise<int16_t>(fValue, fStep);
        return true;
    case SDK::CELL_INT32:
        static_cast<int32_t*>(subBand.pCells)[nAt] = Quantise<int32_t>(fValue, fStep);
        return true;
    case SDK::CELL_IEEE4:
        static_cast<float*>(subBand.pCells)[nAt] = fValue;
        return true;
    default:
        return false;
    }
}

}  // namespace

void FilterPrecinctAcrossColumns(const SFloatPlane& window, int64_t nFrom, int64_t nTo, int32_t nRows,
                                  const SFloatPlane& lo, const SFloatPlane& hi)
{
    for (int64_t r = 0; r < nRows; ++r) {
        // s skips the five-cell margin, so output column x gives the low pass window column 2x + 5
        // and the high pass 2x + 6; for x = 0 those are columns 5 and 6.
        const float* s = window.pCells + r * window.nStride + kMargin;
        float* pLo = lo.pCells + r * lo.nStride;
        float* pHi = hi.pCells + r * hi.nStride;
        for (int64_t x = nFrom; x < nTo; ++x) {
            pLo[x] = LowPass(s + 2 * x);
            pHi[x] = HighPass(s + 2 * x + 1);
        }
    }
}

void FilterPrecinctAcross(const SFloatPlane& window, int32_t nWidth, int32_t nRows, const SFloatPlane& lo,
                          const SFloatPlane& hi)
{
    FilterPrecinctAcrossColumns(window, 0, nWidth, nRows, lo, hi);
}

bool IsTransformCellType(SDK::CellType eType)
{
    return eType == SDK::CELL_INT16 || eType == SDK::CELL_INT32 || eType == SDK::CELL_IEEE4;
}

void FilterPrecinctDownColumns(const SFloatPlane& lo, const SFloatPlane& hi, int64_t nFrom, int64_t nTo, int32_t nHeight,
                               float fStep, const SSubBandCells (&subBands)[4])
{
    const auto& [ll, lh, hl, hh] = subBands;
    for (int64_t y = 0; y < nHeight; ++y) {
        // Row 2y of the output's frame is pair row 2y + 5; the high-pass centres one row lower.
        const int64_t nLowRow = 2 * y + kMargin;
        for (int64_t x = nFrom; x < nTo; ++x) {
            const float* pLo = lo.pCells + nLowRow * lo.nStride + x;
            const float* pHi = hi.pCells + nLowRow * hi.nStride + x;
            (void)Store(ll, x, y, LowPassStrided(pLo, lo.nStride), fStep);
            (void)Store(lh, x, y, HighPassStrided(pLo + lo.nStride, lo.nStride), fStep);
            (void)Store(hl, x, y, LowPassStrided(pHi, hi.nStride), fStep);
            (void)Store(hh, x, y, HighPassStrided(pHi + hi.nStride, hi.nStride), fStep);
        }
    }
}

bool FilterPrecinctDown(const SFloatPlane& lo, const SFloatPlane& hi, int32_t nWidth, int32_t nHeight, float fStep,
                        const SSubBandCells (&subBands)[4])
{
    // All four types are checked before anything is written, so an unsupported one leaves every
    // sub-band untouched.
    for (const SSubBandCells& subBand : subBands) {
        if (!IsTransformCellType(subBand.eType))
            return false;
    }
    FilterPrecinctDownColumns(lo, hi, 0, nWidth, nHeight, fStep, subBands);
    return true;
}

}  // namespace QRX::VAV::detail
