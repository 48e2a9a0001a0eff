#pragma once

// A code stream opened for the precinct, packet and code-block tests, with tile 0 parsed and held, and
// access to the resolutions of its components.

#include <memory>
#include <string>
#include <vector>

#include "jpc/codestream/precinct.h"
#include "jpc/codestream/precinct_map.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/jpc/support/synthetic_stream.h"
#include "tests/support/test_data.h"

namespace QRX::test {

class CResolutionFixture {
public:
    // Over a fixture under tests/data/ or over bytes; Ok() tells whether tile 0 could be taken.
    static std::unique_ptr<CResolutionFixture> FromFile(const std::string& relative)
    {
        auto pFixture = std::make_unique<CResolutionFixture>();
        if (!pFixture->m_File.OpenFile(DataPath(relative)).Failed())
            pFixture->TakeTile();
        return pFixture;
    }
    static std::unique_ptr<CResolutionFixture> FromBytes(std::vector<uint8_t> bytes)
    {
        auto pFixture = std::make_unique<CResolutionFixture>();
        if (!pFixture->m_File.OpenBytes(std::move(bytes)).Failed())
            pFixture->TakeTile();
        return pFixture;
    }

    ~CResolutionFixture()
    {
        if (m_pTile != nullptr)
            m_pTile->UnRef();
    }

    bool Ok() const { return m_pTile != nullptr; }
    CCodeStreamFile& File() { return m_File; }
    JPC::CTilePartHeader& Tile() { return *m_pTile; }
    JPC::CComponent& Component(uint16_t nComponent = 0) { return *m_pTile->m_vComponents.at(nComponent); }
    JPC::CResolution& Resolution(uint8_t nLevel, uint16_t nComponent = 0)
    {
        return *Component(nComponent).GetResolutionObject(nLevel);
    }
    JPC::CPrecinctMap& Map(uint8_t nLevel, uint16_t nComponent = 0) { return Resolution(nLevel, nComponent).m_PrecinctMap; }

private:
    void TakeTile()
    {
        if (m_File.CreateTiles(&m_File, 0, 0xFFFFFFFFu) && !m_File.CalcTPOffsets(m_File, *m_File.GetStream()).Failed())
            m_pTile = m_File.GetTile(0, true, true);
        if (m_pTile != nullptr && m_pTile->m_vComponents.empty()) {
            m_pTile->UnRef();
            m_pTile = nullptr;
        }
    }

    CCodeStreamFile m_File;
    JPC::CTilePartHeader* m_pTile = nullptr;
};

// One tile, one 8-bit component, NL 1, 64 x 64 code blocks and 32 x 32 precincts at both levels:
// level 1 of a 1024 x 256 image has 32 x 8 precincts.
inline std::vector<uint8_t> PrecinctGridStream(uint32_t nWidth = 1024, uint32_t nHeight = 256,
                                               uint8_t nPrecinctByte = 0x55)
{
    SSynthesisGeometry geometry;
    geometry.nXsiz = nWidth;
    geometry.nYsiz = nHeight;
    geometry.nXTsiz = nWidth;
    geometry.nYTsiz = nHeight;
    CSegmentBytes bytes;
    AddQCD(AddCOD(AddSIZ(AddSOC(bytes), geometry), 1, {nPrecinctByte, nPrecinctByte}));
    AddTilePart(bytes, 0, 0, 1, {}, 1);
    return AddEOC(bytes).Get();
}

}  // namespace QRX::test
