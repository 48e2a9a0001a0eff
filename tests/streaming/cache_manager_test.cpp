/*
 * Tests the process-wide cache manager over a scratch location. It covers size clamping, keys
 * derived from URLs, directory permissions and the refusal of unsafe directories, the default
 * location, finding datasets again after a restart, writing queued blocks on release, clear and
 * reset while a cache is held, removal, listing, trimming by access time, and configuration
 * through the disk-cache adapter. The fixture installs a free-space query that returns m_nFree, so
 * a test can lower the reported free space. SetUp creates the singleton and TearDown destroys it,
 * and several tests destroy and recreate it in between to start a new manager over the same files.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>

#include "runtime/config.h"
#include "runtime/digest.h"
#include "runtime/wide_text.h"
#include "streaming/cache/cache_manager.h"
#include "streaming/cache/disk_cache_adapter.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/scratch_directory.h"

namespace {

using QRX::CWideText;
using QRX::SDK::CZOVOCache;
using QRX::SDK::CZOVOCacheManager;
using QRX::test::CScratchDirectory;

constexpr uint32_t kBlocksPerFile = 10240;
constexpr int64_t kPlentyFree = int64_t(1) << 40;

std::string Utf8(const CWideText& text)
{
    std::string utf8;
    text.ToUtf8(utf8);
    return utf8;
}

using QRX::test::CScopedVariable;

// The process-wide manager, enabled, over a private location and a volume with room to spare.
class CacheManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The lambda captures this, so TearDown must clear the hook before the fixture goes away.
        CZOVOCacheManager::SetFreeSpaceQueryForTest([this](const CWideText&) { return m_nFree.load(); });
        CZOVOCacheManager::CreateInstance();
        Manager().SetLocation(CWideText(m_Scratch.Path().c_str()));
        Manager().SetEnabled(true);
    }
    void TearDown() override
    {
        CZOVOCacheManager::DestroyInstance();
        CZOVOCacheManager::SetFreeSpaceQueryForTest(nullptr);
    }
    static CZOVOCacheManager& Manager() { return *CZOVOCacheManager::GetInstance(); }

    // Every dataset made here carries the last-modified text LM and 10240 blocks per file.
    CZOVOCache* Create(const char16_t* url, const std::string& response = "response")
    {
        return Manager().CreateCache(CWideText(url), reinterpret_cast<const uint8_t*>(response.data()),
                                     static_cast<uint32_t>(response.size()), CWideText(u"LM"), kBlocksPerFile);
    }
    // The fill byte is nId truncated to 8 bits, so the contents identify the block.
    static void Queue(CZOVOCache& cache, uint32_t nId, size_t nLength)
    {
        const std::vector<uint8_t> bytes(nLength, static_cast<uint8_t>(nId));
        EXPECT_TRUE(cache.QueuePacket(CZOVOCache::CPacket(nId, bytes.data(), static_cast<uint32_t>(bytes.size()))));
    }
    // The manager keeps its files in a zovocache directory under the location.
    std::string CacheDirectory() const { return m_Scratch / "zovocache"; }

    CScratchDirectory m_Scratch;
    // Atomic because the manager's thread may call the free-space hook while a test changes the
    // value.
    std::atomic<int64_t> m_nFree{kPlentyFree};
};

TEST_F(CacheManager, MaximumSizeIsClamped)
{
    const struct {
        int32_t nSet;
        int32_t nGet;
    } cases[] = {{5, 10}, {10, 10}, {20000, 10240}, {-3, 10}, {100, 100}};
    for (const auto& c : cases) {
        Manager().SetMaxSizeMB(c.nSet);
        EXPECT_EQ(Manager().GetMaxSizeMB(), c.nGet) << c.nSet;
    }
}

TEST_F(CacheManager, KeysOfUrls)
{
    // A URL with no tail is its own key.
    EXPECT_EQ(Utf8(CZOVOCacheManager::MakeKey(CWideText(u"zovo://h/a.vav"))), "zovo://h/a.vav");
    // The key keeps the digest's bytes up to its first zero, widened one by one when they are not
    // UTF-8; find tails whose digest starts with a zero byte, and one that is not UTF-8.
    std::optional<std::string> zeroFirst;
    // A digest starts with a zero byte about once in 256 tails, so 100000 tries are enough; that
    // key then ends right after the separator.
    for (int n = 0; n < 100000 && !zeroFirst; ++n) {
        const std::string tail = "q" + std::to_string(n);
        QRXMD5Context context;
        QRXMD5Init(&context);
        QRXMD5Update(&context, tail.data(), static_cast<int32_t>(tail.size()));
        uint8_t digest[16];
        QRXMD5Final(&context, digest);
        if (digest[0] == 0)
            zeroFirst = tail;
    }
    ASSERT_TRUE(zeroFirst);
    EXPECT_EQ(Utf8(CZOVOCacheManager::MakeKey(CWideText(("zovo://h/a.vav|" + *zeroFirst).c_str()))), "zovo://h/a.vav|");

    const std::string tail = "user=u";
    QRXMD5Context context;
    QRXMD5Init(&context);
    QRXMD5Update(&context, tail.data(), static_cast<int32_t>(tail.size()));
    // The 17th byte stays zero, so the std::string built from the digest stops at its first zero
    // byte or after 16 bytes.
    uint8_t digest[17] = {};
    QRXMD5Final(&context, digest);
    std::u16string expected = u"zovo://h/b.vav|";
    CWideText digestText;
    QRXUtf8ToWide(std::string(reinterpret_cast<const char*>(digest)), digestText);
    expected += std::u16string(digestText.c_str(), digestText.Length());
    const CWideText key = CZOVOCacheManager::MakeKey(CWideText(("zovo://h/b.vav|" + tail).c_str()));
    EXPECT_EQ(std::u16string(key.c_str(), key.Length()), expected);
}

TEST_F(CacheManager, CacheDirectoryIsPrivate)
{
    CZOVOCache* pCache = Create(u"zovo://h/a.vav");
    ASSERT_NE(pCache, nullptr);
    // Creating a cache creates the directory, whose permission bits must be exactly 0700.
    struct stat status {};
    ASSERT_EQ(stat(CacheDirectory().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(Utf8(Manager().GetCacheDirectory()).c_str(), &status), 0);
    Queue(*pCache, 1, 10);
    pCache->Flush();
    for (const auto& entry : std::filesystem::directory_iterator(CacheDirectory())) {
        ASSERT_EQ(stat(entry.path().c_str(), &status), 0);
        // Dataset and data files grant no permissions to group or others.
        EXPECT_EQ(status.st_mode & 0077, 0u) << entry.path();
    }
    Manager().ReleaseCache(pCache);
}

TEST_F(CacheManager, UnsafeCacheDirectoriesAreRefused)
{
    const struct {
        const char* name;
        std::function<void(const std::string&)> prepare;
    } cases[] = {
        {"writable by others", [](const std::string& path) { mkdir(path.c_str(), 0700); chmod(path.c_str(), 0777); }},
        {"writable by the group", [](const std::string& path) { mkdir(path.c_str(), 0770); chmod(path.c_str(), 0770); }},
        {"a link", [this](const std::string& path) {
             m_Scratch.MakeDir("elsewhere");
             symlink((m_Scratch / "elsewhere").c_str(), path.c_str());
         }},
        {"a file", [](const std::string& path) { close(open(path.c_str(), O_CREAT | O_WRONLY, 0600)); }},
    };
    // For each case the singleton is destroyed and the directory removed, so the prepared entry
    // takes its place before a new manager starts.
    for (const auto& c : cases) {
        CZOVOCacheManager::DestroyInstance();
        std::filesystem::remove_all(CacheDirectory());
        c.prepare(CacheDirectory());
        CZOVOCacheManager::CreateInstance();
        Manager().SetLocation(CWideText(m_Scratch.Path().c_str()));
        Manager().SetEnabled(true);
        EXPECT_EQ(Create(u"zovo://h/a.vav"), nullptr) << c.name;
        // A refused directory leaves the manager with no cache directory and no cache.
        EXPECT_EQ(Manager().GetCacheDirectory().Length(), 0u) << c.name;
    }
}

TEST_F(CacheManager, DefaultLocationFollowsTheUsersCacheHome)
{
    // The fixture's manager is destroyed so that each case creates one that reads the environment
    // when it starts.
    CZOVOCacheManager::DestroyInstance();
    const struct {
        const char* pszXdg;
        const char* pszHome;
        std::string expected;
    } cases[] = {
        {"/x/cache", "/home/u", "/x/cache/KESTO"},
        {nullptr, "/home/u", "/home/u/.cache/KESTO"},
        {"", "/home/u", "/home/u/.cache/KESTO"},
    };
    // A non-empty XDG_CACHE_HOME is used; an unset or empty one falls back to HOME/.cache.
    for (const auto& c : cases) {
        CScopedVariable xdg("XDG_CACHE_HOME", c.pszXdg);
        CScopedVariable home("HOME", c.pszHome);
        CZOVOCacheManager::CreateInstance();
        EXPECT_EQ(Utf8(Manager().GetLocation()), c.expected);
        CZOVOCacheManager::DestroyInstance();
    }
    // Recreated so TearDown has an instance to destroy.
    CZOVOCacheManager::CreateInstance();
}

TEST_F(CacheManager, DatasetsComeBackUnderTheirKey)
{
    CZOVOCache* pCache = Create(u"zovo://h/a.vav");
    ASSERT_NE(pCache, nullptr);
    Queue(*pCache, 7, 20);
    CZOVOCache::CPacket missing;
    EXPECT_FALSE(pCache->ReadBlock(7, missing));  // queued is not on disk yet
    pCache->Flush();
    Manager().ReleaseCache(pCache);
    // A new manager scans the directory and finds the dataset again.
    CZOVOCacheManager::DestroyInstance();
    CZOVOCacheManager::CreateInstance();
    Manager().SetLocation(CWideText(m_Scratch.Path().c_str()));
    Manager().SetEnabled(true);
    // An unknown URL has no dataset to open.
    EXPECT_EQ(Manager().OpenCache(CWideText(u"zovo://h/other.vav"), kBlocksPerFile), nullptr);
    pCache = Manager().OpenCache(CWideText(u"zovo://h/a.vav"), kBlocksPerFile);
    ASSERT_NE(pCache, nullptr);
    EXPECT_EQ(Utf8(pCache->GetLastModified()), "LM");
    CZOVOCache::CPacket packet;
    ASSERT_TRUE(pCache->ReadBlock(7, packet));
    EXPECT_EQ(packet.GetLength(), 20u);
    Manager().ReleaseCache(pCache);
    // Another number of blocks per data file deletes the dataset.
    EXPECT_EQ(Manager().OpenCache(CWideText(u"zovo://h/a.vav"), 4096), nullptr);
    EXPECT_EQ(Manager().OpenCache(CWideText(u"zovo://h/a.vav"), kBlocksPerFile), nullptr);
}

TEST_F(CacheManager, QueuedBlocksReachTheDiskWhenTheCacheGoes)
{
    CZOVOCache* pCache = Create(u"zovo://h/a.vav");
    ASSERT_NE(pCache, nullptr);
    for (uint32_t n = 0; n < 5; ++n)
        Queue(*pCache, n, 100 + n);
    Queue(*pCache, 3, 103);  // a duplicate is written once
    Manager().ReleaseCache(pCache);
    // The new manager measures usage from the files on disk.
    CZOVOCacheManager::DestroyInstance();
    CZOVOCacheManager::CreateInstance();
    Manager().SetLocation(CWideText(m_Scratch.Path().c_str()));
    Manager().SetEnabled(true);
    // Five blocks in data file 0: the header with its 10240-entry table and lead byte, plus five
    // 4-byte lengths and 100 to 104 data bytes; the duplicate block 3 adds nothing.
    EXPECT_EQ(Manager().GetUsage(), int64_t(18 + 8 + 4 * kBlocksPerFile + 1 + 5 * 4 + 100 + 101 + 102 + 103 + 104));
}

// Clearing or resetting while a stream holds a dataset: the stream's cache stays usable until it lets
// go, and only then are its files deleted.
TEST_F(CacheManager, HeldCachesOutliveClearAndReset)
{
    // Runs clear and then reset; the ClearCache at the end of each round empties the directory for
    // the next one.
    for (const bool bClear : {true, false}) {
        CZOVOCache* pHeld = Create(u"zovo://h/held.vav");
        CZOVOCache* pIdle = Create(u"zovo://h/idle.vav");
        ASSERT_NE(pHeld, nullptr);
        ASSERT_NE(pIdle, nullptr);
        Manager().ReleaseCache(pIdle);
        Queue(*pHeld, 1, 10);
        pHeld->Flush();
        // Clear or reset succeeds even though pHeld is still held.
        EXPECT_TRUE(bClear ? Manager().ClearCache() : Manager().Reset());
        Queue(*pHeld, 2, 10);
        pHeld->Flush();
        CZOVOCache::CPacket packet;
        EXPECT_TRUE(pHeld->ReadBlock(2, packet));
        Manager().ReleaseCache(pHeld);
        // After a clear, releasing the held cache deletes its files; after a reset the files are
        // not checked.
        if (bClear) {
            size_t nFiles = 0;
            for (const auto& entry : std::filesystem::directory_iterator(CacheDirectory()))
                nFiles += entry.is_regular_file();
            EXPECT_EQ(nFiles, 0u);
        }
        EXPECT_EQ(Manager().GetOpenCacheCount(), 0u);
        Manager().ClearCache();
    }
}

TEST_F(CacheManager, StreamRemovingItsOwnCacheGivesBackItsUse)
{
    CZOVOCache* pCache = Create(u"zovo://h/a.vav");
    ASSERT_NE(pCache, nullptr);
    const std::string path = Utf8(Manager().GetCacheDirectory());
    // Passing the held cache with true lets the stream remove its own dataset, and its files are
    // deleted at once.
    EXPECT_TRUE(Manager().RemoveCache(CZOVOCacheManager::MakeKey(CWideText(u"zovo://h/a.vav")), pCache, true));
    size_t nFiles = 0;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        nFiles += entry.is_regular_file();
    EXPECT_EQ(nFiles, 0u);
    // An unknown key with no cache reports failure.
    EXPECT_FALSE(Manager().RemoveCache(CWideText(u"x"), nullptr));
}

TEST_F(CacheManager, ListingGoesOnPastDatasetsWithoutData)
{
    CZOVOCache* pA = Create(u"zovo://h/a.vav");
    CZOVOCache* pB = Create(u"zovo://h/b.vav");
    CZOVOCache* pC = Create(u"zovo://h/c.vav");
    Queue(*pA, 1, 10);
    Queue(*pC, 1, 10);
    pA->Flush();
    pC->Flush();
    for (CZOVOCache* pCache : {pA, pB, pC})
        Manager().ReleaseCache(pCache);
    std::vector<std::pair<std::string, int64_t>> listed;
    CWideText key;
    int64_t nSize = 0;
    // The listing must include b, which has no data file, with size 0, and then go on to c.
    while (Manager().GetNextEntry(key, nSize))
        listed.emplace_back(Utf8(key), nSize);
    // One data file with a 10240-entry table, the lead byte and one 14-byte record.
    const int64_t nDataFile = 18 + 8 + 4 * kBlocksPerFile + 1 + 4 + 10;
    const std::vector<std::pair<std::string, int64_t>> expected = {
        {"zovo://h/a.vav", nDataFile}, {"zovo://h/b.vav", 0}, {"zovo://h/c.vav", nDataFile}};
    EXPECT_EQ(listed, expected);
}

void SetAccessTime(const std::string& path, time_t nSeconds)
{
    // UTIME_OMIT in the second entry leaves the modification time unchanged.
    const timespec times[2] = {{nSeconds, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST_F(CacheManager, TrimOrderAndTheLowDiskBudget)
{
    // Each data file holds one 100-byte record, so all five have this size.
    const int64_t nDataFile = 18 + 8 + 4 * kBlocksPerFile + 1 + 4 + 100;
    // The first case must drop two of five files to fit the budget; in the second the budget fits
    // all five, but free space is two files short of kRequiredFreeSpace, so two must go anyway.
    const struct {
        const char* name;
        int64_t nBudget;
        int64_t nFree;
    } cases[] = {
        {"budget for three files", 3 * nDataFile, kPlentyFree},
        {"room for all, but the volume is short of two files", 5 * nDataFile,
         CZOVOCacheManager::kRequiredFreeSpace - 2 * nDataFile},
    };
    for (const auto& c : cases) {
        Manager().ClearCache();
        m_nFree = kPlentyFree;
        std::map<std::string, CZOVOCache*> caches = {{"a", Create(u"zovo://h/a.vav")}, {"b", Create(u"zovo://h/b.vav")}};
        for (uint32_t nFile = 0; nFile < 3; ++nFile)
            Queue(*caches["a"], nFile * kBlocksPerFile, 100);
        for (uint32_t nFile = 0; nFile < 2; ++nFile)
            Queue(*caches["b"], nFile * kBlocksPerFile, 100);
        for (auto& [name, pCache] : caches) {
            pCache->Flush();
            Manager().ReleaseCache(pCache);
        }
        // Closed, so that the trim reads the files' own access times.
        ASSERT_TRUE(Manager().Reset());
        std::map<std::string, std::string> dataFiles;
        for (const auto& entry : std::filesystem::directory_iterator(CacheDirectory())) {
            if (entry.path().extension() != ".data")
                continue;
            const std::string fileName = entry.path().filename().string();
            // Which dataset: its base name is shared with a ".cache" file that holds the key.
            const std::string base = fileName.substr(0, fileName.rfind('-'));
            const std::string key = QRX::test::ReadWholeFile(CacheDirectory() + "/" + base + ".cache");
            const std::string owner = key.find("a.vav") != std::string::npos ? "a" : "b";
            // Map keys look like a-00001: the owner plus the six characters from the dash.
            dataFiles[owner + fileName.substr(fileName.rfind('-'), 6)] = entry.path().string();
        }
        ASSERT_EQ(dataFiles.size(), 5u);
        // Access times from oldest to newest: a-00000, a-00001, b-00001, a-00002, b-00000.
        SetAccessTime(dataFiles["a-00000"], 500);
        SetAccessTime(dataFiles["a-00001"], 1000);
        SetAccessTime(dataFiles["b-00001"], 2000);
        SetAccessTime(dataFiles["a-00002"], 3000);
        SetAccessTime(dataFiles["b-00000"], 4000);
        m_nFree = c.nFree;
        EXPECT_TRUE(Manager().TrimToSize(c.nBudget));
        for (const auto& [name, path] : dataFiles) {
            // Both cases remove a-00001 and b-00001, while a-00000 stays even though it is the
            // oldest, so the trim passes over it.
            const bool bExpectGone = name == "a-00001" || name == "b-00001";
            EXPECT_EQ(QRX::test::Exists(path), !bExpectGone) << c.name << " " << name;
        }
    }
}

// The configuration reaches the manager through the adapter; no size turns negative on the way.
TEST_F(CacheManager, ConfigurationCodesReachTheManager)
{
    // Installs the adapter as the disk cache and expects a null result.
    ASSERT_EQ(QRX::detail::SetDiskCache(&QRX::SDK::CDiskCacheAdapter::Instance()), nullptr);
    // Sizes of 0x80000000 and above would be negative as signed 32-bit values, yet they must clamp
    // to 10240; 5 rises to 10.
    for (const auto& [nSet, nGet] : {std::pair{20000u, 10240u}, {0xFFFFFFFFu, 10240u}, {0x80000000u, 10240u}, {5u, 10u}}) {
        ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_SIZE_MB, nSet), QRX_ERROR_NONE);
        uint32_t nValue = 0;
        ASSERT_EQ(QRXGetConfig(QRXCFG_ZOVO_DISK_CACHE_SIZE_MB, &nValue), QRX_ERROR_NONE);
        EXPECT_EQ(nValue, nGet) << nSet;
    }
    CZOVOCache* pCache = Create(u"zovo://h/a.vav");
    ASSERT_NE(pCache, nullptr);
    Manager().ReleaseCache(pCache);
    CWideText key;
    // Starts at 1 so the check shows GetNextEntry writes 0 for a dataset without data.
    uint64_t nSize = 1;
    EXPECT_TRUE(QRX::SDK::CDiskCacheAdapter::Instance().GetNextEntry(key, nSize));
    EXPECT_EQ(Utf8(key), "zovo://h/a.vav");
    EXPECT_EQ(nSize, 0u);
    EXPECT_TRUE(QRX::SDK::CDiskCacheAdapter::Instance().ClearCache());
    key = CWideText();
    // After the clear, no entries remain.
    EXPECT_FALSE(QRX::SDK::CDiskCacheAdapter::Instance().GetNextEntry(key, nSize));
    (void)QRX::detail::SetDiskCache(nullptr);
}

}  // namespace
