// Remote VAV datasets read over version 2 through views: the loopback image server's version 2 routes
// serve a file that the toolkit also reads locally, and every remote window must come to equal the
// local window cell for cell. The connection's waits are shortened through the timing record.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/config.h"
#include "runtime/preferences.h"
#include "streaming/net/client_connection.h"
#include "streaming/net/http_transport.h"
#include "streaming/net/transport_module.h"
#include "streaming/register_streaming.h"
#include "streaming/streaming_timing.h"
#include "streaming/zovo/vav_zovo_io_stream.h"
#include "tests/streaming/support/remote_view_reading.h"
#include "tests/streaming/support/test_certificates.h"
#include "tests/streaming/support/tls_case.h"
#include "tests/streaming/support/zovo_server.h"
#include "tests/support/prefs_roots.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/scratch_directory.h"
#include "tests/vav/support/flat_view_reading.h"
#include "tests/vav/support/vav_fixture_writer.h"
#include "vav/file/vav_file.h"
#include "vav/registry/register_vav.h"
#include "view/c_interface.h"
#include "view/format_registry.h"
#include "view/view.h"

namespace {

using namespace QRX::test::vav;
using QRX::test::CScopedPrefsRoots;
using QRX::test::CScopedVariable;
using QRX::test::CScratchDirectory;
using QRX::test::zovo::Bytes;
using QRX::test::zovo::CZovoServer;
using QRX::test::zovo::EFault2;
using QRX::test::zovo::SHostile2;

Bytes PlainDataset()
{
    V2Fixture f;
    f.image = Image(3, 200, 2);
    return Build(f).bytes;
}

Bytes DatasetWithOpacity()
{
    V2Fixture f;
    f.image = Image(3, 200, 2);
    f.opacity = std::make_shared<V2Fixture>(MakeOpacityFor(f));
    return Build(f).bytes;
}

Bytes Version3Dataset()
{
    V3Fixture f;
    f.image = Image(1, 200, 2);
    return Build(f).bytes;
}

// The toolkit with VAV files over version 2 alone (code 30 off), and the connection's waits shortened.
class ZOVO2StreamView : public CRemoteViewTest {
protected:
    bool RegisterFormats() override { return QRX::VAV::RegisterVavFormat(); }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(CRemoteViewTest::SetUp());
        ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO3_ENABLE, 0), QRX_ERROR_NONE);
        ASSERT_EQ(QRXSetConfig(QRXCFG_BLOCKING_TIME_MS, 200), QRX_ERROR_NONE);
    }
    void TearDown() override
    {
        (void)QRXSetConfig(QRXCFG_ZOVO3_ENABLE, 1);
        CRemoteViewTest::TearDown();
    }

    // Serves the dataset as "/a.vav" and opens it remotely and locally.
    void OpenBoth(CZovoServer& server, const Bytes& bytes, CFlatView& local, CFlatView& remote)
    {
        ASSERT_TRUE(server.AddVavBytes("/a.vav", bytes));
        ASSERT_NO_FATAL_FAILURE(OpenLocalAndRemote(server, "/a.vav", WriteLocal("a.vav", bytes), local, remote));
    }

    // Opens the dataset remotely and locally and checks both windows.
    void ReadsLikeTheLocalFile(CZovoServer& server, const Bytes& bytes, uint32_t nBands)
    {
        CFlatView local, remote;
        ASSERT_NO_FATAL_FAILURE(OpenBoth(server, bytes, local, remote));
        auto* pStream = dynamic_cast<QRX::VAV::CZOVOIOStream*>(RemoteStream(remote));
        ASSERT_NE(pStream, nullptr) << "not a version 2 stream";
        EXPECT_EQ(pStream->GetProtocolVersion(), 2);
        for (int32_t nDivisor : {4, 1})
            EXPECT_TRUE(FillsLikeTheLocalRead(remote, local, WholeImage(local, nDivisor), nBands));
        remote.Close(true);
        local.Close(true);
    }

    QRX::SDK::CScopedStreamingTiming m_Timing{Version2ShortWaits()};
};

