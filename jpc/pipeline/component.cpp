/*
 * Manages one tile-component: its rectangle is derived from the tile by the component's
 * sub-sampling, and its resolution levels are held in a vector and created on demand under the
 * resolution mutex. Readers first call LinkPyramid, which chains the levels from the requested one
 * down to 0 and stores the reader's sub-sampling factors. Read then takes one of three paths: it
 * passes lines straight through, reads one component row per destination row, or reads a component
 * block and repeats each sample. Writes go to the highest created level, which keeps a sampled
 * value range that is copied to the levels below. Purges only try-lock, taking the purge mutex and
 * then the resolution mutex.
 */
#include "jpc/pipeline/component.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/jp2_memory.h"
#include "jpc/codestream/marker.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/grid_math.h"
#include "jpc/pipeline/resolution.h"
#include "runtime/log.h"

namespace QRX::JPC {

// The tile rectangle is mapped onto the component's grid by ceiling division with XRsiz and YRsiz;
// for example, tile x 0..101 with XRsiz 2 gives 0..51. The constructor also adds kMemoryCharge to
// the JP2 memory count, and the destructor takes it off again.
CComponent::CComponent(CTilePartHeader* pTile, uint16_t nComponent, int32_t nCreatedLevel)
    : m_pTile(pTile), m_nComponent(nComponent), m_nCreatedLevel(nCreatedLevel)
{
    const CSIZMarker& siz = pTile->GetCodeStream()->m_SIZ;
    const bool bKnown = nComponent < siz.m_vComponents.size();
    const int64_t nXRsiz = bKnown ? siz.m_vComponents[nComponent].m_nXRsiz : 0;
    const int64_t nYRsiz = bKnown ? siz.m_vComponents[nComponent].m_nYRsiz : 0;
    m_nX0 = detail::CeilDivide32(pTile->m_nX0, nXRsiz);
    m_nY0 = detail::CeilDivide32(pTile->m_nY0, nYRsiz);
    m_nX1 = detail::CeilDivide32(pTile->m_nX1, nXRsiz);
    m_nY1 = detail::CeilDivide32(pTile->m_nY1, nYRsiz);
    QRX::detail::ChangeJP2Memory(kMemoryCharge);
}

// Deletes every level still held and resets the created level to -1 before giving back the memory
// charge.
CComponent::~CComponent()
{
    for (CResolution* pResolution : m_vResolutions)
        delete pResolution;
    m_vResolutions.clear();
    m_nCreatedLevel = -1;
    QRX::detail::ChangeJP2Memory(-kMemoryCharge);
}

std::unique_ptr<SDK::CNode2D::Context> CComponent::NewContext()
{
    return std::make_unique<Context>();
}

// Fails without linking when no context can be had or nLevel is outside the vector. Under the
// resolution mutex it walks from nLevel down, linking each level to the one below for this key.
// Level 0, or a level whose lower neighbour is missing, is only given a context. The walk stops at
// the first missing level, and the component itself is linked to level nLevel last.
bool CComponent::LinkPyramid(uint64_t nKey, int32_t nLevel, int32_t nXFactor, int32_t nYFactor)
{
    auto* pContext = static_cast<Context*>(GetContext(nKey, true));
    if (pContext == nullptr || nLevel < 0 || static_cast<size_t>(nLevel) >= m_vResolutions.size())
        return false;
    CMutexLock lock(m_ResolutionMutex);
    for (int32_t r = nLevel; r >= 0 && m_vResolutions[r] != nullptr; --r) {
        CResolution* pLower = r > 0 ? m_vResolutions[r - 1] : nullptr;
        if (pLower != nullptr)
            (void)m_vResolutions[r]->Link(nKey, {pLower});
        else
            (void)m_vResolutions[r]->GetContext(nKey, true);
    }
    pContext->m_nXFactor = nXFactor;
    pContext->m_nYFactor = nYFactor;
    CResolution* pTop = m_vResolutions[nLevel];
    return pTop != nullptr && Link(nKey, {pTop});
}

namespace {

// Sets the node flag on a buffer for a scope and clears it again on every path.
class CNodeFlagScope {
public:
    explicit CNodeFlagScope(SDK::CBuffer2D& buffer) : m_Buffer(buffer) { m_Buffer.SetNodeFlag(true); }
    ~CNodeFlagScope() { m_Buffer.SetNodeFlag(false); }
    CNodeFlagScope(const CNodeFlagScope&) = delete;
    CNodeFlagScope& operator=(const CNodeFlagScope&) = delete;

private:
    SDK::CBuffer2D& m_Buffer;
};

// Fills every destination cell from the source cell at the floor-divided coordinates. With xf 3,
// destination columns -3..-1 read source column -1 and columns 0..2 read column 0. The source must
// cover every such coordinate, which the rectangle built by ReadReplicated does.
template <class T>
void Replicate(const SDK::CBuffer2D& source, SDK::CBuffer2D& dst, int32_t xf, int32_t yf)
{
    for (int32_t y = dst.m_nY0; y < dst.m_nY1; ++y) {
        const int64_t sy = detail::FloorDivide(y, yf);
        auto* pOut = reinterpret_cast<T*>(dst.CellAt(dst.m_nX0, y));
        for (int32_t x = dst.m_nX0; x < dst.m_nX1; ++x)
            pOut[x - dst.m_nX0] = *reinterpret_cast<const T*>(source.CellAt(detail::FloorDivide(x, xf), sy));
    }
}

}  // namespace

// Errors are stored in the node's CError part. A missing context is reported as out of memory and
// a null destination as an invalid parameter. Factors of zero or below are rejected only after the
// 1 by 1 case has been ruled out. The destination keeps the node flag until the call returns.
bool CComponent::Read(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t nComponent)
{
    auto* pContext = static_cast<Context*>(GetContext(nKey, true));
    if (pContext == nullptr || pDestination == nullptr) {
        static_cast<CError&>(*this) = detail::PlainError(pContext == nullptr ? QRX_ERROR_OUT_OF_MEMORY
                                                                            : QRX_ERROR_INVALID_PARAMETER);
        return false;
    }
    if (pContext->GetInput(0) == nullptr) {
        // The level this reader linked could not be made.
        static_cast<CError&>(*this) = detail::PlainError(QRX_ERROR_OUT_OF_MEMORY);
        return false;
    }
    CNodeFlagScope flag(*pDestination);
    const int32_t xf = pContext->m_nXFactor, yf = pContext->m_nYFactor;
    if (xf == 1 && yf == 1)
        return CNode2D::Read(nKey, pDestination, nComponent);
    if (xf <= 0 || yf <= 0) {
        static_cast<CError&>(*this) = detail::PlainError(QRX_ERROR_INVALID_PARAMETER);
        return false;
    }
    if (xf == 1) {
        // Whole rows repeat: each destination row is read straight from its component row.
        bool bResult = true;
        // The loop stops at the first failed attach or read, and that failure is what is returned.
        for (int32_t y = pDestination->m_nY0; y < pDestination->m_nY1 && bResult; ++y) {
            SDK::CBuffer2D row;
            const int32_t sy = static_cast<int32_t>(detail::FloorDivide(y, yf));
            // Each one-row buffer covers the memory of destination row y but is labelled as
            // component row sy = floor(y / yf), so the upstream read writes that component row
            // into place. With yf 2, destination rows 4 and 5 both receive component row 2.
            bResult = row.Attach(pDestination->m_nX0, sy, pDestination->m_nX1, sy + 1, pDestination->GetCellType(),
                                 pDestination->CellAt(pDestination->m_nX0, y), pDestination->GetHeapId(),
                                 std::max(pDestination->GetStride(), pDestination->m_nX1 - pDestination->m_nX0));
            if (bResult) {
                row.SetNodeFlag(true);
                bResult = CNode2D::Read(nKey, &row, nComponent);
            }
        }
        return bResult;
    }
    return ReadReplicated(nKey, *pContext, *pDestination);
}

// Reads the block of component samples that covers the destination into one input buffer, then
// expands it. The block runs from the floor to the ceiling of the destination bounds divided by
// the factors. For example, destination x 3..10 with xf 4 gives component columns 0..3 (end
// exclusive), which serves floor(3/4)=0 through floor(9/4)=2.
bool CComponent::ReadReplicated(uint64_t nKey, Context& context, SDK::CBuffer2D& dst)
{
    const int32_t xf = context.m_nXFactor, yf = context.m_nYFactor;
    const SDK::CRect2D rect(static_cast<int32_t>(detail::FloorDivide(dst.m_nX0, xf)),
                            static_cast<int32_t>(detail::FloorDivide(dst.m_nY0, yf)),
                            static_cast<int32_t>(detail::CeilDivide(dst.m_nX1, xf)),
                            static_cast<int32_t>(detail::CeilDivide(dst.m_nY1, yf)));
    context.SetInputCacheSize(0, 1);
    uint32_t nBuffer = 0;
    bool bFound = false;
    SDK::CBuffer2D* pSource = context.FindInputBuffer(0, nBuffer, rect, bFound, dst.GetCellType(), false);
    if (pSource == nullptr || pSource->GetData() == nullptr) {
        static_cast<CError&>(*this) = detail::PlainError(QRX_ERROR_OUT_OF_MEMORY);
        return false;
    }
    CNodeFlagScope flag(*pSource);
    const bool bResult = CNode2D::Read(nKey, pSource, 0);
    // The samples are spread out whatever the upstream read returned; its result is passed back
    // only afterwards.
    switch (dst.GetCellType()) {
    case SDK::CELL_INT16:
        Replicate<int16_t>(*pSource, dst, xf, yf);
        break;
    case SDK::CELL_INT32:
    // Single-precision cells are copied as 32-bit integers, which moves their bits unchanged.
    case SDK::CELL_IEEE4:
        Replicate<int32_t>(*pSource, dst, xf, yf);
        break;
    case SDK::CELL_INT64:
        Replicate<int64_t>(*pSource, dst, xf, yf);
        break;
    default:
        // Other cell types are not replicated: the destination keeps its cells.
        break;
    }
    return bResult;
}

// The top level is found, and the line's range noted there, under the resolution mutex; the write
// itself runs outside the mutex. The index is clamped to the vector's last entry, so a created
// level of 7 with 6 entries writes to level 5. The call fails with a log message while no level
// exists, and also when the vector is empty or the chosen level is missing.
bool CComponent::WriteLine(uint64_t nKey, SDK::CBuffer2D* pLine, uint16_t nComponent)
{
    const int32_t nCreated = GetCreatedLevel();
    if (nCreated < 0) {
        QRXLogNarrow(QRXLogCategoryCodec, 40000, "WriteLine error, the component %d has not been allocated a resolution",
                     int32_t{nComponent});
        return false;
    }
    CResolution* pTop = nullptr;
    {
        CMutexLock lock(m_ResolutionMutex);
        if (m_vResolutions.empty())
            return false;
        const size_t nIndex = std::min(m_vResolutions.size() - 1, static_cast<size_t>(nCreated));
        pTop = m_vResolutions[nIndex];
        if (pTop != nullptr && pLine != nullptr && pLine->GetData() != nullptr)
            NoteSampleRange(*pLine, nIndex);
    }
    return pTop != nullptr && pTop->WriteLine(nKey, pLine, nComponent);
}

// Samples columns 0, 5, 10, ... of the line, so a 12-cell line adds cells 0, 5 and 10 to the top
// level's running minimum and maximum. Every existing lower level is then overwritten with that
// same range.
void CComponent::NoteSampleRange(const SDK::CBuffer2D& line, size_t nTop)
{
    CResolution& top = *m_vResolutions[nTop];
    // The writer's setting 1 turns the statistics off; they are taken on 32-bit samples only.
    if (top.m_nQualityFactor == 1 || line.GetCellType() != SDK::CELL_INT32)
        return;
    const auto* pSamples = static_cast<const int32_t*>(line.GetData());
    for (int64_t x = 0; x < int64_t{line.m_nX1} - line.m_nX0; x += 5) {
        top.m_nMinValue = std::min(top.m_nMinValue, pSamples[x]);
        top.m_nMaxValue = std::max(top.m_nMaxValue, pSamples[x]);
    }
    for (size_t r = 0; r < nTop; ++r) {
        if (CResolution* pLower = m_vResolutions[r]) {
            pLower->m_nMinValue = top.m_nMinValue;
            pLower->m_nMaxValue = top.m_nMaxValue;
        }
    }
}

// The level number is narrowed to 8 bits for the constructor, and a failed allocation becomes null
// instead of an exception.
CResolution* CComponent::NewResolution(uint32_t nLevel)
{
    // A level that cannot be allocated stays missing; reads through it fail with 46.
    try {
        return new CResolution(this, static_cast<uint8_t>(nLevel));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Does nothing for a level past the vector's end or one already present. The created level only
// rises when the new level was actually allocated, and it never falls here.
void CComponent::GetResolution(uint32_t nLevel)
{
    CMutexLock lock(m_ResolutionMutex);
    if (nLevel >= m_vResolutions.size() || m_vResolutions[nLevel] != nullptr)
        return;
    m_vResolutions[nLevel] = NewResolution(nLevel);
    if (m_vResolutions[nLevel] != nullptr && static_cast<int32_t>(nLevel) > m_nCreatedLevel)
        m_nCreatedLevel = static_cast<int32_t>(nLevel);
}

// The mutex is taken twice: inside GetResolution to create the level, then here to read the slot.
// A level that could not be made, or is out of range, gives null.
CResolution* CComponent::GetResolutionObject(uint32_t nLevel)
{
    GetResolution(nLevel);
    CMutexLock lock(m_ResolutionMutex);
    return nLevel < m_vResolutions.size() ? m_vResolutions[nLevel] : nullptr;
}

// Fills every empty slot from 0 to nLevel, within the vector's size. The created level is raised
// to nLevel even when some allocations fail. With the created level at 2, a call for level 4
// returns true because the level rises. A call for level 2 returns true only when a missing slot
// received a new level.
bool CComponent::CreateResolutions(int32_t nLevel)
{
    CMutexLock lock(m_ResolutionMutex);
    bool bCreated = nLevel > m_nCreatedLevel;
    for (int32_t r = 0; r <= nLevel && static_cast<size_t>(r) < m_vResolutions.size(); ++r) {
        if (m_vResolutions[r] == nullptr) {
            m_vResolutions[r] = NewResolution(static_cast<uint32_t>(r));
            bCreated = bCreated || m_vResolutions[r] != nullptr;
        }
    }
    m_nCreatedLevel = std::max<int32_t>(m_nCreatedLevel, nLevel);
    return bCreated;
}

// Returns false and leaves everything in place when the resolution mutex is held. Otherwise it
// deletes and empties the levels and resets the created level to -1.
bool CComponent::DeleteResolutions()
{
    if (!m_ResolutionMutex.TryLock())
        return false;
    for (CResolution* pResolution : m_vResolutions)
        delete pResolution;
    m_vResolutions.clear();
    m_nCreatedLevel = -1;
    m_ResolutionMutex.Unlock();
    return true;
}

// The purge mutex is taken before the resolution mutex. When the second try fails, the first mutex
// is still released, the purge does not run and the result is false.
template <class TPurge>
bool CComponent::UnderPurgeLocks(TPurge purge)
{
    // Purges never wait: a purge or a creation or deletion of levels in progress makes them give up.
    if (!m_PurgeMutex.TryLock())
        return false;
    bool bResult = false;
    if (m_ResolutionMutex.TryLock()) {
        bResult = purge();
        m_ResolutionMutex.Unlock();
    }
    m_PurgeMutex.Unlock();
    return bResult;
}

bool CComponent::PurgeUnusedPrecincts()
{
    return UnderPurgeLocks([this] {
        bool bAny = false;
        // The level's purge call stands before the || so that every present level is purged, not
        // only those up to the first true.
        for (size_t r = m_vResolutions.size(); r-- > 0;) {
            if (m_vResolutions[r] != nullptr)
                bAny = m_vResolutions[r]->PurgeUnusedPrecincts() || bAny;
        }
        return bAny;
    });
}

bool CComponent::ClearPrecincts(int32_t nFromLevel)
{
    return UnderPurgeLocks([this, nFromLevel] {
        bool bAny = false;
        // With four levels and nFromLevel 1, levels 3, 2 and 1 are tried in that order. An answer
        // of 1 or 2 counts and the walk continues; any other answer stops it and leaves the lower
        // levels untouched.
        for (int64_t r = static_cast<int64_t>(m_vResolutions.size()) - 1; r >= std::max(nFromLevel, 0); --r) {
            CResolution* pResolution = m_vResolutions[static_cast<size_t>(r)];
            if (pResolution == nullptr)
                continue;
            const int32_t nAnswer = pResolution->ClearPrecincts();
            if (nAnswer != 1 && nAnswer != 2)
                break;
            bAny = true;
        }
        return bAny;
    });
}

bool CComponent::PurgeLRUPrecincts(int32_t nLevel)
{
    return UnderPurgeLocks([this, nLevel] {
        // A level outside the vector, or a missing one, gives false without any purge call.
        return nLevel >= 0 && static_cast<size_t>(nLevel) < m_vResolutions.size() && m_vResolutions[nLevel] != nullptr &&
               m_vResolutions[nLevel]->PurgeLRUPrecincts();
    });
}

// Each present level creates its packets under the resolution mutex. Their results are ignored, so
// the answer is always true.
bool CComponent::CreatePackets()
{
    CMutexLock lock(m_ResolutionMutex);
    for (CResolution* pResolution : m_vResolutions) {
        if (pResolution != nullptr)
            (void)pResolution->CreatePackets();
    }
    return true;
}

// When the tile reports its components alike, the tile's per-level counts are used for any level
// they cover. Otherwise, or past the end of those counts, the counts are computed from this
// component's own rectangle.
void CComponent::GetPrecinctCount(uint32_t nLevel, uint32_t& nWide, uint32_t& nHigh)
{
    if (m_pTile->IsComponentsAlike()) {
        const std::vector<std::pair<int32_t, int32_t>>& counts = m_pTile->GetResolutionPrecinctCounts();
        if (nLevel < counts.size()) {
            nWide = static_cast<uint32_t>(counts[nLevel].first);
            nHigh = static_cast<uint32_t>(counts[nLevel].second);
            return;
        }
    }
    CalcPrecinctCount(nLevel, nWide, nHigh);
}

namespace {

// Precincts along one axis of a resolution (B-16) and the resolution's extent there (B-14).
struct SAxis {
    int64_t m_nStart = 0;
    int64_t m_nEnd = 0;
    uint32_t m_nCount = 0;
};

// Maps the bounds down by nScale with ceiling division and counts the precincts of size 2^exponent
// (capped at 2^31) that the span touches. For 17..100 with scale 4 and exponent 3, the span is
// 5..25 and the count is ceil(25/8) - floor(5/8) = 4. An empty span leaves the count at 0.
SAxis PrecinctsAlong(int32_t nStart, int32_t nEnd, int64_t nScale, uint32_t nExponent)
{
    SAxis axis;
    axis.m_nStart = detail::CeilDivide32(nStart, nScale);
    axis.m_nEnd = detail::CeilDivide32(nEnd, nScale);
    const int64_t nSize = int64_t{1} << std::min<uint32_t>(nExponent, 31);
    if (axis.m_nStart != axis.m_nEnd)
        axis.m_nCount = static_cast<uint32_t>(detail::CeilDivide(axis.m_nEnd, nSize) -
                                              detail::FloorDivide(axis.m_nStart, nSize));
    return axis;
}

}  // namespace

void CComponent::CalcPrecinctCount(uint32_t nLevel, uint32_t& nWide, uint32_t& nHigh, int32_t* pWidth,
                                   int32_t* pHeight)
{
    // The scale is 2^(levels - nLevel): with 5 levels, level 5 uses scale 1 and level 0 is 32
    // times coarser.
    const int64_t nScale = detail::PowerOfTwo(int64_t{GetLevels()} - nLevel);
    const uint32_t nPPx = m_pTile->GetPrecinctWidthExp(m_nComponent, static_cast<uint8_t>(nLevel));
    const uint32_t nPPy = m_pTile->GetPrecinctHeightExp(m_nComponent, static_cast<uint8_t>(nLevel));
    const SAxis x = PrecinctsAlong(m_nX0, m_nX1, nScale, nPPx);
    const SAxis y = PrecinctsAlong(m_nY0, m_nY1, nScale, nPPy);
    nWide = x.m_nCount;
    nHigh = y.m_nCount;
    // The optional width and height are the precinct size in the level's own samples, or 0 for an
    // axis with no extent.
    if (pWidth != nullptr)
        *pWidth = x.m_nStart == x.m_nEnd ? 0 : static_cast<int32_t>(detail::PowerOfTwo(nPPx));
    if (pHeight != nullptr)
        *pHeight = y.m_nStart == y.m_nEnd ? 0 : static_cast<int32_t>(detail::PowerOfTwo(nPPy));
}

void CComponent::GetPrecinctGeometry(uint32_t nLevel, SPrecinctGeometry& geometry)
{
    const CSIZMarker& siz = m_pTile->GetCodeStream()->m_SIZ;
    // The geometry is left unchanged when SIZ is not valid or does not list this component.
    if (!siz.m_bValid || m_nComponent >= siz.m_vComponents.size())
        return;
    const int64_t nScale = detail::PowerOfTwo(int64_t{GetLevels()} - nLevel);
    const uint32_t nPPx = m_pTile->GetPrecinctWidthExp(m_nComponent, static_cast<uint8_t>(nLevel));
    const uint32_t nPPy = m_pTile->GetPrecinctHeightExp(m_nComponent, static_cast<uint8_t>(nLevel));
    const SAxis x = PrecinctsAlong(m_nX0, m_nX1, nScale, nPPx);
    const SAxis y = PrecinctsAlong(m_nY0, m_nY1, nScale, nPPy);
    geometry.m_nWide = x.m_nCount;
    geometry.m_nHigh = y.m_nCount;
    // A step is the precinct size times the scale, in component samples; multiplying it by XRsiz
    // or YRsiz puts it on the reference grid. With PPx 3 and scale 4 the step is 32, and with
    // XRsiz 2 the grid width is 64.
    const uint32_t nXStep = static_cast<uint32_t>(detail::PowerOfTwo(nPPx) * nScale);
    const uint32_t nYStep = static_cast<uint32_t>(detail::PowerOfTwo(nPPy) * nScale);
    geometry.m_nGridWidth =
        x.m_nCount == 0 ? 0 : static_cast<int32_t>(nXStep * uint32_t{siz.m_vComponents[m_nComponent].m_nXRsiz});
    geometry.m_nGridHeight =
        y.m_nCount == 0 ? 0 : static_cast<int32_t>(nYStep * uint32_t{siz.m_vComponents[m_nComponent].m_nYRsiz});
    // Computed in unsigned 32-bit arithmetic. For example, start 5 with scale 4 and PPx 3 gives 20
    // % 32 = 20, so the origin is off grid.
    geometry.m_bXOffGrid = nXStep != 0 && (static_cast<uint32_t>(nScale) * static_cast<uint32_t>(x.m_nStart)) % nXStep != 0;
    geometry.m_bYOffGrid = nYStep != 0 && (static_cast<uint32_t>(nScale) * static_cast<uint32_t>(y.m_nStart)) % nYStep != 0;
}

uint64_t CComponent::GetMemorySize()
{
    CMutexLock lock(m_ResolutionMutex);
    // The total is the fixed charge, plus the quantisation data, plus every present level, all
    // read under the resolution mutex.
    uint64_t nSize = kMemoryCharge + m_Quantisation.GetMemorySize();
    for (const CResolution* pResolution : m_vResolutions) {
        if (pResolution != nullptr)
            nSize += pResolution->GetMemorySize();
    }
    return nSize;
}

}  // namespace QRX::JPC
