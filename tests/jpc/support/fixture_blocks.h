#pragma once

// The code blocks of a fixture stream, taken from the code stream itself: every precinct of every
// tile reads its packets, and each block is listed with its place, its header values, the magnitude
// bit-planes of its sub-band and a copy of its segments. The code stream stays open, so that blocks
// can also be decoded through their own CCodeBlock::Decode.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jpc/codestream/quantisation.h"
#include "jpc/t1/segment.h"

namespace QRX::JPC {
class CCodeBlock;
}

namespace QRX::test {

class CCodeStreamFile;

struct SFixtureComponent {
    uint8_t m_nDepth = 0;
    bool m_bSigned = false;
    uint8_t m_nRoiShift = 0;
};

struct SFixtureBlock {
    SFixtureBlock() = default;
    SFixtureBlock(SFixtureBlock&&) = default;

    int32_t m_nTile = 0;
    int32_t m_nComponent = 0;
    uint8_t m_nResolution = 0;
    int32_t m_nBand = 0;  // 0 LL, 1 HL, 2 LH, 3 HH
    // The block's rectangle in sub-band coordinates (for the LL band without decomposition, those of
    // the component).
    int32_t m_nX0 = 0, m_nY0 = 0, m_nX1 = 0, m_nY1 = 0;
    uint8_t m_nZeroBitplanes = 0;
    uint8_t m_nMagnitudeBitplanes = 0;
    bool m_bIncluded = false;
    std::vector<JPC::CSegment> m_vSegments;
    JPC::CCodeBlock* m_pCodeBlock = nullptr;  // owned by the stream's code stream

    int32_t Width() const { return m_nX1 - m_nX0; }
    int32_t Height() const { return m_nY1 - m_nY0; }
};

struct SFixtureBlocks {
    SFixtureBlocks();
    SFixtureBlocks(SFixtureBlocks&&) noexcept;
    SFixtureBlocks& operator=(SFixtureBlocks&&) noexcept;
    ~SFixtureBlocks();

    uint32_t m_nWidth = 0, m_nHeight = 0;  // the image, from its origin
    uint32_t m_nOriginX = 0, m_nOriginY = 0;
    std::vector<SFixtureComponent> m_vComponents;
    uint16_t m_nLayers = 0;
    uint8_t m_nLevels = 0;  // decomposition levels of component 0
    uint8_t m_nStyle = 0;   // code-block style of component 0
    bool m_bReversible = true;
    JPC::CQuantizationParameter m_Quantisation;  // of component 0
    std::vector<SFixtureBlock> m_vBlocks;
    std::unique_ptr<CCodeStreamFile> m_pFile;

    uint8_t MagnitudeBitplanes(const SFixtureBlock& block) const { return block.m_nMagnitudeBitplanes; }
};

// A segment with a copy of its bytes (and of the two end bytes).
JPC::CSegment CopySegment(const JPC::CSegment& source);

// Opens the bytes as a code stream and lists its blocks. False with a message when it cannot.
bool LoadFixtureBlocks(const std::string& bytes, SFixtureBlocks& blocks, std::string& error);

}  // namespace QRX::test
