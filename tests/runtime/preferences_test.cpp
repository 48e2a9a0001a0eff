/*
 * Tests the C preference functions over two stores, user and machine, kept as directories under
 * the temporary roots of CScopedPrefsRoots. Each key is a directory, and its values are lines of a
 * .values file such as "Count"=dword:1; the tests read these files directly to check stored forms.
 * A caller either makes a key current with an open or create call and uses the get, set and delete
 * functions until the matching close, or uses the by-path read and write functions that open and
 * close their own key. The tests cover the lifecycle and its error codes, value types and limits,
 * null arguments, case-insensitive names, key enumeration and deletion, read-only keys, damaged
 * files, and reading from a fresh process.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "runtime/preferences.h"
#include "tests/runtime/fresh_process.h"
#include "tests/support/prefs_roots.h"

namespace {

// The toolkit's root key path; keys outside it are refused.
constexpr char kRoot[] = "Software\\KESTO\\Tessary";

std::string ReadFile(const std::string& path)
{
    // Binary mode keeps the bytes exact, so expected texts compare byte for byte, including their
    // newlines.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
    // Overwrites the whole file in binary, used to plant contents the layer did not write.
    std::ofstream(path, std::ios::binary) << text;
}

// A UTF-8 copy handed out by the layer, freed at the end of the scope.
class COwnedText {
public:
    COwnedText() = default;
    // Strings handed out by the layer are freed with QRXMemFree. Copying is deleted so that no
    // string is freed twice.
    ~COwnedText() { QRXMemFree(m_psz); }
    COwnedText(const COwnedText&) = delete;
    COwnedText& operator=(const COwnedText&) = delete;
    char** Out() { return &m_psz; }
    // '<null>' marks an out pointer that the call left untouched, as distinct from an empty
    // string.
    std::string Text() const { return m_psz ? m_psz : "<null>"; }

private:
    char* m_psz = nullptr;
};

class Preferences : public ::testing::Test {
protected:
    void SetUp() override { QRXPrefsInit(); }
    void TearDown() override { QRXPrefsShutdown(); }

    // key is a path under the user root beginning with '/', such as "/Sub"; the default reads the
    // root key's values.
    std::string UserValues(const std::string& key = "") const { return ReadFile(m_Roots.UserDir() + key + "/.values"); }
    std::string MachineValues() const { return ReadFile(m_Roots.MachineDir() + "/.values"); }

    QRX::test::CScopedPrefsRoots m_Roots;
};

using PrefsCall = std::function<QRXError()>;

// Captures the out variables by reference, so a test can check afterwards that no failing call
// wrote to them.
std::vector<PrefsCall> EveryCodedCall(int32_t& n, double& d, bool& b, char*& psz)
{
    return {
        [&] { return QRXPrefsOpenKeyW(1, nullptr, false, false); },
        [&] { return QRXPrefsOpenKey(0, kRoot, false, true); },
        [&] { return QRXPrefsMachineCreateKey(kRoot); },
        [&] { return QRXPrefsUserCreateKeyW(u"Software\\KESTO\\Tessary"); },
        [&] { return QRXPrefsUserOpenKey(kRoot); },
        [&] { return QRXPrefsUserOpenKeyReadOnlyW(nullptr); },
        [&] { return QRXPrefsMachineOpenKeyReadOnly(kRoot); },
        [&] { return QRXPrefsMachineOpenKeyW(nullptr); },
        [&] { return QRXPrefsUserGetInt("n", &n); },
        [&] { return QRXPrefsMachineGetIntW(u"n", &n); },
        [&] { return QRXPrefsUserGetDoubleW(u"d", &d); },
        [&] { return QRXPrefsMachineGetBoolean("b", &b); },
        [&] { return QRXPrefsUserGetString("s", &psz); },
        [&] { return QRXPrefsUserSetInt("n", 1); },
        [&] { return QRXPrefsMachineSetDoubleW(u"d", 1.0); },
        [&] { return QRXPrefsUserSetBooleanW(u"b", true); },
        [&] { return QRXPrefsMachineSetString("s", "x"); },
        [&] { return QRXPrefsUserDeleteValueW(u"n"); },
        [&] { return QRXPrefsReadInt(false, kRoot, "n", &n); },
        [&] { return QRXPrefsReadStringW(true, nullptr, u"s", &psz); },
        [&] { return QRXPrefsWriteDouble(false, kRoot, "d", 2.0); },
        [&] { return QRXPrefsWriteBooleanW(true, nullptr, u"b", false); },
        [&] { return QRXPrefsDeleteValueAt(false, kRoot, "n"); },
    };
}

TEST(PreferencesLifecycle, EveryCallGives44BeforeInitAndAfterShutdown)
{
    const QRX::test::CScopedPrefsRoots roots;
    int32_t n = 5;
    double d = 5;
    bool b = true;
    char* psz = nullptr;
    // Pass 0 runs before any Init, and pass 1 runs after an Init and Shutdown. Both must give
    // QRX_ERROR_UNKNOWN.
    for (int pass = 0; pass < 2; ++pass) {
        for (const PrefsCall& call : EveryCodedCall(n, d, b, psz))
            EXPECT_EQ(call(), QRX_ERROR_UNKNOWN);
        QRXPrefsMachineCloseKey();  // harmless
        QRXPrefsUserCloseKey();
        // No user store exists outside the span between Init and Shutdown.
        EXPECT_EQ(QRXPrefsGetUserStore(), nullptr);
        QRXPrefsInit();
        QRXPrefsShutdown();
    }
    // The out values keep their starting contents.
    EXPECT_EQ(n, 5);
    EXPECT_EQ(d, 5);
    EXPECT_TRUE(b);
    EXPECT_EQ(psz, nullptr);
}

TEST(PreferencesLifecycle, StoresCreateTheirKeyAndReleasedStoresAreMissing)
{
    const QRX::test::CScopedPrefsRoots roots;
    QRXPrefsInit();
    QRX::CPrefsWin* pUser = QRXPrefsGetUserStore();
    ASSERT_NE(pUser, nullptr);
    ASSERT_NE(QRXPrefsGetMachineStore(), nullptr);
    EXPECT_EQ(pUser->GetKind(), QRX::CPrefsWin::kUser);
    // Init creates the root directories of both stores.
    EXPECT_TRUE(std::filesystem::is_directory(roots.UserDir()));
    EXPECT_TRUE(std::filesystem::is_directory(roots.MachineDir()));
    QRXPrefsInit();  // a second call changes nothing
    EXPECT_EQ(QRXPrefsGetUserStore(), pUser);

    // Releasing the stores while still initialised gives different codes from the uninitialised
    // state. Opens and by-path calls report a type mismatch, and value calls report a query error.
    QRXPrefsReleaseStores();
    EXPECT_EQ(QRXPrefsGetUserStore(), nullptr);
    EXPECT_EQ(QRXPrefsGetMachineStore(), nullptr);
    EXPECT_EQ(QRXPrefsOpenKeyW(1, nullptr, false, false), QRX_ERROR_REGISTRY_TYPE_MISMATCH);
    int32_t n = 3;
    EXPECT_EQ(QRXPrefsUserGetInt("n", &n), QRX_ERROR_REGISTRY_QUERY);
    EXPECT_EQ(QRXPrefsReadInt(false, kRoot, "n", &n), QRX_ERROR_REGISTRY_TYPE_MISMATCH);
    EXPECT_EQ(n, 3);
    QRXPrefsShutdown();
    // Shutdown followed by a new Init creates the stores again.
    QRXPrefsInit();
    EXPECT_NE(QRXPrefsGetUserStore(), nullptr);
    QRXPrefsShutdown();
}

TEST_F(Preferences, AbsentAndWrongTypeValuesGive39AndLeaveTheOutValue)
{
    ASSERT_EQ(QRXPrefsUserSetString("Text", "abc"), QRX_ERROR_NONE);
    ASSERT_EQ(QRXPrefsUserSetInt("Number", 12), QRX_ERROR_NONE);
    // A value of a type the getters refuse, as another program may leave it.
    WriteFile(m_Roots.UserDir() + "/.values", UserValues() + "\"Expand\"=hex(2):2500410025000000\n");

    // Each out value starts at a non-default value, so a write by a failing call would show.
    int32_t n = 77;
    double d = 7.5;
    bool b = true;
    COwnedText text;
    const struct {
        const char* what;
        std::function<QRXError()> call;
    } cases[] = {
        {"absent int", [&] { return QRXPrefsUserGetIntW(u"Missing", &n); }},
        {"int from text", [&] { return QRXPrefsUserGetIntW(u"Text", &n); }},
        {"double from int", [&] { return QRXPrefsUserGetDouble("Number", &d); }},
        {"double from a text that is no number", [&] { return QRXPrefsUserGetDouble("Text", &d); }},
        {"boolean from text", [&] { return QRXPrefsUserGetBoolean("Text", &b); }},
        {"string from int", [&] { return QRXPrefsUserGetString("Number", text.Out()); }},
        {"string from REG_EXPAND_SZ", [&] { return QRXPrefsUserGetString("Expand", text.Out()); }},
        {"absent string", [&] { return QRXPrefsUserGetStringW(u"Missing", text.Out()); }},
        {"delete absent", [&] { return QRXPrefsUserDeleteValue("Missing"); }},
    };
    // All nine cases give a query error, whether the value is absent or of a type the getter
    // refuses. Doubles are stored as text, so a dword is refused as a double; a dword or the
    // planted expand-string value is refused as a string.
    for (const auto& c : cases)
        EXPECT_EQ(c.call(), QRX_ERROR_REGISTRY_QUERY) << c.what;
    EXPECT_EQ(n, 77);
    EXPECT_EQ(d, 7.5);
    EXPECT_TRUE(b);
    EXPECT_EQ(text.Text(), "<null>");
}

TEST_F(Preferences, ValuesRoundTripWithTheirStoredForms)
{
    ASSERT_EQ(QRXPrefsUserSetDouble("Scale", 2.5), QRX_ERROR_NONE);
    ASSERT_EQ(QRXPrefsUserSetBooleanW(u"Flag", true), QRX_ERROR_NONE);
    ASSERT_EQ(QRXPrefsUserSetIntW(u"Count", -7), QRX_ERROR_NONE);
    ASSERT_EQ(QRXPrefsUserSetString("Greeting", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"), QRX_ERROR_NONE);
    // Doubles are stored as sz text with six decimals and booleans as dword 1. -7 is stored as the
    // unsigned dword 2^32 − 7 = 4294967289, and UTF-8 text keeps its bytes.
    EXPECT_EQ(UserValues(), "\"Scale\"=sz:\"2.500000\"\n"
                            "\"Flag\"=dword:1\n"
                            "\"Count\"=dword:4294967289\n"
                            "\"Greeting\"=sz:\"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\"\n");
    double d = 0;
    EXPECT_EQ(QRXPrefsUserGetDoubleW(u"Scale", &d), QRX_ERROR_NONE);
    EXPECT_EQ(d, 2.5);
    bool b = false;
    // Names match without case: "flag" finds "Flag".
    EXPECT_EQ(QRXPrefsUserGetBoolean("flag", &b), QRX_ERROR_NONE);
    EXPECT_TRUE(b);
    int32_t n = 0;
    EXPECT_EQ(QRXPrefsUserGetInt("Count", &n), QRX_ERROR_NONE);
    // The dword 4294967289 reads back as the signed -7.
    EXPECT_EQ(n, -7);
    // Any non-zero number reads as true.
    EXPECT_EQ(QRXPrefsUserGetBoolean("Count", &b), QRX_ERROR_NONE);
    EXPECT_TRUE(b);
    COwnedText text;
    EXPECT_EQ(QRXPrefsUserGetString("Greeting", text.Out()), QRX_ERROR_NONE);
    EXPECT_EQ(text.Text(), "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC");
    COwnedText scale;
    EXPECT_EQ(QRXPrefsUserGetString("Scale", scale.Out()), QRX_ERROR_NONE);
    // The string getter returns a double's stored text as is.
    EXPECT_EQ(scale.Text(), "2.500000");

    // Deleting with a different case removes the value.
    ASSERT_EQ(QRXPrefsUserDeleteValueW(u"SCALE"), QRX_ERROR_NONE);
    EXPECT_EQ(QRXPrefsUserGetDouble("Scale", &d), QRX_ERROR_REGISTRY_QUERY);
}

TEST_F(Preferences, EveryDoubleKeepsItsSixDecimalValue)
{
    // "%lf" of the largest doubles takes more than 256 characters; a cut text would read back as
    // another number.
    for (double value : {1e300, -1.7976931348623157e308, 123456.25, -0.125, 0.0}) {
        // 1e300 and the largest negative double print as long integer texts that must read back to
        // the same double. The other values have at most six decimals, so they survive exactly.
        ASSERT_EQ(QRXPrefsUserSetDouble("d", value), QRX_ERROR_NONE);
        double read = 1;
        ASSERT_EQ(QRXPrefsUserGetDouble("d", &read), QRX_ERROR_NONE);
        EXPECT_EQ(read, value);
    }
}

TEST_F(Preferences, StringsOfMoreThan2599UnitsReadAsAbsent)
{
    const struct {
        std::string text;
        QRXError expected;
    } cases[] = {
        {std::string(2599, 'x'), QRX_ERROR_NONE},
        {std::string(2600, 'x'), QRX_ERROR_REGISTRY_QUERY},
        // Units count, not characters: 1300 characters outside the BMP are 2600 units.
        {[] {
             std::string s;
             for (int i = 0; i < 1300; ++i)
                 s += "\xF0\x9F\x98\x80";
             return s;
         }(),
         QRX_ERROR_REGISTRY_QUERY},
    };
    for (const auto& c : cases) {
        // Writing succeeds for all three texts; only the read refuses texts of 2600 or more UTF-16
        // units.
        ASSERT_EQ(QRXPrefsUserSetString("Long", c.text.c_str()), QRX_ERROR_NONE);
        COwnedText text;
        EXPECT_EQ(QRXPrefsUserGetString("Long", text.Out()), c.expected) << c.text.size();
        if (c.expected == QRX_ERROR_NONE) {
            EXPECT_EQ(text.Text(), c.text);
        }
    }
}

TEST_F(Preferences, CurrentKeyIsExclusiveWhileTheOtherStoreWorks)
{
    ASSERT_EQ(QRXPrefsUserCreateKey("Software\\KESTO\\Tessary\\Sub"), QRX_ERROR_NONE);
    // While the user key is current, other user-store opens and by-path reads report
    // QRX_ERROR_UNKNOWN instead of replacing the key.
    EXPECT_EQ(QRXPrefsOpenKeyW(1, nullptr, false, false), QRX_ERROR_UNKNOWN);
    EXPECT_EQ(QRXPrefsUserOpenKeyReadOnly(kRoot), QRX_ERROR_UNKNOWN);
    int32_t n = 0;
    EXPECT_EQ(QRXPrefsReadInt(false, kRoot, "v", &n), QRX_ERROR_UNKNOWN);

    // The first key stays current: values go to Sub.
    ASSERT_EQ(QRXPrefsUserSetInt("v", 1), QRX_ERROR_NONE);
    EXPECT_EQ(UserValues("/Sub"), "\"v\"=dword:1\n");

    // The machine store has its own current key and works meanwhile, writing to its root.
    ASSERT_EQ(QRXPrefsMachineSetInt("m", 2), QRX_ERROR_NONE);
    ASSERT_EQ(QRXPrefsMachineGetInt("m", &n), QRX_ERROR_NONE);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(MachineValues(), "\"m\"=dword:2\n");

    QRXPrefsUserCloseKey();
    ASSERT_EQ(QRXPrefsUserSetInt("v", 3), QRX_ERROR_NONE);
    // After the close, values go to the store's root key again.
    EXPECT_EQ(UserValues(), "\"v\"=dword:3\n");
    // Kinds 0 and 1 select the machine and user stores, and 2 is refused as a type mismatch.
    EXPECT_EQ(QRXPrefsOpenKeyW(2, nullptr, false, false), QRX_ERROR_REGISTRY_TYPE_MISMATCH);
}

TEST_F(Preferences, NullNamesAndArguments)
{
    // A null narrow name addresses the unnamed value, stored under the empty name "".
    ASSERT_EQ(QRXPrefsUserSetString(nullptr, "unnamed"), QRX_ERROR_NONE);
    EXPECT_EQ(UserValues(), "\"\"=sz:\"unnamed\"\n");
    COwnedText text;
    EXPECT_EQ(QRXPrefsUserGetString(nullptr, text.Out()), QRX_ERROR_NONE);
    EXPECT_EQ(text.Text(), "unnamed");

    COwnedText none;
    int32_t n = 4;
    // The wide functions refuse a null name, and null values or out pointers are refused as well,
    // leaving the outputs and the file unchanged.
    EXPECT_EQ(QRXPrefsUserGetStringW(nullptr, none.Out()), QRX_ERROR_REGISTRY_QUERY);
    EXPECT_EQ(QRXPrefsUserSetIntW(nullptr, 1), QRX_ERROR_REGISTRY_QUERY);
    EXPECT_EQ(QRXPrefsUserDeleteValueW(nullptr), QRX_ERROR_REGISTRY_QUERY);
    EXPECT_EQ(QRXPrefsReadIntW(false, nullptr, nullptr, &n), QRX_ERROR_REGISTRY_QUERY);
    EXPECT_EQ(QRXPrefsUserGetInt("x", nullptr), QRX_ERROR_REGISTRY_QUERY);
    EXPECT_EQ(QRXPrefsUserSetString("x", nullptr), QRX_ERROR_REGISTRY_QUERY);
    EXPECT_EQ(none.Text(), "<null>");
    EXPECT_EQ(n, 4);
    EXPECT_EQ(UserValues(), "\"\"=sz:\"unnamed\"\n");
}

TEST_F(Preferences, NullPathOpensTheStoresOwnKey)
{
    // A null path opens the store's root key.
    ASSERT_EQ(QRXPrefsUserOpenKeyW(nullptr), QRX_ERROR_NONE);
    ASSERT_EQ(QRXPrefsUserSetInt("v", 8), QRX_ERROR_NONE);
    QRXPrefsUserCloseKey();
    EXPECT_EQ(UserValues(), "\"v\"=dword:8\n");
    int32_t n = 0;
    // A null path in the by-path reader also means the root.
    EXPECT_EQ(QRXPrefsReadInt(false, nullptr, "v", &n), QRX_ERROR_NONE);
    EXPECT_EQ(n, 8);
}

TEST_F(Preferences, KeyNameIsTheLastComponentOfItsPath)
{
    // The name is the last component after the final backslash, ignoring one trailing backslash.
    // With two trailing backslashes the component is empty.
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"A\\B\\", u"B"}, {u"A\\B", u"B"}, {u"B", u"B"}, {u"A\\B\\\\", u""}, {u"", u""},
    };
    for (const auto& [path, name] : cases)
        EXPECT_EQ(std::u16string(QRX::CPrefs::CKey::NameOfPath(QRX::CWideText(path)).c_str()), name);

    // The opened key's name is its last path component, with the trailing backslash ignored as in
    // NameOfPath.
    const auto key = QRXPrefsGetUserStore()->OpenKey(QRX::CWideText(u"Software\\KESTO\\Tessary\\A\\B\\"), true, false);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(std::u16string(key->GetName().c_str()), u"B");
    const auto sub = key->OpenSubKey(QRX::CWideText(u"C\\D\\"), true, false);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(std::u16string(sub->GetName().c_str()), u"D");
}

TEST_F(Preferences, NamesMatchWithoutCaseAndKeepTheirSpelling)
{
    // A second set with different case overwrites the first value, but the file keeps the first
    // spelling.
    ASSERT_EQ(QRXPrefsUserSetInt("MaxCount", 1), QRX_ERROR_NONE);
    ASSERT_EQ(QRXPrefsUserSetInt("MAXCOUNT", 2), QRX_ERROR_NONE);
    int32_t n = 0;
    EXPECT_EQ(QRXPrefsUserGetInt("maxcount", &n), QRX_ERROR_NONE);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(UserValues(), "\"MaxCount\"=dword:2\n");

    ASSERT_EQ(QRXPrefsUserCreateKey("Software\\KESTO\\Tessary\\CamelKey"), QRX_ERROR_NONE);
    QRXPrefsUserCloseKey();
    // The by-path writer finds the key in any case and writes into the directory of its original
    // spelling.
    ASSERT_EQ(QRXPrefsWriteInt(false, "software\\kesto\\tessary\\CAMELKEY", "v", 3), QRX_ERROR_NONE);
    EXPECT_EQ(UserValues("/CamelKey"), "\"v\"=dword:3\n");

    const auto root = QRXPrefsGetUserStore()->OpenKey(QRX::CWideText(QRXPrefsRootKeyPath), false, true);
    ASSERT_NE(root, nullptr);
    const auto first = root->FirstSubKey();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::u16string(first->GetName().c_str()), u"CamelKey");
}

TEST_F(Preferences, SubkeysEnumerateInOrderWithoutTakingTheLock)
{
    const auto root = QRXPrefsGetUserStore()->OpenKey(QRX::CWideText(QRXPrefsRootKeyPath), false, false);
    ASSERT_NE(root, nullptr);
    // Created out of order and in mixed case; enumeration must return them sorted without regard
    // to case.
    for (const char16_t* name : {u"delta", u"Alpha", u"charlie", u"Bravo"})
        ASSERT_NE(root->OpenSubKey(QRX::CWideText(name), true, false), nullptr);
    std::vector<std::u16string> names;
    for (auto key = root->FirstSubKey(); key; key = root->NextSubKey()) {
        names.emplace_back(key->GetName().c_str());
        EXPECT_TRUE(key->SetInt(QRX::CWideText(u"seen"), 1));  // opened for writing
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"Bravo", u"charlie", u"delta"}));
    // Past the last subkey, NextSubKey returns null.
    EXPECT_EQ(root->NextSubKey(), nullptr);
    // Enumeration starts over.
    EXPECT_EQ(std::u16string(root->FirstSubKey()->GetName().c_str()), u"Alpha");
}

TEST_F(Preferences, DeleteSubKeyGoesDepthFirstWhenRecursive)
{
    const auto root = QRXPrefsGetUserStore()->OpenKey(QRX::CWideText(QRXPrefsRootKeyPath), false, false);
    ASSERT_NE(root, nullptr);
    for (const char16_t* path : {u"Tree\\A\\B\\C", u"Tree\\A\\D", u"Tree\\E"}) {
        const auto key = root->OpenSubKey(QRX::CWideText(path), true, false);
        ASSERT_NE(key, nullptr);
        ASSERT_TRUE(key->SetString(QRX::CWideText(u"v"), QRX::CWideText(u"x")));
    }
    ASSERT_NE(root->OpenSubKey(QRX::CWideText(u"Keep"), true, false), nullptr);

    // Without recursion, a key with subkeys is not deleted, and its files stay.
    EXPECT_FALSE(root->DeleteSubKey(QRX::CWideText(u"Tree"), false));
    EXPECT_TRUE(std::filesystem::exists(m_Roots.UserDir() + "/Tree/A/B/C/.values"));
    // Recursive deletion matches the name without case and removes the whole tree. The sibling
    // Keep stays, and a second deletion fails because nothing is left.
    EXPECT_TRUE(root->DeleteSubKey(QRX::CWideText(u"tree"), true));
    EXPECT_FALSE(std::filesystem::exists(m_Roots.UserDir() + "/Tree"));
    EXPECT_TRUE(std::filesystem::exists(m_Roots.UserDir() + "/Keep"));
    EXPECT_FALSE(root->DeleteSubKey(QRX::CWideText(u"Tree"), true));

    // The store's form and the handle form delete a key without subkeys.
    ASSERT_NE(root->OpenSubKey(QRX::CWideText(u"Also\\Inner"), true, false), nullptr);
    // The store's DeleteKey takes a full path.
    EXPECT_TRUE(QRXPrefsGetUserStore()->DeleteKey(QRX::CWideText(u"Software\\KESTO\\Tessary\\Keep")));
    EXPECT_FALSE(std::filesystem::exists(m_Roots.UserDir() + "/Keep"));
    const auto hRoot = QRX::platform::CRegistryKey::Open(QRX::platform::RegistryHive::kCurrentUser,
                                                         QRXPrefsRootKeyPath, true);
    ASSERT_NE(hRoot, nullptr);
    // QRXRegDeleteSubKey does not recurse: Also fails while Inner exists and succeeds once Inner
    // is gone. Null arguments give false.
    EXPECT_FALSE(QRXRegDeleteSubKey(hRoot.get(), u"Also"));
    EXPECT_TRUE(QRXRegDeleteSubKey(hRoot.get(), u"also\\inner"));
    EXPECT_TRUE(QRXRegDeleteSubKey(hRoot.get(), u"Also"));
    EXPECT_FALSE(QRXRegDeleteSubKey(hRoot.get(), nullptr));
    EXPECT_FALSE(QRXRegDeleteSubKey(nullptr, u"Also"));
}

TEST_F(Preferences, ReadOnlyKeysRefuseChanges)
{
    ASSERT_EQ(QRXPrefsUserSetInt("v", 1), QRX_ERROR_NONE);
    ASSERT_EQ(QRXPrefsUserOpenKeyReadOnly(kRoot), QRX_ERROR_NONE);
    // A key opened read-only refuses sets and deletes with a query error but still serves reads.
    EXPECT_EQ(QRXPrefsUserSetInt("v", 2), QRX_ERROR_REGISTRY_QUERY);
    EXPECT_EQ(QRXPrefsUserSetString("s", "x"), QRX_ERROR_REGISTRY_QUERY);
    EXPECT_EQ(QRXPrefsUserDeleteValue("v"), QRX_ERROR_REGISTRY_QUERY);
    int32_t n = 0;
    EXPECT_EQ(QRXPrefsUserGetInt("v", &n), QRX_ERROR_NONE);
    EXPECT_EQ(n, 1);
    QRXPrefsUserCloseKey();

    // The machine store's plain opener reads only.
    ASSERT_EQ(QRXPrefsMachineSetInt("m", 1), QRX_ERROR_NONE);
    ASSERT_EQ(QRXPrefsMachineOpenKey(kRoot), QRX_ERROR_NONE);
    EXPECT_EQ(QRXPrefsMachineSetInt("m", 2), QRX_ERROR_REGISTRY_QUERY);
    QRXPrefsMachineCloseKey();
    EXPECT_EQ(MachineValues(), "\"m\"=dword:1\n");

    const auto key = QRXPrefsGetUserStore()->OpenKey(QRX::CWideText(QRXPrefsRootKeyPath), false, true);
    ASSERT_NE(key, nullptr);
    // The key was opened with true as the third argument, so both the setter and DeleteSubKey
    // fail.
    EXPECT_FALSE(key->SetDouble(QRX::CWideText(u"d"), 1.0));
    EXPECT_FALSE(key->DeleteSubKey(QRX::CWideText(u"x"), true));
}

TEST_F(Preferences, KeysOutsideTheToolkitKeyGive37)
{
    const char* paths[] = {"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", "Software\\KESTO",
                           "Software\\Other\\Product"};
    for (const char* path : paths) {
        // Every open, create and by-path call refuses paths outside the toolkit's root, including
        // its parent key.
        EXPECT_EQ(QRXPrefsUserOpenKey(path), QRX_ERROR_INVALID_LOCAL_MACHINE_KEY) << path;
        EXPECT_EQ(QRXPrefsUserCreateKey(path), QRX_ERROR_INVALID_LOCAL_MACHINE_KEY) << path;
        EXPECT_EQ(QRXPrefsMachineOpenKeyReadOnly(path), QRX_ERROR_INVALID_LOCAL_MACHINE_KEY) << path;
        int32_t n = 0;
        EXPECT_EQ(QRXPrefsReadInt(false, path, "ProxyEnable", &n), QRX_ERROR_INVALID_LOCAL_MACHINE_KEY) << path;
        EXPECT_EQ(QRXPrefsWriteInt(true, path, "x", 1), QRX_ERROR_INVALID_LOCAL_MACHINE_KEY) << path;
    }
    // Missing keys of the toolkit too, and a failed open leaves no current key behind.
    EXPECT_EQ(QRXPrefsUserOpenKey("Software\\KESTO\\Tessary\\Missing"), QRX_ERROR_INVALID_LOCAL_MACHINE_KEY);
    // Opening the root succeeds, whereas a key still held would give QRX_ERROR_UNKNOWN.
    EXPECT_EQ(QRXPrefsUserOpenKeyW(nullptr), QRX_ERROR_NONE);
    QRXPrefsUserCloseKey();
}

TEST_F(Preferences, ByPathFunctionsOpenAndCloseTheirKey)
{
    const char* path = "Software\\KESTO\\Tessary\\Net";
    // Each key is created and closed at once, so no current key blocks the by-path calls.
    ASSERT_EQ(QRXPrefsUserCreateKey(path), QRX_ERROR_NONE);
    QRXPrefsUserCloseKey();
    ASSERT_EQ(QRXPrefsMachineCreateKeyW(u"Software\\KESTO\\Tessary\\Net"), QRX_ERROR_NONE);
    QRXPrefsMachineCloseKey();

    for (bool bMachine : {false, true}) {
        EXPECT_EQ(QRXPrefsWriteInt(bMachine, path, "Port", 8080), QRX_ERROR_NONE);
        EXPECT_EQ(QRXPrefsWriteDoubleW(bMachine, u"Software\\KESTO\\Tessary\\Net", u"Timeout", 1.5), QRX_ERROR_NONE);
        EXPECT_EQ(QRXPrefsWriteBoolean(bMachine, path, "Secure", true), QRX_ERROR_NONE);
        EXPECT_EQ(QRXPrefsWriteString(bMachine, path, "Host", "proxy"), QRX_ERROR_NONE);
        int32_t n = 0;
        double d = 0;
        bool b = false;
        COwnedText text;
        EXPECT_EQ(QRXPrefsReadInt(bMachine, path, "Port", &n), QRX_ERROR_NONE);
        EXPECT_EQ(QRXPrefsReadDouble(bMachine, path, "Timeout", &d), QRX_ERROR_NONE);
        EXPECT_EQ(QRXPrefsReadBooleanW(bMachine, u"Software\\KESTO\\Tessary\\Net", u"Secure", &b), QRX_ERROR_NONE);
        EXPECT_EQ(QRXPrefsReadString(bMachine, path, "Host", text.Out()), QRX_ERROR_NONE);
        EXPECT_EQ(n, 8080);
        EXPECT_EQ(d, 1.5);
        EXPECT_TRUE(b);
        EXPECT_EQ(text.Text(), "proxy");
        EXPECT_EQ(QRXPrefsDeleteValueAt(bMachine, path, "Port"), QRX_ERROR_NONE);
        EXPECT_EQ(QRXPrefsReadInt(bMachine, path, "Port", &n), QRX_ERROR_REGISTRY_QUERY);
        // Each call closed its key again.
        EXPECT_EQ(QRXPrefsOpenKey(bMachine ? 0 : 1, path, false, false), QRX_ERROR_NONE);
        bMachine ? QRXPrefsMachineCloseKey() : QRXPrefsUserCloseKey();
    }
}

TEST_F(Preferences, DamagedValuesFileReadsEmptyAndKeepsItsLines)
{
    // A line that doesn't parse, a negative dword and an unclosed string are all skipped on read.
    const std::string damaged = "\xFF\xFE garbage\n\"Count\"=dword:-1\n\"Half\"=sz:\"open\n";
    WriteFile(m_Roots.UserDir() + "/.values", damaged);
    int32_t n = 6;
    EXPECT_EQ(QRXPrefsUserGetInt("Count", &n), QRX_ERROR_REGISTRY_QUERY);
    EXPECT_EQ(n, 6);
    ASSERT_EQ(QRXPrefsUserSetInt("Count", 1), QRX_ERROR_NONE);
    // Setting a value keeps the damaged lines verbatim and appends the new value.
    EXPECT_EQ(UserValues(), damaged + "\"Count\"=dword:1\n");
    EXPECT_EQ(QRXPrefsUserGetInt("Count", &n), QRX_ERROR_NONE);
    EXPECT_EQ(n, 1);
}

TEST_F(Preferences, ShutdownClosesKeysStillOpen)
{
    ASSERT_EQ(QRXPrefsUserCreateKey("Software\\KESTO\\Tessary\\Open"), QRX_ERROR_NONE);
    ASSERT_EQ(QRXPrefsMachineOpenKeyReadOnlyW(nullptr), QRX_ERROR_NONE);
    // Shutdown closes the keys still current; calls then give QRX_ERROR_UNKNOWN.
    QRXPrefsShutdown();
    int32_t n = 0;
    EXPECT_EQ(QRXPrefsUserGetInt("v", &n), QRX_ERROR_UNKNOWN);
    QRXPrefsInit();
    // No current key survived: the store's own key is used again.
    ASSERT_EQ(QRXPrefsUserSetInt("v", 1), QRX_ERROR_NONE);
    EXPECT_EQ(UserValues(), "\"v\"=dword:1\n");
}

TEST_F(Preferences, AnotherProcessReadsWhatOneWrote)
{
    ASSERT_EQ(QRXPrefsUserCreateKey("Software\\KESTO\\Tessary\\Shared"), QRX_ERROR_NONE);
    ASSERT_EQ(QRXPrefsUserSetString("ZOVO Proxy", "proxy:8080"), QRX_ERROR_NONE);
    ASSERT_EQ(QRXPrefsUserSetDouble("Scale", 0.75), QRX_ERROR_NONE);
    QRXPrefsUserCloseKey();
    // The child starts afresh and inherits the roots of this test through the environment.
    QRX::test::ExpectInFreshProcess(
        [] {
            QRXPrefsInit();
            COwnedText text;
            double d = 0;
            const char* path = "Software\\KESTO\\Tessary\\Shared";
            // The child looks the name up in lower case, so matching without case holds across
            // processes too.
            const QRXError eText = QRXPrefsReadString(false, path, "zovo proxy", text.Out());
            const QRXError eDouble = QRXPrefsReadDouble(false, path, "Scale", &d);
            QRXPrefsShutdown();
            // std::to_string prints a double with six decimals, hence "0.750000". A code of 0
            // means the read succeeded.
            return std::to_string(eText) + " " + text.Text() + " " + std::to_string(eDouble) + " " + std::to_string(d);
        },
        "0 proxy:8080 0 0.750000");
}

}  // namespace
