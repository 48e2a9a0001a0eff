// The precincts a view needs: the component scales the view's region down its pyramid, and each
// resolution visits the precincts the region touches to create, prepare, count, request, cancel or
// unlink them for the view.

#include <algorithm>
#include <vector>

#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/precinct.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/grid_math.h"
#include "jpc/pipeline/resolution.h"
#include "jpc/pipeline/sub_band.h"
#include "runtime/log.h"
#include "runtime/packet_id.h"
#include "runtime/packet_io_stream.h"

namespace QRX::JPC {

namespace {

// The first and last touched precinct (column or row) along one axis of the HH band.
struct STouched {
    int64_t nFirst = -1;
    int64_t nLast = -1;
};

// Walks the precincts along one axis: s is where the precinct starts in the band (the previous one's
// end), e its end, o the band's origin. A precinct is touched when the inclusive range [v0, v1] meets
// it, the bound taking one more sample for columns (nSlack 1) than for rows (0).
template <class TEnd>
STouched WalkAxis(uint32_t nCount, int64_t nFirstStart, TEnd end, int64_t o, int64_t v0, int64_t v1, int64_t nSlack)
{
    STouched touched;
    int64_t s = nFirstStart;
    for (uint32_t c = 0; c < nCount; ++c) {
        const int64_t e = end(c);
        const int64_t u = s - o - 1;
        if (v1 < u)
            break;
        const int64_t bound = u < 0 ? e - s + 1 + nSlack : e - o + nSlack;
        if (e - o + nSlack >= v0 && v1 >= std::max<int64_t>(u, 0) && v0 < bound) {
            if (touched.nFirst < 0)
                touched.nFirst = c;
            touched.nLast = c;
        }
        s = e;
    }
    return touched;
}

SDK::PacketIOStream* PacketStreamOf(CTilePartHeader* pTile)
{
    CJPC* pCodeStream = pTile != nullptr ? pTile->GetCodeStream() : nullptr;
    CIOStream* pStream = pCodeStream != nullptr ? pCodeStream->GetStream() : nullptr;
    return pStream != nullptr && pStream->IsPacketStream() ? static_cast<SDK::PacketIOStream*>(pStream) : nullptr;
}

}  // namespace

bool CResolution::TraversePrecincts(uint64_t nKey, uint32_t nFlags, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                    uint32_t& nPackets, uint32_t& nPresent, int32_t nLayers)
{
    if (m_pComponent == nullptr)
        return false;
    // Only the walk that prepares the view's precincts carries its layer count: the request, count and
    // cancel walks of a streamed file pass -1, which would make the view decode every layer it has.
    if (Context* pContext = GetResolutionContext(nKey); pContext != nullptr && (nFlags & TRAVERSE_PREPARE))
        pContext->m_nLayers = nLayers;
    const int64_t bx = m_nPrecinctX0 >> 1, by = m_nPrecinctY0 >> 1;
    const STouched columns =
        WalkAxis(m_nPrecinctsWide, GetSubBandPrecinctX0(0, 0, SUB_BAND_HH),
                 [this](uint32_t c) { return int64_t{GetSubBandPrecinctX1(c, 0, SUB_BAND_HH)}; }, bx, x0, x1, 1);
    const STouched rows =
        WalkAxis(m_nPrecinctsHigh, GetSubBandPrecinctY0(0, 0, SUB_BAND_HH),
                 [this](uint32_t r) { return int64_t{GetSubBandPrecinctY1(0, r, SUB_BAND_HH)}; }, by, y0, y1, 0);
    CTilePartHeader* pTile = m_pComponent->GetTile();
    const int32_t nTileFirstPacket = PacketStreamOf(pTile) != nullptr ? pTile->GetTileFirstPacketNr() : 0;
    if (columns.nFirst >= 0 && rows.nFirst >= 0) {
        for (int64_t r = rows.nFirst; r <= rows.nLast; ++r) {
            for (int64_t c = columns.nFirst; c <= columns.nLast; ++c) {
                if (!TraversePrecinct(nKey, nFlags, static_cast<uint32_t>(c), static_cast<uint32_t>(r), nTileFirstPacket,
                                      nPackets, nPresent, nLayers))
                    return false;
            }
        }
    }
    if (nFlags & TRAVERSE_UNLINK)
        (void)UnLink(nKey, 1);
    return true;
}

void CResolution::CountPackets(CPrecinct& precinct, int32_t nTileFirstPacket, uint32_t& nPackets, uint32_t& nPresent)
{
    const std::vector<uint32_t>& numbers = precinct.GetPacketNrs();
    nPackets += static_cast<uint32_t>(numbers.size());
    SDK::PacketIOStream* pStream = PacketStreamOf(m_pComponent->GetTile());
    if (pStream == nullptr) {
        nPresent += static_cast<uint32_t>(numbers.size());
        return;
    }
    for (uint32_t nNumber : numbers) {
        const uint32_t nAbsolute = static_cast<uint32_t>(nTileFirstPacket) + nNumber;
        if (pStream->GetPacketStatus(CPacketId(nAbsolute)) >= 2)
            ++nPresent;
    }
}

bool CResolution::TraversePrecinct(uint64_t nKey, uint32_t nFlags, uint32_t nColumn, uint32_t nRow,
                                   int32_t nTileFirstPacket, uint32_t& nPackets, uint32_t& nPresent, int32_t nLayers)
{
    if (m_pComponent == nullptr)
        return false;
    CTilePartHeader* pTile = m_pComponent->GetTile();
    CJPC* pCodeStream = pTile != nullptr ? pTile->GetCodeStream() : nullptr;
    SDK::PacketIOStream* pStream = PacketStreamOf(pTile);
    // Tile parts parsed on demand: precincts exist only once their packets were found.
    const bool bOnDemand = pStream == nullptr && pCodeStream != nullptr && pCodeStream->m_nMemoryLevel != 0;
    CPrecinct* pPrecinct = nullptr;
    if (!bOnDemand && (nFlags & TRAVERSE_PREPARE) && (nFlags & TRAVERSE_CREATE))
        pPrecinct = m_PrecinctMap.GetPrecinct(nColumn, nRow);
    else
        pPrecinct = m_PrecinctMap.FindPrecinct(nColumn, nRow, true);
    if (pPrecinct == nullptr) {
        if (bOnDemand && (nFlags & TRAVERSE_COUNT)) {
            const uint32_t nLayerCount = m_pComponent->m_CodingStyle.m_nLayers;
            nPackets += nLayerCount;
            nPresent += nLayerCount;
        }
        return true;
    }
    if (nFlags & TRAVERSE_PREPARE)
        (void)pPrecinct->PrepareContext(nKey, nLayers);
    if (nFlags & TRAVERSE_COUNT) {
        if (bOnDemand) {
            nPackets += pPrecinct->GetLayerCount();
            nPresent += pPrecinct->GetLayerCount();
        } else {
            CountPackets(*pPrecinct, nTileFirstPacket, nPackets, nPresent);
        }
    }
    if (!bOnDemand && pStream != nullptr) {
        if (nFlags & TRAVERSE_REQUEST)
            (void)pPrecinct->RequestPackets(pStream);
        else if ((nFlags & TRAVERSE_CANCEL) && pPrecinct->GetRefCount() == 2)
            (void)pPrecinct->CancelPackets(pStream);
    }
    if (nFlags & TRAVERSE_UNLINK) {
        (void)pPrecinct->UnLink(nKey, 1);
        (void)pPrecinct->UnRef();
    }
    if (!(nFlags & TRAVERSE_PREPARE))
        (void)pPrecinct->UnRef();
    return true;
}

void CComponent::TraversePyramid(uint64_t nKey, int32_t nLevel, uint32_t nFlags, int32_t x0, int32_t y0, int32_t x1,
                                 int32_t y1, uint32_t /*nWidth*/, uint32_t /*nHeight*/, uint32_t& nPackets,
                                 uint32_t& nPresent, int32_t nLayers)
{
    const int64_t L = static_cast<int64_t>(m_vResolutions.size());
    if (x0 > x1 || y0 > y1 || L == 0 || nLevel < 0)
        return;
    CJPC* pCodeStream = m_pTile != nullptr ? m_pTile->GetCodeStream() : nullptr;
    CTilePartHeader* pFirstTile = pCodeStream != nullptr ? pCodeStream->GetTile(0, false, true) : nullptr;
    if (pFirstTile == nullptr) {
        QRXLog(QRXLogCategoryCodec, 30000, u"CComponent::TraversePyramid: FAILED to get the first tile");
        return;
    }
    const int64_t dx = int64_t{m_pTile->m_nX0} - pFirstTile->m_nX0;
    const int64_t dy = int64_t{m_pTile->m_nY0} - pFirstTile->m_nY0;
    (void)pFirstTile->UnRef();
    // The region relative to the tile, scaled to the level: x edges inward, y edges outward.
    const int64_t t = detail::PowerOfTwo(std::max<int64_t>(L - 1 - nLevel, 0));
    if (t == 0)
        return;  // a scale past the grid: the region holds nothing
    int64_t X0 = detail::CeilDivide(int64_t{x0} - dx, t), X1 = detail::FloorDivide(int64_t{x1} + 1 - dx, t);
    int64_t Y0 = detail::FloorDivide(int64_t{y0} - dy, t), Y1 = detail::CeilDivide(int64_t{y1} + 1 - dy, t);
    const int32_t nCount = static_cast<int32_t>(std::min<int64_t>(nLevel, L - 1));
    struct SRegion {
        int64_t x0, y0, x1, y1;
    };
    std::vector<SRegion> regions(static_cast<size_t>(nCount) + 1);
    // Each level's region in the coordinates of its bands, widened by the filter margin.
    for (int32_t i = nCount; i >= 0; --i) {
        X1 = detail::FloorDivide(X1, 2) + 10;
        X0 = std::max<int64_t>(0, detail::CeilDivide(X0, 2) - 10);
        Y1 = detail::CeilDivide(Y1, 2) + 10;
        Y0 = std::max<int64_t>(0, detail::FloorDivide(Y0, 2) - 10);
        regions[static_cast<size_t>(i)] = {X0, Y0, X1, Y1};
    }
    const auto clamp32 = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
    for (int32_t i = 0; i <= nCount; ++i) {
        CResolution* pResolution = GetResolutionObject(static_cast<uint32_t>(i));
        // A level that could not be made is skipped.
        if (pResolution == nullptr)
            continue;
        const SRegion& region = regions[static_cast<size_t>(i)];
        if (!pResolution->TraversePrecincts(nKey, nFlags, clamp32(region.x0), clamp32(region.y0), clamp32(region.x1),
                                            clamp32(region.y1), nPackets, nPresent, nLayers))
            return;
    }
    if (nFlags & TRAVERSE_UNLINK)
        (void)UnLink(nKey, 1);
}

}  // namespace QRX::JPC
