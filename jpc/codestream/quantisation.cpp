#include "jpc/codestream/quantisation.h"

#include <cstddef>

namespace QRX::JPC {

const SQuantizationStep* FindStepEntry(const CQuantizationParameter& quantisation, int32_t nBand,
                                       uint8_t nResolutionLevel)
{
    size_t index = 0;
    if (quantisation.m_eStyle != QUANTIZATION_SCALAR_DERIVED && nResolutionLevel != 0 && nBand != 0)
        index = 3 * (size_t{nResolutionLevel} - 1) + static_cast<uint32_t>(nBand);
    if (index >= quantisation.m_vStepSizes.size())
        return nullptr;
    return &quantisation.m_vStepSizes[index];
}

bool GetSubBandStep(const CQuantizationParameter& quantisation, int32_t nBand, uint8_t nResolutionLevel,
                    SSubBandStep& step)
{
    step = SSubBandStep{};
    const SQuantizationStep* pEntry = FindStepEntry(quantisation, nBand, nResolutionLevel);
    if (pEntry == nullptr)
        return false;
    switch (quantisation.m_eStyle) {
    case QUANTIZATION_NONE:
        step.m_nExponent = pEntry->m_nMantissa & 0xFF;
        break;
    case QUANTIZATION_SCALAR_DERIVED:
        step.m_nMantissa = pEntry->m_nMantissa;
        step.m_nExponent = int32_t{pEntry->m_nExponent} + (nResolutionLevel == 0 ? 0 : 1 - int32_t{nResolutionLevel});
        break;
    default:
        step.m_nMantissa = pEntry->m_nMantissa;
        step.m_nExponent = pEntry->m_nExponent;
        break;
    }
    return true;
}

}  // namespace QRX::JPC
