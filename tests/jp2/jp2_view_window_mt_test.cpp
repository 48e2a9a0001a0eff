// A window of a JPEG 2000 file shows the full decode's pixels cut to the window, whatever the layout
// (one tile, tiles, precincts; reversible and irreversible), at 1, 2 and 8 pool threads, and after a
// purge between two overlapping windows. A window decodes fewer code blocks than the whole image, and
// the same window again decodes none: decoded blocks stay cached. The files are made from the terrain
// scene with opj_compress; skipped without it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "jp2/file/jp2_file.h"
#include "jpc/codestream/code_block.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resampler.h"
#include "jpc/t1/t1_coder.h"
#include "tests/jp2/jp2_toolkit.h"
#include "tests/support/command_output.h"
#include "tests/support/scene_picture.h"
#include "tests/support/scratch_directory.h"
#include "view/c_interface.h"
#include "view/view.h"
#include "view/view_reader.h"

namespace QRX::test {
namespace {

constexpr uint32_t kWidth = 256, kHeight = 192;

struct SLayout {
    const char* pName;
    const char* pOptions;  // opj_compress's
    bool bLossless;
};

// 16 x 16 code blocks, so that a window meets only some of a precinct's blocks.
constexpr SLayout kLayouts[] = {
    {"one_tile", "-n 4 -b 16,16", true},
    {"tiles", "-t 64,64 -n 3 -b 16,16", true},
    {"precincts", "-c [32,32] -n 4 -b 16,16", true},
    {"one_tile_97", "-n 4 -b 16,16 -I -r 20", false},
    {"tiles_97", "-t 64,64 -n 3 -b 16,16 -I -r 20", false},
    {"precincts_97", "-c [32,32] -n 4 -b 16,16 -I -r 20", false},
};

// Inclusive pixel rectangles; the second overlaps the first.
struct SWindow {
    int32_t nTLX, nTLY, nBRX, nBRY;
    int32_t Width() const { return nBRX - nTLX + 1; }
    int32_t Height() const { return nBRY - nTLY + 1; }
};
constexpr SWindow kFull{0, 0, int32_t{kWidth} - 1, int32_t{kHeight} - 1};
constexpr SWindow kFirst{37, 29, 141, 110};
constexpr SWindow kSecond{90, 60, 230, 170};

// Counts the tier-1 block decodes of the process while it lives, and decodes as the library does.
class CDecodeCounter {
public:
    CDecodeCounter()
        : m_Override([this](QRX::detail::STier1Call& call) {
              if (call.eKind != QRX::detail::STier1Call::EKind::Decode || call.pCoder == nullptr ||
                  call.pBlock == nullptr || call.pSegments == nullptr || call.pZeroBitplanes == nullptr ||
                  call.pQuantisation == nullptr)
                  return false;
              m_nDecodes.fetch_add(1, std::memory_order_relaxed);
              return call.pCoder->Decode(call.nBand, call.nRoiShift, call.nMagnitudeBitplanes, *call.pZeroBitplanes,
                                         *call.pSegments, call.nLayers, *call.pBlock, call.nStyle,
                                         *call.pQuantisation, call.nComponentDepth, call.nResolutionLevel,
                                         call.fReconstructionParameter);
          })
    {
    }
    // The decodes so far, once the component pool is idle: after a read returns, the block row below
    // its last line may still be decoding ahead in the background.
    uint64_t Take()
    {
        if (CThreadPool* pPool = JPC::CComponent::GetThreadPool()) {
            while (pPool->IsBusy())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return m_nDecodes.exchange(0, std::memory_order_relaxed);
    }

private:
    std::atomic<uint64_t> m_nDecodes{0};
    QRX::detail::CScopedTier1Override m_Override;
};

// The window's cells, band after band, each row by row, read through a view line by line at full size.
std::vector<uint8_t> ReadWindow(const std::string& path, const SWindow& w)
{
    std::vector<uint8_t> cells;
    QRXFileView pView = nullptr;
    EXPECT_EQ(QRXviewOpen(path.c_str(), &pView, nullptr), QRX_ERROR_NONE);
    if (!pView)
        return cells;
    const uint32_t bands = pView->GetBandCount();
    std::vector<uint32_t> list(bands);
    for (uint32_t b = 0; b < bands; ++b)
        list[b] = b;
    EXPECT_EQ(QRXviewSetWindow(pView, bands, list.data(), w.nTLX, w.nTLY, w.nBRX, w.nBRY, w.Width(), w.Height()),
              QRX_ERROR_NONE);
    std::vector<std::vector<uint8_t>> lines(bands, std::vector<uint8_t>(size_t(w.Width())));
    std::vector<std::vector<uint8_t>> planes(bands);
    std::vector<void*> pointers(bands);
    for (int32_t y = 0; y < w.Height(); ++y) {
        for (uint32_t b = 0; b < bands; ++b)
            pointers[b] = lines[b].data();
        EXPECT_EQ(QRXviewReadLineBilTyped(pView, int32_t(pView->GetCellType()), pointers.data()), 0) << "line " << y;
        for (uint32_t b = 0; b < bands; ++b)
            planes[b].insert(planes[b].end(), lines[b].begin(), lines[b].end());
    }
    (void)QRXviewCloseFreeCache(pView, 0);
    for (const auto& plane : planes)
        cells.insert(cells.end(), plane.begin(), plane.end());
    return cells;
}

// The part of a full picture (band after band, rows of kWidth) that a window shows.
std::vector<uint8_t> Cut(const std::vector<uint8_t>& full, const SWindow& w)
{
    std::vector<uint8_t> cells;
    const size_t nBands = full.size() / (size_t{kWidth} * kHeight);
    for (size_t b = 0; b < nBands; ++b)
        for (int32_t y = w.nTLY; y <= w.nBRY; ++y) {
            const auto row = full.begin() + std::ptrdiff_t((b * kHeight + size_t(y)) * kWidth);
            cells.insert(cells.end(), row + w.nTLX, row + w.nBRX + 1);
        }
    return cells;
}

// The JPEG 2000 file behind an open view, for purging.
JP2::CFile* FileOf(QRXFileView pView)
{
    return pView != nullptr && pView->GetReader() != nullptr ? dynamic_cast<JP2::CFile*>(pView->GetReader()->GetFile())
                                                             : nullptr;
}

class JP2ViewWindow : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_pScratch = new CScratchDirectory;
        s_bReady = ToolAvailable("opj_compress");
        const Picture scene = MakeTerrainPicture(kWidth, kHeight);
        std::string ppm = "P6\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x)
                for (uint16_t b = 0; b < 3; ++b)
                    ppm += char(scene.At(b, x, y));
        s_pScratch->Write("scene.ppm", ppm);
        s_pScene = new std::vector<uint8_t>(scene.samples);
        for (const SLayout& layout : kLayouts)
            s_bReady = s_bReady && std::system(("opj_compress -i '" + (*s_pScratch / "scene.ppm") + "' -o '" +
                                                Path(layout) + "' " + layout.pOptions + " >/dev/null 2>&1")
                                                   .c_str()) == 0;
    }
    static void TearDownTestSuite()
    {
        delete s_pScratch;
        s_pScratch = nullptr;
        delete s_pScene;
        s_pScene = nullptr;
    }
    void SetUp() override
    {
        if (!s_bReady)
            GTEST_SKIP() << "opj_compress is not available";
    }
    static std::string Path(const SLayout& layout) { return *s_pScratch / (std::string(layout.pName) + ".j2k"); }

