// First packet numbers of resolutions and precincts: counted from the precinct grids without
// visiting packets, the PCRL/CPRL difference tables, and the CPRL fall-back for irregular grids.

#include <algorithm>
#include <thread>

#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/packet_counts.h"
#include "jpc/codestream/precinct_access.h"
#include "jpc/codestream/precinct_grid.h"
#include "jpc/codestream/progression.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "runtime/log.h"
#include "runtime/system_utilities.h"

namespace QRX::JPC {

namespace detail {

// Where a resolution's numbers are counted from: its component, tile and the tile's bounds.
struct SNumberingContext {
    CComponent* m_pComponent = nullptr;
    CTilePartHeader* m_pTile = nullptr;
    uint16_t m_nComponent = 0;
    uint8_t m_nLevel = 0;
    CProgression::SBounds m_Bounds;
};

// The change a tile without a position list follows: none, or its one change over the whole tile.
// Read without moving the tile's change index, which only the tile's own walk moves.
const CProgression::SChange* FixedChange(const CTilePartHeader& tile)
{
    return tile.m_bHasPOC && tile.m_POC.m_vChanges.size() == 1 ? &tile.m_POC.m_vChanges[0] : nullptr;
}

bool GetFixedBounds(const CResolution& resolution, CProgression::SBounds& bounds)
{
    const CComponent* pComponent = resolution.GetComponent();
    if (pComponent == nullptr || pComponent->GetTile() == nullptr)
        return false;
    return CProgression::GetBounds(pComponent->GetTile(), FixedChange(*pComponent->GetTile()), bounds);
}

bool GetNumberingContext(const CResolution& resolution, SNumberingContext& context)
{
    context.m_pComponent = resolution.GetComponent();
    if (context.m_pComponent == nullptr || context.m_pComponent->GetTile() == nullptr)
        return false;
    context.m_pTile = context.m_pComponent->GetTile();
    context.m_nComponent = context.m_pComponent->GetComponentIndex();
    context.m_nLevel = resolution.GetLevel();
    return CProgression::GetBounds(context.m_pTile, FixedChange(*context.m_pTile), context.m_Bounds);
}

namespace {

// The precinct starts of one grid that come before (x, y) in raster order; a start at (x, y) itself
// counts when the grid comes first there.
int64_t StartsBefore(const SPrecinctGrid& grid, int64_t x, int64_t y, bool bTieBefore)
{
    if (!grid.m_bPresent || grid.Precincts() == 0)
        return 0;
    int64_t n = grid.m_Y.CountBefore(y) * grid.m_X.m_nCount;
    if (grid.m_Y.StartsAt(y)) {
        n += grid.m_X.CountBefore(x);
        if (bTieBefore && grid.m_X.StartsAt(x))
            ++n;
    }
    return n;
}

int64_t PrecinctsOf(const SPrecinctGrid& grid)
{
    return grid.m_bPresent ? static_cast<int64_t>(grid.Precincts()) : 0;
}

}  // namespace

// The packets that the walk of a tile without a position list visits before the packet of layer 0
// of precinct (px, py); false outside the grid.
bool CountPacketsBefore(const CProgression::SBounds& b, const std::vector<std::vector<SPrecinctGrid>>& grids, uint16_t c,
                        uint32_t r, uint32_t nPrecinctX, uint32_t nPrecinctY, int64_t& nCount)
{
    if (c >= b.m_nComponents || r >= b.m_nResolutions)
        return false;
    const SPrecinctGrid& target = grids[c][r];
    if (!target.m_bPresent || nPrecinctX >= target.m_X.m_nCount || nPrecinctY >= target.m_Y.m_nCount)
        return false;
    const int64_t x = target.m_X.StartOf(nPrecinctX);
    const int64_t y = target.m_Y.StartOf(nPrecinctY);
    const int64_t nInGrid = int64_t{nPrecinctY} * target.m_X.m_nCount + nPrecinctX;
    const int64_t L = b.m_nLayers;
    auto levelTotal = [&](uint32_t rho) {
        int64_t n = 0;
        for (uint16_t k = 0; k < b.m_nComponents; ++k)
            n += PrecinctsOf(grids[k][rho]);
        return n;
    };
    auto componentsBefore = [&](uint32_t rho) {
        int64_t n = 0;
        for (uint16_t k = 0; k < c; ++k)
            n += PrecinctsOf(grids[k][rho]);
        return n;
    };
    int64_t n = 0;
    switch (b.m_eOrder) {
    case PROGRESSION_LRCP:
        for (uint32_t rho = 0; rho < r; ++rho)
            n += levelTotal(rho);
        n += componentsBefore(r) + nInGrid;
        break;
    case PROGRESSION_RLCP:
        for (uint32_t rho = 0; rho < r; ++rho)
            n += L * levelTotal(rho);
        n += componentsBefore(r) + nInGrid;
        break;
    case PROGRESSION_RPCL:
        for (uint32_t rho = 0; rho < r; ++rho)
            n += L * levelTotal(rho);
        for (uint16_t k = 0; k < b.m_nComponents; ++k)
            n += L * StartsBefore(grids[k][r], x, y, k < c);
        break;
    case PROGRESSION_PCRL:
        for (uint16_t k = 0; k < b.m_nComponents; ++k) {
            for (uint32_t rho = 0; rho < b.m_nResolutions; ++rho)
                n += L * StartsBefore(grids[k][rho], x, y, k < c || (k == c && rho < r));
        }
        break;
    case PROGRESSION_CPRL:
        for (uint16_t k = 0; k < c; ++k) {
            for (uint32_t rho = 0; rho < b.m_nResolutions; ++rho)
                n += L * PrecinctsOf(grids[k][rho]);
        }
        for (uint32_t rho = 0; rho < b.m_nResolutions; ++rho)
            n += L * StartsBefore(grids[c][rho], x, y, rho < r);
        break;
    default:
        return false;
    }
    nCount = n;
    return n <= INT32_MAX;
}

// The number of layer 0 of a precinct from the tile's position list.
bool ListedFirstPacketNr(CTilePartHeader& tile, uint16_t nComponent, uint8_t nLevel, uint32_t nIndex, int64_t& nNumber)
{
    const SPacketPositions* pList = tile.GetPacketPositions();
    if (pList == nullptr)
        return false;
    nNumber = pList->Find(nComponent, nLevel, nIndex, 0);
    return nNumber >= 0;
}

bool CPacketCounter::Init(const CResolution& resolution)
{
    SNumberingContext context;
    if (!GetNumberingContext(resolution, context))
        return false;
    m_pResolution = &resolution;
    m_pTile = context.m_pTile;
    m_nComponent = context.m_nComponent;
    m_nLevel = context.m_nLevel;
    m_Bounds = context.m_Bounds;
    m_bListed = m_pTile->UsesPacketPositionList();
    if (!m_bListed)
        m_vGrids = GetPrecinctGrids(*m_pTile, m_Bounds.m_nComponents, m_Bounds.m_nResolutions);
    return true;
}

bool CPacketCounter::FirstPacketNr(uint32_t nPrecinctX, uint32_t nPrecinctY, int64_t& nNumber) const
{
    if (m_pResolution == nullptr)
        return false;
    if (m_bListed) {
        if (nPrecinctX >= m_pResolution->m_nPrecinctsWide || nPrecinctY >= m_pResolution->m_nPrecinctsHigh)
            return false;
        return ListedFirstPacketNr(*m_pTile, m_nComponent, m_nLevel, nPrecinctY * m_pResolution->m_nPrecinctsWide + nPrecinctX,
                                   nNumber);
    }
    return CountPacketsBefore(m_Bounds, m_vGrids, m_nComponent, m_nLevel, nPrecinctX, nPrecinctY, nNumber);
}

void LogSlowestPart(const CResolution& resolution, uint32_t nIndex)
{
    const CComponent* pComponent = resolution.GetComponent();
    QRXLogNarrow(QRXLogCategoryCodec, 10000,
                 "CProgression::CalcFirstPacketNr_CPRL:: entering the slowest part for the tile %d, component %d, resolution %d, precinct %d",
                 int32_t{pComponent->GetTile()->GetTileIndex()}, int32_t{pComponent->GetComponentIndex()},
                 int32_t{resolution.GetLevel()}, static_cast<int32_t>(nIndex));
}

bool CountFirstPacketNr(const CResolution& resolution, uint32_t nPrecinctX, uint32_t nPrecinctY, int64_t& nNumber)
{
    CPacketCounter counter;
    return counter.Init(resolution) && counter.FirstPacketNr(nPrecinctX, nPrecinctY, nNumber);
}

}  // namespace detail

namespace {

constexpr uint32_t kWaitMs = 50;

// Building and checking the difference tables costs time and memory in proportion to the grid's
// width and height; a grid wider or higher than this many precincts (a hostile or degenerate tile)
// numbers its precincts by direct counts instead.
constexpr uint32_t kMostTableSpan = 1u << 16;

bool IsPositionOrder(EProgressionOrder eOrder)
{
    return eOrder == PROGRESSION_PCRL || eOrder == PROGRESSION_CPRL;
}

void LogIrregular(const detail::SNumberingContext& context)
{
    QRXLogNarrow(QRXLogCategoryCodec, 10000,
                 "CProgression::CalcFirstPacketNr:: cannot use the fast way to calculate the first packet number for the tile %d, component %d, resolution %d",
                 int32_t{context.m_pTile->GetTileIndex()}, int32_t{context.m_nComponent}, int32_t{context.m_nLevel});
}

// One difference table: q precinct steps of this level per step of the level below, groups of k
// entries, s precincts apart.
struct STableShape {
    int64_t m_nGroups = 0;
    int64_t m_nWidth = 0;
    int64_t m_nStride = 0;
};

// The shape along one axis, or false when the table is not needed.
bool TableShape(uint8_t nLevel, uint32_t nCount, const detail::SPrecinctAxis& axis, const detail::SPrecinctAxis* pLower,
                STableShape& shape)
{
    if (nCount <= 1)
        return false;
    if (nLevel == 0) {
        shape = {1, 1, 0};
        return true;
    }
    if (pLower == nullptr || pLower->m_nStep <= 0 || axis.m_nStep <= 0 || pLower->m_nStep % axis.m_nStep != 0)
        return false;
    const int64_t q = pLower->m_nStep / axis.m_nStep;
    shape.m_nWidth = std::min<int64_t>(q - 1, nCount - 1);
    shape.m_nStride = std::min<int64_t>(q, nCount);
    shape.m_nGroups = (int64_t{nCount} - 1) / q + 1;
    return shape.m_nWidth > 0 && shape.m_nGroups > 0;
}

// Builds both difference tables of a resolution whose first number F is known. False when the grid
// is irregular (status -3).
bool BuildDifferenceTables(CResolution& resolution, const detail::SNumberingContext& context, int32_t nFirst)
{
    const detail::SPrecinctGrid grid = detail::GetPrecinctGrid(*context.m_pTile, context.m_nComponent, context.m_nLevel);
    detail::SPrecinctGrid lower;
    if (context.m_nLevel > 0)
        lower = detail::GetPrecinctGrid(*context.m_pTile, context.m_nComponent, context.m_nLevel - 1u);
    const uint32_t nWide = resolution.m_nPrecinctsWide;
    const uint32_t nHigh = resolution.m_nPrecinctsHigh;
    detail::CPacketCounter counter;
    if (!counter.Init(resolution))
        return false;
    auto exact = [&](int64_t col, int64_t row, int64_t& n) {
        return counter.FirstPacketNr(static_cast<uint32_t>(col), static_cast<uint32_t>(row), n);
    };
    // One table: entry [u][i] is the number of the i+1-th precinct after the first of group u, less
    // the number the group's first precinct gets.
    auto build = [&](bool bAlongX, std::vector<std::vector<int32_t>>& table) -> int32_t {
        STableShape shape;
        if (!TableShape(context.m_nLevel, bAlongX ? nWide : nHigh, bAlongX ? grid.m_X : grid.m_Y,
                        context.m_nLevel > 0 ? (bAlongX ? &lower.m_X : &lower.m_Y) : nullptr, shape))
            return DIFFERENCE_TABLE_NOT_NEEDED;
        const int64_t nCount = bAlongX ? nWide : nHigh;
        table.assign(static_cast<size_t>(shape.m_nGroups), {});
        for (int64_t u = 0; u < shape.m_nGroups; ++u) {
            int32_t nBase = nFirst;
            const int64_t nGroupStart = u * shape.m_nStride;
            if (u > 0 && !resolution.GetGroupFirstPacketNr(static_cast<uint32_t>(bAlongX ? nGroupStart : 0),
                                                           static_cast<uint32_t>(bAlongX ? 0 : nGroupStart), nBase))
                return DIFFERENCE_TABLE_UNUSABLE;
            for (int64_t i = 0; i < shape.m_nWidth && nGroupStart + 1 + i < nCount; ++i) {
                int64_t n = 0;
                if (!(bAlongX ? exact(nGroupStart + 1 + i, 0, n) : exact(0, nGroupStart + 1 + i, n)))
                    return DIFFERENCE_TABLE_UNUSABLE;
                table[static_cast<size_t>(u)].push_back(static_cast<int32_t>(n - nBase));
            }
        }
        return DIFFERENCE_TABLE_BUILT;
    };
    std::vector<std::vector<int32_t>> columns;
    std::vector<std::vector<int32_t>> rows;
    int32_t nColumnStatus = build(true, columns);
    int32_t nRowStatus = nColumnStatus == DIFFERENCE_TABLE_UNUSABLE ? DIFFERENCE_TABLE_UNUSABLE : build(false, rows);
    // The tables hold for the grid when the numbers they give along its edges are the walk's numbers;
    // they are checked before anybody reads them.
    auto holds = [&](uint32_t col, uint32_t row) {
        int64_t nExact = 0;
        int32_t nTable = 0;
        if (context.m_nLevel == 0) {
            const int64_t nColumnStep = nColumnStatus == DIFFERENCE_TABLE_BUILT ? columns[0][0] : 0;
            const int64_t nRowStep = nRowStatus == DIFFERENCE_TABLE_BUILT ? rows[0][0] : 0;
            nTable = static_cast<int32_t>(nFirst + col * nColumnStep + row * nRowStep);
        } else if (!resolution.GetTableFirstPacketNr(col, row, nColumnStatus, columns, nRowStatus, rows, nTable)) {
            return false;
        }
        return exact(col, row, nExact) && nTable == nExact;
    };
    bool bRegular = nColumnStatus != DIFFERENCE_TABLE_UNUSABLE && nRowStatus != DIFFERENCE_TABLE_UNUSABLE;
    for (uint32_t col = 0; col < nWide && bRegular; ++col)
        bRegular = holds(col, 0) && holds(col, nHigh - 1);
    for (uint32_t row = 0; row < nHigh && bRegular; ++row)
        bRegular = holds(0, row) && holds(nWide - 1, row);
    if (!bRegular)
        nColumnStatus = nRowStatus = DIFFERENCE_TABLE_UNUSABLE;
    if (nColumnStatus == DIFFERENCE_TABLE_BUILT)
        resolution.m_vColumnOffsets = std::move(columns);
    if (nRowStatus == DIFFERENCE_TABLE_BUILT)
        resolution.m_vRowOffsets = std::move(rows);
    resolution.m_nRowOffsetsStatus.store(nRowStatus, std::memory_order_release);
    resolution.m_nColumnOffsetsStatus.store(nColumnStatus, std::memory_order_release);
    if (bRegular)
        return true;
    LogIrregular(context);
    return false;
}

// The tables of a resolution once its first number is known; false when this call found them
// unusable.
bool EnsureDifferenceTables(CResolution& resolution, const detail::SNumberingContext& context, int32_t nFirst)
{
    if (!IsPositionOrder(context.m_Bounds.m_eOrder) || context.m_pTile->UsesPacketPositionList())
        return true;
    int32_t nExpected = DIFFERENCE_TABLE_NOT_BUILT;
    if (!resolution.m_nColumnOffsetsStatus.compare_exchange_strong(nExpected, DIFFERENCE_TABLE_BUILDING,
                                                                  std::memory_order_acq_rel))
        return true;
    resolution.m_nRowOffsetsStatus.store(DIFFERENCE_TABLE_BUILDING, std::memory_order_relaxed);
    if (resolution.m_nPrecinctsWide > kMostTableSpan || resolution.m_nPrecinctsHigh > kMostTableSpan) {
        // The direct counts give the same numbers at a constant cost per precinct.
        resolution.m_nRowOffsetsStatus.store(DIFFERENCE_TABLE_UNUSABLE, std::memory_order_release);
        resolution.m_nColumnOffsetsStatus.store(DIFFERENCE_TABLE_UNUSABLE, std::memory_order_release);
        return true;
    }
    return BuildDifferenceTables(resolution, context, nFirst);
}

// The resolution's own first number: computed once, -2 while one thread computes it.
bool ResolutionFirstPacketNr(CResolution& resolution, int32_t* pNumber)
{
    detail::SNumberingContext context;
    if (!detail::GetNumberingContext(resolution, context))
        return false;
    for (;;) {
        int32_t nValue = resolution.m_nFirstPacketNr.load(std::memory_order_acquire);
        if (nValue >= 0) {
            if (pNumber != nullptr)
                *pNumber = nValue;
            return true;
        }
        if (nValue == kFirstPacketNrUnknown &&
            resolution.m_nFirstPacketNr.compare_exchange_strong(nValue, kFirstPacketNrComputing, std::memory_order_acq_rel))
            break;
        QRXSleep(kWaitMs);
    }
    int64_t nCount = 0;
    if (!detail::CountFirstPacketNr(resolution, 0, 0, nCount)) {
        resolution.m_nFirstPacketNr.store(kFirstPacketNrUnknown, std::memory_order_release);
        return false;
    }
    const int32_t nFirst = static_cast<int32_t>(nCount);
    resolution.m_nFirstPacketNr.store(nFirst, std::memory_order_release);
    if (pNumber != nullptr)
        *pNumber = nFirst;
    return EnsureDifferenceTables(resolution, context, nFirst);
}

}  // namespace

bool CProgression::CalcFirstPacketNr(CResolution* pResolution, int32_t* pNumber, uint32_t nPrecinctX, uint32_t nPrecinctY)
{
    if (pResolution == nullptr)
        return false;
    if (nPrecinctX == 0 && nPrecinctY == 0)
        return ResolutionFirstPacketNr(*pResolution, pNumber);
    int64_t nCount = 0;
    if (!detail::CountFirstPacketNr(*pResolution, nPrecinctX, nPrecinctY, nCount))
        return false;
    if (pNumber != nullptr)
        *pNumber = static_cast<int32_t>(nCount);
    return true;
}

bool CProgression::CalcFirstPacketNr_CPRL(CResolution* pResolution, uint32_t nIndex, int32_t& nNumber)
{
    detail::SNumberingContext context;
    if (pResolution == nullptr || !detail::GetNumberingContext(*pResolution, context) ||
        context.m_Bounds.m_eOrder != PROGRESSION_CPRL)
        return false;
    if (pResolution->m_nFirstPacketNr.load(std::memory_order_acquire) < 0)
        (void)pResolution->CalcFirstPacketNr();
    detail::LogSlowestPart(*pResolution, nIndex);
    const uint32_t nWide = pResolution->m_nPrecinctsWide;
    if (nWide == 0 || nIndex / nWide >= pResolution->m_nPrecinctsHigh)
        return false;
    // The walk's count, taken from the grids: the precincts of the earlier components, then those of
    // this component's levels that start before the precinct in raster order. A literal walk would
    // cost the whole component per precinct.
    int64_t nCount = 0;
    if (!detail::CountFirstPacketNr(*pResolution, nIndex % nWide, nIndex / nWide, nCount))
        return false;
    nNumber = static_cast<int32_t>(nCount);
    return true;
}

bool CProgression::CalcFirstPacketNr_CPRL(CPrecinct* pPrecinct)
{
    if (pPrecinct == nullptr)
        return false;
    if (detail::GetPrecinctFirstPacketNr(*pPrecinct) >= 0)
        return true;
    int32_t nNumber = 0;
    if (!CalcFirstPacketNr_CPRL(detail::GetPrecinctResolution(*pPrecinct), detail::GetPrecinctIndex(*pPrecinct), nNumber))
        return false;
    detail::SetPrecinctFirstPacketNr(*pPrecinct, nNumber);
    return true;
}

bool CProgression::CalcPrecinctFirstPacketNr(CResolution* pResolution, uint32_t nIndex, int32_t& nNumber)
{
    detail::SNumberingContext context;
    if (pResolution == nullptr || !detail::GetNumberingContext(*pResolution, context))
        return false;
    if (pResolution->m_nFirstPacketNr.load(std::memory_order_acquire) < 0)
        (void)pResolution->CalcFirstPacketNr();
    if (pResolution->m_nFirstPacketNr.load(std::memory_order_acquire) < 0)
        return false;
    const uint32_t nWide = pResolution->m_nPrecinctsWide;
    const uint32_t nHigh = pResolution->m_nPrecinctsHigh;
    if (nWide == 0 || nHigh == 0 || nIndex / nWide >= nHigh)
        return false;
    const uint32_t nColumn = nIndex % nWide;
    const uint32_t nRow = nIndex / nWide;
    if (context.m_Bounds.m_eOrder == PROGRESSION_CPRL && !context.m_pTile->UsesPacketPositionList()) {
        if (pResolution->m_nColumnOffsetsStatus.load(std::memory_order_acquire) != DIFFERENCE_TABLE_UNUSABLE &&
            pResolution->GetPrecinctFirstPacketNr(nColumn, nRow, nNumber))
            return true;
        return CalcFirstPacketNr_CPRL(pResolution, nIndex, nNumber);
    }
    return CalcFirstPacketNr(pResolution, &nNumber, nColumn, nRow);
}

bool CProgression::CalcPrecinctFirstPacketNr(CPrecinct* pPrecinct)
{
    if (pPrecinct == nullptr)
        return false;
    if (detail::GetPrecinctFirstPacketNr(*pPrecinct) >= 0)
        return true;
    int32_t nNumber = 0;
    if (!CalcPrecinctFirstPacketNr(detail::GetPrecinctResolution(*pPrecinct), detail::GetPrecinctIndex(*pPrecinct), nNumber))
        return false;
    detail::SetPrecinctFirstPacketNr(*pPrecinct, nNumber);
    return true;
}

}  // namespace QRX::JPC