TEST_F(ZOVO2StreamView, EveryRemoteReadEqualsTheLocalRead)
{
    const struct {
        const char* pszName;
        std::function<Bytes()> make;
        uint32_t nBands;
        uint8_t nVersion;
        bool bChunked;
        uint32_t nBlocksPerPacket;
    } cases[] = {
        {"version 2 server", PlainDataset, 3, 2, false, 4},
        {"version 3 server, chunked packets", PlainDataset, 3, 3, true, 1},
        {"version 4 server, many blocks per packet", PlainDataset, 3, 4, false, 64},
        {"an appended opacity file through type 8", DatasetWithOpacity, 3, 2, false, 4},
        {"a version 3 file", Version3Dataset, 1, 2, true, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        CZovoServer server;
        server.Version2().SetProtocolVersion(c.nVersion);
        server.Version2().SetChunked(c.bChunked);
        server.Version2().SetBlocksPerPacket(c.nBlocksPerPacket);
        ReadsLikeTheLocalFile(server, c.make(), c.nBands);
        EXPECT_GT(server.Version2().Counters().nBlocksSent, 0u);
        EXPECT_EQ(server.Counters().nOpens, 0u) << "no version 3 open";
    }
}

TEST_F(ZOVO2StreamView, PollingConnectionsReadLikeHeldOnes)
{
    for (uint8_t nVersion : {2, 3, 4}) {
        SCOPED_TRACE(int(nVersion));
        ASSERT_EQ(QRXPrefsUserSetIntW(u"TSRY Client Connection Type", 1), QRX_ERROR_NONE);
        CZovoServer server;
        server.Version2().SetProtocolVersion(nVersion);
        ReadsLikeTheLocalFile(server, PlainDataset(), 3);
        const auto counters = server.Version2().Counters();
        EXPECT_EQ(counters.nDownLinkOpens, 0u);
        EXPECT_GT(counters.nPolls, counters.nPolls204);
        ASSERT_EQ(QRXPrefsUserDeleteValueW(u"TSRY Client Connection Type"), QRX_ERROR_NONE);
    }
}

TEST_F(ZOVO2StreamView, TheFactoryFallsBackWhenNoVersion3ModuleAnswers)
{
    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO3_ENABLE, 1), QRX_ERROR_NONE);
    CZovoServer server;
    // Under both virtual directories the version 3 module answers as a server without it.
    for (int i = 0; i < 2; ++i)
        server.Script({QRX::test::zovo::ERequestKind::Open, 404, "", "no such module"});
    ReadsLikeTheLocalFile(server, PlainDataset(), 3);
    EXPECT_EQ(server.Counters().nOpens, 2u);
}

TEST_F(ZOVO2StreamView, RefusedOpensGiveTheirErrors)
{
    const struct {
        uint8_t nReason;
        QRXError eError;
    } cases[] = {{0, QRX_ERROR_SERVER}, {1, QRX_ERROR_FILE_OPEN_FAILED}, {5, QRX_ERROR_ZOVO_VERSION_INCOMPATIBLE},
                 {9, QRX_ERROR_UNKNOWN}};
    CZovoServer server;
    ASSERT_TRUE(server.AddVavBytes("/a.vav", PlainDataset()));
    for (const auto& c : cases) {
        server.Version2().RefuseOpens(c.nReason);
        CFlatView remote;
        EXPECT_EQ(remote.Open(server.DatasetUrl("/a.vav")), c.eError) << int(c.nReason);
    }
    server.Version2().RefuseOpens(std::nullopt);
    CFlatView missing;
    EXPECT_EQ(missing.Open(server.DatasetUrl("/missing.vav")), QRX_ERROR_FILE_OPEN_FAILED);
}

