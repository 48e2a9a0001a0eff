// The bundled sample: the committed file is exactly what the maker writes, and it is what the sample's
// facts say.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/config.h"
#include "tests/vav/boxes/version3_test_file.h"
#include "tests/vav/support/flat_view_reading.h"
#include "tests/vav/support/vav_sample_picture.h"
#include "vav/boxes/geotiff_box.h"
#include "vav/boxes/vav_header.h"
#include "view/file_info.h"

namespace QRX::test::vav {
namespace {

// Reads the whole committed sample in 64 KiB chunks. An empty result means the file could not be
// opened, and a read error simply ends the loop as end of file would.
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
    // Sizes are compared first so that a length mismatch stops the test before the byte
    // comparison; the file must also stay within 1 MiB.
    const std::vector<uint8_t> made = MakeSampleFile();
    ASSERT_EQ(made.size(), committed.size());
    EXPECT_TRUE(made == committed) << "run samples/make_sample.sh and commit the result";
    EXPECT_LE(made.size(), size_t{1} << 20);
}

// The file object reads the sample as its facts say: size, bands, colour, levels and the place on the
// ground from the 'gtif' box.
TEST(SampleFileTest, FileObjectReadsTheSampleFacts)
{
    v3::CInputStream stream(ReadCommittedSample());
    v3::CTestFile file;
    ASSERT_FALSE(file.ParseAll(stream).Failed());
    const QmfLevel* pLevel = file.GetLevelTree();
    ASSERT_NE(pLevel, nullptr);
    const QRXFileInfo* pInfo = pLevel->pFileInfo;
    ASSERT_NE(pInfo, nullptr);
    EXPECT_EQ(pInfo->nBands, 3);
    EXPECT_EQ(pInfo->eColourSpace, QRX_COLOURSPACE_RGB);
    // Counts pLarger links from the tree root, so a tree of four levels counts 3. The loop leaves
    // pLevel at the largest level, whose size and block width are then checked.
    int nLevels = 0;
    for (; pLevel->pLarger != nullptr; pLevel = pLevel->pLarger)
        ++nLevels;
    EXPECT_EQ(nLevels, kSampleLevels);
    EXPECT_EQ(pLevel->nWidth, kSampleWidth);
    EXPECT_EQ(pLevel->nHeight, kSampleHeight);
    EXPECT_EQ(pLevel->nBlockWidth, kSampleBlockSize);

    ASSERT_TRUE(file.GetGeotiffBox().m_bPresent);
    // The info is initialised before GetFileInfo fills it and freed afterwards, which releases the
    // projection string.
    QRXFileInfo info;
    QRXFileInfoInit(&info);
    EXPECT_EQ(file.GetGeotiffBox().GetFileInfo(info), QRX_ERROR_NONE);
    EXPECT_STREQ(info.szProjection, "epsg:32633");
    EXPECT_EQ(info.eCellUnits, QRX_CELL_UNITS_METERS);
    EXPECT_EQ(info.fOriginX, kSampleOriginX);
    EXPECT_EQ(info.fOriginY, kSampleOriginY);
    EXPECT_EQ(info.fCellIncrementX, kSampleCellSize);
    // The Y increment must be the negative of the cell size, not the size itself.
    EXPECT_EQ(info.fCellIncrementY, -kSampleCellSize);
    QRXFileInfoFree(&info);
}

// The committed file drawn through a view at 1:1 to 1:8, against the source (averaged to the scale).
TEST(SampleFileTest, DecodesCloseToTheSourceAtEveryScale)
{
    CVavToolkit toolkit;
    (void)QRXSetConfig(QRXCFG_VAV_DITHER_DEFAULT, 0);
    const Picture picture = MakeSamplePicture();
    const std::string path = std::string(QRX_SAMPLES_DIR) + "/sample.vav";
    // Each scale has its own PSNR floor, lower as the scale grows.
    for (const auto& [nScale, dFloor] : std::vector<std::pair<uint32_t, double>>{{1, 42.0}, {2, 28.0}, {4, 25.0}, {8, 22.0}}) {
        CFlatView view;
        ASSERT_EQ(view.Open(path), QRX_ERROR_NONE);
        const Picture expected = BoxAverage(picture, nScale);
        SPlanes planes;
        // The whole picture, corners 0 to width - 1 and 0 to height - 1 inclusive, is drawn into
        // the box-averaged size for this scale, with three bands.
        ASSERT_TRUE(view.Read({0, 0, int32_t(kSampleWidth) - 1, int32_t(kSampleHeight) - 1, int32_t(expected.nWidth),
                               int32_t(expected.nHeight)},
                              3, planes));
        Picture decoded(expected.nWidth, expected.nHeight, 3);
        // The planes' cells are taken as the picture's samples without reordering, so both must
        // use the same cell layout.
        decoded.samples = planes.cells;
        EXPECT_GE(PSNR(decoded, expected), dFloor) << "1:" << nScale;
    }
}

}  // namespace
}  // namespace QRX::test::vav
