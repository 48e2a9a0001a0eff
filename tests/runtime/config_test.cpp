/*
 * Tests the configuration record through three routes: the C entry points QRXGetConfig and
 * QRXSetConfig, the record's own GetConfig and SetConfig returning CError, and the static
 * accessors of QRX::API::CConfig. They pin down each numeric code's default and how many bytes a
 * get writes, plus the set rules for booleans, integers and 64-bit values. They also check each
 * failure's code, location and message, and whether it leaves the thread's error record alone.
 * Codes that forward elsewhere are tested through fakes registered with the detail seam setters;
 * these fakes record their inputs in file-scope globals that the fixture resets before each test,
 * and the seams are unregistered after it. A derived fixture points the preference layer at
 * scratch directories to test the proxy code.
 */
#include "runtime/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/cpu_features.h"
#include "runtime/memory.h"
#include "runtime/neighbour_services.h"
#include "runtime/preferences.h"
#include "runtime/system_utilities.h"
#include "runtime/temp_names.h"
#include "runtime/thread_error.h"
#include "scoped_global_info.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/cpu_features_override.h"

namespace {

using QRX::CError;
using QRX::CWideText;
using APIConfig = QRX::API::CConfig;

// Out buffers are filled with this marker first, so a test can count how many bytes a get
// overwrote.
constexpr uint8_t kUntouched = 0xCD;

// What a get wrote: the bytes of a 16-byte out buffer that started as kUntouched.
struct SOut {
    // Aligned to 8 so the buffer can take an eight-byte value as well as narrower ones.
    alignas(8) uint8_t bytes[16];
    SOut() { std::memset(bytes, kUntouched, sizeof bytes); }
    // Walks back from the end past marker bytes: if a get wrote four bytes and the fourth differs
    // from the marker, this gives 4; a written tail byte equal to the marker would be counted as
    // unwritten.
    size_t Written() const
    {
        size_t n = sizeof bytes;
        while (n > 0 && bytes[n - 1] == kUntouched)
            --n;
        return n;
    }
    bool Untouched() const { return Written() == 0; }
    // Copies the first sizeof(T) bytes with memcpy, so reading a typed value out of the byte array
    // needs no cast.
    template <class T>
    T As() const
    {
        T value;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }
};

std::string Utf8(const CWideText& text)
{
    std::string out;
    text.ToUtf8(out);
    return out;
}

// Takes a toolkit copy and frees it.
std::optional<std::string> TakeText(char* pszText)
{
    // Null stays distinct from an empty text, so tests can tell "nothing returned" from "".
    if (pszText == nullptr)
        return std::nullopt;
    std::string text(pszText);
    QRXMemFree(pszText);
    return text;
}

// Keeps its state in public fields that tests set and inspect directly; the location setter always
// accepts, and entry enumeration reports no entries.
class CFakeDiskCache final : public QRX::detail::IDiskCache {
public:
    bool IsEnabled() override { return m_bEnabled; }
    void SetEnabled(bool bEnabled) override { m_bEnabled = bEnabled; }
    uint32_t GetMaxSizeMB() override { return m_nMaxSizeMB; }
    void SetMaxSizeMB(uint32_t nMegabytes) override { m_nMaxSizeMB = nMegabytes; }
    // Returns a reference to the member, which lets a test check that a location get hands back
    // this very buffer.
    const CWideText& GetLocation() override { return m_Location; }
    bool SetLocation(const CWideText& location) override
    {
        m_Location = location;
        return true;
    }
    uint64_t GetUsage() override { return m_nUsage; }
    bool ClearCache() override { return true; }
    bool Reset() override { return true; }
    bool GetNextEntry(QRX::CWideText&, uint64_t&) override { return false; }

    bool m_bEnabled = false;
    uint32_t m_nMaxSizeMB = 100;
    CWideText m_Location{u"/var/cache/zovo"};
    uint64_t m_nUsage = 0;
};

// Fakes of the function seams keep what they saw here.
int g_nPurges = 0;
std::optional<int32_t> g_nDownloadThreads;
// What the download-thread fake returns to the configuration.
bool g_bDownloadAnswer = true;
std::optional<std::string> g_sMappings;
// What the EPSG mapping fake returns to the configuration.
bool g_bMappingAnswer = true;

// Every test works on a fresh record and leaves the seams and the thread's error record empty.
class ConfigTest : public ::testing::Test {
protected:
    // Clearing the thread error here means a marker check sees only what this test wrote.
    void SetUp() override
    {
        g_nPurges = 0;
        g_nDownloadThreads.reset();
        g_bDownloadAnswer = true;
        g_sMappings.reset();
        g_bMappingAnswer = true;
        QRXThreadErrorFree();
    }
    // Unregisters every seam, so a fake that lived on a test's stack, such as CFakeDiskCache, is
    // never reached by a later test.
    void TearDown() override
    {
        QRX::detail::SetPurgeHandler(nullptr);
        QRX::detail::SetDiskCache(nullptr);
        QRX::detail::SetDownloadThreadHandler(nullptr);
        QRX::detail::SetEPSGMappingHandler(nullptr);
        QRXThreadErrorFree();
    }

    // A marker in the thread's error record, to see whether a failure touched it.
    static void MarkThreadError() { static_cast<void>(QRXSetThreadError(QRX_ERROR_VAV, "marker")); }
    // Both the code and the text must match, so an overwrite with the same code but a new text is
    // still detected.
    static bool ThreadErrorIsMarker()
    {
        return QRXThreadErrorCode() == QRX_ERROR_VAV && std::string(QRXThreadErrorText(QRX_ERROR_VAV)) == "marker";
    }

