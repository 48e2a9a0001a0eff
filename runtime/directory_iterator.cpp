/*
 * Walks a directory with opendir and readdir. CDirectorySearch holds one entry of lookahead: Begin
 * opens the directory and moves to the first entry that matches a case-folding wildcard pattern,
 * and Advance moves to the next such entry. CDirectoryIterator and CFilesIterator sit on that
 * search. Open or OpenEx starts a walk, and each Next returns the current qualifying entry, then
 * advances at once, so m_bAtEnd is known before the next call. CDirectoryIterator yields
 * subdirectories other than "." and "..", while CFilesIterator yields non-directories, filtered by
 * an extension list or a pattern. Failures to open are logged, and exceptions end the walk.
 */
#include "runtime/directory_iterator.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "runtime/log.h"
#include "runtime/path_rules.h"

namespace QRX::detail {
namespace {

char16_t FoldAscii(char16_t unit)
{
    // Only A to Z are folded, so other letters must match exactly.
    return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}

}  // namespace

bool MatchesWildcard(const std::u16string& name, const std::u16string& pattern)
{
    // This pattern matches every name, including names without a dot.
    if (pattern == u"*.*")
        return true;
    // Greedy match that backtracks to the last '*' only: linear in practice, never recursive.
    size_t n = 0;
    size_t p = 0;
    size_t starPattern = std::u16string::npos;
    size_t starName = 0;
    while (n < name.size()) {
        // Example: "a.b" against "*b". The star is recorded at p=0. 'b' fails against 'a' and then
        // '.', so each time the star takes one more character. At n=2 'b' matches, and the pattern
        // ends with it.
        if (p < pattern.size() && (pattern[p] == u'?' || FoldAscii(pattern[p]) == FoldAscii(name[n]))) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            starPattern = p++;
            starName = n;
        } else if (starPattern != std::u16string::npos) {
            p = starPattern + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    // Trailing stars may match nothing, so "ab" matches "ab**".
    while (p < pattern.size() && pattern[p] == u'*')
        ++p;
    return p == pattern.size();
}

CDirectorySearch::~CDirectorySearch()
{
    End();
}

bool CDirectorySearch::Begin(const std::string& sDirectory, const std::u16string& pattern)
{
    // Closing first lets one object start a second walk without leaking the earlier handle.
    End();
    m_pDirectory = opendir(sDirectory.c_str());
    if (m_pDirectory == nullptr)
        return false;
    m_wsPattern = pattern;
    if (Advance())
        return true;
    End();
    // errno is set after End so that closedir cannot overwrite the ENOENT the caller reads.
    errno = ENOENT;
    return false;
}

bool CDirectorySearch::Advance()
{
    // Cleared first, so HasEntry is false once the directory is exhausted or was never opened.
    m_bHasEntry = false;
    if (m_pDirectory == nullptr)
        return false;
    while (const dirent* pEntry = readdir(m_pDirectory)) {
        // An empty pattern accepts every entry, including "." and "..".
        if (!m_wsPattern.empty() && !MatchesWildcard(QRXUtf8ToWide(pEntry->d_name), m_wsPattern))
            continue;
        m_Current.sName = pEntry->d_name;
        m_Current.bIsDirectory = pEntry->d_type == DT_DIR;
        // Some file systems do not fill d_type. AT_SYMLINK_NOFOLLOW makes a link to a directory
        // count as a non-directory, just as DT_LNK does, and a failed fstatat also counts as a
        // non-directory.
        if (pEntry->d_type == DT_UNKNOWN) {
            struct stat status {};
            m_Current.bIsDirectory = fstatat(dirfd(m_pDirectory), pEntry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                                     S_ISDIR(status.st_mode);
        }
        m_bHasEntry = true;
        return true;
    }
    return false;
}

void CDirectorySearch::End()
{
    if (m_pDirectory != nullptr)
        closedir(m_pDirectory);
    m_pDirectory = nullptr;
    m_bHasEntry = false;
}

}  // namespace QRX::detail

namespace QRX {
namespace {

constexpr uint32_t kFailureLevel = 40000;

bool IsDotEntry(const std::string& sName)
{
    return sName == "." || sName == "..";
}

}  // namespace

// ---- CDirectoryIterator ---------------------------------------------------------------------------

CDirectoryIterator::CDirectoryIterator() : m_bAtEnd(true) {}

CDirectoryIterator::~CDirectoryIterator()
{
    Close();
}

bool CDirectoryIterator::Open(const CWideText& directory)
try {
    // An empty name returns before Close, so any earlier walk stays open.
    if (directory.Length() == 0)
        return false;
    Close();
    // An empty pattern takes every entry; the directory filter is applied in Next. On failure,
    // errno comes from opendir, or is ENOENT for a directory with no entries.
    if (!m_Search.Begin(detail::ToPosixPath(directory), u"")) {
        QRXLog(QRXLogCategoryUtil, kFailureLevel, u"CDirectoryIterator::Open() Failed %d: %ls", errno,
               directory.c_str());
        return false;
    }
    m_wsDirectory = directory;
    m_bAtEnd = false;
    return true;
} catch (...) {
    // Only memory can run out here; the walk ends.
    Close();
    return false;
}

bool CDirectoryIterator::Next(CWideText& name)
try {
    if (m_bAtEnd)
        return false;
    // Entries that do not qualify are skipped. After a match the search moves past it at once, so
    // the next call starts at the following entry.
    for (; m_Search.HasEntry(); m_Search.Advance()) {
        const auto& entry = m_Search.Current();
        if (entry.bIsDirectory && !IsDotEntry(entry.sName)) {
            QRXUtf8ToWide(entry.sName, name);
            m_bAtEnd = !m_Search.Advance();
            return true;
        }
    }
    m_bAtEnd = true;
    return false;
} catch (...) {
    // Only memory can run out here; the walk ends.
    Close();
    return false;
}

void CDirectoryIterator::Close()
{
    m_Search.End();
    m_bAtEnd = true;
}

// ---- CFilesIterator -------------------------------------------------------------------------------

CFilesIterator::CFilesIterator() : m_bFilter(false), m_bAtEnd(true) {}

CFilesIterator::~CFilesIterator()
{
    Close();
}

bool CFilesIterator::Open(const CWideText& directory, const CWideText& extensions)
try {
    if (directory.Length() == 0)
        return false;
    Close();
    if (extensions.Length() != 0) {
        // Entries are compared with the text after the last dot, so they must be listed without a
        // dot, for example "txt,log".
        extensions.Split(CWideText(u","), m_Extensions, false);
        m_bFilter = true;
    }
    if (!m_Search.Begin(detail::ToPosixPath(directory), u"")) {
        QRXLog(QRXLogCategoryUtil, kFailureLevel, u"CFilesIterator::Open() Failed %d: %ls (%ls)", errno,
               directory.c_str(), extensions.c_str());
        return false;
    }
    m_wsDirectory = directory;
    m_bAtEnd = false;
    return true;
} catch (...) {
    // Only memory can run out here; the walk ends.
    Close();
    return false;
}

bool CFilesIterator::OpenEx(const CWideText& directory, const CWideText& pattern)
try {
    // Unlike Open, there is no check for an empty directory here, and the pattern does the
    // filtering inside the search instead of m_Extensions.
    Close();
    // An empty pattern would match everything in the search; as a Windows pattern it matches nothing.
    const bool bFound = pattern.Length() != 0 &&
                        m_Search.Begin(detail::ToPosixPath(directory), detail::ToU16String(pattern));
    if (!bFound) {
        // An empty pattern never reaches Begin, so errno would be stale and ENOENT is reported.
        const int error = pattern.Length() != 0 ? errno : ENOENT;
        QRXLog(QRXLogCategoryUtil, kFailureLevel, u"CFilesIterator::OpenEx() Failed %d: %ls (%ls)", error,
               directory.c_str(), pattern.c_str());
        return false;
    }
    m_wsDirectory = directory;
    m_bAtEnd = false;
    return true;
} catch (...) {
    // Only memory can run out here; the walk ends.
    Close();
    return false;
}

bool CFilesIterator::Next(CWideText& name)
try {
    if (m_bAtEnd)
        return false;
    for (; m_Search.HasEntry(); m_Search.Advance()) {
        const auto& entry = m_Search.Current();
        if (!entry.bIsDirectory && PassesFilter(entry.sName)) {
            QRXUtf8ToWide(entry.sName, name);
            m_bAtEnd = !m_Search.Advance();
            return true;
        }
    }
    m_bAtEnd = true;
    return false;
} catch (...) {
    // Only memory can run out here; the walk ends.
    Close();
    return false;
}

void CFilesIterator::Close()
{
    m_Extensions.clear();
    m_bFilter = false;
    m_Search.End();
    m_bAtEnd = true;
}

bool CFilesIterator::PassesFilter(const std::string& sName) const
{
    if (!m_bFilter)
        return true;
    // Only the last dot counts. "a.tar.gz" gives "gz", ".bashrc" gives "bashrc", and "README" or
    // "name." never pass a filter.
    const size_t dot = sName.rfind('.');
    if (dot == std::string::npos || dot + 1 == sName.size())
        return false;
    const CWideText extension(sName.substr(dot + 1).c_str());
    for (const CWideText& listed : m_Extensions) {
        // Comparison ignores case, so "TXT" in the list accepts "notes.txt".
        if (extension.EqualsNoCase(listed))
            return true;
    }
    return false;
}

}  // namespace QRX
