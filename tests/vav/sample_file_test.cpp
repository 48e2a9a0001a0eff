// The bundled sample: the committed file is exactly what the maker writes, and it is what the sample's
// facts say.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/vav/support/vav_kernel_decode.h"
#include "tests/vav/support/vav_sample_picture.h"
#include "tests/vav/version3_test_file.h"
#include "vav/reader/geotiff_box.h"
#include "vav/reader/vav_header.h"
#include "view/file_info.h"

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

// The file object reads the sample as its facts say: size, bands, colour, levels and the place on the
// ground from the 'gtif' box.
TEST(SampleFileTest, FileObjectReadsTheSampleFacts)
{
    v3::CInputStream stream(MakeSampleFile());
    v3::CTestFile file;
    ASSERT_FALSE(file.ParseAll(stream).Failed());
    const QmfLevel* pLevel = file.GetLevelTree();
    ASSERT_NE(pLevel, nullptr);
    const QRXFileInfo* pInfo = pLevel->pFileInfo;
    ASSERT_NE(pInfo, nullptr);
    EXPECT_EQ(pInfo->nBands, 3);
    EXPECT_EQ(pInfo->eColourSpace, QRX_COLOURSPACE_RGB);
    int nLevels = 0;
    for (; pLevel->pLarger != nullptr; pLevel = pLevel->pLarger)
        ++nLevels;
    EXPECT_EQ(nLevels, kSampleLevels);
    EXPECT_EQ(pLevel->nWidth, kSampleWidth);
    EXPECT_EQ(pLevel->nHeight, kSampleHeight);

    ASSERT_TRUE(file.GetGeotiffBox().m_bPresent);
    QRXFileInfo info;
    QRXFileInfoInit(&info);
    EXPECT_EQ(file.GetGeotiffBox().GetFileInfo(info), QRX_ERROR_NONE);
    EXPECT_STREQ(info.szProjection, "epsg:32633");
    EXPECT_EQ(info.eCellUnits, QRX_CELL_UNITS_METERS);
    EXPECT_EQ(info.fOriginX, kSampleOriginX);
    EXPECT_EQ(info.fOriginY, kSampleOriginY);
    EXPECT_EQ(info.fCellIncrementX, kSampleCellSize);
    EXPECT_EQ(info.fCellIncrementY, -kSampleCellSize);
    QRXFileInfoFree(&info);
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
