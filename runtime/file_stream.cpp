/*
 * Implements three byte streams: one over a local file through a raw handle, a header-editor
 * variant whose positioned read goes through seek and read, and one that forwards every call to
 * application callbacks held in process-wide atomics. The file stream keeps its own position and
 * size fields beside the descriptor, and transfers advance the position only on success. After a
 * failure part-way through, ResyncHandle moves the descriptor back to the position field. Absolute
 * seeks add a base offset that Tell subtracts. File attributes come from statx, or from stat where
 * statx is unavailable, and are converted to 100-ns counts since 1601.
 */
#include "runtime/file_stream.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <new>
#include <string>
#include <sys/stat.h>

#include "runtime/path_rules.h"

namespace QRX {

namespace {

// Stripped from the saved flags by Clone and Reopen, so a second open never creates or empties the
// file.
constexpr uint32_t kCreateFlags = QRX_FILE_OPEN_CREATE | QRX_FILE_OPEN_CREATE_NEW;
// An all-ones length asks for a lock reaching to the end of the file.
constexpr uint64_t kToEndOfFile = std::numeric_limits<uint64_t>::max();
// The largest offset a signed 64-bit file offset can hold; a range ending beyond it cannot be
// expressed.
constexpr uint64_t kMaxOffset = std::numeric_limits<int64_t>::max();

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kWindowsEpochShift = 116444736000000000;

// Zero-initialised, so fields not filled by a source read as 0.
struct FileAttributes {
    uint64_t nSize = 0;
    struct timespec access {};
    struct timespec write {};
    struct timespec creation {};
};

// The size and times of a path. Not every file system records a birth time; the last status change
// is the closest it keeps.
bool ReadAttributes(const std::string& path, FileAttributes& attributes)
{
    // The birth time is requested as well, but the returned mask says whether the file system
    // actually filled it in.
    struct statx status {};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &status) == 0) {
        const auto toSpec = [](const struct statx_timestamp& t) { return timespec{t.tv_sec, t.tv_nsec}; };
        attributes.nSize = status.stx_size;
        attributes.access = toSpec(status.stx_atime);
        attributes.write = toSpec(status.stx_mtime);
        attributes.creation = toSpec((status.stx_mask & STATX_BTIME) != 0 ? status.stx_btime : status.stx_ctime);
        return true;
    }
    // Where statx is filtered out (some sandboxes), stat still has the rest.
    struct stat fallback {};
    // Only ENOSYS from statx leads to the stat fallback; any other failure, such as a missing
    // path, returns false at once.
    if (errno != ENOSYS || stat(path.c_str(), &fallback) != 0)
        return false;
    attributes.nSize = static_cast<uint64_t>(fallback.st_size);
    attributes.access = fallback.st_atim;
    attributes.write = fallback.st_mtim;
    attributes.creation = fallback.st_ctim;
    return true;
}

uint64_t ToFileTime(const struct timespec& time)
{
    // Computed in 128 bits so that a large seconds count cannot overflow before the clamp.
    // Example: tv_sec 1 and tv_nsec 500 give 10000000 + 5 + 116444736000000000 ticks. A time
    // before 1601 is clamped to 0.
    const __int128 nTicks = static_cast<__int128>(time.tv_sec) * 10000000 + time.tv_nsec / 100 + kWindowsEpochShift;
    return nTicks < 0 ? 0 : static_cast<uint64_t>(nTicks);
}

// The fcntl record for [nOffset, nOffset + nLength); false for a range that cannot be expressed.
bool ToLockRange(uint64_t nOffset, uint64_t nLength, struct flock& lock)
{
    // An offset above the signed maximum, or a zero length, cannot be locked.
    if (nOffset > kMaxOffset || nLength == 0)
        return false;
    lock = {};
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(nOffset);
    if (nLength == kToEndOfFile)
        lock.l_len = 0;  // to the end of the file, however it grows
    else if (nLength > kMaxOffset - nOffset)
        return false;
    else
        lock.l_len = static_cast<off_t>(nLength);
    return true;
}

