#include "jpc/t1/t1_encoder.h"

#include <cfenv>
#include <cmath>
#include <cstring>
#include <new>

#include "runtime/memory.h"
#include "runtime/x86_convert.h"

namespace QRX::JPC {

namespace {

// The coefficient a sample stands for after quantisation: its magnitude, which may exceed every
// instance (then the block cannot be coded), and its sign.
struct SQuantised {
    uint64_t nMagnitude;
    bool bNegative;
};

constexpr uint64_t kBeyondAnyInstance = ~uint64_t(0);

// The quantisation rules, one per cell type. Each keeps the exact arithmetic of its width, so that
// a block gives the same magnitudes whichever instance codes it.
template <class TCell>
struct SKeepRule {
    SQuantised operator()(TCell x) const
    {
        const bool bNegative = x < 0;
        const uint64_t nValue = static_cast<uint64_t>(static_cast<int64_t>(x));
        return {bNegative ? 0 - nValue : nValue, bNegative};
    }
};

// 16-bit cells: q = round half up of |x| x R / 65536 with R = trunc(float(1 / s) x 65535), which stays
// slightly below a true division, then the multiple q x s.
struct SRule16 {
    explicit SRule16(uint16_t nStep)
        : nStep(nStep), nReciprocal(uint32_t(QRX::detail::TruncateToInt32(1.0f / float(nStep) * 65535.0f)))
    {
    }
    SQuantised operator()(int16_t x) const
    {
        const uint32_t nAbsolute = x < 0 ? uint32_t(-int32_t(x)) : uint32_t(x);
        const uint32_t nProduct = nAbsolute * nReciprocal;
        const uint32_t nQuotient = (nProduct >> 16) + ((nProduct >> 15) & 1);
        return {uint64_t(nQuotient) * nStep, x < 0};
    }
    uint32_t nStep;
    uint32_t nReciprocal;
};

// 32-bit cells: q = the single-precision x x (1 / s), rounded to nearest with ties to even.
struct SRule32 {
    explicit SRule32(uint16_t nStep) : nStep(nStep), fReciprocal(1.0f / float(nStep)) {}
    SQuantised operator()(int32_t x) const
    {
        const int32_t nQuotient = QRX::detail::RoundToInt32(static_cast<float>(x) * fReciprocal);
        const uint64_t nValue = static_cast<uint64_t>(static_cast<int64_t>(nQuotient));
        return {(nQuotient < 0 ? 0 - nValue : nValue) * nStep, nQuotient < 0};
    }
    uint32_t nStep;
    float fReciprocal;
};

// 64-bit cells: q = the double-precision x x (1 / s), truncated toward zero.
struct SRule64 {
    explicit SRule64(uint16_t nStep) : nStep(nStep), fReciprocal(1.0 / double(nStep)) {}
    SQuantised operator()(int64_t x) const
    {
        const int64_t nQuotient = QRX::detail::TruncateToInt64(static_cast<double>(x) * fReciprocal);
        const uint64_t nValue = static_cast<uint64_t>(nQuotient);
        uint64_t nMagnitude;
        if (__builtin_mul_overflow(nQuotient < 0 ? 0 - nValue : nValue, uint64_t{nStep}, &nMagnitude))
            nMagnitude = kBeyondAnyInstance;
        return {nMagnitude, nQuotient < 0};
    }
    uint64_t nStep;
    double fReciprocal;
};

// Round to nearest for the quantisation loops, and the caller's mode back afterwards: the values are
// those of round to nearest whatever mode the calling thread runs in.
class CRoundToNearest {
public:
    CRoundToNearest() : m_nSaved(std::fegetround()) { std::fesetround(FE_TONEAREST); }
    ~CRoundToNearest() { std::fesetround(m_nSaved); }
    CRoundToNearest(const CRoundToNearest&) = delete;
    CRoundToNearest& operator=(const CRoundToNearest&) = delete;

private:
    int m_nSaved;
};

// The row of the lowest set bit of four plane bits (row 0 in bit 0), 4 for none.
constexpr uint8_t kFirstSignificantRow[16] = {4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0};

// The zero-coding table of a sub-band: HL has its own, LH shares LL's.
const uint8_t* ZeroCodingTable(int32_t nBand)
{
    switch (nBand) {
    case 1:
        return ZeroCodingLUT[2].data();
    case 2:
        return ZeroCodingLUT[1].data();
    case 3:
        return ZeroCodingLUT[3].data();
    default:
        return ZeroCodingLUT[0].data();
    }
}

enum EPassKind { kCleanup, kSignificancePropagation, kMagnitudeRefinement };

void ReleaseSegmentData(std::vector<CSegment>& segments)
{
    for (CSegment& segment : segments) {
        QRXMemFree(segment.m_pData);
        segment.m_pData = nullptr;
        segment.m_nLength = 0;
        segment.m_nPasses = 0;
    }
}

}  // namespace

template <class T, int MagBits, T Min, T Max>
T_T1Encoder<T, MagBits, Min, Max>::~T_T1Encoder()
{
    QRXMemFree(m_pOutput);
}

template <class T, int MagBits, T Min, T Max>
template <class TCell, class TRule>
bool T_T1Encoder<T, MagBits, Min, Max>::StoreSamples(const SDK::CBuffer2D& block, const TRule& rule, bool& bTooWide)
{
    const int32_t nWidth = int32_t(block.GetWidth()), nHeight = int32_t(block.GetHeight());
    uint64_t nLargest = 0;
    for (int32_t y = 0; y < nHeight; ++y) {
        const TCell* pRow = static_cast<const TCell*>(block.GetData()) + ptrdiff_t{y} * block.GetStride();
        TUnsigned* pStripe = StripeSamples(y / 4) + y % 4;
        for (int32_t x = 0; x < nWidth; ++x) {
            const SQuantised value = rule(pRow[x]);
            if (value.nMagnitude > kMagnitudeMask) {
                if constexpr (MagBits < 63)
                    bTooWide = true;
                else
                    m_eCause = ET1EncodeCause::MagnitudeTooWide;
                return false;
            }
            pStripe[4 * x] = TUnsigned(value.nMagnitude) | (value.bNegative ? kSignBit : 0);
            if (value.nMagnitude > nLargest)
                nLargest = value.nMagnitude;
        }
    }
    m_nBitplanes = nLargest == 0 ? 0 : 64 - __builtin_clzll(nLargest);
    return true;
}

// Step 1 keeps the coefficients; any other step is applied by the cells' rule under round to nearest.
template <class T, int MagBits, T Min, T Max>
template <class TCell, class TRule>
bool T_T1Encoder<T, MagBits, Min, Max>::QuantiseWith(const SDK::CBuffer2D& block, uint16_t nStep, bool& bTooWide)
{
    if (nStep == 1)
        return StoreSamples<TCell>(block, SKeepRule<TCell>(), bTooWide);
    const CRoundToNearest nearest;
    return StoreSamples<TCell>(block, TRule(nStep), bTooWide);
}

template <class T, int MagBits, T Min, T Max>
bool T_T1Encoder<T, MagBits, Min, Max>::Quantise(const SDK::CBuffer2D& block, uint16_t nStep, bool& bTooWide)
{
    switch (block.GetCellType()) {
    case SDK::CELL_INT16:
        return QuantiseWith<int16_t, SRule16>(block, nStep, bTooWide);
    case SDK::CELL_INT32:
        return QuantiseWith<int32_t, SRule32>(block, nStep, bTooWide);
    case SDK::CELL_INT64:
        return QuantiseWith<int64_t, SRule64>(block, nStep, bTooWide);
    default:
        m_eCause = ET1EncodeCause::CellType;
        return false;
    }
}

template <class T, int MagBits, T Min, T Max>
ET1EncodeResult T_T1Encoder<T, MagBits, Min, Max>::EncodeBlock(int32_t nBand, uint8_t nMagnitudeBitplanes,
                                                               uint8_t& nZeroBitplanes,
                                                               std::vector<CSegment>& segments,
                                                               const SDK::CBuffer2D& block, uint16_t nStep,
                                                               uint16_t nLayers)
{
    m_eCause = ET1EncodeCause::None;
    const int64_t nWidth = block.GetWidth(), nHeight = block.GetHeight();
    if (nWidth < 0 || nWidth > kMaxSide || nHeight < 0 || nHeight > kMaxSide ||
        (nWidth * nHeight != 0 && block.GetData() == nullptr)) {
        m_eCause = ET1EncodeCause::BlockSize;
        return ET1EncodeResult::Failed;
    }
    if (nStep == 0) {
        m_eCause = ET1EncodeCause::Step;
        return ET1EncodeResult::Failed;
    }
    bool bTooWide = false;
    if (!Quantise(block, nStep, bTooWide))
        return bTooWide ? ET1EncodeResult::TooWide : ET1EncodeResult::Failed;
    if (m_nBitplanes > nMagnitudeBitplanes) {
        m_eCause = ET1EncodeCause::TooManyPlanes;
        return ET1EncodeResult::Failed;
    }
    m_nBitPlane = int8_t(m_nBitplanes - 1);
    ResetContexts();
    m_pZeroCodingLUT = ZeroCodingTable(nBand);

    // Whatever the entries held is released rather than leaked.
    ReleaseSegmentData(segments);
    try {
        segments.resize(nLayers);
    } catch (const std::bad_alloc&) {
        m_eCause = ET1EncodeCause::NoMemory;
        return ET1EncodeResult::Failed;
    }
    if (nLayers != 0) {
        m_pOutput = static_cast<uint8_t*>(QRXMemAlloc(kOutputSize, true));
        if (m_pOutput == nullptr) {
            m_eCause = ET1EncodeCause::NoMemory;
            return ET1EncodeResult::Failed;
        }
        if (!CodeLayers(segments, int32_t(nWidth), int32_t(nHeight), nLayers)) {
            m_eCause = ET1EncodeCause::CodewordOverflow;
            ReleaseSegmentData(segments);
            return ET1EncodeResult::Failed;
        }
        if (!SliceCodeword(segments)) {
            m_eCause = ET1EncodeCause::NoMemory;
            ReleaseSegmentData(segments);
            return ET1EncodeResult::Failed;
        }
    }
    nZeroBitplanes = uint8_t(nMagnitudeBitplanes - m_nBitplanes);
    return ET1EncodeResult::Encoded;
}

// The passes are spread evenly over the layers by count. A layer's length is the codeword's position
// after its passes plus an allowance for the bits still in the coder's register, so that a decoder
// stopping after that layer decodes its passes right; the codeword is terminated once, at the end.
template <class T, int MagBits, T Min, T Max>
bool T_T1Encoder<T, MagBits, Min, Max>::CodeLayers(std::vector<CSegment>& segments, int32_t nWidth,
                                                   int32_t nHeight, uint16_t nLayers)
{
    const int32_t nTotalPasses = 3 * (m_nBitPlane + 1) - 2;
    const float fPassesPerLayer = float(nTotalPasses) / float(nLayers);
    float fRunningSum = 0.0f;
    int32_t nPassCounter = 0;
    uint16_t nBoundaryPasses = 0;
    int32_t nBoundaryBytes = 0;
    int nKind = kCleanup;
    bool bTerminated = false;
    InitEnc(m_pOutput, kOutputSize);
    for (uint16_t nLayer = 0; nLayer < nLayers; ++nLayer) {
        const bool bLast = nLayer + 1 == nLayers;
        fRunningSum += fPassesPerLayer;
        const uint16_t nPasses =
            bLast ? uint16_t(nTotalPasses - nBoundaryPasses)
                  : uint16_t(QRX::detail::TruncateToInt32(std::floor(fRunningSum - float(nBoundaryPasses))));
        for (uint32_t nCoded = 0; nCoded < nPasses && m_nBitPlane >= 0; ++nCoded) {
            m_nPlaneMask = TUnsigned(1) << m_nBitPlane;
            CodePass(nKind, nWidth, nHeight);
            if (nKind == kCleanup)
                --m_nBitPlane;
            nKind = nKind == kMagnitudeRefinement ? kCleanup : nKind + 1;
            ++nPassCounter;
            if (m_bOverflow)
                return false;
        }
        // Terminated once only: a second flush would append bytes to a finished codeword.
        if (!bTerminated && (bLast || nPassCounter == nTotalPasses)) {
            Flush();
            bTerminated = true;
        }
        if (m_bOverflow)
            return false;
        const int32_t nComplete = m_nBP + kOutputSize - 1;
        int32_t nLength = nComplete - nBoundaryBytes > 0 ? nComplete - nBoundaryBytes : 0;
        if (nLength == 0 && nPassCounter == nBoundaryPasses)
            continue;
        if (!bLast) {
            const int32_t nLastByte = nBoundaryBytes + nLength;
            if (nLastByte < kOutputSize && m_pOutput[nLastByte] == 0xFF)
                ++nLength;
            nLength += m_nCT < 5 ? 5 : 4;
        }
        CSegment& segment = segments[nLayer];
        segment.m_nLength = uint32_t(nLength);
        segment.m_nPasses = uint8_t(nPassCounter - nBoundaryPasses);
        nBoundaryBytes += nLength;
        nBoundaryPasses = uint16_t(nPassCounter);
    }
    return true;
}

// The segments partition codeword bytes 1 to K in layer order; each ends before a trailing 0xFF and
// within the codeword, the last takes the rest. Each holds its bytes followed by 0xFF 0xFF, as every
// segment does.
template <class T, int MagBits, T Min, T Max>
bool T_T1Encoder<T, MagBits, Min, Max>::SliceCodeword(std::vector<CSegment>& segments)
{
    const int32_t nComplete = m_nBP + kOutputSize - 1;
    int32_t nTotal = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        CSegment& segment = segments[i];
        int32_t nLength = i + 1 == segments.size() ? nComplete - nTotal : int32_t(segment.m_nLength);
        while (nLength > 0 && (nTotal + nLength > nComplete || m_pOutput[nTotal + nLength] == 0xFF))
            --nLength;
        segment.m_nLength = uint32_t(nLength);
        if (nLength == 0)
            continue;
        segment.m_pData = static_cast<uint8_t*>(QRXMemAlloc(uint32_t(nLength) + 2, false));
        if (segment.m_pData == nullptr) {
            segment.m_nLength = 0;
            return false;
        }
        std::memcpy(segment.m_pData, m_pOutput + nTotal + 1, size_t(nLength));
        segment.m_pData[nLength] = 0xFF;
        segment.m_pData[nLength + 1] = 0xFF;
        nTotal += nLength;
    }
    return true;
}

