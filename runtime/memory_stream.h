#pragma once

#include <cstdint>
#include <memory>

#include "runtime/io_stream.h"

namespace QRX {

// A stream over a block of memory that it owns (freed with QRXMemFree) or borrows, and that grows when
// a write runs past its end. A borrowed block is never reallocated or freed: growing it makes an owned
// copy. Blocks are limited to 0xFFFFFFFF bytes.
class CMemoryIOStream : public CIOStream {
public:
    explicit CMemoryIOStream(bool bSeekable = true);
    ~CMemoryIOStream() override;

    // A clone of an owning stream owns a copy of the block; a clone of a borrowing one borrows the
    // same block.
    [[nodiscard]] std::unique_ptr<CIOStream> Clone() override;
    CError Close() override;
    bool IsSeekable() override { return m_bSeekable; }
    // Origin 0 and 1 as usual (origin 1 keeps the position within 0 .. length - 1), origin 2 is
    // length + offset. Only moves: reads and writes check the position.
    bool Seek(int64_t nOffset, int32_t nOrigin) override;
    int64_t Size() override { return m_nLength; }
    bool IsBuffered() override { return true; }
    bool IsPacketStream() override { return false; }
    // Reads outside the block fail with 47, copying nothing and not moving.
    bool ReadAt(int64_t nOffset, void* pBuffer, uint32_t nCount) override;
    bool Read(void* pBuffer, uint32_t nCount) override;
    // Writes do not look at the write flag. A write before the block or beyond 0xFFFFFFFF fails with
    // 47; a failed growth with 46. Bytes between the old end and a later write position read as 0.
    bool Write(const void* pBuffer, uint32_t nCount) override;

    // Takes the block without copying it (a non-null block of at least one byte, else 47). The stream
    // starts at position 0 as a reader of bits; the write flag only records the caller's intent.
    CError OpenBuffer(void* pData, uint32_t nLength, bool bOwnsData, bool bWrite, const CWideText& name);
    // Copies nLength bytes (at least one) from the source's position into a block of its own.
    CError OpenFromStream(CIOStream& source, uint32_t nLength, const CWideText& name);

    uint8_t* GetData() const { return m_pData; }
    uint32_t GetLength() const { return m_nLength; }
    bool OwnsData() const { return m_bOwnsData; }

protected:
    // The streaming layer's packet streams fill these three directly.
    uint8_t* m_pData = nullptr;
    uint32_t m_nLength = 0;
    bool m_bOwnsData = false;

private:
    // Frees the block when owned and forgets it.
    void ReleaseBlock();
    // Whether [nOffset, nOffset + nCount) lies inside the block.
    bool IsInside(int64_t nOffset, uint32_t nCount) const;
    // Makes the block nLength bytes long (more than now), owned by this stream; the new bytes are
    // undefined.
    bool Grow(uint32_t nLength);

    bool m_bSeekable;
    // The block that Grow last allocated and its size. Growth doubles, so that a long run of small
    // writes costs linear time and memory; the size is known only while m_pData is still that block,
    // since the packet streams set the block directly.
    uint8_t* m_pGrownBlock = nullptr;
    uint32_t m_nGrownCapacity = 0;
};

}  // namespace QRX
