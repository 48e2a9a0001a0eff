// The metadata and statistics boxes of version 3 files: reading them from crafted files, the file
// object's setters and their refusals, and writing edited boxes back in place through the rollback
// journal, also when the writing process is killed at any step.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/file_stream.h"
#include "runtime/memory.h"
#include "runtime/raw_file.h"
#include "runtime/safe_rewrite.h"
#include "runtime/thread_error.h"
#include "tests/support/file_bytes.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/test_data.h"
#include "tests/vav/boxes/version3_test_file.h"
#include "tests/vav/support/flat_view_reading.h"
#include "vav/boxes/metadata_boxes.h"
#include "vav/file/vav_file.h"
#include "view/file_info.h"
#include "view/metadata_records.h"

namespace {

using Bytes = std::vector<uint8_t>;
using QRX::CError;
using QRX::VAV::CFile;
using QRX::test::v3::CBytes;
using ::testing::HasSubstr;

using QRX::test::ReadFileBytes;
using QRX::test::WriteFileBytes;

// Appends n as eight bytes, least significant first: 0x0102 gives 02 01 00 00 00 00 00 00.
void LE64(CBytes& bytes, uint64_t n)
{
    for (int i = 0; i < 8; ++i)
        bytes.U8(uint8_t(n >> (8 * i)));
}

// The top-level boxes of a file: (type, offset, length).
struct SBoxAt {
    std::string type;
    uint64_t nOffset;
    uint64_t nLength;
};
// Walks the top-level boxes from offset 0. Each box's length is read as a big-endian 32-bit value,
// and its type is the four bytes after that length. Each next box starts at offset + length. For
// example, a box starting 00 00 00 10 'f' 't' 'y' 'p' is recorded as type "ftyp" with length 16,
// and the next box is read at offset 16.
std::vector<SBoxAt> TopBoxes(const Bytes& d)
{
    std::vector<SBoxAt> boxes;
    for (uint64_t o = 0; o + 8 <= d.size();) {
        uint64_t n = (uint64_t(d[o]) << 24) | (uint64_t(d[o + 1]) << 16) | (uint64_t(d[o + 2]) << 8) | d[o + 3];
        // A 32-bit length of 1 means the box uses a 64-bit big-endian length, held in the eight
        // bytes right after the type. The loop below builds that value, and i == 0 drops the 1 it
        // replaces.
        if (n == 1)
            for (int i = 0; i < 8; ++i)
                n = (i == 0 ? 0 : n << 8) | d[o + 8 + i];
        // No box is shorter than its own 8-byte header. Stopping here also keeps a zero length
        // from looping forever at the same offset.
        if (n < 8)
            break;
        boxes.push_back({std::string(d.begin() + o + 4, d.begin() + o + 8), o, n});
        o += n;
    }
    return boxes;
}

// Lists only the box types in file order, so tests can match the whole layout with ElementsAre.
std::vector<std::string> TypesOf(const Bytes& d)
{
    std::vector<std::string> types;
    for (const SBoxAt& box : TopBoxes(d))
        types.push_back(box.type);
    return types;
}

// A file object open on a local file, read only or as the header editor opens it.
struct SOpenFile {
    QRX::CFileIOStream plain;
    QRX::CEditorFileStream editor;
    // The file keeps a pointer to whichever stream opened it. Members are destroyed in reverse
    // order, so file goes before both streams.
    CFile file;
    // Holds the first failure, from either the stream open or the file open. Callers must check it
    // before using file.
    CError error;
    SOpenFile(const std::string& path, bool bEditor)
    {
        const QRX::CWideText name(QRXUtf8ToWide(path));
        QRX::CFileIOStream& stream = bEditor ? editor : plain;
        // Only one of the two streams is opened. The editor stream is opened for writing with
        // write sharing, and the plain stream through its ordinary Open.
        error = bEditor ? stream.OpenWithFlags(name, QRX_FILE_OPEN_WRITE | QRX_FILE_OPEN_SHARE_WRITE)
                        : stream.Open(name, false);
        if (!error.Failed())
            error = file.Open(&stream);
    }
    // Closes the file before the streams it reads from. Both streams are closed even though one
    // was never opened, and every Close result is ignored.
    ~SOpenFile()
    {
        (void)file.Close();
        (void)plain.Close();
        (void)editor.Close();
    }
};

class VavMetadataBoxes : public ::testing::Test {
protected:
    void SetUp() override { m_Base = ReadFileBytes(QRX::test::DataPath("vav/v3_plain.vav")); }
    // Clears any rewrite hook a test left installed. This matters when a failed ASSERT returns
    // from the test before that test clears its own hook.
    void TearDown() override { QRX::detail::SetRewriteStepHook(nullptr); }

