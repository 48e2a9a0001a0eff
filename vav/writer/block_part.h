#pragma once

// One VAV block under assembly from the per-band parts that precincts hand over, and the block's
// bytes once every band has arrived: a table of big-endian u32 running sub-band ends (every sub-band
// but the last), then the packed sub-bands band by band (LL when the block carries one, LH, HL, HH).
// With the opacity band written separately (version 2 with an appended opacity file) that band's
// sub-bands form a block of their own. The compressor's and the updater's serialisers share it.

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/memory_stream.h"
#include "vav/engine/writer_context.h"

namespace QRX::VAV {

class CBlockPart {
public:
    using PackedPrecinct = CFile::IWriterContext::PackedPrecinct;

    enum class EAdd : uint8_t {
        Taken,    // the part's buffers belong to the block now
        Repeat,   // the band arrived before: the caller frees the buffers; the part still counts
        Refused,  // a band at or beyond the band count, or a block reported empty: the caller frees them
    };

    // A block of nBands bands at the level (0 for the smallest). An empty block has no bands.
    CBlockPart(uint16_t nBands, uint8_t nLevel);
    static std::unique_ptr<CBlockPart> MakeEmpty();
    // Frees every buffer still held and both streams.
    virtual ~CBlockPart();
    CBlockPart(const CBlockPart&) = delete;
    CBlockPart& operator=(const CBlockPart&) = delete;

    EAdd Add(const PackedPrecinct& part);
    bool IsAssembled() const { return m_nPartsMissing == 0 && !m_bEmpty; }
    int32_t GetPartsMissing() const { return m_nPartsMissing; }

    // Builds the block's streams (the opacity band's apart when asked and present) and frees the
    // parts' buffers as they are copied. False when a stream cannot be had.
    bool GenerateBlockStream(bool bSeparateOpacity, uint64_t nBlock);

    CMemoryIOStream* GetMainStream() const { return m_pMain.get(); }
    CMemoryIOStream* GetOpacityStream() const { return m_pOpacity.get(); }
    uint8_t GetLevel() const { return m_nLevel; }
    bool IsEmpty() const { return m_bEmpty; }
    bool IsInvalid() const { return m_bInvalid; }
    void SetInvalid() { m_bInvalid = true; }

private:
    struct SEntry {
        uint32_t nLength = 0;
        uint8_t* pBuffer = nullptr;
    };

    std::vector<SEntry> m_SubBands[4];  // LL, LH, HL, HH, one entry per band
    std::vector<bool> m_Arrived;        // per band: its part came (a repeat is told by this)
    std::unique_ptr<CMemoryIOStream> m_pMain;
    std::unique_ptr<CMemoryIOStream> m_pOpacity;
    uint8_t m_nLevel;
    int32_t m_nPartsMissing;
    bool m_bInvalid = false;
    bool m_bEmpty = false;
    int32_t m_nOpacityBand = -1;
};

}  // namespace QRX::VAV
