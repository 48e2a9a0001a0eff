#pragma once

// The packet headers of a tile part, parsed in one go. A stand-in until the packet layer exists: its
// parse fails, so a tile part without PLT keeps no synthesised lengths.

#include <cstdint>

#include "runtime/error.h"

namespace QRX {
class CIOStream;
}

namespace QRX::JPC {

class CJPC;
class CTilePartHeader;
class CTilePartHeaderBase;

class CPacketList {
public:
    CPacketList() = default;
    virtual ~CPacketList() = default;

    virtual CError Parse(CJPC& codeStream, CIOStream& stream, CTilePartHeader* pTile, uint64_t nBytes,
                         uint32_t nMaxPackets);
    // One packet header at the list's position, called back by the tile's walk; the done flag is the
    // walk's stop flag.
    virtual CError ParseHeader(CTilePartHeader* pTile, uint8_t& bDone, uint32_t nPacketNr);
    virtual bool FillPLT(CTilePartHeaderBase* pTilePart);
};

}  // namespace QRX::JPC
