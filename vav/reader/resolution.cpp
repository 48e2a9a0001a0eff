/*
 * Resolution node of one component level. It owns two precinct lists and an ID list that all point
 * back to it, and both precinct lists share one bucket shift. Tile geometry comes from the
 * attached level's block fields, giving 0 when no level is attached. Tile and precinct lookups
 * fail, neighbour queries give kNoPrecinct, and the count updates do nothing.
 */
#include "vav/reader/resolution.h"

#include "vav/reader/vav_component.h"

namespace QRX::VAV {

CFile::CPrecinctList::CPrecinctList(CResolution* pResolution, uint32_t nBucketShift)
    : HashList_T(nBucketShift), m_pResolution(pResolution)
{
}

CFile::CPrecinctList::~CPrecinctList() = default;

// Any precinct may be evicted: the list is never told to keep one.
bool CFile::CPrecinctList::OnEvict(const CPrecinct&)
{
    return true;
}

// Members are built in declaration order; the lists receive this before the resolution is
// complete, so they must only store the pointer.
CFile::CResolution::CResolution(CFile* pFile, CComponent* pComponent, uint32_t nLevel, uint32_t nBucketShift)
    : m_pFile(pFile),
      m_pComponent(pComponent),
      m_nLevel(nLevel),
      m_Precincts(this, nBucketShift),
      m_SecondPrecincts(this, nBucketShift),
      m_IDList(this)
{
}

CFile::CResolution::~CResolution() = default;

bool CFile::CResolution::Link(uint64_t, std::initializer_list<SDK::CNode2D*>)
{
    return true;
}

int32_t CFile::CResolution::GetTileWidth()
{
    // Zero when no level is attached, so callers see an empty tiling.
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

bool CFile::CResolution::GetTile(CPrecinctListWriteAccessor&, uint32_t, bool, uint16_t)
{
    return false;
}

bool CFile::CResolution::FindTile(CPrecinctListReadAccessor&, uint32_t, bool, uint16_t)
{
    return false;
}

bool CFile::CResolution::FindResidentTile(CPrecinctListReadAccessor&, uint32_t, uint16_t)
{
    return false;
}

// Drops the context stored under nKey and reports success in every case.
bool CFile::CResolution::UnLinkContext(uint64_t nKey)
{
    m_Contexts.Remove(nKey);
    return true;
}

uint32_t CFile::CResolution::GetNeighbour(uint32_t, uint32_t, uint32_t)
{
    // No precinct has a neighbour here, so callers get the "none" value.
    return kNoPrecinct;
}

uint32_t CFile::CResolution::GetNeighbourOf(uint32_t, uint32_t)
{
    return kNoPrecinct;
}

void CFile::CResolution::IncrementCount(uint32_t) {}

int32_t CFile::CResolution::DecrementCount(uint32_t)
{
    return 0;
}

void CFile::CResolution::MarkPrecinctMissing(const CPrecinct&) {}

bool CFile::CResolution::AccessPrecinct(CPrecinctListWriteAccessor&, uint32_t, bool)
{
    return false;
}

}  // namespace QRX::VAV
