/*
 * Runs the precinct engine from several threads at once. The first test races FindTile against a
 * thread that keeps erasing the front of the same level's precinct list. The second has four
 * readers decode random windows of both bands at every level while a purger cycles through the
 * PurgeMemory stages, and compares each window with CReferenceDecode. The third holds a
 * resolution's fill mutex to show that a second GetLL caller waits and then sees the low band the
 * first caller built. The threads share only atomics and the opened file, and each test joins
 * every thread it starts before checking results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "runtime/mutex.h"
#include "tests/vav/engine/precinct_engine_support.h"

namespace {

using namespace QRX::test::vav;
using QRX::test::CBytesStream;
using QRX::SDK::CBuffer2D;
using QRX::SDK::CNode2D;
using QRX::SDK::CRect2D;
using QRX::VAV::CFile;

// A file whose caches always count as over their limit, so that every purge stage erases.
class CAlwaysOverLimitFile : public CFile {
public:
    bool IsOverCacheLimit(double) override { return true; }
};

// Opens the same way as COpenVav, but over the always-over-limit file; bOpen is false when Open
// fails, and the destructor closes the file and ignores the result.
struct COpenOverLimit {
    explicit COpenOverLimit(const std::vector<uint8_t>& bytes) : stream(bytes) { bOpen = !file.Open(&stream).Failed(); }
    ~COpenOverLimit() { (void)file.Close(); }
    CBytesStream stream;
    CAlwaysOverLimitFile file;
    bool bOpen = false;
};

using CPrecinct = CFile::CPrecinct;
using CResolution = CFile::CResolution;
using CSubBand = CFile::CSubBand;
using CReadAccessor = CFile::CPrecinctListReadAccessor;

// A linear congruential step on the caller's own state; the low 8 bits are dropped because they
// repeat with short periods, which leaves a 24-bit value.
uint32_t Next(uint32_t& nState)
{
    nState = nState * 1664525u + 1013904223u;
    return nState >> 8;
}

// A find that has to make its precinct holds it from the making on: a purge that keeps erasing the
// level's oldest precinct without pause never takes it from under the find, so the find never fails.
TEST(PrecinctEngineThreads, AFindHoldsThePrecinctItMakesAgainstAPurgeWithoutPause)
{
    V3Fixture fixture;
    fixture.image.nWidth = fixture.image.nHeight = 128;
    fixture.image.nBlockWidth = fixture.image.nBlockHeight = 64;
    fixture.image.levels = MakeLevels(128, 128, 1, 1);
    COpenVav vav(Build(fixture).bytes);
    ASSERT_TRUE(vav.bOpen);
    CResolution* pLevel = vav.Resolution(0);
    ASSERT_NE(pLevel, nullptr);

    constexpr int kFinds = 20000;
    // kMostFinds caps the loop, so the test ends even if the purger never reaches kErases; the
    // EXPECT_GE below then reports that case.
    constexpr uint64_t kErases = 1000;
    constexpr int kMostFinds = 10000000;
    std::atomic<bool> bDone{false};
    std::atomic<uint64_t> nErased{0};
    std::thread purger([&] {
        while (!bDone.load(std::memory_order_relaxed)) {
            // Only successful erasures are counted, because try_erase_front may decline to erase.
            if (pLevel->GetPrecincts().try_erase_front())
                nErased.fetch_add(1, std::memory_order_relaxed);
        }
    });
    int nFailed = 0;
    // Until the purge has erased often enough, so that it surely ran between the finds.
    for (int n = 0; (n < kFinds || nErased.load() < kErases) && n < kMostFinds; ++n) {
        CReadAccessor accessor;
        // Index 0 must come back as precinct number 0; a failure or another number would mean the
        // purge took the precinct between its creation and the accessor's hold.
        if (!pLevel->FindTile(accessor, 0, false, 0) || Held(accessor).GetNumber() != 0)
            ++nFailed;
    }
    bDone.store(true);
    purger.join();
    EXPECT_EQ(nFailed, 0);
    EXPECT_GE(nErased.load(), kErases);
}

TEST(PrecinctEngineThreads, OverlappingReadsAtEveryLevelWhilePurgingMatchTheReference)
{
    FixtureImage image;
    image.nWidth = 400;
    image.nHeight = 330;
    image.nBands = 2;
    image.nBlockWidth = image.nBlockHeight = 64;
    image.levels = MakeLevels(image.nWidth, image.nHeight, image.nBands, 3);
    V3Fixture fixture;
    fixture.image = image;
    const BuiltFixture built = Build(fixture);
    // One reference per band, decoded before any thread starts and only read afterwards.
    const CReferenceDecode references[2] = {CReferenceDecode(image, built, 0), CReferenceDecode(image, built, 1)};
    COpenOverLimit vav(built.bytes);
    ASSERT_TRUE(vav.bOpen);
    ASSERT_EQ(vav.file.GetComponents().size(), 2u);

    constexpr int kReaders = 4;
    constexpr int kReadsPerThread = 60;
    std::atomic<bool> bStop{false};
    std::atomic<int> nMismatches{0};
    std::atomic<int> nFailedReads{0};
    std::thread purger([&] {
        while (!bStop.load()) {
            // Stages 0 to 4 run in turn with a fraction of 1.0; because the file always counts as
            // over its limit, each stage erases what it can.
            for (int32_t nStage = 0; nStage <= 4 && !bStop.load(); ++nStage)
                vav.file.PurgeMemory(nStage, 1.0);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&, t] {
            // Each thread gets a different seed (977, 1954, 2931, 3908), so its sequence of bands,
            // levels and windows is different from the others' but repeatable.
            uint32_t nState = 977u * (t + 1);
            const uint64_t nKey = CNode2D::NextContextKey();
            for (int n = 0; n < kReadsPerThread; ++n) {
                const uint32_t nBand = Next(nState) % 2;
                const CReferenceDecode& reference = references[nBand];
                const uint32_t nLevel = Next(nState) % reference.LevelCount();
                const SImage& expected = reference.Level(nLevel);
                // Windows of up to 150 cells that overlap each other and cross precinct borders.
                const int32_t nWidth = 1 + int32_t(Next(nState) % std::min(150, expected.nWidth));
                const int32_t nHeight = 1 + int32_t(Next(nState) % std::min(150, expected.nHeight));
                // x0 ranges over 0 to width - nWidth, so the window lies inside the level; for
                // example, width 100 and nWidth 30 give an x0 from 0 to 70.
                const int32_t x0 = int32_t(Next(nState) % uint32_t(expected.nWidth - nWidth + 1));
                const int32_t y0 = int32_t(Next(nState) % uint32_t(expected.nHeight - nHeight + 1));
                CBuffer2D out;
                CFile::CResolution* pResolution = vav.file.GetComponents()[nBand]->GetResolution(nLevel);
                // A failed read is counted and skipped, because out then holds no complete decode
                // to compare.
                if (!ReadRect(*pResolution, nKey, CRect2D(x0, y0, x0 + nWidth, y0 + nHeight), QRX::SDK::CELL_INT16,
                              out)) {
                    ++nFailedReads;
                    continue;
                }
                const SImage cells = ToImage(out);
                for (int32_t y = 0; y < nHeight; ++y) {
                    for (int32_t x = 0; x < nWidth; ++x) {
                        if (cells.At(x, y) != expected.At(x0 + x, y0 + y))
                            ++nMismatches;
                    }
                }
            }
        });
    }
    for (std::thread& reader : readers)
        reader.join();
    // The purger is stopped only after every reader has finished, so purging overlaps all of the
    // reads.
    bStop = true;
    purger.join();
    EXPECT_EQ(nFailedReads.load(), 0);
    EXPECT_EQ(nMismatches.load(), 0);
    // The purge reaches the precincts: a pass over the largest level leaves fewer of them there.
    CFile::CComponent* pComponent = vav.file.GetComponents()[0];
    const uint32_t nTop = pComponent->GetResolutionCount() - 1;
    CBuffer2D whole;
    // Reading the whole top level creates its precincts, so the count taken before the purge gives
    // it something to remove.
    ASSERT_TRUE(ReadRect(*pComponent->GetResolution(nTop), CNode2D::NextContextKey(),
                         CRect2D(0, 0, int32_t(image.nWidth), int32_t(image.nHeight)), QRX::SDK::CELL_INT16, whole));
    const uint64_t nBefore = pComponent->GetPrecinctCount(nTop);
    vav.file.PurgeMemory(4, 1.0);
    EXPECT_LT(pComponent->GetPrecinctCount(nTop), nBefore);
}

TEST(LowBandBuild, SecondThreadWaitsAndFindsTheBandBuilt)
{
    FixtureImage image;
    image.nWidth = image.nHeight = 256;
    image.nBlockWidth = image.nBlockHeight = 64;
    image.levels = MakeLevels(256, 256, 1, 1);
    image.chooser = [](uint32_t, uint16_t, uint8_t nSubBand) {
        return SubBandChoice{nSubBand == 0 ? SubBandCoding::Raw : SubBandCoding::Zero, true, 0};
    };
    V3Fixture fixture;
    fixture.image = image;
    COpenVav vav(Build(fixture).bytes);
    ASSERT_TRUE(vav.bOpen);
    // Resolution 1 has to get its low band from level 0, and that is the build GetLL performs
    // below.
    CResolution& top = *vav.Resolution(1);
    CReadAccessor accessor;
    ASSERT_TRUE(top.FindTile(accessor, 0, false, 0));
    CPrecinct& precinct = Held(accessor);
    std::atomic<bool> bStarted{false};
    std::atomic<int32_t> nSeen{0};
    std::thread second;
    {
        // While this scope holds the fill mutex, the second thread's GetLL cannot complete a
        // build, so it has to wait.
        QRX::CMutexLock fill(top.GetFillMutex());
        second = std::thread([&] {
            bStarted = true;
            CSubBand* pLow = precinct.GetLL(0, nullptr, 0);
            nSeen = CellOf(*pLow, 0, 0);
            pLow->Unlock();
        });
        while (!bStarted.load())
            std::this_thread::yield();
        // The sleep gives the second thread time to reach GetLL; IsLLPresent still being false
        // then shows that it is blocked rather than building.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(precinct.IsLLPresent());
        // Built here, under the held mutex; then marked so that a rebuild would show.
        CSubBand* pLow = precinct.GetLL(0, nullptr, 0);
        ASSERT_TRUE(precinct.IsLLPresent());
        pLow->Unlock();
        *static_cast<int16_t*>(const_cast<void*>(CellAddress(*pLow, 0, 0))) = 12345;
    }
    second.join();
    EXPECT_EQ(nSeen.load(), 12345);
}

}  // namespace
