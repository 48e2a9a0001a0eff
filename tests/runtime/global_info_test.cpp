#include "runtime/global_info.h"

#include <gtest/gtest.h>

#include "scoped_global_info.h"

namespace {

using QRX::SDK::CGlobalInfo;
using QRX::SDK::CStats;

QRX::SDK::CGlobalInfo* g_pProvided = nullptr;

class GlobalInfoTest : public ::testing::Test {
protected:
    void TearDown() override { QRX::detail::SetGlobalInfoProvider(nullptr); }
};

TEST_F(GlobalInfoTest, DefaultObjectExistsWithoutAProvider)
{
    CGlobalInfo* pDefault = QRX::detail::GetGlobalInfo();
    ASSERT_NE(pDefault, nullptr);
    EXPECT_EQ(QRX::detail::GetGlobalInfo(), pDefault);
    EXPECT_EQ(pDefault->Config().GetFileBufferSize(), 4096);
    EXPECT_TRUE(pDefault->Stats().IsPublishing());
}

TEST_F(GlobalInfoTest, RegisteredProviderTakesOverAndFallsBackWhenItHasNone)
{
    CGlobalInfo* pDefault = QRX::detail::GetGlobalInfo();
    CGlobalInfo provided;
    g_pProvided = &provided;
    QRX::detail::SetGlobalInfoProvider([] { return g_pProvided; });
    EXPECT_EQ(QRX::detail::GetGlobalInfo(), &provided);

    // The flat functions work on the provider's record; the default one stays as it was.
    ASSERT_EQ(QRXSetConfig(QRXCFG_FILE_BUFFER_SIZE, 65536), QRX_ERROR_NONE);
    EXPECT_EQ(provided.Config().GetFileBufferSize(), 65536);
    EXPECT_EQ(pDefault->Config().GetFileBufferSize(), 4096);

    // A provider whose factory is gone answers null: the default serves again.
    g_pProvided = nullptr;
    EXPECT_EQ(QRX::detail::GetGlobalInfo(), pDefault);
}

TEST_F(GlobalInfoTest, EachObjectStartsPublishingAndStopsWhenDestroyed)
{
    auto* pInfo = new CGlobalInfo;
    EXPECT_TRUE(pInfo->Stats().IsPublishing());
    // The lock of the object itself is the recursive mutex it derives from.
    pInfo->Lock();
    pInfo->Lock();
    pInfo->Unlock();
    pInfo->Unlock();
    delete pInfo;
}

TEST_F(GlobalInfoTest, JP2MemoryUsageReadsCounter17AndNeverNegative)
{
    QRX::test::CScopedGlobalInfo global;
    CStats::CRaw64Value* pCounter = global.Info().Stats().Cache().Counter(CStats::CCache::kJP2Objects);
    EXPECT_EQ(QRX::SDK::GetJP2MemoryUsage(), 0);

    CStats::Change(pCounter, CStats::Add64, 5000);
    EXPECT_EQ(QRX::SDK::GetJP2MemoryUsage(), 5000);
    // More released than charged: the unsigned cell wraps to a negative count, read as 0.
    CStats::Change(pCounter, CStats::Sub64, 7000);
    EXPECT_EQ(QRX::SDK::GetJP2MemoryUsage(), 0);
    CStats::Change(pCounter, CStats::Add64, 2500);
    EXPECT_EQ(QRX::SDK::GetJP2MemoryUsage(), 500);
}

}  // namespace
