// Remote JPEG 2000 datasets read through views as an application reads them: the loopback image server
// serves a file's header image and packets from the toolkit's own JP2 file object, and every remote
// window must come to equal the local window of the same file cell for cell once its packets have
// arrived (they arrive on the download workers, in any order across layers and responses).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jp2/file/jp2_file.h"
#include "streaming/streaming_timing.h"
#include "streaming/zovo/zovo3_stream.h"
#include "tests/jp2/jp2_toolkit.h"
#include "tests/streaming/support/remote_jp2_files.h"
#include "tests/streaming/support/remote_view_reading.h"
#include "tests/streaming/support/zovo_server.h"
#include "tests/vav/support/flat_view_reading.h"
#include "view/c_interface.h"
#include "view/view.h"

namespace {

using namespace QRX::test::vav;
using QRX::CPacketId;
using QRX::CWideText;
using QRX::SDK::CZOVO3IOStream;
using QRX::SDK::PacketIOStream;
using QRX::test::zovo::CZovoServer;
using QRX::test::zovo::SReorder;

// ---- The toolkit -----------------------------------------------------------------------------------------

// The toolkit with JPEG 2000 files, their file objects recording what the stream hands them.
class ZOVOStreamJP2View : public CRemoteViewTest {
protected:
    bool RegisterFormats() override { return RegisterRecordingJP2Views(); }
};

constexpr uint32_t kAllLayers = 0xFFFF;

::testing::AssertionResult SetLayers(const CFlatView& view, uint32_t nLayers)
{
    const QRXError eSet = QRXviewSetParameter(view.Get(), "JP2:DECOMPRESS:LAYERS", nLayers);
    if (eSet != QRX_ERROR_NONE)
        return ::testing::AssertionFailure() << "layers " << nLayers << " gave " << int(eSet);
    return ::testing::AssertionSuccess();
}

// A remote read whose packets have not all arrived fails (status 1) rather than showing less: reads are
// retried until the window fills. With a layer count, remote and local views read that many layers.
void ExpectRemoteReadsEqualLocalReads(CFlatView& remote, CFlatView& local, std::initializer_list<uint32_t> layerCounts)
{
    const uint32_t nBands = BandCount(local);
    ASSERT_GT(nBands, 0u);
    for (uint32_t nLayers : layerCounts) {
        SCOPED_TRACE(nLayers == kAllLayers ? std::string("all layers") : std::to_string(nLayers) + " layer(s)");
        ASSERT_TRUE(SetLayers(local, nLayers));
        ASSERT_TRUE(SetLayers(remote, nLayers));
        for (const SWindow& window : ComparedWindows(local))
            EXPECT_TRUE(FillsLikeTheLocalRead(remote, local, window, nBands, true)) << Describe(window);
    }
}

// Packets are shuffled within each response, so a precinct's layers arrive out of order; with
// nDeferPercent some are held back to the next response as well (they fail the response they were
// asked in and are asked for again).
void ExpectEveryRemoteReadEqualsTheLocalRead(const std::vector<SJP2File>& files, uint32_t nDeferPercent,
                                             std::initializer_list<uint32_t> layerCounts = {kAllLayers})
{
    for (const SJP2File& file : files) {
        SCOPED_TRACE(file.name);
        CZovoServer server;
        server.SetReorder(SReorder{true, nDeferPercent}, 7);
        const std::string layer = "/" + file.name;
        ASSERT_TRUE(server.AddJP2File(layer, file.path));
        CFlatView local, remote;
        ASSERT_NO_FATAL_FAILURE(OpenLocalAndRemote(server, layer, file.path, local, remote));
        ASSERT_NE(dynamic_cast<CZOVO3IOStream*>(RemoteStream(remote)), nullptr);
        ExpectRemoteReadsEqualLocalReads(remote, local, layerCounts);
        EXPECT_GT(server.Counters().nBlocksServed, 0u);
        EXPECT_TRUE(HoldsOnlyTruePackets(remote, server, layer));
        remote.Close(true);
        local.Close(true);
    }
}

TEST_F(ZOVOStreamJP2View, EveryRemoteReadEqualsTheLocalRead)
{
    // Packets held back wait for a later request; a short blocking time lets the reads ask again.
    ASSERT_NO_FATAL_FAILURE(ReadsWaitBriefly());
    std::vector<SJP2File> files = ConformanceStreams({"01", "02", "03", "09", "10", "11", "12", "14", "15", "16"});
    const std::vector<SJP2File>& encoded = CEncodedFiles::Get();
    files.insert(files.end(), encoded.begin(), encoded.end());
    if (encoded.empty())
        ADD_FAILURE() << "opj_compress made no files";
    ExpectEveryRemoteReadEqualsTheLocalRead(files, 30);
}

// Multiple tiles with tile parts and progression changes, packed packet headers, subsampled
// components, precincts of many layers: each precinct is decoded from the packets that arrived, never
// read again from the stream, and a packet held back is asked for again alone. p0_13's 257 bands make
// each read slow under the thread sanitizer, and every round of held-back packets costs a read: it
// is shuffled only.
TEST_F(ZOVOStreamJP2View, EveryRemoteReadEqualsTheLocalReadOfTheOtherConformanceStreams)
{
    ASSERT_NO_FATAL_FAILURE(ReadsWaitBriefly());
    ExpectEveryRemoteReadEqualsTheLocalRead(ConformanceStreams({"04", "06"}), 30);
    ExpectEveryRemoteReadEqualsTheLocalRead(ConformanceStreams({"13"}), 0);
}

// The two largest of them, 1024 x 1024 with four bands and 513 x 3072 with three, shuffled only: held
// back, a window of p0_08 (30 layers in one precinct per resolution) took about twenty reads, which
// the thread sanitizer makes minutes.
TEST_F(ZOVOStreamJP2View, EveryRemoteReadEqualsTheLocalReadOfTheLargestConformanceStreams)
{
    ASSERT_NO_FATAL_FAILURE(ReadsWaitBriefly());
    ExpectEveryRemoteReadEqualsTheLocalRead(ConformanceStreams({"05", "08"}), 0);
}

// Once every packet of a window has arrived, the first read of the window shows it: a precinct that
// took its packets as they arrived is never read again from the stream.
TEST_F(ZOVOStreamJP2View, TheFirstReadAfterThePacketsArrivedShowsTheWindow)
{
    std::vector<SJP2File> files = ConformanceStreams({"01", "02", "04"});
    const std::vector<SJP2File>& encoded = CEncodedFiles::Get();
    files.insert(files.end(), encoded.begin(), encoded.end());
    for (const SJP2File& file : files) {
        SCOPED_TRACE(file.name);
        CZovoServer server;
        const std::string layer = "/" + file.name;
        ASSERT_TRUE(server.AddJP2File(layer, file.path));
        CFlatView local, remote;
        ASSERT_NO_FATAL_FAILURE(OpenLocalAndRemote(server, layer, file.path, local, remote));
        const uint32_t nBands = BandCount(local);
        const SWindow window = WholeImage(local, 1);
        std::vector<uint32_t> bands(nBands);
        for (uint32_t b = 0; b < nBands; ++b)
            bands[b] = b;
        // The full window asks for every packet of the file; nothing is read until all are there.
        ASSERT_EQ(QRXviewSetWindow(remote.Get(), nBands, bands.data(), window.nLeft, window.nTop, window.nRight,
                                   window.nBottom, window.nWidth, window.nHeight),
                  QRX_ERROR_NONE);
        QRX::JP2::CFile* pFile = RemoteJP2File(remote);
        auto* pStream = dynamic_cast<CZOVO3IOStream*>(RemoteStream(remote));
        ASSERT_TRUE(pFile != nullptr && pStream != nullptr);
        auto allArrived = [&] {
            for (uint32_t nPacket = 0; nPacket < pFile->GetBlockCount(); ++nPacket) {
                if (pStream->GetPacketStatus(CPacketId(nPacket)) != PacketIOStream::kStatusReceived)
                    return false;
            }
            return true;
        };
        const auto deadline = std::chrono::steady_clock::now() + kFillDeadline;
        while (!allArrived() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(allArrived());
        SPlanes expected, seen;
        ASSERT_TRUE(local.Read(window, nBands, expected));
        ASSERT_TRUE(remote.Read(window, nBands, seen));
        EXPECT_TRUE(seen == expected);
        remote.Close(true);
        local.Close(true);
    }
}

// Fewer layers than the file has: the remote view decodes only that many of the layers that arrived,
// although its requests and counts walk every layer.
TEST_F(ZOVOStreamJP2View, RemoteReadsOfFewerLayersEqualTheLocalReads)
{
    ASSERT_NO_FATAL_FAILURE(ReadsWaitBriefly());
    ExpectEveryRemoteReadEqualsTheLocalRead(ConformanceStreams({"02"}), 30, {1, 2, kAllLayers});
}

}  // namespace


namespace {

// Packets on the disk outlive the views, the file object and the toolkit: after a restart a second
// open revalidates (304) and the window fills with no packet served.
TEST_F(ZOVOStreamJP2View, TheDiskCacheKeepsPacketsBetweenRuns)
{
    ASSERT_NO_FATAL_FAILURE(UseDiskCache());
    const SJP2File& file = LayeredFile();
    CZovoServer server;
    ASSERT_TRUE(server.AddJP2File("/a.jp2", file.path));
    auto readWhole = [&] {
        CFlatView local, remote;
        ASSERT_NO_FATAL_FAILURE(OpenLocalAndRemote(server, "/a.jp2", file.path, local, remote));
        EXPECT_TRUE(FillsLikeTheLocalRead(remote, local, WholeImage(local, 1), BandCount(local), true));
        EXPECT_TRUE(HoldsOnlyTruePackets(remote, server, "/a.jp2"));
        remote.Close(true);
        local.Close(true);
    };
    readWhole();
    const QRX::test::zovo::SCounters afterFirst = server.Counters();
    ASSERT_GT(afterFirst.nBlocksServed, 0u);
    // A restart: the cache manager writes what it queued and goes; the next run finds the files.
    const std::string location = m_Scratch / "blocks";
    QRXsdkShutdown();
    QRXsdkInit();
    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO3_ENABLE, 1), QRX_ERROR_NONE);
    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_LOCATION, location.c_str()), QRX_ERROR_NONE);
    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_ENABLE, 1), QRX_ERROR_NONE);
    readWhole();
    const QRX::test::zovo::SCounters afterSecond = server.Counters();
    EXPECT_EQ(afterSecond.nNotModified, afterFirst.nNotModified + 1);
    EXPECT_EQ(afterSecond.nBlocksServed, afterFirst.nBlocksServed);
}

