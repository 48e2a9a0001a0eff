// A region update killed at any moment leaves the old file or the new one, whole: a child process
// runs the update and dies at each step boundary of its in-place edit (and in the middle of the work
// before it, and at seeded random moments); the next open of the file rolls back what the journal
// holds, and the file is byte for byte the original or an uninterrupted update's result. The journal's
// own rows follow: torn and foreign journals, and a second process opening during a live edit.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/config.h"
#include "runtime/file_stream.h"
#include "runtime/log.h"
#include "runtime/safe_rewrite.h"
#include "runtime/temp_names.h"
#include "runtime/thread_error.h"
#include "tests/support/file_bytes.h"
#include "tests/support/scratch_directory.h"
#include "tests/vav/support/compress_through_view.h"
#include "tests/vav/support/flat_view_reading.h"
#include "tests/vav/support/region_update.h"
#include "vav/file/vav_file.h"

namespace QRX::test::vav {
namespace {

std::atomic<int> g_nSteps{0};
int g_nKillAtStep = -1;
// The step (counted from 1) at which the child stops until SIGUSR1, after telling the parent through
// the pipe.
int g_nPauseAtStep = -1;
int g_nPausePipe = -1;

bool CountOrDie(const char* /*pStep*/)
{
    const int nStep = ++g_nSteps;
    if (nStep == g_nKillAtStep)
        ::raise(SIGKILL);
    if (nStep == g_nPauseAtStep) {
        (void)!::write(g_nPausePipe, "p", 1);
        ::pause();
    }
    return true;
}

// The steps of an uninterrupted edit, in order.
std::vector<std::string> g_StepNames;
bool RecordStep(const char* pStep)
{
    g_StepNames.emplace_back(pStep);
    return CountOrDie(pStep);
}

bool Exists(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// How the child dies: at the n-th step boundary of the edit (n >= 1), at the first tile read (0), or
// after a delay.
struct SDeath {
    int nStep = -1;
    int nDelayMs = -1;
};

// In this (child) process: the update, dying as asked. An update that ends before its death exits
// with 3, which fails the row, unless the row kills at a random moment, which may come too late: the
// child then dies after the update. A child paused by the pipe exits with 0 once it is resumed.
[[noreturn]] void UpdateAndDieHere(const std::string& path, const Picture& edited, const SDK::CRect2D& region,
                                   const SDeath& death)
{
    ::signal(SIGUSR1, [](int) {});  // ends a pause
    ::alarm(120);  // a hang ends the child with another signal, which fails the row
    g_nSteps = 0;
    g_nKillAtStep = death.nStep;
    QRX::detail::SetRewriteStepHook(&CountOrDie);
    if (death.nDelayMs >= 0) {
        std::thread([delay = death.nDelayMs]() {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            ::raise(SIGKILL);
        }).detach();
    }
    CTiledPictureView<uint8_t> view(edited);
    if (death.nStep == 0)
        view.m_OnRead = [](const SDK::CRect2D&) { ::raise(SIGKILL); };
    if (!view.OpenForUpdate(CWideText(path.c_str())).Failed())
        (void)view.SetUpdateRegion(region);
    if (death.nDelayMs >= 0)
        ::raise(SIGKILL);
    ::_exit(g_nPauseAtStep > 0 ? 0 : 3);
}

// The same in a forked child that runs beside this process; the child's id.
pid_t StartUpdate(const std::string& path, const Picture& edited, const SDK::CRect2D& region, const SDeath& death)
{
    const pid_t child = ::fork();
    if (child == 0)
        UpdateAndDieHere(path, edited, region, death);
    return child;
}

// Whether the child died by SIGKILL.
bool KilledBySigkill(pid_t child)
{
    int nStatus = 0;
    return child > 0 && ::waitpid(child, &nStatus, 0) == child && WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGKILL;
}

bool UpdateAndDie(const std::string& path, const Picture& edited, const SDK::CRect2D& region, const SDeath& death)
{
    return KilledBySigkill(StartUpdate(path, edited, region, death));
}

// The names in a directory.
std::set<std::string> Entries(const std::string& directory)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

// Opens the file as every open does (rolling back an interrupted edit): the open's error.
CError OpenAsEveryOpenDoes(const std::string& path)
{
    CFileIOStream stream;
    if (const CError error = stream.Open(CWideText(path.c_str()), false); error.Failed())
        return error;
    VAV::CFile file;
    const CError error = file.Open(&stream);
    (void)file.Close();
    (void)stream.Close();
    return error;
}

uint64_t GetU64(const Bytes& bytes, size_t nAt)
{
    uint64_t nValue = 0;
    for (size_t i = 0; i < 8; ++i)
        nValue |= uint64_t{bytes[nAt + i]} << (8 * i);
    return nValue;
}

// Where the journal's header and each of its records end: header 44 bytes, then per record offset
// and length (8 bytes each), the old bytes and a CRC.
std::vector<size_t> RecordBoundaries(const Bytes& journal)
{
    std::vector<size_t> ends{44};
    while (ends.back() + 16 <= journal.size()) {
        const size_t nEnd = ends.back() + 16 + size_t(GetU64(journal, ends.back() + 8)) + 4;
        if (nEnd > journal.size())
            break;
        ends.push_back(nEnd);
    }
    return ends;
}

// The narrow log lines of the utility category while the object lives.
class CUtilLog : public ILogSink {
public:
    CUtilLog()
    {
        SetEnabled(true);
        QRXLogSetNarrowSink(this);
    }
    ~CUtilLog() override { QRXLogSetNarrowSink(nullptr); }
    CUtilLog(const CUtilLog&) = delete;
    CUtilLog& operator=(const CUtilLog&) = delete;

    void BroadcastFirst(void*, void*, int32_t) override {}
    void BroadcastSecond(void*, void*) override {}
    bool IsEnabledFor(const char16_t* pCategory, uint32_t) override
    {
        return std::u16string(pCategory) == QRXLogCategoryUtil;
    }
    void Write(const char16_t*, uint32_t, const char* pText) override { m_Lines.emplace_back(pText); }
    void Write(const char16_t*, uint32_t, const char16_t*) override {}

    std::vector<std::string> m_Lines;
};

class VavRegionUpdateKillTest : public ::testing::Test {
protected:
    // The updater's private work directories go into a scratch directory of their own: a killed
    // update cannot remove its own, and the shared temporary directory would keep them.
    void SetUp() override
    {
        (void)QRXSetConfig(QRXCFG_VAV_DITHER_DEFAULT, 0);
        QRXSetTempDir(m_Work.Path().c_str());
    }
    void TearDown() override
    {
        QRX::detail::SetRewriteStepHook(nullptr);
        QRXSetTempDir(nullptr);
    }

    // Opens the file as every open does (rolling back an interrupted edit); its bytes afterwards.
    static Bytes RecoveredBytes(const std::string& path)
    {
        const CError error = OpenAsEveryOpenDoes(path);
        EXPECT_FALSE(error.Failed()) << path << ": " << error.GetCode();
        return BytesWithoutTimeStamp(path);
    }

    // A compressed file, and an uninterrupted update of it: the bytes before and after (time stamp
    // blanked), and the names of the edit's steps.
    struct SReference {
        Picture edited;
        SDK::CRect2D region{90, 60, 230, 170};
        Bytes before, after;
        std::vector<std::string> steps;
    };
    SReference MakeReference()
    {
        SReference reference;
        const Picture original = MakeGreyPicture(400, 300);
        reference.edited = Edited(original, reference.region, MakeOtherPicture(400, 300, 1));
        const std::string source = m_Scratch / "source.vav";
        EXPECT_EQ(Compress(source, original, {3, 4.0}), QRX_ERROR_NONE);
        reference.before = ReadFileBytes(source);
        const std::string updated = m_Scratch / "reference.vav";
        WriteFileBytes(updated, reference.before);
        g_nSteps = 0;
        g_nKillAtStep = -1;
        g_StepNames.clear();
        QRX::detail::SetRewriteStepHook(&RecordStep);
        EXPECT_EQ(Update(updated, reference.edited, reference.region), QRX_ERROR_NONE);
        QRX::detail::SetRewriteStepHook(nullptr);
        reference.steps = g_StepNames;
        reference.after = BytesWithoutTimeStamp(updated);
        return reference;
    }
    // The step number (from 1) of the first step of that name; 0 when there is none.
    static int StepNumber(const SReference& reference, const char* pszStep)
    {
        const auto it = std::find(reference.steps.begin(), reference.steps.end(), pszStep);
        return it == reference.steps.end() ? 0 : int(it - reference.steps.begin()) + 1;
    }

    CVavToolkit m_Toolkit;
    CScratchDirectory m_Scratch;
    CScratchDirectory m_Work;
};

TEST_F(VavRegionUpdateKillTest, AKilledUpdateLeavesTheOldFileOrTheNewOne)
{
    // The child is forked at each death test, so it updates the file of this very test.
    GTEST_FLAG_SET(death_test_style, "fast");
    const SReference reference = MakeReference();
    const int nSteps = int(reference.steps.size());
    ASSERT_GT(nSteps, 0);
    ASSERT_NE(reference.after, reference.before);
    const SPlanes oldPixels = ReadWholeImage(m_Scratch / "source.vav");
    const SPlanes newPixels = ReadWholeImage(m_Scratch / "reference.vav");
    ASSERT_FALSE(oldPixels.cells.empty());
    ASSERT_NE(oldPixels, newPixels);

    std::vector<SDeath> deaths;
    for (int nStep = 0; nStep <= nSteps; ++nStep)
        deaths.push_back({nStep, -1});
    std::mt19937 random(20261213);
    for (int i = 0; i < 6; ++i)
        deaths.push_back({-1, int(random() % 1500)});
    std::set<std::string> names = Entries(m_Scratch.Path());
    for (size_t i = 0; i < deaths.size(); ++i) {
        const SDeath& death = deaths[i];
        SCOPED_TRACE("step " + std::to_string(death.nStep) + ", delay " + std::to_string(death.nDelayMs) + " ms");
        const std::string name = "killed" + std::to_string(i) + ".vav";
        const std::string path = m_Scratch / name;
        WriteFileBytes(path, reference.before);
        names.insert(name);
        EXPECT_EXIT(UpdateAndDieHere(path, reference.edited, reference.region, death),
                    ::testing::KilledBySignal(SIGKILL), "");

        // The open rolls back what the journal holds; the file is then the old one or the new one, in
        // its bytes and in every line a view reads; nothing is left beside it.
        EXPECT_FALSE(OpenAsEveryOpenDoes(path).Failed());
        const Bytes recovered = BytesWithoutTimeStamp(path);
        const bool bOld = recovered == reference.before;
        EXPECT_TRUE(bOld || recovered == reference.after)
            << recovered.size() << " bytes; the old file has " << reference.before.size() << ", the new one "
            << reference.after.size();
        EXPECT_EQ(ReadWholeImage(path), bOld ? oldPixels : newPixels);
        EXPECT_EQ(Entries(m_Scratch.Path()), names);
    }
}

// The journal's own rows: a journal torn at every record boundary, in the middle of a record or with a
// flipped CRC was written before the file was touched below its old length, so the open discards it
// and cuts off the appended data; a journal whose file has been replaced (another inode) is ignored and
// the file left as it is.
TEST_F(VavRegionUpdateKillTest, TornAndForeignJournalsOfAnUpdate)
{
    const SReference reference = MakeReference();
    const int nFileWrite = StepNumber(reference, "file write");
    ASSERT_GT(nFileWrite, 0);
    // Killed with the journal complete and the new blocks appended, before the file's own bytes change.
    const std::string path = m_Scratch / "torn.vav";
    WriteFileBytes(path, reference.before);
    ASSERT_TRUE(UpdateAndDie(path, reference.edited, reference.region, {nFileWrite, -1}));
    const std::string journalPath = QRX::detail::EditJournalPath(path);
    const Bytes journal = ReadFileBytes(journalPath);
    const Bytes appended = ReadFileBytes(path);
    ASSERT_GT(appended.size(), reference.before.size());
    const std::vector<size_t> boundaries = RecordBoundaries(journal);
    ASSERT_GE(boundaries.size(), 3u) << "a header and at least two records";
    ASSERT_EQ(boundaries.back(), journal.size());

    // Each torn journal beside the file as it was when that journal was on disk: the header is synced
    // before the first block is appended.
    struct STorn {
        std::string name;
        Bytes journal;
        const Bytes& file;
    };
    std::vector<STorn> torn;
    for (const size_t nCut : boundaries)
        torn.push_back({"cut at " + std::to_string(nCut), Bytes(journal.begin(), journal.begin() + int64_t(nCut)), appended});
    for (size_t i = 0; i + 1 < boundaries.size(); ++i) {
        const size_t nMiddle = (boundaries[i] + boundaries[i + 1]) / 2;
        torn.push_back({"cut inside record " + std::to_string(i), Bytes(journal.begin(), journal.begin() + int64_t(nMiddle)),
                        appended});
    }
    torn.push_back({"cut inside the header", Bytes(journal.begin(), journal.begin() + 20), reference.before});
    Bytes flipped = journal;
    flipped[boundaries[1] - 1] ^= 0x40;  // the first record's CRC
    torn.push_back({"flipped CRC", flipped, appended});
    for (const STorn& row : torn) {
        SCOPED_TRACE(row.name);
        WriteFileBytes(path, row.file);
        WriteFileBytes(journalPath, row.journal);
        EXPECT_EQ(RecoveredBytes(path), reference.before);
        EXPECT_FALSE(Exists(journalPath));
    }

    // The journal of a file that has since been replaced by another (the updated one, a new inode).
    const std::string other = m_Scratch / "other.vav";
    WriteFileBytes(other, ReadFileBytes(m_Scratch / "reference.vav"));
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
    WriteFileBytes(journalPath, journal);
    CUtilLog log;
    EXPECT_EQ(RecoveredBytes(path), reference.after);
    EXPECT_FALSE(Exists(journalPath));
    EXPECT_EQ(log.m_Lines, std::vector<std::string>{"Edit journal " + journalPath + " belongs to another file: ignored and removed"});
}

// A second process opening the file while the update's edit is live (held between its file writes)
// waits and then fails with 48, never rolling the live edit back; an open that is still waiting when
// the edit commits opens the new file.
TEST_F(VavRegionUpdateKillTest, ASecondProcessWaitsForALiveEdit)
{
    const SReference reference = MakeReference();
    const int nFileWrite = StepNumber(reference, "file write");
    ASSERT_GT(nFileWrite, 0);
    const std::string path = m_Scratch / "live.vav";
    for (const bool bCommitWhileWaiting : {false, true}) {
        SCOPED_TRACE(bCommitWhileWaiting ? "the edit commits while the open waits" : "the edit stays live");
        WriteFileBytes(path, reference.before);
        int pipeEnds[2];
        ASSERT_EQ(::pipe(pipeEnds), 0);
        g_nPausePipe = pipeEnds[1];
        g_nPauseAtStep = nFileWrite + 1;  // between the file writes
        const pid_t child = StartUpdate(path, reference.edited, reference.region, {});
        g_nPauseAtStep = -1;
        char c = 0;
        ASSERT_EQ(::read(pipeEnds[0], &c, 1), 1);
        // This process is another one as far as the journal's lock goes: the lock is the child's.
        std::thread resume;
        if (bCommitWhileWaiting) {
            resume = std::thread([child] {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                ::kill(child, SIGUSR1);
            });
        }
        const CError error = OpenAsEveryOpenDoes(path);
        if (resume.joinable())
            resume.join();
        if (bCommitWhileWaiting) {
            EXPECT_FALSE(error.Failed()) << error.GetCode();
            int nStatus = 0;
            EXPECT_EQ(::waitpid(child, &nStatus, 0), child);
            EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
            EXPECT_EQ(BytesWithoutTimeStamp(path), reference.after);
        } else {
            EXPECT_EQ(error.GetCode(), QRX_ERROR_FILE_READ_WRITE);
            EXPECT_STREQ(QRXThreadErrorText(QRX_ERROR_FILE_READ_WRITE), "The file is being edited");
            EXPECT_TRUE(Exists(QRX::detail::EditJournalPath(path)));
            ::kill(child, SIGKILL);
            EXPECT_TRUE(KilledBySigkill(child));
            EXPECT_EQ(RecoveredBytes(path), reference.before);
        }
        EXPECT_FALSE(Exists(QRX::detail::EditJournalPath(path)));
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
    }
}

}  // namespace
}  // namespace QRX::test::vav
