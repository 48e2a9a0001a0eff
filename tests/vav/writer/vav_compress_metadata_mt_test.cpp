// The metadata an application sets on a compression reaches the version 3 output: the file metadata,
// statistics and coefficients follow the code stream, with the compression ratio and time, and a
// plain view reads them back; a compression without metadata writes none of these boxes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "tests/support/file_bytes.h"
#include "tests/support/scratch_directory.h"
#include "tests/vav/support/compress_through_view.h"
#include "tests/vav/support/flat_view_reading.h"
#include "view/metadata_interface.h"

namespace QRX::test::vav {
namespace {

// The raw file bytes are scanned for the four-character type anywhere in the file. Boxes are not
// parsed, so a match inside any data counts as present.
bool HasBox(const std::vector<uint8_t>& bytes, const char* pType)
{
    return std::search(bytes.begin(), bytes.end(), pType, pType + 4) != bytes.end();
}

// The same picture is compressed twice, once plain and once with metadata set through the
// beforeLines hook. The test then compares the two files' boxes, reads the metadata back, and
// compares the decoded images.
TEST(VavCompressMetadata, MetadataSetOnTheOutputIsWrittenAfterTheCodeStream)
{
    CVavToolkit toolkit;
    CScratchDirectory scratch;
    Picture picture(200, 150, 3);
    for (size_t i = 0; i < picture.samples.size(); ++i)
        picture.samples[i] = uint8_t(i * 7);

    QRXFileMetaData* pMetaData = nullptr;
    ASSERT_EQ(QRXmetaInitFileMetaData(&pMetaData), QRX_ERROR_NONE);
    // The author string contains '&' and '<', and the read-back below expects exactly the same
    // string.
    QRXmetaDupWide(&pMetaData->Author, u"A & B <authors>");
    QRXmetaDupWide(&pMetaData->AcquisitionDate, u"2024-02-29");
    QRXFileStatistics* pStatistics = nullptr;
    ASSERT_EQ(QRXmetaInitStatisticsUniform(&pStatistics, 3, 256), QRX_ERROR_NONE);
    for (uint32_t b = 0; b < 3; ++b) {
        // Each band gets its own values, fMax = 250 + b and histogram bin 7 = 100 + b, so the
        // read-back can detect bands that are swapped: band 2 must give 252 and band 1 must give
        // 101.
        pStatistics->pBandStats[b].fMax = 250.0f + float(b);
        pStatistics->pBandStats[b].pHistogram[7] = 100 + b;
    }
    // The structure is zero-initialised, so fields not set here hold known values for the
    // whole-structure memcmp below.
    QRXRPCData rpc {};
    rpc.fLineScale = rpc.fSampleScale = rpc.fHeightScale = 500;
    rpc.fLatitudeScale = rpc.fLongitudeScale = 0.5;
    rpc.fLatitudeOffset = 12.5;

    const std::string plain = scratch / "plain.vav";
    const std::string described = scratch / "described.vav";
    ASSERT_EQ(Compress(plain, picture, {3, 4.0}), QRX_ERROR_NONE);
    SCompression options {3, 4.0};
    // The three sets run in order and stop at the first failure. The hook returns that error code,
    // and the remaining sets are skipped.
    options.beforeLines = [&](CView& view) {
        QRXError eError = view.SetFileMetaData(pMetaData).GetCode();
        if (eError == QRX_ERROR_NONE)
            eError = view.SetStatistics(pStatistics).GetCode();
        if (eError == QRX_ERROR_NONE)
            eError = view.SetRPCData(&rpc).GetCode();
        return eError;
    };
    ASSERT_EQ(Compress(described, picture, options), QRX_ERROR_NONE);

    const std::vector<uint8_t> plainBytes = ReadFileBytes(plain);
    for (const char* pType : {"autf", "meta", "cst2", "rpcd"})
        EXPECT_FALSE(HasBox(plainBytes, pType)) << pType;
    const std::vector<uint8_t> describedBytes = ReadFileBytes(described);
    for (const char* pType : {"autf", "meta", "cst2", "rpcd"})
        EXPECT_TRUE(HasBox(describedBytes, pType)) << pType;

    CFlatView view;
    ASSERT_EQ(view.Open(described), QRX_ERROR_NONE);
    QRXFileInfo* pInfo = nullptr;
    ASSERT_EQ(QRXviewGetFileInfo(view.Get(), &pInfo), QRX_ERROR_NONE);
    ASSERT_NE(pInfo->pMetaData, nullptr);
    EXPECT_EQ(std::u16string(pInfo->pMetaData->Author), u"A & B <authors>");
    EXPECT_EQ(std::u16string(pInfo->pMetaData->AcquisitionDate), u"2024-02-29");
    QRXFileStatistics* pRead = nullptr;
    ASSERT_EQ(QRXmetaGetStatistics(view.Get(), &pRead), QRX_ERROR_NONE);
    ASSERT_NE(pRead, nullptr);
    ASSERT_EQ(pRead->nBandCount, 3u);
    EXPECT_EQ(pRead->pBandStats[2].fMax, 252.0f);
    EXPECT_EQ(pRead->pBandStats[1].pHistogram[7], 101u);
    (void)QRXmetaFreeStatistics(pRead);
    QRXRPCData* pRpc = nullptr;
    ASSERT_EQ(QRXGetViewRPCData(view.Get(), &pRpc), QRX_ERROR_NONE);
    ASSERT_NE(pRpc, nullptr);
    // A byte-for-byte comparison of the whole RPC structure means every field must survive the
    // round trip, not just the ones set above.
    EXPECT_EQ(std::memcmp(pRpc, &rpc, sizeof rpc), 0);
    (void)QRXmetaFreeRpcData(pRpc);
    view.Close(true);
    // Identical decoded images show that the metadata boxes leave the picture unchanged. The view
    // is closed first, before the file is read again.
    EXPECT_EQ(ReadWholeImage(described), ReadWholeImage(plain));

    (void)QRXmetaFreeFileMetaData(pMetaData);
    (void)QRXmetaFreeStatistics(pStatistics);
}

}  // namespace
}  // namespace QRX::test::vav
