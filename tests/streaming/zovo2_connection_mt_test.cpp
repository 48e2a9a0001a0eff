// The version 2 connection and its HTTP transport against loopback servers that decide every byte: the
// status table, the header texts as the server receives them, the frames of the down link, polling,
// time-limited sends, and creation against the version 2 routes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/preferences.h"
#include "streaming/net/client_connection.h"
#include "streaming/net/http_transport.h"
#include "streaming/net/transport_module.h"
#include "streaming/register_streaming.h"
#include "streaming/streaming_timing.h"
#include "streaming/zovo/zovo2_packets.h"
#include "tests/streaming/support/loopback_server.h"
#include "tests/streaming/support/zovo_server.h"
#include "tests/support/prefs_roots.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/scratch_directory.h"
#include "view/c_interface.h"
#include "view/format_registry.h"

namespace {

using QRX::test::CLoopbackServer;
using QRX::test::CScopedPrefsRoots;
using QRX::test::CScopedVariable;
using QRX::test::zovo::CZovoServer;
using QRX::test::SReply;
using QRX::test::SSeenRequest;

std::string Word(uint32_t nCommand, uint32_t nLength)
{
    std::string word;
    const uint32_t nValue = nCommand << 24 | nLength;
    for (int i = 0; i < 4; ++i)
        word.push_back(static_cast<char>(nValue >> (8 * i)));
    return word;
}

QRX::SDK::SStreamingTiming ShortWaits()
{
    // The send limits and the initial transfer keep their defaults, which a loaded machine never
    // reaches; the test of the limits shortens them itself.
    QRX::SDK::SStreamingTiming timing;
    timing.nSendPassMs = 10;
    timing.nPollSpacingMs = 10;
    timing.nRebuildSpacingMs = 20;
    timing.nDestroyThreadsMs = 3000;
    timing.nDestroyGraceMs = 100;
    return timing;
}

class Zovo2Connection : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QRX::SDK::CFormatRegistry::Clear());
        ASSERT_TRUE(QRX::SDK::RegisterStreaming());
        QRXsdkInit();
        ASSERT_EQ(QRXcnetInitWininet(), 0);
    }
    void TearDown() override
    {
        QRXsdkShutdown();
        (void)QRX::SDK::CFormatRegistry::Clear();
    }

    // A bare connection record to the server, as creation leaves it before its down link opens.
    static std::unique_ptr<QRXcnetConnection> RecordFor(const CLoopbackServer& server)
    {
        auto pConnection = std::make_unique<QRXcnetConnection>();
        pConnection->host = u"127.0.0.1";
        pConnection->nPort = server.Port();
        pConnection->serverPath = u"/zovo/zovo.dll";
        pConnection->nConnectionId = 42;
        return pConnection;
    }

    CScopedPrefsRoots m_Prefs;
    QRX::SDK::CScopedStreamingTiming m_Timing{ShortWaits()};
};

TEST_F(Zovo2Connection, StatusesGiveTheirCodes)
{
    const struct {
        int nStatus;
        int32_t nCode;
    } cases[] = {{200, 0}, {204, 0}, {400, 24}, {401, 20}, {403, 21}, {404, 22}, {407, 23}, {500, 43}, {503, 24}};
    for (const auto& c : cases) {
        CLoopbackServer server([&](const SSeenRequest&) { return SReply::Make(c.nStatus, ""); });
        auto pConnection = RecordFor(server);
        EXPECT_EQ(QRXcnetConnectToServer(pConnection.get(), kQRXcnetDownLink, nullptr, 0), c.nCode) << c.nStatus;
        EXPECT_EQ(pConnection->hRecvConn.load() != 0, c.nCode == 0) << c.nStatus;
        QRXcnetDisconnectAll(pConnection.get());
    }
}

