// Tag trees: their shape, the worked example of one node, and random values coded and decoded over
// successive thresholds as the packet headers of successive layers code them.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "jpc/codestream/tag_tree.h"
#include "runtime/memory_stream.h"
#include "tests/support/bytes_stream.h"

namespace QRX::test {
namespace {

using JPC::CTagTree;

TEST(TagTree, ShapeOfTheTree)
{
    struct Case {
        uint32_t nWidth, nHeight;
        size_t nNodes;
        uint16_t nLevels;
    };
    for (const Case& row : {Case{1, 1, 1, 1}, Case{3, 1, 6, 3}, Case{0, 5, 0, 1}, Case{4, 4, 21, 3}, Case{5, 3, 15 + 6 + 2 + 1, 4}}) {
        CTagTree tree;
        tree.Init(row.nWidth, row.nHeight);
        EXPECT_EQ(tree.GetNodes().size(), row.nNodes) << row.nWidth << "x" << row.nHeight;
        EXPECT_EQ(tree.GetLevels(), row.nLevels) << row.nWidth << "x" << row.nHeight;
        if (!tree.GetNodes().empty()) {
            EXPECT_EQ(tree.GetNodes().back().m_pParent, nullptr);
        }
    }
    // 3 x 1: leaves 0 and 1 share parent 3, leaf 2 has parent 4, both have the root 5.
    CTagTree tree;
    tree.Init(3, 1);
    const auto& nodes = tree.GetNodes();
    EXPECT_EQ(nodes[0].m_pParent, &nodes[3]);
    EXPECT_EQ(nodes[1].m_pParent, &nodes[3]);
    EXPECT_EQ(nodes[2].m_pParent, &nodes[4]);
    EXPECT_EQ(nodes[3].m_pParent, &nodes[5]);
    EXPECT_EQ(nodes[4].m_pParent, &nodes[5]);
}

TEST(TagTree, OneNodeOfValueTwo)
{
    CTagTree encoder;
    encoder.Init(1, 1);
    encoder.SetValue(0, 0, 2);
    CWriteBytesStream out;
    ASSERT_TRUE(out.ResetBits());
    ASSERT_TRUE(encoder.Encode(out, 0, 0, 3));
    ASSERT_TRUE(out.FlushBits());
    ASSERT_EQ(out.GetLength(), 1u);
    EXPECT_EQ(out.GetData()[0], 0x20);  // 0, 0, 1

    CTagTree decoder;
    decoder.Init(1, 1);
    CBytesStream in(std::vector<uint8_t>{0x20});
    bool bBelow = true;
    ASSERT_TRUE(decoder.Decode(in, 0, 0, 1, bBelow));
    EXPECT_FALSE(bBelow);
    ASSERT_TRUE(decoder.Decode(in, 0, 0, 2, bBelow));
    EXPECT_FALSE(bBelow);
    ASSERT_TRUE(decoder.Decode(in, 0, 0, 3, bBelow));
    EXPECT_TRUE(bBelow);
    EXPECT_EQ(decoder.GetNodes()[0].m_nValue, 2);
    // Outside the grid nothing is read.
    EXPECT_FALSE(decoder.Decode(in, 1, 0, 3, bBelow));
}

TEST(TagTree, SetValueOnlyLowers)
{
    CTagTree tree;
    tree.Init(2, 2);
    tree.SetValue(1, 1, 5);
    tree.SetValue(0, 0, 3);
    tree.SetValue(1, 1, 9);
    const auto& nodes = tree.GetNodes();
    EXPECT_EQ(nodes[3].m_nValue, 5);
    EXPECT_EQ(nodes[0].m_nValue, 3);
    EXPECT_EQ(nodes[4].m_nValue, 3);
}

TEST(TagTree, RandomValuesSurviveCodingOverSuccessiveThresholds)
{
    std::mt19937 random(18);
    for (int round = 0; round < 60; ++round) {
        const uint32_t nWidth = 1 + random() % 9;
        const uint32_t nHeight = 1 + random() % 9;
        const uint16_t nMaxValue = static_cast<uint16_t>(1 + random() % 12);
        std::vector<uint16_t> values(size_t{nWidth} * nHeight);
        CTagTree encoder;
        encoder.Init(nWidth, nHeight);
        for (uint32_t y = 0; y < nHeight; ++y)
            for (uint32_t x = 0; x < nWidth; ++x) {
                values[y * nWidth + x] = static_cast<uint16_t>(random() % (nMaxValue + 1));
                encoder.SetValue(x, y, values[y * nWidth + x]);
            }
        // Layers: the thresholds rise, every leaf is coded once per layer in raster order.
        const uint16_t nLayers = static_cast<uint16_t>(nMaxValue + 2);
        CWriteBytesStream out;
        ASSERT_TRUE(out.ResetBits());
        for (uint16_t t = 1; t <= nLayers; ++t)
            for (uint32_t y = 0; y < nHeight; ++y)
                for (uint32_t x = 0; x < nWidth; ++x)
                    ASSERT_TRUE(encoder.Encode(out, x, y, t));
        ASSERT_TRUE(out.FlushBits());

        CTagTree decoder;
        decoder.Init(nWidth, nHeight);
        CBytesStream in(std::vector<uint8_t>(out.GetData(), out.GetData() + out.GetLength()));
        for (uint16_t t = 1; t <= nLayers; ++t)
            for (uint32_t y = 0; y < nHeight; ++y)
                for (uint32_t x = 0; x < nWidth; ++x) {
                    bool bBelow = false;
                    ASSERT_TRUE(decoder.Decode(in, x, y, t, bBelow));
                    EXPECT_EQ(bBelow, values[y * nWidth + x] < t) << "round " << round << " leaf " << x << "," << y;
                }
        for (uint32_t i = 0; i < values.size(); ++i)
            EXPECT_EQ(decoder.GetNodes()[i].m_nValue, values[i]) << "round " << round << " leaf " << i;
    }
}

}  // namespace
}  // namespace QRX::test
