#pragma once

// A small test-side reader of the simplest JPEG 2000 code streams: those in which every sub-band of
// every tile-component is exactly one code block (-n 1 with tiles no larger than a code block, or a
// few decomposition levels of a tile twice the block size). It takes out each block's codeword
// segments, built as the code block builds them when packets arrive, so that the tier-1 decoder can be
// checked against other decoders before the code stream itself is read by the toolkit.
//
// It reads SIZ, COD, QCD and RGN of the main header, walks the tile parts by SOT and Psot, and decodes
// the packet headers (empty-packet bit, inclusion, zero bit-planes, pass counts, Lblock, one length per
// codeword segment under the termination and bypass modes, bit stuffing after 0xFF). Not handled, and
// refused with a message: COC, QCC, POC, PPM, PPT, SOP/EPH, precincts, tile-part header markers other
// than COM and PLT, blocks that do not cover their sub-band.

#include <cstdint>
#include <string>
#include <vector>

#include "jpc/codestream/quantisation.h"
#include "jpc/t1/segment.h"

namespace QRX::test {

struct SOneBlockComponent {
    uint8_t m_nDepth = 0;
    bool m_bSigned = false;
    uint8_t m_nRoiShift = 0;
};

struct SOneBlock {
    int32_t m_nTile = 0;
    int32_t m_nComponent = 0;
    uint8_t m_nResolution = 0;
    int32_t m_nBand = 0;  // 0 LL, 1 HL, 2 LH, 3 HH
    // The sub-band rectangle that the block covers, in sub-band coordinates (for the LL band without
    // decomposition, image coordinates).
    int32_t m_nX0 = 0, m_nY0 = 0, m_nX1 = 0, m_nY1 = 0;
    uint8_t m_nZeroBitplanes = 0;
    bool m_bIncluded = false;
    std::vector<JPC::CSegment> m_vSegments;

    int32_t Width() const { return m_nX1 - m_nX0; }
    int32_t Height() const { return m_nY1 - m_nY0; }
};

struct SOneBlockStream {
    uint32_t m_nWidth = 0, m_nHeight = 0;  // the image, from its origin
    uint32_t m_nOriginX = 0, m_nOriginY = 0;
    std::vector<SOneBlockComponent> m_vComponents;
    uint16_t m_nLayers = 0;
    uint8_t m_nLevels = 0;  // decomposition levels
    uint8_t m_nStyle = 0;   // code-block style
    bool m_bReversible = true;
    JPC::CQuantizationParameter m_Quantisation;
    std::vector<SOneBlock> m_vBlocks;

    // Guard bits + epsilon_b - 1 for the block's sub-band.
    uint8_t MagnitudeBitplanes(const SOneBlock& block) const;
};

// Reads a whole code stream. False with a message in `error` when it is not one of the simple streams.
bool ReadOneBlockStream(const std::string& bytes, SOneBlockStream& stream, std::string& error);

}  // namespace QRX::test
