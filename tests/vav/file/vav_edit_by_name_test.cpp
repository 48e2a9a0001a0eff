// Editing the registration of a closed VAV file by name, as an application does through the flat
// interface: the record read back, the version 2 header block written in place, a packed table
// converted through a whole rewrite, the version 3 'gtif' box rewritten, and a killed or cancelled
// edit leaving the old file or the new one, whole.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "runtime/config.h"
#include "runtime/file_stream.h"
#include "runtime/memory.h"
#include "runtime/safe_rewrite.h"
#include "runtime/thread_error.h"
#include "tests/support/file_bytes.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/test_data.h"
#include "tests/vav/support/flat_view_reading.h"
#include "tests/vav/support/vav_fixture_writer.h"
#include "vav/file/vav_file.h"
#include "view/format_registry.h"
#include "view/metadata_interface.h"

namespace {

using Bytes = std::vector<uint8_t>;
using QRX::test::ReadFileBytes;
using QRX::test::WriteFileBytes;

struct SEditInfoDeleter {
    void operator()(QRXEditInfo* p) const { (void)QRXmetaFreeEditInfo(p); }
};
using EditInfo = std::unique_ptr<QRXEditInfo, SEditInfoDeleter>;

std::u16string Wide(const std::string& path)
{
    return std::u16string(QRX::CWideText(path.c_str()).c_str());
}

EditInfo ReadInfo(const std::string& path, QRXError* pError = nullptr)
{
    QRXEditInfo* pInfo = nullptr;
    const QRXError eError = QRXeditReadInfo(Wide(path).c_str(), &pInfo);
    if (pError != nullptr)
        *pError = eError;
    return EditInfo(pInfo);
}

void SetNames(QRXEditInfo& info, const char* pszDatum, const char* pszProjection)
{
    QRXMemFree(info.szDatum);
    QRXMemFree(info.szProjection);
    info.szDatum = QRXStrDup(pszDatum);
    info.szProjection = QRXStrDup(pszProjection);
}

// The names in the directory other than the test's own files.
std::set<std::string> Entries(const std::string& directory)
{
    std::set<std::string> names;
    if (DIR* pDir = ::opendir(directory.c_str())) {
        while (const dirent* pEntry = ::readdir(pDir)) {
            const std::string name = pEntry->d_name;
            if (name != "." && name != "..")
                names.insert(name);
        }
        ::closedir(pDir);
    }
    return names;
}

QRX::test::vav::SPlanes Pixels(const std::string& path)
{
    return QRX::test::vav::ReadWholeImage(path);
}

// A version 2 file with a packed table whose block data take several conversion chunks.
Bytes LargePackedVersionTwo()
{
    QRX::test::vav::V2Fixture fixture;
    fixture.image.nWidth = 768;
    fixture.image.nHeight = 512;
    fixture.image.nBands = 3;
    fixture.image.nColourSpace = 2;
    fixture.image.nBlockWidth = 64;
    fixture.image.nBlockHeight = 64;
    fixture.image.levels = QRX::test::vav::MakeLevels(768, 512, 3, 3, 3);
    fixture.bPackedTable = true;
    return QRX::test::vav::Build(fixture).bytes;
}

class VavEditByName : public ::testing::Test {
protected:
    void TearDown() override { QRX::detail::SetRewriteStepHook(nullptr); }

    std::string Copy(const char* pFixture, const char* pName = nullptr)
    {
        const std::string path = m_Dir / (pName != nullptr ? pName : pFixture);
        WriteFileBytes(path, ReadFileBytes(QRX::test::DataPath(std::string("vav/") + pFixture)));
        return path;
    }

    QRXError Edit(const std::string& path, QRXEditInfo& info, QRXEditProgressCallback pfnProgress = nullptr,
                  QRXEditCancelCallback pfnCancel = nullptr, void* pValue = nullptr)
    {
        return QRXeditHeader(Wide(path).c_str(), &info, pfnProgress, pfnCancel, pValue);
    }

