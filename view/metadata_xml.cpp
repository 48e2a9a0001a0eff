// The "VAVMetaData" and "VAVStatistics" documents: what our writers produce and what image servers send. The
// readers are plain substring searches, each starting where the previous one ended, as the servers' texts are
// not always well-formed XML.

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "runtime/format_engine.h"
#include "runtime/memory.h"
#include "runtime/text_utilities.h"
#include "runtime/thread_error.h"
#include "runtime/wide_scan.h"
#include "runtime/wide_text.h"
#include "runtime/xml_text.h"
#include "view/metadata_records.h"
#include "view/record_memory.h"

namespace {

constexpr QRXError kInvalid = QRX_ERROR_INVALID_PARAMETER;
// The prefix shared by both writers.
constexpr std::u16string_view kDeclaration = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";

struct SMetaElement {
    char16_t* QRXFileMetaData::*pField;
    std::u16string_view name;
};

// In document order, which the reader relies on.
constexpr SMetaElement kMetaElements[] = {
    {&QRXFileMetaData::Classification, u"Classification"},
    {&QRXFileMetaData::AcquisitionDate, u"AcquisitionDate"},
    {&QRXFileMetaData::AcquisitionSensorName, u"AcquisitionSensorName"},
    {&QRXFileMetaData::CompressionSoftware, u"CompressionSoftware"},
    {&QRXFileMetaData::Author, u"Author"},
    {&QRXFileMetaData::Copyright, u"Copyright"},
    {&QRXFileMetaData::Company, u"Company"},
    {&QRXFileMetaData::Email, u"Email"},
    {&QRXFileMetaData::Address, u"Address"},
    {&QRXFileMetaData::Telephone, u"Telephone"},
};

QRXError Refuse(const char* pszMessage)
{
    QRXSetThreadErrorFromTable(kInvalid, pszMessage);
    return kInvalid;
}

// A new allocator text; null when it cannot be had.
char16_t* NewText(const std::u16string& text)
{
    // Copies the terminator too, so the block holds size + 1 UTF-16 units.
    auto* pText = static_cast<char16_t*>(QRX::detail::AllocateRecordBlock(text.size() + 1, sizeof(char16_t), false));
    if (pText)
        std::memcpy(pText, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    return pText;
}

std::u16string Escaped(const char16_t* pwszValue)
{
    QRX::CWideText escaped;
    QRXXmlEscape(QRX::CWideText(pwszValue), escaped);
    return std::u16string(escaped.c_str(), escaped.Length());
}

// The statistics attributes in the order a Band element carries them.
constexpr std::pair<std::u16string_view, float QRXBandStats::*> kBandValues[] = {
    {u"Mode", &QRXBandStats::fMode}, {u"Min", &QRXBandStats::fMin},       {u"Max", &QRXBandStats::fMax},
    {u"Mean", &QRXBandStats::fMean}, {u"Median", &QRXBandStats::fMedian}, {u"StdDev", &QRXBandStats::fStdDev},
};

// The text of token `Name="value"` after the quote, its last unit (the closing quote) dropped. False when the
// token does not carry the name, or carries nothing after the quote.
bool AttributeValue(std::u16string_view token, std::u16string_view name, std::u16string& value)
{
    const std::u16string marker = std::u16string(name) + u"=\"";
    const size_t nAt = token.find(marker);
    if (nAt == std::u16string_view::npos)
        return false;
    // For example, the token Min="3.5" has 9 units: the value starts at unit 5 and takes 9 - 1 - 5
    // = 3 units, giving 3.5.
    const size_t nStart = nAt + marker.size();
    // A token that ends at the quote has no value: the value stays unset rather than run backwards.
    value = nStart < token.size() ? std::u16string(token.substr(nStart, token.size() - 1 - nStart)) : u"";
    return true;
}

struct SBandElement {
    uint32_t nIndex = 0;
    // One value for each kBandValues entry, in the same order, each NaN until found.
    float values[std::size(kBandValues)];
};

SBandElement ParseBandElement(std::u16string_view element)
{
    SBandElement band;
    for (float& f : band.values)
        f = std::numeric_limits<float>::quiet_NaN();
    size_t nStart = 0;
    // Tokens are split at single spaces. Once the last token ends at the element's end, nStart
    // moves past it and the loop stops.
    while (nStart <= element.size()) {
        size_t nEnd = element.find(u' ', nStart);
        if (nEnd == std::u16string_view::npos)
            nEnd = element.size();
        const std::u16string_view token = element.substr(nStart, nEnd - nStart);
        nStart = nEnd + 1;
        std::u16string value;
        if (AttributeValue(token, u"Index", value)) {
            int32_t nIndex = 0;
            // A missing or unparsable index reads as 0. A negative index turns into a large
            // unsigned value, which the caller then skips as out of range.
            band.nIndex =
                !value.empty() && QRXswscanf(value.c_str(), u"%d", &nIndex) == 1 ? static_cast<uint32_t>(nIndex) : 0;
            continue;
        }
        for (size_t i = 0; i < std::size(kBandValues); ++i) {
            if (!AttributeValue(token, kBandValues[i].first, value))
                continue;
            float f = std::numeric_limits<float>::quiet_NaN();
            // A value that is empty, contains "NAN" or does not scan as a float leaves the NaN in
            // place.
            if (!value.empty() && value.find(u"NAN") == std::u16string::npos &&
                QRXswscanf(value.c_str(), u"%e", &f) == 1)
                band.values[i] = f;
            // A token carries at most one attribute, so the search stops at the first name that
            // matches.
            break;
        }
    }
    return band;
}

}  // namespace

QRXError QRXmetaFileMetaDataToXml(const QRXFileMetaData* pMetaData, char16_t** ppXml)
{
    if (!pMetaData || !ppXml)
        return Refuse("QRXmetaFileMetaDataToXml");
    std::u16string xml(kDeclaration);
    xml += u"<VAVMetaData version=\"1\">\n";
    for (const SMetaElement& element : kMetaElements) {
        const char16_t* pwszValue = pMetaData->*element.pField;
        // Null fields are left out of the document entirely.
        if (!pwszValue)
            continue;
        xml.append(u"<").append(element.name).append(u">");
        xml += Escaped(pwszValue);
        xml.append(u"</").append(element.name).append(u">\n");
    }
    xml += u"</VAVMetaData>";
    // An allocation failure is reported with the invalid-parameter code and a message.
    char16_t* pXml = NewText(xml);
    if (!pXml)
        return Refuse("QRXmetaFileMetaDataToXml: the text cannot be allocated");
    *ppXml = pXml;
    return QRX_ERROR_NONE;
}

QRXError QRXmetaStatisticsToXml(const QRXFileStatistics* pStatistics, char16_t** ppXml)
{
    if (!pStatistics || !ppXml)
        return Refuse("QRXmetaStatisticsToXml");
    std::u16string xml(kDeclaration);
    xml += u"<VAVStatistics version=\"1\">\n";
    // The index written is the band's position in the array, and histograms are not written. A
    // record without a band array produces an empty document.
    for (uint32_t i = 0; pStatistics->pBandStats && i < pStatistics->nBandCount; ++i) {
        const QRXBandStats& band = pStatistics->pBandStats[i];
        char16_t line[512];
        QRX::detail::Format(line, std::size(line),
                            u"<Band Index=\"%u\" Mode=\"%e\" Min=\"%e\" Max=\"%e\" Mean=\"%e\" "
                            u"Median=\"%e\" "
                            u"StdDev=\"%e\" />\n",
                            i, static_cast<double>(band.fMode), static_cast<double>(band.fMin),
                            static_cast<double>(band.fMax), static_cast<double>(band.fMean),
                            static_cast<double>(band.fMedian), static_cast<double>(band.fStdDev));
        xml += line;
    }
    xml += u"</VAVStatistics>";
    char16_t* pXml = NewText(xml);
    if (!pXml)
        return Refuse("QRXmetaStatisticsToXml: the text cannot be allocated");
    *ppXml = pXml;
    return QRX_ERROR_NONE;
}

QRXError QRXmetaParseFileMetaDataXml(QRXFileMetaData* pMetaData, const char16_t* pwszXml)
{
    // A null record counts as success and nothing is read.
    if (!pMetaData)
        return QRX_ERROR_NONE;
    const std::u16string_view xml = pwszXml ? std::u16string_view(pwszXml) : std::u16string_view();
    size_t nPosition = 0;
    for (const SMetaElement& element : kMetaElements) {
        const std::u16string open = u"<" + std::u16string(element.name) + u">";
        const std::u16string close = u"</" + std::u16string(element.name) + u">";
        const size_t nOpen = nPosition > xml.size() ? std::u16string_view::npos : xml.find(open, nPosition);
        // An element that is not found leaves its field unchanged and the search position where it
        // was, so later elements are still searched from that point.
        if (nOpen == std::u16string_view::npos)
            continue;
        const size_t nValue = nOpen + open.size();
        const size_t nClose = xml.find(close, nValue);
        if (nClose == std::u16string_view::npos) {
            nPosition = xml.size() + 1;  // every later search fails
            continue;
        }
        // The value is unescaped before it is stored. When the copy cannot be had, the field keeps
        // its old text.
        char16_t* pValue = NewText(QRX::detail::UnescapeXmlText(xml.substr(nValue, nClose - nValue)));
        if (pValue) {
            QRXMemFree(pMetaData->*element.pField);
            pMetaData->*element.pField = pValue;
        }
        // The next element is searched after this closing tag. For example, in
        // "<Author>A</Author><Classification>x</Classification>", Classification is found first,
        // and Author, which lies before it, is then not found.
        nPosition = nClose;
    }
    return QRX_ERROR_NONE;
}

QRXError QRXmetaParseStatisticsXml(QRXFileStatistics* pStatistics, const char16_t* pwszXml)
{
    if (!pStatistics || !pwszXml)
        return Refuse("QRXmetaParseStatisticsXml");
    const std::u16string_view xml(pwszXml);
    size_t nPosition = 0;
    // At most nBandCount elements are read. The Index attribute, not the element's position,
    // chooses which band is filled.
    for (uint32_t nElement = 0; nElement < pStatistics->nBandCount; ++nElement) {
        const size_t nStart = xml.find(u"<Band ", nPosition);
        if (nStart == std::u16string_view::npos)
            break;
        // The search starts after the six units of "<Band " and stops at the first " />".
        const size_t nEnd = xml.find(u" />", nStart + 6);
        if (nEnd == std::u16string_view::npos)
            break;
        nPosition = nEnd;
        // The substring includes the " />", which becomes a "/>" token that matches no attribute.
        const SBandElement band = ParseBandElement(xml.substr(nStart, nEnd + 3 - nStart));
        // An element with an out-of-range index still counts towards the element limit.
        if (band.nIndex >= pStatistics->nBandCount || !pStatistics->pBandStats)
            continue;
        QRXBandStats& stats = pStatistics->pBandStats[band.nIndex];
        // All six values are written, so an attribute missing from the element sets its value to
        // NaN.
        for (size_t i = 0; i < std::size(kBandValues); ++i)
            stats.*kBandValues[i].second = band.values[i];
    }
    return QRX_ERROR_NONE;
}
