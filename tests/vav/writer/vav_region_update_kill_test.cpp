// A region update killed at any moment leaves the old file or the new one, whole: a child process
// runs the update and dies at each step boundary of its in-place edit (and in the middle of the work
// before it, and at seeded random moments); the next open of the file rolls back what the journal
// holds, and the file is byte for byte the original or an uninterrupted update's result.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/config.h"
#include "runtime/file_stream.h"
#include "runtime/safe_rewrite.h"
#include "tests/support/file_bytes.h"
#include "tests/support/scratch_directory.h"
#include "tests/vav/support/compress_through_view.h"
#include "tests/vav/support/flat_view_reading.h"
#include "tests/vav/support/region_update.h"
#include "vav/reader/vav_file.h"

namespace QRX::test::vav {
namespace {

std::atomic<int> g_nSteps{0};
int g_nKillAtStep = -1;

bool CountOrDie(const char* /*pStep*/)
{
    if (++g_nSteps == g_nKillAtStep)
        ::raise(SIGKILL);
    return true;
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

// In a child process: the update, dying as asked. True when the child died by SIGKILL.
bool UpdateAndDie(const std::string& path, const Picture& edited, const SDK::CRect2D& region, const SDeath& death)
{
    const pid_t child = ::fork();
    if (child == 0) {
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
        // An update that ends before its death is a failed row too.
        ::_exit(3);
    }
    int nStatus = 0;
    return child > 0 && ::waitpid(child, &nStatus, 0) == child && WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGKILL;
}

class VavRegionUpdateKillTest : public ::testing::Test {
protected:
    void SetUp() override { (void)QRXSetConfig(QRXCFG_VAV_DITHER_DEFAULT, 0); }
    void TearDown() override { QRX::detail::SetRewriteStepHook(nullptr); }

    // Opens the file as every open does (rolling back an interrupted edit); its bytes afterwards.
    static Bytes RecoveredBytes(const std::string& path)
    {
        CFileIOStream stream;
        EXPECT_FALSE(stream.Open(CWideText(path.c_str()), false).Failed()) << path;
        VAV::CFile file;
        const CError error = file.Open(&stream);
        EXPECT_FALSE(error.Failed()) << path << ": " << error.GetCode();
        (void)file.Close();
        (void)stream.Close();
        return BytesWithoutTimeStamp(path);
    }

    CVavToolkit m_Toolkit;
    CScratchDirectory m_Scratch;
};

TEST_F(VavRegionUpdateKillTest, AKilledUpdateLeavesTheOldFileOrTheNewOne)
{
    const Picture original = MakeGreyPicture(400, 300);
    const SDK::CRect2D region(90, 60, 230, 170);
    const Picture edited = Edited(original, region, MakeOtherPicture(400, 300, 1));
    const std::string source = m_Scratch / "source.vav";
    ASSERT_EQ(Compress(source, original, {3, 4.0}), QRX_ERROR_NONE);
    const Bytes before = ReadFileBytes(source);

    // An uninterrupted update: its result, and how many step boundaries its edit passes.
    const std::string reference = m_Scratch / "reference.vav";
    WriteFileBytes(reference, before);
    g_nSteps = 0;
    g_nKillAtStep = -1;
    QRX::detail::SetRewriteStepHook(&CountOrDie);
    ASSERT_EQ(Update(reference, edited, region), QRX_ERROR_NONE);
    QRX::detail::SetRewriteStepHook(nullptr);
    const int nSteps = g_nSteps.load();
    bool bStamped = false;
    const Bytes after = BytesWithoutTimeStamp(reference, &bStamped);
    EXPECT_TRUE(bStamped);
    ASSERT_GT(nSteps, 0);
    ASSERT_NE(after, before);

    std::vector<SDeath> deaths;
    for (int nStep = 0; nStep <= nSteps; ++nStep)
        deaths.push_back({nStep, -1});
    std::mt19937 random(20261213);
    for (int i = 0; i < 6; ++i)
        deaths.push_back({-1, int(random() % 1500)});
    for (size_t i = 0; i < deaths.size(); ++i) {
        const SDeath& death = deaths[i];
        SCOPED_TRACE("step " + std::to_string(death.nStep) + ", delay " + std::to_string(death.nDelayMs) + " ms");
        const std::string path = m_Scratch / ("killed" + std::to_string(i) + ".vav");
        WriteFileBytes(path, before);
        const bool bKilled = UpdateAndDie(path, edited, region, death);
        if (death.nStep >= 0)
            EXPECT_TRUE(bKilled);
        const Bytes recovered = RecoveredBytes(path);
        EXPECT_TRUE(recovered == before || recovered == after)
            << recovered.size() << " bytes; the old file has " << before.size() << ", the new one " << after.size();
        EXPECT_FALSE(Exists(QRX::detail::EditJournalPath(path)));
    }
}

}  // namespace
}  // namespace QRX::test::vav
