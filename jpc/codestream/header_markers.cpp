/*
 * Reads and writes the RGN, POC, COM and CRG segments of the main and tile-part headers. Each
 * Parse sets m_bHave before reading and m_bValid only once the body has been accepted. For COM,
 * read failures and unknown Rcom values still count as success, with m_bValid left false. Each
 * UnParse lets the base marker write its part, then writes the body in stream order. CCOMMarker
 * owns a zero-terminated character block, which is copied in full on copy and assignment and is
 * set either from Latin text or from a short description of a binary comment.
 */
#include "jpc/codestream/header_markers.h"

#include <cstring>

#include "runtime/format_engine.h"
#include "runtime/io_stream.h"

namespace QRX::JPC {

CRGNMarker::CRGNMarker()
{
    m_nCode = MARKER_RGN;
}

CError CRGNMarker::Parse(CJPC& codeStream, CIOStream& stream)
{
    m_bHave = true;
    uint8_t nSrgn = 0;
    if (!stream.ReadMSB(m_nLength) || !detail::ReadComponentIndex(codeStream, stream, m_nComponent) ||
        !stream.ReadMSB(nSrgn))
        return detail::StreamError(stream);
    if (m_nComponent >= detail::GetCodeStreamCsiz(codeStream))
        return detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
    // Srgn is stored before the check, so a rejected segment still shows the value it carried.
    m_nSrgn = nSrgn;
    if (nSrgn != 0)
        return detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
    if (!stream.ReadMSB(m_nSPrgn))
        return detail::StreamError(stream);
    m_bValid = true;
    return CError();
}

CError CRGNMarker::UnParse(CJPC& codeStream, CIOStream& stream)
{
    CError error = CMarker::UnParse(codeStream, stream);
    if (error.Failed())
        return error;
    if (!stream.WriteMSB(m_nLength) || !detail::WriteComponentIndex(codeStream, stream, m_nComponent) ||
        !stream.WriteMSB(static_cast<uint8_t>(m_nSrgn)) || !stream.WriteMSB(m_nSPrgn))
        return detail::StreamError(stream);
    return CError();
}

CPOCMarker::CPOCMarker()
{
    m_nCode = MARKER_POC;
}

CError CPOCMarker::Parse(CJPC& codeStream, CIOStream& stream)
{
    m_bHave = true;
    m_vChanges.clear();
    if (!stream.ReadMSB(m_nLength))
        return detail::StreamError(stream);
    const bool bWide = detail::HasWideComponentIndex(detail::GetCodeStreamCsiz(codeStream));
    // Each change holds RSpoc (1 byte), CSpoc, LYEpoc (2), REpoc (1), CEpoc and Ppoc (1). With
    // one-byte component indices that is 7 bytes and with two-byte indices it is 9, so Lpoc = 16
    // gives (16 - 2) / 7 = 2 changes. An Lpoc below 9 gives no changes.
    const int32_t nChanges = (int32_t{m_nLength} - 2) / (bWide ? 9 : 7);
    for (int32_t i = 0; i < nChanges; ++i) {
        SProgressionChange change;
        if (!stream.ReadMSB(change.m_nRSpoc) || !detail::ReadComponentIndex(codeStream, stream, change.m_nCSpoc) ||
            !stream.ReadMSB(change.m_nLYEpoc) || !stream.ReadMSB(change.m_nREpoc) ||
            !detail::ReadComponentIndex(codeStream, stream, change.m_nCEpoc))
            return detail::StreamError(stream);
        // With one-byte indices an end component of 256 cannot be written directly, so 0 stands
        // for it.
        if (!bWide && change.m_nCEpoc == 0)
            change.m_nCEpoc = 256;
        CError error = change.m_Ppoc.Parse(codeStream, stream);
        if (error.Failed())
            return error;
        m_vChanges.push_back(change);
    }
    m_bValid = true;
    return CError();
}

CError CPOCMarker::UnParse(CJPC& codeStream, CIOStream& stream)
{
    CError error = CMarker::UnParse(codeStream, stream);
    if (error.Failed())
        return error;
    if (!stream.WriteMSB(m_nLength))
        return detail::StreamError(stream);
    for (SProgressionChange& change : m_vChanges) {
        if (!stream.WriteMSB(change.m_nRSpoc) || !detail::WriteComponentIndex(codeStream, stream, change.m_nCSpoc) ||
            !stream.WriteMSB(change.m_nLYEpoc) || !stream.WriteMSB(change.m_nREpoc) ||
            !detail::WriteComponentIndex(codeStream, stream, change.m_nCEpoc))
            return detail::StreamError(stream);
        error = change.m_Ppoc.UnParse(codeStream, stream);
        if (error.Failed())
            return error;
    }
    return CError();
}

CCOMMarker::CCOMMarker()
{
    m_nCode = MARKER_COM;
}

CCOMMarker::CCOMMarker(const CCOMMarker& other)
{
    m_nCode = MARKER_COM;
    CopyFrom(other);
}

CCOMMarker& CCOMMarker::operator=(const CCOMMarker& other)
{
    // Without this check, resetting the block would free the data that CopyFrom is about to copy
    // from.
    if (this != &other) {
        CMarker::operator=(other);
        m_pData.reset();
        m_nDataSize = 0;
        CopyFrom(other);
    }
    return *this;
}

void CCOMMarker::CopyFrom(const CCOMMarker& other)
{
    // A source without data copies nothing here, so length and Rcom are only taken over together
    // with a block.
    if (!other.m_pData)
        return;
    m_nLength = other.m_nLength;
    m_nRcom = other.m_nRcom;
    m_pData = std::make_unique<char[]>(other.m_nDataSize);
    std::memcpy(m_pData.get(), other.m_pData.get(), other.m_nDataSize);
    m_nDataSize = other.m_nDataSize;
}

void CCOMMarker::SetText(const char* pText)
{
    // A null text is treated as empty, which still leaves a one-byte block holding only the
    // terminating zero.
    const size_t nLength = pText ? std::strlen(pText) : 0;
    m_pData = std::make_unique<char[]>(nLength + 1);
    if (nLength != 0)
        std::memcpy(m_pData.get(), pText, nLength);
    m_nDataSize = nLength + 1;
    m_nRcom = RCOM_LATIN;
    // The four extra bytes are Lcom and Rcom, two bytes each, so "abc" gives a four-byte block and
    // Lcom 7.
    m_nLength = static_cast<uint16_t>(nLength + 4);
    m_bValid = true;
}

CError CCOMMarker::Parse(CJPC& /*codeStream*/, CIOStream& stream)
{
    m_bHave = true;
    uint16_t nRcom = 0;
    // A failed read returns success with m_bValid false, and callers go by that flag.
    if (!stream.ReadMSB(m_nLength) || !stream.ReadMSB(nRcom))
        return CError();
    if (nRcom != RCOM_BINARY && nRcom != RCOM_LATIN)
        return CError();
    m_nRcom = nRcom;
    // For example, Lcom = 10 means 6 text bytes, which go into a 7-byte block whose last byte
    // stays zero from make_unique.
    const int32_t nBytes = int32_t{m_nLength} - 4;
    if (nRcom == RCOM_LATIN) {
        if (nBytes <= 0) {
            m_bValid = true;
            return CError();
        }
        m_pData = std::make_unique<char[]>(size_t(nBytes) + 1);
        m_nDataSize = size_t(nBytes) + 1;
        m_bValid = stream.Read(m_pData.get(), uint32_t(nBytes));
        return CError();
    }
    // The binary payload is not kept: a description replaces it and the bytes are skipped one at a
    // time, stopping early at the end of the stream.
    if (nBytes > 0) {
        char description[100];
        const QRX::detail::FormatResult result =
            QRX::detail::Format(description, sizeof description, "Binary comment (%d bytes)", nBytes);
        m_nDataSize = result.length + 1;
        m_pData = std::make_unique<char[]>(m_nDataSize);
        std::memcpy(m_pData.get(), description, m_nDataSize);
        for (int32_t i = 0; i < nBytes; ++i) {
            uint8_t nByte = 0;
            if (!stream.ReadMSB(nByte))
                break;
        }
    }
    m_bValid = true;
    return CError();
}

CError CCOMMarker::UnParse(CJPC& codeStream, CIOStream& stream)
{
    // Lcom 4 is a comment with no text, so it writes nothing at all, not even the marker.
    if (!m_bValid || !m_pData || m_nLength == 4)
        return CError();
    const uint32_t nBytes = m_nLength > 4 ? m_nLength - 4u : 0u;
    // Never more than the block holds, the terminating zero excluded.
    if (nBytes + 1 > m_nDataSize)
        return detail::PlainError(QRX_ERROR_INVALID_PARAMETER);
    CError error = CMarker::UnParse(codeStream, stream);
    if (error.Failed())
        return error;
    if (!stream.WriteMSB(m_nLength) || !stream.WriteMSB(static_cast<uint16_t>(m_nRcom)) ||
        !stream.Write(m_pData.get(), nBytes))
        return detail::StreamError(stream);
    return CError();
}

CCRGMarker::CCRGMarker()
{
    m_nCode = MARKER_CRG;
}

CError CCRGMarker::Parse(CJPC& codeStream, CIOStream& stream)
{
    m_bHave = true;
    if (!stream.ReadMSB(m_nLength))
        return detail::StreamError(stream);
    const uint16_t nComponents = detail::GetCodeStreamCsiz(codeStream);
    // There is one Xcrg/Ycrg pair per component. The pairs are appended, so a second parse into
    // the same object lengthens the list.
    for (uint32_t i = 0; i < nComponents; ++i) {
        SOffset offset;
        if (!stream.ReadMSB(offset.m_nXcrg) || !stream.ReadMSB(offset.m_nYcrg))
            return detail::StreamError(stream);
        m_vOffsets.push_back(offset);
    }
    m_bValid = true;
    return CError();
}

CError CCRGMarker::UnParse(CJPC& codeStream, CIOStream& stream)
{
    CError error = CMarker::UnParse(codeStream, stream);
    if (error.Failed())
        return error;
    const uint16_t nComponents = detail::GetCodeStreamCsiz(codeStream);
    if (!stream.WriteMSB(m_nLength))
        return detail::StreamError(stream);
    // Lcrg has already been written when a short list is refused here.
    if (m_vOffsets.size() < nComponents)
        return detail::PlainError(QRX_ERROR_INVALID_PARAMETER);
    for (uint32_t i = 0; i < nComponents; ++i) {
        if (!stream.WriteMSB(m_vOffsets[i].m_nXcrg) || !stream.WriteMSB(m_vOffsets[i].m_nYcrg))
            return detail::StreamError(stream);
    }
    return CError();
}

}  // namespace QRX::JPC
