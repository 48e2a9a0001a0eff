#include "vav/engine/inverse_wavelet.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "runtime/cpu_features.h"
#include "vav/engine/inverse_wavelet_rows.h"

namespace QRX::VAV {

namespace detail {

WaveletPath ChooseWaveletPath(SDK::CellType eType) noexcept
{
    const bool bAvx2 = static_cast<bool>(QRXCpuFeatures.m_bAVX2);
    if (eType == SDK::CELL_INT16) {
        if (bAvx2)
            return WaveletPath::kAvx2;
        if (QRXCpuFeatures.m_bSSE3)
            return WaveletPath::kSse3;
        if (QRXCpuFeatures.m_bSSE2)
            return WaveletPath::kSse2;
    } else if (eType == SDK::CELL_INT32) {
        if (bAvx2)
            return WaveletPath::kAvx2;
        if (QRXCpuFeatures.m_bSSE41)
            return WaveletPath::kSse41;
        if (QRXCpuFeatures.m_bSSE3)
            return WaveletPath::kSse3;
    }
    return WaveletPath::kScalar;
}

const char* WaveletPathName(WaveletPath ePath) noexcept
{
    switch (ePath) {
    case WaveletPath::kScalar:
        return "scalar";
    case WaveletPath::kSse2:
        return "SSE2";
    case WaveletPath::kSse3:
        return "SSE3";
    case WaveletPath::kSse41:
        return "SSE4.1";
    case WaveletPath::kAvx2:
        return "AVX2";
    }
    return "?";
}

}  // namespace detail

namespace {

using detail::Half;
using detail::Minus;
using detail::Plus;
using detail::Quarter;
using detail::WaveletPath;
using detail::WaveletRowLoop;
using detail::WaveletRows;

// ---- The reference loops, from column `nFirst` on ----

template <class T>
void BilinearRowsScalar(const WaveletRows<T>& rows, size_t nFirst, size_t nColumns)
{
    for (size_t j = nFirst; j < nColumns; ++j) {
        const T a = rows.pLow0[j];
        const T b = rows.pLow0[j + 1];
        const T c = rows.pLow1[j];
        const T d = rows.pLow1[j + 1];
        rows.pOutput0[2 * j] = a;
        rows.pOutput0[2 * j + 1] = Half(Plus(a, b));
        rows.pOutput1[2 * j] = Half(Plus(a, c));
        rows.pOutput1[2 * j + 1] = Quarter(Plus(Plus(Plus(a, b), c), d));
    }
}

template <class T>
void SynthesisRowsScalar(const WaveletRows<T>& rows, size_t nFirst, size_t nColumns)
{
    // Row i of L and H is index 0 below, row i + 1 index 1; row i - 1 of V and D is index 0, row i
    // index 1.
    const T* L0 = rows.pLow0;
    const T* L1 = rows.pLow1;
    const T* H0 = rows.pHorizontal0;
    const T* H1 = rows.pHorizontal1;
    const T* V0 = rows.pVertical0;
    const T* V1 = rows.pVertical1;
    const T* D0 = rows.pDiagonal0;
    const T* D1 = rows.pDiagonal1;
    // Signed, because column 0 reads the cells at index -1 of H and D: with an unsigned j, j - 1
    // would wrap and the pointer sum would overflow.
    const ptrdiff_t nEnd = static_cast<ptrdiff_t>(nColumns);
    for (ptrdiff_t j = static_cast<ptrdiff_t>(nFirst); j < nEnd; ++j) {
        const T e = Minus(L0[j], Half(Plus(V1[j], V0[j])));
        const T g = Minus(Half(Plus(D1[j], D0[j])), H0[j]);
        const T s = Half(Minus(g, H0[j - 1]));
        const T o = Plus(Half(Plus(L0[j], L1[j])), V1[j]);
        const T t = Plus(Half(Plus(H0[j], H1[j])), D1[j]);
        rows.pOutput0[2 * j] = Plus(Plus(e, Quarter(Plus(D1[j - 1], D0[j - 1]))), s);
        rows.pOutput0[2 * j + 1] = Minus(Minus(Half(Plus(e, L0[j + 1])), g), Quarter(Plus(V1[j + 1], V0[j + 1])));
        rows.pOutput1[2 * j] = Minus(Minus(o, Quarter(Plus(H1[j - 1], H0[j - 1]))), Half(Plus(D1[j - 1], t)));
        rows.pOutput1[2 * j + 1] = Plus(Plus(Half(Plus(o, V1[j + 1])), t), Quarter(Plus(L1[j + 1], L0[j + 1])));
    }
}

// ---- The vector loop of the chosen path ----

template <class T>
WaveletRowLoop<T> VectorLoop(bool bSynthesis, WaveletPath ePath);

template <>
WaveletRowLoop<int16_t> VectorLoop<int16_t>(bool bSynthesis, WaveletPath ePath)
{
    switch (ePath) {
    case WaveletPath::kAvx2:
        return bSynthesis ? detail::SynthesisRowsInt16Avx2 : detail::BilinearRowsInt16Avx2;
    case WaveletPath::kSse3:
        return bSynthesis ? detail::SynthesisRowsInt16Sse3 : detail::BilinearRowsInt16Sse3;
    case WaveletPath::kSse2:
        return bSynthesis ? detail::SynthesisRowsInt16Sse2 : detail::BilinearRowsInt16Sse2;
    default:
        return nullptr;
    }
}

template <>
WaveletRowLoop<int32_t> VectorLoop<int32_t>(bool bSynthesis, WaveletPath ePath)
{
    switch (ePath) {
    case WaveletPath::kAvx2:
        return bSynthesis ? detail::SynthesisRowsInt32Avx2 : detail::BilinearRowsInt32Avx2;
    case WaveletPath::kSse41:
        return bSynthesis ? detail::SynthesisRowsInt32Sse41 : detail::BilinearRowsInt32Sse41;
    case WaveletPath::kSse3:
        return bSynthesis ? detail::SynthesisRowsInt32Sse3 : detail::BilinearRowsInt32Sse3;
    default:
        return nullptr;
    }
}

// ---- Inputs ----

// One input sub-band as the loops read it: `pFirst` is the cell at the window's first column and row,
// and window row r starts `nStride * r` cells after it (a stride of 0 repeats one row).
template <class T>
struct Plane {
    const T* pFirst = nullptr;
    int64_t nStride = 0;