bool SetLock(QRXFileHandle hFile, struct flock& lock, bool bWait)
{
    const int nFd = detail::FileDescriptor(hFile);
    // A stream with no descriptor fails without calling fcntl.
    if (nFd < 0)
        return false;
    int nResult = 0;
    do {
        // Open-file-description locks belong to the handle, not to the process, so two handles in
        // one process can block each other. The waiting form blocks until the lock is free. A call
        // interrupted by a signal is retried, so a signal never turns into a lock failure.
        nResult = fcntl(nFd, bWait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
    } while (nResult != 0 && errno == EINTR);
    return nResult == 0;
}

}  // namespace

// ---- File stream ----------------------------------------------------------------------------------

CFileIOStream::CFileIOStream() = default;

CFileIOStream::~CFileIOStream()
{
    // The close result is dropped, since a destructor has nowhere to report it.
    if (m_hFile != nullptr)
        QRXFileClose(m_hFile);
}

CError CFileIOStream::OpenWithFlags(const CWideText& path, uint32_t nFlags)
{
    // A second open must not lose the handle of the first.
    if (m_hFile != nullptr)
        (void)CFileIOStream::Close();
    m_Path = path;
    m_nOpenFlags = nFlags;
    QRXFileHandle hFile = nullptr;
    const QRXError eResult = QRXFileOpenW(path.c_str(), nFlags, &hFile);
    // Set before the check, so a successful open clears any earlier error.
    SetError(eResult);
    if (eResult != QRX_ERROR_NONE)
        return *this;
    // The handle is kept only on success. After a failed open the stream is closed, but the path
    // and flags still record the attempt.
    m_hFile = hFile;
    (void)CIOStream::Open(path, (nFlags & QRX_FILE_OPEN_WRITE) != 0);
    // Only a create without the always flag is known to leave the file empty; every other open
    // asks the file system for the size.
    m_nSize = (nFlags & QRX_FILE_OPEN_CREATE) != 0 && (nFlags & QRX_FILE_OPEN_ALWAYS) == 0
                  ? 0
                  : static_cast<int64_t>(QRXGetFileSizeW(path.c_str()));
    return *this;
}

CError CFileIOStream::Open(const CWideText& name, bool bWrite)
{
    return OpenWithFlags(name, bWrite ? QRX_FILE_OPEN_WRITE | QRX_FILE_OPEN_CREATE : QRX_FILE_OPEN_READ);
}

CError CFileIOStream::OpenEx(const CWideText& path, bool bWrite, bool bTruncate, bool bShareWrite)
{
    uint32_t nFlags = QRX_FILE_OPEN_READ;
    if (bWrite)
        nFlags = QRX_FILE_OPEN_WRITE | (bTruncate ? QRX_FILE_OPEN_CREATE : QRX_FILE_OPEN_ALWAYS);
    if (bShareWrite)
        nFlags |= QRX_FILE_OPEN_SHARE_WRITE;
    return OpenWithFlags(path, nFlags);
}

CError CFileIOStream::Close()
{
    if (m_hFile != nullptr) {
        // The close result is kept as the stream's error, and the handle is dropped even when the
        // close fails.
        SetError(QRXFileClose(m_hFile));
        m_hFile = nullptr;
    }
    (void)CIOStream::Close();
    return *this;
}

std::unique_ptr<CFileIOStream> CFileIOStream::NewOfSameClass() const
{
    return std::unique_ptr<CFileIOStream>(new (std::nothrow) CFileIOStream());
}

std::unique_ptr<CIOStream> CFileIOStream::Clone()
{
    std::unique_ptr<CFileIOStream> clone = NewOfSameClass();
    // OpenWithFlags is virtual, so a subclass's clone opens through that subclass's own open.
    if (!clone || clone->OpenWithFlags(m_Path, m_nOpenFlags & ~kCreateFlags).Failed())
        return nullptr;
    // The clone starts at relative position 0. Its descriptor is moved to the base offset so that
    // its position field and Tell agree with it.
    if (m_nBaseOffset != 0) {
        clone->m_nBaseOffset = m_nBaseOffset;
        if (QRXFileSeek(clone->m_hFile, m_nBaseOffset, 0) != m_nBaseOffset)
            return nullptr;
        clone->m_nPosition = m_nBaseOffset;
    }
    return clone;
}

std::string CFileIOStream::LocalPath() const
{
    return m_hFile != nullptr ? detail::ToPosixPath(m_Path) : std::string();
}

