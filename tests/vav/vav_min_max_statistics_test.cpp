// Min-max transforms of a VAV file that stores statistics with histograms: they come from the stored
// statistics, not from the pixels.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/file_bytes.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/test_data.h"
#include "tests/vav/support/flat_view_reading.h"
#include "view/metadata_interface.h"
#include "view/view.h"

namespace {

TEST(VavMinMaxTransforms, StoredHistogramsGiveTheRanges)
{
    QRX::test::CScratchDirectory dir;
    QRX::test::vav::CVavToolkit toolkit;
    const std::string path = dir / "v3_plain.vav";
    QRX::test::WriteFileBytes(path, QRX::test::ReadFileBytes(QRX::test::DataPath("vav/v3_plain.vav")));

    std::vector<uint32_t> bands;
    {
        QRX::CView probe;
        ASSERT_FALSE(probe.Open(path.c_str(), false, false).Failed());
        ASSERT_EQ(probe.GetCellType(), QRX::SDK::CELL_UINT8);
        for (uint32_t b = 0; b < probe.GetBandCount(); ++b)
            bands.push_back(b);
        (void)probe.Close(true);
    }
    QRXFileStatistics* pStatistics = nullptr;
    ASSERT_EQ(QRXmetaInitStatisticsUniform(&pStatistics, uint32_t(bands.size()), 256), QRX_ERROR_NONE);
    for (uint32_t b : bands) {
        QRXBandStats& band = pStatistics->pBandStats[b];
        band.fMin = float(10 + b);  // ranges that the pixels do not have
        band.fMax = float(90 + b);
        band.fHistMin = 0.0f;
        band.fHistMax = 255.0f;
        for (uint32_t i = 0; i < 256; ++i)
            band.pHistogram[i] = 0;
        band.pHistogram[20] = band.pHistogram[230] = 1u << 30;  // every cell sits in one of two buckets
    }
    QRXFileView pEditor = QRXeditOpen(path.c_str());
    ASSERT_NE(pEditor, nullptr);
    EXPECT_EQ(QRXmetaSetStatistics(pEditor, pStatistics), QRX_ERROR_NONE);
    EXPECT_EQ(QRXmetaCommitGeotiffKeys(pEditor), QRX_ERROR_NONE);
    EXPECT_EQ(QRXeditClose(pEditor), QRX_ERROR_NONE);
    (void)QRXmetaFreeStatistics(pStatistics);

    QRX::CView view;
    ASSERT_FALSE(view.Open(path.c_str(), false, false).Failed());
    struct Case {
        double dPercent;
        uint32_t nLowBase, nHighBase, nStep;  // expected low = base + step x band
    };
    // p = 0 keeps the stored minimum and maximum; p = 99 walks the width-1 buckets to the two full ones.
    for (const Case& c : {Case{0.0, 10, 90, 1}, Case{100.0, 10, 90, 1}, Case{99.0, 20, 230, 0}}) {
        std::vector<QRX::API::CMinMaxTransform*> transforms;
        const QRX::CError error =
            view.CalculateMinMaxTransforms(uint16_t(bands.size()), bands.data(), transforms, c.dPercent, 64);
        ASSERT_FALSE(error.Failed()) << error.GetFullMessage().ToUtf8();
        ASSERT_EQ(transforms.size(), bands.size());
        for (uint32_t b : bands) {
            EXPECT_EQ(transforms[b]->GetMin<uint8_t>(), c.nLowBase + c.nStep * b) << c.dPercent;
            EXPECT_EQ(transforms[b]->GetMax<uint8_t>(), c.nHighBase + c.nStep * b) << c.dPercent;
            delete transforms[b];
        }
    }
    (void)view.Close(true);
}

}  // namespace
