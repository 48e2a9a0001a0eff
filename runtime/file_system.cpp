/*
 * Implements the flat file-system calls on POSIX. Each wide (UTF-16) entry point rejects null,
 * converts its path with ToPosixPath and runs a helper from the anonymous namespace inside
 * Guarded. Each narrow entry point decodes UTF-8 with Decode and forwards to its wide twin. Copy
 * tries copy_file_range before a read/write loop, rename asks the kernel not to replace, and
 * delete falls back to a wildcard search for names ending in '*'. Tree removal works through
 * descriptors of the directory being emptied, and the time queries turn statx or stat seconds into
 * milliseconds.
 */
#include "runtime/file_system.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <string_view>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "runtime/exception_guard.h"
#include "runtime/directory_iterator.h"
#include "runtime/path_rules.h"
#include "runtime/thread_error.h"
#include "runtime/wide_text.h"

namespace {

using QRX::detail::Guarded;

using QRX::detail::ToPosixPath;

std::u16string Decode(const char* pszText)
{
    // The UTF-8 text is copied into a std::string and converted to UTF-16; callers have already
    // checked for null.
    return QRXUtf8ToWide(std::string(pszText));
}

bool IsSeparator(char16_t unit)
{
    // Both separators count, so "dir\a*" splits the same way as "dir/a*".
    return unit == u'/' || unit == u'\\';
}

// ---- Copy -----------------------------------------------------------------------------------------

class CDescriptor {
public:
    // Takes ownership of fd, which may be negative when open failed; copies are deleted so that
    // only one object ever closes a descriptor.
    explicit CDescriptor(int fd) : m_nFd(fd) {}
    ~CDescriptor() { Close(); }
    CDescriptor(const CDescriptor&) = delete;
    CDescriptor& operator=(const CDescriptor&) = delete;

    int Get() const { return m_nFd; }
    bool Valid() const { return m_nFd >= 0; }
    // True when the descriptor was closed without an error (delayed write errors may show here).
    bool Close()
    {
        // A negative descriptor counts as closed, and m_nFd is reset either way, so the destructor
        // after an explicit Close does nothing.
        const bool bClosed = m_nFd < 0 || close(m_nFd) == 0;
        m_nFd = -1;
        return bClosed;
    }

private:
    int m_nFd;
};

// Copies from the current offset of from to end of file: true at end of file, false on a read or
// write error.
bool CopyContents(int from, int to)
{
    // Asks for 1 GiB per call; copy_file_range may copy less, and the loop repeats until it
    // returns 0.
    constexpr size_t kChunk = size_t{1} << 30;
    for (;;) {
        // Null offsets make the kernel use and advance each descriptor's own file offset, which
        // lets the read/write fallback resume where this stopped.
        const ssize_t n = copy_file_range(from, nullptr, to, nullptr, kChunk, 0);
        if (n == 0)
            return true;
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        // These errors mean copy_file_range cannot serve this pair of files; any other error is a
        // real failure.
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EBADF)
            return false;
        break;  // the file systems cannot copy for us; both offsets stand where the copy stopped
    }
    std::vector<char> buffer(size_t{1} << 16);
    for (;;) {
        const ssize_t nRead = read(from, buffer.data(), buffer.size());
        if (nRead < 0 && errno == EINTR)
            continue;
        // A read of 0 bytes is end of file and succeeds; a negative result other than EINTR fails.
        if (nRead <= 0)
            return nRead == 0;
        // write may take fewer bytes than offered, e.g. nRead 65536 with a first write of 40000
        // leaves 25536 bytes to write from offset 40000.
        for (ssize_t nDone = 0; nDone < nRead;) {
            const ssize_t nWritten = write(to, buffer.data() + nDone, static_cast<size_t>(nRead - nDone));
            if (nWritten < 0 && errno == EINTR)
                continue;
            // A write of 0 counts as failure, so the inner loop cannot spin without progress.
            if (nWritten <= 0)
                return false;
            nDone += nWritten;
        }
    }
}

