#pragma once

// A minimal code-stream writer for the tier-1 encoder tests: it wraps the layer segments of one code
// block into a stream of one tile and one signed component without wavelet levels, so that the block
// is the whole image and independent decoders check tier-1 alone. It is written from the format's
// definition, apart from the toolkit's packet classes: one packet per layer with single-node tag
// trees, pass-count code words, Lblock lengths and bit stuffing.

#include <cstdint>
#include <vector>

#include "jpc/t1/segment.h"

namespace QRX::test {

struct ST1StreamBlock {
    uint32_t nWidth = 0;   // 1 to 64
    uint32_t nHeight = 0;  // 1 to 64
    uint8_t nDepth = 8;    // the component's bits, signed; the coefficients are the samples
    uint8_t nMagnitudeBitplanes = 9;  // Mb, made of the guard bits and the band's exponent
    uint8_t nGuardBits = 2;
    uint8_t nZeroBitplanes = 0;
    const std::vector<JPC::CSegment>* pSegments = nullptr;  // one per layer
};

// The stream's bytes; empty when the block cannot be described (sizes, Mb against the guard bits, or
// more passes in one layer than a packet header can say).
std::vector<uint8_t> WriteT1Stream(const ST1StreamBlock& block);

// The packet header's bits, stuffed after 0xFF as packet headers are.
class CHeaderBits {
public:
    void Put(uint32_t nBit);
    // nCount bits of nValue, most significant first.
    void Put(uint32_t nValue, int nCount);
    // Pads the last byte with 0 bits; a final 0xFF is followed by a 0 byte.
    std::vector<uint8_t> Finish();

private:
    std::vector<uint8_t> m_vBytes;
    uint32_t m_nByte = 0;
    int m_nBits = 0;
    int m_nCapacity = 8;
};

}  // namespace QRX::test
