#include "runtime/temp_names.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/memory.h"
#include "tests/support/scratch_directory.h"

namespace {

using QRX::test::CScratchDirectory;
using QRX::test::Exists;

// Converts a library result to UTF-8 and frees it with QRXMemFree; null shows as "(null)" so a
// failing call surfaces in the comparison.
std::string TakeWide(char16_t* pwszText)
{
    std::string text = pwszText != nullptr ? QRXWideToUtf8(std::u16string(pwszText)) : "(null)";
    QRXMemFree(pwszText);
    return text;
}

// Same as TakeWide for narrow results.
std::string TakeNarrow(char* pszText)
{
    std::string text = pszText != nullptr ? pszText : "(null)";
    QRXMemFree(pszText);
    return text;
}

bool StartsWith(const std::string& text, const std::string& prefix)
{
    // compare takes at most text's length, so a text shorter than the prefix simply fails to
    // match.
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix)
{
    // The size check keeps text.size() - suffix.size() from wrapping below zero.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Sets (or clears) an environment variable and the configured temporary directory for one scope.
class CTempSettings {
public:
    CTempSettings(const char* pszTmpDir, const char16_t* pwszConfigured)
    {
        // The old TMPDIR is kept only if set, so the destructor removes one that was absent.
        if (const char* pszOld = std::getenv("TMPDIR"))
            m_oldTmpDir = pszOld;
        if (pszTmpDir != nullptr)
            setenv("TMPDIR", pszTmpDir, 1);
        else
            unsetenv("TMPDIR");
        QRXSetTempDirW(pwszConfigured);
    }
    ~CTempSettings()
    {
        QRXSetTempDirW(nullptr);
        if (m_oldTmpDir)
            setenv("TMPDIR", m_oldTmpDir->c_str(), 1);
        else
            unsetenv("TMPDIR");
        // Clears any seed a test installed so later names do not inherit it.
        QRX::detail::SetTempNameSeed(nullptr);
    }
    CTempSettings(const CTempSettings&) = delete;
    CTempSettings& operator=(const CTempSettings&) = delete;

private:
    std::optional<std::string> m_oldTmpDir;
};

TEST(TempNames, TempDirectorySources)
{
    CScratchDirectory dir;
    const std::u16string configured = dir.Wide("configured");
    {
        // The trailing '/' on TMPDIR is dropped from both results.
        CTempSettings settings((dir.Path() + "/").c_str(), nullptr);
        EXPECT_EQ(TakeWide(QRXGetTempDirW()), dir.Path());
        EXPECT_EQ(TakeNarrow(QRXGetTempDir()), dir.Path());
    }
    {
        CTempSettings settings(dir.Path().c_str(), configured.c_str());
        EXPECT_EQ(TakeWide(QRXGetTempDirW()), dir / "configured");
        const char16_t* pwszStored = QRXSetTempDirW(u"/elsewhere/");
        EXPECT_EQ(std::u16string(pwszStored), u"/elsewhere/");  // stored as given
        EXPECT_EQ(TakeWide(QRXGetTempDirW()), "/elsewhere/");
        // An empty configured directory clears it, and TMPDIR is used again.
        QRXSetTempDir("");
        EXPECT_EQ(TakeWide(QRXGetTempDirW()), dir.Path());
        QRXSetTempDir((dir / "narrow").c_str());
        EXPECT_EQ(TakeWide(QRXGetTempDirW()), dir / "narrow");
    }
    {
        CTempSettings settings(nullptr, nullptr);
        // P_tmpdir comes from <cstdio>; its trailing slash is removed to match the result, except
        // when it is the lone root.
        std::string systemDefault = P_tmpdir;
        if (systemDefault.size() > 1 && systemDefault.back() == '/')
            systemDefault.pop_back();
        EXPECT_EQ(TakeWide(QRXGetTempDirW()), systemDefault);
    }
    {
        CTempSettings settings("/", nullptr);
        EXPECT_EQ(TakeWide(QRXGetTempDirW()), "/");
    }
}

TEST(TempNames, WideFileNames)
{
    CScratchDirectory dir;
    CTempSettings settings(nullptr, dir.Wide().c_str());
    // With no directory, prefix or suffix, the name uses the configured directory, prefix QRX and
    // suffix .tmp.
    const std::string name = TakeWide(QRXGetTempFileNameW(nullptr, nullptr, nullptr));
    EXPECT_TRUE(StartsWith(name, dir / "QRX")) << name;
    EXPECT_TRUE(EndsWith(name, ".tmp")) << name;
    EXPECT_FALSE(Exists(name));

    const std::string other = TakeWide(QRXGetTempFileNameW(dir.Wide("sub").c_str(), u"vav_blt", ".idx"));
    EXPECT_TRUE(StartsWith(other, dir / "sub/vav_blt")) << other;
    EXPECT_TRUE(EndsWith(other, ".idx")) << other;
    // An empty directory also falls back to the configured one.
    EXPECT_TRUE(StartsWith(TakeWide(QRXGetTempFileNameW(u"", u"p", "")), dir / "p"));
    // Without a seed, two calls give different names.
    EXPECT_NE(TakeWide(QRXGetTempFileNameW(nullptr, nullptr, nullptr)), name);
}

TEST(TempNames, NarrowFileNames)
{
    CScratchDirectory dir;
    CTempSettings settings(nullptr, dir.Wide().c_str());
    const std::string name = TakeNarrow(QRXGetTempFileName(nullptr, nullptr, ".tmp"));
    ASSERT_TRUE(StartsWith(name, dir / "QRX")) << name;
    // The length is directory + "/QRX", six random characters and ".tmp"; for a 20-character
    // directory that is 24 + 6 + 4 = 34.
    ASSERT_EQ(name.size(), (dir / "QRX").size() + 6 + 4) << name;
    EXPECT_TRUE(EndsWith(name, ".tmp"));
    for (char c : name.substr((dir / "QRX").size(), 6))
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    EXPECT_FALSE(Exists(name));

    // The directory's trailing '/' is not doubled: the name is exactly dir/x plus six characters,
    // with no suffix.
    const std::string plain = TakeNarrow(QRXGetTempFileName((dir.Path() + "/").c_str(), "x", nullptr));
    EXPECT_EQ(plain.size(), (dir / "x").size() + 6) << plain;
    EXPECT_TRUE(StartsWith(plain, dir / "x"));
}

TEST(TempNames, NamesThatExistAreSkipped)
{
    CScratchDirectory dir;
    CTempSettings settings(nullptr, dir.Wide().c_str());
    const uint32_t nSeed = 1234;
    // With the seed set, each call starts the same candidate sequence, so the first free name
    // repeats until something takes it.
    QRX::detail::SetTempNameSeed(&nSeed);
    const std::string first = TakeWide(QRXGetTempFileNameW(nullptr, u"t", ""));
    ASSERT_EQ(TakeWide(QRXGetTempFileNameW(nullptr, u"t", "")), first);  // the seed makes it repeatable

    // A dangling link takes the name too.
    ASSERT_EQ(symlink("/qrx/nowhere", first.c_str()), 0);
    // The same seed tries that candidate again, finds it taken and returns the next one.
    const std::string second = TakeWide(QRXGetTempFileNameW(nullptr, u"t", ""));
    EXPECT_NE(second, first);
    EXPECT_TRUE(StartsWith(second, dir / "t"));
}

TEST(TempNames, MakeTempDirCreatesAPrivateNewDirectory)
{
    CScratchDirectory dir;
    CTempSettings settings(nullptr, nullptr);
    char16_t buffer[4096];
    // Only the last part of the template, out.jp2 here, becomes the prefix, whether it was split
    // by '\\' or '/', or there is no separator at all.
    const QRX::CWideText templatePath(u"C:\\images\\out.jp2");
    ASSERT_EQ(QRXMakeTempDirW(buffer, 4096, dir.Wide().c_str(), templatePath), QRX_ERROR_NONE);
    const std::string made = QRXWideToUtf8(std::u16string(buffer));
    EXPECT_TRUE(StartsWith(made, dir / "out.jp2")) << made;
    struct stat status {};
    ASSERT_EQ(lstat(made.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // The permission bits are exactly 0700, so only the owner can enter.
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    ASSERT_EQ(QRXMakeTempDirW(buffer, 4096, dir.Wide().c_str(), QRX::CWideText(u"/x/name")), QRX_ERROR_NONE);
    EXPECT_TRUE(StartsWith(QRXWideToUtf8(std::u16string(buffer)), dir / "name"));
    ASSERT_EQ(QRXMakeTempDirW(buffer, 4096, dir.Wide().c_str(), QRX::CWideText(u"bare")), QRX_ERROR_NONE);
    EXPECT_TRUE(StartsWith(QRXWideToUtf8(std::u16string(buffer)), dir / "bare"));
}

TEST(TempNames, MakeTempDirSkipsACandidateMadeFirst)
{
    CScratchDirectory dir;
    CTempSettings settings(nullptr, nullptr);
    const uint32_t nSeed = 99;
    QRX::detail::SetTempNameSeed(&nSeed);
    // Another user got there first: the first candidate already exists as a directory, and the
    // second as a link to somewhere else.
    const std::string first = TakeWide(QRXGetTempFileNameW(dir.Wide().c_str(), u"job", ""));
    ASSERT_EQ(mkdir(first.c_str(), 0777), 0);
    const std::string second = TakeWide(QRXGetTempFileNameW(dir.Wide().c_str(), u"job", ""));
    ASSERT_NE(second, first);
    dir.MakeDir("elsewhere");
    // second is now a link to a real directory; it must still be passed over rather than followed.
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), second.c_str()), 0);

    char16_t buffer[4096];
    ASSERT_EQ(QRXMakeTempDirW(buffer, 4096, dir.Wide().c_str(), QRX::CWideText(u"job")), QRX_ERROR_NONE);
    const std::string made = QRXWideToUtf8(std::u16string(buffer));
    EXPECT_NE(made, first);
    EXPECT_NE(made, second);
    struct stat status {};
    ASSERT_EQ(lstat(made.c_str(), &status), 0);
    // lstat shows the result is a real directory, not one of the links.
    EXPECT_TRUE(S_ISDIR(status.st_mode));
}

TEST(TempNames, MakeTempDirFailures)
{
    CScratchDirectory dir;
    CTempSettings settings(nullptr, nullptr);
    char16_t buffer[4096];
    const QRX::CWideText templatePath(u"name");
    // The name needs the directory, '/', "name", the numbers and the terminator, in size - 1.
    const uint32_t nTooSmall = static_cast<uint32_t>(dir.Path().size() + 6);
    // For a 20-character directory the name needs 20 + 1 + 4 + 6 + 1 = 32 units, so a buffer of 26
    // is refused.
    EXPECT_EQ(QRXMakeTempDirW(buffer, nTooSmall, dir.Wide().c_str(), templatePath), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QRXMakeTempDirW(nullptr, 4096, dir.Wide().c_str(), templatePath), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QRXMakeTempDirW(buffer, 1, dir.Wide().c_str(), templatePath), QRX_ERROR_INVALID_PARAMETER);
    // None of the refused calls created anything in the base directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
    // A base directory that does not exist is reported, not created.
    EXPECT_EQ(QRXMakeTempDirW(buffer, 4096, dir.Wide("missing").c_str(), templatePath), QRX_ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(TempNames, MakeTempDirUsesTheTemporaryDirectoryWithoutABase)
{
    CScratchDirectory dir;
    CTempSettings settings(nullptr, dir.Wide().c_str());
    char16_t buffer[4096];
    // A null base uses the configured temporary directory, as does the empty one below.
    ASSERT_EQ(QRXMakeTempDirW(buffer, 4096, nullptr, QRX::CWideText(u"n")), QRX_ERROR_NONE);
    EXPECT_TRUE(StartsWith(QRXWideToUtf8(std::u16string(buffer)), dir / "n"));
    ASSERT_EQ(QRXMakeTempDirW(buffer, 4096, u"", QRX::CWideText(u"m")), QRX_ERROR_NONE);
    EXPECT_TRUE(StartsWith(QRXWideToUtf8(std::u16string(buffer)), dir / "m"));
}

}  // namespace