template <class T, int MagBits, T Min, T Max>
void T_T1Encoder<T, MagBits, Min, Max>::CodePass(int nKind, int32_t nWidth, int32_t nHeight)
{
    switch (nKind) {
    case kCleanup:
        CleanupPass(nWidth, nHeight);
        break;
    case kSignificancePropagation:
        SignificancePropagationPass(nWidth, nHeight);
        break;
    default:
        MagnitudeRefinementPass(nWidth, nHeight);
        break;
    }
}

// The sign index: (sign, significance) of the neighbours above, left, right and below, from bit 0 up.
// A sign bit is only ever set together with its sample's significance bit.
template <class T, int MagBits, T Min, T Max>
inline void T_T1Encoder<T, MagBits, Min, Max>::CodeSign(const uint32_t* pWord, int32_t k, bool bNegative)
{
    const uint32_t nWord = pWord[0];
    const uint32_t nShift = 3 * uint32_t(k);
    const uint32_t nAbove = k == 0 ? (nWord >> 18) & 1 : (nWord >> (16 + nShift)) & 1;
    const uint32_t nBelow = (nWord >> (22 + nShift)) & 1;  // for row 3, bit 31: the sample below the stripe
    const uint32_t nLeft = (pWord[-1] >> (19 + nShift)) & 1;
    const uint32_t nRight = (pWord[1] >> (19 + nShift)) & 1;
    const uint32_t nIndex = ((nWord >> nShift) & 0xAA) | nAbove | (nLeft << 2) | (nRight << 4) | (nBelow << 6);
    Encode(SignContextLUT[nIndex], uint32_t(bNegative) ^ SignPredictionLUT[nIndex]);
}

