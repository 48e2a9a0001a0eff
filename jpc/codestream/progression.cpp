/*
 * Walks the packet positions of one tile in its progression order as a resumable cursor. Iterate
 * picks the current progression change, turns it into bounds with GetBounds and hands them to one
 * of the loop runners. The runners move the member counters (layer, resolution, component,
 * precinct indexes, position) in place, so a later call resumes where a visit stopped.
 * VisitPosition takes the precinct and calls the virtual VisitPacket; the base version counts one
 * packet and raises m_bStop, so a base walker visits one packet per Iterate. Start or Restart sets
 * the state before the first Iterate, and m_bChangeStartPending makes the first Iterate of each
 * change jump to that change's start component and resolution.
 */
#include "jpc/codestream/progression.h"

#include <algorithm>

#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/marker.h"
#include "jpc/codestream/precinct_access.h"
#include "jpc/codestream/precinct_grid.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"

namespace QRX::JPC {

namespace {

// Null for an index past the tile's list; entries inside the list may themselves be null, so
// callers check either way.
CComponent* ComponentAt(CTilePartHeader* pTile, uint16_t nComponent)
{
    return nComponent < pTile->m_vComponents.size() ? pTile->m_vComponents[nComponent] : nullptr;
}

// The resolution of a component at a level it has, created when missing; null otherwise.
CResolution* ResolutionAt(CComponent* pComponent, uint32_t nLevel)
{
    // Levels run from 0 through GetLevels inclusive, so nLevel equal to GetLevels is still valid;
    // anything above, or a null component, gives null.
    if (pComponent == nullptr || nLevel > pComponent->GetLevels())
        return nullptr;
    return pComponent->GetResolutionObject(nLevel);
}

// The reference-grid position after v where a precinct of one of the grids starts, or the end.
int32_t NextStart(int64_t v, int64_t nEnd, const std::vector<const detail::SPrecinctGrid*>& grids, bool bAlongX)
{
    // With no grids the result is nEnd, which ends the caller's loop in one step.
    int64_t nNext = nEnd;
    for (const detail::SPrecinctGrid* pGrid : grids)
        nNext = std::min(nNext, (bAlongX ? pGrid->m_X : pGrid->m_Y).NextStartAfter(v));
    // The result is at least v+1 whatever the grids report, so every position loop advances.
    // Example: grids starting at 0, 32, 64 and at 0, 64 give 64 from v = 32, the smaller of the
    // two next starts.
    return static_cast<int32_t>(std::max(nNext, v + 1));
}

// Whether a change covers every component, resolution and layer of the tile.
bool ReachesEveryEnd(const CTilePartHeader* pTile, const CPOCMarker::SProgressionChange& change)
{
    // Counts start at 1, so a tile whose components are all null still needs epochs of at least 1
    // to be covered.
    uint32_t nResolutions = 1;
    uint32_t nLayers = 1;
    for (const CComponent* pComponent : pTile->m_vComponents) {
        if (pComponent != nullptr) {
            nResolutions = std::max<uint32_t>(nResolutions, pComponent->GetLevels() + 1u);
            nLayers = std::max<uint32_t>(nLayers, pComponent->m_CodingStyle.m_nLayers);
        }
    }
    // Components are compared with the list size, and resolutions with the largest level count
    // plus one over the non-null components.
    return change.m_nCEpoc >= pTile->m_vComponents.size() && change.m_nREpoc >= nResolutions &&
           change.m_nLYEpoc >= nLayers;
}

}  // namespace

CError CProgression::Start(CTilePartHeader* pTile, uint16_t nComponent, uint8_t nResolution)
{
    m_nComponent = nComponent;
    m_nResolution = nResolution;
    m_nPacketNr = 0;
    m_nLayer = 0;
    m_nPrecinctX = 0;
    m_nPrecinctY = 0;
    m_nX = 0;
    m_nY = 0;
    // When a change exists, the first Iterate replaces the component and resolution given here
    // with the change's own start values.
    m_bChangeStartPending = true;
    return InitPosition(pTile, nComponent, nResolution);
}

CError CProgression::Restart(CTilePartHeader* pTile)
{
    if (pTile != nullptr) {
        for (CComponent* pComponent : pTile->m_vComponents) {
            if (pComponent == nullptr)
                continue;
            // Bounded by both the level count and the vector size, and stops at the first
            // resolution that was never created.
            for (uint32_t r = 0; r <= pComponent->GetLevels() && r < pComponent->m_vResolutions.size(); ++r) {
                CResolution* pResolution = pComponent->m_vResolutions[r];
                if (pResolution == nullptr)
                    break;
                detail::ForgetRecordedLayers(*pResolution);
            }
        }
        // Rewinds the tile's shared change index; m_nOwnChange below rewinds a walker's own index.
        // Both are reset so that CurrentChange returns the first change whichever mode is in use.
        pTile->m_nCurrentPOC = 0;
    }
    m_nOwnChange = 0;
    const SChange* pChange = CurrentChange(pTile);
    // Without a change the walk starts at component 0, resolution 0.
    return Start(pTile, pChange ? pChange->m_nCSpoc : 0, pChange ? pChange->m_nRSpoc : 0);
}

CError CProgression::InitPosition(CTilePartHeader* pTile, uint16_t nComponent, uint8_t nResolution)
{
    m_nComponent = nComponent;
    m_nResolution = nResolution;
    if (pTile == nullptr)
        return CError();
    SBounds bounds;
    // With no usable tile, or in RLCP, only component and resolution are set; the position, the
    // precinct indexes and the steps keep their previous values.
    if (!GetBounds(pTile, CurrentChange(pTile), bounds) || bounds.m_eOrder == PROGRESSION_RLCP)
        return CError();
    m_nX = bounds.m_nX0;
    m_nY = bounds.m_nY0;
    CComponent* pComponent = ComponentAt(pTile, nComponent);
    // Read straight from the vector rather than through ResolutionAt, so nothing is created here;
    // a null resolution gives precinct indexes 0, 0.
    CResolution* pResolution = pComponent != nullptr && nResolution <= pComponent->GetLevels() &&
                                       nResolution < pComponent->m_vResolutions.size()
                                   ? pComponent->m_vResolutions[nResolution]
                                   : nullptr;
    m_nPrecinctX = CurrentPrecinctColumn(pResolution);
    m_nPrecinctY = CurrentPrecinctRow(pResolution);
    // The steps cover every component and resolution of the tile; the change argument does not
    // narrow them.
    GetMinPrecinctSteps(pTile, bounds.m_pChange, m_nXStep, m_nYStep);
    return CError();
}

bool CProgression::GetBounds(CTilePartHeader* pTile, const SChange* pChange, SBounds& bounds)
{
    if (pTile == nullptr || pTile->m_vComponents.empty() || pTile->m_vComponents[0] == nullptr)
        return false;
    bounds = SBounds{};
    bounds.m_pChange = pChange;
    // A change brings its own order; otherwise the coding style of component 0 decides, which is
    // why component 0 must exist.
    bounds.m_eOrder = pChange ? pChange->m_Ppoc.m_eOrder : pTile->m_vComponents[0]->m_CodingStyle.m_ProgressionOrder.m_eOrder;
    const size_t nCsiz = pTile->m_vComponents.size();
    // Example: a tile of 3 components with a change of CEpoc 2 walks components 0 and 1 only.
    bounds.m_nComponents = static_cast<uint16_t>(pChange ? std::min<size_t>(nCsiz, pChange->m_nCEpoc) : nCsiz);
    uint32_t nResolutions = 1;
    uint32_t nLayers = 1;
    for (uint16_t c = 0; c < bounds.m_nComponents; ++c) {
        if (const CComponent* pComponent = pTile->m_vComponents[c]) {
            nResolutions = std::max<uint32_t>(nResolutions, pComponent->GetLevels() + 1u);
            nLayers = std::max<uint32_t>(nLayers, pComponent->m_CodingStyle.m_nLayers);
        }
    }
    // The resolution count comes straight from REpoc when a change exists, not capped by the
    // levels the components have; ResolutionAt later returns null for levels a component lacks.
    // The cap of 255 keeps the value inside uint8_t.
    bounds.m_nResolutions = static_cast<uint8_t>(std::min<uint32_t>(pChange ? pChange->m_nREpoc : nResolutions, 255));
    // Layers, by contrast, are capped by the largest layer count of the walked components.
    bounds.m_nLayers = static_cast<uint16_t>(pChange ? std::min<uint32_t>(nLayers, pChange->m_nLYEpoc) : nLayers);
    bounds.m_nStartComponent = pChange ? pChange->m_nCSpoc : 0;
    bounds.m_nStartResolution = pChange ? pChange->m_nRSpoc : 0;
    bounds.m_nX0 = pTile->m_nX0;
    bounds.m_nY0 = pTile->m_nY0;
    bounds.m_nX1 = pTile->m_nX1;
    bounds.m_nY1 = pTile->m_nY1;
    return true;
}

void CProgression::GetMinPrecinctSteps(CTilePartHeader* pTile, const SChange* /*pChange*/, int32_t& nXStep,
                                       int32_t& nYStep)
{
    // Stays INT32_MAX when the tile is null or no grid has a positive step, so the casts below
    // always fit.
    int64_t nX = INT32_MAX;
    int64_t nY = INT32_MAX;
    if (pTile != nullptr) {
        for (uint16_t c = 0; c < pTile->m_vComponents.size(); ++c) {
            const CComponent* pComponent = pTile->m_vComponents[c];
            if (pComponent == nullptr)
                continue;
            for (uint32_t r = 0; r <= pComponent->GetLevels(); ++r) {
                const detail::SPrecinctGrid grid = detail::GetPrecinctGrid(*pTile, c, r);
                if (grid.m_X.m_nStep > 0)
                    nX = std::min(nX, grid.m_X.m_nStep);
                if (grid.m_Y.m_nStep > 0)
                    nY = std::min(nY, grid.m_Y.m_nStep);
            }
        }
    }
    nXStep = static_cast<int32_t>(nX);
    nYStep = static_cast<int32_t>(nY);
}

namespace {

// The grid of a resolution object, or null when it has no component or tile.
bool GridOf(const CResolution* pResolution, detail::SPrecinctGrid& grid)
{
    if (pResolution == nullptr || pResolution->GetComponent() == nullptr || pResolution->GetComponent()->GetTile() == nullptr)
        return false;
    const CComponent* pComponent = pResolution->GetComponent();
    grid = detail::GetPrecinctGrid(*pComponent->GetTile(), pComponent->GetComponentIndex(), pResolution->GetLevel());
    return true;
}

}  // namespace

uint32_t CProgression::PrecinctColumnAt(int32_t nX, const CResolution* pResolution)
{
    detail::SPrecinctGrid grid;
    return GridOf(pResolution, grid) ? static_cast<uint32_t>(grid.m_X.IndexAt(nX)) : 0;
}

uint32_t CProgression::PrecinctRowAt(int32_t nY, const CResolution* pResolution)
{
    detail::SPrecinctGrid grid;
    return GridOf(pResolution, grid) ? static_cast<uint32_t>(grid.m_Y.IndexAt(nY)) : 0;
}

const CPOCMarker::SProgressionChange* CProgression::GetCurrentProgressionChange(CTilePartHeader* pTile)
{
    if (pTile == nullptr || !pTile->m_bHasPOC || pTile->m_POC.m_vChanges.empty())
        return nullptr;
    // Writes the wrapped index back to the tile, so the next caller sees 0 as well.
    if (pTile->m_nCurrentPOC >= pTile->m_POC.m_vChanges.size())
        pTile->m_nCurrentPOC = 0;
    return &pTile->m_POC.m_vChanges[pTile->m_nCurrentPOC];
}

const CProgression::SChange* CProgression::CurrentChange(CTilePartHeader* pTile)
{
    // A walker with its own index never moves the tile's index, which the tile's own walk relies
    // on.
    if (!m_bOwnChangeIndex)
        return GetCurrentProgressionChange(pTile);
    if (pTile == nullptr || !pTile->m_bHasPOC || pTile->m_POC.m_vChanges.empty())
        return nullptr;
    if (m_nOwnChange >= pTile->m_POC.m_vChanges.size())
        m_nOwnChange = 0;
    return &pTile->m_POC.m_vChanges[m_nOwnChange];
}

void CProgression::MoveToNextChange(CTilePartHeader* pTile)
{
    // No wrap happens here; an index past the list is folded back to 0 on the next CurrentChange.
    // This is only called after a change was found, so pTile is not null.
    if (m_bOwnChangeIndex)
        ++m_nOwnChange;
    else
        ++pTile->m_nCurrentPOC;
}

bool CProgression::ResetPacketCursor(CTilePartHeader* pTile)
{
    if (pTile == nullptr)
        return false;
    // Per the header, this also clears the tile's running packet count.
    pTile->ResetCursor();
    return true;
}

bool CProgression::VisitPacket(CComponent* /*pComponent*/, CResolution* /*pResolution*/, CPrecinct* /*pPrecinct*/)
{
    // Raising m_bStop does not stop this visit; the next VisitPosition sees it and returns false,
    // leaving the counters on the position not yet visited.
    ++m_nPacketNr;
    m_bStop = 1;
    return true;
}

bool CProgression::SkipPrecinctRow(CComponent* /*pComponent*/, CResolution* /*pResolution*/)
{
    return false;
}

// ---- The walk ----------------------------------------------------------------------------------

bool CProgression::VisitPosition(CComponent* pComponent, CResolution* pResolution)
{
    if (m_bStop != 0)
        return false;
    // No precinct is taken when m_bWithPrecincts is off or there is no resolution; VisitPacket
    // then gets a null precinct.
    CPrecinct* pPrecinct = !m_bWithPrecincts || pResolution == nullptr
                               ? nullptr
                               : detail::TakeMapPrecinct(*pResolution, m_nPrecinctX, m_nPrecinctY);
    const bool bVisited = VisitPacket(pComponent, pResolution, pPrecinct);
    // Each precinct that was taken is ended after the visit, whatever VisitPacket returned.
    if (pPrecinct != nullptr)
        detail::EndPrecinctVisit(*pPrecinct);
    return bVisited;
}

CError CProgression::Iterate(CTilePartHeader* pTile, CPacketList* pPacketList, bool& bDone)
{
    bDone = false;
    m_pPacketList = pPacketList;
    // A stop left over from the previous call must not end this one before its first visit.
    m_bStop = 0;
    const SChange* pChange = CurrentChange(pTile);
    SBounds bounds;
    // A tile without a usable first component counts as done; m_Error is returned unchanged.
    if (!GetBounds(pTile, pChange, bounds)) {
        bDone = true;
        return m_Error;
    }
    // Reset once per change, on its first Iterate; later calls for the same change resume the
    // counters where the previous stop left them.
    if (m_bChangeStartPending && pChange != nullptr) {
        // Every change starts at its own first component and resolution.
        ResetLoops(pTile, bounds);
        m_bChangeStartPending = false;
    }
    // The created level of each walked component is taken before the walk, indexed from the start
    // component and -1 for a null component, for the purge after the walk.
    std::vector<int32_t> vCreatedLevels;
    for (uint16_t c = bounds.m_nStartComponent; c < bounds.m_nComponents; ++c) {
        const CComponent* pComponent = ComponentAt(pTile, c);
        vCreatedLevels.push_back(pComponent ? pComponent->GetCreatedLevel() : -1);
    }
    bool bEnded = false;
    switch (bounds.m_eOrder) {
    case PROGRESSION_LRCP: bEnded = RunLayerOrder(pTile, bounds, true); break;
    case PROGRESSION_RLCP: bEnded = RunLayerOrder(pTile, bounds, false); break;
    case PROGRESSION_RPCL:
        // With alike components the precinct rows and columns of component 0 drive the RPCL loops;
        // otherwise the position-driven walk is used.
        bEnded = pTile->IsComponentsAlike() ? RunRPCLAlike(pTile, bounds) : RunPositionOrder(pTile, bounds);
        break;
    case PROGRESSION_PCRL:
    case PROGRESSION_CPRL: bEnded = RunPositionOrder(pTile, bounds); break;
    // An unknown order ends at once and moves on to the next change.
    default: bEnded = true; break;
    }
    // A walk that a visit stopped returns here, leaving the change unmoved so the next call
    // resumes inside it.
    if (!bEnded)
        return m_Error;

    // Only the shared-index walk purges, and only once the code stream is over its cache limit.
    if (!m_bOwnChangeIndex && pTile->GetCodeStream() != nullptr && pTile->GetCodeStream()->IsOverCacheLimit(1.0)) {
        for (uint16_t c = bounds.m_nStartComponent; c < bounds.m_nComponents; ++c) {
            if (CComponent* pComponent = ComponentAt(pTile, c))
                (void)pComponent->ClearPrecincts(vCreatedLevels[c - bounds.m_nStartComponent] + bounds.m_nStartResolution + 1);
        }
    }
    // The walk ends with its last change: a change that reaches every end but is followed by others
    // does not end it, since the later ones may name packets too.
    const size_t nChangeIndex = pChange ? static_cast<size_t>(pChange - pTile->m_POC.m_vChanges.data()) : 0;
    // Example: with three changes, finishing the change at index 1 leaves bDone false, and
    // finishing index 2 sets it.
    bDone = pChange == nullptr || nChangeIndex + 1 >= pTile->m_POC.m_vChanges.size();
    // A walk that ends with a change short of some end keeps its count: a later tile part may still
    // bring a change that goes on numbering (its packets once took the numbers of the first ones).
    if (bDone && (pChange == nullptr || ReachesEveryEnd(pTile, *pChange)))
        m_nPacketNr = 0;
    // The next Iterate then starts the following change at its own start, since
    // m_bChangeStartPending is set again below.
    if (pChange != nullptr)
        MoveToNextChange(pTile);
    m_bChangeStartPending = true;
    return m_Error;
}

void CProgression::ResetLoops(CTilePartHeader* pTile, const SBounds& bounds)
{
    (void)pTile;
    // Layers and precinct indexes always restart at 0; component, resolution and position restart
    // at the bounds' start values.
    m_nLayer = 0;
    m_nResolution = bounds.m_nStartResolution;
    m_nComponent = bounds.m_nStartComponent;
    m_nPrecinctX = 0;
    m_nPrecinctY = 0;
    m_nX = bounds.m_nX0;
    m_nY = bounds.m_nY0;
}

bool CProgression::RunLayerOrder(CTilePartHeader* pTile, const SBounds& bounds, bool bLayerOutermost)
{
    // The components of the current layer and resolution; false when the walk must return.
    auto runComponents = [&]() {
        // The loops have no initial clause, so a resumed call goes on from the member values; each
        // increment resets the counters of the inner loops.
        for (; m_nComponent < bounds.m_nComponents; ++m_nComponent, m_nPrecinctY = 0, m_nPrecinctX = 0) {
            CComponent* pComponent = ComponentAt(pTile, m_nComponent);
            CResolution* pResolution = ResolutionAt(pComponent, m_nResolution);
            // Components without this level are skipped.
            if (pResolution == nullptr)
                continue;
            for (; m_nPrecinctY < pResolution->m_nPrecinctsHigh; ++m_nPrecinctY, m_nPrecinctX = 0) {
                // The stop check and SkipPrecinctRow apply only on entering a row at column 0; a
                // call that resumes mid-row is not asked again.
                if (m_nPrecinctX == 0) {
                    if (m_bStop != 0)
                        return false;
                    if (SkipPrecinctRow(pComponent, pResolution))
                        continue;
                }
                for (; m_nPrecinctX < pResolution->m_nPrecinctsWide; ++m_nPrecinctX) {
                    if (!VisitPosition(pComponent, pResolution))
                        return false;
                }
            }
        }
        return true;
    };
    if (bLayerOutermost) {
        // LRCP: layer outermost, then resolution, then component and precincts. Example: 2 layers
        // and 3 resolutions run the component loop 6 times, with all of layer 0 first.
        for (; m_nLayer < bounds.m_nLayers; ++m_nLayer, m_nResolution = bounds.m_nStartResolution) {
            for (; m_nResolution < bounds.m_nResolutions; ++m_nResolution, m_nComponent = bounds.m_nStartComponent) {
                if (!runComponents())
                    return false;
            }
        }
    } else {
        // RLCP swaps the outer two loops: each resolution goes through all its layers before the
        // next resolution.
        for (; m_nResolution < bounds.m_nResolutions; ++m_nResolution, m_nLayer = 0) {
            for (; m_nLayer < bounds.m_nLayers; ++m_nLayer, m_nComponent = bounds.m_nStartComponent) {
                if (!runComponents())
                    return false;
            }
        }
    }
    // Reached only after a full traversal, so the next change or pass starts from fresh counters.
    ResetLoops(pTile, bounds);
    return true;
}

bool CProgression::RunRPCLAlike(CTilePartHeader* pTile, const SBounds& bounds)
{
    CComponent* pFirst = ComponentAt(pTile, 0);
    // The walk is at a level's start only when every inner counter is at its start value; a call
    // resuming inside a level fails this test.
    const bool bLevelStart = m_nPrecinctX == 0 && m_nPrecinctY == 0 && m_nLayer == 0 &&
                             m_nComponent == bounds.m_nStartComponent;
    // A call that resumes inside a level keeps its running count.
    if (bLevelStart && m_nResolution > 0 && !m_bOwnChangeIndex) {
        // The packet count is set to the tile's count up to the previous level, so numbering stays
        // right when the walk begins at a later resolution; a negative count leaves m_nPacketNr as
        // it is.
        const int32_t nBefore = pTile->GetNumPacketsToLevel(static_cast<uint8_t>(m_nResolution - 1));
        if (nBefore >= 0)
            m_nPacketNr = static_cast<uint32_t>(nBefore);
    }
    for (; m_nResolution < bounds.m_nResolutions; ++m_nResolution, m_nPrecinctY = 0, m_nPrecinctX = 0) {
        // Component 0's precinct counts bound the rows and columns for every component, which the
        // alike test above allows.
        CResolution* pFirstResolution = ResolutionAt(pFirst, m_nResolution);
        if (pFirstResolution == nullptr)
            continue;
        for (; m_nPrecinctY < pFirstResolution->m_nPrecinctsHigh; ++m_nPrecinctY, m_nPrecinctX = 0) {
            // The row-start work runs only when no position inside the row is half done: column 0,
            // first component, layer 0.
            if (m_nPrecinctX == 0 && m_nComponent == bounds.m_nStartComponent && m_nLayer == 0) {
                if (m_bStop != 0)
                    return false;
                bool bEmpty = true;
                // The loop ends at the first component with a non-empty map row, so a row is
                // offered for skipping only when it is empty in every component.
                for (uint16_t c = bounds.m_nStartComponent; c < bounds.m_nComponents && bEmpty; ++c) {
                    CResolution* pResolution = ResolutionAt(ComponentAt(pTile, c), m_nResolution);
                    bEmpty = pResolution == nullptr || detail::IsMapRowEmpty(*pResolution, m_nPrecinctY);
                }
                if (bEmpty && SkipPrecinctRow(pFirst, pFirstResolution))
                    continue;
            }
            for (; m_nPrecinctX < pFirstResolution->m_nPrecinctsWide;
                 ++m_nPrecinctX, m_nComponent = bounds.m_nStartComponent) {
                // At one precinct position, each component goes through all its layers before the
                // next component.
                for (; m_nComponent < bounds.m_nComponents; ++m_nComponent, m_nLayer = 0) {
                    CComponent* pComponent = ComponentAt(pTile, m_nComponent);
                    CResolution* pResolution = ResolutionAt(pComponent, m_nResolution);
                    if (pResolution == nullptr)
                        continue;
                    for (; m_nLayer < bounds.m_nLayers; ++m_nLayer) {
                        if (!VisitPosition(pComponent, pResolution))
                            return false;
                    }
                }
            }
        }
    }
    ResetLoops(pTile, bounds);
    return true;
}

bool CProgression::RunPositionOrder(CTilePartHeader* pTile, const SBounds& bounds)
{
    // Grids are indexed from component 0 up to m_nComponents, so the loops below index them
    // directly by component number.
    const std::vector<std::vector<detail::SPrecinctGrid>> grids =
        detail::GetPrecinctGrids(*pTile, bounds.m_nComponents, bounds.m_nResolutions);
    // The grids whose starts the position steps must meet: those of one level, one component or all.
    auto gridsOf = [&](int32_t nComponent, int32_t nResolution) {
        // An argument of -1 matches every component or every resolution; only present grids with
        // at least one precinct are chosen.
        std::vector<const detail::SPrecinctGrid*> chosen;
        for (uint16_t c = bounds.m_nStartComponent; c < bounds.m_nComponents; ++c) {
            for (uint32_t r = 0; r < bounds.m_nResolutions; ++r) {
                const detail::SPrecinctGrid& grid = grids[c][r];
                if (grid.m_bPresent && grid.Precincts() > 0 && (nComponent < 0 || nComponent == c) &&
                    (nResolution < 0 || nResolution == static_cast<int32_t>(r)))
                    chosen.push_back(&grid);
            }
        }
        return chosen;
    };
    // Raises a position left below the tile's origin, such as a default of 0, up to the origin.
    if (m_nX < bounds.m_nX0)
        m_nX = bounds.m_nX0;
    if (m_nY < bounds.m_nY0)
        m_nY = bounds.m_nY0;
    // The layers of one component and resolution at the current position, when a precinct starts there.
    auto visitLayers = [&](uint16_t c, uint32_t r) {
        // A component and resolution contribute only at positions where one of their precincts
        // starts; elsewhere the position passes without a visit.
        if (c >= grids.size() || r >= grids[c].size() || !grids[c][r].StartsAt(m_nX, m_nY))
            return true;
        CComponent* pComponent = ComponentAt(pTile, c);
        CResolution* pResolution = ResolutionAt(pComponent, r);
        if (pResolution == nullptr)
            return true;
        // The precinct indexes come from the position, so VisitPosition takes the precinct that
        // starts there.
        m_nPrecinctX = static_cast<uint32_t>(grids[c][r].m_X.IndexAt(m_nX));
        m_nPrecinctY = static_cast<uint32_t>(grids[c][r].m_Y.IndexAt(m_nY));
        // m_nLayer is not reset here, so a call resumed mid-precinct continues from the next
        // unvisited layer.
        for (; m_nLayer < bounds.m_nLayers; ++m_nLayer) {
            if (!VisitPosition(pComponent, pResolution))
                return false;
        }
        return true;
    };
    const int64_t nX1 = bounds.m_nX1;
    const int64_t nY1 = bounds.m_nY1;
    switch (bounds.m_eOrder) {
    case PROGRESSION_RPCL:
        // RPCL: per resolution, the position steps follow the precinct starts of that level in all
        // walked components.
        for (; m_nResolution < bounds.m_nResolutions; ++m_nResolution, m_nY = bounds.m_nY0, m_nX = bounds.m_nX0) {
            const auto steps = gridsOf(-1, m_nResolution);
            // Example: if the chosen grids start rows at y = 0, 32, 64 and 0, 64, the y loop
            // visits 0, 32 and 64 and then jumps to nY1.
            for (; m_nY < nY1; m_nY = NextStart(m_nY, nY1, steps, false), m_nX = bounds.m_nX0) {
                for (; m_nX < nX1; m_nX = NextStart(m_nX, nX1, steps, true), m_nComponent = bounds.m_nStartComponent) {
                    for (; m_nComponent < bounds.m_nComponents; ++m_nComponent, m_nLayer = 0) {
                        if (!visitLayers(m_nComponent, m_nResolution))
                            return false;
                    }
                }
            }
        }
        break;
    case PROGRESSION_PCRL: {
        // PCRL steps must meet the starts of every grid, since each position is followed by all
        // components and resolutions.
        const auto steps = gridsOf(-1, -1);
        for (; m_nY < nY1; m_nY = NextStart(m_nY, nY1, steps, false), m_nX = bounds.m_nX0) {
            for (; m_nX < nX1; m_nX = NextStart(m_nX, nX1, steps, true), m_nComponent = bounds.m_nStartComponent) {
                for (; m_nComponent < bounds.m_nComponents; ++m_nComponent, m_nResolution = bounds.m_nStartResolution) {
                    for (; m_nResolution < bounds.m_nResolutions; ++m_nResolution, m_nLayer = 0) {
                        if (!visitLayers(m_nComponent, m_nResolution))
                            return false;
                    }
                }
            }
        }
        break;
    }
    default:
        // This branch serves CPRL: per component, the steps follow that component's grids at all
        // its levels.
        for (; m_nComponent < bounds.m_nComponents; ++m_nComponent, m_nY = bounds.m_nY0, m_nX = bounds.m_nX0) {
            const auto steps = gridsOf(m_nComponent, -1);
            for (; m_nY < nY1; m_nY = NextStart(m_nY, nY1, steps, false), m_nX = bounds.m_nX0) {
                for (; m_nX < nX1; m_nX = NextStart(m_nX, nX1, steps, true), m_nResolution = bounds.m_nStartResolution) {
                    for (; m_nResolution < bounds.m_nResolutions; ++m_nResolution, m_nLayer = 0) {
                        if (!visitLayers(m_nComponent, m_nResolution))
                            return false;
                    }
                }
            }
        }
        break;
    }
    // Reached only after a full traversal, so the next change or pass starts from fresh counters.
    ResetLoops(pTile, bounds);
    return true;
}

}  // namespace QRX::JPC
