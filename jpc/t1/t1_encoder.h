#pragma once

// Tier-1 encoding of one code block: the samples of the block, quantised by a step, become the
// cleanup, significance-propagation and magnitude-refinement passes of every bit-plane, coded with the
// MQ encoder into one codeword, which is cut into one segment per quality layer.
//
// One template serves 16-, 32- and 64-bit samples; t1_encoder.cpp instantiates the three, under the
// rounding rules of the quantisation (that unit is compiled with -frounding-math). The object is one
// fixed block of memory meant for the stack: the only allocations of a block are the 32,768-byte
// codeword buffer and the bytes of each non-empty segment.
//
// Layout of the working state:
// - m_Samples holds the block in stripes of four rows, sign-magnitude: the sample of row r, column c at
//   (r / 4) x 256 + 4c + r % 4; the magnitude in the low MagBits bits, the sign (1 negative) above it.
// - m_Flags holds one word per stripe column, at (stripe + 1) x 72 + 4 + column, with guard words
//   around the block that collect neighbour bits and are never coded. Bits of a word, k the row in the
//   stripe (0 to 3):
//     0-17         significance of the 6 x 3 window around the column (bit 3j + i: window row j, from
//                  the row above the stripe to the row below it; column i, left, own, right)
//     4 + 3k       the sample of row k is significant
//     18           the sample above the stripe is negative
//     19 + 3k      the sample of row k is negative
//     20 + 3k      the sample of row k is refined in this plane (significant since the last cleanup)
//     21 + 3k      the sample of row k was coded by this plane's significance-propagation pass
//     31           the sample below the stripe is negative

#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "buffers/buffer_2d.h"
#include "jpc/t1/coder_luts.h"
#include "jpc/t1/mq_coder.h"
#include "jpc/t1/segment.h"

namespace QRX::JPC {

// What a block's encoding came to.
enum class ET1EncodeResult {
    Encoded,     // the zero bit-plane count and the segments are written
    TooWide,     // a magnitude needs more bits than the instance has: nothing written, try a wider one
    Failed,      // a limit broken, no memory or no room for the codeword: see the cause
};

// Why an encoding failed, for the caller's log.
enum class ET1EncodeCause {
    None,
    BlockSize,        // width or height beyond 64, or no cells
    CellType,         // not CELL_INT16, CELL_INT32 or CELL_INT64
    Step,             // a step of 0
    MagnitudeTooWide, // a magnitude of 2^63 or more (the 64-bit minimum)
    TooManyPlanes,    // more bit-planes than the sub-band's Mb
    NoMemory,         // the codeword buffer or a segment's bytes
    CodewordOverflow, // the codeword does not fit its buffer
};

template <class T, int MagBits, T Min, T Max>
class T_T1Encoder : public CJPCCoderLUTs, public CMQEncoder {
public:
    using TUnsigned = std::make_unsigned_t<T>;
    static_assert(MagBits == std::numeric_limits<T>::digits);
    static_assert(Min == std::numeric_limits<T>::min() && Max == std::numeric_limits<T>::max());

    static constexpr int32_t kOutputSize = 32768;
    static constexpr int32_t kMaxSide = 64;
    static constexpr TUnsigned kSignBit = TUnsigned(1) << MagBits;
    static constexpr TUnsigned kMagnitudeMask = kSignBit - 1;

    T_T1Encoder() noexcept = default;
    ~T_T1Encoder() override;
    T_T1Encoder(const T_T1Encoder&) = delete;
    T_T1Encoder& operator=(const T_T1Encoder&) = delete;

