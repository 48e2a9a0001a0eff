// The version 3 client against the loopback image server, which serves VAV datasets read by the
// toolkit's own file objects and records the true bytes of every block.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/preferences.h"
#include "streaming/net/http_request.h"
#include "streaming/streaming_timing.h"
#include "streaming/zovo/zovo3_client.h"
#include "streaming/zovo/zovo3_swarm.h"
#include "tests/streaming/support/zovo_server.h"
#include "tests/streaming/zovo3_client_test_support.h"
#include "tests/support/prefs_roots.h"
#include "tests/vav/support/vav_fixture_writer.h"

namespace {

// A worker that wakes on its own may take the queued ids before the flush, which then finds nothing
// left to send and answers false; the answers that follow are what the tests check.
void Flush(QRX::SDK::CZOVO3Client& client)
{
    (void)client.FlushRequests();
}


using QRX::test::CRecordingApp;
using namespace QRX::test::zovo;
using QRX::CError;
using QRX::CWideText;
using QRX::SDK::CZOVO3Client;
namespace fixture = QRX::test::vav;
using namespace std::chrono_literals;

constexpr char kLayer[] = "/data/a.vav";

Bytes V3File()
{
    fixture::V3Fixture file;
    file.image.nWidth = file.image.nHeight = 300;
    file.image.nBands = 1;
    file.image.nBlockWidth = file.image.nBlockHeight = 64;
    file.image.levels = fixture::MakeLevels(300, 300, 1, 3);
    return fixture::Build(file).bytes;
}

std::string Utf8(const CWideText& text)
{
    std::string utf8;
    text.ToUtf8(utf8);
    return utf8;
}

class ZOVO3ClientWithServer : public QRX::test::CClientTestBase {
protected:

    void StartServer(const SServerSettings& settings = {})
    {
        m_pServer = std::make_unique<CZovoServer>(settings);
        ASSERT_TRUE(m_pServer->IsListening());
        ASSERT_TRUE(m_pServer->AddVavBytes(kLayer, V3File()));
        Bytes block;
        for (uint32_t nId = 0; m_pServer->TrueBlock(kLayer, nId, block); ++nId)
            m_AllIds.push_back(nId);
        ASSERT_GT(m_AllIds.size(), 8u);
    }
    CError OpenClient()
    {
        m_pClient = std::make_unique<CZOVO3Client>(&m_App, new QRX::NET::CHttpRequestFactory());
        m_Cache.datasetUrl = CWideText(m_pServer->DatasetUrl(kLayer).c_str());
        return m_pClient->Open(m_Cache);
    }
    // Every block received is the server's true block.
    void ExpectTrueAnswers(const std::vector<uint32_t>& ids, bool bAllReceived)
    {
        ExpectOneAnswerEach(
            ids, [this](uint32_t nId, Bytes& bytes) { return m_pServer->TrueBlock(kLayer, nId, bytes); }, bAllReceived);
    }
    void RequestAll()
    {
        EXPECT_TRUE(m_pClient->AddRequests(m_AllIds));
        Flush(*m_pClient);
    }

