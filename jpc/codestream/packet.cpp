#include "jpc/codestream/packet.h"

#include "jpc/codestream/marker.h"
#include "jpc/codestream/packet_list.h"

namespace QRX::JPC {

CError CPacket::ParseHeader(CIOStream& /*stream*/)
{
    return detail::PlainError(QRX_ERROR_UNKNOWN);
}

CError CPacket::ParseBody(CIOStream& /*stream*/)
{
    return detail::PlainError(QRX_ERROR_UNKNOWN);
}

CError CPacketList::Parse(CJPC& /*codeStream*/, CIOStream& /*stream*/, CTilePartHeader* /*pTile*/, uint64_t /*nBytes*/,
                          uint32_t /*nMaxPackets*/)
{
    return detail::PlainError(QRX_ERROR_UNKNOWN);
}

CError CPacketList::ParseHeader(CTilePartHeader* /*pTile*/, uint8_t& /*bDone*/, uint32_t /*nPacketNr*/)
{
    return detail::PlainError(QRX_ERROR_UNKNOWN);
}

bool CPacketList::FillPLT(CTilePartHeaderBase* /*pTilePart*/)
{
    return false;
}

}  // namespace QRX::JPC
