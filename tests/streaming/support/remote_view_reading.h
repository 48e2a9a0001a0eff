#pragma once

// What the tests that read remote datasets through views share: the toolkit set up for them, square
// fixture images, the whole-image window, the wait until a remote window equals the local one, and
// the rounds against a hostile server.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/config.h"
#include "streaming/cache/zovo_cache.h"
#include "streaming/register_streaming.h"
#include "streaming/streaming_timing.h"
#include "streaming/zovo/zovo_io_stream.h"
#include "tests/streaming/support/zovo_server.h"
#include "tests/support/prefs_roots.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/scratch_directory.h"
#include "tests/vav/support/flat_view_reading.h"
#include "tests/vav/support/vav_fixture_writer.h"
#include "vav/file/vav_file.h"
#include "view/c_interface.h"
#include "view/format_registry.h"
#include "view/view.h"

namespace QRX::test::vav {

// The toolkit with the formats a test registers and streaming (version 3 first), private preferences
// and a private disk-cache location.
class CRemoteViewTest : public ::testing::Test {
protected:
    // Registers the file kinds the test reads; false when that fails.
    virtual bool RegisterFormats() = 0;

    void SetUp() override
    {
        ASSERT_TRUE(SDK::CFormatRegistry::Clear());
        ASSERT_TRUE(RegisterFormats());
        ASSERT_TRUE(SDK::RegisterStreaming());
        QRXsdkInit();
        ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO3_ENABLE, 1), QRX_ERROR_NONE);
        ASSERT_EQ(QRXGetConfig(QRXCFG_BLOCKING_TIME_MS, &m_nBlockingTimeMs), QRX_ERROR_NONE);
    }
    void TearDown() override
    {
        (void)QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_ENABLE, 0);
        (void)QRXSetConfig(QRXCFG_BLOCKING_TIME_MS, m_nBlockingTimeMs);
        QRXsdkShutdown();
        (void)SDK::CFormatRegistry::Clear();
    }

    // A read waits only briefly for blocks that have not arrived, for tests that read again and again
    // while blocks are lost on purpose. (Progressive views are not used: their refresh sets the view on
    // a pool thread while the test sets it too.)
    static void ReadsWaitBriefly() { ASSERT_EQ(QRXSetConfig(QRXCFG_BLOCKING_TIME_MS, 100), QRX_ERROR_NONE); }

    // The disk block cache on, in the test's own location.
    void UseDiskCache()
    {
        const std::string location = m_Scratch / "blocks";
        ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_LOCATION, location.c_str()), QRX_ERROR_NONE);
        ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_ENABLE, 1), QRX_ERROR_NONE);
    }

    // Writes the dataset's bytes to a local file of that name; its path.
    std::string WriteLocal(const std::string& name, const zovo::Bytes& bytes)
    {
        const std::string path = m_Scratch / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }

    int32_t m_nBlockingTimeMs = 0;
    CScratchDirectory m_Scratch;
    CScopedPrefsRoots m_Prefs;
    std::string m_sCacheHome = m_Scratch / "cache";
    CScopedVariable m_CacheHome{"XDG_CACHE_HOME", m_sCacheHome.c_str()};
};

// A server for tests that lose sessions and connections on purpose: dropped connections and retries
// use far more connections than an honest exchange, and a test may pause between its requests.
inline zovo::SServerSettings PatientServer()
{
    zovo::SServerSettings settings;
    settings.limits.nConnections = 1u << 20;
    settings.limits.nRequests = 1u << 20;
    settings.limits.nIdleMs = 60 * 1000;
    return settings;
}

// The version 2 connection's waits, shortened so that losses and polls show within a test.
inline SDK::SStreamingTiming Version2ShortWaits()
{
    // The send limits and the initial transfer keep their defaults: a TLS handshake on a loaded
    // machine under a sanitizer may take seconds.
    SDK::SStreamingTiming timing;
    timing.nSendPassMs = 10;
    timing.nPollSpacingMs = 20;
    timing.nRebuildSpacingMs = 50;
    timing.nReconnectWaitMs = 2000;
    timing.nDestroyReconnectMs = 2000;
    timing.nDestroyThreadsMs = 5000;
    timing.nDestroyGraceMs = 200;
    return timing;
}

