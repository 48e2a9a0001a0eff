// The resolution node: one level of one component, tiled by precincts kept in a concurrent list.

#include "vav/engine/resolution.h"

#include <cmath>
#include <new>

#include "runtime/io_stream.h"
#include "vav/engine/vav_component.h"

namespace QRX::VAV {

namespace {

// The second list serves only the region updater; it starts small and grows on demand, so that a
// header claiming thousands of bands and levels does not cost a large table per resolution.
constexpr uint32_t kSecondListShift = 1;

// Eight times the step of the band, divided by the level's rate value r unless that is 1.
int16_t ScaledStep(const CFile* pFile, const QmfLevel* pLevel, uint32_t nBand)
{
    if (!pLevel)
        return 1;
    const uint32_t nStep = pLevel->pSteps && nBand < pLevel->nBands ? pLevel->pSteps[nBand] : 1;
    // Version 3 trees carry no rate value (1); header-format steps are divided by the step divisor.
    const float fRate = pFile && pFile->IsBoxFormat() ? 1.0f : pLevel->fStepDivisor;
    if (fRate == 1.0f || !(fRate > 0.0f))
        return static_cast<int16_t>(static_cast<uint16_t>(nStep << 3));
    const float fScaled = static_cast<float>(nStep) / fRate * 8.0f;
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<int64_t>(std::trunc(fScaled))));
}

}  // namespace

CFile::CPrecinctList::CPrecinctList(CResolution* pResolution, uint32_t nBucketShift)
    : HashList_T(nBucketShift), m_pResolution(pResolution)
{
}

CFile::CPrecinctList::~CPrecinctList()
{
    // The items go while the list's bookkeeping still stands.
    clear();
}

bool CFile::CPrecinctList::OnEvict(const CPrecinct&)
{
    return true;
}

CFile::CResolution::CResolution(CFile* pFile, CComponent* pComponent, uint32_t nLevel, uint32_t nBucketShift)
    : m_pFile(pFile),
      m_pComponent(pComponent),
      m_nLevel(nLevel),
      m_Precincts(this, nBucketShift),
      m_SecondPrecincts(this, kSecondListShift),
      m_IDList(this)
{
    m_pLevel = pFile ? pFile->FindLevel(nLevel) : nullptr;
    if (m_pLevel) {
        m_nScaledStep = ScaledStep(pFile, m_pLevel, pComponent ? pComponent->GetBand() : 0);
        m_nX0 = 0;
        m_nY0 = 0;
        m_nX1 = static_cast<int32_t>(std::min<uint32_t>(m_pLevel->nWidth, INT32_MAX));
        m_nY1 = static_cast<int32_t>(std::min<uint32_t>(m_pLevel->nHeight, INT32_MAX));
    }
}

CFile::CResolution::~CResolution() = default;

bool CFile::CResolution::Link(uint64_t, std::initializer_list<SDK::CNode2D*>)
{
    return true;
}

int32_t CFile::CResolution::GetTileWidth()
{
    return m_pLevel ? m_pLevel->nBlockWidth : 0;
}

int32_t CFile::CResolution::GetTileHeight()
{
    return m_pLevel ? m_pLevel->nBlockHeight : 0;
}

uint32_t CFile::CResolution::GetTilesAcross()
{
    return m_pLevel ? m_pLevel->nBlocksAcross : 0;
}

uint32_t CFile::CResolution::GetTilesDown()
{
    return m_pLevel ? m_pLevel->nBlocksDown : 0;
}

bool CFile::CResolution::AccessPrecinct(CPrecinctListWriteAccessor& accessor, uint32_t nIndex, bool bSecondList)
{
    accessor.release();
    if (!m_pLevel || uint64_t{nIndex} >= uint64_t{m_pLevel->nBlocksAcross} * m_pLevel->nBlocksDown)
        return false;
    const uint32_t nNumber = static_cast<uint32_t>(m_pLevel->nFirstBlock) + nIndex;
    CPrecinctList& list = GetPrecincts(bSecondList);
    if (list.insert(accessor, CPacketId(nNumber)))
        (void)accessor.value().Init(this, nNumber, bSecondList);
    return !accessor.empty();
}

bool CFile::CResolution::GetTile(CPrecinctListWriteAccessor& accessor, uint32_t nIndex, bool bSecondList, uint16_t)
{
    return AccessPrecinct(accessor, nIndex, bSecondList);
}