// Part 1's invariants for every version 2 fault and a seeded mix: whatever the server breaks, every
// block the file holds as received and every block on the disk equals the server's, nothing crashes or
// hangs, and the window fills once the server is honest. Faults that hit opens make some opens fail.
TEST_F(ZOVO2StreamView, HostileServersNeverCorruptBlocks)
{
    ASSERT_NO_FATAL_FAILURE(UseDiskCache());
    const Bytes bytes = PlainDataset();
    CFlatView local;
    ASSERT_EQ(local.Open(WriteLocal("a.vav", bytes)), QRX_ERROR_NONE);
    CZovoServer server(PatientServer());
    ExpectHostileRoundsToKeepOnlyTrueData(
        server, local, {".vav", [&bytes](CZovoServer& s, const std::string& layer) { return s.AddVavBytes(layer, bytes); }, HoldsOnlyTrueBlocks},
        Version2FaultRounds());
    local.Close(true);
}

// A dataset that changes on the server while the down link is down: the link cannot be reopened, each
// of the 6 rebuilds meets another answer and is refused, the connection is lost for good (19), and the
// reader refuses new windows with 76.
TEST_F(ZOVO2StreamView, ADatasetChangedWhileTheLinkIsDownEndsInALostConnection)
{
    CZovoServer server;
    CFlatView local, remote;
    ASSERT_NO_FATAL_FAILURE(OpenBoth(server, PlainDataset(), local, remote));
    const SWindow window = WholeImage(local, 4);
    ASSERT_TRUE(FillsLikeTheLocalRead(remote, local, window, 3));
    const uint32_t nOpens = server.Version2().Counters().nOpens;
    server.Version2().RefuseReopens(true);
    server.ChangeHeader("/a.vav", {1, 2, 3});
    server.Version2().DropDownLinks();
    auto* pView = reinterpret_cast<QRX::CView*>(remote.Get());
    const auto deadline = std::chrono::steady_clock::now() + kFillDeadline;
    while (pView->IsConnected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(pView->IsConnected());
    EXPECT_EQ(server.Version2().Counters().nOpens - nOpens, 6u);
    const uint32_t bands[] = {0, 1, 2};
    EXPECT_EQ(QRXviewSetWindow(remote.Get(), 3, bands, window.nLeft, window.nTop, window.nRight, window.nBottom, window.nWidth,
                               window.nHeight),
              QRX_ERROR_NET_CONNECTION_LOST);
    remote.Close(true);
    local.Close(true);
}

// A server gone for longer than the connection's 6 reopen tries (every request, the up link's too,
// ends unanswered): the connection is rebuilt when the server is back within the 6 rebuilds and the
// window then fills like the local read; otherwise it is lost for good (19), its threads end, and the
// reader refuses new windows with 76 even once the server is back. Either way every block the file or
// the disk cache holds is the server's.
TEST_F(ZOVO2StreamView, AServerGoneLongerThanTheReopenTriesIsRebuiltOrLostForGood)
{
    const struct {
        const char* pszName;
        uint32_t nGoneDownLinks;  // down-link requests the server leaves unanswered
        bool bLost;
    } cases[] = {
        {"back at the first rebuild", kVersion2ReopenTries, false},
        {"back at the last rebuild", kVersion2ReopenTries + kVersion2Rebuilds - 1, false},
        {"gone past every rebuild", kVersion2ReopenTries + kVersion2Rebuilds, true},
    };
    ASSERT_NO_FATAL_FAILURE(UseDiskCache());
    const Bytes bytes = PlainDataset();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        CZovoServer server(PatientServer());
        CFlatView local, remote;
        ASSERT_NO_FATAL_FAILURE(OpenBoth(server, bytes, local, remote));
        ASSERT_TRUE(FillsLikeTheLocalRead(remote, local, WholeImage(local, 4), 3));
        const uint32_t nOpens = server.Version2().Counters().nOpens;
        server.Version2().GoAway(c.nGoneDownLinks);
        if (!c.bLost) {
            EXPECT_TRUE(FillsLikeTheLocalRead(remote, local, WholeImage(local, 1), 3));
            EXPECT_EQ(server.Version2().Counters().nOpens - nOpens, 1u) << "one rebuild got through";
        } else {
            auto* pView = reinterpret_cast<QRX::CView*>(remote.Get());
            QRXcnetConnection* pConnection = RemoteStream(remote)->GetConnectionForTest();
            const auto deadline = std::chrono::steady_clock::now() + kFillDeadline;
            while ((pView->IsConnected() || pConnection->nThreadsInside.load() > 0) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_FALSE(pView->IsConnected());
            EXPECT_EQ(pConnection->nThreadsInside.load(), 0) << "a connection thread still runs";
            EXPECT_EQ(server.Version2().Counters().nOpens, nOpens) << "no rebuild got through";
            server.Version2().GoAway(0);
            const SWindow window = WholeImage(local, 1);
            const uint32_t bands[] = {0, 1, 2};
            EXPECT_EQ(QRXviewSetWindow(remote.Get(), 3, bands, window.nLeft, window.nTop, window.nRight, window.nBottom, window.nWidth,
                                       window.nHeight),
                      QRX_ERROR_NET_CONNECTION_LOST);
        }
        EXPECT_GE(server.Version2().Counters().nUnanswered, c.nGoneDownLinks);
        EXPECT_TRUE(HoldsOnlyTrueBlocks(remote, server, "/a.vav"));
        remote.Close(true);
        local.Close(true);
    }
}

// Over "veriv:" the connection verifies the server; "ZOVO Allow Unverified Servers" waives an unknown
// authority, a wrong name and an expired certificate, as the version 2 protocol always did.
TEST_F(ZOVO2StreamView, SecureDatasetsDrawWhenTheServerPassesTheChecksOrTheUserWaivesThem)
{
    QRX::test::CTestAuthority authority;
    ASSERT_TRUE(authority.IsValid());
    const QRX::test::SCertificateSpec good{"localhost", "DNS:localhost,IP:127.0.0.1"};
    const QRX::test::SCertificateSpec expired{"localhost", "DNS:localhost,IP:127.0.0.1", -30, -1};
    const QRX::test::SCertificateSpec wrongName{"other.example", "DNS:other.example"};
    const struct {
        const char* pszName;
        QRX::test::SCertificateSpec certificate;
        bool bTrusted;
        bool bAllowUnverified;
        bool bDraws;
    } cases[] = {
        {"trusted authority", good, true, false, true},
        {"unknown authority", good, false, false, false},
        {"unknown authority, waived", good, false, true, true},
        {"expired", expired, true, false, false},
        {"expired, waived", expired, true, true, true},
        {"wrong name", wrongName, true, false, false},
        {"wrong name, waived", wrongName, true, true, true},
    };
    const Bytes bytes = PlainDataset();
    CFlatView local;
    ASSERT_EQ(local.Open(WriteLocal("a.vav", bytes)), QRX_ERROR_NONE);
    for (size_t n = 0; n < std::size(cases); ++n) {
        const auto& c = cases[n];
        SCOPED_TRACE(c.pszName);
        QRX::test::CTlsCase tls(m_Scratch, "tls" + std::to_string(n), authority, c.certificate, c.bTrusted, c.bAllowUnverified);
        ASSERT_TRUE(tls.IsReady());
        CZovoServer server(tls.ServerSettings());
        ASSERT_TRUE(server.AddVavBytes("/a.vav", bytes));
        CFlatView remote;
        const QRXError eOpened = remote.Open(server.DatasetUrl("/a.vav"));
        if (c.bDraws) {
            ASSERT_EQ(eOpened, QRX_ERROR_NONE);
            EXPECT_TRUE(FillsLikeTheLocalRead(remote, local, WholeImage(local, 1), 3));
        } else {
            EXPECT_EQ(eOpened, QRX_ERROR_NET_SEND_HEADER);
            EXPECT_EQ(server.Version2().Counters().nPosts, 0u) << "nothing reached the server";
        }
        remote.Close(true);
    }
}

// A server that asks for a client certificate: without one in the user's directory the open fails with
// 21; with one it draws, and that certificate becomes the process's choice, which later connections
// present even when the directory has grown another that no one picked.
TEST_F(ZOVO2StreamView, AServerThatAsksForAClientCertificateGetsTheChosenOne)
{
    QRX::test::CTestAuthority authority;
    ASSERT_TRUE(authority.IsValid());
    QRX::test::CTlsCase tls(m_Scratch, "tls", authority, {"localhost", "DNS:localhost,IP:127.0.0.1"}, true, false);
    ASSERT_TRUE(tls.IsReady());
    ASSERT_TRUE(tls.RequireClientCertificates(authority));
    QRXcnetSetChosenCertificate("");
    const Bytes bytes = PlainDataset();
    CFlatView local;
    ASSERT_EQ(local.Open(WriteLocal("a.vav", bytes)), QRX_ERROR_NONE);
    CZovoServer server(tls.ServerSettings());
    ASSERT_TRUE(server.AddVavBytes("/a.vav", bytes));
    const struct {
        const char* pszName;
        const char* pszAddedCertificate;  // a client certificate put into the directory first
        QRXError eOpened;
    } steps[] = {
        {"no client certificate", nullptr, QRX_ERROR_HTTP_FORBIDDEN},
        {"the only one is taken", "Alice", QRX_ERROR_NONE},
        {"the chosen one serves later connections", "Bob", QRX_ERROR_NONE},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.pszName);
        if (step.pszAddedCertificate != nullptr) {
            QRX::test::SCertificateSpec client;
            client.commonName = step.pszAddedCertificate;
            ASSERT_TRUE(authority.IssueCombined(client, tls.CertificateDirectory() + "/" + client.commonName + ".pem", false));
        }
        CFlatView remote;
        ASSERT_EQ(remote.Open(server.DatasetUrl("/a.vav")), step.eOpened);
        if (step.eOpened == QRX_ERROR_NONE) {
            EXPECT_TRUE(FillsLikeTheLocalRead(remote, local, WholeImage(local, 1), 3));
            EXPECT_EQ(QRXcnetChosenCertificate(), "Alice");
        }
        remote.Close(true);
    }
    QRXcnetSetChosenCertificate("");
    local.Close(true);
}

