// Whole VAV pictures decoded through a view of the flat interface, as an application reads them:
// a file whose detail sub-bands are all zero against the up-sampling rule worked out here level by
// level, and a wavelet-coded picture against its source and the writer's own low bands.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/scratch_directory.h"
#include "tests/vav/support/flat_view_reading.h"
#include "tests/vav/support/vav_fixture_writer.h"
#include "tests/vav/support/vav_wavelet_file.h"

namespace QRX::test::vav {
namespace {

// One level's low band as the decoder holds it: 16-bit cells with three fraction bits.
struct SLowBand {
    uint32_t nWidth = 0, nHeight = 0;
    std::vector<int16_t> cells;

    int16_t At(uint32_t x, uint32_t y) const { return cells[size_t(y) * nWidth + x]; }
    // Beyond the last column or row the edge cell repeats, as the one-cell mirror of the borders does.
    int16_t Edged(uint32_t x, uint32_t y) const { return At(std::min(x, nWidth - 1), std::min(y, nHeight - 1)); }
};

// The smallest level's low band, put together from the blocks' first streams and scaled by eight times
// the step, wrapping in 16 bits as the decoder's cells do.
SLowBand SmallestLowBand(const FixtureImage& image, const BuiltFixture& built, uint32_t nStep)
{
    SLowBand band;
    band.nWidth = image.levels[0].nWidth;
    band.nHeight = image.levels[0].nHeight;
    band.cells.assign(size_t(band.nWidth) * band.nHeight, 0);
    for (const FixtureBlock& block : built.blocks) {
        if (block.nLevel != 0)
            continue;
        for (const FixtureStream& stream : block.streams) {
            if (stream.nBand != 0 || stream.nSubBand != 0)
                continue;
            for (uint32_t y = 0; y < block.nHeight; ++y)
                for (uint32_t x = 0; x < block.nWidth; ++x) {
                    const int32_t nValue = stream.coefficients[size_t(y) * block.nWidth + x];
                    band.cells[size_t(block.nRow * image.nBlockHeight + y) * band.nWidth +
                               block.nColumn * image.nBlockWidth + x] = int16_t(nValue * int32_t(nStep << 3));
                }
        }
    }
    return band;
}

// The next larger level by bilinear up-sampling: a, (a + b) >> 1, (a + c) >> 1, (a + b + c + d) >> 2,
// every sum wrapping in 16 bits.
SLowBand UpSample(const SLowBand& parent, uint32_t nWidth, uint32_t nHeight)
{
    SLowBand child;
    child.nWidth = nWidth;
    child.nHeight = nHeight;
    child.cells.resize(size_t(nWidth) * nHeight);
    for (uint32_t y = 0; y < nHeight; ++y)
        for (uint32_t x = 0; x < nWidth; ++x) {
            const uint32_t i = y / 2, j = x / 2;
            const int32_t a = parent.Edged(j, i), b = parent.Edged(j + 1, i);
            const int32_t c = parent.Edged(j, i + 1), d = parent.Edged(j + 1, i + 1);
            int32_t nValue = a;
            if (x % 2 == 1 && y % 2 == 0)
                nValue = int16_t(a + b) >> 1;
            else if (x % 2 == 0 && y % 2 == 1)
                nValue = int16_t(a + c) >> 1;
            else if (x % 2 == 1 && y % 2 == 1)
                nValue = int16_t(a + b + c + d) >> 2;
            child.cells[size_t(y) * nWidth + x] = int16_t(nValue);
        }
    return child;
}

// What an 8-bit line read shows of a cell: the fraction bits removed, clamped to 0..255.
uint8_t Shown(int16_t nCell)
{
    return uint8_t(std::clamp(nCell >> 3, 0, 255));
}

// Compares a read window of one band with a low band shown from the given cell on.
::testing::AssertionResult ShowsLowBand(const SPlanes& planes, const SLowBand& band, uint32_t x0, uint32_t y0)
{
    int nDifferent = 0;
    std::string first;
    for (uint32_t y = 0; y < planes.nHeight; ++y)
        for (uint32_t x = 0; x < planes.nWidth; ++x) {
            const uint8_t nWant = Shown(band.At(x0 + x, y0 + y));
            const uint8_t nGot = planes.At(0, x, y);
            if (nWant != nGot && nDifferent++ == 0)
                first = "(" + std::to_string(x) + "," + std::to_string(y) + ") is " + std::to_string(nGot) +
                        ", expected " + std::to_string(nWant);
        }
    if (nDifferent == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << nDifferent << " cells differ, first " << first;
}

// A grey picture whose levels halve into odd sizes (37 x 21 stored, 73 x 41 at 1:8 with a last block
// nine cells wide), so that the mirrored last column and row and the two-cell borders are on the road.
// Four level records make 1:8 a level of its own: a view never goes below the smallest record's
// output, the low band it rebuilds from the stored one.
class ZeroDetailPicture : public ::testing::Test {
protected:
    static constexpr uint32_t kWidth = 584, kHeight = 328, kStep = 6;

    void SetUp() override
    {
        m_Fixture.image.nWidth = kWidth;
        m_Fixture.image.nHeight = kHeight;
        m_Fixture.image.nBands = 1;
        m_Fixture.image.nBlockWidth = 64;
        m_Fixture.image.nBlockHeight = 64;
        m_Fixture.image.levels = MakeLevels(kWidth, kHeight, 1, 4, kStep);
        m_Fixture.image.nSeed = 7;
        m_Fixture.image.chooser = [](uint32_t, uint16_t, uint8_t nSubBand) {
            SubBandChoice choice;
            choice.eCoding = nSubBand == 0 ? SubBandCoding::Packed : SubBandCoding::Zero;
            return choice;
        };
        const BuiltFixture built = Build(m_Fixture);
        ASSERT_TRUE(WriteFile(m_Scratch / "zero_details.vav", built.bytes));

        // Smallest first, the full image last.
        m_LowBands.push_back(SmallestLowBand(m_Fixture.image, built, kStep));
        for (size_t l = 1; l <= m_Fixture.image.levels.size(); ++l) {
            const bool bFull = l == m_Fixture.image.levels.size();
            m_LowBands.push_back(UpSample(m_LowBands.back(), bFull ? kWidth : m_Fixture.image.levels[l].nWidth,
                                          bFull ? kHeight : m_Fixture.image.levels[l].nHeight));
        }
        ASSERT_EQ(m_View.Open(m_Scratch / "zero_details.vav"), QRX_ERROR_NONE);
    }

    // The low band shown at 1:2^nHalvings.
    const SLowBand& LowBandAt(uint32_t nHalvings) const { return m_LowBands[m_LowBands.size() - 1 - nHalvings]; }

    CScratchDirectory m_Scratch;
    CVavToolkit m_Toolkit;
    V2Fixture m_Fixture;
    std::vector<SLowBand> m_LowBands;
    CFlatView m_View;
};

TEST_F(ZeroDetailPicture, EqualsTheUpSamplingRuleCellForCell)
{
    // The stored low band must hold values on both sides of the clamp, or the test proves little.
    const SLowBand& stored = m_LowBands.front();
    ASSERT_GT(std::count_if(stored.cells.begin(), stored.cells.end(), [](int16_t v) { return v >= 8; }), 150);
    ASSERT_GT(std::count_if(stored.cells.begin(), stored.cells.end(), [](int16_t v) { return v < 0; }), 150);

    struct SCase {
        SWindow window;
        uint32_t nHalvings;  // the level shown
        uint32_t x0, y0;     // its first cell
    };
    const SCase cases[] = {
        {{0, 0, 583, 327, 584, 328}, 0, 0, 0},
        {{0, 0, 583, 327, 292, 164}, 1, 0, 0},
        {{0, 0, 583, 327, 146, 82}, 2, 0, 0},
        {{0, 0, 583, 327, 73, 41}, 3, 0, 0},
        {{37, 21, 250, 200, 214, 180}, 0, 37, 21},   // a window inside, crossing precincts, at 1:1
        {{40, 24, 583, 327, 272, 152}, 1, 20, 12},   // the lower right part at 1:2, up to the edges
        {{64, 32, 447, 287, 96, 64}, 2, 16, 8},      // at 1:4
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(Describe(c.window));
        SPlanes planes;
        ASSERT_TRUE(m_View.Read(c.window, 1, planes));
        EXPECT_TRUE(ShowsLowBand(planes, LowBandAt(c.nHalvings), c.x0, c.y0));
    }
}

// A picture with smooth shading, hard edges and fine texture, in sizes that halve into odd numbers.
Picture MakeTestPicture(uint32_t nWidth, uint32_t nHeight, uint16_t nBands)
{
    Picture picture(nWidth, nHeight, nBands);
    for (uint16_t b = 0; b < nBands; ++b)
        for (uint32_t y = 0; y < nHeight; ++y)
            for (uint32_t x = 0; x < nWidth; ++x) {
                int32_t nValue = int32_t((x * (3 + b) + y * (5 - b)) * 255 / ((nWidth * 3 + nHeight * 5) + 1));
                const int32_t dx = int32_t(x) - int32_t(nWidth / 3), dy = int32_t(y) - int32_t(nHeight / 2);
                if (dx * dx + dy * dy < int32_t(nHeight * nHeight / 9))
                    nValue = 230 - 60 * b;                       // a disc with a hard rim
                if ((x / 7 + y / 5) % 2 == 0 && x > nWidth * 2 / 3)
                    nValue += 24;                                // a fine checkerboard
                picture.At(b, x, y) = uint8_t(std::clamp(nValue, 0, 255));
            }
    return picture;
}

Picture AsPicture(const SPlanes& planes)
{
    Picture picture(planes.nWidth, planes.nHeight, uint16_t(planes.nBands));
    picture.samples = planes.cells;
    return picture;
}

struct SCodedPicture {
    const char* pszName;
    uint16_t nBands;
    uint8_t nVersion;
};

class WaveletCodedPicture : public ::testing::TestWithParam<SCodedPicture> {};

// Every level up to 1:8 against what it should show: the source at 1:1, the writer's own low band,
// turned back into 8-bit samples, below that.
TEST_P(WaveletCodedPicture, ReachesThirtyFiveDecibelsAtEveryScale)
{
    constexpr uint32_t kWidth = 600, kHeight = 400;
    const SCodedPicture& coded = GetParam();
    const Picture source = MakeTestPicture(kWidth, kHeight, coded.nBands);
    WaveletFileOptions options;
    options.nBlockWidth = 64;
    options.nBlockHeight = 64;
    options.nLevels = 4;  // 1:8 is then a level of its own (see ZeroDetailPicture)
    options.nVersion = coded.nVersion;
    CScratchDirectory scratch;
    ASSERT_TRUE(WriteFile(scratch / "coded.vav", BuildWaveletFile(source, options)));
    CVavToolkit toolkit;
    CFlatView view;
    ASSERT_EQ(view.Open(scratch / "coded.vav"), QRX_ERROR_NONE);

    for (uint8_t nHalvings = 0; nHalvings <= 3; ++nHalvings) {
        SCOPED_TRACE("1:" + std::to_string(1 << nHalvings));
        const Picture expected = nHalvings == 0 ? source : LowBandRGB(source, nHalvings);
        const SWindow window{0, 0, int32_t(kWidth) - 1, int32_t(kHeight) - 1, int32_t(expected.nWidth),
                             int32_t(expected.nHeight)};
        SPlanes planes;
        ASSERT_TRUE(view.Read(window, coded.nBands, planes));
        const double dPsnr = PSNR(AsPicture(planes), expected);
        EXPECT_GE(dPsnr, 35.0);
        RecordProperty("psnr_1_" + std::to_string(1 << nHalvings), std::to_string(dPsnr));
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, WaveletCodedPicture,
                         ::testing::Values(SCodedPicture{"ColourBoxForm", 3, 3}, SCodedPicture{"GreyHeaderForm", 1, 2}),
                         [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
}  // namespace QRX::test::vav
