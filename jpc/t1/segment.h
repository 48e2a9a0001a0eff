#pragma once

// The codeword segments of a code block: the bytes between two terminations of the arithmetic coder,
// or one raw run of the bypass mode, with how many passes and bytes of them each quality layer holds.

#include <cstdint>
#include <vector>

namespace QRX::JPC {

// Invariants, kept by the code block when it appends a packet's contribution:
// - the two bytes after the last data byte are 0xFF 0xFF (the MQ decoder and the raw bit reader end
//   on them);
// - both per-layer vectors have one entry per layer up to the last layer that contributed: cumulative
//   totals over layers 0..k, 0 before the first contribution, never decreasing, the last entries equal
//   to m_nPasses and m_nLength.
class CSegment {
public:
    CSegment() = default;
    // Takes over the data block (the source keeps no data and length 0) and copies the rest: the source
    // keeps its passes and both vectors. Growing a vector of segments moves each one this way, so no
    // data block is ever owned twice.
    CSegment(CSegment&& other) noexcept;
    CSegment(const CSegment&) = delete;
    CSegment& operator=(const CSegment&) = delete;
    CSegment& operator=(CSegment&&) = delete;
    // Frees the data block through QRXMemFree.
    virtual ~CSegment();

    // Passes of this segment in the first nLayers layers: 0 for no layer or an empty vector, the total
    // when nLayers reaches past the last entry, otherwise entry nLayers - 1.
    uint8_t GetPasses(uint16_t nLayers) const;
    // Bytes of this segment in the first nLayers layers, by the same rule.
    uint32_t GetLength(uint16_t nLayers) const;

    uint32_t m_nLength = 0;                  // bytes received over all layers
    uint16_t m_nIndex = 0;                   // number of the segment within its code block
    uint8_t m_nPasses = 0;                   // passes received over all layers
    uint8_t* m_pData = nullptr;              // m_nLength + 2 bytes from QRXMemAlloc, owned
    std::vector<uint8_t> m_vPassesPerLayer;  // entry k: passes in layers 0..k
    std::vector<int32_t> m_vLengthPerLayer;  // entry k: bytes in layers 0..k
};

// A contribution announced by the packet header of layer m_nLayer, queued by the code block until the
// packet body arrives and then merged into its segment vector.
class CNextSegment : public CSegment {
public:
    CNextSegment() = default;
    CNextSegment(CNextSegment&& other) noexcept : CSegment(static_cast<CSegment&&>(other)), m_nLayer(other.m_nLayer) {}
    ~CNextSegment() override = default;

    uint16_t m_nLayer = 0;
};

}  // namespace QRX::JPC