    QRX::test::CScopedGlobalInfo m_Global;
    // Declared after m_Global, so the reference binds only once m_Global is constructed; swapping
    // the two members would bind it to an object not yet built.
    QRX::SDK::CConfig& m_Config = m_Global.Config();
};

// ---- Defaults, widths and set rules ------------------------------------------------------------

struct SDefault {
    int32_t nCode;
    size_t nWidth;  // bytes a get writes
    uint64_t nDefault;
};

TEST_F(ConfigTest, EveryStoredCodeHasItsDefaultAndItsGetWidth)
{
    // Code 15 defaults to a quarter of physical memory, and code 2 reads its low 32 bits.
    const uint64_t nCacheLimit = QRXPhysicalMemorySize64() / 4;
    // Rows are {code, bytes a get writes, default}. Codes 9, 17 to 20, 26, 35, 36, 43 and 46 are
    // absent, because they are texts, forwarded or unknown, and are tested separately.
    const SDefault kDefaults[] = {
        {0, 1, 1},       {1, 1, 0},        {2, 4, nCacheLimit & 0xFFFFFFFFu}, {3, 4, 10000},  {4, 4, 10000},
        {5, 4, 500},     {6, 4, 1000},     {7, 4, 1800000},   {8, 4, 30000},  {10, 1, 0},     {11, 1, 0},
        {12, 1, 1},      {13, 4, 4096},    {14, 4, 6000},     {15, 8, nCacheLimit}, {16, 4, 4}, {21, 1, 0},
        {22, 1, 0},      {23, 1, 1},       {24, 1, 1},        {25, 1, 1},     {27, 4, 8},     {28, 1, 1},
        {29, 1, 0},      {30, 1, 1},       {31, 4, 4},        {32, 4, 36},    {33, 4, 4},     {34, 4, 600000},
        {37, 4, static_cast<uint64_t>(QRXGetProcessorCount())}, {38, 8, 0},   {39, 1, 1},     {40, 4, 0},
        {41, 1, 1},      {42, 1, 1},       {44, 1, 1},        {45, 1, 0},     {47, 4, 4096},  {48, 4, 1},
        {49, 4, 1},      {50, 4, 0},
    };
    // Checks that the computed default is a multiple of 1 << 20 bytes before the rows are
    // compared.
    ASSERT_EQ(nCacheLimit % (1u << 20), 0u) << "a quarter of a size rounded up to 4 MiB";
    for (const SDefault& row : kDefaults) {
        SCOPED_TRACE("code " + std::to_string(row.nCode));
        SOut out;
        ASSERT_EQ(QRXGetConfig(row.nCode, out.bytes), QRX_ERROR_NONE);
        // A value whose top bytes equal the marker would shorten Written(); none of the defaults does.
        EXPECT_LE(out.Written(), row.nWidth);
        // Zeroed first, so copying only nWidth bytes, such as one byte for a boolean, leaves the
        // upper bytes zero for the 64-bit comparison.
        uint64_t nValue = 0;
        std::memcpy(&nValue, out.bytes, row.nWidth);
        EXPECT_EQ(nValue, row.nDefault);
        // The byte just past the width must still hold the marker, which proves the get wrote no
        // more than its width.
        EXPECT_EQ(out.bytes[row.nWidth], kUntouched);
    }
}

TEST_F(ConfigTest, TextDefaults)
{
    char* pszText = nullptr;
    ASSERT_EQ(QRXGetConfig(QRXCFG_ZOVO_CLIENT_HTTP_USER_AGENT, &pszText), QRX_ERROR_NONE);
    EXPECT_EQ(TakeText(pszText), "Sorrel SDK/5,4,0,1417");
    ASSERT_EQ(QRXGetConfig(QRXCFG_ZOVO_VIRTUAL_DIRECTORIES, &pszText), QRX_ERROR_NONE);
    EXPECT_EQ(TakeText(pszText), "/kesto-tsry/,/zovo/");

    // The temp-path default is whatever QRXGetTempDir reports, so the expectation is read at run
    // time rather than fixed.
    char* pszTempDir = QRXGetTempDir();
    const std::string expectedTemp = *TakeText(pszTempDir);
    ASSERT_EQ(QRXGetConfig(QRXCFG_TEMP_PATH, &pszText), QRX_ERROR_NONE);
    EXPECT_EQ(TakeText(pszText), expectedTemp);
    // The wide form is allocated the same way and released with QRXMemFree.
    char16_t* pszWide = nullptr;
    ASSERT_EQ(QRXGetConfig(QRXCFG_TEMP_PATH_WIDE, &pszWide), QRX_ERROR_NONE);
    EXPECT_EQ(Utf8(CWideText(pszWide)), expectedTemp);
    QRXMemFree(pszWide);

    // These two settings have record getters only and are checked through them.
    EXPECT_EQ(m_Config.GetVavOffsetCacheLimit(), 1024);
    EXPECT_FALSE(m_Config.GetVavStoredBorders());
}

// Numeric codes are stored without checks; a boolean is true only for 1, except for 29 (non-zero).
TEST_F(ConfigTest, SetRulesOfTheStoredCodes)
{
    const int32_t kBooleans[] = {1, 10, 11, 12, 21, 22, 23, 24, 25, 28, 30, 39, 41, 42, 44, 45};
    for (int32_t nCode : kBooleans) {
        SCOPED_TRACE("code " + std::to_string(nCode));
        // Setting 2 must read back false, because only an exact 1 counts as true; the second 1
        // shows that a false value can be made true again.
        for (const auto& [nSet, bExpected] : {std::pair{1, true}, {2, false}, {1, true}, {0, false}, {-1, false}}) {
            ASSERT_EQ(QRXSetConfig(nCode, nSet), QRX_ERROR_NONE);
            // Starts opposite to the expectation, so a get that wrote nothing fails the check.
            bool bValue = !bExpected;
            ASSERT_EQ(QRXGetConfig(nCode, &bValue), QRX_ERROR_NONE);
            EXPECT_EQ(bValue, bExpected) << "set " << nSet;
        }
    }
    // Code 29 treats any non-zero value as true, including 2 and -1.
    for (const auto& [nSet, bExpected] : {std::pair{2, true}, {0, false}, {-1, true}}) {
        ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO3_CACHE_COMPOSITE_URLS, nSet), QRX_ERROR_NONE);
        EXPECT_EQ(m_Config.GetZOVO3CacheCompositeUrls(), bExpected) << "set " << nSet;
    }

    const int32_t kIntegers[] = {3, 4, 5, 6, 7, 8, 13, 14, 16, 27, 31, 32, 33, 34, 37, 40, 47};
    for (int32_t nCode : kIntegers) {
        SCOPED_TRACE("code " + std::to_string(nCode));
        // A large value and a negative one show up if a value is narrowed or clamped on the way in
        // or out.
        for (int32_t nSet : {0x12345678, -7, 123}) {
            ASSERT_EQ(QRXSetConfig(nCode, nSet), QRX_ERROR_NONE);
            int32_t nValue = 0;
            ASSERT_EQ(QRXGetConfig(nCode, &nValue), QRX_ERROR_NONE);
            EXPECT_EQ(nValue, nSet);
        }
    }

    for (int32_t nCode : {15, 38}) {
        // Both 32-bit halves are non-zero, so a store that kept only the low half would read back
        // 7.
        const uint64_t nSet = 0x0000000500000007ull;
        ASSERT_EQ(QRXSetConfig(nCode, nSet), QRX_ERROR_NONE);
        uint64_t nValue = 0;
        ASSERT_EQ(QRXGetConfig(nCode, &nValue), QRX_ERROR_NONE);
        EXPECT_EQ(nValue, nSet) << "code " << nCode;
    }
}

