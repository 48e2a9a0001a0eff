/*
 * Reads and writes the bare two-byte marker code and the delimiting markers SOC, EOC and SOD,
 * whose constructors fix their code and a length of 2, and supplies the shared field codings in
 * detail. Component indexes take one or two bytes depending on the code stream's Csiz, and packet
 * lengths use 7-bit groups. The helpers also pass over the rest of a segment by its recorded
 * offset and length, turn stream failures into errors, and read at an offset without moving the
 * stream.
 */
#include "jpc/codestream/marker.h"

#include "jpc/codestream/code_stream.h"
#include "runtime/io_stream.h"

namespace QRX::JPC {

CError CMarker::Parse(CJPC& /*codeStream*/, CIOStream& stream)
{
    // The offset is taken before the code is read, so it points at the marker code itself;
    // SkipRestOfSegment relies on that when it adds 2 and the length.
    m_nOffset = static_cast<uint64_t>(stream.Tell());
    uint16_t nCode = 0;
    if (!stream.ReadMSB(nCode))
        return detail::StreamError(stream);
    m_nCode = nCode;
    m_bHave = true;
    // On success this still returns whatever error the stream holds after the read.
    return stream.GetError();
}

CError CMarker::UnParse(CJPC& /*codeStream*/, CIOStream& stream)
{
    m_nOffset = static_cast<uint64_t>(stream.Tell());
    if (!stream.WriteMSB(static_cast<uint16_t>(m_nCode)))
        return detail::StreamError(stream);
    return CError();
}

CSOCMarker::CSOCMarker()
{
    m_nCode = MARKER_SOC;
    m_nLength = 2;
}

CError CSOCMarker::Parse(CJPC& /*codeStream*/, CIOStream& /*stream*/)
{
    // The caller has already read the code, and SOC has no fields, so parsing only marks it as met
    // and valid.
    m_bHave = true;
    m_bValid = true;
    return CError();
}

CEOCMarker::CEOCMarker()
{
    m_nCode = MARKER_EOC;
    m_nLength = 2;
}

CError CEOCMarker::Parse(CJPC& /*codeStream*/, CIOStream& /*stream*/)
{
    m_bHave = true;
    m_bValid = true;
    return CError();
}

CSODMarker::CSODMarker()
{
    m_nCode = MARKER_SOD;
    m_nLength = 2;
}

namespace detail {

uint16_t GetCodeStreamCsiz(const CJPC& codeStream)
{
    return codeStream.m_SIZ.m_nCsiz;
}

bool ReadComponentIndex(const CJPC& codeStream, CIOStream& stream, uint16_t& nIndex)
{
    if (HasWideComponentIndex(GetCodeStreamCsiz(codeStream)))
        return stream.ReadMSB(nIndex);
    uint8_t nByte = 0;
    if (!stream.ReadMSB(nByte))
        return false;
    nIndex = nByte;
    return true;
}

bool WriteComponentIndex(const CJPC& codeStream, CIOStream& stream, uint16_t nIndex)
{
    if (HasWideComponentIndex(GetCodeStreamCsiz(codeStream)))
        return stream.WriteMSB(nIndex);
    return stream.WriteMSB(static_cast<uint8_t>(nIndex));
}

bool ReadPacketLength(CIOStream& stream, uint32_t& nLength)
{
    nLength = 0;
    uint8_t nByte = 0;
    do {
        if (!stream.ReadMSB(nByte))
            return false;
        // Each byte adds its low 7 bits below the earlier ones: 0x81 0x05 gives 1, then (1 << 7) |
        // 5 = 133. A chain longer than five bytes shifts the high bits out of the 32-bit value.
        nLength = (nLength << 7) | (nByte & 0x7Fu);
    } while ((nByte & 0x80) != 0);
    return true;
}

bool DecodePacketLength(const uint8_t* pBytes, size_t nSize, size_t& nAt, uint32_t& nLength)
{
    nLength = 0;
    // nAt is left past every byte consumed, also when the bytes run out inside a length and false
    // is returned.
    while (nAt < nSize) {
        const uint8_t nByte = pBytes[nAt++];
        nLength = (nLength << 7) | (nByte & 0x7Fu);
        if ((nByte & 0x80) == 0)
            return true;
    }
    return false;
}

uint32_t PacketLengthBytes(uint32_t nLength) noexcept
{
    uint32_t nGroups = 1;
    // One group more for each 7 bits that remain above: for 133, 133 >> 7 is 1, so there are 2
    // groups, and 133 >> 14 is 0, so the count stops. Five groups (35 bits) cover any 32-bit
    // value.
    while (nGroups < 5 && (uint64_t{nLength} >> (7 * nGroups)) != 0)
        ++nGroups;
    return nGroups;
}

bool WritePacketLength(CIOStream& stream, uint32_t nLength)
{
    // Groups go out from the most significant down, and every byte but the last gets bit 7: for
    // 133 this writes 0x81, then 0x05.
    for (uint32_t nGroup = PacketLengthBytes(nLength); nGroup-- > 0;) {
        uint8_t nByte = static_cast<uint8_t>((uint64_t{nLength} >> (7 * nGroup)) & 0x7F);
        if (nGroup != 0)
            nByte |= 0x80;
        if (!stream.WriteMSB(nByte))
            return false;
    }
    return true;
}

CError SkipRestOfSegment(const CMarker& segment, CIOStream& stream)
{
    if (!HasSegmentLength(segment.m_nCode))
        return CError();
    // The length counts itself and the fields, not the two bytes of the marker code.
    const uint64_t nEnd = segment.m_nOffset + 2 + segment.m_nLength;
    const int64_t nAt = stream.Tell();
    // A failed Tell, or a position already at or past the end, needs no seek.
    if (nAt < 0 || static_cast<uint64_t>(nAt) >= nEnd)
        return CError();
    if (!stream.Seek(static_cast<int64_t>(nEnd), 0))
        return StreamError(stream);
    return CError();
}

CError StreamError(CIOStream& stream)
{
    CError error = stream.GetError();
    // A stream that failed without recording why still must not report success.
    if (!error.Failed())
        return PlainError(QRX_ERROR_FILE_READ_WRITE);
    return error;
}

CError PlainError(QRXError eCode)
{
    return CError(eCode, "", CWideText());
}

bool ReadBytesAt(CIOStream& stream, uint64_t nOffset, void* pBuffer, uint32_t nCount)
{
    // ReadAt takes a signed offset, so larger offsets are refused before the cast.
    if (nOffset > static_cast<uint64_t>(INT64_MAX))
        return false;
    if (stream.ReadAt(static_cast<int64_t>(nOffset), pBuffer, nCount))
        return true;
    const int64_t nPosition = stream.Tell();
    if (nPosition < 0)
        return false;
    const bool bRead = stream.Seek(static_cast<int64_t>(nOffset), 0) && stream.Read(pBuffer, nCount);
    // The old position is restored even when the read failed; the result is false if either the
    // read or the restore failed.
    return stream.Seek(nPosition, 0) && bRead;
}

}  // namespace detail

}  // namespace QRX::JPC
