// The JPEG 2000 file shared between threads: packet reads racing a purge on another thread, the
// header image built while packets are read, and tiles made once when several threads ask first.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "jpc/codestream/tile.h"
#include "runtime/memory.h"
#include "tests/jp2/jp2_file_fixture.h"

namespace QRX::test {
namespace {

class CAlwaysOverLimitFile : public JP2::CFile {
public:
    bool IsOverCacheLimit(double /*dFactor*/) override { return true; }
};

using SSharedFile = SOpenedFileOf<CAlwaysOverLimitFile>;

// Readers get the same packets while another thread runs every purge stage over and over. On streams
// without packet lengths the purges once deleted precincts between two tile parts of the tile's header
// walk, which then read the later layers' headers against blank code blocks (cs_tpR).
TEST(JP2FileThreads, PacketReadsRaceAPurge)
{
    const std::vector<int32_t> stages{0, 1, 2, 3, 4};
    for (const char* pszName : {"j2k/cs_tpR.j2k", "j2k/cs_sub_tiles_prec.j2k"}) {
        {
            SCOPED_TRACE(pszName);
            SSharedFile shared(DataPath(pszName));
            const std::vector<Bytes> expected = shared.ReadAllPackets();
            ASSERT_FALSE(expected.empty());
            std::atomic<bool> bStop{false};
            std::thread purger([&] {
                while (!bStop.load())
                    for (int32_t nStage : stages)
                        shared.file.PurgeMemory(nStage, 1.0);
            });
            std::atomic<int> nFailed{0}, nWrong{0};
            std::vector<std::thread> readers;
            for (int i = 0; i < 2; ++i) {
                readers.emplace_back([&] {
                    for (int nRound = 0; nRound < 3; ++nRound) {
                        const std::vector<Bytes> got = shared.ReadAllPackets();
                        for (size_t n = 0; n < got.size() && n < expected.size(); ++n) {
                            if (got[n].empty() && !expected[n].empty())
                                ++nFailed;
                            else if (got[n] != expected[n])
                                ++nWrong;
                        }
                        uint32_t nLength = 0;
                        (void)shared.file.GetMemImage(nLength);
                    }
                });
            }
            for (std::thread& reader : readers)
                reader.join();
            bStop = true;
            purger.join();
            EXPECT_EQ(nWrong.load(), 0);
            EXPECT_EQ(nFailed.load(), 0);
            EXPECT_EQ(shared.ReadAllPackets(), expected);
        }
    }
}

// Several threads asking first for packets make the tiles once: every tile slot holds one object.
TEST(JP2FileThreads, TilesAreMadeOnce)
{
    SSharedFile shared(DataPath("j2k/cs_sub_tiles_prec.j2k"));
    std::vector<std::thread> threads;
    std::vector<uint32_t> counts(4);
    for (size_t i = 0; i < counts.size(); ++i)
        threads.emplace_back([&, i] { counts[i] = shared.file.GetBlockCount(); });
    for (std::thread& thread : threads)
        thread.join();
    for (uint32_t nCount : counts)
        EXPECT_EQ(nCount, counts[0]);
    EXPECT_GT(counts[0], 0u);
    std::vector<JPC::CTilePartHeader*> tiles;
    shared.file.GetTiles(tiles);
    ASSERT_EQ(tiles.size(), shared.file.GetNumTiles());
    for (JPC::CTilePartHeader* pTile : tiles)
        EXPECT_NE(pTile, nullptr);
}

// Two threads open the same file into objects of their own.
TEST(JP2FileThreads, ConcurrentOpens)
{
    const std::string path = DataPath("j2k/cs_tpR.j2k");
    std::vector<std::thread> threads;
    std::atomic<int> nFailed{0};
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            COpenedJP2 opened(path);
            if (opened.Error().Failed() || opened.Info().nWidth != 64 || opened.File().GetBlockCount() == 0)
                ++nFailed;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(nFailed.load(), 0);
}

}  // namespace
}  // namespace QRX::test