    const T* Row(int64_t nRow) const { return pFirst + nStride * nRow; }
};

template <class T>
T* CellAt(const SDK::CBuffer2D& buffer, int64_t nX, int64_t nY)
{
    return reinterpret_cast<T*>(buffer.CellAt(nX, nY));
}

// The cells a decode reads from one band, in the parent level's coordinates: from the quadrant's
// origin, but from column -1 for the bands high-pass across columns (1, 3) and from row -1 for those
// high-pass across rows (2, 3). Every window is w'/2 + 1 columns by h'/2 + 1 rows.
struct Window {
    int64_t nX0, nY0, nX1, nY1;
};

Window BandWindow(const SParentQuadrant& parent, uint32_t nBand, int64_t nColumns, int64_t nRows)
{
    const int64_t nX0 = int64_t{parent.nX0} - ((nBand & 1) ? 1 : 0);
    const int64_t nY0 = int64_t{parent.nY0} - ((nBand & 2) ? 1 : 0);
    return {nX0, nY0, nX0 + nColumns + 1, nY0 + nRows + 1};
}

// Points the plane at the band's own cells when the band holds the whole window; otherwise points
// it at zeroed scratch cells holding whatever part of the window the band does have, and sets
// bIncomplete. False when the scratch cells cannot be had.
template <class T>
bool PreparePlane(const SDK::CBuffer2D* pBand, SDK::CellType eType, const Window& window, SDK::CBuffer2D& scratch,
                  Plane<T>& plane, bool& bIncomplete)
{
    const bool bUsable = pBand && pBand->GetData() && pBand->GetCellType() == eType;
    if (bUsable && window.nX0 >= pBand->m_nX0 && window.nY0 >= pBand->m_nY0 && window.nX1 <= pBand->m_nX1 &&
        window.nY1 <= pBand->m_nY1) {
        plane.pFirst = CellAt<T>(*pBand, window.nX0, window.nY0);
        plane.nStride = pBand->GetStride();
        return true;
    }
    bIncomplete = true;
    const int64_t nWidth = window.nX1 - window.nX0;
    const int64_t nHeight = window.nY1 - window.nY0;
    const int64_t nX0 = bUsable ? std::max<int64_t>(window.nX0, pBand->m_nX0) : 0;
    const int64_t nY0 = bUsable ? std::max<int64_t>(window.nY0, pBand->m_nY0) : 0;
    const int64_t nX1 = bUsable ? std::min<int64_t>(window.nX1, pBand->m_nX1) : 0;
    const int64_t nY1 = bUsable ? std::min<int64_t>(window.nY1, pBand->m_nY1) : 0;
    const bool bOverlap = nX0 < nX1 && nY0 < nY1;
    // Without an overlap one row of zeros, repeated, serves the whole window.
    if (!scratch.Alloc(0, 0, static_cast<uint32_t>(nWidth), static_cast<uint32_t>(bOverlap ? nHeight : 1), eType, 0))
        return false;
    scratch.Clear();
    plane.pFirst = static_cast<const T*>(scratch.GetData());
    plane.nStride = bOverlap ? scratch.GetStride() : 0;
    for (int64_t y = nY0; bOverlap && y < nY1; ++y) {
        T* pTarget = static_cast<T*>(scratch.GetData()) + (y - window.nY0) * scratch.GetStride() + (nX0 - window.nX0);
        std::memcpy(pTarget, CellAt<T>(*pBand, nX0, y), static_cast<size_t>(nX1 - nX0) * sizeof(T));
    }
    return true;
}

template <class T>
ELowBandResult DecodeLowBand(SDK::CBuffer2D& output, const SDK::CRect2D& core, const SParentQuadrant& parent,
                             bool bSynthesis)
{
    const SDK::CellType eType = output.GetCellType();
    const int64_t nOutputWidth = (core.GetWidth() + 1) & ~int64_t{1};
    const int64_t nOutputHeight = (core.GetHeight() + 1) & ~int64_t{1};
    const int64_t nColumns = nOutputWidth / 2;
    const int64_t nRows = nOutputHeight / 2;
    bool bIncomplete = false;
    Plane<T> planes[4];
    SDK::CBuffer2D scratch[4];
    for (uint32_t nBand = 0; nBand < (bSynthesis ? 4u : 1u); ++nBand) {
        if (!PreparePlane(parent.pSubBands[nBand], eType, BandWindow(parent, nBand, nColumns, nRows), scratch[nBand],
                          planes[nBand], bIncomplete))
            return ELowBandResult::kRefused;
    }
    const WaveletRowLoop<T> vectorLoop = VectorLoop<T>(bSynthesis, detail::ChooseWaveletPath(eType));
    const size_t nCount = static_cast<size_t>(nColumns);
    // Bands high-pass across columns are read from window column -1 on, so their column 0 is the
    // window's second cell.
    for (int64_t i = 0; i < nRows; ++i) {
        WaveletRows<T> rows;
        rows.pLow0 = planes[0].Row(i);
        rows.pLow1 = planes[0].Row(i + 1);
        if (bSynthesis) {
            rows.pHorizontal0 = planes[1].Row(i) + 1;
            rows.pHorizontal1 = planes[1].Row(i + 1) + 1;
            rows.pVertical0 = planes[2].Row(i);
            rows.pVertical1 = planes[2].Row(i + 1);
            rows.pDiagonal0 = planes[3].Row(i) + 1;
            rows.pDiagonal1 = planes[3].Row(i + 1) + 1;
        }
        rows.pOutput0 = CellAt<T>(output, core.m_nX0, core.m_nY0 + 2 * i);
        rows.pOutput1 = CellAt<T>(output, core.m_nX0, core.m_nY0 + 2 * i + 1);
        const size_t nDone = vectorLoop ? vectorLoop(rows, nCount) : 0;
        if (bSynthesis)
            SynthesisRowsScalar(rows, nDone, nCount);
        else
            BilinearRowsScalar(rows, nDone, nCount);
    }
    return bIncomplete ? ELowBandResult::kIncomplete : ELowBandResult::kComplete;
}

ELowBandResult DecodeLowBand(SDK::CBuffer2D& output, const SDK::CRect2D& core, const SParentQuadrant& parent,
                             bool bSynthesis)
{
    if (core.GetWidth() < 0 || core.GetHeight() < 0)
        return ELowBandResult::kRefused;
    if (core.GetWidth() == 0 || core.GetHeight() == 0)
        return ELowBandResult::kComplete;
    if (!output.GetData())
        return ELowBandResult::kRefused;
    const int64_t nOutputX1 = int64_t{core.m_nX0} + ((core.GetWidth() + 1) & ~int64_t{1});
    const int64_t nOutputY1 = int64_t{core.m_nY0} + ((core.GetHeight() + 1) & ~int64_t{1});
    const bool bInside = core.m_nX0 >= output.m_nX0 && core.m_nY0 >= output.m_nY0 && nOutputX1 <= output.m_nX1 &&
                         nOutputY1 <= output.m_nY1;
    if (!bInside)
        return ELowBandResult::kRefused;
    switch (output.GetCellType()) {
    case SDK::CELL_INT16:
        return DecodeLowBand<int16_t>(output, core, parent, bSynthesis);
    case SDK::CELL_INT32:
        return DecodeLowBand<int32_t>(output, core, parent, bSynthesis);
    default:
        return ELowBandResult::kRefused;
    }
}

}  // namespace

ELowBandResult UpsampleBilinear(SDK::CBuffer2D& output, const SDK::CRect2D& core, const SParentQuadrant& parent)
{
    return DecodeLowBand(output, core, parent, false);
}

ELowBandResult SynthesizeTwoTap(SDK::CBuffer2D& output, const SDK::CRect2D& core, const SParentQuadrant& parent)
{
    return DecodeLowBand(output, core, parent, true);
}

}  // namespace QRX::VAV
