#include "buffers/buffer_2d.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "buffers/cell_kernels.h"
#include "buffers/convert_cells.h"
#include "runtime/cpu_features.h"
#include "runtime/global_info.h"
#include "runtime/memory_manager.h"
#include "runtime/neighbour_services.h"
#include "runtime/performance_counters.h"

namespace QRX::SDK {

namespace {

// Rectangles come from file headers, so sizes are computed in 64 bits and a block stays below this.
constexpr int64_t kMaxBlockBytes = int64_t(1) << 31;

// Image-sized blocks (a decoded tile, a whole component) are written once from end to end right after
// they are made. In small pages every 4 KB of them costs a kernel fault on the thread that writes them
// first; large pages cut those faults several hundredfold. The advice covers only whole large pages
// inside the block and changes no byte; where the kernel declines, the block stays in small pages.
constexpr int64_t kLargePageBytes = int64_t(2) << 20;
constexpr int64_t kLargePageAdviceBytes = 4 * kLargePageBytes;

void AdviseLargePages(void* pBlock, int64_t nBytes)
{
#ifdef MADV_HUGEPAGE
    if (nBytes < kLargePageAdviceBytes)
        return;
    const auto nMask = static_cast<uintptr_t>(kLargePageBytes - 1);
    const auto nBegin = (reinterpret_cast<uintptr_t>(pBlock) + nMask) & ~nMask;
    const auto nEnd = (reinterpret_cast<uintptr_t>(pBlock) + static_cast<uintptr_t>(nBytes)) & ~nMask;
    if (nEnd > nBegin)
        (void)madvise(reinterpret_cast<void*>(nBegin), nEnd - nBegin, MADV_HUGEPAGE);
#else
    (void)pBlock;
    (void)nBytes;
#endif
}

// Made on first use and never destroyed: buffers in static storage of other units may charge before
// this unit's statics are built and release after they would be gone.
CAtomicUnsignedInt64& BufferMemoryCounter()
{
    static CAtomicUnsignedInt64* const s_pCounter = new CAtomicUnsignedInt64;
    return *s_pCounter;
}

CAtomicUnsignedInt64& CacheMemoryCounter()
{
    static CAtomicUnsignedInt64* const s_pCounter = new CAtomicUnsignedInt64;
    return *s_pCounter;
}

// The cell-buffer counter of the statistics. The first charge of the process creates the default
// global information object when nothing else has made one.
CStats::CRaw64Value* StatisticsCounter()
{
    try {
        CGlobalInfo* pInfo = detail::GetGlobalInfo();
        return pInfo ? pInfo->Stats().Cache().Counter(CStats::CCache::kTotalBytes) : nullptr;
    } catch (...) {
        return nullptr;  // no statistics object, nothing to count in
    }
}

void AddToStatistics(uint64_t nBytes)
{
    CStats::Change(StatisticsCounter(), CStats::Add64, nBytes);
}

void SubtractFromStatistics(uint64_t nBytes)
{
    CStats::Change(StatisticsCounter(), CStats::Sub64, nBytes);
}

uint64_t AlignedOverhead()
{
    return QRXGetAlignedAllocationOverhead(static_cast<uint32_t>(CBuffer2D::GetAlignment()));
}

// The row bytes of `nWidth` cells rounded up to the row alignment, in cells; -1 when there is none:
// an invalid cell type, a negative width, or a stride beyond the 32-bit range.
int64_t AlignedStride(int64_t nWidth, CellType eType)
{
    const int64_t nCellSize = QRXCellSize(eType);
    if (nCellSize == 0 || nWidth < 0)
        return -1;
    const int64_t nAlignment = CBuffer2D::GetAlignment();
    const int64_t nAlignedRowBytes = (nWidth * nCellSize + nAlignment - 1) / nAlignment * nAlignment;
    const int64_t nStride = nAlignedRowBytes / nCellSize;
    return nStride <= INT32_MAX ? nStride : -1;
}

// A rectangle of an origin and an unsigned size; false when its far corner leaves the 32-bit range.
bool RectOfSize(int32_t nX, int32_t nY, uint32_t nWidth, uint32_t nHeight, CRect2D& rect)
{
    const int64_t nX1 = int64_t(nX) + nWidth;
    const int64_t nY1 = int64_t(nY) + nHeight;
    if (nX1 > INT32_MAX || nY1 > INT32_MAX)
        return false;
    rect = CRect2D(nX, nY, static_cast<int32_t>(nX1), static_cast<int32_t>(nY1));
    return true;
}

}  // namespace

std::atomic<int32_t> CBuffer2D::s_nAlignment{16};

void CRect2D::Intersect(CRect2D& out, const CRect2D& other) const
{
    out.m_nX0 = std::max(m_nX0, other.m_nX0);
    out.m_nY0 = std::max(m_nY0, other.m_nY0);
    out.m_nX1 = std::min(m_nX1, other.m_nX1);
    out.m_nY1 = std::min(m_nY1, other.m_nY1);
}

// ---- construction and the hand-over ----

CBuffer2D::CBuffer2D() : m_pMemoryCounter(&BufferMemoryCounter()) {}

CBuffer2D::CBuffer2D(const CBuffer2D& other) : CBuffer2D()
{
    TakeOver(other);
}

CBuffer2D::CBuffer2D(CBuffer2D&& other) noexcept : CBuffer2D()
{
    TakeOver(other);
}

CBuffer2D::CBuffer2D(int32_t nX0, int32_t nY0, int32_t nX1, int32_t nY1, CellType eType, int32_t nHeapClass)
    : CBuffer2D()
{
    (void)Alloc(nX0, nY0, nX1, nY1, eType, nHeapClass);
}

CBuffer2D::CBuffer2D(int32_t nX, int32_t nY, uint32_t nWidth, uint32_t nHeight, CellType eType,
                     int32_t nHeapClass)
    : CBuffer2D()
{
    (void)Alloc(nX, nY, nWidth, nHeight, eType, nHeapClass);
}

CBuffer2D::CBuffer2D(uint32_t nWidth, uint32_t nHeight, CellType eType, int32_t nHeapClass) : CBuffer2D()
{
    (void)Alloc(nWidth, nHeight, eType, nHeapClass);
}

CBuffer2D::CBuffer2D(uint32_t nWidth, CellType eType, int32_t nHeapClass) : CBuffer2D()
{
    (void)Alloc(nWidth, eType, nHeapClass);
}

CBuffer2D::~CBuffer2D()
{
    Free();
}

CBuffer2D& CBuffer2D::operator=(const CBuffer2D& other)
{
    TakeOver(other);
    return *this;
}

CBuffer2D& CBuffer2D::operator=(CBuffer2D&& other) noexcept
{
    TakeOver(other);
    return *this;
}

void CBuffer2D::TakeOver(const CBuffer2D& other)
{
    if (&other == this)
        return;
    // A source that wraps our own block: releasing it first would leave both pointing at freed cells,
    // so this buffer keeps the block, its ownership and the counter it was charged to.
    const bool bSourceWrapsOurBlock = OwnsCells() && other.m_pData == m_pData;
    if (bSourceWrapsOurBlock) {
        m_nFlags = (m_nFlags | kFlagOwner) & ~kFlagWrapped;
    } else {
        Free();
        m_pMemoryCounter = other.m_pMemoryCounter;
        m_nFlags = (m_nFlags & ~kFlagOwner) | kFlagWrapped;
    }
    CRect2D::operator=(other);
    m_eCellType = other.m_eCellType;
    m_pData = other.m_pData;
    m_nHeapId = other.m_nHeapId;
    m_nStride = other.m_nStride;
    if (other.m_nFlags & kFlagOwner) {
        m_nFlags = (m_nFlags | kFlagOwner) & ~kFlagWrapped;
        other.m_nFlags = (other.m_nFlags & ~kFlagOwner) | kFlagWrapped;
    }
}

// ---- equality ----

bool CBuffer2D::operator==(const CBuffer2D& other) const
{
    if (!SameRect(other) || m_eCellType != other.m_eCellType)
        return false;
    if (m_pData == other.m_pData && m_nStride == other.m_nStride)
        return true;
    const int64_t nWidth = GetWidth();
    const int64_t nHeight = GetHeight();
    const int64_t nCellSize = QRXCellSize(m_eCellType);
    if (nWidth <= 0 || nHeight <= 0 || nCellSize == 0)
        return true;  // no cells to compare
    if (!m_pData || !other.m_pData)
        return m_pData == other.m_pData;
    const auto* pThis = static_cast<const uint8_t*>(m_pData);
    const auto* pOther = static_cast<const uint8_t*>(other.m_pData);
    const size_t nRowBytes = static_cast<size_t>(nWidth * nCellSize);
    // The rectangles are equal, so both rows begin at the same row and column of their buffers.
    for (int64_t nRow = 0; nRow < nHeight; ++nRow) {
        if (std::memcmp(pThis + nRow * m_nStride * nCellSize, pOther + nRow * other.m_nStride * nCellSize,
                        nRowBytes) != 0)
            return false;
    }
    return true;
}

// ---- allocation ----

bool CBuffer2D::Alloc(const CRect2D& rect, CellType eType, int32_t nHeapClass)
{
    if ((m_nFlags & kFlagWrapped) || GetWidth() != rect.GetWidth() || GetHeight() != rect.GetHeight() ||
        m_eCellType != eType)
        Free();
    CRect2D::operator=(rect);
    m_nFlags = kFlagOwner;
    m_eCellType = eType;
    if (m_pData)
        return true;  // the block of the same size and type stays, contents and all
    return AllocateBlock(nHeapClass);
}

bool CBuffer2D::Alloc(int32_t nX0, int32_t nY0, int32_t nX1, int32_t nY1, CellType eType, int32_t nHeapClass)
{
    return Alloc(CRect2D(nX0, nY0, nX1, nY1), eType, nHeapClass);
}

bool CBuffer2D::Alloc(int32_t nX, int32_t nY, uint32_t nWidth, uint32_t nHeight, CellType eType, int32_t nHeapClass)
{
    CRect2D rect;
    if (!RectOfSize(nX, nY, nWidth, nHeight, rect)) {
        Free();
        return false;
    }
    return Alloc(rect, eType, nHeapClass);
}

bool CBuffer2D::Alloc(uint32_t nWidth, uint32_t nHeight, CellType eType, int32_t nHeapClass)
{
    return Alloc(0, 0, nWidth, nHeight, eType, nHeapClass);
}

bool CBuffer2D::Alloc(uint32_t nWidth, CellType eType, int32_t nHeapClass)
{
    return Alloc(0, 0, nWidth, 1u, eType, nHeapClass);
}

bool CBuffer2D::Alloc(int32_t nHeapClass)
{
    if (m_pData)
        return true;
    return AllocateBlock(nHeapClass);
}

bool CBuffer2D::AllocateBlock(int32_t nHeapClass)
{
    m_nHeapId = nHeapClass;
    const int64_t nWidth = GetWidth();
    const int64_t nHeight = GetHeight();
    const int64_t nStride = AlignedStride(nWidth, m_eCellType);
    if (nStride < 0 || nHeight < 0)
        return false;
    const int64_t nAlignedRowBytes = nStride * QRXCellSize(m_eCellType);
    if (nAlignedRowBytes != 0 && nHeight >= kMaxBlockBytes / nAlignedRowBytes + 1)
        return false;
    const int64_t nBlockBytes = nHeight * nAlignedRowBytes;
    if (nBlockBytes >= kMaxBlockBytes)
        return false;
    m_nStride = static_cast<int32_t>(nStride);
    const int32_t nAlignment = GetAlignment();
    m_pData = QRXMallocAligned(static_cast<uint64_t>(nBlockBytes), static_cast<uint64_t>(nAlignment), m_nHeapId);
    if (!m_pData)
        return false;
    AdviseLargePages(m_pData, nBlockBytes);
    const uint64_t nCharge = static_cast<uint64_t>(nBlockBytes) + AlignedOverhead();
    AddToStatistics(nCharge);
    if (m_pMemoryCounter)
        m_pMemoryCounter->Add(nCharge);
    return true;
}

// ---- wrapping ----

bool CBuffer2D::Attach(int32_t nX0, int32_t nY0, int32_t nX1, int32_t nY1, CellType eType, void* pData,
                       int32_t nHeapId, int32_t nStride)
{
    Free();
    if (nStride == kAlignedStride) {
        const int64_t nAligned = AlignedStride(int64_t(nX1) - nX0, eType);
        if (nAligned < 0)
            return false;
        nStride = static_cast<int32_t>(nAligned);
    }
    m_nFlags = (m_nFlags & ~kFlagOwner) | kFlagWrapped;
    *static_cast<CRect2D*>(this) = CRect2D(nX0, nY0, nX1, nY1);
    m_pData = pData;
    m_nHeapId = nHeapId;
    m_eCellType = eType;
    m_nStride = nStride;
    return true;
}

bool CBuffer2D::Attach(int32_t nX, int32_t nY, uint32_t nWidth, uint32_t nHeight, CellType eType, void* pData,
                       int32_t nHeapId, int32_t nStride)
{
    CRect2D rect;
    if (!RectOfSize(nX, nY, nWidth, nHeight, rect)) {
        Free();
        return false;
    }
    return Attach(rect, eType, pData, nHeapId, nStride);
}

bool CBuffer2D::Attach(uint32_t nWidth, uint32_t nHeight, CellType eType, void* pData, int32_t nHeapId,
                       int32_t nStride)
{
    return Attach(0, 0, nWidth, nHeight, eType, pData, nHeapId, nStride);
}

bool CBuffer2D::Attach(uint32_t nWidth, CellType eType, void* pData, int32_t nHeapId, int32_t nStride)
{
    return Attach(0, 0, nWidth, 1u, eType, pData, nHeapId, nStride);
}

bool CBuffer2D::Attach(const CRect2D& rect, CellType eType, void* pData, int32_t nHeapId, int32_t nStride)
{
    // Copied first: the rectangle may be this buffer's own.
    const CRect2D target = rect;
    return Attach(target.m_nX0, target.m_nY0, target.m_nX1, target.m_nY1, eType, pData, nHeapId, nStride);
}

bool CBuffer2D::Attach(CellType eType, void* pData, int32_t nHeapId, int32_t nStride)
{
    return Attach(CRect2D(*this), eType, pData, nHeapId, nStride);
}

// ---- release ----

void CBuffer2D::Free()
{
    if (OwnsCells()) {
        if (m_nStride == 0) {
            const int64_t nAligned = AlignedStride(GetWidth(), m_eCellType);
            m_nStride = nAligned > 0 ? static_cast<int32_t>(nAligned) : 0;
        }
        QRXFreeAligned(m_pData, m_nHeapId);
        const uint64_t nCharge = static_cast<uint64_t>(QRXCellSize(m_eCellType)) *
                                     static_cast<uint64_t>(std::max<int64_t>(GetHeight(), 0)) *
                                     static_cast<uint64_t>(m_nStride) +
                                 AlignedOverhead();
        SubtractFromStatistics(nCharge);
        if (m_pMemoryCounter) {
            // Two separate atomic steps: a concurrent release may clamp a value another thread just
            // raised, which only costs accuracy, never a wrap below zero.
            if (static_cast<int64_t>(m_pMemoryCounter->Get() - nCharge) < 0)
                *m_pMemoryCounter = 0;
            else
                m_pMemoryCounter->Subtract(nCharge);
        }
    }
    ResetToEmpty();
}

void CBuffer2D::ResetToEmpty()
{
    m_pData = nullptr;
    m_eCellType = CELL_INT16;
    m_nFlags = kFlagOwner;
    m_nStride = 0;
}

void CBuffer2D::InitEmpty()
{
    *static_cast<CRect2D*>(this) = CRect2D(0, 0, 0, 0);
    ResetToEmpty();
    m_nHeapId = 0;
}

// ---- clearing ----

void CBuffer2D::Clear()
{
    (void)Clear(*this);
}

bool CBuffer2D::Clear(const CRect2D& rect)
{
    if (!m_pData)
        return false;
    if (rect.m_nX0 < m_nX0 || rect.m_nY0 < m_nY0 || rect.m_nX1 > m_nX1 || rect.m_nY1 > m_nY1 ||
        rect.m_nX1 < rect.m_nX0 || rect.m_nY1 < rect.m_nY0)
        return false;
    const int64_t nCellSize = QRXCellSize(m_eCellType);
    const int64_t nRowStrideBytes = int64_t(m_nStride) * nCellSize;
    if (nRowStrideBytes > INT32_MAX || nRowStrideBytes < INT32_MIN)
        return false;
    const int64_t nWidth = rect.GetWidth();
    const int64_t nHeight = rect.GetHeight();
    if (nWidth > INT32_MAX || nHeight > INT32_MAX)
        return false;
    const int64_t nOffset = ((int64_t(rect.m_nY0) - m_nY0) * m_nStride + (int64_t(rect.m_nX0) - m_nX0)) * nCellSize;
    return QRXZeroCellRect(static_cast<int32_t>(nWidth), static_cast<int32_t>(nHeight),
                           static_cast<uint8_t*>(m_pData) + nOffset, static_cast<int32_t>(nRowStrideBytes),
                           m_eCellType);
}

// ---- line copies ----

template <class T>
bool CBuffer2D::CopyFirstRow(T* pDestination, CellType eDestinationType, uint8_t nDestinationStep, bool bRescale,
                             uint8_t nWidthDivisor) const
{
    const int64_t nWidth = GetWidth();
    if (nWidth < 0 || nWidth > UINT32_MAX)
        return false;
    // Without a first row there is nothing to read the width's cells from.
    if (nWidth > 0 && (!m_pData || GetHeight() <= 0))
        return false;
    return QRXConvertCells(pDestination, eDestinationType, nDestinationStep, m_pData, m_eCellType, 1,
                           static_cast<uint32_t>(nWidth), bRescale, nWidthDivisor);
}

bool CBuffer2D::CopyLineTo(double* pDestination, uint8_t nDestinationStep, bool bRescale, uint8_t nWidthDivisor) const
{
    return CopyFirstRow(pDestination, CELL_IEEE8, nDestinationStep, bRescale, nWidthDivisor);
}

bool CBuffer2D::CopyLineTo(float* pDestination, uint8_t nDestinationStep, bool bRescale, uint8_t nWidthDivisor) const
{
    return CopyFirstRow(pDestination, CELL_IEEE4, nDestinationStep, bRescale, nWidthDivisor);
}

bool CBuffer2D::CopyLineTo(int64_t* pDestination, uint8_t nDestinationStep, bool bRescale,
                           uint8_t nWidthDivisor) const
{
    return CopyFirstRow(pDestination, CELL_INT64, nDestinationStep, bRescale, nWidthDivisor);
}

bool CBuffer2D::CopyLineTo(int32_t* pDestination, uint8_t nDestinationStep, bool bRescale,
                           uint8_t nWidthDivisor) const
{
    return CopyFirstRow(pDestination, CELL_INT32, nDestinationStep, bRescale, nWidthDivisor);
}

bool CBuffer2D::CopyLineTo(int16_t* pDestination, uint8_t nDestinationStep, bool bRescale,
                           uint8_t nWidthDivisor) const
{
    return CopyFirstRow(pDestination, CELL_INT16, nDestinationStep, bRescale, nWidthDivisor);
}

bool CBuffer2D::CopyLineTo(int8_t* pDestination, uint8_t nDestinationStep, bool bRescale, uint8_t nWidthDivisor) const
{
    return CopyFirstRow(pDestination, CELL_INT8, nDestinationStep, bRescale, nWidthDivisor);
}

bool CBuffer2D::CopyLineTo(uint64_t* pDestination, uint8_t nDestinationStep, bool bRescale,
                           uint8_t nWidthDivisor) const
{
    return CopyFirstRow(pDestination, CELL_UINT64, nDestinationStep, bRescale, nWidthDivisor);
}

bool CBuffer2D::CopyLineTo(uint32_t* pDestination, uint8_t nDestinationStep, bool bRescale,
                           uint8_t nWidthDivisor) const
{
    return CopyFirstRow(pDestination, CELL_UINT32, nDestinationStep, bRescale, nWidthDivisor);
}

bool CBuffer2D::CopyLineTo(uint16_t* pDestination, uint8_t nDestinationStep, bool bRescale,
                           uint8_t nWidthDivisor) const
{
    return CopyFirstRow(pDestination, CELL_UINT16, nDestinationStep, bRescale, nWidthDivisor);
}

bool CBuffer2D::CopyLineTo(uint8_t* pDestination, uint8_t nDestinationStep, bool bRescale,
                           uint8_t nWidthDivisor) const
{
    return CopyFirstRow(pDestination, CELL_UINT8, nDestinationStep, bRescale, nWidthDivisor);
}

bool CBuffer2D::ConvertCells(void* pDestination, CellType eDestinationType, uint8_t nDestinationStep,
                             const void* pSource, CellType eSourceType, uint8_t nSourceStep, uint32_t nCount,
                             bool bRescale, uint8_t nWidthDivisor)
{
    return QRXConvertCells(pDestination, eDestinationType, nDestinationStep, pSource, eSourceType, nSourceStep,
                           nCount, bRescale, nWidthDivisor);
}

// ---- process-wide state ----

void CBuffer2D::InitAlignment()
{
    const bool bWideVectors = QRXCpuFeatures.m_bAVX.Get() != 0 || QRXCpuFeatures.m_bAVX2.Get() != 0;
    s_nAlignment.store(bWideVectors ? 32 : 16, std::memory_order_relaxed);
}

CAtomicUnsignedInt64* CBuffer2D::GetMemoryCounter()
{
    return &BufferMemoryCounter();
}

CAtomicUnsignedInt64* CBuffer2D::GetCacheMemoryCounter()
{
    return &CacheMemoryCounter();
}

}  // namespace QRX::SDK

void EmptyFunction() {}