// Under each fault kind and a seeded mix, every packet handed to the file object or kept on the disk
// is the server's true packet, so no wrong pixel can be shown as read; once the server is honest the
// windows equal the local read. Each round is a case of its own.
class ZOVOStreamJP2Hostile : public ZOVOStreamJP2View, public ::testing::WithParamInterface<size_t> {};

TEST_P(ZOVOStreamJP2Hostile, RepliesNeverPutFalsePacketsIntoTheFileOrTheDiskCache)
{
    QRX::SDK::SStreamingTiming timing;
    timing.nReconnectSpacingMs = 0;
    timing.nHttpIdleMs = 300;   // a stall ends the transfer soon
    timing.nCacheFlushMs = 10;  // packets reach the disk while the view reads
    QRX::SDK::CScopedStreamingTiming shortWaits(timing);
    ASSERT_NO_FATAL_FAILURE(ReadsWaitBriefly());
    ASSERT_NO_FATAL_FAILURE(UseDiskCache());
    ExpectHostileRoundsToKeepOnlyTruePackets({Version3FaultRounds().at(GetParam())});
}

INSTANTIATE_TEST_SUITE_P(Rounds, ZOVOStreamJP2Hostile, ::testing::Range<size_t>(0, Version3FaultRounds().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return Version3FaultRounds().at(info.param).name; });