TEST_F(ConfigTest, DitheringIsStoredInverted)
{
    // Setting 2 reads back false, as it does for the stored booleans, and the static getter sees
    // the same value.
    ASSERT_EQ(QRXSetConfig(QRXCFG_VAV_DITHER_DEFAULT, 2), QRX_ERROR_NONE);
    bool bDither = true;
    ASSERT_EQ(QRXGetConfig(QRXCFG_VAV_DITHER_DEFAULT, &bDither), QRX_ERROR_NONE);
    EXPECT_FALSE(bDither);
    EXPECT_FALSE(APIConfig::GetVavDitherDefault());

    ASSERT_EQ(QRXSetConfig(QRXCFG_VAV_DITHER_DEFAULT, 1), QRX_ERROR_NONE);
    EXPECT_TRUE(m_Config.GetVavDitherDefault());

    // The static setter and the C get share one value.
    APIConfig::SetVavDitherDefault(false);
    ASSERT_EQ(QRXGetConfig(QRXCFG_VAV_DITHER_DEFAULT, &bDither), QRX_ERROR_NONE);
    EXPECT_FALSE(bDither);
}

TEST_F(ConfigTest, Code2IsTheLowHalfOfCode15)
{
    ASSERT_EQ(QRXSetConfig(QRXCFG_MEMORY_CACHE_LIMIT, uint64_t{0x0000000123456789ull}), QRX_ERROR_NONE);
    uint32_t nLow = 0;
    ASSERT_EQ(QRXGetConfig(QRXCFG_MEMORY_CACHE_LIMIT_32, &nLow), QRX_ERROR_NONE);
    // The low half of 0x0000000123456789 is 0x23456789; the 1 in the high half is dropped.
    EXPECT_EQ(nLow, 0x23456789u);

    // A set of code 2 replaces the whole limit, zero-extended.
    ASSERT_EQ(QRXSetConfig(QRXCFG_MEMORY_CACHE_LIMIT_32, 0xFFFFFFF0u), QRX_ERROR_NONE);
    uint64_t nLimit = 0;
    ASSERT_EQ(QRXGetConfig(QRXCFG_MEMORY_CACHE_LIMIT, &nLimit), QRX_ERROR_NONE);
    EXPECT_EQ(nLimit, 0xFFFFFFF0ull);
}

// ---- Failures --------------------------------------------------------------------------------

