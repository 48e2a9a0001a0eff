#include "jpc/codestream/precinct.h"

// Packets of a streamed file: requested from and withdrawn at the image server's packet stream, and
// taken in as they arrive. Not available yet: each answers false.

namespace QRX::JPC {

bool CPrecinct::RequestPackets(SDK::PacketIOStream* /*pStream*/)
{
    return false;
}

bool CPrecinct::CancelPackets(SDK::PacketIOStream* /*pStream*/)
{
    return false;
}

bool CPrecinct::ReceivedBlock(SDK::PacketIOStream* /*pStream*/, const CProgression& /*position*/, CPacket* /*pHeader*/)
{
    return false;
}

}  // namespace QRX::JPC
