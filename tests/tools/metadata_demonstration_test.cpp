// What a new user does with the metadata interface, end to end, on files the compressor wrote: the
// metadata (with markup characters and text beyond ASCII), statistics, RPC data and a projected
// georeferencing go in through a header editor and read back exactly after a reopen; both XML
// documents pass xmllint; kivdraw, run as a user runs it, draws the file where its new
// georeferencing puts it; and a dark 12-bit picture, stretched at 98 %, fills nearly the whole 8-bit
// range.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/jp2/jp2_toolkit.h"
#include "tests/support/command_output.h"
#include "tests/support/metadata_records.h"
#include "tests/support/scratch_directory.h"
#include "tests/tools/png_picture.h"
#include "tests/tools/program_run.h"
#include "tests/tools/tool_paths.h"
#include "tests/vav/support/compress_through_view.h"
#include "tests/vav/support/flat_view_reading.h"
#include "vav/registry/register_vav.h"
#include "view/metadata_interface.h"
#include "view/view.h"

namespace QRX::test {
namespace {

template <class T>
using Owned = OwnedRecord<T>;

constexpr uint32_t kWidth = 320;
constexpr uint32_t kHeight = 192;
constexpr double kCell = 10.0;
constexpr double kOriginX = 500000.0;  // UTM zone 33 north (EPSG 32633), top left corner
constexpr double kOriginY = 6200000.0;
constexpr uint16_t kModelTypeKey = 1024;   // GTModelTypeGeoKey: 1, projected
constexpr uint16_t kRasterTypeKey = 1025;  // GTRasterTypeGeoKey: 1, a cell is an area
constexpr uint16_t kProjectedKey = 3072;   // ProjectedCSTypeGeoKey

Owned<QRXFileMetaData> MakeMetaData()
{
    QRXFileMetaData* p = nullptr;
    EXPECT_EQ(QRXmetaInitFileMetaData(&p), QRX_ERROR_NONE);
    QRXmetaDupWide(&p->Author, u"Ann & Bob <survey team>");
    QRXmetaDupWide(&p->Company, u"\u00d8resund Kartverk \u00e6\u00f8\u00e5 \u6e2c\u91cf");
    QRXmetaDupWide(&p->Copyright, u"\u00a9 2026 x</Copyright><Email>y");
    QRXmetaDupWide(&p->AcquisitionDate, u"2024-02-29");
    QRXmetaDupWide(&p->Telephone, u"\"+47\" 'desk'");
    return Owned<QRXFileMetaData>(p);
}

Owned<QRXFileStatistics> MakeStatistics(uint32_t nBands)
{
    QRXFileStatistics* p = nullptr;
    EXPECT_EQ(QRXmetaInitStatisticsUniform(&p, nBands, 256), QRX_ERROR_NONE);
    for (uint32_t b = 0; b < nBands; ++b) {
        QRXBandStats& band = p->pBandStats[b];
        band.fMin = float(b);
        band.fMax = 250.0f - float(b);
        band.fMean = 101.5f + float(b);
        band.fMedian = 99.0f;
        band.fMode = 97.0f;
        band.fStdDev = 17.25f;
        band.fHistMin = 0.0f;
        band.fHistMax = 255.0f;
        for (uint32_t k = 0; k < 256; ++k)
            band.pHistogram[k] = uint64_t{k} * 7919u + b;
    }
    return Owned<QRXFileStatistics>(p);
}

QRXRPCData MakeRpc()
{
    QRXRPCData rpc{};
    rpc.fErrorBias = 0.5;
    rpc.fLineOffset = kHeight / 2.0;
    rpc.fSampleOffset = kWidth / 2.0;
    rpc.fLatitudeOffset = 55.9;
    rpc.fLongitudeOffset = 15.0;
    rpc.fLineScale = kHeight / 2.0;
    rpc.fSampleScale = kWidth / 2.0;
    rpc.fLatitudeScale = 0.01;
    rpc.fLongitudeScale = 0.02;
    rpc.fHeightScale = 300;
    for (int i = 0; i < 20; ++i) {
        rpc.fLineNumerator[i] = 1.0 / (i + 1);
        rpc.fSampleDenominator[i] = i == 0 ? 1.0 : -2e-7 * i;
    }
    return rpc;
}

std::string WorldText(double dLeft, double dBottom, double dRight, double dTop)
{
    char text[160];
    std::snprintf(text, sizeof(text), "%.17g,%.17g,%.17g,%.17g", dLeft, dBottom, dRight, dTop);
    return text;
}

// Both formats registered, as the host library registers them: the GeoTIFF keys of a VAV file are
// turned into its registration through the projection services that come with JPEG 2000.
class MetadataDemonstration : public ::testing::Test {
protected:
    void SetUp() override
    {
        (void)SDK::CFormatRegistry::Clear();
        ASSERT_TRUE(VAV::RegisterVavFormat());
        ASSERT_TRUE(RegisterJP2Views());
        QRXsdkInit();
    }
    void TearDown() override
    {
        QRXsdkShutdown();
        (void)SDK::CFormatRegistry::Clear();
    }

