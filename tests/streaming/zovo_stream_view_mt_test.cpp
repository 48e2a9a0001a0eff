// Remote VAV datasets read through views as an application reads them: the loopback image server
// serves a file that the toolkit also reads locally, and every remote window must come to equal the
// local window cell for cell once its blocks have arrived (they arrive on the download workers).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/config.h"
#include "runtime/preferences.h"
#include "streaming/cache/cache_manager.h"
#include "streaming/cache/zovo_cache.h"
#include "streaming/register_streaming.h"
#include "streaming/streaming_timing.h"
#include "streaming/zovo/zovo3_stream.h"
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

struct SDataset {
    const char* pszName;
    std::function<Bytes()> make;
    uint16_t nBands;
};

const SDataset kDatasets[] = {
    {"version 2", [] { V2Fixture f; f.image = Image(3, 200, 2); return Build(f).bytes; }, 3},
    {"version 2 with an opacity file",
     [] {
         V2Fixture f;
         f.image = Image(3, 200, 2);
         f.opacity = std::make_shared<V2Fixture>(MakeOpacityFor(f));
         return Build(f).bytes;
     },
     3},
    {"version 3", [] { V3Fixture f; f.image = Image(1, 200, 2); return Build(f).bytes; }, 1},
    {"the sample", [] { return ReadBytes(QRX_SAMPLES_DIR "/sample.vav"); }, 3},
};

// The toolkit with VAV files and streaming, private preferences and a private disk-cache location.
class ZOVOStreamView : public CRemoteViewTest {
protected:
    bool RegisterFormats() override { return QRX::VAV::RegisterVavFormat(); }
};

TEST_F(ZOVOStreamView, EveryRemoteReadEqualsTheLocalRead)
{
    for (const SDataset& dataset : kDatasets) {
        SCOPED_TRACE(dataset.pszName);
        const Bytes bytes = dataset.make();
        ASSERT_FALSE(bytes.empty());
        CZovoServer server;
        ASSERT_TRUE(server.AddVavBytes("/a.vav", bytes));
        CFlatView local, remote;
        ASSERT_NO_FATAL_FAILURE(OpenLocalAndRemote(server, "/a.vav", WriteLocal("a.vav", bytes), local, remote));

        QRXFileInfo* pInfo = nullptr;
        ASSERT_EQ(QRXviewGetFileInfo(local.Get(), &pInfo), QRX_ERROR_NONE);
        const auto nWidth = static_cast<int32_t>(pInfo->nWidth), nHeight = static_cast<int32_t>(pInfo->nHeight);
        const SWindow full{0, 0, nWidth - 1, nHeight - 1, nWidth, nHeight};
        const SWindow quarter{0, 0, nWidth - 1, nHeight - 1, nWidth / 4, nHeight / 4};
        for (const SWindow& window : {quarter, full})
            EXPECT_TRUE(FillsLikeTheLocalRead(remote, local, window, dataset.nBands));
        EXPECT_GT(server.Counters().nBlocksServed, 0u);
        remote.Close(true);
        local.Close(true);
    }
}

