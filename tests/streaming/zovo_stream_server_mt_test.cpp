// The version 3 stream against the loopback image server: what the dataset's kind decides (pending
// order, abandoning cancelled requests), the opacity layer of a VAV dataset, and the disk cache
// between two opens. Blocks arrive on the download workers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/config.h"
#include "streaming/cache/zovo_cache.h"
#include "streaming/register_streaming.h"
#include "streaming/zovo/zovo3_stream.h"
#include "tests/streaming/support/zovo_server.h"
#include "tests/support/prefs_roots.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/scratch_directory.h"
#include "tests/vav/support/flat_view_reading.h"
#include "tests/vav/support/vav_fixture_writer.h"
#include "tests/view/fake_files.h"
#include "vav/engine/resolution.h"
#include "vav/engine/vav_component.h"
#include "vav/file/vav_file.h"
#include "vav/registry/register_vav.h"
#include "view/c_interface.h"
#include "view/format_registry.h"
#include "view/metadata_records.h"
#include "view/view.h"

namespace {

using namespace QRX::test::vav;
using QRX::CPacketId;
using QRX::CWideText;
using QRX::SDK::CZOVO3IOStream;
using QRX::SDK::PacketIOStream;
using QRX::test::CScopedPrefsRoots;
using QRX::test::CScopedVariable;
using QRX::test::CScratchDirectory;
using QRX::test::zovo::Bytes;
using QRX::test::zovo::CZovoServer;
using QRX::test::zovo::IDataset;
using Ids = std::vector<uint32_t>;

// A dataset of a given kind whose block k is k bytes of the value k.
class CCountingDataset : public IDataset {
public:
    // Keeps the kind as one byte, so the int32_t kinds in the tests are narrowed when they are
    // passed in.
    explicit CCountingDataset(uint8_t nKind) : m_nKind(nKind) {}
    uint8_t Kind() const override { return m_nKind; }
    // Four header bytes, so an open stream on this dataset reports a Size() of 4.
    Bytes Header() const override { return Bytes{'h', 'e', 'a', 'd'}; }
    uint32_t BlockCount() const override { return 64; }
    // Ids 0 to 63 give a block; any larger id returns false with the bytes untouched. For example,
    // block 5 is six bytes, each of value 5, because the length is nId + 1.
    bool Block(uint32_t nId, Bytes& bytes) const override
    {
        if (nId >= BlockCount())
            return false;
        bytes.assign(nId + 1, static_cast<uint8_t>(nId));
        return true;
    }

private:
    uint8_t m_nKind;
};

class CStreamingToolkit : public ::testing::Test {
protected:
    // The format registry is emptied before the VAV format and streaming are registered, so each
    // test starts from the same set of makers. The version 3 switch is then set once the SDK has
    // been initialised.
    void SetUp() override
    {
        ASSERT_TRUE(QRX::SDK::CFormatRegistry::Clear());
        ASSERT_TRUE(QRX::VAV::RegisterVavFormat());
        ASSERT_TRUE(QRX::SDK::RegisterStreaming());
        QRXsdkInit();
        ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO3_ENABLE, 1), QRX_ERROR_NONE);
    }
    void TearDown() override
    {
        // Shutdown comes before the registry is cleared, which is the reverse of the order SetUp
        // uses.
        QRXsdkShutdown();
        (void)QRX::SDK::CFormatRegistry::Clear();
    }

    // Members are built in declaration order, so the scratch directory exists before m_sCacheHome
    // is formed from it.
    CScratchDirectory m_Scratch;
    CScopedPrefsRoots m_Prefs;
    std::string m_sCacheHome = m_Scratch / "cache";
    // Points XDG_CACHE_HOME at the scratch cache directory for the fixture's lifetime. It takes
    // m_sCacheHome.c_str(), so it must stay declared after that string.
    CScopedVariable m_CacheHome{"XDG_CACHE_HOME", m_sCacheHome.c_str()};
};

using ZOVO3StreamServer = CStreamingToolkit;

