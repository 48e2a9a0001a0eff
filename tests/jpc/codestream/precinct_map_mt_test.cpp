// The precinct map: sparse rows, references, the least-recently-used purge and its shielding, clearing,
// deletions that never wait, cells outside the grid, and threads that create, look up and purge at
// once.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "tests/jpc/support/resolution_fixture.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

class PrecinctMap : public ::testing::Test {
protected:
    // Builds a stream whose resolution 1 has a 32 x 8 precinct grid. Every test works on that map.
    void SetUp() override
    {
        m_pFixture = CResolutionFixture::FromBytes(PrecinctGridStream());
        ASSERT_TRUE(m_pFixture->Ok());
        m_pMap = &m_pFixture->Map(1);
        ASSERT_EQ(m_pMap->GetPrecinctsWide(), 32u);
        ASSERT_EQ(m_pMap->GetPrecinctsHigh(), 8u);
    }

    // Creates the cells and gives their references back.
    void Touch(uint32_t nRow, std::initializer_list<uint32_t> columns)
    {
        // GetPrecinct creates a missing cell and hands it back with a reference. Dropping that
        // reference leaves the cell in the map, unreferenced and so open to purges.
        for (uint32_t nColumn : columns) {
            CPrecinct* pPrecinct = m_pMap->GetPrecinct(nColumn, nRow);
            ASSERT_NE(pPrecinct, nullptr);
            pPrecinct->UnRef();
        }
    }

    std::unique_ptr<CResolutionFixture> m_pFixture;
    CPrecinctMap* m_pMap = nullptr;
};

TEST_F(PrecinctMap, SparseRowsFindGetAndDelete)
{
    Touch(3, {5, 6, 7});
    EXPECT_EQ(m_pMap->GetPrecinctCount(), 3u);
    EXPECT_EQ(m_pMap->FindPrecinct(4, 3, false), nullptr);  // never creates
    EXPECT_EQ(m_pMap->GetPrecinctCount(), 3u);
    // With true, the found precinct comes back referenced, which is why it must be released before
    // it can be deleted.
    CPrecinct* pFive = m_pMap->FindPrecinct(5, 3, true);
    ASSERT_NE(pFive, nullptr);
    // A precinct's index is column + row * 32. The single-argument FindPrecinct takes that same
    // index.
    EXPECT_EQ(pFive->GetIndex(), 5u + 3u * 32u);
    EXPECT_EQ(m_pMap->FindPrecinct(5u + 3u * 32u, false), pFive);
    EXPECT_FALSE(m_pMap->DeletePrecinct(5, 3, true));  // referenced
    pFive->UnRef();
    EXPECT_TRUE(m_pMap->IsRowEmpty(2));
    EXPECT_FALSE(m_pMap->IsRowEmpty(3));
    const uint64_t nSize = m_pMap->GetMemorySize();
    // The map's size is its fixed charge plus the size of each of its three precincts, which are
    // all the same size.
    EXPECT_EQ(nSize, CPrecinctMap::kMemoryCharge + 3 * pFive->GetMemorySize());
    EXPECT_TRUE(m_pMap->DeletePrecinct(5, 3, true));
    EXPECT_EQ(m_pMap->GetPrecinctCount(), 2u);
    EXPECT_EQ(m_pMap->FindPrecinct(5, 3, false), nullptr);
}

// A hostile tile may declare billions of precinct rows: the map makes a row only when a precinct in
// it is asked for, so setting it up costs nothing and purges pass over the rows in use only.
TEST_F(PrecinctMap, RowsAreMadeOnFirstUse)
{
    // The grid is re-sized to 32 by 0xFFFFFFF0 rows. Rows are made only on use, so this must
    // succeed without any cost per row.
    ASSERT_TRUE(m_pMap->Init(m_pMap->GetResolution(), 32, 0xFFFFFFF0u));
    Touch(3, {5});
    Touch(7, {1});
    EXPECT_EQ(m_pMap->GetPrecinctCount(), 2u);
    // 0xFFFFFFEF is the last row inside the grid. For the row past it, IsRowEmpty answers false
    // rather than true.
    EXPECT_TRUE(m_pMap->IsRowEmpty(0xFFFFFFEFu));
    EXPECT_FALSE(m_pMap->IsRowEmpty(0xFFFFFFF0u));  // outside the grid
    EXPECT_EQ(m_pMap->FindPrecinct(0, 0xFFFFFFEFu, false), nullptr);
    EXPECT_EQ(m_pMap->GetMemorySize(), CPrecinctMap::kMemoryCharge + 2 * m_pMap->FindPrecinct(5, 3, false)->GetMemorySize());
    EXPECT_EQ(m_pMap->PurgeLRUPrecincts(), 2u);
    EXPECT_EQ(m_pMap->GetPrecinctCount(), 0u);
    EXPECT_TRUE(m_pMap->IsRowEmpty(3));
}

