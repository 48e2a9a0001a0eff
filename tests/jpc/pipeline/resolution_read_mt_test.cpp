// Sub-band lines read by pool jobs give the bytes the calling thread gives; the resolution pool comes
// and goes with the library; purges never wait for one already running.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "jpc/codestream/precinct.h"
#include "jpc/codestream/register_codestream.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "tests/jpc/pipeline/component_oracle.h"
#include "tests/jpc/support/resolution_fixture.h"
#include "view/c_interface.h"
#include "view/format_registry.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

// The resolution pool for the scope of a test, made here unless it exists already.
class CResolutionPoolScope {
public:
    // m_bMine records whether a pool was absent before this scope. The destructor then frees only
    // a pool this scope made, and leaves one made elsewhere running for later tests.
    CResolutionPoolScope() : m_bMine(CResolution::GetThreadPool() == nullptr) { CResolution::InitThreadPool(); }
    ~CResolutionPoolScope()
    {
        if (m_bMine)
            CResolution::FreeThreadPool();
    }

private:
    bool m_bMine;
};

// Three decodes per file and reduction must match component by component: the default threshold,
// threshold 1 without a pool, and threshold 1 with a pool.
TEST(ResolutionThreads, LinesReadByJobsEqualLinesReadInPlace)
{
    // Precinct thresholds of 1 make every line over precincts a set of pool jobs; 8 reads these
    // small grids on the calling thread; without a pool the jobs run where they are made.
    for (const char* pName : {"cs_rpcl_prec_r3.j2k", "cs_lrcp_prec_r3.j2k", "conformance/p0_03.j2k"}) {
        SCOPED_TRACE(pName);
        for (uint32_t nReduce : {0u, 1u}) {
            SDecodeRequest request;
            request.nReduce = nReduce;
            request.dWindow = 0.25;
            std::vector<SDecodedComponent> inPlace;
            bool bMCT = false;
            ASSERT_TRUE(DecodeThroughComponents(pName, request, inPlace, bMCT));
            // Kept at 1 for the pooled decode too, so the last two decodes differ only in whether
            // a pool exists.
            request.nPrecinctThreads = 1;
            std::vector<SDecodedComponent> withoutPool;
            ASSERT_TRUE(DecodeThroughComponents(pName, request, withoutPool, bMCT));
            std::vector<SDecodedComponent> byJobs;
            {
                CResolutionPoolScope pool;
                ASSERT_TRUE(DecodeThroughComponents(pName, request, byJobs, bMCT));
            }
            ASSERT_EQ(inPlace.size(), byJobs.size());
            for (size_t c = 0; c < inPlace.size(); ++c) {
                EXPECT_EQ(inPlace[c].vSamples, byJobs[c].vSamples) << "component " << c;
                EXPECT_EQ(inPlace[c].vSamples, withoutPool[c].vSamples) << "component " << c;
            }
        }
    }
}

TEST(ResolutionThreads, ViewsOnSeveralThreadsShareTheResolutions)
{
    auto pFixture = CResolutionFixture::FromFile("j2k/cs_rpcl_prec_r3.j2k");
    ASSERT_TRUE(pFixture->Ok());
    // Two precinct threads with a live pool send the reads of the four threads below through pool
    // jobs as well.
    pFixture->File().m_nPrecinctThreadCount = 2;
    CResolutionPoolScope pool;
    CComponent& component = pFixture->Component(0);
    const int32_t nTop = component.GetLevels();
    (void)component.CreateResolutions(nTop);
    const CResolution& level = *component.GetResolutionObject(static_cast<uint32_t>(nTop));
    const int32_t w = level.m_nX1 - level.m_nX0, h = level.m_nY1 - level.m_nY0;
    // Each call takes a fresh context key. Concurrent readers therefore share the component's
    // resolutions but each links, reads and unlinks its own view.
    const auto readAll = [&](std::vector<int32_t>& out) {
        const uint64_t nKey = SDK::CNode2D::NextContextKey();
        EXPECT_TRUE(component.LinkPyramid(nKey, nTop, 1, 1));
        SDK::CBuffer2D image(0, 0, w, h, SDK::CELL_INT32, 0);
        EXPECT_TRUE(component.Read(nKey, &image, 0));
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                out.push_back(*reinterpret_cast<const int32_t*>(image.CellAt(x, y)));
        (void)component.UnLink(nKey, 1);
    };
    std::vector<int32_t> reference;
    readAll(reference);
    std::vector<std::vector<int32_t>> results(4);
    std::vector<std::thread> readers;
    // results is sized before the threads start and never resized, so the reference each thread
    // captures stays valid until join.
    for (auto& result : results)
        readers.emplace_back([&] { readAll(result); });
    for (std::thread& reader : readers)
        reader.join();
    for (const auto& result : results)
        EXPECT_EQ(result, reference);
}

