// The version 2 stream on its own, over the loopback server's version 2 routes, with the kind-2 fake
// file as its file object: request batches, deliveries, the empty header, reconnection and the race
// between readers, the send thread and Close.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/config.h"
#include "streaming/register_streaming.h"
#include "streaming/streaming_timing.h"
#include "streaming/zovo/zovo_io_stream.h"
#include "tests/streaming/support/zovo_server.h"
#include "tests/support/prefs_roots.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/scratch_directory.h"
#include "tests/view/fake_files.h"
#include "view/c_interface.h"
#include "view/format_registry.h"

namespace {

using QRX::CWideText;
using QRX::SDK::CZOVOIOStream;
using QRX::test::zovo::Bytes;
using QRX::test::zovo::CZovoServer;
using QRX::test::zovo::IDataset;

constexpr uint32_t kBlocks = 3000;

// Block k is (k mod 50) + 1 bytes of the value k; the header is given.
class CNumberedDataset : public IDataset {
public:
    explicit CNumberedDataset(Bytes header) : m_Header(std::move(header)) {}
    uint8_t Kind() const override { return 2; }
    Bytes Header() const override { return m_Header; }
    uint32_t BlockCount() const override { return kBlocks; }
    bool Block(uint32_t nId, Bytes& bytes) const override
    {
        if (nId >= kBlocks)
            return false;
        bytes.assign(nId % 50 + 1, static_cast<uint8_t>(nId));
        return true;
    }

private:
    Bytes m_Header;
};

class CRecordingFile : public QRX::test::CFakeFile {
public:
    CRecordingFile() : CFakeFile(QRX::SDK::FILE_KIND_JP2) {}
    void ReceivedBlock(uint32_t nBlock, const void* pData, uint32_t nLength) override
    {
        std::lock_guard hold(m_Mutex);
        const auto* pBytes = static_cast<const uint8_t*>(pData);
        m_Delivered[nBlock].emplace_back(pBytes, pBytes + nLength);
    }
    std::map<uint32_t, std::vector<std::string>> Delivered()
    {
        std::lock_guard hold(m_Mutex);
        return m_Delivered;
    }

private:
    std::mutex m_Mutex;
    std::map<uint32_t, std::vector<std::string>> m_Delivered;
};

QRX::SDK::SStreamingTiming ShortWaits()
{
    QRX::SDK::SStreamingTiming timing;
    timing.nSendPassMs = 5;
    timing.nPollSpacingMs = 10;
    timing.nDestroyThreadsMs = 5000;
    timing.nDestroyGraceMs = 200;
    return timing;
}

class ZOVO2Stream : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QRX::SDK::CFormatRegistry::Clear());
        ASSERT_TRUE(QRX::SDK::RegisterStreaming());
        QRXsdkInit();
        m_Server.AddDataset("/d.jp2", std::make_shared<CNumberedDataset>(Bytes{'h', 'e', 'a', 'd', 'e', 'r'}));
        m_Server.AddDataset("/empty.jp2", std::make_shared<CNumberedDataset>(Bytes{}));
    }
    void TearDown() override
    {
        (void)QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_ENABLE, 0);
        QRXsdkShutdown();
        (void)QRX::SDK::CFormatRegistry::Clear();
    }

    CWideText Url(const std::string& layer) const { return CWideText(m_Server.DatasetUrl(layer).c_str()); }

    // Drains the stream until every id has arrived, or a minute has passed.
    static bool DrainUntil(CZOVOIOStream& stream, CRecordingFile& file, size_t nIds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            stream.ProcessReceivedPackets();
            if (file.Delivered().size() >= nIds)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    QRX::test::CScratchDirectory m_Scratch;
    QRX::test::CScopedPrefsRoots m_Prefs;
    std::string m_sCacheHome = m_Scratch / "cache";
    QRX::test::CScopedVariable m_CacheHome{"XDG_CACHE_HOME", m_sCacheHome.c_str()};
    QRX::SDK::CScopedStreamingTiming m_Timing{ShortWaits()};
    CZovoServer m_Server;
};

