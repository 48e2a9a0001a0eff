#pragma once

// Code streams for the packet-numbering tests: any image and tile geometry, per-component
// sub-sampling, levels and precinct sizes (COC), layers, order and progression changes (POC), one
// empty tile part per tile; and a walk of a tile's progression that records the number at which each
// packet is first visited.

#include <algorithm>
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "jpc/codestream/progression.h"
#include "jpc/codestream/tile.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/jpc/support/synthetic_stream.h"

namespace QRX::test {

struct SNumberingComponent {
    uint8_t nXRsiz = 1, nYRsiz = 1;
    uint8_t nLevels = 1;
    std::vector<uint8_t> precincts;  // one byte per level (PPy << 4 | PPx); empty: none given
};

struct SNumberingChange {
    uint8_t nRSpoc = 0;
    uint8_t nCSpoc = 0;
    uint16_t nLYEpoc = 1;
    uint8_t nREpoc = 1;
    uint8_t nCEpoc = 1;
    uint8_t nOrder = 0;
};

struct SNumberingSpec {
    uint32_t nXsiz = 8, nYsiz = 8, nXOsiz = 0, nYOsiz = 0;
    uint32_t nXTsiz = 8, nYTsiz = 8, nXTOsiz = 0, nYTOsiz = 0;
    std::vector<SNumberingComponent> components{SNumberingComponent{}};
    uint16_t nLayers = 1;
    uint8_t nOrder = 0;
    std::vector<SNumberingChange> changes;
};

inline std::vector<uint8_t> NumberingStreamOf(const SNumberingSpec& s)
{
    CSegmentBytes b;
    const uint16_t nCsiz = uint16_t(s.components.size());
    b.U16(0xFF4F).U16(0xFF51).U16(38 + 3 * nCsiz).U16(0).U32(s.nXsiz).U32(s.nYsiz).U32(s.nXOsiz).U32(s.nYOsiz)
        .U32(s.nXTsiz).U32(s.nYTsiz).U32(s.nXTOsiz).U32(s.nYTOsiz).U16(nCsiz);
    for (const SNumberingComponent& c : s.components)
        b.U8(7).U8(c.nXRsiz).U8(c.nYRsiz);
    const SNumberingComponent& first = s.components[0];
    b.U16(0xFF52).U16(12 + uint32_t(first.precincts.size())).U8(first.precincts.empty() ? 0 : 1).U8(s.nOrder)
        .U16(s.nLayers).U8(0).U8(first.nLevels).U8(2).U8(2).U8(0).U8(1);
    for (uint8_t p : first.precincts)
        b.U8(p);
    uint8_t nMaxLevels = 0;
    for (const SNumberingComponent& c : s.components)
        nMaxLevels = std::max(nMaxLevels, c.nLevels);
    b.U16(0xFF5C).U16(3 + 3 * nMaxLevels + 1).U8(0x40);
    for (uint32_t i = 0; i < 3u * nMaxLevels + 1; ++i)
        b.U8(0x48);
    for (uint16_t i = 1; i < nCsiz; ++i) {
        const SNumberingComponent& c = s.components[i];
        b.U16(0xFF53).U16(9 + uint32_t(c.precincts.size())).U8(uint8_t(i)).U8(c.precincts.empty() ? 0 : 1).U8(c.nLevels)
            .U8(2).U8(2).U8(0).U8(1);
        for (uint8_t p : c.precincts)
            b.U8(p);
    }
    if (!s.changes.empty()) {
        b.U16(0xFF5F).U16(2 + 7 * uint32_t(s.changes.size()));
        for (const SNumberingChange& c : s.changes)
            b.U8(c.nRSpoc).U8(c.nCSpoc).U16(c.nLYEpoc).U8(c.nREpoc).U8(c.nCEpoc).U8(c.nOrder);
    }
    JPC::CSIZMarker siz;
    siz.m_nXsiz = s.nXsiz, siz.m_nYsiz = s.nYsiz, siz.m_nXTsiz = s.nXTsiz, siz.m_nYTsiz = s.nYTsiz;
    siz.m_nXTOsiz = s.nXTOsiz, siz.m_nYTOsiz = s.nYTOsiz;
    const int32_t nTiles = siz.GetNumXTiles() * siz.GetNumYTiles();
    for (int32_t t = 0; t < nTiles; ++t)
        AddTilePart(b, uint16_t(t), 0, 1);
    return AddEOC(b).Get();
}

// A numbering stream opened with its tiles created and located.
class CNumberingFile {
public:
    explicit CNumberingFile(const SNumberingSpec& spec)
    {
        m_bOpen = !m_File.OpenBytes(NumberingStreamOf(spec)).Failed() && m_File.CreateTiles(&m_File, 0, 0xFFFFFFFFu) &&
                  !m_File.CalcTPOffsets(m_File, *m_File.GetStream()).Failed();
    }
    bool IsOpen() const { return m_bOpen; }
    CCodeStreamFile& File() { return m_File; }
    // A parsed tile; the file keeps it.
    JPC::CTilePartHeader* Tile(uint32_t nTile)
    {
        JPC::CTilePartHeader* pTile = m_File.GetTile(int32_t(nTile), true, false);
        return pTile != nullptr && pTile->IsParsed() ? pTile : nullptr;
    }

private:
    CCodeStreamFile m_File;
    bool m_bOpen = false;
};

// (component, resolution, precinct column, precinct row, layer)
using PacketKey = std::tuple<uint16_t, uint8_t, uint32_t, uint32_t, uint16_t>;

// Walks a tile's progression as the tile does, numbering each packet at its first visit (a precinct
// records each layer once), one packet per Iterate call when asked.
class CVisitRecorder : public JPC::CProgression {
public:
    explicit CVisitRecorder(bool bStopEach) : m_bStopEach(bStopEach) {}

    bool VisitPacket(JPC::CComponent* pComponent, JPC::CResolution* /*pResolution*/, JPC::CPrecinct* /*pPrecinct*/) override
    {
        ++m_nVisits;
        const PacketKey key{pComponent->GetComponentIndex(), m_nResolution, m_nPrecinctX, m_nPrecinctY, m_nLayer};
        if (m_Numbers.emplace(key, m_nPacketNr).second)
            ++m_nPacketNr;
        if (m_bStopEach)
            m_bStop = 1;
        return true;
    }

    // Walks the whole tile; false when the walk failed or did not end.
    bool Walk(JPC::CTilePartHeader* pTile, uint64_t nMaxCalls)
    {
        if (Restart(pTile).Failed())
            return false;
        bool bDone = false;
        for (uint64_t i = 0; i < nMaxCalls && !bDone; ++i) {
            if (Iterate(pTile, nullptr, bDone).Failed())
                return false;
        }
        return bDone;
    }

    std::map<PacketKey, uint32_t> m_Numbers;
    uint64_t m_nVisits = 0;

private:
    bool m_bStopEach;
};

}  // namespace QRX::test
