// The test-side reader itself: the segments it builds follow the code block's append rules.

#include <gtest/gtest.h>

#include "tests/jpc/support/block_oracle.h"

namespace QRX::test {
namespace {

TEST(OneBlockReader, ReadsTheGeometryAndTheHeaderValues)
{
    const SOneBlockStream stream = LoadOneBlockStream("t1_u8.j2k");
    EXPECT_EQ(stream.m_nWidth, 48u);
    EXPECT_EQ(stream.m_nHeight, 42u);
    ASSERT_EQ(stream.m_vComponents.size(), 1u);
    EXPECT_EQ(stream.m_vComponents[0].m_nDepth, 8);
    EXPECT_FALSE(stream.m_vComponents[0].m_bSigned);
    EXPECT_EQ(stream.m_nLevels, 0);
    ASSERT_EQ(stream.m_vBlocks.size(), 4u);  // 32 x 32, 16 x 32, 32 x 10, 16 x 10
    EXPECT_EQ(stream.m_vBlocks[1].Width(), 16);
    EXPECT_EQ(stream.m_vBlocks[2].Height(), 10);
    // Reversible 8-bit LL: 2 guard bits + exponent 8 - 1.
    EXPECT_EQ(stream.MagnitudeBitplanes(stream.m_vBlocks[0]), 9);
    EXPECT_EQ(stream.m_vComponents[0].m_nRoiShift, 0);
    EXPECT_EQ(LoadOneBlockStream("t1_roi.j2k").m_vComponents[0].m_nRoiShift, 7);
    EXPECT_EQ(LoadOneBlockStream("t1_s12.j2k").m_vComponents[0].m_bSigned, true);
}

TEST(OneBlockReader, SplitsSegmentsByTheModesAndKeepsPerLayerTotals)
{
    // Bypass: passes 0 to 9 in one segment, then raw pairs and single MQ cleanup passes.
    for (const SOneBlock& block : LoadOneBlockStream("t1_m1.j2k").m_vBlocks) {
        ASSERT_GE(block.m_vSegments.size(), 2u);
        EXPECT_EQ(block.m_vSegments[0].m_nPasses, 10);
        for (size_t i = 1; i + 1 < block.m_vSegments.size(); ++i)
            EXPECT_EQ(block.m_vSegments[i].m_nPasses, i % 2 == 1 ? 2 : 1) << i;
    }
    // Termination on every pass: one pass per segment.
    for (const SOneBlock& block : LoadOneBlockStream("t1_m4.j2k").m_vBlocks) {
        for (const JPC::CSegment& segment : block.m_vSegments)
            EXPECT_EQ(segment.m_nPasses, 1);
    }
    // Three layers, one segment: cumulative, never decreasing, the last entries equal the totals, and
    // the two bytes after the data are 0xFF.
    for (const SOneBlock& block : LoadOneBlockStream("t1_layers.j2k").m_vBlocks) {
        ASSERT_EQ(block.m_vSegments.size(), 1u);
        const JPC::CSegment& segment = block.m_vSegments[0];
        ASSERT_FALSE(segment.m_vPassesPerLayer.empty());
        EXPECT_LE(segment.m_vPassesPerLayer.size(), 3u);
        EXPECT_EQ(segment.m_vPassesPerLayer.back(), segment.m_nPasses);
        EXPECT_EQ(uint32_t(segment.m_vLengthPerLayer.back()), segment.m_nLength);
        EXPECT_TRUE(std::is_sorted(segment.m_vLengthPerLayer.begin(), segment.m_vLengthPerLayer.end()));
        EXPECT_EQ(segment.m_pData[segment.m_nLength], 0xFF);
        EXPECT_EQ(segment.m_pData[segment.m_nLength + 1], 0xFF);
    }
}

TEST(OneBlockReader, ReadsDecompositionLevelsWhenEveryBandIsOneBlock)
{
    const SOneBlockStream stream = LoadOneBlockStream("t1_swing12.j2k");
    EXPECT_EQ(stream.m_nLevels, 5);
    ASSERT_EQ(stream.m_vBlocks.size(), 16u);  // LL + 3 bands x 5 levels
    EXPECT_EQ(stream.m_vBlocks.back().m_nBand, 3);
    EXPECT_EQ(stream.m_vBlocks.back().Width(), 32);
    // HH of 12-bit data: 2 guard bits + 14 - 1.
    EXPECT_EQ(stream.MagnitudeBitplanes(stream.m_vBlocks.back()), 15);

    SOneBlockStream refused;
    std::string error;
    EXPECT_FALSE(ReadOneBlockStream(ReadWholeFile(DataPath("j2k/conformance/c1_mono.j2c")), refused, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(ReadOneBlockStream("not a code stream", refused, error));
}

}  // namespace
}  // namespace QRX::test