// The connection may go elsewhere than the dataset's host: through the configured forward proxy, or to
// the host of the "ZOVO Proxy" preference. The dataset's own host does not exist in either case.
TEST_F(ZOVO2StreamView, ThroughTheConfiguredProxyAndTheZovoProxyPreference)
{
    const Bytes bytes = PlainDataset();
    const std::string localPath = WriteLocal("a.vav", bytes);
    for (bool bForwardProxy : {true, false}) {
        SCOPED_TRACE(bForwardProxy ? "configured proxy" : "ZOVO Proxy");
        CZovoServer server;
        ASSERT_TRUE(server.AddVavBytes("/a.vav", bytes));
        // The root session takes the configured proxy when it opens, after a restart.
        QRXsdkShutdown();
        if (bForwardProxy)
            QRXcnetSetProxy(u"127.0.0.1", server.Port(), u"");
        QRXsdkInit();
        if (!bForwardProxy) {
            ASSERT_EQ(QRXPrefsUserSetStringW(u"ZOVO Proxy", ("127.0.0.1:" + std::to_string(server.Port())).c_str()), QRX_ERROR_NONE);
        }
        ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO3_ENABLE, 0), QRX_ERROR_NONE);
        CFlatView local, remote;
        ASSERT_EQ(local.Open(localPath), QRX_ERROR_NONE);
        ASSERT_EQ(remote.Open("zovo://dataset.invalid/a.vav"), QRX_ERROR_NONE);
        EXPECT_TRUE(FillsLikeTheLocalRead(remote, local, WholeImage(local, 1), 3));
        remote.Close(true);
        local.Close(true);
        EXPECT_EQ(server.Counters().nProxied > 0, bForwardProxy);
        QRXcnetClearProxy();
        (void)QRXPrefsUserDeleteValueW(u"ZOVO Proxy");
    }
}