// Sets the sample's own bits and its neighbour bit in the eight words around it, the stripes above
// and below included; guard words take them like any other.
template <class T, int MagBits, T Min, T Max>
inline void T_T1Encoder<T, MagBits, Min, Max>::MarkSignificant(uint32_t* pWord, int32_t k, bool bNegative)
{
    const uint32_t nShift = 3 * uint32_t(k);
    pWord[0] |= (0x10u << nShift) | (bNegative ? 1u << (19 + nShift) : 0u);
    pWord[-1] |= 0x20u << nShift;
    pWord[1] |= 0x8u << nShift;
    if (k == 0) {
        uint32_t* pAbove = pWord - kFlagStride;
        pAbove[-1] |= 0x20000u;
        pAbove[0] |= 0x10000u | (bNegative ? 0x80000000u : 0u);
        pAbove[1] |= 0x8000u;
    } else if (k == 3) {
        uint32_t* pBelow = pWord + kFlagStride;
        pBelow[-1] |= 0x4u;
        pBelow[0] |= 0x2u | (bNegative ? 1u << 18 : 0u);
        pBelow[1] |= 0x1u;
    }
}

template <class T, int MagBits, T Min, T Max>
inline void T_T1Encoder<T, MagBits, Min, Max>::CleanupSample(uint32_t* pWord, TUnsigned nSample, int32_t k)
{
    const uint32_t nShift = 3 * uint32_t(k);
    if (pWord[0] & (0x200010u << nShift))
        return;  // significant already, or coded by this plane's significance propagation
    const bool bBit = (nSample & m_nPlaneMask) != 0;
    Encode(m_pZeroCodingLUT[(pWord[0] >> nShift) & 0x1EF], bBit);
    if (bBit) {
        const bool bNegative = (nSample & kSignBit) != 0;
        CodeSign(pWord, k, bNegative);
        MarkSignificant(pWord, k, bNegative);
    }
}