TEST_F(PrecinctMap, CellsOutsideTheGridGiveNothing)
{
    struct SCase {
        uint32_t nColumn, nRow;
    };
    // Column 32 and row 8 are the first cells outside the grid, and the all-ones values check the
    // far edge.
    for (const SCase& c : {SCase{32, 0}, SCase{0, 8}, SCase{0xFFFFFFFF, 0}, SCase{0, 0xFFFFFFFF}}) {
        EXPECT_EQ(m_pMap->GetPrecinct(c.nColumn, c.nRow), nullptr) << c.nColumn << "," << c.nRow;
        EXPECT_EQ(m_pMap->FindPrecinct(c.nColumn, c.nRow, true), nullptr);
        EXPECT_FALSE(m_pMap->DeletePrecinct(c.nColumn, c.nRow, true));
        EXPECT_FALSE(m_pMap->DeletePrecinct(c.nColumn, c.nRow, false));
    }
    // Index 256 = 32 * 8 is one past the last cell.
    EXPECT_EQ(m_pMap->FindPrecinct(32u * 8u, false), nullptr);
    EXPECT_EQ(m_pMap->GetPrecinctCount(), 0u);
}

TEST_F(PrecinctMap, LeastRecentlyUsedPurgeIsShieldedByAReferencedOldest)
{
    // Cell (0,0) is made first and kept referenced. The purge of row 0 stops at it, so the newer
    // cells 1 and 2 survive.
    CPrecinct* pZero = m_pMap->GetPrecinct(0, 0);  // held, and the oldest of row 0
    Touch(0, {1, 2});
    Touch(1, {4});
    EXPECT_EQ(m_pMap->PurgeLRUPrecincts(), 1u);  // only row 1's precinct
    EXPECT_EQ(m_pMap->GetPrecinctCount(), 3u);
    EXPECT_TRUE(m_pMap->IsRowEmpty(1));
    pZero->UnRef();
    EXPECT_EQ(m_pMap->PurgeLRUPrecincts(), 3u);
    EXPECT_EQ(m_pMap->GetPrecinctCount(), 0u);
    EXPECT_EQ(m_pMap->PurgeLRUPrecincts(), 0u);
}

TEST_F(PrecinctMap, PurgeUnusedKeepsReferencedPrecincts)
{
    Touch(2, {1, 2, 3});
    CPrecinct* pHeld = m_pMap->GetPrecinct(2, 2);
    // True means at least one precinct was removed. The referenced cell stays, so a second call
    // finds nothing to remove.
    EXPECT_TRUE(m_pMap->PurgeUnusedPrecincts());
    EXPECT_EQ(m_pMap->GetPrecinctCount(), 1u);
    EXPECT_EQ(m_pMap->FindPrecinct(2, 2, false), pHeld);
    EXPECT_FALSE(m_pMap->PurgeUnusedPrecincts());
    pHeld->UnRef();
}

TEST_F(PrecinctMap, ClearPrecinctsAnswersInUseNothingOrCleared)
{
    // ClearPrecincts answers 2 when the map holds nothing and 0 when a reference blocks it,
    // leaving every cell in place. It answers 1 when it has cleared the map.
    EXPECT_EQ(m_pMap->ClearPrecincts(), 2);
    Touch(0, {0, 9});
    CPrecinct* pHeld = m_pMap->GetPrecinct(9, 0);
    EXPECT_TRUE(m_pMap->AnyReferenced());
    EXPECT_EQ(m_pMap->ClearPrecincts(), 0);
    EXPECT_EQ(m_pMap->GetPrecinctCount(), 2u);
    pHeld->UnRef();
    EXPECT_FALSE(m_pMap->AnyReferenced());
    EXPECT_EQ(m_pMap->ClearPrecincts(), 1);
    EXPECT_EQ(m_pMap->GetPrecinctCount(), 0u);
    EXPECT_EQ(m_pMap->ClearPrecincts(), 2);
}

TEST_F(PrecinctMap, DeleteWithoutWaitingGivesUpWhileTheMapIsHeld)
{
    Touch(0, {3});
    // While the lock is held shared, the non-waiting delete and both purges give up instead of
    // blocking. They report no removal, and the cell stays.
    m_pMap->GetLock().LockShared();  // as a lookup on another thread would
    EXPECT_FALSE(m_pMap->DeletePrecinct(3, 0, false));
    EXPECT_FALSE(m_pMap->PurgeUnusedPrecincts());
    EXPECT_EQ(m_pMap->PurgeLRUPrecincts(), 0u);
    m_pMap->GetLock().Unlock();
    EXPECT_EQ(m_pMap->GetPrecinctCount(), 1u);
    EXPECT_TRUE(m_pMap->DeletePrecinct(3, 0, false));
}

