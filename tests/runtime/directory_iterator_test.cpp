/*
 * Tests CFilesIterator, CDirectoryIterator and MatchesWildcard on a scratch directory of files,
 * directories and links. Each iterator is opened and then Next is called until it returns false,
 * as Drain does. Open filters files by a comma-separated extension list, and OpenEx by a wildcard
 * pattern. Failures are checked through CCapturingSink, which installs itself as the log sink for
 * its lifetime and keeps each wide message as category, level and text.
 */
#include "runtime/directory_iterator.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "runtime/log.h"
#include "tests/support/scratch_directory.h"

namespace {

using QRX::CDirectoryIterator;
using QRX::CFilesIterator;
using QRX::CWideText;
using QRX::test::CScratchDirectory;

using NameSet = std::set<std::string>;

template <typename Iterator>
NameSet Drain(Iterator& iterator)
{
    NameSet names;
    CWideText name;
    while (iterator.Next(name))
        names.insert(name.ToUtf8());
    // Once the iterator is exhausted, Next must keep returning false.
    EXPECT_FALSE(iterator.Next(name));
    return names;
}

// Records the wide log messages of the utilities category.
class CCapturingSink : public QRX::ILogSink {
public:
    CCapturingSink()
    {
        SetEnabled(true);
        // Installs itself, so the capture lasts exactly as long as the sink; the destructor
        // removes it.
        QRXLogSetSink(this);
    }
    ~CCapturingSink() override { QRXLogSetSink(nullptr); }

    void BroadcastFirst(void*, void*, int32_t) override {}
    void BroadcastSecond(void*, void*) override {}
    bool IsEnabledFor(const char16_t*, uint32_t) override { return true; }
    void Write(const char16_t*, uint32_t, const char*) override {}
    void Write(const char16_t* pCategory, uint32_t nLevel, const char16_t* pText) override
    {
        // Category, level and text are joined with blanks, and the failure tests compare them as
        // whole strings.
        m_messages.push_back(QRXWideToUtf8(std::u16string(pCategory)) + " " + std::to_string(nLevel) + " " +
                             QRXWideToUtf8(std::u16string(pText)));
    }

    std::vector<std::string> m_messages;
};

// a.jp2, b.VAV, c, d.tif, e. and f.vav/ (a directory), g.vav -> a.jp2 (a link).
class DirectoryIteratorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* pszFile : {"a.jp2", "b.VAV", "c", "d.tif", "e."})
            m_dir.Write(pszFile, "x");
        m_dir.MakeDir("f.vav");
        // The directory sub and the link sublink let the tests tell a directory from a link to
        // one.
        m_dir.MakeDir("sub");
        // The links point at absolute paths inside the scratch directory.
        ASSERT_EQ(symlink((m_dir / "a.jp2").c_str(), (m_dir / "g.vav").c_str()), 0);
        ASSERT_EQ(symlink((m_dir / "sub").c_str(), (m_dir / "sublink").c_str()), 0);
    }
    CWideText Directory() const { return CWideText(m_dir.Wide()); }

    CScratchDirectory m_dir;
};

TEST_F(DirectoryIteratorTest, FilesByExtensionList)
{
    CFilesIterator files;
    // Extensions compare without case: vav matches b.VAV and JP2 matches a.jp2. The directory
    // f.vav is left out, while the link g.vav is kept.
    ASSERT_TRUE(files.Open(Directory(), CWideText(u"vav,JP2")));
    EXPECT_EQ(Drain(files), (NameSet{"a.jp2", "b.VAV", "g.vav"}));
    // Empty entries in the list are ignored, and names with no extension, such as c and e., match
    // no entry.
    ASSERT_TRUE(files.Open(Directory(), CWideText(u",tif,,")));
    EXPECT_EQ(Drain(files), (NameSet{"d.tif"}));
}

TEST_F(DirectoryIteratorTest, FilesWithoutFilterIncludeLinksButNoDirectories)
{
    CFilesIterator files;
    ASSERT_TRUE(files.Open(Directory(), CWideText()));
    // Links are listed even when they point to a directory, as sublink does; the directories f.vav
    // and sub are not.
    EXPECT_EQ(Drain(files), (NameSet{"a.jp2", "b.VAV", "c", "d.tif", "e.", "g.vav", "sublink"}));
    // A new Open after a filtered one starts without the old list.
    ASSERT_TRUE(files.Open(Directory(), CWideText(u"tif")));
    // An empty list means no filter at all.
    ASSERT_TRUE(files.Open(Directory(), CWideText(u"")));
    EXPECT_EQ(Drain(files).size(), 7u);
}

