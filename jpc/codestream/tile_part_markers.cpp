/*
 * Reads and writes the SOT, SOP and EPH marker segments with big-endian fields. SOT parsing starts
 * after its marker code and reads the length, Isot, Psot, TPsot and TNsot. SOP and EPH parsing
 * read the marker code themselves and mark the segment present only when the expected code
 * appears.
 */
#include "jpc/codestream/tile_part_markers.h"

#include "runtime/io_stream.h"

namespace QRX::JPC {

CSOTMarker::CSOTMarker()
{
    m_nCode = MARKER_SOT;
    // This is the fixed SOT length: 2 bytes of length, 2 of Isot, 4 of Psot and 1 each of TPsot
    // and TNsot.
    m_nLength = 10;
}

CError CSOTMarker::Parse(CJPC& /*codeStream*/, CIOStream& stream)
{
    // Presence is set before the reads, so a truncated segment shows as present but not valid.
    m_bHave = true;
    if (!stream.ReadMSB(m_nLength) || !stream.ReadMSB(m_nIsot) || !stream.ReadMSB(m_nPsot) ||
        !stream.ReadMSB(m_nTPsot) || !stream.ReadMSB(m_nTNsot))
        return detail::StreamError(stream);
    m_bValid = true;
    if (m_nPsot == 12 && !stream.IsPacketStream())
        m_nPsot = 14;
    return CError();
}

CError CSOTMarker::UnParse(CJPC& codeStream, CIOStream& stream)
{
    CError error = CMarker::UnParse(codeStream, stream);
    if (error.Failed())
        return error;
    if (!stream.WriteMSB(m_nLength) || !stream.WriteMSB(m_nIsot) || !stream.WriteMSB(m_nPsot) ||
        !stream.WriteMSB(m_nTPsot) || !stream.WriteMSB(m_nTNsot))
        return detail::StreamError(stream);
    return CError();
}

CSOPMarker::CSOPMarker()
{
    m_nCode = MARKER_SOP;
}

CError CSOPMarker::Parse(CJPC& codeStream, CIOStream& stream)
{
    CError error = CMarker::Parse(codeStream, stream);
    // An unexpected code still returns success, and the caller learns of it through m_bHave and
    // m_bValid.
    if (error.Failed() || m_nCode != MARKER_SOP)
        return CError();
    m_bHave = true;
    // The segment is valid only when both the length and Nsop were read.
    m_bValid = stream.ReadMSB(m_nLength) && stream.ReadMSB(m_nNsop);
    return CError();
}

CError CSOPMarker::UnParse(CJPC& codeStream, CIOStream& stream)
{
    // The fixed SOP length is 2 bytes of length plus 2 of Nsop.
    m_nLength = 4;
    CError error = CMarker::UnParse(codeStream, stream);
    if (error.Failed())
        return error;
    if (!stream.WriteMSB(m_nLength) || !stream.WriteMSB(m_nNsop))
        return detail::StreamError(stream);
    return CError();
}

CEPHMarker::CEPHMarker()
{
    m_nCode = MARKER_EPH;
}

CError CEPHMarker::Parse(CJPC& codeStream, CIOStream& stream)
{
    CError error = CMarker::Parse(codeStream, stream);
    if (!error.Failed() && m_nCode == MARKER_EPH) {
        m_bHave = true;
        m_bValid = true;
    }
    // The result is always success, so presence is reported only through m_bHave and m_bValid.
    return CError();
}

}  // namespace QRX::JPC
