/*
 * Exercises CZovoServer from several threads at once: concurrent clients under a seeded fault mix
 * while the test changes controls, a response held mid-body until the test releases it, and
 * destruction of the server while one connection is held and another stalled. Eventually polls the
 * server's state so that the test thread can wait for server threads without a fixed sleep.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/streaming/support/zovo_server.h"
#include "tests/streaming/support/zovo_server_client.h"
#include "tests/vav/support/vav_fixture_writer.h"

namespace {

using namespace QRX::test::zovo;
namespace fixture = QRX::test::vav;

// Builds the fixture anew on each call: 300 by 300 with 64-pixel blocks.
Bytes DatasetBytes()
{
    fixture::V2Fixture file;
    file.image.nWidth = file.image.nHeight = 300;
    file.image.nBlockWidth = file.image.nBlockHeight = 64;
    file.image.levels = fixture::MakeLevels(300, 300, 1, 2);
    return fixture::Build(file).bytes;
}

// Waits, a bounded while, until the condition holds.
template <class Condition>
bool Eventually(Condition condition)
{
    // Polls up to 2000 times at 5 ms each, about 10 seconds, then checks once more so the result
    // reflects the final state.
    for (int i = 0; i < 2000 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return condition();
}

TEST(ZovoServerThreads, ConcurrentClientsUnderASeededMixReceiveOnlyTrueBlocks)
{
    SServerSettings settings;
    settings.limits.nConnections = 512;
    CZovoServer server(settings);
    ASSERT_TRUE(server.AddVavBytes("/m.vav", DatasetBytes()));
    SHostile mix;
    mix.nSeed = 5;
    mix.nPercent = 50;
    mix.nStallMs = 100;
    server.SetHostile(mix);
    constexpr int kThreads = 4;
    constexpr int kRequests = 8;
    std::atomic<int> nUntrue{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const uint64_t nClientId = OpenClientId(server, "/m.vav");
            for (int r = 0; r < kRequests; ++r) {
                // Ids shift with both thread and request. For example, t=1 and r=2 gives {3, 4,
                // 5}, so the threads overlap on blocks.
                const std::vector<uint32_t> ids = {uint32_t(t + r), uint32_t(t + r + 1), uint32_t(t + r + 2)};
                const SFetched fetched = Fetch(server, BlockPath("/m.vav", nClientId, ids), "", 2000);
                // Only the contents of the blocks that arrive are checked. Under faults some
                // blocks may be missing or damaged, but none may differ from the truth.
                if (!AllBlocksTrue(server, "/m.vav", ParseBlockBody(fetched.body)))
                    ++nUntrue;
            }
        });
    }
    // Controls change while the clients run.
    server.SetReorder({true, 20}, 3);
    server.DropAllSessions();
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(nUntrue.load(), 0);
    const SCounters counters = server.Counters();
    // One open per thread, and every block request is counted whatever its outcome.
    EXPECT_EQ(counters.nOpens, uint32_t{kThreads});
    EXPECT_EQ(counters.nBlockRequests, uint32_t{kThreads * kRequests});
}

TEST(ZovoServerThreads, HeldResponseWaitsForTheTest)
{
    CZovoServer server;
    ASSERT_TRUE(server.AddVavBytes("/m.vav", DatasetBytes()));
    const uint64_t nClientId = OpenClientId(server, "/m.vav");
    ASSERT_NE(nClientId, 0u);
    // Held inside the second packet: the first block is out, the rest waits.
    Bytes first;
    ASSERT_TRUE(server.TrueBlock("/m.vav", 1, first));
    // The hold offset is the first 16-byte packet header, plus block 1's data, plus 10 bytes. That
    // lands inside the second packet's header; with a 500-byte block 1 it is offset 526.
    server.HoldNextBlockResponse(16 + first.size() + 10);
    std::atomic<bool> bDone{false};
    SFetched fetched;
    std::thread client([&] {
        fetched = Fetch(server, BlockPath("/m.vav", nClientId, {1, 2, 3}));
        bDone = true;
    });
    // The client is checked only after the server reports it is holding, so bDone cannot yet be
    // true.
    ASSERT_TRUE(Eventually([&] { return server.IsHolding(); }));
    EXPECT_FALSE(bDone.load());
    // Releasing lets the rest of the body flow and the client's Fetch return.
    server.ReleaseHeld();
    client.join();
    EXPECT_FALSE(server.IsHolding());
    ASSERT_TRUE(fetched.bDone);
    const SParsedBody parsed = ParseBlockBody(fetched.body);
    EXPECT_EQ(parsed.blocks.size(), 3u);
    EXPECT_TRUE(AllBlocksTrue(server, "/m.vav", parsed));
}

TEST(ZovoServerThreads, ClosingDuringAStallOrAHoldReturns)
{
    std::vector<std::thread> clients;
    std::atomic<int> nFinished{0};
    {
        CZovoServer server;
        EXPECT_TRUE(server.AddVavBytes("/m.vav", DatasetBytes()));
        const uint64_t nClientId = OpenClientId(server, "/m.vav");
        server.HoldNextBlockResponse(20, 60000);
        clients.emplace_back([&] {
            Fetch(server, BlockPath("/m.vav", nClientId, {1, 2}), "", 60000);
            ++nFinished;
        });
        EXPECT_TRUE(Eventually([&] { return server.IsHolding(); }));
        SHostile stall;
        stall.faults = {EFault::Stall};
        stall.nStallMs = 60000;
        server.SetHostile(stall);
        clients.emplace_back([&] {
            Fetch(server, BlockPath("/m.vav", nClientId, {3}), "", 60000);
            ++nFinished;
        });
        // Both requests must have reached the server, one held and one stalled, before the closing
        // brace destroys it.
        EXPECT_TRUE(Eventually([&] { return server.Counters().nBlockRequests == 2; }));
    }
    // The server is gone: both clients see their connections end instead of waiting a minute.
    for (std::thread& client : clients)
        client.join();
    // Each client thread increments this counter after its Fetch returns.
    EXPECT_EQ(nFinished.load(), 2);
}

}  // namespace
