#pragma once

// PLT: the packet lengths of a tile part. Parsing only counts them; the list is read from the stream
// on the first lookup, may be freed by a memory purge and is read again when next needed.

#include <cstdint>
#include <memory>
#include <vector>

#include "jpc/codestream/marker.h"
#include "jpc/codestream/pointer_markers.h"
#include "runtime/mutex.h"

namespace QRX::JPC {

class CPLTMarker : public CMarker {
public:
    CPLTMarker();
    CPLTMarker(const CPLTMarker& other);
    // Copies the fields and, when the source has a list, the whole list.
    CPLTMarker& operator=(const CPLTMarker& other);
    ~CPLTMarker() override;

    CError Parse(CJPC& codeStream, CIOStream& stream) override;
    // Writes the list as single lengths; the list must exist.
    CError UnParse(CJPC& codeStream, CIOStream& stream) override;

    // Makes sure the list holds entry nIndex, reading the lengths from the stream when it does not.
    // Running totals are read when the headers lie in the packet data (no PPM, no PPT in the tile)
    // and the sum fits in 32 bits.
    bool ReadLengths(CJPC& codeStream, CIOStream& stream, uint16_t nIndex, bool bTileHasPPT);
    void AddLength(const SPacketLength& length);
    void AllocLengths();
    // Frees the list unless another thread holds the lock; the number of lengths stays.
    bool FreeLengths();
    std::vector<SPacketLength>* GetLengths() { return m_pLengths.get(); }

    uint8_t m_nZplt = 0;
    uint32_t m_nNumLengths = 0;
    bool m_bRunningTotals = false;
    uint32_t m_nFirstPacket = 0;
    uint64_t m_nLengthOffset = 0;      // bytes of the packets before the first one
    uint64_t m_nBodyLengthOffset = 0;  // body bytes of those packets
    CMutex m_Mutex_PLT;

private:
    // Deletes the list and its memory charge; the caller holds the lock.
    bool DropLengths();
    void ResizeLengths(size_t nEntries);
    // Decodes the segment's lengths from its data; false on a failed seek or read.
    bool ReadSegmentLengths(CIOStream& stream, std::vector<uint32_t>& vLengths);

    std::unique_ptr<std::vector<SPacketLength>> m_pLengths;
};

}  // namespace QRX::JPC