// A second open draws from the disk cache without asking the server for blocks; a dataset changed on
// the server replaces the cache, whose blocks belong to the old one.
TEST_F(ZOVO2StreamView, ASecondOpenDrawsFromTheDiskCacheUntilTheDatasetChanges)
{
    ASSERT_NO_FATAL_FAILURE(UseDiskCache());
    CZovoServer server;
    const Bytes first = PlainDataset();
    V2Fixture other;
    other.image = Image(3, 192, 2);
    other.image.nSeed = 7;
    const Bytes second = Build(other).bytes;
    ASSERT_NE(first, second);
    const struct {
        const char* pszName;
        const Bytes* pBytes;
        bool bFromCache;
    } steps[] = {{"first open", &first, false}, {"second open", &first, true}, {"the dataset changed", &second, false}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.pszName);
        ASSERT_TRUE(server.AddVavBytes("/a.vav", *step.pBytes));
        const uint32_t nSentBefore = server.Version2().Counters().nBlocksSent;
        CFlatView local, remote;
        ASSERT_EQ(local.Open(WriteLocal(std::string("a") + step.pszName + ".vav", *step.pBytes)), QRX_ERROR_NONE);
        ASSERT_EQ(remote.Open(server.DatasetUrl("/a.vav")), QRX_ERROR_NONE);
        EXPECT_TRUE(FillsLikeTheLocalRead(remote, local, WholeImage(local, 1), 3));
        EXPECT_EQ(server.Version2().Counters().nBlocksSent == nSentBefore, step.bFromCache);
        remote.Close(true);
        local.Close(true);
    }
}

