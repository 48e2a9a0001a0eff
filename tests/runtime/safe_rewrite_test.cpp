/*
 * Tests the rewrite layer that must leave a file whole across failures and kills. InPlaceEdit is a
 * journaled edit of an existing file, FileReplacement builds a new file that takes the target's
 * place on Commit, streams wrap each of them, and RecoverInterruptedEdit settles a journal left by
 * a killed edit. The library calls a hook set with SetRewriteStepHook at named steps. TestHook
 * counts those calls and kills, fails or pauses at a chosen one, which drives the fault and crash
 * tests. TearDown clears the hook and the process-wide copy settings so no test inherits
 * another's.
 */
#include "runtime/safe_rewrite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/file_stream.h"
#include "runtime/raw_file.h"
#include "runtime/safe_rewrite_stream.h"
#include "runtime/thread_error.h"

namespace QRX::detail {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads the whole file as bytes; a missing file gives an empty vector.
Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's content with the bytes, creating the file if needed.
void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Byte i is i*7 + seed kept to its low 8 bits. Seed 1, for example, gives 1, 8, 15, and i = 37
// gives 260, stored as 4.
Bytes Pattern(size_t nCount, uint8_t nSeed)
{
    Bytes bytes(nCount);
    for (size_t i = 0; i < nCount; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + nSeed);
    return bytes;
}

// lstat does not follow links, so a symlink counts as existing even when its target is gone.
bool Exists(const std::string& path)
{
    struct stat info { };
    return ::lstat(path.c_str(), &info) == 0;
}

// The hook's state: which step call (counted from 1) acts, and how.
enum class HookAction { Count, Kill, Fail, Pause };
// Hook calls counted so far among those the filter lets through. It becomes 1 on the first counted
// call.
int g_nStepCalls = 0;
// The counted call that acts. 0 never matches, so Count mode with 0 only counts.
int g_nActAt = 0;
HookAction g_eAction = HookAction::Count;
// When non-empty, only steps with exactly this name are counted; others pass untouched.
std::string g_OnlyStep;
// Write end of a pipe that Pause uses to tell another process the step has been reached.
int g_nPausePipe = -1;

// Returns true to let the step go on and false to make it fail. Kill raises SIGKILL, which cannot
// be caught, so the process dies with whatever the step left on disk. Pause writes one byte to the
// pipe, then blocks in pause() until a signal ends the process.
bool TestHook(const char* pStep)
{
    if (!g_OnlyStep.empty() && g_OnlyStep != pStep)
        return true;
    if (++g_nStepCalls != g_nActAt)
        return true;
    switch (g_eAction) {
    case HookAction::Kill:
        ::raise(SIGKILL);
        return true;
    case HookAction::Fail:
        return false;
    case HookAction::Pause:
        (void)!::write(g_nPausePipe, "p", 1);
        ::pause();
        return true;
    case HookAction::Count:
        return true;
    }
    return true;
}

// Resets the count before installing the hook, so each run counts from its own first step.
void SetHook(HookAction eAction, int nActAt, const std::string& onlyStep = {})
{
    g_nStepCalls = 0;
    g_nActAt = nActAt;
    g_eAction = eAction;
    g_OnlyStep = onlyStep;
    SetRewriteStepHook(&TestHook);
}

class SafeRewriteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = ::testing::TempDir() + "safe_rewrite_XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so the pattern string becomes the name of a
        // directory unique to this test.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_Dir = pattern;
        m_Path = m_Dir + "/image.vav";
        m_Original = Pattern(10000, 1);
        WriteFile(m_Path, m_Original);
    }
    void TearDown() override
    {
        // The hook and the two FileReplacement switches are process-wide, so they are reset here.
        // Otherwise a forced copy path or a failing hook would carry into later tests.
        SetRewriteStepHook(nullptr);
        FileReplacement::ForceCopyPath(FileReplacement::CopyPath::Best);
        FileReplacement::DisableUnnamedFiles(false);
        std::system(("rm -rf '" + m_Dir + "'").c_str());
    }

    // Every name in the directory but the file itself.
    std::vector<std::string> Strays() const
    {
        std::vector<std::string> names;
        if (DIR* pDir = ::opendir(m_Dir.c_str())) {
            while (const dirent* pEntry = ::readdir(pDir)) {
                const std::string name = pEntry->d_name;
                // link.vav is skipped because the symlink test leaves its link there on purpose.
                if (name != "." && name != ".." && name != "image.vav" && name != "link.vav")
                    names.push_back(name);
            }
            ::closedir(pDir);
        }
        return names;
    }

    std::string m_Dir;
    std::string m_Path;
    Bytes m_Original;
};

