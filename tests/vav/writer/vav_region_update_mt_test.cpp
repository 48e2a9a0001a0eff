// Region updates of version 3 VAV files written by the compressor: a rectangle of a scene picture is
// replaced by other pixels, recompressed and put back into the file. The oracles are the edited
// picture itself, a whole recompression of it through the compressor, and the file's old decode.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/config.h"
#include "runtime/file_stream.h"
#include "runtime/memory.h"
#include "runtime/safe_rewrite.h"
#include "runtime/temp_names.h"
#include "runtime/thread_error.h"
#include "tests/support/file_bytes.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/test_data.h"
#include "tests/vav/support/compress_through_view.h"
#include "tests/vav/support/config_value.h"
#include "tests/vav/support/flat_view_reading.h"
#include "tests/vav/support/region_update.h"
#include "tests/vav/support/tiled_picture_view.h"
#include "tests/vav/support/vav_fixture_writer.h"
#include "vav/boxes/vav_header.h"
#include "vav/file/vav_file.h"
#include "vav/writer/vav_updater.h"

namespace QRX::test::vav {
namespace {

struct SUpdate {
    const char* pszName;
    uint32_t nWidth, nHeight;
    uint16_t nBands;
    int32_t nBlock;
    SDK::CRect2D region;
};

class VavRegionUpdateTest : public ::testing::Test {
protected:
    void SetUp() override { (void)QRXSetConfig(QRXCFG_VAV_DITHER_DEFAULT, 0); }

