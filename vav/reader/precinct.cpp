/*
 * A precinct holds four sub-band buffers and a pointer to its resolution, through which it reaches
 * its component and file; without a resolution both lookups give null. Getters that hand out a
 * sub-band take a shared lock on it first, while GetSubBandBuffer returns the buffer unlocked.
 * Assign copies the buffer base and every member field from another precinct, skipping
 * self-assignment.
 */
#include "vav/reader/precinct.h"

#include "vav/reader/resolution.h"
#include "vav/reader/vav_component.h"

namespace QRX::VAV {

CFile::CPrecinct::CPrecinct() = default;

CFile::CPrecinct::CPrecinct(CResolution* pResolution, uint32_t nNumber)
{
    Init(pResolution, nNumber, false);
}

CFile::CPrecinct::~CPrecinct() = default;

CFile::CPrecinct& CFile::CPrecinct::Assign(const CPrecinct& other)
{
    if (this == &other)
        return *this;
    SDK::CNode2D::operator=(static_cast<const SDK::CBuffer2D&>(other));
    m_bLLPresent = other.m_bLLPresent.Get();
    m_pResolution = other.m_pResolution;
    m_SubBand0 = other.m_SubBand0;
    m_SubBand1 = other.m_SubBand1;
    m_SubBand2 = other.m_SubBand2;
    m_SubBand3 = other.m_SubBand3;
    m_bLevelZero = other.m_bLevelZero;
    m_nColumn = other.m_nColumn;
    m_nRow = other.m_nRow;
    m_nID = other.m_nID;
    return *this;
}

bool CFile::CPrecinct::Read(uint64_t, SDK::CBuffer2D*, uint16_t)
{
    return false;
}

bool CFile::CPrecinct::Init(CResolution* pResolution, uint32_t nNumber, bool)
{
    m_pResolution = pResolution;
    // Without a resolution the ID is set to all ones, 0xFFFFFFFF, whatever nNumber is.
    m_nID = pResolution ? nNumber : 0xFFFFFFFFu;
    return true;
}

CFile::CSubBand* CFile::CPrecinct::DecodeLL(uint32_t)
{
    m_SubBand0.LockShared();
    return &m_SubBand0;
}

CFile::CSubBand* CFile::CPrecinct::GetLL(uint64_t, SDK::CBuffer2D*, uint16_t)
{
    // Passes the component's bit depth, or 8 when no component is reachable.
    return DecodeLL(GetComponent() ? GetComponent()->GetBits() : 8);
}

CFile::CSubBand* CFile::CPrecinct::GetSubBand(uint32_t nBand)
{
    CSubBand* pSubBand = GetSubBandBuffer(nBand);
    pSubBand->LockShared();
    return pSubBand;
}

CFile::CSubBand* CFile::CPrecinct::GetSubBandBuffer(uint32_t nBand)
{
    // Band numbers 1 to 3 select those buffers; 0 and any other value fall back to band 0.
    switch (nBand) {
    case 1: return &m_SubBand1;
    case 2: return &m_SubBand2;
    case 3: return &m_SubBand3;
    default: return &m_SubBand0;
    }
}

CFile::CSubBand* CFile::CPrecinct::GetSubBandWithEdges(uint32_t nBand, CPrecinctListReadAccessor*)
{
    return GetSubBand(nBand);
}

CFile::CComponent* CFile::CPrecinct::GetComponent() const
{
    return m_pResolution ? m_pResolution->GetComponent() : nullptr;
}

CFile* CFile::CPrecinct::GetFile() const
{
    return m_pResolution ? m_pResolution->GetFile() : nullptr;
}

bool CFile::CPrecinct::SetLLPresent(int32_t nValue)
{
    const int32_t nBefore = m_bLLPresent.Get();
    // Only the low 8 bits are kept, so 0x100 stores 0. The result is true when the flag was zero
    // before the call, e.g. the first SetLLPresent(1) gives true and a second gives false.
    m_bLLPresent = nValue & 0xFF;
    return nBefore == 0;
}

CFile::CCachedBlock::SUnpackTarget CFile::CPrecinct::MakeUnpackTarget()
{
    return {};
}

void CFile::CPrecinct::UnpackSubBand(CSubBand&) {}

void CFile::CPrecinct::BuildLowBand(uint32_t) {}

}  // namespace QRX::VAV
