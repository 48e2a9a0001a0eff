/*
 * Destroying a sub-band frees its storage through Free. Assignment ignores self-assignment, copies
 * the base buffer, then copies the band, border, flag and precinct members.
 */
#include "vav/engine/sub_band.h"

namespace QRX::VAV {

CFile::CSubBand::~CSubBand()
{
    Free();
}

CFile::CSubBand& CFile::CSubBand::operator=(const CSubBand& other)
{
    if (this == &other)
        return *this;
    SDK::CBuffer2D::operator=(other);
    m_nBand = other.m_nBand;
    m_nBorderLeft = other.m_nBorderLeft;
    m_nBorderRight = other.m_nBorderRight;
    m_nBorderTop = other.m_nBorderTop;
    m_nBorderBottom = other.m_nBorderBottom;
    m_bEdgesAssembled = other.m_bEdgesAssembled;
    m_bZero = other.m_bZero;
    m_pPrecinct = other.m_pPrecinct;
    m_bIncomplete = other.m_bIncomplete;
    return *this;
}

}  // namespace QRX::VAV
