/*
 * Puts a buffer in front of another CIOStream, which it either borrows (OpenStream) or owns
 * (OpenFile, which creates a CFileIOStream). One buffer of m_nCapacity bytes serves as a read
 * window, a copy of the inner stream starting at m_nWindowStart, or as pending writes that belong
 * at m_nPosition. Reads and seeks flush pending writes first, and writes discard the window.
 * m_nPosition is the position the caller sees; PlaceInner moves the inner stream there only before
 * real I/O. A capacity of 0 sends reads and writes straight to the inner stream.
 */
#include "runtime/buffered_stream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "runtime/file_stream.h"
#include "runtime/global_info.h"
#include "runtime/memory.h"

namespace QRX {

uint32_t CBufferedIOStream::ConfiguredCapacity()
{
    // The configured size is cast to 32 bits.
    return static_cast<uint32_t>(detail::GetGlobalInfo()->Config().GetFileBufferSize());
}

CBufferedIOStream::CBufferedIOStream() : CBufferedIOStream(ConfiguredCapacity()) {}

// A read index equal to the capacity marks the read buffer as empty, the same state
// DiscardReadBuffer sets.
CBufferedIOStream::CBufferedIOStream(uint32_t nCapacity) : m_nReadIndex(nCapacity), m_nCapacity(nCapacity) {}

CBufferedIOStream::~CBufferedIOStream()
{
    (void)CBufferedIOStream::Close();
}

// ---- Opening and closing --------------------------------------------------------------------------

CError CBufferedIOStream::OpenStream(CIOStream* pInner)
{
    (void)Close();
    if (pInner == nullptr) {
        SetError(QRX_ERROR_INVALID_PARAMETER);
        return *this;
    }
    uint8_t* pBuffer = nullptr;
    if (m_nCapacity != 0) {
        // The buffer is allocated only when a stream is opened; a capacity of 0 opens without one.
        pBuffer = static_cast<uint8_t*>(QRXMemAlloc(m_nCapacity, false));
        if (pBuffer == nullptr) {
            SetError(QRX_ERROR_OUT_OF_MEMORY);
            return *this;
        }
    }
    m_pInner = pInner;
    m_pBuffer = pBuffer;
    m_bWrite = pInner->IsWrite();
    // A writer that keeps a file's contents has their size too.
    m_nSize = std::max<int64_t>(pInner->Size(), 0);
    m_Name = pInner->GetName();
    ClearError();
    return *this;
}

CError CBufferedIOStream::OpenFile(const CWideText& name, bool bWrite, bool bTruncate, bool bShareWrite)
{
    const CError closed = Close();
    // Pending writes that cannot be flushed stop the open, and the file is not created.
    if (closed.Failed())
        return closed;
    m_bShareWrite = bShareWrite;
    std::unique_ptr<CFileIOStream> file(new (std::nothrow) CFileIOStream());
    if (!file) {
        SetError(QRX_ERROR_OUT_OF_MEMORY);
        return *this;
    }
    const CError opened = file->OpenEx(name, bWrite, bTruncate, bShareWrite);
    if (opened.Failed())
        return opened;
    const CError result = OpenStream(file.get());
    if (result.Failed())
        return result;  // the file stream closes as it goes
    // Ownership passes only once OpenStream succeeded; until then the unique_ptr deletes the file
    // on failure.
    file.release();
    m_bOwnsInner = true;
    return result;
}

CError CBufferedIOStream::Open(const CWideText& name, bool bWrite)
{
    return OpenFile(name, bWrite, false, true);
}

CError CBufferedIOStream::Close()
{
    CError result;
    // A failed flush is recorded, but closing goes on; the first failure is the one returned.
    if (!FlushWrites())
        result = GetError();
    if (m_bOwnsInner && m_pInner != nullptr) {
        const CError closed = m_pInner->Close();
        if (closed.Failed() && !result.Failed())
            result = closed;
        delete m_pInner;
    }
    m_bOwnsInner = false;
    m_pInner = nullptr;
    (void)CIOStream::Close();
    QRXMemFree(m_pBuffer);
    m_pBuffer = nullptr;
    m_nPending = 0;
    m_nValidCount = 0;
    m_nWindowStart = 0;
    m_bBufferValid = false;
    DiscardReadBuffer();
    m_nSize = 0;
    if (result.Failed())
        SetError(result);
    return result;
}

std::unique_ptr<CIOStream> CBufferedIOStream::Clone()
{
    // Pending bytes are flushed first so the clone sees them.
    if (m_pInner == nullptr || !FlushWrites())
        return nullptr;
    std::unique_ptr<CBufferedIOStream> clone(new (std::nothrow) CBufferedIOStream(m_nCapacity));
    if (!clone)
        return nullptr;
    // An owned file is reopened by name without truncating it; a borrowed inner stream is shared.
    const CError opened =
        m_bOwnsInner ? clone->OpenFile(m_Name, m_bWrite, false, m_bShareWrite) : clone->OpenStream(m_pInner);
    if (opened.Failed())
        return nullptr;
    return clone;
}

bool CBufferedIOStream::SetBufferSize(uint32_t nCapacity)
{
    // The buffer is allocated at open, so its size can change only while nothing is open.
    if (m_pInner != nullptr)
        return false;
    m_nCapacity = nCapacity;
    m_bBufferValid = false;
    m_nReadIndex = nCapacity;
    return true;
}

bool CBufferedIOStream::IsSeekable()
{
    return m_pInner != nullptr && m_pInner->IsSeekable();
}

// ---- Inner stream ---------------------------------------------------------------------------------

void CBufferedIOStream::TakeInnerError()
{
    const CError inner = m_pInner->GetError();
    if (inner.Failed())
        SetError(inner);
    else
        SetError(QRX_ERROR_FILE_READ_WRITE);
}

bool CBufferedIOStream::PlaceInner()
{
    // The seek is skipped when the inner stream is already at the position.
    return m_pInner->Tell() == m_nPosition || m_pInner->Seek(m_nPosition, 0);
}

bool CBufferedIOStream::FlushWrites()
{
    if (m_nPending == 0 || m_pInner == nullptr)
        return true;
    if (!PlaceInner() || !m_pInner->Write(m_pBuffer, m_nPending)) {
        TakeInnerError();
        return false;
    }
    // The position advances only when pending bytes reach the inner stream: 30 pending at 100 are
    // written at 100 and leave the position at 130.
    m_nPosition += m_nPending;
    m_nSize = std::max(m_nSize, m_nPosition);
    m_nPending = 0;
    return true;
}

void CBufferedIOStream::DiscardReadBuffer()
{
    m_nReadIndex = m_nCapacity;
}

void CBufferedIOStream::ForgetWindow()
{
    m_bBufferValid = false;
    m_nWindowStart = -1;
}

bool CBufferedIOStream::Refill()
{
    const int64_t nStart = m_nPosition;
    // Reading at or past the known size fails with END_OF_FILE without touching the inner stream.
    if (nStart >= m_nSize) {
        SetError(QRX_ERROR_END_OF_FILE);
        ForgetWindow();
        return false;
    }
    // With a capacity of 4096, a size of 10000 and a position of 8192, 1808 bytes are read.
    const uint32_t nCount = static_cast<uint32_t>(std::min<int64_t>(m_nCapacity, m_nSize - nStart));
    m_nWindowStart = nStart;
    if (!m_pInner->Seek(nStart, 0) || !m_pInner->Read(m_pBuffer, nCount)) {
        TakeInnerError();
        ForgetWindow();
        return false;
    }
    m_bBufferValid = true;
    m_nValidCount = nCount;
    m_nReadIndex = 0;
    return true;
}

// ---- Reading and writing --------------------------------------------------------------------------

bool CBufferedIOStream::Read(void* pBuffer, uint32_t nCount)
{
    if (m_pInner == nullptr) {
        SetError(QRX_ERROR_FILE_READ_WRITE);
        return false;
    }
    if (pBuffer == nullptr && nCount != 0) {
        SetError(QRX_ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!FlushWrites())
        return false;
    if (m_nCapacity == 0) {
        if (!PlaceInner() || !m_pInner->Read(pBuffer, nCount)) {
            TakeInnerError();
            return false;
        }
        m_nPosition += nCount;
        return true;
    }
    auto* pOut = static_cast<uint8_t*>(pBuffer);
    uint32_t nLeft = nCount;
    while (nLeft != 0) {
        // A refill failing partway leaves the bytes copied so far in the caller's buffer and the
        // position advanced by them.
        if (m_bBufferValid && m_nReadIndex < m_nValidCount) {
            const uint32_t nTaken = std::min(nLeft, m_nValidCount - m_nReadIndex);
            std::memcpy(pOut, m_pBuffer + m_nReadIndex, nTaken);
            m_nReadIndex += nTaken;
            m_nPosition += nTaken;
            pOut += nTaken;
            nLeft -= nTaken;
        } else if (!Refill()) {
            return false;
        }
    }
    return true;
}

bool CBufferedIOStream::ReadByte(uint8_t& nByte)
{
    // A byte still in the window is taken without Read's checks and flush.
    if (m_nPending == 0 && m_bBufferValid && m_nReadIndex < m_nValidCount) {
        nByte = m_pBuffer[m_nReadIndex++];
        ++m_nPosition;
        return true;
    }
    return Read(&nByte, 1);
}

bool CBufferedIOStream::ReadMSB(uint8_t& nValue)
{
    return ReadByte(nValue);
}

bool CBufferedIOStream::Write(const void* pBuffer, uint32_t nCount)
{
    if (m_pInner == nullptr) {
        SetError(QRX_ERROR_FILE_READ_WRITE);
        return false;
    }
    if (pBuffer == nullptr && nCount != 0) {
        SetError(QRX_ERROR_INVALID_PARAMETER);
        return false;
    }
    // Pending bytes take the buffer's place: the window is gone.
    DiscardReadBuffer();
    m_bBufferValid = false;
    // The sum is taken in 64 bits so it cannot wrap; with a capacity of 4096, 4000 pending and 200
    // more, the 4000 are flushed first.
    if (uint64_t{m_nPending} + nCount > m_nCapacity && !FlushWrites())
        return false;
    // After a flush the pending count is 0, so any write smaller than the capacity fits; larger
    // writes go straight to the inner stream.
    if (nCount < m_nCapacity) {
        std::memcpy(m_pBuffer + m_nPending, pBuffer, nCount);
        m_nPending += nCount;
        ClearError();
        return true;
    }
    if (!PlaceInner() || !m_pInner->Write(pBuffer, nCount)) {
        TakeInnerError();
        return false;
    }
    m_nPosition += nCount;
    m_nSize = std::max(m_nSize, m_nPosition);
    return true;
}

// ---- Position -------------------------------------------------------------------------------------

int64_t CBufferedIOStream::Tell()
{
    (void)FlushWrites();
    // The flush moves the position past pending bytes; without it they would not be counted.
    return m_nPosition;
}

bool CBufferedIOStream::Seek(int64_t nOffset, int32_t nOrigin)
{
    if (m_pInner == nullptr) {
        SetError(QRX_ERROR_FILE_READ_WRITE);
        return false;
    }
    // Pending bytes belong at the position they were written at, whatever the seek does.
    if (!FlushWrites())
        return false;
    // A seek to the current position moves nothing and only reports whether the inner stream can
    // seek.
    if ((nOrigin == 1 && nOffset == 0) || (nOrigin == 0 && nOffset == m_nPosition))
        return m_pInner->IsSeekable();

    int64_t nTarget = 0;
    bool bOverflow = false;
    switch (nOrigin) {
    case 0:
        nTarget = nOffset;
        break;
    case 1:
        // A sum that overflows fails the seek below.
        bOverflow = __builtin_add_overflow(m_nPosition, nOffset, &nTarget);
        break;
    case 2:
        bOverflow = __builtin_add_overflow(m_nSize, nOffset, &nTarget);
        break;
    default:
        SetError(QRX_ERROR_INVALID_PARAMETER);
        return false;
    }
    // A target inside the window only moves the read index: with the window at 4096 holding 4096
    // bytes, a target of 5000 gives an index of 904.
    if (!bOverflow && m_nCapacity != 0 && m_bBufferValid && nTarget >= m_nWindowStart &&
        nTarget - m_nWindowStart < m_nValidCount) {
        m_nReadIndex = static_cast<uint32_t>(nTarget - m_nWindowStart);
        m_nPosition = nTarget;
        return true;
    }

    DiscardReadBuffer();
    m_bBufferValid = false;
    if (bOverflow || !m_pInner->Seek(nTarget, 0)) {
        SetError(QRX_ERROR_FILE_READ_WRITE);
        // After a failed seek the position is -1.
        m_nPosition = -1;
        return false;
    }
    m_nPosition = nTarget;
    // A writer that seeks past the end extends the known size; a reader keeps it.
    if (m_bWrite)
        m_nSize = std::max(m_nSize, m_nPosition);
    ClearError();
    return true;
}

}  // namespace QRX
