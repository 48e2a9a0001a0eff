// What a header-form VAV file's open allocates must follow the file's bytes, not the bands and level
// sizes its header claims: every band of every level that is read costs a component resolution with
// a precinct list, so a header cut inside its step lists is refused, and the lists' first segments are
// bounded by the file's size.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/memory_stream.h"
#include "runtime/thread_error.h"
#include "tests/support/bytes_stream.h"
#include "tests/vav/support/vav_fixture_writer.h"
#include "vav/engine/resolution.h"
#include "vav/engine/vav_component.h"
#include "vav/file/vav_file.h"

namespace {

using namespace QRX::test::vav;
using QRX::test::CBytesStream;
using QRX::CError;
using QRX::CWideText;
using QRX::VAV::CFile;

// A level 1.4e9 cells wide claims 2^10 precinct buckets per band for a full-size list.
constexpr uint32_t kHugeWidth = 0x54600000;

// A huge-width image over one small level, all streams zero.
V2Fixture WideImage(uint16_t nBands, uint32_t nLevelWidth, uint8_t nVersion = 2)
{
    V2Fixture fixture;
    fixture.nVersion = nVersion;
    fixture.image.nWidth = kHugeWidth;
    fixture.image.nHeight = 65;
    fixture.image.nBands = nBands;
    fixture.image.nBlockWidth = fixture.image.nBlockHeight = 64;
    fixture.image.levels = {{0, nLevelWidth, 64, std::vector<uint32_t>(nBands, 1)}};
    fixture.image.chooser = [](uint32_t, uint16_t, uint8_t) { return SubBandChoice{SubBandCoding::Zero}; };
    fixture.image.bKeepCoefficients = false;
    return fixture;
}

uint64_t FirstSegmentBuckets(CFile& file)
{
    uint64_t nBuckets = 0;
    for (CFile::CComponent* pComponent : file.GetComponents()) {
        for (uint32_t n = 0; n < pComponent->GetResolutionCount(); ++n)
            nBuckets += pComponent->GetResolution(n)->GetPrecincts().Map().bucket_count();
    }
    return nBuckets;
}

TEST(VavFileOpenMemory, HeaderCutInsideTheLastLevelsStepsIsRefused)
{
    constexpr uint16_t kBands = 3000;
    const struct {
        const char* pszName;
        uint8_t nVersion;
        size_t nCut;  // bytes cut from the end of the whole header
    } cases[] = {
        {"version 2, last step cut", 2, 1},
        {"version 2, all but one step missing", 2, 4 * (kBands - 1)},
        {"version 2, record without steps", 2, 4 * kBands},
        {"version 1, last step cut", 1, 3},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.pszName);
        V2Fixture fixture = WideImage(kBands, 70, test.nVersion);
        fixture.breaks.bHeaderOnly = true;
        std::vector<uint8_t> bytes = Build(fixture).bytes;
        {
            // The whole header (no table follows) still opens.
            CBytesStream stream(bytes);
            CFile file;
            EXPECT_FALSE(file.Open(&stream).Failed());
            EXPECT_EQ(file.GetComponents().size(), kBands);
        }
        bytes.resize(bytes.size() - test.nCut);
        CBytesStream stream(bytes);
        CFile file;
        const CError error = file.Open(&stream);
        EXPECT_EQ(error.GetCode(), QRX_ERROR_VAV);
        EXPECT_NE(std::string(error.GetMessage().ToUtf8()).find("cut short"), std::string::npos);
        EXPECT_TRUE(file.GetComponents().empty());
        EXPECT_EQ(file.GetBlockCount(), 0u);
    }
}

TEST(VavFileOpenMemory, PrecinctListsOfManyWideBandsStartWithinTheFilesSize)
{
    // 2000 bands of one 1 x 1 level under a 1.4e9-cell image: the full first segments would be
    // 2000 x (1024 + 2) buckets, about 50 MB, for a file of some 50 KB.
    constexpr uint16_t kBands = 2000;
    const BuiltFixture built = Build(WideImage(kBands, 1));
    ASSERT_EQ(built.blocks.size(), 1u);
    CBytesStream stream(built.bytes);
    CFile file;
    ASSERT_FALSE(file.Open(&stream).Failed());
    ASSERT_EQ(file.GetComponents().size(), kBands);
    EXPECT_LE(FirstSegmentBuckets(file), std::max<uint64_t>(uint64_t{1} << 16, built.bytes.size()));
    uint64_t nLength = 0;
    uint64_t nOffset = 0;
    ASSERT_TRUE(file.GetBlockLocation(0, nLength, nOffset));
    EXPECT_EQ(nOffset, built.blocks[0].nOffset);

    // A list that starts small still grows as precincts join it.
    CFile::CResolution* pTop = file.GetComponents()[0]->GetResolution(1);
    ASSERT_NE(pTop, nullptr);
    const uint32_t nFirstBuckets = pTop->GetPrecincts().Map().bucket_count();
    for (uint32_t nPrecinct = 0; nPrecinct < 4 * nFirstBuckets; ++nPrecinct) {
        CFile::CPrecinctListWriteAccessor accessor;
        ASSERT_TRUE(pTop->GetTile(accessor, nPrecinct, false, 0));
    }
    EXPECT_EQ(pTop->GetPrecincts().Map().size(), 4 * nFirstBuckets);
    EXPECT_GT(pTop->GetPrecincts().Map().bucket_count(), nFirstBuckets);
}

TEST(VavFileOpenMemory, SmallFilesKeepTheLevelsBucketExponents)
{
    // Within the floor of 2^16 buckets every level keeps 2^e buckets, e from its block count: here
    // 16 bands of a level of 5 x 2 blocks (e = 4) under an image of 9 x 4 blocks (e = 6).
    V2Fixture fixture = WideImage(16, 300);
    fixture.image.nWidth = 576;
    fixture.image.nHeight = 256;
    fixture.image.levels[0].nHeight = 128;
    CBytesStream stream(Build(fixture).bytes);
    CFile file;
    ASSERT_FALSE(file.Open(&stream).Failed());
    for (CFile::CComponent* pComponent : file.GetComponents()) {
        EXPECT_EQ(pComponent->GetResolution(0)->GetPrecincts().Map().bucket_count(), 16u);
        EXPECT_EQ(pComponent->GetResolution(1)->GetPrecincts().Map().bucket_count(), 64u);
    }
}

}  // namespace
