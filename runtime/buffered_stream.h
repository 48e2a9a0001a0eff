#pragma once

#include <cstdint>
#include <memory>

#include "runtime/io_stream.h"

namespace QRX {

// A read-ahead and write-behind buffer over another stream, which it borrows (OpenStream) or opens
// itself as a file stream (OpenFile). One buffer holds either a window of the inner stream's bytes or
// writes not yet passed on; reads and writes may alternate. The stream's position counts the bytes
// written so far, pending ones excepted until Tell, Seek, a read or Close passes them on, always at
// the stream's own position in the inner stream. A capacity of 0 passes everything straight through.
class CBufferedIOStream : public CIOStream {
public:
    // The capacity the toolkit configures for its file buffers.
    CBufferedIOStream();
    explicit CBufferedIOStream(uint32_t nCapacity);
    // Flushes and releases as Close does.
    ~CBufferedIOStream() override;

    // A stream of the same capacity: over the same borrowed inner stream, or over a file stream of its
    // own on the same name (this stream's write flag, no truncation, its share flag). Pending writes
    // are passed on first. Null when the clone cannot be opened.
    [[nodiscard]] std::unique_ptr<CIOStream> Clone() override;
    // OpenFile (name, write, truncate false, share write true): writing keeps a file's contents.
    CError Open(const CWideText& name, bool bWrite) override;
    // Passes pending writes on, then releases the inner stream (closing and deleting an owned one) and
    // the buffer. Fails when the final flush, or the close of an owned inner stream, failed.
    CError Close() override;
    // The inner stream's answer; false without one.
    bool IsSeekable() override;
    // Origin 2 is size + offset. A target inside the buffered window moves within the buffer.
    bool Seek(int64_t nOffset, int32_t nOrigin) override;
    int64_t Tell() override;
    int64_t Size() override { return m_nSize; }
    bool IsBuffered() override { return true; }
    // Past the end: 85 "End Of File reached", after delivering what there was.
    bool Read(void* pBuffer, uint32_t nCount) override;
    bool Write(const void* pBuffer, uint32_t nCount) override;
    // One byte from the window when it holds one: the fast byte path of the bit reader.
    using CIOStream::ReadMSB;
    bool ReadMSB(uint8_t& nValue) override;

    // Over a caller's stream, which must stay open and unmoved by others until this stream closes. The
    // size is the inner stream's, the name its name, the position 0. 46 when the buffer cannot be had.
    CError OpenStream(CIOStream* pInner);
    // Opens a file stream of its own (CFileIOStream::OpenEx) and buffers it.
    CError OpenFile(const CWideText& name, bool bWrite, bool bTruncate, bool bShareWrite);
    bool ReadByte(uint8_t& nByte);
    // Passes the pending writes to the inner stream at this stream's position. False (with the inner
    // stream's error, the bytes still pending) when that fails.
    bool FlushWrites();
    // The next read refills; the window stays known to Seek.
    void DiscardReadBuffer();

    uint32_t GetBufferSize() const { return m_nCapacity; }
    // The stream read through; null while closed.
    CIOStream* GetInner() const { return m_pInner; }
    // Only while closed (the next open allocates the buffer); false and nothing changed while open.
    bool SetBufferSize(uint32_t nCapacity);

private:
    // The capacity of configuration code 13.
    static uint32_t ConfiguredCapacity();

    // Take the inner stream's error, or 48 when it failed without saying why.
    void TakeInnerError();
    // Moves the inner stream to this stream's position when it stands elsewhere.
    bool PlaceInner();
    // Brings the window starting at the position into the buffer.
    bool Refill();
    void ForgetWindow();

    CIOStream* m_pInner = nullptr;
    uint8_t* m_pBuffer = nullptr;  // capacity bytes from QRXMemAlloc while open
    bool m_bBufferValid = false;   // the buffer holds a window of the inner stream
    bool m_bOwnsInner = false;     // opened here; closed and deleted here
    int64_t m_nWindowStart = 0;    // inner offset of the window's first byte; -1 after a failed refill
    uint32_t m_nPending = 0;       // bytes written into the buffer, not yet passed on
    uint32_t m_nReadIndex = 0;     // next window byte to deliver; the capacity when none
    uint32_t m_nValidCount = 0;    // bytes of the window
    uint32_t m_nCapacity = 0;
    int64_t m_nSize = 0;
    bool m_bShareWrite = false;  // for the file stream OpenFile opens
};

}  // namespace QRX
