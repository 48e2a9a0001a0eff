// The VAV view reader end to end: files made by the fixture writer, opened and read through views.

#include "vav/view/vav_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "buffers/convert_cells.h"
#include "runtime/config.h"
#include "runtime/global_info.h"
#include "tests/support/scratch_directory.h"
#include "tests/vav/support/vav_fixture_writer.h"
#include "vav/boxes/vav_header.h"
#include "vav/engine/qmf_region.h"
#include "vav/file/vav_file.h"
#include "vav/registry/register_vav.h"
#include "vav/view/vav_opacity_view.h"
#include "view/c_interface.h"
#include "view/format_registry.h"
#include "view/view.h"

namespace {

using namespace QRX;
using namespace QRX::test::vav;
using QRX::test::CScratchDirectory;

// ---- fixtures ----------------------------------------------------------------------------------

// Details all zero; the low band raw, so that SetLowBand can give it chosen values.
SubBandChoice ZeroDetails(uint32_t, uint16_t, uint8_t nSubBand)
{
    // Sub-band 0 is stored raw and every other sub-band is coded as zero; the remaining two fields
    // are the same for every sub-band.
    return {nSubBand == 0 ? SubBandCoding::Raw : SubBandCoding::Zero, true, 0};
}

// Fills a fixture image whose blocks all use ZeroDetails; one band gets colour space 1 and more
// bands get 2, and MakeLevels builds nLevels levels for that size.
FixtureImage ZeroDetailImage(uint32_t nWidth, uint32_t nHeight, uint16_t nBands, uint16_t nBlockWidth,
                             uint16_t nBlockHeight, uint8_t nLevels)
{
    FixtureImage image;
    image.nWidth = nWidth;
    image.nHeight = nHeight;
    image.nBands = nBands;
    image.nBlockWidth = nBlockWidth;
    image.nBlockHeight = nBlockHeight;
    image.nColourSpace = nBands == 1 ? 1 : 2;
    image.levels = MakeLevels(nWidth, nHeight, nBands, nLevels);
    image.chooser = ZeroDetails;
    return image;
}

// Reads four bytes, most significant first; the caller keeps nAt + 3 inside bytes.
uint32_t ReadU32BE(const std::vector<uint8_t>& bytes, size_t nAt)
{
    return uint32_t(bytes[nAt]) << 24 | uint32_t(bytes[nAt + 1]) << 16 | uint32_t(bytes[nAt + 2]) << 8 | bytes[nAt + 3];
}

using LowBandValue = std::function<int32_t(const FixtureBlock& block, uint16_t nBand)>;

// Overwrites, in the file's bytes, the raw low-band samples of every level-0 block of `blocks`.
void SetLowBand(std::vector<uint8_t>& file, const std::vector<FixtureBlock>& blocks, const LowBandValue& value,
                bool bWide = false)
{
    for (const FixtureBlock& block : blocks) {
        if (block.nLevel != 0)
            continue;
        // The block's bytes start with a table of nStreams - 1 big-endian offsets, followed by the
        // streams.
        const size_t nStreams = block.streams.size();
        for (size_t s = 0; s < nStreams; ++s) {
            const FixtureStream& stream = block.streams[s];
            // Only raw low-band streams carry samples that can be overwritten; zero-coded streams
            // are skipped.
            if (stream.nSubBand != 0 || stream.nEncoding != 1)
                continue;
            // Stream 0 starts right after the table and stream s at the offset in entry s - 1. For
            // example, with 3 streams the table is 8 bytes, stream 0 starts at 8, and stream 2
            // starts at 8 plus the value read at bytes 4 to 7.
            const size_t nStart = 4 * (nStreams - 1) + (s == 0 ? 0 : ReadU32BE(block.bytes, 4 * (s - 1)));
            const uint32_t nSample = uint32_t(value(block, stream.nBand));
            // The stream's first byte is skipped, and the samples are written from the next byte
            // on.
            uint8_t* p = file.data() + block.nOffset + nStart + 1;
            // Every cell of the block gets the same value, so the whole block decodes to one
            // level.
            const size_t nCells = size_t(block.nWidth) * block.nHeight;
            // Each sample is written low byte first, in 2 bytes or, when bWide, in 4. For example,
            // 1000 gives E8 03, and 77 gives 4D 00.
            for (size_t i = 0; i < nCells; ++i)
                for (int b = 0; b < (bWide ? 4 : 2); ++b)
                    *p++ = uint8_t(nSample >> (8 * b));
        }
    }
}

LowBandValue Constant(int32_t nValue)
{
    // Every block and band gets nValue.
    return [nValue](const FixtureBlock&, uint16_t) { return nValue; };
}

// ---- the toolkit -------------------------------------------------------------------------------

class VavReaderTest : public ::testing::Test {
protected:
    // The registry is cleared and then the VAV format registered, both before the SDK starts, so
    // each test sees one registration regardless of earlier tests.
    void SetUp() override
    {
        ASSERT_TRUE(SDK::CFormatRegistry::Clear());
        ASSERT_TRUE(VAV::RegisterVavFormat());
        QRXsdkInit();
    }
    void TearDown() override
    {
        // Runs in the reverse order of SetUp: the SDK shuts down first, then the registry is
        // cleared.
        QRXsdkShutdown();
        (void)SDK::CFormatRegistry::Clear();
    }

    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        // Each test writes into its own scratch directory.
        const std::string path = m_Scratch / name;
        // EXPECT rather than ASSERT: the path is returned even when the write fails, and the later
        // open reports the failure.
        EXPECT_TRUE(WriteFile(path, bytes));
        return path;
    }