    QRX::test::CScratchDirectory m_Dir;
    QRX::test::vav::CVavToolkit m_Toolkit;
};

TEST_F(VavEditByName, TheRecordReportsTheRegistrationAndTheTableForm)
{
    struct SRow {
        const char* pFixture;
        uint8_t bPacked;
        double dOriginX;
        double dCellX;
    };
    for (const SRow& row : {SRow{"v2_plain.vav", 0, 1000.0, 2.5}, SRow{"v2_packed.vav", 1, 1000.0, 2.5},
                            SRow{"v3_plain.vav", 0, 0.0, 1.0}}) {
        SCOPED_TRACE(row.pFixture);
        const EditInfo info = ReadInfo(Copy(row.pFixture));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->bPackedBlockTable, row.bPacked);
        EXPECT_EQ(info->fOriginX, row.dOriginX);
        EXPECT_EQ(info->fCellIncrementX, row.dCellX);
        EXPECT_STREQ(info->szDatum, "RAW");
    }

    const std::string text = m_Dir / "notes.vav";
    WriteFileBytes(text, Bytes(300, 'x'));
    for (const std::string& path : {text, m_Dir / "missing.vav"}) {
        QRXError eError = QRX_ERROR_NONE;
        EXPECT_EQ(ReadInfo(path, &eError), nullptr);
        EXPECT_EQ(eError, QRX_ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(QRXeditReadInfo(nullptr, nullptr), QRX_ERROR_INVALID_PARAMETER);
}

// A version 2 edit writes the 65-byte block at 24; a packed table asked plain is then rewritten plain,
// with the same block data, so a view reads the same pixels.
TEST_F(VavEditByName, VersionTwoEditsWriteTheBlockAndConvertOnlyWhenAsked)
{
    struct SRow {
        const char* pFixture;
        uint8_t bAskPacked;
        bool bConverts;
        uint8_t bPackedAfter;
    };
    for (const SRow& row : {SRow{"v2_packed.vav", 0, true, 0}, SRow{"v2_packed.vav", 1, false, 1},
                            SRow{"v2_plain.vav", 0, false, 0}}) {
        SCOPED_TRACE(std::string(row.pFixture) + (row.bAskPacked ? " packed" : " plain"));
        const std::string path = Copy(row.pFixture);
        const Bytes before = ReadFileBytes(path);
        const QRX::test::vav::SPlanes pixels = Pixels(path);
        EditInfo info = ReadInfo(path);
        ASSERT_NE(info, nullptr);
        SetNames(*info, "NAD27", "RAW");
        info->bPackedBlockTable = row.bAskPacked;
        ASSERT_EQ(Edit(path, *info), QRX_ERROR_NONE);

        const Bytes after = ReadFileBytes(path);
        const EditInfo stored = ReadInfo(path);
        ASSERT_NE(stored, nullptr);
        EXPECT_STREQ(stored->szDatum, "NAD27");
        EXPECT_EQ(stored->bPackedBlockTable, row.bPackedAfter);
        EXPECT_EQ(Pixels(path), pixels);
        if (!row.bConverts) {
            // Only the datum's 16 bytes (57 to 72) differ.
            ASSERT_EQ(after.size(), before.size());
            for (size_t i = 0; i < after.size(); ++i) {
                if (i < 57 || i > 72) {
                    ASSERT_EQ(after[i], before[i]) << i;
                }
            }
        } else {
            EXPECT_GT(after.size(), before.size());
            // The block data end both files unchanged.
            const size_t nTail = 4096;
            EXPECT_TRUE(std::equal(after.end() - nTail, after.end(), before.end() - nTail));
        }
        EXPECT_EQ(Entries(m_Dir.Path()).size(), 1u);
        std::remove(path.c_str());
    }
}

struct SConversionWatch {
    int nChunks = 0;
    int nCancelAt = -1;  // the chunk whose cancel question says yes
    uint64_t nTotal = 0;
    uint64_t nLastWritten = 0;
};

bool CancelAt(void* pValue)
{
    auto& watch = *static_cast<SConversionWatch*>(pValue);
    return ++watch.nChunks == watch.nCancelAt;
}

void Progress(uint64_t nTotal, uint64_t nWritten, void* pValue)
{
    auto& watch = *static_cast<SConversionWatch*>(pValue);
    watch.nTotal = nTotal;
    watch.nLastWritten = nWritten;
}

// Cancelling before the last chunk leaves the new registration with the packed table and no stray
// file; cancelling on the last chunk changes nothing: the conversion completes.
TEST_F(VavEditByName, CancellingTheConversionBeforeItsLastChunkKeepsThePackedTable)
{
    const std::string path = m_Dir / "large.vav";
    const Bytes original = LargePackedVersionTwo();
    WriteFileBytes(path, original);
    const QRX::test::vav::SPlanes pixels = Pixels(path);

    SConversionWatch counted;
    {
        EditInfo info = ReadInfo(path);
        ASSERT_NE(info, nullptr);
        info->bPackedBlockTable = 0;
        ASSERT_EQ(Edit(path, *info, Progress, CancelAt, &counted), QRX_ERROR_NONE);
    }
    ASSERT_GT(counted.nChunks, 2);
    EXPECT_EQ(counted.nLastWritten, counted.nTotal);
    EXPECT_EQ(ReadFileBytes(path).size(), counted.nTotal);
    const Bytes converted = ReadFileBytes(path);

    for (const int nCancelAt : {1, counted.nChunks - 1, counted.nChunks}) {
        SCOPED_TRACE(nCancelAt);
        WriteFileBytes(path, original);
        EditInfo info = ReadInfo(path);
        ASSERT_NE(info, nullptr);
        info->bPackedBlockTable = 0;
        SConversionWatch watch;
        watch.nCancelAt = nCancelAt;
        const QRXError eError = Edit(path, *info, Progress, CancelAt, &watch);
        if (nCancelAt == counted.nChunks) {
            EXPECT_EQ(eError, QRX_ERROR_NONE);
            EXPECT_EQ(ReadFileBytes(path), converted);
        } else {
            EXPECT_EQ(eError, QRX_ERROR_FILE_READ_WRITE);
            EXPECT_EQ(ReadFileBytes(path), original);  // the registration written was the file's own
            const EditInfo stored = ReadInfo(path);
            ASSERT_NE(stored, nullptr);
            EXPECT_EQ(stored->bPackedBlockTable, 1);
        }
        EXPECT_EQ(Entries(m_Dir.Path()), std::set<std::string>{"large.vav"});
        EXPECT_EQ(Pixels(path), pixels);
    }
}

// The 'gtif' box of a version 3 file: a new registration reads back; the same one again writes
// nothing; the RAW default turns the box into free space of the same length.
TEST_F(VavEditByName, VersionThreeEditsRewriteOrFreeTheGeoreferencingBox)
{
    const std::string path = Copy("v3_plain.vav");
    const QRX::test::vav::SPlanes pixels = Pixels(path);
    EditInfo info = ReadInfo(path);
    ASSERT_NE(info, nullptr);
    info->eCellUnits = QRX_CELL_UNITS_METERS;
    info->fCellIncrementX = 10.0;
    info->fCellIncrementY = -10.0;
    info->fOriginX = 500000.0;
    info->fOriginY = 6200000.0;
    SetNames(*info, "EPSG:32633", "EPSG:32633");
    ASSERT_EQ(Edit(path, *info), QRX_ERROR_NONE);
    EditInfo stored = ReadInfo(path);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->fOriginX, 500000.0);
    EXPECT_EQ(stored->fOriginY, 6200000.0);
    EXPECT_EQ(stored->fCellIncrementX, 10.0);
    EXPECT_EQ(Pixels(path), pixels);

    // Repeating the stored registration takes no step of an edit at all.
    static int s_nSteps;
    s_nSteps = 0;
    QRX::detail::SetRewriteStepHook([](const char*) { return ++s_nSteps > 0; });
    const Bytes edited = ReadFileBytes(path);
    ASSERT_EQ(Edit(path, *stored), QRX_ERROR_NONE);
    QRX::detail::SetRewriteStepHook(nullptr);
    EXPECT_EQ(s_nSteps, 0);
    EXPECT_EQ(ReadFileBytes(path), edited);

    // The RAW default: only the box's type changes, to 'free'.
    EditInfo raw;
    {
        QRXEditInfo* pRaw = nullptr;
        ASSERT_EQ(QRXmetaInitEditInfo(&pRaw), QRX_ERROR_NONE);
        raw.reset(pRaw);
    }
    ASSERT_EQ(Edit(path, *raw), QRX_ERROR_NONE);
    const Bytes freed = ReadFileBytes(path);
    ASSERT_EQ(freed.size(), edited.size());
    std::vector<size_t> changed;
    for (size_t i = 0; i < freed.size(); ++i) {
        if (freed[i] != edited[i])
            changed.push_back(i);
    }
    ASSERT_FALSE(changed.empty());
    EXPECT_LE(changed.back() - changed.front(), 3u);
    const size_t nType = changed.back() - 3;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&freed[nType]), 4), "free");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&edited[nType]), 4), "gtif");
    stored = ReadInfo(path);
    ASSERT_NE(stored, nullptr);
    EXPECT_STREQ(stored->szDatum, "RAW");
    EXPECT_EQ(Pixels(path), pixels);
}