// An edit touching every case: a held write, one across the original end, an append, a cut below the
// original length, a write that regrows over the cut.
struct EditStep {
    // Cut reuses nOffset as the new length and ignores nCount.
    enum Kind { Write, Cut } eKind;
    uint64_t nOffset;  // or the new length
    size_t nCount;
};

// The reference result of an edit. A Cut resizes to its length, growing with zeros when longer. A
// Write first grows the model with zeros to its end: Write 12000 of 30 bytes on the 10,000-byte
// original gives 12,030 bytes, with bytes 10,000 to 11,999 zero.
void ApplyToModel(Bytes& model, const EditStep& step, const Bytes& data)
{
    if (step.eKind == EditStep::Cut) {
        model.resize(step.nOffset);
        return;
    }
    if (model.size() < step.nOffset + step.nCount)
        model.resize(step.nOffset + step.nCount, 0);
    std::copy(data.begin(), data.end(), model.begin() + static_cast<ptrdiff_t>(step.nOffset));
}

// Routes a step to InPlaceEdit's Cut or Write and returns its success.
bool ApplyToEdit(InPlaceEdit& edit, const EditStep& step, const Bytes& data)
{
    return step.eKind == EditStep::Cut ? edit.Cut(step.nOffset) : edit.Write(step.nOffset, data.data(), data.size());
}

// Rows by index: 0 one write; 1 three overlapping writes; 2 a write across the 10,000-byte end; 3
// an append after a zero gap; 4 a plain cut; 5 write, cut to 4000, write past the cut; 6 write
// past the end, cut to 500, write at 10500; 7 a cut that grows the file to 20,000, then a write at
// 0.
const std::vector<std::vector<EditStep>> kEdits = {
    {{EditStep::Write, 100, 50}},
    {{EditStep::Write, 100, 50}, {EditStep::Write, 120, 50}, {EditStep::Write, 90, 5}},
    {{EditStep::Write, 9990, 30}},
    {{EditStep::Write, 12000, 30}},
    {{EditStep::Cut, 4000, 0}},
    {{EditStep::Write, 3000, 10}, {EditStep::Cut, 4000, 0}, {EditStep::Write, 5000, 100}},
    {{EditStep::Write, 11000, 10}, {EditStep::Cut, 500, 0}, {EditStep::Write, 10500, 10}},
    {{EditStep::Cut, 20000, 0}, {EditStep::Write, 0, 4}},
};

// Runs one table edit to the end; returns the expected content.
Bytes RunEdit(const std::string& path, const std::vector<EditStep>& steps, bool bCommit, Bytes model)
{
    InPlaceEdit edit;
    EXPECT_EQ(edit.Begin(path), QRX_ERROR_NONE);
    // Seeds count up from 50, so each step writes different bytes and a misplaced write cannot
    // match by chance.
    uint8_t nSeed = 50;
    for (const EditStep& step : steps) {
        const Bytes data = Pattern(step.nCount, nSeed++);
        EXPECT_TRUE(ApplyToEdit(edit, step, data));
        ApplyToModel(model, step, data);
    }
    // The edit's own view, read before commit, must already match the model.
    Bytes seen(edit.Size());
    EXPECT_TRUE(edit.Read(0, seen.data(), seen.size()));
    EXPECT_EQ(seen, model);
    // Without a commit the edit is just destroyed; the caller then checks that the file is as it
    // was.
    if (bCommit) {
        EXPECT_EQ(edit.Commit(), QRX_ERROR_NONE);
    }
    // Returned even without a commit, so the caller can compare the file after a committed run.
    return model;
}

TEST_F(SafeRewriteTest, InPlaceEditCommitsAndAbortsEveryKindOfChange)
{
    for (size_t i = 0; i < kEdits.size(); ++i) {
        SCOPED_TRACE(i);
        // Each row runs twice from the original: uncommitted, which must leave the file unchanged,
        // then committed, which must give the model and leave no stray files.
        WriteFile(m_Path, m_Original);
        RunEdit(m_Path, kEdits[i], false, m_Original);
        EXPECT_EQ(ReadFile(m_Path), m_Original);
        const Bytes expected = RunEdit(m_Path, kEdits[i], true, m_Original);
        EXPECT_EQ(ReadFile(m_Path), expected);
        EXPECT_THAT(Strays(), ::testing::IsEmpty());
    }
}