TEST_F(Zovo2Connection, TheServerReceivesTheHeaderTextsByteForByte)
{
    CLoopbackServer server([](const SSeenRequest&) { return SReply::Make(200, ""); });
    ASSERT_EQ(QRXPrefsUserSetStringW(u"TSRY Client Max Age", "max-age=0"), QRX_ERROR_NONE);
    auto pConnection = RecordFor(server);
    pConnection->extraHeaders = u"X-Extra: 1";
    pConnection->bHasExtraHeaders = true;
    ASSERT_EQ(QRXcnetConnectToServer(pConnection.get(), kQRXcnetDownLink, nullptr, 0), 0);
    const uint8_t packet[20] = {20};
    ASSERT_EQ(QRXcnetSendRawPacket(pConnection.get(), packet, sizeof(packet)), 0);
    QRXcnetDisconnectAll(pConnection.get());
    const std::vector<SSeenRequest> seen = server.Seen();
    ASSERT_EQ(seen.size(), 2u);
    auto Lines = [](const SSeenRequest& request) {
        std::string text;
        for (const auto& [name, value] : request.headers)
            text += (text.empty() ? "" : "\r\n") + name + ": " + value;
        return text;
    };
    const std::string host = "127.0.0.1:" + std::to_string(server.Port());
    char* pAgent = nullptr;
    ASSERT_EQ(QRXGetConfig(QRXCFG_ZOVO_CLIENT_HTTP_USER_AGENT, &pAgent), QRX_ERROR_NONE);
    const std::string agent = pAgent ? pAgent : "";
    QRXMemFree(pAgent);
    EXPECT_EQ(seen[0].method + " " + seen[0].target, "GET /zovo/zovo.dll?42,5,0");
    // HTTP/1.1 needs Host: the client always sends it right after the request line, also where the text
    // has "Content-length" in its place; every other line keeps its place.
    EXPECT_EQ(Lines(seen[0]), "Host: " + host + "\r\nCache-Control: no-cache, no-store, max-age=0\r\nPragma: no-cache\r\nUser-Agent: " +
                                  agent + "\r\nX-Extra: 1\r\nContent-Type: image/gif");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(Lines(seen[1]), "Host: " + host +
                                  "\r\nCache-Control: no-cache, no-store, max-age=0\r\nPragma: no-cache\r\nContent-length: 24\r\nUser-Agent: " +
                                  agent + "\r\nX-Extra: 1\r\nContent-Type: image/gif");
    EXPECT_EQ(seen[1].body.size(), 24u);
    EXPECT_EQ(static_cast<uint8_t>(seen[1].body[0]), 20);
}

TEST_F(Zovo2Connection, BasicCredentialsGoInClearTextOnlyWhenAllowed)
{
    for (bool bAllowed : {false, true}) {
        CLoopbackServer server([](const SSeenRequest&) { return SReply::Make(200, ""); });
        ASSERT_EQ(QRXPrefsUserSetBooleanW(u"ZOVO Allow Basic Over HTTP", bAllowed), QRX_ERROR_NONE);
        auto pConnection = RecordFor(server);
        pConnection->userName = u"user";
        pConnection->password = u"secret";
        pConnection->bHasCredentials = true;
        const uint8_t packet[16] = {16};
        ASSERT_EQ(QRXcnetSendRawPacket(pConnection.get(), packet, sizeof(packet)), 0);
        const std::vector<SSeenRequest> seen = server.Seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].HasHeader("Authorization"), bAllowed);
        EXPECT_EQ(seen[0].HasHeader("Content-length"), true);
        if (bAllowed) {
            EXPECT_EQ(seen[0].Header("Authorization"), "Basic dXNlcjpzZWNyZXQ=");
        }
    }
}

