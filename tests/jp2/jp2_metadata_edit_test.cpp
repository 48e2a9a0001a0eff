// Statistics, file metadata and RPC data of JP2 files through the view's flat interface, and the
// georeferencing rewrite of existing JP2 files by name and on an open view. GDAL's and opj_compress's
// files are the sources; gdalinfo reads the new georeferencing and opj_decompress checks that the
// pixels never change. Skipped without the tools.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "jp2/file/jp2_file.h"
#include "runtime/memory.h"
#include "runtime/safe_rewrite.h"
#include "runtime/thread_error.h"
#include "tests/jp2/jp2_toolkit.h"
#include "tests/support/command_output.h"
#include "tests/support/gdal_info.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/test_data.h"
#include "view/c_interface.h"
#include "view/metadata_interface.h"
#include "view/metadata_records.h"
#include "view/view.h"

namespace QRX::test {
namespace {

using ::testing::HasSubstr;

// ---- Top-level boxes, read from the bytes -------------------------------------------------------

struct STopBox {
    // Byte offset of the box's LBox field from the start of the bytes; the next box starts at
    // nOffset + nLength.
    uint64_t nOffset;
    uint32_t nLBox;    // as stored
    uint64_t nLength;  // resolved (LBox 0: to the end)
    // The four bytes after LBox, kept as text so tests compare with literals such as "jp2c" or
    // "xml " (with its trailing space).
    std::string type;
};

// Reads four bytes big-endian, most significant first: bytes 00 00 01 2C give 300. The caller must
// keep nOffset + 4 within the string, as nothing here checks it.
uint32_t ReadU32(const std::string& bytes, uint64_t nOffset)
{
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
        n = (n << 8) | static_cast<uint8_t>(bytes[nOffset + i]);
    return n;
}

// Walks the top-level boxes by their own lengths, collecting every box until fewer than 8 bytes
// remain. LBox 0 runs to the end of the bytes, and LBox 1 takes its 64-bit length from the XLBox
// at bytes 8 to 15. For example, a 100-byte file whose first LBox is 20 gives a box at 0, then the
// next read at 20.
std::vector<STopBox> TopBoxes(const std::string& bytes)
{
    std::vector<STopBox> boxes;
    uint64_t nOffset = 0;
    while (nOffset + 8 <= bytes.size()) {
        const uint32_t nLBox = ReadU32(bytes, nOffset);
        uint64_t nLength = nLBox == 0 ? bytes.size() - nOffset : nLBox;
        if (nLBox == 1)
            nLength = (uint64_t{ReadU32(bytes, nOffset + 8)} << 32) | ReadU32(bytes, nOffset + 12);
        boxes.push_back({nOffset, nLBox, nLength, bytes.substr(nOffset + 4, 4)});
        // A length below 8 cannot cover its own header and would stall or step backwards, so the
        // walk stops after recording that box.
        if (nLength < 8)
            break;
        nOffset += nLength;
    }
    return boxes;
}

// Keeps the boxes' file order, so tests can compare whole type sequences or count one type.
std::vector<std::string> TypesOf(const std::vector<STopBox>& boxes)
{
    std::vector<std::string> types;
    for (const STopBox& box : boxes)
        types.push_back(box.type);
    return types;
}

// The bytes with the code-stream box moved to the end and its LBox set to 0 (running to the end of
// the file), and the given boxes inserted before it.
std::string OpenEndedWith(const std::string& bytes, const std::string& boxesBefore)
{
    // head gathers every box other than 'jp2c' in file order; codeStream gathers the 'jp2c' box
    // whole, header included.
    std::string head, codeStream;
    for (const STopBox& box : TopBoxes(bytes)) {
        // nLength is already resolved for LBox 0 and 1, so the substring covers the whole box.
        const std::string whole = bytes.substr(box.nOffset, box.nLength);
        (box.type == "jp2c" ? codeStream : head) += whole;
    }
    // Zeroing the four LBox bytes marks the box as running to the end of the file, which holds
    // only because it is placed last below.
    codeStream.replace(0, 4, std::string(4, '\0'));
    // Order of the result: the other boxes, then the inserted ones, then the open-ended code
    // stream.
    return head + boxesBefore + codeStream;
}

// Builds an 'xml ' box whose LBox is 8 + the text length; kNote has 30 characters, so its box is
// 38 bytes long with LBox 00 00 00 26.
std::string XmlBox(const std::string& text)
{
    std::string box(4, '\0');
    const uint32_t nLength = static_cast<uint32_t>(8 + text.size());
    for (int i = 0; i < 4; ++i)
        box[i] = static_cast<char>(nLength >> (24 - 8 * i));
    return box + "xml " + text;
}

// XML that is not georeferencing; the rewrite test counts 'xml ' boxes afterwards to see it kept.
constexpr const char* kNote = "<note>not a geolocation</note>";

// Names come back sorted, so a listing before a rewrite compares equal to one after it however the
// directory is iterated; a leftover temporary file shows as an extra name.
std::vector<std::string> DirectoryEntries(const std::string& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- Records ------------------------------------------------------------------------------------

struct SEditInfoFree {
    // The free's result is dropped, as a deleter cannot report it.
    void operator()(QRXEditInfo* pInfo) const { (void)QRXmetaFreeEditInfo(pInfo); }
};
using EditInfo = std::unique_ptr<QRXEditInfo, SEditInfoFree>;

// Starts from the initialised record, frees its datum and projection strings before replacing
// them, and makes a north-up grid: X grows by dCell, Y falls by dCell. With dCell 10 this gives
// the geotransform (origin X, 10, 0, origin Y, 0, -10) that gdalinfo is expected to report.
EditInfo NewEditInfo(const char* pszDatum, const char* pszProjection, double dOriginX, double dOriginY, double dCell)
{
    QRXEditInfo* pInfo = nullptr;
    EXPECT_EQ(QRXmetaInitEditInfo(&pInfo), QRX_ERROR_NONE);
    QRXMemFree(pInfo->szDatum);
    QRXMemFree(pInfo->szProjection);
    pInfo->szDatum = QRXStrDup(pszDatum);
    pInfo->szProjection = QRXStrDup(pszProjection);
    pInfo->fOriginX = dOriginX;
    pInfo->fOriginY = dOriginY;
    pInfo->fCellIncrementX = dCell;
    pInfo->fCellIncrementY = -dCell;
    pInfo->eCellUnits = 1;
    return EditInfo(pInfo);
}

// Reads the georeferencing of a file by its UTF-16 name; callers check the result for null before
// reading fields.
EditInfo ReadInfo(const std::string& path)
{
    QRXEditInfo* pInfo = nullptr;
    const std::u16string name = QRXUtf8ToWide(path);
    EXPECT_EQ(QRXeditReadInfo(name.c_str(), &pInfo), QRX_ERROR_NONE);
    return EditInfo(pInfo);
}

// Rewrites the georeferencing of a file by name, converting the path to UTF-16 first.
QRXError EditByName(const std::string& path, QRXEditInfo& info)
{
    const std::u16string name = QRXUtf8ToWide(path);
    return QRXeditHeader(name.c_str(), &info, nullptr, nullptr, nullptr);
}

struct SStatisticsFree {
    void operator()(QRXFileStatistics* p) const { (void)QRXmetaFreeStatistics(p); }
};
using Statistics = std::unique_ptr<QRXFileStatistics, SStatisticsFree>;

// One band per element, each element being that band's histogram bucket count: {256, 257, 300} is
// three bands, the second with 257 buckets.
Statistics BandStatistics(std::vector<uint32_t> buckets)
{
    QRXFileStatistics* p = nullptr;
    EXPECT_EQ(QRXmetaInitStatistics(&p, static_cast<uint32_t>(buckets.size()), buckets.data()), QRX_ERROR_NONE);
    return Statistics(p);
}

struct SMetaDataFree {
    void operator()(QRXFileMetaData* p) const { (void)QRXmetaFreeFileMetaData(p); }
};

// Every field zero except the five scales set to 1, which the setter accepts; each RPC row below
// changes one field from here, so a refusal points at that field.
QRXRPCData ValidRpc()
{
    QRXRPCData rpc{};
    rpc.fLineScale = rpc.fSampleScale = rpc.fLatitudeScale = rpc.fLongitudeScale = rpc.fHeightScale = 1.0;
    return rpc;
}

// A view of a file through the flat interface, closed with its file at the end.
class COpenView {
public:
    // The open result is kept for the test to assert on; the destructor closes only a view that
    // was set.
    explicit COpenView(const std::string& path) { m_eOpen = QRXviewOpen(path.c_str(), &m_pView, nullptr); }
    ~COpenView()
    {
        if (m_pView != nullptr)
            (void)QRXviewCloseFreeCache(m_pView, 1);
    }
    COpenView(const COpenView&) = delete;
    COpenView& operator=(const COpenView&) = delete;

    QRXError OpenResult() const { return m_eOpen; }
    QRXFileView Get() const { return m_pView; }
    // Null when there is no view or its file is not a JP2 file, through dynamic_cast.
    JP2::CFile* File() const { return m_pView ? dynamic_cast<JP2::CFile*>(m_pView->GetFile()) : nullptr; }
    // Every line of band 0 at full size as bytes; empty when a read fails.
    std::vector<uint8_t> ReadAll()
    {
        // The window spans the whole image and the output size equals it, so each cell maps 1:1: a
        // 64 x 48 file gives 48 lines of 64 bytes, 3072 in all.
        const QRXFileInfo& info = *m_pView->GetFile()->GetFileInfo();
        // A one-element band list selecting band 0, passed by address.
        const uint32_t band = 0;
        if (QRXviewSetWindow(m_pView, 1, &band, 0, 0, int32_t(info.nWidth) - 1, int32_t(info.nHeight) - 1,
                             int32_t(info.nWidth), int32_t(info.nHeight)) != QRX_ERROR_NONE)
            return {};
        std::vector<uint8_t> cells(size_t(info.nWidth) * info.nHeight);
        for (uint32_t y = 0; y < info.nHeight; ++y) {
            void* pLine = cells.data() + size_t(y) * info.nWidth;
            // Each line is written into its own row of cells, as pLine points at that row's first
            // byte.
            if (QRXviewReadLineBilTyped(m_pView, int32_t(SDK::CELL_UINT8), &pLine) != 0)
                return {};
        }
        return cells;
    }

private:
    QRXFileView m_pView = nullptr;
    QRXError m_eOpen = QRX_ERROR_NONE;
};

// ---- Fixture ------------------------------------------------------------------------------------

class JP2MetadataEdit : public ::testing::Test {
protected:
    // Builds the source files once for every test of the suite; s_bReady stays false when a tool
    // is missing or any command fails, and SetUp then skips each test.
    static void SetUpTestSuite()
    {
        s_pSources = new CScratchDirectory();
        // A 64 x 48 ramp; GDAL's lossless files with GeoJP2 and GMLJP2 boxes before and after the code
        // stream (EPSG:32631, 100 m cells), four bands whose last one is the opacity, and opj_compress's
        // file without georeferencing.
        std::string pgm = "P5\n64 48\n255\n";
        // The value (x * 4 + y) & 0xFF varies over the picture, e.g. x 63, y 47 gives 299 & 255 =
        // 43, so a changed pixel shows in the decoded comparison.
        for (uint32_t y = 0; y < 48; ++y)
            for (uint32_t x = 0; x < 64; ++x)
                pgm += char((x * 4 + y) & 0xFF);
        s_pSources->Write("gray.pgm", pgm);
        const std::string in = s_pSources->Path() + "/";
        // Reversible coding at quality 100 keeps the pixels exact, so decoded pictures compare
        // byte for byte.
        const std::string jp2 = "gdal_translate -q -of JP2OpenJPEG -co REVERSIBLE=YES -co QUALITY=100 ";
        const std::vector<std::string> commands = {
            "gdal_translate -q -of GTiff -a_srs EPSG:32631 -a_ullr 500000 4650000 506400 4645200 '" + in +
                "gray.pgm' '" + in + "utm.tif'",
            jp2 + "'" + in + "utm.tif' '" + in + "utm.jp2'",
            jp2 + "-co GEOBOXES_AFTER_JP2C=YES '" + in + "utm.tif' '" + in + "utm_after.jp2'",
            jp2 + "-b 1 -b 1 -b 1 -b 1 -colorinterp red,green,blue,alpha '" + in + "gray.pgm' '" + in + "rgba.jp2'",
            "opj_compress -i '" + in + "gray.pgm' -o '" + in + "plain.jp2'",
        };
        // Once s_bReady is false, the && below keeps the remaining commands from running.
        s_bReady = ToolAvailable("gdal_translate") && ToolAvailable("gdalinfo") && ToolAvailable("opj_decompress") &&
                   ToolAvailable("opj_compress");
        for (const std::string& command : commands)
            s_bReady = s_bReady && std::system((command + " >/dev/null 2>&1").c_str()) == 0;
        if (!s_bReady)
            return;
        // opj_compress's file holds no georeferencing; the two variants below add an XML note, or
        // a geolocation box and the note, before an open-ended code stream.
        const std::string plain = ReadWholeFile(in + "plain.jp2");
        s_pSources->Write("plain_xml.jp2", OpenEndedWith(plain, XmlBox(kNote)));
        s_pSources->Write("plain_geolocation.jp2",
                          OpenEndedWith(plain, ReadWholeFile(DataPath("jp2/geolocation.box")) + XmlBox(kNote)));
    }
    // Runs after the suite's last test, removing the shared sources.
    static void TearDownTestSuite()
    {
        delete s_pSources;
        s_pSources = nullptr;
    }
    void SetUp() override
    {
        if (!s_bReady)
            GTEST_SKIP() << "gdal_translate, gdalinfo, opj_compress or opj_decompress is not available";
    }
    // Clears the rewrite hook even when a test stopped while one was installed, so it cannot reach
    // the next test.
    void TearDown() override { QRX::detail::SetRewriteStepHook(nullptr); }

    // A private copy of a source file in this test's directory.
    std::string Copy(const std::string& source, const std::string& name)
    {
        // Each test edits its own copy in m_Dir, so the shared sources never change; writing the
        // same name again replaces the earlier copy.
        m_Dir.Write(name, ReadWholeFile(*s_pSources / source));
        return m_Dir / name;
    }
    // opj_decompress's picture of a file, as bytes; empty when it fails.
    std::string Decoded(const std::string& path)
    {
        // The old output is removed first, so a failed decode cannot leave a previous picture to
        // be read as this one.
        const std::string out = m_Decoded / "out.pgm";
        std::remove(out.c_str());
        if (std::system(("opj_decompress -i '" + path + "' -o '" + out + "' >/dev/null 2>&1").c_str()) != 0)
            return {};
        return ReadWholeFile(out);
    }
    // gdalinfo's warnings go to stderr and are dropped, leaving only the JSON.
    static std::string GdalJson(const std::string& path)
    {
        return CommandOutput("gdalinfo -json '" + path + "' 2>/dev/null");
    }

    // Shared by every test of the suite and created in SetUpTestSuite; tests read it only through
    // Copy or directly.
    static inline CScratchDirectory* s_pSources = nullptr;
    static inline bool s_bReady = false;
    CJP2Toolkit m_Toolkit;
    CScratchDirectory m_Dir;
    // A separate directory for decoder output, so decoded pictures never appear in the listings of
    // m_Dir that tests compare.
    CScratchDirectory m_Decoded;
};

// ---- Setters through the view -------------------------------------------------------------------

TEST_F(JP2MetadataEdit, SettersCheckTheirRecordsAgainstTheFile)
{
    COpenView grey(Copy("utm.jp2", "grey.jp2"));
    COpenView rgba(Copy("rgba.jp2", "rgba.jp2"));
    ASSERT_EQ(grey.OpenResult(), QRX_ERROR_NONE);
    ASSERT_EQ(rgba.OpenResult(), QRX_ERROR_NONE);
    // The four-band file must show its last band as opacity for the "rgba, four bands" row to mean
    // anything.
    ASSERT_EQ(rgba.File()->GetFileInfo()->nBands, 4u);
    ASSERT_STREQ(rgba.File()->GetFileInfo()->pBandInfo[3].szDescription, "AllOpacity");

    struct SRow {
        const char* pName;
        QRXFileView pView;
        std::vector<uint32_t> buckets;
        QRXError eExpected;
        const char* pText;
    };
    // Bucket counts from 0 to 256 are accepted. The band count is checked against the bands that
    // are not opacity, so rgba takes three; with several bad bands, band 1 is the one reported.
    const std::vector<SRow> rows = {
        {"grey, 256 buckets", grey.Get(), {256}, QRX_ERROR_NONE, nullptr},
        {"grey, 0 buckets", grey.Get(), {0}, QRX_ERROR_NONE, nullptr},
        {"grey, 257 buckets", grey.Get(), {257}, QRX_ERROR_INVALID_PARAMETER,
         ": Histogram bucket count should be in range from 0 to 256. Band number: 0"},
        {"grey, two bands", grey.Get(), {1, 1}, QRX_ERROR_INVALID_PARAMETER,
         ": Band number should be the same as current file."},
        {"rgba, three bands", rgba.Get(), {256, 256, 256}, QRX_ERROR_NONE, nullptr},
        {"rgba, 257 buckets on band 1", rgba.Get(), {256, 257, 300}, QRX_ERROR_INVALID_PARAMETER,
         ": Histogram bucket count should be in range from 0 to 256. Band number: 1"},
        {"rgba, four bands", rgba.Get(), {1, 1, 1, 1}, QRX_ERROR_INVALID_PARAMETER,
         ": Statistics cannot be set on an opacity band."},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pName);
        const Statistics statistics = BandStatistics(row.buckets);
        EXPECT_EQ(QRXmetaSetStatistics(row.pView, statistics.get()), row.eExpected);
        if (row.pText != nullptr) {
            // The error text is looked up by the code the row expects, reading this thread's last
            // message.
            EXPECT_THAT(QRXThreadErrorText(QRX_ERROR_INVALID_PARAMETER), HasSubstr(row.pText));
        }
    }

    // The last accepted record of each file comes back; a refused one changed nothing.
    for (const auto& [pView, nBands, nBuckets] :
         {std::tuple{grey.Get(), 1u, 0u}, std::tuple{rgba.Get(), 3u, 256u}}) {
        // The last accepted records were grey's {0} and rgba's {256, 256, 256}; the refused rows
        // that followed did not replace them.
        QRXFileStatistics* pRead = nullptr;
        ASSERT_EQ(QRXmetaGetStatistics(pView, &pRead), QRX_ERROR_NONE);
        ASSERT_NE(pRead, nullptr);
        EXPECT_EQ(pRead->nBandCount, nBands);
        EXPECT_EQ(pRead->pBandStats[0].nHistBucketCount, nBuckets);
        (void)QRXmetaFreeStatistics(pRead);
    }

    // Dates: the pattern is searched, not matched whole.
    struct SDate {
        const char16_t* pText;
        QRXError eExpected;
        const char* pMessage;
    };
    // 2020 and 2000 are leap years while 2019 and 1900 are not; a date missing its dashes is a
    // format error rather than an invalid date, and no date at all is accepted.
    const std::vector<SDate> dates = {
        {u"2020-02-29", QRX_ERROR_NONE, nullptr},
        {u"taken 2000-02-29 noon", QRX_ERROR_NONE, nullptr},
        {u"2019-02-29", QRX_ERROR_INVALID_PARAMETER, ": Invalid date when setting AcquisitionDate."},
        {u"1900-02-29", QRX_ERROR_INVALID_PARAMETER, ": Invalid date when setting AcquisitionDate."},
        {u"2020-13-01", QRX_ERROR_INVALID_PARAMETER, ": Invalid date when setting AcquisitionDate."},
        {u"2020-00-10", QRX_ERROR_INVALID_PARAMETER, ": Invalid date when setting AcquisitionDate."},
        {u"2020-04-31", QRX_ERROR_INVALID_PARAMETER, ": Invalid date when setting AcquisitionDate."},
        {u"20200229", QRX_ERROR_INVALID_PARAMETER, ": Wrong date format when setting AcquisitionDate."},
        {nullptr, QRX_ERROR_NONE, nullptr},
    };
    for (const SDate& date : dates) {
        SCOPED_TRACE(date.pText != nullptr ? QRXWideToUtf8(date.pText) : std::string("no date"));
        QRXFileMetaData* pMeta = nullptr;
        ASSERT_EQ(QRXmetaInitFileMetaData(&pMeta), QRX_ERROR_NONE);
        std::unique_ptr<QRXFileMetaData, SMetaDataFree> meta(pMeta);
        // A null pText leaves the record without a date, which the last row relies on.
        QRXmetaDupWide(&meta->AcquisitionDate, date.pText);
        QRXmetaDupWide(&meta->Author, u"Someone");
        EXPECT_EQ(QRXmetaSetFileMetaData(grey.Get(), meta.get()), date.eExpected);
        if (date.pMessage != nullptr) {
            EXPECT_THAT(QRXThreadErrorText(QRX_ERROR_INVALID_PARAMETER), HasSubstr(date.pMessage));
        }
    }
    // The record held by the file is the last accepted one, the row without a date.
    const QRXFileMetaData* pHeld = grey.File()->GetFileInfo()->pMetaData;
    ASSERT_NE(pHeld, nullptr);
    EXPECT_EQ(pHeld->AcquisitionDate, nullptr);  // the last accepted record had no date
    EXPECT_EQ(std::u16string(pHeld->Author), u"Someone");

    // RPC ranges: the limits themselves are accepted, the height offset is never checked.
    struct SRpc {
        const char* pName;
        void (*change)(QRXRPCData&);
        QRXError eExpected;
    };
    // The first row sits on the latitude and longitude offset limits; the height offset row uses
    // -1e9 to show that no range is applied to it.
    const std::vector<SRpc> rpcs = {
        {"latitude offset 90, longitude offset -180",
         [](QRXRPCData& r) { r.fLatitudeOffset = 90, r.fLongitudeOffset = -180; }, QRX_ERROR_NONE},
        {"any height offset", [](QRXRPCData& r) { r.fHeightOffset = -1e9; }, QRX_ERROR_NONE},
        {"latitude scale 0", [](QRXRPCData& r) { r.fLatitudeScale = 0; }, QRX_ERROR_INVALID_PARAMETER},
        {"longitude scale 180.5", [](QRXRPCData& r) { r.fLongitudeScale = 180.5; }, QRX_ERROR_INVALID_PARAMETER},
        {"negative error bias", [](QRXRPCData& r) { r.fErrorBias = -1; }, QRX_ERROR_INVALID_PARAMETER},
        {"a NaN scale", [](QRXRPCData& r) { r.fLineScale = std::nan(""); }, QRX_ERROR_INVALID_PARAMETER},
    };
    for (const SRpc& row : rpcs) {
        SCOPED_TRACE(row.pName);
        QRXRPCData rpc = ValidRpc();
        row.change(rpc);
        EXPECT_EQ(QRXmetaSetRpcData(grey.Get(), &rpc), row.eExpected);
        if (row.eExpected != QRX_ERROR_NONE) {
            EXPECT_THAT(QRXThreadErrorText(QRX_ERROR_INVALID_PARAMETER), HasSubstr(": RPC parameters are invalid."));
        }
    }
    // The height-offset row was the last accepted one, so its -1e9 must still be held after the
    // refused rows.
    QRXRPCData* pRpc = nullptr;
    ASSERT_EQ(QRXGetViewRPCData(grey.Get(), &pRpc), QRX_ERROR_NONE);
    ASSERT_NE(pRpc, nullptr);
    EXPECT_EQ(pRpc->fHeightOffset, -1e9);
    (void)QRXmetaFreeRpcData(pRpc);

    // Null records, and the box walk of the registry entry.
    EXPECT_EQ(QRXmetaSetStatistics(grey.Get(), nullptr), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QRXmetaSetRpcData(grey.Get(), nullptr), QRX_ERROR_INVALID_PARAMETER);
    // FindBox on the view finds the 'jp2h' box and returns null for a type the file does not hold.
    EXPECT_NE(grey.Get()->FindBox(SDK::MakeBoxType("jp2h"), nullptr), nullptr);
    EXPECT_EQ(grey.Get()->FindBox(SDK::MakeBoxType("none"), nullptr), nullptr);
}

// Setters change only what the open view holds: the bytes stay the same and a reopened view has no
// statistics.
TEST_F(JP2MetadataEdit, SettersNeverTouchTheFile)
{
    const std::string path = Copy("utm.jp2", "untouched.jp2");
    const std::string before = ReadWholeFile(path);
    {
        COpenView view(path);
        ASSERT_EQ(view.OpenResult(), QRX_ERROR_NONE);
        const Statistics statistics = BandStatistics({16});
        ASSERT_EQ(QRXmetaSetStatistics(view.Get(), statistics.get()), QRX_ERROR_NONE);
        const QRXRPCData rpc = ValidRpc();
        ASSERT_EQ(QRXmetaSetRpcData(view.Get(), &rpc), QRX_ERROR_NONE);
    }
    EXPECT_EQ(ReadWholeFile(path), before);
    COpenView again(path);
    ASSERT_EQ(again.OpenResult(), QRX_ERROR_NONE);
    QRXFileStatistics* pRead = nullptr;
    EXPECT_EQ(QRXmetaGetStatistics(again.Get(), &pRead), QRX_ERROR_NONE);
    EXPECT_EQ(pRead, nullptr);
}

// ---- The georeferencing rewrite -----------------------------------------------------------------

struct SRewriteRow {
    // The source file in the suite's shared directory.
    const char* pSource;
    // What the old georeferencing was made of, in file order (becoming 'free').
    std::vector<std::string> freedTypes;
};

TEST_F(JP2MetadataEdit, EditByNameFreesTheOldBoxesAndAppendsGMLAfterTheCodeStream)
{
    const std::vector<SRewriteRow> rows = {
        {"utm.jp2", {"uuid", "asoc"}},        // GDAL's boxes before the code stream
        {"utm_after.jp2", {"asoc", "uuid"}},  // and after it
        {"plain_xml.jp2", {}},                // none; an open-ended code stream and an XML note
        {"plain_geolocation.jp2", {"xml "}},  // a geolocation box and the note
    };
    for (const SRewriteRow& row : rows) {
        SCOPED_TRACE(row.pSource);
        // Every row edits a fresh copy under the same name, replacing the previous row's file.
        const std::string path = Copy(row.pSource, "edit.jp2");
        const std::string before = ReadWholeFile(path);
        const std::string pixels = Decoded(path);
        ASSERT_FALSE(pixels.empty());

        // WGS84 with NUTM33 is expected to come out as EPSG 32633 in gdalinfo and in the
        // projection read back.
        const EditInfo info = NewEditInfo("WGS84", "NUTM33", 300000.0, 5000000.0, 10.0);
        ASSERT_EQ(EditByName(path, *info), QRX_ERROR_NONE);

        const std::string after = ReadWholeFile(path);
        const std::vector<STopBox> oldBoxes = TopBoxes(before), newBoxes = TopBoxes(after);
        // The rewrite appends boxes and removes none, so the new file has more top-level boxes
        // than the old one.
        ASSERT_GT(newBoxes.size(), oldBoxes.size());
        // Every old box keeps its place and length; the georeferencing ones are free now.
        std::vector<std::string> freed;
        // Indexes line up because old boxes keep their offsets and new ones come only after them.
        for (size_t i = 0; i < oldBoxes.size(); ++i) {
            EXPECT_EQ(newBoxes[i].nOffset, oldBoxes[i].nOffset);
            if (newBoxes[i].type != oldBoxes[i].type) {
                EXPECT_EQ(newBoxes[i].type, "free");
                EXPECT_EQ(newBoxes[i].nLength, oldBoxes[i].nLength);
                freed.push_back(oldBoxes[i].type);
            }
            if (oldBoxes[i].type == "jp2c") {
                // An open-ended code stream (LBox 0 in the plain files) gets its real length, so
                // boxes can follow it; a stored length stays the same.
                EXPECT_EQ(newBoxes[i].nLBox, oldBoxes[i].nLength);  // closed at its real length
            }
        }
        EXPECT_EQ(freed, row.freedTypes);
        EXPECT_EQ(newBoxes.back().type, "asoc");
        // The appended 'asoc' starts where the old file ended.
        EXPECT_EQ(newBoxes.back().nOffset, before.size());
        // The note is no geolocation and stays an 'xml ' box.
        const std::vector<std::string> types = TypesOf(newBoxes);
        // One 'xml ' box when the source held the note, none otherwise; in the geolocation file
        // the other 'xml ' box is freed and the note stays.
        EXPECT_EQ(std::count(types.begin(), types.end(), "xml "),
                  before.find(kNote) != std::string::npos ? 1 : 0);

        // The decoded picture must match the one taken before the rewrite byte for byte.
        EXPECT_EQ(Decoded(path), pixels);
        const std::string json = GdalJson(path);
        EXPECT_EQ(GdalEpsgCode(json), 32633);
        EXPECT_THAT(GdalGeoTransform(json), ::testing::ElementsAre(300000.0, 10.0, 0.0, 5000000.0, 0.0, -10.0));
        const EditInfo read = ReadInfo(path);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->fOriginX, 300000.0);
        EXPECT_EQ(read->fCellIncrementY, -10.0);
        // The GML description names the EPSG code.
        EXPECT_STREQ(read->szProjection, "epsg:32633");
        EXPECT_STREQ(read->szDatum, "epsg:32633");
    }
}

TEST_F(JP2MetadataEdit, RegistrationsWithoutGMLFallBackToGeoJP2OrRemoveTheGeoreferencing)
{
    // A registration without an EPSG code has no GML description: a GeoJP2 box follows instead.
    {
        // LOCAL has no EPSG code, so no GML is written and the file ends with a GeoJP2 'uuid' box.
        const std::string path = Copy("utm.jp2", "geojp2.jp2");
        const std::string pixels = Decoded(path);
        const EditInfo info = NewEditInfo("WGS84", "LOCAL", 1000.0, 2000.0, 2.0);
        ASSERT_EQ(EditByName(path, *info), QRX_ERROR_NONE);
        const std::vector<STopBox> boxes = TopBoxes(ReadWholeFile(path));
        EXPECT_EQ(boxes.back().type, "uuid");
        EXPECT_EQ(Decoded(path), pixels);
        EXPECT_THAT(GdalGeoTransform(GdalJson(path)), ::testing::ElementsAre(1000.0, 2.0, 0.0, 2000.0, 0.0, -2.0));
        const EditInfo read = ReadInfo(path);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->fOriginX, 1000.0);
        EXPECT_EQ(read->fCellIncrementX, 2.0);
    }
    // The RAW default frees the old boxes and writes nothing: 109, and that result is kept.
    {
        // GDAL's file holds a 'uuid' and an 'asoc' box, the two expected to turn 'free'.
        const std::string path = Copy("utm.jp2", "raw.jp2");
        const std::string before = ReadWholeFile(path);
        const std::string pixels = Decoded(path);
        EditInfo raw = NewEditInfo("RAW", "RAW", 0.0, 0.0, 1.0);
        EXPECT_EQ(EditByName(path, *raw), QRX_ERROR_GEOREFERENCE_NOT_ALLOWED);
        const std::string after = ReadWholeFile(path);
        // The old boxes are freed in place and nothing is appended, so the size stays the same.
        EXPECT_EQ(after.size(), before.size());
        EXPECT_THAT(TypesOf(TopBoxes(after)), ::testing::Contains("free").Times(2));
        EXPECT_EQ(Decoded(path), pixels);
        // gdalinfo then finds no EPSG code, reported as 0.
        EXPECT_EQ(GdalEpsgCode(GdalJson(path)), 0);
        const EditInfo read = ReadInfo(path);
        ASSERT_NE(read, nullptr);
        EXPECT_STREQ(read->szProjection, "RAW");
    }
}