    // A view on the path, without dither (it would change the cells) and with the resampling method.
    static std::unique_ptr<CView> Open(const std::string& path, int32_t nResampling = 1)
    {
        // The checks are EXPECT because a static function returning a value cannot use ASSERT; a
        // view whose open failed is still returned, and the test's own asserts then stop it.
        auto view = std::make_unique<CView>();
        const CError error = view->Open(path.c_str(), false, false);
        EXPECT_FALSE(error.Failed()) << error.GetFullMessage().ToUtf8();
        EXPECT_FALSE(view->SetParameter("VAV:READER:DITHER:ENABLE", 0).Failed());
        EXPECT_FALSE(view->SetParameter("QRX:RESAMPLE:METHOD", nResampling).Failed());
        return view;
    }

    static std::vector<uint32_t> Bands(uint32_t nCount)
    {
        // Band indices 0 to nCount - 1 in order, as SetView takes them.
        std::vector<uint32_t> bands(nCount);
        for (uint32_t i = 0; i < nCount; ++i)
            bands[i] = i;
        return bands;
    }

    // One 8-bit line of each band; the read status.
    static int32_t ReadLine(CView& view, std::vector<std::vector<uint8_t>>& lines)
    {
        const QRXViewWindowInfo& w = *view.GetViewWindowInfo();
        // One line per band, as wide as the current window, filled in advance so that a cell the
        // read leaves unwritten does not keep a zero that could pass a check.
        lines.assign(w.nBands, std::vector<uint8_t>(w.nWidth, 0xCD));
        std::vector<uint8_t*> pointers;
        for (auto& line : lines)
            pointers.push_back(line.data());
        // One pointer per band, in band order, for a line-interleaved read that converts to 8-bit
        // cells.
        return view.ReadLineBil(pointers.data(), SDK::CELL_UINT8);
    }

    // Lives as long as the fixture and holds the files that Write makes.
    CScratchDirectory m_Scratch;
};

VAV::CReader* ReaderOf(CView& view)
{
    // Null when the view's reader is not a VAV reader.
    return dynamic_cast<VAV::CReader*>(view.GetReader());
}

// ---- the service route -------------------------------------------------------------------------

TEST_F(VavReaderTest, SixThousandSquareIsServedDirectly)
{
    V2Fixture fixture;
    // Four levels over a 6000 by 6000 image with 256-cell blocks, and a low band of 77 everywhere.
    fixture.image = ZeroDetailImage(6000, 6000, 1, 256, 256, 4);
    BuiltFixture built = Build(fixture);
    SetLowBand(built.bytes, built.blocks, Constant(77));
    auto view = Open(Write("big.vav", built.bytes));
    const auto bands = Bands(1);
    // The whole image at 1:1: 6000 by 6000 is still served by the main view, with no strip view
    // and a single region.
    ASSERT_FALSE(view->SetView(1, bands.data(), 0u, 0u, 5999u, 5999u, 6000u, 6000u).Failed());
    EXPECT_FALSE(view->IsLargeView());
    EXPECT_EQ(view->GetStripView(), nullptr);
    ASSERT_NE(ReaderOf(*view), nullptr);
    EXPECT_EQ(ReaderOf(*view)->GetRegions().size(), 1u);

    std::vector<std::vector<uint8_t>> lines;
    ASSERT_EQ(ReadLine(*view, lines), CView::kReadOk);
    EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), 77), 6000);
    view->SetCurrentLine(5999);
    ASSERT_EQ(ReadLine(*view, lines), CView::kReadOk);
    EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), 77), 6000);
    EXPECT_EQ(ReadLine(*view, lines), CView::kReadFailed);
}

TEST_F(VavReaderTest, FortyLinesWithinOneBlockRowAreServedDirectly)
{
    V2Fixture fixture;
    // 6001 columns is one more than the 6000 of the square above, but the 40 lines lie inside the
    // first 64-line block row, so the view is still direct.
    fixture.image = ZeroDetailImage(6001, 64, 1, 64, 64, 2);
    BuiltFixture built = Build(fixture);
    SetLowBand(built.bytes, built.blocks, Constant(50));
    auto view = Open(Write("wide.vav", built.bytes));
    const auto bands = Bands(1);
    ASSERT_FALSE(view->SetView(1, bands.data(), 0u, 0u, 6000u, 39u, 6001u, 40u).Failed());
    EXPECT_FALSE(view->IsLargeView());
    EXPECT_EQ(view->GetStripView(), nullptr);
    std::vector<std::vector<uint8_t>> lines;
    for (int y = 0; y < 40; ++y) {
        ASSERT_EQ(ReadLine(*view, lines), CView::kReadOk) << y;
        ASSERT_EQ(std::count(lines[0].begin(), lines[0].end(), 50), 6001) << y;
    }
}