CError CFileIOStream::Reopen()
{
    const int64_t nPosition = Tell();
    // Copied first, because OpenWithFlags assigns m_Path from its argument and would otherwise
    // read the member it is writing.
    const CWideText path = m_Path;
    if (OpenWithFlags(path, m_nOpenFlags & ~kCreateFlags).Failed())
        return *this;
    if (m_nBaseOffset != 0 && QRXFileSeek(m_hFile, m_nBaseOffset, 0) != m_nBaseOffset) {
        SetError(QRX_ERROR_FILE_IO_ERROR);
        return *this;
    }
    // The reopened descriptor stands at the base offset. The relative seek below adds the base
    // again; for example, base 100 and Tell 50 give an absolute target of 150.
    m_nPosition = m_nBaseOffset;
    if (nPosition > 0)
        (void)Seek(nPosition, 0);
    return *this;
}

bool CFileIOStream::Seek(int64_t nOffset, int32_t nOrigin)
{
    int64_t nTarget = nOffset;
    // Only a seek from the start adds the base offset; seeks from the current position and from
    // the end use the offset as given.
    if (nOrigin == 0 && __builtin_add_overflow(nOffset, m_nBaseOffset, &nTarget)) {
        SetError(QRX_ERROR_FILE_READ_WRITE);
        m_nPosition = -1;
        return false;
    }
    // These no-op seeks make no system call and leave the stream's error as it was.
    if ((nOrigin == 1 && nTarget == 0) || (nOrigin == 0 && nTarget == m_nPosition))
        return IsSeekable();
    // The result is the new absolute position, or -1 on failure.
    const int64_t nResult = QRXFileSeek(m_hFile, nTarget, nOrigin);
    if (nResult == -1) {
        SetError(QRX_ERROR_FILE_READ_WRITE);
        m_nPosition = -1;
        return false;
    }
    ClearError();
    m_nPosition = nResult;
    // The size grows only in write mode, where a later write would extend the file to this point.
    if (m_bWrite && m_nPosition > m_nSize)
        m_nSize = m_nPosition;
    return true;
}

int64_t CFileIOStream::Tell()
{
    const int64_t nRelative = m_nPosition - m_nBaseOffset;
    // A position of -1 (unknown), or one below the base offset, reports 0.
    return nRelative < 0 ? 0 : nRelative;
}

void CFileIOStream::ResyncHandle()
{
    // With the position unknown (-1) there is nothing to return to, so the descriptor stays where
    // it is.
    if (m_nPosition >= 0)
        (void)QRXFileSeek(m_hFile, m_nPosition, 0);
}

bool CFileIOStream::Read(void* pBuffer, uint32_t nCount)
{
    uint32_t nRead = 0;
    const QRXError eResult = QRXFileRead(m_hFile, pBuffer, nCount, &nRead);
    if (eResult == QRX_ERROR_NONE) {
        // Success means exactly nCount bytes were transferred, so the position advances by the
        // full count. On failure the position field stays unchanged.
        m_nPosition += nCount;
        return true;
    }
    SetError(eResult);
    // Bytes taken before the failure moved the descriptor, so it is brought back to the position
    // field.
    if (nRead != 0)
        ResyncHandle();
    return false;
}

bool CFileIOStream::ReadPartial(void* pBuffer, uint32_t nCount, uint32_t& nRead)
{
    nRead = 0;
    const QRXError eResult = QRXFileRead(m_hFile, pBuffer, nCount, &nRead);
    // Any bytes count as success even if the raw read also reported an error. Example: asking for
    // 100 bytes with 40 left returns true, sets nRead to 40 and advances 40. Zero bytes with an
    // error return false.
    if (eResult == QRX_ERROR_NONE || nRead > 0) {
        m_nPosition += nRead;
        return true;
    }
    SetError(eResult);
    return false;
}

bool CFileIOStream::ReadAt(int64_t nOffset, void* pBuffer, uint32_t nCount)
{
    // A negative offset is refused by the raw read as an offset beyond every file.
    const QRXError eResult = QRXFileReadAt(m_hFile, static_cast<uint64_t>(nOffset), pBuffer, nCount, nullptr);
    if (eResult == QRX_ERROR_NONE)
        return true;
    SetError(eResult);
    return false;
}