    CVavToolkit m_Toolkit;
    CScratchDirectory m_Scratch;
};

// The region decodes as a whole recompression of the edited picture does; the rest stays close to
// the old decode (the blocks around the region are recompressed from what the file held); the block
// data pass the reader's own parsing.
TEST_F(VavRegionUpdateTest, TheRegionDecodesToTheNewPixelsAndTheRestToTheOldOnes)
{
    const SUpdate cases[] = {
        {"one pixel at the origin", 300, 200, 1, 64, {0, 0, 1, 1}},
        {"inside", 400, 300, 1, 64, {131, 77, 290, 230}},
        {"bottom right edge, odd size", 401, 277, 1, 64, {350, 200, 401, 277}},
        {"left and top edges, thin", 317, 260, 1, 64, {0, 0, 3, 260}},
        {"whole image", 333, 257, 1, 64, {0, 0, 333, 257}},
        {"colour, blocks of 128", 600, 420, 3, 128, {200, 100, 451, 333}},
    };
    for (const SUpdate& c : cases) {
        SCOPED_TRACE(c.pszName);
        const Picture original = MakeUpdatePicture(c.nWidth, c.nHeight, c.nBands);
        const Picture edited = Edited(original, c.region, MakeOtherPicture(c.nWidth, c.nHeight, c.nBands));
        const std::string stem = m_Scratch / ("u" + std::to_string(&c - cases));
        const SCompression options{3, 4.0, c.nBlock, c.nBlock};
        ASSERT_EQ(Compress(stem + ".vav", original, options), QRX_ERROR_NONE);
        ASSERT_EQ(Compress(stem + "_whole.vav", edited, options), QRX_ERROR_NONE);
        const Picture oldDecode = ReadBack(stem + ".vav", original);
        const Picture wholeDecode = ReadBack(stem + "_whole.vav", original);
        ASSERT_EQ(Update(stem + ".vav", edited, c.region), QRX_ERROR_NONE);
        const Picture updated = ReadBack(stem + ".vav", original);
        ASSERT_FALSE(updated.samples.empty());

        const double dInside = PartPSNR(updated, edited, c.region, true);
        const double dWholeInside = PartPSNR(wholeDecode, edited, c.region, true);
        EXPECT_GE(dInside, 35.0);
        if (c.region.GetWidth() * c.region.GetHeight() >= 64 * 64) {
            EXPECT_NEAR(dInside, dWholeInside, 0.5);
        }
        EXPECT_GE(PartPSNR(updated, oldDecode, c.region, false), 45.0);
        EXPECT_TRUE(EveryBlockUnpacks(stem + ".vav"));
    }
}

// Many tile workers, each reading the file through its own view while the update's precincts preload
// what the file holds, give the bytes of a single worker's update.
TEST_F(VavRegionUpdateTest, ManyWorkersGiveTheBytesOfOne)
{
    const Picture original = MakeTerrainPicture(520, 400);
    const SDK::CRect2D region(90, 70, 430, 330);
    const Picture edited = Edited(original, region, MakeOtherPicture(520, 400, 3));
    std::vector<Bytes> results;
    for (const uint32_t nThreads : {1u, 8u}) {
        CConfigValue<uint32_t> threads(QRXCFG_PROCESSOR_COUNT, nThreads);
        const std::string path = m_Scratch / ("workers" + std::to_string(nThreads) + ".vav");
        ASSERT_EQ(Compress(path, original, {3, 4.0}), QRX_ERROR_NONE);
        ASSERT_EQ(Update(path, edited, region), QRX_ERROR_NONE);
        results.push_back(BytesWithoutTimeStamp(path));
    }
    EXPECT_EQ(results[0], results[1]);
}

// With no memory to spare, every coded level but the smallest parks the low bands of its recompressed
// precincts in piece files in the updater's private directory, and the next level's jobs put them over
// what the file holds: the result is the bytes of an update kept in memory, and no piece file is left.
TEST_F(VavRegionUpdateTest, LevelsThatSpillGiveTheBytesOfLevelsKeptInMemory)
{
    struct SCase {
        const char* pszName;
        uint32_t nWidth, nHeight;
        uint16_t nBands;
        SDK::CRect2D region;
    };
    const SCase cases[] = {
        {"inside", 601, 477, 1, {131, 77, 290, 230}},
        {"edges", 600, 257, 1, {0, 150, 600, 257}},
        {"colour", 400, 700, 3, {50, 300, 330, 520}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        const Picture original = MakeUpdatePicture(c.nWidth, c.nHeight, c.nBands);
        const Picture edited = Edited(original, c.region, MakeOtherPicture(c.nWidth, c.nHeight, c.nBands));
        const std::string kept = m_Scratch / "kept.vav", spilt = m_Scratch / "spilt.vav";
        ASSERT_EQ(Compress(kept, original, {3, 4.0}), QRX_ERROR_NONE);
        std::filesystem::copy_file(kept, spilt, std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(Update(kept, edited, c.region), QRX_ERROR_NONE);

        CScratchDirectory temp;
        QRXSetTempDir(temp.Path().c_str());
        size_t nPieces = 0;
        {
            CAvailableMemory none(0);
            CTiledPictureView<uint8_t> view(edited);
            std::atomic<bool> bLooked{false};
            view.m_OnRead = [&](const SDK::CRect2D&) {
                if (bLooked.exchange(true))
                    return;
                for (const auto& entry : std::filesystem::recursive_directory_iterator(temp.Path()))
                    nPieces += entry.path().extension() == ".LL_OUT" ? 1 : 0;
            };
            ASSERT_FALSE(view.OpenForUpdate(CWideText(spilt.c_str())).Failed());
            EXPECT_EQ(view.SetUpdateRegion(c.region).GetCode(), QRX_ERROR_NONE);
            (void)view.Close(true);
        }
        QRXSetTempDir(nullptr);
        EXPECT_GT(nPieces, 0u);
        EXPECT_TRUE(std::filesystem::is_empty(temp.Path()));
        EXPECT_EQ(BytesWithoutTimeStamp(spilt), BytesWithoutTimeStamp(kept));
    }
}

// Files whose blocks the updater cannot rewrite in place are refused when opened for update, with a
// thread text, and left as they were: stored edge lines (four sub-bands per band in every block) and a
// packed block table (no entries to point at new blocks).
TEST_F(VavRegionUpdateTest, FilesTheUpdaterCannotRewriteInPlaceAreRefused)
{
    V3Fixture edges;
    edges.image.nWidth = edges.image.nHeight = 200;
    edges.image.nBands = 1;
    edges.image.nBlockWidth = edges.image.nBlockHeight = 64;
    edges.image.levels = MakeLevels(200, 200, 1, 2);
    edges.nEdgeValue = 1;
    struct SCase {
        const char* pszName;
        Bytes bytes;
        const char* pszText;
    };
    const SCase cases[] = {
        {"edge lines", Build(edges).bytes, "Region update of a VAV file whose blocks carry edge lines is not supported"},
        {"packed table", ReadFileBytes(DataPath("vav/v3_packed.vav")), "Region update needs a VAV file with a plain block table"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        const std::string path = m_Scratch / "refused.vav";
        WriteFileBytes(path, c.bytes);
        CTiledPictureView<uint8_t> view(MakeGreyPicture(200, 200));
        EXPECT_EQ(view.OpenForUpdate(CWideText(path.c_str())).GetCode(), QRX_ERROR_UNSUPPORTED_FILE_TYPE);
        EXPECT_NE(std::string(QRXThreadErrorText(QRX_ERROR_UNSUPPORTED_FILE_TYPE)).find(c.pszText), std::string::npos)
            << QRXThreadErrorText(QRX_ERROR_UNSUPPORTED_FILE_TYPE);
        (void)view.Close(true);
        EXPECT_EQ(ReadFileBytes(path), c.bytes);
    }
}

// Every update stamps the file with a new 'autf' box: the time it ran at and the ratio of the new
// block data; a later update replaces the stamp instead of adding one.
TEST_F(VavRegionUpdateTest, AnUpdateStampsTheFileAnew)
{
    const Picture original = MakeGreyPicture(300, 200);
    const std::string path = m_Scratch / "stamped.vav";
    ASSERT_EQ(Compress(path, original, {3, 4.0}), QRX_ERROR_NONE);
    ASSERT_FALSE(ReadStamp(path).bPresent);
    std::string lastTime;
    for (const SDK::CRect2D& region : {SDK::CRect2D(10, 10, 60, 40), SDK::CRect2D(100, 50, 290, 190)}) {
        const std::time_t before = std::time(nullptr);
        ASSERT_EQ(Update(path, Edited(original, region, MakeOtherPicture(300, 200, 1)), region), QRX_ERROR_NONE);
        const std::time_t after = std::time(nullptr);
        const SStamp stamp = ReadStamp(path);
        ASSERT_TRUE(stamp.bPresent);
        EXPECT_EQ(stamp.nBoxesAfterData, 1u);
        EXPECT_EQ(stamp.nOffset, ReadTable(path).nDataEnd);
        std::tm utc{};
        ASSERT_EQ(stamp.time.size(), 20u) << stamp.time;
        ASSERT_NE(::strptime(stamp.time.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc), nullptr) << stamp.time;
        const std::time_t stamped = ::timegm(&utc);
        EXPECT_GE(stamped, before);
        EXPECT_LE(stamped, after);
        EXPECT_GE(stamp.time, lastTime);
        lastTime = stamp.time;

        CFileIOStream stream;
        VAV::CFile file;
        ASSERT_FALSE(stream.Open(CWideText(path.c_str()), false).Failed());
        ASSERT_FALSE(file.Open(&stream).Failed());
        const double dCells = double(original.nWidth) * original.nHeight;
        EXPECT_FLOAT_EQ(stamp.fRatio, float(dCells / double(file.GetQMFBox().m_nBoxLength - 16)));
        (void)file.Close();
    }
}

// Blocks outside the update's ranges keep their entries; the rewritten ones point past the old block
// data, which stays in the file.
TEST_F(VavRegionUpdateTest, OnlyTheBlocksTheRegionReachesAreRewritten)
{
    struct SCase {
        const char* pszName;
        SDK::CRect2D region;
        // Of the largest coded level: the columns (first, last) that must be rewritten, and one that
        // must not (-1: none).
        int32_t nFirstColumn, nLastColumn, nKeptColumn;
    };
    const uint32_t W = 800, H = 500;
    const SCase cases[] = {
        {"one pixel at the origin", {0, 0, 1, 1}, 0, 0, 1},
        {"left edge 3 samples into tile 2", {2 * 2 * 64 + 3, 300, 2 * 2 * 64 + 40, 310}, 1, 2, 0},
        {"whole image", {0, 0, int32_t(W), int32_t(H)}, 0, 3, -1},
    };
    const Picture original = MakeGreyPicture(W, H);
    const std::string path = m_Scratch / "table.vav";
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        ASSERT_EQ(Compress(path, original, {3, 4.0}), QRX_ERROR_NONE);
        const STable before = ReadTable(path);
        ASSERT_EQ(Update(path, Edited(original, c.region, MakeOtherPicture(W, H, 1)), c.region), QRX_ERROR_NONE);
        const STable after = ReadTable(path);
        ASSERT_EQ(after.entries.size(), before.entries.size());
        EXPECT_GT(after.nDataEnd, before.nDataEnd);

        std::vector<uint32_t> changedPerLevel(before.levels.size(), 0);
        for (size_t n = 0; n < before.entries.size(); ++n) {
            if (after.entries[n] == before.entries[n])
                continue;
            EXPECT_GE(after.entries[n].first, before.nDataEnd) << "block " << n;
            EXPECT_LE(after.entries[n].first + after.entries[n].second, after.nDataEnd) << "block " << n;
            for (size_t l = 0; l < before.levels.size(); ++l) {
                const auto& level = before.levels[l];
                if (n >= level.nFirst && n < level.nFirst + level.nAcross * level.nDown)
                    ++changedPerLevel[l];
            }
        }
        const STable::SLevel& largest = before.levels.back();
        const uint32_t nRow = uint32_t(c.region.m_nY0) / 128;
        for (int32_t x = 0; x < int32_t(largest.nAcross); ++x) {
            const size_t n = largest.nFirst + nRow * largest.nAcross + uint32_t(x);
            if (x >= c.nFirstColumn && x <= c.nLastColumn) {
                EXPECT_NE(after.entries[n], before.entries[n]) << "column " << x;
            } else if (x == c.nKeptColumn) {
                EXPECT_EQ(after.entries[n], before.entries[n]) << "column " << x;
            }
        }
        if (c.region.GetWidth() == 1) {
            for (uint32_t nChanged : changedPerLevel)
                EXPECT_EQ(nChanged, 1u);
        }
        if (c.nKeptColumn < 0) {
            for (size_t l = 0; l < before.levels.size(); ++l)
                EXPECT_EQ(changedPerLevel[l], before.levels[l].nAcross * before.levels[l].nDown) << "level " << l;
        }
    }
}

// Blocks whose whole input the view reports empty get the entry {0, 0} and decode to the background.
TEST_F(VavRegionUpdateTest, EmptyBlocksGetEmptyEntries)
{
    const Picture original = MakeGreyPicture(300, 200);
    const std::string path = m_Scratch / "empty.vav";
    ASSERT_EQ(Compress(path, original, {3, 4.0}), QRX_ERROR_NONE);
    const SDK::CRect2D whole(0, 0, 300, 200);
    CTiledPictureView<uint8_t> view(original);
    view.m_EmptyAreas.push_back(whole);
    ASSERT_FALSE(view.OpenForUpdate(CWideText(path.c_str())).Failed());
    ASSERT_EQ(view.SetUpdateRegion(whole).GetCode(), QRX_ERROR_NONE);
    (void)view.Close(true);
    for (const auto& entry : ReadTable(path).entries)
        EXPECT_EQ(entry, (std::pair<uint64_t, uint64_t>(0, 0)));
    const Picture updated = ReadBack(path, original);
    ASSERT_FALSE(updated.samples.empty());
    EXPECT_EQ(*std::max_element(updated.samples.begin(), updated.samples.end()), 0);
}

// Views that had the file open before the update read the new pixels after it, and a second update
// through the same view works.
TEST_F(VavRegionUpdateTest, OpenViewsAndASecondUpdateSeeTheNewContent)
{
    const Picture original = MakeGreyPicture(500, 400);
    const std::string path = m_Scratch / "views.vav";
    ASSERT_EQ(Compress(path, original, {3, 4.0}), QRX_ERROR_NONE);
    CFlatView before;
    ASSERT_EQ(before.Open(path), QRX_ERROR_NONE);
    const SWindow whole{0, 0, 499, 399, 500, 400};
    SPlanes oldPlanes;
    ASSERT_TRUE(before.Read(whole, 1, oldPlanes));

    const SDK::CRect2D first(10, 20, 200, 150), second(300, 250, 480, 390);
    const Picture edited = Edited(Edited(original, first, MakeOtherPicture(500, 400, 1)), second, MakeOtherPicture(500, 400, 1));
    {
        CTiledPictureView<uint8_t> view(edited);
        ASSERT_FALSE(view.OpenForUpdate(CWideText(path.c_str())).Failed());
        ASSERT_EQ(view.SetUpdateRegion(first).GetCode(), QRX_ERROR_NONE);
        ASSERT_EQ(view.SetUpdateRegion(second).GetCode(), QRX_ERROR_NONE);
        (void)view.Close(true);
    }
    SPlanes newPlanes;
    ASSERT_TRUE(before.Read(whole, 1, newPlanes));
    EXPECT_NE(newPlanes, oldPlanes);
    const Picture updated = ReadBack(path, original);
    for (uint32_t y = 0; y < 400; ++y)
        for (uint32_t x = 0; x < 500; ++x)
            ASSERT_EQ(newPlanes.At(0, x, y), updated.At(0, x, y)) << x << "," << y;
    EXPECT_GE(PartPSNR(updated, edited, first, true), 35.0);
    EXPECT_GE(PartPSNR(updated, edited, second, true), 35.0);
}

// Refusals and failures: the codes of the view and the updater, and the file byte for byte as it was.
TEST_F(VavRegionUpdateTest, RefusalsAndFailuresLeaveTheFileAsItWas)
{
    const Picture original = MakeGreyPicture(300, 200);
    const Picture edited = Edited(original, {50, 50, 120, 90}, MakeOtherPicture(300, 200, 1));
    const std::string path = m_Scratch / "refused.vav";
    ASSERT_EQ(Compress(path, original, {3, 4.0}), QRX_ERROR_NONE);
    const Bytes bytes = ReadFileBytes(path);

    struct SCase {
        const char* pszName;
        SDK::CRect2D region;
        QRXError eExpected;
        std::function<void(CTiledPictureView<uint8_t>&)> prepare;
    };
    const SCase cases[] = {
        {"region past the right edge", {250, 10, 301, 20}, QRX_ERROR_INVALID_PARAMETER, nullptr},
        {"negative corner", {-1, 0, 10, 10}, QRX_ERROR_INVALID_PARAMETER, nullptr},
        {"empty region", {40, 40, 40, 60}, QRX_ERROR_INVALID_PARAMETER, nullptr},
        {"cancelled while reading tiles", {50, 50, 120, 90}, QRX_ERROR_COMPRESSION_CANCELLED,
         [](CTiledPictureView<uint8_t>& view) { view.m_nCancelFrom = 1; }},
        {"the view's tiles cannot be read", {50, 50, 120, 90}, QRX_ERROR_INPUT_LINE_READ,
         [](CTiledPictureView<uint8_t>& view) { view.m_nFailFrom = 1; }},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        CTiledPictureView<uint8_t> view(edited);
        if (c.prepare)
            c.prepare(view);
        ASSERT_FALSE(view.OpenForUpdate(CWideText(path.c_str())).Failed());
        EXPECT_EQ(view.SetUpdateRegion(c.region).GetCode(), c.eExpected);
        (void)view.Close(true);
        EXPECT_EQ(ReadFileBytes(path), bytes);
    }

    // The tile jobs' read views cannot open the file: the update ends with the open's error instead of
    // an exception leaving a pool thread, and nothing is written.
    VAV::CUpdater::SetReadViewFailureForTests(QRX_ERROR_FILE_OPEN_FAILED);
    const CError unread = [&] {
        CTiledPictureView<uint8_t> view(edited);
        EXPECT_FALSE(view.OpenForUpdate(CWideText(path.c_str())).Failed());
        const CError error = view.SetUpdateRegion({50, 50, 120, 90});
        (void)view.Close(true);
        return error;
    }();
    VAV::CUpdater::SetReadViewFailureForTests(QRX_ERROR_NONE);
    EXPECT_EQ(unread.GetCode(), QRX_ERROR_FILE_OPEN_FAILED);
    EXPECT_STREQ(unread.GetLocation(), "QRX::VAV::CUpdater::GetReadView");
    EXPECT_EQ(ReadFileBytes(path), bytes);

    // The edit cannot begin (the journal cannot be made): 48, nothing changed.
    QRX::detail::SetRewriteStepHook([](const char* pStep) { return std::strcmp(pStep, "journal create") != 0; });
    EXPECT_EQ(Update(path, edited, {50, 50, 120, 90}), QRX_ERROR_FILE_READ_WRITE);
    QRX::detail::SetRewriteStepHook(nullptr);
    EXPECT_EQ(ReadFileBytes(path), bytes);

    // Lines have no place in an update.
    CTiledPictureView<uint8_t> lines(edited);
    ASSERT_FALSE(lines.OpenForUpdate(CWideText(path.c_str())).Failed());
    std::vector<uint8_t> line(300, 0);
    void* pLine = line.data();
    EXPECT_EQ(lines.WriteLine(SDK::CELL_UINT8, 1, &pLine, nullptr).GetCode(), QRX_ERROR_INVALID_PARAMETER);
    (void)lines.Close(true);
    EXPECT_EQ(ReadFileBytes(path), bytes);

    // No update before the view is opened for one; a version 2 file cannot be updated.
    CTiledPictureView<uint8_t> closed(edited);
    EXPECT_EQ(closed.SetUpdateRegion({0, 0, 10, 10}).GetCode(), QRX_ERROR_INVALID_PARAMETER);
    const std::string version2 = m_Scratch / "version2.vav";
    ASSERT_EQ(Compress(version2, original, {2, 4.0}), QRX_ERROR_NONE);
    EXPECT_EQ(closed.OpenForUpdate(CWideText(version2.c_str())).GetCode(), QRX_ERROR_INVALID_PARAMETER);
}

TEST_F(VavRegionUpdateTest, AFileThatCannotBeWrittenIsRefusedUnchanged)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "file permissions do not bind the superuser";
    const Picture original = MakeGreyPicture(300, 200);
    const std::string path = m_Scratch / "readonly.vav";
    ASSERT_EQ(Compress(path, original, {3, 4.0}), QRX_ERROR_NONE);
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    const Bytes bytes = ReadFileBytes(path);
    EXPECT_EQ(Update(path, Edited(original, {5, 5, 50, 50}, MakeOtherPicture(300, 200, 1)), {5, 5, 50, 50}),
              QRX_ERROR_FILE_OPEN_FAILED);
    EXPECT_EQ(ReadFileBytes(path), bytes);
}

// Fault cases of the updater: the configured direct mode, work files of the old shared names, and
// boxes after the block data that are longer than the appended blocks.
TEST_F(VavRegionUpdateTest, DirectModeStaleWorkFilesAndLongTrailingBoxes)
{
    const Picture original = MakeGreyPicture(400, 300);
    const SDK::CRect2D region(100, 100, 110, 104);
    const Picture edited = Edited(original, region, MakeOtherPicture(400, 300, 1));
    const std::string path = m_Scratch / "faults.vav";
    ASSERT_EQ(Compress(path, original, {3, 4.0}), QRX_ERROR_NONE);
    const Picture oldDecode = ReadBack(path, original);
    const uint64_t nOldDataEnd = ReadTable(path).nDataEnd;

    // A box after the block data, longer than what the update appends.
    Bytes bytes = ReadFileBytes(path);
    const uint64_t nOldSize = bytes.size();
    const uint32_t nFreeLength = 300000;
    const uint8_t header[8] = {uint8_t(nFreeLength >> 24), uint8_t(nFreeLength >> 16), uint8_t(nFreeLength >> 8),
                               uint8_t(nFreeLength), 'f', 'r', 'e', 'e'};
    bytes.insert(bytes.end(), header, header + 8);
    bytes.resize(nOldSize + nFreeLength, 0x5A);
    WriteFileBytes(path, bytes);

    // A stale piece file planted where a shared temporary path would have put it.
    char16_t* pszTemp = QRXGetTempDirW();
    std::string tempDir;
    CWideText(pszTemp).ToUtf8(tempDir);
    QRXMemFree(pszTemp);
    const std::string stale = tempDir + "/faults.vav_l1_p0.LL_OUT";
    WriteFileBytes(stale, Bytes(64, 0x33));

    CConfigValue<bool> direct(QRXCFG_VAV_V3_WRITE_MODE, false);
    ASSERT_EQ(Update(path, edited, region), QRX_ERROR_NONE);
    EXPECT_EQ(ReadFileBytes(stale), Bytes(64, 0x33));
    std::remove(stale.c_str());

    const STable table = ReadTable(path);
    const Bytes after = ReadFileBytes(path);
    // The new 'autf' and then the box follow the appended blocks directly, and the file ends with them.
    const SStamp stamp = ReadStamp(path);
    EXPECT_EQ(stamp.nOffset, table.nDataEnd);
    const uint64_t nBoxAt = table.nDataEnd + stamp.nLength;
    ASSERT_EQ(after.size(), nBoxAt + nFreeLength);
    EXPECT_LT(table.nDataEnd - nOldDataEnd, nFreeLength);
    EXPECT_EQ(Bytes(after.begin() + int64_t(nBoxAt), after.end()), Bytes(bytes.begin() + int64_t(nOldSize), bytes.end()));
    const Picture updated = ReadBack(path, original);
    EXPECT_GE(PartPSNR(updated, edited, region, true), 35.0);
    EXPECT_GE(PartPSNR(updated, oldDecode, region, false), 45.0);
}

}  // namespace
}  // namespace QRX::test::vav