// How long a remote window may take to fill: far beyond what a loopback transfer needs, so only a
// dataset that never completes reaches it.
inline constexpr auto kFillDeadline = std::chrono::seconds(60);

inline FixtureImage Image(uint16_t nBands, uint32_t nSize, uint8_t nLevels)
{
    FixtureImage image;
    image.nWidth = image.nHeight = nSize;
    image.nBands = nBands;
    image.nBlockWidth = image.nBlockHeight = 64;
    image.levels = MakeLevels(nSize, nSize, nBands, nLevels);
    return image;
}

inline SWindow WholeImage(const CFlatView& view, int32_t nDivisor)
{
    QRXFileInfo* pInfo = nullptr;
    if (QRXviewGetFileInfo(view.Get(), &pInfo) != QRX_ERROR_NONE)
        return {};
    const auto nWidth = static_cast<int32_t>(pInfo->nWidth), nHeight = static_cast<int32_t>(pInfo->nHeight);
    return {0, 0, nWidth - 1, nHeight - 1, nWidth / nDivisor, nHeight / nDivisor};
}

// Opens the local file and the server's layer of the same dataset.
inline void OpenLocalAndRemote(const zovo::CZovoServer& server, const std::string& layer, const std::string& localPath,
                               CFlatView& local, CFlatView& remote)
{
    ASSERT_EQ(local.Open(localPath), QRX_ERROR_NONE);
    ASSERT_EQ(remote.Open(server.DatasetUrl(layer)), QRX_ERROR_NONE);
}

