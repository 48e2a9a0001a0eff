#include "jpc/t1/segment.h"

#include <new>

#include "runtime/memory.h"

namespace QRX::JPC {

CSegment::CSegment(CSegment&& other) noexcept
    : m_nLength(other.m_nLength), m_nIndex(other.m_nIndex), m_nPasses(other.m_nPasses), m_pData(other.m_pData)
{
    other.m_pData = nullptr;
    other.m_nLength = 0;
    // The source keeps its vectors. Should copying them fail, this segment, which carries the data on,
    // takes them instead: its per-layer totals must stay true.
    try {
        m_vPassesPerLayer = other.m_vPassesPerLayer;
        m_vLengthPerLayer = other.m_vLengthPerLayer;
    } catch (const std::bad_alloc&) {
        m_vPassesPerLayer = std::move(other.m_vPassesPerLayer);
        m_vLengthPerLayer = std::move(other.m_vLengthPerLayer);
    }
}

CSegment::~CSegment()
{
    QRXMemFree(m_pData);
}

uint8_t CSegment::GetPasses(uint16_t nLayers) const
{
    if (nLayers == 0 || m_vPassesPerLayer.empty())
        return 0;
    return nLayers > m_vPassesPerLayer.size() ? m_vPassesPerLayer.back() : m_vPassesPerLayer[nLayers - 1];
}

uint32_t CSegment::GetLength(uint16_t nLayers) const
{
    if (nLayers == 0 || m_vLengthPerLayer.empty())
        return 0;
    const int32_t nLength =
        nLayers > m_vLengthPerLayer.size() ? m_vLengthPerLayer.back() : m_vLengthPerLayer[nLayers - 1];
    return static_cast<uint32_t>(nLength);
}

}  // namespace QRX::JPC