// Files of versions 0 and 1 keep their level records where the registration block would stand: both
// the edit by name and the view's commit refuse them before anything is written.
TEST_F(VavEditByName, FilesWithoutARegistrationBlockAreRefusedUntouched)
{
    for (const uint8_t nVersion : {uint8_t(0), uint8_t(1)}) {
        SCOPED_TRACE(int(nVersion));
        QRX::test::vav::V2Fixture fixture;
        fixture.image.nWidth = fixture.image.nHeight = 128;
        fixture.image.nBlockWidth = fixture.image.nBlockHeight = 64;
        fixture.image.levels = QRX::test::vav::MakeLevels(128, 128, 1, 1, 3);
        fixture.nVersion = nVersion;
        const std::string path = m_Dir / "old.vav";
        WriteFileBytes(path, QRX::test::vav::Build(fixture).bytes);
        const Bytes before = ReadFileBytes(path);
        EditInfo info = ReadInfo(path);
        ASSERT_NE(info, nullptr);
        SetNames(*info, "NAD27", "GEODETIC");
        EXPECT_EQ(Edit(path, *info), QRX_ERROR_UNSUPPORTED_FILE_TYPE);
        EXPECT_EQ(ReadFileBytes(path), before);

        QRXFileView pEditor = QRXeditOpen(path.c_str());
        ASSERT_NE(pEditor, nullptr);
        const double scale[3] = {10.0, 10.0, 0.0};
        const double tie[6] = {0.0, 0.0, 0.0, 500000.0, 6200000.0, 0.0};
        EXPECT_EQ(QRXmetaSetGeotiffTag(pEditor, 33550, 3, scale), QRX_ERROR_NONE);
        EXPECT_EQ(QRXmetaSetGeotiffTag(pEditor, 33922, 6, tie), QRX_ERROR_NONE);
        EXPECT_EQ(QRXmetaSetGeotiffKey(pEditor, 1024, 2, 1, 1u), QRX_ERROR_NONE);      // projected model
        EXPECT_EQ(QRXmetaSetGeotiffKey(pEditor, 3072, 2, 1, 32633u), QRX_ERROR_NONE);  // UTM 33 north
        EXPECT_EQ(QRXmetaCommitGeotiffKeys(pEditor), QRX_ERROR_UNSUPPORTED_FILE_TYPE);
        EXPECT_EQ(QRXeditClose(pEditor), QRX_ERROR_NONE);
        EXPECT_EQ(ReadFileBytes(path), before);
    }
}

