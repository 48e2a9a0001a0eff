// Min-max transforms of a VAV file that stores statistics with histograms: they come from the stored
// statistics, not from the pixels.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "tests/support/file_bytes.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/test_data.h"
#include "tests/vav/support/flat_view_reading.h"
#include "view/metadata_interface.h"
#include "view/view.h"

namespace {

TEST(VavMinMaxTransforms, StoredHistogramsGiveTheRanges)
{
    // The test works on a copy of the data file in a scratch directory, so the statistics written
    // below change only that copy.
    QRX::test::CScratchDirectory dir;
    QRX::test::vav::CVavToolkit toolkit;
    const std::string path = dir / "v3_plain.vav";
    QRX::test::WriteFileBytes(path, QRX::test::ReadFileBytes(QRX::test::DataPath("vav/v3_plain.vav")));

    std::vector<uint32_t> bands;
    {
        // The probe opens the file only to check that cells are 8-bit, which the GetMin<uint8_t>
        // checks and the 256-bucket histograms rely on, and to list every band.
        QRX::CView probe;
        ASSERT_FALSE(probe.Open(path.c_str(), false, false).Failed());
        ASSERT_EQ(probe.GetCellType(), QRX::SDK::CELL_UINT8);
        for (uint32_t b = 0; b < probe.GetBandCount(); ++b)
            bands.push_back(b);
        (void)probe.Close(true);
    }
    QRXFileStatistics* pStatistics = nullptr;
    // Each band gets a 256-bucket histogram record; the loop below fills in every field the test
    // depends on.
    ASSERT_EQ(QRXmetaInitStatisticsUniform(&pStatistics, uint32_t(bands.size()), 256), QRX_ERROR_NONE);
    for (uint32_t b : bands) {
        QRXBandStats& band = pStatistics->pBandStats[b];
        // Each band's range is offset by its band number, so a transform that used the wrong
        // band's statistics would fail. For example, band 2 stores 12 and 92.
        band.fMin = float(10 + b);  // ranges that the pixels do not have
        band.fMax = float(90 + b);
        // The histogram spans the whole 8-bit range. The p = 99 case below expects the two filled
        // buckets to come back as the values 20 and 230.
        band.fHistMin = 0.0f;
        band.fHistMax = 255.0f;
        // Every bucket is cleared first, so only the two buckets set on the next line hold counts.
        for (uint32_t i = 0; i < 256; ++i)
            band.pHistogram[i] = 0;
        // The two buckets hold equal counts, so a percentile cut from either end lands on bucket
        // 20 at the low end and bucket 230 at the high end.
        band.pHistogram[20] = band.pHistogram[230] = 1u << 30;  // every cell sits in one of two buckets
    }
    // The statistics reach the file through the editor: they are set, then committed, then the
    // editor is closed. The view opened below reads them back from the file.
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
        // The call allocates one transform per listed band in list order; the caller owns them and
        // deletes each one below.
        const QRX::CError error =
            view.CalculateMinMaxTransforms(uint16_t(bands.size()), bands.data(), transforms, c.dPercent, 64);
        // The error's full message is streamed so a failure shows why.
        ASSERT_FALSE(error.Failed()) << error.GetFullMessage().ToUtf8();
        ASSERT_EQ(transforms.size(), bands.size());
        for (uint32_t b : bands) {
            EXPECT_EQ(transforms[b]->GetMin<uint8_t>(), c.nLowBase + c.nStep * b) << c.dPercent;
            EXPECT_EQ(transforms[b]->GetMax<uint8_t>(), c.nHighBase + c.nStep * b) << c.dPercent;
            delete transforms[b];
        }
    }
    (void)view.Close(true);

    // One listed band without a histogram sends every band to the image: the ranges are the pixels'.
    pStatistics = nullptr;
    // The second round writes fresh statistics. This time every band has the same stored range, 10
    // to 90.
    ASSERT_EQ(QRXmetaInitStatisticsUniform(&pStatistics, uint32_t(bands.size()), 256), QRX_ERROR_NONE);
    for (uint32_t b : bands) {
        QRXBandStats& band = pStatistics->pBandStats[b];
        band.fMin = 10.0f;
        band.fMax = 90.0f;
        band.fHistMin = 0.0f;
        band.fHistMax = 255.0f;
    }
    // Band 0 loses its histogram: the buffer is released, and both the pointer and the bucket
    // count are zeroed, so the record reads as having no histogram.
    QRXMemFree(pStatistics->pBandStats[0].pHistogram);
    pStatistics->pBandStats[0].pHistogram = nullptr;
    pStatistics->pBandStats[0].nHistBucketCount = 0;
    pEditor = QRXeditOpen(path.c_str());
    ASSERT_NE(pEditor, nullptr);
    EXPECT_EQ(QRXmetaSetStatistics(pEditor, pStatistics), QRX_ERROR_NONE);
    EXPECT_EQ(QRXmetaCommitGeotiffKeys(pEditor), QRX_ERROR_NONE);
    EXPECT_EQ(QRXeditClose(pEditor), QRX_ERROR_NONE);
    (void)QRXmetaFreeStatistics(pStatistics);

    ASSERT_FALSE(view.Open(path.c_str(), false, false).Failed());
    const uint32_t nWidth = view.GetWidth(), nHeight = view.GetHeight();
    // The view covers the whole image at full size, so each ReadLineBil call returns one complete
    // row for every band.
    ASSERT_FALSE(view.SetView(uint32_t(bands.size()), bands.data(), 0u, 0u, nWidth - 1, nHeight - 1, nWidth, nHeight)
                     .Failed());
    // Each band gets one row buffer. The pointer array passed to ReadLineBil points into these
    // buffers, so the vectors must not be resized after this point.
    std::vector<std::vector<uint8_t>> lines(bands.size(), std::vector<uint8_t>(nWidth));
    std::vector<uint8_t*> pointers;
    for (auto& line : lines)
        pointers.push_back(line.data());
    // The lows start at 255 and the highs at 0, so the first pixel read replaces both.
    std::vector<uint8_t> lows(bands.size(), 255), highs(bands.size(), 0);
    // Every row is scanned to find the true per-band extremes, which the transforms must match.
    for (uint32_t y = 0; y < nHeight; ++y) {
        ASSERT_EQ(view.ReadLineBil(pointers.data(), QRX::SDK::CELL_UINT8), 0);
        for (uint32_t b : bands) {
            for (uint8_t v : lines[b]) {
                lows[b] = std::min(lows[b], v);
                highs[b] = std::max(highs[b], v);
            }
        }
    }
    // If band 1's pixels happened to span exactly 10 to 90, the test could not tell a pixel range
    // from the stored one.
    ASSERT_FALSE(lows[1] == 10 && highs[1] == 90);  // the stored range would be told apart
    std::vector<QRX::API::CMinMaxTransform*> transforms;
    // p = 0 here, so each transform must equal the exact pixel extremes gathered above.
    ASSERT_FALSE(view.CalculateMinMaxTransforms(uint16_t(bands.size()), bands.data(), transforms, 0.0,
                                                int32_t(std::max(nWidth, nHeight)))
                     .Failed());
    ASSERT_EQ(transforms.size(), bands.size());
    for (uint32_t b : bands) {
        EXPECT_EQ(transforms[b]->GetMin<uint8_t>(), lows[b]) << b;
        EXPECT_EQ(transforms[b]->GetMax<uint8_t>(), highs[b]) << b;
        delete transforms[b];
    }
    (void)view.Close(true);
}

}  // namespace
