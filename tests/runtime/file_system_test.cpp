/*
 * Tests for the runtime's file-system calls: making and removing directories and trees, deleting
 * by name or star pattern, copying and renaming, existence checks, file times, version numbers,
 * disk space, the file cache size and the process token. Most calls have a wide (UTF-16) and a
 * narrow form, and the tests mix both against the same files. Table-driven tests build a fresh
 * CScratchDirectory for each case, so no case sees another's results. The helpers check outcomes
 * with POSIX calls, df and std::filesystem. CTimeZone pins TZ for the duration of a time check.
 */
#include "runtime/file_system.h"

#include <gtest/gtest.h>

#include <sstream>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "runtime/thread_error.h"
#include "tests/support/command_output.h"
#include "tests/support/scratch_directory.h"

namespace {

using QRX::test::CScratchDirectory;
using QRX::test::Exists;
using QRX::test::ReadWholeFile;

// Converts a UTF-8 path for the wide entry points.
std::u16string W(const std::string& text)
{
    return QRXUtf8ToWide(text);
}

// Uses lstat, so a symbolic link to a directory does not count as a directory here.
bool IsDirectory(const std::string& path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// ---- Directories ----------------------------------------------------------------------------------

TEST(FileSystem, MakeDir)
{
    struct Case {
        const char* pszName;
        std::string relative;  // below the scratch directory, which holds the directory x and the file f
        bool bRecursive;
        QRXError eExpected;
        const char* pszDirectoryAfter;  // must be a directory afterwards
        const char* pszMissingAfter;    // must not exist afterwards
    };
    // Each case starts from a scratch directory holding directory x and file f. For example,
    // "x/y/z" without recursion fails because x/y is missing, and it leaves x/y uncreated. An
    // existing directory gives DIRECTORY_EXISTS even with recursion. With recursion, backslashes
    // act as separators: "x\\y\\z" makes the nested x/y/z, and no single entry with backslashes in
    // its name appears.
    const Case cases[] = {
        {"one level", "x/y", false, QRX_ERROR_NONE, "x/y", "x/y/z"},
        {"missing parent, not recursive", "x/y/z", false, QRX_ERROR_PATH_NOT_FOUND, "x", "x/y"},
        {"missing parents, recursive", "x/y/z", true, QRX_ERROR_NONE, "x/y/z", "x/y/z/z"},
        {"backslashes, recursive", "x\\y\\z", true, QRX_ERROR_NONE, "x/y/z", "x\\y\\z"},
        {"trailing separators, recursive", "x/y/z//", true, QRX_ERROR_NONE, "x/y/z", "x/y/z/z"},
        {"existing, not recursive", "x", false, QRX_ERROR_DIRECTORY_EXISTS, "x", "x/y"},
        {"existing, recursive", "x", true, QRX_ERROR_DIRECTORY_EXISTS, "x", "x/y"},
        {"below a file", "f/y", true, QRX_ERROR_PATH_NOT_FOUND, "x", "f/y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        CScratchDirectory dir;
        dir.MakeDir("x");
        dir.Write("f", "");
        EXPECT_EQ(QRXMakeDirW(dir.Wide(c.relative).c_str(), c.bRecursive), c.eExpected);
        EXPECT_TRUE(IsDirectory(dir / c.pszDirectoryAfter));
        EXPECT_FALSE(Exists(dir / c.pszMissingAfter));
    }
}

TEST(FileSystem, MakeDirRelativeAndNullNames)
{
    // A relative path whose parent is missing fails differently by mode: the recursive form gives
    // FILE_READ_WRITE, the plain form PATH_NOT_FOUND.
    EXPECT_EQ(QRXMakeDirW(u"qrx-no-such-parent\\child", true), QRX_ERROR_FILE_READ_WRITE);
    // The text for FILE_READ_WRITE is read right after the failing call, so it reflects that
    // failure.
    EXPECT_STREQ(QRXThreadErrorText(QRX_ERROR_FILE_READ_WRITE), "Unable to parse path");
    EXPECT_EQ(QRXMakeDirW(u"qrx-no-such-parent\\child", false), QRX_ERROR_PATH_NOT_FOUND);

    EXPECT_EQ(QRXMakeDirW(nullptr, true), QRX_ERROR_INVALID_ARGUMENTS);
    // strstr only requires the message to contain the function and argument names.
    EXPECT_NE(std::strstr(QRXThreadErrorText(QRX_ERROR_INVALID_ARGUMENTS), "QRXMakeDirW, pDirName is NULL"), nullptr);
    EXPECT_EQ(QRXMakeDir(nullptr, false), QRX_ERROR_INVALID_ARGUMENTS);
}

TEST(FileSystem, MakeDirNarrowAndRemoveDir)
{
    CScratchDirectory dir;
    EXPECT_EQ(QRXMakeDir((dir / "a/b").c_str(), true), QRX_ERROR_NONE);
    dir.Write("a/b/f", "x");
    // Removing a directory that still holds a file fails with FILE_READ_WRITE.
    EXPECT_EQ(QRXRemoveDir((dir / "a/b").c_str()), QRX_ERROR_FILE_READ_WRITE);
    ASSERT_EQ(unlink((dir / "a/b/f").c_str()), 0);
    // Once the file is gone, the wide form with a backslash separator removes the now empty
    // directory.
    EXPECT_EQ(QRXRemoveDirW(dir.Wide("a\\b").c_str()), QRX_ERROR_NONE);
    EXPECT_FALSE(Exists(dir / "a/b"));
    // A directory that no longer exists gives FILE_READ_WRITE, not a not-found code.
    EXPECT_EQ(QRXRemoveDirW(dir.Wide("a\\b").c_str()), QRX_ERROR_FILE_READ_WRITE);
}

TEST(FileSystem, RemoveDirTreeLeavesDottedSubdirectories)
{
    CScratchDirectory dir;
    dir.MakeDir("t/sub/deeper");
    dir.MakeDir("t/old.data");
    dir.Write("t/f1", "1");
    dir.Write("t/sub/f2", "2");
    dir.Write("t/sub/deeper/f3", "3");
    dir.Write("t/old.data/f4", "4");
    // The tree removal reports FILE_READ_WRITE because t/old.data, whose name contains a dot, is
    // kept with its file. The other entries, sub with its contents and f1, are removed anyway.
    EXPECT_EQ(QRXRemoveDirTreeW(dir.Wide("t").c_str()), QRX_ERROR_FILE_READ_WRITE);
    EXPECT_FALSE(Exists(dir / "t/sub"));
    EXPECT_FALSE(Exists(dir / "t/f1"));
    EXPECT_EQ(ReadWholeFile(dir / "t/old.data/f4"), "4");

    // Two entries go: old.data and f4. The tree removal can then take the now emptied t itself.
    ASSERT_EQ(std::filesystem::remove_all(dir / "t/old.data"), 2u);
    EXPECT_EQ(QRXRemoveDirTree((dir / "t").c_str()), QRX_ERROR_NONE);
    EXPECT_FALSE(Exists(dir / "t"));
}

TEST(FileSystem, RemoveDirTreeNeedsADirectory)
{
    CScratchDirectory dir;
    dir.Write("plain", "x");
    dir.MakeDir("real");
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
    // A plain file, a missing name, a link to a directory and null all give FILE_NOT_FOUND, and
    // none of them is touched.
    EXPECT_EQ(QRXRemoveDirTreeW(dir.Wide("plain").c_str()), QRX_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(QRXRemoveDirTreeW(dir.Wide("missing").c_str()), QRX_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(QRXRemoveDirTreeW(dir.Wide("link").c_str()), QRX_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(QRXRemoveDirTreeW(nullptr), QRX_ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(Exists(dir / "plain"));
    EXPECT_TRUE(IsDirectory(dir / "real"));
}

TEST(FileSystem, RemoveDirTreeRemovesLinksNotTheirTargets)
{
    CScratchDirectory dir;
    dir.MakeDir("outside/inner");
    dir.Write("outside/keep", "k");
    dir.Write("outside/inner/keep", "k");
    dir.MakeDir("t/sub");
    ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "t/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((dir / "outside/keep").c_str(), (dir / "t/sub/filelink").c_str()), 0);
    ASSERT_EQ(symlink("/qrx/nowhere", (dir / "t/dangling").c_str()), 0);
    // A trailing slash is accepted. Each link under t is removed as an entry: the directory link,
    // the file link in a subdirectory and the dangling link. The files behind dirlink and filelink
    // survive, so the removal does not descend through links.
    EXPECT_EQ(QRXRemoveDirTreeW(dir.Wide("t/").c_str()), QRX_ERROR_NONE);
    EXPECT_FALSE(Exists(dir / "t"));
    EXPECT_EQ(ReadWholeFile(dir / "outside/keep"), "k");
    EXPECT_EQ(ReadWholeFile(dir / "outside/inner/keep"), "k");
}

// ---- Delete ---------------------------------------------------------------------------------------

TEST(FileSystem, DeleteFileAndPatterns)
{
    struct Case {
        const char* pszName;
        std::string name;  // below the scratch directory
        bool bExpected;
        std::vector<std::string> remaining;  // of: a.tmp, B.TMP, c.txt, sub (a directory), sub/d.tmp
    };
    // Patterns delete only plain files in the one named directory, never sub or its contents.
    // "*.TMP*" removes both a.tmp and B.TMP, so matching ignores case. "su*" matches only the
    // directory sub: the call returns true yet deletes nothing. A plain name that is a directory
    // returns false. A pattern that matches nothing, or one in a missing directory, returns false.
    const Case cases[] = {
        {"plain file", "c.txt", true, {"a.tmp", "B.TMP", "sub", "sub/d.tmp"}},
        {"missing plain file", "none.txt", false, {"a.tmp", "B.TMP", "c.txt", "sub", "sub/d.tmp"}},
        {"missing name without a star is no pattern", "*.tmp?", false, {"a.tmp", "B.TMP", "c.txt", "sub", "sub/d.tmp"}},
        {"every file", "*", true, {"sub", "sub/d.tmp"}},
        {"every file, backslash", "\\*", true, {"sub", "sub/d.tmp"}},
        {"extension without case", "*.TMP*", true, {"c.txt", "sub", "sub/d.tmp"}},
        {"prefix", "a*", true, {"B.TMP", "c.txt", "sub", "sub/d.tmp"}},
        {"nothing matches", "zz*", false, {"a.tmp", "B.TMP", "c.txt", "sub", "sub/d.tmp"}},
        {"only a directory matches", "su*", true, {"a.tmp", "B.TMP", "c.txt", "sub", "sub/d.tmp"}},
        {"missing directory", "nodir/*", false, {"a.tmp", "B.TMP", "c.txt", "sub", "sub/d.tmp"}},
        {"directory itself", "sub", false, {"a.tmp", "B.TMP", "c.txt", "sub", "sub/d.tmp"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        CScratchDirectory dir;
        for (const char* pszFile : {"a.tmp", "B.TMP", "c.txt"})
            dir.Write(pszFile, "x");
        dir.MakeDir("sub");
        dir.Write("sub/d.tmp", "x");
        // A name that starts with a backslash is appended directly to the scratch path, so the
        // separator before the pattern is a backslash rather than the slash that operator/ puts
        // in.
        const std::string name = c.name[0] == '\\' ? dir.Path() + c.name : dir / c.name;
        EXPECT_EQ(QRXDeleteFileW(W(name).c_str()), c.bExpected);
        std::vector<std::string> remaining;
        // Entries are probed in a fixed order, so the result compares element by element with the
        // table's list.
        for (const char* pszEntry : {"a.tmp", "B.TMP", "c.txt", "sub", "sub/d.tmp"}) {
            if (Exists(dir / pszEntry))
                remaining.push_back(pszEntry);
        }
        EXPECT_EQ(remaining, c.remaining);
    }
}

TEST(FileSystem, DeleteFileEdgeCases)
{
    EXPECT_FALSE(QRXDeleteFileW(nullptr));
    EXPECT_FALSE(QRXDeleteFile(nullptr));
    // A star pattern with no directory separator is expected to fail.
    EXPECT_FALSE(QRXDeleteFileW(u"qrx-no-separator*"));

    CScratchDirectory dir;
    dir.MakeDir("empty");
    // "." and ".." match, as in a Windows search: nothing to delete, and no failure.
    EXPECT_TRUE(QRXDeleteFileW(dir.Wide("empty/*").c_str()));
    // A literal star in a file name is a plain delete first.
    dir.Write("odd*", "x");
    EXPECT_TRUE(QRXDeleteFile((dir / "odd*").c_str()));
    // A link goes, its target stays.
    dir.Write("target", "t");
    // The link is placed inside empty, so the pattern below matches it.
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "empty/link").c_str()), 0);
    EXPECT_TRUE(QRXDeleteFileW(dir.Wide("empty/*").c_str()));
    EXPECT_FALSE(Exists(dir / "empty/link"));
    EXPECT_EQ(ReadWholeFile(dir / "target"), "t");
}

TEST(FileSystem, PatternDeleteReportsFilesThatStay)
{
    // Nobody, not even root, can delete from /proc: the match is found and its delete fails.
    EXPECT_FALSE(QRXDeleteFileW(u"/proc/self/cmdl*"));
    // The matched file is still present afterwards.
    EXPECT_TRUE(Exists("/proc/self/cmdline"));
}

// ---- Copy and rename ------------------------------------------------------------------------------

TEST(FileSystem, CopyFile)
{
    CScratchDirectory dir;
    dir.Write("src", "source bytes");
    // The source is read-only, and the destination holds longer old text.
    ASSERT_EQ(chmod((dir / "src").c_str(), 0444), 0);
    dir.Write("dst", "a longer old destination text");

    EXPECT_TRUE(QRXCopyFileW(dir.Wide("src").c_str(), dir.Wide("dst").c_str()));
    // Only the source bytes remain, so the longer old destination was truncated rather than
    // overwritten in place.
    EXPECT_EQ(ReadWholeFile(dir / "dst"), "source bytes");
    EXPECT_TRUE(QRXCopyFile(dir / "src", dir / "new"));
    EXPECT_EQ(ReadWholeFile(dir / "new"), "source bytes");
    struct stat status {};
    ASSERT_EQ(stat((dir / "new").c_str(), &status), 0);
    // The new copy is writable by its owner even though the source is read-only.
    EXPECT_NE(status.st_mode & S_IWUSR, 0u);

    // Onto itself, under its own or another name: refused, and the bytes stay.
    ASSERT_EQ(link((dir / "new").c_str(), (dir / "alias").c_str()), 0);
    EXPECT_FALSE(QRXCopyFile((dir / "new").c_str(), (dir / "alias").c_str()));
    EXPECT_FALSE(QRXCopyFile((dir / "new").c_str(), (dir / "new").c_str()));
    EXPECT_EQ(ReadWholeFile(dir / "new"), "source bytes");

    EXPECT_FALSE(QRXCopyFile((dir / "missing").c_str(), (dir / "x").c_str()));
    EXPECT_FALSE(Exists(dir / "x"));
    // A directory as the source is refused.
    EXPECT_FALSE(QRXCopyFile(dir.Path().c_str(), (dir / "x").c_str()));
    EXPECT_FALSE(QRXCopyFileW(nullptr, dir.Wide("x").c_str()));
}

TEST(FileSystem, RenameNeverReplaces)
{
    CScratchDirectory dir;
    dir.Write("a", "A");
    dir.Write("b", "B");
    // Renaming onto an existing name fails, and both files keep their contents.
    EXPECT_FALSE(QRXRenameFileW(dir.Wide("a").c_str(), dir.Wide("b").c_str()));
    EXPECT_EQ(ReadWholeFile(dir / "a"), "A");
    EXPECT_EQ(ReadWholeFile(dir / "b"), "B");
    EXPECT_TRUE(QRXRenameFile((dir / "a").c_str(), (dir / "c").c_str()));
    EXPECT_FALSE(Exists(dir / "a"));
    EXPECT_EQ(ReadWholeFile(dir / "c"), "A");
    EXPECT_TRUE(QRXRenameFile(dir / "c", dir / "d"));
    EXPECT_FALSE(QRXRenameFile((dir / "missing").c_str(), (dir / "e").c_str()));
    EXPECT_FALSE(QRXRenameFileW(nullptr, dir.Wide("e").c_str()));
}

// ---- Queries --------------------------------------------------------------------------------------

TEST(FileSystem, PathExists)
{
    CScratchDirectory dir;
    dir.Write("f", "");
    dir.MakeDir("d");
    ASSERT_EQ(symlink((dir / "d").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink("/qrx/nowhere", (dir / "dangling").c_str()), 0);
    struct Case {
        std::string path;
        bool bExists;
        bool bDirectory;
    };
    const Case cases[] = {
        {dir / "f", true, false},      {dir / "d", true, true},         {dir / "d/", true, true},
        {dir.Path() + "\\d\\", true, true}, {dir / "link", true, true},  {dir / "dangling", false, false},
        {dir / "missing", false, false}, {"/", true, true},             {"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        bool bDirectory = !c.bExists;  // stays when the path does not exist
        EXPECT_EQ(QRXPathExistsW(W(c.path).c_str(), &bDirectory), c.bExists);
        // When the path is missing, the preset true must be left alone. For "d", the preset false
        // must be overwritten with true.
        EXPECT_EQ(bDirectory, c.bExists ? c.bDirectory : true);
        // The narrow form takes null for the directory flag.
        EXPECT_EQ(QRXPathExists(c.path.c_str(), nullptr), c.bExists);
    }
    EXPECT_FALSE(QRXPathExistsW(nullptr, nullptr));
}

// Zones as POSIX rules, which glibc understands without the zone database: a machine without tzdata
// would take an unknown zone name for UTC.
constexpr const char* kUtc = "UTC0";
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// Sets TZ for one scope.
class CTimeZone {
public:
    explicit CTimeZone(const char* pszZone)
    {
        // m_old stays empty when TZ was unset, so the destructor removes TZ instead of restoring a
        // value.
        if (const char* pszOld = std::getenv("TZ"))
            m_old = pszOld;
        setenv("TZ", pszZone, 1);
        // tzset makes the C library reread TZ now, before any local-time conversion in the test.
        tzset();
    }
    ~CTimeZone()
    {
        if (m_old)
            setenv("TZ", m_old->c_str(), 1);
        else
            unsetenv("TZ");
        // Rereads TZ after restoring it, so later tests convert with the previous zone.
        tzset();
    }
    // Copying is deleted so that TZ is restored only once, by the single owner.
    CTimeZone(const CTimeZone&) = delete;
    CTimeZone& operator=(const CTimeZone&) = delete;

private:
    std::optional<std::string> m_old;
};

TEST(FileSystem, ModifiedTimeReadsUtcFieldsAsLocalTime)
{
    CScratchDirectory dir;
    dir.Write("f", "x");
    const time_t summerNoonUtc = 1625140800;  // 2021-07-01 12:00:00 UTC
    const struct timespec times[2] = {{summerNoonUtc, 0}, {summerNoonUtc, 0}};
    // Sets both the access and modification times to the same instant, following links (flags 0).
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
    {
        CTimeZone zone(kUtc);
        // Results are milliseconds, hence the factor of 1000.
        EXPECT_EQ(QRXGetFileModifiedTimeW(dir.Wide("f").c_str()), summerNoonUtc * 1000);
        EXPECT_EQ(QRXGetFileModifiedTime((dir / "f").c_str()), summerNoonUtc * 1000);
    }
    {
        // The fields are read as central European standard time (daylight saving is forced off): UTC+1.
        CTimeZone zone(kCentralEurope);
        // Reading the fields 12:00 as UTC+1 gives 11:00 UTC, which is 3600 s earlier.
        EXPECT_EQ(QRXGetFileModifiedTimeW(dir.Wide("f").c_str()), (summerNoonUtc - 3600) * 1000);
    }
}

TEST(FileSystem, CreationTime)
{
    CScratchDirectory dir;
    // Captured before the write; the two-second slack on each side absorbs clock granularity.
    const time_t before = time(nullptr);
    dir.Write("f", "x");
    CTimeZone zone(kUtc);
    const int64_t nCreated = QRXGetFileCreationTimeW(dir.Wide("f").c_str());
    EXPECT_GE(nCreated, (before - 2) * 1000);
    EXPECT_LE(nCreated, (time(nullptr) + 2) * 1000);
    EXPECT_GT(QRXGetFileCreationTime(dir.Path().c_str()), 0);
    // Missing paths and null give -1 for both creation and modification times.
    EXPECT_EQ(QRXGetFileCreationTimeW(dir.Wide("missing").c_str()), -1);
    EXPECT_EQ(QRXGetFileModifiedTimeW(dir.Wide("missing").c_str()), -1);
    EXPECT_EQ(QRXGetFileCreationTimeW(nullptr), -1);
}

TEST(FileSystem, Versions)
{
    uint16_t nMajor = 7;
    // The call returns 0 and leaves nMajor at its preset 7.
    EXPECT_EQ(QRXGetFileVersionW(u"/bin/sh", &nMajor, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(QRXGetFileVersion("/bin/sh", nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(nMajor, 7);
    EXPECT_EQ(QRXCompareVersions(5, 4, 0, 1417, 5, 4, 1, 0), -1);
    EXPECT_EQ(QRXCompareVersions(5, 4, 1, 0, 5, 4, 0, 1417), 1);
    EXPECT_EQ(QRXCompareVersions(5, 4, 1, 0, 5, 4, 1, 0), 0);
    // The largest 16-bit major, 65535, still compares above 1.
    EXPECT_EQ(QRXCompareVersions(65535, 0, 0, 0, 1, 0, 0, 0), 1);
}

struct DfReading {
    // Both fields start at -1, a value no df reading can produce.
    double available = -1;
    double size = -1;
};

// df is the independent reading of the same file-system figures.
DfReading ReadDf(const std::string& path)
{
    // -B1 reports bytes, and tail keeps only the data line under df's header. The path is
    // single-quoted for the shell.
    std::istringstream df(QRX::test::CommandOutput("df -B1 --output=avail,size '" + path + "' | tail -n 1"));
    DfReading reading;
    df >> reading.available >> reading.size;
    return reading;
}

TEST(FileSystem, DiskSpace)
{
    CScratchDirectory dir;
    // Other processes write meanwhile, and a full disk has nothing free: the figures must lie between
    // df's readings before and after, give or take what may change in between.
    const DfReading before = ReadDf(dir.Path());
    uint64_t nTotal = 0;
    const int64_t nFree = QRXGetDiskFreeSpaceW(dir.Wide().c_str(), &nTotal);
    const int64_t nNarrowFree = QRXGetDiskFreeSpace(dir.Path().c_str(), nullptr);
    const DfReading after = ReadDf(dir.Path());
    ASSERT_GE(before.size, 0) << "df gave no reading";

    // The 64 MiB slack covers writes by other processes between the readings.
    const double slack = 64.0 * 1024 * 1024;
    const double low = std::min(before.available, after.available) - slack;
    const double high = std::max(before.available, after.available) + slack;
    // The total must match df's size exactly, unlike free space, which may move.
    EXPECT_EQ(static_cast<double>(nTotal), before.size);
    for (const int64_t free : {nFree, nNarrowFree}) {
        EXPECT_GE(free, 0);
        EXPECT_GE(static_cast<double>(free), low);
        EXPECT_LE(static_cast<double>(free), high);
    }
    // A missing path gives -1, while an empty path gives 0.
    EXPECT_EQ(QRXGetDiskFreeSpaceW(dir.Wide("missing").c_str(), &nTotal), -1);
    EXPECT_EQ(QRXGetDiskFreeSpaceW(u"", &nTotal), 0);
}

TEST(FileSystem, CacheSizeAndProcessToken)
{
    size_t nMinimum = 11;
    size_t nMaximum = 22;
    EXPECT_EQ(QRXGetSystemFileCacheSize(&nMinimum, &nMaximum), QRX_ERROR_NONE);
    // The query returns NONE but leaves both preset values unchanged.
    EXPECT_EQ(nMinimum, 11u);
    EXPECT_EQ(nMaximum, 22u);
    EXPECT_EQ(QRXSetSystemFileCacheSize(1, 2), QRX_ERROR_SERVER);
    void* hToken = nullptr;
    EXPECT_EQ(QRXOpenProcessToken(0x28, &hToken), QRX_ERROR_NONE);
    EXPECT_NE(hToken, nullptr);
    // Without an output pointer, the call fails with INSUFFICIENT_PRIVILEGE rather than
    // INVALID_ARGUMENTS.
    EXPECT_EQ(QRXOpenProcessToken(0x28, nullptr), QRX_ERROR_INSUFFICIENT_PRIVILEGE);
}

}  // namespace