template <class T, int MagBits, T Min, T Max>
inline void T_T1Encoder<T, MagBits, Min, Max>::PropagateSample(uint32_t* pWord, TUnsigned nSample, int32_t k)
{
    const uint32_t nShift = 3 * uint32_t(k);
    const uint32_t nWord = pWord[0];
    if ((nWord & (0x1EFu << nShift)) == 0 || (nWord & (0x200010u << nShift)) != 0)
        return;  // no significant neighbour, or nothing left to code
    const bool bBit = (nSample & m_nPlaneMask) != 0;
    Encode(m_pZeroCodingLUT[(nWord >> nShift) & 0x1EF], bBit);
    if (bBit) {
        const bool bNegative = (nSample & kSignBit) != 0;
        CodeSign(pWord, k, bNegative);
        MarkSignificant(pWord, k, bNegative);
    }
    pWord[0] |= 1u << (21 + nShift);
}

template <class T, int MagBits, T Min, T Max>
inline void T_T1Encoder<T, MagBits, Min, Max>::RefineSample(const uint32_t* pWord, TUnsigned nSample, int32_t k)
{
    const uint32_t nShift = 3 * uint32_t(k);
    const uint32_t nWord = pWord[0];
    if ((nWord & (0x100000u << nShift)) == 0)
        return;
    const TUnsigned nAbove = (nSample & kMagnitudeMask) >> m_nBitPlane;
    const int nContext = nAbove >= 4 ? kMQContextRefinementFirst + 2
                         : (nWord & (0x1EFu << nShift)) != 0 ? kMQContextRefinementFirst + 1
                                                              : kMQContextRefinementFirst;
    Encode(nContext, uint32_t(nAbove & 1));
}