TEST_F(ConfigTest, UnknownCodesFailBareAndWriteNothing)
{
    // 26 sits inside the known range and 51 just past it; -1 and 1000 lie well outside it.
    for (int32_t nCode : {26, 51, -1, 1000}) {
        SCOPED_TRACE("code " + std::to_string(nCode));
        // The marker is set anew for each code, so both the failed get and the failed set are
        // checked against it.
        MarkThreadError();
        SOut out;
        const CError get = m_Config.GetConfig(nCode, out.bytes);
        EXPECT_EQ(get.GetCode(), QRX_ERROR_INVALID_PARAMETER);
        // This failure carries no location and no message, unlike the failures below, which name
        // their function.
        EXPECT_STREQ(get.GetLocation(), "");
        EXPECT_EQ(get.GetMessage().Length(), 0u);
        EXPECT_TRUE(out.Untouched());
        EXPECT_EQ(QRXSetConfig(nCode, 1), QRX_ERROR_INVALID_PARAMETER);
        EXPECT_TRUE(ThreadErrorIsMarker());
    }
    // Code 20 is read-only, and refused the same way.
    MarkThreadError();
    // Read-only code 20 fails the same bare way on set, even though its get is valid.
    const CError set = m_Config.SetConfig(QRXCFG_ZOVO_DISK_CACHE_USAGE, uint64_t{1});
    EXPECT_EQ(set.GetCode(), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_STREQ(set.GetLocation(), "");
    EXPECT_TRUE(ThreadErrorIsMarker());
}

TEST_F(ConfigTest, SuccessHasNoTextAndNoLocation)
{
    const CError set = m_Config.SetConfig(QRXCFG_BLOCKING_TIME_MS, 250);
    EXPECT_EQ(set.GetCode(), QRX_ERROR_NONE);
    EXPECT_STREQ(set.GetLocation(), "");
    EXPECT_EQ(set.GetMessage().Length(), 0u);
    EXPECT_EQ(m_Config.GetBlockingTimeMs(), 250);
}

// The typed null picks the int32_t overload; the refusal names GetConfig, unlike the bare failure
// for unknown codes.
TEST_F(ConfigTest, NullOutPointerIsRefused)
{
    const CError get = m_Config.GetConfig(QRXCFG_BLOCKING_TIME_MS, static_cast<int32_t*>(nullptr));
    EXPECT_EQ(get.GetCode(), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_STREQ(get.GetLocation(), "QRX::SDK::CConfig::GetConfig");
}

// ---- The virtual directories (code 46) ----------------------------------------------------------

struct SDirectoriesCase {
    const char* pszInput;
    QRXError eCode;
    const char* pszMessage;  // of a failure
    const char* pszStored;   // what a get gives afterwards
};

TEST_F(ConfigTest, VirtualDirectoriesAreParsedAndNormalised)
{
    // Each case runs on what the one before left, and a failed set keeps the old list, which is
    // why "," and "" still read "/one/". Empty entries are dropped and each kept entry gets a
    // leading and a trailing slash, so "alpha,,beta/" becomes "/alpha/,/beta/".
    const SDirectoriesCase kCases[] = {
        {"alpha,,beta/", QRX_ERROR_NONE, "", "/alpha/,/beta/"},
        {"/one/", QRX_ERROR_NONE, "", "/one/"},
        {",", QRX_ERROR_FILE_INVALID, "Unable to parse comma separated paths from arg", "/one/"},
        {"", QRX_ERROR_FILE_INVALID, "Virtual directory paths are empty", "/one/"},
        {",,x", QRX_ERROR_NONE, "", "/x/"},
        {nullptr, QRX_ERROR_INVALID_PARAMETER, "path cannot be NULL", "/x/"},
    };
    for (const SDirectoriesCase& c : kCases) {
        SCOPED_TRACE(c.pszInput ? c.pszInput : "(null)");
        const CError set = m_Config.SetConfig(QRXCFG_ZOVO_VIRTUAL_DIRECTORIES, c.pszInput);
        EXPECT_EQ(set.GetCode(), c.eCode);
        if (c.eCode != QRX_ERROR_NONE) {
            EXPECT_STREQ(set.GetLocation(), "QRX::SDK::CConfig::SetConfig");
            EXPECT_EQ(Utf8(set.GetMessage()), c.pszMessage);
            // The thread error text comes from the code's table format, filled with the message.
            EXPECT_EQ(QRXThreadErrorCode(), c.eCode);
            // Uses find rather than equality, because the thread text wraps the message in the
            // code's format.
            EXPECT_NE(std::string(QRXThreadErrorText(c.eCode)).find(c.pszMessage), std::string::npos);
        }
        char* pszStored = nullptr;
        ASSERT_EQ(QRXGetConfig(QRXCFG_ZOVO_VIRTUAL_DIRECTORIES, &pszStored), QRX_ERROR_NONE);
        EXPECT_EQ(TakeText(pszStored), c.pszStored);
    }
    // After the last case only "/x/" is left, as one entry.
    ASSERT_EQ(m_Config.GetVirtualDirectories().size(), 1u);
}

// ---- The temporary directory and the user agent (codes 35, 36, 43) --------------------------------

TEST_F(ConfigTest, WideTempPathMustBeAnExistingDirectory)
{
    QRX::test::CScratchDirectory scratch;
    scratch.Write("file", "x");
    // Captured so the test can show that failed sets leave the stored path unchanged.
    const CWideText before = m_Config.GetTempPath();

    // A regular file gives FILE_INVALID and a missing path gives FILE_NOT_FOUND.
    const CError onFile = m_Config.SetConfig(QRXCFG_TEMP_PATH_WIDE, scratch.Wide("file").c_str());
    EXPECT_EQ(onFile.GetCode(), QRX_ERROR_FILE_INVALID);
    EXPECT_EQ(Utf8(onFile.GetMessage()), "Temp path not a directory");
    const CError missing = m_Config.SetConfig(QRXCFG_TEMP_PATH_WIDE, scratch.Wide("missing").c_str());
    EXPECT_EQ(missing.GetCode(), QRX_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Utf8(missing.GetMessage()), "Temp path not found on system");
    EXPECT_STREQ(missing.GetLocation(), "QRX::SDK::CConfig::SetConfig");
    EXPECT_EQ(Utf8(m_Config.GetTempPath()), Utf8(before));

    // A null wide pointer succeeds but leaves the stored path unchanged.
    EXPECT_EQ(QRXSetConfig(QRXCFG_TEMP_PATH_WIDE, static_cast<const char16_t*>(nullptr)), QRX_ERROR_NONE);
    EXPECT_EQ(Utf8(m_Config.GetTempPath()), Utf8(before));

    ASSERT_EQ(QRXSetConfig(QRXCFG_TEMP_PATH_WIDE, scratch.Wide().c_str()), QRX_ERROR_NONE);
    char* pszNarrow = nullptr;
    // The narrow get returns the UTF-8 form of the directory set through the wide code.
    ASSERT_EQ(QRXGetConfig(QRXCFG_TEMP_PATH, &pszNarrow), QRX_ERROR_NONE);
    EXPECT_EQ(TakeText(pszNarrow), scratch.Path());
}

TEST_F(ConfigTest, NarrowTextsAreTakenWithoutChecks)
{
    // The narrow set accepts a directory that does not exist, and its UTF-8 input comes back as
    // the matching UTF-16 text.
    ASSERT_EQ(QRXSetConfig(QRXCFG_TEMP_PATH, "no such dir/\xC3\xA9t\xC3\xA9"), QRX_ERROR_NONE);
    char16_t* pszWide = nullptr;
    ASSERT_EQ(QRXGetConfig(QRXCFG_TEMP_PATH_WIDE, &pszWide), QRX_ERROR_NONE);
    EXPECT_EQ(std::u16string(pszWide), u"no such dir/\u00e9t\u00e9");
    QRXMemFree(pszWide);
    // A null narrow text succeeds and keeps the previous value, as the wide code does.
    EXPECT_EQ(QRXSetConfig(QRXCFG_TEMP_PATH, static_cast<const char*>(nullptr)), QRX_ERROR_NONE);
    EXPECT_EQ(Utf8(m_Config.GetTempPath()), "no such dir/\xC3\xA9t\xC3\xA9");

    // The user agent follows the same rule: the text is stored as given, and null changes nothing.
    EXPECT_EQ(APIConfig::SetHttpUserAgent("agent/2.0"), QRX_ERROR_NONE);
    EXPECT_EQ(TakeText(APIConfig::GetHttpUserAgent()), "agent/2.0");
    EXPECT_EQ(APIConfig::SetHttpUserAgent(nullptr), QRX_ERROR_NONE);
    EXPECT_EQ(Utf8(m_Config.GetHttpUserAgent()), "agent/2.0");
}

// ---- The static accessors ---------------------------------------------------------------------

struct SClampCase {
    const char* pszName;
    void (*pSet)(uint32_t);
    uint32_t (*pGet)();
    uint32_t nInput;
    uint32_t nExpected;
};

// The name, setter and getter of one static accessor pair.
#define ACCESSORS(name) #name, APIConfig::Set##name, APIConfig::Get##name

TEST_F(ConfigTest, StaticSettersClampAsUnsigned)
{
    // Bounds shown here: view size 100 to 10000, cache limit at least 10 MB, pool size 1 to 16, at
    // most 16 download threads, at most 128 connections in total, at least 1 minimum connection,
    // and at most 1800000 ms idle. Blocking time, refresh time and unload age are not clamped.
    // Inputs 0xFFFFFFFF and 0x80000000 land on the upper bound, so the comparison treats them as
    // large unsigned values.
    const SClampCase kCases[] = {
        {ACCESSORS(ProgressiveViewSizeMax), 50, 100},
        {ACCESSORS(ProgressiveViewSizeMax), 20000, 10000},
        {ACCESSORS(ProgressiveViewSizeMax), 0xFFFFFFFF, 10000},
        {ACCESSORS(ProgressiveViewSizeMax), 640, 640},
        {ACCESSORS(MemoryCacheLimitMB), 5, 10},
        {ACCESSORS(MemoryCacheLimitMB), 8192, 8192},
        {ACCESSORS(JP2StreamPoolSize), 0, 1},
        {ACCESSORS(JP2StreamPoolSize), 17, 16},
        {ACCESSORS(JP2StreamPoolSize), 0x80000000, 16},
        {ACCESSORS(JP2StreamPoolSize), 3, 3},
        {ACCESSORS(ZOVO3DownloadThreads), 100, 16},
        {ACCESSORS(ZOVO3ConnectionsTotal), 200, 128},
        {ACCESSORS(ZOVO3ConnectionsTotal), 0xFFFFFFFF, 128},
        {ACCESSORS(ZOVO3ConnectionsMin), 0, 1},
        {ACCESSORS(ZOVO3ConnectionsMin), 7, 7},
        {ACCESSORS(ZOVO3ConnectionIdleMs), 2000000, 1800000},
        {ACCESSORS(BlockingTimeMs), 0xFFFFFFFF, 0xFFFFFFFF},
        {ACCESSORS(RefreshTimeMs), 0, 0},
        {ACCESSORS(FileUnloadAgeMs), 3000000000u, 3000000000u},
    };
    for (const SClampCase& c : kCases) {
        c.pSet(c.nInput);
        EXPECT_EQ(c.pGet(), c.nExpected) << c.pszName << "(" << c.nInput << ")";
    }
#undef ACCESSORS

    // The limit is kept in bytes, in 64 bits.
    APIConfig::SetMemoryCacheLimitMB(8192);
    // 8192 MB shifted by 20 is 8589934592 bytes, which needs more than 32 bits.
    EXPECT_EQ(m_Config.GetMemoryCacheLimit(), 8192ull << 20);

    APIConfig::SetResilientDecoding(false);
    EXPECT_FALSE(m_Config.GetResilientDecoding());
    // A negative resolve mode is kept as given.
    APIConfig::SetEPSGResolveMode(-3);
    EXPECT_EQ(APIConfig::GetEPSGResolveMode(), -3);
}

TEST_F(ConfigTest, StaticDownloadThreadSetterOnlyStores)
{
    // The handler is registered so the test can show it is never called by this setter, unlike the
    // C set path tested further down.
    QRX::detail::SetDownloadThreadHandler([](int32_t nCount) {
        g_nDownloadThreads = nCount;
        return true;
    });
    APIConfig::SetZOVO3DownloadThreads(6);
    EXPECT_EQ(m_Config.GetZOVO3DownloadThreads(), 6);
    EXPECT_FALSE(g_nDownloadThreads.has_value());
}

// ---- Fault 2: zero in the stream pool size -------------------------------------------------------

TEST_F(ConfigTest, ZeroStreamPoolSizeIsRefusedOnTheCPaths)
{
    // Zero is refused on both the C path and the record path, and the pool keeps its default of 8;
    // the static setter instead clamps 0 to 1.
    EXPECT_EQ(QRXSetConfig(QRXCFG_JP2_STREAM_POOL_SIZE, 0), QRX_ERROR_INVALID_PARAMETER);
    const CError set = m_Config.SetConfig(QRXCFG_JP2_STREAM_POOL_SIZE, 0);
    EXPECT_EQ(set.GetCode(), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_STREQ(set.GetLocation(), "QRX::SDK::CConfig::SetConfig");
    EXPECT_EQ(m_Config.GetJP2StreamPoolSize(), 8);

    // The purge interval is stored as it comes; its reader takes 0 as 1.
    EXPECT_EQ(QRXSetConfig(QRXCFG_PURGE_CHECK_INTERVAL, 0), QRX_ERROR_NONE);
    EXPECT_EQ(m_Config.GetPurgeCheckInterval(), 0);
}

// ---- Forwarded codes ----------------------------------------------------------------------------

TEST_F(ConfigTest, DiskCacheCodesGoToTheRegisteredCache)
{
    // The fake lives on this test's stack, and TearDown unregisters it before it goes away.
    CFakeDiskCache cache;
    QRX::detail::SetDiskCache(&cache);

    // Non-zero enables: unlike the stored booleans, 2 means true here.
    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_ENABLE, 2), QRX_ERROR_NONE);
    EXPECT_TRUE(cache.m_bEnabled);
    SOut enabled;
    ASSERT_EQ(QRXGetConfig(QRXCFG_ZOVO_DISK_CACHE_ENABLE, enabled.bytes), QRX_ERROR_NONE);
    // The get writes one byte holding 1, even though 2 was set.
    EXPECT_EQ(enabled.Written(), 1u);
    EXPECT_EQ(enabled.bytes[0], 1);
    EXPECT_EQ(APIConfig::SetZOVODiskCacheEnabled(false), QRX_ERROR_NONE);
    EXPECT_FALSE(APIConfig::GetZOVODiskCacheEnabled());

    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_SIZE_MB, 20000u), QRX_ERROR_NONE);
    EXPECT_EQ(cache.m_nMaxSizeMB, 20000u);
    EXPECT_EQ(APIConfig::SetZOVODiskCacheSizeMB(512), QRX_ERROR_NONE);
    EXPECT_EQ(APIConfig::GetZOVODiskCacheSizeMB(), 512u);

    // The UTF-8 location reaches the cache as UTF-16.
    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_LOCATION, "/srv/\xC3\xA9"), QRX_ERROR_NONE);
    EXPECT_EQ(std::u16string(cache.m_Location.c_str()), u"/srv/\u00e9");
    // Null succeeds and keeps the cache's current location.
    EXPECT_EQ(QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_LOCATION, static_cast<const char*>(nullptr)), QRX_ERROR_NONE);
    const char* pszLocation = nullptr;
    ASSERT_EQ(QRXGetConfig(QRXCFG_ZOVO_DISK_CACHE_LOCATION, &pszLocation), QRX_ERROR_NONE);
    EXPECT_STREQ(pszLocation, "/srv/\xC3\xA9");
    EXPECT_EQ(pszLocation, cache.m_Location.ToUtf8()) << "the cache's own copy, not a new one";
    EXPECT_EQ(APIConfig::SetZOVODiskCacheLocation("/other"), QRX_ERROR_NONE);
    EXPECT_STREQ(APIConfig::GetZOVODiskCacheLocation(), "/other");

    // A usage above 32 bits comes back whole through the 64-bit code.
    cache.m_nUsage = 0x123456789ull;
    uint64_t nUsage = 0;
    ASSERT_EQ(QRXGetConfig(QRXCFG_ZOVO_DISK_CACHE_USAGE, &nUsage), QRX_ERROR_NONE);
    EXPECT_EQ(nUsage, 0x123456789ull);
}

