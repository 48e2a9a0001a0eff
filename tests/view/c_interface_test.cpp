/*
 * Exercises the view's C entry points against fake formats whose view-side reader serves no data
 * and counts line requests. The fixture's SetUp clears the format registry, registers the fake
 * formats with that reader, starts the toolkit and resets the counter. The inherited TearDown
 * shuts down and checks that no fake file is left alive. Tests cover null views, failed and
 * successful opens, the file the factory keeps across a plain close, refused typed reads, and
 * default band lists. They also check how errors reach the thread error text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "runtime/thread_error.h"
#include "tests/support/scratch_directory.h"
#include "tests/view/factory_test_support.h"
#include "view/c_interface.h"
#include "view/view.h"
#include "view/view_reader.h"

namespace {

using QRX::CError;
using QRX::CView;
using QRX::test::CFakeFile;
using QRX::test::MakeFakeDescription;
using namespace QRX::SDK;

// A reader that serves nothing and counts how often the view asked it for a line.
class CCountingReader : public CView::CReaderBase {
public:
    explicit CCountingReader(CView* pOwner) : CReaderBase(pOwner) {}
    CError SetView(uint32_t, const uint32_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, double,
                   double, double, double) override
    {
        return CError();
    }
    // Returns 1 without filling any buffer, so a region read through this reader never produces
    // cells.
    int32_t ReadRegion(std::vector<CBuffer2D>&, CellType) override { return 1; }
    int32_t ReadLine(CellType, uint32_t, void**, CellType, const uint32_t*) override
    {
        // The static counter lets a test prove a call never reached the reader; SetUp resets it to
        // 0 before each test.
        ++s_nLineReads;
        return 1;
    }
    void ProcessReceivedPackets() override {}
    // Reports the kind of the attached file, or 0 when no file is attached.
    int32_t GetFileKind() override { return GetFile() != nullptr ? GetFile()->GetFileKind() : 0; }
    bool RequestVisibleData() override { return true; }

    static inline int32_t s_nLineReads = 0;
};

// Matches the pfnMakeReader slot, so views opened under the fake formats registered in SetUp get a
// counting reader.
CView::CReaderBase* MakeCountingReader(CView& view)
{
    return new CCountingReader(&view);
}

// A view whose default band list has only two entries.
class CTwoBandListView : public CView {
public:
    CError GetDefaultRGBABandList(std::vector<uint32_t>& bandList) override
    {
        // Two entries with a successful return trigger the C wrapper's own check for three or four
        // bands.
        bandList = {0, 1};
        return CError();
    }
};

class CInterfaceTest : public QRX::test::CFactoryTest {
protected:
    void SetUp() override
    {
        // Clearing first means the registration below, with the counting reader, is the only one
        // in force for the test.
        ASSERT_TRUE(CFormatRegistry::Clear());
        SFormatEntry viewSide;
        viewSide.pfnMakeReader = &MakeCountingReader;
        ASSERT_TRUE(QRX::test::RegisterFakeFormats(viewSide));
        QRXsdkInit();
        CCountingReader::s_nLineReads = 0;
    }

    std::string Write(const std::string& name, const std::string& text)
    {
        m_Directory.Write(name, text);
        return m_Directory / name;
    }

    QRX::test::CScratchDirectory m_Directory;
};

TEST(CInterfaceNullTest, NullViewsGiveTheDocumentedResults)
{
    // Non-null sentinels that are never dereferenced; comparing them afterwards shows whether a
    // refused call wrote its out parameter.
    QRXFileInfo* pInfo = reinterpret_cast<QRXFileInfo*>(uintptr_t{8});
    QRXViewWindowInfo* pWindow = reinterpret_cast<QRXViewWindowInfo*>(uintptr_t{8});
    uint8_t line[16] = {};
    uint8_t* lines[1] = {line};
    void* typedLines[1] = {line};
    const uint32_t bands[1] = {0};
    // 7 is a marker that the default band list call must reset to 0 even for a null view.
    uint32_t nCount = 7;
    uint32_t bandList[4] = {};

    EXPECT_EQ(QRXviewClose(nullptr), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QRXviewCloseFreeCache(nullptr, 1), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QRXviewGetFileInfo(nullptr, &pInfo), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(pInfo, reinterpret_cast<QRXFileInfo*>(uintptr_t{8}));  // untouched
    EXPECT_EQ(QRXviewGetWindowInfo(nullptr, &pWindow), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QRXviewSetWindow(nullptr, 1, bands, 0, 0, 0, 0, 1, 1), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QRXviewSetWindowWorld(nullptr, 1, bands, 0, 0, 0, 0, 1, 1, 1.0, 1.0, 2.0, 2.0),
              QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QRXviewReadLineBgr(nullptr, line), 1);
    EXPECT_EQ(QRXviewReadLineBgra(nullptr, line), 1);
    EXPECT_EQ(QRXviewReadLineRgb(nullptr, line), 1);
    EXPECT_EQ(QRXviewReadLineRgba(nullptr, line), 1);
    EXPECT_EQ(QRXviewReadLineBil(nullptr, lines), 1);
    EXPECT_EQ(QRXviewReadLineBilTyped(nullptr, 0, typedLines), 1);
    // Unlike most calls here, a null view gives the no-open-file code, and the count is still
    // cleared.
    EXPECT_EQ(QRXviewGetDefaultBandList(nullptr, &nCount, bandList), QRX_ERROR_NO_OPEN_VAV_FILE);
    EXPECT_EQ(nCount, 0u);
    // Parameter get and set are expected to succeed with a null view rather than fail.
    EXPECT_EQ(QRXviewGetParameter(nullptr, "QRX:RESAMPLE:METHOD", &nCount), QRX_ERROR_NONE);
    EXPECT_EQ(QRXviewSetParameter(nullptr, "QRX:RESAMPLE:METHOD", 1), QRX_ERROR_NONE);
    EXPECT_EQ(QRXviewGetMimeType(nullptr), nullptr);
    EXPECT_EQ(QRXviewGetFileKind(nullptr), 0);
    // A null out pointer is refused before any file is looked up.
    EXPECT_EQ(QRXviewOpen("x.vav", nullptr, nullptr), QRX_ERROR_INVALID_PARAMETER);
}

TEST_F(CInterfaceTest, AFailedOpenStillHandsTheViewOut)
{
    QRXFileView pView = nullptr;
    // The open fails but still hands out a view, which must be closed to release it.
    EXPECT_EQ(QRXviewOpen((m_Directory / "absent.vav").c_str(), &pView, nullptr), QRX_ERROR_FILE_OPEN_FAILED);
    ASSERT_NE(pView, nullptr);
    EXPECT_EQ(QRXviewGetFileKind(pView), 0);
    EXPECT_EQ(QRXviewGetMimeType(pView), nullptr);
    QRXFileInfo* pInfo = nullptr;
    EXPECT_EQ(QRXviewGetFileInfo(pView, &pInfo), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QRXviewClose(pView), QRX_ERROR_NONE);
    // Closing the failed view leaves no fake file alive.
    EXPECT_EQ(CFakeFile::LiveCount(), 0);
}

TEST_F(CInterfaceTest, OpenReportsKindMimeTypeAndFileInfo)
{
    const std::string name = Write("four.vav", MakeFakeDescription(FILE_KIND_VAV, 9, 7, 3));
    QRXFileView pView = nullptr;
    ASSERT_EQ(QRXviewOpen(name.c_str(), &pView, nullptr), QRX_ERROR_NONE);
    EXPECT_EQ(QRXviewGetFileKind(pView), FILE_KIND_VAV);
    char* pszMime = QRXviewGetMimeType(pView);
    ASSERT_NE(pszMime, nullptr);
    EXPECT_STREQ(pszMime, "image/x-vav");
    // The MIME string belongs to the caller and is released with QRXMemFree.
    QRXMemFree(pszMime);
    QRXFileInfo* pInfo = nullptr;
    ASSERT_EQ(QRXviewGetFileInfo(pView, &pInfo), QRX_ERROR_NONE);
    EXPECT_EQ(pInfo->nWidth, 9u);
    EXPECT_EQ(pInfo->nHeight, 7u);
    // Closing without freeing keeps the file with the factory for the next open.
    EXPECT_EQ(QRXviewClose(pView), QRX_ERROR_NONE);
    EXPECT_EQ(CFakeFile::LiveCount(), 1);

    const std::u16string wide = QRXUtf8ToWide(name);
    ASSERT_EQ(QRXviewOpenW(wide.c_str(), &pView, nullptr), QRX_ERROR_NONE);
    // The wide-name open finds the file kept by the plain close, so the count stays 1 instead of
    // reaching 2.
    EXPECT_EQ(CFakeFile::LiveCount(), 1);
    EXPECT_EQ(QRXviewCloseFreeCache(pView, 1), QRX_ERROR_NONE);
    // Passing 1 as the free flag releases the kept file, bringing the count to 0.
    EXPECT_EQ(CFakeFile::LiveCount(), 0);
}

TEST_F(CInterfaceTest, TypedBilReadsRefuseDoublesAndUnknownTypesWithoutReading)
{
    const std::string name = Write("typed.vav", MakeFakeDescription(FILE_KIND_VAV, 4, 4, 1));
    QRXFileView pView = nullptr;
    ASSERT_EQ(QRXviewOpen(name.c_str(), &pView, nullptr), QRX_ERROR_NONE);
    double cells[4] = {};
    void* lines[1] = {cells};
    // Each of the four type codes must be refused with 1, and the counter check below proves no
    // refusal reached the reader.
    for (int32_t nType : {9, 10, -1, 1000}) {
        SCOPED_TRACE(nType);
        EXPECT_EQ(QRXviewReadLineBilTyped(pView, nType, lines), 1);
    }
    EXPECT_EQ(CCountingReader::s_nLineReads, 0);
    EXPECT_EQ(QRXviewCloseFreeCache(pView, 1), QRX_ERROR_NONE);
}

TEST_F(CInterfaceTest, DefaultBandListOfAViewWithAnOpacityBandHasFourEntries)
{
    const std::string name =
        Write("rgba.vav", MakeFakeDescription(FILE_KIND_VAV, 4, 4, 4, CELL_UINT8, "names Red Green Blue AllOpacity\n"));
    QRXFileView pView = nullptr;
    ASSERT_EQ(QRXviewOpen(name.c_str(), &pView, nullptr), QRX_ERROR_NONE);
    uint32_t nCount = 0;
    // Filled with 9 so that any entry the call failed to write would show.
    uint32_t bandList[4] = {9, 9, 9, 9};
    EXPECT_EQ(QRXviewGetDefaultBandList(pView, &nCount, bandList), QRX_ERROR_NONE);
    EXPECT_EQ(nCount, 4u);
    EXPECT_EQ(bandList[3], 3u);
    EXPECT_EQ(QRXviewCloseFreeCache(pView, 1), QRX_ERROR_NONE);
}

TEST_F(CInterfaceTest, DefaultBandListWithFewerThanThreeEntriesIsAnError)
{
    CTwoBandListView view;
    uint32_t nCount = 5;
    uint32_t bandList[4] = {9, 9, 9, 9};
    EXPECT_EQ(QRXviewGetDefaultBandList(&view, &nCount, bandList), QRX_ERROR_UNKNOWN);
    EXPECT_EQ(nCount, 0u);
    // On this error the caller's array is left as it was; only the count is reset.
    EXPECT_EQ(bandList[0], 9u);
    EXPECT_STREQ(QRXThreadErrorText(QRX_ERROR_UNKNOWN),
                 "pView->GetDefaultRGBABandList returned success but band number is different than 3 or 4");
}

TEST_F(CInterfaceTest, DefaultBandListFailureCarriesTheViewsMessage)
{
    // A view with no open file fails its own GetDefaultRGBABandList, and the wrapper must pass
    // that code and message through unchanged.
    CView view;  // not open
    uint32_t nCount = 5;
    uint32_t bandList[4] = {};
    const QRXError eCode = QRXviewGetDefaultBandList(&view, &nCount, bandList);
    EXPECT_NE(eCode, QRX_ERROR_NONE);
    EXPECT_EQ(nCount, 0u);
    std::vector<uint32_t> expected;
    // Calling the view directly gives the reference code and message to compare with what the C
    // call stored as thread error text.
    const CError error = view.GetDefaultRGBABandList(expected);
    EXPECT_EQ(eCode, error.GetCode());
    EXPECT_EQ(std::string(QRXThreadErrorText(eCode)), std::string(error.GetMessage().ToUtf8()));
}

}  // namespace
