/*
 * Tests of the ZOVO streams without a server that answers: the version 2 base stream's defaults
 * and its request and cancel lists, the version 3 stream's pending order, cancels and arrival
 * handling, and its opacity address. A recording fake file keeps each delivered block by id and in
 * arrival order, which is how the tests see what a stream passed on. For the disk cache, a fixture
 * creates the cache manager singleton with a stubbed free-space query. CTestStream then attaches
 * that cache directly to a version 3 stream. The registry's remote stream maker is tested for both
 * protocol versions and for its running lock.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "streaming/cache/cache_manager.h"
#include "streaming/cache/zovo_cache.h"
#include "streaming/zovo/zovo3_stream.h"
#include "streaming/zovo/zovo_io_stream.h"
#include "tests/support/scratch_directory.h"
#include "tests/view/fake_files.h"
#include "view/format_registry.h"
#include "view/metadata_records.h"

namespace {

using QRX::CError;
using QRX::CPacketId;
using QRX::CWideText;
using QRX::SDK::CZOVO3IOStream;
using QRX::SDK::CZOVOCache;
using QRX::SDK::CZOVOCacheManager;
using QRX::SDK::CZOVOIOStream;
using QRX::SDK::PacketIOStream;
using Ids = std::vector<uint32_t>;

// A fake file that keeps what the stream hands it.
class CRecordingFile : public QRX::test::CFakeFile {
public:
    // Defaults to the VAV kind, which the version 3 tests rely on for their sorted pending lists.
    explicit CRecordingFile(int32_t nKind = QRX::SDK::FILE_KIND_VAV) : CFakeFile(nKind) {}
    // A repeated delivery of the same id overwrites the map entry but adds another entry to
    // m_Order. This lets tests catch a block that was delivered twice.
    void ReceivedBlock(uint32_t nBlock, const void* pData, uint32_t nLength) override
    {
        const auto* pBytes = static_cast<const uint8_t*>(pData);
        m_Delivered[nBlock] = std::string(pBytes, pBytes + nLength);
        m_Order.push_back(nBlock);
    }
    std::map<uint32_t, std::string> m_Delivered;
    Ids m_Order;
};

// The streams with the disk cache reachable, as their open leaves it.
template <class Stream>
class CTestStream : public Stream {
public:
    using Stream::Stream;
    // The this-> is needed because Stream is a dependent base. Callers set the pointer back to
    // nullptr before the stream is destroyed, since the fixture's cache belongs to the manager.
    void AttachDiskCache(CZOVOCache* pCache) { this->m_pDiskCache = pCache; }
};

// Nothing listens on port 1 of the loopback address, so any real open of this URL fails.
const CWideText kUrl(u"zovo://127.0.0.1:1/images/sample.vav");

// The pointer is only valid while the string it came from is alive.
const uint8_t* Bytes(const std::string& text)
{
    return reinterpret_cast<const uint8_t*>(text.data());
}

// ---- The base -----------------------------------------------------------------------------------------

TEST(ZOVOStreamBase, AnswersOfAStreamWithoutTransport)
{
    CRecordingFile file;
    // The extra header text is kept as given, and the stream reports protocol version 2.
    CZOVOIOStream stream(&file, kUrl, CWideText(u"X-Extra: 1"));
    EXPECT_EQ(stream.GetProtocolVersion(), 2);
    EXPECT_FALSE(stream.IsConnected());
    EXPECT_FALSE(stream.IsPolling());
    EXPECT_TRUE(stream.IsPacketStream());
    EXPECT_EQ(stream.GetHttpHeaders().Length(), CWideText(u"X-Extra: 1").Length());
    EXPECT_TRUE(stream.GetHttpHeaders().EqualsNoCase(CWideText(u"X-Extra: 1")));
    // No request has been made, so there is nothing to ask for again.
    EXPECT_FALSE(stream.ShouldRequestAgain(4));
    EXPECT_FALSE(stream.SendRequests().Failed());

    QRXFileStatistics statistics{};
    QRXFileMetaData metaData{};
    QRXRPCData* pRpc = nullptr;
    // Before any open response arrives, statistics, metadata and RPC data all answer "unsupported
    // file type", and the RPC pointer stays null.
    EXPECT_EQ(stream.GetStatistics(statistics).GetCode(), QRX_ERROR_UNSUPPORTED_FILE_TYPE);
    EXPECT_EQ(stream.GetMetaData(metaData).GetCode(), QRX_ERROR_UNSUPPORTED_FILE_TYPE);
    EXPECT_EQ(stream.GetRPCData(pRpc).GetCode(), QRX_ERROR_UNSUPPORTED_FILE_TYPE);
    EXPECT_EQ(pRpc, nullptr);

    // Nothing arrived, so a reader's drain hands nothing over.
    stream.ProcessReceivedPackets();
    EXPECT_TRUE(file.m_Delivered.empty());
    // Nothing listens on port 1: the connection cannot open its down link.
    EXPECT_EQ(stream.Open(kUrl, false).GetCode(), QRX_ERROR_NET_SEND_HEADER);
    EXPECT_FALSE(stream.IsConnected());
    // The open's error stays the stream's until the next open.
    EXPECT_EQ(stream.Close().GetCode(), QRX_ERROR_NET_SEND_HEADER);
}

TEST(ZOVOStreamBase, DeliverBlockReachesTheFile)
{
    CRecordingFile file;
    CZOVOIOStream stream(&file, kUrl, CWideText());
    const std::string bytes = "block";
    // DeliverBlock passes the bytes through to the file's ReceivedBlock under the same id.
    stream.DeliverBlock(9, bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(file.m_Delivered.at(9), bytes);
}

TEST(ZOVOStreamBase, RequestAndCancelListsOfVersion2)
{
    // Single requests and cancels use the first id of a step; the batch forms take the whole list.
    enum EOp { Request, Cancel, RequestAll, CancelAll };
    struct SStep {
        EOp eOp;
        Ids ids;
    };
    // For example, in the last row the requests {1, 2, 3} followed by the cancels {2, 3} leave the
    // requests {1} and the cancels {2, 3}.
    const struct {
        const char* pszName;
        std::vector<SStep> steps;
        Ids requests;
        Ids cancels;
    } cases[] = {
        {"a request already queued is not queued again", {{Request, {4}}, {Request, {4}}}, {4}, {}},
        {"a request takes its id out of the cancels", {{Cancel, {4}}, {Cancel, {5}}, {Request, {4}}}, {4}, {5}},
        {"a cancel takes every copy out of the requests", {{RequestAll, {4, 5}}, {Cancel, {4}}, {Cancel, {4}}}, {5}, {4}},
        {"a batch repeating a queued id is ignored whole", {{Request, {5}}, {RequestAll, {6, 5, 7}}}, {5}, {}},
        {"a batch goes in its own order", {{RequestAll, {9, 3, 6}}}, {9, 3, 6}, {}},
        {"cancels into an empty list keep the batch whole", {{CancelAll, {3, 3}}}, {}, {3, 3}},
        {"cancels into a list add only new ids", {{Cancel, {3}}, {CancelAll, {3, 4}}}, {}, {3, 4}},
        {"a cancel batch empties the requests of its ids", {{RequestAll, {1, 2, 3}}, {CancelAll, {2, 3}}}, {1}, {2, 3}},
    };
    // Each case starts from a new stream with empty lists.
    for (const auto& c : cases) {
        CRecordingFile file;
        CZOVOIOStream stream(&file, kUrl, CWideText());
        for (const SStep& step : c.steps) {
            switch (step.eOp) {
            case Request: stream.RequestPacket(CPacketId(step.ids[0])); break;
            case Cancel: stream.CancelPacket(CPacketId(step.ids[0])); break;
            case RequestAll: stream.RequestPackets(step.ids); break;
            case CancelAll: stream.CancelPackets(step.ids); break;
            }
        }
        EXPECT_EQ(stream.GetRequestList(), c.requests) << c.pszName;
        EXPECT_EQ(stream.GetCancelList(), c.cancels) << c.pszName;
    }
}

// ---- The version 3 stream without a server ----------------------------------------------------------------

TEST(ZOVO3Stream, PendingListOfAVavDatasetIsAscendingWithoutDuplicates)
{
    struct SStep {
        bool bBatch;
        Ids ids;
    };
    // In the third row, 4 is already queued, so the batch 9, 1, 4, 6 drops its 4 and sorts the
    // rest in, giving 1, 4, 6, 9. A first batch into an empty list stays as given, repeated 3
    // included.
    const struct {
        const char* pszName;
        std::vector<SStep> steps;
        Ids pending;
    } cases[] = {
        {"7, 3, 5, 3 one by one", {{false, {7}}, {false, {3}}, {false, {5}}, {false, {3}}}, {3, 5, 7}},
        {"a first batch keeps its order", {{true, {7, 3, 5, 3}}}, {7, 3, 5, 3}},
        {"a later batch is sorted in", {{false, {4}}, {true, {9, 1, 4, 6}}}, {1, 4, 6, 9}},
        {"smaller than the first goes in front", {{false, {8}}, {false, {2}}}, {2, 8}},
        {"greater than the last goes at the end", {{false, {2}}, {false, {8}}, {false, {8}}}, {2, 8}},
    };
    for (const auto& c : cases) {
        CRecordingFile file;
        CZOVO3IOStream stream(&file, kUrl, CWideText());
        for (const SStep& step : c.steps) {
            if (step.bBatch)
                stream.RequestPackets(step.ids);
            else
                stream.RequestPacket(CPacketId(step.ids[0]));
        }
        EXPECT_EQ(stream.GetPendingList(), c.pending) << c.pszName;
    }
}

TEST(ZOVO3Stream, CancelsLeaveThePendingListAndResetOutstandingIds)
{
    CRecordingFile file;
    CZOVO3IOStream stream(&file, kUrl, CWideText());
    // As the first batch into an empty list, 7, 3, 7, 5 is kept as it stands.
    stream.RequestPackets({7, 3, 7, 5});
    stream.SetPacketStatus(CPacketId(7), PacketIOStream::kStatusRequested);
    stream.SetPacketStatus(CPacketId(5), PacketIOStream::kStatusReceived);
    // Cancelling 7 removes its first copy, and its status goes from requested back to unknown.
    stream.CancelPacket(CPacketId(7));
    EXPECT_EQ(stream.GetPendingList(), (Ids{3, 7, 5}));  // the first copy only
    EXPECT_EQ(stream.GetPacketStatus(CPacketId(7)), PacketIOStream::kStatusUnknown);
    // A cancel batch removes 5 and 3 from the list.
    stream.CancelPackets({5, 3});
    EXPECT_EQ(stream.GetPendingList(), (Ids{7}));
    // A received block stays received.
    EXPECT_EQ(stream.GetPacketStatus(CPacketId(5)), PacketIOStream::kStatusReceived);
}

TEST(ZOVO3Stream, ArrivalsAreDeliveredOnlyForRequestedIds)
{
    CRecordingFile file;
    CZOVO3IOStream stream(&file, kUrl, CWideText());
    const std::string bytes = "payload";
    const auto size = static_cast<uint32_t>(bytes.size());
    // Only an id marked as requested is passed to the file when its block arrives.
    stream.SetPacketStatus(CPacketId(1), PacketIOStream::kStatusRequested);
    stream.OnBlockReceived(1, Bytes(bytes), size);
    stream.OnBlockReceived(1, Bytes(bytes), size);  // a second arrival is not delivered again
    stream.OnBlockReceived(2, Bytes(bytes), size);  // never requested (or cancelled)
    EXPECT_EQ(file.m_Order, Ids{1});
    EXPECT_EQ(file.m_Delivered.at(1), bytes);
    // Delivery moves the status to received, which is why the second arrival of 1 is dropped.
    EXPECT_EQ(stream.GetPacketStatus(CPacketId(1)), PacketIOStream::kStatusReceived);
    EXPECT_EQ(stream.GetPacketStatus(CPacketId(2)), PacketIOStream::kStatusUnknown);

    // A failed block is forgotten, so the next request asks for it again.
    stream.SetPacketStatus(CPacketId(3), PacketIOStream::kStatusRequested);
    // A failed block goes back to unknown, not to requested.
    stream.OnBlockFailed(3, QRX_ERROR_UNKNOWN);
    EXPECT_EQ(stream.GetPacketStatus(CPacketId(3)), PacketIOStream::kStatusUnknown);
}

TEST(ZOVO3Stream, OpacityLayerAddress)
{
    const struct {
        const char16_t* pszUrl;
        const char16_t* pszOpacity;
    } cases[] = {
        {u"zovo://host/a.vav", u"zovo://host/a.vav%7c2"},
        {u"zovo://host/a.vav|1", u"zovo://host/a.vav%7c2|1"},
        {u"veriv://host/a.vav|1|2", u"veriv://host/a.vav%7c2|1|2"},
        {u"zovo://host/a.vav|", u"zovo://host/a.vav%7c2|"},
    };
    for (const auto& c : cases) {
        const CWideText opacity = CZOVO3IOStream::OpacityUrl(CWideText(c.pszUrl));
        EXPECT_EQ(std::u16string(opacity.c_str()), std::u16string(c.pszOpacity));
    }
}

// ---- The disk cache in front of the server ----------------------------------------------------------------

class ZOVO3StreamCache : public ::testing::Test {
protected:
    // The free-space query is stubbed to 2^40 bytes before the manager is created. The location
    // and enable switch are set before CreateCache, which keys a cache on kUrl with an open
    // response, the last-modified text "LM" and the version 3 stream's blocks per cache file.
    void SetUp() override
    {
        CZOVOCacheManager::SetFreeSpaceQueryForTest([](const CWideText&) { return int64_t(1) << 40; });
        CZOVOCacheManager::CreateInstance();
        Manager().SetLocation(CWideText(m_Scratch.Path().c_str()));
        Manager().SetEnabled(true);
        const std::string response = "open response";
        m_pCache = Manager().CreateCache(kUrl, reinterpret_cast<const uint8_t*>(response.data()),
                                         static_cast<uint32_t>(response.size()), CWideText(u"LM"),
                                         CZOVO3IOStream::kBlocksPerCacheFile);
        ASSERT_NE(m_pCache, nullptr);
    }
    void TearDown() override
    {
        // The manager is destroyed first, and with it the cache the fixture made, before the
        // free-space stub is removed.
        CZOVOCacheManager::DestroyInstance();
        CZOVOCacheManager::SetFreeSpaceQueryForTest(nullptr);
    }
    static CZOVOCacheManager& Manager() { return *CZOVOCacheManager::GetInstance(); }
    // Flushing after the queue puts the block on disk before any read. The ASSERT ends only this
    // helper, not the test.
    void Store(uint32_t nId, const std::string& bytes)
    {
        ASSERT_TRUE(m_pCache->QueuePacket(
            CZOVOCache::CPacket(nId, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()))));
        m_pCache->Flush();
    }
    // Flushes first so that queued arrivals can be read back. An id the cache does not hold reads
    // as "(none)".
    std::string Cached(uint32_t nId)
    {
        m_pCache->Flush();
        CZOVOCache::CPacket packet;
        if (!m_pCache->ReadBlock(nId, packet))
            return "(none)";
        return std::string(reinterpret_cast<const char*>(packet.GetData()), packet.GetLength());
    }

    QRX::test::CScratchDirectory m_Scratch;
    CZOVOCache* m_pCache = nullptr;
};

TEST_F(ZOVO3StreamCache, IdsTheCacheHoldsAreDeliveredWithoutAskingTheServer)
{
    Store(4, "four");
    Store(6, "six");
    CRecordingFile file;
    CTestStream<CZOVO3IOStream> stream(&file, kUrl, CWideText());
    stream.AttachDiskCache(m_pCache);
    // Requests 6 then 4, and both are held in the cache.
    stream.RequestPackets({6, 4});
    // Nothing is left for the server, which is the "nothing pending" answer.
    EXPECT_EQ(stream.SendRequests().GetCode(), QRX_ERROR_SERVER);
    // Cached blocks are delivered in request order, 6 then 4, and leave the pending list empty.
    EXPECT_EQ(file.m_Order, (Ids{6, 4}));
    EXPECT_EQ(file.m_Delivered.at(4), "four");
    EXPECT_EQ(stream.GetPacketStatus(CPacketId(6)), PacketIOStream::kStatusReceived);
    EXPECT_TRUE(stream.GetPendingList().empty());
    // Already received: a second request delivers nothing more.
    stream.RequestPacket(CPacketId(4));
    EXPECT_EQ(stream.SendRequests().GetCode(), QRX_ERROR_SERVER);
    EXPECT_EQ(file.m_Order, (Ids{6, 4}));
    stream.AttachDiskCache(nullptr);  // the fixture's cache is the manager's to release
}

TEST_F(ZOVO3StreamCache, EveryArrivalReachesTheCacheDeliveredOrNot)
{
    CRecordingFile file;
    CTestStream<CZOVO3IOStream> stream(&file, kUrl, CWideText());
    stream.AttachDiskCache(m_pCache);
    stream.SetPacketStatus(CPacketId(1), PacketIOStream::kStatusRequested);
    const std::string one = "one", cancelled = "cancelled";
    stream.OnBlockReceived(1, Bytes(one), static_cast<uint32_t>(one.size()));
    // Block 2 was never requested, so it is not delivered, but it is still written to the cache.
    stream.OnBlockReceived(2, Bytes(cancelled), static_cast<uint32_t>(cancelled.size()));
    EXPECT_EQ(file.m_Order, Ids{1});
    EXPECT_EQ(Cached(1), one);
    EXPECT_EQ(Cached(2), cancelled);
    stream.AttachDiskCache(nullptr);
}

TEST(ZOVO3Stream, AnswersBeforeTheOpen)
{
    CRecordingFile file;
    CZOVO3IOStream stream(&file, kUrl, CWideText());
    // A fresh version 3 stream already has a client, and reports no connection and no polling.
    EXPECT_EQ(stream.GetProtocolVersion(), 3);
    EXPECT_FALSE(stream.IsConnected());
    EXPECT_FALSE(stream.IsPolling());
    ASSERT_NE(stream.GetClient(), nullptr);
    // No open response yet, so no server texts.
    QRXFileStatistics statistics{};
    QRXFileMetaData metaData{};
    QRXRPCData* pRpc = nullptr;
    EXPECT_EQ(stream.GetStatistics(statistics).GetCode(), QRX_ERROR_UNSUPPORTED_FILE_TYPE);
    EXPECT_EQ(stream.GetMetaData(metaData).GetCode(), QRX_ERROR_UNSUPPORTED_FILE_TYPE);
    EXPECT_EQ(stream.GetRPCData(pRpc).GetCode(), QRX_ERROR_UNSUPPORTED_FILE_TYPE);
}

TEST(ZOVO3Stream, SendRequestsWithNothingPendingIsAServerError)
{
    CRecordingFile file;
    CZOVO3IOStream stream(&file, kUrl, CWideText());
    // With nothing pending, SendRequests answers with the server error code, the same answer as
    // when the cache fills every request.
    EXPECT_EQ(stream.SendRequests().GetCode(), QRX_ERROR_SERVER);
}

// ---- The registry's maker ----------------------------------------------------------------------------------

TEST(RemoteStreamMaker, MakesStreamsOfBothVersions)
{
    CRecordingFile file;
    // A false last argument gives a version 2 stream that is not a CZOVO3IOStream; true gives a
    // CZOVO3IOStream.
    std::unique_ptr<PacketIOStream> pVersion2(QRX::SDK::MakeZOVOStream(file, kUrl, CWideText(), false));
    ASSERT_NE(pVersion2, nullptr);
    EXPECT_EQ(pVersion2->GetProtocolVersion(), 2);
    EXPECT_EQ(dynamic_cast<CZOVO3IOStream*>(pVersion2.get()), nullptr);
    std::unique_ptr<PacketIOStream> pStream(QRX::SDK::MakeZOVOStream(file, kUrl, CWideText(), true));
    ASSERT_NE(pStream, nullptr);
    EXPECT_EQ(pStream->GetProtocolVersion(), 3);
    EXPECT_NE(dynamic_cast<CZOVO3IOStream*>(pStream.get()), nullptr);
}

TEST(RemoteStreamMaker, IsSetWhileStoppedOnly)
{
    using QRX::SDK::CFormatRegistry;
    // The previous maker is saved, so it can be restored once the test ends.
    const CFormatRegistry::RemoteStreamMaker pfnBefore = CFormatRegistry::GetRemoteStreamMaker();
    EXPECT_TRUE(CFormatRegistry::SetRemoteStreamMaker(QRX::SDK::MakeZOVOStream));
    EXPECT_EQ(CFormatRegistry::GetRemoteStreamMaker(), &QRX::SDK::MakeZOVOStream);
    // While the registry is running, setting a maker fails and the current one stays.
    CFormatRegistry::SetRunning(true);
    EXPECT_FALSE(CFormatRegistry::SetRemoteStreamMaker(nullptr));
    EXPECT_EQ(CFormatRegistry::GetRemoteStreamMaker(), &QRX::SDK::MakeZOVOStream);
    // Running is switched off before the saved maker is put back, since the set would fail
    // otherwise.
    CFormatRegistry::SetRunning(false);
    EXPECT_TRUE(CFormatRegistry::SetRemoteStreamMaker(pfnBefore));
}

}  // namespace