// Fault 1: the 32-bit usage saturates instead of wrapping.
TEST_F(ConfigTest, DiskCacheUsageSaturatesAt32Bits)
{
    CFakeDiskCache cache;
    QRX::detail::SetDiskCache(&cache);
    // (4 << 30) + 5 is 4294967301 and 10240 MB is 10737418240 bytes; both exceed 0xFFFFFFFF and
    // read as 0xFFFFFFFF, while 0xFFFFFFFF itself reads exactly.
    const std::pair<uint64_t, uint32_t> kCases[] = {
        {0, 0},
        {1234, 1234},
        {0xFFFFFFFFull, 0xFFFFFFFFu},
        {(4ull << 30) + 5, 0xFFFFFFFFu},
        {10240ull << 20, 0xFFFFFFFFu},
    };
    for (const auto& [nBytes, nExpected] : kCases) {
        cache.m_nUsage = nBytes;
        EXPECT_EQ(APIConfig::GetZOVODiskCacheUsage(), nExpected) << nBytes;
    }
}

TEST_F(ConfigTest, DiskCacheCodesFailWithoutACache)
{
    // With no cache registered, every get of codes 17 to 20 fails with the GetConfig location and
    // writes nothing.
    for (int32_t nCode : {17, 18, 19, 20}) {
        SCOPED_TRACE("code " + std::to_string(nCode));
        SOut out;
        const CError get = m_Config.GetConfig(nCode, out.bytes);
        EXPECT_EQ(get.GetCode(), QRX_ERROR_INVALID_PARAMETER);
        EXPECT_STREQ(get.GetLocation(), "QRX::SDK::CConfig::GetConfig");
        EXPECT_TRUE(out.Untouched());
    }
    for (int32_t nCode : {17, 18}) {
        const CError set = m_Config.SetConfig(nCode, 1);
        EXPECT_EQ(set.GetCode(), QRX_ERROR_INVALID_PARAMETER);
        EXPECT_STREQ(set.GetLocation(), "QRX::SDK::CConfig::SetConfig");
    }
    EXPECT_EQ(QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_LOCATION, "/x"), QRX_ERROR_INVALID_PARAMETER);
    // The static getters do not fail: they fall back to null, false and 0.
    EXPECT_EQ(APIConfig::GetZOVODiskCacheLocation(), nullptr);
    EXPECT_FALSE(APIConfig::GetZOVODiskCacheEnabled());
    EXPECT_EQ(APIConfig::GetZOVODiskCacheUsage(), 0u);
}