TEST_F(JP2MetadataEdit, FailuresLeaveTheFileByteForByte)
{
    const EditInfo info = NewEditInfo("WGS84", "NUTM33", 300000.0, 5000000.0, 10.0);
    // How many steps an uninterrupted rewrite takes; each one failing in turn.
    static int s_nSteps = 0;
    static int s_nFailAt = 0;
    {
        const std::string path = Copy("utm.jp2", "count.jp2");
        s_nSteps = 0;
        // A hook that returns true at every step lets the rewrite finish while counting its steps.
        QRX::detail::SetRewriteStepHook([](const char*) { return ++s_nSteps > 0; });
        ASSERT_EQ(EditByName(path, *info), QRX_ERROR_NONE);
        QRX::detail::SetRewriteStepHook(nullptr);
        ASSERT_GT(s_nSteps, 2);
        // The counting copy is removed so the listing taken next holds only edit.jp2.
        std::remove(path.c_str());
    }
    // The listing every failed rewrite must leave behind: the copied edit.jp2 and nothing else.
    const std::vector<std::string> entries = [&] {
        (void)Copy("utm.jp2", "edit.jp2");
        return DirectoryEntries(m_Dir.Path());
    }();
    // Each step fails once in turn; with 5 steps this runs 5 rewrites, failing at steps 1 to 5.
    for (int nFailAt = 1; nFailAt <= s_nSteps; ++nFailAt) {
        SCOPED_TRACE(nFailAt);
        const std::string path = Copy("utm.jp2", "edit.jp2");
        const std::string before = ReadWholeFile(path);
        s_nFailAt = nFailAt;
        s_nSteps = 0;
        // The hook returns false exactly at step s_nFailAt, which makes the rewrite stop there.
        QRX::detail::SetRewriteStepHook([](const char*) { return ++s_nSteps != s_nFailAt; });
        EXPECT_NE(EditByName(path, *info), QRX_ERROR_NONE);
        QRX::detail::SetRewriteStepHook(nullptr);
        EXPECT_EQ(ReadWholeFile(path), before);
        // No temporary or backup file may outlive a failed rewrite.
        EXPECT_EQ(DirectoryEntries(m_Dir.Path()), entries);
    }

    // Files that cannot be rewritten: cut short, a bare code stream, a missing name.
    struct SRow {
        const char* pName;
        std::string bytes;
        const char* pExtension;
    };
    const std::string utm = ReadWholeFile(*s_pSources / "utm.jp2");
    const std::vector<STopBox> boxes = TopBoxes(utm);
    // Taken from GDAL's file, which holds a 'jp2h' box.
    const auto header = *std::find_if(boxes.begin(), boxes.end(), [](const STopBox& b) { return b.type == "jp2h"; });
    std::string codeStream;
    for (const STopBox& box : boxes)
        if (box.type == "jp2c")
            codeStream = utm.substr(box.nOffset + 8, box.nLength - 8);
    std::string overlong = utm;
    // LBox 0x7FFFFFFF claims about 2 GiB, far past the end of the file.
    overlong.replace(header.nOffset, 4, std::string("\x7f\xff\xff\xff", 4));
    const std::vector<SRow> rows = {
        {"cut inside the header box", utm.substr(0, header.nOffset + header.nLength / 2), ".jp2"},
        {"a header box longer than the file", overlong, ".jp2"},
        {"a bare code stream", codeStream, ".j2k"},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pName);
        const std::string name = std::string("bad") + row.pExtension;
        m_Dir.Write(name, row.bytes);
        // Each bad file is refused and left as written.
        EXPECT_NE(EditByName(m_Dir / name, *info), QRX_ERROR_NONE);
        EXPECT_EQ(ReadWholeFile(m_Dir / name), row.bytes);
    }
    EXPECT_NE(EditByName(m_Dir / "missing.jp2", *info), QRX_ERROR_NONE);

    // A directory without write access (root writes anyway).
    if (::geteuid() != 0) {
        m_Dir.MakeDir("locked");
        const std::string path = m_Dir / "locked/edit.jp2";
        m_Dir.Write("locked/edit.jp2", utm);
        ASSERT_EQ(::chmod((m_Dir / "locked").c_str(), 0500), 0);
        EXPECT_NE(EditByName(path, *info), QRX_ERROR_NONE);
        EXPECT_EQ(ReadWholeFile(path), utm);
        // The refused rewrite left nothing beside the file in the locked directory.
        EXPECT_EQ(DirectoryEntries(m_Dir / "locked"), std::vector<std::string>{"edit.jp2"});
        // Write access is restored so the scratch directory can be removed.
        ASSERT_EQ(::chmod((m_Dir / "locked").c_str(), 0700), 0);
    }
}

