// Several views decode one shared VAV file at once, each on its own thread, over overlapping windows
// at different scales and with both resamplers, while another thread keeps purging the file's
// caches stage by stage. Every read must equal the same read made alone beforehand. A deadlock shows
// as the test's CTest timeout.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "runtime/config.h"
#include "runtime/global_info.h"
#include "tests/support/scratch_directory.h"
#include "tests/vav/support/flat_view_reading.h"
#include "tests/vav/support/vav_fixture_writer.h"
#include "vav/file/vav_file.h"
#include "view/view.h"
#include "view/view_reader.h"

namespace QRX::test::vav {
namespace {

constexpr uint32_t kSize = 320;
constexpr uint32_t kBands = 3;
constexpr uint32_t kReaders = 6;
constexpr uint32_t kReadsPerReader = 20;

// Full size, each reduced level, a window inside at 1:1, resampled windows down and up.
const SWindow kWindows[] = {
    {0, 0, 319, 319, 320, 320},  {0, 0, 319, 319, 160, 160},     {0, 0, 319, 319, 80, 80},
    {0, 0, 319, 319, 40, 40},    {40, 40, 231, 231, 192, 192},    {17, 33, 290, 250, 137, 109},
    {100, 20, 279, 199, 135, 135}, {0, 0, 99, 99, 150, 150},
};
constexpr size_t kWindowCount = std::size(kWindows);
constexpr int32_t kResampleMethods[] = {0, 1};  // nearest, bilinear

// A colour picture in three bands whose every level carries non-zero details, so that the synthesis,
// the edge assembly between precincts and the colour conversion all run.
std::vector<uint8_t> MakePicture()
{
    V2Fixture fixture;
    fixture.image.nWidth = kSize;
    fixture.image.nHeight = kSize;
    fixture.image.nBands = kBands;
    fixture.image.nColourSpace = 2;
    fixture.image.nBlockWidth = 64;
    fixture.image.nBlockHeight = 64;
    fixture.image.levels = MakeLevels(kSize, kSize, kBands, 3, 4);
    fixture.image.nSeed = 11;
    return Build(fixture).bytes;
}

bool SetResampleMethod(CFlatView& view, int32_t nMethod)
{
    return QRXviewSetParameter(view.Get(), "QRX:RESAMPLE:METHOD", nMethod) == QRX_ERROR_NONE;
}

VAV::CFile* FileOf(CFlatView& view)
{
    auto* pView = static_cast<CView*>(view.Get());
    return pView && pView->GetReader() ? dynamic_cast<VAV::CFile*>(pView->GetReader()->GetFile()) : nullptr;
}

// How the purging thread purges: each call runs one stage of the file's purge towards the memory
// limit times dFactor (0 empties the caches); with bFactoryPurge every fifth call also asks the
// factory to purge everything. A non-zero nLimitMB sets the memory limit, and bStrict turns resilient
// decoding off, for the test's length.
struct SPurging {
    double dFactor = 0.0;
    bool bFactoryPurge = true;
    uint32_t nLimitMB = 0;
    bool bStrict = false;
};

// The configuration a test asks for, restored when it ends.
class CPurgingConfig {
public:
    explicit CPurgingConfig(const SPurging& purging)
    {
        if (purging.nLimitMB)
            API::CConfig::SetMemoryCacheLimitMB(purging.nLimitMB);
        if (purging.bStrict)
            API::CConfig::SetResilientDecoding(false);
    }
    ~CPurgingConfig()
    {
        API::CConfig::SetMemoryCacheLimitMB(static_cast<uint32_t>(m_nLimit >> 20));
        API::CConfig::SetResilientDecoding(m_bResilient);
    }
    CPurgingConfig(const CPurgingConfig&) = delete;
    CPurgingConfig& operator=(const CPurgingConfig&) = delete;

private:
    const uint64_t m_nLimit = QRX::detail::GetGlobalInfo()->Config().GetMemoryCacheLimit();
    const bool m_bResilient = QRX::detail::GetGlobalInfo()->Config().GetResilientDecoding();
};

void ReadConcurrentlyWhilePurging(const SPurging& purging)
{
    CScratchDirectory scratch;
    const std::string path = scratch / "shared.vav";
    ASSERT_TRUE(WriteFile(path, MakePicture()));
    CVavToolkit toolkit;
    CPurgingConfig config(purging);

    // The references, read alone; this view stays open, so the file stays with the factory.
    CFlatView mainView;
    ASSERT_EQ(mainView.Open(path), QRX_ERROR_NONE);
    std::vector<SPlanes> references[std::size(kResampleMethods)];
    for (size_t m = 0; m < std::size(kResampleMethods); ++m) {
        ASSERT_TRUE(SetResampleMethod(mainView, kResampleMethods[m]));
        for (const SWindow& window : kWindows) {
            references[m].emplace_back();
            ASSERT_TRUE(mainView.Read(window, kBands, references[m].back()));
        }
    }
    VAV::CFile* pFile = FileOf(mainView);
    ASSERT_NE(pFile, nullptr);

    std::atomic<bool> bReadersDone{false};
    std::atomic<uint32_t> nPurges{0};
    std::thread purger([&] {
        int32_t nStage = 0;
        while (!bReadersDone.load()) {
            pFile->PurgeMemory(nStage, purging.dFactor);
            nStage = (nStage + 1) % 5;
            if (nStage == 0 && purging.bFactoryPurge)
                (void)QRXcachePurge();
            nPurges.fetch_add(1);
            std::this_thread::yield();
        }
    });
    std::vector<std::string> failures[kReaders];
    std::vector<std::thread> readers;
    for (uint32_t t = 0; t < kReaders; ++t) {
        readers.emplace_back([&, t] {
            CFlatView view;
            const size_t m = t % std::size(kResampleMethods);
            if (view.Open(path) != QRX_ERROR_NONE || !SetResampleMethod(view, kResampleMethods[m])) {
                failures[t].push_back("reader " + std::to_string(t) + " cannot open its view");
                return;
            }
            for (uint32_t i = 0; i < kReadsPerReader; ++i) {
                const size_t w = (i * 3 + t) % kWindowCount;
                SPlanes planes;
                const ::testing::AssertionResult read = view.Read(kWindows[w], kBands, planes);
                if (!read)
                    failures[t].push_back(read.message());
                else if (!(planes == references[m][w]))
                    failures[t].push_back(Describe(kWindows[w]) + " differs from the single-threaded read (method " +
                                          std::to_string(kResampleMethods[m]) + ")");
            }
        });
    }
    for (std::thread& reader : readers)
        reader.join();
    bReadersDone.store(true);
    purger.join();

    for (uint32_t t = 0; t < kReaders; ++t)
        for (const std::string& failure : failures[t])
            ADD_FAILURE() << "reader " << t << ": " << failure;
    EXPECT_GT(nPurges.load(), 0u);
}

TEST(VavViewDecodeThreads, SharedFileReadsEqualSingleThreadedReadsWhileCachesArePurged)
{
    ReadConcurrentlyWhilePurging({});
}

// A cache budget of a few precincts, purged without pause: a decode whose parent precinct the purge
// keeps taking must still build its low band from the parent, never as missing. With resilient
// decoding off, a low band built as missing fails the line read that meets it.
TEST(VavViewDecodeThreads, ABudgetOfAFewPrecinctsNeverLeavesAMissingBand)
{
    // A tenth of 1 MiB: about three precincts of 64 x 64 cells in their four sub-bands.
    ReadConcurrentlyWhilePurging({.dFactor = 0.1, .bFactoryPurge = false, .nLimitMB = 1, .bStrict = true});
}

}  // namespace
}  // namespace QRX::test::vav
