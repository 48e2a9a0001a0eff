// The component node: one band of a VAV file with one resolution per level of its tree.

#include "vav/engine/vav_component.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "runtime/io_stream.h"
#include "vav/boxes/vav_header.h"
#include "vav/engine/resolution.h"
#include "view/file_info.h"

namespace QRX::VAV {

namespace {

constexpr uint32_t kMaxBucketShift = 10;

// The main list's first segment: 2^e buckets, e the smallest exponent of at least 1 that covers the
// level's blocks, 10 above 512 blocks.
uint32_t BucketShift(const QmfLevel& level)
{
    const uint32_t nBlocks = level.nBlocksAcross * level.nBlocksDown;
    if (nBlocks > 512)
        return kMaxBucketShift;
    uint32_t nShift = 1;
    while ((1u << nShift) < nBlocks)
        ++nShift;
    return nShift;
}

// The first segments of the main lists only spare a list its early growth: every list grows on demand.
// A header may claim many bands and a level far wider than anything the file holds, and 2^10 buckets
// for each band of each such level would make the open cost gigabytes. So the first segments of all
// components together get at most one bucket per byte of the file (and never less than this many):
// beyond, every level's exponent is lowered alike, though not below 1.
constexpr uint64_t kMinFirstSegmentBudget = uint64_t{1} << 16;

uint32_t LoweredShift(uint32_t nShift, uint32_t nLowering)
{
    return nShift > nLowering + 1 ? nShift - nLowering : 1;
}

uint32_t BucketShiftLowering(const CFile& file)
{
    const QmfLevel* pTop = file.GetTopLevel();
    if (!pTop)
        return 0;
    // Levels counted by exponent, so that each lowering is summed without walking the tree again.
    uint64_t nLevelsWithShift[kMaxBucketShift + 1] = {};
    for (const QmfLevel* pLevel = pTop; pLevel; pLevel = pLevel->pSmaller)
        ++nLevelsWithShift[BucketShift(*pLevel)];
    CIOStream* pStream = file.GetStream();
    const int64_t nFileBytes = pStream ? pStream->Size() : 0;
    const uint64_t nBudget = std::max<uint64_t>(kMinFirstSegmentBudget, nFileBytes > 0 ? nFileBytes : 0);
    uint32_t nLowering = 0;
    for (; nLowering + 1 < kMaxBucketShift; ++nLowering) {
        uint64_t nBuckets = 0;
        for (uint32_t nShift = 1; nShift <= kMaxBucketShift; ++nShift)
            nBuckets += nLevelsWithShift[nShift] << LoweredShift(nShift, nLowering);
        if (nBuckets * pTop->nBands <= nBudget)
            break;
    }
    return nLowering;
}

uint8_t SampleBits(uint8_t nBits)
{
    if (nBits <= 8)
        return 8;
    return nBits <= 16 ? 16 : nBits;
}

}  // namespace

CFile::CComponent::CComponent(CFile* pFile, uint32_t nBand) : m_pFile(pFile), m_nBand(nBand)
{
    if (const QRXFileInfo* pInfo = pFile ? pFile->GetFileInfo() : nullptr) {
        m_nX0 = 0;
        m_nY0 = 0;
        m_nX1 = static_cast<int32_t>(std::min<uint32_t>(pInfo->nWidth, INT32_MAX));
        m_nY1 = static_cast<int32_t>(std::min<uint32_t>(pInfo->nHeight, INT32_MAX));
        if (pInfo->pBandInfo && nBand < pInfo->nBands) {
            const QRXFileBandInfo& band = pInfo->pBandInfo[nBand];
            m_nBits = SampleBits(band.nBits);
            m_bOpacity = band.szDescription && std::strcmp(band.szDescription, "AllOpacity") == 0 ? 1 : 0;
        }
    }
    uint32_t nLevels = 0;
    for (const QmfLevel* pLevel = pFile ? pFile->GetTopLevel() : nullptr; pLevel; pLevel = pLevel->pSmaller)
        ++nLevels;
    try {
        m_Resolutions = std::vector<std::atomic<CResolution*>>(nLevels);
    } catch (const std::bad_alloc&) {
        // Without room for its levels the component links and reads nothing.
    }
    m_nBucketLowering = pFile ? BucketShiftLowering(*pFile) : 0;
}

CFile::CComponent::~CComponent()
{
    for (size_t n = m_Resolutions.size(); n-- > 0;)
        delete m_Resolutions[n].exchange(nullptr);
}

bool CFile::CComponent::Read(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t nComponent)
{
    SDK::CNode2D::Context* pContext = GetContext(nKey, true);
    SDK::CNode2D* pInput = pContext ? pContext->GetInput(0) : nullptr;
    if (!pInput)
        return false;
    return pInput->Read(nKey, pDestination, nComponent);
}

std::unique_ptr<SDK::CNode2D::Context> CFile::CComponent::NewContext()
{
    return std::make_unique<Context>();
}

bool CFile::CComponent::LinkResolution(uint64_t nKey, uint32_t nResolution, bool bDither)
{
    CResolution* pResolution = GetResolution(nResolution);
    if (!pResolution)
        return false;
    const bool bLinked = Link(nKey, {pResolution});
    if (auto* pContext = dynamic_cast<Context*>(GetContext(nKey, true)))
        pContext->m_bDither = bDither ? 1 : 0;
    return bLinked;
}

bool CFile::CComponent::UnLinkResolution(uint64_t nKey, uint32_t nResolution, uint32_t)
{
    if (CResolution* pResolution = FindResolution(nResolution))
        (void)pResolution->UnLinkContext(nKey);
    m_Contexts.Remove(nKey);
    return true;
}

bool CFile::CComponent::GetDither(uint64_t nKey)
{
    SDK::CNode2D::Context* pContext = GetContext(nKey, false);
    if (!pContext)
        return true;
    auto* pOwn = dynamic_cast<Context*>(pContext);
    return !pOwn || pOwn->m_bDither != 0;
}

CFile::CResolution* CFile::CComponent::FindResolution(uint32_t nIndex) const
{
    return nIndex < m_Resolutions.size() ? m_Resolutions[nIndex].load(std::memory_order_acquire) : nullptr;
}

CFile::CResolution* CFile::CComponent::GetResolution(uint32_t nIndex)
{
    if (CResolution* pResolution = FindResolution(nIndex))
        return pResolution;
    if (nIndex >= m_Resolutions.size())
        return nullptr;
    CMutexLock hold(m_ResolutionsLock);
    CResolution* pResolution = m_Resolutions[nIndex].load(std::memory_order_relaxed);
    if (pResolution)
        return pResolution;
    const QmfLevel* pLevel = m_pFile ? m_pFile->FindLevel(nIndex) : nullptr;
    const uint32_t nShift = pLevel ? LoweredShift(BucketShift(*pLevel), m_nBucketLowering) : 1;
    pResolution = new (std::nothrow) CResolution(m_pFile, this, nIndex, nShift);
    m_Resolutions[nIndex].store(pResolution, std::memory_order_release);
    return pResolution;
}

uint64_t CFile::CComponent::GetPrecinctCount(uint32_t nLevel)
{
    CResolution* pResolution = FindResolution(nLevel);
    const int64_t nCount = pResolution ? pResolution->GetPrecincts().Map().size() : 0;
    return nCount > 0 ? static_cast<uint64_t>(nCount) : 0;
}

bool CFile::CComponent::TryEraseOldestPrecinct(uint32_t nLevel, bool)
{
    CResolution* pResolution = FindResolution(nLevel);
    return pResolution && pResolution->GetPrecincts().try_erase_front();
}

}  // namespace QRX::VAV
