/*
 * Keeps a stream position over media that are read and written at absolute offsets. Seek, Read and
 * Write move the position only when the matching SeekTarget, ReadAt or WriteAt call succeeds. The
 * in-place editor stream hands each offset to the borrowed InPlaceEdit. The descriptor stream uses
 * pread and pwrite, so the descriptor's own file offset is never used.
 */
#include "runtime/safe_rewrite_stream.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace QRX {

// Origins 0, 1 and 2 count from the start, the position and the size. For example, position 10
// with offset -20 from origin 1 gives -10, which is returned as -1.
int64_t detail::SeekTarget(int64_t nPosition, int64_t nSize, int64_t nOffset, int32_t nOrigin)
{
    int64_t nBase = 0;
    if (nOrigin == 1)
        nBase = nPosition;
    else if (nOrigin == 2)
        nBase = nSize;
    else if (nOrigin != 0)
        return -1;
    int64_t nTarget = 0;
    // The overflow check comes before the sign test, so a huge offset added to a large base cannot
    // wrap round to a valid-looking target.
    if (__builtin_add_overflow(nBase, nOffset, &nTarget) || nTarget < 0)
        return -1;
    return nTarget;
}

// ---- Positioned stream ---------------------------------------------------------------------------

bool CPositionedStream::Seek(int64_t nOffset, int32_t nOrigin)
{
    const int64_t nTarget = detail::SeekTarget(m_nPosition, Size(), nOffset, nOrigin);
    if (nTarget < 0) {
        SetError(QRX_ERROR_FILE_READ_WRITE);
        return false;
    }
    m_nPosition = nTarget;
    ClearError();
    return true;
}

bool CPositionedStream::FailRead(const void* pBuffer)
{
    SetError(pBuffer == nullptr ? QRX_ERROR_INVALID_PARAMETER : QRX_ERROR_FILE_IO_ERROR);
    return false;
}

bool CPositionedStream::Read(void* pBuffer, uint32_t nCount)
{
    // ReadAt has already set the error on failure, so nothing is set here and the position stays.
    if (!ReadAt(m_nPosition, pBuffer, nCount))
        return false;
    m_nPosition += nCount;
    return true;
}

bool CPositionedStream::Write(const void* pBuffer, uint32_t nCount)
{
    // The null test comes first because the in-place WriteAt passes the buffer on without checking
    // it.
    if (pBuffer == nullptr || !WriteAt(m_nPosition, pBuffer, nCount)) {
        SetError(pBuffer == nullptr ? QRX_ERROR_INVALID_PARAMETER : QRX_ERROR_FILE_READ_WRITE);
        return false;
    }
    m_nPosition += nCount;
    ClearError();
    return true;
}

// ---- In-place edit ------------------------------------------------------------------------------

CInPlaceEditStream::CInPlaceEditStream(detail::InPlaceEdit& edit, const CWideText& name) : m_Edit(edit)
{
    (void)CIOStream::Open(name, false);
}

bool CInPlaceEditStream::ReadAt(int64_t nOffset, void* pBuffer, uint32_t nCount)
{
    // A negative offset would turn into a huge unsigned one in the cast, so it is refused first.
    if (pBuffer == nullptr || nOffset < 0 || !m_Edit.Read(static_cast<uint64_t>(nOffset), pBuffer, nCount))
        return FailRead(pBuffer);
    ClearError();
    return true;
}

bool CInPlaceEditStream::WriteAt(int64_t nOffset, const void* pBuffer, uint32_t nCount)
{
    return nOffset >= 0 && m_Edit.Write(static_cast<uint64_t>(nOffset), pBuffer, nCount);
}

// ---- Descriptor ---------------------------------------------------------------------------------

CDescriptorStream::CDescriptorStream(int nFile, const CWideText& name) : m_nFile(nFile)
{
    (void)CIOStream::Open(name, true);
}

int64_t CDescriptorStream::Size()
{
    struct stat info {};
    return ::fstat(m_nFile, &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

bool CDescriptorStream::ReadAt(int64_t nOffset, void* pBuffer, uint32_t nCount)
{
    auto* pOut = static_cast<uint8_t*>(pBuffer);
    uint32_t nDone = 0;
    while (pOut != nullptr && nOffset >= 0 && nDone < nCount) {
        // Short reads are resumed from nDone. A return of 0 (end of file) or an error other than
        // EINTR ends the loop, and the shortfall then fails the read.
        const ssize_t n = ::pread(m_nFile, pOut + nDone, nCount - nDone, nOffset + nDone);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        nDone += static_cast<uint32_t>(n);
    }
    if (pOut == nullptr || nDone != nCount)
        return FailRead(pBuffer);
    ClearError();
    return true;
}

bool CDescriptorStream::WriteAt(int64_t nOffset, const void* pBuffer, uint32_t nCount)
{
    const auto* pIn = static_cast<const uint8_t*>(pBuffer);
    uint32_t nDone = 0;
    while (nDone < nCount) {
        const ssize_t n = ::pwrite(m_nFile, pIn + nDone, nCount - nDone, nOffset + nDone);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero-byte write is treated as a failure so that the loop cannot spin forever; Write
        // sets the error.
        if (n <= 0)
            return false;
        nDone += static_cast<uint32_t>(n);
    }
    return true;
}

}  // namespace QRX
