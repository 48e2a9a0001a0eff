#pragma once

// The packet headers of one tile part, parsed in one go through the tile's progression: from the
// packet data itself, or from the packed headers of PPM or PPT segments read as one byte sequence.
// The lengths found then stand in for a missing PLT index.

#include <cstdint>
#include <vector>

#include "jpc/codestream/packet.h"
#include "runtime/error.h"

namespace QRX {
class CIOStream;
}

namespace QRX::JPC {

class CJPC;
class CTilePartHeader;
class CTilePartHeaderBase;

class CPacketList {
public:
    // Every packet header takes at least one byte, except those of precincts without samples, which
    // take none: a walk may visit this many positions plus this many per byte of header data. Valid
    // streams stay far below; a hostile header that declares millions of empty precincts over a few
    // bytes is stopped with 87 instead of building them all.
    static constexpr uint64_t kPositionFloor = 65536;
    static constexpr uint64_t kPositionsPerByte = 8;

    CPacketList() = default;
    virtual ~CPacketList() = default;
    CPacketList(const CPacketList&) = delete;
    CPacketList& operator=(const CPacketList&) = delete;

    // Parses the headers of one tile part (the tile's first when none is given). Bytes and packets
    // bound a run over the packet data; -1 packets: not counted.
    virtual CError Parse(CJPC& codeStream, CIOStream& stream, CTilePartHeader* pTile, bool& bDone, uint64_t nBytes,
                         int32_t nPackets, CTilePartHeaderBase* pTilePart = nullptr);
    // One packet header at the list's stream position; called at every packet position of the walk.
    virtual CError ParseHeader(CTilePartHeader* pTile, uint8_t& bDone, uint32_t nPacketNr);
    // Records the parsed packets' lengths as the tile part's PLT list.
    virtual bool FillPLT(CTilePartHeaderBase* pTilePart);
    virtual CError UnParseHeader();

    const std::vector<CPacket>& GetPackets() const { return m_Packets; }
    bool IsPacked() const { return m_pPackedStream != nullptr; }

    uint8_t m_bParsed = 0;
    std::vector<CPacket> m_Packets;
    CJPC* m_pJPC = nullptr;
    CIOStream* m_pStream = nullptr;
    uint64_t m_nBytesLeft = 0;
    int32_t m_nPacketsLeft = -1;
    // Positions the walk may still visit.
    uint64_t m_nPositionsLeft = 0;

private:
    // The position budget for a walk over that many bytes of headers.
    static uint64_t PositionBudget(uint64_t nBytes);
    // Runs the walk over packed headers read through one byte sequence.
    CError ParsePacked(CTilePartHeader* pTile, CTilePartHeaderBase& tilePart, std::vector<SFileRange> vRanges,
                       bool& bDone);

    // While packed headers are read: the header sequence, and where the next body lies in the data.
    detail::CPackedHeaderStream* m_pPackedStream = nullptr;
    uint64_t m_nNextBodyOffset = 0;
};

}  // namespace QRX::JPC