TEST_F(Zovo2Connection, FramesOfTheDownLink)
{
    const std::string packet = "0123456789";
    const struct {
        const char* pszName;
        std::string body;
        int32_t nResult;
    } cases[] = {
        {"a whole packet", Word(0, 10) + packet, 0},
        {"two halves", Word(1, 10) + Word(2, 5) + packet.substr(0, 5) + Word(2, 5) + packet.substr(5), 0},
        {"a zero word first", Word(0, 0) + Word(0, 0) + Word(0, 10) + packet, 0},
        {"a stray chunk first", Word(2, 3) + "abc" + Word(0, 10) + packet, 0},
        {"a chunk past the total", Word(1, 10) + Word(2, 5) + packet.substr(0, 5) + Word(2, 6) + packet.substr(5) + "x", 19},
        {"command 3", Word(3, 10) + packet, 19},
        {"a chunked length of 0", Word(1, 0) + Word(2, 10) + packet, 19},
        {"cut inside a packet", Word(0, 10) + packet.substr(0, 4), 19},
        {"cut inside a header word", Word(0, 10).substr(0, 2), 19},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        CLoopbackServer server([&](const SSeenRequest&) {
            SReply reply = SReply::Make(200, c.body);
            reply.bClose = true;
            return reply;
        });
        auto pConnection = RecordFor(server);
        ASSERT_EQ(QRXcnetConnectToServer(pConnection.get(), kQRXcnetDownLink, nullptr, 0), 0);
        uint8_t* pPacket = nullptr;
        int32_t nLength = 0;
        EXPECT_EQ(QRXcnetRecvRawPacket(pConnection.get(), &pPacket, &nLength, &pConnection->bStop), c.nResult);
        if (c.nResult == 0)
            EXPECT_EQ(std::string(reinterpret_cast<char*>(pPacket), static_cast<size_t>(nLength)), packet);
        else
            EXPECT_EQ(pPacket, nullptr);
        QRXMemFree(pPacket);
        QRXcnetDisconnectAll(pConnection.get());
    }
}

TEST_F(Zovo2Connection, APolledDownLinkAsksAgainAfterEach204)
{
    std::atomic<int> nGets{0};
    CLoopbackServer server([&](const SSeenRequest& request) {
        if (request.target.find(",5,1") == std::string::npos)
            return SReply::Make(400, "");
        return ++nGets <= 3 ? SReply::Make(204, "") : SReply::Make(200, Word(0, 4) + "abcd");
    });
    auto pConnection = RecordFor(server);
    pConnection->bPolling = true;
    uint8_t* pPacket = nullptr;
    int32_t nLength = 0;
    ASSERT_EQ(QRXcnetRecvRawPacket(pConnection.get(), &pPacket, &nLength, &pConnection->bStop), 0);
    EXPECT_EQ(nLength, 4);
    EXPECT_EQ(nGets.load(), 4);
    QRXMemFree(pPacket);
    QRXcnetDisconnectAll(pConnection.get());
}

// The process's threads, as the kernel lists them.
size_t ThreadCount()
{
    size_t nCount = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++nCount;
    return nCount;
}

