// Remote JPEG 2000 datasets read over version 2: the loopback image server's version 2 routes serve a
// file's header image and its packets by number, and every remote window must come to equal the local
// window of the same file cell for cell, whichever way the connection goes, and whatever a hostile
// server breaks on the way.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/config.h"
#include "runtime/packet_io_stream.h"
#include "runtime/preferences.h"
#include "streaming/net/transport_module.h"
#include "streaming/streaming_timing.h"
#include "tests/streaming/support/remote_jp2_files.h"
#include "tests/streaming/support/remote_view_reading.h"
#include "tests/streaming/support/zovo_server.h"
#include "tests/vav/support/flat_view_reading.h"
#include "view/c_interface.h"

namespace {

using namespace QRX::test::vav;
using QRX::test::zovo::CZovoServer;

// The toolkit with JPEG 2000 files whose file objects record what the stream hands them, over version
// 2 alone (code 30 off) unless a case says otherwise, with the connection's waits shortened.
class CVersion2JP2Toolkit : public CRemoteViewTest {
protected:
    bool RegisterFormats() override { return RegisterRecordingJP2Views(); }
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(CRemoteViewTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(Configure(false));
    }
    void TearDown() override
    {
        (void)QRXSetConfig(QRXCFG_ZOVO3_ENABLE, 1);
        CRemoteViewTest::TearDown();
    }
    // Reads wait only briefly for packets that are not there yet; code 30 as asked.
    static void Configure(bool bVersion3)
    {
        ASSERT_NO_FATAL_FAILURE(ReadsWaitBriefly());
        ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO3_ENABLE, bVersion3 ? 1 : 0), QRX_ERROR_NONE);
    }

    QRX::SDK::CScopedStreamingTiming m_Timing{Version2ShortWaits()};
};

// Every file of the streaming tests, in three sets so that each way reads each set in a case of its own
// within a test's time under the thread sanitizer: the conformance streams, the two largest of them
// (1024 x 1024 and 513 x 3072 at full size), and the encoder's files.
enum class EFiles : uint8_t { Conformance, Largest, Encoder };

std::vector<SJP2File> Files(EFiles eFiles)
{
    switch (eFiles) {
    case EFiles::Conformance:
        return ConformanceStreams({"01", "02", "03", "04", "06", "09", "10", "11", "12", "13", "14", "15", "16"});
    case EFiles::Largest:
        return ConformanceStreams({"05", "08"});
    case EFiles::Encoder:
        break;
    }
    return CEncodedFiles::Get();
}

const char* FilesName(EFiles eFiles)
{
    switch (eFiles) {
    case EFiles::Conformance:
        return "conformance_streams";
    case EFiles::Largest:
        return "largest_conformance_streams";
    case EFiles::Encoder:
        break;
    }
    return "encoder_files";
}

// ---- Every file, every way the connection goes ------------------------------------------------------------

enum class ERoute : uint8_t {
    Direct,           // code 30 off
    Fallback,         // code 30 on, and the server offers no version 3 module
    ConfiguredProxy,  // the root session's proxy, the server in its forward-proxy mode
    ZovoProxy,        // the host of the "ZOVO Proxy" preference
};

struct SWay {
    const char* pszName;
    ERoute eRoute = ERoute::Direct;
    uint8_t nVersion = 2;  // the server's protocol version
    bool bChunked = false;
    uint32_t nBlocksPerPacket = 4;
    bool bPolling = false;
};

void PrintTo(const SWay& way, std::ostream* pOut)
{
    *pOut << way.pszName;
}

std::string WayName(const ::testing::TestParamInfo<std::tuple<SWay, EFiles>>& info)
{
    return std::string(std::get<0>(info.param).pszName) + "_" + FilesName(std::get<1>(info.param));
}

class ZOVO2JP2Ways : public CVersion2JP2Toolkit, public ::testing::WithParamInterface<std::tuple<SWay, EFiles>> {
protected:
    void TearDown() override
    {
        QRXcnetClearProxy();
        (void)QRXPrefsUserDeleteValueW(u"ZOVO Proxy");
        (void)QRXPrefsUserDeleteValueW(u"TSRY Client Connection Type");
        CVersion2JP2Toolkit::TearDown();
    }

    // Sets the connection's way up against the server; the address of a layer that way.
    std::string Route(const SWay& way, const CZovoServer& server)
    {
        if (way.bPolling) {
            EXPECT_EQ(QRXPrefsUserSetIntW(u"TSRY Client Connection Type", 1), QRX_ERROR_NONE);
        }
        switch (way.eRoute) {
        case ERoute::Direct:
            return server.DatasetUrl("");
        case ERoute::Fallback:
            Configure(true);
            return server.DatasetUrl("");
        case ERoute::ConfiguredProxy:
            // The root session takes the configured proxy when it opens, after a restart.
            QRXsdkShutdown();
            QRXcnetSetProxy(u"127.0.0.1", server.Port(), u"");
            QRXsdkInit();
            Configure(false);
            break;
        case ERoute::ZovoProxy:
            EXPECT_EQ(QRXPrefsUserSetStringW(u"ZOVO Proxy", ("127.0.0.1:" + std::to_string(server.Port())).c_str()), QRX_ERROR_NONE);
            break;
        }
        // The dataset's own host does not exist: only the proxy can answer.
        return "zovo://dataset.invalid";
    }
};

