// Whole files from the tiled compressor: a view that answers IsLineInput 0 serves rectangles of a
// scene picture to the "VORE Tile" jobs. The line path compressing the same picture is the oracle:
// same pixels always, same bytes where the blocks are staged.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "buffers/buffer_2d.h"
#include "runtime/config.h"
#include "runtime/temp_names.h"
#include "tests/support/scratch_directory.h"
#include "tests/vav/support/compress_through_view.h"
#include "tests/vav/support/compression_checks.h"
#include "tests/vav/support/config_value.h"
#include "tests/vav/support/flat_view_reading.h"
#include "tests/vav/support/tiled_picture_view.h"
#include "vav/engine/writer_context.h"
#include "vav/writer/tile_job.h"
#include "vav/writer/vav_writer.h"
#include "view/metadata_interface.h"

namespace QRX::test::vav {
namespace {

std::string ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The two files hold the same bytes; otherwise where they first differ.
::testing::AssertionResult SameBytes(const std::string& path, const std::string& expectedPath)
{
    const std::string bytes = ReadFileBytes(path), expected = ReadFileBytes(expectedPath);
    if (bytes == expected)
        return ::testing::AssertionSuccess();
    const auto [a, b] = std::mismatch(bytes.begin(), bytes.end(), expected.begin(), expected.end());
    return ::testing::AssertionFailure() << path << " (" << bytes.size() << " bytes) differs from " << expectedPath
                                         << " (" << expected.size() << " bytes) first at offset " << (a - bytes.begin());
}

struct STiled {
    uint32_t nThreads = 4;
    bool bDirect = false;  // version 3 blocks written straight into the output
};

class VavTiledCompressTest : public ::testing::Test {
protected:
    void SetUp() override { (void)QRXSetConfig(QRXCFG_VAV_DITHER_DEFAULT, 0); }

    // Compresses through a tiled view; the result of Write, or the first failure before it.
    template <typename Cell>
    QRXError CompressTiled(CTiledPictureView<Cell>& view, const std::string& path, const BasicPicture<Cell>& picture,
                           const SCompression& options, const STiled& tiled = {})
    {
        CConfigValue<uint32_t> threads(QRXCFG_PROCESSOR_COUNT, tiled.nThreads);
        CConfigValue<bool> staged(QRXCFG_VAV_V3_WRITE_MODE, !tiled.bDirect);
        if (const QRXError eError = OpenOutputFor(view, path, picture, options); eError != QRX_ERROR_NONE)
            return eError;
        if (options.beforeLines) {
            if (const QRXError eError = options.beforeLines(view); eError != QRX_ERROR_NONE)
                return eError;
        }
        const QRXError eResult = view.Write().GetCode();
        (void)view.Close(true);
        return eResult;
    }
    template <typename Cell>
    QRXError CompressTiled(const std::string& path, const BasicPicture<Cell>& picture, const SCompression& options,
                           const STiled& tiled = {})
    {
        CTiledPictureView<Cell> view(picture);
        return CompressTiled(view, path, picture, options, tiled);
    }