TEST_F(ZOVO2Stream, RequestsGoInBatchesOf2040AndEveryBlockIsDeliveredOnce)
{
    CRecordingFile file;
    CZOVOIOStream stream(&file, Url("/d.jp2"), CWideText());
    ASSERT_FALSE(stream.Open(Url("/d.jp2"), false).Failed());
    EXPECT_TRUE(stream.IsConnected());
    EXPECT_EQ(stream.Size(), 6);
    std::vector<uint32_t> ids(2041);
    for (uint32_t i = 0; i < ids.size(); ++i)
        ids[i] = i;
    stream.RequestPackets(ids);
    // A batch that repeats a queued id is ignored whole.
    stream.RequestPackets({2040, 2999});
    EXPECT_EQ(stream.GetRequestList().size(), 2041u);
    EXPECT_FALSE(stream.SendRequests().Failed());
    ASSERT_TRUE(DrainUntil(stream, file, ids.size()));
    // Asked again after delivery: status 2 and no second request.
    stream.RequestPacket(QRX::CPacketId(7));
    EXPECT_FALSE(stream.SendRequests().Failed());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stream.ProcessReceivedPackets();
    const auto counters = m_Server.Version2().Counters();
    ASSERT_GE(counters.idsPerRequest.size(), 2u);
    EXPECT_EQ(counters.idsPerRequest[0], 2040u);
    EXPECT_EQ(counters.idsPerRequest[1], 1u);
    for (const auto& [nId, deliveries] : file.Delivered()) {
        ASSERT_EQ(deliveries.size(), 1u) << nId;
        EXPECT_EQ(deliveries[0], std::string(nId % 50 + 1, static_cast<char>(nId))) << nId;
    }
    // Every request packet carries the client identifier of the open's answer.
    for (uint64_t nClientId : counters.clientIdsSeen)
        EXPECT_EQ(nClientId, counters.clientIdsSeen.front());
    EXPECT_FALSE(stream.Close().Failed());
    EXPECT_FALSE(stream.IsConnected());
}

TEST_F(ZOVO2Stream, AnAcceptedOpenWithoutAHeaderIsAnError)
{
    CRecordingFile file;
    CZOVOIOStream stream(&file, Url("/empty.jp2"), CWideText());
    EXPECT_EQ(stream.Open(Url("/empty.jp2"), false).GetCode(), QRX_ERROR_NET_RECEIVE_HEADER);
    EXPECT_FALSE(stream.IsConnected());
}

TEST_F(ZOVO2Stream, ReconnectionStopsAfterFiveAndNeedsTheSameHeader)
{
    CRecordingFile file;
    CZOVOIOStream stream(&file, Url("/d.jp2"), CWideText());
    ASSERT_FALSE(stream.Open(Url("/d.jp2"), false).Failed());
    for (int i = 0; i < 5; ++i)
        ASSERT_FALSE(stream.Reconnect().Failed()) << i;
    EXPECT_EQ(stream.GetReconnectionCount(), 5);
    const uint32_t nOpens = m_Server.Version2().Counters().nOpens;
    EXPECT_FALSE(stream.Reconnect().Failed());
    EXPECT_EQ(m_Server.Version2().Counters().nOpens, nOpens) << "the sixth asks nobody";

    CZOVOIOStream changed(&file, Url("/d.jp2"), CWideText());
    ASSERT_FALSE(changed.Open(Url("/d.jp2"), false).Failed());
    m_Server.ChangeHeader("/d.jp2", {'o', 't', 'h', 'e', 'r'});
    EXPECT_EQ(changed.Reconnect().GetCode(), QRX_ERROR_NET_RECEIVE_HEADER);
    EXPECT_FALSE(changed.IsConnected());
}