TEST_F(ZOVOStreamView, ARealStreamReportsVersion3AndReconnectsThroughTheFileAfterLosingItsSession)
{
    // Only the explicit reconnection below may open a new session.
    QRX::SDK::SStreamingTiming timing;
    timing.nReconnectSpacingMs = 3600 * 1000;
    QRX::SDK::CScopedStreamingTiming noAutomaticReconnection(timing);
    ASSERT_NO_FATAL_FAILURE(ReadsWaitBriefly());
    const SDataset& dataset = kDatasets[0];
    const Bytes bytes = dataset.make();
    CZovoServer server(PatientServer());
    ASSERT_TRUE(server.AddVavBytes("/a.vav", bytes));
    CFlatView local, remote;
    ASSERT_NO_FATAL_FAILURE(OpenLocalAndRemote(server, "/a.vav", WriteLocal("a.vav", bytes), local, remote));
    const struct {
        const CFlatView* pView;
        int32_t nVersion;
    } versions[] = {{&remote, 3}, {&local, 0}};
    for (const auto& v : versions) {
        int32_t nVersion = -2;
        ASSERT_EQ(QRXviewGetParameter(v.pView->Get(), "SDK:ZOVOSTREAM:VERSION", &nVersion), QRX_ERROR_NONE);
        EXPECT_EQ(nVersion, v.nVersion);
    }
    // A corner's blocks come over the first session; the rest of the image needs others.
    const SWindow corner{0, 0, 63, 63, 64, 64}, full = WholeImage(local, 1);
    ASSERT_TRUE(FillsLikeTheLocalRead(remote, local, corner, dataset.nBands, true));

    // The server forgets every session: the next blocks asked for meet "No session", and the
    // connection is lost until someone reconnects.
    server.DropAllSessions();
    auto* pView = reinterpret_cast<QRX::CView*>(remote.Get());
    SPlanes seen;
    const auto deadline = std::chrono::steady_clock::now() + kFillDeadline;
    while (pView->IsConnected() && std::chrono::steady_clock::now() < deadline) {
        (void)remote.Read(full, dataset.nBands, seen);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(pView->IsConnected());
    EXPECT_EQ(server.SessionCount(), 0u);

    const QRX::CError reconnected = pView->GetFile()->Reconnect();
    std::string message;
    reconnected.GetFullMessage().ToUtf8(message);
    ASSERT_FALSE(reconnected.Failed()) << message;
    EXPECT_TRUE(pView->IsConnected());
    EXPECT_EQ(server.SessionCount(), 1u);
    EXPECT_TRUE(FillsLikeTheLocalRead(remote, local, full, dataset.nBands, true));
    remote.Close(true);
    local.Close(true);
}

TEST_F(ZOVOStreamView, AnAddressWithCredentialsIsCachedOnDiskOnlyWhenAllowed)
{
    ASSERT_NO_FATAL_FAILURE(UseDiskCache());
    const SDataset& dataset = kDatasets[2];
    const Bytes bytes = dataset.make();
    CZovoServer server;
    ASSERT_TRUE(server.AddVavBytes("/a.vav", bytes));
    CFlatView local;
    ASSERT_EQ(local.Open(WriteLocal("a.vav", bytes)), QRX_ERROR_NONE);
    const struct {
        const char* pszName;
        const char* pszUserInfo;
        int32_t nCompositeUrls;  // configuration code 29
        bool bCached;
    } cases[] = {
        {"credentials, not allowed", "u:p@", 0, false},
        {"credentials, allowed", "u:p@", 1, true},
        {"no credentials", "", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO3_CACHE_COMPOSITE_URLS, c.nCompositeUrls), QRX_ERROR_NONE);
        QRX::SDK::CZOVOCacheManager* pManager = QRX::SDK::CZOVOCacheManager::GetInstance();
        ASSERT_NE(pManager, nullptr);
        ASSERT_TRUE(pManager->ClearCache());
        std::string url = server.DatasetUrl("/a.vav");
        url.insert(url.find("://") + 3, c.pszUserInfo);
        CFlatView remote;
        ASSERT_EQ(remote.Open(url), QRX_ERROR_NONE);
        EXPECT_TRUE(FillsLikeTheLocalRead(remote, local, WholeImage(local, 1), dataset.nBands));
        auto* pStream = dynamic_cast<QRX::SDK::CZOVO3IOStream*>(RemoteStream(remote));
        ASSERT_NE(pStream, nullptr);
        EXPECT_EQ(pStream->GetDiskCache() != nullptr, c.bCached);
        remote.Close(true);
        QRX::CWideText key;
        int64_t nSize = 0;
        EXPECT_EQ(pManager->GetNextEntry(key, nSize), c.bCached);
    }
    local.Close(true);
    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO3_CACHE_COMPOSITE_URLS, 0), QRX_ERROR_NONE);
}

TEST_F(ZOVOStreamView, HostileRepliesNeverPutFalseBlocksIntoTheFileOrTheDiskCache)
{
    QRX::SDK::SStreamingTiming timing;
    timing.nReconnectSpacingMs = 0;
    timing.nHttpIdleMs = 300;  // a stall ends the transfer soon
    timing.nCacheFlushMs = 10;  // blocks reach the disk while the view reads
    QRX::SDK::CScopedStreamingTiming shortWaits(timing);
    ASSERT_NO_FATAL_FAILURE(ReadsWaitBriefly());
    ASSERT_NO_FATAL_FAILURE(UseDiskCache());
    const SDataset& dataset = kDatasets[0];
    const Bytes bytes = dataset.make();
    CFlatView local;
    ASSERT_EQ(local.Open(WriteLocal("a.vav", bytes)), QRX_ERROR_NONE);
    CZovoServer server(PatientServer());
    ExpectHostileRoundsToKeepOnlyTrueData(
        server, local, {".vav", [&bytes](CZovoServer& s, const std::string& layer) { return s.AddVavBytes(layer, bytes); }, HoldsOnlyTrueBlocks},
        Version3FaultRounds());
    local.Close(true);
}