bool CFileIOStream::Write(const void* pBuffer, uint32_t nCount)
{
    uint32_t nWritten = 0;
    const QRXError eResult = QRXFileWrite(m_hFile, pBuffer, nCount, &nWritten);
    // Set before the check, so a success clears an earlier error.
    SetError(eResult);
    if (eResult != QRX_ERROR_NONE) {
        if (nWritten != 0)
            ResyncHandle();
        return false;
    }
    m_nPosition += nCount;
    if (m_nPosition > m_nSize)
        m_nSize = m_nPosition;
    return true;
}

void CFileIOStream::Flush()
{
    // Every raw flush failure is reported as 92 rather than as its own code. A closed stream does
    // nothing.
    if (m_hFile != nullptr && QRXFileFlush(m_hFile) != QRX_ERROR_NONE)
        SetError(QRX_ERROR_FILE_IO_ERROR);
}

bool CFileIOStream::LockRange(uint64_t nOffset, uint64_t nLength, bool bExclusive, bool bWait)
{
    struct flock lock {};
    if (!ToLockRange(nOffset, nLength, lock))
        return false;
    lock.l_type = bExclusive ? F_WRLCK : F_RDLCK;
    return SetLock(m_hFile, lock, bWait);
}

bool CFileIOStream::UnlockRange(uint64_t nOffset, uint64_t nLength)
{
    struct flock lock {};
    if (!ToLockRange(nOffset, nLength, lock))
        return false;
    lock.l_type = F_UNLCK;
    // Unlocking never waits.
    return SetLock(m_hFile, lock, false);
}

bool CFileIOStream::GetFileInfo(const CWideText& path, uint64_t* pnSize, uint64_t* pnLastAccessTime,
                                uint64_t* pnLastWriteTime, uint64_t* pnCreationTime)
{
    FileAttributes attributes;
    // An exception from the path conversion becomes a plain false.
    try {
        if (!ReadAttributes(detail::ToPosixPath(path), attributes))
            return false;
    } catch (...) {
        return false;
    }
    // Outputs are written only once the attributes were read.
    if (pnSize != nullptr)
        *pnSize = attributes.nSize;
    if (pnLastAccessTime != nullptr)
        *pnLastAccessTime = ToFileTime(attributes.access);
    if (pnLastWriteTime != nullptr)
        *pnLastWriteTime = ToFileTime(attributes.write);
    if (pnCreationTime != nullptr)
        *pnCreationTime = ToFileTime(attributes.creation);
    return true;
}

uint64_t CFileIOStream::GetLastAccessTime()
{
    uint64_t nTime = 0;
    // Uses the path of the last open, so a closed stream still reports times for that path.
    return GetFileInfo(m_Path, nullptr, &nTime, nullptr, nullptr) ? nTime : 0;
}

uint64_t CFileIOStream::GetLastWriteTime()
{
    uint64_t nTime = 0;
    return GetFileInfo(m_Path, nullptr, nullptr, &nTime, nullptr) ? nTime : 0;
}

uint64_t CFileIOStream::GetCreationTime()
{
    uint64_t nTime = 0;
    return GetFileInfo(m_Path, nullptr, nullptr, nullptr, &nTime) ? nTime : 0;
}

bool CFileIOStream::SetFileSize(uint64_t nSize)
{
    if (m_hFile == nullptr || QRXFileSetSize(m_hFile, nSize) != QRX_ERROR_NONE)
        return false;
    // The raw call leaves the descriptor at the new end; the stream stays where it was.
    ResyncHandle();
    // The size field changes only after the raw resize succeeded.
    m_nSize = static_cast<int64_t>(nSize);
    return true;
}

// ---- Editor stream --------------------------------------------------------------------------------

std::unique_ptr<CFileIOStream> CEditorFileStream::NewOfSameClass() const
{
    // Makes a clone of an editor stream also be an editor stream.
    return std::unique_ptr<CFileIOStream>(new (std::nothrow) CEditorFileStream());
}

bool CEditorFileStream::ReadAt(int64_t nOffset, void* pBuffer, uint32_t nCount)
{
    (void)SavePosition();
    // The offset passes through Seek, so the base offset is added to it, unlike the raw positioned
    // read of the file stream.
    const bool bRead = Seek(nOffset, 0) && Read(pBuffer, nCount);
    // Captured before the restore, which may change the stream's error.
    const CError failure = GetError();
    (void)RestorePosition();
    // The seek back must not make a failed read look like a success.
    if (!bRead)
        SetError(failure);
    return bRead;
}