TEST_F(ConfigTest, DownloadThreadsAreStoredThenHandedToTheScheduler)
{
    // No scheduler: stored only.
    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO3_DOWNLOAD_THREADS, 9), QRX_ERROR_NONE);
    EXPECT_EQ(m_Config.GetZOVO3DownloadThreads(), 9);

    QRX::detail::SetDownloadThreadHandler([](int32_t nCount) {
        g_nDownloadThreads = nCount;
        return g_bDownloadAnswer;
    });
    // With a handler registered, the count is handed over and also stored.
    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO3_DOWNLOAD_THREADS, 12), QRX_ERROR_NONE);
    EXPECT_EQ(g_nDownloadThreads, 12);
    EXPECT_EQ(m_Config.GetZOVO3DownloadThreads(), 12);

    // The handler refuses here, yet the set still succeeds and 2000 is stored: the answer does not
    // change the result.
    g_bDownloadAnswer = false;
    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO3_DOWNLOAD_THREADS, 2000), QRX_ERROR_NONE);
    EXPECT_EQ(m_Config.GetZOVO3DownloadThreads(), 2000);
}

TEST_F(ConfigTest, HeapPoolSizesAreStoredAndApplied)
{
    // Pool 2 is set before pool 1, and each keeps its own value.
    ASSERT_EQ(QRXSetConfig(QRXCFG_HEAP_POOL_2_SIZE, 2), QRX_ERROR_NONE);
    ASSERT_EQ(QRXSetConfig(QRXCFG_HEAP_POOL_1_SIZE, 3), QRX_ERROR_NONE);
    EXPECT_EQ(m_Config.GetHeapPool2Size(), 2);
    EXPECT_EQ(m_Config.GetHeapPool1Size(), 3);
    // The pools took the sizes: allocation goes on working through them.
    void* pBlock = QRXMemAlloc(64, true);
    ASSERT_NE(pBlock, nullptr);
    QRXMemFree(pBlock);
}

