// How the memory limits are shared between a compression and the caches.

#include <gtest/gtest.h>

#include "view/view_writer.h"

namespace QRX::test {
namespace {

// One mebibyte, 2^20 bytes.
constexpr uint64_t kMiB = 1048576;

TEST(CompressionMemory, TheFourSplitsOfTheLimit)
{
    struct SCase {
        uint64_t nCache, nNeed;
        QRXError eError;
        uint64_t nCompression, nCacheAfter;
        bool bSplit;
    };
    // When the need fits, the compression gets exactly the need and the cache keeps the rest, 1024
    // - 300 = 724. A need of 90 against 80 splits the limit into 40 and 40 and reports out of
    // memory. At 101 against 100 there is no split at all, and both limits stay 0.
    const SCase cases[] = {
        {1024 * kMiB, 300 * kMiB, QRX_ERROR_NONE, 300 * kMiB, 724 * kMiB, true},
        {80 * kMiB, 60 * kMiB, QRX_ERROR_NONE, 60 * kMiB, 20 * kMiB, true},
        {80 * kMiB, 90 * kMiB, QRX_ERROR_OUT_OF_MEMORY, 40 * kMiB, 40 * kMiB, true},
        {100 * kMiB, 101 * kMiB, QRX_ERROR_OUT_OF_MEMORY, 0, 0, false},
    };
    for (const SCase& c : cases) {
        // A second argument of 0 leaves the compression limit unconfigured, in contrast with the
        // 100 MiB the next test passes.
        const detail::SCompressionMemoryPlan plan = detail::PlanCompressionMemory(c.nNeed, 0, c.nCache, 64 * 1024 * kMiB);
        EXPECT_EQ(plan.eError, c.eError) << c.nCache / kMiB << " / " << c.nNeed / kMiB;
        EXPECT_EQ(plan.bSplit, c.bSplit);
        EXPECT_EQ(plan.nCompressionLimit, c.nCompression);
        EXPECT_EQ(plan.nCacheLimit, c.nCacheAfter);
    }
    EXPECT_NE(detail::PlanCompressionMemory(101 * kMiB, 0, 100 * kMiB, 1 << 30).message.find("is too low to compress any file"),
              std::string::npos);
}

TEST(CompressionMemory, AConfiguredLimitIsNotSplit)
{
    // With 100 MiB configured, a 200 MiB need fails outright, and the 1024 MiB cache is not split
    // to cover it.
    const detail::SCompressionMemoryPlan plan = detail::PlanCompressionMemory(200 * kMiB, 100 * kMiB, 1024 * kMiB, 1ull << 40);
    EXPECT_FALSE(plan.bSplit);
    EXPECT_EQ(plan.eError, QRX_ERROR_OUT_OF_MEMORY);
    EXPECT_NE(plan.message.find("Max Compression Memory Cache Limit"), std::string::npos);
}

}  // namespace
}  // namespace QRX::test