// Blocks higher than 6000 lines would make one-block-row strips too high for direct service.
TEST_F(VavReaderTest, StripsOfTallBlocksAreAtMost6000LinesHigh)
{
    V2Fixture fixture;
    // Blocks of 8192 lines mean the whole 7000-line image is one block row, higher than the
    // 6000-line strip limit.
    fixture.image = ZeroDetailImage(128, 7000, 1, 64, 8192, 2);
    BuiltFixture built = Build(fixture);
    SetLowBand(built.bytes, built.blocks, Constant(71));
    auto view = Open(Write("tall.vav", built.bytes));
    const auto bands = Bands(1);
    ASSERT_FALSE(view->SetView(1, bands.data(), 0u, 0u, 127u, 6999u, 128u, 7000u).Failed());
    EXPECT_TRUE(view->IsLargeView());
    ASSERT_NE(view->GetStripView(), nullptr);
    // The first strip is cut at 6000 lines and is itself a direct view.
    EXPECT_EQ(view->GetStripView()->GetViewWindowInfo()->nHeight, 6000u);
    EXPECT_FALSE(view->GetStripView()->IsLargeView());
    std::vector<std::vector<uint8_t>> lines;
    for (int y = 0; y < 7000; ++y) {
        ASSERT_EQ(ReadLine(*view, lines), CView::kReadOk) << y;
        ASSERT_EQ(lines[0], std::vector<uint8_t>(128, 71)) << y;
    }
    // After all 7000 lines the strip view holds the remaining 7000 - 6000 = 1000 lines.
    EXPECT_EQ(view->GetStripView()->GetViewWindowInfo()->nHeight, 1000u);
}

// What a progressive view's refresh callback read.
struct SProgressiveRead {
    // Guards every field below; the callback writes them and the test waits on done.
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::vector<uint8_t>> lines;
    // These defaults are the opposite of what the test expects, so a callback that never stores a
    // result cannot pass.
    bool bLargeView = true;
    bool bHasStripView = true;
    bool bFinished = false;
    int32_t nStatus = -1;
};

// The callback receives only the view, so the test hands it the result record through this
// pointer; it is set only while the progressive view is open.
SProgressiveRead* g_pProgressive = nullptr;

int32_t ReadWholeViewInCallback(QRXFileView pView)
{
    SProgressiveRead& read = *g_pProgressive;
    const QRXViewWindowInfo& w = *pView->GetViewWindowInfo();
    // Reads the whole window into a local copy before taking the lock, so the waiting test never
    // holds the mutex during the decode.
    std::vector<std::vector<uint8_t>> lines(w.nHeight, std::vector<uint8_t>(w.nWidth));
    int32_t nStatus = CView::kReadOk;
    // Stops at the first line that does not read ok, and keeps that status.
    for (uint32_t y = 0; y < w.nHeight && nStatus == CView::kReadOk; ++y) {
        uint8_t* p = lines[y].data();
        nStatus = pView->ReadLineBil(&p, SDK::CELL_UINT8);
    }
    std::lock_guard<std::mutex> lock(read.mutex);
    // Only the first completed callback is stored; later refreshes find bFinished set and change
    // nothing.
    if (!read.bFinished) {
        read.lines = std::move(lines);
        read.nStatus = nStatus;
        read.bLargeView = pView->IsLargeView();
        read.bHasStripView = pView->GetStripView() != nullptr;
        read.bFinished = true;
        read.done.notify_all();
    }
    return 0;
}