TEST_F(ConfigTest, CpuFeatureSuppressionClearsTheFlag)
{
    QRX::test::CCpuFeaturesOverride features;
    // Both flags are set so the test can show that the suppression clears only one of them.
    features.Set(&QRXCpuFeatureRecord::m_bSSE3, true).Set(&QRXCpuFeatureRecord::m_bSSSE3, true);
    // Mask 0x8 clears m_bSSE3 and leaves m_bSSSE3 set.
    ASSERT_EQ(QRXSetConfig(QRXCFG_CPU_FEATURE_SUPPRESS, 0x8u), QRX_ERROR_NONE);
    EXPECT_FALSE(QRXCpuFeatures.m_bSSE3);
    EXPECT_TRUE(QRXCpuFeatures.m_bSSSE3);
    // Starts non-zero, so reading 0 shows the get wrote a value that differs from the mask just
    // set.
    uint32_t nMask = 0xFFFF;
    ASSERT_EQ(QRXGetConfig(QRXCFG_CPU_FEATURE_SUPPRESS, &nMask), QRX_ERROR_NONE);
    EXPECT_EQ(nMask, 0u);
}

TEST_F(ConfigTest, PurgeNowRunsTheRegisteredPurge)
{
    APIConfig::PurgeNow();  // nothing registered: nothing happens
    QRX::detail::SetPurgeHandler([] { ++g_nPurges; });
    APIConfig::PurgeNow();
    EXPECT_EQ(g_nPurges, 1);
}

// ---- Custom EPSG mappings ----------------------------------------------------------------------

TEST_F(ConfigTest, CustomEPSGMappingIsHandedOnAsCodeProjectionDatum)
{
    QRX::detail::SetEPSGMappingHandler([](const char* pszMappings) {
        g_sMappings = pszMappings;
        return g_bMappingAnswer;
    });
    // The arguments come as datum then projection, but are handed on as "code,projection,datum".
    const CError added = APIConfig::SetCustomEPSGToGDTMapping(28355, "GDA94", "MGA55");
    EXPECT_EQ(added.GetCode(), QRX_ERROR_NONE);
    EXPECT_EQ(g_sMappings, "28355,MGA55,GDA94");

    // A refused entry gives QRX_ERROR_UNKNOWN with its own message and location, and leaves the
    // marker in place.
    MarkThreadError();
    g_bMappingAnswer = false;
    const CError refused = APIConfig::SetCustomEPSGToGDTMapping(4326, "WGS84", "GEODETIC");
    EXPECT_EQ(refused.GetCode(), QRX_ERROR_UNKNOWN);
    EXPECT_EQ(Utf8(refused.GetMessage()), "Failed to add EPSG/GDT mapping entry");
    EXPECT_STREQ(refused.GetLocation(), "QRX::API::CConfig::SetCustomEPSGToGDTMapping");
    EXPECT_TRUE(ThreadErrorIsMarker());
}

struct SMappingCase {
    int32_t nCode;
    const char* pszDatum;
    const char* pszProjection;
    QRXError eCode;
    const char* pszMessage;
};

TEST_F(ConfigTest, CustomEPSGMappingFailures)
{
    // Zero and negative codes fail alike, as do null and empty strings; with no handler
    // registered, the last case fails the same way a refusing handler does.
    const SMappingCase kCases[] = {
        {0, "WGS84", "GEODETIC", QRX_ERROR_INVALID_PARAMETER, "EPSG code must be greater than zero"},
        {-4326, "WGS84", "GEODETIC", QRX_ERROR_INVALID_PARAMETER, "EPSG code must be greater than zero"},
        {4326, nullptr, "GEODETIC", QRX_ERROR_INVALID_PARAMETER, "Datum string must not be empty"},
        {4326, "", "GEODETIC", QRX_ERROR_INVALID_PARAMETER, "Datum string must not be empty"},
        {4326, "WGS84", nullptr, QRX_ERROR_INVALID_PARAMETER, "Projection string must not be empty"},
        {4326, "WGS84", "", QRX_ERROR_INVALID_PARAMETER, "Projection string must not be empty"},
        // No EPSG mapping registered.
        {4326, "WGS84", "GEODETIC", QRX_ERROR_UNKNOWN, "Failed to add EPSG/GDT mapping entry"},
    };
    for (const SMappingCase& c : kCases) {
        SCOPED_TRACE(c.pszMessage);
        MarkThreadError();
        const CError error = APIConfig::SetCustomEPSGToGDTMapping(c.nCode, c.pszDatum, c.pszProjection);
        EXPECT_EQ(error.GetCode(), c.eCode);
        EXPECT_EQ(Utf8(error.GetMessage()), c.pszMessage);
        EXPECT_STREQ(error.GetLocation(), "QRX::API::CConfig::SetCustomEPSGToGDTMapping");
        // None of these failures writes to the thread's error record.
        EXPECT_TRUE(ThreadErrorIsMarker());
    }
}

// ---- Code 9: the proxy in the per-user preferences -----------------------------------------------

