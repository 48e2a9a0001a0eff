/*
 * Checks the Windows path rules in CWindowsFileSystemHelper and the free path helpers. The cases
 * cover adding the long-path prefix from 248 characters up, testing for and removing the drive and
 * UNC prefixes, splitting absolute paths into a root and components, converting to a POSIX-style
 * UTF-8 path, and telling local paths from URLs and relative paths. Each case table runs under
 * SCOPED_TRACE so a failure names its case.
 */
#include "runtime/path_rules.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/file_system.h"

namespace {

using QRX::CWideText;
using QRX::detail::ToU16String;
using QRX::Internal::CWindowsFileSystemHelper;

std::u16string Prefixed(const std::u16string& path)
{
    // AddLongPathPrefix edits its argument in place, so the input is copied into a CWideText
    // first.
    CWideText text(path);
    CWindowsFileSystemHelper().AddLongPathPrefix(text);
    return ToU16String(text);
}

// A drive path of exactly `length` characters: "C:\" then runs of 'a' separated by backslashes.
std::u16string DrivePathOfLength(size_t length)
{
    // The backslash goes wherever the size is 2 mod 50, so the path starts "C:\" and gets another
    // at indexes 52, 102 and so on. Only length changes between calls, which puts 247 and 248 on
    // either side of the prefix threshold.
    std::u16string path = u"C:";
    while (path.size() < length)
        path += path.size() % 50 == 2 ? u'\\' : u'a';
    return path;
}

TEST(PathRules, AddLongPathPrefix)
{
    const std::u16string drive247 = DrivePathOfLength(247);
    const std::u16string drive248 = DrivePathOfLength(248);
    const std::u16string longTail(250, u'x');
    struct Case {
        const char* pszName;
        std::u16string input;
        std::u16string expected;
    };
    // Slashes always become backslashes. Only paths of 248 characters or more get "\\?\", and only
    // then do runs of backslashes shrink by one (two to one, three to two). A long UNC path gets
    // "\\?\UNC\" in place of its two leading separators, and a long relative path is left alone.
    const Case cases[] = {
        {"slashes become backslashes", u"C:/data/a.vav", u"C:\\data\\a.vav"},
        {"short paths keep doubled backslashes", u"C:\\data\\\\a.vav", u"C:\\data\\\\a.vav"},
        {"247 characters get no prefix", drive247, drive247},
        {"248 characters get the prefix", drive248, u"\\\\?\\" + drive248},
        {"long drive path loses doubling", u"C:\\a\\\\b\\" + longTail, u"\\\\?\\C:\\a\\b\\" + longTail},
        {"three backslashes become two", u"C:\\a\\\\\\b\\" + longTail, u"\\\\?\\C:\\a\\\\b\\" + longTail},
        {"long UNC path", u"\\\\srv\\share\\\\x\\" + longTail, u"\\\\?\\UNC\\srv\\share\\x\\" + longTail},
        {"long UNC path written with slashes", u"//srv/share/" + longTail, u"\\\\?\\UNC\\srv\\share\\" + longTail},
        {"long relative path stays", u"data\\" + longTail, u"data\\" + longTail},
        {"empty", u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(Prefixed(c.input), c.expected);
    }
}

TEST(PathRules, PrefixTestsAndRemoval)
{
    struct Case {
        std::u16string input;
        bool bDrivePrefix;
        bool bUncPrefix;
        std::u16string removed;
    };
    // A drive prefix needs more than five characters, so "\\?\C" counts as neither kind.
    // GLOBALROOT is neither drive nor UNC, so removal returns false and copies the input
    // unchanged. Removing the UNC prefix restores the leading "\\".
    const Case cases[] = {
        {u"\\\\?\\C:\\a", true, false, u"C:\\a"},
        {u"\\\\?\\C:", true, false, u"C:"},
        {u"\\\\?\\C", false, false, u"\\\\?\\C"},  // not more than 5 characters
        {u"\\\\?\\UNC\\srv\\share", false, true, u"\\\\srv\\share"},
        {u"\\\\?\\GLOBALROOT\\Device", false, false, u"\\\\?\\GLOBALROOT\\Device"},
        {u"C:\\a", false, false, u"C:\\a"},
        {u"\\\\srv\\share", false, false, u"\\\\srv\\share"},
    };
    const CWindowsFileSystemHelper helper;
    for (const Case& c : cases) {
        SCOPED_TRACE(QRXWideToUtf8(c.input));
        const CWideText input(c.input);
        EXPECT_EQ(helper.HasLongPathPrefix(input), c.bDrivePrefix);
        EXPECT_EQ(helper.HasLongUNCPrefix(input), c.bUncPrefix);
        CWideText out;
        EXPECT_EQ(helper.RemoveLongPathPrefix(input, out), c.bDrivePrefix || c.bUncPrefix);
        EXPECT_EQ(ToU16String(out), c.removed);
    }
}

TEST(PathRules, SplitPath)
{
    struct Case {
        std::u16string input;
        std::u16string root;
        std::vector<std::u16string> components;
    };
    // Splitting drops the long prefix, skips empty parts from doubled or trailing separators and
    // accepts both slash kinds. A UNC root takes server and share, a lone "\\srv" is a root, and
    // "/" is the POSIX root.
    const Case cases[] = {
        {u"\\\\?\\C:\\a\\b", u"C:", {u"a", u"b"}},
        {u"C:\\a\\\\b\\", u"C:", {u"a", u"b"}},
        {u"C:", u"C:", {}},
        {u"\\\\srv\\share\\a\\b", u"\\\\srv\\share", {u"a", u"b"}},
        {u"\\\\?\\UNC\\srv\\share\\a", u"\\\\srv\\share", {u"a"}},
        {u"\\\\srv\\share", u"\\\\srv\\share", {}},
        {u"\\\\srv", u"\\\\srv", {}},
        {u"/", u"/", {}},
        {u"/tmp/x//y\\z/", u"/", {u"tmp", u"x", u"y", u"z"}},
    };
    const CWindowsFileSystemHelper helper;
    for (const Case& c : cases) {
        SCOPED_TRACE(QRXWideToUtf8(c.input));
        // The outputs start with stale values to show that SplitPath replaces them rather than
        // appending.
        CWideText root(u"old");
        std::vector<CWideText> components{CWideText(u"stale")};
        helper.SplitPath(CWideText(c.input), root, components);
        EXPECT_EQ(ToU16String(root), c.root);
        std::vector<std::u16string> got;
        for (const CWideText& component : components)
            got.push_back(ToU16String(component));
        EXPECT_EQ(got, c.components);
    }
}

TEST(PathRules, SplitPathRefusesRelativePaths)
{
    // Relative paths, the empty path and a single leading backslash throw runtime_error with this
    // fixed message.
    for (const char16_t* pwszPath : {u"a\\b", u"", u"\\single", u"data/a.vav"}) {
        SCOPED_TRACE(QRXWideToUtf8(pwszPath));
        CWideText root;
        std::vector<CWideText> components;
        try {
            CWindowsFileSystemHelper().SplitPath(CWideText(pwszPath), root, components);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Unable to parse path");
        }
    }
}

TEST(PathRules, ToPosixPath)
{
    struct Case {
        std::u16string input;
        std::string expected;
    };
    // Backslashes become slashes, the drive and UNC long prefixes are dropped (a UNC path starts
    // "//"), a prefix in front of a POSIX path is dropped, and non-ASCII characters come out as
    // UTF-8, two bytes for é.
    const Case cases[] = {
        {u"/tmp/a\\b.vav", "/tmp/a/b.vav"},
        {u"\\\\?\\C:\\a", "C:/a"},
        {u"\\\\?\\UNC\\srv\\share\\a", "//srv/share/a"},
        {u"\\\\?\\/tmp/x", "/tmp/x"},
        {u"caf\u00e9\\x", "caf\xc3\xa9/x"},
        {u"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QRX::detail::ToPosixPath(c.input), c.expected);
    EXPECT_EQ(QRX::detail::ToPosixPath(static_cast<const char16_t*>(nullptr)), "");
}

TEST(PathRules, IsLocalPath)
{
    struct Case {
        const char* pszPath;
        bool bLocal;
    };
    // "C:" alone is not local but "C:\x" is. UNC paths and absolute POSIX paths are local, while
    // URLs, relative paths and the empty string are not. The narrow and wide forms must agree on
    // each case, and both answer false for null.
    const Case cases[] = {
        {"C:", false},          {"C:\\x", true},           {"\\\\srv", true},
        {"zovo://host/a", false}, {"http://host/a", false}, {"https://host/a", false},
        {"veriv://host/a", false}, {"data\\a.vav", false},  {"/tmp/a.vav", true},
        {"/", true},            {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszPath);
        EXPECT_EQ(QRXIsLocalPath(c.pszPath), c.bLocal);
        EXPECT_EQ(QRXIsLocalPathW(QRXUtf8ToWide(std::string(c.pszPath)).c_str()), c.bLocal);
    }
    EXPECT_FALSE(QRXIsLocalPathW(nullptr));
    EXPECT_FALSE(QRXIsLocalPath(nullptr));
}

}  // namespace
