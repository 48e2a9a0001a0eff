/*
 * Converts float RGB data to YUV in place and turns opacity lines into 0 or a maximum. A single
 * line is converted by the best vector routine the CPU offers. A tile is converted row by row, and
 * its routine also depends on how its rows are aligned in memory.
 */
#include "vav/writer/input_lines.h"

#include <cstdint>

#include "buffers/buffer_2d.h"
#include "runtime/cpu_features.h"

namespace QRX::VAV {

namespace detail {

void RgbToYuvScalar(float* pR, float* pG, float* pB, uint64_t nCount)
{
    // The Y, U and V results overwrite the R, G and B cells of each position.
    for (uint64_t i = 0; i < nCount; ++i)
        RgbToYuv(pR[i], pG[i], pB[i], pR[i], pG[i], pB[i]);
}

}  // namespace detail

void RgbToYuvLine(float* pR, float* pG, float* pB, uint64_t nCount)
{
    // Only CPU features decide the routine here; unlike the tile path, no alignment is tested.
    if (QRXCpuFeatures.m_bAVX)
        detail::RgbToYuvAvx(pR, pG, pB, nCount);
    else if (QRXCpuFeatures.m_bSSE2)
        detail::RgbToYuvSse2(pR, pG, pB, nCount);
    else
        detail::RgbToYuvScalar(pR, pG, pB, nCount);
}

namespace {

using RowTransform = void (*)(float*, float*, float*, uint64_t);

// Whether every converted row of the three views (from the first view's corner) starts on an nBytes
// boundary.
bool RowsAligned(const SDK::CBuffer2D* const (&views)[3], uint64_t nBytes)
{
    const SDK::CBuffer2D& first = *views[0];
    for (const SDK::CBuffer2D* pView : views) {
        // A stride of 1000 floats is 4000 bytes, which divides by 32. A stride of 1001 floats is
        // 4004 bytes, which fails even the 16-byte test.
        const uint64_t nStrideBytes = uint64_t(int64_t(pView->GetStride())) * sizeof(float);
        const auto nStart = reinterpret_cast<uintptr_t>(pView->CellAt(first.m_nX0, first.m_nY0));
        if (nStart % nBytes != 0 || nStrideBytes % nBytes != 0)
            return false;
    }
    return true;
}

RowTransform ChooseTileTransform(const SDK::CBuffer2D* const (&views)[3], bool bVectorPath)
{
    if (!bVectorPath)
        return detail::RgbToYuvScalar;
    // The 32-byte result serves both the fused AVX2 check and the AVX check. Only the SSE2
    // fallback needs a separate 16-byte check.
    const bool bRows32 = RowsAligned(views, 32);
    if (QRXCpuFeatures.m_bAVX2 && QRXCpuFeatures.m_bFMA3 && bRows32)
        return detail::RgbToYuvFusedAvx2;
    if (QRXCpuFeatures.m_bAVX && bRows32)
        return detail::RgbToYuvAvx;
    if ((QRXCpuFeatures.m_bSSE3 || QRXCpuFeatures.m_bSSE2) && RowsAligned(views, 16))
        return detail::RgbToYuvSse2;
    return detail::RgbToYuvScalar;
}

}  // namespace

bool ConvertTileToYUV(SDK::CBuffer2D& red, SDK::CBuffer2D& green, SDK::CBuffer2D& blue, bool bVectorPath)
{
    const SDK::CBuffer2D* const views[3] = {&red, &green, &blue};
    for (const SDK::CBuffer2D* pView : views) {
        // Each view must hold floats and cover red's rectangle, because red's rows and width drive
        // the loop below. On a mismatch nothing is converted.
        if (pView->GetCellType() != SDK::CELL_IEEE4 || pView->GetData() == nullptr || pView->m_nX0 > red.m_nX0 ||
            pView->m_nY0 > red.m_nY0 || pView->m_nX1 < red.m_nX1 || pView->m_nY1 < red.m_nY1)
            return false;
    }
    const RowTransform pfnTransform = ChooseTileTransform(views, bVectorPath);
    const auto nWidth = static_cast<uint64_t>(red.GetWidth());
    for (int32_t y = red.m_nY0; y < red.m_nY1; ++y) {
        pfnTransform(reinterpret_cast<float*>(red.CellAt(red.m_nX0, y)), reinterpret_cast<float*>(green.CellAt(red.m_nX0, y)),
                     reinterpret_cast<float*>(blue.CellAt(red.m_nX0, y)), nWidth);
    }
    return true;
}

void BinariseOpacityLine(float* pLine, uint64_t nCount, float fMaximum)
{
    for (uint64_t i = 0; i < nCount; ++i)
        pLine[i] = pLine[i] < 1.0f ? 0.0f : fMaximum;
}

}  // namespace QRX::VAV
