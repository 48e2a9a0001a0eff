// The compressor's file matrix: every format version and band layout at odd, even and smallest sizes,
// pushed and pulled, each file parsed block by block and drawn back through the flat interface.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>

#include "runtime/config.h"
#include "tests/support/scratch_directory.h"
#include "tests/vav/support/compress_through_view.h"
#include "tests/vav/support/flat_view_reading.h"

namespace QRX::test::vav {
namespace {

// Each test starts with QRXCFG_VAV_DITHER_DEFAULT set to 0. The result of that set is discarded,
// so if it fails, the test runs under whatever dither setting was already in force.
class VavCompressMatrixTest : public ::testing::Test {
protected:
    void SetUp() override { (void)QRXSetConfig(QRXCFG_VAV_DITHER_DEFAULT, 0); }
    CVavToolkit m_Toolkit;
    CScratchDirectory m_Scratch;
};

// MakePicture maps each kind to its own generator. Grey12 and Rgb12 come from the twelve-bit
// generators, whose samples are wider than one byte, so the round trip judges them against
// kTwelveBitPeak instead of 255.
enum class EKind { Grey, Rgb, RgbOpacity, Grey12, Rgb12 };

// pszName becomes the instantiated test's name suffix through the naming lambda below, so every
// case needs a distinct name. The block width and height go straight into the case's SCompression.
struct SMatrixCase {
    const char* pszName;
    uint8_t nVersion;
    EKind eKind;
    uint32_t nWidth, nHeight;
    int32_t nBlockWidth, nBlockHeight;
};

using AnyPicture = std::variant<Picture, Picture16>;

// The switch covers every EKind. The trailing empty 8-bit Picture is returned only for a value
// outside the enumeration.
AnyPicture MakePicture(const SMatrixCase& c)
{
    switch (c.eKind) {
    case EKind::Grey:
        return MakeGreyPicture(c.nWidth, c.nHeight);
    case EKind::Rgb:
        return MakeTerrainPicture(c.nWidth, c.nHeight);
    case EKind::RgbOpacity:
        return MakeOpacityPicture(c.nWidth, c.nHeight);
    case EKind::Grey12:
        return MakeGreyPicture12(c.nWidth, c.nHeight);
    case EKind::Rgb12:
        return MakeTerrainPicture12(c.nWidth, c.nHeight);
    }
    return Picture();
}

// The colour (or grey) bands: an opacity band is checked by the opacity tests.
template <typename Cell>
BasicPicture<Cell> ColourBands(const BasicPicture<Cell>& picture)
{
    // Only four-band pictures are trimmed. Because bands are stored one after another, the first 3
    // * width * height samples are the three colour bands. For 1001 x 777 that keeps 2,333,331
    // samples and drops the opacity band.
    if (picture.nBands != 4)
        return picture;
    BasicPicture<Cell> colour(picture.nWidth, picture.nHeight, 3);
    std::copy_n(picture.samples.begin(), colour.samples.size(), colour.samples.begin());
    return colour;
}

class VavCompressLayoutTest : public VavCompressMatrixTest, public ::testing::WithParamInterface<SMatrixCase> {};

// Each case compresses the same picture pushed and pulled and requires byte-identical files. The
// pushed file must then unpack block by block, read back at full size, and reach 35 dB PSNR on its
// colour bands. An ASSERT inside the lambda leaves only the lambda, which also ends the test.
TEST_P(VavCompressLayoutTest, RoundTripsPushedAndPulled)
{
    const SMatrixCase& c = GetParam();
    // Rate 4.0 matches the rate whose floor is 35 in the grey quality test below, the same floor
    // this test applies.
    const SCompression pushed{c.nVersion, 4.0, c.nBlockWidth, c.nBlockHeight};
    SCompression pulled = pushed;
    pulled.bPull = true;
    const std::string pushedPath = m_Scratch / "pushed.vav", pulledPath = m_Scratch / "pulled.vav";
    std::visit(
        [&](const auto& picture) {
            ASSERT_EQ(Compress(pushedPath, picture, pushed), QRX_ERROR_NONE);
            ASSERT_EQ(Compress(pulledPath, picture, pulled), QRX_ERROR_NONE);
            EXPECT_EQ(ReadWholeFile(pushedPath), ReadWholeFile(pulledPath));
            EXPECT_TRUE(EveryBlockUnpacks(pushedPath));
            const auto back = ReadBack(pushedPath, picture);
            ASSERT_EQ(back.samples.size(), picture.samples.size());
            // The peak is chosen from the sample width: one-byte samples use 255, and wider
            // (twelve-bit) samples use kTwelveBitPeak.
            const double dPeak = sizeof(picture.samples[0]) == 1 ? 255.0 : kTwelveBitPeak;
            EXPECT_GE(PSNR(ColourBands(back), ColourBands(picture), dPeak), 35.0);
        },
        MakePicture(c));
}

// The 1001 x 777 cases are odd and are not multiples of any block size, so partial edge blocks are
// exercised. The 128 x 128 cases are the smallest size used.
INSTANTIATE_TEST_SUITE_P(
    Layouts, VavCompressLayoutTest,
    ::testing::Values(SMatrixCase{"Version2Grey", 2, EKind::Grey, 1024, 768, 64, 64},
                      SMatrixCase{"Version2Rgb", 2, EKind::Rgb, 1001, 777, 128, 64},
                      SMatrixCase{"Version2RgbAppendedOpacity", 2, EKind::RgbOpacity, 1001, 777, 64, 64},
                      SMatrixCase{"Version2SmallestRgb", 2, EKind::Rgb, 128, 128, 64, 64},
                      SMatrixCase{"Version3SmallestGrey", 3, EKind::Grey, 128, 128, 128, 64},
                      SMatrixCase{"Version3Rgb", 3, EKind::Rgb, 1024, 768, 128, 64},
                      SMatrixCase{"Version3RgbOpacityBand", 3, EKind::RgbOpacity, 1024, 768, 64, 64},
                      SMatrixCase{"Version3TwelveBitRgb", 3, EKind::Rgb12, 1001, 777, 64, 64},
                      SMatrixCase{"Version3SmallestTwelveBitGrey", 3, EKind::Grey12, 128, 128, 64, 64}),
    [](const ::testing::TestParamInfo<SMatrixCase>& info) { return std::string(info.param.pszName); });

// The floors drop as the rate rises: rate 1 must reach 42 dB and rate 20 only 28 dB. Both format
// versions are checked against the same table.
TEST_F(VavCompressMatrixTest, TheGreySceneMeetsTheQualityFloors)
{
    const Picture grey = MakeGreyPicture(512, 384);
    for (const uint8_t nVersion : {uint8_t(2), uint8_t(3)}) {
        for (const auto& [dRate, dFloor] : std::vector<std::pair<double, double>>{{1, 42}, {4, 35}, {10, 31}, {20, 28}}) {
            // std::to_string promotes the uint8_t version to int, so a case reads as, for example,
            // "version 3 rate 10". That string names the file and tags each failure.
            const std::string what = "version " + std::to_string(nVersion) + " rate " + std::to_string(int(dRate));
            const std::string path = m_Scratch / (what + ".vav");
            ASSERT_EQ(Compress(path, grey, {nVersion, dRate}), QRX_ERROR_NONE) << what;
            const Picture back = ReadBack(path, grey);
            ASSERT_EQ(back.samples.size(), grey.samples.size()) << what;
            EXPECT_GE(PSNR(back, grey), dFloor) << what;
        }
    }
}

// Every sample is compared, and the largest absolute difference over all three bands must be 2 or
// less at both rates.
TEST_F(VavCompressMatrixTest, ConstantColoursComeBackWithinTwo)
{
    // The reader's integer colour conversion may add one to red and blue.
    for (const double dRate : {1.0, 20.0}) {
        Picture picture(300, 200, 3);
        const uint8_t colour[3] = {200, 60, 130};
        for (uint16_t b = 0; b < 3; ++b)
            std::fill_n(picture.samples.begin() + ptrdiff_t(b) * 300 * 200, 300 * 200, colour[b]);
        const std::string path = m_Scratch / ("constant rgb " + std::to_string(int(dRate)) + ".vav");
        ASSERT_EQ(Compress(path, picture, {3, dRate}), QRX_ERROR_NONE);
        const Picture back = ReadBack(path, picture);
        ASSERT_EQ(back.samples.size(), picture.samples.size());
        int nWorst = 0;
        for (size_t i = 0; i < back.samples.size(); ++i)
            nWorst = std::max(nWorst, std::abs(int(back.samples[i]) - int(picture.samples[i])));
        EXPECT_LE(nWorst, 2) << "rate " << dRate;
    }
}

}  // namespace
}  // namespace QRX::test::vav
