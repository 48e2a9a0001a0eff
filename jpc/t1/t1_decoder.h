#pragma once

// The tier-1 decoder of one code block: the three coding passes over the column state words, the
// decoding driver that runs them segment by segment, and the reconstruction and output of the
// coefficients. One class template, instantiated once per coefficient width in its own translation
// unit (t1_decoder_16.cpp, t1_decoder_32.cpp, t1_decoder_64.cpp), so that callers compile none of it.
//
// State buffer (CELL_INT32): one column state word per stripe column (a stripe is 4 rows), with a border
// column on each side and a border stripe above and below. Stripe s, column x is the cell at row s + 1,
// column x + 1. Bits, with stripe rows j = 0..5 standing for rows -1..4 and columns c = 0..2 for the
// left neighbour, this column and the right neighbour:
//   3j + c (bits 0-17)   significance of the coefficient at row j - 1, column c
//   18                   sign of row -1 (1 = negative)
//   19 + 3r, 20 + 3r, 21 + 3r   sign, refine and visited bits of stripe row r = 0..3
//   31                   sign of row 4
// So row r's 3 x 3 neighbourhood is bits 3r to 3r + 8, its own significance bit 3r + 4.
//
// Magnitude buffer (cells of the instance's width): stripe s, column x, stripe row r is the cell at
// row s, column 4x + r. A significant coefficient holds its magnitude bits from the most significant 1
// down to the last decoded plane followed by one extra 1-bit (half of that plane): 3 when it has just
// become significant. Every cell starts at 3; only refinement changes cells.

#include <emmintrin.h>

#include <cstdint>
#include <vector>

#include "buffers/buffer_2d.h"
#include "jpc/t1/coder_luts.h"
#include "jpc/t1/mq_coder.h"
#include "jpc/t1/segment.h"

namespace QRX::JPC {
class CQuantizationParameter;
}

namespace QRX::detail {

// Column state word bits.
inline constexpr uint32_t kT1SignificantRow0 = 0x10;         // << 3r: significance of stripe row r
inline constexpr uint32_t kT1SignificantRows = 0x2490;       // all four rows
inline constexpr uint32_t kT1NeighboursRow0 = 0x1EF;         // << 3r: the eight neighbours of row r
inline constexpr uint32_t kT1SignRow0 = 1u << 19;            // << 3r: sign of stripe row r
inline constexpr uint32_t kT1RefineRow0 = 1u << 20;          // << 3r: refine bit of stripe row r
inline constexpr uint32_t kT1RefineRows = 0x24900000;        // all four rows
inline constexpr uint32_t kT1VisitedRow0 = 1u << 21;         // << 3r: visited bit of stripe row r
inline constexpr uint32_t kT1ClearVisited = 0xB6DFFFFF;      // all four visited bits off

// Bit 3r is set for every stripe row r that the significance pass has to code: an insignificant row
// with a significant neighbour. Bit 3j of a holds row j's three columns, bit 3r of b row r's 3 x 3
// neighbourhood (its own bit included, which only the significant rows have and the mask drops). A
// column with no such row is left unchanged by the pass, since only a coded row can become significant.
constexpr uint32_t T1SignificanceWork(uint32_t t)
{
    const uint32_t a = t | (t >> 1) | (t >> 2);
    const uint32_t b = a | (a >> 3) | (a >> 6);
    return b & ~(t >> 4) & 0x249u;
}

// Bit i set for each column pWord[i] (i = 0 to 3) that has a row to code in the significance pass:
// T1SignificanceWork of four words at once, for the pass's scan over the many columns without one.
inline uint32_t T1SignificanceWorkOfFour(const uint32_t* pWord)
{
    const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pWord));
    const __m128i a = _mm_or_si128(t, _mm_or_si128(_mm_srli_epi32(t, 1), _mm_srli_epi32(t, 2)));
    const __m128i b = _mm_or_si128(a, _mm_or_si128(_mm_srli_epi32(a, 3), _mm_srli_epi32(a, 6)));
    const __m128i work = _mm_and_si128(_mm_andnot_si128(_mm_srli_epi32(t, 4), b), _mm_set1_epi32(0x249));
    const __m128i none = _mm_cmpeq_epi32(work, _mm_setzero_si128());
    return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(none))) ^ 0xFu;
}

// Whether every stripe row is significant or visited, so that the cleanup pass codes none of them: in
// the last planes of a lossless block most columns are, and one test stands for four.
constexpr bool T1AllRowsCoded(uint32_t t)
{
    return ((t | (t >> 17)) & kT1SignificantRows) == kT1SignificantRows;  // visited bits onto significance
}

// The raw bit reader of the bypass mode: bits most significant first; after a byte 0xFF only the 7 low
// bits of the next byte count. Once the bytes have run out, every read yields 1.
class CT1RawBitReader {
public:
    void Open(const uint8_t* pData, uint32_t nLength) noexcept
    {
        m_pNext = pData;
        m_pEnd = pData + nLength;
        m_nBits = 0;
        m_nCount = 0;
    }
    void Close() noexcept { Open(nullptr, 0); }

