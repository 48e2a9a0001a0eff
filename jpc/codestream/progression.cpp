#include "jpc/codestream/progression.h"

#include "jpc/codestream/marker.h"
#include "jpc/codestream/tile.h"

namespace QRX::JPC {

CError CProgression::Start(CTilePartHeader* /*pTile*/, uint16_t nComponent, uint8_t nResolution)
{
    m_nComponent = nComponent;
    m_nResolution = nResolution;
    m_nPacketNr = 0;
    m_nLayer = 0;
    m_nPrecinctX = 0;
    m_nPrecinctY = 0;
    m_nX = 0;
    m_nY = 0;
    return CError();
}

CError CProgression::Restart(CTilePartHeader* pTile)
{
    if (pTile != nullptr)
        pTile->m_nCurrentPOC = 0;
    const CPOCMarker::SProgressionChange* pChange = GetCurrentProgressionChange(pTile);
    return Start(pTile, pChange ? pChange->m_nCSpoc : 0, pChange ? pChange->m_nRSpoc : 0);
}

CError CProgression::Iterate(CTilePartHeader* /*pTile*/, CPacketList* pPacketList, bool& bDone)
{
    m_pPacketList = pPacketList;
    bDone = false;
    return detail::PlainError(QRX_ERROR_UNKNOWN);
}

bool CProgression::VisitPacket(CComponent* /*pComponent*/, CResolution* /*pResolution*/, CPrecinct* /*pPrecinct*/)
{
    ++m_nPacketNr;
    m_bStop = 1;
    return true;
}

CError CProgression::InitPosition(CTilePartHeader*, uint16_t nComponent, uint8_t nResolution)
{
    m_nComponent = nComponent;
    m_nResolution = nResolution;
    return CError();
}

bool CProgression::CalcFirstPacketNr(CResolution*, int32_t*, uint32_t, uint32_t) { return false; }
bool CProgression::CalcFirstPacketNr_CPRL(CPrecinct*) { return false; }
bool CProgression::CalcFirstPacketNr_CPRL(CResolution*, uint32_t, int32_t&) { return false; }
bool CProgression::CalcPrecinctFirstPacketNr(CPrecinct*) { return false; }
bool CProgression::CalcPrecinctFirstPacketNr(CResolution*, uint32_t, int32_t&) { return false; }
void CProgression::GetMinPrecinctSteps(CTilePartHeader*, const SChange*, int32_t& nXStep, int32_t& nYStep)
{
    nXStep = 0;
    nYStep = 0;
}
bool CProgression::GetBounds(CTilePartHeader*, SBounds&) { return false; }
uint32_t CProgression::PrecinctColumnAt(int32_t, const CResolution*) { return 0; }
uint32_t CProgression::PrecinctRowAt(int32_t, const CResolution*) { return 0; }
bool CProgression::VisitPosition(CTilePartHeader*, CComponent*, CResolution*) { return false; }
CError CProgression::IterateLayerOrder(CTilePartHeader*, const SBounds&, bool) { return CError(); }
CError CProgression::IterateRPCLAlike(CTilePartHeader*, const SBounds&) { return CError(); }
CError CProgression::IteratePositions(CTilePartHeader*, const SBounds&) { return CError(); }

bool CProgression::SkipPrecinctRow(CComponent* /*pComponent*/, CResolution* /*pResolution*/)
{
    return false;
}

const CPOCMarker::SProgressionChange* CProgression::GetCurrentProgressionChange(CTilePartHeader* pTile)
{
    if (pTile == nullptr || !pTile->m_bHasPOC || pTile->m_POC.m_vChanges.empty())
        return nullptr;
    if (pTile->m_nCurrentPOC >= pTile->m_POC.m_vChanges.size())
        pTile->m_nCurrentPOC = 0;
    return &pTile->m_POC.m_vChanges[pTile->m_nCurrentPOC];
}

bool CProgression::ResetPacketCursor(CTilePartHeader* pTile)
{
    if (pTile == nullptr)
        return false;
    pTile->ResetCursor();
    return true;
}

}  // namespace QRX::JPC
