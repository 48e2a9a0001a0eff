// Editing a VAV file's metadata as an application does, through the flat interface: the edits go in
// through a header-editor view, and a plain view opened afterwards reads exactly what was set, with
// the pixels unchanged.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "runtime/thread_error.h"
#include "tests/support/file_bytes.h"
#include "tests/support/metadata_records.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/test_data.h"
#include "tests/vav/support/flat_view_reading.h"
#include "view/metadata_interface.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::HasSubstr;

using QRX::test::ReadFileBytes;
using QRX::test::WriteFileBytes;

// Records returned by the init and get calls below are reset into this holder so the test does not
// free them by hand.
template <class T>
using Owned = QRX::test::OwnedRecord<T>;

// What the application sets, kept apart as the model the file must read back as.
struct SModel {
    Owned<QRXFileMetaData> metaData;
    Owned<QRXFileStatistics> statistics;
    // Held by value and zero-initialised, so every field not set in MakeModel is zero.
    QRXRPCData rpc {};
};

// The text fields carry markup, ampersands, quotes and accented letters, so any text the write
// fails to escape would not read back equal.
SModel MakeModel(uint32_t nBands)
{
    SModel model;
    QRXFileMetaData* pMetaData = nullptr;
    // EXPECT lets the test go on after a failure; the pointer goes into its holder straight away.
    EXPECT_EQ(QRXmetaInitFileMetaData(&pMetaData), QRX_ERROR_NONE);
    model.metaData.reset(pMetaData);
    QRXmetaDupWide(&pMetaData->Author, u"A & B <authors> \u00e9\u00e8");
    QRXmetaDupWide(&pMetaData->Copyright, u"x</Author><Copyright>y");
    QRXmetaDupWide(&pMetaData->AcquisitionDate, u"2000-02-29");
    QRXmetaDupWide(&pMetaData->Telephone, u"+1 'quoted' \"double\"");
    QRXFileStatistics* pStatistics = nullptr;
    EXPECT_EQ(QRXmetaInitStatisticsUniform(&pStatistics, nBands, 256), QRX_ERROR_NONE);
    model.statistics.reset(pStatistics);
    for (uint32_t b = 0; b < nBands; ++b) {
        QRXBandStats& band = pStatistics->pBandStats[b];
        // Values differ by band so that a band mix-up shows: band 1 gets min 1 and max 201, and
        // bucket i holds i*(b+1), so band 2's bucket 255 holds 765.
        band.fMin = float(b);
        band.fMax = 200.0f + float(b);
        band.fMean = 100.5f;
        band.fHistMin = 0.0f;
        band.fHistMax = 255.0f;
        for (uint32_t i = 0; i < 256; ++i)
            band.pHistogram[i] = uint64_t(i) * (b + 1);
    }
    model.rpc.fLatitudeOffset = -33.5;
    model.rpc.fLongitudeOffset = 151.25;
    model.rpc.fLineScale = model.rpc.fSampleScale = model.rpc.fHeightScale = 500;
    model.rpc.fLatitudeScale = model.rpc.fLongitudeScale = 0.5;
    // Only the sample denominator terms are filled, with 1/(i+1): term 0 is 1 and term 19 is 0.05.
    for (int i = 0; i < 20; ++i)
        model.rpc.fSampleDenominator[i] = 1.0 / (i + 1);
    return model;
}

class VavMetadataInterface : public ::testing::Test {
protected:
    // Copies the named data fixture into the scratch directory, so edits never touch the shared
    // test data.
    std::string Copy(const char* pFixture)
    {
        const std::string path = m_Dir / pFixture;
        WriteFileBytes(path, ReadFileBytes(QRX::test::DataPath(std::string("vav/") + pFixture)));
        return path;
    }
    static QRX::test::vav::SPlanes ReadPixels(const std::string& path) { return QRX::test::vav::ReadWholeImage(path); }

    QRX::test::CScratchDirectory m_Dir;
    QRX::test::vav::CVavToolkit m_Toolkit;
};