TEST(ResolutionThreads, PoolIsMadeAtStartUpAndGoesAtShutdown)
{
    // The registry is reset and the codestream hooks registered, so QRXsdkInit runs with them in
    // place.
    SDK::CFormatRegistry::Clear();
    RegisterCodeStreamHooks();
    // Any pool left by an earlier test is freed, so the non-null check shows that QRXsdkInit made
    // the pool.
    if (CResolution::GetThreadPool() != nullptr)
        CResolution::FreeThreadPool();
    QRXsdkInit();
    EXPECT_NE(CResolution::GetThreadPool(), nullptr);
    QRXsdkShutdown();
    EXPECT_EQ(CResolution::GetThreadPool(), nullptr);
    SDK::CFormatRegistry::Clear();
}

// Holds a lock on another thread until released.
class CHolder {
public:
    // The constructor spins until the other thread holds the lock. Code after construction
    // therefore always runs while the lock is taken.
    template <class TLock, class TUnlock>
    CHolder(TLock lock, TUnlock unlock)
        : m_Thread([this, lock, unlock] {
              lock();
              m_bHeld = true;
              while (!m_bRelease)
                  std::this_thread::yield();
              unlock();
          })
    {
        while (!m_bHeld)
            std::this_thread::yield();
    }
    ~CHolder()
    {
        // Setting the flag lets the holder thread unlock; join waits for that before the test goes
        // on.
        m_bRelease = true;
        m_Thread.join();
    }

private:
    // Both flags are declared before m_Thread, so they are initialised before the thread that
    // reads them starts.
    std::atomic<bool> m_bHeld{false};
    std::atomic<bool> m_bRelease{false};
    std::thread m_Thread;
};

TEST(ResolutionThreads, BusyPurgesAnswerAtOnceAndDeleteNothing)
{
    auto pFixture = CResolutionFixture::FromFile("j2k/cs_rpcl_prec_r3.j2k");
    ASSERT_TRUE(pFixture->Ok());
    CComponent& component = pFixture->Component(0);
    CResolution& resolution = pFixture->Resolution(2);
    CPrecinct* pPrecinct = resolution.m_PrecinctMap.GetPrecinct(0, 0);
    ASSERT_NE(pPrecinct, nullptr);
    // Dropping the reference at once leaves the precinct unreferenced. Its survival below is due
    // only to the held lock, and the final purge can delete it.
    pPrecinct->UnRef();
    const uint32_t nBefore = resolution.m_PrecinctMap.GetPrecinctCount();
    ASSERT_GT(nBefore, 0u);
    {
        CHolder holder([&] { resolution.GetPurgeLock().LockExclusive(); }, [&] { resolution.GetPurgeLock().Unlock(); });
        // With the purge lock held elsewhere, each purge returns at once with nothing done instead
        // of waiting.
        EXPECT_EQ(resolution.ClearPrecincts(), 0);
        EXPECT_FALSE(resolution.PurgeUnusedPrecincts());
        EXPECT_FALSE(resolution.PurgeLRUPrecincts());
        EXPECT_EQ(resolution.m_PrecinctMap.GetPrecinctCount(), nBefore);
    }
    {
        CHolder holder([&] { component.GetPurgeMutex().Lock(); }, [&] { component.GetPurgeMutex().Unlock(); });
        EXPECT_FALSE(component.ClearPrecincts(0));
        EXPECT_FALSE(component.PurgeUnusedPrecincts());
        EXPECT_FALSE(component.PurgeLRUPrecincts(2));
        EXPECT_EQ(resolution.m_PrecinctMap.GetPrecinctCount(), nBefore);
    }
    // Free again, the purge deletes the unreferenced precinct.
    EXPECT_TRUE(component.PurgeUnusedPrecincts());
    // Zero means the purge removed every precinct counted in nBefore.
    EXPECT_EQ(resolution.m_PrecinctMap.GetPrecinctCount(), 0u);
}

}  // namespace
}  // namespace QRX::test