// A version 2 file keeps its GeoTIFF keys in the view; the commit writes them as the header's
// registration block and nothing else.
TEST_F(VavEditByName, GeotiffKeysOfAVersionTwoFileCommitAsItsRegistrationBlock)
{
    const std::string path = Copy("v2_plain.vav");
    const Bytes before = ReadFileBytes(path);
    QRXFileView pEditor = QRXeditOpen(path.c_str());
    ASSERT_NE(pEditor, nullptr);
    // The store starts from the file's own registration.
    double* pScale = nullptr;
    uint32_t nScale = 0;
    ASSERT_EQ(QRXmetaGetGeotiffTag(pEditor, 33550, &nScale, &pScale), QRX_ERROR_NONE);
    ASSERT_EQ(nScale, 3u);
    EXPECT_EQ(pScale[0], 2.5);
    QRXMemFree(pScale);

    const double scale[3] = {10.0, 10.0, 0.0};
    const double tie[6] = {0.0, 0.0, 0.0, 500000.0, 6200000.0, 0.0};
    EXPECT_EQ(QRXmetaSetGeotiffTag(pEditor, 33550, 3, scale), QRX_ERROR_NONE);
    EXPECT_EQ(QRXmetaSetGeotiffTag(pEditor, 33922, 6, tie), QRX_ERROR_NONE);
    EXPECT_EQ(QRXmetaCommitGeotiffKeys(pEditor), QRX_ERROR_NONE) << QRXThreadErrorText(QRX_ERROR_UNSUPPORTED_FILE_TYPE);
    EXPECT_EQ(QRXeditClose(pEditor), QRX_ERROR_NONE);

    const Bytes after = ReadFileBytes(path);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        if (i < 24 || i >= 24 + 65) {
            ASSERT_EQ(after[i], before[i]) << i;
        }
    }
    const EditInfo stored = ReadInfo(path);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->fOriginX, 500000.0);
    EXPECT_EQ(stored->fOriginY, 6200000.0);
    EXPECT_EQ(stored->fCellIncrementX, 10.0);
    EXPECT_EQ(stored->fCellIncrementY, -10.0);
}

