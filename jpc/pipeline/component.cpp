#include "jpc/pipeline/component.h"

#include <algorithm>

#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/jp2_memory.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/grid_math.h"
#include "jpc/pipeline/resolution.h"

namespace QRX::JPC {

CComponent::CComponent(CTilePartHeader* pTile, uint16_t nComponent, int32_t nCreatedLevel)
    : m_pTile(pTile), m_nComponent(nComponent), m_nCreatedLevel(nCreatedLevel)
{
    const CSIZMarker& siz = pTile->GetCodeStream()->m_SIZ;
    const bool bKnown = nComponent < siz.m_vComponents.size();
    const int64_t nXRsiz = bKnown ? siz.m_vComponents[nComponent].m_nXRsiz : 0;
    const int64_t nYRsiz = bKnown ? siz.m_vComponents[nComponent].m_nYRsiz : 0;
    m_nX0 = detail::CeilDivide32(pTile->m_nX0, nXRsiz);
    m_nY0 = detail::CeilDivide32(pTile->m_nY0, nYRsiz);
    m_nX1 = detail::CeilDivide32(pTile->m_nX1, nXRsiz);
    m_nY1 = detail::CeilDivide32(pTile->m_nY1, nYRsiz);
    QRX::detail::ChangeJP2Memory(kMemoryCharge);
}

CComponent::~CComponent()
{
    for (CResolution* pResolution : m_vResolutions)
        delete pResolution;
    m_vResolutions.clear();
    m_nCreatedLevel = -1;
    QRX::detail::ChangeJP2Memory(-kMemoryCharge);
}

bool CComponent::Read(uint64_t /*nKey*/, SDK::CBuffer2D* /*pDestination*/, uint16_t /*nComponent*/)
{
    return false;
}

bool CComponent::WriteLine(uint64_t /*nKey*/, SDK::CBuffer2D* /*pLine*/, uint16_t /*nComponent*/)
{
    return false;
}

bool CComponent::LinkPyramid(uint64_t /*nKey*/, int32_t /*nLevel*/, int32_t /*nXFactor*/, int32_t /*nYFactor*/)
{
    return false;
}

void CComponent::GetResolution(uint32_t nLevel)
{
    CMutexLock lock(m_ResolutionMutex);
    if (nLevel >= m_vResolutions.size() || m_vResolutions[nLevel] != nullptr)
        return;
    m_vResolutions[nLevel] = new CResolution(this, static_cast<uint8_t>(nLevel));
    if (static_cast<int32_t>(nLevel) > m_nCreatedLevel)
        m_nCreatedLevel = static_cast<int32_t>(nLevel);
}

CResolution* CComponent::GetResolutionObject(uint32_t nLevel)
{
    GetResolution(nLevel);
    CMutexLock lock(m_ResolutionMutex);
    return nLevel < m_vResolutions.size() ? m_vResolutions[nLevel] : nullptr;
}

bool CComponent::CreateResolutions(int32_t nLevel)
{
    CMutexLock lock(m_ResolutionMutex);
    bool bCreated = nLevel > m_nCreatedLevel;
    for (int32_t r = 0; r <= nLevel && static_cast<size_t>(r) < m_vResolutions.size(); ++r) {
        if (m_vResolutions[r] == nullptr) {
            m_vResolutions[r] = new CResolution(this, static_cast<uint8_t>(r));
            bCreated = true;
        }
    }
    m_nCreatedLevel = std::max<int32_t>(m_nCreatedLevel, nLevel);
    return bCreated;
}

bool CComponent::DeleteResolutions()
{
    if (!m_ResolutionMutex.TryLock())
        return false;
    for (CResolution* pResolution : m_vResolutions)
        delete pResolution;
    m_vResolutions.clear();
    m_nCreatedLevel = -1;
    m_ResolutionMutex.Unlock();
    return true;
}

bool CComponent::PurgeUnusedPrecincts()
{
    return false;
}

bool CComponent::ClearPrecincts(int32_t /*nFromLevel*/)
{
    return false;
}

bool CComponent::PurgeLRUPrecincts(int32_t /*nLevel*/)
{
    return false;
}

bool CComponent::CreatePackets()
{
    return true;
}

void CComponent::GetPrecinctCount(uint32_t nLevel, uint32_t& nWide, uint32_t& nHigh)
{
    if (m_pTile->IsComponentsAlike()) {
        const std::vector<std::pair<int32_t, int32_t>>& counts = m_pTile->GetResolutionPrecinctCounts();
        if (nLevel < counts.size()) {
            nWide = static_cast<uint32_t>(counts[nLevel].first);
            nHigh = static_cast<uint32_t>(counts[nLevel].second);
            return;
        }
    }
    CalcPrecinctCount(nLevel, nWide, nHigh);
}

namespace {

// Precincts along one axis of a resolution (B-16) and the resolution's extent there (B-14).
struct SAxis {
    int64_t m_nStart = 0;
    int64_t m_nEnd = 0;
    uint32_t m_nCount = 0;
};

SAxis PrecinctsAlong(int32_t nStart, int32_t nEnd, int64_t nScale, uint32_t nExponent)
{
    SAxis axis;
    axis.m_nStart = detail::CeilDivide32(nStart, nScale);
    axis.m_nEnd = detail::CeilDivide32(nEnd, nScale);
    const int64_t nSize = int64_t{1} << std::min<uint32_t>(nExponent, 31);
    if (axis.m_nStart != axis.m_nEnd)
        axis.m_nCount = static_cast<uint32_t>(detail::CeilDivide(axis.m_nEnd, nSize) -
                                              detail::FloorDivide(axis.m_nStart, nSize));
    return axis;
}

}  // namespace

void CComponent::CalcPrecinctCount(uint32_t nLevel, uint32_t& nWide, uint32_t& nHigh, int32_t* pWidth,
                                   int32_t* pHeight)
{
    const int64_t nScale = detail::PowerOfTwo(int64_t{GetLevels()} - nLevel);
    const uint32_t nPPx = m_pTile->GetPrecinctWidthExp(m_nComponent, static_cast<uint8_t>(nLevel));
    const uint32_t nPPy = m_pTile->GetPrecinctHeightExp(m_nComponent, static_cast<uint8_t>(nLevel));
    const SAxis x = PrecinctsAlong(m_nX0, m_nX1, nScale, nPPx);
    const SAxis y = PrecinctsAlong(m_nY0, m_nY1, nScale, nPPy);
    nWide = x.m_nCount;
    nHigh = y.m_nCount;
    if (pWidth != nullptr)
        *pWidth = x.m_nStart == x.m_nEnd ? 0 : static_cast<int32_t>(detail::PowerOfTwo(nPPx));
    if (pHeight != nullptr)
        *pHeight = y.m_nStart == y.m_nEnd ? 0 : static_cast<int32_t>(detail::PowerOfTwo(nPPy));
}

void CComponent::GetPrecinctGeometry(uint32_t nLevel, SPrecinctGeometry& geometry)
{
    const CSIZMarker& siz = m_pTile->GetCodeStream()->m_SIZ;
    if (!siz.m_bValid || m_nComponent >= siz.m_vComponents.size())
        return;
    const int64_t nScale = detail::PowerOfTwo(int64_t{GetLevels()} - nLevel);
    const uint32_t nPPx = m_pTile->GetPrecinctWidthExp(m_nComponent, static_cast<uint8_t>(nLevel));
    const uint32_t nPPy = m_pTile->GetPrecinctHeightExp(m_nComponent, static_cast<uint8_t>(nLevel));
    const SAxis x = PrecinctsAlong(m_nX0, m_nX1, nScale, nPPx);
    const SAxis y = PrecinctsAlong(m_nY0, m_nY1, nScale, nPPy);
    geometry.m_nWide = x.m_nCount;
    geometry.m_nHigh = y.m_nCount;
    const uint32_t nXStep = static_cast<uint32_t>(detail::PowerOfTwo(nPPx) * nScale);
    const uint32_t nYStep = static_cast<uint32_t>(detail::PowerOfTwo(nPPy) * nScale);
    geometry.m_nGridWidth =
        x.m_nCount == 0 ? 0 : static_cast<int32_t>(nXStep * uint32_t{siz.m_vComponents[m_nComponent].m_nXRsiz});
    geometry.m_nGridHeight =
        y.m_nCount == 0 ? 0 : static_cast<int32_t>(nYStep * uint32_t{siz.m_vComponents[m_nComponent].m_nYRsiz});
    geometry.m_bXOffGrid = nXStep != 0 && (static_cast<uint32_t>(nScale) * static_cast<uint32_t>(x.m_nStart)) % nXStep != 0;
    geometry.m_bYOffGrid = nYStep != 0 && (static_cast<uint32_t>(nScale) * static_cast<uint32_t>(y.m_nStart)) % nYStep != 0;
}

uint64_t CComponent::GetMemorySize()
{
    CMutexLock lock(m_ResolutionMutex);
    uint64_t nSize = kMemoryCharge + m_Quantisation.GetMemorySize();
    for (const CResolution* pResolution : m_vResolutions) {
        if (pResolution != nullptr)
            nSize += pResolution->GetMemorySize();
    }
    return nSize;
}

}  // namespace QRX::JPC
