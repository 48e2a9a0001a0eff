// Views across threads: the refresh cycle of progressive views and several views reading one file.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/system_utilities.h"
#include "tests/view/view_test_support.h"

namespace QRX::test {
namespace {

using ViewThreadTest = CViewTest;

// Written by the refresh callback on the view's worker thread and read by the test thread, so it
// is atomic.
std::atomic<int32_t> g_nRefreshes{0};

int32_t CountRefresh(CView* pView)
{
    // A refresh callback reads the view's lines, as a progressive display would.
    std::vector<uint8_t> line(3 * pView->GetViewWidth() + 3);
    // Drains the view until a read returns anything other than 0, whether at the end, on
    // cancellation or on failure.
    while (pView->ReadLineBgr(line.data()) == 0) {
    }
    g_nRefreshes.fetch_add(1);
    return 0;
}

// Waits up to ten seconds for a condition.
template <class Condition>
bool WaitFor(Condition condition)
{
    // 2000 tries with a 5 ms sleep between them.
    for (int n = 0; n < 2000; ++n) {
        if (condition())
            return true;
        QRXSleep(5);
    }
    // One last check after the final sleep.
    return condition();
}

TEST_F(ViewThreadTest, QueuedSetViewsOfAProgressiveViewApplyOnlyTheLast)
{
    g_nRefreshes = 0;
    const std::string path = WriteFake("p.vav", SDK::FILE_KIND_VAV, 40, 30, 3);
    auto view = std::make_unique<CView>();
    // The refresh interval is set to 5 ms before the file is opened.
    ASSERT_FALSE(view->SetParameter("QRX:REFRESH:TIME:MS", 5).Failed());
    ASSERT_FALSE(view->Open(path.c_str(), true, false).Failed());
    ASSERT_FALSE(view->SetRefreshCallback(&CountRefresh).Failed());
    const uint32_t bands[] = {0, 1, 2};
    {
        // The worker cannot take the view while the three requests queue up.
        CMutexLock lock(view->PublicLock());
        // Request n asks for a window 10n by 10 shown at 5n by 5, so the last request is 30 by 10
        // at 15 by 5.
        for (uint32_t n = 1; n <= 3; ++n)
            ASSERT_FALSE(view->SetView(3u, bands, 0u, 0u, 10u * n - 1, 9u, 5u * n, 5u).Failed());
        // The requests are only queued while the lock is held, so no view has been applied yet.
        EXPECT_FALSE(view->IsViewSet());
    }
    ASSERT_TRUE(WaitFor([] { return g_nRefreshes.load() >= 1; }));
    // A further 50 ms would let any later application of a queued request reach the fake reader
    // before the count is checked.
    QRXSleep(50);
    EXPECT_EQ(FakeReaderSettings().nSetViews, 1);
    CMutexLock lock(view->PublicLock());
    EXPECT_TRUE(view->IsViewSet());
    // BRX 29 = 10 * 3 - 1 and width 15 = 5 * 3 both come from the third request.
    EXPECT_EQ(view->GetViewWindowInfo()->nBRX, 29u);
    EXPECT_EQ(view->GetViewWindowInfo()->nWidth, 15u);
}

TEST_F(ViewThreadTest, ViewsOnSeveralThreadsShareOneFile)
{
    const std::string path = WriteFake("shared.jp2", SDK::FILE_KIND_JP2, 24, 40, 3);
    std::atomic<int32_t> nWrong{0};
    std::vector<std::thread> threads;
    // Four threads each open, read and close their own view three times, all on one path.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&path, &nWrong] {
            for (int round = 0; round < 3; ++round) {
                CView view;
                if (view.Open(path.c_str(), false, false).Failed() || SetWholeImage(view, 3).Failed()) {
                    nWrong.fetch_add(1);
                    return;
                }
                std::vector<uint8_t> line(24 * 3);
                for (uint32_t y = 0; y < 40; ++y) {
                    // Byte 16 (3 * 5 + 1) is band 1 of cell 5 in the RGB line.
                    if (view.ReadLineRgb(line.data()) != 0 || line[3 * 5 + 1] != FakePatternValue(5, y, 1))
                        nWrong.fetch_add(1);
                }
                (void)view.Close(false);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(nWrong, 0);
    // After every view has closed, exactly one fake file object remains alive, not one per open.
    EXPECT_EQ(CFakeFile::LiveCount(), 1);
}

}  // namespace
}  // namespace QRX::test