// "veriv:" datasets over TLS: the server's certificate is checked before any request is sent, and
// only an unknown authority can be waived, by the user's preference.
TEST_F(ZOVOStreamView, SecureDatasetsDrawOnlyFromServersThatPassTheChecks)
{
    QRX::test::CTestAuthority authority;
    ASSERT_TRUE(authority.IsValid());
    const struct {
        const char* pszName;
        QRX::test::SCertificateSpec certificate;
        bool bTrusted;        // the authority is in the certificate directory's trusted folder
        bool bAllowUnverified;  // "ZOVO Allow Unverified Servers"
        bool bDraws;
        QRXError eRefused;  // the open's error when it does not draw; any failure for NONE
    } cases[] = {
        {"trusted authority", {"localhost", "DNS:localhost,IP:127.0.0.1"}, true, false, true, QRX_ERROR_NONE},
        // The factory reports the error of its last try, the version 2 fallback's refused send.
        {"unknown authority", {"localhost", "DNS:localhost,IP:127.0.0.1"}, false, false, false, QRX_ERROR_NET_SEND_HEADER},
        {"unknown authority, waived", {"localhost", "DNS:localhost,IP:127.0.0.1"}, false, true, true, QRX_ERROR_NONE},
        {"expired, waiver set", {"localhost", "DNS:localhost,IP:127.0.0.1", -30, -1}, true, true, false, QRX_ERROR_NONE},
        {"wrong name, waiver set", {"other.example", "DNS:other.example"}, true, true, false, QRX_ERROR_NONE},
    };
    const SDataset& dataset = kDatasets[2];
    const Bytes bytes = dataset.make();
    CFlatView local;
    ASSERT_EQ(local.Open(WriteLocal("a.vav", bytes)), QRX_ERROR_NONE);
    for (size_t n = 0; n < std::size(cases); ++n) {
        const auto& c = cases[n];
        SCOPED_TRACE(c.pszName);
        QRX::test::CTlsCase tls(m_Scratch, "tls" + std::to_string(n), authority, c.certificate, c.bTrusted, c.bAllowUnverified);
        ASSERT_TRUE(tls.IsReady());
        QRX::test::zovo::SServerSettings settings = tls.ServerSettings();
        // These are the version 3 stream's rules: the fallback finds no version 2 module.
        settings.bVersion2 = false;
        CZovoServer server(settings);
        ASSERT_TRUE(server.AddVavBytes("/a.vav", bytes));
        ASSERT_EQ(server.DatasetUrl("/a.vav").rfind("veriv://", 0), 0u);
        CFlatView remote;
        const QRXError eOpened = remote.Open(server.DatasetUrl("/a.vav"));
        if (c.bDraws) {
            ASSERT_EQ(eOpened, QRX_ERROR_NONE);
            EXPECT_TRUE(FillsLikeTheLocalRead(remote, local, WholeImage(local, 1), dataset.nBands));
        } else {
            EXPECT_NE(eOpened, QRX_ERROR_NONE);
            if (c.eRefused != QRX_ERROR_NONE) {
                EXPECT_EQ(eOpened, c.eRefused);
            }
            const QRX::test::zovo::SCounters seen = server.Counters();
            EXPECT_EQ(seen.nOpens + seen.nBlockRequests + seen.nNotFound + seen.nMalformed, 0u);
        }
        remote.Close(true);
    }
    local.Close(true);
}

// The threads that queued blocks for the disk and those that wrote them, seen by the cache's hook.
struct SCacheThreads {
    std::mutex mutex;
    std::set<std::thread::id> queueing, writing;
};
SCacheThreads g_CacheThreads;

void RecordCacheThread(bool bWrite)
{
    std::lock_guard hold(g_CacheThreads.mutex);
    (bWrite ? g_CacheThreads.writing : g_CacheThreads.queueing).insert(std::this_thread::get_id());
}

// Blocks are queued for the disk on the threads that receive them and written elsewhere (the cache
// manager's thread, or the thread that closes the view), so a slow disk never holds up a download.
TEST_F(ZOVOStreamView, BlocksReachTheDiskAwayFromTheThreadsThatReceiveThem)
{
    QRX::SDK::SStreamingTiming timing;
    timing.nCacheFlushMs = 10;  // the manager's thread writes while the view reads
    QRX::SDK::CScopedStreamingTiming shortWaits(timing);
    ASSERT_NO_FATAL_FAILURE(UseDiskCache());
    const SDataset& dataset = kDatasets[0];
    const Bytes bytes = dataset.make();
    CZovoServer server;
    ASSERT_TRUE(server.AddVavBytes("/a.vav", bytes));
    CFlatView local, remote;
    QRX::SDK::CZOVOCache::SetThreadObserverForTest(RecordCacheThread);
    ASSERT_NO_FATAL_FAILURE(OpenLocalAndRemote(server, "/a.vav", WriteLocal("a.vav", bytes), local, remote));
    EXPECT_TRUE(FillsLikeTheLocalRead(remote, local, WholeImage(local, 1), dataset.nBands));
    remote.Close(true);  // what is still queued is written now
    QRX::SDK::CZOVOCache::SetThreadObserverForTest(nullptr);
    local.Close(true);
    std::lock_guard hold(g_CacheThreads.mutex);
    EXPECT_FALSE(g_CacheThreads.queueing.empty());
    EXPECT_FALSE(g_CacheThreads.writing.empty());
    for (const std::thread::id& writer : g_CacheThreads.writing)
        EXPECT_EQ(g_CacheThreads.queueing.count(writer), 0u);
}

}  // namespace
