/*
 * Provides handle-based file I/O over POSIX descriptors. Each handle points to a heap record
 * holding the descriptor and a ticket from the share table. Opening turns UTF-8 into wide text and
 * then into a POSIX path, checks share compatibility, opens the file and acquires a ticket.
 * Closing releases the ticket, closes the descriptor and frees the record. Reads and writes loop
 * until the whole count has moved and report any shortfall as an I/O error, and the typed
 * functions build on them to move single values in either byte order.
 */
#include "runtime/raw_file.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

#include "platform/share_table.h"
#include "runtime/memory.h"
#include "runtime/path_rules.h"
#include "runtime/thread_error.h"
#include "runtime/wide_text.h"

// The LSB functions pass bytes through unchanged and the MSB functions reverse them, which gives
// the named order only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "the typed file functions assume a little-endian host");

namespace {

// What a handle points to.
struct RawFile {
    int nFd = -1;
    // Zero means no share is held; the open path treats a zero from AcquireShare as failure.
    QRX::platform::ShareTicket shareTicket = 0;
};

// Both null and the invalid-handle sentinel map to null, so every entry point rejects them the
// same way.
RawFile* ToRecord(QRXFileHandle hFile)
{
    if (hFile == nullptr || hFile == QRXInvalidFileHandle())
        return nullptr;
    return static_cast<RawFile*>(hFile);
}

// Creation flags are checked in precedence order ALWAYS, CREATE_NEW, CREATE. For example,
// ALWAYS|CREATE gives O_CREAT without O_TRUNC, so an existing file keeps its contents. With no
// creation flag, opening a missing file fails.
int ToOpenFlags(uint32_t nFlags)
{
    int flags = ((nFlags & QRX_FILE_OPEN_WRITE) != 0 ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    if ((nFlags & QRX_FILE_OPEN_ALWAYS) != 0)
        flags |= O_CREAT;
    else if ((nFlags & QRX_FILE_OPEN_CREATE_NEW) != 0)
        flags |= O_CREAT | O_EXCL;
    else if ((nFlags & QRX_FILE_OPEN_CREATE) != 0)
        flags |= O_CREAT | O_TRUNC;
    return flags;
}

// The device and inode identify the file itself, so two paths to one file share an identity in the
// share table.
QRX::platform::FileIdentity IdentityOf(const struct stat& status)
{
    return {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

// Access is always read, plus write with QRX_FILE_OPEN_WRITE; sharing is always read, plus write
// with QRX_FILE_OPEN_SHARE_WRITE. For example, WRITE alone asks for read and write but lets other
// handles only read.
QRXError OpenPosix(const std::string& path, uint32_t nFlags, QRXFileHandle* pHandle)
{
    const int openFlags = ToOpenFlags(nFlags);
    const uint32_t access =
        QRX::platform::kShareRead | ((nFlags & QRX_FILE_OPEN_WRITE) != 0 ? QRX::platform::kShareWrite : 0);
    const uint32_t sharing =
        QRX::platform::kShareRead | ((nFlags & QRX_FILE_OPEN_SHARE_WRITE) != 0 ? QRX::platform::kShareWrite : 0);

    // An open that empties the file must be refused before it empties a file that an open handle
    // does not share.
    struct stat status {};
    // The check runs only for a truncating open of a file that already exists; when stat fails,
    // nothing is checked and open itself decides.
    if ((openFlags & O_TRUNC) != 0 && stat(path.c_str(), &status) == 0 &&
        QRX::platform::WouldRefuseShare(IdentityOf(status), access, sharing))
        return QRX_ERROR_FILE_OPEN_FAILED;

    // The mode is 0600 exactly when ToOpenFlags chose O_EXCL (CREATE_NEW without ALWAYS); open
    // applies the process umask to either mode.
    const mode_t mode = (nFlags & (QRX_FILE_OPEN_ALWAYS | QRX_FILE_OPEN_CREATE_NEW)) == QRX_FILE_OPEN_CREATE_NEW ? 0600 : 0666;
    const int fd = open(path.c_str(), openFlags, mode);
    if (fd < 0)
        return QRX_ERROR_FILE_OPEN_FAILED;

    QRX::platform::ShareTicket ticket = 0;
    RawFile* pRecord = nullptr;
    // The conditions short-circuit: a directory is refused only after it has been opened, and the
    // record is allocated without throwing. On any failure the ticket (still 0 if it was never
    // acquired) is released and the descriptor closed, so nothing leaks.
    if (fstat(fd, &status) == 0 && !S_ISDIR(status.st_mode) &&
        (ticket = QRX::platform::AcquireShare(IdentityOf(status), access, sharing)) != 0 &&
        (pRecord = new (std::nothrow) RawFile{fd, ticket}) != nullptr) {
        // Unless the caller asked for an unbuffered open, the kernel is told to expect random
        // access; the result of that hint is not checked.
        if ((nFlags & QRX_FILE_OPEN_UNBUFFERED) == 0)
            posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
        *pHandle = pRecord;
        return QRX_ERROR_NONE;
    }
    QRX::platform::ReleaseShare(ticket);
    close(fd);
    return QRX_ERROR_FILE_OPEN_FAILED;
}

QRXError OpenWide(const char16_t* pwszPath, uint32_t nFlags, QRXFileHandle* pHandle)
{
    // Without a place for the handle nobody could ever close the file, so nothing is opened.
    if (pHandle == nullptr)
        return QRX_ERROR_FILE_OPEN_FAILED;
    *pHandle = QRXInvalidFileHandle();
    if (pwszPath == nullptr)
        return QRX_ERROR_FILE_OPEN_FAILED;
    try {
        // Path conversion can throw, for example on allocation; the exception becomes an open
        // failure with the handle already set to invalid.
        return OpenPosix(QRX::detail::ToPosixPath(pwszPath), nFlags, pHandle);
    } catch (...) {
        return QRX_ERROR_FILE_OPEN_FAILED;
    }
}

// Transfers until the count is done, the end of the file is reached or an error occurs.
template <typename Transfer>
uint32_t TransferAll(uint32_t nCount, Transfer transfer)
{
    // EINTR retries the same chunk, and a zero return (end of file, or nothing written) stops the
    // loop. Example: with nCount 10, a first read of 4 and then 0 returns 4.
    uint32_t nDone = 0;
    while (nDone < nCount) {
        const ssize_t n = transfer(nDone, nCount - nDone);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // n never exceeds the requested nLeft, so it fits in uint32_t.
        nDone += static_cast<uint32_t>(n);
    }
    return nDone;
}

uint32_t ReadFully(int fd, void* pBuffer, uint32_t nCount)
{
    auto* pBytes = static_cast<uint8_t*>(pBuffer);
    return TransferAll(nCount, [&](uint32_t nDone, uint32_t nLeft) { return read(fd, pBytes + nDone, nLeft); });
}

uint32_t WriteFully(int fd, const void* pBuffer, uint32_t nCount)
{
    const auto* pBytes = static_cast<const uint8_t*>(pBuffer);
    return TransferAll(nCount, [&](uint32_t nDone, uint32_t nLeft) { return write(fd, pBytes + nDone, nLeft); });
}

// Unlike the other failures, this path leaves the done count untouched and records a thread error
// instead.
QRXError NullBuffer()
{
    QRXSetThreadErrorFromTable(QRX_ERROR_INVALID_PARAMETER, "pBuffer=NULL");
    return QRX_ERROR_INVALID_PARAMETER;
}

// The caller may pass null for the count. A partial transfer still reports how many bytes moved.
QRXError Reported(uint32_t nDone, bool bComplete, uint32_t* pnDone)
{
    if (pnDone != nullptr)
        *pnDone = nDone;
    return bComplete ? QRX_ERROR_NONE : QRX_ERROR_FILE_IO_ERROR;
}

// The unsigned integer of the same width as T, through which byte order is reversed.
template <typename T>
using Bits = std::conditional_t<sizeof(T) == 1, uint8_t,
                                std::conditional_t<sizeof(T) == 2, uint16_t,
                                                   std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;

// memcpy moves the value through an unsigned integer of the same width without type punning. A
// one-byte value passes through unchanged.
template <typename T>
T Reversed(T value)
{
    Bits<T> bits;
    std::memcpy(&bits, &value, sizeof bits);
    if constexpr (sizeof(T) == 2)
        bits = QRXSwapBytes16(bits);
    else if constexpr (sizeof(T) == 4)
        bits = QRXSwapBytes32(bits);
    else if constexpr (sizeof(T) == 8)
        bits = QRXSwapBytes64(bits);
    std::memcpy(&value, &bits, sizeof bits);
    return value;
}

// Reading goes into a zeroed temporary, so *pValue stays unchanged when the read is short or
// fails.
template <typename T>
QRXError ReadTyped(QRXFileHandle hFile, T* pValue, bool bMostSignificantFirst)
{
    if (pValue == nullptr)
        return NullBuffer();
    T value{};
    if (QRXFileRead(hFile, &value, sizeof(T), nullptr) != QRX_ERROR_NONE)
        return QRX_ERROR_FILE_IO_ERROR;
    *pValue = bMostSignificantFirst ? Reversed(value) : value;
    return QRX_ERROR_NONE;
}

template <typename T>
QRXError WriteTyped(QRXFileHandle hFile, T value, bool bMostSignificantFirst)
{
    const T stored = bMostSignificantFirst ? Reversed(value) : value;
    return QRXFileWrite(hFile, &stored, sizeof(T), nullptr) == QRX_ERROR_NONE ? QRX_ERROR_NONE
                                                                              : QRX_ERROR_FILE_IO_ERROR;
}

}  // namespace

// A null path still goes through OpenWide, so *pHandle is set to invalid. A conversion failure
// does the same here.
QRXError QRXFileOpen(const char* pszPath, uint32_t nFlags, QRXFileHandle* pHandle)
{
    if (pszPath == nullptr)
        return OpenWide(nullptr, nFlags, pHandle);
    try {
        const std::u16string path = QRXUtf8ToWide(std::string(pszPath));
        return OpenWide(path.c_str(), nFlags, pHandle);
    } catch (...) {
        if (pHandle != nullptr)
            *pHandle = QRXInvalidFileHandle();
        return QRX_ERROR_FILE_OPEN_FAILED;
    }
}

QRXError QRXFileOpenW(const char16_t* pwszPath, uint32_t nFlags, QRXFileHandle* pHandle)
{
    return OpenWide(pwszPath, nFlags, pHandle);
}

// The share is released before the descriptor closes. The record is freed even when close fails,
// so the handle is dead either way.
QRXError QRXFileClose(QRXFileHandle hFile)
{
    RawFile* pRecord = ToRecord(hFile);
    if (pRecord == nullptr)
        return QRX_ERROR_FILE_CLOSE_ERROR;
    QRX::platform::ReleaseShare(pRecord->shareTicket);
    const int result = close(pRecord->nFd);
    delete pRecord;
    return result == 0 ? QRX_ERROR_NONE : QRX_ERROR_FILE_CLOSE_ERROR;
}

// fsync fails with EINVAL or EROFS on objects that hold nothing to commit; those cases count as
// success.
QRXError QRXFileFlush(QRXFileHandle hFile)
{
    RawFile* pRecord = ToRecord(hFile);
    if (pRecord == nullptr)
        return QRX_ERROR_FILE_IO_ERROR;
    if (fsync(pRecord->nFd) == 0)
        return QRX_ERROR_NONE;
    // Devices and pipes hold nothing to commit.
    return errno == EINVAL || errno == EROFS ? QRX_ERROR_NONE : QRX_ERROR_FILE_IO_ERROR;
}

// The buffer check comes first, so a null buffer with a bad handle reports an invalid parameter
// rather than an I/O error.
QRXError QRXFileRead(QRXFileHandle hFile, void* pBuffer, uint32_t nCount, uint32_t* pnRead)
{
    if (pBuffer == nullptr)
        return NullBuffer();
    RawFile* pRecord = ToRecord(hFile);
    if (pRecord == nullptr)
        return Reported(0, false, pnRead);
    const uint32_t nDone = ReadFully(pRecord->nFd, pBuffer, nCount);
    return Reported(nDone, nDone == nCount, pnRead);
}

QRXError QRXFileWrite(QRXFileHandle hFile, const void* pBuffer, uint32_t nCount, uint32_t* pnWritten)
{
    if (pBuffer == nullptr)
        return NullBuffer();
    RawFile* pRecord = ToRecord(hFile);
    if (pRecord == nullptr)
        return Reported(0, false, pnWritten);
    const uint32_t nDone = WriteFully(pRecord->nFd, pBuffer, nCount);
    return Reported(nDone, nDone == nCount, pnWritten);
}

// The bound keeps nOffset + nCount within int64 and so within off_t. For example, nOffset =
// INT64_MAX - 5 with nCount 10 is refused. pread leaves the descriptor's position unchanged.
QRXError QRXFileReadAt(QRXFileHandle hFile, uint64_t nOffset, void* pBuffer, uint32_t nCount, uint32_t* pnRead)
{
    if (pBuffer == nullptr)
        return NullBuffer();
    RawFile* pRecord = ToRecord(hFile);
    if (pRecord == nullptr || nOffset > static_cast<uint64_t>(INT64_MAX) - nCount)
        return Reported(0, false, pnRead);
    auto* pBytes = static_cast<uint8_t*>(pBuffer);
    const uint32_t nDone = TransferAll(nCount, [&](uint32_t nAt, uint32_t nLeft) {
        return pread(pRecord->nFd, pBytes + nAt, nLeft, static_cast<off_t>(nOffset + nAt));
    });
    return Reported(nDone, nDone == nCount, pnRead);
}

// nMoveMethod is 0 from the start, 1 from the current position or 2 from the end; any other value
// gives -1.
int64_t QRXFileSeek(QRXFileHandle hFile, int64_t nDistance, int32_t nMoveMethod)
{
    RawFile* pRecord = ToRecord(hFile);
    return pRecord == nullptr ? -1 : QRXFdSeek(pRecord->nFd, nDistance, nMoveMethod);
}

int64_t QRXFileTell(QRXFileHandle hFile)
{
    return QRXFileSeek(hFile, 0, 1);
}

// Every failure, including a size above INT64_MAX, maps to insufficient privilege. After resizing,
// the position moves to the new end: a 100-byte file set to 40 leaves the position at 40.
QRXError QRXFileSetSize(QRXFileHandle hFile, uint64_t nSize)
{
    RawFile* pRecord = ToRecord(hFile);
    if (pRecord == nullptr || nSize > static_cast<uint64_t>(INT64_MAX) ||
        ftruncate(pRecord->nFd, static_cast<off_t>(nSize)) != 0)
        return QRX_ERROR_INSUFFICIENT_PRIVILEGE;
    return lseek(pRecord->nFd, 0, SEEK_END) < 0 ? QRX_ERROR_INSUFFICIENT_PRIVILEGE : QRX_ERROR_NONE;
}

// UTIME_OMIT keeps the access time, and only the modification time becomes now.
QRXError QRXFileTouch(QRXFileHandle hFile)
{
    RawFile* pRecord = ToRecord(hFile);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    return pRecord != nullptr && futimens(pRecord->nFd, times) == 0 ? QRX_ERROR_NONE : QRX_ERROR_FILE_IO_ERROR;
}

// Succeeds only for the two privilege names compared below; bEnable is ignored.
QRXError QRXSetTokenPrivilege(void* hToken, const char16_t* pwszPrivilege, bool /*bEnable*/)
{
    if (hToken == nullptr || pwszPrivilege == nullptr)
        return QRX_ERROR_INSUFFICIENT_PRIVILEGE;
    const std::u16string name(pwszPrivilege);
    return name == u"SeManageVolumePrivilege" || name == u"SeIncreaseQuotaPrivilege" ? QRX_ERROR_NONE
                                                                                      : QRX_ERROR_INSUFFICIENT_PRIVILEGE;
}

// Returns 0 for a null path, a failed conversion, a missing file or a directory, so 0 does not
// distinguish these from an empty file.
uint64_t QRXGetFileSize(const char* pszPath)
{
    if (pszPath == nullptr)
        return 0;
    try {
        return QRXGetFileSizeW(QRXUtf8ToWide(std::string(pszPath)).c_str());
    } catch (...) {
        return 0;
    }
}

uint64_t QRXGetFileSizeW(const char16_t* pwszPath)
{
    if (pwszPath == nullptr)
        return 0;
    try {
        struct stat status {};
        // A directory has no size of its own, as on Windows.
        if (stat(QRX::detail::ToPosixPath(pwszPath).c_str(), &status) != 0 || S_ISDIR(status.st_mode))
            return 0;
        return static_cast<uint64_t>(status.st_size);
    } catch (...) {
        return 0;
    }
}

// Keeps only the low 32 bits: a size of 0x100000010 gives 16.
uint32_t QRXGetFileSizeLowW(const char16_t* pwszPath)
{
    return static_cast<uint32_t>(QRXGetFileSizeW(pwszPath));
}

// The origin codes match QRXFileSeek's; an unknown code returns -1 without calling lseek.
int64_t QRXFdSeek(int nFd, int64_t nOffset, int32_t nOrigin)
{
    int whence = 0;
    switch (nOrigin) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default: return -1;
    }
    return lseek(nFd, static_cast<off_t>(nOffset), whence);
}

int64_t QRXFdTell(int nFd)
{
    return lseek(nFd, 0, SEEK_CUR);
}

// Gives -1 for a null or invalid handle, the same value a failed open leaves in a descriptor.
int QRX::detail::FileDescriptor(QRXFileHandle hFile)
{
    const RawFile* pRecord = ToRecord(hFile);
    return pRecord != nullptr ? pRecord->nFd : -1;
}

// ---- Typed functions ------------------------------------------------------------------------------

QRXError QRXFileReadFloatLSB(QRXFileHandle h, float* p) { return ReadTyped(h, p, false); }
QRXError QRXFileReadFloatMSB(QRXFileHandle h, float* p) { return ReadTyped(h, p, true); }
QRXError QRXFileReadDoubleLSB(QRXFileHandle h, double* p) { return ReadTyped(h, p, false); }
QRXError QRXFileReadDoubleMSB(QRXFileHandle h, double* p) { return ReadTyped(h, p, true); }
// A one-byte value has no byte order, so the UInt8 MSB and LSB functions behave the same.
QRXError QRXFileReadUInt8LSB(QRXFileHandle h, uint8_t* p) { return ReadTyped(h, p, false); }
QRXError QRXFileReadUInt8MSB(QRXFileHandle h, uint8_t* p) { return ReadTyped(h, p, true); }
QRXError QRXFileReadUInt16LSB(QRXFileHandle h, uint16_t* p) { return ReadTyped(h, p, false); }
QRXError QRXFileReadUInt16MSB(QRXFileHandle h, uint16_t* p) { return ReadTyped(h, p, true); }
QRXError QRXFileReadUInt32LSB(QRXFileHandle h, uint32_t* p) { return ReadTyped(h, p, false); }
QRXError QRXFileReadUInt32MSB(QRXFileHandle h, uint32_t* p) { return ReadTyped(h, p, true); }
QRXError QRXFileReadUInt64LSB(QRXFileHandle h, uint64_t* p) { return ReadTyped(h, p, false); }
QRXError QRXFileReadUInt64MSB(QRXFileHandle h, uint64_t* p) { return ReadTyped(h, p, true); }

// MSB writers store the reversed bytes; a short write gives an I/O error, and the bytes already
// written stay in the file.
QRXError QRXFileWriteFloatLSB(QRXFileHandle h, float v) { return WriteTyped(h, v, false); }
QRXError QRXFileWriteFloatMSB(QRXFileHandle h, float v) { return WriteTyped(h, v, true); }
QRXError QRXFileWriteDoubleLSB(QRXFileHandle h, double v) { return WriteTyped(h, v, false); }
QRXError QRXFileWriteDoubleMSB(QRXFileHandle h, double v) { return WriteTyped(h, v, true); }
QRXError QRXFileWriteUInt8LSB(QRXFileHandle h, uint8_t v) { return WriteTyped(h, v, false); }
QRXError QRXFileWriteUInt8MSB(QRXFileHandle h, uint8_t v) { return WriteTyped(h, v, true); }
QRXError QRXFileWriteUInt16LSB(QRXFileHandle h, uint16_t v) { return WriteTyped(h, v, false); }
QRXError QRXFileWriteUInt16MSB(QRXFileHandle h, uint16_t v) { return WriteTyped(h, v, true); }
QRXError QRXFileWriteUInt32LSB(QRXFileHandle h, uint32_t v) { return WriteTyped(h, v, false); }
QRXError QRXFileWriteUInt32MSB(QRXFileHandle h, uint32_t v) { return WriteTyped(h, v, true); }
QRXError QRXFileWriteUInt64LSB(QRXFileHandle h, uint64_t v) { return WriteTyped(h, v, false); }
QRXError QRXFileWriteUInt64MSB(QRXFileHandle h, uint64_t v) { return WriteTyped(h, v, true); }