TEST_F(VavReaderTest, WideViewByStripsEqualsTheProgressiveDirectRead)
{
    V2Fixture fixture;
    fixture.image = ZeroDetailImage(6001, 128, 1, 64, 64, 2);
    BuiltFixture built = Build(fixture);
    // Each block its own value, so that the strips' seams show.
    SetLowBand(built.bytes, built.blocks,
               [](const FixtureBlock& block, uint16_t) { return int32_t(20 + (block.nColumn * 37 + block.nRow * 11) % 200); });
    // Neighbouring blocks differ: column 0, row 0 gets 20, column 1, row 0 gets 20 + 37 = 57, and
    // column 0, row 1 gets 20 + 11 = 31.
    const std::string path = Write("strips.vav", built.bytes);
    const auto bands = Bands(1);

    auto strips = Open(path);
    ASSERT_FALSE(strips->SetView(1, bands.data(), 0u, 0u, 6000u, 99u, 6001u, 100u).Failed());
    EXPECT_TRUE(strips->IsLargeView());
    EXPECT_NE(strips->GetStripView(), nullptr);
    std::vector<std::vector<uint8_t>> byStrips;
    std::vector<std::vector<uint8_t>> lines;
    for (int y = 0; y < 100; ++y) {
        ASSERT_EQ(ReadLine(*strips, lines), CView::kReadOk) << y;
        byStrips.push_back(lines[0]);
    }

    // A progressive view is always direct; its size limit must let 6001 columns pass.
    const uint32_t nLimit = API::CConfig::GetProgressiveViewSizeMax();
    API::CConfig::SetProgressiveViewSizeMax(10000);
    SProgressiveRead read;
    g_pProgressive = &read;
    QRXFileView pView = nullptr;
    ASSERT_EQ(QRXviewOpen(path.c_str(), &pView, ReadWholeViewInCallback), QRX_ERROR_NONE);
    (void)QRXviewSetParameter(pView, "VAV:READER:DITHER:ENABLE", 0);
    (void)QRXviewSetParameter(pView, "QRX:RESAMPLE:METHOD", 1);
    // Setting the window starts the progressive read; the callback runs on another thread.
    ASSERT_EQ(QRXviewSetWindow(pView, 1, bands.data(), 0, 0, 6000, 99, 6001, 100), QRX_ERROR_NONE);
    {
        std::unique_lock<std::mutex> lock(read.mutex);
        // The wait ends when the callback sets bFinished or after 60 seconds; the predicate also
        // covers spurious wakeups.
        EXPECT_TRUE(read.done.wait_for(lock, std::chrono::seconds(60), [&] { return read.bFinished; }));
    }
    (void)QRXviewClose(pView);
    // The global is cleared and the limit restored before any ASSERT below, so a timeout does not
    // leave them changed for later tests.
    g_pProgressive = nullptr;
    API::CConfig::SetProgressiveViewSizeMax(nLimit);

    ASSERT_TRUE(read.bFinished);
    EXPECT_EQ(read.nStatus, CView::kReadOk);
    EXPECT_FALSE(read.bLargeView);
    EXPECT_FALSE(read.bHasStripView);
    EXPECT_EQ(read.lines, byStrips);
}

// ---- blocks --------------------------------------------------------------------------------------

// The blocks a region holds, from its level states.
std::set<uint32_t> BlocksOf(const QmfRegion& region)
{
    std::set<uint32_t> blocks;
    // Level indices run from 0 to the region's level, inclusive.
    for (uint32_t j = 0; j <= region.pLevel->nLevel; ++j) {
        const QmfRegionLevel& state = region.pLevels[j];
        const QmfLevel& level = *state.pLevel;
        // Block rows run from the block row holding the first row to the one holding the last. For
        // example, rows 10 to 70 with 64-line blocks give block rows 0 and 1.
        for (uint32_t r = state.nFirstRow / level.nBlockHeight; r <= state.nLastRow / level.nBlockHeight; ++r)
            for (uint32_t c = 0; c < state.nBlockColumns; ++c)
                blocks.insert(uint32_t(level.nFirstBlock) + r * level.nBlocksAcross + state.nFirstBlockColumn + c);
    }
    return blocks;
}