// ---- Routing by name and the strict reading around an edit --------------------------------------

int g_nJP2Edits = 0;
QRX::CError FakeJP2Edit(const QRX::CWideText&, const QRXEditInfo&, uint32_t, QRXEditProgressCallback,
                        QRXEditCancelCallback, void*)
{
    ++g_nJP2Edits;
    return QRX::CError();
}

TEST(VavEditByNameRouting, JpegNamesTakeTheirOwnEditorAndStrictReadingIsRestored)
{
    (void)QRX::SDK::CFormatRegistry::Clear();
    ASSERT_TRUE(QRX::VAV::RegisterVavFormat());
    QRX::SDK::SFormatEntry jp2;
    jp2.pfnEditWriteInfo = FakeJP2Edit;
    ASSERT_TRUE(QRX::SDK::CFormatRegistry::SetEntry(QRX::SDK::FILE_KIND_JP2, jp2));
    QRXsdkInit();
    QRXEditInfo* pInfo = nullptr;
    ASSERT_EQ(QRXmetaInitEditInfo(&pInfo), QRX_ERROR_NONE);
    const EditInfo info(pInfo);

    EXPECT_EQ(QRXeditHeader(u"/nowhere/a.vav", nullptr, nullptr, nullptr, nullptr), QRX_ERROR_INVALID_PARAMETER);
    g_nJP2Edits = 0;
    for (const char16_t* pName : {u"/nowhere/PICTURE.JP2", u"/nowhere/b.j2k", u"/nowhere/c.Jpf"})
        EXPECT_EQ(QRXeditHeader(pName, info.get(), nullptr, nullptr, nullptr), QRX_ERROR_NONE);
    EXPECT_EQ(g_nJP2Edits, 3);
    EXPECT_NE(QRXeditHeader(u"jp2", info.get(), nullptr, nullptr, nullptr), QRX_ERROR_NONE);
    EXPECT_EQ(g_nJP2Edits, 3);

    for (const bool bResilient : {true, false}) {
        QRX::API::CConfig::SetResilientDecoding(bResilient);
        EXPECT_NE(QRXeditHeader(u"/nowhere/missing.vav", info.get(), nullptr, nullptr, nullptr), QRX_ERROR_NONE);
        EXPECT_EQ(QRX::API::CConfig::GetResilientDecoding(), bResilient);
    }
    QRXsdkShutdown();
    (void)QRX::SDK::CFormatRegistry::Clear();
}

// ---- The kill test --------------------------------------------------------------------------------

// The child dies at this step of the journal or the replacement (counted from 1), or, with 0, at the
// first progress call of the conversion: in the middle of its copy.
int g_nKillAt = 0;
int g_nStepsSeen = 0;

bool KillAtStep(const char*)
{
    if (++g_nStepsSeen == g_nKillAt)
        ::raise(SIGKILL);
    return true;
}

void KillInTheCopy(uint64_t, uint64_t, void*)
{
    if (g_nKillAt == 0)
        ::raise(SIGKILL);
}

struct SKillRow {
    const char* pName;
    bool bVersionThree;
};

