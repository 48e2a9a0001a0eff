// The once-only steps of a shared code stream raced by several threads: tile creation, the SOT walk,
// the scans and a tile's first parse each run once and every caller sees the outcome; the read-stream
// pool hands each reader a stream of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "jpc/codestream/packet.h"
#include "jpc/codestream/plt_marker.h"
#include "jpc/codestream/tile.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/jpc/support/synthetic_stream.h"
#include "tests/support/test_data.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

std::vector<uint8_t> GridOfTiles(uint32_t nAcross, uint32_t nDown)
{
    // Builds nAcross x nDown tiles of 16 x 16 pixels, with one tile part per tile in index order
    // and EOC at the end. For example, 6 x 5 gives tiles 0 to 29.
    SSynthesisGeometry geometry;
    geometry.nXsiz = 16 * nAcross;
    geometry.nYsiz = 16 * nDown;
    geometry.nXTsiz = 16;
    geometry.nYTsiz = 16;
    CSegmentBytes bytes;
    AddMainHeader(bytes, geometry);
    for (uint32_t t = 0; t < nAcross * nDown; ++t)
        AddTilePart(bytes, uint16_t(t), 0, 1);
    return AddEOC(bytes).Get();
}

template <class TWork>
void OnThreads(int nThreads, TWork work)
{
    // Every thread spins on bGo, which is set only after all of them are created, so their work
    // starts close together. OnThreads returns after every thread has joined.
    std::atomic<bool> bGo{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < nThreads; ++i)
        threads.emplace_back([&, i] {
            while (!bGo.load())
                std::this_thread::yield();
            work(i);
        });
    bGo = true;
    for (std::thread& thread : threads)
        thread.join();
}

TEST(CodeStreamThreads, TilesAreCreatedOnce)
{
    CCodeStreamFile file;
    ASSERT_FALSE(file.OpenBytes(GridOfTiles(8, 8)).Failed());
    // Each thread records the tiles it sees. All six lists must hold the same pointers, so the
    // tiles were created once.
    std::vector<std::vector<CTilePartHeader*>> seen(6);
    OnThreads(6, [&](int i) {
        EXPECT_TRUE(file.CreateTiles(&file, 0, 0xFFFFFFFFu));
        file.GetTiles(seen[size_t(i)]);
    });
    for (const auto& tiles : seen)
        EXPECT_EQ(tiles, seen[0]);
    for (CTilePartHeader* pTile : seen[0])
        ASSERT_NE(pTile, nullptr);
}

TEST(CodeStreamThreads, ScansAndFirstParsesRunOnceAndReportTheirOutcome)
{
    CCodeStreamFile file;
    ASSERT_FALSE(file.OpenBytes(GridOfTiles(6, 5)).Failed());
    ASSERT_TRUE(file.CreateTiles(&file, 0, 0xFFFFFFFFu));
    std::atomic<int> nFailures{0};
    OnThreads(6, [&](int i) {
        // Every thread borrows its own pooled stream and runs the tile-part offset scan. The state
        // must end as ONCE_DONE, with no caller seeing a failure.
        CJPC::SPooledStream* pEntry = file.GetPooledStream();
        if (pEntry == nullptr || file.CalcTPOffsets(file, *pEntry->m_pStream).Failed())
            ++nFailures;
        file.ReleasePooledStream(pEntry, true);
        for (int32_t t = 0; t < 30; ++t) {
            // (t + 5i) % 30 starts each thread at a different tile, thread 2 at tile 10, so first
            // parses of the same tile overlap across threads.
            CTilePartHeader* pTile = file.GetTile((t + 5 * i) % 30, true, true);
            if (pTile == nullptr || !pTile->IsParsed())
                ++nFailures;
            if (pTile != nullptr)
                pTile->UnRef();
        }
    });
    EXPECT_EQ(nFailures.load(), 0);
    EXPECT_EQ(file.m_nOffsetState.load(), ONCE_DONE);
    // Each reference taken above was dropped with UnRef, so every count is back to 0.
    for (int32_t t = 0; t < 30; ++t)
        EXPECT_EQ(file.GetTile(t, false, false)->GetRefCount(), 0);
}

TEST(CodeStreamThreads, ParseMainSOTsRacedRunsOnce)
{
    CCodeStreamFile file(false);
    ASSERT_FALSE(file.OpenBytes(GridOfTiles(4, 4)).Failed());
    std::atomic<int> nFailures{0};
    OnThreads(4, [&](int) {
        CJPC::SPooledStream* pEntry = file.GetPooledStream();
        // Four threads walk the SOT markers at the same time. The walk must end as ONCE_DONE with
        // all 16 tiles parsed.
        if (pEntry == nullptr || file.ParseMainSOTs(file, *pEntry->m_pStream, 0).Failed())
            ++nFailures;
        file.ReleasePooledStream(pEntry, true);
    });
    EXPECT_EQ(nFailures.load(), 0);
    EXPECT_EQ(file.m_nSOTState.load(), ONCE_DONE);
    for (int32_t t = 0; t < 16; ++t) {
        CTilePartHeader* pTile = file.GetTile(t, false, false);
        ASSERT_NE(pTile, nullptr);
        EXPECT_TRUE(pTile->IsParsed());
    }
}

