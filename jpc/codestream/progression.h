#pragma once

// The resumable walk over the packet positions of one tile in its progression order, the plain
// record of one packet position that the packet operations receive, and the packet numbering that
// gives a resolution or a precinct its first packet number without visiting the packets.

#include <cstdint>
#include <vector>

#include "jpc/codestream/header_markers.h"
#include "runtime/error.h"

namespace QRX::JPC {

class CComponent;
class CPacketList;
class CPrecinct;
class CResolution;
class CTilePartHeader;

// The status of a resolution's PCRL/CPRL difference tables, held beside them.
enum EDifferenceTableStatus : int32_t {
    DIFFERENCE_TABLE_BUILT = 1,      // the tables hold the differences
    DIFFERENCE_TABLE_NOT_NEEDED = 0,
    DIFFERENCE_TABLE_NOT_BUILT = -1,
    DIFFERENCE_TABLE_BUILDING = -2,  // another thread builds them
    DIFFERENCE_TABLE_UNUSABLE = -3,  // the pattern is irregular: precincts take the CPRL walk
};

// The values of the first packet number of a resolution or precinct that are no number.
inline constexpr int32_t kFirstPacketNrUnknown = -1;
inline constexpr int32_t kFirstPacketNrComputing = -2;

class CProgression {
public:
    using SChange = CPOCMarker::SProgressionChange;

    // What bounds a walk of the tile's progression: the current change, order, counts and starts.
    struct SBounds {
        const SChange* m_pChange = nullptr;
        EProgressionOrder m_eOrder = PROGRESSION_LRCP;
        uint16_t m_nComponents = 0;       // C
        uint8_t m_nResolutions = 1;       // R
        uint16_t m_nLayers = 1;           // L
        uint16_t m_nStartComponent = 0;
        uint8_t m_nStartResolution = 0;
        int32_t m_nX0 = 0, m_nY0 = 0, m_nX1 = 0, m_nY1 = 0;
    };

    CProgression() = default;
    virtual ~CProgression() = default;
    CProgression(const CProgression&) = default;
    CProgression& operator=(const CProgression&) = default;

    // Starts the walk at a component and resolution, packet 0.
    virtual CError Start(CTilePartHeader* pTile, uint16_t nComponent, uint8_t nResolution);
    // Back to the first progression change and the start of the walk; precincts forget the layers
    // they recorded.
    virtual CError Restart(CTilePartHeader* pTile);
    // Visits packet positions from the current state until a visit stops it, fails, or the order
    // ends (then done is set when no later change follows).
    virtual CError Iterate(CTilePartHeader* pTile, CPacketList* pPacketList, bool& bDone);
    // Called at every packet position; the base counts the packet and stops after it.
    virtual bool VisitPacket(CComponent* pComponent, CResolution* pResolution, CPrecinct* pPrecinct);
    // Asked at the start of a precinct row; true skips it. The base skips nothing.
    virtual bool SkipPrecinctRow(CComponent* pComponent, CResolution* pResolution);

    // Sets component and resolution, and for the position-driven orders the position (tx0, ty0),
    // its precinct and the smallest precinct steps.
    CError InitPosition(CTilePartHeader* pTile, uint16_t nComponent, uint8_t nResolution);

    // The first packet number in the tile of a resolution (precinct 0, 0) or of one of its precincts.
    // The resolution's own number is computed once: -1 becomes -2 while one thread computes it, and
    // other callers wait for the number.
    static bool CalcFirstPacketNr(CResolution* pResolution, int32_t* pNumber = nullptr, uint32_t nPrecinctX = 0,
                                  uint32_t nPrecinctY = 0);
    // The CPRL walk for one precinct (by its index in the resolution), stored as its first number.
    static bool CalcFirstPacketNr_CPRL(CPrecinct* pPrecinct);
    static bool CalcFirstPacketNr_CPRL(CResolution* pResolution, uint32_t nIndex, int32_t& nNumber);
    // Fills the precinct's first packet number.
    static bool CalcPrecinctFirstPacketNr(CPrecinct* pPrecinct);
    static bool CalcPrecinctFirstPacketNr(CResolution* pResolution, uint32_t nIndex, int32_t& nNumber);

    // The smallest precinct steps on the reference grid over every component and resolution.
    static void GetMinPrecinctSteps(CTilePartHeader* pTile, const SChange* pChange, int32_t& nXStep, int32_t& nYStep);
    // The walk's bounds for a change of the tile (null: none).
    static bool GetBounds(CTilePartHeader* pTile, const SChange* pChange, SBounds& bounds);

    uint32_t CurrentPrecinctColumn(const CResolution* pResolution) const { return PrecinctColumnAt(m_nX, pResolution); }
    uint32_t CurrentPrecinctRow(const CResolution* pResolution) const { return PrecinctRowAt(m_nY, pResolution); }
    static uint32_t PrecinctColumnAt(int32_t nX, const CResolution* pResolution);
    static uint32_t PrecinctRowAt(int32_t nY, const CResolution* pResolution);

    // The tile's current progression change, or null; an index past the list returns to 0.
    static const SChange* GetCurrentProgressionChange(CTilePartHeader* pTile);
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

protected:
    // A walk of its own over the tile's changes (the counting pass): it keeps its own change index,
    // takes no precinct and purges nothing.
    void UseOwnChangeIndex() { m_bOwnChangeIndex = true; }

private:
    const SChange* CurrentChange(CTilePartHeader* pTile);
    void MoveToNextChange(CTilePartHeader* pTile);
    // Visits the packet at the current state; false when the walk must return (stop or failure).
    bool VisitPosition(CComponent* pComponent, CResolution* pResolution);
    bool RunLayerOrder(CTilePartHeader* pTile, const SBounds& bounds, bool bLayerOutermost);
    bool RunRPCLAlike(CTilePartHeader* pTile, const SBounds& bounds);
    bool RunPositionOrder(CTilePartHeader* pTile, const SBounds& bounds);
    // The position-order loops below the position: components and resolutions at (m_nX, m_nY).
    bool VisitPositionStarts(CTilePartHeader* pTile, const SBounds& bounds, bool bComponentsFirst);
    // Back to the start values of the walk for the next change (or the next pass).
    void ResetLoops(CTilePartHeader* pTile, const SBounds& bounds);

    bool m_bOwnChangeIndex = false;
    uint16_t m_nOwnChange = 0;
    // The walk moves to the current change's start components and resolution before it goes on.
    bool m_bChangeStartPending = true;
};

}  // namespace QRX::JPC
