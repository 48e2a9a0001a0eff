#pragma once

// The entry point of tier-1 decoding: picks a decoder whose coefficient width fits the output, runs it
// on one code block and answers its result. Also home of the code-block buffer pool.

#include <climits>
#include <cstdint>
#include <vector>

#include "buffers/buffer_2d.h"
#include "jpc/t1/segment.h"

namespace QRX::JPC {

class CQuantizationParameter;
template <class T, int Bits, T Min, T Max>
class T_T1Decoder;

class CT1Coder {
public:
    // With bKeepDecoders each decoder is made on first need and reused, buffers and all, for every
    // later block (one thread only); without, every call builds and destroys its own, so one coder
    // serves any number of threads at once.
    explicit CT1Coder(bool bKeepDecoders);
    virtual ~CT1Coder();
    CT1Coder(const CT1Coder&) = delete;
    CT1Coder& operator=(const CT1Coder&) = delete;

    // The process-wide coder (keepDecoders false), for code blocks that are given no coder of their own.
    static CT1Coder& GetProcessCoder();

    // Decodes one code block into `block` (rectangle (0, 0, width, height), cells of the caller's type).
    //   band: 0 LL, 1 HL, 2 LH, 3 HH; roiShift: the component's region-of-interest shift (0 for none);
    //   magnitudeBitplanes: the sub-band's magnitude bit-planes; zeroBitplanes: the block's missing most
    //   significant bit-planes; layers: how many quality layers to decode; style: the code-block style
    //   (low byte); quantisation, componentDepth, resolutionLevel and reconstructionParameter: for the
    //   dequantised CELL_IEEE4 output.
    // The 16-bit decoder serves CELL_INT16 blocks without ROI shift whose magnitudes fit it (at most 14
    // magnitude bit-planes), the 64-bit decoder CELL_INT64 blocks, the 32-bit decoder everything else.
    // False, with nothing written, only when memory runs out.
    [[nodiscard]] bool Decode(int nBand, uint8_t nRoiShift, uint8_t nMagnitudeBitplanes, uint8_t nZeroBitplanes,
                              const std::vector<CSegment>& segments, uint16_t nLayers, SDK::CBuffer2D& block, int nStyle,
                              const CQuantizationParameter& quantisation, uint8_t nComponentDepth,
                              uint8_t nResolutionLevel, float fReconstructionParameter);

    // Encodes one code block (rectangle from (0, 0), at most 64 x 64, CELL_INT16, CELL_INT32 or
    // CELL_INT64 cells): band 0 LL, 1 HL, 2 LH, 3 HH; magnitudeBitplanes the sub-band's Mb; step the
    // quantisation step; layers the quality layers. The zero bit-plane count and one segment per layer
    // come back. A block whose magnitudes do not fit its cell type's encoder goes to the next wider one,
    // which gives the same bytes. False, logged, with the zero bit-plane count untouched and no segment
    // holding data, for a broken limit (size, cell type, step 0, more planes than Mb, a 64-bit minimum),
    // a codeword beyond the encoder's buffer, or no memory. The entries' earlier data is released.
    [[nodiscard]] bool Encode(int32_t nBand, uint8_t nMagnitudeBitplanes, uint8_t& nZeroBitplanes,
                              std::vector<CSegment>& segments, SDK::CBuffer2D& block, uint16_t nStep, uint16_t nLayers);

    // The code-block buffer pool: eight square buffers for each side 32, 64, 128 and 256 and each of
    // CELL_INT16 and CELL_INT32, filled at library start-up and emptied at shutdown.
    struct CBlockBufferEntry {
        CBlockBufferEntry() = default;
        CBlockBufferEntry(const CBlockBufferEntry&) = delete;
        CBlockBufferEntry& operator=(const CBlockBufferEntry&) = delete;
        ~CBlockBufferEntry() { delete m_pBuffer; }

        SDK::CBuffer2D* m_pBuffer = nullptr;  // owned; rectangle (0, 0, m_nSize, m_nSize)
        uint16_t m_nSize = 0;
        bool m_bInUse = false;
    };
    static void InitBlockBufferPool();
    static void FreeBlockBufferPool();
    // The first free entry of that side and cell type, now in use; null when none is free or the side
    // or type is not pooled.
    static CBlockBufferEntry* TakeBlockBuffer(uint16_t nSize, SDK::CellType eCellType);
    // Null is ignored.
    static void ReturnBlockBuffer(CBlockBufferEntry* pEntry);

private:
    T_T1Decoder<short, 15, -32768, 32767>* m_pDecoder16 = nullptr;
    T_T1Decoder<int, 31, INT32_MIN, INT32_MAX>* m_pDecoder32 = nullptr;
    T_T1Decoder<int64_t, 63, INT64_MIN, INT64_MAX>* m_pDecoder64 = nullptr;
    bool m_bKeepDecoders;
};

}  // namespace QRX::JPC