TEST_F(SafeRewriteTest, EditStreamWritesThroughTheEdit)
{
    // The same table, its writes made through the stream that box writers use.
    for (size_t i = 0; i < kEdits.size(); ++i) {
        SCOPED_TRACE(i);
        WriteFile(m_Path, m_Original);
        Bytes model = m_Original;
        InPlaceEdit edit;
        ASSERT_EQ(edit.Begin(m_Path), QRX_ERROR_NONE);
        CInPlaceEditStream stream(edit, CWideText(u"image.vav"));
        uint8_t nSeed = 50;
        for (const EditStep& step : kEdits[i]) {
            const Bytes data = Pattern(step.nCount, nSeed++);
            // The stream has no cut, so cuts go straight to the edit, and the stream's later seeks
            // must see the new length.
            if (step.eKind == EditStep::Cut) {
                ASSERT_TRUE(edit.Cut(step.nOffset));
            } else {
                // Origin 0 seeks from the start. Tell after the write must sit at the write's end.
                ASSERT_TRUE(stream.Seek(int64_t(step.nOffset), 0));
                ASSERT_TRUE(stream.Write(data.data(), uint32_t(data.size())));
                EXPECT_EQ(stream.Tell(), int64_t(step.nOffset + step.nCount));
            }
            ApplyToModel(model, step, data);
        }
        // Origin 2 with 0 lands on the end, which must equal the model's length after cuts and
        // regrowth.
        ASSERT_TRUE(stream.Seek(0, 2));
        EXPECT_EQ(stream.Tell(), int64_t(model.size()));
        Bytes seen(model.size());
        ASSERT_TRUE(stream.Seek(0, 0));
        ASSERT_TRUE(stream.Read(seen.data(), uint32_t(seen.size())));
        EXPECT_EQ(seen, model);
        uint8_t nByte = 0;
        // Reading past the end and seeking before the start both fail. IsWrite is false for this
        // stream.
        EXPECT_FALSE(stream.Read(&nByte, 1));
        EXPECT_FALSE(stream.Seek(-1, 0));
        EXPECT_FALSE(stream.IsWrite());
        ASSERT_EQ(edit.Commit(), QRX_ERROR_NONE);
        EXPECT_EQ(ReadFile(m_Path), model);
    }
}

TEST_F(SafeRewriteTest, EditIsRefusedWhileThisProcessHoldsTheFileWithoutWriteSharing)
{
    struct Row {
        uint32_t nFlags;
        QRXError eBegin;
    };
    // Opens held by this process that share no writing block Begin. With write sharing the edit
    // may start.
    for (const Row& row : {Row{QRX_FILE_OPEN_READ, QRX_ERROR_FILE_OPEN_FAILED},
                           Row{QRX_FILE_OPEN_WRITE, QRX_ERROR_FILE_OPEN_FAILED},
                           Row{QRX_FILE_OPEN_READ | QRX_FILE_OPEN_SHARE_WRITE, QRX_ERROR_NONE},
                           Row{QRX_FILE_OPEN_WRITE | QRX_FILE_OPEN_SHARE_WRITE, QRX_ERROR_NONE}}) {
        SCOPED_TRACE(row.nFlags);
        QRXFileHandle hFile = nullptr;
        ASSERT_EQ(QRXFileOpen(m_Path.c_str(), row.nFlags, &hFile), QRX_ERROR_NONE);
        {
            InPlaceEdit edit;
            EXPECT_EQ(edit.Begin(m_Path), row.eBegin);
            if (row.eBegin != QRX_ERROR_NONE) {
                EXPECT_THAT(Strays(), ::testing::IsEmpty());
            }
            // While the edit lives, its own entry refuses an open that shares no writing.
            QRXFileHandle hOther = nullptr;
            // A plain read open succeeds only where Begin failed and the holder is itself a plain
            // reader. A live edit refuses it, and so does a writer holder that shares nothing.
            EXPECT_EQ(QRXFileOpen(m_Path.c_str(), QRX_FILE_OPEN_READ, &hOther) == QRX_ERROR_NONE,
                      row.eBegin != QRX_ERROR_NONE && row.nFlags == QRX_FILE_OPEN_READ);
            (void)QRXFileClose(hOther);
        }
        (void)QRXFileClose(hFile);
        // Whatever Begin did, the content stays the original.
        EXPECT_EQ(ReadFile(m_Path), m_Original);
    }
}

