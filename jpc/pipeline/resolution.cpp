/*
 * Builds one resolution level of a tile-component from the component and its tile header: the
 * level's rectangle, its precinct grid and code-block size, the reference-grid scales, and the
 * precinct map that the purge and packet calls below act on. The constructor derives everything
 * from the level number, so the precinct edge getters and the sub-band getters depend on fields it
 * set. Purges run under a non-blocking exclusive lock, so a second purge gets a busy answer and
 * never waits. The object charges a fixed amount to the JP2 memory count on construction and
 * returns it on destruction.
 */
#include "jpc/pipeline/resolution.h"

#include <algorithm>

#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/jp2_memory.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/grid_math.h"
#include "jpc/pipeline/row_synthesis.h"
#include "jpc/pipeline/sub_band.h"
#include "runtime/spin_lock.h"

namespace QRX::JPC {

CResolution::CResolution(CComponent* pComponent, uint8_t nLevel) : m_pComponent(pComponent), m_nLevel(nLevel)
{
    CTilePartHeader* pTile = pComponent->GetTile();
    const uint16_t nComponent = pComponent->GetComponentIndex();
    // Scale is 2^(levels - r), and each coordinate is divided by it and rounded up. For example,
    // with 3 levels, level 1 and x1 = 70, the scale is 4 and x1 becomes 18.
    const int64_t nScale = detail::PowerOfTwo(int64_t{pComponent->GetLevels()} - nLevel);
    m_nX0 = detail::CeilDivide32(pComponent->m_nX0, nScale);
    m_nY0 = detail::CeilDivide32(pComponent->m_nY0, nScale);
    m_nX1 = detail::CeilDivide32(pComponent->m_nX1, nScale);
    m_nY1 = detail::CeilDivide32(pComponent->m_nY1, nScale);

    m_nPrecinctWidth = static_cast<int32_t>(detail::PowerOfTwo(pTile->GetPrecinctWidthExp(nComponent, nLevel)));
    m_nPrecinctHeight = static_cast<int32_t>(detail::PowerOfTwo(pTile->GetPrecinctHeightExp(nComponent, nLevel)));
    m_nCodeBlockWidth = static_cast<int32_t>(pTile->GetCodeBlockWidth(nComponent, nLevel));
    m_nCodeBlockHeight = static_cast<int32_t>(pTile->GetCodeBlockHeight(nComponent, nLevel));

    // An empty span or a zero precinct size leaves the count at 0. For example, x0 = 3, x1 = 70
    // and PW = 32 give ceil(70/32) - floor(3/32) = 3 - 0 = 3 columns.
    if (m_nX0 != m_nX1 && m_nPrecinctWidth > 0)
        m_nPrecinctsWide = static_cast<uint32_t>(detail::CeilDivide(m_nX1, m_nPrecinctWidth) -
                                                 detail::FloorDivide(m_nX0, m_nPrecinctWidth));
    if (m_nY0 != m_nY1 && m_nPrecinctHeight > 0)
        m_nPrecinctsHigh = static_cast<uint32_t>(detail::CeilDivide(m_nY1, m_nPrecinctHeight) -
                                                 detail::FloorDivide(m_nY0, m_nPrecinctHeight));
    m_nPrecincts = m_nPrecinctsWide * m_nPrecinctsHigh;

    const CSIZMarker& siz = pTile->GetCodeStream()->m_SIZ;
    // A component index past the SIZ list gets Rsiz 0, which makes the x/y scales and the grid
    // precinct sizes 0.
    const bool bKnown = nComponent < siz.m_vComponents.size();
    const uint32_t nXRsiz = bKnown ? siz.m_vComponents[nComponent].m_nXRsiz : 0;
    const uint32_t nYRsiz = bKnown ? siz.m_vComponents[nComponent].m_nYRsiz : 0;
    // The products wrap in 32 bits as the stored fields do.
    const uint32_t nScale32 = static_cast<uint32_t>(nScale);
    m_nScale = static_cast<int32_t>(nScale32);
    m_nXScale = static_cast<int32_t>(nScale32 * nXRsiz);
    m_nYScale = static_cast<int32_t>(nScale32 * nYRsiz);
    m_nGridPrecinctWidth = static_cast<int32_t>(nScale32 * nXRsiz * static_cast<uint32_t>(m_nPrecinctWidth));
    m_nGridPrecinctHeight = static_cast<int32_t>(nScale32 * nYRsiz * static_cast<uint32_t>(m_nPrecinctHeight));
    const uint32_t nXStep = static_cast<uint32_t>(m_nPrecinctWidth) * nScale32;
    const uint32_t nYStep = static_cast<uint32_t>(m_nPrecinctHeight) * nScale32;
    // This is off grid when x0·scale is not a multiple of PW·scale. For example, x0 = 5, scale 2
    // and PW 4 give 10 % 8 = 2. A zero step gives false.
    m_bXOffGrid = nXStep != 0 && (static_cast<uint32_t>(m_nX0) * nScale32) % nXStep != 0;
    m_bYOffGrid = nYStep != 0 && (static_cast<uint32_t>(m_nY0) * nScale32) % nYStep != 0;
    // Precinct 0's unclipped edge lies at or before x0, so these come out as x0 and y0.
    m_nPrecinctX0 = GetPrecinctX0(0);
    m_nPrecinctY0 = GetPrecinctY0(0);

    // The order comes from the current POC change if there is one, else from the coding style.
    // Position-driven PCRL/CPRL get difference tables seeded with a single -1 entry.
    const CPOCMarker::SProgressionChange* pChange = CProgression::GetCurrentProgressionChange(pTile);
    const EProgressionOrder eOrder = pChange ? pChange->m_Ppoc.m_eOrder : pComponent->m_CodingStyle.m_ProgressionOrder.m_eOrder;
    if (eOrder == PROGRESSION_PCRL || eOrder == PROGRESSION_CPRL) {
        m_vColumnOffsets.assign(1, std::vector<int32_t>(1, -1));
        m_vRowOffsets.assign(1, std::vector<int32_t>(1, -1));
    }
    (void)m_PrecinctMap.Init(this, m_nPrecinctsWide, m_nPrecinctsHigh);
    m_pPurgeLock = std::make_unique<SDK::CSpinRWLockImpl>();
    QRX::detail::ChangeJP2Memory(kMemoryCharge);
}

CResolution::~CResolution()
{
    QRX::detail::ChangeJP2Memory(-kMemoryCharge);
}

CResolution* CResolution::GetLowerResolution()
{
    // A null is returned at level 0 or when the component, tile or code stream is missing.
    if (m_nLevel == 0 || m_pComponent == nullptr || m_pComponent->GetTile() == nullptr ||
        m_pComponent->GetTile()->GetCodeStream() == nullptr)
        return nullptr;
    return m_pComponent->GetResolutionObject(m_nLevel - 1u);
}

namespace {

// max(start, min(end, size x (c + floor(start / size)))): one edge of precinct c, clipped.
int32_t PrecinctEdge(int32_t nStart, int32_t nEnd, int32_t nSize, int64_t nIndex)
{
    if (nSize <= 0)
        return nStart;
    // The product is formed in 64 bits so that a large index times the size cannot overflow before
    // clipping. For example, (3, 70, 32, 1) gives 32, and index 3 gives 96, clipped to 70.
    const int64_t nEdge = int64_t{nSize} * (nIndex + detail::FloorDivide(nStart, nSize));
    return static_cast<int32_t>(std::max<int64_t>(nStart, std::min<int64_t>(nEnd, nEdge)));
}

}  // namespace

int32_t CResolution::GetPrecinctX0(uint32_t nColumn) const
{
    return PrecinctEdge(m_nX0, m_nX1, m_nPrecinctWidth, nColumn);
}

int32_t CResolution::GetPrecinctX1(uint32_t nColumn) const
{
    // Column c spans [X0(c), X1(c)), since X1 uses the next column's edge.
    return PrecinctEdge(m_nX0, m_nX1, m_nPrecinctWidth, int64_t{nColumn} + 1);
}

int32_t CResolution::GetPrecinctY0(uint32_t nRow) const
{
    return PrecinctEdge(m_nY0, m_nY1, m_nPrecinctHeight, nRow);
}

int32_t CResolution::GetPrecinctY1(uint32_t nRow) const
{
    return PrecinctEdge(m_nY0, m_nY1, m_nPrecinctHeight, int64_t{nRow} + 1);
}

int32_t CResolution::GetSubBandPrecinctX0(uint32_t nColumn, uint32_t /*nRow*/, uint32_t nBand) const
{
    // Only the column matters for x edges, so the row is passed as 0. The y getters likewise pass
    // column 0.
    return detail::GetSubBandPrecinctRect(*this, nColumn, 0, nBand).m_nX0;
}

int32_t CResolution::GetSubBandPrecinctX1(uint32_t nColumn, uint32_t /*nRow*/, uint32_t nBand) const
{
    return detail::GetSubBandPrecinctRect(*this, nColumn, 0, nBand).m_nX1;
}

int32_t CResolution::GetSubBandPrecinctY0(uint32_t /*nColumn*/, uint32_t nRow, uint32_t nBand) const
{
    return detail::GetSubBandPrecinctRect(*this, 0, nRow, nBand).m_nY0;
}

int32_t CResolution::GetSubBandPrecinctY1(uint32_t /*nColumn*/, uint32_t nRow, uint32_t nBand) const
{
    return detail::GetSubBandPrecinctRect(*this, 0, nRow, nBand).m_nY1;
}

namespace {

// Runs a purge under the resolution's purge lock; a purge already running answers `busy` at once.
template <class TResult, class TPurge>
TResult UnderPurgeLock(SDK::CSpinRWLockImpl& lock, TResult busy, TPurge purge)
{
    // The try-lock never blocks, so a concurrent purge makes this return the busy value without
    // calling purge.
    if (!lock.TryLockExclusive())
        return busy;
    const TResult result = purge();
    lock.Unlock();
    return result;
}

}  // namespace

int32_t CResolution::ClearPrecincts()
{
    // A busy lock answers 0, the same as a precinct in use.
    return UnderPurgeLock<int32_t>(*m_pPurgeLock, 0, [this] { return m_PrecinctMap.ClearPrecincts(); });
}

bool CResolution::PurgeUnusedPrecincts()
{
    return UnderPurgeLock(*m_pPurgeLock, false, [this] { return m_PrecinctMap.PurgeUnusedPrecincts(); });
}

bool CResolution::PurgeLRUPrecincts()
{
    // This is true only when at least one precinct was purged.
    return UnderPurgeLock(*m_pPurgeLock, false, [this] { return m_PrecinctMap.PurgeLRUPrecincts() > 0; });
}

bool CResolution::CreatePackets()
{
    // A level with no precincts succeeds without creating anything.
    return m_PrecinctMap.GetPrecinctCount() == 0 || m_PrecinctMap.CreatePackets();
}

uint64_t CResolution::GetMemorySize() const
{
    // A negative running total is counted as 0. The sum is the fixed charge, plus the map's
    // estimate when precincts exist, plus the synthesis bytes.
    const int64_t nSynthesis = m_pSynthesisBytes->load(std::memory_order_relaxed);
    return kMemoryCharge + (m_PrecinctMap.GetPrecinctCount() > 0 ? m_PrecinctMap.GetMemorySize() : 0) +
           static_cast<uint64_t>(std::max<int64_t>(nSynthesis, 0));
}

}  // namespace QRX::JPC
