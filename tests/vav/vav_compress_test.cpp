// Round trips of the line-path compressor: pictures compressed through a view and drawn back by the
// VAV reader.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/config.h"
#include "runtime/memory.h"
#include "tests/support/scratch_directory.h"
#include "tests/vav/support/flat_view_reading.h"
#include "tests/vav/support/vav_sample_picture.h"
#include "tests/vav/support/vav_wavelet_file.h"
#include "vav/writer/qmf_levels.h"
#include "view/file_info.h"
#include "view/view.h"
#include "view/view_parameters.h"

namespace QRX::test::vav {
namespace {

// One compression's settings: the format version, the rate (passed on as a whole compression
// ratio) and the block size set through the view parameters.
struct SCompression {
    uint8_t nVersion = 2;
    double dRate = 1.0;
    int32_t nBlockWidth = 64;
    int32_t nBlockHeight = 64;
};

// The description of an 8-bit picture: grey for one band, RGB for three.
QRXFileInfo Describe(const Picture& picture, const SCompression& options)
{
    QRXFileInfo info{};
    QRXFileInfoInit(&info);
    info.nWidth = picture.nWidth;
    info.nHeight = picture.nHeight;
    info.nBands = picture.nBands;
    info.nCompressionRatio = static_cast<uint16_t>(options.dRate);
    // Only three or more bands are described as RGB; one or two bands are described as greyscale.
    info.eColourSpace = picture.nBands >= 3 ? QRX_COLOURSPACE_RGB : QRX_COLOURSPACE_GREYSCALE;
    info.eCellType = SDK::CELL_UINT8;
    info.nFormatVersion = options.nVersion;
    info.nBitDepth = 8;
    info.fCellIncrementX = 1.0;
    // Rows step downwards from the origin, hence the negative Y increment.
    info.fCellIncrementY = -1.0;
    info.eCellUnits = QRX_CELL_UNITS_METERS;
    return info;
}

// Compresses the picture by pushing its lines; the result of the last WriteLine (or the first failure).
QRXError Compress(const std::string& path, const Picture& picture, const SCompression& options)
{
    CView view;
    QRXFileInfo info = Describe(picture, options);
    // The description is freed whatever the result, because the error code is kept in error and
    // returned after the free.
    CError error = view.ApplyFileInfo(info);
    QRXFileInfoFree(&info);
    if (error.Failed())
        return error.GetCode();
    (void)view.SetParameter("VAV:BLOCKSIZE:X", options.nBlockWidth);
    (void)view.SetParameter("VAV:BLOCKSIZE:Y", options.nBlockHeight);
    error = view.OpenOutputFile(CWideText(path.c_str()), nullptr, false, 1);
    if (error.Failed())
        return error.GetCode();
    // One pointer per band, re-aimed at row y of each band before every WriteLine.
    std::vector<void*> lines(picture.nBands);
    for (uint32_t y = 0; y < picture.nHeight; ++y) {
        for (uint16_t b = 0; b < picture.nBands; ++b)
            lines[b] = const_cast<uint8_t*>(&picture.samples[(size_t{b} * picture.nHeight + y) * picture.nWidth]);
        error = view.WriteLine(SDK::CELL_UINT8, picture.nBands, lines.data(), nullptr);
        if (error.Failed())
            return error.GetCode();
    }
    (void)view.Close(true);
    return QRX_ERROR_NONE;
}

// Every band at full resolution through the flat interface.
Picture ReadBack(const std::string& path, const Picture& like)
{
    CFlatView flat;
    // A failed open only records a test failure; the Read below then fails and an empty picture
    // comes back, which the callers' size assertions catch.
    EXPECT_EQ(flat.Open(path), QRX_ERROR_NONE);
    SPlanes planes;
    Picture picture;
    // The window spans the whole picture at its own size; a 300 x 200 picture gives {0, 0, 299,
    // 199, 300, 200}.
    const SWindow window{0, 0, int32_t(like.nWidth) - 1, int32_t(like.nHeight) - 1, int32_t(like.nWidth),
                         int32_t(like.nHeight)};
    if (!flat.Read(window, like.nBands, planes))
        return picture;
    picture = Picture(like.nWidth, like.nHeight, like.nBands);
    // The cells are taken as they are, so the flat read must give the same band-major layout that
    // Picture uses.
    picture.samples = planes.cells;
    return picture;
}

class VavCompressTest : public ::testing::Test {
protected:
    // Dithering is switched off before each test because the tests compare exact samples and fixed
    // PSNR floors.
    void SetUp() override { (void)QRXSetConfig(QRXCFG_VAV_DITHER_DEFAULT, 0); }
    CVavToolkit m_Toolkit;
    CScratchDirectory m_Scratch;
};

TEST_F(VavCompressTest, ConstantGreyDecodesExactly)
{
    Picture picture(300, 200, 1);
    // Every one of the 300 x 200 cells holds 77.
    std::fill(picture.samples.begin(), picture.samples.end(), uint8_t(77));
    for (const double dRate : {1.0, 10.0, 20.0}) {
        // Each rate writes its own file: grey1, grey10 and grey20.
        const std::string path = m_Scratch / ("grey" + std::to_string(int(dRate)) + ".vav");
        ASSERT_EQ(Compress(path, picture, {2, dRate}), QRX_ERROR_NONE);
        const Picture back = ReadBack(path, picture);
        ASSERT_EQ(back.samples.size(), picture.samples.size());
        // A constant grey picture must come back sample for sample at every rate, not merely
        // close.
        EXPECT_EQ(back.samples, picture.samples) << "rate " << dRate;
    }
}

TEST_F(VavCompressTest, SceneMeetsTheQualityFloors)
{
    const Picture rgb = MakeTerrainPicture(512, 384);
    for (const uint8_t nVersion : {uint8_t(2), uint8_t(3)}) {
        // Each pair gives a rate and its PSNR floor in decibels; higher rates are allowed lower
        // floors, so rate 1 must reach 42 while rate 20 needs only 28.
        for (const auto& [dRate, dFloor] : std::vector<std::pair<double, double>>{{1, 42}, {4, 35}, {10, 31}, {20, 28}}) {
            const std::string path = m_Scratch / ("scene" + std::to_string(nVersion) + "_" + std::to_string(int(dRate)) + ".vav");
            ASSERT_EQ(Compress(path, rgb, {nVersion, dRate}), QRX_ERROR_NONE);
            const Picture back = ReadBack(path, rgb);
            // Checking the size first stops the case before PSNR is measured on an empty picture
            // from a failed read.
            ASSERT_EQ(back.samples.size(), rgb.samples.size()) << "version " << int(nVersion) << " rate " << dRate;
            EXPECT_GE(PSNR(back, rgb), dFloor) << "version " << int(nVersion) << " rate " << dRate;
        }
    }
}

}  // namespace
}  // namespace QRX::test::vav
