/*
 * Gives each precinct of a precinct map the packet number of each of its layers, using the formula
 * of the tile's progression order, without walking the tile's packets. Create picks the calculator
 * for an order. Init reads the map's resolution, the tile's component and layer bounds and the
 * precinct grid, then runs the order's InitOrder unless the tile numbers its packets by a list of
 * positions. SetPacketNumbers and GetPacketNumbers then use either the listed numbers or
 * GetLayerRule, which gives the first number and the step between layers. LRCP and RLCP sum the
 * precinct counts per component and level held in SLevelCounts; RPCL with alike components uses a
 * closed form; the other cases count the walk with a CPacketCounter, and CPRL tries the
 * resolution's difference tables first.
 */
#include "jpc/codestream/packet_calculators.h"

#include "jpc/codestream/packet_counts.h"
#include "jpc/codestream/precinct.h"
#include "jpc/codestream/precinct_access.h"
#include "jpc/codestream/precinct_grid.h"
#include "jpc/codestream/progression.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"

namespace QRX::JPC {

using ICalculator = CPrecinctMap::ICProgressionOrderPacketCalculator;

namespace {

// P(rho, kappa) of every component and level of the tile's walk.
struct SLevelCounts {
    // The index is component, then level. A component with fewer levels has a shorter row, and an
    // absent grid counts as 0.
    std::vector<std::vector<int64_t>> m_vPrecincts;  // [component][level]

