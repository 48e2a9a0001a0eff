/*
 * Tests the conversion of file metadata and per-band statistics records to UTF-16 XML and back.
 * Records come from the init functions and sit in unique_ptrs whose deleters call the matching
 * free functions. Take copies a returned text into a u16string and frees it, and Fields flattens
 * the ten metadata fields so a whole record compares in one check. Each test writes or hand-builds
 * XML, parses it into a fresh record and compares fields, covering element order, escaping, null
 * arguments, failed allocations, NaN values and band indices, with a last check of well-formedness
 * by xmllint.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "runtime/thread_error.h"
#include "tests/view/failing_record_allocations.h"
#include "view/metadata_records.h"

namespace {

// Releases each record through the library even when a fatal assertion leaves the test early. The
// returned code is ignored.
struct MetaDataDeleter {
    void operator()(QRXFileMetaData* p) const { (void)QRXmetaFreeFileMetaData(p); }
};
struct StatisticsDeleter {
    void operator()(QRXFileStatistics* p) const { (void)QRXmetaFreeStatistics(p); }
};
using MetaData = std::unique_ptr<QRXFileMetaData, MetaDataDeleter>;
using Statistics = std::unique_ptr<QRXFileStatistics, StatisticsDeleter>;

MetaData NewMetaData()
{
    QRXFileMetaData* p = nullptr;
    // EXPECT is used rather than ASSERT because fatal assertions can only be used in functions
    // returning void. A failure is still recorded.
    EXPECT_EQ(QRXmetaInitFileMetaData(&p), QRX_ERROR_NONE);
    return MetaData(p);
}

Statistics NewStatistics(uint32_t nBands)
{
    QRXFileStatistics* p = nullptr;
    EXPECT_EQ(QRXmetaInitStatistics(&p, nBands, nullptr), QRX_ERROR_NONE);
    return Statistics(p);
}

std::u16string Take(char16_t* pText)
{
    // A null text becomes empty, so an output that was never set compares equal to an empty
    // string.
    std::u16string text = pText ? pText : u"";
    QRXMemFree(pText);
    return text;
}

std::u16string ToXml(const QRXFileMetaData& metaData)
{
    char16_t* pXml = nullptr;
    EXPECT_EQ(QRXmetaFileMetaDataToXml(&metaData, &pXml), QRX_ERROR_NONE);
    return Take(pXml);
}

std::u16string ToXml(const QRXFileStatistics& statistics)
{
    char16_t* pXml = nullptr;
    EXPECT_EQ(QRXmetaStatisticsToXml(&statistics, &pXml), QRX_ERROR_NONE);
    return Take(pXml);
}

void Set(char16_t*& field, const char16_t* pValue)
{
    QRXmetaDupWide(&field, pValue);
}

// The "(null)" marker keeps an unset field distinct from an empty one, which the Email case of the
// order test depends on.
std::u16string Field(const char16_t* p)
{
    return p ? p : u"(null)";
}

// All ten fields, "(null)" for an unset one.
std::vector<std::u16string> Fields(const QRXFileMetaData& m)
{
    return {Field(m.Classification),
            Field(m.AcquisitionDate),
            Field(m.AcquisitionSensorName),
            Field(m.CompressionSoftware),
            Field(m.Author),
            Field(m.Copyright),
            Field(m.Company),
            Field(m.Email),
            Field(m.Address),
            Field(m.Telephone)};
}

// This prologue must appear exactly, character for character, before the first field element,
// because the whole-document comparison below relies on it.
constexpr char16_t kHead[] = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<VAVMetaData "
                             u"version=\"1\">\n";

TEST(MetaDataXml, WritesTheSetFieldsInOrderAndReadsThemBack)
{
    MetaData written = NewMetaData();
    // Telephone is set before Author but written after it. The writer follows its fixed field
    // order rather than the order of setting, and it skips unset fields.
    Set(written->Telephone, u"555");
    Set(written->Author, u"Ann");
    const std::u16string xml = ToXml(*written);
    EXPECT_EQ(xml, std::u16string(kHead) + u"<Author>Ann</Author>\n<Telephone>555</Telephone>\n</VAVMetaData>");
    MetaData read = NewMetaData();
    EXPECT_EQ(QRXmetaParseFileMetaDataXml(read.get(), xml.c_str()), QRX_ERROR_NONE);
    // Comparing all ten fields also checks that the unset ones read back as unset.
    EXPECT_EQ(Fields(*read), Fields(*written));
}

TEST(MetaDataXml, ReaderFollowsTheElementOrder)
{
    const std::u16string n = u"(null)";
    struct Case {
        std::u16string xml;
        std::vector<std::u16string> expected;
    };
    const Case cases[] = {
        // Author before Classification is not found; what follows Classification's end is.
        {u"<Author>A</Author><Classification>C</Classification><Company>Co</"
         u"Company>",
         {u"C", n, n, n, n, n, u"Co", n, n, n}},
        // A missing closing tag ends the search.
        {u"<Classification>C</"
         u"Classification><AcquisitionDate>2020-01-01<Author>A</Author>",
         {u"C", n, n, n, n, n, n, n, n, n}},
        {u"", {n, n, n, n, n, n, n, n, n, n}},
        {u"<Email></Email>", {n, n, n, n, n, n, n, u"", n, n}},
    };
    // Each case parses into a fresh record, so fields the reader did not find show as "(null)".
    for (const Case& c : cases) {
        MetaData read = NewMetaData();
        EXPECT_EQ(QRXmetaParseFileMetaDataXml(read.get(), c.xml.c_str()), QRX_ERROR_NONE);
        EXPECT_EQ(Fields(*read), c.expected);
    }
    MetaData read = NewMetaData();
    // Unlike the statistics parser, this parser does not refuse a null text or a null record: both
    // return success.
    EXPECT_EQ(QRXmetaParseFileMetaDataXml(read.get(), nullptr), QRX_ERROR_NONE);
    EXPECT_EQ(QRXmetaParseFileMetaDataXml(nullptr, u"<Author>A</Author>"), QRX_ERROR_NONE);
}

TEST(MetaDataXml, MarkupInValuesIsEscapedAndReadsBackUnchanged)
{
    MetaData written = NewMetaData();
    Set(written->Author, u"x</Author><Copyright>y");
    // Covers &, both kinds of quote and both angle brackets; the round trip below also checks the
    // non-ASCII tail.
    Set(written->Company, u"Smith & \"Sons\" <Ltd> 'Co' \u00e9\u4e2d");
    const std::u16string xml = ToXml(*written);
    EXPECT_NE(xml.find(u"<Author>x&lt;/Author&gt;&lt;Copyright&gt;y</Author>"), std::u16string::npos);
    EXPECT_NE(xml.find(u"Smith &amp; &quot;Sons&quot; &lt;Ltd&gt; &apos;Co&apos;"), std::u16string::npos);
    MetaData read = NewMetaData();
    EXPECT_EQ(QRXmetaParseFileMetaDataXml(read.get(), xml.c_str()), QRX_ERROR_NONE);
    EXPECT_EQ(Fields(*read), Fields(*written));
    // A server's unescaped text reads as it stands.
    MetaData plain = NewMetaData();
    // Entities are decoded on reading, but a bare & or < that is not an entity is kept as it
    // stands, as long as the closing tag is found.
    EXPECT_EQ(QRXmetaParseFileMetaDataXml(plain.get(), u"<Company>A & B <c></Company>"), QRX_ERROR_NONE);
    EXPECT_EQ(Field(plain->Company), u"A & B <c>");
}

TEST(MetaDataXml, WritersRefuseNullArgumentsAndFailedAllocations)
{
    MetaData metaData = NewMetaData();
    Statistics statistics = NewStatistics(1);
    char16_t* pXml = nullptr;
    // Both writers and the statistics parser refuse a null input or output with INVALID_PARAMETER.
    EXPECT_EQ(QRXmetaFileMetaDataToXml(nullptr, &pXml), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QRXmetaFileMetaDataToXml(metaData.get(), nullptr), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QRXmetaStatisticsToXml(nullptr, &pXml), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QRXmetaStatisticsToXml(statistics.get(), nullptr), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QRXmetaParseStatisticsXml(nullptr, u""), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QRXmetaParseStatisticsXml(statistics.get(), nullptr), QRX_ERROR_INVALID_PARAMETER);
    {
        // While this object lives, the writer is expected to fail with INVALID_PARAMETER. The
        // block ends its scope before the last check.
        QRX::test::CFailingRecordAllocations failing(0);
        EXPECT_EQ(QRXmetaFileMetaDataToXml(metaData.get(), &pXml), QRX_ERROR_INVALID_PARAMETER);
    }
    // After every refusal the output pointer is still null, so nothing was handed back to free.
    EXPECT_EQ(pXml, nullptr);
}

TEST(StatisticsXml, WritesEachBandAndReadsItBack)
{
    Statistics written = NewStatistics(2);
    // The values cover NaN, zero, negatives, and a large and a small magnitude, so the
    // exponent-form text is tested in both directions.
    const float values[2][6] = {{1.0f, -2.5f, 255.0f, 100.125f, 99.0f, 3.25e-5f},
                                {NAN, 0.0f, 1e30f, -1.0f, 2.0f, 0.1f}};
    for (uint32_t b = 0; b < 2; ++b) {
        QRXBandStats& band = written->pBandStats[b];
        band.fMode = values[b][0];
        band.fMin = values[b][1];
        band.fMax = values[b][2];
        band.fMean = values[b][3];
        band.fMedian = values[b][4];
        band.fStdDev = values[b][5];
    }
    const std::u16string xml = ToXml(*written);
    // The output begins with the prologue and the root element, then band 0's attributes in a
    // fixed order, each in exponent form with six digits after the point.
    EXPECT_EQ(xml.substr(0, 124),
              u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<VAVStatistics version=\"1\">\n"
              u"<Band Index=\"0\" Mode=\"1.000000e+00\" Min=\"-2.500000e+00\" ");
    // NaN is written as the text "nan".
    EXPECT_NE(xml.find(u"<Band Index=\"1\" Mode=\"nan\""), std::u16string::npos);
    EXPECT_EQ(xml.substr(xml.size() - 16), u"</VAVStatistics>");
    Statistics read = NewStatistics(2);
    EXPECT_EQ(QRXmetaParseStatisticsXml(read.get(), xml.c_str()), QRX_ERROR_NONE);
    for (uint32_t b = 0; b < 2; ++b) {
        const QRXBandStats& band = read->pBandStats[b];
        const float got[6] = {band.fMode, band.fMin, band.fMax, band.fMean, band.fMedian, band.fStdDev};
        for (int v = 0; v < 6; ++v) {
            // NaN never equals itself, so it is checked with isnan instead.
            if (std::isnan(values[b][v])) {
                EXPECT_TRUE(std::isnan(got[v]));
                continue;
            }
            // Six digits after the point keep seven significant digits, so a relative tolerance of
            // 1e-6 suffices. For 0.0 the tolerance is 0, so the value must come back exactly.
            EXPECT_NEAR(got[v], values[b][v], std::fabs(values[b][v]) * 1e-6f) << b << " " << v;
        }
    }
}

TEST(StatisticsXml, ReaderTakesElementsByIndexUpToTheBandCount)
{
    // The elements are out of index order, so placement follows Index, not position.
    const std::u16string xml = u"<Band Index=\"2\" Min=\"2e0\" />\n<Band Index=\"0\" Min=\"0e0\" />\n"
                               u"<Band Index=\"1\" Min=\"1e0\" />\n";
    Statistics three = NewStatistics(3);
    EXPECT_EQ(QRXmetaParseStatisticsXml(three.get(), xml.c_str()), QRX_ERROR_NONE);
    for (uint32_t b = 0; b < 3; ++b)
        EXPECT_EQ(three->pBandStats[b].fMin, static_cast<float>(b));
    // Two bands: two elements are read, and the one with index 2 is ignored.
    Statistics two = NewStatistics(2);
    EXPECT_EQ(QRXmetaParseStatisticsXml(two.get(), xml.c_str()), QRX_ERROR_NONE);
    EXPECT_EQ(two->pBandStats[0].fMin, 0.0f);
    // Reading stops after two elements, the first of which has the out-of-range index 2. Band 1 is
    // never read, so its Min keeps the NaN the record starts with.
    EXPECT_TRUE(std::isnan(two->pBandStats[1].fMin));
}

TEST(StatisticsXml, ValuesThatDoNotReadStayNaN)
{
    struct Case {
        std::u16string element;
        uint32_t nBand;  // the band that receives the element
        bool bModeIsNaN;
    };
    const Case cases[] = {
        {u"<Band Index=\"0\" Mode=\"NAN\" />", 0, true},
        {u"<Band Index=\"1\" Mode=\"nan\" />", 1, true},  // read by %e, which gives NaN too
        {u"<Band Index=\"1\" Mode=\"7.5e+00\" />", 1, false},
        {u"<Band Index=\"1\" Mode=\"abc\" />", 1, true},
        // A token that ends at its quote carries no value.
        {u"<Band Index=\"1\" Mode=\" />", 1, true},
        {u"<Band Index=\" Mode=\"7.5e+00\" />", 0, false},
    };
    // In the last case the Index value does not read. The element then lands in band 0, whose Mode
    // still reads as 7.5.
    for (const Case& c : cases) {
        Statistics read = NewStatistics(2);
        // Presetting 1.0 shows whether the parser wrote NaN over the field rather than leaving it
        // alone.
        read->pBandStats[c.nBand].fMode = 1.0f;
        EXPECT_EQ(QRXmetaParseStatisticsXml(read.get(), c.element.c_str()), QRX_ERROR_NONE);
        const float fMode = read->pBandStats[c.nBand].fMode;
        EXPECT_EQ(std::isnan(fMode), c.bModeIsNaN) << std::string(c.element.begin(), c.element.end());
        if (!c.bModeIsNaN) {
            EXPECT_EQ(fMode, 7.5f);
        }
    }
    // An incomplete element stops the reading.
    Statistics read = NewStatistics(2);
    EXPECT_EQ(QRXmetaParseStatisticsXml(read.get(), u"<Band Index=\"0\" Min=\"1e0\""), QRX_ERROR_NONE);
    EXPECT_TRUE(std::isnan(read->pBandStats[0].fMin));
}

// Both documents, saved as UTF-16LE with a byte-order mark, are XML that a validating tool accepts.
TEST(MetaDataXml, DocumentsAreWellFormedXml)
{
    // The test is skipped, not failed, where the tool is absent.
    if (::access("/usr/bin/xmllint", X_OK) != 0)
        GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    MetaData metaData = NewMetaData();
    const char16_t* pMarkup = u"<a href=\"x\">&amp;'</a> & < > \u00e9";
    // Every one of the ten fields gets markup, so the validator checks the escaping of each
    // element.
    for (char16_t* QRXFileMetaData::*pField :
         {&QRXFileMetaData::Classification, &QRXFileMetaData::AcquisitionDate, &QRXFileMetaData::AcquisitionSensorName,
          &QRXFileMetaData::CompressionSoftware, &QRXFileMetaData::Author, &QRXFileMetaData::Copyright,
          &QRXFileMetaData::Company, &QRXFileMetaData::Email, &QRXFileMetaData::Address, &QRXFileMetaData::Telephone})
        Set((*metaData).*pField, pMarkup);
    // Statistics with untouched bands are validated as written.
    Statistics statistics = NewStatistics(2);
    for (const std::u16string& xml : {ToXml(*metaData), ToXml(*statistics)}) {
        // The process id in the name keeps concurrent test processes from sharing a file.
        const std::string path = ::testing::TempDir() + "metadata_xml_" + std::to_string(::getpid()) + ".xml";
        {
            std::ofstream out(path, std::ios::binary);
            out.write("\xFF\xFE", 2);
            for (char16_t c : xml) {
                // The low byte is written first, then the high byte, matching the little-endian
                // mark written above.
                const char bytes[2] = {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
                out.write(bytes, 2);
            }
        }
        // system returns 0 only when xmllint exits with 0, that is, when it accepts the file. Its
        // messages are merged into the test output.
        EXPECT_EQ(std::system(("xmllint --noout '" + path + "' 2>&1").c_str()), 0);
        // The file is removed whether or not validation passed.
        std::remove(path.c_str());
    }
}

}  // namespace
