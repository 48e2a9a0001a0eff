// The tile's packet numbering: counts per level, the packet step list, where a packet lies, and the
// tile's side of the progression walk.

#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/tile.h"

namespace QRX::JPC {

int64_t SPacketPositions::Find(uint16_t, uint8_t, uint32_t, uint16_t) const { return -1; }
int32_t CTilePartHeader::GetNumPacketsToLevel(uint8_t) { return -1; }
bool CTilePartHeader::CalcPacketsPerStep() { return false; }
bool CTilePartHeader::GetPacketLocation(uint32_t, uint8_t&, uint16_t&, uint32_t&, uint32_t&, uint16_t&) { return false; }
const SPacketPositions* CTilePartHeader::GetPacketPositions() { return nullptr; }
bool CTilePartHeader::HasSeveralProgressionChanges() const { return false; }
CError CTilePartHeader::Iterate(CTilePartHeader* pTile, CPacketList* pPacketList, bool& bDone)
{
    return CProgression::Iterate(pTile, pPacketList, bDone);
}
bool CTilePartHeader::VisitPacket(CComponent* pComponent, CResolution* pResolution, CPrecinct* pPrecinct)
{
    return CProgression::VisitPacket(pComponent, pResolution, pPrecinct);
}
bool CTilePartHeader::SkipPrecinctRow(CComponent*, CResolution*) { return false; }

bool CJPC::GetPacketLocation(uint32_t, uint16_t&, uint8_t&, uint16_t&, uint32_t&, uint32_t&, uint16_t&) { return false; }

}  // namespace QRX::JPC