bool CopyPosix(const std::string& source, const std::string& destination)
{
    // The source is opened and checked first, and directories are refused before the destination
    // is touched.
    CDescriptor in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat sourceStatus {};
    if (!in.Valid() || fstat(in.Get(), &sourceStatus) != 0 || S_ISDIR(sourceStatus.st_mode))
        return false;
    // Only the rwx bits are kept; they apply only when open creates the destination, and the umask
    // still reduces them.
    const mode_t mode = sourceStatus.st_mode & 0777;
    // Not truncated at open: the destination may be the source under another name.
    CDescriptor out(open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode));
    struct stat destinationStatus {};
    if (!out.Valid() || fstat(out.Get(), &destinationStatus) != 0)
        return false;
    // Same device and inode means both names reach one file; returning here leaves that file
    // untouched.
    if (destinationStatus.st_dev == sourceStatus.st_dev && destinationStatus.st_ino == sourceStatus.st_ino)
        return false;
    // Truncation waits until after the identity check, and without it a longer old destination
    // would keep its tail.
    const bool bCopied = ftruncate(out.Get(), 0) == 0 && CopyContents(in.Get(), out.Get());
    // "Normal" attributes: not read-only, so the owner may write.
    const bool bWritable = fchmod(out.Get(), destinationStatus.st_mode | S_IWUSR) == 0;
    // Close is checked because some file systems report write errors only at close; all three
    // results must be true.
    return out.Close() && bCopied && bWritable;
}

// ---- Rename ---------------------------------------------------------------------------------------