// Stripes from the top, their columns from the left; each column with its flag word, its four samples
// and the stripe's row count. Stops at the next column once the codeword has overflowed.
template <class T, int MagBits, T Min, T Max>
template <class TColumn>
inline void T_T1Encoder<T, MagBits, Min, Max>::WalkColumns(int32_t nWidth, int32_t nHeight, TColumn&& column)
{
    for (int32_t y0 = 0; y0 < nHeight; y0 += 4) {
        const int32_t nRows = nHeight - y0 < 4 ? nHeight - y0 : 4;
        const TUnsigned* pSamples = StripeSamples(y0 / 4);
        uint32_t* pWords = FlagWord(y0 / 4, 0);
        for (int32_t x = 0; x < nWidth; ++x) {
            if (m_bOverflow)
                return;
            column(pWords + x, pSamples + 4 * x, nRows);
        }
    }
}

template <class T, int MagBits, T Min, T Max>
void T_T1Encoder<T, MagBits, Min, Max>::CleanupPass(int32_t nWidth, int32_t nHeight)
{
    WalkColumns(nWidth, nHeight, [this](uint32_t* pWord, const TUnsigned* pColumn, int32_t nRows) {
        int32_t k = 0;
        // Run-length mode: a full stripe column whose samples and neighbours are all insignificant.
        if (nRows == 4 && pWord[0] == 0) {
            const uint32_t nPlaneBits = uint32_t((pColumn[0] & m_nPlaneMask) != 0) |
                                        uint32_t((pColumn[1] & m_nPlaneMask) != 0) << 1 |
                                        uint32_t((pColumn[2] & m_nPlaneMask) != 0) << 2 |
                                        uint32_t((pColumn[3] & m_nPlaneMask) != 0) << 3;
            const int32_t nRow = kFirstSignificantRow[nPlaneBits];
            Encode(kMQContextRunLength, nRow != 4);
            if (nRow == 4)
                return;
            Encode(kMQContextUniform, uint32_t(nRow) >> 1);
            Encode(kMQContextUniform, uint32_t(nRow) & 1);
            const bool bNegative = (pColumn[nRow] & kSignBit) != 0;
            CodeSign(pWord, nRow, bNegative);
            MarkSignificant(pWord, nRow, bNegative);
            k = nRow + 1;
        }
        for (; k < nRows; ++k)
            CleanupSample(pWord, pColumn[k], k);
        // Ready for the next plane: no sample coded yet, every significant one refined.
        pWord[0] = (pWord[0] & 0xB6DFFFFFu) | ((pWord[0] & 0x2490u) << 16);
    });
}

