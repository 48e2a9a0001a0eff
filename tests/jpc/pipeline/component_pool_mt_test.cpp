// The process-wide component job pool: made at library start-up by the code stream's hooks, runs the
// jobs that components queue on its own workers, and is gone after shutdown.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "jpc/codestream/register_codestream.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/support/test_data.h"
#include "view/c_interface.h"
#include "view/format_registry.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

// Records the thread that ran it, so the test can tell pool workers apart from its own thread;
// Execute always reports success.
class CRecordingJob : public CThreadPool::CWaitableJob {
public:
    bool Execute() override
    {
        m_RanOn = std::this_thread::get_id();
        return true;
    }
    std::thread::id m_RanOn;
};

TEST(ComponentPoolThreads, MadeAtStartUpRunsComponentJobsAndGoesAtShutdown)
{
    CCodeStreamFile file;
    ASSERT_FALSE(file.OpenFile(DataPath("j2k/cs_lrcp_r3.j2k")).Failed());
    ASSERT_TRUE(file.CreateTiles(&file, 0, 0xFFFFFFFFu));
    ASSERT_FALSE(file.CalcTPOffsets(file, *file.GetStream()).Failed());
    CTilePartHeader* pTile = file.GetTile(0, true, false);
    ASSERT_NE(pTile, nullptr);
    ASSERT_TRUE(pTile->HasComponents());
    CComponent& component = *pTile->m_vComponents[0];

    // With the registry cleared and only the code stream hooks registered, no pool exists yet: the
    // hooks make it only when initialisation runs.
    SDK::CFormatRegistry::Clear();
    RegisterCodeStreamHooks();
    EXPECT_EQ(CComponent::GetThreadPool(), nullptr);
    CRecordingJob refused;
    // Without a pool AddJob refuses the job and returns false.
    EXPECT_FALSE(component.AddJob(&refused));

    QRXsdkInit();
    ASSERT_NE(CComponent::GetThreadPool(), nullptr);
    std::vector<CRecordingJob> jobs(16);
    for (CRecordingJob& job : jobs)
        EXPECT_TRUE(component.AddJob(&job));
    // Waiting on every job before shutdown keeps the vector's jobs alive for as long as workers
    // may run them.
    for (CRecordingJob& job : jobs) {
        EXPECT_TRUE(job.Wait());
        // A different thread id shows the job ran on a worker, not inline on the caller.
        EXPECT_NE(job.m_RanOn, std::this_thread::get_id());
    }
    QRXsdkShutdown();
    EXPECT_EQ(CComponent::GetThreadPool(), nullptr);
    CRecordingJob late;
    // After shutdown the pool is gone, so AddJob refuses again.
    EXPECT_FALSE(component.AddJob(&late));
    // Clearing again leaves no registrations behind for later tests.
    SDK::CFormatRegistry::Clear();
}

}  // namespace
}  // namespace QRX::test