    // Encodes the block (rectangle from (0, 0), cells of CELL_INT16, CELL_INT32 or CELL_INT64): band
    // 0 LL, 1 HL, 2 LH, 3 HH; Mb the sub-band's magnitude bit-planes; step the quantisation step
    // (1 keeps the coefficients); L layers. The quantisation rule is that of the block's cell type,
    // whatever the instance, so a wider instance codes the same magnitudes into the same bytes.
    // On success nZeroBitplanes = Mb - P and `segments` holds L segments; on any other result the
    // zero bit-plane count is untouched and no segment holds data from this call.
    ET1EncodeResult EncodeBlock(int32_t nBand, uint8_t nMagnitudeBitplanes, uint8_t& nZeroBitplanes,
                                std::vector<CSegment>& segments, const SDK::CBuffer2D& block, uint16_t nStep,
                                uint16_t nLayers);

    ET1EncodeCause GetCause() const { return m_eCause; }
    // P of the block last quantised (0 before).
    int32_t GetBitplanes() const { return m_nBitplanes; }

    // The three passes over a block of nWidth x nHeight samples, at plane m_nBitPlane. Each stops at the
    // next column once the codeword has overflowed its buffer.
    void SignificancePropagationPass(int32_t nWidth, int32_t nHeight);
    void MagnitudeRefinementPass(int32_t nWidth, int32_t nHeight);
    void CleanupPass(int32_t nWidth, int32_t nHeight);

protected:
    static constexpr int32_t kFlagStride = 72;

    uint32_t* FlagWord(int32_t nStripe, int32_t nColumn) { return &m_Flags[(nStripe + 1) * kFlagStride + 4 + nColumn]; }
    TUnsigned* StripeSamples(int32_t nStripe) { return &m_Samples[nStripe * 256]; }

    // Fill m_Samples from the block by the cell type's rule and count the planes. False when a
    // magnitude does not fit: bTooWide when a wider instance would take it, else with m_eCause set.
    template <class TCell, class TRule>
    bool StoreSamples(const SDK::CBuffer2D& block, const TRule& rule, bool& bTooWide);
    template <class TCell, class TRule>
    bool QuantiseWith(const SDK::CBuffer2D& block, uint16_t nStep, bool& bTooWide);
    bool Quantise(const SDK::CBuffer2D& block, uint16_t nStep, bool& bTooWide);

    // Codes the passes of every layer into the codeword and records each layer's length; false when the
    // codeword overflowed.
    bool CodeLayers(std::vector<CSegment>& segments, int32_t nWidth, int32_t nHeight, uint16_t nLayers);
    // Cuts the codeword into the segments' own bytes; false without memory.
    bool SliceCodeword(std::vector<CSegment>& segments);
    void CodePass(int nKind, int32_t nWidth, int32_t nHeight);

    template <class TColumn>
    void WalkColumns(int32_t nWidth, int32_t nHeight, TColumn&& column);
    // The steps shared by the passes, on the word of the sample's own stripe column.
    void CodeSign(const uint32_t* pWord, int32_t k, bool bNegative);
    static void MarkSignificant(uint32_t* pWord, int32_t k, bool bNegative);
    void CleanupSample(uint32_t* pWord, TUnsigned nSample, int32_t k);
    void PropagateSample(uint32_t* pWord, TUnsigned nSample, int32_t k);
    void RefineSample(const uint32_t* pWord, TUnsigned nSample, int32_t k);

public:
    // The block's samples and flag words, kept public for the tests that look into the passes.
    TUnsigned m_Samples[4096] = {};
    uint32_t m_Flags[4752] = {};
    uint8_t* m_pOutput = nullptr;
    int8_t m_nBitPlane = 0;
    TUnsigned m_nPlaneMask = 0;

private:
    int32_t m_nBitplanes = 0;
    ET1EncodeCause m_eCause = ET1EncodeCause::None;
};

extern template class T_T1Encoder<int16_t, 15, INT16_MIN, INT16_MAX>;
extern template class T_T1Encoder<int32_t, 31, INT32_MIN, INT32_MAX>;
extern template class T_T1Encoder<int64_t, 63, INT64_MIN, INT64_MAX>;

}  // namespace QRX::JPC
