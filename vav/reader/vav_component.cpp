/*
 * Band node of a VAV file that owns its resolution objects and deletes them when it is destroyed.
 * It answers resolution lookups by index. Reading, linking, dither and precinct queries give fixed
 * answers.
 */
#include "vav/reader/vav_component.h"

#include "vav/reader/resolution.h"

namespace QRX::VAV {

CFile::CComponent::CComponent(CFile* pFile, uint32_t nBand) : m_pFile(pFile), m_nBand(nBand) {}

CFile::CComponent::~CComponent()
{
    // Deletes from the back and pops each entry, so the vector never holds a deleted pointer.
    while (!m_Resolutions.empty()) {
        delete m_Resolutions.back();
        m_Resolutions.pop_back();
    }
}

bool CFile::CComponent::Read(uint64_t, SDK::CBuffer2D*, uint16_t)
{
    return false;
}

std::unique_ptr<SDK::CNode2D::Context> CFile::CComponent::NewContext()
{
    return std::make_unique<Context>();
}

bool CFile::CComponent::LinkResolution(uint64_t, uint32_t, bool)
{
    return false;
}

bool CFile::CComponent::UnLinkResolution(uint64_t, uint32_t, uint32_t)
{
    return true;
}

bool CFile::CComponent::GetDither(uint64_t)
{
    return true;
}

CFile::CResolution* CFile::CComponent::GetResolution(uint32_t nIndex) const
{
    // Out-of-range indices give null instead of reading past the vector.
    return nIndex < m_Resolutions.size() ? m_Resolutions[nIndex] : nullptr;
}

uint64_t CFile::CComponent::GetPrecinctCount(uint32_t)
{
    return 0;
}

bool CFile::CComponent::TryEraseOldestPrecinct(uint32_t, bool)
{
    return false;
}

}  // namespace QRX::VAV