// The time-limited send runs on the calling thread with the caller's limit as the core's head deadline:
// past it the result is 2 and the transfer is over; no worker holds the request, and once the server
// has gone the process has no more threads than before.
TEST_F(Zovo2Connection, ATimedOutSendGivesTwoAndLeavesNoThread)
{
    namespace http = QRX::platform::http;
    const struct {
        const char* pszName;
        uint32_t nHeadPauseMs;  // before the server's answer
        uint32_t nLimitMs;      // of the send; the request was opened with a far longer one
        int32_t nResult;
    } cases[] = {
        {"the head comes within the limit", 0, 30000, 1},
        {"the head comes past the limit", 4000, 300, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        // A sanitizer's runtime starts its own thread with the first thread the process makes.
        std::thread([] {}).join();
        const size_t nThreadsBefore = ThreadCount();
        {
            CLoopbackServer server([&c](const SSeenRequest&) {
                SReply reply = SReply::Make(200, "");
                reply.pauses = {0};
                reply.nPauseMs = c.nHeadPauseMs;
                return reply;
            });
            auto pConnection = RecordFor(server);
            http::SConnectionOptions connectionOptions;
            connectionOptions.host = "127.0.0.1";
            connectionOptions.nPort = server.Port();
            const http::HttpHandle hConnection = http::Connect(QRXcnetRootSession(), connectionOptions);
            ASSERT_NE(hConnection, 0u);
            http::SRequestOptions requestOptions;
            requestOptions.verb = "POST";
            requestOptions.path = QRXcnetRequestAddress("/zovo/zovo.dll", 42, true);
            requestOptions.nHeadLimitMs = 60000;
            const http::HttpHandle hRequest = http::OpenRequest(hConnection, requestOptions);
            ASSERT_NE(hRequest, 0u);
            pConnection->hSendConn = hConnection;
            pConnection->hSendResource = hRequest;
            const uint8_t packet[16] = {16};
            EXPECT_EQ(QRXcnetHttpSendRequest(pConnection.get(), kQRXcnetUpLink, "Content-length: 16", packet, sizeof(packet), c.nLimitMs),
                      c.nResult);
            EXPECT_FALSE(QRXThreadIsRunning(&pConnection->requestWorker));
            if (c.nResult == 2) {
                // The transfer is over: the answer the server still sends never arrives.
                uint8_t byte = 0;
                uint32_t nRead = 0;
                (void)http::ReadData(hRequest, &byte, 1, nRead);
                EXPECT_EQ(nRead, 0u) << "the transfer goes on";
            }
            QRXcnetDisconnectAll(pConnection.get());
        }
        EXPECT_LE(ThreadCount(), nThreadsBefore);
    }
}

TEST_F(Zovo2Connection, ASendPastItsLimitTurnsTheDownLinkToPollingUnlessForbidden)
{
    // The head of a held down link comes only after its limit; a polled one answers at once.
    QRX::SDK::SStreamingTiming timing = ShortWaits();
    timing.nDownLinkSendMs = 1000;
    QRX::SDK::CScopedStreamingTiming shortSends(timing);
    CLoopbackServer server([](const SSeenRequest& request) {
        SReply reply = SReply::Make(200, "");
        if (request.target.find(",5,0") != std::string::npos) {
            reply.pauses = {0};
            reply.nPauseMs = 4000;
        }
        return reply;
    });
    // Forbidden first: once a host has needed polling, later connections to it poll from the start.
    for (int32_t nType : {2, 0}) {
        SCOPED_TRACE(nType);
        ASSERT_EQ(QRXPrefsUserSetIntW(u"TSRY Client Connection Type", nType), QRX_ERROR_NONE);
        auto pConnection = RecordFor(server);
        const int32_t nResult = QRXcnetConnectToServer(pConnection.get(), kQRXcnetDownLink, nullptr, 0);
        EXPECT_EQ(nResult, nType == 2 ? 80 : 0);
        EXPECT_EQ(pConnection->bPolling.load(), nType != 2);
        QRXcnetDisconnectAll(pConnection.get());
    }
    ASSERT_EQ(QRXPrefsUserDeleteValueW(u"TSRY Client Connection Type"), QRX_ERROR_NONE);
    // The up link has no polling to turn to: its send gives 80 after trying twice.
    timing.nPollingSendMs = 1000;
    QRX::SDK::CScopedStreamingTiming shortPosts(timing);
    CLoopbackServer slowPost([](const SSeenRequest&) {
        SReply reply = SReply::Make(200, "");
        reply.pauses = {0};
        reply.nPauseMs = 4000;
        return reply;
    });
    auto pConnection = RecordFor(slowPost);
    const uint8_t packet[16] = {16};
    EXPECT_EQ(QRXcnetSendRawPacket(pConnection.get(), packet, sizeof(packet)), 80);
    EXPECT_EQ(pConnection->hSendResource.load(), 0u);
}

// Creation against the version 2 routes: what the server's protocol version and answers give.
TEST_F(Zovo2Connection, CreationAgainstTheRoutes)
{
    struct SCase {
        const char* pszName;
        uint8_t nVersion;
        std::optional<QRX::test::zovo::EFault2> fault;
        int32_t nResult;
    };
    const SCase cases[] = {
        {"version 2", 2, std::nullopt, 0},
        {"version 4", 4, std::nullopt, 0},
        {"version 1 is refused", 1, std::nullopt, 15},
        {"an answer shorter than 16 bytes", 2, QRX::test::zovo::EFault2::ShortOpenAnswer, 19},
    };
    std::vector<uint8_t> openPacket;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        QRX::test::zovo::CZovoServer server;
        ASSERT_TRUE(server.AddVavFile("/a.vav", QRX_SAMPLES_DIR "/sample.vav"));
        server.Version2().SetProtocolVersion(c.nVersion);
        if (c.fault)
            server.Version2().SetHostile(QRX::test::zovo::SHostile2{1, {*c.fault}, 100});
        ASSERT_EQ(QRX::SDK::zovo2::BuildOpenPacket(server.DatasetUrl("/a.vav"), openPacket), 0);
        const std::string port = std::to_string(server.Port());
        const std::u16string url = u"zovo://127.0.0.1:" + std::u16string(port.begin(), port.end());
        QRXcnetConnection* pConnection = nullptr;
        uint8_t* pAnswer = nullptr;
        int32_t nAnswer = 0;
        const int32_t nResult = QRXcnetCreate((url + u"/a.vav").c_str(), &pConnection, openPacket.data(),
                                              static_cast<int32_t>(openPacket.size()), &pAnswer, &nAnswer, nullptr, nullptr,
                                              u"/zovo/zovo.dll", nullptr, nullptr);
        EXPECT_EQ(nResult, c.nResult);
        EXPECT_EQ(pConnection != nullptr, c.nResult == 0);
        if (nResult == 0) {
            EXPECT_GE(nAnswer, 16);
            EXPECT_EQ(pConnection->nServerVersion.load(), c.nVersion);
            EXPECT_TRUE(pConnection->bConnected.load());
            // A rebuild meets the same answer and is accepted.
            EXPECT_EQ(QRXcnetReconnect(pConnection), 0);
            server.ChangeHeader("/a.vav", {1, 2, 3});
            EXPECT_EQ(QRXcnetReconnect(pConnection), 14);
            EXPECT_FALSE(pConnection->bConnected.load());
        }
        QRXMemFree(pAnswer);
        EXPECT_TRUE(QRXcnetDestroy(pConnection));
    }
}

