#pragma once

#include <cstdint>
#include <vector>

#include "buffers/buffer_2d.h"

namespace QRX::SDK {

// A small array of buffers that remembers which rectangle and cell type each holds, so that a node
// reads each input rectangle once per reader. A buffer without cells or with the unset rectangle is a
// free slot. Copying hands the buffers over to the copy (see CBuffer2D). Used by one thread at a time.
class CBuffer2DCache {
public:
    CBuffer2DCache() = default;
    virtual ~CBuffer2DCache() = default;
    CBuffer2DCache(const CBuffer2DCache&) = default;
    CBuffer2DCache(CBuffer2DCache&&) noexcept = default;
    CBuffer2DCache& operator=(const CBuffer2DCache&) = default;
    CBuffer2DCache& operator=(CBuffer2DCache&&) noexcept = default;

    // Grows the cache with empty buffers or destroys the surplus at the end; the buffers that stay
    // keep their cells. Out of memory, the size stays as it was.
    virtual void SetSize(uint32_t nCount);
    // Buffer i, or null when i is not below the size.
    virtual CBuffer2D* GetBuffer(uint32_t nIndex);
    // The buffer holding `rect` in `eType` (bFound true), or else a free or reusable buffer, allocated
    // for them (bFound false; the caller fills it, and tests its data: a failed allocation leaves it
    // without cells). With `bCacheFlag` the allocation comes from heap class 2 and is charged to the
    // cache memory counter. Null, with index 0, on a cache without buffers.
    virtual CBuffer2D* FindBuffer(uint32_t& nIndex, const CRect2D& rect, bool& bFound, CellType eType,
                                  bool bCacheFlag);

    uint32_t GetSize() const { return static_cast<uint32_t>(m_Buffers.size()); }

private:
    // The buffer to give the next rectangle: a free one, else the one nearest the origin.
    uint32_t ChooseForReuse() const;

    std::vector<CBuffer2D> m_Buffers;
};

}  // namespace QRX::SDK