TEST_F(VavReaderTest, ASecondSetViewKeepsTheBlocksBothWindowsShare)
{
    V2Fixture fixture;
    fixture.image = ZeroDetailImage(512, 512, 1, 64, 64, 2);
    BuiltFixture built = Build(fixture);
    SetLowBand(built.bytes, built.blocks, Constant(9));
    auto view = Open(Write("shared.vav", built.bytes));
    auto* pFile = dynamic_cast<VAV::CFile*>(view->GetFile());
    ASSERT_NE(pFile, nullptr);
    const auto bands = Bands(1);

    // The first window: the top-left 256 by 256 cells at 1:1.
    ASSERT_FALSE(view->SetView(1, bands.data(), 0u, 0u, 255u, 255u, 256u, 256u).Failed());
    const std::set<uint32_t> first = BlocksOf(*ReaderOf(*view)->GetRegions().front());
    // A local file: every block of the view counts as available.
    EXPECT_EQ(view->GetViewWindowInfo()->nBlocksInView, first.size());
    EXPECT_EQ(view->GetViewWindowInfo()->nBlocksAvailable, first.size());
    // A value written into each cached block's hit count to tell, later, whether that cache entry
    // is still the same one.
    constexpr uint64_t kMark = 0x5EED;
    for (uint32_t nBlock : first) {
        VAV::CFile::CBlockReadAccessor acc;
        // The accessor holds the cache entry while the test writes to it.
        ASSERT_TRUE(pFile->FindBlock(acc, nBlock)) << nBlock;
        const VAV::CFile::CCachedBlock& block = *acc.operator->();
        // m_nHits is changed through a const reference, so the field must be writable on a const
        // block.
        block.m_nHits = kMark;
    }

    // The second window, columns 320 to 511 at 1:1, overlaps the first only in some blocks.
    ASSERT_FALSE(view->SetView(1, bands.data(), 320u, 0u, 511u, 255u, 192u, 256u).Failed());
    const std::set<uint32_t> second = BlocksOf(*ReaderOf(*view)->GetRegions().front());
    EXPECT_EQ(view->GetViewWindowInfo()->nBlocksInView, second.size());
    EXPECT_EQ(view->GetViewWindowInfo()->nBlocksAvailable, second.size());
    // Every block is held once by the new region, none twice and none released below zero; the
    // blocks both windows need kept their cache entries throughout.
    size_t nShared = 0;
    size_t nDropped = 0;
    for (uint32_t nBlock : first) {
        VAV::CFile::CBlockReadAccessor acc;
        ASSERT_TRUE(pFile->FindBlock(acc, nBlock)) << nBlock;
        const VAV::CFile::CCachedBlock& block = *acc.operator->();
        // Once the second set view has finished, no block of the first window has a use count
        // other than zero.
        EXPECT_EQ(block.m_nUses.load(), 0) << nBlock;
        if (second.count(nBlock)) {
            ++nShared;
            EXPECT_EQ(block.m_nHits.load(), kMark) << "block " << nBlock << " was released and made again";
        } else {
            ++nDropped;
        }
    }
    for (uint32_t nBlock : second) {
        VAV::CFile::CBlockReadAccessor acc;
        ASSERT_TRUE(pFile->FindBlock(acc, nBlock)) << nBlock;
        EXPECT_EQ(acc.operator->()->m_nUses.load(), 0) << nBlock;
    }
    // Both counts must be positive, so that the test covers kept blocks as well as dropped ones.
    EXPECT_GT(nShared, 0u);
    EXPECT_GT(nDropped, 0u);
}

TEST_F(VavReaderTest, AReceivedBlockCountsOnlyWhenTheViewNeedsIt)
{
    V2Fixture fixture;
    fixture.image = ZeroDetailImage(512, 512, 1, 64, 64, 2);
    BuiltFixture built = Build(fixture);
    // The cell values do not matter here, so the low band is left as built.
    auto view = Open(Write("received.vav", built.bytes));
    const auto bands = Bands(1);
    // Columns 320 to 511 and rows 64 to 255 need only some of the file's blocks.
    ASSERT_FALSE(view->SetView(1, bands.data(), 320u, 64u, 511u, 255u, 192u, 192u).Failed());
    VAV::CReader* pReader = ReaderOf(*view);
    const std::set<uint32_t> needed = BlocksOf(*pReader->GetRegions().front());
    const uint32_t nBlocks = view->GetFile()->GetBlockCount();
    size_t nCounted = 0;
    for (uint32_t nBlock = 0; nBlock < nBlocks; ++nBlock) {
        // Each received block is compared with the available count from just before it, so every
        // block is checked on its own.
        const uint32_t nBefore = view->GetViewWindowInfo()->nBlocksAvailable;
        EXPECT_TRUE(pReader->BlockReceived(nBlock));
        const uint32_t nAdded = view->GetViewWindowInfo()->nBlocksAvailable - nBefore;
        EXPECT_EQ(nAdded, needed.count(nBlock) ? 1u : 0u) << nBlock;
        nCounted += nAdded;
    }
    EXPECT_EQ(nCounted, needed.size());
    // Some blocks lie outside the view, so the zero case is covered too.
    EXPECT_LT(needed.size(), size_t(nBlocks));
}

TEST_F(VavReaderTest, ReadingAfterTheLastLineFailsUntilTheNextSetView)
{
    V2Fixture fixture;
    fixture.image = ZeroDetailImage(128, 96, 1, 64, 64, 2);
    BuiltFixture built = Build(fixture);
    SetLowBand(built.bytes, built.blocks, Constant(33));
    auto view = Open(Write("end.vav", built.bytes));
    const auto bands = Bands(1);
    // A 64 by 48 window at 1:1: 48 lines can be read, and the 49th fails.
    ASSERT_FALSE(view->SetView(1, bands.data(), 0u, 0u, 63u, 47u, 64u, 48u).Failed());
    std::vector<std::vector<uint8_t>> lines;
    for (int y = 0; y < 48; ++y)
        ASSERT_EQ(ReadLine(*view, lines), CView::kReadOk) << y;
    EXPECT_EQ(ReadLine(*view, lines), CView::kReadFailed);
    // Even with the line counter moved back, the ended link refuses the read.
    view->SetCurrentLine(0);
    EXPECT_EQ(ReadLine(*view, lines), CView::kReadFailed);

    ASSERT_FALSE(view->SetView(1, bands.data(), 0u, 0u, 63u, 47u, 64u, 48u).Failed());
    ASSERT_EQ(ReadLine(*view, lines), CView::kReadOk);
    EXPECT_EQ(lines[0], std::vector<uint8_t>(64, 33));
}

// ---- values --------------------------------------------------------------------------------------

