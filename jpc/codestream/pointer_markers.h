#pragma once

// The segments that point into the code stream: tile-part lengths (TLM), packet lengths of the main
// header (PLM) and packed packet headers (PPM in the main header, PPT in a tile part).

#include <cstdint>
#include <vector>

#include "jpc/codestream/marker.h"

namespace QRX::JPC {

// One packet length as PLM and PLT hold it: the whole length (header and body) and the body length,
// 0 when only the whole length is known. In running-totals form both are sums from the first packet.
struct SPacketLength {
    uint64_t m_nLength = 0;
    uint64_t m_nBodyLength = 0;
};

// A byte range of the file.
struct SFileRange {
    uint64_t m_nOffset = 0;
    uint64_t m_nLength = 0;

    bool operator==(const SFileRange&) const = default;
};

class CTLMMarker : public CMarker {
public:
    struct SEntry {
        uint16_t m_nTtlm = 0;
        uint32_t m_nPtlm = 0;
    };

    CTLMMarker();
    CError Parse(CJPC& codeStream, CIOStream& stream) override;
    CError UnParse(CJPC& codeStream, CIOStream& stream) override;

    // Fills one offset list per tile (sized by the caller) from the TLM segments, held at their Ztlm,
    // walking from the first SOT at nFirst. False, with every list emptied, when a segment is missing
    // or invalid, an offset passes the stream's end, a tile index is not a tile, or a tile gets none.
    static bool AssignTPOffset(const std::vector<CTLMMarker>& vTLM, uint64_t nFirst,
                               std::vector<std::vector<uint64_t>>& vTilePartOffsets, CJPC& codeStream,
                               CIOStream& stream);

    uint8_t GetST() const { return m_nSize & 0x03; }
    bool HasLongLengths() const { return (m_nSize & 0x04) != 0; }

    uint8_t m_nZtlm = 0;
    uint8_t m_nSize = 0;  // Stlm >> 4: ST in bits 0 and 1, SP in bit 2
    std::vector<SEntry> m_vEntries;
};

class CPLMMarker : public CMarker {
public:
    struct SRecord {
        std::vector<SPacketLength> m_vLengths;
        uint8_t m_nBytesExpected = 0;  // length bytes that continue in the next PLM segment
    };

    CPLMMarker();
    // Continues the last record of the main header's previous PLM segment when it expects bytes.
    CError Parse(CJPC& codeStream, CIOStream& stream) override;
    CError UnParse(CJPC& codeStream, CIOStream& stream) override;

    uint8_t m_nZplm = 0;
    std::vector<SRecord> m_vRecords;
};

class CPPMMarker : public CMarker {
public:
    struct SRecord {
        uint32_t m_nNppm = 0;
        uint32_t m_nBytesToCome = 0;  // of the Nppm bytes, those in later segments
        uint64_t m_nPosition = 0;     // the first packed-header byte in this segment
    };

    CPPMMarker();
    // Reads Zppm and passes over the data; the records are derived once every segment is known
    // (DeriveRecords), because a code stream may store its segments out of Zppm order.
    CError Parse(CJPC& codeStream, CIOStream& stream) override;
    // The whole segment: the bytes that continue the previous segment's last tile part, then each
    // record's Nppm and the part of its packed headers that this segment holds. The header bytes come
    // from the code stream's stream at the records' positions, so the records must have been derived
    // (DeriveRecords) over that stream. Lppm follows the records; more than 65,535 gives 47.
    CError UnParse(CJPC& codeStream, CIOStream& stream) override;
    // The data bytes before the first record, which continue the previous segment's last tile part
    // (all of them when the segment holds no record).
    uint64_t GetLeadingBytes() const;

    // The first data byte and the end of the data.
    uint64_t GetDataStart() const { return m_nOffset + 5; }
    uint64_t GetDataEnd() const { return m_nOffset + 2 + (m_nLength >= 3 ? m_nLength : 3); }

    // Walks the segments in Zppm order as one byte sequence: each tile part's Nppm and headers,
    // continued at the start of the next segment. Fills every segment's records and gives the
    // packed-header ranges of each tile part in stream order. False when an Nppm cannot be read.
    static bool DeriveRecords(std::vector<CPPMMarker>& vPPM, CIOStream& stream,
                              std::vector<std::vector<SFileRange>>& vTilePartRanges);

    uint8_t m_nZppm = 0;
    std::vector<SRecord> m_vRecords;
};

class CPPTMarker : public CMarker {
public:
    CPPTMarker();
    CError Parse(CJPC& codeStream, CIOStream& stream) override;
    // The marker, Lppt and Zppt; the caller writes the packed headers after it.
    CError UnParse(CJPC& codeStream, CIOStream& stream) override;

    SFileRange GetDataRange() const
    {
        return SFileRange{m_nOffset + 5, m_nLength > 3 ? m_nLength - 3u : 0u};
    }

    uint8_t m_nZppt = 0;
};

}  // namespace QRX::JPC