// A server of protocol 4 hears a 24-byte keep-alive after the (shortened) quiet time; a version 2
// server never does.
TEST_F(Zovo2Connection, KeepAlivesGoOnlyToProtocol4)
{
    QRX::SDK::SStreamingTiming timing = ShortWaits();
    timing.nKeepAliveMs = 100;
    QRX::SDK::CScopedStreamingTiming quick(timing);
    for (uint8_t nVersion : {2, 4}) {
        SCOPED_TRACE(int(nVersion));
        QRX::test::zovo::CZovoServer server;
        ASSERT_TRUE(server.AddVavFile("/a.vav", QRX_SAMPLES_DIR "/sample.vav"));
        server.Version2().SetProtocolVersion(nVersion);
        std::vector<uint8_t> openPacket;
        ASSERT_EQ(QRX::SDK::zovo2::BuildOpenPacket(server.DatasetUrl("/a.vav"), openPacket), 0);
        const std::string url = server.DatasetUrl("/a.vav");
        QRXcnetConnection* pConnection = nullptr;
        uint8_t* pAnswer = nullptr;
        int32_t nAnswer = 0;
        ASSERT_EQ(QRXcnetCreate(std::u16string(url.begin(), url.end()).c_str(), &pConnection, openPacket.data(),
                                static_cast<int32_t>(openPacket.size()), &pAnswer, &nAnswer, nullptr, nullptr, u"/zovo/zovo.dll",
                                nullptr, nullptr),
                  0);
        QRXMemFree(pAnswer);
        ASSERT_TRUE(QRXcnetStartThreads(pConnection));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nVersion == 4 ? 10000 : 600);
        while (server.Version2().Counters().nKeepAlives == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(QRXcnetDestroy(pConnection));
        EXPECT_EQ(server.Version2().Counters().nKeepAlives > 0, nVersion == 4);
        size_t nKeepAliveBodies = 0;
        for (const SSeenRequest& request : server.Http().Seen()) {
            if (request.method == "POST" && request.body.size() == 28 && request.body[16] == 6)
                ++nKeepAliveBodies;
        }
        EXPECT_EQ(nKeepAliveBodies > 0, nVersion == 4);
    }
}