// The virtual directories are tried in order: a 404 under the first ("/kesto-tsry/") moves on to the
// second ("/zovo/").
// The configured directories get their slash before "zovo.dll" whether they were written with one or
// not.
TEST_F(ZOVO2StreamView, EveryDirectoryEndsInASlashBeforeTheModule)
{
    for (const char* pszDirectory : {"zovo", "/zovo/"}) {
        SCOPED_TRACE(pszDirectory);
        ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO_VIRTUAL_DIRECTORIES, pszDirectory), QRX_ERROR_NONE);
        QRX::test::zovo::SServerSettings settings;
        settings.directories = {"/zovo/"};
        CZovoServer server(settings);
        ReadsLikeTheLocalFile(server, PlainDataset(), 3);
        for (const QRX::test::SSeenRequest& request : server.Http().Seen())
            EXPECT_EQ(request.target.rfind("/zovo/zovo.dll?", 0), 0u) << request.target;
    }
    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO_VIRTUAL_DIRECTORIES, "/kesto-tsry/,/zovo/"), QRX_ERROR_NONE);
}

// A dataset whose address holds "|" before its last character is restricted: it has a disk cache (a
// second open draws from it) only with code 29 on. A "|" at the very end restricts nothing.
TEST_F(ZOVO2StreamView, RestrictedAddressesAreCachedOnlyWhenAllowed)
{
    ASSERT_NO_FATAL_FAILURE(UseDiskCache());
    const struct {
        const char* pszLayer;
        bool bAllowed;  // code 29
        bool bCached;
    } cases[] = {
        {"/a.vav|x", false, false},
        {"/b.vav|x", true, true},
        {"/c.vav|", false, true},
    };
    const Bytes bytes = PlainDataset();
    CFlatView local;
    ASSERT_EQ(local.Open(WriteLocal("a.vav", bytes)), QRX_ERROR_NONE);
    CZovoServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszLayer);
        ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO3_CACHE_COMPOSITE_URLS, c.bAllowed ? 1 : 0), QRX_ERROR_NONE);
        ASSERT_TRUE(server.AddVavBytes(c.pszLayer, bytes));
        for (bool bSecondOpen : {false, true}) {
            const uint32_t nSentBefore = server.Version2().Counters().nBlocksSent;
            CFlatView remote;
            ASSERT_EQ(remote.Open(server.DatasetUrl(c.pszLayer)), QRX_ERROR_NONE);
            EXPECT_TRUE(FillsLikeTheLocalRead(remote, local, WholeImage(local, 1), 3));
            if (bSecondOpen) {
                EXPECT_EQ(server.Version2().Counters().nBlocksSent == nSentBefore, c.bCached);
            }
            remote.Close(true);
        }
    }
    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO3_CACHE_COMPOSITE_URLS, 0), QRX_ERROR_NONE);
    local.Close(true);
}

