// The metadata and statistics documents as an image server sends them: the first byte chooses the
// statistics record's band count, the rest is UTF-16LE text. Nothing may crash, and a metadata record
// read from any text must survive its own document unchanged.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_checks.h"
#include "runtime/memory.h"
#include "view/metadata_records.h"

namespace {

using QRX::fuzz::Check;

// Two null pointers count as equal and one null against one non-null differs; otherwise the texts
// are compared up to their first zero unit.
bool SameText(const char16_t* a, const char16_t* b)
{
    return (!a && !b) || (a && b && std::u16string_view(a) == std::u16string_view(b));
}

void RoundTripMetaData(const char16_t* pwszText)
{
    QRXFileMetaData* pFirst = nullptr;
    QRXFileMetaData* pSecond = nullptr;
    // Both records must exist before parsing, since the second one receives the reparsed output.
    if (QRXmetaInitFileMetaData(&pFirst) != QRX_ERROR_NONE || QRXmetaInitFileMetaData(&pSecond) != QRX_ERROR_NONE)
        return;
    // Parsing any text at all must report success, so malformed input is expected to be tolerated
    // rather than rejected.
    Check(QRXmetaParseFileMetaDataXml(pFirst, pwszText) == QRX_ERROR_NONE);
    char16_t* pXml = nullptr;
    if (QRXmetaFileMetaDataToXml(pFirst, &pXml) == QRX_ERROR_NONE) {
        Check(QRXmetaParseFileMetaDataXml(pSecond, pXml) == QRX_ERROR_NONE);
        // Pointers to members let one check cover all ten text fields: each must read the same
        // from the original text and from the record's own output.
        for (char16_t* QRXFileMetaData::*pField :
             {&QRXFileMetaData::Classification, &QRXFileMetaData::AcquisitionDate,
              &QRXFileMetaData::AcquisitionSensorName, &QRXFileMetaData::CompressionSoftware, &QRXFileMetaData::Author,
              &QRXFileMetaData::Copyright, &QRXFileMetaData::Company, &QRXFileMetaData::Email,
              &QRXFileMetaData::Address, &QRXFileMetaData::Telephone})
            Check(SameText(pFirst->*pField, pSecond->*pField));
        QRXMemFree(pXml);
    }
    QRXmetaFreeFileMetaData(pFirst);
    QRXmetaFreeFileMetaData(pSecond);
}

void ParseStatistics(uint32_t nBands, const char16_t* pwszText)
{
    QRXFileStatistics* pStatistics = nullptr;
    if (QRXmetaInitStatistics(&pStatistics, nBands, nullptr) != QRX_ERROR_NONE)
        return;
    Check(QRXmetaParseStatisticsXml(pStatistics, pwszText) == QRX_ERROR_NONE);
    char16_t* pXml = nullptr;
    if (QRXmetaStatisticsToXml(pStatistics, &pXml) == QRX_ERROR_NONE)
        QRXMemFree(pXml);
    QRXmetaFreeStatistics(pStatistics);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    std::u16string text;
    // Bytes from index 1 pair up low byte first, and an odd trailing byte is dropped: for size 4,
    // bytes 1 and 2 form one unit and byte 3 is ignored.
    for (size_t i = 1; i + 1 < size; i += 2) {
        const char16_t unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        // A zero unit ends the text here, because c_str() would end it there anyway.
        if (unit == 0)
            break;
        text += unit;
    }
    RoundTripMetaData(text.c_str());
    // The band count lies between 1 and 8: for example, data[0] = 13 gives 13 % 8 = 5, so 6 bands.
    ParseStatistics(1 + data[0] % 8, text.c_str());
    return 0;
}