    CScratchDirectory m_Dir;
};

TEST_F(MetadataDemonstration, EditedMetadataReadsBackAndTheFileDrawsWhereItsGeoreferencingPutsIt)
{
    if (!ToolAvailable("xmllint"))
        GTEST_SKIP() << "xmllint is not installed";
    const std::string path = m_Dir / "scene.vav";
    ASSERT_EQ(vav::Compress(path, MakeTerrainPicture(kWidth, kHeight), {3, 4.0}), QRX_ERROR_NONE);
    const vav::SPlanes pixels = vav::ReadWholeImage(path);
    ASSERT_EQ(pixels.nBands, 3u);

    // A canvas twice the image's width whose right half is where the new georeferencing puts the image.
    const std::string world =
        WorldText(kOriginX - kWidth * kCell, kOriginY - kHeight * kCell, kOriginX + kWidth * kCell, kOriginY);
    auto draw = [&](const std::string& png) {
        return RunProgram(KivdrawProgram(),
                          {"--size", std::to_string(2 * kWidth) + "x" + std::to_string(kHeight), "--world", world,
                           path, png},
                          m_Dir);
    };
    // Before the edit the file has no georeferencing, so nothing of it lies in that window.
    const RunResult before = draw(m_Dir / "before.png");
    EXPECT_EQ(before.nExitCode, 1);
    EXPECT_NE(before.sErr.find("nothing was drawn"), std::string::npos) << before.sErr;
    EXPECT_FALSE(Exists(m_Dir / "before.png"));

    const Owned<QRXFileMetaData> metaData = MakeMetaData();
    const Owned<QRXFileStatistics> statistics = MakeStatistics(3);
    const QRXRPCData rpc = MakeRpc();
    QRXFileView pEditor = QRXeditOpen(path.c_str());
    ASSERT_NE(pEditor, nullptr);
    EXPECT_EQ(QRXmetaSetFileMetaData(pEditor, metaData.get()), QRX_ERROR_NONE);
    EXPECT_EQ(QRXmetaSetStatistics(pEditor, statistics.get()), QRX_ERROR_NONE);
    EXPECT_EQ(QRXmetaSetRpcData(pEditor, &rpc), QRX_ERROR_NONE);
    EXPECT_EQ(QRXmetaSetGeotiffKey(pEditor, kModelTypeKey, 2, 1, 1u), QRX_ERROR_NONE);
    EXPECT_EQ(QRXmetaSetGeotiffKey(pEditor, kRasterTypeKey, 2, 1, 1u), QRX_ERROR_NONE);
    EXPECT_EQ(QRXmetaSetGeotiffKey(pEditor, kProjectedKey, 2, 1, 32633u), QRX_ERROR_NONE);
    const double scale[3] = {kCell, kCell, 0.0};
    const double tie[6] = {0.0, 0.0, 0.0, kOriginX, kOriginY, 0.0};
    EXPECT_EQ(QRXmetaSetGeotiffTag(pEditor, 33550, 3, scale), QRX_ERROR_NONE);
    EXPECT_EQ(QRXmetaSetGeotiffTag(pEditor, 33922, 6, tie), QRX_ERROR_NONE);
    EXPECT_EQ(QRXmetaCommitGeotiffKeys(pEditor), QRX_ERROR_NONE);
    EXPECT_EQ(QRXeditClose(pEditor), QRX_ERROR_NONE);

    // Reopened, every value reads back exactly, and the pixels are as they were.
    {
        vav::CFlatView view;
        ASSERT_EQ(view.Open(path), QRX_ERROR_NONE);
        QRXFileInfo* pInfo = nullptr;
        ASSERT_EQ(QRXviewGetFileInfo(view.Get(), &pInfo), QRX_ERROR_NONE);
        ASSERT_NE(pInfo->pMetaData, nullptr);
        ExpectSameMetaData(*pInfo->pMetaData, *metaData);

        QRXFileStatistics* pRead = nullptr;
        ASSERT_EQ(QRXmetaGetStatistics(view.Get(), &pRead), QRX_ERROR_NONE);
        const Owned<QRXFileStatistics> read(pRead);
        ASSERT_NE(read, nullptr);
        ASSERT_EQ(read->nBandCount, 3u);
        for (uint32_t b = 0; b < 3; ++b) {
            SCOPED_TRACE(b);
            ExpectSameBand(read->pBandStats[b], statistics->pBandStats[b]);
        }

        QRXRPCData* pRpc = nullptr;
        ASSERT_EQ(QRXGetViewRPCData(view.Get(), &pRpc), QRX_ERROR_NONE);
        const Owned<QRXRPCData> readRpc(pRpc);
        ASSERT_NE(readRpc, nullptr);
        EXPECT_EQ(std::memcmp(readRpc.get(), &rpc, sizeof rpc), 0);

        uint16_t nCode = 0;
        EXPECT_EQ(QRXmetaGetGeotiffKey(view.Get(), kProjectedKey, &nCode, 0, 1), QRX_ERROR_NONE);
        EXPECT_EQ(nCode, 32633);
        EXPECT_EQ(pInfo->fOriginX, kOriginX);
        EXPECT_EQ(pInfo->fOriginY, kOriginY);
        EXPECT_EQ(pInfo->fCellIncrementX, kCell);
        EXPECT_EQ(pInfo->fCellIncrementY, -kCell);

        char16_t* pXml = nullptr;
        ASSERT_EQ(QRXmetaFileMetaDataToXml(pInfo->pMetaData, &pXml), QRX_ERROR_NONE);
        EXPECT_TRUE(XmllintAccepts(Owned<char16_t>(pXml).get(), m_Dir / "metadata.xml"));
        pXml = nullptr;
        ASSERT_EQ(QRXmetaStatisticsToXml(read.get(), &pXml), QRX_ERROR_NONE);
        EXPECT_TRUE(XmllintAccepts(Owned<char16_t>(pXml).get(), m_Dir / "statistics.xml"));
        view.Close(true);
    }
    EXPECT_EQ(vav::ReadWholeImage(path), pixels);

    // Now the left half of the window is empty and the right half shows the image, cell for cell.
    const RunResult drawn = draw(m_Dir / "after.png");
    ASSERT_EQ(drawn.nExitCode, 0) << drawn.sErr;
    PngPicture after;
    ASSERT_TRUE(ReadPng(m_Dir / "after.png", after));
    ASSERT_EQ(after.nWidth, 2 * kWidth);
    ASSERT_EQ(after.nHeight, kHeight);
    size_t nVisibleLeft = 0, nHiddenRight = 0, nWrong = 0;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            nVisibleLeft += after.At(x, y)[3] != 0 ? 1 : 0;
            const Rgba drawn = after.At(kWidth + x, y);
            nHiddenRight += drawn[3] != 255 ? 1 : 0;
            for (uint32_t b = 0; b < 3; ++b)
                nWrong += drawn[b] != pixels.At(b, x, y) ? 1 : 0;
        }
    }
    EXPECT_EQ(nVisibleLeft, 0u);
    EXPECT_EQ(nHiddenRight, 0u);
    EXPECT_EQ(nWrong, 0u);
}

