/*
 * Runs the SDK lifecycle and the file factory from several threads at once. Each test lines its
 * threads up on a std::barrier so that the calls under test overlap. kThreads concurrent inits
 * must run the startup hook once and leave the init count at kThreads, and the matching shutdowns
 * must run the shutdown hook once and drop the factory. The factory tests check that concurrent
 * opens of one name share one file and that concurrent releases unload it once. They also check
 * that the background purger acts on idle files and on cache excess, which it does on its own
 * thread, so those checks poll through Eventually.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/config.h"
#include "runtime/system_utilities.h"
#include "tests/support/scratch_directory.h"
#include "tests/view/factory_test_support.h"

namespace {

using QRX::CError;
using QRX::SDK::CFileBase;
using QRX::SDK::CFormatRegistry;
using QRX::test::CFactoryTest;
using QRX::test::CFakeFile;
using QRX::test::CTestClient;
using QRX::test::MakeFakeDescription;

// Thread count for every concurrent test and also the participant count of each barrier, so
// exactly this many threads must arrive or arrive_and_wait blocks forever.
constexpr int kThreads = 8;

// Polls a condition for up to five seconds; the purger runs on its own schedule.
template <class Condition>
bool Eventually(Condition condition)
{
    // 5000 tries with a 1 ms sleep give the five-second budget; the final call after the loop
    // gives the condition one more look, so a change during the last sleep still counts.
    for (int i = 0; i < 5000; ++i) {
        if (condition())
            return true;
        QRXSleep(1);
    }
    return condition();
}

// Atomic because the hooks run on whichever racing thread performs the first init or the last
// shutdown; they are never reset, so the counts of 1 checked below assume nothing else in the
// process ran these hooks.
std::atomic<int32_t> g_nStartups{0};
std::atomic<int32_t> g_nShutdowns{0};

void CountStartup()
{
    g_nStartups.fetch_add(1);
}

void CountShutdown()
{
    g_nShutdowns.fetch_add(1);
}

TEST(LifecycleThreadsTest, ConcurrentFirstInitsStartOnceAndTheLastShutdownStopsOnce)
{
    // Empties the registry before adding the two counting hooks, and empties it again at the end
    // so later tests do not inherit them.
    ASSERT_TRUE(CFormatRegistry::Clear());
    ASSERT_TRUE(CFormatRegistry::AddStartupHook(QRX::SDK::EStartupStep::NoiseTable, &CountStartup));
    ASSERT_TRUE(CFormatRegistry::AddShutdownHook(QRX::SDK::EShutdownStep::NoiseTableFree, &CountShutdown));
    // One barrier serves both runs: std::barrier starts a new phase after each completion, so the
    // shutdown threads can reuse it once every init thread has passed.
    std::barrier start(kThreads);
    // Starts kThreads threads that call pfnCall as close together as the barrier allows, then
    // joins them all, so the checks that follow see every call finished.
    auto run = [&](void (*pfnCall)()) {
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                pfnCall();
            });
        for (std::thread& thread : threads)
            thread.join();
    };
    run(&QRXsdkInit);
    EXPECT_EQ(g_nStartups.load(), 1);
    // Every init is counted even though only one ran the startup hook, so all kThreads shutdowns
    // are needed to bring the count back to 0.
    EXPECT_EQ(QRX::detail::GetSdkInitCount(), kThreads);
    run(&QRXsdkShutdown);
    EXPECT_EQ(g_nShutdowns.load(), 1);
    EXPECT_EQ(QRX::detail::GetSdkInitCount(), 0);
    EXPECT_EQ(CFileBase::CFileFactoryHelper::Instance().GetFactory(), nullptr);
    EXPECT_TRUE(CFormatRegistry::Clear());
}

// Adds a per-test scratch directory to the factory fixture.
class FactoryThreadsTest : public CFactoryTest {
protected:
    QRX::test::CScratchDirectory m_Directory;
};

TEST_F(FactoryThreadsTest, ConcurrentOpensOfOneNameShareOneFile)
{
    // The file and its path are made once, before any thread starts, so every thread passes an
    // identical name and the factory's exact-name reuse applies.
    m_Directory.Write("shared.vav", MakeFakeDescription(QRX::SDK::FILE_KIND_VAV, 16, 16, 3));
    const std::string name = m_Directory / "shared.vav";
    // Clients are created up front on the main thread, so the vector is never resized while
    // threads index into it.
    std::vector<std::unique_ptr<CTestClient>> clients;
    for (int i = 0; i < kThreads; ++i)
        clients.push_back(std::make_unique<CTestClient>());
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            EXPECT_FALSE(Open(*clients[i], name).Failed());
            // Line notifications from many threads exercise the limit-check counter while the
            // opens race.
            Factory()->NotifyLineRead();
        });
    for (std::thread& thread : threads)
        thread.join();
    // One live fake file means the racing opens agreed on a single object, and a view count of
    // kThreads means each open attached exactly one view.
    EXPECT_EQ(CFakeFile::LiveCount(), 1);
    ASSERT_NE(clients[0]->GetFile(), nullptr);
    EXPECT_EQ(clients[0]->GetFile()->GetViewCount(), kThreads);
    for (const auto& pClient : clients)
        EXPECT_EQ(pClient->GetFile(), clients[0]->GetFile());

    // Second phase on the same barrier, whose count is back to kThreads after the first phase
    // completed.
    threads.clear();
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            EXPECT_FALSE(Release(*clients[i], true).Failed());
        });
    for (std::thread& thread : threads)
        thread.join();
    // Only the release that took the last view unloads the file.
    EXPECT_EQ(CFakeFile::LiveCount(), 0);
    EXPECT_TRUE(Factory()->GetOpenFiles().empty());
}

TEST_F(FactoryThreadsTest, ThePurgerUnloadsIdleFilesWhenTheClockHasMovedOn)
{
    m_Directory.Write("idle.vav", MakeFakeDescription(QRX::SDK::FILE_KIND_VAV, 4, 4, 1));
    // Files without views for more than 1000 ms become candidates for unloading.
    ASSERT_EQ(QRXSetConfig(QRXCFG_FILE_UNLOAD_AGE_MS, 1000), QRX_ERROR_NONE);
    CTestClient client;
    ASSERT_FALSE(Open(client, m_Directory / "idle.vav").Failed());
    // Released without the free flag, so the file stays loaded with no views, the state the purger
    // looks for.
    ASSERT_FALSE(Release(client, false).Failed());
    EXPECT_EQ(CFakeFile::LiveCount(), 1);
    // Moves the factory clock past the unload pass interval and, by the extra 5000 ms, well past
    // the 1000 ms idle age, so the next pass is due and the file counts as idle without real
    // waiting.
    CFileBase::CFileFactory::SetClockOffset(CFileBase::CFileFactory::kUnloadPassIntervalMs + 5000);
    // Wakes the purger rather than waiting for its schedule; it unloads on its own thread, hence
    // the poll.
    Factory()->WakePurger();
    EXPECT_TRUE(Eventually([] { return CFakeFile::LiveCount() == 0; }));
}

TEST_F(FactoryThreadsTest, ThePurgerBringsTheCachesUnderSevenTenthsOfTheLimit)
{
    m_Directory.Write("cached.vav", MakeFakeDescription(QRX::SDK::FILE_KIND_VAV, 4, 4, 1));
    ASSERT_EQ(QRXSetConfig(QRXCFG_MEMORY_CACHE_LIMIT, uint64_t{1000}), QRX_ERROR_NONE);
    CTestClient client;
    ASSERT_FALSE(Open(client, m_Directory / "cached.vav").Failed());
    QRX::test::FakePurgeStep() = 500;  // five stages of one call each reach 500
    QRX::test::FakeCacheUsage() = 3000;
    // Reading lines is what notices the excess; with an interval of 1 every line tests it.
    ASSERT_EQ(QRXSetConfig(QRXCFG_PURGE_CHECK_INTERVAL, 1), QRX_ERROR_NONE);
    Factory()->NotifyLineRead();
    // The target is 0.7 of the 1000 limit, 700; polled because the purge runs on the purger thread
    // after the notification triggers it.
    EXPECT_TRUE(Eventually([] { return QRX::test::FakeCacheUsage().load() <= 700; }));
    // Takes and clears the recorded purge calls; a purge triggered this way must use the factor
    // 0.7 in every call.
    const auto calls = QRX::test::TakePurgeCalls();
    ASSERT_FALSE(calls.empty());
    for (const auto& call : calls)
        EXPECT_EQ(call.dFactor, 0.7);
    EXPECT_FALSE(Release(client, true).Failed());
}

}  // namespace
