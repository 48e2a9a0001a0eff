#include "vav/writer/input_lines.h"

#include "runtime/cpu_features.h"

namespace QRX::VAV {

namespace detail {

void RgbToYuvScalar(float* pR, float* pG, float* pB, uint64_t nCount)
{
    for (uint64_t i = 0; i < nCount; ++i)
        RgbToYuv(pR[i], pG[i], pB[i], pR[i], pG[i], pB[i]);
}

}  // namespace detail

void RgbToYuvLine(float* pR, float* pG, float* pB, uint64_t nCount)
{
    if (QRXCpuFeatures.m_bAVX)
        detail::RgbToYuvAvx(pR, pG, pB, nCount);
    else if (QRXCpuFeatures.m_bSSE2)
        detail::RgbToYuvSse2(pR, pG, pB, nCount);
    else
        detail::RgbToYuvScalar(pR, pG, pB, nCount);
}

void BinariseOpacityLine(float* pLine, uint64_t nCount, float fMaximum)
{
    for (uint64_t i = 0; i < nCount; ++i)
        pLine[i] = pLine[i] < 1.0f ? 0.0f : fMaximum;
}

}  // namespace QRX::VAV