// The 8-bit lines of a view, read band 0 over the whole image; sorted.
std::vector<uint8_t> SortedLines(CView& view, uint32_t nWidth, uint32_t nHeight)
{
    const uint32_t band = 0;
    std::vector<uint8_t> cells;
    if (view.SetView(1, &band, 0, 0, nWidth - 1, nHeight - 1, nWidth, nHeight, 0.0, 0.0, 0.0, 0.0).Failed())
        return cells;
    std::vector<uint8_t> line(nWidth);
    for (uint32_t y = 0; y < nHeight; ++y) {
        uint8_t* pLine = line.data();
        if (view.ReadLineBil(&pLine, SDK::CELL_UINT8) != 0)
            return {};
        cells.insert(cells.end(), line.begin(), line.end());
    }
    std::sort(cells.begin(), cells.end());
    return cells;
}

TEST_F(MetadataDemonstration, A98PercentStretchSpreadsADark12BitPictureOverTheByteRange)
{
    // The scene's luma at twelve bits, darkened to its lowest eighth (0 to 511).
    vav::Picture16 picture = MakeGreyPicture12(kWidth * 2, kHeight * 2);
    for (uint16_t& cell : picture.samples)
        cell = uint16_t(cell / 8);
    const std::string path = m_Dir / "dark.vav";
    ASSERT_EQ(vav::Compress(path, picture, {3, 1.0}), QRX_ERROR_NONE);

    CView view;
    ASSERT_FALSE(view.Open(path.c_str(), false, false).Failed());
    const uint32_t nWidth = picture.nWidth, nHeight = picture.nHeight;
    auto percentile = [](const std::vector<uint8_t>& sorted, double dPart) {
        return sorted.empty() ? -1 : int(sorted[size_t(dPart * double(sorted.size() - 1))]);
    };
    // As the file comes, through its default 12-bit transform, the picture stays dark.
    const std::vector<uint8_t> plain = SortedLines(view, nWidth, nHeight);
    ASSERT_FALSE(plain.empty());
    EXPECT_LT(percentile(plain, 0.99), 40);

    const uint32_t band = 0;
    std::vector<API::CMinMaxTransform*> transforms;
    const CError error = view.CalculateMinMaxTransforms(1, &band, transforms, 98.0, 256);
    ASSERT_FALSE(error.Failed()) << error.GetFullMessage().ToUtf8();
    ASSERT_EQ(transforms.size(), 1u);
    ASSERT_FALSE(view.SetTransform(0, transforms[0]).Failed());  // the view owns it now

    // The 1 % at each end is clipped; the rest spreads over nearly the whole byte range, its middle
    // near the middle of it.
    const std::vector<uint8_t> stretched = SortedLines(view, nWidth, nHeight);
    ASSERT_EQ(stretched.size(), plain.size());
    EXPECT_EQ(stretched.front(), 0);
    EXPECT_EQ(stretched.back(), 255);
    EXPECT_LE(percentile(stretched, 0.01), 5);
    EXPECT_GE(percentile(stretched, 0.99), 250);
    EXPECT_GT(percentile(stretched, 0.5), 64);
    EXPECT_LT(percentile(stretched, 0.5), 192);

    (void)view.Close(true);
}

}  // namespace
}  // namespace QRX::test
