#pragma once

// The tier-1 context tables: they turn the neighbourhood bits of a column state word into an MQ
// context number (1-9 zero coding, 13-17 sign coding) and a sign prediction with one byte read.
//
// The tables are computed at compile time from the rules below, so no coder ever sees a partly built
// table and Init has nothing left to do.

#include <array>
#include <cstdint>

// Base of every tier-1 decoder and encoder: the zero-coding table of the sub-band being coded.
class CJPCCoderLUTs {
public:
    CJPCCoderLUTs() noexcept { Init(); }
    CJPCCoderLUTs(const CJPCCoderLUTs&) = default;
    CJPCCoderLUTs& operator=(const CJPCCoderLUTs&) = default;

    // The tables are complete before the program starts; kept so that callers state the need.
    static void Init() noexcept {}

    // Zero coding. Neighbourhood bits: 0 north-west, 1 north, 2 north-east, 3 west, 4 the coefficient
    // itself (ignored), 5 east, 6 south-west, 7 south, 8 south-east. Orientation = table number:
    // 0 and 1 for the LL and LH bands, 2 for HL (horizontal and vertical counts exchanged), 3 for HH.
    // Any other orientation gives context 1.
    static constexpr uint8_t ZeroCodingContext(uint32_t nNeighbourhood, int nOrientation)
    {
        const uint32_t nWest = (nNeighbourhood >> 3) & 1, nEast = (nNeighbourhood >> 5) & 1;
        const uint32_t nNorth = (nNeighbourhood >> 1) & 1, nSouth = (nNeighbourhood >> 7) & 1;
        uint32_t nH = nWest + nEast;
        uint32_t nV = nNorth + nSouth;
        const uint32_t nD = (nNeighbourhood & 1) + ((nNeighbourhood >> 2) & 1) + ((nNeighbourhood >> 6) & 1) +
                            ((nNeighbourhood >> 8) & 1);
        switch (nOrientation) {
        case 2: {
            const uint32_t nSwap = nH;
            nH = nV;
            nV = nSwap;
        }
            [[fallthrough]];
        case 0:
        case 1:
            if (nH == 2)
                return 9;
            if (nH == 1)
                return nV >= 1 ? 8 : (nD >= 1 ? 7 : 6);
            if (nV == 2)
                return 5;
            if (nV == 1)
                return 4;
            return nD >= 2 ? 3 : (nD == 1 ? 2 : 1);
        case 3: {
            const uint32_t nHV = nH + nV;
            if (nD >= 3)
                return 9;
            if (nD == 2)
                return nHV >= 1 ? 8 : 7;
            if (nD == 1)
                return nHV >= 2 ? 6 : (nHV == 1 ? 5 : 4);
            return nHV >= 2 ? 3 : (nHV == 1 ? 2 : 1);
        }
        default:
            return 1;
        }
    }

    // Sign coding. Index bits: 0 sign of north, 1 north significant, 2 sign of west, 3 west significant,
    // 4 sign of east, 5 east significant, 6 sign of south, 7 south significant (sign 1 = negative).
    static constexpr uint8_t SignContext(uint32_t nIndex)
    {
        const int nH = SignContribution(nIndex >> 2, nIndex >> 4);
        const int nV = SignContribution(nIndex, nIndex >> 6);
        // Mirrored pairs share a context; the prediction flips the sign of the mirrored half.
        const int nMirror = nH < 0 || (nH == 0 && nV < 0) ? -1 : 1;
        const int nHm = nH * nMirror, nVm = nV * nMirror;
        if (nHm == 1)
            return static_cast<uint8_t>(16 + nVm);  // V 1, 0, -1 give 17, 16, 15
        return nVm == 0 ? 13 : 14;
    }
    static constexpr uint8_t SignPrediction(uint32_t nIndex)
    {
        const int nH = SignContribution(nIndex >> 2, nIndex >> 4);
        const int nV = SignContribution(nIndex, nIndex >> 6);
        return (nH < 0 || (nH == 0 && nV < 0)) ? 1 : 0;
    }

    // The zero-coding table of the current band (null until a block selects one).
    const uint8_t* m_pZeroCodingLUT = nullptr;

private:
    // +1 when either neighbour is positive, -1 when either is negative (both: 0). Each argument holds
    // one neighbour's sign in bit 0 and its significance in bit 1.
    static constexpr int SignContribution(uint32_t nFirst, uint32_t nSecond)
    {
        const bool bFirstSignificant = (nFirst & 2) != 0, bSecondSignificant = (nSecond & 2) != 0;
        const bool bPositive = (bFirstSignificant && !(nFirst & 1)) || (bSecondSignificant && !(nSecond & 1));
        const bool bNegative = (bFirstSignificant && (nFirst & 1)) || (bSecondSignificant && (nSecond & 1));
        return int(bPositive) - int(bNegative);
    }
};

namespace QRX::detail {

constexpr std::array<std::array<uint8_t, 512>, 4> BuildZeroCodingLUT()
{
    std::array<std::array<uint8_t, 512>, 4> tables{};
    for (int nOrientation = 0; nOrientation < 4; ++nOrientation)
        for (uint32_t nIndex = 0; nIndex < 512; ++nIndex)
            tables[nOrientation][nIndex] = CJPCCoderLUTs::ZeroCodingContext(nIndex, nOrientation);
    return tables;
}

constexpr std::array<uint8_t, 256> BuildSignLUT(bool bPrediction)
{
    std::array<uint8_t, 256> table{};
    for (uint32_t nIndex = 0; nIndex < 256; ++nIndex)
        table[nIndex] = bPrediction ? CJPCCoderLUTs::SignPrediction(nIndex) : CJPCCoderLUTs::SignContext(nIndex);
    return table;
}

}  // namespace QRX::detail

// Zero-coding contexts by table number (see ZeroCodingContext) and 9-bit neighbourhood.
inline constexpr std::array<std::array<uint8_t, 512>, 4> ZeroCodingLUT = QRX::detail::BuildZeroCodingLUT();
// Sign-coding context and sign prediction (1: the decoded sign bit is inverted) by sign index. One object
// holds both, so that a decoded sign addresses both from one base.
struct SSignCodingLUTs {
    std::array<uint8_t, 256> m_Context;
    std::array<uint8_t, 256> m_Prediction;
};
inline constexpr SSignCodingLUTs SignCodingLUTs = {QRX::detail::BuildSignLUT(false), QRX::detail::BuildSignLUT(true)};
inline constexpr const std::array<uint8_t, 256>& SignContextLUT = SignCodingLUTs.m_Context;
inline constexpr const std::array<uint8_t, 256>& SignPredictionLUT = SignCodingLUTs.m_Prediction;