TEST_F(ZOVO3StreamServer, TheDatasetKindDecidesThePendingOrderAndTheAbandonSwitch)
{
    // Each row pairs a dataset kind with the pending list that the requests 7, 3, 5, 3 should
    // leave, and with the client's abort-on-cancel setting.
    const struct {
        int32_t nKind;
        Ids pending;
        bool bAbortOnCancel;
    } cases[] = {
        {QRX::SDK::FILE_KIND_VAV, {3, 5, 7}, true},
        {QRX::SDK::FILE_KIND_JP2, {7, 3, 5, 3}, false},
    };
    // Every case gets its own server, fake file and stream, so nothing carries over from the
    // previous kind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nKind);
        CZovoServer server;
        // The server dataset is given the same kind as the fake file, narrowed to a byte.
        server.AddDataset("/d", std::make_shared<CCountingDataset>(static_cast<uint8_t>(c.nKind)));
        QRX::test::CFakeFile file(c.nKind);
        const CWideText url(server.DatasetUrl("/d").c_str());
        CZOVO3IOStream stream(&file, url, CWideText());
        ASSERT_FALSE(stream.Open(url, false).Failed());
        EXPECT_TRUE(stream.IsConnected());
        // The stream's size is the length of the dataset header, 4 bytes.
        EXPECT_EQ(stream.Size(), 4);
        // The requests go in one at a time, including a repeated 3, so the list shows how
        // duplicates are handled.
        for (uint32_t nId : {7u, 3u, 5u, 3u})
            stream.RequestPacket(CPacketId(nId));
        EXPECT_EQ(stream.GetPendingList(), c.pending);
        EXPECT_EQ(stream.GetClient()->GetAbortOnCancel(), c.bAbortOnCancel);
        // Only a removal of every copy leaves a kind-2 list without the id.
        stream.CancelPacket(CPacketId(3));
        // Counting the copies of 3 checks every copy, not only the first one found.
        const Ids left = stream.GetPendingList();
        EXPECT_EQ(std::count(left.begin(), left.end(), 3u), 0) << "kind " << c.nKind;
        // The requests still pending go out to the server, after which id 7 must be marked as
        // requested.
        EXPECT_FALSE(stream.SendRequests().Failed());
        EXPECT_EQ(stream.GetPacketStatus(CPacketId(7)), PacketIOStream::kStatusRequested);
        EXPECT_FALSE(stream.Close().Failed());
    }
}

TEST_F(ZOVO3StreamServer, ServerTextsAndReconnection)
{
    // The dataset carries a fixture RPC record, which the stream should hand back after the open.
    CZovoServer server;
    QRX::test::zovo::SDatasetTexts texts;
    texts.rpc = QRX::test::zovo::FixtureRpcRecord();
    server.AddDataset("/d", std::make_shared<CCountingDataset>(1), texts);
    QRX::test::CFakeFile file(QRX::SDK::FILE_KIND_VAV);
    const CWideText url(server.DatasetUrl("/d").c_str());
    CZOVO3IOStream stream(&file, url, CWideText());
    ASSERT_FALSE(stream.Open(url, false).Failed());

    QRXRPCData* pRpc = nullptr;
    // GetRPCData allocates a record for the caller. It is compared byte for byte over
    // sizeof(QRXRPCData) and then released with QRXmetaFreeRpcData.
    ASSERT_FALSE(stream.GetRPCData(pRpc).Failed());
    ASSERT_NE(pRpc, nullptr);
    EXPECT_EQ(std::memcmp(pRpc, texts.rpc.data(), sizeof(QRXRPCData)), 0);
    (void)QRXmetaFreeRpcData(pRpc);

    // Connected: nothing to redo.
    EXPECT_EQ(stream.Reconnect().GetFullMessage().Find(CWideText(u"Client is already connected")) != CWideText::npos,
              true);
}

