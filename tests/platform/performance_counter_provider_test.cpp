/*
 * Exercises the counter provider switch: CurrentCounterProvider hands out a default provider until
 * SetCounterProvider installs another. The process helpers report this executable's path and id.
 * The first test runs a whole provider lifetime against the default, from Start through
 * RegisterSet, CreateInstance, SetCounterRef and DeleteInstance to Stop.
 */
#include "platform/performance_counter_provider.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

using namespace QRX::platform;

TEST(CounterProvider, TheDefaultAcceptsEverythingAndPublishesNothing)
{
    ICounterProvider& provider = CurrentCounterProvider();
    const SCounterGuid guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    CounterProviderHandle hProvider = nullptr;
    // The default answers each call here with status 0 and gives non-null handles, so callers
    // carry on as if counters were published.
    ASSERT_EQ(provider.Start(guid, &hProvider), 0u);
    EXPECT_NE(hProvider, nullptr);
    const SCounterInfo counter{1, PERF_COUNTER_RAWCOUNT, kCounterAttributeByReference, 4, kCounterDetailNovice, 0, 0};
    EXPECT_EQ(provider.RegisterSet(hProvider, {guid, guid, kCounterSetMultipleInstances, &counter, 1}), 0u);
    const CounterInstanceHandle hInstance = provider.CreateInstance(hProvider, guid, u"name (1)", 1);
    EXPECT_NE(hInstance, nullptr);
    uint32_t nCell = 0;
    EXPECT_EQ(provider.SetCounterRef(hProvider, hInstance, 1, &nCell), 0u);
    EXPECT_EQ(provider.DeleteInstance(hProvider, hInstance), 0u);
    EXPECT_EQ(provider.Stop(hProvider), 0u);
}

TEST(CounterProvider, AnInstalledProviderReplacesTheDefaultUntilRemoved)
{
    // Every method fails with status 5 and hands out null handles, which sets it apart from the
    // default.
    class CRefusing final : public ICounterProvider {
    public:
        uint32_t Start(const SCounterGuid&, CounterProviderHandle* phProvider) override
        {
            *phProvider = nullptr;
            return 5;
        }
        uint32_t RegisterSet(CounterProviderHandle, const SCounterSetTemplate&) override { return 5; }
        CounterInstanceHandle CreateInstance(CounterProviderHandle, const SCounterGuid&, const char16_t*,
                                             uint32_t) override
        {
            return nullptr;
        }
        uint32_t SetCounterRef(CounterProviderHandle, CounterInstanceHandle, uint32_t, void*) override { return 5; }
        uint32_t DeleteInstance(CounterProviderHandle, CounterInstanceHandle) override { return 5; }
        uint32_t Stop(CounterProviderHandle) override { return 5; }
    } refusing;

    ICounterProvider& original = CurrentCounterProvider();
    // SetCounterProvider returns the provider it displaced, or null while the default was current.
    // Installing null brings the default back and hands out the removed provider.
    EXPECT_EQ(SetCounterProvider(&refusing), nullptr);
    EXPECT_EQ(&CurrentCounterProvider(), &refusing);
    EXPECT_EQ(SetCounterProvider(nullptr), &refusing);
    EXPECT_EQ(&CurrentCounterProvider(), &original);
}

TEST(CounterProvider, ProcessFacts)
{
    const std::string sPath = ProcessExecutablePath();
    ASSERT_FALSE(sPath.empty());
    EXPECT_EQ(sPath.front(), '/');
    // Relies on the test binary being named platform_tests.
    EXPECT_EQ(sPath.substr(sPath.rfind('/') + 1), "platform_tests");
    EXPECT_EQ(CurrentProcessId(), static_cast<uint32_t>(::getpid()));
}

}  // namespace