struct SWindowCase {
    // The source corners, inclusive, and the output size in cells.
    uint32_t nTLX, nTLY, nBRX, nBRY, nWidth, nHeight;
};

// The 200 by 150 source gives reductions, an enlargement, odd ratios and a single cell, all of
// which must keep the constant exactly.
constexpr SWindowCase kWindows[] = {
    {0, 0, 199, 149, 200, 150},  // full resolution
    {0, 0, 199, 149, 100, 75},   // one level down
    {0, 0, 199, 149, 25, 19},    // three levels down
    {0, 0, 199, 149, 37, 23},    // an odd reduction
    {17, 9, 150, 120, 134, 112}, // a window at 1:1
    {17, 9, 150, 120, 51, 40},   // a window reduced
    {17, 9, 150, 120, 300, 250}, // a window enlarged
    {199, 149, 199, 149, 1, 1},  // the last cell
};

TEST_F(VavReaderTest, AConstantGreyImageIsExactAtEveryLevelWindowAndSize)
{
    V2Fixture fixture;
    fixture.image = ZeroDetailImage(200, 150, 1, 64, 64, 3);
    BuiltFixture built = Build(fixture);
    SetLowBand(built.bytes, built.blocks, Constant(93));
    const std::string path = Write("grey.vav", built.bytes);
    const auto bands = Bands(1);
    // Each resampling method gets a fresh view and runs every window in turn, so each set view
    // follows a different one.
    for (int32_t nResampling : {0, 1}) {
        auto view = Open(path, nResampling);
        for (const SWindowCase& c : kWindows) {
            SCOPED_TRACE(testing::Message() << "method " << nResampling << " window " << c.nTLX << "," << c.nTLY
                                            << ".." << c.nBRX << "," << c.nBRY << " -> " << c.nWidth << "x"
                                            << c.nHeight);
            ASSERT_FALSE(view->SetView(1, bands.data(), c.nTLX, c.nTLY, c.nBRX, c.nBRY, c.nWidth, c.nHeight).Failed());
            std::vector<std::vector<uint8_t>> lines;
            for (uint32_t y = 0; y < c.nHeight; ++y) {
                ASSERT_EQ(ReadLine(*view, lines), CView::kReadOk) << y;
                ASSERT_EQ(lines[0], std::vector<uint8_t>(c.nWidth, 93)) << y;
            }
        }
    }
}

TEST_F(VavReaderTest, AConstant16BitImageIsExact)
{
    V3Fixture fixture;
    // A single-band 96 by 80 image, stored in a V3 file with 16-bit samples.
    fixture.image = ZeroDetailImage(96, 80, 1, 64, 64, 2);
    fixture.nSampleDepth = 16;
    fixture.nDepthByte = 15;
    BuiltFixture built = Build(fixture);
    // bWide writes each sample in 4 bytes.
    SetLowBand(built.bytes, built.blocks, Constant(1000), true);
    auto view = Open(Write("deep.vav", built.bytes));
    const auto bands = Bands(1);
    // Full size and a reduction to a quarter in each direction.
    for (const SWindowCase& c : {SWindowCase{0, 0, 95, 79, 96, 80}, SWindowCase{0, 0, 95, 79, 24, 20}}) {
        ASSERT_FALSE(view->SetView(1, bands.data(), c.nTLX, c.nTLY, c.nBRX, c.nBRY, c.nWidth, c.nHeight).Failed());
        std::vector<uint16_t> line(c.nWidth);
        for (uint32_t y = 0; y < c.nHeight; ++y) {
            uint16_t* p = line.data();
            // The single band is read as 16-bit cells, so 1000 must come back as 1000.
            ASSERT_EQ(view->ReadLineBil(&p, SDK::CELL_UINT16), CView::kReadOk) << y;
            ASSERT_EQ(line, std::vector<uint16_t>(c.nWidth, 1000)) << y;
        }
    }
}