// The real JPEG 2000 file over a stream of the server: its requests keep their order and duplicates,
// a cancelled request still runs, and a packet that fails is forgotten alone (its precinct keeps the
// packets that arrived).
TEST_F(ZOVOStreamJP2View, AJP2FileKeepsItsRequestOrderAndForgetsOnlyAFailedPacket)
{
    const SJP2File& file = LayeredFile();
    CZovoServer server;
    ASSERT_TRUE(server.AddJP2File("/a.jp2", file.path));
    QRX::JP2::CFile jp2;  // declared before its stream, so the stream goes first
    const CWideText url(server.DatasetUrl("/a.jp2").c_str());
    auto* pStream = dynamic_cast<CZOVO3IOStream*>(jp2.CreateStream(url, CWideText(), true));
    ASSERT_NE(pStream, nullptr);
    std::unique_ptr<CZOVO3IOStream> owned(pStream);
    ASSERT_FALSE(pStream->Open(url, false).Failed());
    ASSERT_FALSE(jp2.Open(pStream).Failed());
    EXPECT_FALSE(pStream->GetClient()->GetAbortOnCancel());
    for (uint32_t nId : {7u, 3u, 5u, 3u})
        pStream->RequestPacket(CPacketId(nId));
    EXPECT_EQ(pStream->GetPendingList(), (std::vector<uint32_t>{7, 3, 5, 3}));
    pStream->CancelPacket(CPacketId(3));
    EXPECT_EQ(pStream->GetPendingList(), (std::vector<uint32_t>{7, 5}));
    ASSERT_FALSE(pStream->SendRequests().Failed());
    // Both answers are awaited: nothing may still be delivered into the file when the test closes it.
    auto received = [&](uint32_t nId) { return pStream->GetPacketStatus(CPacketId(nId)) == PacketIOStream::kStatusReceived; };
    const auto deadline = std::chrono::steady_clock::now() + kFillDeadline;
    while (!(received(7) && received(5)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(received(7) && received(5));

    std::unique_ptr<std::vector<int32_t>> pPrecinct(jp2.GetPrecinctPacketNumbers(7));
    ASSERT_NE(pPrecinct, nullptr);
    ASSERT_GT(pPrecinct->size(), 1u);
    for (int32_t nNumber : *pPrecinct)
        pStream->SetPacketStatus(CPacketId(uint32_t(nNumber)), PacketIOStream::kStatusReceived);
    pStream->OnBlockFailed(7, QRX_ERROR_UNKNOWN);
    for (int32_t nNumber : *pPrecinct) {
        EXPECT_EQ(pStream->GetPacketStatus(CPacketId(uint32_t(nNumber))),
                  nNumber == 7 ? PacketIOStream::kStatusUnknown : PacketIOStream::kStatusReceived)
            << nNumber;
    }
    // The file was opened over a stream it does not own: the test's goes after the close.
    (void)jp2.Close();
}

}  // namespace