// ---- Application callbacks ------------------------------------------------------------------------

namespace {

// Process-wide, set before use and read at every call.
struct IOCallbacks {
    std::atomic<QRXIOOpenCallback> pfnOpen{nullptr};
    std::atomic<QRXIOOpenWCallback> pfnOpenW{nullptr};
    std::atomic<QRXIOCloseCallback> pfnClose{nullptr};
    std::atomic<QRXIOReadCallback> pfnRead{nullptr};
    std::atomic<QRXIOReadAtCallback> pfnReadAt{nullptr};
    std::atomic<QRXIOReadPartialCallback> pfnReadPartial{nullptr};
    std::atomic<QRXIOSeekCallback> pfnSeek{nullptr};
    std::atomic<QRXIOTellCallback> pfnTell{nullptr};
    std::atomic<QRXIOSizeCallback> pfnSize{nullptr};
};

IOCallbacks g_callbacks;

// Relaxed ordering suffices because only the pointer value is read; nothing else is published
// along with it.
template <typename Callback>
Callback Load(const std::atomic<Callback>& callback)
{
    return callback.load(std::memory_order_relaxed);
}

// Calls an application callback; an exception thrown by it ends there, as an I/O failure.
template <typename Callback, typename... Args>
QRXError Call(Callback pfnCallback, Args... args)
{
    try {
        return pfnCallback(args...);
    } catch (...) {
        return QRX_ERROR_FILE_IO_ERROR;
    }
}

}  // namespace

CFileIOStreamCallBacks::~CFileIOStreamCallBacks()
{
    (void)CFileIOStreamCallBacks::Close();
}

std::unique_ptr<CFileIOStream> CFileIOStreamCallBacks::NewOfSameClass() const
{
    return std::unique_ptr<CFileIOStream>(new (std::nothrow) CFileIOStreamCallBacks());
}

CError CFileIOStreamCallBacks::OpenWithFlags(const CWideText& path, uint32_t nFlags)
{
    // A second open must not lose the application's first handle.
    if (m_pClient != nullptr)
        (void)CFileIOStreamCallBacks::Close();
    m_Path = path;
    m_nOpenFlags = nFlags;
    // Without an open callback nothing can be opened, and saying so keeps a caller from reading on.
    QRXError eResult = QRX_ERROR_FILE_OPEN_FAILED;
    void* pClient = nullptr;
    // The wide callback takes priority; the narrow one receives the path converted to UTF-8.
    if (QRXIOOpenWCallback pfnOpenW = Load(g_callbacks.pfnOpenW))
        eResult = Call(pfnOpenW, path.c_str(), &pClient);
    else if (QRXIOOpenCallback pfnOpen = Load(g_callbacks.pfnOpen))
        eResult = Call(pfnOpen, path.ToUtf8(), &pClient);
    SetError(eResult);
    if (eResult == QRX_ERROR_NONE) {
        // The client handle is stored only on success, so a failed open leaves the stream closed.
        m_pClient = pClient;
        (void)CIOStream::Open(path, (nFlags & QRX_FILE_OPEN_WRITE) != 0);
    }
    return *this;
}

CError CFileIOStreamCallBacks::Close()
{
    QRXIOCloseCallback pfnClose = Load(g_callbacks.pfnClose);
    // Without a close callback the client handle stays set, so a later Close can still release it
    // once a callback exists.
    if (pfnClose != nullptr && m_pClient != nullptr) {
        SetError(Call(pfnClose, m_pClient));
        m_pClient = nullptr;
    }
    return *this;
}

bool CFileIOStreamCallBacks::Read(void* pBuffer, uint32_t nCount)
{
    QRXIOReadCallback pfnRead = Load(g_callbacks.pfnRead);
    // Success is decided by the callback's code alone, and that code replaces any earlier error.
    SetError(pfnRead != nullptr ? Call(pfnRead, m_pClient, pBuffer, nCount) : QRX_ERROR_FILE_IO_ERROR);
    return !Failed();
}