    uint32_t ReadBit() noexcept
    {
        if (m_nCount == 0 && !Refill())
            return 1;
        --m_nCount;
        return (m_nBits >> m_nCount) & 1;
    }

private:
    bool Refill() noexcept
    {
        if (m_pNext == m_pEnd)
            return false;
        const uint32_t nByte = *m_pNext++;
        if (nByte != 0xFF) {
            m_nBits = nByte;
            m_nCount = 8;
            return true;
        }
        if (m_pNext == m_pEnd)
            return false;
        m_nBits = (0xFFu << 7) | (*m_pNext++ & 0x7Fu);
        m_nCount = 15;
        return true;
    }

    const uint8_t* m_pNext = nullptr;
    const uint8_t* m_pEnd = nullptr;
    uint32_t m_nBits = 0;
    uint32_t m_nCount = 0;
};

// The current bit-plane before pass m: roiShift + magnitudeBitplanes - zeroBitplanes - (m + 2) / 3 in
// 8-bit arithmetic; one more than the bit position the pass decodes.
constexpr uint8_t T1CurrentBitplane(uint8_t nRoiShift, uint8_t nMagnitudeBitplanes, uint8_t nZeroBitplanes,
                                    uint32_t nPass)
{
    return static_cast<uint8_t>(nRoiShift + nMagnitudeBitplanes - nZeroBitplanes - (nPass + 2) / 3);
}

// The passes of a block that decode a bit-plane: 3K - 2 for its K = roiShift + magnitudeBitplanes -
// zeroBitplanes coded bit-planes, 0 when it has none. Passes signalled beyond them would decode planes
// below bit 0; some encoders write them, and they are read past without being applied.
constexpr uint32_t T1DecodablePasses(uint8_t nRoiShift, uint8_t nMagnitudeBitplanes, uint8_t nZeroBitplanes)
{
    const int32_t nBitplanes = int32_t{nRoiShift} + nMagnitudeBitplanes - nZeroBitplanes;
    return nBitplanes > 0 ? uint32_t(3 * nBitplanes - 2) : 0;
}

// Whether the segment whose first pass is nFirstPass is read raw: bypass style (0x01), from pass 10
// on, and not starting with a cleanup pass.
constexpr bool T1IsRawSegment(int nStyle, uint32_t nFirstPass)
{
    return (nStyle & 0x01) != 0 && nFirstPass >= 10 && nFirstPass % 3 != 0;
}

// The cleanup pass's four-column shortcut, on unless a test turns it off to compare.
bool T1CleanupShortcutEnabled() noexcept;
void SetT1CleanupShortcutEnabled(bool bEnabled) noexcept;

// Time stamp counter ticks spent in each pass type (index = pass number mod 3: cleanup, significance
// propagation, magnitude refinement) by the calling thread's decoders, counted only while pass timing
// is on: the benchmark's breakdown of where the decoding time goes. Off by default.
struct ST1PassTicks {
    uint64_t m_nTicks[3] = {};
};
bool T1PassTimingEnabled() noexcept;
void SetT1PassTimingEnabled(bool bEnabled) noexcept;
ST1PassTicks& T1PassTicks() noexcept;

}  // namespace QRX::detail

namespace QRX::JPC {

// T: the coefficient type (16-, 32- or 64-bit signed); Bits, Min and Max its magnitude bit count and
// range. A decoder is used by one thread at a time.
template <class T, int Bits, T Min, T Max>
class T_T1Decoder : public CMQDecoder, public CJPCCoderLUTs {
public:
    T_T1Decoder() noexcept;
    ~T_T1Decoder() override;
    T_T1Decoder(const T_T1Decoder&) = delete;
    T_T1Decoder& operator=(const T_T1Decoder&) = delete;

    // Decodes one code block into `block` (rectangle (0, 0, width, height)) in the block's cell type:
    // CELL_INT16, CELL_INT32 and CELL_INT64 receive the signed coefficients, CELL_IEEE4 dequantised
    // values; any other type is decoded and left untouched. Segments are decoded up to nLayers layers.
    // False, with nothing written, when memory for the buffers, a truncated segment copy or the MQ
    // decoder's copy of its input cannot be had; true otherwise, whatever the data.
    [[nodiscard]] bool DecodeBlock(int nBand, uint8_t nRoiShift, uint8_t nMagnitudeBitplanes, uint8_t nZeroBitplanes,
                                   const std::vector<CSegment>& segments, uint16_t nLayers, SDK::CBuffer2D& block,
                                   int nStyle, const CQuantizationParameter& quantisation, uint8_t nComponentDepth,
                                   uint8_t nResolutionLevel, float fReconstructionParameter);

    // The coding passes over a block of nWidth x nHeight whose buffers PrepareBlock set up. The MQ passes
    // work on local copies of the register, cursor and contexts and store them back at the end.
    void SignificancePass(int32_t nWidth, int32_t nHeight);
    void SignificancePassRaw(int32_t nWidth, int32_t nHeight);
    void RefinementPass(int32_t nWidth, int32_t nHeight);
    void RefinementPassRaw(int32_t nWidth, int32_t nHeight);
    void CleanupPass(int32_t nWidth, int32_t nHeight, bool bSegmentationSymbol);

