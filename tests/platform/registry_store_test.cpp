/*
 * Tests a file-backed registry in which only the toolkit key and its subkeys exist. That key maps
 * onto the user or machine directory from m_Roots, each subkey onto a subdirectory, and a key's
 * values onto a .values text file inside it, with a .lock file at the top. The tests cover path
 * parsing and case folding, enumeration, round-tripping of arbitrary names, file modes, read-only
 * handles, size and damage limits, deletion rules, and concurrent writers in forked processes.
 * They read the files directly to check what reached the disk.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry_store.h"
#include "tests/support/prefs_roots.h"

namespace {

using QRX::platform::CRegistryKey;
using QRX::platform::RegistryHive;
using QRX::platform::RegistryResult;
using QRX::platform::RegistryValue;

constexpr RegistryHive kUser = RegistryHive::kCurrentUser;
constexpr RegistryHive kMachine = RegistryHive::kLocalMachine;

// Encodes a DWORD little-endian, low byte first, so 0x01020304 becomes bytes 04 03 02 01.
RegistryValue Dword(uint32_t value)
{
    return {QRX::platform::kRegistryDword,
            {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
             static_cast<uint8_t>(value >> 24)}};
}

// Encodes text as UTF-16 little-endian code units followed by a two-byte zero terminator, so each
// unit takes two bytes.
RegistryValue String(const std::u16string& text)
{
    RegistryValue value{QRX::platform::kRegistryString, {}};
    for (char16_t unit : text) {
        value.data.push_back(static_cast<uint8_t>(unit));
        value.data.push_back(static_cast<uint8_t>(unit >> 8));
    }
    value.data.insert(value.data.end(), {0, 0});
    return value;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Keeps the permission bits, including setuid, setgid and sticky, and drops the file type. A
// failed stat is reported, and the zeroed info then yields 0.
unsigned ModeOf(const std::string& path)
{
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Stops at the first index that does not return kOk, so it relies on indices being dense from 0.
std::vector<std::u16string> SubKeyNames(const CRegistryKey& key)
{
    std::vector<std::u16string> names;
    std::u16string name;
    for (uint32_t i = 0; key.SubKeyName(i, name) == RegistryResult::kOk; ++i)
        names.push_back(name);
    return names;
}

class RegistryStore : public ::testing::Test {
protected:
    // gtest builds a fresh fixture for each test, so each test constructs its own m_Roots, which
    // supplies the user and machine directories the store uses.
    QRX::test::CScopedPrefsRoots m_Roots;
};

TEST_F(RegistryStore, OnlyTheToolkitKeyAndItsSubkeysExist)
{
    ASSERT_NE(CRegistryKey::Create(kUser, u"Software\\KESTO\\Tessary"), nullptr);
    // Ancestors of the toolkit key, a sibling, a path under another top-level key, the empty path
    // and an unrelated path are all refused by Open, Create and DeleteKey.
    const char16_t* foreign[] = {
        u"", u"Software", u"Software\\KESTO", u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
        u"Software\\KESTO\\Other", u"SYSTEM\\KESTO\\Tessary",
    };
    for (const char16_t* path : foreign) {
        EXPECT_EQ(CRegistryKey::Open(kUser, path, false), nullptr);
        EXPECT_EQ(CRegistryKey::Create(kUser, path), nullptr);
        EXPECT_FALSE(CRegistryKey::DeleteKey(kUser, path));
    }
    // Nothing of them reached the disk.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_Roots.UserDir()), {}), 1);  // the lock
}

TEST_F(RegistryStore, PathsSplitAtBackslashesAndMatchWithoutCase)
{
    // Leading, doubled and trailing backslashes are skipped, and the toolkit prefix matches in any
    // case. New components keep their given spelling, as the Alpha/Beta directory shows.
    ASSERT_NE(CRegistryKey::Create(kUser, u"\\software\\\\kesto\\TESSARY\\Alpha\\Beta\\"), nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(m_Roots.UserDir() + "/Alpha/Beta"));
    const auto key = CRegistryKey::Open(kUser, u"Software\\KESTO\\Tessary\\ALPHA\\beta", true);
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(key->SetValue(u"v", Dword(5)), RegistryResult::kOk);
    // The toolkit key is the user directory itself, so Alpha\Beta sits directly under it, with its
    // values in .values.
    EXPECT_EQ(ReadFile(m_Roots.UserDir() + "/Alpha/Beta/.values"), "\"v\"=dword:5\n");
    // An empty relative path opens the key itself again.
    EXPECT_NE(key->OpenSubKey(u"\\", false), nullptr);
}

TEST_F(RegistryStore, NamesKeepTheSpellingTheyWereCreatedWith)
{
    const auto root = CRegistryKey::Create(kUser, u"Software\\KESTO\\Tessary");
    ASSERT_NE(root, nullptr);
    // The second CreateSubKey folds onto the first and opens it rather than making a sibling.
    ASSERT_NE(root->CreateSubKey(u"MixedCase"), nullptr);
    ASSERT_NE(root->CreateSubKey(u"MIXEDCASE"), nullptr);
    EXPECT_EQ(SubKeyNames(*root), std::vector<std::u16string>{u"MixedCase"});

    ASSERT_EQ(root->SetValue(u"Proxy Host", String(u"a")), RegistryResult::kOk);
    ASSERT_EQ(root->SetValue(u"PROXY HOST", String(u"b")), RegistryResult::kOk);
    // Setting under another case replaces the data but keeps the first spelling, so the file holds
    // one line named Proxy Host with the new text.
    EXPECT_EQ(ReadFile(m_Roots.UserDir() + "/.values"), "\"Proxy Host\"=sz:\"b\"\n");
    RegistryValue value;
    ASSERT_EQ(root->QueryValue(u"proxy host", value, 100), RegistryResult::kOk);
    EXPECT_EQ(value.data, String(u"b").data);
}

TEST_F(RegistryStore, SubkeysEnumerateInCaseInsensitiveOrderAndSkipForeignEntries)
{
    const auto root = CRegistryKey::Create(kUser, u"Software\\KESTO\\Tessary");
    ASSERT_NE(root, nullptr);
    // The expected order folds to lower case. _x comes before A because '_' (0x5F) precedes 'a'
    // (0x61), though it follows 'A' (0x41), and A precedes "a b" as a shorter prefix.
    for (const char16_t* name : {u"b", u"C", u"A", u"a b", u"_x"})
        ASSERT_NE(root->CreateSubKey(name), nullptr);
    // Dot-named directories, a misspelled escaped name and plain files must all be left out of the
    // subkey list.
    std::filesystem::create_directory(m_Roots.UserDir() + "/.hidden");
    std::filesystem::create_directory(m_Roots.UserDir() + "/%0041");  // not the canonical spelling
    WriteFile(m_Roots.UserDir() + "/plain file", "x");
    EXPECT_EQ(SubKeyNames(*root), (std::vector<std::u16string>{u"_x", u"A", u"a b", u"b", u"C"}));
}

TEST_F(RegistryStore, AnyKeyNameValueNameAndTextRoundTripsThroughTheFiles)
{
    // Seed 7 makes the names and values the same on every run.
    std::mt19937 random(7);
    auto randomText = [&](size_t maxLength) {
        std::u16string text;
        for (size_t i = random() % (maxLength + 1); i > 0; --i)
            text += static_cast<char16_t>(random() % 4 == 0 ? 0xD800 + random() % 0x800 : random() % 0x10000);
        return text;
    };
    // These key names collide with path syntax or with the store's own files: a slash, a percent
    // sign, .values, .lock, .., a tab and a lone surrogate.
    const std::u16string keyNames[] = {u"a/b", u"100%", u".values", u".lock", u"..", u"tab\t", u"\xD800lone"};
    std::vector<std::pair<std::u16string, RegistryValue>> written;
    {
        const auto root = CRegistryKey::Create(kUser, u"Software\\KESTO\\Tessary");
        ASSERT_NE(root, nullptr);
        for (const std::u16string& keyName : keyNames)
            ASSERT_NE(root->CreateSubKey(keyName), nullptr);
        for (int i = 0; i < 60; ++i) {
            std::u16string name = randomText(12) + static_cast<char16_t>(0x100 + i);  // unique, never folded
            RegistryValue value = i % 3 == 0 ? Dword(static_cast<uint32_t>(random())) : String(randomText(40));
            ASSERT_EQ(root->SetValue(name, value), RegistryResult::kOk);
            written.emplace_back(std::move(name), std::move(value));
        }
        ASSERT_EQ(root->SetValue(u"", String(u"unnamed")), RegistryResult::kOk);
        written.emplace_back(u"", String(u"unnamed"));
    }
    // Reopened after root has gone out of scope, so values are read back through a new read-only
    // handle rather than the one that wrote them.
    const auto reopened = CRegistryKey::Open(kUser, u"Software\\KESTO\\Tessary", false);
    ASSERT_NE(reopened, nullptr);
    std::vector<std::u16string> expectedKeys(std::begin(keyNames), std::end(keyNames));
    std::vector<std::u16string> names = SubKeyNames(*reopened);
    // Both lists are sorted by code unit, since enumeration order is case-insensitive and would
    // not match the declaration order.
    std::sort(expectedKeys.begin(), expectedKeys.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expectedKeys);
    for (const std::u16string& keyName : keyNames)
        EXPECT_NE(reopened->OpenSubKey(keyName, false), nullptr);
    for (const auto& [name, value] : written) {
        RegistryValue read;
        ASSERT_EQ(reopened->QueryValue(name, read, 1000), RegistryResult::kOk);
        EXPECT_EQ(read.nType, value.nType);
        EXPECT_EQ(read.data, value.data);
    }
}

TEST_F(RegistryStore, UserStoreIsPrivateAndMachineStoreReadable)
{
    // A umask of 022 would allow 0644 and 0755, so the user store's 0600 and 0700 checked below
    // must come from the store's own modes.
    const mode_t oldMask = umask(022);
    for (RegistryHive hive : {kUser, kMachine}) {
        const auto key = CRegistryKey::Create(hive, u"Software\\KESTO\\Tessary\\Sub");
        ASSERT_NE(key, nullptr);
        ASSERT_EQ(key->SetValue(u"v", Dword(1)), RegistryResult::kOk);
    }
    umask(oldMask);
    for (const char* file : {"/.lock", "/Sub/.values"}) {
        EXPECT_EQ(ModeOf(m_Roots.UserDir() + file), 0600u) << file;
        EXPECT_EQ(ModeOf(m_Roots.MachineDir() + file), 0644u) << file;
    }
    for (const char* directory : {"", "/Sub"}) {
        EXPECT_EQ(ModeOf(m_Roots.UserDir() + directory), 0700u) << directory;
        EXPECT_EQ(ModeOf(m_Roots.MachineDir() + directory), 0755u) << directory;
    }
}

TEST_F(RegistryStore, KeyOpenedForReadingRefusesEveryChange)
{
    {
        const auto key = CRegistryKey::Create(kUser, u"Software\\KESTO\\Tessary\\Sub");
        ASSERT_NE(key, nullptr);
        ASSERT_EQ(key->SetValue(u"v", Dword(1)), RegistryResult::kOk);
    }
    const auto root = CRegistryKey::Open(kUser, u"Software\\KESTO\\Tessary", false);
    const auto sub = CRegistryKey::Open(kUser, u"Software\\KESTO\\Tessary\\Sub", false);
    ASSERT_NE(root, nullptr);
    ASSERT_NE(sub, nullptr);
    // A handle opened with write false gets kAccessDenied for each change to values or subkeys,
    // while reads still succeed.
    EXPECT_EQ(sub->SetValue(u"v", Dword(2)), RegistryResult::kAccessDenied);
    EXPECT_EQ(sub->DeleteValue(u"v"), RegistryResult::kAccessDenied);
    EXPECT_EQ(root->DeleteSubKey(u"Sub"), RegistryResult::kAccessDenied);
    EXPECT_EQ(root->CreateSubKey(u"New"), nullptr);
    RegistryValue value;
    EXPECT_EQ(sub->QueryValue(u"v", value, 4), RegistryResult::kOk);
    EXPECT_EQ(value.data, Dword(1).data);
    // A subkey opened from a read-only key may ask for write access of its own.
    EXPECT_EQ(root->OpenSubKey(u"Sub", true)->SetValue(u"v", Dword(3)), RegistryResult::kOk);
}

TEST_F(RegistryStore, QueryReportsAbsentAndOversizedValues)
{
    const auto key = CRegistryKey::Create(kUser, u"Software\\KESTO\\Tessary");
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(key->SetValue(u"text", String(u"abc")), RegistryResult::kOk);
    RegistryValue value;
    EXPECT_EQ(key->QueryValue(u"missing", value, 100), RegistryResult::kNotFound);
    // u"abc" is eight bytes with its terminator, so a limit of 7 reports kMoreData and 8 fits
    // exactly.
    EXPECT_EQ(key->QueryValue(u"text", value, 7), RegistryResult::kMoreData);
    EXPECT_EQ(key->QueryValue(u"text", value, 8), RegistryResult::kOk);
    EXPECT_EQ(key->DeleteValue(u"missing"), RegistryResult::kNotFound);
}

TEST_F(RegistryStore, DeleteNeedsAKeyWithoutSubkeysAndKeepsForeignFiles)
{
    const auto root = CRegistryKey::Create(kUser, u"Software\\KESTO\\Tessary");
    ASSERT_NE(root, nullptr);
    // A backslash in the subkey name creates both levels, A and A\B.
    ASSERT_NE(root->CreateSubKey(u"A\\B"), nullptr);
    ASSERT_EQ(root->OpenSubKey(u"A", true)->SetValue(u"v", Dword(1)), RegistryResult::kOk);
    // A leftover temporary next to .values. The later successful delete removes it along with the
    // key, so such files count as the store's own.
    WriteFile(m_Roots.UserDir() + "/A/.values.dead01", "left by a writer that died");

    // Names match without case here too. The key still has B, so the delete fails and the values
    // file stays.
    EXPECT_NE(root->DeleteSubKey(u"a"), RegistryResult::kOk);  // it has a subkey
    EXPECT_TRUE(std::filesystem::exists(m_Roots.UserDir() + "/A/.values"));
    EXPECT_EQ(root->DeleteSubKey(u"a\\b"), RegistryResult::kOk);

    WriteFile(m_Roots.UserDir() + "/A/notes.txt", "somebody's file");
    // A file the store does not recognise blocks deletion and is left unchanged.
    EXPECT_NE(root->DeleteSubKey(u"A"), RegistryResult::kOk);
    EXPECT_EQ(ReadFile(m_Roots.UserDir() + "/A/notes.txt"), "somebody's file");
    std::filesystem::remove(m_Roots.UserDir() + "/A/notes.txt");

    EXPECT_EQ(root->DeleteSubKey(u"A"), RegistryResult::kOk);
    EXPECT_FALSE(std::filesystem::exists(m_Roots.UserDir() + "/A"));
    // Deleting again reports kNotFound, and the toolkit key itself cannot be removed through
    // DeleteKey.
    EXPECT_EQ(root->DeleteSubKey(u"A"), RegistryResult::kNotFound);
    EXPECT_FALSE(CRegistryKey::DeleteKey(kUser, u"Software\\KESTO\\Tessary"));
}

TEST_F(RegistryStore, KeyDeletedWhileOpenFailsWithoutComingBack)
{
    const auto root = CRegistryKey::Create(kUser, u"Software\\KESTO\\Tessary");
    const auto sub = root->CreateSubKey(u"Gone");
    ASSERT_NE(sub, nullptr);
    ASSERT_TRUE(CRegistryKey::DeleteKey(kUser, u"Software\\KESTO\\Tessary\\Gone"));
    // The handle outlives its key: changes and reads report kNotFound, and no directory is created
    // again.
    EXPECT_EQ(sub->SetValue(u"v", Dword(1)), RegistryResult::kNotFound);
    RegistryValue value;
    EXPECT_EQ(sub->QueryValue(u"v", value, 4), RegistryResult::kNotFound);
    EXPECT_EQ(sub->CreateSubKey(u"Child"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(m_Roots.UserDir() + "/Gone"));
}

TEST_F(RegistryStore, DamagedValuesFileReadsEmptyAndKeepsItsLines)
{
    const auto key = CRegistryKey::Create(kUser, u"Software\\KESTO\\Tessary");
    ASSERT_NE(key, nullptr);
    // The length is passed so every byte is kept. The text holds binary bytes, a dword line with
    // no number and an unterminated quote.
    const std::string damaged = std::string("\x01\x02 binary \xFF\xFE junk\n\"v\"=dword:\n\"half", 35);
    WriteFile(m_Roots.UserDir() + "/.values", damaged);
    RegistryValue value;
    // Unparsable content yields no value and no subkeys rather than an error.
    EXPECT_EQ(key->QueryValue(u"v", value, 4), RegistryResult::kNotFound);
    EXPECT_EQ(SubKeyNames(*key).size(), 0u);

    ASSERT_EQ(key->SetValue(u"v", Dword(9)), RegistryResult::kOk);
    // The old bytes are kept as they are, and since they lack a final newline, one is added before
    // the new line.
    EXPECT_EQ(ReadFile(m_Roots.UserDir() + "/.values"), damaged + "\n\"v\"=dword:9\n");
    EXPECT_EQ(key->QueryValue(u"v", value, 4), RegistryResult::kOk);
}

TEST_F(RegistryStore, OversizedValuesFileIsNeitherReadNorReplaced)
{
    const auto key = CRegistryKey::Create(kUser, u"Software\\KESTO\\Tessary");
    ASSERT_NE(key, nullptr);
    const std::string path = m_Roots.UserDir() + "/.values";
    // Just over 16 MiB, at 16,777,217 bytes.
    const off_t size = (off_t{16} << 20) + 1;
    {
        const int file = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(file, 0);
        ASSERT_EQ(ftruncate(file, size), 0);  // sparse: no real disk use
        close(file);
    }
    RegistryValue value;
    // An oversized file is not parsed, and SetValue fails rather than rewriting it, so its size is
    // unchanged.
    EXPECT_NE(key->QueryValue(u"v", value, 4), RegistryResult::kOk);
    EXPECT_EQ(key->SetValue(u"v", Dword(1)), RegistryResult::kFailed);
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(size));

    // Nor does a change make a file that large.
    std::filesystem::remove(path);
    const RegistryValue huge{QRX::platform::kRegistryBinary, std::vector<uint8_t>(8u << 20, 0xAB)};
    // An 8 MiB binary value is refused as well, so a change cannot grow the file that far, while a
    // small value still succeeds on the fresh file.
    EXPECT_EQ(key->SetValue(u"huge", huge), RegistryResult::kFailed);
    EXPECT_EQ(key->SetValue(u"small", Dword(1)), RegistryResult::kOk);
}

TEST_F(RegistryStore, WithoutALockFileReadsGoOnAndChangesFail)
{
    {
        const auto key = CRegistryKey::Create(kUser, u"Software\\KESTO\\Tessary");
        ASSERT_EQ(key->SetValue(u"v", Dword(4)), RegistryResult::kOk);
    }
    // A lock file that cannot be opened, as for a reader of a store only root may write.
    const std::string lock = m_Roots.UserDir() + "/.lock";
    std::filesystem::remove(lock);
    // A dangling symlink makes the lock file impossible to open while the directory is otherwise
    // left as it was.
    std::filesystem::create_symlink("/nonexistent/qrx-lock", lock);
    const auto key = CRegistryKey::Open(kUser, u"Software\\KESTO\\Tessary", true);
    ASSERT_NE(key, nullptr);
    RegistryValue value;
    // Reads go on without the lock, while changes to values or subkeys fail with kFailed or null.
    EXPECT_EQ(key->QueryValue(u"v", value, 4), RegistryResult::kOk);
    EXPECT_EQ(key->SetValue(u"v", Dword(5)), RegistryResult::kFailed);
    EXPECT_EQ(key->CreateSubKey(u"Sub"), nullptr);
}

TEST_F(RegistryStore, WritersInSeveralProcessesLoseNoUpdate)
{
    ASSERT_NE(CRegistryKey::Create(kUser, u"Software\\KESTO\\Tessary\\Shared"), nullptr);
    constexpr int kProcesses = 4;
    constexpr int kValuesEach = 20;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // Each child writes its own 20 names, p0-A through p3-T, with value p × 100 + i, so p2-C
        // holds 202. An update lost to an overlapping rewrite shows up as a missing name.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const auto key = CRegistryKey::Open(kUser, u"Software\\KESTO\\Tessary\\Shared", true);
            bool ok = key != nullptr;
            for (int i = 0; ok && i < kValuesEach; ++i) {
                const std::u16string name = u"p" + std::u16string(1, static_cast<char16_t>(u'0' + p)) + u"-" +
                                            std::u16string(1, static_cast<char16_t>(u'A' + i));
                ok = key->SetValue(name, Dword(static_cast<uint32_t>(p * 100 + i))) == RegistryResult::kOk;
            }
            // _exit skips the exit handlers and destructors inherited from the test process, so
            // the result reaches the parent through the status alone.
            _exit(ok ? 0 : 1);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Each child must exit normally with status 0, which means all its SetValue calls returned
        // kOk.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // All 80 values must be present with their own data, and the directory should then hold only
    // .values.
    const auto key = CRegistryKey::Open(kUser, u"Software\\KESTO\\Tessary\\Shared", false);
    for (int p = 0; p < kProcesses; ++p) {
        for (int i = 0; i < kValuesEach; ++i) {
            const std::u16string name = u"p" + std::u16string(1, static_cast<char16_t>(u'0' + p)) + u"-" +
                                        std::u16string(1, static_cast<char16_t>(u'A' + i));
            RegistryValue value;
            ASSERT_EQ(key->QueryValue(name, value, 4), RegistryResult::kOk);
            EXPECT_EQ(value.data, Dword(static_cast<uint32_t>(p * 100 + i)).data);
        }
    }
    // No temporary file was left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_Roots.UserDir() + "/Shared"), {}), 1);
}

}  // namespace