bool CFileIOStreamCallBacks::ReadPartial(void* pBuffer, uint32_t nCount, uint32_t& nRead)
{
    // Zeroed first, so a callback that does not write the count reports 0 bytes. Unlike the file
    // stream, the error code rather than the byte count decides success here.
    nRead = 0;
    QRXIOReadPartialCallback pfnReadPartial = Load(g_callbacks.pfnReadPartial);
    SetError(pfnReadPartial != nullptr ? Call(pfnReadPartial, m_pClient, pBuffer, nCount, &nRead)
                                       : QRX_ERROR_FILE_IO_ERROR);
    return !Failed();
}

bool CFileIOStreamCallBacks::ReadAt(int64_t nOffset, void* pBuffer, uint32_t nCount)
{
    QRXIOReadAtCallback pfnReadAt = Load(g_callbacks.pfnReadAt);
    SetError(pfnReadAt != nullptr ? Call(pfnReadAt, m_pClient, nOffset, pBuffer, nCount) : QRX_ERROR_FILE_IO_ERROR);
    return !Failed();
}

bool CFileIOStreamCallBacks::Seek(int64_t nOffset, int32_t nOrigin)
{
    QRXIOSeekCallback pfnSeek = Load(g_callbacks.pfnSeek);
    SetError(pfnSeek != nullptr ? Call(pfnSeek, m_pClient, nOffset, nOrigin) : QRX_ERROR_FILE_IO_ERROR);
    return !Failed();
}

int64_t CFileIOStreamCallBacks::Tell()
{
    QRXIOTellCallback pfnTell = Load(g_callbacks.pfnTell);
    if (pfnTell == nullptr)
        return -1;
    // Stays -1 when the callback does not write a position; the position is returned even when the
    // callback reports an error.
    int64_t nPosition = -1;
    SetError(Call(pfnTell, m_pClient, &nPosition));
    return nPosition;
}

int64_t CFileIOStreamCallBacks::Size()
{
    QRXIOSizeCallback pfnSize = Load(g_callbacks.pfnSize);
    if (pfnSize == nullptr)
        return m_nSize;
    // Stays -1 when the callback does not write a size.
    int64_t nSize = -1;
    SetError(Call(pfnSize, m_pClient, &nSize));
    return nSize;
}

}  // namespace QRX

QRX::CError QRXSetIOCallbacks(QRXIOOpenCallback pfnOpen, QRXIOOpenWCallback pfnOpenW, QRXIOCloseCallback pfnClose,
                              QRXIOReadCallback pfnRead, QRXIOReadAtCallback pfnReadAt,
                              QRXIOReadPartialCallback pfnReadPartial, QRXIOSeekCallback pfnSeek,
                              QRXIOTellCallback pfnTell, QRXIOSizeCallback pfnSize)
{
    // Nine separate stores: a stream used while this runs may see a mix of old and new callbacks.
    constexpr auto kRelaxed = std::memory_order_relaxed;
    QRX::g_callbacks.pfnOpen.store(pfnOpen, kRelaxed);
    QRX::g_callbacks.pfnOpenW.store(pfnOpenW, kRelaxed);
    QRX::g_callbacks.pfnClose.store(pfnClose, kRelaxed);
    QRX::g_callbacks.pfnRead.store(pfnRead, kRelaxed);
    QRX::g_callbacks.pfnReadAt.store(pfnReadAt, kRelaxed);
    QRX::g_callbacks.pfnReadPartial.store(pfnReadPartial, kRelaxed);
    QRX::g_callbacks.pfnSeek.store(pfnSeek, kRelaxed);
    QRX::g_callbacks.pfnTell.store(pfnTell, kRelaxed);
    QRX::g_callbacks.pfnSize.store(pfnSize, kRelaxed);
    // Always reports success; no callback is checked.
    return QRX::CError();
}

bool QRXHasIOCallbacks()
{
    const QRX::IOCallbacks& c = QRX::g_callbacks;
    // A single callback set is enough for true, even when it is not the open callback.
    return QRX::Load(c.pfnOpen) || QRX::Load(c.pfnOpenW) || QRX::Load(c.pfnClose) || QRX::Load(c.pfnRead) ||
           QRX::Load(c.pfnReadAt) || QRX::Load(c.pfnReadPartial) || QRX::Load(c.pfnSeek) || QRX::Load(c.pfnTell) ||
           QRX::Load(c.pfnSize);
}
