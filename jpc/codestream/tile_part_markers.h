#pragma once

// The segments around tile parts and packets: SOT, and the SOP and EPH markers that may stand
// before and after a packet header.

#include <cstdint>

#include "jpc/codestream/marker.h"

namespace QRX::JPC {

class CSOTMarker : public CMarker {
public:
    CSOTMarker();
    // A Psot of 12 (the SOT segment alone) counts the SOD marker that must follow when read from a
    // file, and stays 12 on a stream of streamed packets.
    CError Parse(CJPC& codeStream, CIOStream& stream) override;
    CError UnParse(CJPC& codeStream, CIOStream& stream) override;

    uint16_t m_nIsot = 0;
    uint32_t m_nPsot = 0;  // from the SOT marker's first byte; 0: up to the end of the code stream
    uint8_t m_nTPsot = 0;
    uint8_t m_nTNsot = 0;  // 0 when not given
};

// SOP and EPH read their own marker code, because they are looked for where they may be missing.
// Both report success; the caller saves the position first and returns to it when the valid flag is
// clear.
class CSOPMarker : public CMarker {
public:
    CSOPMarker();
    CError Parse(CJPC& codeStream, CIOStream& stream) override;
    CError UnParse(CJPC& codeStream, CIOStream& stream) override;

    uint16_t m_nNsop = 0;
};

class CEPHMarker : public CMarker {
public:
    CEPHMarker();
    CError Parse(CJPC& codeStream, CIOStream& stream) override;
};

}  // namespace QRX::JPC