// Reads the remote window until it equals the local one; the last difference when it never does.
// With bRetryFailedReads a failed read is read again (a view that lost its session, or whose low band
// has not arrived yet, fails until the next read has asked again).
inline ::testing::AssertionResult FillsLikeTheLocalRead(CFlatView& remote, CFlatView& local, const SWindow& window,
                                                        uint32_t nBands, bool bRetryFailedReads = false)
{
    SPlanes expected, seen;
    if (auto read = local.Read(window, nBands, expected); !read)
        return read;
    const auto deadline = std::chrono::steady_clock::now() + kFillDeadline;
    while (true) {
        auto read = remote.Read(window, nBands, seen);
        if (!read && (!bRetryFailedReads || std::chrono::steady_clock::now() > deadline))
            return read;
        if (read && seen == expected)
            return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() > deadline)
            return ::testing::AssertionFailure() << Describe(window) << " never equalled the local read";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

inline zovo::Bytes ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return zovo::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline uint32_t BandCount(const CFlatView& view)
{
    QRXFileInfo* pInfo = nullptr;
    return QRXviewGetFileInfo(view.Get(), &pInfo) == QRX_ERROR_NONE && pInfo ? pInfo->nBands : 0;
}

// The stream of a remote view (version 2 or 3); null for a local view.
inline SDK::CZOVOIOStream* RemoteStream(const CFlatView& view)
{
    SDK::CFileBase* pFile = reinterpret_cast<CView*>(view.Get())->GetFile();
    return pFile ? dynamic_cast<SDK::CZOVOIOStream*>(pFile->GetPacketStream()) : nullptr;
}

inline VAV::CFile* RemoteVavFile(const CFlatView& view)
{
    return dynamic_cast<VAV::CFile*>(reinterpret_cast<CView*>(view.Get())->GetFile());
}

// Every block the VAV file object holds from the stream, and every block in the dataset's disk cache,
// is the server's true block: a hostile reply may lose blocks but never put other bytes in their place.
inline ::testing::AssertionResult HoldsOnlyTrueBlocks(const CFlatView& remote, const zovo::CZovoServer& server,
                                                      const std::string& layer)
{
    VAV::CFile* pFile = RemoteVavFile(remote);
    SDK::CZOVOIOStream* pStream = RemoteStream(remote);
    if (pFile == nullptr || pStream == nullptr)
        return ::testing::AssertionFailure() << "not a streamed VAV file";
    for (uint32_t nId = 0; nId < pFile->GetBlockCount(); ++nId) {
        zovo::Bytes truth;
        if (!server.TrueBlock(layer, nId, truth))
            return ::testing::AssertionFailure() << "the server has no block " << nId;
        if (pStream->GetPacketStatus(CPacketId(nId)) == SDK::PacketIOStream::kStatusReceived) {
            VAV::CFile::CBlockReadAccessor held;
            if (pFile->FindBlock(held, nId) && held.value().GetData() != nullptr &&
                zovo::Bytes(held.value().GetData(), held.value().GetData() + held.value().GetLength()) != truth)
                return ::testing::AssertionFailure() << "the file holds other bytes for block " << nId;
        }
        SDK::CZOVOCache::CPacket cached;
        if (pStream->GetDiskCache() != nullptr && pStream->GetDiskCache()->ReadBlock(nId, cached) &&
            zovo::Bytes(cached.GetData(), cached.GetData() + cached.GetLength()) != truth)
            return ::testing::AssertionFailure() << "the disk cache holds other bytes for block " << nId;
    }
    return ::testing::AssertionSuccess();
}

// One round against a hostile server: what the server is set to break. Faults that hit opens are set
// before the view opens; an open they break must fail with one of the round's errors, and is tried
// again until one gets through.
struct SHostileRound {
    std::string name;
    std::function<void(zovo::CZovoServer&)> misbehave;
    std::vector<QRXError> brokenOpens;  // empty: the faults hit no open
};

// A round per version 3 fault kind, each with its own seed, and one with a seeded mix of them all.
inline std::vector<SHostileRound> Version3FaultRounds()
{
    std::vector<SHostileRound> rounds;
    for (uint32_t i = 0; i <= zovo::kFaultCount; ++i) {
        zovo::SHostile hostile;
        hostile.nSeed = i + 1;
        if (i < zovo::kFaultCount)
            hostile.faults = {static_cast<zovo::EFault>(i)};  // else every kind
        hostile.nStallMs = 1000;
        rounds.push_back({hostile.faults.empty() ? "mix" : zovo::FaultName(hostile.faults[0]),
                          [hostile](zovo::CZovoServer& server) { server.SetHostile(hostile); }, {}});
    }
    return rounds;
}

// A version 2 connection whose down link breaks tries to reopen it this often, then rebuilds itself as
// often at most before it is lost.
inline constexpr uint32_t kVersion2ReopenTries = 6;
inline constexpr uint32_t kVersion2Rebuilds = 6;

// A round per version 2 fault kind, each with its own seed and packets chunked on every other seed; a
// seeded mix of the faults that hit frames and packets once the view is open; a mix of every kind
// from the open on; and a server gone for longer than the reopen tries, back at the third rebuild. An
// open the faults break fails with one of the connection's receive errors.
inline std::vector<SHostileRound> Version2FaultRounds()
{
    using zovo::EFault2;
    const std::vector<QRXError> brokenOpens = {QRX_ERROR_NET_RECEIVE_TIMEOUT, QRX_ERROR_NET_RECEIVE_HEADER,
                                               QRX_ERROR_NET_RECEIVE_PACKET, QRX_ERROR_NET_ILLEGAL_PACKET_TYPE};
    const std::pair<EFault2, const char*> frameFaults[] = {
        {EFault2::DropInsideFrame, "the down link dropped inside a frame"},
        {EFault2::DropBetweenFrames, "the down link dropped between frames"},
        {EFault2::UnknownCommand, "an unknown frame command"},
        {EFault2::ChunkPastTotal, "chunks past the announced total"},
        {EFault2::ZeroChunkedLength, "a chunked length of 0"},
        {EFault2::StrayChunk, "a stray chunk"},
        {EFault2::FillerStorm, "a filler storm"},
        {EFault2::BlockLengthPastEnd, "k or L past the packet's end"},
        {EFault2::Poll204Storm, "a 204 storm"},
        {EFault2::SlowPost, "POSTs answered slowly"},
    };
    std::vector<EFault2> afterTheOpen;
    for (const auto& [eFault, pszName] : frameFaults)
        afterTheOpen.push_back(eFault);
    std::vector<SHostileRound> rounds;
    auto add = [&rounds](std::string name, std::vector<EFault2> faults, std::vector<QRXError> errors) {
        const uint64_t nSeed = rounds.size() + 1;
        rounds.push_back({std::move(name),
                          [nSeed, faults](zovo::CZovoServer& server) {
                              server.Version2().SetChunked(nSeed % 2 == 0);
                              server.Version2().SetHostile(zovo::SHostile2{nSeed, faults});
                          },
                          std::move(errors)});
    };
    for (const auto& [eFault, pszName] : frameFaults)
        add(pszName, {eFault}, {});
    add("the down link dropped before the initial transfer", {EFault2::DropBeforePreamble}, brokenOpens);
    add("an answer shorter than 16 bytes", {EFault2::ShortOpenAnswer}, brokenOpens);
    add("a mix once open", afterTheOpen, {});
    add("a mix of every kind from the open on", {}, brokenOpens);
    rounds.push_back({"the server gone longer than the reopen tries",
                      [](zovo::CZovoServer& server) { server.Version2().GoAway(kVersion2ReopenTries + 2); }, {}});
    return rounds;
}

// The dataset of the rounds: how the server adds it under a layer, and the check that the remote view
// holds only the server's bytes.
struct SHostileDataset {
    std::string extension;  // of each round's layer
    std::function<bool(zovo::CZovoServer&, const std::string& layer)> add;
    std::function<::testing::AssertionResult(const CFlatView&, const zovo::CZovoServer&, const std::string& layer)> holdsOnlyTrue;
};

// Part 1's invariants in every round: while the server misbehaves, whatever the view's file and disk
// cache hold is the server's; once it is honest, the windows equal the local read (whole image at 1:4
// and 1:1). Each round reads a layer of its own, so nothing it needs is held anywhere yet.
inline void ExpectHostileRoundsToKeepOnlyTrueData(zovo::CZovoServer& server, CFlatView& local, const SHostileDataset& dataset,
                                                  const std::vector<SHostileRound>& rounds)
{
    const uint32_t nBands = BandCount(local);
    ASSERT_GT(nBands, 0u);
    const SWindow windows[] = {WholeImage(local, 4), WholeImage(local, 1)};
    for (size_t nRound = 0; nRound < rounds.size(); ++nRound) {
        const SHostileRound& round = rounds[nRound];
        SCOPED_TRACE(round.name);
        const std::string layer = "/r" + std::to_string(nRound) + dataset.extension;
        ASSERT_TRUE(dataset.add(server, layer));
        if (!round.brokenOpens.empty())
            round.misbehave(server);
        CFlatView remote;
        const auto deadline = std::chrono::steady_clock::now() + kFillDeadline;
        QRXError eOpened = QRX_ERROR_NONE;
        while ((eOpened = remote.Open(server.DatasetUrl(layer))) != QRX_ERROR_NONE && std::chrono::steady_clock::now() < deadline) {
            remote.Close(true);  // a view that failed to open is handed out all the same
            ASSERT_NE(std::find(round.brokenOpens.begin(), round.brokenOpens.end(), eOpened), round.brokenOpens.end())
                << "a broken open gave " << int(eOpened);
        }
        ASSERT_EQ(eOpened, QRX_ERROR_NONE);
        if (round.brokenOpens.empty())
            round.misbehave(server);
        // Reads under hostile replies show what has arrived or fail; what arrived must be true.
        SPlanes seen;
        for (int nRead = 0; nRead < 3; ++nRead) {
            for (const SWindow& window : windows)
                (void)remote.Read(window, nBands, seen);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(dataset.holdsOnlyTrue(remote, server, layer));

        server.SetHostile(std::nullopt);
        server.Version2().SetHostile(std::nullopt);
        for (const SWindow& window : windows)
            EXPECT_TRUE(FillsLikeTheLocalRead(remote, local, window, nBands, true));
        EXPECT_TRUE(dataset.holdsOnlyTrue(remote, server, layer));
        remote.Close(true);
    }
}

}  // namespace QRX::test::vav