TEST_F(JP2MetadataEdit, ACodeStreamBoxTooLongForItsLengthFieldIsRefusedBeforeAnyCopy)
{
    // The open-ended code stream grown past 4 GiB by a sparse tail.
    const std::string path = Copy("plain_xml.jp2", "huge.jp2");
    const std::string head = ReadWholeFile(path);
    // 2^32 + 4096 bytes: the open-ended code stream now runs past what a 32-bit LBox can hold when
    // it is closed at its real length.
    const uint64_t nSize = (uint64_t{1} << 32) + 4096;
    // truncate extends the file with a zero-filled tail, allocating no blocks for it.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(nSize)), 0);
    struct stat before {};
    // The inode and block count are taken before the edit: the same inode shows the file was not
    // replaced, the same block count that nothing was written into the tail.
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const std::vector<std::string> entries = DirectoryEntries(m_Dir.Path());

    {
        // The file itself opens: the refusal is the rewrite's.
        COpenView view(path);
        EXPECT_EQ(view.OpenResult(), QRX_ERROR_NONE);
    }
    const EditInfo info = NewEditInfo("WGS84", "NUTM33", 300000.0, 5000000.0, 10.0);
    EXPECT_EQ(EditByName(path, *info), QRX_ERROR_UNSUPPORTED_FILE_TYPE);
    EXPECT_THAT(QRXThreadErrorText(QRX_ERROR_UNSUPPORTED_FILE_TYPE), HasSubstr("4 GiB"));
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(uint64_t(after.st_size), nSize);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_blocks, before.st_blocks);
    std::ifstream in(path, std::ios::binary);
    // The bytes written before the extension must still start the file.
    std::string start(head.size(), '\0');
    in.read(start.data(), std::streamsize(start.size()));
    EXPECT_EQ(start, head);
    EXPECT_EQ(DirectoryEntries(m_Dir.Path()), entries);
}