TEST_P(ZOVO2JP2Ways, EveryRemoteReadEqualsTheLocalRead)
{
    const auto& [way, eFiles] = GetParam();
    QRX::test::zovo::SServerSettings settings = PatientServer();
    settings.bVersion3 = way.eRoute != ERoute::Fallback;
    CZovoServer server(settings);
    server.Version2().SetProtocolVersion(way.nVersion);
    server.Version2().SetChunked(way.bChunked);
    server.Version2().SetBlocksPerPacket(way.nBlocksPerPacket);
    const std::vector<SJP2File> files = Files(eFiles);
    for (const SJP2File& file : files)
        ASSERT_TRUE(server.AddJP2File("/" + file.name, file.path)) << file.name;
    const std::string site = Route(way, server);
    for (const SJP2File& file : files) {
        SCOPED_TRACE(file.name);
        CFlatView local, remote;
        ASSERT_EQ(local.Open(file.path), QRX_ERROR_NONE);
        ASSERT_EQ(remote.Open(site + "/" + file.name), QRX_ERROR_NONE);
        QRX::SDK::CZOVOIOStream* pStream = RemoteStream(remote);
        ASSERT_NE(pStream, nullptr);
        EXPECT_EQ(pStream->GetProtocolVersion(), 2);
        for (const SWindow& window : ComparedWindows(local))
            EXPECT_TRUE(FillsLikeTheLocalRead(remote, local, window, BandCount(local), true));
        EXPECT_TRUE(HoldsOnlyTruePackets(remote, server, "/" + file.name));
        remote.Close(true);
        local.Close(true);
    }
    if (files.empty())
        ADD_FAILURE() << "no files; opj_compress made none?";
    const QRX::test::zovo::SCounters2 sent = server.Version2().Counters();
    EXPECT_GT(sent.nBlocksSent, 0u);
    EXPECT_EQ(sent.nDownLinkOpens == 0, way.bPolling);
    EXPECT_EQ(server.Counters().nProxied > 0, way.eRoute == ERoute::ConfiguredProxy);
    EXPECT_EQ(server.Counters().nOpens, 0u) << "no version 3 open";
    EXPECT_EQ(server.Counters().nNotFound > 0, way.eRoute == ERoute::Fallback) << "version 3 tried first";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ZOVO2JP2Ways,
    ::testing::Combine(::testing::Values(SWay{"version_2_server"}, SWay{"version_3_server_chunked_packets", ERoute::Direct, 3, true, 1},
                                         SWay{"version_4_server_many_packets_per_frame", ERoute::Direct, 4, false, 64},
                                         SWay{"polling", ERoute::Direct, 2, false, 4, true}, SWay{"fallback_from_version_3", ERoute::Fallback},
                                         SWay{"configured_proxy", ERoute::ConfiguredProxy}, SWay{"zovo_proxy_preference", ERoute::ZovoProxy}),
                       ::testing::Values(EFiles::Conformance, EFiles::Largest, EFiles::Encoder)),
    WayName);

// ---- The disk cache and hostile servers --------------------------------------------------------------------

using ZOVO2JP2View = CVersion2JP2Toolkit;

// A second open draws from the disk cache without asking the server for a packet; a dataset changed on
// the server replaces the cache, whose packets belong to the old one.
TEST_F(ZOVO2JP2View, ASecondOpenDrawsFromTheDiskCacheUntilTheDatasetChanges)
{
    ASSERT_NO_FATAL_FAILURE(UseDiskCache());
    const SJP2File first = LayeredFile();
    const SJP2File second = ConformanceStreams({"01"})[0];
    const struct {
        const char* pszName;
        const SJP2File* pFile;
        bool bFromCache;
    } steps[] = {{"first open", &first, false}, {"second open", &first, true}, {"the dataset changed", &second, false}};
    CZovoServer server;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.pszName);
        ASSERT_TRUE(server.AddJP2File("/a.jp2", step.pFile->path));
        const uint32_t nSentBefore = server.Version2().Counters().nBlocksSent;
        CFlatView local, remote;
        ASSERT_NO_FATAL_FAILURE(OpenLocalAndRemote(server, "/a.jp2", step.pFile->path, local, remote));
        EXPECT_TRUE(FillsLikeTheLocalRead(remote, local, WholeImage(local, 1), BandCount(local), true));
        EXPECT_TRUE(HoldsOnlyTruePackets(remote, server, "/a.jp2"));
        EXPECT_EQ(server.Version2().Counters().nBlocksSent == nSentBefore, step.bFromCache);
        remote.Close(true);
        local.Close(true);
    }
}

// Part 1's invariants for every version 2 fault and the seeded mixes: every packet handed to the file
// object or kept on the disk is the server's, and the windows equal the local read once it is honest.
// Each round is a case of its own.
class ZOVO2JP2Hostile : public CVersion2JP2Toolkit, public ::testing::WithParamInterface<size_t> {};

TEST_P(ZOVO2JP2Hostile, ServersNeverPutFalsePacketsIntoTheFileOrTheDiskCache)
{
    ASSERT_NO_FATAL_FAILURE(UseDiskCache());
    ExpectHostileRoundsToKeepOnlyTruePackets({Version2FaultRounds().at(GetParam())});
}

INSTANTIATE_TEST_SUITE_P(Rounds, ZOVO2JP2Hostile, ::testing::Range<size_t>(0, Version2FaultRounds().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name = Version2FaultRounds().at(info.param).name;
                             std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                             return name;
                         });

}  // namespace