    // Sums level r over all components and skips rows too short to reach r. For example, rows
    // {1,4}, {1,4} and {1} give 3 at level 0 and 8 at level 1.
    int64_t LevelTotal(uint32_t r) const
    {
        int64_t n = 0;
        for (const std::vector<int64_t>& levels : m_vPrecincts)
            n += r < levels.size() ? levels[r] : 0;
        return n;
    }
    // Sums level r over components 0 to c-1 only, which is where component c starts among that
    // level's precincts in LRCP and RLCP order.
    int64_t ComponentsBefore(uint16_t c, uint32_t r) const
    {
        int64_t n = 0;
        for (uint16_t k = 0; k < c && k < m_vPrecincts.size(); ++k)
            n += r < m_vPrecincts[k].size() ? m_vPrecincts[k][r] : 0;
        return n;
    }
};

// Fails only when the resolution has no component or the component has no tile, and then counts is
// left as it was.
bool GetLevelCounts(const CResolution& resolution, const CProgression::SBounds& bounds, SLevelCounts& counts)
{
    const CComponent* pComponent = resolution.GetComponent();
    if (pComponent == nullptr || pComponent->GetTile() == nullptr)
        return false;
    const auto grids = detail::GetPrecinctGrids(*pComponent->GetTile(), bounds.m_nComponents, bounds.m_nResolutions);
    counts.m_vPrecincts.assign(grids.size(), {});
    for (size_t c = 0; c < grids.size(); ++c) {
        for (const detail::SPrecinctGrid& grid : grids[c])
            counts.m_vPrecincts[c].push_back(grid.m_bPresent ? static_cast<int64_t>(grid.Precincts()) : 0);
    }
    return true;
}

// Assumes the resolution has a component; Init rejects a resolution without one before any order
// calls this.
uint16_t ComponentOf(const CResolution* pResolution)
{
    return pResolution->GetComponent()->GetComponentIndex();
}

}  // namespace

ICalculator::~ICProgressionOrderPacketCalculator()
{
    m_pMap = nullptr;
    m_pResolution = nullptr;
}

// C, L and the grid size are set before InitOrder because the order formulas read them. A null
// map, resolution, component or tile, or bounds that cannot be fixed, fail first.
bool ICalculator::Init(CPrecinctMap* pMap)
{
    m_pMap = pMap;
    m_pResolution = pMap != nullptr ? pMap->m_pResolution : nullptr;
    if (m_pResolution == nullptr || m_pResolution->GetComponent() == nullptr ||
        m_pResolution->GetComponent()->GetTile() == nullptr)
        return false;
    CProgression::SBounds bounds;
    if (!detail::GetFixedBounds(*m_pResolution, bounds))
        return false;
    m_nComponents = bounds.m_nComponents;
    m_nLayers = bounds.m_nLayers;
    m_nPrecinctsWide = pMap->m_nPrecinctsWide;
    m_nPrecinctsHigh = pMap->m_nPrecinctsHigh;
    CTilePartHeader* pTile = m_pResolution->GetComponent()->GetTile();
    m_bListed = pTile->UsesPacketPositionList();
    // With a position list, the list's layer count replaces the bounds' L and InitOrder is
    // skipped, because every number then comes from the list.
    if (m_bListed) {
        const SPacketPositions* pList = pTile->GetPacketPositions();
        if (pList == nullptr)
            return false;
        m_nLayers = pList->m_nLayers;
        return true;
    }
    return InitOrder();
}

// Any value outside the five order constants yields null, which callers must check.
std::unique_ptr<ICalculator> ICalculator::Create(int32_t nOrder)
{
    switch (nOrder) {
    case PROGRESSION_LRCP: return std::make_unique<CPacketCalculatorLRCP>();
    case PROGRESSION_RLCP: return std::make_unique<CPacketCalculatorRLCP>();
    case PROGRESSION_RPCL: return std::make_unique<CPacketCalculatorRPCL>();
    case PROGRESSION_PCRL: return std::make_unique<CPacketCalculatorPCRL>();
    case PROGRESSION_CPRL: return std::make_unique<CPacketCalculatorCPRL>();
    default: return nullptr;
    }
}

bool ICalculator::GetListedPacketNumbers(uint32_t nPrecinctX, uint32_t nPrecinctY, std::vector<uint32_t>& vNumbers) const
{
    const SPacketPositions* pList = m_pResolution->GetComponent()->GetTile()->GetPacketPositions();
    if (pList == nullptr || nPrecinctX >= m_nPrecinctsWide || nPrecinctY >= m_nPrecinctsHigh)
        return false;
    // A layer that no change names keeps no number.
    std::vector<uint32_t> vFound(m_nLayers, UINT32_MAX);
    // Find is keyed on component, level, row-major precinct index and layer; a negative result
    // means there is no entry.
    bool bAny = false;
    for (uint16_t l = 0; l < m_nLayers; ++l) {
        const int64_t n = pList->Find(ComponentOf(m_pResolution), m_pResolution->GetLevel(),
                                      nPrecinctY * m_nPrecinctsWide + nPrecinctX, l);
        if (n >= 0) {
            vFound[l] = static_cast<uint32_t>(n);
            bAny = true;
        }
    }
    // vNumbers is replaced only when at least one layer was found, so a false return leaves the
    // caller's vector unchanged.
    if (bAny)
        vNumbers = std::move(vFound);
    return bAny;
}

// For example, first 14 and step 15 with three layers give 14, 29 and 44.
void ICalculator::FillLayers(int64_t nFirst, int64_t nStep, std::vector<uint32_t>& vNumbers) const
{
    vNumbers.resize(m_nLayers);
    for (uint16_t l = 0; l < m_nLayers; ++l)
        vNumbers[l] = static_cast<uint32_t>(nFirst + l * nStep);
}

bool CPrecinctMap::CPacketCalculatorBase::SetPacketNumbers(uint32_t nPrecinctX, uint32_t nPrecinctY, CPrecinct* pPrecinct)
{
    if (pPrecinct == nullptr)
        return false;
    // Listed numbers need not step evenly, so they are stored one per layer; otherwise only the
    // first number and the step go into the precinct.
    if (m_bListed) {
        std::vector<uint32_t> vNumbers;
        if (!GetListedPacketNumbers(nPrecinctX, nPrecinctY, vNumbers))
            return false;
        detail::SetPrecinctPacketNrs(*pPrecinct, vNumbers);
        return true;
    }
    int64_t nFirst = 0, nStep = 0;
    if (!GetLayerRule(nPrecinctX, nPrecinctY, nFirst, nStep))
        return false;
    pPrecinct->SetPacketNrRule(nFirst, nStep);
    return true;
}

// Makes the same choice as SetPacketNumbers but expands the result into a vector; on false the
// vector is not written.
bool CPrecinctMap::CPacketCalculatorBase::GetPacketNumbers(uint32_t nPrecinctX, uint32_t nPrecinctY,
                                                           std::vector<uint32_t>& vNumbers)
{
    if (m_bListed)
        return GetListedPacketNumbers(nPrecinctX, nPrecinctY, vNumbers);
    int64_t nFirst = 0, nStep = 0;
    if (!GetLayerRule(nPrecinctX, nPrecinctY, nFirst, nStep))
        return false;
    FillLayers(nFirst, nStep, vNumbers);
    return true;
}

// ---- LRCP: number(l) = O + l x T + (precincts of earlier components at r) + py x pw + px ---------

bool CPrecinctMap::CPacketCalculatorLRCP::InitOrder()
{
    CProgression::SBounds bounds;
    SLevelCounts counts;
    if (!detail::GetFixedBounds(*m_pResolution, bounds) || !GetLevelCounts(*m_pResolution, bounds, counts))
        return false;
    // nLayer ends as T, the packets of one layer across every component and level; nBefore sums
    // only the levels below this resolution, which gives O.
    int64_t nLayer = 0;
    int64_t nBefore = 0;
    for (uint32_t r = 0; r < bounds.m_nResolutions; ++r) {
        nLayer += counts.LevelTotal(r);
        if (r < m_pResolution->GetLevel())
            nBefore += counts.LevelTotal(r);
    }
    m_nBase = static_cast<int32_t>(nLayer);
    m_nOffset = static_cast<int32_t>(nBefore);
    // Worked case: three components with 1 precinct at level 0 and 4 at level 1 give T = 15. For
    // component 2 at level 1, O is 3 and the component offset is 8.
    m_nComponentOffset = static_cast<int32_t>(counts.ComponentsBefore(ComponentOf(m_pResolution), m_pResolution->GetLevel()));
    return true;
}

bool CPrecinctMap::CPacketCalculatorLRCP::GetLayerRule(uint32_t nPrecinctX, uint32_t nPrecinctY, int64_t& nFirst,
                                                       int64_t& nStep)
{
    if (nPrecinctX >= m_nPrecinctsWide || nPrecinctY >= m_nPrecinctsHigh)
        return false;
    // Continuing the case, precinct (1,1) of a 2x2 grid has index 3, so layer 0 gets 3 + 8 + 3 =
    // 14 and each further layer adds 15.
    nFirst = int64_t{m_nOffset} + m_nComponentOffset + int64_t{nPrecinctY} * m_nPrecinctsWide + nPrecinctX;
    nStep = m_nBase;
    return true;
}

// ---- RLCP: number(l) = T + l x (precincts of the level) + (earlier components) + py x pw + px ----

bool CPrecinctMap::CPacketCalculatorRLCP::InitOrder()
{
    CProgression::SBounds bounds;
    SLevelCounts counts;
    if (!detail::GetFixedBounds(*m_pResolution, bounds) || !GetLevelCounts(*m_pResolution, bounds, counts))
        return false;
    const uint32_t r = m_pResolution->GetLevel();
    int64_t nBefore = 0;
    // Each lower level counts once per layer, since RLCP finishes all of a level's layers before
    // the next level starts.
    for (uint32_t rho = 0; rho < r; ++rho)
        nBefore += counts.LevelTotal(rho) * m_nLayers;
    m_nBase = static_cast<int32_t>(nBefore);
    m_nLevelPrecincts = static_cast<int32_t>(counts.LevelTotal(r));
    m_nComponentOffset = static_cast<int32_t>(counts.ComponentsBefore(ComponentOf(m_pResolution), r));
    return true;
}

bool CPrecinctMap::CPacketCalculatorRLCP::GetLayerRule(uint32_t nPrecinctX, uint32_t nPrecinctY, int64_t& nFirst,
                                                       int64_t& nStep)
{
    if (nPrecinctX >= m_nPrecinctsWide || nPrecinctY >= m_nPrecinctsHigh)
        return false;
    // With the same counts and L = 2, precinct 3 of component 2 at level 1 gets base 6 and first
    // number 6 + 8 + 3 = 17, and the step is 12, the precincts of the whole level.
    nFirst = int64_t{m_nBase} + m_nComponentOffset + int64_t{nPrecinctY} * m_nPrecinctsWide + nPrecinctX;
    nStep = m_nLevelPrecincts;
    return true;
}

// ---- RPCL: alike, first = (px + py x pw) x L x C + B; otherwise the count of the walk ------------

bool CPrecinctMap::CPacketCalculatorRPCL::InitOrder()
{
    CProgression::SBounds bounds;
    SLevelCounts counts;
    if (!detail::GetFixedBounds(*m_pResolution, bounds) || !GetLevelCounts(*m_pResolution, bounds, counts))
        return false;
    int64_t nBefore = 0;
    for (uint32_t rho = 0; rho < m_pResolution->GetLevel(); ++rho)
        nBefore += counts.LevelTotal(rho) * m_nLayers;
    m_bAlike = m_pResolution->GetComponent()->GetTile()->IsComponentsAlike();
    // Only alike components share one offset per component; otherwise the walk counts them.
    m_nBase = static_cast<int32_t>(nBefore + (m_bAlike ? int64_t{ComponentOf(m_pResolution)} * m_nLayers : 0));
    // The counter is initialised only when the closed form is not used.
    return m_bAlike || m_Counter.Init(*m_pResolution);
}

bool CPrecinctMap::CPacketCalculatorRPCL::GetLayerRule(uint32_t nPrecinctX, uint32_t nPrecinctY, int64_t& nFirst,
                                                       int64_t& nStep)
{
    if (nPrecinctX >= m_nPrecinctsWide || nPrecinctY >= m_nPrecinctsHigh)
        return false;
    // A precinct's layers are consecutive here. Alike example: with C = 3, L = 2, a level base of
    // 6 and component 2, precinct 3 gets 3 x 2 x 3 + 6 + 4 = 28, then 29.
    nStep = 1;
    if (m_bAlike)
        nFirst = (int64_t{nPrecinctY} * m_nPrecinctsWide + nPrecinctX) * m_nLayers * m_nComponents + m_nBase;
    else if (!m_Counter.FirstPacketNr(nPrecinctX, nPrecinctY, nFirst))
        return false;
    return true;
}

// ---- PCRL: the count of the walk ---------------------------------------------------------------

bool CPrecinctMap::CPacketCalculatorPCRL::GetLayerRule(uint32_t nPrecinctX, uint32_t nPrecinctY, int64_t& nFirst,
                                                       int64_t& nStep)
{
    // The step is 1 and only the first number is counted by the walk; InitOrder set up the
    // counter.
    nStep = 1;
    return m_Counter.FirstPacketNr(nPrecinctX, nPrecinctY, nFirst);
}

// ---- CPRL: the precinct's first number through the difference tables or the CPRL walk ------------

bool CPrecinctMap::CPacketCalculatorCPRL::InitOrder()
{
    // Computes the resolution's first packet number only if it is still unknown, and ignores the
    // result; the counter is initialised either way.
    if (m_pResolution->m_nFirstPacketNr.load(std::memory_order_acquire) == kFirstPacketNrUnknown)
        (void)m_pResolution->CalcFirstPacketNr();
    return m_Counter.Init(*m_pResolution);
}

bool CPrecinctMap::CPacketCalculatorCPRL::FirstPacketNr(uint32_t nPrecinctX, uint32_t nPrecinctY, int32_t& nFirst)
{
    if (nPrecinctX >= m_nPrecinctsWide || nPrecinctY >= m_nPrecinctsHigh)
        return false;
    const uint32_t nIndex = nPrecinctY * m_nPrecinctsWide + nPrecinctX;
    // Any status other than unusable sends the query to the difference tables; only an unusable
    // table falls back to counting the walk, which is logged first.
    if (m_pResolution->m_nColumnOffsetsStatus.load(std::memory_order_acquire) != DIFFERENCE_TABLE_UNUSABLE)
        return CProgression::CalcPrecinctFirstPacketNr(m_pResolution, nIndex, nFirst);
    detail::LogSlowestPart(*m_pResolution, nIndex);
    int64_t nCount = 0;
    if (!m_Counter.FirstPacketNr(nPrecinctX, nPrecinctY, nCount))
        return false;
    // The counter's 64-bit count is narrowed to the int32 that the precinct keeps.
    nFirst = static_cast<int32_t>(nCount);
    return true;
}

bool CPrecinctMap::CPacketCalculatorCPRL::GetLayerRule(uint32_t nPrecinctX, uint32_t nPrecinctY, int64_t& nFirst,
                                                       int64_t& nStep)
{
    // The 32-bit first number is widened to fit the shared rule interface.
    int32_t nFirst32 = 0;
    if (!FirstPacketNr(nPrecinctX, nPrecinctY, nFirst32))
        return false;
    nFirst = nFirst32;
    nStep = 1;
    return true;
}

bool CPrecinctMap::CPacketCalculatorCPRL::SetPacketNumbers(uint32_t nPrecinctX, uint32_t nPrecinctY, CPrecinct* pPrecinct)
{
    if (pPrecinct == nullptr)
        return false;
    if (m_bListed)
        return CPacketCalculatorBase::SetPacketNumbers(nPrecinctX, nPrecinctY, pPrecinct);
    // A precinct keeps its first number, negative while unknown, so the tables or the walk are
    // consulted at most once per precinct. A newly computed number is stored before the rule is
    // set.
    int32_t nFirst = detail::GetPrecinctFirstPacketNr(*pPrecinct);
    if (nFirst < 0) {
        if (!FirstPacketNr(nPrecinctX, nPrecinctY, nFirst))
            return false;
        detail::SetPrecinctFirstPacketNr(*pPrecinct, nFirst);
    }
    pPrecinct->SetPacketNrRule(nFirst, 1);
    return true;
}

}  // namespace QRX::JPC