// ---- The connection's threads, against the version 2 routes ----

// Counts the network layer's log lines that contain a text.
class CLogLines : public QRX::ILogSink {
public:
    explicit CLogLines(std::string text) : m_Text(std::move(text))
    {
        SetEnabled(true);
        QRXLogSetNarrowSink(this);
    }
    ~CLogLines() override { QRXLogSetNarrowSink(nullptr); }
    void BroadcastFirst(void*, void*, int32_t) override {}
    void BroadcastSecond(void*, void*) override {}
    bool IsEnabledFor(const char16_t*, uint32_t) override { return true; }
    void Write(const char16_t*, uint32_t, const char* pText) override
    {
        if (std::string(pText).find(m_Text) != std::string::npos)
            ++m_nLines;
    }
    void Write(const char16_t*, uint32_t, const char16_t*) override {}
    int Lines() const { return m_nLines.load(); }

private:
    const std::string m_Text;
    std::atomic<int> m_nLines{0};
};

// What the sent callback reported for one packet (its user data).
struct SSent {
    std::atomic<int> nCalls{0};
    std::atomic<int32_t> nStatus{-1};
};

void RecordSent(int32_t nStatus, const uint8_t*, void* pUserData)
{
    auto& sent = *static_cast<SSent*>(pUserData);
    sent.nStatus = nStatus;
    ++sent.nCalls;
}

// A 24-byte packet of type 6, which the routes count and otherwise ignore.
constexpr uint8_t kIgnoredPacket[24] = {24, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 6};

