#pragma once

// Small code streams assembled segment by segment, for the header and tile-part tests: every stream
// starts with SOC and a SIZ of one 8-bit component; the test adds the rest.

#include <cstdint>
#include <vector>

#include "tests/jpc/support/marker_bytes.h"

namespace QRX::test {

struct SSynthesisGeometry {
    uint32_t nXsiz = 64, nYsiz = 64, nXTsiz = 64, nYTsiz = 64;
    uint16_t nCsiz = 1;
    uint16_t nRsiz = 0;
    uint32_t nXOsiz = 0, nYOsiz = 0, nXTOsiz = 0, nYTOsiz = 0;
    uint8_t nXRsiz = 1, nYRsiz = 1;  // of every component
};

inline CSegmentBytes& AddSOC(CSegmentBytes& bytes)
{
    return bytes.U16(0xFF4F);
}

inline CSegmentBytes& AddSIZ(CSegmentBytes& bytes, const SSynthesisGeometry& g = {})
{
    bytes.U16(0xFF51).U16(38 + 3 * g.nCsiz).U16(g.nRsiz).U32(g.nXsiz).U32(g.nYsiz).U32(g.nXOsiz).U32(g.nYOsiz)
        .U32(g.nXTsiz).U32(g.nYTsiz).U32(g.nXTOsiz).U32(g.nYTOsiz).U16(g.nCsiz);
    for (uint16_t i = 0; i < g.nCsiz; ++i)
        bytes.U8(7).U8(g.nXRsiz).U8(g.nYRsiz);
    return bytes;
}

// COD: LRCP, one layer, NL levels, 64 x 64 code blocks (exponent bytes given), 5/3; precinct sizes
// when given (one byte per level).
inline CSegmentBytes& AddCOD(CSegmentBytes& bytes, uint8_t nLevels = 1, const std::vector<uint8_t>& precincts = {},
                             uint8_t nXcbByte = 4, uint8_t nYcbByte = 4)
{
    bytes.U16(0xFF52).U16(12 + uint32_t(precincts.size())).U8(precincts.empty() ? 0 : 1).U8(0).U16(1).U8(0)
        .U8(nLevels).U8(nXcbByte).U8(nYcbByte).U8(0).U8(1);
    for (uint8_t b : precincts)
        bytes.U8(b);
    return bytes;
}

// QCD without quantisation for NL levels.
inline CSegmentBytes& AddQCD(CSegmentBytes& bytes, uint8_t nLevels = 1)
{
    bytes.U16(0xFF5C).U16(3 + 3 * nLevels + 1).U8(0x40);
    for (uint32_t b = 0; b < 3u * nLevels + 1; ++b)
        bytes.U8(0x48);
    return bytes;
}

inline CSegmentBytes& AddMainHeader(CSegmentBytes& bytes, const SSynthesisGeometry& g = {})
{
    return AddQCD(AddCOD(AddSIZ(AddSOC(bytes), g)));
}

// A tile part: SOT, the given header bytes, SOD and nData bytes of packet data. Each data byte is the
// low byte of its own offset, so that bytes read from a wrong place show.
inline CSegmentBytes& AddTilePart(CSegmentBytes& bytes, uint16_t nTile, uint8_t nTPsot, uint8_t nTNsot,
                                  const std::vector<uint8_t>& header = {}, uint32_t nData = 4)
{
    const uint32_t nPsot = 12 + uint32_t(header.size()) + 2 + nData;
    bytes.U16(0xFF90).U16(10).U16(nTile).U32(nPsot).U8(nTPsot).U8(nTNsot);
    for (uint8_t b : header)
        bytes.U8(b);
    bytes.U16(0xFF93);
    for (uint32_t i = 0; i < nData; ++i)
        bytes.U8(uint8_t(bytes.Get().size()));
    return bytes;
}

inline CSegmentBytes& AddEOC(CSegmentBytes& bytes)
{
    return bytes.U16(0xFFD9);
}

}  // namespace QRX::test