template <class T, int MagBits, T Min, T Max>
void T_T1Encoder<T, MagBits, Min, Max>::SignificancePropagationPass(int32_t nWidth, int32_t nHeight)
{
    WalkColumns(nWidth, nHeight, [this](uint32_t* pWord, const TUnsigned* pColumn, int32_t nRows) {
        if (pWord[0] == 0)
            return;  // no sample of the column has a significant neighbour
        for (int32_t k = 0; k < nRows; ++k)
            PropagateSample(pWord, pColumn[k], k);
    });
}

template <class T, int MagBits, T Min, T Max>
void T_T1Encoder<T, MagBits, Min, Max>::MagnitudeRefinementPass(int32_t nWidth, int32_t nHeight)
{
    WalkColumns(nWidth, nHeight, [this](const uint32_t* pWord, const TUnsigned* pColumn, int32_t nRows) {
        if ((pWord[0] & 0x24900000u) == 0)
            return;  // nothing to refine in the column
        for (int32_t k = 0; k < nRows; ++k)
            RefineSample(pWord, pColumn[k], k);
    });
}

template class T_T1Encoder<int16_t, 15, INT16_MIN, INT16_MAX>;
template class T_T1Encoder<int32_t, 31, INT32_MIN, INT32_MAX>;
template class T_T1Encoder<int64_t, 63, INT64_MIN, INT64_MAX>;

}  // namespace QRX::JPC
