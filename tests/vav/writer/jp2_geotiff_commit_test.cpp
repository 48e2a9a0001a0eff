// GeoTIFF keys on a JPEG 2000 file: kept in the view's own store (the format keeps none) and committed
// as the file's georeferencing boxes. Both formats are registered, as the host library assembles them;
// gdalinfo reads what was committed. Skipped without GDAL.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runtime/memory.h"
#include "runtime/thread_error.h"
#include "tests/jp2/jp2_toolkit.h"
#include "tests/support/command_output.h"
#include "tests/support/gdal_info.h"
#include "tests/support/scratch_directory.h"
#include "vav/registry/register_vav.h"
#include "view/c_interface.h"
#include "view/format_registry.h"
#include "view/metadata_interface.h"

namespace {

class JP2GeotiffCommit : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!QRX::test::ToolAvailable("gdal_translate") || !QRX::test::ToolAvailable("gdalinfo"))
            GTEST_SKIP() << "GDAL is not available";
        (void)QRX::SDK::CFormatRegistry::Clear();
        ASSERT_TRUE(QRX::VAV::RegisterVavFormat());
        ASSERT_TRUE(QRX::test::RegisterJP2Views());
        QRXsdkInit();
        m_bStarted = true;
    }
    void TearDown() override
    {
        if (!m_bStarted)
            return;
        QRXsdkShutdown();
        (void)QRX::SDK::CFormatRegistry::Clear();
    }

    // GDAL's lossless file of a 64 x 48 ramp in EPSG:32631, with GeoJP2 and GMLJP2 boxes.
    std::string MakeFile()
    {
        std::string pgm = "P5\n64 48\n255\n";
        for (uint32_t y = 0; y < 48; ++y)
            for (uint32_t x = 0; x < 64; ++x)
                pgm += char((x * 4 + y) & 0xFF);
        m_Dir.Write("gray.pgm", pgm);
        const std::string command = "gdal_translate -q -of JP2OpenJPEG -co REVERSIBLE=YES -co QUALITY=100 "
                                    "-a_srs EPSG:32631 -a_ullr 500000 4650000 506400 4645200 '" +
                                    (m_Dir / "gray.pgm") + "' '" + (m_Dir / "utm.jp2") + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return m_Dir / "utm.jp2";
    }

    QRX::test::CScratchDirectory m_Dir;
    bool m_bStarted = false;
};

TEST_F(JP2GeotiffCommit, KeysInTheViewsStoreBecomeTheFilesGeoreferencingBoxes)
{
    const std::string path = MakeFile();
    QRXFileView pEditor = QRXeditOpen(path.c_str());
    ASSERT_NE(pEditor, nullptr);
    // The store starts from the file's registration: 100 m cells.
    double* pScale = nullptr;
    uint32_t nScale = 0;
    ASSERT_EQ(QRXmetaGetGeotiffTag(pEditor, 33550, &nScale, &pScale), QRX_ERROR_NONE);
    ASSERT_EQ(nScale, 3u);
    EXPECT_EQ(pScale[0], 100.0);
    QRXMemFree(pScale);

    const double scale[3] = {10.0, 10.0, 0.0};
    const double tie[6] = {0.0, 0.0, 0.0, 300000.0, 5000000.0, 0.0};
    EXPECT_EQ(QRXmetaSetGeotiffKey(pEditor, 1024, 2, 1, 1u), QRX_ERROR_NONE);      // projected model
    EXPECT_EQ(QRXmetaSetGeotiffKey(pEditor, 3072, 2, 1, 32633u), QRX_ERROR_NONE);  // UTM 33 north
    EXPECT_EQ(QRXmetaSetGeotiffTag(pEditor, 33550, 3, scale), QRX_ERROR_NONE);
    EXPECT_EQ(QRXmetaSetGeotiffTag(pEditor, 33922, 6, tie), QRX_ERROR_NONE);
    EXPECT_EQ(QRXmetaCommitGeotiffKeys(pEditor), QRX_ERROR_NONE) << QRXThreadErrorText(QRXThreadErrorCode());
    EXPECT_EQ(QRXeditClose(pEditor), QRX_ERROR_NONE);

    const std::string json = QRX::test::CommandOutput("gdalinfo -json '" + path + "' 2>/dev/null");
    EXPECT_EQ(QRX::test::GdalEpsgCode(json), 32633);
    EXPECT_EQ(QRX::test::GdalGeoTransform(json), (std::vector<double>{300000.0, 10.0, 0.0, 5000000.0, 0.0, -10.0}));

    QRXEditInfo* pInfo = nullptr;
    const std::u16string name = QRXUtf8ToWide(path);
    ASSERT_EQ(QRXeditReadInfo(name.c_str(), &pInfo), QRX_ERROR_NONE);
    ASSERT_NE(pInfo, nullptr);
    EXPECT_EQ(pInfo->fOriginX, 300000.0);
    EXPECT_EQ(pInfo->fCellIncrementX, 10.0);
    (void)QRXmetaFreeEditInfo(pInfo);
}

}  // namespace