TEST_F(PrecinctMap, ReferencesFollowTheProcessWideUnreferencedCount)
{
    const int32_t nBefore = GetUnreferencedPrecinctCount();
    CPrecinct* pPrecinct = m_pMap->GetPrecinct(0, 0);
    EXPECT_EQ(GetUnreferencedPrecinctCount(), nBefore);  // made with a reference for the caller
    EXPECT_EQ(pPrecinct->UnRef(), 0);
    EXPECT_EQ(GetUnreferencedPrecinctCount(), nBefore + 1);
    EXPECT_TRUE(HasUnreferencedPrecincts());
    // A second UnRef would go below zero. The count is reset to zero and the process-wide count is
    // not raised again.
    EXPECT_EQ(pPrecinct->UnRef(), 0);  // below zero: restored
    EXPECT_EQ(pPrecinct->GetRefCount(), 0);
    EXPECT_EQ(GetUnreferencedPrecinctCount(), nBefore + 1);
    // Deleting the unreferenced precinct brings the process-wide count back to where it was.
    m_pMap->DeleteAllPrecincts(true);
    EXPECT_EQ(GetUnreferencedPrecinctCount(), nBefore);
}

TEST_F(PrecinctMap, ThreadsAskingForOneNewCellShareOnePrecinct)
{
    constexpr int kThreads = 8;
    std::atomic<int> nReady{0};
    std::vector<CPrecinct*> precincts(kThreads, nullptr);
    std::vector<int> created(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The spin barrier releases all threads together so that their GetPrecinct calls race
            // for the same new cell.
            nReady.fetch_add(1);
            while (nReady.load() < kThreads) {
            }
            bool bCreated = false;
            precincts[t] = m_pMap->GetPrecinct(7, 5, &bCreated);
            created[t] = bCreated ? 1 : 0;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    int nCreated = 0;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(precincts[t], precincts[0]);
        nCreated += created[t];
    }
    // Exactly one thread created the cell. Each thread holds a reference, so the count equals the
    // thread count.
    EXPECT_EQ(nCreated, 1);
    EXPECT_EQ(m_pMap->GetPrecinctCount(), 1u);
    EXPECT_EQ(precincts[0]->GetRefCount(), kThreads);
    for (CPrecinct* pPrecinct : precincts)
        pPrecinct->UnRef();
}

TEST_F(PrecinctMap, ReadersAndAPurgerNeverMeetADeletedPrecinct)
{
    constexpr int kReaders = 4;
    constexpr int kRounds = 400;
    std::atomic<bool> bStop{false};
    std::atomic<int> nBad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&, t] {
            std::mt19937 random(uint32_t(t) + 1);
            for (int n = 0; n < kRounds; ++n) {
                const uint32_t nColumn = random() % 6;
                const uint32_t nRow = random() % 3;
                // Readers use only the 6 x 3 top-left corner so that the purger keeps meeting
                // their cells. While a reader holds a reference, the precinct must keep its index
                // and a count of at least 1.
                CPrecinct* pPrecinct = m_pMap->GetPrecinct(nColumn, nRow);
                if (pPrecinct == nullptr || pPrecinct->GetIndex() != nColumn + nRow * 32 || pPrecinct->GetRefCount() < 1)
                    nBad.fetch_add(1);
                // The cell is still held from the line above, so no purge can have removed it, and
                // the lookup must return that same object.
                if (CPrecinct* pFound = m_pMap->FindPrecinct(nColumn, nRow, true)) {
                    if (pFound != pPrecinct)
                        nBad.fetch_add(1);
                    pFound->UnRef();
                }
                if (pPrecinct != nullptr)
                    pPrecinct->UnRef();
            }
        });
    }
    std::thread purger([&] {
        while (!bStop.load()) {
            (void)m_pMap->PurgeLRUPrecincts();
            (void)m_pMap->PurgeUnusedPrecincts();
            (void)m_pMap->DeletePrecinct(1, 1, false);
            (void)m_pMap->GetMemorySize();
        }
    });
    for (std::thread& reader : readers)
        reader.join();
    bStop.store(true);
    purger.join();
    EXPECT_EQ(nBad.load(), 0);
    // Every reader released what it took, so after the threads finish no reference may remain.
    EXPECT_FALSE(m_pMap->AnyReferenced());
    m_pMap->DeleteAllPrecincts(true);
    EXPECT_EQ(m_pMap->GetPrecinctCount(), 0u);
}

}  // namespace
}  // namespace QRX::test
