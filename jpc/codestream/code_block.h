#pragma once

// One code block: what the packet headers announce for it (inclusion, zero bit-planes, passes and
// segment lengths), the segment bytes that the packet bodies bring, and its tier-1 decoded
// coefficients cached per layer count, so that views at different qualities share the work.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "buffers/buffer_2d.h"
#include "buffers/node_2d.h"
#include "jpc/t1/segment.h"
#include "runtime/concurrent_hash_map.h"
#include "runtime/error.h"
#include "runtime/spin_lock.h"

namespace QRX {
class CIOStream;
}

namespace QRX::JPC {

class CComponent;
class CQuantizationParameter;
class CSubBand;
class CT1Coder;
class CTagTree;

class CCodeBlock : public SDK::CNode2D {
public:
    static constexpr int64_t kMemoryCharge = 536;
    // Code-block style bits that shape the segments.
    static constexpr uint8_t kStyleBypass = 0x01;
    static constexpr uint8_t kStyleTerminateEachPass = 0x04;
    // The passes of one segment in the default style (neither bit above): 3 x 37 - 2, every pass of the
    // deepest band a quantisation marker can describe (7 guard bits, exponent 31). Longer contributions
    // come from encoders that signal passes below bit-plane 0; other decoders read them in segments of
    // this size, each with a length of its own.
    static constexpr uint32_t kPlainSegmentPasses = 109;

    using DecodedBuffers = SDK::ConcurrentHashMap_T<uint16_t, SDK::CBuffer2D, SDK::DefaultKeyHash_T<uint16_t>>;

    // A block that the sub-band lays on its grid later through Init.
    CCodeBlock();
    CCodeBlock(CSubBand* pSubBand, uint32_t nIndex);
    ~CCodeBlock() override;

    void Init(CSubBand* pSubBand, uint32_t nIndex);

    // This block's part of a packet header; the body length grows by every announced segment.
    virtual CError ParseHeader(CIOStream& stream, CTagTree& inclusion, CTagTree& zeroBitPlanes, uint8_t nStyle,
                               uint32_t nColumn, uint32_t nRow, uint16_t nLayer, int64_t& nBodyLength);
    // The Lblock increments, then one length of Lblock + floor(log2 passes) bits.
    CError ReadSegmentLength(CIOStream& stream, uint8_t nPasses, uint32_t& nLength);
    // Moves the queued segments of that layer from the stream into the block: the bytes read, or -1
    // with the reason in error (the stream's error, or 87 for a length that the data cannot hold).
    int64_t ReadLayerData(CIOStream& stream, uint16_t nLayer, CError* pError = nullptr);
    int64_t AppendSegmentData(CIOStream& stream, CNextSegment& next, uint16_t nLayer, CError* pError = nullptr);

    // Tier-1 decodes the block for a layer count into the cache; the accessor, when given, holds the
    // item afterwards. 47 without a parent chain, 87 for a missing step under resilient decoding, 46 when
    // memory runs out (also when tier-1 does: the item is then dropped, so a later read decodes again).
    CError Decode(CT1Coder* pCoder, int32_t nLayers, SDK::CellType eCellType, bool& bDecoded,
                  DecodedBuffers::const_accessor* pAccessor);
    // Whether the cache holds the block decoded for that layer count; waits for a decode under way.
    bool IsDecoded(int32_t nLayers);
    bool Read(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t nComponent) override;
    // Tier-1 encoding of the block's share of the sub-band's own cells.
    bool WriteLine(uint64_t nKey, SDK::CBuffer2D* pLine, uint16_t nComponent) override;
    // Writes and drops the queued segments: the bytes written, -1 when a write fails.
    virtual int64_t WriteSegments(CIOStream& stream);
    void FreeDecodedBuffers();
    void Reset();
    void FreeSegmentData();
    CError CheckParents() const;
    // Mb = G + epsilon_b - 1 of the block's sub-band.
    CError GetNumBitPlanes(uint8_t& nBitPlanes) const;
    uint8_t GetROIShift() const;