    // Reconstruction and output, run by DecodeBlock after the last decoded pass. These are defined and
    // explicitly instantiated with the output code, in translation units of their own.
    //
    // Shifts the magnitudes of significant coefficients left by nShift (the last pass's current
    // bit-plane - 1): afterwards a magnitude is G, twice the mid-point reconstruction. With
    // bDoubleRefined (the last pass was a significance pass, so the refinement of its plane is
    // missing), a coefficient whose refine bit is set is shifted one bit further.
    void ScaleMagnitudes(uint8_t nShift, int32_t nWidth, int32_t nHeight, bool bDoubleRefined);
    // Writes the signed coefficients into a CELL_INT16, CELL_INT32 or CELL_INT64 block, undoing the
    // region-of-interest scaling. A 16-bit block written by a wider decoder takes the low 16 bits of the
    // value formed in the decoder's width.
    void WriteCoefficients(SDK::CBuffer2D& block, int32_t nWidth, int32_t nHeight, uint8_t nRoiShift);
    // Writes dequantised values into a CELL_IEEE4 block. nBitplaneCounter is zeroBitplanes plus the
    // number of significance passes decoded. The magnitudes are scaled by nShift and bDoubleRefined as
    // ScaleMagnitudes scales them, where the output's vector loop allows in the same walk.
    void WriteDequantised(SDK::CBuffer2D& block, int32_t nWidth, int32_t nHeight, int nBand, uint8_t nRoiShift,
                          uint8_t nMagnitudeBitplanes, uint16_t nBitplaneCounter,
                          const CQuantizationParameter& quantisation, uint8_t nComponentDepth,
                          uint8_t nResolutionLevel, float fReconstructionParameter, uint8_t nShift,
                          bool bDoubleRefined);

    // The magnitude cells' type.
    static constexpr SDK::CellType kMagnitudeCellType =
        sizeof(T) == 2 ? SDK::CELL_INT16 : (sizeof(T) == 4 ? SDK::CELL_INT32 : SDK::CELL_INT64);

protected:
    // Sets up the buffers of a nWidth x nHeight block (sized up when too small, magnitudes filled with 3,
    // state words cleared), resets the raw flag and the contexts, stores the style's low byte and picks
    // the band's zero-coding table. False when a buffer cannot be allocated. Width and height above 0.
    [[nodiscard]] bool PrepareBlock(int32_t nWidth, int32_t nHeight, int nBand, int nStyle);

    // The state word of stripe nStripe, column 0; columns follow contiguously, stripes StateStride()
    // words apart, and the borders lie at column -1 and nWidth and stripe -1 and the last + 1.
    uint32_t* StateWords(int32_t nStripe) const
    {
        return static_cast<uint32_t*>(m_StateBuffer.GetData()) + (nStripe + 1) * StateStride() + 1;
    }
    ptrdiff_t StateStride() const { return m_StateBuffer.GetStride(); }
    // The four magnitude cells of column x of stripe nStripe start at MagnitudeCells(nStripe) + 4x.
    T* MagnitudeCells(int32_t nStripe) const
    {
        return static_cast<T*>(m_pMagnitudeBuffer->GetData()) + ptrdiff_t(nStripe) * m_pMagnitudeBuffer->GetStride();
    }

    bool m_bRawMode = false;                        // the current segment is read raw
    SDK::CBuffer2D* m_pMagnitudeBuffer = nullptr;   // null until the first block
    SDK::CBuffer2D m_StateBuffer;
    bool m_bOwnsMagnitudeBuffer = false;
    QRX::detail::CT1RawBitReader m_RawBitReader;
    uint8_t m_nCurrentBitplane = 0;                 // one more than the bit position being decoded
    uint8_t m_nCodeBlockStyle = 0;

private:
    // Runs pass nPass (its type is nPass mod 3) of a block of nWidth x nHeight, timed while pass timing is on.
    void RunPass(uint32_t nPass, int32_t nWidth, int32_t nHeight, int nStyle);
    void RunPassUntimed(uint32_t nPass, int32_t nWidth, int32_t nHeight, int nStyle);
    // The reconstruction and output steps, by the block's cell type: the magnitudes scaled by nShift and
    // bDoubleRefined (see ScaleMagnitudes; 0 and false leave them as they are), then written.
    void WriteBlock(SDK::CBuffer2D& block, int32_t nWidth, int32_t nHeight, int nBand, uint8_t nRoiShift,
                    uint8_t nMagnitudeBitplanes, uint16_t nBitplaneCounter, const CQuantizationParameter& quantisation,
                    uint8_t nComponentDepth, uint8_t nResolutionLevel, float fReconstructionParameter, uint8_t nShift,
                    bool bDoubleRefined);
};

extern template class T_T1Decoder<short, 15, -32768, 32767>;
extern template class T_T1Decoder<int, 31, INT32_MIN, INT32_MAX>;
extern template class T_T1Decoder<int64_t, 63, INT64_MIN, INT64_MAX>;

}  // namespace QRX::JPC