TEST_F(VavMetadataInterface, EditsThroughTheEditorViewReadBackExactly)
{
    const std::string path = Copy("v3_plain.vav");
    // Pixels are read before any edit, for the final comparison.
    const QRX::test::vav::SPlanes pixels = ReadPixels(path);
    const uint32_t nBands = pixels.nBands;
    const SModel model = MakeModel(nBands);

    QRXFileView pEditor = QRXeditOpen(path.c_str());
    ASSERT_NE(pEditor, nullptr);
    EXPECT_EQ(QRXmetaSetFileMetaData(pEditor, model.metaData.get()), QRX_ERROR_NONE);
    EXPECT_EQ(QRXmetaSetStatistics(pEditor, model.statistics.get()), QRX_ERROR_NONE);
    EXPECT_EQ(QRXmetaSetRpcData(pEditor, &model.rpc), QRX_ERROR_NONE);
    constexpr uint32_t kProjectedKey = 3072;  // ProjectedCSTypeGeoKey
    // The key takes the arguments 2 and 1 with value 32755, used as they stand.
    EXPECT_EQ(QRXmetaSetGeotiffKey(pEditor, kProjectedKey, 2, 1, 32755u), QRX_ERROR_NONE);
    // Keys alone place nothing: the commit of the whole edit is refused until tags say where.
    EXPECT_EQ(QRXmetaCommitGeotiffKeys(pEditor), QRX_ERROR_INVALID_PARAMETER);
    const double scale[3] = {10.0, 10.0, 0.0};
    const double tie[6] = {0.0, 0.0, 0.0, 500000.0, 6200000.0, 0.0};
    // Sets the scale array under 33550 and the tie array under 33922; with both present, the
    // commit that failed above now succeeds.
    EXPECT_EQ(QRXmetaSetGeotiffTag(pEditor, 33550, 3, scale), QRX_ERROR_NONE);
    EXPECT_EQ(QRXmetaSetGeotiffTag(pEditor, 33922, 6, tie), QRX_ERROR_NONE);
    EXPECT_EQ(QRXmetaCommitGeotiffKeys(pEditor), QRX_ERROR_NONE);
    EXPECT_EQ(QRXeditClose(pEditor), QRX_ERROR_NONE);

    // A separate plain view, opened only after the editor is closed, must see every edit.
    QRX::test::vav::CFlatView view;
    ASSERT_EQ(view.Open(path), QRX_ERROR_NONE);
    QRXFileInfo* pInfo = nullptr;
    ASSERT_EQ(QRXviewGetFileInfo(view.Get(), &pInfo), QRX_ERROR_NONE);
    ASSERT_NE(pInfo->pMetaData, nullptr);
    QRX::test::ExpectSameMetaData(*pInfo->pMetaData, *model.metaData);

    QRXFileStatistics* pStatistics = nullptr;
    ASSERT_EQ(QRXmetaGetStatistics(view.Get(), &pStatistics), QRX_ERROR_NONE);
    const Owned<QRXFileStatistics> statistics(pStatistics);
    ASSERT_NE(statistics, nullptr);
    ASSERT_EQ(statistics->nBandCount, nBands);
    for (uint32_t b = 0; b < nBands; ++b) {
        const QRXBandStats& seen = statistics->pBandStats[b];
        const QRXBandStats& want = model.statistics->pBandStats[b];
        // Only the maximum, mean and all 256 buckets are compared per band.
        EXPECT_EQ(seen.fMax, want.fMax);
        EXPECT_EQ(seen.fMean, want.fMean);
        ASSERT_EQ(seen.nHistBucketCount, 256u);
        EXPECT_TRUE(std::equal(seen.pHistogram, seen.pHistogram + 256, want.pHistogram));
    }

    QRXRPCData* pRpc = nullptr;
    ASSERT_EQ(QRXGetViewRPCData(view.Get(), &pRpc), QRX_ERROR_NONE);
    const Owned<QRXRPCData> rpc(pRpc);
    ASSERT_NE(rpc, nullptr);
    // A bytewise compare, so every coefficient, including the zero ones, must come back exactly.
    EXPECT_EQ(std::memcmp(rpc.get(), &model.rpc, sizeof model.rpc), 0);

    uint16_t nCode = 0;
    EXPECT_EQ(QRXmetaGetGeotiffKey(view.Get(), kProjectedKey, &nCode, 0, 1), QRX_ERROR_NONE);
    EXPECT_EQ(nCode, 32755);
    double* pScale = nullptr;
    uint32_t nScale = 0;
    EXPECT_EQ(QRXmetaGetGeotiffTag(view.Get(), 33550, &nScale, &pScale), QRX_ERROR_NONE);
    ASSERT_EQ(nScale, 3u);
    EXPECT_EQ(pScale[0], 10.0);
    // The caller frees the tag values it receives.
    QRXMemFree(pScale);

    // Both documents of what was read are XML that a validating tool accepts.
    if (::access("/usr/bin/xmllint", X_OK) == 0) {
        char16_t* pXml = nullptr;
        ASSERT_EQ(QRXmetaFileMetaDataToXml(pInfo->pMetaData, &pXml), QRX_ERROR_NONE);
        EXPECT_TRUE(QRX::test::XmllintAccepts(Owned<char16_t>(pXml).get(), m_Dir / "meta.xml"));
        // The first document is freed by its temporary holder at the end of the previous
        // statement, so the pointer is cleared before it is reused.
        pXml = nullptr;
        ASSERT_EQ(QRXmetaStatisticsToXml(statistics.get(), &pXml), QRX_ERROR_NONE);
        EXPECT_TRUE(QRX::test::XmllintAccepts(Owned<char16_t>(pXml).get(), m_Dir / "statistics.xml"));
    }
    view.Close(true);
    // The metadata edits leave the pixels unchanged.
    EXPECT_EQ(ReadPixels(path), pixels);
}

