/*
 * Checks the registration seams that hand services in as plain functions or pointers. A Get or Run
 * call forwards to what is registered and answers null or false when nothing is, and the
 * global-info and disk-cache setters return what they replace. TearDown clears every seam, so no
 * handler leaks into a later test.
 */
#include "runtime/neighbour_services.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace QRX::detail;

// Fakes keep what they were given in globals, since the seams take plain functions.
int g_nPurges = 0;
int32_t g_nThreads = 0;
std::string g_sMappings;
QRX::SDK::CGlobalInfo* g_pFakeInfo = nullptr;

// Keeps only the enabled flag and the location; every other member returns a fixed answer.
class CFakeDiskCache final : public IDiskCache {
public:
    bool IsEnabled() override { return m_bEnabled; }
    void SetEnabled(bool bEnabled) override { m_bEnabled = bEnabled; }
    uint32_t GetMaxSizeMB() override { return 10; }
    void SetMaxSizeMB(uint32_t) override {}
    const QRX::CWideText& GetLocation() override { return m_Location; }
    bool SetLocation(const QRX::CWideText& location) override
    {
        m_Location = location;
        return true;
    }
    uint64_t GetUsage() override { return 0; }
    bool ClearCache() override { return true; }
    bool Reset() override { return true; }
    bool GetNextEntry(QRX::CWideText&, uint64_t&) override { return false; }

private:
    bool m_bEnabled = false;
    QRX::CWideText m_Location;
};

// Every test leaves the seams empty.
class NeighbourServicesTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        SetGlobalInfoProvider(nullptr);
        SetPurgeHandler(nullptr);
        SetDiskCache(nullptr);
        SetDownloadThreadHandler(nullptr);
        SetEPSGMappingHandler(nullptr);
    }
};

TEST_F(NeighbourServicesTest, GlobalInformationComesFromTheRegisteredProvider)
{
    EXPECT_EQ(GetRegisteredGlobalInfo(), nullptr);

    // The pointer is only passed along, never used, so any distinct address serves.
    static char marker;
    g_pFakeInfo = reinterpret_cast<QRX::SDK::CGlobalInfo*>(&marker);
    // A captureless lambda converts to the plain function type. It reads g_pFakeInfo at call time,
    // so changing that global changes what GetRegisteredGlobalInfo returns without registering
    // again.
    const GlobalInfoProvider provider = [] { return g_pFakeInfo; };
    EXPECT_EQ(SetGlobalInfoProvider(provider), nullptr);
    EXPECT_EQ(GetRegisteredGlobalInfo(), g_pFakeInfo);

    // A provider whose factory is gone answers null, which leaves the choice to the default.
    g_pFakeInfo = nullptr;
    EXPECT_EQ(GetRegisteredGlobalInfo(), nullptr);

    // Clearing the seam hands back the provider it held.
    EXPECT_EQ(SetGlobalInfoProvider(nullptr), provider);
    EXPECT_EQ(GetRegisteredGlobalInfo(), nullptr);
}

TEST_F(NeighbourServicesTest, PurgeRunsTheHandlerOnlyWhenOneIsRegistered)
{
    g_nPurges = 0;
    RunPurgeHandler();
    EXPECT_EQ(g_nPurges, 0);
    SetPurgeHandler([] { ++g_nPurges; });
    RunPurgeHandler();
    RunPurgeHandler();
    EXPECT_EQ(g_nPurges, 2);
}

TEST_F(NeighbourServicesTest, DiskCacheIsAbsentUntilRegistered)
{
    EXPECT_EQ(GetDiskCache(), nullptr);
    CFakeDiskCache cache;
    EXPECT_EQ(SetDiskCache(&cache), nullptr);
    ASSERT_EQ(GetDiskCache(), &cache);
    // Calls through the registered pointer reach the fake object itself, not a copy.
    GetDiskCache()->SetEnabled(true);
    EXPECT_TRUE(cache.IsEnabled());
    EXPECT_EQ(SetDiskCache(nullptr), &cache);
    EXPECT_EQ(GetDiskCache(), nullptr);
}

TEST_F(NeighbourServicesTest, DownloadThreadsAndEPSGMappingsFailWithoutAHandler)
{
    EXPECT_FALSE(RunDownloadThreadHandler(8));
    EXPECT_FALSE(RunEPSGMappingHandler("4326,GEODETIC,WGS84"));

    // The handler accepts counts up to 1024 and records the count it was given.
    SetDownloadThreadHandler([](int32_t nCount) {
        g_nThreads = nCount;
        return nCount <= 1024;
    });
    SetEPSGMappingHandler([](const char* pszMappings) {
        g_sMappings = pszMappings;
        return true;
    });
    EXPECT_TRUE(RunDownloadThreadHandler(8));
    EXPECT_EQ(g_nThreads, 8);
    EXPECT_FALSE(RunDownloadThreadHandler(2000));  // the handler's refusal comes through
    EXPECT_TRUE(RunEPSGMappingHandler("4326,GEODETIC,WGS84"));
    EXPECT_EQ(g_sMappings, "4326,GEODETIC,WGS84");
}

}  // namespace