class VavEditByNameKill : public VavEditByName, public ::testing::WithParamInterface<SKillRow> {
protected:
    // The edit of the row: a version 3 file gets a new registration; a large version 2 file gets a new
    // datum and its packed table converted.
    Bytes Original() const
    {
        return GetParam().bVersionThree ? ReadFileBytes(QRX::test::DataPath("vav/v3_plain.vav")) : LargePackedVersionTwo();
    }
    QRXError RunEdit(const std::string& path)
    {
        EditInfo info = ReadInfo(path);
        if (info == nullptr)
            return QRX_ERROR_INVALID_PARAMETER;
        info->fOriginX = 4000.0;
        SetNames(*info, "NAD27", "RAW");
        info->bPackedBlockTable = 0;
        if (GetParam().bVersionThree)
            SetNames(*info, "EPSG:32633", "EPSG:32633");
        return Edit(path, *info, KillInTheCopy);
    }
    // The parent's check after a child died: the next open rolls back any journal; the file is one of
    // the whole states, reads every line, and nothing is left beside it but at most one named copy
    // that the kill caught between its link and its rename.
    void ExpectWhole(const std::string& path, const std::set<Bytes>& wholeStates,
                     const QRX::test::vav::SPlanes& pixels)
    {
        {
            QRX::CFileIOStream stream;
            ASSERT_FALSE(stream.Open(QRX::CWideText(path.c_str()), false).Failed());
            QRX::VAV::CFile file;
            EXPECT_FALSE(file.Open(&stream).Failed());
            (void)file.Close();
        }
        EXPECT_EQ(wholeStates.count(ReadFileBytes(path)), 1u);
        EXPECT_NE(::access(QRX::detail::EditJournalPath(path).c_str(), F_OK), 0);
        std::set<std::string> names = Entries(m_Dir.Path());
        names.erase("killed.vav");
        EXPECT_LE(names.size(), 1u);
        for (const std::string& name : names) {
            EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
            std::remove((m_Dir / name).c_str());
        }
        EXPECT_EQ(Pixels(path), pixels);
    }
};

TEST_P(VavEditByNameKill, AKilledHeaderEditLeavesTheOldOrTheNewFileWhole)
{
    // The child is forked at each death test, so it edits the file of this very test.
    GTEST_FLAG_SET(death_test_style, "fast");
    const std::string path = m_Dir / "killed.vav";
    const Bytes original = Original();
    WriteFileBytes(path, original);
    const QRX::test::vav::SPlanes pixels = Pixels(path);

    // The whole states: the original, the new registration alone (version 2: before the conversion),
    // and the finished edit; and how many steps the uninterrupted edit takes.
    std::set<Bytes> wholeStates {original};
    g_nKillAt = -1;
    g_nStepsSeen = 0;
    QRX::detail::SetRewriteStepHook(KillAtStep);
    {
        EditInfo info = ReadInfo(path);
        ASSERT_NE(info, nullptr);
        info->fOriginX = 4000.0;
        SetNames(*info, "NAD27", "RAW");
        info->bPackedBlockTable = 1;
        if (!GetParam().bVersionThree) {
            ASSERT_EQ(Edit(path, *info), QRX_ERROR_NONE);
            wholeStates.insert(ReadFileBytes(path));
            WriteFileBytes(path, original);
        }
    }
    g_nStepsSeen = 0;
    ASSERT_EQ(RunEdit(path), QRX_ERROR_NONE);
    const int nSteps = g_nStepsSeen;
    wholeStates.insert(ReadFileBytes(path));
    QRX::detail::SetRewriteStepHook(nullptr);
    ASSERT_GT(nSteps, 4);

    for (int nKillAt = GetParam().bVersionThree ? 1 : 0; nKillAt <= nSteps; ++nKillAt) {
        SCOPED_TRACE(nKillAt);
        WriteFileBytes(path, original);
        g_nKillAt = nKillAt;
        EXPECT_EXIT(
            {
                g_nStepsSeen = 0;
                QRX::detail::SetRewriteStepHook(KillAtStep);
                (void)RunEdit(path);
                std::_Exit(0);
            },
            ::testing::KilledBySignal(SIGKILL), "");
        ExpectWhole(path, wholeStates, pixels);
    }

    // Kills at seeded random moments of the same edit (an edit that finishes first dies after it).
    std::mt19937 random(30);
    for (int nRound = 0; nRound < 6; ++nRound) {
        const auto delay = std::chrono::microseconds(random() % 60000);
        SCOPED_TRACE(delay.count());
        WriteFileBytes(path, original);
        g_nKillAt = -1;
        EXPECT_EXIT(
            {
                std::thread([delay] {
                    std::this_thread::sleep_for(delay);
                    ::raise(SIGKILL);
                }).detach();
                (void)RunEdit(path);
                ::raise(SIGKILL);
            },
            ::testing::KilledBySignal(SIGKILL), "");
        ExpectWhole(path, wholeStates, pixels);
    }
}

INSTANTIATE_TEST_SUITE_P(Edits, VavEditByNameKill,
                         ::testing::Values(SKillRow{"VersionTwoWithConversion", false}, SKillRow{"VersionThree", true}),
                         [](const ::testing::TestParamInfo<SKillRow>& info) { return std::string(info.param.pName); });

}  // namespace
