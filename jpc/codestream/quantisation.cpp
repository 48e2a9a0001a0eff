/*
 * Reads and writes the QCD and QCC quantisation segments and turns their stored step list into
 * each sub-band's step. Both marker classes pass the Sqcd byte and the step list to
 * CQuantizationParameter. They handle only their own length field and, for QCC, the component
 * index, whose bytes they first take off the length. A stored entry splits a 16-bit step into a
 * 5-bit exponent and an 11-bit mantissa. Under no quantisation, each entry instead keeps a
 * one-byte exponent from the stream. FindStepEntry maps a band and level to a list index, and
 * GetSubBandStep turns that entry into the signed pair the decoder uses.
 */
#include "jpc/codestream/quantisation.h"

#include <cstddef>

#include "jpc/codestream/code_stream.h"
#include "runtime/io_stream.h"

namespace QRX::JPC {

namespace {

// The top 5 bits of the value are the exponent and the low 11 bits are the mantissa, so 0x4800
// gives exponent 9 and mantissa 0.
SQuantizationStep StepFromValue(uint16_t nValue)
{
    return SQuantizationStep{static_cast<uint16_t>(nValue & 0x7FF), static_cast<uint8_t>(nValue >> 11)};
}

uint16_t ValueFromStep(const SQuantizationStep& step)
{
    return static_cast<uint16_t>((uint32_t{step.m_nExponent} << 11) | step.m_nMantissa);
}

}  // namespace

CError CQuantizationParameter::Parse(CJPC& /*codeStream*/, CIOStream& stream, uint16_t nLength)
{
    uint8_t nSqcd = 0;
    if (!stream.ReadMSB(nSqcd))
        return detail::StreamError(stream);
    // Sqcd packs the guard bits into its top three bits and the style into its low five.
    m_nGuardBits = static_cast<uint8_t>(nSqcd >> 5);
    const uint32_t nStyle = nSqcd & 0x1Fu;
    if (nStyle > QUANTIZATION_SCALAR_EXPOUNDED)
        return detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
    m_eStyle = static_cast<EQuantizationStyle>(nStyle);
    // A length shorter than its fixed fields holds no step.
    const uint32_t nStepBytes = nLength > 3 ? nLength - 3u : 0u;
    // The 3 taken off the length are the two-byte length field and Sqcd, so a length of 19 leaves
    // 16 step bytes; here each byte is one band, and its top five bits are kept.
    if (m_eStyle == QUANTIZATION_NONE) {
        for (uint32_t i = 0; i < nStepBytes; ++i) {
            uint8_t nByte = 0;
            if (!stream.ReadMSB(nByte))
                return detail::StreamError(stream);
            m_vStepSizes.push_back(SQuantizationStep{static_cast<uint16_t>(nByte >> 3), 0});
        }
        return CError();
    }
    // The derived style reads exactly one 16-bit value, whatever the length says; expounded reads
    // two bytes per step, so 16 step bytes give 8 entries.
    const uint32_t nSteps = m_eStyle == QUANTIZATION_SCALAR_DERIVED ? 1u : nStepBytes / 2;
    for (uint32_t i = 0; i < nSteps; ++i) {
        uint16_t nValue = 0;
        if (!stream.ReadMSB(nValue))
            return detail::StreamError(stream);
        m_vStepSizes.push_back(StepFromValue(nValue));
    }
    return CError();
}

CError CQuantizationParameter::UnParse(CJPC& codeStream, CIOStream& stream)
{
    if (m_eStyle < QUANTIZATION_NONE || m_eStyle > QUANTIZATION_SCALAR_EXPOUNDED)
        return detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
    if (!stream.WriteMSB(static_cast<uint8_t>((m_nGuardBits << 5) | m_eStyle)))
        return detail::StreamError(stream);
    // The count follows the main COD's level count, not the list size: 5 levels give 3 x 5 + 1 =
    // 16 steps, and later entries are not written.
    const size_t nSteps =
        m_eStyle == QUANTIZATION_SCALAR_DERIVED ? 1 : 3 * size_t{codeStream.m_COD.m_CodingStyle.m_nLevels} + 1;
    if (m_vStepSizes.size() < nSteps)
        return detail::PlainError(QRX_ERROR_INVALID_PARAMETER);
    for (size_t b = 0; b < nSteps; ++b) {
        // With no quantisation, the exponent goes back into the top five bits of one byte, the
        // reverse of Parse.
        const bool bWritten = m_eStyle == QUANTIZATION_NONE
                                  ? stream.WriteMSB(static_cast<uint8_t>(m_vStepSizes[b].m_nMantissa << 3))
                                  : stream.WriteMSB(ValueFromStep(m_vStepSizes[b]));
        if (!bWritten)
            return detail::StreamError(stream);
    }
    return CError();
}

uint32_t CQuantizationParameter::GetMemorySize() const
{
    // A fixed 40 plus 4 per step entry, so 16 entries give 104.
    return 40 + 4 * static_cast<uint32_t>(m_vStepSizes.size());
}

CQCDMarker::CQCDMarker()
{
    m_nCode = MARKER_QCD;
}

CQCDMarker& CQCDMarker::operator=(const CQCCMarker& qcc)
{
    CQuantizationParameter::operator=(qcc);
    return *this;
}

CError CQCDMarker::Parse(CJPC& codeStream, CIOStream& stream)
{
    // m_bHave is set before any read, so a segment that fails to parse still counts as present
    // while m_bValid stays false.
    m_bHave = true;
    if (!stream.ReadMSB(m_nLength))
        return detail::StreamError(stream);
    CError error = CQuantizationParameter::Parse(codeStream, stream, m_nLength);
    if (error.Failed())
        return error;
    m_bValid = true;
    return CError();
}

CError CQCDMarker::UnParse(CJPC& codeStream, CIOStream& stream)
{
    CError error = CMarker::UnParse(codeStream, stream);
    if (error.Failed())
        return error;
    if (!stream.WriteMSB(m_nLength))
        return detail::StreamError(stream);
    return CQuantizationParameter::UnParse(codeStream, stream);
}

CQCCMarker::CQCCMarker()
{
    m_nCode = MARKER_QCC;
}

CQCCMarker::CQCCMarker(const CQCDMarker& qcd) : CQuantizationParameter(qcd) {}

CError CQCCMarker::Parse(CJPC& codeStream, CIOStream& stream)
{
    m_bHave = true;
    if (!stream.ReadMSB(m_nLength) || !detail::ReadComponentIndex(codeStream, stream, m_nComponent))
        return detail::StreamError(stream);
    if (m_nComponent >= detail::GetCodeStreamCsiz(codeStream))
        return detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
    // Taking off the one or two index bytes leaves the length the base Parse expects: a length of
    // 20 with a one-byte index becomes 19, that is 16 step bytes.
    const uint16_t nIndexBytes = detail::HasWideComponentIndex(detail::GetCodeStreamCsiz(codeStream)) ? 2 : 1;
    const uint16_t nLength = m_nLength > nIndexBytes ? static_cast<uint16_t>(m_nLength - nIndexBytes) : 0;
    CError error = CQuantizationParameter::Parse(codeStream, stream, nLength);
    if (error.Failed())
        return error;
    m_bValid = true;
    return CError();
}

CError CQCCMarker::UnParse(CJPC& codeStream, CIOStream& stream)
{
    CError error = CMarker::UnParse(codeStream, stream);
    if (error.Failed())
        return error;
    if (!stream.WriteMSB(m_nLength) || !detail::WriteComponentIndex(codeStream, stream, m_nComponent))
        return detail::StreamError(stream);
    return CQuantizationParameter::UnParse(codeStream, stream);
}

const SQuantizationStep* FindStepEntry(const CQuantizationParameter& quantisation, int32_t nBand,
                                       uint8_t nResolutionLevel)
{
    size_t index = 0;
    // Level 2, HH (band 3) gives 3 x 1 + 3 = 6, while level 1, HL gives 1.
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
        // Parse stores at most a 5-bit value here, so the mask keeps it whole; the result's
        // mantissa stays 0.
        step.m_nExponent = pEntry->m_nMantissa & 0xFF;
        break;
    case QUANTIZATION_SCALAR_DERIVED:
        step.m_nMantissa = pEntry->m_nMantissa;
        // With a stored exponent of 10, level 3 gives 10 + 1 - 3 = 8, and level 1 gives 10.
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
