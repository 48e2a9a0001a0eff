// The per-thread timing counters and their merge.

#include <gtest/gtest.h>

#include <thread>

#include "view/time_counters.h"

namespace QRX::test {
namespace {

// Three adds under key 1 from one thread merge into a single entry with a total of 60 but a count
// of 1, so the count follows the threads that added, not the number of Add calls.
TEST(TimeCounters, OneThreadAddsTotalsAndCountsOnce)
{
    TimeCounters counters;
    for (int64_t n : {10, 20, 30})
        counters.Add(1, &n);
    counters.Merge();
    ASSERT_EQ(counters.GetMerged().count(1), 1u);
    EXPECT_EQ(counters.GetMerged().at(1).nTotal, 60);
    EXPECT_EQ(counters.GetMerged().at(1).nCount, 1);
}

TEST(TimeCounters, ThreadsMergeAndASecondMergeDoubles)
{
    TimeCounters counters;
    auto AddFive = [&counters]() {
        const int64_t n = 5;
        counters.Add(0, &n);
    };
    std::thread first(AddFive), second(AddFive);
    first.join();
    second.join();
    counters.Merge();
    EXPECT_EQ(counters.GetMerged().at(0).nTotal, 10);
    EXPECT_EQ(counters.GetMerged().at(0).nCount, 2);
    // A second Merge with no new adds doubles both figures, 10 to 20 and 2 to 4, because each
    // Merge adds every thread's totals again rather than draining them.
    counters.Merge();
    EXPECT_EQ(counters.GetMerged().at(0).nTotal, 20);
    EXPECT_EQ(counters.GetMerged().at(0).nCount, 4);
}

TEST(TimeCounters, ANewObjectStartsEmpty)
{
    {
        // The old object's add under key 2 must not appear in a fresh object's merge, even though
        // both run on the same thread.
        TimeCounters old;
        const int64_t n = 3;
        old.Add(2, &n);
    }
    TimeCounters counters;
    counters.Merge();
    EXPECT_TRUE(counters.GetMerged().empty());
}

}  // namespace
}  // namespace QRX::test