bool CFile::CResolution::FindTile(CPrecinctListReadAccessor& accessor, uint32_t nIndex, bool bSecondList, uint16_t)
{
    accessor.release();
    if (!m_pLevel || uint64_t{nIndex} >= uint64_t{m_pLevel->nBlocksAcross} * m_pLevel->nBlocksDown)
        return false;
    const CPacketId key(static_cast<uint32_t>(m_pLevel->nFirstBlock) + nIndex);
    CPrecinctList& list = GetPrecincts(bSecondList);
    if (list.find(accessor, key))
        return true;
    // Made (or found) under an exclusive hold that becomes the shared one without a gap in which the
    // purge could take the precinct: a decode never loses its parent to the purge.
    CPrecinctListWriteAccessor maker;
    if (!AccessPrecinct(maker, nIndex, bSecondList))
        return false;
    CPrecinctList::downgrade(maker, accessor);
    return !accessor.empty();
}

bool CFile::CResolution::FindResidentTile(CPrecinctListReadAccessor& accessor, uint32_t nIndex, uint16_t)
{
    accessor.release();
    if (!m_pLevel)
        return false;
    return m_Precincts.find(accessor, CPacketId(static_cast<uint32_t>(m_pLevel->nFirstBlock) + nIndex));
}

bool CFile::CResolution::UnLinkContext(uint64_t nKey)
{
    ForgetContext(nKey);
    m_Contexts.Remove(nKey);
    return true;
}

uint32_t CFile::CResolution::GetNeighbour(uint32_t nColumn, uint32_t nRow, uint32_t nDirection)
{
    if (!m_pLevel)
        return kNoPrecinct;
    const uint32_t W = m_pLevel->nBlocksAcross;
    const uint32_t H = m_pLevel->nBlocksDown;
    const uint32_t nBase = static_cast<uint32_t>(m_pLevel->nFirstBlock) + nRow * W + nColumn;
    if (nDirection > 7)
        return nBase;
    if (nColumn >= W || nRow >= H)
        return kNoPrecinct;
    const bool bLeft = nDirection == 0 || nDirection == 3 || nDirection == 5;
    const bool bRight = nDirection == 2 || nDirection == 4 || nDirection == 7;
    const bool bUp = nDirection <= 2;
    const bool bDown = nDirection >= 5;
    if ((bLeft && nColumn == 0) || (bRight && nColumn + 1 == W) || (bUp && nRow == 0) || (bDown && nRow + 1 == H))
        return kNoPrecinct;
    return nBase + (bDown ? W : 0) - (bUp ? W : 0) + (bRight ? 1 : 0) - (bLeft ? 1 : 0);
}

uint32_t CFile::CResolution::GetNeighbourOf(uint32_t nPrecinct, uint32_t nDirection)
{
    if (!m_pLevel || m_pLevel->nBlocksAcross == 0)
        return kNoPrecinct;
    const uint32_t nIndex = nPrecinct - static_cast<uint32_t>(m_pLevel->nFirstBlock);
    const uint32_t W = m_pLevel->nBlocksAcross;
    return GetNeighbour(nIndex % W, nIndex / W, nDirection);
}

void CFile::CResolution::IncrementCount(uint32_t nIndex)
{
    if (nIndex < m_Counts.size())
        ++m_Counts[nIndex];
}

int32_t CFile::CResolution::DecrementCount(uint32_t nIndex)
{
    if (nIndex >= m_Counts.size() || m_Counts[nIndex] <= 0)
        return 0;
    return --m_Counts[nIndex];
}

void CFile::CResolution::MarkPrecinctMissing(const CPrecinct& precinct)
{
    CIOStream* pStream = m_pFile ? m_pFile->GetStream() : nullptr;
    if (!pStream || !pStream->IsPacketStream())
        return;
    CMutexLock hold(m_IDList);
    // Callers hold a sub-band exclusively: nothing may be thrown from here. A number that cannot be
    // recorded only means that this precinct is not read again when its block arrives.
    // The number also joins the ID list, so that the end of the read releases the precinct and the
    // next read decodes it again with whatever blocks have arrived by then.
    try {
        m_Missing.emplace(precinct.GetNumber(), precinct.GetNumber());
        m_IDList.m_IDs.emplace(precinct.GetNumber(), precinct.GetNumber());
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace QRX::VAV