TEST_F(JP2MetadataEdit, AnOpenViewKeepsReadingTheRewrittenFile)
{
    const std::string path = Copy("utm.jp2", "open.jp2");
    COpenView view(path);
    ASSERT_EQ(view.OpenResult(), QRX_ERROR_NONE);
    const std::vector<uint8_t> pixels = view.ReadAll();
    ASSERT_FALSE(pixels.empty());
    // Block 0 must exist for the packet reads below.
    ASSERT_GT(view.File()->GetBlockCount(), 0u);
    // Reads block 0 from the file, copies its bytes and frees the buffer; empty when the read
    // returns null.
    const auto packet = [&] {
        uint32_t nLength = 0;
        uint8_t* p = view.File()->ReadBlock(0, nLength);
        const std::vector<uint8_t> bytes = p != nullptr ? std::vector<uint8_t>(p, p + nLength) : std::vector<uint8_t>();
        QRXMemFree(p);
        return bytes;
    };
    const std::vector<uint8_t> firstPacket = packet();
    ASSERT_FALSE(firstPacket.empty());

    const EditInfo info = NewEditInfo("WGS84", "NUTM33", 300000.0, 5000000.0, 10.0);
    // The JP2 registry entry's rewrite works on the file behind an open view rather than on a
    // name.
    const SDK::SFormatEntry& entry = SDK::CFormatRegistry::GetEntry(SDK::FILE_KIND_JP2);
    ASSERT_NE(entry.pfnRewriteGeoreferenceBoxes, nullptr);
    ASSERT_EQ(entry.pfnRewriteGeoreferenceBoxes(*view.File(), *info).GetCode(), QRX_ERROR_NONE);

    // The open file's own information holds the new georeferencing after the rewrite, with no
    // reopening.
    EXPECT_EQ(view.File()->GetFileInfo()->fOriginX, 300000.0);
    EXPECT_STREQ(view.File()->GetFileInfo()->szProjection, "NUTM33");
    EXPECT_EQ(view.ReadAll(), pixels);
    // Packet bytes come from the stream, which now reads the new file.
    EXPECT_EQ(packet(), firstPacket);
    EXPECT_EQ(GdalEpsgCode(GdalJson(path)), 32633);

    // A second commit on the same open file frees the structure the first one appended.
    const EditInfo second = NewEditInfo("WGS84", "NUTM33", 310000.0, 5100000.0, 20.0);
    // The first commit's 'asoc' is freed and a new one appended, leaving one; GDAL's 'uuid' was
    // freed by the first commit.
    ASSERT_EQ(entry.pfnRewriteGeoreferenceBoxes(*view.File(), *second).GetCode(), QRX_ERROR_NONE);
    const std::vector<std::string> types = TypesOf(TopBoxes(ReadWholeFile(path)));
    EXPECT_EQ(std::count(types.begin(), types.end(), "asoc"), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), "uuid"), 0);
    EXPECT_THAT(GdalGeoTransform(GdalJson(path)), ::testing::ElementsAre(310000.0, 20.0, 0.0, 5100000.0, 0.0, -20.0));
    EXPECT_EQ(view.ReadAll(), pixels);
    EXPECT_EQ(packet(), firstPacket);
}