bool RenamePosix(const std::string& oldName, const std::string& newName)
{
    // RENAME_NOREPLACE makes the kernel fail with EEXIST, atomically, when newName exists.
    if (renameat2(AT_FDCWD, oldName.c_str(), AT_FDCWD, newName.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // Only EINVAL or ENOSYS mean the flag or call is unsupported; anything else, EEXIST included,
    // is final.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // The file system refuses the flag: test the target first (a small race remains).
    struct stat status {};
    // lstat, so a dangling link at newName still counts as existing.
    if (lstat(newName.c_str(), &status) == 0)
        return false;
    return rename(oldName.c_str(), newName.c_str()) == 0;
}

// ---- Delete ---------------------------------------------------------------------------------------

bool DeleteMatching(const std::u16string& name)
{
    // Scans back to the last separator; separator ends just past it, e.g. "/tmp/a*" gives 5,
    // directory "/tmp", pattern "a*".
    size_t separator = name.size();
    while (separator > 0 && !IsSeparator(name[separator - 1]))
        --separator;
    // A name with no separator has no directory part and is not searched.
    if (separator == 0)
        return false;
    // A separator at index 0 means the root, so the directory is that separator itself.
    const std::u16string directory = separator == 1 ? name.substr(0, 1) : name.substr(0, separator - 1);
    const std::string posixDirectory = ToPosixPath(directory);

    QRX::detail::CDirectorySearch search;
    if (!search.Begin(posixDirectory, name.substr(separator)))
        return false;
    bool bAllDeleted = true;
    for (; search.HasEntry(); search.Advance()) {
        const auto& entry = search.Current();
        // Each entry is unlinked relative to the search's directory descriptor by its bare name;
        // directories are skipped, and one failure does not stop the rest.
        if (!entry.bIsDirectory && unlinkat(search.DirectoryFd(), entry.sName.c_str(), 0) != 0)
            bAllDeleted = false;
    }
    return bAllDeleted;
}

// ---- Tree removal --------------------------------------------------------------------------------

bool IsDirectoryEntry(int directoryFd, const dirent& entry)
{
    // d_type is trusted when filled; for DT_UNKNOWN, fstatat without following links decides, so a
    // link to a directory is unlinked, not entered.
    if (entry.d_type != DT_UNKNOWN)
        return entry.d_type == DT_DIR;
    struct stat status {};
    return fstatat(directoryFd, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

bool IsDotEntry(const char* pszName)
{
    // Exact comparison only; names such as "..a" are ordinary entries.
    return std::string_view(pszName) == "." || std::string_view(pszName) == "..";
}

// Removes the directory `name` in the directory `parentFd`. Everything is relative to open
// descriptors and no link is followed, so a link swapped in during the walk cannot lead outside.
QRXError RemoveTreeAt(int parentFd, const char* pszName)
{
    // O_NOFOLLOW makes openat fail on a link, and O_DIRECTORY fails on anything that is not a
    // directory.
    const int fd = openat(parentFd, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return QRX_ERROR_FILE_READ_WRITE;
    // On success fdopendir takes over fd and closedir closes it; on failure fd must be closed
    // here.
    DIR* pDirectory = fdopendir(fd);
    if (pDirectory == nullptr) {
        close(fd);
        return QRX_ERROR_FILE_READ_WRITE;
    }
    // Subdirectories first (those with a dot in their names stay, and with them their parent), then
    // the files.
    QRXError eResult = QRX_ERROR_NONE;
    while (const dirent* pEntry = readdir(pDirectory)) {
        // Results from subdirectories are ignored; one left behind makes the final AT_REMOVEDIR
        // fail, and that failure is reported.
        if (IsDirectoryEntry(fd, *pEntry) && !IsDotEntry(pEntry->d_name) && std::strchr(pEntry->d_name, '.') == nullptr)
            (void)RemoveTreeAt(fd, pEntry->d_name);
    }
    // The second pass rereads the listing from the start, after the subdirectory removals.
    rewinddir(pDirectory);
    while (const dirent* pEntry = readdir(pDirectory)) {
        // Non-directories are unlinked ("." and ".." are directories and so skipped); the first
        // failure stops the pass.
        if (!IsDirectoryEntry(fd, *pEntry) && unlinkat(fd, pEntry->d_name, 0) != 0) {
            eResult = QRX_ERROR_FILE_READ_WRITE;
            break;
        }
    }
    closedir(pDirectory);
    // The directory itself is removed only when every file went.
    if (eResult == QRX_ERROR_NONE && unlinkat(parentFd, pszName, AT_REMOVEDIR) != 0)
        eResult = QRX_ERROR_FILE_READ_WRITE;
    return eResult;
}

QRXError RemoveTreePosix(std::string path)
{
    // Trailing slashes are stripped, keeping a lone "/", because lstat on "a/b/" would resolve a
    // link at "a/b".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    // The tree itself must be a directory, not a link to one.
    struct stat status {};
    // lstat, not stat: a link to a directory fails S_ISDIR and is reported as not found.
    if (path.empty() || lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return QRX_ERROR_FILE_NOT_FOUND;
    if (path == "/")
        return QRX_ERROR_FILE_READ_WRITE;
    // A relative path resolves against the working directory; only its last component is opened
    // with O_NOFOLLOW.
    return RemoveTreeAt(AT_FDCWD, path.c_str());
}

// ---- Directories ----------------------------------------------------------------------------------

QRXError MakeOneDirectory(const std::u16string& directory)
{
    // 0777 is reduced by the process umask.
    if (mkdir(ToPosixPath(directory).c_str(), 0777) == 0)
        return QRX_ERROR_NONE;
    // ENOENT and ENOTDIR both mean a parent is missing or is not a directory.
    switch (errno) {
    case EEXIST: return QRX_ERROR_DIRECTORY_EXISTS;
    case ENOENT:
    case ENOTDIR: return QRX_ERROR_PATH_NOT_FOUND;
    default: return QRX_ERROR_UNKNOWN;
    }
}

QRXError MakeDirectoryWithParents(std::u16string directory)
{
    // Trailing separators are dropped first so that SplitPath gets no empty last component.
    while (directory.size() > 1 && IsSeparator(directory.back()))
        directory.pop_back();
    QRX::CWideText root;
    std::vector<QRX::CWideText> components;
    try {
        // A std::runtime_error from SplitPath becomes QRX_ERROR_FILE_READ_WRITE, with its message
        // as the thread error text.
        QRX::Internal::CWindowsFileSystemHelper().SplitPath(QRX::CWideText(directory), root, components);
    } catch (const std::runtime_error& error) {
        QRXSetThreadError(QRX_ERROR_FILE_READ_WRITE, "%s", error.what());
        return QRX_ERROR_FILE_READ_WRITE;
    }
    std::u16string prefix = QRX::detail::ToU16String(root);
    QRXError eResult = QRX_ERROR_NONE;
    for (const QRX::CWideText& component : components) {
        // A separator is added unless the prefix already ends in one, e.g. root "/" gives "/a",
        // then "/a/b".
        if (prefix.empty() || !IsSeparator(prefix.back()))
            prefix += QRX::detail::kPathSeparator;
        prefix += QRX::detail::ToU16String(component);
        eResult = MakeOneDirectory(prefix);
        // Existing directories along the way are accepted; the loop stops at any other error, and
        // the last result is returned.
        if (eResult != QRX_ERROR_NONE && eResult != QRX_ERROR_DIRECTORY_EXISTS)
            break;
    }
    return eResult;
}

// ---- Times ----------------------------------------------------------------------------------------

enum class FileTime { Creation, Modification };

int64_t FileTimeMs(const std::string& path, FileTime which)
{
    int64_t nSeconds = 0;
    struct statx status {};
    // stx_mask says which times the file system filled, so creation falls back to the
    // status-change time when no birth time is recorded.
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_CTIME | STATX_MTIME, &status) == 0) {
        nSeconds = status.stx_mtime.tv_sec;
        if (which == FileTime::Creation)
            nSeconds = (status.stx_mask & STATX_BTIME) != 0 ? status.stx_btime.tv_sec : status.stx_ctime.tv_sec;
    } else {
        // Where statx is filtered out (some sandboxes), stat still tells modification and change.
        struct stat fallback {};
        // Only ENOSYS falls back to stat; other statx errors, such as a missing file, return -1.
        if (errno != ENOSYS || stat(path.c_str(), &fallback) != 0)
            return -1;
        // stat has no birth time, so creation is the status-change time here.
        nSeconds = which == FileTime::Creation ? fallback.st_ctim.tv_sec : fallback.st_mtim.tv_sec;
    }

    // The UTC calendar fields are read back as local time, with daylight saving off: the value the
    // toolkit has always stored, shifted by the zone's offset.
    const time_t seconds = static_cast<time_t>(nSeconds);
    struct tm utc {};
    if (gmtime_r(&seconds, &utc) == nullptr)
        return -1;
    struct tm fields {};
    fields.tm_year = utc.tm_year;
    fields.tm_mon = utc.tm_mon;
    fields.tm_mday = utc.tm_mday;
    fields.tm_hour = utc.tm_hour;
    fields.tm_min = utc.tm_min;
    fields.tm_sec = utc.tm_sec;
    fields.tm_isdst = 0;
    // E.g. in a zone at UTC+2, 12:00 UTC is read as 12:00 local, which is 10:00 UTC, so the result
    // is 7200 s below the true epoch time.
    const time_t local = mktime(&fields);
    // The bounds keep the multiplication by 1000 from overflowing int64_t.
    if (local == static_cast<time_t>(-1) || local > INT64_MAX / 1000 || local < INT64_MIN / 1000)
        return -1;
    return static_cast<int64_t>(local) * 1000;
}

int64_t FileTimeWide(const char16_t* pwszPath, FileTime which)
{
    if (pwszPath == nullptr)
        return -1;
    // A null path and a failure inside Guarded both give -1.
    return Guarded<int64_t>(-1, [&] { return FileTimeMs(ToPosixPath(pwszPath), which); });
}

int64_t FileTimeNarrow(const char* pszPath, FileTime which)
{
    if (pszPath == nullptr)
        return -1;
    // Decoding and then calling the wide form keeps one path conversion for both forms.
    return Guarded<int64_t>(-1, [&] { return FileTimeWide(Decode(pszPath).c_str(), which); });
}

// The only process token there is here.
char g_processToken;

}  // namespace

// ---- Copy and rename ------------------------------------------------------------------------------

bool QRXCopyFileW(const char16_t* pwszSource, const char16_t* pwszDestination)
{
    if (pwszSource == nullptr || pwszDestination == nullptr)
        return false;
    return Guarded(false, [&] { return CopyPosix(ToPosixPath(pwszSource), ToPosixPath(pwszDestination)); });
}

bool QRXCopyFile(const char* pszSource, const char* pszDestination)
{
    if (pszSource == nullptr || pszDestination == nullptr)
        return false;
    // The Decode temporaries live until the end of the full expression, so their c_str pointers
    // stay valid for the whole wide call.
    return Guarded(false, [&] { return QRXCopyFileW(Decode(pszSource).c_str(), Decode(pszDestination).c_str()); });
}

bool QRXCopyFile(const std::string& source, const std::string& destination)
{
    // Forwards the c_str pointers, so an embedded NUL ends each name there.
    return QRXCopyFile(source.c_str(), destination.c_str());
}

bool QRXRenameFileW(const char16_t* pwszOldName, const char16_t* pwszNewName)
{
    if (pwszOldName == nullptr || pwszNewName == nullptr)
        return false;
    return Guarded(false, [&] { return RenamePosix(ToPosixPath(pwszOldName), ToPosixPath(pwszNewName)); });
}

bool QRXRenameFile(const char* pszOldName, const char* pszNewName)
{
    if (pszOldName == nullptr || pszNewName == nullptr)
        return false;
    return Guarded(false, [&] { return QRXRenameFileW(Decode(pszOldName).c_str(), Decode(pszNewName).c_str()); });
}

bool QRXRenameFile(const std::string& oldName, const std::string& newName)
{
    return QRXRenameFile(oldName.c_str(), newName.c_str());
}

// ---- Delete ---------------------------------------------------------------------------------------

bool QRXDeleteFileW(const char16_t* pwszName)
{
    if (pwszName == nullptr)
        return false;
    return Guarded(false, [&] {
        const std::u16string name(pwszName);
        // The wildcard search is tried only after a plain unlink fails, so an existing file whose
        // name ends in '*' is deleted as itself.
        if (unlink(ToPosixPath(name).c_str()) == 0)
            return true;
        // Any failed unlink of a name ending in '*' tries the pattern, whatever errno was.
        return !name.empty() && name.back() == u'*' && DeleteMatching(name);
    });
}

bool QRXDeleteFile(const char* pszName)
{
    if (pszName == nullptr)
        return false;
    return Guarded(false, [&] { return QRXDeleteFileW(Decode(pszName).c_str()); });
}

// ---- Directories ----------------------------------------------------------------------------------

QRXError QRXRemoveDirTreeW(const char16_t* pwszDirectory)
{
    // A null name reports the same code as a path that is not a directory.
    if (pwszDirectory == nullptr)
        return QRX_ERROR_FILE_NOT_FOUND;
    return Guarded(QRX_ERROR_FILE_READ_WRITE, [&] { return RemoveTreePosix(ToPosixPath(pwszDirectory)); });
}

QRXError QRXRemoveDirTree(const char* pszDirectory)
{
    if (pszDirectory == nullptr)
        return QRX_ERROR_FILE_NOT_FOUND;
    return Guarded(QRX_ERROR_FILE_READ_WRITE, [&] { return QRXRemoveDirTreeW(Decode(pszDirectory).c_str()); });
}

QRXError QRXMakeDirW(const char16_t* pwszDirectory, bool bRecursive)
{
    if (pwszDirectory == nullptr) {
        // Null is the only case here that sets a thread error.
        QRXSetThreadErrorFromTable(QRX_ERROR_INVALID_ARGUMENTS, "QRXMakeDirW, pDirName is NULL");
        return QRX_ERROR_INVALID_ARGUMENTS;
    }
    return Guarded(QRX_ERROR_UNKNOWN, [&] {
        const std::u16string directory(pwszDirectory);
        const QRXError eResult = MakeOneDirectory(directory);
        // Only QRX_ERROR_PATH_NOT_FOUND with bRecursive starts the walk from the root; every other
        // result of the single mkdir is final.
        if (!bRecursive || eResult != QRX_ERROR_PATH_NOT_FOUND)
            return eResult;
        return MakeDirectoryWithParents(directory);
    });
}

QRXError QRXMakeDir(const char* pszDirectory, bool bRecursive)
{
    // Null is passed on so that the wide form sets the thread error.
    if (pszDirectory == nullptr)
        return QRXMakeDirW(nullptr, bRecursive);
    return Guarded(QRX_ERROR_UNKNOWN, [&] { return QRXMakeDirW(Decode(pszDirectory).c_str(), bRecursive); });
}

QRXError QRXRemoveDirW(const char16_t* pwszDirectory)
{
    if (pwszDirectory == nullptr)
        return QRX_ERROR_FILE_READ_WRITE;
    return Guarded(QRX_ERROR_FILE_READ_WRITE, [&] {
        // rmdir removes only an empty directory, and every failure maps to one code.
        return rmdir(ToPosixPath(pwszDirectory).c_str()) == 0 ? QRX_ERROR_NONE : QRX_ERROR_FILE_READ_WRITE;
    });
}

QRXError QRXRemoveDir(const char* pszDirectory)
{
    if (pszDirectory == nullptr)
        return QRX_ERROR_FILE_READ_WRITE;
    return Guarded(QRX_ERROR_FILE_READ_WRITE, [&] { return QRXRemoveDirW(Decode(pszDirectory).c_str()); });
}

// ---- Queries --------------------------------------------------------------------------------------

bool QRXPathExistsW(const char16_t* pwszPath, bool* pbIsDirectory)
{
    // Null and empty paths return false without touching *pbIsDirectory.
    if (pwszPath == nullptr || *pwszPath == u'\0')
        return false;
    return Guarded(false, [&] {
        std::string path = ToPosixPath(pwszPath);
        // One trailing slash is dropped, keeping "/" itself; stat then follows links.
        if (path.size() > 1 && path.back() == '/')
            path.pop_back();
        struct stat status {};
        if (stat(path.c_str(), &status) != 0)
            return false;
        if (pbIsDirectory != nullptr)
            *pbIsDirectory = S_ISDIR(status.st_mode);
        return true;
    });
}

bool QRXPathExists(const char* pszPath, bool* pbIsDirectory)
{
    if (pszPath == nullptr)
        return false;
    return Guarded(false, [&] { return QRXPathExistsW(Decode(pszPath).c_str(), pbIsDirectory); });
}

int64_t QRXGetFileCreationTime(const char* pszPath)
{
    return FileTimeNarrow(pszPath, FileTime::Creation);
}

int64_t QRXGetFileCreationTimeW(const char16_t* pwszPath)
{
    return FileTimeWide(pwszPath, FileTime::Creation);
}

int64_t QRXGetFileModifiedTime(const char* pszPath)
{
    return FileTimeNarrow(pszPath, FileTime::Modification);
}

int64_t QRXGetFileModifiedTimeW(const char16_t* pwszPath)
{
    return FileTimeWide(pwszPath, FileTime::Modification);
}

int32_t QRXGetFileVersion(const char*, uint16_t*, uint16_t*, uint16_t*, uint16_t*)
{
    return 0;
}

int32_t QRXGetFileVersionW(const char16_t*, uint16_t*, uint16_t*, uint16_t*, uint16_t*)
{
    return 0;
}

int32_t QRXCompareVersions(uint16_t nMajorA, uint16_t nMinorA, uint16_t nThirdA, uint16_t nFourthA,
                           uint16_t nMajorB, uint16_t nMinorB, uint16_t nThirdB, uint16_t nFourthB)
{
    const uint16_t a[] = {nMajorA, nMinorA, nThirdA, nFourthA};
    const uint16_t b[] = {nMajorB, nMinorB, nThirdB, nFourthB};
    for (int i = 0; i < 4; ++i) {
        if (a[i] != b[i])
            return a[i] > b[i] ? 1 : -1;
    }
    return 0;
}

int64_t QRXGetDiskFreeSpaceW(const char16_t* pwszPath, uint64_t* pnTotal)
{
    // A null or empty path returns 0, while a failing statvfs returns -1.
    if (pwszPath == nullptr || *pwszPath == u'\0')
        return 0;
    return Guarded<int64_t>(-1, [&]() -> int64_t {
        struct statvfs status {};
        if (statvfs(ToPosixPath(pwszPath).c_str(), &status) != 0)
            return -1;
        // Blocks times f_frsize, clamped at INT64_MAX so the count fits the signed return; a zero
        // unit gives 0.
        const auto bytes = [&](uint64_t nBlocks) {
            const uint64_t nUnit = status.f_frsize;
            return nUnit != 0 && nBlocks > static_cast<uint64_t>(INT64_MAX) / nUnit ? static_cast<uint64_t>(INT64_MAX)
                                                                                     : nBlocks * nUnit;
        };
        if (pnTotal != nullptr)
            *pnTotal = bytes(status.f_blocks);
        // f_bavail counts the blocks open to unprivileged callers, so reserved blocks are left
        // out.
        return static_cast<int64_t>(bytes(status.f_bavail));
    });
}

int64_t QRXGetDiskFreeSpace(const char* pszPath, uint64_t* pnTotal)
{
    if (pszPath == nullptr)
        return 0;
    return Guarded<int64_t>(-1, [&] { return QRXGetDiskFreeSpaceW(Decode(pszPath).c_str(), pnTotal); });
}

QRXError QRXGetSystemFileCacheSize(size_t*, size_t*)
{
    // Neither output pointer is written.
    return QRX_ERROR_NONE;
}

QRXError QRXSetSystemFileCacheSize(size_t, size_t)
{
    return QRX_ERROR_SERVER;
}

QRXError QRXOpenProcessToken(uint32_t, void** phToken)
{
    if (phToken == nullptr)
        return QRX_ERROR_INSUFFICIENT_PRIVILEGE;
    *phToken = &g_processToken;
    return QRX_ERROR_NONE;
}

bool QRXIsLocalPathW(const char16_t* pwszPath)
{
    if (pwszPath == nullptr)
        return false;
    const std::u16string_view path(pwszPath);
    // A leading '/' is enough, so "/" alone is local.
    if (!path.empty() && path[0] == u'/')
        return true;
    // Any first character followed by ':' qualifies, e.g. "C:x"; otherwise the text needs a
    // leading "\\" and a third character.
    return path.size() >= 3 && (path[1] == u':' || (path[0] == u'\\' && path[1] == u'\\'));
}

bool QRXIsLocalPath(const char* pszPath)
{
    if (pszPath == nullptr)
        return false;
    return Guarded(false, [&] { return QRXIsLocalPathW(Decode(pszPath).c_str()); });
}