TEST_F(ZOVO3StreamServer, AVavDatasetKeepsAnOpacityFileOnlyWhenItsLayerOpens)
{
    // The same 128 by 128, three-band image is served with an opacity layer and without one.
    const struct {
        const char* pszName;
        bool bOpacity;
    } cases[] = {{"with an opacity file", true}, {"without", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        V2Fixture fixture;
        fixture.image.nWidth = fixture.image.nHeight = 128;
        fixture.image.nBands = 3;
        fixture.image.nBlockWidth = fixture.image.nBlockHeight = 64;
        // Two levels of 64 by 64 blocks over the 128 by 128 image.
        fixture.image.levels = MakeLevels(128, 128, 3, 2);
        if (c.bOpacity)
            fixture.opacity = std::make_shared<V2Fixture>(MakeOpacityFor(fixture));
        CZovoServer server;
        ASSERT_TRUE(server.AddVavBytes("/a.vav", Build(fixture).bytes));
        CFlatView view;
        ASSERT_EQ(view.Open(server.DatasetUrl("/a.vav")), QRX_ERROR_NONE);
        // The view's handle is a CView underneath. Its file must be a VAV CFile for the opacity
        // accessors to be reached.
        auto* pFile = dynamic_cast<QRX::VAV::CFile*>(reinterpret_cast<QRX::CView*>(view.Get())->GetFile());
        ASSERT_NE(pFile, nullptr);
        EXPECT_EQ(pFile->GetOpacityFile() != nullptr, c.bOpacity);
        ASSERT_NE(pFile->GetPacketStream(), nullptr);
        // The main stream reports the opacity band only when the opacity file opened.
        EXPECT_EQ(pFile->GetPacketStream()->HasAllOpacityBand(), c.bOpacity);
        if (c.bOpacity) {
            QRX::SDK::PacketIOStream* pOpacityStream = pFile->GetOpacityFile()->GetPacketStream();
            ASSERT_NE(pOpacityStream, nullptr);
            // The opacity layer is also streamed with protocol version 3.
            EXPECT_EQ(pOpacityStream->GetProtocolVersion(), 3);
        }
        view.Close(true);
    }
}

TEST_F(ZOVO3StreamServer, ASecondOpenRevalidatesAndDrawsFromTheDiskCache)
{
    // The disk cache location and the enable switch are set before any open, so the first open
    // already writes through the cache.
    const std::string location = m_Scratch / "blocks";
    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_LOCATION, location.c_str()), QRX_ERROR_NONE);
    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_ENABLE, 1), QRX_ERROR_NONE);
    V3Fixture fixture;
    fixture.image.nWidth = fixture.image.nHeight = 128;
    fixture.image.nBands = 1;
    fixture.image.nBlockWidth = fixture.image.nBlockHeight = 64;
    fixture.image.levels = MakeLevels(128, 128, 1, 2);
    const Bytes bytes = Build(fixture).bytes;
    CZovoServer server;
    ASSERT_TRUE(server.AddVavBytes("/a.vav", bytes));
    const std::string path = m_Scratch / "a.vav";
    // The same bytes are written to a local file. Reading that file gives the expected pixels to
    // compare the remote read against.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const SWindow window{0, 0, 127, 127, 128, 128};
    SPlanes expected;
    {
        CFlatView local;
        ASSERT_EQ(local.Open(path), QRX_ERROR_NONE);
        ASSERT_TRUE(local.Read(window, 1, expected));
        local.Close(true);
    }
    // Opens the dataset and reads until the window equals the local read.
    auto readWhole = [&] {
        CFlatView view;
        ASSERT_EQ(view.Open(server.DatasetUrl("/a.vav")), QRX_ERROR_NONE);
        SPlanes seen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        do {
            ASSERT_TRUE(view.Read(window, 1, seen));
            if (seen == expected)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        EXPECT_TRUE(seen == expected);
        view.Close(true);
    };
    readWhole();
    // The first pass must have fetched blocks from the server, or the second pass would prove
    // nothing about the cache.
    const QRX::test::zovo::SCounters afterFirst = server.Counters();
    ASSERT_GT(afterFirst.nBlocksServed, 0u);
    // The blocks went to the disk on the cache manager's thread; the next open finds them there.
    readWhole();
    const QRX::test::zovo::SCounters afterSecond = server.Counters();
    // The second open is answered with exactly one "not modified", and no block is served again,
    // so every block came from the disk.
    EXPECT_EQ(afterSecond.nNotModified, afterFirst.nNotModified + 1);
    EXPECT_EQ(afterSecond.nBlocksServed, afterFirst.nBlocksServed);
    // The disk cache is switched off again before the test returns.
    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_ENABLE, 0), QRX_ERROR_NONE);
}

// Missing-map entries and precinct ids waiting, over every resolution of every band.
struct SMissing {
    // Sums of the missing-map sizes across all resolutions.
    size_t nMissing = 0;
    // Sums of the id-list sizes across all resolutions.
    size_t nWaiting = 0;
};

// Walks every component and every resolution, skipping null entries. Each resolution's id list is
// locked while both of its sizes are read, because download workers can change them at the same
// time.
SMissing CountMissing(QRX::VAV::CFile& file)
{
    SMissing counts;
    for (QRX::VAV::CFile::CComponent* pComponent : file.GetComponents()) {
        if (pComponent == nullptr)
            continue;
        for (uint32_t n = 0; n < pComponent->GetResolutionCount(); ++n) {
            QRX::VAV::CFile::CResolution* pResolution = pComponent->GetResolution(n);
            if (pResolution == nullptr)
                continue;
            QRX::CMutexLock hold(pResolution->GetIDList());
            counts.nMissing += pResolution->GetMissing().size();
            counts.nWaiting += pResolution->GetIDList().m_IDs.size();
        }
    }
    return counts;
}

