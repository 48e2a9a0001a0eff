#include "buffers/buffer_cache.h"

#include <new>

namespace QRX::SDK {

void CBuffer2DCache::SetSize(uint32_t nCount)
{
    if (nCount == m_Buffers.size())
        return;
    try {
        m_Buffers.resize(nCount);
    } catch (const std::bad_alloc&) {
        // resize gives the strong guarantee: the buffers are as they were
    }
}

CBuffer2D* CBuffer2DCache::GetBuffer(uint32_t nIndex)
{
    return nIndex < m_Buffers.size() ? &m_Buffers[nIndex] : nullptr;
}

CBuffer2D* CBuffer2DCache::FindBuffer(uint32_t& nIndex, const CRect2D& rect, bool& bFound, CellType eType,
                                      bool bCacheFlag)
{
    bFound = false;
    nIndex = 0;
    if (m_Buffers.empty())
        return nullptr;
    for (uint32_t i = 0; i < m_Buffers.size(); ++i) {
        CBuffer2D& buffer = m_Buffers[i];
        if (buffer.GetData() && !buffer.IsUnset() && buffer.SameRect(rect) && buffer.GetCellType() == eType) {
            bFound = true;
            nIndex = i;
            return &buffer;
        }
    }
    const uint32_t nChoice = ChooseForReuse();
    CBuffer2D& buffer = m_Buffers[nChoice];
    int32_t nHeapClass = 0;
    if (bCacheFlag) {
        CAtomicUnsignedInt64* pCacheCounter = CBuffer2D::GetCacheMemoryCounter();
        // A block is released from the counter it was charged to, so it goes before the counter changes.
        if (buffer.GetChargeCounter() != pCacheCounter) {
            buffer.Free();
            buffer.SetChargeCounter(pCacheCounter);
        }
        nHeapClass = 2;
    }
    (void)buffer.Alloc(rect, eType, nHeapClass);
    nIndex = nChoice;
    return &buffer;
}

uint32_t CBuffer2DCache::ChooseForReuse() const
{
    uint32_t nChoice = 0;
    if (!m_Buffers[0].GetData())
        return nChoice;
    // Later candidates win ties of the free kind; with every buffer in use the choice tends to the
    // buffer nearest the origin.
    for (uint32_t i = 1; i < m_Buffers.size(); ++i) {
        const CBuffer2D& candidate = m_Buffers[i];
        const CBuffer2D& current = m_Buffers[nChoice];
        if (!candidate.GetData() || candidate.IsUnset() ||
            (!current.IsUnset() && (candidate.m_nX0 < current.m_nX0 || candidate.m_nY0 < current.m_nY0)))
            nChoice = i;
    }
    return nChoice;
}

}  // namespace QRX::SDK