TEST_F(SafeRewriteTest, DescriptorStreamFillsTheNewFileOfAReplacement)
{
    FileReplacement replacement;
    // Mode::Empty puts a new empty file behind the descriptor. The target is untouched until
    // Commit.
    ASSERT_EQ(replacement.Begin(m_Path, FileReplacement::Mode::Empty), QRX_ERROR_NONE);
    CDescriptorStream stream(replacement.Descriptor(), CWideText(u"image.vav"));
    const Bytes content = Pattern(5000, 9);
    ASSERT_TRUE(stream.Write(content.data(), uint32_t(content.size())));
    EXPECT_EQ(stream.Size(), int64_t(content.size()));
    Bytes seen(10);
    ASSERT_TRUE(stream.ReadAt(100, seen.data(), 10));
    EXPECT_EQ(seen, Bytes(content.begin() + 100, content.begin() + 110));
    // Only 5 bytes follow offset 4995 in the 5000-byte file, so a 10-byte ReadAt fails.
    EXPECT_FALSE(stream.ReadAt(4995, seen.data(), 10));
    ASSERT_TRUE(stream.Seek(-10, 2));
    EXPECT_EQ(stream.Tell(), 4990);
    EXPECT_EQ(ReadFile(m_Path), m_Original);
    ASSERT_EQ(replacement.Commit(), QRX_ERROR_NONE);
    EXPECT_EQ(ReadFile(m_Path), content);
}

TEST_F(SafeRewriteTest, ReopenedFileStreamSeesTheCommittedEditAtItsPosition)
{
    // The header editor's stream: read-write, others may read and write.
    CEditorFileStream stream;
    // Write sharing on this stream is what lets the edit below begin while the stream is open.
    ASSERT_FALSE(stream.OpenWithFlags(CWideText(QRXUtf8ToWide(m_Path)), QRX_FILE_OPEN_WRITE | QRX_FILE_OPEN_SHARE_WRITE).Failed());
    ASSERT_TRUE(stream.Seek(123, 0));
    InPlaceEdit edit;
    ASSERT_EQ(edit.Begin(m_Path), QRX_ERROR_NONE);
    const Bytes tail = Pattern(100, 3);
    ASSERT_TRUE(edit.Write(m_Original.size(), tail.data(), tail.size()));
    ASSERT_EQ(edit.Commit(), QRX_ERROR_NONE);
    // Before Reopen the stream still reports the 10,000-byte size. Only after Reopen does it see
    // the 100 appended bytes, with its position of 123 and its path unchanged.
    EXPECT_EQ(stream.Size(), int64_t(m_Original.size()));
    ASSERT_FALSE(stream.Reopen().Failed());
    EXPECT_EQ(stream.Size(), int64_t(m_Original.size() + tail.size()));
    EXPECT_EQ(stream.Tell(), 123);
    EXPECT_EQ(stream.LocalPath(), m_Path);
}

TEST_F(SafeRewriteTest, InPlaceEditWritesOnlyWhatChanges)
{
    // Two overlapping writes make one journal record and one file write.
    const std::vector<EditStep> steps = {{EditStep::Write, 100, 50}, {EditStep::Write, 140, 20}};
    // Count mode with call 0 counts only the named step. 100..150 and 140..160 overlap into
    // 100..160, so each named step must run once.
    for (const char* pStep : {"journal record", "file write"}) {
        SetHook(HookAction::Count, 0, pStep);
        RunEdit(m_Path, steps, true, m_Original);
        EXPECT_EQ(g_nStepCalls, 1) << pStep;
    }
}

