#pragma once

// The base of every code-stream marker segment, the marker codes, the delimiting markers and the
// small field codings that several segments share (component indexes, packet lengths).

#include <cstdint>

#include "runtime/error.h"

namespace QRX {
class CIOStream;
}

namespace QRX::JPC {

class CJPC;
class CTilePartHeader;
class CTilePartHeaderBase;

enum EMarkerCode : uint32_t {
    MARKER_SOC = 0xFF4F,
    MARKER_SIZ = 0xFF51,
    MARKER_COD = 0xFF52,
    MARKER_COC = 0xFF53,
    MARKER_TLM = 0xFF55,
    MARKER_PLM = 0xFF57,
    MARKER_PLT = 0xFF58,
    MARKER_QCD = 0xFF5C,
    MARKER_QCC = 0xFF5D,
    MARKER_RGN = 0xFF5E,
    MARKER_POC = 0xFF5F,
    MARKER_PPM = 0xFF60,
    MARKER_PPT = 0xFF61,
    MARKER_CRG = 0xFF63,
    MARKER_COM = 0xFF64,
    MARKER_SOT = 0xFF90,
    MARKER_SOP = 0xFF91,
    MARKER_EPH = 0xFF92,
    MARKER_SOD = 0xFF93,
    MARKER_EOC = 0xFFD9,
};

// 0xFF30 to 0xFF3F stand alone, without a segment, and are passed over.
constexpr bool IsReservedMarker(uint32_t nCode) noexcept
{
    return nCode >= 0xFF30 && nCode <= 0xFF3F;
}

// Whether a length field follows the marker code: all but the delimiting markers and the reserved ones.
constexpr bool HasSegmentLength(uint32_t nCode) noexcept
{
    return nCode != MARKER_SOC && nCode != MARKER_SOD && nCode != MARKER_EOC && nCode != MARKER_EPH &&
           !IsReservedMarker(nCode);
}

// A marker segment. `Parse` runs with the stream just after the marker code (the caller read it into
// a scratch CMarker and copied it over with operator=); `UnParse` writes from the code on, with the
// length as stored. Both return the stream's own error when a read or write fails.
class CMarker {
public:
    CMarker() = default;
    virtual ~CMarker() = default;
    CMarker(const CMarker&) = default;
    CMarker& operator=(const CMarker&) = default;

    // The base form reads the marker code: it records the position as the offset and, on success,
    // keeps the code and sets the have flag.
    virtual CError Parse(CJPC& codeStream, CIOStream& stream);
    // The base form records the position as the offset and writes the code.
    virtual CError UnParse(CJPC& codeStream, CIOStream& stream);

    uint32_t m_nCode = 0;
    uint64_t m_nOffset = 0;
    // The segment length field (Lxxx): the length field and the parameters, not the marker code.
    uint16_t m_nLength = 0;
    bool m_bHave = false;   // the segment was met in the stream
    bool m_bValid = false;  // its parse completed without error
};

class CSOCMarker : public CMarker {
public:
    CSOCMarker();
    CError Parse(CJPC& codeStream, CIOStream& stream) override;
};

class CEOCMarker : public CMarker {
public:
    CEOCMarker();
    CError Parse(CJPC& codeStream, CIOStream& stream) override;
};

class CSODMarker : public CMarker {
public:
    CSODMarker();
    // Records where the tile part's packet data begin and, when the tile part has no usable packet
    // lengths, indexes its packets. Never reports an error.
    virtual CError ParseData(CJPC& codeStream, CIOStream& stream, CTilePartHeader* pTile,
                             CTilePartHeaderBase* pTilePart);

    uint64_t m_nDataOffset = 0;  // the position just after the SOD marker
};

namespace detail {

// The width of a component index: one byte below 257 components, two bytes from 257 on.
constexpr bool HasWideComponentIndex(uint16_t nCsiz) noexcept
{
    return nCsiz >= 257;
}
uint16_t GetCodeStreamCsiz(const CJPC& codeStream);
[[nodiscard]] bool ReadComponentIndex(const CJPC& codeStream, CIOStream& stream, uint16_t& nIndex);
[[nodiscard]] bool WriteComponentIndex(const CJPC& codeStream, CIOStream& stream, uint16_t nIndex);

// Packet lengths in groups of 7 bits, most significant first, bit 7 set on every byte but the last.
[[nodiscard]] bool ReadPacketLength(CIOStream& stream, uint32_t& nLength);
[[nodiscard]] bool WritePacketLength(CIOStream& stream, uint32_t nLength);
// The decoding from memory; false when the bytes end inside a length.
bool DecodePacketLength(const uint8_t* pBytes, size_t nSize, size_t& nAt, uint32_t& nLength);
// Bytes that WritePacketLength takes for a value.
uint32_t PacketLengthBytes(uint32_t nLength) noexcept;

// Leaves the stream at the end of a segment whose fields were read, when they ended before it: a
// segment is passed over by its length, whatever its fields hold (a comment of another registration,
// a progression change cut short), so that the next marker is found where it stands.
[[nodiscard]] CError SkipRestOfSegment(const CMarker& segment, CIOStream& stream);

// The segment takes over the marker code that was read into a scratch marker, then reads its fields
// and leaves the stream at its end.
template <class TMarker>
CError ParseSegmentBody(TMarker& segment, const CMarker& code, CJPC& codeStream, CIOStream& stream)
{
    static_cast<CMarker&>(segment) = code;
    CError error = segment.Parse(codeStream, stream);
    return error.Failed() ? error : SkipRestOfSegment(segment, stream);
}

// The same for a segment that a header holds once: a second one is refused with 48.
template <class TMarker>
CError ParseSegmentOnce(TMarker& segment, const CMarker& code, CJPC& codeStream, CIOStream& stream);

// The stream's error after a failed read or write.
CError StreamError(CIOStream& stream);
// An error with a code alone: no message, no location.
CError PlainError(QRXError eCode);
// Reads bytes at an offset of the stream and leaves its position as it was: through the stream's
// own ReadAt, or, for a stream without one (the buffered file stream), by seeking there and back.
bool ReadBytesAt(CIOStream& stream, uint64_t nOffset, void* pBuffer, uint32_t nCount);

template <class TMarker>
CError ParseSegmentOnce(TMarker& segment, const CMarker& code, CJPC& codeStream, CIOStream& stream)
{
    if (segment.m_bHave)
        return PlainError(QRX_ERROR_FILE_READ_WRITE);
    return ParseSegmentBody(segment, code, codeStream, stream);
}

}  // namespace detail

}  // namespace QRX::JPC
