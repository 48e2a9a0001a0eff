#pragma once

// Walks over the entries of one directory: the subdirectories, or the files (optionally filtered by
// extension or by a Windows wildcard pattern). Entries come in the order the file system gives them.
// A symbolic link is never taken for a directory: the directory walk skips it, the files walk yields
// it.

#include <dirent.h>
#include <string>
#include <vector>

#include "runtime/wide_text.h"

namespace QRX::detail {

// Windows wildcard match of a name: '*' any run, '?' one unit, ASCII letters without case, and "*.*"
// matching every name.
bool MatchesWildcard(const std::u16string& name, const std::u16string& pattern);

// One open directory with its current entry, as a Windows search has a first entry as soon as it
// is opened. Only entries whose decoded name matches the pattern are visited.
class CDirectorySearch {
public:
    struct Entry {
        std::string sName;  // as the file system gives it
        bool bIsDirectory = false;
    };

    CDirectorySearch() = default;
    ~CDirectorySearch();
    CDirectorySearch(const CDirectorySearch&) = delete;
    CDirectorySearch& operator=(const CDirectorySearch&) = delete;

    // Opens the directory (a POSIX path) and moves to its first matching entry (an empty pattern
    // matches all). False, with errno set, when it cannot be opened or nothing matches (ENOENT).
    [[nodiscard]] bool Begin(const std::string& sDirectory, const std::u16string& pattern);
    // Moves to the next matching entry; false when there is none (the search then stays at its end).
    bool Advance();
    void End();

    bool IsOpen() const { return m_pDirectory != nullptr; }
    // The open directory's descriptor, for calls relative to it; -1 when closed.
    int DirectoryFd() const { return m_pDirectory != nullptr ? dirfd(m_pDirectory) : -1; }
    bool HasEntry() const { return m_bHasEntry; }
    const Entry& Current() const { return m_Current; }

private:
    DIR* m_pDirectory = nullptr;
    std::u16string m_wsPattern;
    Entry m_Current;
    bool m_bHasEntry = false;
};

}  // namespace QRX::detail

namespace QRX {

class CDirectoryIterator {
public:
    CDirectoryIterator();
    virtual ~CDirectoryIterator();
    CDirectoryIterator(const CDirectoryIterator&) = delete;
    CDirectoryIterator& operator=(const CDirectoryIterator&) = delete;

    // False for an empty name, or (logged) when the directory cannot be read.
    bool Open(const CWideText& directory);
    // The next subdirectory's name ("." and ".." excluded); false when there is none.
    bool Next(CWideText& name);
    void Close();

private:
    CWideText m_wsDirectory;
    detail::CDirectorySearch m_Search;
    bool m_bAtEnd;
};

class CFilesIterator {
public:
    CFilesIterator();
    virtual ~CFilesIterator();
    CFilesIterator(const CFilesIterator&) = delete;
    CFilesIterator& operator=(const CFilesIterator&) = delete;

    // Every entry that is not a directory; with a non-empty comma-separated list ("vav,jp2"), only
    // names whose extension is in it, without case. False for an empty name, or (logged) when the
    // directory cannot be read.
    bool Open(const CWideText& directory, const CWideText& extensions);
    // Entries matching a wildcard pattern ("*.jp2", "QRX*"). As in a Windows search, "." and ".."
    // take part in the match; false (logged) when the directory cannot be read or nothing matches.
    bool OpenEx(const CWideText& directory, const CWideText& pattern);
    // The next file's name; false when there is none.
    bool Next(CWideText& name);
    void Close();

private:
    bool PassesFilter(const std::string& sName) const;

    std::vector<CWideText> m_Extensions;
    bool m_bFilter;
    CWideText m_wsDirectory;
    detail::CDirectorySearch m_Search;
    bool m_bAtEnd;
};

}  // namespace QRX
