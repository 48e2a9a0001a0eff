/*
 * Checks the download scheduler's blocks-per-request rule and the connection swarm's idle queues
 * without running any transfer. The rule splits the total among half of clients times workers and
 * bounds the result: with 1 client and 4 workers the share is 2, so 36 gives 18, while 3 clients
 * give a share of 6 and 6 blocks. The swarm hands out idle connections oldest first, limits how
 * many one server keeps, and purges by last-used time.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "streaming/zovo/zovo3_swarm.h"

namespace {

using QRX::CWideText;
using QRX::SDK::CZOVO3Client;
using CSwarm = CZOVO3Client::CConnectionSwarm;
using CScheduler = CZOVO3Client::CDownloadScheduler;

TEST(DownloadScheduler, BlocksPerRequestRule)
{
    struct SCase {
        uint64_t nClients, nWorkers;
        int64_t nTotal, nMinimum;
        uint64_t nMaximum, nExpected;
    };
    const SCase cases[] = {
        {1, 4, 36, 4, 50, 18},  // the defaults: 18, 9, 6, then 4
        {2, 4, 36, 4, 50, 9},
        {3, 4, 36, 4, 50, 6},
        {4, 4, 36, 4, 50, 4},
        {9, 4, 36, 4, 50, 4},
        {1, 1, 36, 4, 50, 36},  // (1 × 1) / 2 is 0: the share is taken as 1
        {1, 0, 36, 4, 50, 36},
        {1, 4, 1000, 4, 50, 50},  // capped by the client's maximum
        {1, 4, 36, 0, 50, 18},
        {64, 64, 36, 0, 50, 1},  // never 0, or pending ids would never be asked for
        {1, 4, -5, -5, 50, 1},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(CScheduler::BlocksPerRequest(c.nClients, c.nWorkers, c.nTotal, c.nMinimum, c.nMaximum), c.nExpected)
            << c.nClients << " clients, " << c.nWorkers << " workers, total " << c.nTotal << ", minimum " << c.nMinimum;
}

TEST(ConnectionSwarm, IdleJobsAreReusedOldestFirstUpToTheQueueCapacity)
{
    const CWideText host(u"127.0.0.1:1");
    CSwarm swarm;  // its thread is not started: only the queues are used
    CSwarm::CConnection* pFirst = swarm.GetConnection(host);
    CSwarm::CConnection* pSecond = swarm.GetConnection(host);
    ASSERT_NE(pFirst, pSecond);
    EXPECT_EQ(pFirst->GetServerKey(), CSwarm::ServerKey(host));
    swarm.ReleaseConnection(pFirst);
    swarm.ReleaseConnection(pSecond);
    EXPECT_EQ(swarm.GetIdleCount(host), 2u);
    // The first connection released comes back first.
    EXPECT_EQ(swarm.GetConnection(host), pFirst);
    EXPECT_EQ(swarm.GetConnection(host), pSecond);
    EXPECT_EQ(swarm.GetIdleCount(host), 0u);
    delete pFirst;
    delete pSecond;

    // The 1025th idle job released for one server is deleted (the sanitizers see it freed).
    for (uint32_t i = 0; i <= CSwarm::kMaxIdlePerServer; ++i)
        swarm.ReleaseConnection(new CSwarm::CConnection(CSwarm::ServerKey(host)));
    EXPECT_EQ(swarm.GetIdleCount(host), CSwarm::kMaxIdlePerServer);
    EXPECT_EQ(swarm.GetIdleCount(CWideText(u"127.0.0.1:2")), 0u);
}

TEST(ConnectionSwarm, PurgeDeletesTheJobsIdleBeforeTheCutoff)
{
    CSwarm::CConnectionQueue queue(8);
    const int64_t lastUsed[] = {100, 200, 300, 400};
    for (const int64_t nTime : lastUsed) {
        auto* pJob = new CSwarm::CConnection(QRX::CHashKey());
        pJob->SetLastUsed(nTime);
        ASSERT_TRUE(queue.Push(pJob));
    }
    // The cutoff is strict: a job last used at exactly 100 stays, while 301 removes the jobs at
    // 100, 200 and 300.
    queue.PurgeBefore(100);
    EXPECT_EQ(queue.Count(), 4u);
    queue.PurgeBefore(301);
    EXPECT_EQ(queue.Count(), 1u);
    CSwarm::CConnection* pLeft = queue.PopForUse(999);
    ASSERT_NE(pLeft, nullptr);
    // Popping a job for use stamps it with the given time.
    EXPECT_EQ(pLeft->GetLastUsed(), 999);
    delete pLeft;
}

}  // namespace