TEST_F(ZOVO3StreamServer, PrecinctsReadBeforeTheirBlocksArriveAreRecordedUntilTheyDo)
{
    // A 256 by 256 single-band image in 64 by 64 blocks, giving more precincts than the earlier
    // fixtures.
    V2Fixture fixture;
    fixture.image.nWidth = fixture.image.nHeight = 256;
    fixture.image.nBands = 1;
    fixture.image.nBlockWidth = fixture.image.nBlockHeight = 64;
    fixture.image.levels = MakeLevels(256, 256, 1, 2);
    const Bytes bytes = Build(fixture).bytes;
    const std::string path = m_Scratch / "a.vav";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    CZovoServer server;
    ASSERT_TRUE(server.AddVavBytes("/a.vav", bytes));
    const SWindow window{0, 0, 255, 255, 256, 256};
    SPlanes expected, seen;
    CFlatView local, remote;
    ASSERT_EQ(local.Open(path), QRX_ERROR_NONE);
    ASSERT_TRUE(local.Read(window, 1, expected));

    // The server holds back the next block response, so the first read runs before any block has
    // arrived.
    server.HoldNextBlockResponse(0);
    // The remote view is opened with a callback that always returns 0.
    ASSERT_EQ(remote.Open(server.DatasetUrl("/a.vav"), [](QRXFileView) { return int32_t{0}; }), QRX_ERROR_NONE);
    auto* pFile = dynamic_cast<QRX::VAV::CFile*>(reinterpret_cast<QRX::CView*>(remote.Get())->GetFile());
    ASSERT_NE(pFile, nullptr);
    // A progressive read shows what has arrived: nothing yet (or it fails, while a low band is
    // missing). The precincts it decoded without their blocks are released at the end of the read, so
    // the next read decodes them again.
    if (remote.Read(window, 1, seen)) {
        // When the first read does succeed, it cannot yet show the full image.
        EXPECT_FALSE(seen == expected);
    }

    // The held response is released, and the blocks may now come in on the workers.
    server.ReleaseHeld();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Reads while the blocks come in may fail (a low band still missing); the view is read again, as
    // its refresh would.
    while (seen != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)remote.Read(window, 1, seen);
    }
    EXPECT_TRUE(seen == expected);
    remote.Close(false);  // the file stays with the factory, so its maps can be looked at
    // Once all blocks are in, no resolution should still record a missing precinct or an id
    // waiting for one.
    const SMissing after = CountMissing(*pFile);
    EXPECT_EQ(after.nMissing, 0u);
    EXPECT_EQ(after.nWaiting, 0u);
    local.Close(true);
}

TEST_F(ZOVO3StreamServer, AChangedDatasetReplacesItsDiskCache)
{
    const std::string location = m_Scratch / "blocks";
    // Disk cache setup is the same as in the revalidation test.
    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_LOCATION, location.c_str()), QRX_ERROR_NONE);
    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_ENABLE, 1), QRX_ERROR_NONE);
    CZovoServer server;
    // A kind-1 counting dataset, whose four-byte header is what the first open caches.
    server.AddDataset("/d", std::make_shared<CCountingDataset>(1));
    const CWideText url(server.DatasetUrl("/d").c_str());
    QRX::test::CFakeFile file(QRX::SDK::FILE_KIND_VAV);
    // The last-modified text and the open response that the dataset's cache keeps after an open, and
    // the header the stream shows.
    struct SCached {
        std::string lastModified;
        Bytes response;
        int64_t nHeaderLength = 0;
    };
    // Each call opens a fresh stream and records the header length. When a disk cache exists, it
    // also copies that cache's last-modified text and open response before closing.
    auto openOnce = [&] {
        SCached cached;
        CZOVO3IOStream stream(&file, url, CWideText());
        EXPECT_FALSE(stream.Open(url, false).Failed());
        cached.nHeaderLength = stream.Size();
        if (QRX::SDK::CZOVOCache* pCache = stream.GetDiskCache()) {
            pCache->GetLastModified().ToUtf8(cached.lastModified);
            cached.response.assign(pCache->GetOpenResponse(), pCache->GetOpenResponse() + pCache->GetOpenResponseLength());
        }
        (void)stream.Close();
        return cached;
    };
    const SCached before = openOnce();
    // After the first open, the cache's last-modified text matches the server's.
    EXPECT_EQ(before.lastModified, server.LastModified("/d"));
    EXPECT_EQ(before.nHeaderLength, 4);
    // The header changes to three bytes, so the server's copy no longer matches the cached one.
    server.ChangeHeader("/d", Bytes{'n', 'e', 'w'});
    const SCached after = openOnce();
    // The second open replaces the cached last-modified text, and the new header length of 3 shows
    // through.
    EXPECT_EQ(after.lastModified, server.LastModified("/d"));
    EXPECT_EQ(after.nHeaderLength, 3);
    EXPECT_FALSE(after.response.empty());
    // The stored open response is replaced rather than kept.
    EXPECT_NE(after.response, before.response);
    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_ENABLE, 0), QRX_ERROR_NONE);
}

}  // namespace