TEST_F(SafeRewriteTest, RefusesWhatIsNotARegularFile)
{
    const std::string fifo = m_Dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    InPlaceEdit edit;
    // A FIFO and a directory are invalid parameters, while a missing path is an open failure. Copy
    // needs an existing source, so it fails on a missing path as well.
    EXPECT_EQ(edit.Begin(fifo), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(edit.Begin(m_Dir), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(edit.Begin(m_Dir + "/missing"), QRX_ERROR_FILE_OPEN_FAILED);
    FileReplacement replacement;
    EXPECT_EQ(replacement.Begin(fifo, FileReplacement::Mode::Copy), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(replacement.Begin(m_Dir + "/missing", FileReplacement::Mode::Copy), QRX_ERROR_FILE_OPEN_FAILED);
    ::unlink(fifo.c_str());
}

TEST_F(SafeRewriteTest, EditFollowsASymbolicLink)
{
    const std::string link = m_Dir + "/link.vav";
    ASSERT_EQ(::symlink(m_Path.c_str(), link.c_str()), 0);
    // The edit made through the link must change the target file.
    const Bytes expected = RunEdit(link, kEdits[0], true, m_Original);
    EXPECT_EQ(ReadFile(m_Path), expected);
    FileReplacement replacement;
    ASSERT_EQ(replacement.Begin(link, FileReplacement::Mode::Empty), QRX_ERROR_NONE);
    // Writing straight to the descriptor fills the new file before Commit.
    ASSERT_EQ(::write(replacement.Descriptor(), "new", 3), 3);
    ASSERT_EQ(replacement.Commit(), QRX_ERROR_NONE);
    char szTarget[4096] = {};
    // After the replacement the link is still a symlink to the same target, so Commit replaced the
    // target, not the link. The buffer keeps one byte spare because readlink writes no terminator.
    ASSERT_GT(::readlink(link.c_str(), szTarget, sizeof szTarget - 1), 0);
    EXPECT_EQ(std::string(szTarget), m_Path);
    EXPECT_EQ(ReadFile(link), (Bytes{'n', 'e', 'w'}));
}

TEST_F(SafeRewriteTest, InjectedFailuresLeaveTheOriginal)
{
    // Count the steps of an uninterrupted edit, then fail each one in turn.
    const std::vector<EditStep>& steps = kEdits[6];
    SetHook(HookAction::Count, 0);
    RunEdit(m_Path, steps, true, m_Original);
    // The uninterrupted run's count is the number of hook calls that a single failure can hit.
    const int nSteps = g_nStepCalls;
    for (int nAt = 1; nAt <= nSteps; ++nAt) {
        SCOPED_TRACE(nAt);
        WriteFile(m_Path, m_Original);
        SetHook(HookAction::Fail, nAt);
        InPlaceEdit edit;
        QRXError eResult = edit.Begin(m_Path);
        bool bOk = eResult == QRX_ERROR_NONE;
        // bOk short-circuits, so no more edit calls are made after the first failed step.
        for (const EditStep& step : steps)
            bOk = bOk && ApplyToEdit(edit, step, Pattern(step.nCount, 9));
        if (eResult == QRX_ERROR_NONE)
            eResult = bOk ? edit.Commit() : QRX_ERROR_FILE_READ_WRITE;
        if (eResult == QRX_ERROR_NONE) {
            EXPECT_EQ(nAt, nSteps);  // only the last directory sync is merely logged: the edit stands
            continue;
        }
        EXPECT_EQ(eResult, QRX_ERROR_FILE_READ_WRITE);
        // After any failure, Abort must restore the original and leave no journal or temporary
        // file.
        edit.Abort();
        EXPECT_EQ(ReadFile(m_Path), m_Original);
        EXPECT_THAT(Strays(), ::testing::IsEmpty());
    }
}

TEST_F(SafeRewriteTest, JournalCannotBeMadeNamesTheDirectory)
{
    // Failing the journal's creation makes Begin fail with an error text naming the file's
    // directory; a replacement's new file is checked the same way.
    SetHook(HookAction::Fail, 1, "journal create");
    InPlaceEdit edit;
    EXPECT_EQ(edit.Begin(m_Path), QRX_ERROR_FILE_READ_WRITE);
    EXPECT_THAT(QRXThreadErrorText(QRX_ERROR_FILE_READ_WRITE), ::testing::HasSubstr(m_Dir));
    SetHook(HookAction::Fail, 1, "new file");
    FileReplacement replacement;
    EXPECT_EQ(replacement.Begin(m_Path, FileReplacement::Mode::Copy), QRX_ERROR_FILE_READ_WRITE);
    EXPECT_THAT(QRXThreadErrorText(QRX_ERROR_FILE_READ_WRITE), ::testing::HasSubstr(m_Dir));
    EXPECT_THAT(Strays(), ::testing::IsEmpty());
}

// ---- kills and recovery ----

TEST_F(SafeRewriteTest, KilledEditRecoversTheOldOrTheNewFileWhole)
{
    // The fast style forks without re-running the test. The hook is set inside the child, so the
    // parent's globals are untouched by it.
    GTEST_FLAG_SET(death_test_style, "fast");
    for (size_t nEdit : {0u, 5u, 6u}) {
        const std::vector<EditStep>& steps = kEdits[nEdit];
        WriteFile(m_Path, m_Original);
        SetHook(HookAction::Count, 0);
        // A counting run first finds how many steps this edit takes; each step is then killed in
        // turn.
        const Bytes edited = RunEdit(m_Path, steps, true, m_Original);
        const int nSteps = g_nStepCalls;
        for (int nAt = 1; nAt <= nSteps; ++nAt) {
            SCOPED_TRACE(::testing::Message() << "edit " << nEdit << " step " << nAt);
            WriteFile(m_Path, m_Original);
            EXPECT_EXIT(
                {
                    SetHook(HookAction::Kill, nAt);
                    RunEdit(m_Path, steps, true, m_Original);
                    std::_Exit(0);
                },
                ::testing::KilledBySignal(SIGKILL), "");
            // The counting hook from the parent's own run is still installed, so it is cleared
            // before recovery.
            SetRewriteStepHook(nullptr);
            ASSERT_EQ(RecoverInterruptedEdit(m_Path), QRX_ERROR_NONE);
            const Bytes after = ReadFile(m_Path);
            // Recovery must give one of the two whole states, never a mix.
            EXPECT_TRUE(after == m_Original || after == edited);
            EXPECT_THAT(Strays(), ::testing::IsEmpty());
        }
    }
}

// A complete journal from an edit killed after its file writes, and the file as it was left.
struct Interrupted {
    Bytes journal;
    Bytes file;
};

Interrupted MakeInterrupted(const std::string& path, const Bytes& original)
{
    WriteFile(path, original);
    GTEST_FLAG_SET(death_test_style, "fast");
    // Killing the child at its first "file fsync" leaves both the journal and the file as the
    // interrupted edit left them.
    EXPECT_EXIT(
        {
            SetHook(HookAction::Kill, 1, "file fsync");
            RunEdit(path, kEdits[1], true, original);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    // Both are read after the child dies: the journal bytes to build torn copies from, and the
    // changed file.
    return {ReadFile(EditJournalPath(path)), ReadFile(path)};
}

TEST_F(SafeRewriteTest, TornOrForeignJournalsAreRemovedWithTheFileUntouched)
{
    const Interrupted interrupted = MakeInterrupted(m_Path, m_Original);
    ASSERT_NE(interrupted.file, m_Original);
    const std::string journalPath = EditJournalPath(m_Path);
    // Header 44 bytes; records of the two merged ranges 16 + bytes + 4.
    std::vector<Bytes> torn;
    // Cuts: empty, inside the header, the header alone, partway into the records, and all but the
    // last byte.
    for (size_t nCut : {size_t{0}, size_t{20}, size_t{44}, size_t{50}, interrupted.journal.size() - 1})
        torn.emplace_back(interrupted.journal.begin(), interrupted.journal.begin() + static_cast<ptrdiff_t>(nCut));
    Bytes flipped = interrupted.journal;
    // One bit ten bytes before the end is flipped, keeping the length whole.
    flipped[flipped.size() - 10] ^= 0x40;
    torn.push_back(flipped);
    for (size_t i = 0; i < torn.size(); ++i) {
        SCOPED_TRACE(i);
        // Each torn or corrupt journal is laid beside the original file. Recovery must succeed,
        // change nothing and remove the journal.
        WriteFile(m_Path, m_Original);
        WriteFile(journalPath, torn[i]);
        EXPECT_EQ(RecoverInterruptedEdit(m_Path), QRX_ERROR_NONE);
        EXPECT_EQ(ReadFile(m_Path), m_Original);
        EXPECT_FALSE(Exists(journalPath));
    }
    // A journal of another file (same name, new inode) is ignored.
    WriteFile(m_Path, interrupted.file);
    WriteFile(journalPath, interrupted.journal);
    const std::string other = m_Dir + "/other";
    WriteFile(other, interrupted.file);
    // Renaming a copy over the name gives a new inode with the same name and content. The journal
    // must then be taken as foreign, ignored and deleted, not replayed.
    ASSERT_EQ(::rename(other.c_str(), m_Path.c_str()), 0);
    EXPECT_EQ(RecoverInterruptedEdit(m_Path), QRX_ERROR_NONE);
    EXPECT_EQ(ReadFile(m_Path), interrupted.file);
    EXPECT_FALSE(Exists(journalPath));
}

TEST_F(SafeRewriteTest, RollbackThatCannotWriteRefusesTheFile)
{
    const Interrupted interrupted = MakeInterrupted(m_Path, m_Original);
    // With "recovery open" failing, rollback cannot happen, so recovery reports the error and
    // keeps the journal for a later try.
    SetHook(HookAction::Fail, 1, "recovery open");
    EXPECT_EQ(RecoverInterruptedEdit(m_Path), QRX_ERROR_FILE_READ_WRITE);
    EXPECT_STREQ(QRXThreadErrorText(QRX_ERROR_FILE_READ_WRITE),
                 "An interrupted edit of this file must be rolled back: open it once with write access");
    EXPECT_TRUE(Exists(EditJournalPath(m_Path)));
    SetRewriteStepHook(nullptr);
    // Without the hook the same call rolls the file back to the original.
    EXPECT_EQ(RecoverInterruptedEdit(m_Path), QRX_ERROR_NONE);
    EXPECT_EQ(ReadFile(m_Path), m_Original);
}

TEST_F(SafeRewriteTest, LiveEditInAnotherProcessMakesTheOpenWaitAndFail)
{
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // A plain fork: the child runs the edit and pauses at its first file write while holding the
    // journal.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        g_nPausePipe = pipeEnds[1];
        SetHook(HookAction::Pause, 1, "file write");
        RunEdit(m_Path, kEdits[1], true, m_Original);
        std::_Exit(0);
    }
    char c = 0;
    // The parent blocks until the child's byte arrives, so the checks below run while the edit is
    // live.
    ASSERT_EQ(::read(pipeEnds[0], &c, 1), 1);  // the child holds the journal between its file writes
    // A live edit's journal is not recovered: the call fails, the journal stays, and a second
    // Begin is refused.
    EXPECT_EQ(RecoverInterruptedEdit(m_Path), QRX_ERROR_FILE_READ_WRITE);
    EXPECT_STREQ(QRXThreadErrorText(QRX_ERROR_FILE_READ_WRITE), "The file is being edited");
    EXPECT_TRUE(Exists(EditJournalPath(m_Path)));
    InPlaceEdit second;
    EXPECT_EQ(second.Begin(m_Path), QRX_ERROR_FILE_READ_WRITE);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    // Once the child is killed and reaped, its journal is left behind, and recovery rolls the file
    // back to the original.
    EXPECT_EQ(RecoverInterruptedEdit(m_Path), QRX_ERROR_NONE);
    EXPECT_EQ(ReadFile(m_Path), m_Original);
}

// ---- whole rewrites ----

TEST_F(SafeRewriteTest, ReplacementCopiesByEveryPathAndKeepsTheMode)
{
    using Path = FileReplacement::CopyPath;
    // A non-default mode shows that the replacement carries the original's permissions to the new
    // file.
    ASSERT_EQ(::chmod(m_Path.c_str(), 0640), 0);
    // Every copy path is tried with and without unnamed temporary files, and each combination must
    // give the same result.
    for (bool bNoUnnamed : {false, true}) {
        for (Path ePath : {Path::Best, Path::CopyFileRange, Path::ReadWrite}) {
            SCOPED_TRACE(::testing::Message() << static_cast<int>(ePath) << " " << bNoUnnamed);
            FileReplacement::ForceCopyPath(ePath);
            FileReplacement::DisableUnnamedFiles(bNoUnnamed);
            FileReplacement replacement;
            ASSERT_EQ(replacement.Begin(m_Path, FileReplacement::Mode::Copy), QRX_ERROR_NONE);
            Bytes copied(m_Original.size());
            // The new file starts as a full copy of the original.
            ASSERT_EQ(::pread(replacement.Descriptor(), copied.data(), copied.size(), 0),
                      static_cast<ssize_t>(copied.size()));
            EXPECT_EQ(copied, m_Original);
            // A change to the new file leaves the target alone until Commit.
            ASSERT_EQ(::pwrite(replacement.Descriptor(), "XY", 2, 10), 2);
            EXPECT_EQ(ReadFile(m_Path), m_Original);
            ASSERT_EQ(replacement.Commit(), QRX_ERROR_NONE);
            Bytes expected = m_Original;
            expected[10] = 'X';
            expected[11] = 'Y';
            EXPECT_EQ(ReadFile(m_Path), expected);
            struct stat info { };
            ASSERT_EQ(::stat(m_Path.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0640u);
            EXPECT_THAT(Strays(), ::testing::IsEmpty());
            // Commit changed the file, so the original is restored for the next combination.
            WriteFile(m_Path, m_Original);
        }
    }
}

TEST_F(SafeRewriteTest, EmptyReplacementMakesANewFileWithTheUmaskMode)
{
    const std::string fresh = m_Dir + "/image.vav";
    ::unlink(fresh.c_str());
    // Under umask 027 a new file gets 0666 with those bits cleared, which is 0640. The old mask is
    // restored after Commit.
    const mode_t nOld = ::umask(027);
    FileReplacement replacement;
    ASSERT_EQ(replacement.Begin(fresh, FileReplacement::Mode::Empty), QRX_ERROR_NONE);
    ASSERT_EQ(replacement.Commit(), QRX_ERROR_NONE);
    ::umask(nOld);
    struct stat info { };
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_size, 0);
}

TEST_F(SafeRewriteTest, ReplacementFailuresAndAbortLeaveTheTarget)
{
    for (bool bNoUnnamed : {false, true}) {
        FileReplacement::DisableUnnamedFiles(bNoUnnamed);
        // Each named step is failed in turn. The empty name fails nothing and calls Abort instead,
        // so every branch must end with the same error code.
        for (const char* pStep : {"new file", "file write", "new file fsync", "link", "rename", ""}) {
            SCOPED_TRACE(::testing::Message() << pStep << " " << bNoUnnamed);
            FileReplacement::ForceCopyPath(FileReplacement::CopyPath::ReadWrite);
            if (*pStep)
                SetHook(HookAction::Fail, 1, pStep);
            FileReplacement replacement;
            QRXError eResult = replacement.Begin(m_Path, FileReplacement::Mode::Copy);
            if (eResult == QRX_ERROR_NONE) {
                ASSERT_EQ(::pwrite(replacement.Descriptor(), "XY", 2, 0), 2);
                eResult = *pStep ? replacement.Commit() : (replacement.Abort(), QRX_ERROR_FILE_READ_WRITE);
            }
            EXPECT_EQ(eResult, QRX_ERROR_FILE_READ_WRITE);
            EXPECT_EQ(ReadFile(m_Path), m_Original);
            EXPECT_THAT(Strays(), ::testing::IsEmpty());
            // Cleared each iteration so the next row starts with no hook.
            SetRewriteStepHook(nullptr);
        }
    }
}

TEST_F(SafeRewriteTest, KilledReplacementLeavesTheOldOrTheNewFile)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    // A committed replacement gives the original with its first byte changed to 'Z'.
    Bytes edited = m_Original;
    edited[0] = 'Z';
    for (bool bNoUnnamed : {false, true}) {
        for (const char* pStep : {"file write", "new file fsync", "link", "rename", "directory fsync"}) {
            SCOPED_TRACE(::testing::Message() << pStep << " " << bNoUnnamed);
            EXPECT_EXIT(
                {
                    FileReplacement::DisableUnnamedFiles(bNoUnnamed);
                    FileReplacement::ForceCopyPath(FileReplacement::CopyPath::ReadWrite);
                    SetHook(HookAction::Kill, 1, pStep);
                    FileReplacement replacement;
                    replacement.Begin(m_Path, FileReplacement::Mode::Copy);
                    (void)!::pwrite(replacement.Descriptor(), "Z", 1, 0);
                    replacement.Commit();
                    std::_Exit(0);
                },
                ::testing::KilledBySignal(SIGKILL), "");
            // Whatever step died, the target is whole: either the old or the new content.
            const Bytes after = ReadFile(m_Path);
            EXPECT_TRUE(after == m_Original || after == edited);
            // Only a named temporary file can be left behind, and only once it has been named.
            for (const std::string& name : Strays())
                EXPECT_THAT(name, ::testing::EndsWith(".tmp"));
            // Named temporaries are hidden names ending in .tmp. They are removed and the file is
            // reset so the next row starts clean.
            std::system(("rm -f '" + m_Dir + "'/.*.tmp").c_str());
            WriteFile(m_Path, m_Original);
        }
    }
}

}  // namespace
}  // namespace QRX::detail
