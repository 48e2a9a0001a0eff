// The write path when memory runs out: at every allowance the lines are refused or taken, nothing
// crashes or stays charged, and with enough memory the stream decodes back exactly.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "runtime/memory_manager.h"
#include "tests/jpc/pipeline/component_oracle.h"
#include "tests/jpc/pipeline/write_path_fixture.h"
#include "tests/jpc/support/capped_allocator.h"

namespace QRX::test {
namespace {

TEST(ResolutionWriteMemoryFailures, EveryAllowanceFailsCleanlyOrWritesTheWholeImage)
{
    // The test runs only when the memory manager reports method 1; if it does not, the status
    // string is printed with the failure.
    ASSERT_EQ(*QRXGetMemoryManagerMethod(), 1) << QRXGetMemoryManagerStatus();
    CCappedAllocator allocator;
    ASSERT_TRUE(allocator.IsLoaded());
    // The image is 13 by 11 at origin 0,0, and every cell is drawn from the range -128 to 127.
    const SWriteGeometry g{"small", 0, 0, 13, 11, 2, 0, {}, 2};
    std::mt19937_64 random(5);
    analysis_reference::SPlane<int32_t> image = analysis_reference::MakePlane<int32_t>(0, 0, 13, 11);
    for (int32_t& cell : image.cells)
        cell = static_cast<int32_t>(random() % 256) - 128;
    const uint64_t nCacheBefore = SDK::CBuffer2D::GetCacheMemoryCounter()->Get();
    bool bWritten = false;
    // Each try grants 512 more bytes than the one before. The loop stops at the first allowance
    // under which the whole write succeeds, or at 4 << 20 = 4194304 bytes, which is at most 8192
    // tries.
    for (uint64_t nAllowance = 0; !bWritten && nAllowance < (uint64_t{4} << 20); nAllowance += 512) {
        SCOPED_TRACE("allowance " + std::to_string(nAllowance));
        CWriteFixture fixture(g);
        ASSERT_TRUE(fixture.Ready());
        // The lines are built before the cap is set, so their own buffers are not charged against
        // the allowance.
        std::vector<SDK::CBuffer2D> lines = CWriteFixture::MakeLines(image, SDK::CELL_INT16);
        // Only WriteLines runs under the cap. Unlimited lifts it again before assembly, decoding
        // and the next try's fixture.
        allocator.AllowMore(nAllowance);
        bWritten = fixture.WriteLines(lines);
        allocator.Unlimited();
        // A refused write moves on to the next allowance. This try's fixture is destroyed, taking
        // its partly written state with it.
        if (!bWritten)
            continue;
        ASSERT_TRUE(fixture.Assemble("written.j2k"));
        const std::string bytes = ReadWholeFile(fixture.Scratch() / "written.j2k");
        auto pRead = CResolutionFixture::FromBytes({bytes.begin(), bytes.end()});
        ASSERT_TRUE(pRead->Ok());
        SDecodedComponent ours;
        ours.nWidth = g.nWidth;
        ours.nHeight = g.nHeight;
        ours.vSamples.assign(size_t{g.nWidth} * g.nHeight, 0.0);
        ASSERT_TRUE(ReadTileComponent(pRead->Component(), SDecodeRequest{}, ours));
        for (uint32_t y = 0; y < g.nHeight; ++y)
            for (uint32_t x = 0; x < g.nWidth; ++x)
                ASSERT_EQ(ours.At(x, y), image.At(x, y)) << "at " << x << "," << y;
    }
    EXPECT_TRUE(bWritten);
    // Every fixture is destroyed by now, so the counter must be back where it started; no refused
    // try may leave buffer memory charged.
    EXPECT_EQ(SDK::CBuffer2D::GetCacheMemoryCounter()->Get(), nCacheBefore);
}

}  // namespace
}  // namespace QRX::test
