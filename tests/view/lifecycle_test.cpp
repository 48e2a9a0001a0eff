/*
 * Checks that QRXsdkInit and QRXsdkShutdown keep a count, with only the first init and the last
 * shutdown running the registry's hooks, creating or deleting the file factory and starting its
 * pool. Hooks added to CFormatRegistry run at fixed places in each sequence, and the recording
 * hooks below note every step and the factory's state at that moment. The registry changes only
 * while the toolkit is stopped, so fixtures clear it around each test and shut down until the
 * count is zero. The flat version, cache and projection-data functions are checked too, the last
 * forwarding to registry services.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/config.h"
#include "runtime/memory.h"
#include "runtime/neighbour_services.h"
#include "tests/view/factory_test_support.h"
#include "view/c_interface.h"
#include "view/file_factory.h"
#include "view/format_registry.h"

namespace {

using QRX::SDK::CFileBase;
using QRX::SDK::CFormatRegistry;
using QRX::SDK::EShutdownStep;
using QRX::SDK::EStartupStep;

// What the recording hooks saw: the step numbers in order (shutdown steps as negatives), and whether
// the factory existed and its pool had started when each start-up hook ran.
std::vector<int32_t> g_Steps;
std::vector<bool> g_FactoryPresent;
std::vector<bool> g_PoolStarted;

// Called from every hook. The factory is looked up at the moment of the step, and the && keeps
// GetPool from being called when there is no factory.
void Record(int32_t nStep)
{
    g_Steps.push_back(nStep);
    CFileBase::CFileFactory* pFactory = CFileBase::CFileFactoryHelper::Instance().GetFactory();
    g_FactoryPresent.push_back(pFactory != nullptr);
    g_PoolStarted.push_back(pFactory != nullptr && pFactory->GetPool()->IsStarted());
}

// Hooks take no arguments, so each step number is baked into its own instantiation, giving a
// distinct function pointer per number. Shutdown steps are stored negated so both sequences can
// share g_Steps.
template <int32_t N>
void RecordStartup()
{
    Record(N);
}

template <int32_t N>
void RecordShutdown()
{
    Record(-N);
}

class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A count above zero here means an earlier test left the toolkit running, which would also
        // make Clear fail, since the registry is read-only then.
        ASSERT_EQ(QRX::detail::GetSdkInitCount(), 0);
        ASSERT_TRUE(CFormatRegistry::Clear());
        g_Steps.clear();
        g_FactoryPresent.clear();
        g_PoolStarted.clear();
    }
    void TearDown() override
    {
        // Shuts down as many times as needed, so a test that stopped midway after several inits
        // still leaves the count at zero for the next test.
        while (QRX::detail::GetSdkInitCount() > 0)
            QRXsdkShutdown();
        (void)CFormatRegistry::Clear();
    }
};

// Two inits run the start-up hook once. The first shutdown only lowers the count and leaves the
// factory; the second runs the shutdown hook and deletes the factory.
TEST_F(LifecycleTest, OnlyTheFirstInitAndTheLastShutdownDoTheWork)
{
    ASSERT_TRUE(CFormatRegistry::AddStartupHook(EStartupStep::NoiseTable, &RecordStartup<11>));
    ASSERT_TRUE(CFormatRegistry::AddShutdownHook(EShutdownStep::NoiseTableFree, &RecordShutdown<4>));
    QRXsdkInit();
    QRXsdkInit();
    EXPECT_EQ(QRX::detail::GetSdkInitCount(), 2);
    EXPECT_EQ(g_Steps, (std::vector<int32_t>{11}));
    QRXsdkShutdown();
    EXPECT_EQ(g_Steps, (std::vector<int32_t>{11}));
    EXPECT_NE(CFileBase::CFileFactoryHelper::Instance().GetFactory(), nullptr);
    QRXsdkShutdown();
    EXPECT_EQ(g_Steps, (std::vector<int32_t>{11, -4}));
    EXPECT_EQ(CFileBase::CFileFactoryHelper::Instance().GetFactory(), nullptr);
    EXPECT_EQ(QRX::detail::GetSdkInitCount(), 0);
}

// Shutdowns at zero do nothing and do not push the count below zero. A single init afterwards is
// therefore again the first one, and a single shutdown runs the hook.
TEST_F(LifecycleTest, ShutdownAtZeroDoesNothingAndTheCountStaysAtZero)
{
    ASSERT_TRUE(CFormatRegistry::AddShutdownHook(EShutdownStep::EPSGRelease, &RecordShutdown<14>));
    QRXsdkShutdown();
    QRXsdkShutdown();
    EXPECT_EQ(QRX::detail::GetSdkInitCount(), 0);
    EXPECT_TRUE(g_Steps.empty());
    QRXsdkInit();  // one init after the extra shutdowns starts the toolkit at once
    EXPECT_EQ(QRX::detail::GetSdkInitCount(), 1);
    QRXsdkShutdown();
    EXPECT_EQ(g_Steps, (std::vector<int32_t>{-14}));
}

// The start-up order seen is NetClientInit, DiskCacheCreate, NoiseTable, ComponentPool,
// StreamAndJP2Hooks, TileAndResolutionPools, SubBandHook, BlockBufferPools. Two hooks at one place
// run in the order they were added, 14 before 140.
TEST_F(LifecycleTest, HooksRunAtTheirPlacesInTheFixedOrder)
{
    // Added out of order on purpose: the places, not the order of adding, decide.
    ASSERT_TRUE(CFormatRegistry::AddStartupHook(EStartupStep::BlockBufferPools, &RecordStartup<16>));
    ASSERT_TRUE(CFormatRegistry::AddStartupHook(EStartupStep::NetClientInit, &RecordStartup<9>));
    ASSERT_TRUE(CFormatRegistry::AddStartupHook(EStartupStep::TileAndResolutionPools, &RecordStartup<14>));
    ASSERT_TRUE(CFormatRegistry::AddStartupHook(EStartupStep::TileAndResolutionPools, &RecordStartup<140>));
    ASSERT_TRUE(CFormatRegistry::AddStartupHook(EStartupStep::DiskCacheCreate, &RecordStartup<10>));
    ASSERT_TRUE(CFormatRegistry::AddStartupHook(EStartupStep::NoiseTable, &RecordStartup<11>));
    ASSERT_TRUE(CFormatRegistry::AddStartupHook(EStartupStep::ComponentPool, &RecordStartup<12>));
    ASSERT_TRUE(CFormatRegistry::AddStartupHook(EStartupStep::StreamAndJP2Hooks, &RecordStartup<13>));
    ASSERT_TRUE(CFormatRegistry::AddStartupHook(EStartupStep::SubBandHook, &RecordStartup<15>));
    // The numbers given to RecordShutdown follow the expected running order, so the result reads
    // from -3 upward; -11 and -13 are absent only because no hook is added with those numbers.
    const std::pair<EShutdownStep, void (*)()> shutdownHooks[] = {
        {EShutdownStep::EPSGRelease, &RecordShutdown<14>},
        {EShutdownStep::NetClientShutdown, &RecordShutdown<12>},
        {EShutdownStep::BlockBufferPools, &RecordShutdown<10>},
        {EShutdownStep::SubBandHook, &RecordShutdown<9>},
        {EShutdownStep::TileAndResolutionPools, &RecordShutdown<8>},
        {EShutdownStep::JP2Hook, &RecordShutdown<7>},
        {EShutdownStep::StreamClientShutdown, &RecordShutdown<6>},
        {EShutdownStep::ComponentPoolDelete, &RecordShutdown<5>},
        {EShutdownStep::NoiseTableFree, &RecordShutdown<4>},
        {EShutdownStep::DiskCacheDelete, &RecordShutdown<3>},
    };
    for (const auto& [eStep, pfnHook] : shutdownHooks)
        ASSERT_TRUE(CFormatRegistry::AddShutdownHook(eStep, pfnHook));

    QRXsdkInit();
    EXPECT_EQ(g_Steps, (std::vector<int32_t>{9, 10, 11, 12, 13, 14, 140, 15, 16}));
    // Start-up hooks run after the factory exists but before its pool is started, which happens
    // only once all of them are done.
    for (size_t i = 0; i < g_Steps.size(); ++i) {
        EXPECT_TRUE(g_FactoryPresent[i]) << "step " << g_Steps[i];
        EXPECT_FALSE(g_PoolStarted[i]) << "step " << g_Steps[i];
    }
    EXPECT_TRUE(CFileBase::CFileFactoryHelper::Instance().GetFactory()->GetPool()->IsStarted());

    // Cleared so the shutdown sequence is compared on its own.
    g_Steps.clear();
    g_FactoryPresent.clear();
    g_PoolStarted.clear();
    QRXsdkShutdown();
    EXPECT_EQ(g_Steps, (std::vector<int32_t>{-3, -4, -5, -6, -7, -8, -9, -10, -12, -14}));
    for (size_t i = 0; i < g_Steps.size(); ++i) {
        EXPECT_TRUE(g_FactoryPresent[i]) << "step " << g_Steps[i];  // deleted only at step 15
        EXPECT_FALSE(g_PoolStarted[i]) << "step " << g_Steps[i];    // stopped at step 1
    }
}

// While the toolkit runs, every registry change is refused, Clear included. Once it has stopped,
// changes work again, but entry kind 3 and a null hook are still refused for themselves.
TEST_F(LifecycleTest, TheRegistryIsReadOnlyWhileTheToolkitRuns)
{
    QRXsdkInit();
    EXPECT_FALSE(CFormatRegistry::AddStartupHook(EStartupStep::NoiseTable, &RecordStartup<11>));
    EXPECT_FALSE(CFormatRegistry::SetEntry(QRX::SDK::FILE_KIND_VAV, QRX::SDK::SFormatEntry()));
    EXPECT_FALSE(CFormatRegistry::SetGDTServices(QRX::SDK::SGDTServices()));
    EXPECT_FALSE(CFormatRegistry::Clear());
    QRXsdkShutdown();
    EXPECT_TRUE(CFormatRegistry::AddStartupHook(EStartupStep::NoiseTable, &RecordStartup<11>));
    EXPECT_FALSE(CFormatRegistry::SetEntry(3, QRX::SDK::SFormatEntry()));
    EXPECT_FALSE(CFormatRegistry::AddStartupHook(EStartupStep::NoiseTable, nullptr));
}

// Shutdown drops both the factory and the registered global information, so the value 1234 set
// before does not carry over. The new factory's configuration reads 1800000, and its pool is
// started.
TEST_F(LifecycleTest, ANewInitAfterShutdownMakesAFreshFactoryAndConfiguration)
{
    QRXsdkInit();
    CFileBase::CFileFactory* pFirst = CFileBase::CFileFactoryHelper::Instance().GetFactory();
    ASSERT_NE(pFirst, nullptr);
    // Configuration reads go through the factory's global information.
    EXPECT_EQ(QRX::detail::GetGlobalInfo(), &pFirst->GetGlobalInfo());
    ASSERT_EQ(QRXSetConfig(QRXCFG_FILE_UNLOAD_AGE_MS, 1234), QRX_ERROR_NONE);
    QRXsdkShutdown();
    EXPECT_EQ(CFileBase::CFileFactoryHelper::Instance().GetFactory(), nullptr);
    EXPECT_EQ(QRX::detail::GetRegisteredGlobalInfo(), nullptr);

    QRXsdkInit();
    CFileBase::CFileFactory* pSecond = CFileBase::CFileFactoryHelper::Instance().GetFactory();
    ASSERT_NE(pSecond, nullptr);
    EXPECT_EQ(QRX::detail::GetGlobalInfo(), &pSecond->GetGlobalInfo());
    int32_t nAge = 0;
    ASSERT_EQ(QRXGetConfig(QRXCFG_FILE_UNLOAD_AGE_MS, &nAge), QRX_ERROR_NONE);
    EXPECT_EQ(nAge, 1800000);
    EXPECT_TRUE(pSecond->GetPool()->IsStarted());
    QRXsdkShutdown();
}

TEST_F(LifecycleTest, LifetimeObjectStartsAndStops)
{
    {
        // CSdkLifetime inits in its constructor and shuts down in its destructor, so the count
        // follows the object's scope.
        QRX::CSdkLifetime lifetime;
        EXPECT_EQ(QRX::detail::GetSdkInitCount(), 1);
    }
    EXPECT_EQ(QRX::detail::GetSdkInitCount(), 0);
}

// ---- Library functions of the flat interface ----------------------------------------------------

TEST(FlatLibraryTest, VersionQueryReadsFourNumbersAndStoresTwo)
{
    int32_t nMajor = -1, nMinor = -1;
    // The call returns 4 and writes major 5 and minor 4; null pointers are accepted, and the
    // return stays 4.
    EXPECT_EQ(QRXsdkGetVersion(&nMajor, &nMinor), 4);
    EXPECT_EQ(nMajor, 5);
    EXPECT_EQ(nMinor, 4);
    EXPECT_EQ(QRXsdkGetVersion(nullptr, nullptr), 4);
}

TEST(FlatLibraryTest, CachePurgeAlwaysSucceeds)
{
    // No init is done here, so the purge answers QRX_ERROR_NONE with the toolkit stopped.
    EXPECT_EQ(QRXcachePurge(), QRX_ERROR_NONE);
}

// Read by the fake data-directory getter and changed by the tests between calls; the next string
// holds the last path the library passed to the setter.
std::string g_DataDirectory;
std::string g_LastSetDirectory;

char* GetTestDataDirectory()
{
    // Returns a new QRXStrDup copy each time, so every call hands out its own string and the
    // directory can change between calls.
    return QRXStrDup(g_DataDirectory.c_str());
}

void SetTestDataDirectory(const char* pszDirectory)
{
    g_LastSetDirectory = pszDirectory;
}

QRXError LookUpEpsg(const char* pszProjection, const char*, int32_t* pnEpsg)
{
    // Answers only the projection GEODETIC and ignores the datum; any other projection gives
    // INCOMPATIBLE_COORDINATE_SYSTEMS and leaves the output alone.
    if (std::strcmp(pszProjection, "GEODETIC") != 0)
        return QRX_ERROR_INCOMPATIBLE_COORDINATE_SYSTEMS;
    *pnEpsg = 4326;
    return QRX_ERROR_NONE;
}

// Services are kept in the registry, so it is cleared on both sides of each test to keep one
// test's services out of the next.
class ProjectionDataTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CFormatRegistry::Clear()); }
    void TearDown() override { (void)CFormatRegistry::Clear(); }
};

TEST_F(ProjectionDataTest, WithoutServicesSetIsIgnoredGetIsEmptyAndConversionsAnswer68)
{
    // With no services set, the path setter and the detector have no visible effect. The getter
    // returns an empty string that still has to be freed with QRXMemFree. Both conversions answer
    // INCOMPATIBLE_COORDINATE_SYSTEMS with their outputs untouched, and the CSV name is built on
    // an empty directory.
    QRXgdtSetPath("/data/gdt");
    char* pszPath = QRXgdtGetPath();
    ASSERT_NE(pszPath, nullptr);
    EXPECT_STREQ(pszPath, "");
    QRXMemFree(pszPath);
    QRXgdtDetectPath();
    int32_t nEpsg = -1;
    EXPECT_EQ(QRXgdtProjDatumToEpsg("GEODETIC", "WGS84", &nEpsg), QRX_ERROR_INCOMPATIBLE_COORDINATE_SYSTEMS);
    EXPECT_EQ(nEpsg, -1);
    char* pszProjection = nullptr;
    char* pszDatum = nullptr;
    EXPECT_EQ(QRXgdtEpsgToProjDatum(4326, &pszProjection, &pszDatum), QRX_ERROR_INCOMPATIBLE_COORDINATE_SYSTEMS);
    EXPECT_EQ(pszProjection, nullptr);
    EXPECT_STREQ(QRXgdtCsvFileName("pcs.csv"), "/vav_csv/pcs.csv");
}

TEST_F(ProjectionDataTest, ServicesAreForwardedTo)
{
    QRX::SDK::SGDTServices services;
    services.pfnGetDataDirectory = &GetTestDataDirectory;
    services.pfnSetDataDirectory = &SetTestDataDirectory;
    services.pfnProjDatumToEpsg = &LookUpEpsg;
    ASSERT_TRUE(CFormatRegistry::SetGDTServices(services));

    // The setter strips the trailing run of '/' and '\' before forwarding, so '/data/gdt/\/'
    // arrives as '/data/gdt'. The CSV name joins the getter's directory, '/vav_csv/' and the file
    // name, and a null EPSG output is answered with INVALID_PARAMETER.
    QRXgdtSetPath("/data/gdt/\\/");
    EXPECT_EQ(g_LastSetDirectory, "/data/gdt");
    int32_t nEpsg = 0;
    EXPECT_EQ(QRXgdtProjDatumToEpsg("GEODETIC", "WGS84", &nEpsg), QRX_ERROR_NONE);
    EXPECT_EQ(nEpsg, 4326);
    EXPECT_EQ(QRXgdtProjDatumToEpsg("GEODETIC", "WGS84", nullptr), QRX_ERROR_INVALID_PARAMETER);

    g_DataDirectory = "/opt/gdt";
    EXPECT_STREQ(QRXgdtCsvFileName("gcs.csv"), "/opt/gdt/vav_csv/gcs.csv");
}

TEST_F(ProjectionDataTest, CsvFileNameIsCutBetweenCharactersAt1023Bytes)
{
    QRX::SDK::SGDTServices services;
    services.pfnGetDataDirectory = &GetTestDataDirectory;
    ASSERT_TRUE(CFormatRegistry::SetGDTServices(services));
    // "/" + 1008 bytes + "/vav_csv/" is 1018 bytes; then "é" (2 bytes) x 3 would end at 1024.
    g_DataDirectory = "/" + std::string(1008, 'd');
    const char* pszName = QRXgdtCsvFileName("\xC3\xA9\xC3\xA9\xC3\xA9");
    // Two é end at byte 1022, and the third would reach 1024, past the 1023-byte limit, so it is
    // dropped whole rather than split.
    const std::string expected = g_DataDirectory + "/vav_csv/\xC3\xA9\xC3\xA9";
    EXPECT_EQ(std::string(pszName), expected);
    EXPECT_LE(std::strlen(pszName), 1023u);
    // The same buffer serves every call.
    EXPECT_EQ(QRXgdtCsvFileName("x"), pszName);
}

}  // namespace
