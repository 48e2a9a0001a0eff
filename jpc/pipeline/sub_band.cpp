#include "jpc/pipeline/sub_band.h"

#include <algorithm>

#include "jpc/codestream/jp2_memory.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/grid_math.h"
#include "jpc/pipeline/resolution.h"

namespace QRX::JPC {

namespace detail {

namespace {

// One band edge of B-15: ceil((edge - offset x 2^(nb - 1)) / 2^nb), INT_MAX when 2^nb overflows.
int32_t BandEdge(int32_t nEdge, bool bHighPass, int64_t nBandLevels)
{
    const int64_t nScale = PowerOfTwo(nBandLevels);
    const int64_t nOffset = bHighPass ? PowerOfTwo(nBandLevels - 1) : 0;
    return CeilDivide32(int64_t{nEdge} - nOffset, nScale);
}

// A precinct edge on the resolution, before clipping: size x (index + floor(origin / size)).
int64_t RawPrecinctEdge(int32_t nOrigin, int32_t nSize, int64_t nIndex)
{
    return nSize <= 0 ? nOrigin : int64_t{nSize} * (nIndex + FloorDivide(nOrigin, nSize));
}

int32_t HalfUp(int64_t nValue)
{
    return static_cast<int32_t>(std::clamp<int64_t>(CeilDivide(nValue, 2), INT32_MIN, INT32_MAX));
}

}  // namespace

SDK::CRect2D GetSubBandPrecinctRect(const CResolution& resolution, uint32_t nColumn, uint32_t nRow, uint32_t nBand)
{
    if (nBand == SUB_BAND_LL)
        return SDK::CRect2D(resolution.GetPrecinctX0(nColumn), resolution.GetPrecinctY0(nRow),
                            resolution.GetPrecinctX1(nColumn), resolution.GetPrecinctY1(nRow));
    const CComponent& component = *resolution.GetComponent();
    const int64_t nBandLevels = int64_t{component.GetLevels()} + 1 - resolution.GetLevel();
    const bool bXHigh = nBand == SUB_BAND_HL || nBand == SUB_BAND_HH;
    const bool bYHigh = nBand == SUB_BAND_LH || nBand == SUB_BAND_HH;
    const int32_t nBX0 = BandEdge(component.m_nX0, bXHigh, nBandLevels);
    const int32_t nBX1 = BandEdge(component.m_nX1, bXHigh, nBandLevels);
    const int32_t nBY0 = BandEdge(component.m_nY0, bYHigh, nBandLevels);
    const int32_t nBY1 = BandEdge(component.m_nY1, bYHigh, nBandLevels);
    const int32_t nPW = resolution.m_nPrecinctWidth;
    const int32_t nPH = resolution.m_nPrecinctHeight;
    SDK::CRect2D rect;
    rect.m_nX0 = std::max(nBX0, HalfUp(RawPrecinctEdge(resolution.m_nX0, nPW, nColumn)));
    rect.m_nX1 = std::min(nBX1, HalfUp(RawPrecinctEdge(resolution.m_nX0, nPW, int64_t{nColumn} + 1)));
    rect.m_nY0 = std::max(nBY0, HalfUp(RawPrecinctEdge(resolution.m_nY0, nPH, nRow)));
    rect.m_nY1 = std::min(nBY1, HalfUp(RawPrecinctEdge(resolution.m_nY0, nPH, int64_t{nRow} + 1)));
    return rect;
}

SDK::CRect2D GetSubBandPrecinctRectOfIndex(const CResolution& resolution, uint32_t nPrecinct, uint32_t nBand)
{
    const uint32_t nWide = resolution.m_nPrecinctsWide;
    const uint32_t nColumn = nWide == 0 ? 0 : nPrecinct % nWide;
    const uint32_t nRow = nWide == 0 ? 0 : nPrecinct / nWide;
    return GetSubBandPrecinctRect(resolution, nColumn, nRow, nBand);
}

void GetCodeBlockGrid(const SDK::CRect2D& rect, int32_t nCodeBlockWidth, int32_t nCodeBlockHeight,
                      uint32_t& nAcross, uint32_t& nDown)
{
    nAcross = 0;
    nDown = 0;
    if (nCodeBlockWidth <= 0 || nCodeBlockHeight <= 0)
        return;
    nAcross = static_cast<uint32_t>(CeilDivide(rect.m_nX1, nCodeBlockWidth) - FloorDivide(rect.m_nX0, nCodeBlockWidth));
    nDown = static_cast<uint32_t>(CeilDivide(rect.m_nY1, nCodeBlockHeight) - FloorDivide(rect.m_nY0, nCodeBlockHeight));
}

}  // namespace detail

CSubBand::CSubBand(CPrecinct* pPrecinct, const CResolution& resolution, uint32_t nPrecinct, uint32_t nBand)
    : m_pPrecinct(pPrecinct), m_nBand(nBand), m_nCodeBlockWidth(resolution.m_nCodeBlockWidth),
      m_nCodeBlockHeight(resolution.m_nCodeBlockHeight)
{
    const SDK::CRect2D rect = detail::GetSubBandPrecinctRectOfIndex(resolution, nPrecinct, nBand);
    m_nX0 = rect.m_nX0;
    m_nY0 = rect.m_nY0;
    m_nX1 = rect.m_nX1;
    m_nY1 = rect.m_nY1;
    detail::GetCodeBlockGrid(rect, m_nCodeBlockWidth, m_nCodeBlockHeight, m_nCodeBlocksAcross, m_nCodeBlocksDown);
    m_InclusionTree.Init(m_nCodeBlocksAcross, m_nCodeBlocksDown);
    m_ZeroBitPlaneTree.Init(m_nCodeBlocksAcross, m_nCodeBlocksDown);
    QRX::detail::ChangeJP2Memory(kMemoryCharge);
}

CSubBand::~CSubBand()
{
    m_pPrecinct = nullptr;
    QRX::detail::ChangeJP2Memory(-kMemoryCharge);
}

}  // namespace QRX::JPC
