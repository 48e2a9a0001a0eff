/*
 * Implements a CIOStream over one memory block, read and written at m_nPosition within m_nLength.
 * OpenBuffer adopts a caller's block and OpenFromStream reads a new owned block from another
 * stream. m_bOwnsData decides whether ReleaseBlock frees the block, and every open and Close goes
 * through ReleaseBlock before a new block is taken. A write past the end calls Grow. Grow
 * reallocates an owned block, or copies a borrowed one into an owned one, and records the capacity
 * so that later writes within it need no new allocation.
 */
#include "runtime/memory_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "runtime/memory.h"

namespace QRX {

namespace {

// Held as int64_t so that limits on positions, such as kMaxLength - nCount in Write, are computed
// in 64 bits without wrapping.
constexpr int64_t kMaxLength = std::numeric_limits<uint32_t>::max();

// a + b, held at the limits of the type instead of overflowing.
int64_t SaturatingAdd(int64_t a, int64_t b)
{
    int64_t nSum = 0;
    // Overflow can only happen when a and b share a sign, so the sign of b picks the limit: max +
    // 1 gives max, min + -1 gives min.
    if (__builtin_add_overflow(a, b, &nSum))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return nSum;
}

}  // namespace

CMemoryIOStream::CMemoryIOStream(bool bSeekable) : m_bSeekable(bSeekable) {}

CMemoryIOStream::~CMemoryIOStream()
{
    ReleaseBlock();
}

void CMemoryIOStream::ReleaseBlock()
{
    if (m_bOwnsData)
        QRXMemFree(m_pData);
    m_pData = nullptr;
    m_nLength = 0;
    m_bOwnsData = false;
    // Forgetting the grown block keeps Grow from trusting an old capacity if a later block is
    // given the same address.
    m_pGrownBlock = nullptr;
    m_nGrownCapacity = 0;
}

CError CMemoryIOStream::OpenBuffer(void* pData, uint32_t nLength, bool bOwnsData, bool bWrite,
                                   const CWideText& name)
{
    // On bad input the current block stays. A stream with no block still takes the flags, so they
    // reflect the request.
    if (pData == nullptr || nLength == 0) {
        SetError(QRX_ERROR_INVALID_PARAMETER);
        // The flags describe the block: a block kept from before keeps its own.
        if (m_pData == nullptr) {
            m_bOwnsData = bOwnsData;
            m_bWrite = bWrite;
        }
        return *this;
    }
    // Opening again with the block already held must not free that block before adopting it.
    if (pData != m_pData)
        ReleaseBlock();
    m_pData = static_cast<uint8_t*>(pData);
    m_nLength = nLength;
    ClearError();
    (void)CIOStream::Open(name, false);
    m_bOwnsData = bOwnsData;
    m_bWrite = bWrite;
    return *this;
}

CError CMemoryIOStream::OpenFromStream(CIOStream& source, uint32_t nLength, const CWideText& name)
{
    if (nLength == 0) {
        SetError(QRX_ERROR_INVALID_PARAMETER);
        return *this;
    }
    // The new block is allocated before anything is released, so a failed allocation or read
    // leaves the previous block and flags in place.
    uint8_t* pBlock = static_cast<uint8_t*>(QRXMemAlloc(nLength, false));
    if (pBlock == nullptr) {
        SetError(QRX_ERROR_OUT_OF_MEMORY);
        return *this;
    }
    // Reads from the source's current position, so the caller positions the source first.
    if (!source.Read(pBlock, nLength)) {
        QRXMemFree(pBlock);
        const CError sourceError = source.GetError();
        // A source that failed without saying why must not make this look like success.
        if (sourceError.Failed())
            SetError(sourceError);
        else
            SetError(QRX_ERROR_FILE_READ_WRITE);
        return *this;
    }
    // The old block is released only once the new one is complete.
    ReleaseBlock();
    m_pData = pBlock;
    m_nLength = nLength;
    m_bOwnsData = true;
    ClearError();
    (void)CIOStream::Open(name, false);
    return *this;
}

CError CMemoryIOStream::Close()
{
    ReleaseBlock();
    (void)CIOStream::Close();
    return *this;
}

std::unique_ptr<CIOStream> CMemoryIOStream::Clone()
{
    std::unique_ptr<CMemoryIOStream> clone(new (std::nothrow) CMemoryIOStream(m_bSeekable));
    // A stream without data has no clone. The same applies when the copy or the open fails.
    if (!clone || m_pData == nullptr || m_nLength == 0)
        return nullptr;
    void* pData = m_pData;
    if (m_bOwnsData) {
        // Only one owner may free a block: the clone owns a copy.
        pData = QRXMemAlloc(m_nLength, false);
        if (pData == nullptr)
            return nullptr;
        std::memcpy(pData, m_pData, m_nLength);
    }
    // The clone has no block yet, so OpenBuffer releases nothing and adopts pData with this
    // stream's ownership and write flags.
    if (clone->OpenBuffer(pData, m_nLength, m_bOwnsData, m_bWrite, m_Name).Failed())
        return nullptr;
    return clone;
}

bool CMemoryIOStream::Seek(int64_t nOffset, int32_t nOrigin)
{
    switch (nOrigin) {
    case 0:
        // Any offset is accepted here, even a negative one or one past the end; ReadAt and Write
        // reject bad positions.
        m_nPosition = nOffset;
        break;
    case 1:
        // A zero relative move only reports seekability and leaves the position alone.
        if (nOffset == 0)
            return m_bSeekable;
        // The position is clamped to 0 .. length - 1, or to 0 for an empty block. With length 10
        // and position 4, offset +20 gives 24, which becomes 9, and offset -7 gives -3, which
        // becomes 0.
        m_nPosition = std::max<int64_t>(SaturatingAdd(m_nPosition, nOffset), 0);
        if (m_nPosition >= m_nLength)
            m_nPosition = std::max<int64_t>(int64_t{m_nLength} - 1, 0);
        break;
    case 2:
        // The end of the data, so that writers that continue "from the end" append.
        m_nPosition = SaturatingAdd(m_nLength, nOffset);
        break;
    // An unknown origin leaves the position as it is and still reports success.
    default:
        break;
    }
    return true;
}

bool CMemoryIOStream::IsInside(int64_t nOffset, uint32_t nCount) const
{
    // Computed in 64 bits, so a count larger than the block gives a negative bound and fails for
    // every offset. With length 10, offset 8 and count 3, the test 8 <= 7 fails.
    return nOffset >= 0 && nOffset <= int64_t{m_nLength} - int64_t{nCount};
}

bool CMemoryIOStream::ReadAt(int64_t nOffset, void* pBuffer, uint32_t nCount)
{
    if (!IsInside(nOffset, nCount) || (pBuffer == nullptr && nCount != 0)) {
        SetError(QRX_ERROR_INVALID_PARAMETER);
        return false;
    }
    if (nCount != 0)
        std::memcpy(pBuffer, m_pData + nOffset, nCount);
    return true;
}

bool CMemoryIOStream::Read(void* pBuffer, uint32_t nCount)
{
    if (!ReadAt(m_nPosition, pBuffer, nCount))
        return false;
    // Only a successful read advances. ReadAt itself never moves the position.
    m_nPosition += nCount;
    return true;
}

bool CMemoryIOStream::Grow(uint32_t nLength)
{
    // The recorded capacity is trusted only while m_pData is still the block Grow produced, since
    // a derived stream may have set it directly.
    const bool bKnownBlock = m_bOwnsData && m_pData != nullptr && m_pData == m_pGrownBlock;
    if (bKnownBlock && nLength <= m_nGrownCapacity) {
        m_nLength = nLength;
        return true;
    }
    // Length 100 with a request for 130 tries 200 first, then 130. At length 0 the doubled size is
    // 0, so both tries ask for nLength.
    const uint32_t nDoubled = static_cast<uint32_t>(std::min<int64_t>(kMaxLength, int64_t{m_nLength} * 2));
    uint8_t* pBlock = nullptr;
    uint32_t nCapacity = 0;
    // The doubled size first; a block of just the length asked for when that cannot be had.
    for (const uint32_t nTry : {std::max(nLength, nDoubled), nLength}) {
        if (m_bOwnsData) {
            // An owned block is resized in place through QRXMemRealloc.
            pBlock = static_cast<uint8_t*>(QRXMemRealloc(m_pData, nTry));
        } else {
            // The caller's block is never reallocated: continue in an owned copy.
            pBlock = static_cast<uint8_t*>(QRXMemAlloc(nTry, false));
            if (pBlock != nullptr && m_nLength != 0)
                std::memcpy(pBlock, m_pData, m_nLength);
        }
        nCapacity = nTry;
        // Stops on success, or once the exact length has been tried and failed.
        if (pBlock != nullptr || nTry == nLength)
            break;
    }
    // On failure no member has been changed.
    if (pBlock == nullptr)
        return false;
    m_pData = pBlock;
    m_nLength = nLength;
    m_bOwnsData = true;
    m_pGrownBlock = pBlock;
    m_nGrownCapacity = nCapacity;
    return true;
}

bool CMemoryIOStream::Write(const void* pBuffer, uint32_t nCount)
{
    // The check keeps position + nCount within 32 bits and the position non-negative. The
    // subtraction is done in 64 bits, so it cannot wrap.
    if (m_nPosition < 0 || m_nPosition > kMaxLength - nCount || (pBuffer == nullptr && nCount != 0)) {
        SetError(QRX_ERROR_INVALID_PARAMETER);
        return false;
    }
    const int64_t nEnd = m_nPosition + nCount;
    if (nEnd > m_nLength) {
        // Saved because Grow replaces m_nLength with the new end.
        const uint32_t nOldLength = m_nLength;
        if (!Grow(static_cast<uint32_t>(nEnd))) {
            SetError(QRX_ERROR_OUT_OF_MEMORY);
            return false;
        }
        // This zero-fills a gap left by seeking past the end. With length 4, a seek to 10 and a
        // 2-byte write, the block grows to 12 and bytes 4..9 become 0.
        if (m_nPosition > nOldLength)
            std::memset(m_pData + nOldLength, 0, static_cast<size_t>(m_nPosition - nOldLength));
    }
    if (nCount != 0)
        std::memcpy(m_pData + m_nPosition, pBuffer, nCount);
    m_nPosition = nEnd;
    return true;
}

}  // namespace QRX