    // Copies the plain version 3 file and appends each crafted box after its last box, in the
    // order given. The result is written into the scratch directory. With the default name, each
    // call overwrites the same file.
    std::string FileWith(const std::vector<Bytes>& boxes, const std::string& name = "boxes.vav")
    {
        Bytes bytes = m_Base;
        for (const Bytes& box : boxes)
            bytes.insert(bytes.end(), box.begin(), box.end());
        const std::string path = m_Dir / name;
        WriteFileBytes(path, bytes);
        return path;
    }

    Bytes m_Base;
    QRX::test::CScratchDirectory m_Dir;
};

// Packs the first four characters big-endian into the type code, so 'c' of "csta" lands in the top
// byte. pType must hold at least four characters.
Bytes Box(const char* pType, const CBytes& content)
{
    CBytes box;
    uint32_t nType = 0;
    for (int i = 0; i < 4; ++i)
        nType = (nType << 8) | uint8_t(pType[i]);
    box.Box(nType, content.Data());
    return box.Data();
}

// 'csta': n bands of k buckets, bucket i of band b counting 1000 b + i.
Bytes Csta(uint32_t nBands, uint32_t nBuckets, uint32_t nBandsWritten)
{
    CBytes content;
    content.U32(nBands).U32(nBuckets);
    for (uint32_t b = 0; b < nBandsWritten; ++b) {
        for (int v = 0; v < 6; ++v)
            content.F32(float(10 * b + v));
        for (uint32_t i = 0; i < nBuckets; ++i)
            LE64(content, 1000 * b + i);
    }
    return Box("csta", content);
}

// 'cst2' with the given bucket count per band; the content cut by nCut bytes.
Bytes Cst2(const std::vector<uint32_t>& buckets, size_t nCut = 0, uint32_t nDeclaredBands = 0)
{
    CBytes content;
    content.U32(nDeclaredBands != 0 ? nDeclaredBands : uint32_t(buckets.size()));
    for (uint32_t b = 0; b < buckets.size(); ++b) {
        for (int v = 0; v < 8; ++v)
            content.F32(float(10 * b + v));
        content.U32(buckets[b]);
        for (uint32_t i = 0; i < buckets[b]; ++i)
            LE64(content, 1000 * b + i);
    }
    Bytes data = content.Data();
    data.resize(data.size() - nCut);
    CBytes cut;
    // The cut bytes are wrapped in a new CBytes because Box takes its content in that form. The
    // box length then shrinks with the cut.
    cut.Append(data);
    return Box("cst2", cut);
}

// One band whose bucket count claims far more counts than follow.
Bytes Cst2Claiming(uint32_t nBuckets)
{
    CBytes content;
    content.U32(1);
    for (int v = 0; v < 8; ++v)
        content.F32(float(v));
    content.U32(nBuckets);
    LE64(content, 7);
    return Box("cst2", content);
}

// Writes a 32-bit length, then the text. A nonzero nDeclared replaces the true length, so a box
// can claim more text than it holds.
Bytes Meta(const std::string& text, uint32_t nDeclared = 0)
{
    CBytes content;
    content.U32(nDeclared != 0 ? nDeclared : uint32_t(text.size())).Text(text);
    return Box("meta", content);
}

// Stores 0.5, 1.5, 2.5 and so on as the raw IEEE bits of each double, least significant byte
// first. memcpy takes the bits without type punning. 92 values make the 736 bytes that a whole
// record fills.
Bytes Rpcd(size_t nValues)
{
    CBytes content;
    for (size_t i = 0; i < nValues; ++i) {
        const double d = 0.5 + double(i);
        uint64_t n = 0;
        std::memcpy(&n, &d, 8);
        LE64(content, n);
    }
    return Box("rpcd", content);
}

struct SStatisticsDeleter {
    void operator()(QRXFileStatistics* p) const { (void)QRXmetaFreeStatistics(p); }
};
using Statistics = std::unique_ptr<QRXFileStatistics, SStatisticsDeleter>;

// A failed call is only a non-fatal expectation. The returned pointer owns the result and is null
// when the file yields no statistics.
Statistics StatisticsOf(CFile& file)
{
    QRXFileStatistics* p = nullptr;
    EXPECT_FALSE(file.GetFileStatistics(&p).Failed());
    return Statistics(p);
}

// Maps an absent field to "(null)", so comparisons print it instead of building a string from a
// null pointer.
std::u16string Text(const char16_t* p)
{
    return p != nullptr ? std::u16string(p) : std::u16string(u"(null)");
}

TEST_F(VavMetadataBoxes, CraftedBoxesReadAsFarAsTheyHoldAndNeverFailTheOpen)
{
    struct Row {
        const char* pName;
        std::vector<Bytes> boxes;
        std::function<void(CFile&)> check;
    };
    // Each row appends its boxes to the plain file, which must still open read-only. Its check
    // then shows how much of the crafted boxes was read.
    const std::vector<Row> rows = {
        {"csta n=2 k=256 from an 8-bit file", {Csta(2, 256, 2)},
         [](CFile& file) {
             Statistics s = StatisticsOf(file);
             ASSERT_NE(s, nullptr);
             ASSERT_EQ(s->nBandCount, 2u);
             EXPECT_EQ(s->pBandStats[1].nHistBucketCount, 256u);
             EXPECT_EQ(s->pBandStats[1].fHistMin, 0.0f);
             EXPECT_EQ(s->pBandStats[1].fHistMax, 256.0f);
             // Band 1's floats are 10 to 15, so 11 is its second float. Its bucket 255 holds 1000
             // + 255.
             EXPECT_EQ(s->pBandStats[1].fMin, 11.0f);
             EXPECT_EQ(s->pBandStats[1].pHistogram[255], 1255u);
         }},
        {"csta n=0", {Csta(0, 256, 0)}, [](CFile& file) { EXPECT_EQ(StatisticsOf(file), nullptr); }},
        {"csta beyond 1024 bands", {Csta(1025, 0, 0)}, [](CFile& file) { EXPECT_EQ(StatisticsOf(file), nullptr); }},
        {"csta claiming 2^32 - 1 buckets", {Csta(2, 0xFFFFFFFF, 0)},
         [](CFile& file) { EXPECT_EQ(StatisticsOf(file), nullptr); }},
        {"cst2 cut inside band 2's histogram", {Cst2({4, 4, 4}, 12)},
         [](CFile& file) {
             Statistics s = StatisticsOf(file);
             ASSERT_NE(s, nullptr);
             ASSERT_EQ(s->nBandCount, 3u);
             // Band 1 was written whole: bucket 3 holds 1000 + 3.
             EXPECT_EQ(s->pBandStats[1].pHistogram[3], 1003u);
             // Band 2's floats are 20 to 27, and its eighth float, 27, lies before the cut.
             EXPECT_EQ(s->pBandStats[2].fHistMax, 27.0f);
             // The histogram cut short is dropped whole rather than kept in part.
             EXPECT_EQ(s->pBandStats[2].pHistogram, nullptr);
         }},
        {"cst2 beyond 256 bands", {Cst2({1}, 0, 257)}, [](CFile& file) { EXPECT_EQ(StatisticsOf(file), nullptr); }},
        {"cst2 claiming 2^32 - 1 buckets", {Cst2Claiming(0xFFFFFFFF)},
         [](CFile& file) {
             Statistics s = StatisticsOf(file);
             ASSERT_NE(s, nullptr);
             EXPECT_EQ(s->pBandStats[0].pHistogram, nullptr);
         }},
        {"cst2 preferred over csta", {Csta(1, 2, 1), Cst2({3})},
         [](CFile& file) {
             Statistics s = StatisticsOf(file);
             ASSERT_NE(s, nullptr);
             // Three buckets come from the cst2 box; the csta box declared only two.
             EXPECT_EQ(s->pBandStats[0].nHistBucketCount, 3u);
         }},
        {"meta under another root, first of two elements, entities decoded",
         {Meta("<?xml version=\"1.0\"?><Other><Author>A &lt;b&gt; &amp; &#x263A;</Author><Author>second</Author>"
               "<Email></Email></Other>")},
         [](CFile& file) {
             const QRXFileMetaData* p = file.GetFileInfo()->pMetaData;
             ASSERT_NE(p, nullptr);
             // &lt;, &gt; and &amp; are decoded, and &#x263A; gives the single character U+263A.
             // The second Author element is ignored.
             EXPECT_EQ(Text(p->Author), u"A <b> & \u263A");
             // An empty element reads as an absent field.
             EXPECT_EQ(p->Email, nullptr);
         }},
        {"meta length beyond the box", {Meta("<a/>", 0xFFFFFFFF)},
         [](CFile& file) { EXPECT_EQ(file.GetFileInfo()->pMetaData, nullptr); }},
        {"rpcd whole", {Rpcd(92)},
         [](CFile& file) {
             QRXRPCData* p = nullptr;
             ASSERT_FALSE(file.GetRPCData(&p).Failed());
             ASSERT_NE(p, nullptr);
             // fErrorBias is the first stored value and fSampleDenominator[19] the 92nd, 0.5 + 91.
             EXPECT_EQ(p->fErrorBias, 0.5);
             EXPECT_EQ(p->fSampleDenominator[19], 91.5);
             (void)QRXmetaFreeRpcData(p);
         }},
        {"rpcd under 736 bytes keeps what it read", {Rpcd(12)},
         [](CFile& file) {
             QRXRPCData* p = nullptr;
             ASSERT_FALSE(file.GetRPCData(&p).Failed());
             ASSERT_NE(p, nullptr);
             // fHeightScale is the twelfth value, 0.5 + 11, the last one present. The next field,
             // fLineNumerator[0], stays zero.
             EXPECT_EQ(p->fHeightScale, 11.5);
             EXPECT_EQ(p->fLineNumerator[0], 0.0);
             // The short box counts as not present, yet GetRPCData still returns what was read.
             EXPECT_FALSE(file.GetRPCDataBox().m_bPresent);
             (void)QRXmetaFreeRpcData(p);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pName);
        SOpenFile open(FileWith(row.boxes), false);
        ASSERT_FALSE(open.error.Failed()) << open.error.GetCode();
        row.check(open.file);
    }
}

TEST_F(VavMetadataBoxes, AutoFilledBoxCarriesTheRatioAndTheTime)
{
    CBytes content;
    // The content is the ratio as a float, a one-byte text length, then the 20 characters of the
    // time.
    content.F32(12.0f).U8(20).Text("2026-12-13T07:00:00Z");
    SOpenFile open(FileWith({Box("autf", content)}), false);
    ASSERT_FALSE(open.error.Failed());
    EXPECT_EQ(open.file.GetAutoFilledBox().m_fActualRatio, 12.0f);
    EXPECT_EQ(open.file.GetAutoFilledBox().m_Time, "2026-12-13T07:00:00Z");

    // Written for 8-bit, 3-band 120 x 100 cells whose code stream is a twelfth of the cell bytes.
    struct Row {
        uint8_t nDepth;
        float fRatio;
    };
    for (const Row& row : {Row{8, 12.0f}, Row{16, 24.0f}}) {
        QRX::test::v3::CTestFile file;
        file.GetFileInfo()->nWidth = 120;
        file.GetFileInfo()->nHeight = 100;
        file.GetFileInfo()->nBands = 3;
        file.GetFileInfo()->nBitDepth = row.nDepth;
        // 120 x 100 x 3 = 36000 cell bytes, so the code stream is 3000 bytes after 16 more. The
        // expected ratios, 36000 / 3000 = 12 and 72000 / 3000 = 24 at 16 bits, show those 16 bytes
        // are not counted.
        file.GetQMFBox().m_nBoxLength = 16 + 120 * 100 * 3 / 12;
        QRX::test::v3::COutputStream out;
        ASSERT_FALSE(file.GetAutoFilledBox().UnParse(&file, out).Failed());
        EXPECT_EQ(file.GetAutoFilledBox().m_fActualRatio, row.fRatio);
        const Bytes bytes = out.Bytes();
        // The output is an 8-byte header, the 4-byte ratio, the length byte and 20 time
        // characters.
        ASSERT_EQ(bytes.size(), 8u + 4 + 1 + 20);
        EXPECT_EQ(bytes[12], 20);
        EXPECT_EQ(bytes[8 + 4 + 1 + 19], 'Z');
    }
}

// A record whose every field holds markup and non-ASCII text.
struct SMetaDataDeleter {
    void operator()(QRXFileMetaData* p) const { (void)QRXmetaFreeFileMetaData(p); }
};
using MetaData = std::unique_ptr<QRXFileMetaData, SMetaDataDeleter>;

// Puts the same text into the nine text fields through a pointer-to-member loop. The acquisition
// date is the leap day 2024-02-29, which the setter accepts.
MetaData MarkupMetaData(const std::u16string& text)
{
    QRXFileMetaData* p = nullptr;
    EXPECT_EQ(QRXmetaInitFileMetaData(&p), QRX_ERROR_NONE);
    for (char16_t* QRXFileMetaData::*pField :
         {&QRXFileMetaData::Classification, &QRXFileMetaData::AcquisitionSensorName,
          &QRXFileMetaData::CompressionSoftware, &QRXFileMetaData::Author, &QRXFileMetaData::Copyright,
          &QRXFileMetaData::Company, &QRXFileMetaData::Email, &QRXFileMetaData::Address, &QRXFileMetaData::Telephone})
        QRXmetaDupWide(&(p->*pField), text.c_str());
    QRXmetaDupWide(&p->AcquisitionDate, u"2024-02-29");
    return MetaData(p);
}

// Every band gets min 1, max 250 and a histogram range of 0 to 255, and bucket i counts 3 i. So
// bucket 255 counts 765, as ExpectEdited checks.
Statistics BandStatistics(uint32_t nBands, uint32_t nBuckets)
{
    QRXFileStatistics* p = nullptr;
    EXPECT_EQ(QRXmetaInitStatisticsUniform(&p, nBands, nBuckets), QRX_ERROR_NONE);
    for (uint32_t b = 0; b < nBands; ++b) {
        QRXBandStats& band = p->pBandStats[b];
        band.fMin = 1.0f;
        band.fMax = 250.0f;
        band.fHistMin = 0.0f;
        band.fHistMax = 255.0f;
        for (uint32_t i = 0; i < nBuckets; ++i)
            band.pHistogram[i] = i * 3;
    }
    return Statistics(p);
}

// Gives nonzero offsets and scales and one nonzero numerator. The test below breaks it with a zero
// latitude scale or a NaN line scale.
QRXRPCData ValidRpc()
{
    QRXRPCData rpc {};
    rpc.fLatitudeOffset = 45;
    rpc.fLongitudeOffset = 7;
    rpc.fLineScale = rpc.fSampleScale = rpc.fHeightScale = 100;
    rpc.fLatitudeScale = 1;
    rpc.fLongitudeScale = 1;
    rpc.fLineNumerator[3] = 0.25;
    return rpc;
}

TEST_F(VavMetadataBoxes, SettersRefuseWhatTheFileCannotHold)
{
    SOpenFile open(FileWith({}), true);
    ASSERT_FALSE(open.error.Failed());
    const uint32_t nBands = open.file.GetFileInfo()->nBands;
    ASSERT_EQ(open.file.GetFileInfo()->nBitDepth, 8u);
    // Two refused cases: one band more than the file has, and 257 buckets where an 8-bit file
    // allows at most 256.
    const Statistics oneBandMore = BandStatistics(nBands + 1, 0);
    const Statistics tooManyBuckets = BandStatistics(nBands, 257);
    QRXRPCData badRpc = ValidRpc();
    badRpc.fLatitudeScale = 0;
    QRXRPCData nanRpc = ValidRpc();
    nanRpc.fLineScale = std::nan("");
    MetaData badDate = MarkupMetaData(u"x");
    // The old date is freed and its pointer cleared before the new one is duplicated into the
    // field.
    QRXMemFree(badDate->AcquisitionDate);
    badDate->AcquisitionDate = nullptr;
    // 2023 is not a leap year, so the date is valid in form but not in the calendar.
    QRXmetaDupWide(&badDate->AcquisitionDate, u"2023-02-29");
    MetaData badFormat = MarkupMetaData(u"x");
    QRXMemFree(badFormat->AcquisitionDate);
    badFormat->AcquisitionDate = nullptr;
    QRXmetaDupWide(&badFormat->AcquisitionDate, u"24-02-29");

    struct Row {
        const char* pName;
        std::function<CError()> set;
        const char* pText;
    };
    CFile& file = open.file;
    const std::vector<Row> rows = {
        {"null statistics", [&] { return file.SetFileStatistics(nullptr); }, nullptr},
        {"a band more than the file", [&] { return file.SetFileStatistics(oneBandMore.get()); },
         ": Band number should be the same as current file."},
        {"257 buckets on 8 bits", [&] { return file.SetFileStatistics(tooManyBuckets.get()); },
         ": Histogram bucket count should be in range from 0 to 256. Band number: 0"},
        {"null coefficients", [&] { return file.SetRPCData(nullptr); }, nullptr},
        {"latitude scale 0", [&] { return file.SetRPCData(&badRpc); }, ": RPC parameters are invalid."},
        {"a NaN scale", [&] { return file.SetRPCData(&nanRpc); }, ": RPC parameters are invalid."},
        {"2023-02-29", [&] { return file.SetFileMetaData(badDate.get()); },
         ": Invalid date when setting AcquisitionDate."},
        {"24-02-29", [&] { return file.SetFileMetaData(badFormat.get()); },
         ": Wrong date format when setting AcquisitionDate."},
    };
    // Each refusal must return invalid parameter. Where a text is given, the thread's error text
    // for that code must contain it; the null rows check only the code.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pName);
        EXPECT_EQ(row.set().GetCode(), QRX_ERROR_INVALID_PARAMETER);
        if (row.pText != nullptr) {
            EXPECT_THAT(QRXThreadErrorText(QRX_ERROR_INVALID_PARAMETER), HasSubstr(row.pText));
        }
    }
    // No refused setter marks anything edited. A null metadata record is accepted and still marks
    // nothing.
    EXPECT_EQ(file.GetEditedBoxes(), 0u);
    EXPECT_FALSE(file.SetFileMetaData(nullptr).Failed());
    EXPECT_EQ(file.GetEditedBoxes(), 0u);
    EXPECT_FALSE(file.SetFileStatistics(BandStatistics(nBands, 256).get()).Failed());
    EXPECT_EQ(file.GetEditedBoxes(), CFile::kEditedStatistics);

    // One band of 256 buckets: 4 + 36 + 2048 bytes.
    QRX::VAV::CFile::CClientStatisticsV2VAVBox box;
    // 36 is the 8 floats plus the 32-bit bucket count, and 2048 is 256 counts of 8 bytes.
    ASSERT_EQ(box.SetStatistics(BandStatistics(1, 256).get()), QRX_ERROR_NONE);
    EXPECT_EQ(box.GetPayloadSize(), 2088u);
}

// Sets metadata, statistics and coefficients on a file open for editing and writes them.
CError EditEverything(const std::string& path, const std::u16string& text)
{
    SOpenFile open(path, true);
    if (open.error.Failed())
        return open.error;
    const MetaData metaData = MarkupMetaData(text);
    const Statistics statistics = BandStatistics(open.file.GetFileInfo()->nBands, 256);
    const QRXRPCData rpc = ValidRpc();
    for (CError error : {open.file.SetFileMetaData(metaData.get()), open.file.SetFileStatistics(statistics.get()),
                         open.file.SetRPCData(&rpc)}) {
        if (error.Failed())
            return error;
    }
    return open.file.WriteEditedBoxes();
}

void ExpectEdited(const std::string& path, const std::u16string& text)
{
    SOpenFile open(path, false);
    ASSERT_FALSE(open.error.Failed());
    const QRXFileMetaData* pMetaData = open.file.GetFileInfo()->pMetaData;
    ASSERT_NE(pMetaData, nullptr);
    EXPECT_EQ(Text(pMetaData->Author), text);
    EXPECT_EQ(Text(pMetaData->Telephone), text);
    EXPECT_EQ(Text(pMetaData->AcquisitionDate), u"2024-02-29");
    Statistics statistics = StatisticsOf(open.file);
    ASSERT_NE(statistics, nullptr);
    EXPECT_EQ(statistics->pBandStats[0].nHistBucketCount, 256u);
    EXPECT_EQ(statistics->pBandStats[0].pHistogram[255], 765u);
    EXPECT_EQ(statistics->pBandStats[0].fMax, 250.0f);
    QRXRPCData* pRpc = nullptr;
    ASSERT_FALSE(open.file.GetRPCData(&pRpc).Failed());
    ASSERT_NE(pRpc, nullptr);
    EXPECT_EQ(pRpc->fLineNumerator[3], 0.25);
    (void)QRXmetaFreeRpcData(pRpc);
}

TEST_F(VavMetadataBoxes, EditedBoxesAreWrittenInPlaceOrMovedToTheEnd)
{
    // The plain file has four top boxes, so this csta box sits fifth, at index 4.
    const std::string path = FileWith({Csta(1, 4, 1)});
    const Bytes before = ReadFileBytes(path);
    // A closing tag, an ampersand, both quote kinds and non-ASCII characters must all survive the
    // XML round trip.
    const std::u16string text = u"x</Author><Copyright>y & 'z' \"q\" \u00e9\u263A";
    ASSERT_FALSE(EditEverything(path, text).Failed());
    ExpectEdited(path, text);
    Bytes after = ReadFileBytes(path);
    // The old statistics became a free box of the same length; the new boxes follow.
    EXPECT_THAT(TypesOf(after), ::testing::ElementsAre("vav ", "ftyp", "vavh", "vavc", "free", "meta", "cst2", "rpcd"));
    EXPECT_EQ(TopBoxes(after)[4].nLength, TopBoxes(before)[4].nLength);
    // The plain file has three bands, so cst2 holds 4 + 3 x (36 + 2048) bytes after its header.
    EXPECT_EQ(TopBoxes(after)[6].nLength, 8u + 4 + 3 * (36 + 2048));
    // Every byte before the old statistics box is unchanged. The edit must not leave its journal
    // behind.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + int64_t(TopBoxes(before)[4].nOffset), after.begin()));
    EXPECT_FALSE(::access(QRX::detail::EditJournalPath(path).c_str(), F_OK) == 0);

    // The 'meta' payload is XML that a validating tool accepts.
    if (::access("/usr/bin/xmllint", X_OK) == 0) {
        const SBoxAt meta = TopBoxes(after)[5];
        // The XML starts 12 bytes into the box, after the 8-byte header and the 4-byte length.
        const std::string xml(after.begin() + int64_t(meta.nOffset + 12), after.begin() + int64_t(meta.nOffset + meta.nLength));
        const std::string xmlPath = m_Dir / "meta.xml";
        WriteFileBytes(xmlPath, Bytes(xml.begin(), xml.end()));
        EXPECT_EQ(std::system(("xmllint --noout '" + xmlPath + "' 2>&1").c_str()), 0);
    }

    // A longer text no longer fits: the 'meta' box, not the last, is freed and appended anew; a shorter
    // one after that is written in place.
    const std::u16string longer(300, u'L');
    // 300 characters in each field no longer fit the meta box. The cst2 and rpcd boxes keep their
    // sizes and stay in place.
    ASSERT_FALSE(EditEverything(path, longer).Failed());
    ExpectEdited(path, longer);
    after = ReadFileBytes(path);
    EXPECT_THAT(TypesOf(after),
                ::testing::ElementsAre("vav ", "ftyp", "vavh", "vavc", "free", "free", "cst2", "rpcd", "meta"));
    const size_t nSize = after.size();
    // The short text fits in the last meta box, so the file does not grow.
    ASSERT_FALSE(EditEverything(path, u"short").Failed());
    ExpectEdited(path, u"short");
    EXPECT_EQ(ReadFileBytes(path).size(), nSize);
}

TEST_F(VavMetadataBoxes, FilesWithoutBoxesRefuseTheRewriteUntouched)
{
    const std::string path = m_Dir / "v2.vav";
    WriteFileBytes(path, ReadFileBytes(QRX::test::DataPath("vav/v2_plain.vav")));
    const Bytes before = ReadFileBytes(path);
    SOpenFile open(path, true);
    ASSERT_FALSE(open.error.Failed());
    const QRXRPCData rpc = ValidRpc();
    ASSERT_FALSE(open.file.SetRPCData(&rpc).Failed());
    // The setter accepts the coefficients, but the write is refused. The file's bytes must stay
    // identical.
    EXPECT_EQ(open.file.WriteEditedBoxes().GetCode(), QRX_ERROR_UNSUPPORTED_FILE_TYPE);
    EXPECT_EQ(ReadFileBytes(path), before);
}

TEST_F(VavMetadataBoxes, ARewriteFailingAtAnyStepLeavesTheFileAndItsBoxes)
{
    const std::string path = FileWith({Csta(1, 4, 1)});
    const Bytes before = ReadFileBytes(path);
    // These are statics so that the capture-less hook lambda can reach them.
    static int s_nCalls;
    static int s_nFailAt;
    QRX::detail::SetRewriteStepHook([](const char*) { return ++s_nCalls != s_nFailAt; });
    // Fails the rewrite at step 1, then step 2, and so on, until an edit completes. Every failed
    // attempt must leave the file byte for byte as before, so each attempt starts from the same
    // file.
    for (s_nFailAt = 1;; ++s_nFailAt) {
        SCOPED_TRACE(s_nFailAt);
        s_nCalls = 0;
        const CError error = EditEverything(path, u"failing");
        if (!error.Failed())
            break;
        EXPECT_EQ(ReadFileBytes(path), before);
    }
    QRX::detail::SetRewriteStepHook(nullptr);
    ExpectEdited(path, u"failing");
}

// The kill test: the editing process dies at every step of the rewrite; the next open gives the file
// as it was or as the whole edit left it, never anything between, and reads every line.
TEST_F(VavMetadataBoxes, AKilledRewriteLeavesTheOldOrTheNewFileWhole)
{
    const std::string path = FileWith({Csta(1, 4, 1)});
    const Bytes original = ReadFileBytes(path);
    // One uninterrupted edit gives the only acceptable new bytes. Each killed round must end as
    // these bytes or as the original.
    ASSERT_FALSE(EditEverything(path, u"killed").Failed());
    const Bytes edited = ReadFileBytes(path);
    QRX::test::vav::CVavToolkit toolkit;
    const std::string pristine = m_Dir / "pristine.vav";
    WriteFileBytes(pristine, original);

    QRX::test::vav::SPlanes expected;
    {
        QRX::test::vav::CFlatView view;
        ASSERT_EQ(view.Open(pristine), QRX_ERROR_NONE);
        // The pixels of the unedited file are the reference that every later state must still
        // read.
        ASSERT_TRUE(view.Read({0, 0, 255, 191, 256, 192}, 3, expected));
        view.Close(true);
    }

    static int s_nCalls;
    static int s_nKillAt;
    bool bFinished = false;
    for (s_nKillAt = 1; !bFinished; ++s_nKillAt) {
        SCOPED_TRACE(s_nKillAt);
        // Every round starts from the original bytes. The child inherits s_nKillAt through the
        // fork.
        WriteFileBytes(path, original);
        const pid_t child = ::fork();
        if (child == 0) {
            s_nCalls = 0;
            QRX::detail::SetRewriteStepHook([](const char*) {
                // The child kills itself at the chosen step, so no cleanup code runs.
                if (++s_nCalls == s_nKillAt)
                    ::raise(SIGKILL);
                return true;
            });
            (void)EditEverything(path, u"killed");
            ::_exit(0);
        }
        int nStatus = 0;
        ASSERT_EQ(::waitpid(child, &nStatus, 0), child);
        // A normal exit means the kill step came after the last step, so this round is the final
        // one.
        bFinished = WIFEXITED(nStatus);
        {
            // This open must succeed whatever step was interrupted. Afterwards the file must equal
            // the original or the edited bytes, and no journal may remain.
            SOpenFile open(path, false);
            EXPECT_FALSE(open.error.Failed());
        }
        const Bytes now = ReadFileBytes(path);
        EXPECT_TRUE(now == original || now == edited);
        EXPECT_FALSE(::access(QRX::detail::EditJournalPath(path).c_str(), F_OK) == 0);
        QRX::test::vav::CFlatView view;
        ASSERT_EQ(view.Open(path), QRX_ERROR_NONE);
        QRX::test::vav::SPlanes planes;
        EXPECT_TRUE(view.Read({0, 0, 255, 191, 256, 192}, 3, planes));
        EXPECT_EQ(planes, expected);
        view.Close(true);
    }
}

}  // namespace
