// The tile's packet numbering: counts per level, the packet step list, where a packet lies, the list
// of packet positions of tiles with progression changes, and the tile's side of the progression walk.

#include <algorithm>

#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/packet_counts.h"
#include "jpc/codestream/packet_list.h"
#include "jpc/codestream/precinct_access.h"
#include "jpc/codestream/precinct_grid.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "runtime/io_stream.h"
#include "runtime/system_utilities.h"

namespace QRX::JPC {

namespace {

// Pause between polls while another thread runs the counting pass of GetPacketPositions; the pass
// is not joined, only polled.
constexpr uint32_t kWaitMs = 50;
// The most packets a tile's list of positions holds (320 MiB with its inverse); a tile with more
// keeps no list, and its precincts stay without numbers.
constexpr uint64_t kMaxListedPackets = uint64_t{1} << 24;

// The counting pass: records every packet position the first time the walk meets it.
class CPositionCollector : public CProgression {
public:
    // The collector only fills the list it refers to, so that list must outlive it. Its layer,
    // resolution and precinct cursor is the walk's own and leaves the tile's cursor untouched.
    explicit CPositionCollector(SPacketPositions& list) : m_List(list) { UseOwnChangeIndex(); }

    // The slot is the level's first slot plus the raster precinct index times the layer count,
    // plus the layer. For example, with first slot 40, 3 precincts wide, precinct (1, 2), 4 layers
    // and layer 2, the slot is 40 + (2*3+1)*4 + 2 = 70. The precinct argument is unused, and the
    // walk never stops here.
    bool VisitPacket(CComponent* pComponent, CResolution* pResolution, CPrecinct* /*pPrecinct*/) override
    {
        const uint16_t c = pComponent->GetComponentIndex();
        const uint64_t nSlot = m_List.m_vFirstSlot[c][m_nResolution] +
                               (uint64_t{m_nPrecinctY} * pResolution->m_nPrecinctsWide + m_nPrecinctX) * m_List.m_nLayers +
                               m_nLayer;
        // Only the first visit numbers a packet, so progression changes that cross the same packet
        // again add no second entry. Slots past the list are ignored.
        if (nSlot < m_List.m_vNumbers.size() && m_List.m_vNumbers[nSlot] == UINT32_MAX) {
            // The number is the entry's index in m_vPositions. Each listed position therefore maps
            // back to its slot, and the two vectors stay inverses.
            m_List.m_vNumbers[nSlot] = static_cast<uint32_t>(m_List.m_vPositions.size());
            m_List.m_vPositions.push_back({m_nLayer, m_nResolution, c, m_nPrecinctX, m_nPrecinctY});
        }
        return true;
    }

private:
    SPacketPositions& m_List;
};

// Precincts of a component's level: from the resolution object when it exists.
uint64_t LevelPrecincts(CComponent& component, uint32_t nLevel)
{
    // A level without a built resolution object still has its grid counted, through the component.
    // The product is taken in 64 bits so that large grids cannot overflow.
    uint32_t nWide = 0;
    uint32_t nHigh = 0;
    const CResolution* pResolution = nLevel < component.m_vResolutions.size() ? component.m_vResolutions[nLevel] : nullptr;
    if (pResolution != nullptr) {
        nWide = pResolution->m_nPrecinctsWide;
        nHigh = pResolution->m_nPrecinctsHigh;
    } else {
        component.GetPrecinctCount(nLevel, nWide, nHigh);
    }
    return uint64_t{nWide} * nHigh;
}

}  // namespace

// Each m_vFirstSlot[c] holds one entry per level plus an end entry, so resolution + 1 must still
// index it. A precinct index too large for its level would reach into the next level's slots. The
// test against the next first slot turns that into -1, as it does for a slot the walk left at
// UINT32_MAX.
int64_t SPacketPositions::Find(uint16_t nComponent, uint8_t nResolution, uint32_t nPrecinct, uint16_t nLayer) const
{
    if (nComponent >= m_vFirstSlot.size() || size_t{nResolution} + 1 >= m_vFirstSlot[nComponent].size() ||
        nLayer >= m_nLayers)
        return -1;
    const uint64_t nSlot = m_vFirstSlot[nComponent][nResolution] + uint64_t{nPrecinct} * m_nLayers + nLayer;
    if (nSlot >= m_vFirstSlot[nComponent][size_t{nResolution} + 1] || m_vNumbers[nSlot] == UINT32_MAX)
        return -1;
    return m_vNumbers[nSlot];
}

// With no change, or one change from component 0 and resolution 0 up to every component, level and
// layer, the walk is the plain order and needs no list. Any other set of changes needs it.
bool CTilePartHeader::UsesPacketPositionList() const
{
    if (!m_bHasPOC || m_POC.m_vChanges.empty())
        return false;
    if (m_POC.m_vChanges.size() > 1)
        return true;
    // The full extent is the largest level count and the largest layer count over the built
    // components. A change ending short of either is partial.
    uint32_t nResolutions = 1;
    uint32_t nLayers = 1;
    for (const CComponent* pComponent : m_vComponents) {
        if (pComponent != nullptr) {
            nResolutions = std::max<uint32_t>(nResolutions, pComponent->GetLevels() + 1u);
            nLayers = std::max<uint32_t>(nLayers, pComponent->m_CodingStyle.m_nLayers);
        }
    }
    const CPOCMarker::SProgressionChange& change = m_POC.m_vChanges[0];
    return change.m_nCSpoc != 0 || change.m_nRSpoc != 0 || change.m_nCEpoc < m_vComponents.size() ||
           change.m_nREpoc < nResolutions || change.m_nLYEpoc < nLayers;
}

// The state moves 0 -> 1 by compare-exchange, so only one thread builds the list. The others sleep
// and poll until it reaches 2. State 2 is final even when building failed, and later calls then
// get null at once.
const SPacketPositions* CTilePartHeader::GetPacketPositions()
{
    if (!UsesPacketPositionList() || !IsParsed())
        return nullptr;
    for (;;) {
        int32_t nState = m_nPacketPositionsState.load(std::memory_order_acquire);
        if (nState == 2)
            return m_pPacketPositions.get();
        if (nState == 0 && m_nPacketPositionsState.compare_exchange_strong(nState, 1, std::memory_order_acq_rel))
            break;
        QRXSleep(kWaitMs);
    }
    auto pList = std::make_unique<SPacketPositions>();
    // Slots are laid out component by component and level by level, each level taking precincts
    // times the largest layer count. Components with fewer layers leave their extra slots at
    // UINT32_MAX, and levels without a resolution object take no slots.
    uint64_t nSlots = 0;
    for (CComponent* pComponent : m_vComponents) {
        if (pComponent != nullptr)
            pList->m_nLayers = std::max<uint16_t>(pList->m_nLayers, pComponent->m_CodingStyle.m_nLayers);
    }
    pList->m_vFirstSlot.resize(m_vComponents.size());
    for (size_t c = 0; c < m_vComponents.size(); ++c) {
        CComponent* pComponent = m_vComponents[c];
        const uint32_t nLevels = pComponent ? pComponent->GetLevels() + 1u : 0u;
        for (uint32_t r = 0; r < nLevels; ++r) {
            pList->m_vFirstSlot[c].push_back(nSlots);
            const CResolution* pResolution = pComponent->GetResolutionObject(r);
            nSlots += pResolution ? uint64_t{pResolution->m_nPrecincts} * pList->m_nLayers : 0;
        }
        // This is the end entry of the component, which Find uses as the bound of its last level.
        // A null component gets only this entry.
        pList->m_vFirstSlot[c].push_back(nSlots);
    }
    // Both refusals are final: the same tile would only fail again.
    if (nSlots > kMaxListedPackets) {
        m_nPacketPositionsState.store(2, std::memory_order_release);
        return nullptr;
    }
    // UINT32_MAX marks a slot that the walk has not numbered.
    pList->m_vNumbers.assign(nSlots, UINT32_MAX);
    CPositionCollector collector(*pList);
    const CPOCMarker::SProgressionChange& first = m_POC.m_vChanges[0];
    // The pass starts where the first change starts and runs one Iterate per progression change,
    // stopping early when the walk reports done or fails. A null packet list means no packet
    // headers are read.
    CError error = collector.Start(this, first.m_nCSpoc, first.m_nRSpoc);
    bool bDone = false;
    for (size_t i = 0; i < m_POC.m_vChanges.size() && !bDone && !error.Failed(); ++i)
        error = collector.Iterate(this, nullptr, bDone);
    if (error.Failed()) {
        m_nPacketPositionsState.store(2, std::memory_order_release);
        return nullptr;
    }
    // Only a pass that succeeded publishes its list. The release store makes the filled list
    // visible to the pollers that see state 2.
    m_pPacketPositions = std::move(pList);
    m_nPacketPositionsState.store(2, std::memory_order_release);
    return m_pPacketPositions.get();
}

// The cache has one entry per level of the deepest component in the main header's coding styles,
// and -1 marks an entry not yet computed. The sum covers levels 0 to r of each component, capped
// at its own levels. For example, two components with 3 layers, 1 precinct at level 0 and 4 at
// level 1 give 2*3*(1+4) = 30 packets to level 1.
int32_t CTilePartHeader::GetNumPacketsToLevel(uint8_t nResolution)
{
    if (!IsParsed())
        return -1;
    CMutexLock lock(m_Mutex_PrecinctCounts);
    if (m_vPacketsToLevel.empty()) {
        uint32_t nLevels = 1;
        for (const CCODMarker& style : m_pCodeStream->m_vComponentCOD)
            nLevels = std::max<uint32_t>(nLevels, style.m_CodingStyle.m_nLevels + 1u);
        m_vPacketsToLevel.assign(nLevels, -1);
    }
    if (nResolution >= m_vPacketsToLevel.size())
        return 0;
    if (m_vPacketsToLevel[nResolution] != -1)
        return m_vPacketsToLevel[nResolution];
    uint64_t nSum = 0;
    for (CComponent* pComponent : m_vComponents) {
        if (pComponent == nullptr)
            continue;
        const uint32_t nLast = std::min<uint32_t>(nResolution, pComponent->GetLevels());
        for (uint32_t r = 0; r <= nLast; ++r)
            nSum += uint64_t{pComponent->m_CodingStyle.m_nLayers} * LevelPrecincts(*pComponent, r);
    }
    // A sum beyond int32 is reported as -1 and not cached, so every call recounts it.
    if (nSum > INT32_MAX)
        return -1;
    m_vPacketsToLevel[nResolution] = static_cast<int32_t>(nSum);
    return m_vPacketsToLevel[nResolution];
}

// Only the first tile part's header, with its components built, fills the steps. The bounds come
// from the first progression change when there is one. Orders not listed return true and keep the
// previous steps.
bool CTilePartHeader::CalcPacketsPerStep()
{
    if (!IsParsed() || m_SOT.m_nTPsot != 0 || m_vComponents.empty())
        return false;
    SBounds bounds;
    const SChange* pChange = m_bHasPOC && !m_POC.m_vChanges.empty() ? &m_POC.m_vChanges[0] : nullptr;
    if (!GetBounds(this, pChange, bounds))
        return false;
    auto precincts = [&](uint16_t c, uint32_t r) -> int64_t {
        CComponent* pComponent = m_vComponents[c];
        if (pComponent == nullptr || r > pComponent->GetLevels())
            return 0;
        return static_cast<int64_t>(LevelPrecincts(*pComponent, r));
    };
    const uint16_t K = bounds.m_nComponents;
    const uint32_t R = bounds.m_nResolutions;
    const uint32_t L = bounds.m_nLayers;
    std::vector<int32_t> vSteps;
    switch (bounds.m_eOrder) {
    // LRCP gives a single step holding the packets of every layer. Layer 0 begins at resolution 0
    // and component 0, and later layers start from the bounds' start resolution and component.
    case PROGRESSION_LRCP: {
        int64_t nSum = 0;
        for (uint32_t l = 0; l < L; ++l) {
            for (uint32_t r = l == 0 ? 0 : bounds.m_nStartResolution; r < R; ++r) {
                const uint16_t nFirst = (l == 0 && r == 0) ? 0 : bounds.m_nStartComponent;
                for (uint16_t c = nFirst; c < K; ++c)
                    nSum += precincts(c, r);
            }
        }
        vSteps.push_back(static_cast<int32_t>(std::min<int64_t>(nSum, INT32_MAX)));
        break;
    }
    // RLCP gives one step per level, holding that level's packets over all layers. Layers after
    // the first start at the bounds' start component.
    case PROGRESSION_RLCP:
        for (uint32_t r = 0; r < R; ++r) {
            int64_t nSum = 0;
            for (uint32_t l = 0; l < L; ++l) {
                for (uint16_t c = l == 0 ? 0 : bounds.m_nStartComponent; c < K; ++c)
                    nSum += precincts(c, r);
            }
            vSteps.push_back(static_cast<int32_t>(std::min<int64_t>(nSum, INT32_MAX)));
        }
        break;
    case PROGRESSION_RPCL:
    case PROGRESSION_PCRL:
    // For these orders one step is a precinct's layers.
    case PROGRESSION_CPRL: vSteps.push_back(static_cast<int32_t>(L)); break;
    default: return true;
    }
    m_vPacketSteps = std::move(vSteps);
    return true;
}

// Tiles with a list of positions read the location straight from it. The others compute it from
// the bounds, and every component in the bounds must have its resolutions built. The outputs are
// only written through found, so a false answer leaves them as they were.
bool CTilePartHeader::GetPacketLocation(uint32_t nPacket, uint8_t& nResolution, uint16_t& nComponent,
                                        uint32_t& nPrecinctX, uint32_t& nPrecinctY, uint16_t& nLayer)
{
    if (!IsParsed() || m_vComponents.empty())
        return false;
    if (UsesPacketPositionList()) {
        const SPacketPositions* pList = GetPacketPositions();
        if (pList == nullptr || nPacket >= pList->m_vPositions.size())
            return false;
        const SPacketPosition& position = pList->m_vPositions[nPacket];
        nResolution = position.m_nResolution;
        nComponent = position.m_nComponent;
        nPrecinctX = position.m_nPrecinctX;
        nPrecinctY = position.m_nPrecinctY;
        nLayer = position.m_nLayer;
        return true;
    }
    SBounds bounds;
    if (!GetBounds(this, m_bHasPOC && !m_POC.m_vChanges.empty() ? &m_POC.m_vChanges[0] : nullptr, bounds))
        return false;
    const uint16_t K = bounds.m_nComponents;
    for (uint16_t c = 0; c < K; ++c) {
        if (m_vComponents[c] == nullptr || m_vComponents[c]->m_vResolutions.empty())
            return false;
    }
    auto resolutionOf = [&](uint16_t c, uint32_t r) -> CResolution* {
        CComponent* pComponent = m_vComponents[c];
        return r <= pComponent->GetLevels() ? pComponent->GetResolutionObject(r) : nullptr;
    };
    auto found = [&](uint32_t r, uint16_t c, uint32_t x, uint32_t y, uint64_t l) {
        nResolution = static_cast<uint8_t>(r);
        nComponent = c;
        nPrecinctX = x;
        nPrecinctY = y;
        nLayer = static_cast<uint16_t>(l);
        return true;
    };
    // A precinct of a resolution holding packet n, when n lies among its P packets from d.
    auto inGrid = [&](const CResolution& resolution, uint64_t d, uint32_t r, uint16_t c, uint64_t l) {
        // Within one component's level, precincts run in raster order. For example, with 3
        // precincts wide and offset k = 7, the precinct is x = 7 % 3 = 1, y = 7 / 3 = 2.
        const uint64_t k = nPacket - d;
        return found(r, c, static_cast<uint32_t>(k % resolution.m_nPrecinctsWide),
                     static_cast<uint32_t>(k / resolution.m_nPrecinctsWide), l);
    };
    const uint64_t L = bounds.m_nLayers;
    const uint32_t R = bounds.m_nResolutions;
    // d counts the packets before the current position. The lambdas change it by reference, so it
    // keeps running across layers and levels.
    uint64_t d = 0;
    // The components of one level and layer, from d on.
    auto inComponents = [&](uint32_t r, uint64_t l) {
        for (uint16_t c = 0; c < K; ++c) {
            const CResolution* pResolution = resolutionOf(c, r);
            const uint64_t P = pResolution ? pResolution->m_nPrecincts : 0;
            if (P > 0 && nPacket < d + P)
                return inGrid(*pResolution, d, r, c, l);
            d += P;
        }
        return false;
    };
    if (bounds.m_eOrder == PROGRESSION_LRCP) {
        for (uint64_t l = 0; l < L; ++l) {
            for (uint32_t r = 0; r < R; ++r) {
                if (inComponents(r, l))
                    return true;
            }
        }
        return false;
    }
    // PCRL and CPRL are not located here. The global lookup then falls back to searching every
    // precinct's first number.
    if (bounds.m_eOrder != PROGRESSION_RLCP && bounds.m_eOrder != PROGRESSION_RPCL)
        return false;
    // The level that holds the packet, and the packets before it.
    uint32_t r = 0;
    for (; r < R; ++r) {
        uint64_t nLevel = 0;
        for (uint16_t c = 0; c < K; ++c) {
            const CResolution* pResolution = resolutionOf(c, r);
            nLevel += pResolution ? uint64_t{pResolution->m_nPrecincts} * L : 0;
        }
        if (nPacket < d + nLevel)
            break;
        d += nLevel;
    }
    if (r >= R)
        return false;
    if (bounds.m_eOrder == PROGRESSION_RLCP) {
        for (uint64_t l = 0; l < L; ++l) {
            if (inComponents(r, l))
                return true;
        }
        return false;
    }
    // With alike components, an RPCL level runs precinct by precinct, then component, then layer.
    // For example, with L = 2, K = 3 and k = 13, the precinct is 13 / 6 = 2, the component is (13
    // % 6) / 2 = 0 and the layer is 13 % 2 = 1.
    if (IsComponentsAlike()) {
        const CResolution* pFirst = resolutionOf(0, r);
        if (pFirst == nullptr || pFirst->m_nPrecinctsWide == 0)
            return false;
        const uint64_t k = nPacket - d;
        const uint64_t nPerPrecinct = L * K;
        const uint64_t nPrecinct = k / nPerPrecinct;
        return found(r, static_cast<uint16_t>((k % nPerPrecinct) / L), static_cast<uint32_t>(nPrecinct % pFirst->m_nPrecinctsWide),
                     static_cast<uint32_t>(nPrecinct / pFirst->m_nPrecinctsWide), k % L);
    }
    // Components that differ: walk the level's precinct starts in raster order.
    const std::vector<std::vector<detail::SPrecinctGrid>> grids = detail::GetPrecinctGrids(*this, K, R);
    // Each precinct start met by a component adds L packets. The next x is the nearest start after
    // x over all components. The next row is gathered only in the first column, since it holds
    // every component's row starts.
    for (int64_t y = m_nY0; y < m_nY1;) {
        int64_t nNextY = m_nY1;
        for (int64_t x = m_nX0; x < m_nX1;) {
            int64_t nNextX = m_nX1;
            for (uint16_t c = 0; c < K; ++c) {
                const detail::SPrecinctGrid& grid = grids[c][r];
                if (!grid.m_bPresent || grid.Precincts() == 0)
                    continue;
                nNextX = std::min(nNextX, grid.m_X.NextStartAfter(x));
                if (x == m_nX0)
                    nNextY = std::min(nNextY, grid.m_Y.NextStartAfter(y));
                if (!grid.StartsAt(x, y))
                    continue;
                if (nPacket < d + L)
                    return found(r, c, static_cast<uint32_t>(grid.m_X.IndexAt(x)),
                                 static_cast<uint32_t>(grid.m_Y.IndexAt(y)), nPacket - d);
                d += L;
            }
            x = nNextX;
        }
        y = nNextY;
    }
    return false;
}

// ---- The tile's side of the walk -----------------------------------------------------------------

CError CTilePartHeader::Iterate(CTilePartHeader* pTile, CPacketList* pPacketList, bool& bDone)
{
    // Headers are read during the walk only when a packet list is given, unless the stream is both
    // a packet stream and seekable. Visiting is precise when headers are read or a progression
    // change is in force.
    CIOStream* pStream = m_pCodeStream != nullptr ? m_pCodeStream->GetStream() : nullptr;
    m_bStreamSeekable = pStream != nullptr && pStream->IsSeekable() ? 1 : 0;
    const bool bPacketStream = pStream != nullptr && pStream->IsPacketStream();
    m_bReadHeadersNow = pPacketList != nullptr && !(bPacketStream && m_bStreamSeekable) ? 1 : 0;
    m_bVisitPrecisely = m_bReadHeadersNow != 0 || GetCurrentProgressionChange(this) != nullptr ? 1 : 0;
    if (pPacketList == nullptr)
        return CProgression::Iterate(pTile, pPacketList, bDone);
    // The flag is raised for every walk with a list and cleared only once the walk reports done,
    // so it stays raised between tile parts of a walk still under way.
    m_bHeaderWalkOpen.store(1, std::memory_order_release);
    CError error = CProgression::Iterate(pTile, pPacketList, bDone);
    if (bDone)
        m_bHeaderWalkOpen.store(0, std::memory_order_release);
    return error;
}

// A precinct takes a number for a layer only when that layer is not yet recorded, so walks that
// cross it again do not count it twice. A packet of a precinct that has no object still takes a
// number.
bool CTilePartHeader::VisitPacket(CComponent* /*pComponent*/, CResolution* pResolution, CPrecinct* pPrecinct)
{
    // Records the counter as the precinct's number of this layer, once per layer.
    auto record = [this](CPrecinct* pOne) {
        if (pOne == nullptr) {
            ++m_nPacketNr;
        } else if (m_nLayer >= detail::GetRecordedLayers(*pOne)) {
            detail::RecordPacketNr(*pOne, m_nLayer, m_nPacketNr);
            ++m_nPacketNr;
        }
    };
    if (m_bVisitPrecisely == 0) {
        record(pPrecinct);
        return true;
    }
    CPrecinct* pTaken = nullptr;
    // A precinct object missing from the walk is taken from the resolution's map for this visit
    // and handed back after it.
    if (pPrecinct == nullptr && pResolution != nullptr)
        pPrecinct = pTaken = detail::TakeMapPrecinct(*pResolution, m_nPrecinctX, m_nPrecinctY);
    bool bResult = true;
    if (m_bReadHeadersNow != 0 && pPrecinct != nullptr) {
        // A layer already recorded counts as success without parsing. Otherwise the header is
        // parsed under the current number, which is then recorded and advanced; a missing packet
        // list yields an error. A failed parse makes the visit answer false.
        if (m_nLayer < detail::GetRecordedLayers(*pPrecinct)) {
            m_Error = CError();
        } else {
            m_Error = m_pPacketList != nullptr ? m_pPacketList->ParseHeader(this, m_bStop, m_nPacketNr)
                                               : detail::PlainError(QRX_ERROR_UNKNOWN);
            detail::RecordPacketNr(*pPrecinct, m_nLayer, m_nPacketNr);
            ++m_nPacketNr;
        }
        bResult = !m_Error.Failed();
    } else {
        record(pPrecinct);
    }
    if (pTaken != nullptr)
        detail::EndPrecinctVisit(*pTaken);
    return bResult;
}

// Only an imprecise walk skips, and only a map row with no precincts. The counter moves past the
// packets the rest of the row would take; x past the width leaves 0. For example, in RPCL with
// alike components, 5 wide, x = 2, 3 components and 2 layers, it moves by 3*3*2 = 18.
bool CTilePartHeader::SkipPrecinctRow(CComponent* pComponent, CResolution* pResolution)
{
    if (m_bVisitPrecisely != 0 || pComponent == nullptr || pResolution == nullptr ||
        !detail::IsMapRowEmpty(*pResolution, m_nPrecinctY))
        return false;
    const uint32_t nLeft = pResolution->m_nPrecinctsWide - std::min(m_nPrecinctX, pResolution->m_nPrecinctsWide);
    if (pComponent->m_CodingStyle.m_ProgressionOrder.m_eOrder == PROGRESSION_RPCL) {
        if (!IsComponentsAlike() || m_vComponents.empty() || m_vComponents[0] == nullptr)
            return false;
        m_nPacketNr += nLeft * static_cast<uint32_t>(m_vComponents.size()) * m_vComponents[0]->m_CodingStyle.m_nLayers;
    } else {
        m_nPacketNr += nLeft;
    }
    return true;
}

// ---- Packets by global number --------------------------------------------------------------------

namespace {

// The precinct whose packets hold packet n of a tile whose own location gives up (PCRL and CPRL):
// every precinct's first number is counted, and its L packets follow it.
bool FindPacketOfPrecinct(CTilePartHeader& tile, uint32_t nPacket, uint8_t& nResolution, uint16_t& nComponent,
                          uint32_t& nPrecinctX, uint32_t& nPrecinctY, uint16_t& nLayer)
{
    // Every built level is searched, skipping those whose counter cannot be set up. A precinct
    // holds the packet when the packet lies in its L numbers from its first one. The search stops
    // at the first precinct that matches.
    for (CComponent* pComponent : tile.m_vComponents) {
        for (uint32_t r = 0; pComponent != nullptr && r <= pComponent->GetLevels(); ++r) {
            CResolution* pResolution = pComponent->GetResolutionObject(r);
            detail::CPacketCounter counter;
            if (pResolution == nullptr || pResolution->m_nPrecincts == 0 || !counter.Init(*pResolution))
                continue;
            const uint32_t nLayers = pComponent->m_CodingStyle.m_nLayers;
            for (uint32_t y = 0; y < pResolution->m_nPrecinctsHigh; ++y) {
                for (uint32_t x = 0; x < pResolution->m_nPrecinctsWide; ++x) {
                    int64_t nFirst = 0;
                    if (counter.FirstPacketNr(x, y, nFirst) && nPacket >= nFirst && nPacket < nFirst + nLayers) {
                        nResolution = static_cast<uint8_t>(r);
                        nComponent = pComponent->GetComponentIndex();
                        nPrecinctX = x;
                        nPrecinctY = y;
                        nLayer = static_cast<uint16_t>(nPacket - nFirst);
                        return true;
                    }
                }
            }
        }
    }
    return false;
}

}  // namespace

// Tiles are tried in order, each taken with a reference that is dropped on every path. An unparsed
// tile stops the search, since later tiles' first numbers depend on it.
bool CJPC::GetPacketLocation(uint32_t nPacket, uint16_t& nTile, uint8_t& nResolution, uint16_t& nComponent,
                             uint32_t& nPrecinctX, uint32_t& nPrecinctY, uint16_t& nLayer)
{
    const uint32_t nTiles = GetNumTiles();
    for (uint32_t d = 0; d < nTiles;) {
        CTilePartHeader* pTile = GetTile(static_cast<int32_t>(d), true, true);
        if (pTile == nullptr)
            return false;
        if (!pTile->IsParsed()) {
            pTile->UnRef();
            return false;
        }
        const int32_t nFirst = pTile->GetTileFirstPacketNr();
        const int32_t nCount = pTile->GetNumPackets();
        // The range test is done in 64 bits so that first plus count cannot overflow. The
        // tile-local number is tried with the tile's own location first, then with the precinct
        // search.
        if (nFirst >= 0 && nCount >= 0 && nPacket >= static_cast<uint32_t>(nFirst) &&
            uint64_t{nPacket} < uint64_t(nFirst) + uint64_t(nCount) &&
            (pTile->GetPacketLocation(nPacket - static_cast<uint32_t>(nFirst), nResolution, nComponent, nPrecinctX,
                                      nPrecinctY, nLayer) ||
             FindPacketOfPrecinct(*pTile, nPacket - static_cast<uint32_t>(nFirst), nResolution, nComponent, nPrecinctX,
                                  nPrecinctY, nLayer))) {
            nTile = pTile->GetTileIndex();
            pTile->UnRef();
            return true;
        }
        // The search goes on from the index after the tile that was returned.
        d = uint32_t{pTile->GetTileIndex()} + 1;
        pTile->UnRef();
    }
    return false;
}

}  // namespace QRX::JPC