// ---- A killed rewrite ---------------------------------------------------------------------------

int g_nKillAt = -1;
// Globals, as the hook is a plain function that cannot capture.
int g_nStepsSeen = 0;

// Counts steps and kills the process at step g_nKillAt; with -1 the count never matches, so the
// hook only counts.
bool KillAtStep(const char*)
{
    if (++g_nStepsSeen == g_nKillAt)
        ::raise(SIGKILL);
    return true;
}

TEST_F(JP2MetadataEdit, AKilledRewriteLeavesTheOldOrTheNewFileWhole)
{
    // The fast style runs each death-test statement in a forked child, which then inherits the
    // open state of this process.
    GTEST_FLAG_SET(death_test_style, "fast");
    const std::string path = Copy("utm.jp2", "killed.jp2");
    const std::string original = ReadWholeFile(path);
    const std::string pixels = Decoded(path);
    const EditInfo info = NewEditInfo("WGS84", "NUTM33", 300000.0, 5000000.0, 10.0);

    g_nKillAt = -1;
    g_nStepsSeen = 0;
    QRX::detail::SetRewriteStepHook(KillAtStep);
    // An uninterrupted run first, giving the step count and the new file.
    ASSERT_EQ(EditByName(path, *info), QRX_ERROR_NONE);
    QRX::detail::SetRewriteStepHook(nullptr);
    const int nSteps = g_nStepsSeen;
    // Two different whole states, the original and the rewritten file; a kill at any step must
    // leave one of them.
    const std::set<std::string> whole = {original, ReadWholeFile(path)};
    ASSERT_EQ(whole.size(), 2u);
    // Both whole states open in the second decoder too.
    if (ToolAvailable("grk_decompress")) {
        for (const std::string& state : whole) {
            m_Dir.Write("state.jp2", state);
            EXPECT_EQ(std::system(("grk_decompress -i '" + (m_Dir / "state.jp2") + "' -o '" + (m_Decoded / "grk.pgm") +
                                   "' >/dev/null 2>&1")
                                      .c_str()),
                      0);
        }
        std::remove((m_Dir / "state.jp2").c_str());
    }

    for (int nKillAt = 1; nKillAt <= nSteps; ++nKillAt) {
        SCOPED_TRACE(nKillAt);
        // Each kill starts from the original bytes.
        m_Dir.Write("killed.jp2", original);
        g_nKillAt = nKillAt;
        // SIGKILL cannot be caught, so the child gets no chance to clean up; if no step killed it,
        // _Exit(0) ends it and the expectation fails.
        EXPECT_EXIT(
            {
                g_nStepsSeen = 0;
                QRX::detail::SetRewriteStepHook(KillAtStep);
                (void)EditByName(path, *info);
                std::_Exit(0);
            },
            ::testing::KilledBySignal(SIGKILL), "");
        // The file is exactly the old or the new one, never a mix.
        EXPECT_EQ(whole.count(ReadWholeFile(path)), 1u);
        EXPECT_EQ(Decoded(path), pixels);
        // A replacement that never got its name leaves nothing; one that did is cleaned by the next edit.
        for (const std::string& name : DirectoryEntries(m_Dir.Path()))
            if (name != "killed.jp2")
                std::remove((m_Dir / name).c_str());
    }
}

}  // namespace
}  // namespace QRX::test