    CSubBand* GetSubBand() const { return m_pSubBand; }
    const std::vector<CSegment>& GetSegments() const { return m_Segments; }
    const std::vector<CNextSegment>& GetNextSegments() const { return m_NextSegments; }
    bool IsEmpty() const { return m_bEmpty; }

    DecodedBuffers m_DecodedBuffers;
    CSubBand* m_pSubBand = nullptr;
    uint8_t m_nLblock = 3;
    bool m_bEmpty = true;
    std::vector<CSegment> m_Segments;
    // A vector, not a deque: a deque allocates on construction, and blocks are made by the hundred thousand.
    std::vector<CNextSegment> m_NextSegments;
    uint32_t m_nBlockIndex = 0;
    uint32_t m_nFirstLayer = 0xFFFFFFFF;
    uint8_t m_nPasses = 0;
    uint8_t m_nZeroBitPlanes = 0;
    std::unique_ptr<SDK::CSpinRWLockImpl> m_Lock;

private:
    CComponent* FindComponent() const;
    // The cache key of a layer count: the count, at most the component's layers.
    static uint16_t LayerKey(const CComponent& component, int32_t nLayers);
    void DropFirstNextSegments(size_t nCount);
    // Queues the segments of a contribution of n passes by the block's style.
    CError QueueSegments(CIOStream& stream, uint8_t nStyle, uint8_t nNewPasses, uint16_t nLayer, int64_t& nBodyLength);
    // The default style's contribution: one length per piece that falls into a segment of its own.
    CError QueuePlainSegments(CIOStream& stream, uint8_t nNewPasses, uint16_t nLayer, int64_t& nBodyLength);
    // Reads and queues one announced segment.
    CError QueueSegment(CIOStream& stream, uint16_t nIndex, uint8_t nPasses, uint16_t nLayer, bool bFirst,
                        int64_t& nBodyLength);
    // A segment's length, after the Lblock increments that precede a contribution's first length.
    CError ReadLength(CIOStream& stream, uint8_t nPasses, bool bIncrements, uint32_t& nLength);
    void EnqueueSegment(uint32_t nLength, uint16_t nIndex, uint8_t nPasses, uint16_t nLayer, int64_t& nBodyLength);
};

}  // namespace QRX::JPC

namespace QRX::detail {

// One call into tier-1 for a code block, with every value the block hands over.
struct STier1Call {
    enum class EKind { Decode, Encode };
    EKind eKind = EKind::Decode;
    JPC::CT1Coder* pCoder = nullptr;
    int nBand = 0;
    uint8_t nRoiShift = 0;
    uint8_t nMagnitudeBitplanes = 0;
    uint8_t* pZeroBitplanes = nullptr;                  // read when decoding, written when encoding
    std::vector<JPC::CSegment>* pSegments = nullptr;    // read when decoding, written when encoding
    uint16_t nLayers = 0;
    SDK::CBuffer2D* pBlock = nullptr;
    int nStyle = 0;
    const JPC::CQuantizationParameter* pQuantisation = nullptr;
    uint8_t nComponentDepth = 0;
    uint8_t nResolutionLevel = 0;
    float fReconstructionParameter = 0.0f;
    uint16_t nEncodeFactor = 1;
};

// The one road from a code block into tier-1; a test override, when set, answers instead.
bool RunTier1(STier1Call& call);

// Replaces tier-1 for the scope of a test; the function sees every call and chooses the result.
class CScopedTier1Override {
public:
    explicit CScopedTier1Override(std::function<bool(STier1Call&)> function);
    ~CScopedTier1Override();
    CScopedTier1Override(const CScopedTier1Override&) = delete;
    CScopedTier1Override& operator=(const CScopedTier1Override&) = delete;

private:
    std::function<bool(STier1Call&)> m_Function;
    std::function<bool(STier1Call&)>* m_pPrevious;
};

// The encode factor of a block: the resolution's factor times the range scale, saturated at 65535 and
// never 0, so a large step cannot wrap the factor and lose the block.
uint16_t ComputeEncodeFactor(int32_t nResolutionFactor, int32_t nCellType, uint8_t nDepthByte, int32_t nMinimum,
                             int32_t nMaximum);

}  // namespace QRX::detail
