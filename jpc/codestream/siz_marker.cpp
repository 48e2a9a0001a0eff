/*
 * Reads and writes the SIZ segment, which holds the image and tile grid plus each component's
 * depth and sub-sampling, and derives geometry from those fields. Parse reads the fixed fields,
 * refuses an Rsiz of 5 and above, and reads one record per component. It then requires the image
 * origin to lie in the first tile and CheckGeometry to pass before it sets m_bValid. The getters
 * read the stored fields directly. Component extents are ceiling divisions by a sub-sampling,
 * tiles are numbered row by row, and tile rectangles are grid cells clipped to the image area.
 */
#include "jpc/codestream/siz_marker.h"

#include <algorithm>

#include "buffers/component_depth.h"
#include "jpc/codestream/code_stream.h"
#include "runtime/format_engine.h"
#include "runtime/io_stream.h"
#include "runtime/log.h"

namespace QRX::JPC {

// A shared helper reads the depth byte and also yields the sign flag; the code stream is not used.
CError CComponentDepthType::Parse(CJPC* /*pCodeStream*/, CIOStream& stream)
{
    return QRX::detail::ReadComponentDepthByte(stream, m_nDepth, m_bSigned);
}

CError CComponentDepthType::UnParse(CJPC* /*pCodeStream*/, CIOStream& stream)
{
    return QRX::detail::WriteComponentDepthByte(stream, m_nDepth, m_bSigned);
}

CError CSIZMarker::CComponentInfo::Parse(CJPC* pCodeStream, CIOStream& stream)
{
    CError error = CComponentDepthType::Parse(pCodeStream, stream);
    if (error.Failed())
        return error;
    if (!stream.ReadMSB(m_nXRsiz) || !stream.ReadMSB(m_nYRsiz))
        return detail::StreamError(stream);
    return CError();
}

CError CSIZMarker::CComponentInfo::UnParse(CJPC* pCodeStream, CIOStream& stream)
{
    CError error = CComponentDepthType::UnParse(pCodeStream, stream);
    if (error.Failed())
        return error;
    if (!stream.WriteMSB(m_nXRsiz) || !stream.WriteMSB(m_nYRsiz))
        return detail::StreamError(stream);
    return CError();
}

CSIZMarker::CSIZMarker()
{
    m_nCode = MARKER_SIZ;
}

namespace {

CError UnsupportedCapabilities(int64_t nPosition)
{
    char message[160];
    (void)QRX::detail::Format(message, sizeof message,
                              "ERROR: CSIZMarker::Parse: Unsupported file extension (or format) detected at offset %I64d.",
                              nPosition);
    QRXLogNarrow(QRXLogCategoryCodec, 40000,
                 "CSIZMarker::Parse: Unsupported file extension (or format) detected at offset %I64d.", nPosition);
    CError error;
    error.Set(QRX_ERROR_FILE_OPEN_ERROR, "", message);
    return error;
}

}  // namespace

// The position is taken on entry so that the capability error can report it.
CError CSIZMarker::Parse(CJPC& codeStream, CIOStream& stream)
{
    const int64_t nPosition = stream.Tell();
    m_bHave = true;
    if (!stream.ReadMSB(m_nLength) || !stream.ReadMSB(m_nRsiz) || !stream.ReadMSB(m_nXsiz) ||
        !stream.ReadMSB(m_nYsiz) || !stream.ReadMSB(m_nXOsiz) || !stream.ReadMSB(m_nYOsiz) ||
        !stream.ReadMSB(m_nXTsiz) || !stream.ReadMSB(m_nYTsiz) || !stream.ReadMSB(m_nXTOsiz) ||
        !stream.ReadMSB(m_nYTOsiz) || !stream.ReadMSB(m_nCsiz))
        return detail::StreamError(stream);
    if (m_nRsiz >= 5)
        return UnsupportedCapabilities(nPosition);

    CError result;
    // A failing component stops the loop and keeps its error in result; only the origin test below
    // can replace that error.
    for (uint32_t i = 0; i < m_nCsiz; ++i) {
        CComponentInfo component;
        result = component.Parse(&codeStream, stream);
        if (result.Failed())
            break;
        m_vComponents.push_back(component);
    }
    // The image origin must fall in the first tile: with XTOsiz 0 and XTsiz 256, an XOsiz of 300
    // is refused.
    const bool bOriginInFirstTile = m_nXTOsiz <= m_nXOsiz && m_nXOsiz < m_nXTOsiz + m_nXTsiz &&
                                    m_nYTOsiz <= m_nYOsiz && m_nYOsiz < m_nYTOsiz + m_nYTsiz;
    if (!bOriginInFirstTile)
        result = detail::PlainError(QRX_ERROR_FILE_OPEN_ERROR);
    if (!result.Failed())
        result = CheckGeometry();
    if (!result.Failed())
        m_bValid = true;
    return result;
}

CError CSIZMarker::CheckGeometry() const
{
    // Zero tile sizes are refused before the tile count is taken, so TilesAlong's zero branch is
    // never reached from here.
    if (m_nXTsiz == 0 || m_nYTsiz == 0 || m_nCsiz == 0 || m_nXsiz <= m_nXOsiz || m_nYsiz <= m_nYOsiz)
        return detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
    for (const CComponentInfo& component : m_vComponents) {
        if (component.m_nXRsiz == 0 || component.m_nYRsiz == 0)
            return detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
    }
    // Both counts are widened to 64 bits before the multiply, so 65536 x 65536 tiles cannot wrap
    // before the kMaxTiles test.
    const uint64_t nTiles = uint64_t(uint32_t(GetNumXTiles())) * uint64_t(uint32_t(GetNumYTiles()));
    if (nTiles > detail::kMaxTiles)
        return detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
    return CError();
}

CError CSIZMarker::UnParse(CJPC& codeStream, CIOStream& stream)
{
    CError error = CMarker::UnParse(codeStream, stream);
    if (error.Failed())
        return error;
    if (!stream.WriteMSB(m_nLength) || !stream.WriteMSB(m_nRsiz) || !stream.WriteMSB(m_nXsiz) ||
        !stream.WriteMSB(m_nYsiz) || !stream.WriteMSB(m_nXOsiz) || !stream.WriteMSB(m_nYOsiz) ||
        !stream.WriteMSB(m_nXTsiz) || !stream.WriteMSB(m_nYTsiz) || !stream.WriteMSB(m_nXTOsiz) ||
        !stream.WriteMSB(m_nYTOsiz) || !stream.WriteMSB(m_nCsiz))
        return detail::StreamError(stream);
    // Only the first Csiz entries are written, and any extra entries are ignored.
    if (m_vComponents.size() < m_nCsiz)
        return detail::PlainError(QRX_ERROR_INVALID_PARAMETER);
    for (uint32_t i = 0; i < m_nCsiz; ++i) {
        error = m_vComponents[i].UnParse(&codeStream, stream);
        if (error.Failed())
            return error;
    }
    return CError();
}

namespace detail {

// Values of 0 and above round up, so 7 over 2 gives 4. A negative value is truncated toward zero,
// which is already its ceiling, so -7 over 2 gives -3. A zero divisor gives 2147483647.
int32_t CeilDivide(int32_t nValue, uint32_t nDivisor)
{
    if (nDivisor == 0)
        return 2147483647;
    const int64_t nNumerator = nValue;
    const int64_t nDenominator = nDivisor;
    if (nNumerator >= 0)
        return static_cast<int32_t>((nNumerator + nDenominator - 1) / nDenominator);
    return static_cast<int32_t>(nNumerator / nDenominator);
}

}  // namespace detail

const CSIZMarker::CComponentInfo* CSIZMarker::FindComponent(uint32_t nComponent) const
{
    return nComponent < m_vComponents.size() ? &m_vComponents[nComponent] : nullptr;
}

// A component outside the list has the sub-sampling 0 and so the extents of a sub-sampling of 0.
int32_t CSIZMarker::ComponentExtent(uint32_t nValue, uint32_t nComponent, bool bHorizontal) const
{
    const CComponentInfo* pComponent = FindComponent(nComponent);
    // With a sub-sampling of 0, both ends come out as 2147483647, so such a component's width and
    // height are 0.
    const uint8_t nSubSampling = pComponent ? (bHorizontal ? pComponent->m_nXRsiz : pComponent->m_nYRsiz) : 0;
    return detail::CeilDivide(static_cast<int32_t>(nValue), nSubSampling);
}

int32_t CSIZMarker::GetComponentX0(uint32_t nComponent) const
{
    // An XOsiz of 5 with an XRsiz of 2 gives ceil(5 / 2) = 3.
    return ComponentExtent(m_nXOsiz, nComponent, true);
}

int32_t CSIZMarker::GetComponentX1(uint32_t nComponent) const
{
    return ComponentExtent(m_nXsiz, nComponent, true);
}

int32_t CSIZMarker::GetComponentY0(uint32_t nComponent) const
{
    return ComponentExtent(m_nYOsiz, nComponent, false);
}

int32_t CSIZMarker::GetComponentY1(uint32_t nComponent) const
{
    return ComponentExtent(m_nYsiz, nComponent, false);
}

int32_t CSIZMarker::GetComponentWidth(uint32_t nComponent) const
{
    // The subtraction runs in unsigned arithmetic; with XOsiz 5, Xsiz 20 and XRsiz 2, the width is
    // 10 - 3 = 7.
    return static_cast<int32_t>(uint32_t(GetComponentX1(nComponent)) - uint32_t(GetComponentX0(nComponent)));
}

int32_t CSIZMarker::GetComponentHeight(uint32_t nComponent) const
{
    return static_cast<int32_t>(uint32_t(GetComponentY1(nComponent)) - uint32_t(GetComponentY0(nComponent)));
}

namespace {

int32_t TilesAlong(uint32_t nSize, uint32_t nTileOffset, uint32_t nTileSize)
{
    if (nTileSize == 0)
        return 2147483647;
    // Counts the tiles from the grid origin to the image's far edge, at least 1: Xsiz 1000, XTOsiz
    // 0 and XTsiz 256 give 4.
    const int32_t nSpan = static_cast<int32_t>(nSize - nTileOffset);
    const int32_t nTiles = detail::CeilDivide(nSpan, nTileSize);
    return nTiles > 0 ? nTiles : 1;
}

}  // namespace

int32_t CSIZMarker::GetNumXTiles() const
{
    return TilesAlong(m_nXsiz, m_nXTOsiz, m_nXTsiz);
}

int32_t CSIZMarker::GetNumYTiles() const
{
    return TilesAlong(m_nYsiz, m_nYTOsiz, m_nYTsiz);
}

int32_t CSIZMarker::GetTileIndex(int32_t nX, int32_t nY) const
{
    // Tiles are numbered row by row: with 4 across, (1, 2) is tile 9, and GetTileX and GetTileY
    // give back 9 % 4 = 1 and 9 / 4 = 2.
    return static_cast<int32_t>(uint32_t(nX) + uint32_t(nY) * uint32_t(GetNumXTiles()));
}

int32_t CSIZMarker::GetTileX(int32_t nTile) const
{
    return nTile % GetNumXTiles();
}

int32_t CSIZMarker::GetTileY(int32_t nTile) const
{
    return nTile / GetNumXTiles();
}

void CSIZMarker::GetTileRect(uint32_t nTile, int64_t& nX0, int64_t& nY0, int64_t& nX1, int64_t& nY1) const
{
    // The max with 1 keeps the remainder and division below from using zero.
    const int64_t nAcross = std::max(GetNumXTiles(), 1);
    const int64_t p = nTile % nAcross;
    const int64_t q = nTile / nAcross;
    // Each edge is the grid cell clipped to the image: XTOsiz 0, XTsiz 256, XOsiz 10 and Xsiz 1000
    // give x from 10 to 256 for column 0 and from 768 to 1000 for column 3.
    nX0 = std::max<int64_t>(m_nXTOsiz + p * m_nXTsiz, m_nXOsiz);
    nY0 = std::max<int64_t>(m_nYTOsiz + q * m_nYTsiz, m_nYOsiz);
    nX1 = std::min<int64_t>(m_nXTOsiz + (p + 1) * m_nXTsiz, m_nXsiz);
    nY1 = std::min<int64_t>(m_nYTOsiz + (q + 1) * m_nYTsiz, m_nYsiz);
}

bool CSIZMarker::TileHasSamples(uint32_t nTile) const
{
    int64_t nX0 = 0, nY0 = 0, nX1 = 0, nY1 = 0;
    GetTileRect(nTile, nX0, nY0, nX1, nY1);
    const auto ceilDivide = [](int64_t nValue, int64_t nStep) { return (nValue + nStep - 1) / nStep; };
    for (const CComponentInfo& component : m_vComponents) {
        if (component.m_nXRsiz == 0 || component.m_nYRsiz == 0)
            return true;  // refused by Parse; never taken for an empty tile
        // A component has samples in the tile when its sub-sampled range is non-empty both ways; x
        // from 10 to 11 with XRsiz 4 gives a ceiling of 3 at both ends, so it has none.
        if (ceilDivide(nX1, component.m_nXRsiz) > ceilDivide(nX0, component.m_nXRsiz) &&
            ceilDivide(nY1, component.m_nYRsiz) > ceilDivide(nY0, component.m_nYRsiz))
            return true;
    }
    // This is also the result when there are no components.
    return false;
}

}  // namespace QRX::JPC