TEST_F(VavReaderTest, ARegionReadFillsEveryBufferAndEndsTheRead)
{
    V2Fixture fixture;
    fixture.image = ZeroDetailImage(64, 64, 1, 64, 64, 2);
    BuiltFixture built = Build(fixture);
    SetLowBand(built.bytes, built.blocks, Constant(61));
    auto view = Open(Write("region.vav", built.bytes));
    const auto bands = Bands(1);
    // 64 by 64 cells reduced to 32 by 32; the loop sets the view again before each cell type,
    // because a region read ends the link.
    ASSERT_FALSE(view->SetView(1, bands.data(), 0u, 0u, 63u, 63u, 32u, 32u).Failed());
    for (SDK::CellType eType : {SDK::CELL_UINT8, SDK::CELL_INT16}) {
        ASSERT_FALSE(view->SetView(1, bands.data(), 0u, 0u, 63u, 63u, 32u, 32u).Failed());
        std::vector<SDK::CBuffer2D> buffers(1);
        // A buffer of 32 by 16 cells; the read fills it with the view's lines.
        ASSERT_TRUE(buffers[0].Alloc(SDK::CRect2D(0, 0, 32, 16), eType, 0));
        ASSERT_EQ(view->ReadLineBuffers(buffers, eType), CView::kReadOk) << int(eType);
        for (int y = 0; y < 16; ++y) {
            std::vector<double> row(32);
            // Each row is converted to doubles, so that one comparison serves both cell types. The
            // row starts y × stride cells into the buffer, and QRXCellSize turns that into bytes.
            ASSERT_TRUE(QRXConvertCells(row.data(), SDK::CELL_IEEE8, 1,
                                        static_cast<uint8_t*>(buffers[0].GetData()) +
                                            size_t(y) * buffers[0].GetStride() * QRXCellSize(eType),
                                        eType, 1, 32, false, 1));
            EXPECT_EQ(row, std::vector<double>(32, 61.0)) << int(eType) << " row " << y;
        }
        // A region read ends the link like a last line.
        EXPECT_EQ(view->ReadLineBuffers(buffers, eType), CView::kReadFailed);
    }
}

// Without resilient reading a precinct whose low band lacks a block throws; no read lets it out.
TEST_F(VavReaderTest, AMissingLowBandFailsTheReadsWithoutAnException)
{
    V2Fixture fixture;
    fixture.image = ZeroDetailImage(512, 64, 1, 64, 64, 2);
    fixture.breaks.nDecreasingAfter = 1;  // level 0's second block has a negative length
    BuiltFixture built = Build(fixture);
    // The resilient-decoding setting is kept, turned off for the test, and restored after the
    // view's scope ends, so the view is destroyed under the test's setting.
    const bool bResilient = QRX::detail::GetGlobalInfo()->Config().GetResilientDecoding();
    (void)QRXSetConfig(QRXCFG_RESILIENT_DECODING, 0);
    {
        auto view = Open(Write("missing.vav", built.bytes));
        auto* pFile = dynamic_cast<VAV::CFile*>(view->GetFile());
        ASSERT_NE(pFile, nullptr);
        const auto bands = Bands(1);
        // The block that cannot be had fails the request, and with it the set view.
        EXPECT_EQ(view->SetView(1, bands.data(), 0u, 0u, 511u, 63u, 512u, 64u).GetCode(), QRX_ERROR_VAV);
        // A failed set view leaves no view set, so the line read fails as well.
        EXPECT_FALSE(view->IsViewSet());
        std::vector<std::vector<uint8_t>> lines;
        EXPECT_EQ(ReadLine(*view, lines), CView::kReadFailed);

        // Asked again, the cache answers from the entry the failed read left, so the view is set and
        // the reads meet the missing block.
        pFile->ClearReadFailed();
        ASSERT_FALSE(view->SetView(1, bands.data(), 0u, 0u, 511u, 63u, 512u, 64u).Failed());
        std::vector<SDK::CBuffer2D> buffers(1);
        ASSERT_TRUE(buffers[0].Alloc(SDK::CRect2D(0, 0, 512, 64), SDK::CELL_UINT8, 0));
        // The region read meets the missing low-band block and reports a failed read instead of
        // letting the exception escape.
        EXPECT_EQ(view->ReadLineBuffers(buffers, SDK::CELL_UINT8), CView::kReadFailed);
        // A fresh set view, so that the line route is tried too and fails the same way.
        ASSERT_FALSE(view->SetView(1, bands.data(), 0u, 0u, 511u, 63u, 512u, 64u).Failed());
        EXPECT_EQ(ReadLine(*view, lines), CView::kReadFailed);
    }
    (void)QRXSetConfig(QRXCFG_RESILIENT_DECODING, static_cast<int32_t>(bResilient));
}

// ---- opacity -------------------------------------------------------------------------------------

struct SOpacityCase {
    int32_t nResampling;
    // Rows are always 0 to 63.
    uint32_t nTLX, nBRX, nWidth;  // the window's columns (all 64 rows) and the output width
};