bool WaitFor(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class Zovo2ConnectionThreads : public Zovo2Connection {
protected:
    void SetUp() override
    {
        Zovo2Connection::SetUp();
        ASSERT_TRUE(m_Server.AddVavFile("/a.vav", QRX_SAMPLES_DIR "/sample.vav"));
    }

    int32_t Create(QRXcnetConnection*& pConnection, QRXcnetRecvCB pfnRecv = nullptr, void* pUserData = nullptr)
    {
        return Create(m_Server, pConnection, pfnRecv, pUserData);
    }
    // Creates a connection to the server's dataset; the threads are not started.
    static int32_t Create(CZovoServer& server, QRXcnetConnection*& pConnection, QRXcnetRecvCB pfnRecv = nullptr,
                          void* pUserData = nullptr)
    {
        std::vector<uint8_t> openPacket;
        const std::string url = server.DatasetUrl("/a.vav");
        if (QRX::SDK::zovo2::BuildOpenPacket(url, openPacket) != 0)
            return -1;
        uint8_t* pAnswer = nullptr;
        int32_t nAnswer = 0;
        const int32_t nResult = QRXcnetCreate(std::u16string(url.begin(), url.end()).c_str(), &pConnection, openPacket.data(),
                                              static_cast<int32_t>(openPacket.size()), &pAnswer, &nAnswer, pfnRecv, pUserData,
                                              u"/zovo/zovo.dll", nullptr, nullptr);
        QRXMemFree(pAnswer);
        return nResult;
    }

    CZovoServer m_Server;
};

// A held down link that stays silent at creation is given up after the initial-transfer limit and the
// connection is made again over polling, which can later be rebuilt; a server process (no user store)
// gives up with 19 instead.
TEST_F(Zovo2ConnectionThreads, SilenceAtCreationTurnsToPollingExceptInAServerProcess)
{
    QRX::SDK::SStreamingTiming timing = ShortWaits();
    timing.nInitialTransferMs = 1500;
    QRX::SDK::CScopedStreamingTiming quick(timing);
    m_Server.Version2().SilenceHeldDownLinks(true);
    QRX::test::CScratchDirectory scratch;
    scratch.Write("not-a-directory", "");
    for (bool bServerProcess : {true, false}) {
        SCOPED_TRACE(bServerProcess ? "server process" : "user process");
        std::optional<CScopedVariable> unreadableStore;
        if (bServerProcess)
            unreadableStore.emplace("QRX_PREFS_USER_DIR", (scratch / "not-a-directory").c_str());
        ASSERT_EQ(QRXcnetIsServerProcess(), bServerProcess);
        const uint32_t nPollsBefore = m_Server.Version2().Counters().nPolls;
        QRXcnetConnection* pConnection = nullptr;
        EXPECT_EQ(Create(pConnection), bServerProcess ? 19 : 0);
        EXPECT_EQ(m_Server.Version2().Counters().nPolls > nPollsBefore, !bServerProcess);
        EXPECT_TRUE(pConnection == nullptr || pConnection->bPolling.load());
        // What a rebuild compares with was kept after the retry too.
        if (pConnection != nullptr) {
            EXPECT_EQ(QRXcnetReconnect(pConnection), 0);
        }
        EXPECT_TRUE(QRXcnetDestroy(pConnection));
    }
}

// The send-pending flag is not a count: of two packets queued before the send thread starts, the
// second goes only when the next packet is queued.
TEST_F(Zovo2ConnectionThreads, OfTwoPacketsQueuedBeforeTheThreadsStartTheSecondWaitsForTheNextSend)
{
    QRXcnetConnection* pConnection = nullptr;
    ASSERT_EQ(Create(pConnection), 0);
    QRXcnetSetSentCB(pConnection, RecordSent);
    SSent sent[3];
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(QRXcnetSendPacket(pConnection, kIgnoredPacket, sizeof(kIgnoredPacket), &sent[i], nullptr));
    ASSERT_TRUE(QRXcnetStartThreads(pConnection));
    ASSERT_TRUE(WaitFor([&] { return sent[0].nCalls.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sent[1].nCalls.load(), 0);
    ASSERT_TRUE(QRXcnetSendPacket(pConnection, kIgnoredPacket, sizeof(kIgnoredPacket), &sent[2], nullptr));
    ASSERT_TRUE(WaitFor([&] { return sent[1].nCalls.load() == 1; }));
    EXPECT_EQ(sent[0].nStatus.load(), 0);
    EXPECT_EQ(sent[1].nStatus.load(), 0);
    EXPECT_TRUE(QRXcnetDestroy(pConnection));
}

// Three failed sends in a row close a held down link, which the receive thread then reopens; two do
// not, and a polled link is never closed for them.
TEST_F(Zovo2ConnectionThreads, TheThirdFailedSendClosesAHeldDownLinkOnly)
{
    const struct {
        const char* pszName;
        bool bPolling;
        int nFailures;
        uint32_t nHeldOpens;  // held down links opened in the end
    } cases[] = {
        {"two failures, held", false, 2, 1},
        {"three failures, held", false, 3, 2},
        {"three failures, polled", true, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        CZovoServer server;
        ASSERT_TRUE(server.AddVavFile("/a.vav", QRX_SAMPLES_DIR "/sample.vav"));
        ASSERT_EQ(QRXPrefsUserSetIntW(u"TSRY Client Connection Type", c.bPolling ? 1 : 0), QRX_ERROR_NONE);
        QRXcnetConnection* pConnection = nullptr;
        ASSERT_EQ(Create(server, pConnection), 0);
        QRXcnetSetSentCB(pConnection, RecordSent);
        ASSERT_TRUE(QRXcnetStartThreads(pConnection));
        // Each failed send tries its POST twice.
        server.Version2().InjectPostStatus(500, 2 * c.nFailures);
        SSent sent[3];
        for (int i = 0; i < c.nFailures; ++i) {
            ASSERT_TRUE(QRXcnetSendPacket(pConnection, kIgnoredPacket, sizeof(kIgnoredPacket), &sent[i], nullptr));
            ASSERT_TRUE(WaitFor([&] { return sent[i].nCalls.load() == 1; }));
            EXPECT_EQ(sent[i].nStatus.load(), 18);
        }
        if (c.nHeldOpens > 1)
            EXPECT_TRUE(WaitFor([&] { return server.Version2().Counters().nDownLinkOpens >= c.nHeldOpens; }));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(server.Version2().Counters().nDownLinkOpens, c.nHeldOpens);
        EXPECT_TRUE(pConnection->bConnected.load());
        EXPECT_TRUE(QRXcnetDestroy(pConnection));
    }
    ASSERT_EQ(QRXPrefsUserDeleteValueW(u"TSRY Client Connection Type"), QRX_ERROR_NONE);
}

// A packet queued while the connection rebuilds waits for the rebuild, within the reconnect wait.
TEST_F(Zovo2Connection, SendingWhileReconnectingWaitsForTheOutcome)
{
    QRX::SDK::SStreamingTiming timing = ShortWaits();
    timing.nReconnectWaitMs = 400;
    QRX::SDK::CScopedStreamingTiming quick(timing);
    const struct {
        const char* pszName;
        std::optional<bool> outcome;  // the rebuild's end after 100 ms: connected or not; none: never ends
        bool bAccepted;
    } cases[] = {
        {"rebuilt", true, true},
        {"not rebuilt", false, false},
        {"still rebuilding past the wait", std::nullopt, false},
    };
    CLoopbackServer unused([](const SSeenRequest&) { return SReply::Make(404, ""); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        auto pConnection = RecordFor(unused);
        pConnection->bReconnecting = true;
        std::thread rebuild([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (c.outcome) {
                pConnection->bConnected = *c.outcome;
                pConnection->bReconnecting = false;
            }
        });
        uint8_t bQueued = 0;
        EXPECT_EQ(QRXcnetSendPacket(pConnection.get(), kIgnoredPacket, sizeof(kIgnoredPacket), nullptr, &bQueued), c.bAccepted);
        EXPECT_EQ(bQueued, 1);
        rebuild.join();
    }
}

// Without a receive callback every packet that arrives is freed (the leak checker watches) and
// logged.
TEST_F(Zovo2ConnectionThreads, WithoutAReceiveCallbackArrivingPacketsAreFreed)
{
    CLogLines dropped("no receive callback");
    QRXcnetConnection* pConnection = nullptr;
    ASSERT_EQ(Create(pConnection), 0);
    ASSERT_TRUE(QRXcnetStartThreads(pConnection));
    for (int i = 0; i < 3; ++i)
        m_Server.Version2().SendKeepAlive();
    EXPECT_TRUE(WaitFor([&] { return dropped.Lines() == 3; }));
    EXPECT_TRUE(QRXcnetDestroy(pConnection));
}

// A receive callback that hangs keeps the receive thread: destruction gives up after its (shortened)
// bounds, says so, kills nothing and leaves the record allocated, so a later destruction frees it.
TEST_F(Zovo2ConnectionThreads, DestructionGivesUpOnAHangingThreadWithoutFreeingItsRecord)
{
    struct SHang {
        std::atomic<bool> bInside{false};
        std::atomic<bool> bRelease{false};
    } hang;
    const QRXcnetRecvCB pfnHang = [](uint8_t* pPacket, int32_t, QRXcnetConnection*, void* pUserData, int32_t) {
        QRXMemFree(pPacket);
        auto& state = *static_cast<SHang*>(pUserData);
        state.bInside = true;
        while (!state.bRelease.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    QRX::SDK::SStreamingTiming timing = ShortWaits();
    timing.nDestroyThreadsMs = 200;
    QRX::SDK::CScopedStreamingTiming quick(timing);
    CLogLines unable("Unable to terminating receive thread");
    QRXcnetConnection* pConnection = nullptr;
    ASSERT_EQ(Create(pConnection, pfnHang, &hang), 0);
    ASSERT_TRUE(QRXcnetStartThreads(pConnection));
    m_Server.Version2().SendKeepAlive();
    ASSERT_TRUE(WaitFor([&] { return hang.bInside.load(); }));
    EXPECT_FALSE(QRXcnetDestroy(pConnection));
    EXPECT_EQ(unable.Lines(), 1);
    hang.bRelease = true;
    EXPECT_TRUE(QRXcnetDestroy(pConnection));
}

}  // namespace