    static CScratchDirectory* s_pScratch;
    static std::vector<uint8_t>* s_pScene;
    static bool s_bReady;
};

CScratchDirectory* JP2ViewWindow::s_pScratch = nullptr;
std::vector<uint8_t>* JP2ViewWindow::s_pScene = nullptr;
bool JP2ViewWindow::s_bReady = false;

TEST_F(JP2ViewWindow, WindowsShowTheFullDecodeCutAtEveryPoolSizeAndAfterAPurge)
{
    CJP2Toolkit toolkit;
    CDecodeCounter decodes;
    for (const SLayout& layout : kLayouts) {
        const std::string path = Path(layout);
        ASSERT_TRUE(JPC::detail::SetPipelinePoolThreads(1));
        (void)decodes.Take();
        const std::vector<uint8_t> full = ReadWindow(path, kFull);
        const uint64_t nFullDecodes = decodes.Take();
        (void)QRXcachePurge();
        ASSERT_EQ(full.size(), size_t{kWidth} * kHeight * 3) << layout.pName;
        // A reversible file decodes to the scene itself.
        if (layout.bLossless) {
            EXPECT_EQ(full, *s_pScene) << layout.pName;
        }
        for (uint32_t nThreads : {1u, 2u, 8u}) {
            SCOPED_TRACE(testing::Message() << layout.pName << ", " << nThreads << " pool threads");
            ASSERT_TRUE(JPC::detail::SetPipelinePoolThreads(nThreads));
            // This view keeps the file open between the windows, with what they decoded.
            QRXFileView pHolder = nullptr;
            ASSERT_EQ(QRXviewOpen(path.c_str(), &pHolder, nullptr), QRX_ERROR_NONE);
            (void)decodes.Take();
            EXPECT_EQ(ReadWindow(path, kFirst), Cut(full, kFirst));
            const uint64_t nWindowDecodes = decodes.Take();
            EXPECT_GT(nWindowDecodes, 0u);
            EXPECT_LT(nWindowDecodes, nFullDecodes) << "the window decoded as much as the whole image";
            EXPECT_EQ(ReadWindow(path, kFirst), Cut(full, kFirst)) << "again";
            EXPECT_EQ(decodes.Take(), 0u) << "the same window decoded blocks again";
            JP2::CFile* pFile = FileOf(pHolder);
            ASSERT_NE(pFile, nullptr);
            for (int32_t nStage = 0; nStage <= 5; ++nStage)
                pFile->PurgeMemory(nStage, 0.0);
            EXPECT_EQ(ReadWindow(path, kSecond), Cut(full, kSecond)) << "after a purge";
            EXPECT_EQ(ReadWindow(path, kFirst), Cut(full, kFirst)) << "the first again, after the second";
            (void)QRXviewCloseFreeCache(pHolder, 1);
            (void)QRXcachePurge();
        }
    }
    EXPECT_TRUE(JPC::detail::SetPipelinePoolThreads(0));
}

}  // namespace
}  // namespace QRX::test
