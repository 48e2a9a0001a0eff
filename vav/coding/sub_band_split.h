#pragma once

// The split form of a 32-bit sub-band: a run part of records and a value part of folded values, built
// by the block packer for its split encodings (10 to 15).

#include <cstdint>

namespace QRX::detail {

// Lengths in bytes of the two parts, which lie one after the other.
struct SSubBandSplit {
    uint32_t nRunBytes;
    uint32_t nValueBytes;
};

// Both builders write the run part and then the value part at pOutput, which must hold nCount × 4
// bytes, and return their lengths. When the two parts together would not be shorter than the raw
// samples (nCount × 4 bytes), the split is rebuilt as the value part alone, holding every sample.

// Runs of zeros as (length, index of the last zero); the value part holds the non-zero samples.
SSubBandSplit BuildZeroRunSplit(uint8_t* pOutput, const int32_t* pSamples, uint32_t nCount);

// Runs of at least nShortestRun equal samples as (length, folded value, index of the last sample);
// the value part holds the samples that no run covers.
SSubBandSplit BuildValueRunSplit(uint8_t* pOutput, const int32_t* pSamples, uint32_t nCount,
                                 uint32_t nShortestRun);

}  // namespace QRX::detail
