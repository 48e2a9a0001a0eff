// Writes the seeds of the VAV file fuzz target (fuzz/corpus/vav_file/) when QRX_WRITE_VAV_FILE_SEEDS
// names a directory; otherwise the test is skipped. The seeds are small fixtures of every kind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "tests/vav/support/vav_crafted_claims.h"
#include "tests/vav/support/vav_fixture_writer.h"

namespace {

using namespace QRX::test::vav;

FixtureImage SmallImage(uint16_t nBands, uint8_t nLevels = 1)
{
    FixtureImage image;
    image.nWidth = image.nHeight = 96;
    image.nBands = nBands;
    image.nBlockWidth = image.nBlockHeight = 64;
    image.levels = MakeLevels(96, 96, nBands, nLevels);
    return image;
}

TEST(VavFileFuzzSeeds, WriteWhenAsked)
{
    const char* pDirectory = std::getenv("QRX_WRITE_VAV_FILE_SEEDS");
    if (!pDirectory)
        GTEST_SKIP() << "set QRX_WRITE_VAV_FILE_SEEDS to a directory to write the seeds";
    const std::string directory(pDirectory);

    V2Fixture plain;
    plain.image = SmallImage(1);
    ASSERT_TRUE(WriteFile(directory + "/v2_plain", Build(plain).bytes));
    V2Fixture packed = plain;
    packed.bPackedTable = true;
    ASSERT_TRUE(WriteFile(directory + "/v2_packed", Build(packed).bytes));
    V2Fixture opacity = plain;
    opacity.image = SmallImage(3);
    opacity.opacity = std::make_shared<V2Fixture>(MakeOpacityFor(opacity));
    ASSERT_TRUE(WriteFile(directory + "/v2_opacity", Build(opacity).bytes));

    V3Fixture boxes;
    boxes.image = SmallImage(1);
    ASSERT_TRUE(WriteFile(directory + "/v3_plain", Build(boxes).bytes));
    V3Fixture boxesPacked = boxes;
    boxesPacked.bPackedTable = true;
    ASSERT_TRUE(WriteFile(directory + "/v3_packed", Build(boxesPacked).bytes));
    V3Fixture extra = boxes;
    extra.extraBoxes = {{BoxPlace::AfterFileType, {BoxType("xml "), {'<', 'a', '/', '>'}, {}}},
                        {BoxPlace::AfterHeader, {BoxType("asoc"), {}, {{BoxType("lbl "), {'x'}, {}}}}},
                        {BoxPlace::AfterCodestream, {BoxType("zzzz"), {1, 2, 3}, {}}}};
    ASSERT_TRUE(WriteFile(directory + "/v3_boxes", Build(extra).bytes));
    // Blocks above level 0 of an edge-line file carry the low band's edge lines.
    V3Fixture edgeLines = boxes;
    edgeLines.image = SmallImage(1, 2);
    edgeLines.nEdgeValue = 1;
    ASSERT_TRUE(WriteFile(directory + "/v3_edge_lines", Build(edgeLines).bytes));

    // A header claiming 33,000 bands of an image 1.4e9 cells wide, cut three bytes into the first
    // band's step: its open once built a component of full-size precinct lists per band (0.9 GB).
    V2Fixture wide;
    wide.image = SmallImage(33000);
    wide.image.nWidth = 0x54600000;
    wide.image.levels = {{0, 70, 64, {}}};
    wide.breaks.bHeaderOnly = true;
    wide.breaks.nTruncateTo = 89 + 9 + 3;
    ASSERT_TRUE(WriteFile(directory + "/cut_steps_wide_image", Build(wide).bytes));

    // Headers claiming the most bands or the deepest level tree that fit 128 KiB, with nothing else:
    // each band and level once cost the open about 1.5 KB.
    constexpr size_t kClaimsLimit = size_t{128} << 10;
    for (const bool bBoxForm : {false, true}) {
        const std::string form = bBoxForm ? "v3" : "v2";
        const uint8_t nLevels = 1;
        ASSERT_TRUE(WriteFile(directory + "/" + form + "_claims_most_bands",
                              CraftedClaims(bBoxForm, MostCraftedBands(bBoxForm, nLevels, kClaimsLimit), nLevels)));
        const uint16_t nBands = MostCraftedBands(bBoxForm, 0xFF, kClaimsLimit);
        ASSERT_TRUE(WriteFile(directory + "/" + form + "_claims_deepest_tree", CraftedClaims(bBoxForm, nBands, 0xFF)));
    }
}

}  // namespace
