/*
 * Reads and writes the coding style segments of a JPEG 2000 code stream: COD for the main or tile
 * header, and COC for one component. Both share CCodingStyleParameter for the decomposition
 * levels, code-block exponents, transform and optional precinct sizes, and COD adds
 * CProgressionOrderType. Parse reads the fields in stream order and sets m_bValid only after every
 * field has passed. UnParse lets the base marker write its part first, then writes the same fields
 * in the same order. The two assignment paths between COD and COC carry a component's own style
 * into or out of the per-component COD list.
 */
#include "jpc/codestream/coding_style_markers.h"

#include "runtime/io_stream.h"

namespace QRX::JPC {

CError CProgressionOrderType::Parse(CJPC& /*codeStream*/, CIOStream& stream)
{
    uint8_t nOrder = 0;
    if (!stream.ReadMSB(nOrder))
        return detail::StreamError(stream);
    // The enum runs from PROGRESSION_LRCP (0) to PROGRESSION_CPRL (4), so checking the upper bound
    // on an unsigned byte covers the whole range.
    if (nOrder > PROGRESSION_CPRL)
        return detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
    m_eOrder = static_cast<EProgressionOrder>(nOrder);
    return CError();
}

CError CProgressionOrderType::UnParse(CJPC& /*codeStream*/, CIOStream& stream)
{
    // An order that is out of range, for example one forced in by a cast, is written as LRCP so
    // the byte in the stream stays within 0 to 4.
    const bool bKnown = m_eOrder >= PROGRESSION_LRCP && m_eOrder <= PROGRESSION_CPRL;
    if (!stream.WriteMSB(static_cast<uint8_t>(bKnown ? m_eOrder : PROGRESSION_LRCP)))
        return detail::StreamError(stream);
    return CError();
}

CError CCodingStyleParameter::Parse(CJPC& /*codeStream*/, CIOStream& stream, bool bPrecinctsDefined)
{
    uint8_t nWidth = 0;
    uint8_t nHeight = 0;
    if (!stream.ReadMSB(m_nLevels) || !stream.ReadMSB(nWidth) || !stream.ReadMSB(nHeight))
        return detail::StreamError(stream);
    // Wrapping in 8 bits would let a byte near 255 pass as a small exponent.
    const uint32_t nXcb = uint32_t{nWidth} + 2;
    const uint32_t nYcb = uint32_t{nHeight} + 2;
    // The exponents are stored before the range check, so a failed parse can leave them holding
    // these truncated values.
    m_nXcb = static_cast<uint8_t>(nXcb);
    m_nYcb = static_cast<uint8_t>(nYcb);
    // For example, stream bytes 4 and 4 give exponents 6 and 6 (64 by 64 code blocks) and pass,
    // while 7 and 6 sum to 13 and are rejected.
    if (nXcb > 10 || nYcb > 10 || nXcb + nYcb > 12)
        return detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
    uint8_t nTransform = 0;
    if (!stream.ReadMSB(m_nCodeBlockStyle) || !stream.ReadMSB(nTransform))
        return detail::StreamError(stream);
    if (nTransform > TRANSFORM_REVERSIBLE_5_3)
        return detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
    m_eTransform = static_cast<ETransform>(nTransform);
    if (!bPrecinctsDefined)
        return CError();
    // A code stream with NL levels has NL+1 resolutions, so NL = 5 reads six bytes.
    for (uint32_t r = 0; r <= m_nLevels; ++r) {
        uint8_t nSize = 0;
        if (!stream.ReadMSB(nSize))
            return detail::StreamError(stream);
        m_vPrecinctSizes.push_back(nSize);
    }
    return CError();
}

CError CCodingStyleParameter::UnParse(CJPC& /*codeStream*/, CIOStream& stream, bool bPrecinctsDefined)
{
    if (!stream.WriteMSB(m_nLevels) || !stream.WriteMSB(static_cast<uint8_t>(m_nXcb - 2)) ||
        !stream.WriteMSB(static_cast<uint8_t>(m_nYcb - 2)) || !stream.WriteMSB(m_nCodeBlockStyle))
        return detail::StreamError(stream);
    // By the time this check fails, the first four bytes are already in the stream.
    if (m_eTransform != TRANSFORM_IRREVERSIBLE_9_7 && m_eTransform != TRANSFORM_REVERSIBLE_5_3)
        return detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
    if (!stream.WriteMSB(static_cast<uint8_t>(m_eTransform)))
        return detail::StreamError(stream);
    if (!bPrecinctsDefined)
        return CError();
    // Each of the NL+1 resolutions needs a byte, so a list shorter than that is refused before
    // anything is written for it.
    if (m_vPrecinctSizes.size() < size_t{m_nLevels} + 1)
        return detail::PlainError(QRX_ERROR_INVALID_PARAMETER);
    for (uint32_t r = 0; r <= m_nLevels; ++r) {
        if (!stream.WriteMSB(m_vPrecinctSizes[r]))
            return detail::StreamError(stream);
    }
    return CError();
}

CCODMarker::CCODMarker()
{
    m_nCode = MARKER_COD;
}

CCODMarker& CCODMarker::operator=(const CCOCMarker& coc)
{
    m_nOffset = coc.m_nOffset;
    m_nLength = coc.m_nLength;
    // Only the precincts bit is replaced; the SOP and EPH bits of the COD stay as they were.
    m_nScod = static_cast<uint8_t>((m_nScod & ~SCOD_PRECINCTS) | (coc.m_bScoc ? SCOD_PRECINCTS : 0));
    m_CodingStyle = coc.m_CodingStyle;
    return *this;
}

CError CCODMarker::Parse(CJPC& codeStream, CIOStream& stream)
{
    m_bHave = true;
    uint8_t nScod = 0;
    if (!stream.ReadMSB(m_nLength) || !stream.ReadMSB(nScod))
        return detail::StreamError(stream);
    // The bits are ORed into the current value, so bits that are already set are never cleared,
    // and bits above the three flags are dropped.
    m_nScod |= nScod & (SCOD_PRECINCTS | SCOD_SOP | SCOD_EPH);
    CError error = m_ProgressionOrder.Parse(codeStream, stream);
    if (error.Failed())
        return error;
    uint8_t nMCT = 0;
    if (!stream.ReadMSB(m_nLayers) || !stream.ReadMSB(nMCT))
        return detail::StreamError(stream);
    m_bMCT = nMCT != 0;
    // HasPrecincts sees the bit that was just read, which decides whether the precinct bytes
    // follow.
    error = m_CodingStyle.Parse(codeStream, stream, HasPrecincts());
    if (error.Failed())
        return error;
    m_bValid = true;
    return CError();
}

CError CCODMarker::UnParse(CJPC& codeStream, CIOStream& stream)
{
    CError error = CMarker::UnParse(codeStream, stream);
    if (error.Failed())
        return error;
    // Only the three flag bits go out, matching what Parse keeps.
    if (!stream.WriteMSB(m_nLength) || !stream.WriteMSB(static_cast<uint8_t>(m_nScod & 0x07)))
        return detail::StreamError(stream);
    error = m_ProgressionOrder.UnParse(codeStream, stream);
    if (error.Failed())
        return error;
    if (!stream.WriteMSB(m_nLayers) || !stream.WriteMSB(static_cast<uint8_t>(m_bMCT ? 1 : 0)))
        return detail::StreamError(stream);
    return m_CodingStyle.UnParse(codeStream, stream, HasPrecincts());
}

CCOCMarker::CCOCMarker()
{
    m_nCode = MARKER_COC;
}

CCOCMarker::CCOCMarker(const CCODMarker& cod)
    : m_bScoc(cod.HasPrecincts()), m_CodingStyle(cod.m_CodingStyle)
{
    m_nOffset = cod.m_nOffset;
    m_nLength = cod.m_nLength;
}

CError CCOCMarker::Parse(CJPC& codeStream, CIOStream& stream)
{
    m_bHave = true;
    uint8_t nScoc = 0;
    // The component index is one or two bytes depending on Csiz, which is why the code stream is
    // passed to the helper.
    if (!stream.ReadMSB(m_nLength) || !detail::ReadComponentIndex(codeStream, stream, m_nComponent) ||
        !stream.ReadMSB(nScoc))
        return detail::StreamError(stream);
    if (m_nComponent >= detail::GetCodeStreamCsiz(codeStream))
        return detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
    // Only bit 0 of Scoc is looked at, and it only sets the flag, so a true taken over from a COD
    // in the constructor stays true.
    if ((nScoc & 0x01) != 0)
        m_bScoc = true;
    CError error = m_CodingStyle.Parse(codeStream, stream, m_bScoc);
    if (error.Failed())
        return error;
    m_bValid = true;
    return CError();
}

CError CCOCMarker::UnParse(CJPC& codeStream, CIOStream& stream)
{
    CError error = CMarker::UnParse(codeStream, stream);
    if (error.Failed())
        return error;
    if (!stream.WriteMSB(m_nLength) || !detail::WriteComponentIndex(codeStream, stream, m_nComponent) ||
        !stream.WriteMSB(static_cast<uint8_t>(m_bScoc ? 1 : 0)))
        return detail::StreamError(stream);
    return m_CodingStyle.UnParse(codeStream, stream, m_bScoc);
}

}  // namespace QRX::JPC
