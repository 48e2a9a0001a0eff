#pragma once

// One tile part: its SOT segment, the header segments that concern packets (PLT, PPT, POC) and its
// SOD marker. Every tile has one CTilePartHeader, which is also its first tile part; the later tile
// parts are CTilePartHeaderBase objects held by the tile.

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "jpc/codestream/header_markers.h"
#include "jpc/codestream/marker.h"
#include "jpc/codestream/plt_marker.h"
#include "jpc/codestream/pointer_markers.h"
#include "jpc/codestream/tile_part_markers.h"
#include "runtime/mutex.h"

namespace QRX::JPC {

class CPacket;

class CTilePartHeaderBase {
public:
    // The Isot of a tile part not parsed yet.
    static constexpr uint16_t kNoTile = 0xFFFF;

    explicit CTilePartHeaderBase(CJPC* pCodeStream);
    virtual ~CTilePartHeaderBase();
    CTilePartHeaderBase(const CTilePartHeaderBase&) = delete;
    CTilePartHeaderBase& operator=(const CTilePartHeaderBase&) = delete;

    // Parses a later tile part whose SOT marker code the caller has just read.
    virtual CError Parse(CJPC& codeStream, CIOStream& stream, uint32_t nFirstTile, uint32_t nLastTile, uint8_t nLevel);
    // The SOT segment only; the writer writes SOD itself.
    virtual CError UnParse(CJPC& codeStream, CIOStream& stream);

    // Builds once the PLT index and the running offsets of the PLT segments.
    bool CalcPLTIndex();
    // Frees the packet-length lists (synthesised ones only when forced); true when any was freed.
    bool FreePLTsLength(bool bForce);
    // The packet at an index within this tile part, placed from the PLT lengths; null when the tile
    // part is not parsed. The hint is the PLT segment to start from, updated to the one used.
    CPacket* _GetSequentialPacketHeader(uint32_t nPacket, uint32_t& nPLTHint, bool bNotify);

    // The sum of the PLT packet counts; 0 without PLT, all bits set while not parsed.
    uint32_t GetPLTPacketCount() const;
    uint16_t GetTileIndex() const { return m_SOT.m_nIsot; }
    uint32_t GetSerialNumber() const { return m_nSerialNumber; }
    bool IsParsed() const { return m_bParsed.load(std::memory_order_acquire) != 0; }

    void Reset();
    // What Reset clears, keeping the tile index.
    void ResetContent();
    void Clear();

    // The tile part's first packet number becomes the tile's running packet count, which then grows
    // by the packets of the valid PLT segments. False without a tile.
    bool SetFirstPacketNr(CTilePartHeader* pTile);
    // Gives those packets back before the tile part is deleted; false while a packet of it is in use.
    bool ReleaseFirstPacketNr(CTilePartHeader* pTile);
    void Lock() { m_Mutex_TP.Lock(); }
    void Unlock() { m_Mutex_TP.Unlock(); }

    // Appends a copy of a PLT segment. An index built before is dropped with the running values it
    // set, so that the next lookup builds it again over all segments.
    void AddPLT(const CPLTMarker& plt);
    // Places the packet of PLT entry nEntry of a segment of the tile part in that tile part's own
    // packet data; false when it cannot be placed there (it then lies across tile parts).
    static bool SeekPacket(CTilePartHeaderBase& tilePart, const CPLTMarker& plt, uint32_t nEntry,
                           const std::vector<SPacketLength>& lengths, CPacket& packet);
    // Places a packet that starts nOffset bytes into the tile's packet data counted from the tile
    // part on, reading later tile parts through the stream when needed; false when the tile parts run
    // out (the header offset is then the tile's data offset and the packet stays unplaced).
    static bool SeekPacketInTileParts(CIOStream& stream, uint64_t nOffset, CTilePartHeader& tile,
                                      CTilePartHeaderBase& tilePart, uint32_t nPacket, CPacket& packet);

    // The end of the tile part in the stream: SOT offset + Psot, or the stream size - 2 for Psot 0.
    uint64_t GetEnd(CIOStream& stream) const;
    // Bytes from the data offset to SOT offset + Psot, in unsigned 64 bits.
    uint64_t GetDataLength() const;

    // PLT segments at their Zplt; a deque, so that growing never copies the markers.
    std::deque<CPLTMarker> m_vPLT;
    // Entry k: the PLT segment that holds the tile part's packet 32768 k.
    std::vector<uint32_t> m_vPLTIndex;
    // PPT segments at their Zppt; empty slots (m_bHave clear) are passed over.
    std::vector<CPPTMarker> m_vPPT;

    CSOTMarker m_SOT;
    CPOCMarker m_POC;
    uint8_t m_bHasPOC = 0;
    uint16_t m_nCurrentPOC = 0;
    CSODMarker m_SOD;
    uint8_t m_bHasPPT = 0;
    uint8_t m_bLengthsSynthesised = 0;
    uint32_t m_nFirstPacketNr = 0;
    CMutex m_Mutex_TP;

    // Stores a parsed segment at its index, growing the list with empty slots.
    void StorePLT(const CPLTMarker& plt);
    void StorePPT(const CPPTMarker& ppt);

protected:
    // Where the packet of PLT entry j of segment i lies, W and B the whole and body bytes before it.
    void PlacePacket(CIOStream& stream, CPacket& packet, CTilePartHeader& tile, size_t nSegment, size_t nEntry,
                     uint64_t nWhole, uint64_t nBody);
    // Empties the PLT index and zeroes the running values that building it added to the segments.
    void DropPLTIndex();
    // Adds the previous tile part's bytes to the first segment's offsets when this one has no data.
    void AdjustForEmptyTilePart(CTilePartHeader& tile, CIOStream& stream);

    CJPC* m_pCodeStream;
    std::atomic<uint8_t> m_bParsed{0};

private:
    uint32_t m_nSerialNumber;
};

}  // namespace QRX::JPC