TEST_F(VavMetadataInterface, VersionTwoFilesRefuseBoxEditsAndStayUntouched)
{
    const std::string path = Copy("v2_plain.vav");
    const Bytes before = ReadFileBytes(path);
    const SModel model = MakeModel(1);
    QRXFileView pEditor = QRXeditOpen(path.c_str());
    ASSERT_NE(pEditor, nullptr);
    // Version 2 refuses statistics, and the thread error text gives the reason.
    EXPECT_EQ(QRXmetaSetStatistics(pEditor, model.statistics.get()), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_STREQ(QRXThreadErrorText(QRX_ERROR_INVALID_PARAMETER),
                 "An invalid parameter was used : File statistics can't be applied or obtained on VAV version 2 files.");
    EXPECT_EQ(QRXmetaSetFileMetaData(pEditor, model.metaData.get()), QRX_ERROR_INVALID_PARAMETER);
    // The output starts non-null so the test can prove the getter writes null for a version-2
    // file.
    QRXFileStatistics* pStatistics = model.statistics.get();
    EXPECT_EQ(QRXmetaGetStatistics(pEditor, &pStatistics), QRX_ERROR_NONE);
    EXPECT_EQ(pStatistics, nullptr);
    // GeoTIFF keys go to the view's own store; keys that make no registration (no tie points, no
    // scale) are refused at the commit, with the file untouched.
    EXPECT_EQ(QRXmetaSetGeotiffKey(pEditor, 3072, 2, 1, 32755u), QRX_ERROR_NONE);
    EXPECT_NE(QRXmetaCommitGeotiffKeys(pEditor), QRX_ERROR_NONE);
    EXPECT_EQ(QRXeditClose(pEditor), QRX_ERROR_NONE);
    // None of the refused or failed edits reaches the file.
    EXPECT_EQ(ReadFileBytes(path), before);
    EXPECT_FALSE(ReadPixels(path).cells.empty());
}

TEST_F(VavMetadataInterface, BadArgumentsGiveTheirCodesAndChangeNothing)
{
    const std::string path = Copy("v3_plain.vav");
    const Bytes before = ReadFileBytes(path);
    QRXFileView pEditor = QRXeditOpen(path.c_str());
    ASSERT_NE(pEditor, nullptr);
    SModel model = MakeModel(3);
    QRXRPCData badRpc = model.rpc;
    // A latitude scale of 0 makes the coefficients invalid.
    badRpc.fLatitudeScale = 0;
    SModel oneBucketTooMany = MakeModel(3);
    // Band 2's histogram is replaced with 257 buckets (8 bytes each), so the error text must name
    // band 2.
    QRXMemFree(oneBucketTooMany.statistics->pBandStats[2].pHistogram);
    oneBucketTooMany.statistics->pBandStats[2].pHistogram = static_cast<uint64_t*>(QRXMemAlloc(8 * 257, true));
    oneBucketTooMany.statistics->pBandStats[2].nHistBucketCount = 257;
    // A statistics document whose elements do not parse leaves the record's values NaN, which the
    // setter takes as they are.
    QRXFileStatistics* pParsed = nullptr;
    // Zero buckets, so only the scalar values are left for the parse to fill.
    ASSERT_EQ(QRXmetaInitStatisticsUniform(&pParsed, 3, 0), QRX_ERROR_NONE);
    const Owned<QRXFileStatistics> parsed(pParsed);
    EXPECT_EQ(QRXmetaParseStatisticsXml(pParsed, u"<Band Index=\"0\" Mode=\" Min=\"zz\" />"), QRX_ERROR_NONE);

    struct Row {
        const char* pName;
        std::function<QRXError()> call;
        QRXError eExpected;
        const char* pText;
    };
    // Must still be null after its row, proving that a failed get writes nothing.
    QRXFileStatistics* pNoOutput = nullptr;
    const Row rows[] = {
        {"statistics on no view", [&] { return QRXmetaSetStatistics(nullptr, model.statistics.get()); },
         QRX_ERROR_NO_OPEN_VAV_FILE, nullptr},
        {"metadata on no view", [&] { return QRXmetaSetFileMetaData(nullptr, model.metaData.get()); },
         QRX_ERROR_NO_OPEN_VAV_FILE, nullptr},
        {"coefficients on no view", [&] { return QRXmetaSetRpcData(nullptr, &model.rpc); }, QRX_ERROR_NO_OPEN_VAV_FILE,
         nullptr},
        {"commit on no view", [&] { return QRXmetaCommitGeotiffKeys(nullptr); }, QRX_ERROR_NO_OPEN_VAV_FILE, nullptr},
        {"statistics from no view", [&] { return QRXmetaGetStatistics(nullptr, &pNoOutput); },
         QRX_ERROR_INVALID_PARAMETER, nullptr},
        {"coefficients from no view", [&] { return QRXGetViewRPCData(nullptr, nullptr); }, QRX_ERROR_INVALID_ARGUMENTS,
         "Invalid arguments passed to function QRXGetViewRPCData, pQRXFileView is NULL"},
        {"null statistics", [&] { return QRXmetaSetStatistics(pEditor, nullptr); }, QRX_ERROR_INVALID_PARAMETER, nullptr},
        {"null coefficients", [&] { return QRXmetaSetRpcData(pEditor, nullptr); }, QRX_ERROR_INVALID_PARAMETER, nullptr},
        {"latitude scale 0", [&] { return QRXmetaSetRpcData(pEditor, &badRpc); }, QRX_ERROR_INVALID_PARAMETER,
         ": RPC parameters are invalid."},
        {"257 buckets on 8 bits", [&] { return QRXmetaSetStatistics(pEditor, oneBucketTooMany.statistics.get()); },
         QRX_ERROR_INVALID_PARAMETER, "Band number: 2"},
        {"a key of the wrong type", [&] { return QRXmetaSetGeotiffKey(pEditor, 3072, 12, 1, 1.5); },
         QRX_ERROR_INVALID_PARAMETER, nullptr},
        {"unparsed document values", [&] { return QRXmetaSetStatistics(pEditor, parsed.get()); }, QRX_ERROR_NONE, nullptr},
    };
    // Rows with text also check the thread error text of the expected code.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pName);
        EXPECT_EQ(row.call(), row.eExpected);
        if (row.pText != nullptr) {
            EXPECT_THAT(QRXThreadErrorText(row.eExpected), HasSubstr(row.pText));
        }
    }
    EXPECT_EQ(pNoOutput, nullptr);
    EXPECT_EQ(QRXeditClose(pEditor), QRX_ERROR_NONE);  // nothing committed
    // No row changed the file, including the one that was accepted.
    EXPECT_EQ(ReadFileBytes(path), before);
    // Opening a missing file or a null wide path gives no view, and closing a null view reports no
    // error.
    EXPECT_EQ(QRXeditOpen((m_Dir / "missing.vav").c_str()), nullptr);
    EXPECT_EQ(QRXeditOpenW(nullptr), nullptr);
    EXPECT_EQ(QRXeditClose(nullptr), QRX_ERROR_NONE);
}

TEST_F(VavMetadataInterface, NoEditorOpensWhileAPlainViewHoldsTheFile)
{
    // The plain view's handle shares no writing, so the editor's read-write stream is refused, as
    // another program's would be.
    const std::string path = Copy("v3_plain.vav");
    const Bytes before = ReadFileBytes(path);
    QRX::test::vav::CFlatView reader;
    ASSERT_EQ(reader.Open(path), QRX_ERROR_NONE);
    // While the plain view holds the file, the editor cannot open it.
    EXPECT_EQ(QRXeditOpen(path.c_str()), nullptr);
    reader.Close(true);
    // Once the reader closes, the editor opens, and closing it without edits leaves the bytes
    // unchanged.
    QRXFileView pEditor = QRXeditOpen(path.c_str());
    ASSERT_NE(pEditor, nullptr);
    EXPECT_EQ(QRXeditClose(pEditor), QRX_ERROR_NONE);
    EXPECT_EQ(ReadFileBytes(path), before);
}

}  // namespace
