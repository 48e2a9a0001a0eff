#pragma once

// One packet as the packet lookups place it: its number, its lengths and where its header and body
// lie. Reading and writing headers and bodies come with the packet layer; until then they fail.

#include <cstdint>

#include "runtime/error.h"

namespace QRX {
class CIOStream;
}

namespace QRX::JPC {

class CPacket {
public:
    CPacket() = default;
    explicit CPacket(uint32_t nNumber) : m_nNumber(nNumber) {}
    virtual ~CPacket() = default;

    // Not available yet: 44.
    virtual CError ParseHeader(CIOStream& stream);
    virtual CError ParseBody(CIOStream& stream);

    uint32_t m_nNumber = 0;
    uint64_t m_nLength = 0;      // header and body
    uint64_t m_nBodyLength = 0;
    uint64_t m_nHeaderOffset = 0;
    uint64_t m_nBodyOffset = 0;
    bool m_bPlaced = false;      // the offsets are known
};

}  // namespace QRX::JPC
