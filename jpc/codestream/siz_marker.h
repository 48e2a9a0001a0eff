#pragma once

// SIZ: image and tile geometry and the components, and the geometry that the whole code stream
// derives from it. Also the component depth record that the JP2 boxes share.

#include <cstdint>
#include <vector>

#include "jpc/codestream/marker.h"

namespace QRX::JPC {

// One depth byte: depth 1 to 128 with a signed flag, or 255 ("the components differ").
class CComponentDepthType {
public:
    CComponentDepthType() = default;
    virtual ~CComponentDepthType() = default;
    CComponentDepthType(const CComponentDepthType&) = default;
    CComponentDepthType& operator=(const CComponentDepthType&) = default;

    virtual CError Parse(CJPC* pCodeStream, CIOStream& stream);
    // 47 for a depth that the byte cannot hold (0, 129 to 254): writing it would read back as
    // another depth.
    virtual CError UnParse(CJPC* pCodeStream, CIOStream& stream);

    uint8_t m_nDepth = 0;
    bool m_bSigned = false;
};

class CSIZMarker : public CMarker {
public:
    class CComponentInfo : public CComponentDepthType {
    public:
        uint8_t m_nXRsiz = 1;
        uint8_t m_nYRsiz = 1;

        CError Parse(CJPC* pCodeStream, CIOStream& stream) override;
        CError UnParse(CJPC* pCodeStream, CIOStream& stream) override;
    };

    CSIZMarker();

    // Refuses with 48 what ISO/IEC 15444-1 A.5.1 forbids and the geometry below cannot hold: a tile
    // size or sub-sampling of 0, no component, an empty image or more than 65535 tiles.
    CError Parse(CJPC& codeStream, CIOStream& stream) override;
    CError UnParse(CJPC& codeStream, CIOStream& stream) override;

    int32_t GetComponentX0(uint32_t nComponent) const;
    int32_t GetComponentX1(uint32_t nComponent) const;
    int32_t GetComponentY0(uint32_t nComponent) const;
    int32_t GetComponentY1(uint32_t nComponent) const;
    int32_t GetComponentWidth(uint32_t nComponent) const;
    int32_t GetComponentHeight(uint32_t nComponent) const;
    int32_t GetNumXTiles() const;
    int32_t GetNumYTiles() const;
    int32_t GetTileIndex(int32_t nX, int32_t nY) const;
    int32_t GetTileX(int32_t nTile) const;
    int32_t GetTileY(int32_t nTile) const;
    // The tile's rectangle on the reference grid, [x0, x1) x [y0, y1), in 64 bits.
    void GetTileRect(uint32_t nTile, int64_t& nX0, int64_t& nY0, int64_t& nX1, int64_t& nY1) const;
    // Whether some component has a sample in the tile. A tile whose components are all empty (a
    // sub-sampling wider than the tile's strip of the image) has no packet, so it has no tile part.
    bool TileHasSamples(uint32_t nTile) const;

    uint16_t m_nRsiz = 0;
    uint32_t m_nXsiz = 0;
    uint32_t m_nYsiz = 0;
    uint32_t m_nXOsiz = 0;
    uint32_t m_nYOsiz = 0;
    uint32_t m_nXTsiz = 0;
    uint32_t m_nYTsiz = 0;
    uint32_t m_nXTOsiz = 0;
    uint32_t m_nYTOsiz = 0;
    uint16_t m_nCsiz = 0;
    std::vector<CComponentInfo> m_vComponents;

private:
    // Null for a component index outside the list.
    const CComponentInfo* FindComponent(uint32_t nComponent) const;
    // ceil(value / sub-sampling of the component) along one axis.
    int32_t ComponentExtent(uint32_t nValue, uint32_t nComponent, bool bHorizontal) const;
    CError CheckGeometry() const;
};

namespace detail {

// ceil(a / b) of the geometry: 2147483647 for b = 0; a negative quotient is truncated towards zero.
int32_t CeilDivide(int32_t nValue, uint32_t nDivisor);

// The most tiles a code stream may have: Isot is 16 bits and 65535 is not a tile.
inline constexpr uint64_t kMaxTiles = 65535;

}  // namespace detail

}  // namespace QRX::JPC
