// The bundled sample: the committed file is exactly what the maker writes, and it is what the sample's
// facts say.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/vav/support/vav_kernel_decode.h"
#include "tests/vav/support/vav_sample_picture.h"

namespace QRX::test::vav {
namespace {

std::vector<uint8_t> ReadCommittedSample()
{
    const std::string path = std::string(QRX_SAMPLES_DIR) + "/sample.vav";
    std::vector<uint8_t> bytes;
    std::FILE* pFile = std::fopen(path.c_str(), "rb");
    if (pFile == nullptr)
        return bytes;
    uint8_t buffer[65536];
    size_t nRead = 0;
    while ((nRead = std::fread(buffer, 1, sizeof buffer, pFile)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + nRead);
    std::fclose(pFile);
    return bytes;
}

TEST(SampleFileTest, MakerReproducesTheCommittedBytes)
{
    const std::vector<uint8_t> committed = ReadCommittedSample();
    ASSERT_FALSE(committed.empty()) << "samples/sample.vav is missing";
    const std::vector<uint8_t> made = MakeSampleFile();
    ASSERT_EQ(made.size(), committed.size());
    EXPECT_TRUE(made == committed) << "run samples/make_sample.sh and commit the result";
    EXPECT_LE(made.size(), size_t{1} << 20);
}

TEST(SampleFileTest, DecodesCloseToTheSourceAtEveryLevel)
{
    const Picture picture = MakeSamplePicture();
    ASSERT_EQ(picture.nWidth, kSampleWidth);
    ASSERT_EQ(picture.nHeight, kSampleHeight);
    ASSERT_EQ(picture.nBands, 3);
    const WaveletFileOptions options = SampleFileOptions();
    const BuiltFixture built = BuildWaveletFixture(picture, options);
    const std::vector<Picture> decoded = DecodeWithKernels(built, picture, options);
    ASSERT_EQ(decoded.size(), size_t{kSampleLevels} + 1);
    EXPECT_GE(PSNR(decoded[0], picture), 42.0);
    for (uint8_t h = 1; h <= 3; ++h)
        EXPECT_GE(PSNR(decoded[h], LowBandRGB(picture, h)), 42.0) << int(h);
}

}  // namespace
}  // namespace QRX::test::vav