// The file asks for a block it received before when its cache entry is there but its data are gone;
// not when the data are there, nor for a block it has no entry for.
TEST_F(ZOVO2StreamView, AReceivedBlockWhoseDataAreGoneIsAskedForAgain)
{
    CZovoServer server;
    CFlatView local, remote;
    ASSERT_NO_FATAL_FAILURE(OpenBoth(server, PlainDataset(), local, remote));
    ASSERT_TRUE(FillsLikeTheLocalRead(remote, local, {0, 0, 63, 63, 64, 64}, 3));
    auto* pFile = dynamic_cast<QRX::VAV::CFile*>(reinterpret_cast<QRX::CView*>(remote.Get())->GetFile());
    ASSERT_NE(pFile, nullptr);
    auto* pStream = dynamic_cast<QRX::VAV::CZOVOIOStream*>(pFile->GetPacketStream());
    ASSERT_NE(pStream, nullptr);
    std::optional<uint32_t> nHeld, nUnknown;
    for (uint32_t nId = 0; nId < pFile->GetBlockCount(); ++nId) {
        QRX::VAV::CFile::CBlockReadAccessor acc;
        const bool bFound = pFile->FindBlock(acc, nId);
        if (bFound && acc->GetData() != nullptr && !nHeld)
            nHeld = nId;
        if (!bFound && !nUnknown)
            nUnknown = nId;
    }
    ASSERT_TRUE(nHeld && nUnknown) << "the window holds some blocks, not all";
    EXPECT_FALSE(pStream->ShouldRequestAgain(*nHeld));
    EXPECT_FALSE(pStream->ShouldRequestAgain(*nUnknown));
    // An entry without data stands for one whose data were dropped after its delivery.
    const uint32_t nGone = *nUnknown;
    {
        QRX::VAV::CFile::CBlockReadAccessor acc;
        ASSERT_TRUE(pFile->AcquireBlock(acc, nGone));
    }
    EXPECT_TRUE(pStream->ShouldRequestAgain(nGone));
    pStream->SetPacketStatus(QRX::CPacketId(nGone), QRX::SDK::PacketIOStream::kStatusReceived);
    const size_t nRequestsBefore = server.Version2().Counters().idsPerRequest.size();
    pStream->RequestPacket(QRX::CPacketId(nGone));
    EXPECT_FALSE(pStream->SendRequests().Failed());
    const auto deadline = std::chrono::steady_clock::now() + kFillDeadline;
    while (server.Version2().Counters().idsPerRequest.size() == nRequestsBefore && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.Version2().Counters().idsPerRequest.size(), nRequestsBefore + 1);
    remote.Close(true);
    local.Close(true);
}

TEST_F(ZOVO2StreamView, A404UnderTheFirstDirectoryMovesOnToTheNext)
{
    QRX::test::zovo::SServerSettings settings;
    settings.directories = {"/zovo/"};
    CZovoServer server(settings);
    ReadsLikeTheLocalFile(server, PlainDataset(), 3);
    bool bFirstTried = false;
    for (const QRX::test::SSeenRequest& request : server.Http().Seen())
        bFirstTried |= request.target.rfind("/kesto-tsry/zovo.dll?", 0) == 0;
    EXPECT_TRUE(bFirstTried);
}

}  // namespace