// The input node turns the decoded opacity into 0 or 255 before resampling; a bilinear enlargement
// then blends the two at the edge between them, and the reader keeps only exactly 255 there.
TEST_F(VavReaderTest, TheAppendedOpacityFileGivesTheAlphaOfBgraLines)
{
    // The same file at 1:1 and with the middle edge, column 256, enlarged, under both resampling
    // methods.
    const SOpacityCase cases[] = {
        {1, 0, 511, 512},    // 1:1
        {1, 192, 319, 500},  // the edge enlarged about four times
        {0, 192, 319, 500},
    };
    V2Fixture fixture;
    fixture.image = ZeroDetailImage(512, 64, 1, 64, 64, 2);
    // The opacity fixture is built from the image's fixture and goes into the same file.
    fixture.opacity = std::make_shared<V2Fixture>(MakeOpacityFor(fixture));
    BuiltFixture built = Build(fixture);
    ASSERT_NE(built.opacity, nullptr);
    SetLowBand(built.bytes, built.blocks, Constant(100));
    // Level 0 is 128 cells wide: block column 0 covers the left half of the image.
    SetLowBand(built.bytes, built.opacity->blocks,
               [](const FixtureBlock& block, uint16_t) { return block.nColumn == 0 ? 255 : 0; });
    // The image bands are 100 everywhere; the opacity is 255 in the left half and 0 in the right.
    const std::string path = Write("alpha.vav", built.bytes);
    for (const SOpacityCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "method " << c.nResampling << " columns " << c.nTLX << ".." << c.nBRX
                                        << " -> " << c.nWidth);
        auto view = Open(path, c.nResampling);
        // The opacity becomes a second band, index 1, after the single image band.
        ASSERT_EQ(view->GetBandCount(), 2u);
        ASSERT_EQ(view->GetOpacityBandIndex(), 1);
        // Set on the main view before the set view; the opacity view must carry the same blocking
        // time and refresh interval.
        ASSERT_FALSE(view->SetParameter("QRX:BLOCKING:TIME:MS", 1234).Failed());
        const auto bands = Bands(2);
        ASSERT_FALSE(view->SetView(2, bands.data(), c.nTLX, 0u, c.nBRX, 63u, c.nWidth, 64u).Failed());
        // Setting the view with both bands opens an opacity view tied to the main view.
        auto* pOpacityView = dynamic_cast<VAV::CVAVOpacityView*>(view->GetOpacityView());
        ASSERT_NE(pOpacityView, nullptr);
        EXPECT_EQ(pOpacityView->GetMainView(), view.get());
        EXPECT_EQ(pOpacityView->GetBlockingTime(), 1234u);
        EXPECT_EQ(pOpacityView->GetRefreshInterval(), view->GetRefreshInterval());
        std::vector<uint8_t> line(size_t(c.nWidth) * 4);
        for (int y = 0; y < 64; ++y) {
            ASSERT_EQ(view->ReadLineBgra(line.data()), CView::kReadOk) << y;
            size_t nOpaque = 0;
            for (uint32_t x = 0; x < c.nWidth; ++x) {
                const uint8_t* p = &line[size_t(x) * 4];
                // Blue, green and red all come from the single image band, so each is 100.
                ASSERT_EQ(p[0], 100) << x;
                ASSERT_EQ(p[1], 100) << x;
                ASSERT_EQ(p[2], 100) << x;
                // Even where a bilinear enlargement blends 255 and 0, alpha is only ever 0 or 255.
                ASSERT_TRUE(p[3] == 0 || p[3] == 255) << x << "," << y << ": " << int(p[3]);
                nOpaque += p[3] == 255;
            }
            // Opaque on the left, transparent on the right.
            EXPECT_EQ(line[3], 255) << y;
            EXPECT_EQ(line[line.size() - 1], 0) << y;
            // The opaque part must lie between a quarter and three quarters of the line. For
            // example, with a width of 500 it must be more than 125 and fewer than 375 cells.
            EXPECT_GT(nOpaque, c.nWidth / 4) << y;
            EXPECT_LT(nOpaque, c.nWidth * 3 / 4) << y;
        }
    }
}

// ---- the committed fixtures ----------------------------------------------------------------------

TEST_F(VavReaderTest, TheCommittedFixturesDecodeThroughAView)
{
    // Each committed file is written under its own name and opened without a resampling setting.
    for (const auto& [name, bytes] : CommittedFixtures()) {
        SCOPED_TRACE(name);
        auto view = std::make_unique<CView>();
        const CError opened = view->Open(Write(name, bytes).c_str(), false, false);
        ASSERT_FALSE(opened.Failed()) << opened.GetFullMessage().ToUtf8();
        ASSERT_FALSE(view->SetParameter("VAV:READER:DITHER:ENABLE", 0).Failed());
        // Every band of the file is read, whatever its count.
        const uint32_t nBands = view->GetBandCount();
        ASSERT_GT(nBands, 0u);
        const auto bands = Bands(nBands);
        const uint32_t nWidth = view->GetWidth();
        const uint32_t nHeight = view->GetHeight();
        for (uint32_t nDivisor : {1u, 2u, 3u}) {
            // Full size, half and a third; max keeps each output size at least 1 for the smallest
            // images.
            const uint32_t nOutWidth = std::max(1u, nWidth / nDivisor);
            const uint32_t nOutHeight = std::max(1u, nHeight / nDivisor);
            ASSERT_FALSE(
                view->SetView(nBands, bands.data(), 0u, 0u, nWidth - 1, nHeight - 1, nOutWidth, nOutHeight).Failed());
            std::vector<std::vector<uint8_t>> lines;
            // Only the read status of each line is checked, not the cells.
            for (uint32_t y = 0; y < nOutHeight; ++y)
                ASSERT_EQ(ReadLine(*view, lines), CView::kReadOk) << "1:" << nDivisor << " line " << y;
        }
    }
}

}  // namespace
