#pragma once

// The resumable walk over the packet positions of one tile in its progression order, and the plain
// record of one packet position that the packet operations receive.

#include <cstdint>

#include "jpc/codestream/header_markers.h"
#include "runtime/error.h"

namespace QRX::JPC {

class CComponent;
class CPacketList;
class CPrecinct;
class CResolution;
class CTilePartHeader;

class CProgression {
public:
    CProgression() = default;
    virtual ~CProgression() = default;
    CProgression(const CProgression&) = default;
    CProgression& operator=(const CProgression&) = default;

    // Starts the walk at a component and resolution, packet 0.
    virtual CError Start(CTilePartHeader* pTile, uint16_t nComponent, uint8_t nResolution);
    // Back to the first progression change and the start of the walk.
    virtual CError Restart(CTilePartHeader* pTile);
    // Visits packet positions from the current state. Not available yet: the walk comes with the
    // packet reading.
    virtual CError Iterate(CTilePartHeader* pTile, CPacketList* pPacketList, bool& bDone);
    // Called at every packet position; the base counts the packet and stops after it.
    virtual bool VisitPacket(CComponent* pComponent, CResolution* pResolution, CPrecinct* pPrecinct);
    // Asked at the start of a precinct row; true skips it. The base skips nothing.
    virtual bool SkipPrecinctRow(CComponent* pComponent, CResolution* pResolution);

    // The tile's current progression change, or null; an index past the list returns to 0.
    static const CPOCMarker::SProgressionChange* GetCurrentProgressionChange(CTilePartHeader* pTile);
    // The tile's packet cursor and running packet count back to the start; false for a null tile.
    static bool ResetPacketCursor(CTilePartHeader* pTile);

    uint16_t m_nTile = 0;
    uint16_t m_nLayer = 0;
    uint8_t m_nResolution = 0;
    uint16_t m_nComponent = 0;
    uint32_t m_nPrecinctX = 0;
    uint32_t m_nPrecinctY = 0;
    int32_t m_nX = 0;
    int32_t m_nY = 0;
    int32_t m_nXStep = 0;
    int32_t m_nYStep = 0;
    uint32_t m_nPacketNr = 0;
    CPacketList* m_pPacketList = nullptr;
    uint8_t m_bStop = 0;
    CError m_Error;
};

}  // namespace QRX::JPC