// A block that arrives after its cancellation is not delivered, but it reaches the disk cache: the next
// open of the dataset takes it from there without asking the server.
TEST_F(ZOVO2Stream, ABlockCancelledOnItsWayIsCachedButNotDelivered)
{
    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_LOCATION, (m_Scratch / "blocks").c_str()), QRX_ERROR_NONE);
    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_ENABLE, 1), QRX_ERROR_NONE);
    m_Server.Version2().IgnoreCancels(true);
    constexpr uint32_t kCancelled = 5, kWanted = 6;
    {
        CRecordingFile file;
        CZOVOIOStream stream(&file, Url("/d.jp2"), CWideText());
        ASSERT_FALSE(stream.Open(Url("/d.jp2"), false).Failed());
        m_Server.Version2().Pause(true);
        stream.RequestPacket(QRX::CPacketId(kCancelled));
        ASSERT_FALSE(stream.SendRequests().Failed());
        stream.CancelPacket(QRX::CPacketId(kCancelled));
        stream.RequestPacket(QRX::CPacketId(kWanted));
        // The cancel goes with the next batch, at once or when the first is sent.
        (void)stream.SendRequests();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (m_Server.Version2().Counters().idsPerRequest.size() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(m_Server.Version2().Counters().idsPerRequest.size(), 2u);
        m_Server.Version2().Pause(false);
        ASSERT_TRUE(DrainUntil(stream, file, 1));
        // Both blocks are in one packet: the cancelled one has been seen by now.
        EXPECT_EQ(file.Delivered().count(kCancelled), 0u);
        EXPECT_EQ(file.Delivered().count(kWanted), 1u);
        EXPECT_FALSE(stream.Close().Failed());
    }
    CRecordingFile file;
    CZOVOIOStream stream(&file, Url("/d.jp2"), CWideText());
    ASSERT_FALSE(stream.Open(Url("/d.jp2"), false).Failed());
    const size_t nRequests = m_Server.Version2().Counters().idsPerRequest.size();
    stream.RequestPacket(QRX::CPacketId(kCancelled));
    ASSERT_FALSE(stream.SendRequests().Failed());
    ASSERT_EQ(file.Delivered().count(kCancelled), 1u);
    EXPECT_EQ(file.Delivered()[kCancelled][0], std::string(kCancelled % 50 + 1, static_cast<char>(kCancelled)));
    EXPECT_EQ(m_Server.Version2().Counters().idsPerRequest.size(), nRequests);
    EXPECT_FALSE(stream.Close().Failed());
}

// Readers request and send while the receive thread queues blocks and the send thread builds the next
// batch; Close runs in the middle of it. Nothing may deadlock, and nothing may build two batches into
// the one send buffer (ThreadSanitizer watches).
TEST_F(ZOVO2Stream, ReadersTheSendThreadAndCloseNeverWaitOnEachOther)
{
    for (int nRound = 0; nRound < 4; ++nRound) {
        CRecordingFile file;
        CZOVOIOStream stream(&file, Url("/d.jp2"), CWideText());
        ASSERT_FALSE(stream.Open(Url("/d.jp2"), false).Failed());
        std::atomic<bool> bStop{false};
        std::vector<std::thread> readers;
        for (uint32_t nReader = 0; nReader < 3; ++nReader) {
            readers.emplace_back([&, nReader] {
                for (uint32_t nId = nReader; nId < kBlocks && !bStop.load(); nId += 3) {
                    stream.RequestPacket(QRX::CPacketId(nId));
                    if (nId % 7 == 0)
                        stream.CancelPacket(QRX::CPacketId(nId));
                    (void)stream.SendRequests();
                    stream.ProcessReceivedPackets();
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + 40 * nRound));
        (void)stream.Close();
        bStop = true;
        for (std::thread& reader : readers)
            reader.join();
        for (const auto& [nId, deliveries] : file.Delivered())
            EXPECT_EQ(deliveries.size(), 1u) << nId;
    }
}

}  // namespace
