// The whole-tile purge raced by readers that take references: a reader never gets a tile that is
// being emptied, and the tile does not change while a reference is held.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "jpc/codestream/tile.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/support/test_data.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

// What a reader saw of the tile while it held its reference.
struct SSeen {
    bool bParsed = false;
    bool bComponents = false;
    bool bBeingPurged = false;
    bool bStable = true;
};

SSeen ReadWithReference(CCodeStreamFile& file, uint32_t nTile, bool bThroughGetTile)
{
    CTilePartHeader* pTile = file.GetTile(int32_t(nTile), false, false);
    if (bThroughGetTile)
        pTile = file.GetTile(int32_t(nTile), false, true);
    else
        pTile->WaitForPurge();
    SSeen seen;
    seen.bParsed = pTile->IsParsed();
    seen.bComponents = pTile->HasComponents();
    seen.bBeingPurged = pTile->IsBeingPurged();
    for (int i = 0; i < 50; ++i) {
        std::this_thread::yield();
        seen.bStable = seen.bStable && pTile->IsParsed() == seen.bParsed && !pTile->IsBeingPurged();
    }
    (void)pTile->UnRef();
    return seen;
}

TEST(TilePurgeThreads, ReadersNeverSeeATileBeingEmptied)
{
    constexpr uint32_t kTile = 1;
    constexpr int kReaders = 3;
    CCodeStreamFile file;
    ASSERT_FALSE(file.OpenFile(DataPath("j2k/cs_tiles_off.j2k")).Failed());
    ASSERT_TRUE(file.CreateTiles(&file, 0, 0xFFFFFFFFu));
    ASSERT_FALSE(file.CalcTPOffsets(file, *file.GetStream()).Failed());
    CTilePartHeader* pTile = file.GetTile(int32_t(kTile), false, false);
    ASSERT_NE(pTile, nullptr);
    while (pTile->GetRefCount() > 0)
        (void)pTile->UnRef();

    int nPurges = 0;
    for (int nRound = 0; nRound < 200; ++nRound) {
        // Parse the tile again and leave it without references.
        ASSERT_EQ(file.GetTile(int32_t(kTile), true, true), pTile);
        ASSERT_TRUE(pTile->IsParsed());
        ASSERT_EQ(pTile->UnRef(), 0);

        std::atomic<bool> bGo{false};
        std::atomic<bool> bPurged{false};
        std::vector<SSeen> seen(kReaders);
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            while (!bGo.load())
                std::this_thread::yield();
            bPurged = pTile->ClearMainTilePart();
        });
        for (int r = 0; r < kReaders; ++r) {
            threads.emplace_back([&, r] {
                while (!bGo.load())
                    std::this_thread::yield();
                seen[size_t(r)] = ReadWithReference(file, kTile, (nRound + r) % 2 == 0);
            });
        }
        bGo = true;
        for (std::thread& thread : threads)
            thread.join();

        nPurges += bPurged ? 1 : 0;
        EXPECT_EQ(pTile->GetRefCount(), 0);
        EXPECT_FALSE(pTile->IsBeingPurged());
        EXPECT_EQ(pTile->IsParsed(), !bPurged.load());
        for (const SSeen& s : seen) {
            EXPECT_FALSE(s.bBeingPurged);
            EXPECT_TRUE(s.bStable);
            EXPECT_EQ(s.bParsed, s.bComponents);
            // A reader that found the tile emptied came after a purge that succeeded.
            if (!s.bParsed) {
                EXPECT_TRUE(bPurged.load());
            }
        }
    }
    RecordProperty("purges", nPurges);
}

}  // namespace
}  // namespace QRX::test
