#pragma once

// One packet: one layer of one precinct. Its header says, code block by code block, what the layer
// adds; its body carries those bytes. The packet reads and writes both and keeps its number, its
// lengths and where header and body lie.

#include <cstdint>
#include <vector>

#include "jpc/codestream/pointer_markers.h"
#include "runtime/error.h"
#include "runtime/io_stream.h"

namespace QRX::JPC {

class CJPC;
class CPrecinct;
class CProgression;
class CTilePartHeader;

class CPacket {
public:
    CPacket() = default;
    explicit CPacket(uint32_t nPacketNr) : m_nPacketNr(nPacketNr) {}
    CPacket(const CPacket&) = default;
    CPacket& operator=(const CPacket&) = default;
    virtual ~CPacket() = default;

    // Reads the header at the stream's position, and the body too when asked. The out flag receives
    // the zero-length packet bit.
    virtual CError ParseHeader(CJPC& codeStream, CIOStream& stream, const CProgression& position, bool bParseBody,
                               bool* pNonEmpty = nullptr);
    // Writes the header, and the body with its packet-index entries when asked.
    virtual CError UnParseHeader(CJPC& codeStream, CIOStream& stream, const CProgression& position, bool bWriteBody);
    virtual CError ParseBody(CJPC& codeStream, CIOStream& stream, const CProgression& position, bool bNonEmpty);
    virtual CError UnParseBody(CJPC& codeStream, CIOStream& stream, const CProgression& position, bool bNonEmpty);

    // An optional SOP marker in front of a body whose header was packed: the bytes it took (6 or 0).
    static CError ReadBodySOP(CJPC& codeStream, CIOStream& stream, uint32_t& nLength);

    uint32_t m_nPacketNr = 0xFFFFFFFF;
    uint64_t m_nLength = 0;      // header and body
    uint64_t m_nDataLength = 0;  // body; with packed headers and SOP markers 6 more
    uint64_t m_nOffset = 0;      // header (at its SOP marker when present)
    uint64_t m_nDataOffset = 0;  // body (after a body SOP marker)
    bool m_bPlaced = false;      // the offsets are known

private:
    // Visits the code blocks of the precinct in header order.
    CError ParseCodeBlocks(CIOStream& stream, CPrecinct& precinct, uint8_t nStyle, uint16_t nLayer);
    CError WriteCodeBlocks(CIOStream& stream, CPrecinct& precinct, uint16_t nLayer);
};

}  // namespace QRX::JPC

namespace QRX::JPC::detail {

// A sequence of file ranges read as one stream: the packed packet headers of a tile part, which may
// be spread over several PPM or PPT segments. Positions are logical; FileOffset maps one back.
class CPackedHeaderStream : public CIOStream {
public:
    CPackedHeaderStream(CIOStream& inner, std::vector<SFileRange> vRanges);

    [[nodiscard]] std::unique_ptr<CIOStream> Clone() override;
    bool IsSeekable() override { return true; }
    bool Seek(int64_t nOffset, int32_t nOrigin) override;
    int64_t Size() override { return static_cast<int64_t>(m_nSize); }
    bool Read(void* pBuffer, uint32_t nCount) override;
    const CWideText& GetName() override { return m_Inner.GetName(); }

    // The file offset of a logical position; the end of the last range for the end.
    uint64_t FileOffset(uint64_t nPosition) const;
    // Moves to the logical position of a byte at the file offset; false when no range holds it.
    bool SeekToFileOffset(uint64_t nFileOffset);

private:
    CIOStream& m_Inner;
    std::vector<SFileRange> m_vRanges;
    uint64_t m_nSize = 0;
};

// The ranges of the tile's PPT segments, read as one byte sequence.
std::vector<SFileRange> TilePPTRanges(const CTilePartHeader& tile);
// The packed-header sequence that holds a header starting at the file offset: the PPM record of one
// of the tile parts, or the tile's PPT segments; empty when none holds it.
std::vector<SFileRange> PackedHeaderRangesAt(const CJPC& codeStream, CTilePartHeader& tile, uint64_t nFileOffset);

}  // namespace QRX::JPC::detail