    std::unique_ptr<CZovoServer> m_pServer;
    std::vector<uint32_t> m_AllIds;
};

TEST_F(ZOVO3ClientWithServer, OpensAndFetchesEveryBlockOverFewConnections)
{
    SServerSettings settings;
    settings.directories = {"/zovo/"};  // the first configured directory is missing
    StartServer(settings);
    const CError error = OpenClient();
    ASSERT_FALSE(error.Failed()) << Utf8(error.GetFullMessage());
    EXPECT_TRUE(m_pClient->IsConnected());
    EXPECT_EQ(m_pClient->GetDatasetKind(), 1u);
    EXPECT_EQ(Utf8(m_pClient->GetModuleUrl()), m_pServer->Http().Url("http", "/zovo/zovo3.dll"));
    RequestAll();
    ExpectTrueAnswers(m_AllIds, true);
    const SCounters counters = m_pServer->Counters();
    EXPECT_EQ(counters.nNotFound, 1u);
    EXPECT_EQ(counters.nOpens, 1u);
    // The two opens each used a connection of their own; block requests reuse the pooled ones, at
    // most one per worker.
    EXPECT_LE(counters.nAccepts, 2u + 4u);
    for (uint32_t nIds : counters.idsPerRequest)
        EXPECT_LE(nIds, m_pClient->GetBlocksPerRequest());
}

// One request after another, each waiting for its answer: the open's connection and at most one
// connection per download worker, whatever the number of requests.
TEST_F(ZOVO3ClientWithServer, SequentialRequestsReuseTheWorkersConnections)
{
    StartServer();
    ASSERT_FALSE(OpenClient().Failed());
    constexpr uint32_t kRequests = 50;
    for (uint32_t i = 0; i < kRequests; ++i) {
        const uint32_t nId = m_AllIds[i % m_AllIds.size()];
        m_App.Clear();
        ASSERT_TRUE(m_pClient->AddRequests(std::vector<uint32_t>{nId}));
        Flush(*m_pClient);
        ASSERT_TRUE(m_App.WaitForAnswers({nId}));
    }
    const SCounters counters = m_pServer->Counters();
    EXPECT_EQ(counters.nBlockRequests, kRequests);
    EXPECT_LE(counters.nAccepts, 1u + CZOVO3Client::CDownloadScheduler::kInitialWorkers);
}

TEST_F(ZOVO3ClientWithServer, SecondOpenRevalidatesAndFallsBackToTheCache)
{
    StartServer();
    ASSERT_FALSE(OpenClient().Failed());
    EXPECT_TRUE(m_Cache.bReplaced);
    const Bytes header = m_pClient->GetHeader();
    m_pClient.reset();

    // The kept response is still current: 304, connected, nothing replaced.
    ASSERT_FALSE(OpenClient().Failed());
    EXPECT_TRUE(m_Cache.bUnchanged);
    EXPECT_FALSE(m_Cache.bReplaced);
    EXPECT_TRUE(m_pClient->IsConnected());
    EXPECT_EQ(m_pServer->Counters().nNotModified, 1u);
    EXPECT_EQ(m_pClient->GetHeader(), header);
    m_pClient.reset();

    // A changed dataset replaces the kept response.
    Bytes changed = header;
    changed.push_back(0);
    m_pServer->ChangeHeader(kLayer, changed);
    ASSERT_FALSE(OpenClient().Failed());
    EXPECT_TRUE(m_Cache.bReplaced);
    EXPECT_EQ(m_pClient->GetHeader(), changed);
    m_pClient.reset();

    // The server gone: the kept response opens the dataset, not connected.
    const std::string url = m_pServer->DatasetUrl(kLayer);
    m_pServer.reset();
    m_pClient = std::make_unique<CZOVO3Client>(&m_App, new QRX::NET::CHttpRequestFactory());
    m_Cache.datasetUrl = CWideText(url.c_str());
    ASSERT_FALSE(m_pClient->Open(m_Cache).Failed());
    EXPECT_TRUE(m_pClient->IsOpen());
    EXPECT_FALSE(m_pClient->IsConnected());
    EXPECT_EQ(m_pClient->GetHeader(), changed);
}

TEST_F(ZOVO3ClientWithServer, ReconnectsAfterTheServerDropsItsSessions)
{
    QRX::SDK::SStreamingTiming timing;
    timing.nReconnectSpacingMs = 0;
    QRX::SDK::CScopedStreamingTiming shortWaits(timing);
    StartServer();
    ASSERT_FALSE(OpenClient().Failed());
    const uint64_t nFirstSession = m_pClient->GetClientId();

    m_pServer->DropAllSessions();
    const std::vector<uint32_t> first(m_AllIds.begin(), m_AllIds.begin() + 4);
    EXPECT_TRUE(m_pClient->AddRequests(first));
    Flush(*m_pClient);
    ExpectTrueAnswers(first, false);
    EXPECT_EQ(m_App.Received().size(), 0u);
    EXPECT_FALSE(m_pClient->IsConnected());

    std::this_thread::sleep_for(2ms);
    m_App.Clear();
    RequestAll();  // reconnects first
    EXPECT_TRUE(m_pClient->IsConnected());
    EXPECT_NE(m_pClient->GetClientId(), nFirstSession);
    ExpectTrueAnswers(m_AllIds, true);

    // Another dataset under the name: the reconnection refuses it, for good.
    Bytes changed = m_pClient->GetHeader();
    changed.push_back(1);
    m_pServer->ChangeHeader(kLayer, changed);
    EXPECT_EQ(m_pClient->Reconnect().GetCode(), QRX_ERROR_NET_CONNECTION_LOST);
    EXPECT_EQ(m_pClient->Reconnect().GetCode(), QRX_ERROR_NET_CONNECTION_LOST);
    EXPECT_NE(m_pClient->GetHeader(), changed);
}

TEST_F(ZOVO3ClientWithServer, ClosingDuringAHeldResponseReturnsPromptly)
{
    constexpr uint32_t kHoldMs = 20000;
    StartServer();
    ASSERT_FALSE(OpenClient().Failed());
    m_pServer->HoldNextBlockResponse(20, kHoldMs);
    RequestAll();
    while (!m_pServer->IsHolding())
        std::this_thread::sleep_for(1ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(m_pClient->Close());
    // Waiting for the server would have taken the whole hold.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kHoldMs));
    ExpectTrueAnswers(m_AllIds, false);
    m_pServer->ReleaseHeld();
}

TEST_F(ZOVO3ClientWithServer, BlocksArriveWhileTheRestOfTheResponseIsHeldBack)
{
    StartServer();
    ASSERT_FALSE(OpenClient().Failed());
    const uint32_t nFirst = m_AllIds.front();
    Bytes first;
    ASSERT_TRUE(m_pServer->TrueBlock(kLayer, nFirst, first));
    // The body stops right after the first block packet until the test has seen that block.
    m_pServer->HoldNextBlockResponse(16 + first.size(), 30000);
    RequestAll();
    ASSERT_TRUE(m_App.WaitForAnswers({nFirst}));
    // The server marks itself holding only after it sent the first bytes, which may have reached the
    // client first; a hold that had already ended would have let every block through.
    while (!m_pServer->IsHolding() && m_App.Received().size() < m_AllIds.size())
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(m_pServer->IsHolding());
    m_pServer->ReleaseHeld();
    ExpectTrueAnswers(m_AllIds, true);
}

TEST_F(ZOVO3ClientWithServer, HostileRepliesNeverDeliverFalseBlocks)
{
    QRX::SDK::SStreamingTiming timing;
    timing.nReconnectSpacingMs = 0;
    timing.nHttpIdleMs = 500;  // a stall ends the transfer soon
    QRX::SDK::CScopedStreamingTiming shortWaits(timing);
    StartServer();
    ASSERT_FALSE(OpenClient().Failed());
    std::vector<EFault> kinds;
    for (uint32_t i = 0; i < kFaultCount; ++i)
        kinds.push_back(static_cast<EFault>(i));
    std::vector<std::vector<EFault>> rounds;
    for (EFault eFault : kinds)
        rounds.push_back({eFault});
    rounds.push_back(kinds);  // a seeded mix
    uint64_t nSeed = 1;
    for (const auto& faults : rounds) {
        SCOPED_TRACE(faults.size() == 1 ? FaultName(faults[0]) : "mix");
        SHostile hostile;
        hostile.nSeed = nSeed++;
        hostile.faults = faults;
        hostile.nStallMs = 1500;
        m_pServer->SetHostile(hostile);
        m_App.Clear();
        std::this_thread::sleep_for(2ms);
        if (!m_pClient->IsConnected())
            (void)m_pClient->Reconnect();
        if (m_pClient->AddRequests(m_AllIds))
            Flush(*m_pClient);
        else
            continue;  // a reconnection met a fault; the next round tries again
        ExpectTrueAnswers(m_AllIds, false);
    }
    // Honest again: everything arrives, exactly as the server holds it.
    m_pServer->SetHostile(std::nullopt);
    m_App.Clear();
    std::this_thread::sleep_for(2ms);
    if (!m_pClient->IsConnected()) {
        ASSERT_FALSE(m_pClient->Reconnect().Failed());
    }
    RequestAll();
    ExpectTrueAnswers(m_AllIds, true);
}

}  // namespace
