// Opening a VAV file that an interrupted edit left behind: the open rolls the edit back before it reads
// a byte, so the file reads exactly as before the edit, through the file object and through a view.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/file_stream.h"
#include "runtime/safe_rewrite.h"
#include "runtime/thread_error.h"
#include "tests/support/file_bytes.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/test_data.h"
#include "tests/vav/support/flat_view_reading.h"
#include "vav/file/vav_file.h"

namespace {

using Bytes = std::vector<uint8_t>;
using QRX::detail::InPlaceEdit;
using QRX::detail::SetRewriteStepHook;

using QRX::test::ReadFileBytes;
using QRX::test::WriteFileBytes;

// Uses lstat, so a symbolic link at the path counts as existing even when it points nowhere.
bool Exists(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Read only in the forked child, where EditAndDie sets it before installing KillAtStep as the
// hook.
const char* g_pDieAt = nullptr;
// Returning true lets every step go on, so the child runs the commit normally until the named
// step, then kills itself at once.
bool KillAtStep(const char* pStep)
{
    if (std::strcmp(pStep, g_pDieAt) == 0)
        ::raise(SIGKILL);
    return true;
}

// Returns false at the "recovery open" step alone; the second test expects this to make the open
// refuse the file with the journal still in place.
bool FailRecoveryOpen(const char* pStep)
{
    return std::strcmp(pStep, "recovery open") != 0;
}

// In a child process: overwrite the header with garbage, append a tail, and die at the named step of
// the commit. True when the child died by SIGKILL.
bool EditAndDie(const std::string& path, const char* pStep)
{
    // The hook and g_pDieAt are set only in the child, so the parent process keeps no hook from
    // this edit.
    const pid_t child = ::fork();
    if (child == 0) {
        g_pDieAt = pStep;
        SetRewriteStepHook(&KillAtStep);
        InPlaceEdit edit;
        // The first write puts 64 bytes of garbage over offset 0. The second appends 64 more at
        // Size(), so an edit that is not rolled back changes both the header and the length.
        const Bytes garbage(64, 0xA5);
        if (edit.Begin(path) == QRX_ERROR_NONE && edit.Write(0, garbage.data(), garbage.size()) &&
            edit.Write(edit.Size(), garbage.data(), garbage.size()))
            (void)edit.Commit();
        ::_exit(0);
    }
    int nStatus = 0;
    // A child that reaches _exit(0) returns false, for instance when Begin fails or the commit
    // never hits the named step.
    return child > 0 && ::waitpid(child, &nStatus, 0) == child && WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGKILL;
}

// Every line of the whole image at full size, through the flat interface.
QRX::test::vav::SPlanes ReadThroughView(const std::string& path)
{
    QRX::test::vav::SPlanes planes;
    QRX::test::vav::CFlatView view;
    EXPECT_EQ(view.Open(path), QRX_ERROR_NONE) << path;
    QRXFileInfo* pInfo = nullptr;
    if (view.Get() == nullptr || QRXviewGetFileInfo(view.Get(), &pInfo) != QRX_ERROR_NONE || pInfo == nullptr)
        return planes;
    const QRX::test::vav::SWindow window{0, 0, int32_t(pInfo->nWidth) - 1, int32_t(pInfo->nHeight) - 1,
                                         int32_t(pInfo->nWidth), int32_t(pInfo->nHeight)};
    EXPECT_TRUE(view.Read(window, pInfo->nBands, planes));
    view.Close(true);
    return planes;
}

class VavEditRecovery : public ::testing::TestWithParam<const char*> {
protected:
    // The second test installs FailRecoveryOpen in the parent, so without this reset it would stay
    // in place for the tests that follow.
    void TearDown() override { SetRewriteStepHook(nullptr); }
    QRX::test::CScratchDirectory m_Dir;
};

TEST_P(VavEditRecovery, OpenRollsBackAnEditKilledAtAnyStepOfItsCommit)
{
    const std::string fixture = QRX::test::DataPath(std::string("vav/") + GetParam());
    const Bytes original = ReadFileBytes(fixture);
    const std::string pristine = m_Dir / "pristine.vav";
    WriteFileBytes(pristine, original);
    QRX::test::vav::CVavToolkit toolkit;
    // Read from an untouched copy, so it is the reference for both recovery paths.
    const QRX::test::vav::SPlanes expected = ReadThroughView(pristine);
    ASSERT_FALSE(expected.cells.empty());

    for (const char* pStep : {"journal header", "journal record", "file write", "file fsync", "journal unlink"}) {
        SCOPED_TRACE(pStep);
        // The same path is rewritten from original on every pass, so no step inherits the previous
        // step's journal or tail.
        const std::string path = m_Dir / "edited.vav";
        WriteFileBytes(path, original);
        ASSERT_TRUE(EditAndDie(path, pStep));

        QRX::CFileIOStream stream;
        ASSERT_FALSE(stream.Open(QRX::CWideText(QRXUtf8ToWide(path)), false).Failed());
        QRX::VAV::CFile file;
        const QRX::CError error = file.Open(&stream);
        EXPECT_FALSE(error.Failed()) << error.GetCode();
        // The original length shows the appended 64-byte tail was cut off during the open.
        EXPECT_EQ(stream.Size(), int64_t(original.size()));
        (void)file.Close();
        (void)stream.Close();
        EXPECT_EQ(ReadFileBytes(path), original);
        EXPECT_FALSE(Exists(QRX::detail::EditJournalPath(path)));

        // Killed again at the same step, this time so the rollback happens on the view's open
        // rather than CFile's.
        ASSERT_TRUE(EditAndDie(path, pStep));
        EXPECT_EQ(ReadThroughView(path), expected);
        EXPECT_FALSE(Exists(QRX::detail::EditJournalPath(path)));
    }
}

TEST_P(VavEditRecovery, AnEditThatCannotBeRolledBackRefusesTheOpen)
{
    const std::string path = m_Dir / "edited.vav";
    WriteFileBytes(path, ReadFileBytes(QRX::test::DataPath(std::string("vav/") + GetParam())));
    ASSERT_TRUE(EditAndDie(path, "file fsync"));

    SetRewriteStepHook(&FailRecoveryOpen);
    QRX::CFileIOStream stream;
    ASSERT_FALSE(stream.Open(QRX::CWideText(QRXUtf8ToWide(path)), false).Failed());
    QRX::VAV::CFile file;
    const QRX::CError error = file.Open(&stream);
    EXPECT_EQ(error.GetCode(), QRX_ERROR_FILE_READ_WRITE);
    EXPECT_STREQ(QRXThreadErrorText(QRX_ERROR_FILE_READ_WRITE),
                 "An interrupted edit of this file must be rolled back: open it once with write access");
    // The journal is kept so that a later open with write access can still roll the edit back.
    EXPECT_TRUE(Exists(QRX::detail::EditJournalPath(path)));
    (void)stream.Close();
}

// Test names get "v2" or "v3", the first two characters of each fixture name.
INSTANTIATE_TEST_SUITE_P(Versions, VavEditRecovery, ::testing::Values("v2_plain.vav", "v3_plain.vav"),
                         [](const auto& info) { return std::string(info.param).substr(0, 2); });

}  // namespace
