// The view object: open and close, ".url" shortcuts, assignment, band ranges, statistics channels,
// the refresh callback and the file description.

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "runtime/io_stream.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "tests/view/factory_test_support.h"
#include "tests/view/view_test_support.h"
#include "view/process_values.h"
#include "view/view_math.h"

namespace QRX::test {
namespace {

using ViewObjectTest = CViewTest;

// Registration origin (100, 200), cell sizes 0.5 and -0.25. The forward conversion gives 100 + 4 *
// 0.5 = 102 and 200 + 8 * -0.25 = 198.
TEST_F(ViewObjectTest, OpenDescribesTheFileAndCloseForgetsIt)
{
    const std::string path =
        WriteFake("a.vav", SDK::FILE_KIND_VAV, 40, 30, 3, SDK::CELL_UINT8, "registration 100 200 0.5 -0.25\n");
    auto view = OpenView(path);
    ASSERT_NE(view->GetFileInfo(), nullptr);
    EXPECT_EQ(view->GetFileKind(), 1);
    EXPECT_EQ(view->GetWidth(), 40u);
    EXPECT_EQ(view->GetHeight(), 30u);
    EXPECT_EQ(view->GetBandCount(), 3u);
    EXPECT_EQ(view->GetFileName().ToUtf8(), path);
    EXPECT_NE(view->GetViewWindowInfo(), nullptr);
    // The caller owns the returned string and frees it with QRXMemFree.
    char* pMime = view->GetMimeType();
    ASSERT_NE(pMime, nullptr);
    EXPECT_STREQ(pMime, "image/x-vav");
    QRXMemFree(pMime);

    double dX = 0, dY = 0;
    ASSERT_FALSE(view->ConvertDatasetToWorld(4, 8, dX, dY).Failed());
    EXPECT_DOUBLE_EQ(dX, 102.0);
    EXPECT_DOUBLE_EQ(dY, 198.0);
    int32_t nX = 0, nY = 0;
    ASSERT_FALSE(view->ConvertWorldToDataset(102.6, 197.9, nX, nY).Failed());
    EXPECT_EQ(nX, 4);  // trunc(5.2 - 0.5)
    EXPECT_EQ(nY, 7);  // trunc(8.4 - 0.5)

    // After Close every accessor falls back to an empty value. The conversion fails with
    // QRX_ERROR_VAV and zeroes its outputs.
    ASSERT_FALSE(view->Close(false).Failed());
    EXPECT_EQ(view->GetFileInfo(), nullptr);
    EXPECT_EQ(view->GetViewWindowInfo(), nullptr);
    EXPECT_EQ(view->GetFileKind(), 0);
    EXPECT_EQ(view->GetMimeType(), nullptr);
    EXPECT_EQ(view->ConvertWorldToDataset(1, 1, nX, nY).GetCode(), QRX_ERROR_VAV);
    EXPECT_EQ(nX, 0);
    EXPECT_EQ(view->GetWidth(), 0u);
    EXPECT_EQ(view->GetColourSpace(), 4);
}

// Closing a view that was never opened succeeds with either flag and changes nothing.
TEST_F(ViewObjectTest, ClosingAClosedViewSucceeds)
{
    CView view;
    EXPECT_FALSE(view.Close(true).Failed());
    EXPECT_FALSE(view.Close(false).Failed());
    EXPECT_EQ(view.GetFileInfo(), nullptr);
}

// A failed open leaves no fake file object alive, so nothing leaks into the TearDown check of
// LiveCount.
TEST_F(ViewObjectTest, AFailedOpenLeavesTheViewClosedAndNoFileBehind)
{
    CView view;
    EXPECT_EQ(view.Open((m_Scratch / "missing.vav").c_str(), false, false).GetCode(), QRX_ERROR_FILE_OPEN_FAILED);
    EXPECT_EQ(view.GetFileInfo(), nullptr);
    EXPECT_EQ(CFakeFile::LiveCount(), 0);
    // Writing views come with the compressor: the open keeps the 47 it starts from.
    const std::string path = WriteFake("w.vav", SDK::FILE_KIND_VAV, 4, 4, 1);
    EXPECT_EQ(view.Open(path.c_str(), false, true).GetCode(), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(view.GetFileInfo(), nullptr);
}

// The width tells which target opened: 10 for a.vav, 20 for b.vav. URL counts only in
// [InternetShortcut] and wins over BASEURL in [DEFAULT], and BASEURL is used when no such URL is
// found. A failed open leaves width 0.
TEST_F(ViewObjectTest, InternetShortcutsOpenTheirTarget)
{
    const std::string a = WriteFake("a.vav", SDK::FILE_KIND_VAV, 10, 10, 1);
    const std::string b = WriteFake("b.vav", SDK::FILE_KIND_VAV, 20, 10, 1);
    struct Case {
        const char* pName;
        std::string text;
        QRXError eExpected;
        uint32_t nWidth;  // of the image that opened
    };
    const Case cases[] = {
        {"url", "[InternetShortcut]\r\nURL=" + a + "\r\n", QRX_ERROR_NONE, 10},
        {"other section", "[Other]\nURL=" + a + "\n[DEFAULT]\nBASEURL=" + b + "\n", QRX_ERROR_NONE, 20},
        {"url over baseurl", "[DEFAULT]\nBASEURL=" + b + "\n[InternetShortcut]\nURL=" + a + "\n", QRX_ERROR_NONE, 10},
        // A remote address anywhere is taken at once; remote streams do not exist yet, so it fails with 2.
        {"remote line", "veriv://host/x.vav\n[InternetShortcut]\nURL=" + a + "\n", QRX_ERROR_FILE_OPEN_FAILED, 0},
        // Nothing usable: the factory is handed the shortcut itself, which is no image.
        {"empty", "", QRX_ERROR_FILE_INVALID, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pName);
        // Every case rewrites the same shortcut file, so each one sees only its own text.
        m_Scratch.Write("link.URL", c.text);
        CView view;
        EXPECT_EQ(view.Open((m_Scratch / "link.URL").c_str(), false, false).GetCode(), c.eExpected);
        EXPECT_EQ(view.GetWidth(), c.nWidth);
    }
}

// Assignment shares the source's file object, as the equal GetFile pointers show. It copies the
// client value and the resampling method, and it sets the same view.
TEST_F(ViewObjectTest, AssignmentOpensTheSameFileAndSetsTheSameView)
{
    const std::string path = WriteFake("a.vav", SDK::FILE_KIND_VAV, 16, 12, 3);
    auto source = OpenView(path);
    const uint32_t bands[] = {2, 1, 0};
    ASSERT_FALSE(source->SetView(3u, bands, 2u, 3u, 9u, 8u, 4u, 3u).Failed());
    source->SetClientValue(77);
    ASSERT_FALSE(source->SetParameter("QRX:RESAMPLE:METHOD", 1).Failed());

    CView copy;
    copy = *source;
    ASSERT_NE(copy.GetFileInfo(), nullptr);
    EXPECT_EQ(copy.GetFile(), source->GetFile());
    EXPECT_EQ(copy.GetClientValue(), 77u);
    EXPECT_EQ(copy.GetResamplingMethod(), 1);
    ASSERT_TRUE(copy.IsViewSet());
    const QRXViewWindowInfo* pWindow = copy.GetViewWindowInfo();
    ASSERT_NE(pWindow, nullptr);
    EXPECT_EQ(pWindow->nBands, 3u);
    EXPECT_EQ(pWindow->pBandList[0], 2u);
    EXPECT_EQ(pWindow->nTLX, 2u);
    EXPECT_EQ(pWindow->nBRY, 8u);
    EXPECT_EQ(pWindow->nWidth, 4u);
    EXPECT_EQ(pWindow->nHeight, 3u);
    // The copy holds its own band list, so it stays valid if the source's list is freed.
    EXPECT_NE(pWindow->pBandList, source->GetViewWindowInfo()->pBandList);
}

// The copy takes the four parameters. The client value, 5 on the source, comes out as 0, and no
// file is shared.
TEST_F(ViewObjectTest, AssigningAClosedViewCopiesOnlyItsSettings)
{
    CView source;
    ASSERT_FALSE(source.SetParameter("JPC:DECOMPRESS:AUTOSCALE:UP", 1).Failed());
    ASSERT_FALSE(source.SetParameter("QRX:RESAMPLE:METHOD", 1).Failed());
    ASSERT_FALSE(source.SetParameter("QRX:BLOCKING:TIME:MS", 1234).Failed());
    ASSERT_FALSE(source.SetParameter("QRX:REFRESH:TIME:MS", 99).Failed());
    source.SetClientValue(5);
    const CView copy(source);
    EXPECT_TRUE(copy.IsScaleUp());
    EXPECT_EQ(copy.GetResamplingMethod(), 1);
    EXPECT_EQ(copy.GetBlockingTime(), 1234u);
    EXPECT_EQ(copy.GetRefreshInterval(), 99u);
    EXPECT_EQ(copy.GetClientValue(), 0u);
    EXPECT_EQ(copy.GetFile(), nullptr);
}

// Worked scalings, as expected below. UINT8 values are times 256 (1 to 256, 255 to 65280). UINT32
// values are divided by 65536 (196608 to 3, 65535 to 0). UINT64 values are divided by 2^48. INT8
// uses (v + 128) * 256 and INT16 uses v + 32768. UINT16 and IEEE4 values are kept as given. INT64
// and unknown types record nothing.
TEST_F(ViewObjectTest, BandRangesAreKeptOnASixteenBitScale)
{
    struct Case {
        SDK::CellType eType;
        int64_t nLow, nHigh;
        bool bRecorded;
        int32_t nMin, nMax;
    };
    const Case cases[] = {
        {SDK::CELL_UINT8, 1, 255, true, 256, 65280},
        {SDK::CELL_UINT16, 10, 60000, true, 10, 60000},
        {SDK::CELL_IEEE4, 3, 7, true, 3, 7},
        {SDK::CELL_UINT32, 65536 * 3, 65535, true, 3, 0},
        {SDK::CELL_UINT64, int64_t(1) << 49, int64_t(5) << 48, true, 2, 5},
        {SDK::CELL_INT8, -128, 127, true, 0, 65280},
        {SDK::CELL_INT16, -32768, 32767, true, 0, 65535},
        // (v + 2^31) / 65536 in 64 bits, the signed rule of the other types.
        {SDK::CELL_INT32, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), true, 0, 65535},
        {SDK::CELL_INT64, 5, 9, false, 0, 0},
        {static_cast<SDK::CellType>(12), 5, 9, false, 0, 0},
        // Both scaled values 0: nothing is recorded.
        {SDK::CELL_UINT16, 0, 0, false, 0, 0},
        // Values from nowhere never overflow: kept in the lists' range.
        {SDK::CELL_UINT8, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(), true,
         std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.eType));
        CView view;
        ASSERT_FALSE(view.UpdateBandRange(2, c.eType, c.nLow, c.nHigh).Failed());
        // Types not recorded, and a 0..0 range, leave the lists empty instead of growing them.
        if (!c.bRecorded) {
            EXPECT_TRUE(view.GetBandMinima().empty());
            continue;
        }
        // Updating band 2 grows both lists to three entries. Untouched bands keep the start values
        // 65535 and -65535, so a first update can only lower the minimum and raise the maximum.
        ASSERT_EQ(view.GetBandMinima().size(), 3u);
        EXPECT_EQ(view.GetBandMinima()[0], 65535);
        EXPECT_EQ(view.GetBandMaxima()[0], -65535);
        EXPECT_EQ(view.GetBandMinima()[2], std::min(65535, c.nMin));
        EXPECT_EQ(view.GetBandMaxima()[2], std::max(-65535, c.nMax));
    }
    // Successive updates widen the range: 100..200 then 50..150 gives 50..200.
    CView view;
    ASSERT_FALSE(view.UpdateBandRange(0, SDK::CELL_UINT16, 100, 200).Failed());
    ASSERT_FALSE(view.UpdateBandRange(0, SDK::CELL_UINT16, 50, 150).Failed());
    EXPECT_EQ(view.GetBandMinima()[0], 50);
    EXPECT_EQ(view.GetBandMaxima()[0], 200);
    // Band 0x10000 is rejected instead of growing the lists to that size.
    EXPECT_EQ(view.UpdateBandRange(0x10000, SDK::CELL_UINT16, 1, 2).GetCode(), QRX_ERROR_INVALID_PARAMETER);
}

// The channel values are set through the object returned by detail::ViewStatistics, which the view
// reads. Channels 0 and 60 answer GetStatisticSigned, channels 1 and 66 answer
// GetStatisticUnsigned, and channel 81 gives the byte length of the open file.
TEST_F(ViewObjectTest, StatisticsChannelsReadAndReset)
{
    const std::string path = WriteFake("a.vav", SDK::FILE_KIND_VAV, 4, 4, 1);
    auto view = OpenView(path);
    detail::CViewStatistics& s = detail::ViewStatistics();
    s.m_nChannel0 = 11;
    s.m_nChannel1 = 12;
    s.m_nChannel60 = -3;
    s.m_nChannel66 = 14;

    int64_t nSigned = 99;
    uint64_t nUnsigned = 99;
    view->GetStatisticSigned(0, nSigned);
    EXPECT_EQ(nSigned, 11);
    view->GetStatisticSigned(60, nSigned);
    EXPECT_EQ(nSigned, -3);
    view->GetStatisticUnsigned(1, nUnsigned);
    EXPECT_EQ(nUnsigned, 12u);
    view->GetStatisticUnsigned(66, nUnsigned);
    EXPECT_EQ(nUnsigned, 14u);
    view->GetStatisticUnsigned(81, nUnsigned);
    EXPECT_EQ(nUnsigned, ReadWholeFile(path).size());
    // A channel of the other slot, or none at all, leaves the output untouched.
    nSigned = 99;
    view->GetStatisticSigned(1, nSigned);
    view->GetStatisticSigned(7, nSigned);
    EXPECT_EQ(nSigned, 99);
    nUnsigned = 99;
    view->GetStatisticUnsigned(0, nUnsigned);
    EXPECT_EQ(nUnsigned, 99u);

    // ResetStatistic clears only the channel named: channel 1 still reads 12 afterwards.
    // ResetStatistics clears every channel, signed and unsigned.
    view->ResetStatistic(0);
    view->GetStatisticSigned(0, nSigned);
    EXPECT_EQ(nSigned, 0);
    view->GetStatisticUnsigned(1, nUnsigned);
    EXPECT_EQ(nUnsigned, 12u);
    view->ResetStatistics();
    view->GetStatisticUnsigned(1, nUnsigned);
    EXPECT_EQ(nUnsigned, 0u);
    view->GetStatisticSigned(60, nSigned);
    EXPECT_EQ(nSigned, 0);
}

// A callback that throws a std::exception, so its what() text reaches the log.
int32_t ThrowStandard(CView*)
{
    throw std::runtime_error("boom");
}

// A callback that throws a value that is not a std::exception, which takes the other logging path.
int32_t ThrowOther(CView*)
{
    throw 3;
}

// A callback that returns normally, so its value passes through unchanged.
int32_t AnswerSeven(CView*)
{
    return 7;
}

// With no callback RefreshUpdate gives 0. A returning callback's value is passed on, and any
// thrown exception is caught, logged and gives 1. The log lines are matched word for word,
// spelling included.
TEST_F(ViewObjectTest, ARefreshCallbackThatThrowsIsLoggedAndGivesOne)
{
    CCaptureSink sink;
    QRXLogSetSink(&sink);
    CView view;
    EXPECT_EQ(view.RefreshUpdate(), 0);
    ASSERT_FALSE(view.SetRefreshCallback(&AnswerSeven).Failed());
    EXPECT_EQ(view.RefreshUpdate(), 7);
    ASSERT_FALSE(view.SetRefreshCallback(&ThrowStandard).Failed());
    EXPECT_EQ(view.RefreshUpdate(), 1);
    ASSERT_FALSE(view.SetRefreshCallback(&ThrowOther).Failed());
    EXPECT_EQ(view.RefreshUpdate(), 1);
    // The sink is detached before it goes out of scope, so later logging cannot reach a destroyed
    // object.
    QRXLogSetSink(nullptr);
    EXPECT_TRUE(sink.Contains("Exception of type std::exception was caught during processing of RefreshUpdate "
                              "callback. Details: boom"));
    EXPECT_TRUE(sink.Contains("Exception of unknonwn type was caught during processing of RefreshUpdate callback."));
}

TEST_F(ViewObjectTest, TheCompressionRatioOfOtherFilesComesFromTheStreamLength)
{
    // 30 x 20 cells of two 16-bit bands over a description of some bytes.
    const std::string path = WriteFake("b.jp2", SDK::FILE_KIND_JP2, 30, 20, 2, SDK::CELL_UINT16);
    auto view = OpenView(path);
    const uint64_t nLength = ReadWholeFile(path).size();
    // 30 * 20 cells * 2 bands * 2 bytes = 2400 bytes, divided by the file's length with integer
    // division.
    EXPECT_EQ(view->GetFileInfo()->nCompressionRatio, 30u * 20u * 4u / nLength);
    EXPECT_DOUBLE_EQ(view->GetCompressionRate(), double(30u * 20u * 4u / nLength));
}

// The arguments are width, height, bytes per cell and stream length. 100 * 100 * 3 / 3000 = 10. A
// length of 0 or less gives 0. 1000000 / 15 = 66666 saturates at the uint16 limit 65535. 70000^2 =
// 4900000000 needs 64 bits and gives 1. 2400 / 37 = 64.86 is truncated to 64.
TEST(ViewMath, CompressionRatioNeverDividesByZeroNorWraps)
{
    struct Case {
        uint32_t nWidth, nHeight;
        uint64_t nBytes;
        int64_t nLength;
        uint16_t nExpected;
    };
    const Case cases[] = {
        {100, 100, 3, 3000, 10},
        {100, 100, 3, 0, 0},
        {100, 100, 3, -1, 0},
        {100, 100, 3, std::numeric_limits<int64_t>::min(), 0},
        {1, 1, 1, 1, 1},
        {1000, 1000, 1, 15, 65535},  // 66666 saturates
        // The product passes 32 bits (and 64 bits with many wide bands) without wrapping.
        {0xFFFFFFFF, 0xFFFFFFFF, 8ull * 65535, 0x7FFFFFFFFFFFFFFF, 65535},
        {70000, 70000, 1, 4900000000, 1},
        {30, 20, 4, 37, 64},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detail::CompressionRatio(c.nWidth, c.nHeight, c.nBytes, c.nLength), c.nExpected)
            << c.nWidth << "x" << c.nHeight << " / " << c.nLength;
    // Bits are rounded up to whole bytes: 9 bits need 2 bytes, 255 bits need 32.
    EXPECT_EQ(detail::BytesForBits(0), 0u);
    EXPECT_EQ(detail::BytesForBits(1), 1u);
    EXPECT_EQ(detail::BytesForBits(8), 1u);
    EXPECT_EQ(detail::BytesForBits(9), 2u);
    EXPECT_EQ(detail::BytesForBits(255), 32u);
}

}  // namespace
}  // namespace QRX::test