    CVavToolkit m_Toolkit;
    CScratchDirectory m_Scratch;
};

// Staged blocks are the line path's blocks in the line path's order: a grey picture gives its bytes,
// with any thread count, odd sizes and both block sizes.
TEST_F(VavTiledCompressTest, AStagedGreyPictureGivesTheLinePathsBytes)
{
    struct SCase {
        uint8_t nVersion;
        uint32_t nWidth, nHeight;
        int32_t nBlock;
        uint32_t nThreads;
    };
    const SCase cases[] = {{2, 1001, 777, 64, 4}, {3, 601, 477, 64, 1}, {3, 1024, 768, 128, 4}, {2, 300, 130, 64, 2},
                           {3, 257, 1000, 64, 3}};
    for (const SCase& c : cases) {
        const Picture grey = MakeGreyPicture(c.nWidth, c.nHeight);
        const std::string stem = "grey" + std::to_string(c.nVersion) + "_" + std::to_string(c.nWidth) + "_" +
                                 std::to_string(c.nBlock) + "_" + std::to_string(c.nThreads);
        const std::string line = m_Scratch / (stem + "_line.vav"), tiled = m_Scratch / (stem + "_tiled.vav");
        const SCompression options{c.nVersion, 10.0, c.nBlock, c.nBlock};
        ASSERT_EQ(Compress(line, grey, options), QRX_ERROR_NONE) << stem;
        ASSERT_EQ(CompressTiled(tiled, grey, options, {c.nThreads}), QRX_ERROR_NONE) << stem;
        EXPECT_TRUE(SameBytes(tiled, line)) << stem;
    }
}

TEST_F(VavTiledCompressTest, TwelveBitAndOpacityPicturesGiveTheLinePathsBytes)
{
    const Picture16 grey12 = MakeGreyPicture12(400, 333);
    ASSERT_EQ(Compress(m_Scratch / "g12_line.vav", grey12, {3, 4.0}), QRX_ERROR_NONE);
    ASSERT_EQ(CompressTiled(m_Scratch / "g12_tiled.vav", grey12, {3, 4.0}), QRX_ERROR_NONE);
    EXPECT_TRUE(SameBytes(m_Scratch / "g12_tiled.vav", m_Scratch / "g12_line.vav"));

    // RGB and an "AllOpacity" band of version 2: the opacity file is appended; the scalar colour
    // transform (vector path off) is the line path's.
    CConfigValue<bool> scalar(QRXCFG_VAV_VECTOR_KERNELS, false);
    SCompression options{2, 4.0};
    options.lastBandName = "AllOpacity";
    const Picture withOpacity = MakeOpacityPicture(300, 260);
    ASSERT_EQ(Compress(m_Scratch / "op_line.vav", withOpacity, options), QRX_ERROR_NONE);
    ASSERT_EQ(CompressTiled(m_Scratch / "op_tiled.vav", withOpacity, options), QRX_ERROR_NONE);
    EXPECT_TRUE(SameBytes(m_Scratch / "op_tiled.vav", m_Scratch / "op_line.vav"));
    EXPECT_TRUE(EveryBlockUnpacks(m_Scratch / "op_tiled.vav"));
}

// Version 2 with an appended "AllOpacity" file: the main levels' copy ends at 99 % and the opacity
// file's takes the last percent.
TEST_F(VavTiledCompressTest, TheOpacityFileTakesTheLastPercentOfTheProgress)
{
    SCompression options{2, 4.0};
    options.lastBandName = "AllOpacity";
    const Picture withOpacity = MakeOpacityPicture(300, 260);
    CTiledPictureView<uint8_t> view(withOpacity);
    ASSERT_EQ(CompressTiled(view, m_Scratch / "op_progress.vav", withOpacity, options), QRX_ERROR_NONE);
    const std::vector<float> percents = view.SerialisingPercents();
    ASSERT_FALSE(percents.empty());
    EXPECT_FLOAT_EQ(percents.front(), 95.0f);
    // Three bands and the opacity band: the main data take 5 - 5 / 5 points.
    EXPECT_NE(std::find(percents.begin(), percents.end(), 99.0f), percents.end());
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_LE(percents.back(), 100.0f);
}

// The vector colour transform may differ from the line transform in the last bit: the files then
// meet the line path's quality floors.
TEST_F(VavTiledCompressTest, RgbMeetsTheQualityFloors)
{
    const Picture rgb = MakeTerrainPicture(512, 384);
    for (const auto& [dRate, dFloor] : std::vector<std::pair<double, double>>{{1, 42}, {4, 35}, {10, 31}, {20, 28}}) {
        for (const bool bDirect : {false, true}) {
            const std::string path = m_Scratch / ("rgb" + std::to_string(int(dRate)) + (bDirect ? "d.vav" : "s.vav"));
            ASSERT_EQ(CompressTiled(path, rgb, {3, dRate}, {4, bDirect}), QRX_ERROR_NONE);
            const Picture back = ReadBack(path, rgb);
            ASSERT_EQ(back.samples.size(), rgb.samples.size()) << path;
            EXPECT_GE(PSNR(back, rgb), dFloor) << path;
        }
    }
}

// Direct mode writes the blocks straight into the output in the order they complete and copies the
// block table at the end: the file reads back as the staged one does.
TEST_F(VavTiledCompressTest, DirectModeGivesTheStagedPixels)
{
    struct SCase {
        uint32_t nWidth, nHeight;
        uint16_t nBands;
        int32_t nBlock;
        uint32_t nThreads;
    };
    for (const SCase& c : {SCase{1001, 777, 1, 64, 4}, SCase{1024, 768, 3, 128, 1}, SCase{200, 1300, 1, 64, 3}}) {
        const Picture picture = c.nBands == 1 ? MakeGreyPicture(c.nWidth, c.nHeight) : MakeTerrainPicture(c.nWidth, c.nHeight);
        const std::string stem = std::to_string(c.nWidth) + "x" + std::to_string(c.nHeight) + "_" + std::to_string(c.nBands);
        const std::string staged = m_Scratch / (stem + "_staged.vav"), direct = m_Scratch / (stem + "_direct.vav");
        const SCompression options{3, 10.0, c.nBlock, c.nBlock};
        ASSERT_EQ(CompressTiled(staged, picture, options, {c.nThreads, false}), QRX_ERROR_NONE) << stem;
        ASSERT_EQ(CompressTiled(direct, picture, options, {c.nThreads, true}), QRX_ERROR_NONE) << stem;
        EXPECT_TRUE(EveryBlockUnpacks(direct)) << stem;
        const Picture back = ReadBack(direct, picture);
        ASSERT_EQ(back.samples.size(), picture.samples.size()) << stem;
        EXPECT_EQ(back.samples, ReadBack(staged, picture).samples) << stem;
    }
}

// Areas the view reports empty become empty blocks, which decode to the background as the same
// cells coded by the line path do; the precincts above them push the band's background line.
TEST_F(VavTiledCompressTest, EmptyAreasGiveEmptyBlocksThatDecodeToTheBackground)
{
    const SDK::CRect2D emptyArea(0, 0, 400, 300);
    for (const uint8_t nBackground : {uint8_t(0), uint8_t(40)}) {
        Picture grey = MakeGreyPicture(640, 480);
        for (int32_t y = emptyArea.m_nY0; y < emptyArea.m_nY1; ++y)
            for (int32_t x = emptyArea.m_nX0; x < emptyArea.m_nX1; ++x)
                grey.At(0, uint32_t(x), uint32_t(y)) = nBackground;
        const std::string stem = "empty" + std::to_string(nBackground);
        const std::string line = m_Scratch / (stem + "_line.vav");
        ASSERT_EQ(Compress(line, grey, {3, 10.0}), QRX_ERROR_NONE);
        const Picture expected = ReadBack(line, grey);
        for (const bool bDirect : {false, true}) {
            CTiledPictureView<uint8_t> view(grey);
            view.m_EmptyAreas.push_back(emptyArea);
            view.m_Background = {float(nBackground)};
            const std::string path = m_Scratch / (stem + (bDirect ? "_direct.vav" : "_staged.vav"));
            ASSERT_EQ(CompressTiled(view, path, grey, {3, 10.0}, {4, bDirect}), QRX_ERROR_NONE);
            EXPECT_LT(std::filesystem::file_size(path), std::filesystem::file_size(line)) << path;
            EXPECT_EQ(ReadBack(path, grey).samples, expected.samples) << path;
        }
    }
    // Version 2 has no empty blocks: the empty quadrants are filled with the background and coded.
    const Picture grey = MakeGreyPicture(640, 480);
    Picture zeroed = grey;
    for (int32_t y = emptyArea.m_nY0; y < emptyArea.m_nY1; ++y)
        for (int32_t x = emptyArea.m_nX0; x < emptyArea.m_nX1; ++x)
            zeroed.At(0, uint32_t(x), uint32_t(y)) = 0;
    CTiledPictureView<uint8_t> view(zeroed);
    view.m_EmptyAreas.push_back(emptyArea);
    ASSERT_EQ(Compress(m_Scratch / "empty2_line.vav", zeroed, {2, 10.0}), QRX_ERROR_NONE);
    ASSERT_EQ(CompressTiled(view, m_Scratch / "empty2.vav", zeroed, {2, 10.0}), QRX_ERROR_NONE);
    EXPECT_TRUE(SameBytes(m_Scratch / "empty2.vav", m_Scratch / "empty2_line.vav"));
}

// Input cells come from the context's pool, or from the scalable allocator when its library loads:
// both give the same file, and every block goes back.
TEST_F(VavTiledCompressTest, ThePoolAndTheScalableAllocatorGiveTheSameFile)
{
    const Picture grey = MakeGreyPicture(601, 477);
    VAV::CScalableAllocatorPair probe;
    if (!probe.IsLoaded())
        std::printf("the scalable allocator's library does not load: only the pool runs\n");
    for (const bool bForcePool : {true, false}) {
        if (!bForcePool && !probe.IsLoaded())
            continue;
        const uint64_t nCellsBefore = SDK::CBuffer2D::GetCacheMemoryCounter()->Get();
        VAV::CFile::IWriterContext::ForcePoolForTests(bForcePool);
        const std::string path = m_Scratch / (bForcePool ? "pool.vav" : "allocator.vav");
        EXPECT_EQ(CompressTiled(path, grey, {3, 10.0}), QRX_ERROR_NONE);
        VAV::CFile::IWriterContext::ForcePoolForTests(false);
        EXPECT_EQ(SDK::CBuffer2D::GetCacheMemoryCounter()->Get(), nCellsBefore) << bForcePool;
    }
    if (probe.IsLoaded()) {
        EXPECT_TRUE(SameBytes(m_Scratch / "pool.vav", m_Scratch / "allocator.vav"));
    }
}

// The factory's purge skips a file open for writing: precincts waiting for their contributions are
// never evicted, whenever the purge comes.
TEST_F(VavTiledCompressTest, APurgeDuringTheCompressionLeavesItsPrecinctsAlone)
{
    const Picture grey = MakeGreyPicture(601, 477);
    ASSERT_EQ(CompressTiled(m_Scratch / "unpurged.vav", grey, {3, 10.0}), QRX_ERROR_NONE);
    CTiledPictureView<uint8_t> view(grey);
    view.m_OnRead = [&](const SDK::CRect2D&) {
        if (view.m_nReads.load() % 7 == 0)
            (void)CView::PurgeCaches();
    };
    ASSERT_EQ(CompressTiled(view, m_Scratch / "purged.vav", grey, {3, 10.0}), QRX_ERROR_NONE);
    EXPECT_TRUE(SameBytes(m_Scratch / "purged.vav", m_Scratch / "unpurged.vav"));
}

TEST_F(VavTiledCompressTest, TheThreadCountComesFromTheConfiguration)
{
    const Picture grey = MakeGreyPicture(256, 256);
    for (const auto& [nConfigured, pszText] : std::vector<std::pair<uint32_t, const char*>>{
             {0, "Reading tiles with 4 reader threads."},
             {65, "Reading tiles with 4 reader threads."},
             {1, "Reading tiles with 1 reader thread."},
             {64, "Reading tiles with 64 reader threads."}}) {
        CTiledPictureView<uint8_t> view(grey);
        ASSERT_EQ(CompressTiled(view, m_Scratch / ("threads" + std::to_string(nConfigured) + ".vav"), grey, {3, 4.0},
                                {nConfigured}),
                  QRX_ERROR_NONE);
        const std::vector<std::string> statuses = view.Statuses();
        EXPECT_NE(std::find(statuses.begin(), statuses.end(), pszText), statuses.end()) << nConfigured;
        EXPECT_EQ(statuses.back(), "Complete") << nConfigured;
    }
}

// Every failure ends the compression with its error instead of waiting for parts that never come,
// gives every input block back and leaves nothing in the temporary directory.
TEST_F(VavTiledCompressTest, FailuresEndWithTheirErrorAndLeaveNothingBehind)
{
    const Picture grey = MakeGreyPicture(700, 600);
    struct SCase {
        const char* pszWhat;
        bool bDirect;
        uint32_t nFailFrom, nCancelFrom;
        bool bGoOn;
        uint64_t nCellsFailFrom;
        uint64_t nDiskLimit;
        bool bFailTransform;  // a zero quantisation step makes the largest level's transform refuse
        QRXError eExpected;
    };
    const SCase cases[] = {
        {"a read fails", false, 9, 0, false, 0, UINT64_MAX, false, QRX_ERROR_INPUT_LINE_READ},
        {"a read fails, direct", true, 9, 0, false, 0, UINT64_MAX, false, QRX_ERROR_INPUT_LINE_READ},
        {"a read fails and the hook goes on", false, 9, 0, true, 0, UINT64_MAX, false, QRX_ERROR_NONE},
        {"cancelled", false, 0, 12, false, 0, UINT64_MAX, false, QRX_ERROR_COMPRESSION_CANCELLED},
        {"cancelled, direct", true, 0, 12, false, 0, UINT64_MAX, false, QRX_ERROR_COMPRESSION_CANCELLED},
        {"no input cells", false, 0, 0, false, 5, UINT64_MAX, false, QRX_ERROR_FILE_NO_MEMORY},
        {"no input cells, direct", true, 0, 0, false, 5, UINT64_MAX, false, QRX_ERROR_FILE_NO_MEMORY},
        {"a full disk", false, 0, 0, false, 0, 4000, false, QRX_ERROR_COMPRESSION},
        {"a full disk, direct", true, 0, 0, false, 0, 4000, false, QRX_ERROR_COMPRESSION},
        {"the transform fails", false, 0, 0, false, 0, UINT64_MAX, true, QRX_ERROR_COMPRESSION},
        {"the transform fails, direct", true, 0, 0, false, 0, UINT64_MAX, true, QRX_ERROR_COMPRESSION},
    };
    for (const SCase& c : cases) {
        CScratchDirectory temp;
        QRXSetTempDir(temp.Path().c_str());
        const std::string path = m_Scratch / (std::string(c.pszWhat) + ".vav");
        const uint64_t nCellsBefore = SDK::CBuffer2D::GetCacheMemoryCounter()->Get();
        {
            CConfigValue<uint32_t> threads(QRXCFG_PROCESSOR_COUNT, 4u);
            CConfigValue<bool> staged(QRXCFG_VAV_V3_WRITE_MODE, !c.bDirect);
            CFullDiskStream stream(c.nDiskLimit);
            ASSERT_FALSE(stream.Open(CWideText(path.c_str()), true).Failed()) << c.pszWhat;
            CTiledPictureView<uint8_t> view(grey);
            view.m_nFailFrom = c.nFailFrom;
            view.m_nCancelFrom = c.nCancelFrom;
            view.m_bGoOnAfterErrors = c.bGoOn;
            QRXFileInfo info = Describe(grey, {3, 4.0});
            ASSERT_FALSE(view.ApplyFileInfo(info).Failed());
            QRXFileInfoFree(&info);
            ASSERT_FALSE(view.OpenOutputFile(CWideText(), &stream, false, 1).Failed()) << c.pszWhat;
            if (c.bFailTransform) {
                auto* pWriter = dynamic_cast<VAV::CWriter*>(view.GetWriter());
                ASSERT_NE(pWriter, nullptr);
                QmfLevel* pLargest = pWriter->GetLevelTree();
                while (pLargest->pLarger != nullptr && pLargest->pLarger->pLarger != nullptr)
                    pLargest = pLargest->pLarger;
                pLargest->pSteps[0] = 0;
            }
            VAV::CFile::IWriterContext::FailInputCellsForTests(c.nCellsFailFrom);
            EXPECT_EQ(view.Write().GetCode(), c.eExpected) << c.pszWhat;
            VAV::CFile::IWriterContext::FailInputCellsForTests(0);
            (void)view.Close(true);
            (void)stream.Close();
            if (c.eExpected == QRX_ERROR_NONE) {
                EXPECT_EQ(ReadBack(path, grey).samples.size(), grey.samples.size()) << c.pszWhat;
            }
        }
        QRXSetTempDir(nullptr);
        EXPECT_TRUE(std::filesystem::is_empty(temp.Path())) << c.pszWhat;
        EXPECT_EQ(SDK::CBuffer2D::GetCacheMemoryCounter()->Get(), nCellsBefore) << c.pszWhat;
    }
}

// A file stream whose 8-byte entries cannot be read back: the block lengths go into it, but turning
// them into offsets reads each first; copying the file out reads larger pieces and still works.
class CUnreadableTableStream : public CFileIOStream {
public:
    bool Read(void* pBuffer, uint32_t nCount) override
    {
        if (nCount != sizeof(uint64_t))
            return CFileIOStream::Read(pBuffer, nCount);
        SetError(QRX_ERROR_FILE_READ_WRITE);
        return false;
    }
};

TEST_F(VavTiledCompressTest, AnOpacityTableThatCannotBeConvertedEndsWith50)
{
    SCompression options{2, 4.0};
    options.lastBandName = "AllOpacity";
    const Picture withOpacity = MakeOpacityPicture(300, 260);
    CScratchDirectory temp;
    QRXSetTempDir(temp.Path().c_str());
    {
        CTiledPictureView<uint8_t> view(withOpacity);
        ASSERT_EQ(OpenOutputFor(view, m_Scratch / "op_table.vav", withOpacity, options), QRX_ERROR_NONE);
        auto* pWriter = dynamic_cast<VAV::CWriter*>(view.GetWriter());
        ASSERT_NE(pWriter, nullptr);
        // The opacity file's stream is replaced, on the same private file, by one that cannot read.
        CIOStream*& pOpacity = pWriter->GetLevelTree()->opacity_stream;
        ASSERT_NE(pOpacity, nullptr);
        const CWideText name = pOpacity->GetName();
        (void)pOpacity->Close();
        delete pOpacity;
        auto* pUnreadable = new CUnreadableTableStream;
        pOpacity = pUnreadable;
        ASSERT_FALSE(pUnreadable->Open(name, true).Failed());
        EXPECT_EQ(view.Write().GetCode(), QRX_ERROR_COMPRESSION);
        const std::vector<QRXError> errors = view.Errors();
        EXPECT_NE(std::find(errors.begin(), errors.end(), QRX_ERROR_COMPRESSION), errors.end());
        (void)view.Close(true);
    }
    QRXSetTempDir(nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(temp.Path()));
}

TEST_F(VavTiledCompressTest, TemporaryFilesArePrivateWhileTheCompressionRuns)
{
    const Picture grey = MakeGreyPicture(300, 260);
    for (const bool bDirect : {false, true}) {
        CScratchDirectory temp;
        QRXSetTempDir(temp.Path().c_str());
        {
            CTiledPictureView<uint8_t> view(grey);
            std::mutex lock;
            std::vector<std::string> faults;
            bool bLooked = false;
            view.m_OnRead = [&](const SDK::CRect2D&) {
                std::lock_guard<std::mutex> hold(lock);
                if (!bLooked)
                    faults = TemporaryFileFaults(temp.Path());
                bLooked = true;
            };
            ASSERT_EQ(CompressTiled(view, m_Scratch / "private.vav", grey, {3, 4.0}, {2, bDirect}), QRX_ERROR_NONE);
            EXPECT_TRUE(bLooked);
            for (const std::string& fault : faults)
                ADD_FAILURE() << (bDirect ? "direct: " : "staged: ") << fault;
        }
        QRXSetTempDir(nullptr);
        EXPECT_TRUE(std::filesystem::is_empty(temp.Path())) << bDirect;
    }
}

// With no memory to spare every level but the root parks its low bands in piece files, and the next
// level's jobs read them back: the staged bytes are those kept in memory, the direct pixels too.
TEST_F(VavTiledCompressTest, LevelsThatSpillGiveTheSameFile)
{
    struct SCase {
        uint8_t nVersion;
        uint32_t nWidth, nHeight;
        uint16_t nBands;
        uint32_t nThreads;
        bool bDirect;
    };
    const SCase cases[] = {{2, 601, 477, 1, 4, false}, {3, 601, 477, 1, 1, false}, {3, 400, 700, 3, 4, false},
                           {3, 601, 477, 1, 4, true},   {3, 257, 600, 1, 2, false}, {3, 600, 257, 1, 2, false}};
    for (const SCase& c : cases) {
        const Picture picture = c.nBands == 1 ? MakeGreyPicture(c.nWidth, c.nHeight) : MakeTerrainPicture(c.nWidth, c.nHeight);
        const std::string stem = std::to_string(c.nVersion) + "_" + std::to_string(c.nWidth) + "x" +
                                 std::to_string(c.nHeight) + "_" + std::to_string(c.nBands) + (c.bDirect ? "d" : "s");
        const std::string kept = m_Scratch / (stem + "_kept.vav"), spilt = m_Scratch / (stem + "_spilt.vav");
        ASSERT_EQ(CompressTiled(kept, picture, {c.nVersion, 10.0}, {c.nThreads, c.bDirect}), QRX_ERROR_NONE) << stem;
        CScratchDirectory temp;
        QRXSetTempDir(temp.Path().c_str());
        {
            CAvailableMemory none(0);
            CTiledPictureView<uint8_t> view(picture);
            std::vector<std::string> faults;
            size_t nPieces = 0;
            // Reads run on several threads: the read count may already be past one when the first
            // read looks, so the first look is claimed instead.
            std::atomic<bool> bLooked{false};
            view.m_OnRead = [&](const SDK::CRect2D&) {
                if (bLooked.exchange(true))
                    return;
                faults = TemporaryFileFaults(temp.Path());
                for (const auto& entry : std::filesystem::recursive_directory_iterator(temp.Path()))
                    nPieces += entry.path().extension() == ".LL_OUT" ? 1 : 0;
            };
            ASSERT_EQ(CompressTiled(view, spilt, picture, {c.nVersion, 10.0}, {c.nThreads, c.bDirect}), QRX_ERROR_NONE)
                << stem;
            EXPECT_GT(nPieces, 0u) << stem;
            for (const std::string& fault : faults)
                ADD_FAILURE() << stem << ": " << fault;
        }
        QRXSetTempDir(nullptr);
        EXPECT_TRUE(std::filesystem::is_empty(temp.Path())) << stem;
        if (c.bDirect) {
            EXPECT_EQ(ReadBack(spilt, picture).samples, ReadBack(kept, picture).samples) << stem;
        } else {
            EXPECT_TRUE(SameBytes(spilt, kept)) << stem;
        }
    }
}

// The piece files were once named in the shared temporary path, where a leftover of a crashed run
// (or a file another user planted) would have been read as this run's pieces.
TEST_F(VavTiledCompressTest, AStalePieceFileInTheTemporaryPathIsNeitherReadNorChanged)
{
    const Picture grey = MakeGreyPicture(600, 500);
    const std::string kept = m_Scratch / "kept.vav";
    ASSERT_EQ(CompressTiled(kept, grey, {3, 10.0}), QRX_ERROR_NONE);
    CScratchDirectory temp;
    const std::string stale = temp / "stale.vav_l1_p0.LL_OUT";
    const std::string junk(5000, 'x');
    std::ofstream(stale, std::ios::binary) << junk;
    QRXSetTempDir(temp.Path().c_str());
    {
        CAvailableMemory none(0);
        ASSERT_EQ(CompressTiled(m_Scratch / "stale.vav", grey, {3, 10.0}), QRX_ERROR_NONE);
    }
    QRXSetTempDir(nullptr);
    EXPECT_TRUE(SameBytes(m_Scratch / "stale.vav", kept));
    EXPECT_EQ(ReadFileBytes(stale), junk);
}

TEST(TileJobTest, DirectModeQueuesStripesOfThreeThenTwo)
{
    using Order = std::vector<std::pair<uint32_t, uint32_t>>;
    struct SCase {
        uint32_t nAcross, nDown;
        bool bStaged;
        Order expected;
    };
    const SCase cases[] = {
        {1, 5, false, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}}},
        {2, 5, false, {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {0, 3}, {0, 4}, {1, 3}, {1, 4}}},
        {6, 2, false, {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 0}, {4, 0}, {3, 1}, {4, 1}, {5, 0}, {5, 1}}},
        {3, 2, true, {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(VAV::detail::TileJobOrder(c.nAcross, c.nDown, c.bStaged), c.expected) << c.nAcross << "x" << c.nDown;
}

TEST(TileJobTest, ALastPrecinctEndingInItsFirstHalfReadsOnlyItsLeftQuadrants)
{
    // A level of 64 x 64 blocks: precinct (x, y) reads 128 x 128 cells of the larger level W x H from
    // (128x, 128y), split at gx = min(128x + 64, W) and gy = min(128y + 64, H).
    struct SCase {
        uint32_t nColumn, nRow, W, H;
        uint32_t nQuadrants;  // bit q: quadrant q lies inside the area
    };
    const SCase cases[] = {
        {1, 0, 150, 300, 0x5},   // gx = W = 150: A and C
        {1, 1, 150, 150, 0x1},   // gy = H too: only A
        {1, 1, 250, 250, 0xF},   // every quadrant
        {0, 0, 1000, 100, 0xF},  // a short last row still has cells below gy = 64
    };
    for (const SCase& c : cases) {
        const SDK::CRect2D input(int32_t(128 * c.nColumn) - 5, int32_t(128 * c.nRow) - 5,
                                 int32_t(std::min(128 * c.nColumn + 128, c.W)) + 5,
                                 int32_t(std::min(128 * c.nRow + 128, c.H)) + 5);
        const VAV::STileQuadrants split = VAV::detail::SplitTileInput(input, c.nColumn, c.nRow, 64, 64, c.W, c.H);
        uint32_t nQuadrants = 0;
        for (uint32_t q = 0; q < 4; ++q) {
            const SDK::CRect2D r = split.Quadrant(q);
            if (r.m_nX0 < r.m_nX1 && r.m_nY0 < r.m_nY1)
                nQuadrants |= 1u << q;
        }
        EXPECT_EQ(nQuadrants, c.nQuadrants) << c.nColumn << "," << c.nRow << " of " << c.W << "x" << c.H;
    }
}

// The metadata set on a tiled compression follows its code stream as on the line path, staged or direct.
TEST_F(VavTiledCompressTest, MetadataSetOnTheOutputFollowsTheCodeStream)
{
    const Picture grey = MakeGreyPicture(300, 200);
    QRXFileMetaData* pMetaData = nullptr;
    ASSERT_EQ(QRXmetaInitFileMetaData(&pMetaData), QRX_ERROR_NONE);
    QRXmetaDupWide(&pMetaData->Author, u"A & B <authors>");
    SCompression options{3, 4.0};
    options.beforeLines = [&](CView& view) { return view.SetFileMetaData(pMetaData).GetCode(); };
    for (const bool bDirect : {false, true}) {
        SCOPED_TRACE(bDirect ? "direct" : "staged");
        const std::string path = m_Scratch / (bDirect ? "meta_direct.vav" : "meta_staged.vav");
        ASSERT_EQ(CompressTiled(path, grey, options, {4, bDirect}), QRX_ERROR_NONE);
        const std::string bytes = ReadFileBytes(path);
        for (const char* pType : {"autf", "meta"})
            EXPECT_NE(bytes.find(pType), std::string::npos) << pType;
        CFlatView view;
        ASSERT_EQ(view.Open(path), QRX_ERROR_NONE);
        QRXFileInfo* pInfo = nullptr;
        ASSERT_EQ(QRXviewGetFileInfo(view.Get(), &pInfo), QRX_ERROR_NONE);
        ASSERT_NE(pInfo->pMetaData, nullptr);
        EXPECT_EQ(std::u16string(pInfo->pMetaData->Author), u"A & B <authors>");
        view.Close(true);
    }
    (void)QRXmetaFreeFileMetaData(pMetaData);
}

}  // namespace
}  // namespace QRX::test::vav
