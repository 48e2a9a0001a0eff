// The fast paths while another thread changes the processor flags: every call stores the scalar cells
// whatever variant it chose, and the record of the last choice belongs to the calling thread.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "buffers/buffer_2d.h"
#include "scaling/fast_path.h"
#include "tests/support/cpu_features_override.h"
#include "tests/support/vector_path_check.h"

namespace {

using namespace QRX::detail;
using QRX::SDK::CBuffer2D;
using QRX::SDK::CELL_IEEE4;

constexpr int32_t kWidth = 37;
constexpr int kCalls = 2000;

struct SRow {
    alignas(32) float source[kWidth + 8];
    alignas(32) float destination[kWidth + 8];
};

QRXError ScaleRow(SRow& row, size_t nDestinationOffset)
{
    CBuffer2D source;
    CBuffer2D destination;
    EXPECT_TRUE(source.Attach(0, 0, kWidth, 1, CELL_IEEE4, row.source, 0, kWidth));
    EXPECT_TRUE(destination.Attach(0, 0, kWidth, 1, CELL_IEEE4, row.destination + nDestinationOffset, 0, kWidth));
    return source._Scale<float, float>(0.0f, 1000.0f, &destination, 0.0f, 1.0f, 1, 1);
}

TEST(FastPathThreads, FlagsChangedByAnotherThreadNeverChangeTheCells)
{
    SRow expected{};
    for (int32_t i = 0; i < kWidth; ++i)
        expected.source[i] = float(i * 37 % 1201) - 100.5f;
    {
        QRX::test::CCpuFeaturesOverride scalar;
        scalar.ClearAll();
        ASSERT_EQ(ScaleRow(expected, 0), QRX_ERROR_NONE);
    }

    QRX::test::CCpuFeaturesOverride override;
    std::atomic<bool> bDone{false};
    std::thread toggler([&] {
        const std::vector<unsigned>& subsets = QRX::test::RunnableFlagSubsets();
        for (size_t n = 0; !bDone.load(); ++n)
            QRX::test::ForceFlags(override, subsets[n % subsets.size()]);
    });
    // One thread on a 32-byte aligned destination, one two cells past it, where no variant runs: each
    // sees its own choice.
    const auto scaleRepeatedly = [&](size_t nDestinationOffset, bool* pOk) {
        SRow row = expected;
        for (int n = 0; n < kCalls && *pOk; ++n) {
            *pOk = ScaleRow(row, nDestinationOffset) == QRX_ERROR_NONE &&
                   std::equal(row.destination + nDestinationOffset, row.destination + nDestinationOffset + kWidth,
                              expected.destination);
            if (nDestinationOffset != 0)
                *pOk = *pOk && LastFastPathChoice() == FastPathChoice{};
        }
    };
    bool bAlignedOk = true;
    bool bUnalignedOk = true;
    std::thread aligned(scaleRepeatedly, 0, &bAlignedOk);
    std::thread unaligned(scaleRepeatedly, 2, &bUnalignedOk);
    aligned.join();
    unaligned.join();
    bDone = true;
    toggler.join();
    EXPECT_TRUE(bAlignedOk);
    EXPECT_TRUE(bUnalignedOk);
}

}  // namespace