TEST(CodeStreamThreads, PooledStreamsAreExclusive)
{
    CCodeStreamFile file;
    ASSERT_FALSE(file.OpenBytes(GridOfTiles(2, 2)).Failed());
    std::mutex mutex;
    std::set<CIOStream*> inUse;
    std::atomic<int> nClashes{0};
    OnThreads(8, [&](int) {
        for (int n = 0; n < 200; ++n) {
            CJPC::SPooledStream* pEntry = file.GetPooledStream();
            ASSERT_NE(pEntry, nullptr);
            {
                std::lock_guard<std::mutex> lock(mutex);
                // The insert fails when another thread still holds the same stream, which counts
                // as a clash.
                if (!inUse.insert(pEntry->m_pStream).second)
                    ++nClashes;
            }
            uint16_t nCode = 0;
            // Every borrowed stream reads the SOC marker, 0xFF4F, from offset 0.
            EXPECT_TRUE(pEntry->m_pStream->Seek(0, 0) && pEntry->m_pStream->ReadMSB(nCode));
            EXPECT_EQ(nCode, 0xFF4F);
            {
                std::lock_guard<std::mutex> lock(mutex);
                inUse.erase(pEntry->m_pStream);
            }
            file.ReleasePooledStream(pEntry, true);
        }
    });
    EXPECT_EQ(nClashes.load(), 0);
}

TEST(CodeStreamThreads, FreeLengthsGivesUpWhileAnotherThreadHoldsTheList)
{
    CPLTMarker plt;
    plt.AllocLengths();
    plt.AddLength({7, 0});
    std::atomic<bool> bHeld{false};
    std::atomic<bool> bRelease{false};
    std::thread holder([&] {
        // The holder keeps the list's mutex until bRelease is set.
        plt.m_Mutex_PLT.Lock();
        bHeld = true;
        while (!bRelease.load())
            std::this_thread::yield();
        plt.m_Mutex_PLT.Unlock();
    });
    while (!bHeld.load())
        std::this_thread::yield();
    // FreeLengths does not wait. While the mutex is held elsewhere it returns false and leaves the
    // lengths allocated.
    EXPECT_FALSE(plt.FreeLengths());
    EXPECT_NE(plt.GetLengths(), nullptr);
    bRelease = true;
    holder.join();
    EXPECT_TRUE(plt.FreeLengths());
    // Once it succeeds, m_nNumLengths still reports the one length added.
    EXPECT_EQ(plt.m_nNumLengths, 1u);
}

TEST(CodeStreamThreads, PacketsAcrossTilePartsLookedUpTogether)
{
    // Later tile parts are read by the lookups themselves, from several threads at once; each thread
    // walks all packets from its own start and must see the places a single thread sees.
    const std::string path = DataPath("j2k/cs_tpR_plt.j2k");
    // A single-threaded pass records each packet's offset and length as the reference.
    std::vector<std::pair<uint64_t, uint64_t>> expected;
    {
        CCodeStreamFile file;
        ASSERT_FALSE(file.OpenFile(path).Failed());
        ASSERT_TRUE(file.CreateTiles(&file, 0, 0xFFFFFFFFu));
        ASSERT_FALSE(file.CalcTPOffsets(file, *file.GetStream()).Failed());
        const uint32_t nPackets = file.GetNumPackets();
        for (uint32_t n = 0; n < nPackets; ++n) {
            std::unique_ptr<CPacket> pPacket(file.GetPacketHeader(n));
            ASSERT_NE(pPacket, nullptr);
            expected.emplace_back(pPacket->m_nOffset, pPacket->m_nLength);
        }
    }
    ASSERT_GT(expected.size(), 8u);
    CCodeStreamFile file;
    ASSERT_FALSE(file.OpenFile(path).Failed());
    ASSERT_TRUE(file.CreateTiles(&file, 0, 0xFFFFFFFFu));
    ASSERT_FALSE(file.CalcTPOffsets(file, *file.GetStream()).Failed());
    std::atomic<int> nWrong{0};
    OnThreads(4, [&](int i) {
        const size_t nCount = expected.size();
        for (size_t k = 0; k < nCount; ++k) {
            // Thread i starts i quarters of the way round and wraps. With 40 packets, thread 3
            // starts at 30.
            const uint32_t n = static_cast<uint32_t>((k + size_t(i) * nCount / 4) % nCount);
            uint32_t nTile = 0;
            int32_t nIndex = static_cast<int32_t>(n);
            // Even threads look packets up by number, odd ones through GetNextPacketHeader from
            // tile 0 at index n. Both must match the reference.
            std::unique_ptr<CPacket> pPacket(i % 2 == 0 ? file.GetPacketHeader(n) : file.GetNextPacketHeader(nTile, nIndex));
            if (!pPacket || pPacket->m_nOffset != expected[n].first || pPacket->m_nLength != expected[n].second)
                ++nWrong;
        }
    });
    EXPECT_EQ(nWrong.load(), 0);
}

}  // namespace
}  // namespace QRX::test