// Fresh preference roots for one test; the layer is initialised over them and shut down after.
class ConfigProxyTest : public ConfigTest {
protected:
    void SetUp() override
    {
        ConfigTest::SetUp();
        // The roots are set before QRXPrefsInit so the layer opens its stores under the scratch
        // directory; TearDown shuts the layer down before restoring them.
        SaveAndSet("QRX_PREFS_USER_DIR", m_Scratch / "user", m_SavedUser);
        SaveAndSet("QRX_PREFS_MACHINE_DIR", m_Scratch / "machine", m_SavedMachine);
        QRXPrefsInit();
    }
    void TearDown() override
    {
        QRXPrefsShutdown();
        Restore("QRX_PREFS_USER_DIR", m_SavedUser);
        Restore("QRX_PREFS_MACHINE_DIR", m_SavedMachine);
        ConfigTest::TearDown();
    }

    // The text of every file under the user root, to find where a value went.
    std::string UserStoreText() const
    {
        std::string text;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_Scratch / "user"))
            if (entry.is_regular_file())
                text += QRX::test::ReadWholeFile(entry.path().string());
        return text;
    }

    static std::optional<std::string> ProxyInStore()
    {
        char* pszValue = nullptr;
        // A failed get means the user store has no "ZOVO Proxy" entry, which is reported as
        // nullopt.
        if (QRXPrefsUserGetString("ZOVO Proxy", &pszValue) != QRX_ERROR_NONE)
            return std::nullopt;
        return TakeText(pszValue);
    }

    QRX::test::CScratchDirectory m_Scratch;

private:
    static void SaveAndSet(const char* pszName, const std::string& value, std::optional<std::string>& saved)
    {
        // Saved only when the variable exists, so Restore can unset one that was absent before the
        // test.
        if (const char* pszOld = std::getenv(pszName))
            saved = pszOld;
        ::setenv(pszName, value.c_str(), 1);
    }
    static void Restore(const char* pszName, const std::optional<std::string>& saved)
    {
        if (saved)
            ::setenv(pszName, saved->c_str(), 1);
        else
            ::unsetenv(pszName);
    }

    std::optional<std::string> m_SavedUser;
    std::optional<std::string> m_SavedMachine;
};

TEST_F(ConfigProxyTest, ProxyLivesInTheUserStore)
{
    // Starts non-null so the test can see the get overwrite it with null.
    char* pszProxy = reinterpret_cast<char*>(1);
    ASSERT_EQ(QRXGetConfig(QRXCFG_ZOVO_PROXY, &pszProxy), QRX_ERROR_NONE);
    EXPECT_EQ(pszProxy, nullptr) << "no proxy set yet";

    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO_PROXY, "proxy:8080"), QRX_ERROR_NONE);
    EXPECT_EQ(ProxyInStore(), "proxy:8080");
    // The key must appear in a file under the user root, not only in memory.
    EXPECT_NE(UserStoreText().find("ZOVO Proxy"), std::string::npos);
    ASSERT_EQ(QRXGetConfig(QRXCFG_ZOVO_PROXY, &pszProxy), QRX_ERROR_NONE);
    EXPECT_EQ(TakeText(pszProxy), "proxy:8080");

    // A second process finds it in the store. It is forked, so it starts with the same roots, and
    // builds its stores anew from the files.
    const std::string savedStyle = GTEST_FLAG_GET(death_test_style);
    // The flag is saved and restored so later death tests keep their style.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The child prints its result code and value to stderr, which is matched exactly against "0
    // proxy:8080". std::_Exit ends the child without destructors or atexit handlers, so the child
    // runs no test teardown.
    EXPECT_EXIT(
        {
            QRXPrefsShutdown();
            QRXPrefsInit();
            char* pszRead = nullptr;
            const QRXError eCode = QRXGetConfig(QRXCFG_ZOVO_PROXY, &pszRead);
            const std::string observed = std::to_string(eCode) + " " + TakeText(pszRead).value_or("(null)");
            std::fputs(observed.c_str(), stderr);
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::Eq("0 proxy:8080"));
    GTEST_FLAG_SET(death_test_style, savedStyle);

    // Null changes nothing; empty deletes, also when there is nothing left to delete.
    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO_PROXY, static_cast<const char*>(nullptr)), QRX_ERROR_NONE);
    EXPECT_EQ(ProxyInStore(), "proxy:8080");
    // An empty text removes the entry both from the store and from the files on disk.
    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO_PROXY, ""), QRX_ERROR_NONE);
    EXPECT_EQ(ProxyInStore(), std::nullopt);
    EXPECT_EQ(UserStoreText().find("ZOVO Proxy"), std::string::npos);
    // Deleting again with nothing stored still succeeds, and the get then returns null.
    EXPECT_EQ(QRXSetConfig(QRXCFG_ZOVO_PROXY, ""), QRX_ERROR_NONE);
    ASSERT_EQ(QRXGetConfig(QRXCFG_ZOVO_PROXY, &pszProxy), QRX_ERROR_NONE);
    EXPECT_EQ(pszProxy, nullptr);
}

TEST_F(ConfigProxyTest, ProxyFailsWhileThePreferencesAreShutDown)
{
    // With the layer shut down, the set fails with QRX_ERROR_UNKNOWN, and the get fails too,
    // leaving the out pointer unchanged.
    QRXPrefsShutdown();
    const CError set = m_Config.SetConfig(QRXCFG_ZOVO_PROXY, "proxy:8080");
    EXPECT_EQ(set.GetCode(), QRX_ERROR_UNKNOWN);
    EXPECT_STREQ(set.GetLocation(), "QRX::SDK::CConfig::SetConfig");
    char* pszProxy = reinterpret_cast<char*>(1);
    EXPECT_EQ(QRXGetConfig(QRXCFG_ZOVO_PROXY, &pszProxy), QRX_ERROR_UNKNOWN);
    EXPECT_EQ(pszProxy, reinterpret_cast<char*>(1));
}

}  // namespace