TEST_F(DirectoryIteratorTest, OpenExPatterns)
{
    struct Case {
        const char16_t* pwszPattern;
        NameSet expected;
    };
    // The pattern *.* also matches c, which has no dot.
    const Case cases[] = {
        {u"*.*", {"a.jp2", "b.VAV", "c", "d.tif", "e.", "g.vav", "sublink"}},
        {u"*", {"a.jp2", "b.VAV", "c", "d.tif", "e.", "g.vav", "sublink"}},
        {u"*.vav", {"b.VAV", "g.vav"}},
        {u"?.JP2", {"a.jp2"}},
        {u"A*", {"a.jp2"}},
        {u"*.", {"e."}},
        {u"sub*", {"sublink"}},
        {u"f.vav", {}},  // only a directory matches: the open succeeds, the walk yields nothing
        {u".", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QRXWideToUtf8(c.pwszPattern));
        CFilesIterator files;
        ASSERT_TRUE(files.OpenEx(Directory(), CWideText(c.pwszPattern)));
        EXPECT_EQ(Drain(files), c.expected);
    }
}

TEST_F(DirectoryIteratorTest, OpenExFailsAndLogsWhenNothingMatchesOrTheDirectoryIsMissing)
{
    CCapturingSink sink;
    CFilesIterator files;
    // A pattern that matches nothing fails just as a missing directory does. Both log code 2 with
    // the path and, in brackets, the pattern.
    EXPECT_FALSE(files.OpenEx(Directory(), CWideText(u"zz*")));
    EXPECT_FALSE(files.OpenEx(CWideText(m_dir.Wide("missing")), CWideText(u"*")));
    CWideText name;
    // After failed opens, Next yields nothing.
    EXPECT_FALSE(files.Next(name));
    ASSERT_EQ(sink.m_messages.size(), 2u);
    EXPECT_EQ(sink.m_messages[0], "QRX Util 40000 CFilesIterator::OpenEx() Failed 2: " + m_dir.Path() + " (zz*)");
    EXPECT_EQ(sink.m_messages[1], "QRX Util 40000 CFilesIterator::OpenEx() Failed 2: " + (m_dir / "missing") + " (*)");
}

TEST_F(DirectoryIteratorTest, OpenFailuresLog)
{
    CCapturingSink sink;
    CFilesIterator files;
    CDirectoryIterator directories;
    EXPECT_FALSE(files.Open(CWideText(m_dir.Wide("missing")), CWideText(u"vav")));
    EXPECT_FALSE(directories.Open(CWideText(m_dir.Wide("a.jp2"))));
    // Empty paths fail without logging, which is why four failures leave only two messages.
    EXPECT_FALSE(files.Open(CWideText(), CWideText()));
    EXPECT_FALSE(directories.Open(CWideText()));
    ASSERT_EQ(sink.m_messages.size(), 2u);
    EXPECT_EQ(sink.m_messages[0], "QRX Util 40000 CFilesIterator::Open() Failed 2: " + (m_dir / "missing") + " (vav)");
    // Opening a regular file as a directory logs code 20.
    EXPECT_EQ(sink.m_messages[1], "QRX Util 40000 CDirectoryIterator::Open() Failed 20: " + (m_dir / "a.jp2"));
}

TEST_F(DirectoryIteratorTest, DirectoriesSkipLinksAndDots)
{
    CDirectoryIterator directories;
    ASSERT_TRUE(directories.Open(Directory()));
    // Only real directories are listed: the link sublink and the dot entries are skipped.
    EXPECT_EQ(Drain(directories), (NameSet{"f.vav", "sub"}));
    ASSERT_TRUE(directories.Open(CWideText(m_dir.Wide("sub"))));
    // An empty directory opens successfully and yields nothing.
    EXPECT_EQ(Drain(directories), NameSet{});
    directories.Close();
    CWideText name;
    // Next after Close returns false.
    EXPECT_FALSE(directories.Next(name));
}

TEST(Wildcard, Matches)
{
    struct Case {
        const char16_t* pwszName;
        const char16_t* pwszPattern;
        bool bMatch;
    };
    // Letters compare without case only in ASCII: ABC matches abc, but É does not match é. The ?
    // takes exactly one character, including a non-ASCII one, * may take none, *.* matches a name
    // without a dot, and repeated stars act as one.
    const Case cases[] = {
        {u"abc", u"abc", true},   {u"ABC", u"abc", true},     {u"abc", u"ab", false},
        {u"abc", u"a?c", true},   {u"ac", u"a?c", false},     {u"abc", u"*", true},
        {u"", u"*", true},        {u"", u"?", false},         {u"a.b.c", u"*.c", true},
        {u"a.b.c", u"*.b", false}, {u"noext", u"*.*", true},  {u"aXbXc", u"a*b*c", true},
        {u"aXbX", u"a*b*c", false}, {u"\u00e9t\u00e9", u"?t?", true}, {u"\u00c9", u"\u00e9", false},
        {u"abc", u"**c", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QRXWideToUtf8(c.pwszName) + " ~ " + QRXWideToUtf8(c.pwszPattern));
        EXPECT_EQ(QRX::detail::MatchesWildcard(c.pwszName, c.pwszPattern), c.bMatch);
    }
}

}  // namespace
