// The resolution's packet numbers: the first packet of each of its precincts within the tile.

#include "jpc/pipeline/resolution.h"

namespace QRX::JPC {

bool CResolution::GetPrecinctFirstPacketNr(uint32_t, uint32_t, int32_t& nNumber)
{
    nNumber = m_nFirstPacketNr.load(std::memory_order_acquire);
    return false;
}

bool CResolution::CalcFirstPacketNr()
{
    return false;
}

bool CResolution::BuildPrecinctPacketNrTable()
{
    return false;
}

}  // namespace QRX::JPC
