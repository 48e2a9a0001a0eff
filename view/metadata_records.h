#pragma once

// The plain C records that carry file metadata, band statistics, georeferencing edits and rational
// polynomial coefficients, and the functions that create, copy and free them. Records and texts come
// from the toolkit allocator and are freed by the matching free function (texts also by QRXMemFree).
//
// Init and copy functions refuse an output pointer that already points to a record; a refusal leaves
// every output untouched. Texts named below go to the calling thread's error record with code 47
// ("An invalid parameter was used %s").

#include <cstdint>

#include "runtime/error_codes.h"

struct QRXFileInfo;

// Ten UTF-16 texts, each zero-terminated or null, in the order of the metadata document's elements.
struct QRXFileMetaData {
    char16_t* Classification;
    char16_t* AcquisitionDate;  // year-month-day, checked by QRX::detail::ValidateAcquisitionDate
    char16_t* AcquisitionSensorName;
    char16_t* CompressionSoftware;
    char16_t* Author;
    char16_t* Copyright;
    char16_t* Company;
    char16_t* Email;
    char16_t* Address;
    char16_t* Telephone;
};

// A float without a value holds a quiet NaN. Bucket k covers the values from fHistMin + k * w, with
// w = (fHistMax + 1 - fHistMin) / nHistBucketCount.
struct QRXBandStats {
    float fMode;
    float fMin;
    float fMax;
    float fMean;
    float fMedian;
    float fStdDev;
    float fHistMin;
    float fHistMax;
    uint32_t nHistBucketCount;
    uint64_t* pHistogram;  // nHistBucketCount counts, or null
};

struct QRXFileStatistics {
    QRXBandStats* pBandStats;  // nBandCount entries
    uint32_t nBandCount;
};

// The georeferencing that the header editors write.
struct QRXEditInfo {
    int32_t eCellUnits;  // as QRXFileInfo::eCellUnits
    double fCellIncrementX;
    double fCellIncrementY;
    double fOriginX;
    double fOriginY;
    char* szDatum;
    char* szProjection;
    int32_t nEditReserved;      // 0; copied, never interpreted
    uint8_t bPackedBlockTable;  // older VAV files only: 1 when the block table is stored packed
};

// The progress of a header edit that rewrites the file: (total bytes, bytes written, caller value).
typedef void (*QRXEditProgressCallback)(uint64_t nTotal, uint64_t nWritten, void* pValue);
// Asked during such a rewrite with the caller value: true stops it.
typedef bool (*QRXEditCancelCallback)(void* pValue);

// Rational polynomial coefficients in the order of the RPC00B tagged record extension (92 values).
struct QRXRPCData {
    double fErrorBias;
    double fErrorRandom;
    double fLineOffset;
    double fSampleOffset;
    double fLatitudeOffset;
    double fLongitudeOffset;
    double fHeightOffset;
    double fLineScale;
    double fSampleScale;
    double fLatitudeScale;
    double fLongitudeScale;
    double fHeightScale;
    double fLineNumerator[20];
    double fLineDenominator[20];
    double fSampleNumerator[20];
    double fSampleDenominator[20];
};

// A new record of ten nulls.
[[nodiscard]] QRXError QRXmetaInitFileMetaData(QRXFileMetaData** ppMetaData);

// A new record of nBandCount bands, every float NaN. With pBucketCounts, band i gets pBucketCounts[i]
// buckets and a zeroed histogram of that many counts (none for 0); without, no histograms.
// Band count 0: 47. Any number of bands; 46 when the memory cannot be had.
[[nodiscard]] QRXError QRXmetaInitStatistics(QRXFileStatistics** ppStatistics, uint32_t nBandCount,
                                             const uint32_t* pBucketCounts);
// The same with nBucketCount buckets for every band.
[[nodiscard]] QRXError QRXmetaInitStatisticsUniform(QRXFileStatistics** ppStatistics, uint32_t nBandCount,
                                                    uint32_t nBucketCount);
// Gives every band pBucketCounts[i] buckets and a new zeroed histogram (none for 0), replacing any
// histogram the band had. 47 for a null record or null counts; 46 (record unchanged) when the memory
// cannot be had.
[[nodiscard]] QRXError QRXmetaAllocHistograms(QRXFileStatistics* pStatistics, const uint32_t* pBucketCounts);

// A new record: metres, cell sizes 1.0 and -1.0, origin 0, 0, datum and projection "RAW".
[[nodiscard]] QRXError QRXmetaInitEditInfo(QRXEditInfo** ppEditInfo);

// *ppOut = a new copy of the text (null when the memory cannot be had); a null text or out pointer
// does nothing.
void QRXmetaDupWide(char16_t** ppOut, const char16_t* pwszText);

// A new record with a copy of every non-null text. A null source: 0, nothing done.
[[nodiscard]] QRXError QRXmetaCopyFileMetaData(QRXFileMetaData** ppDestination, const QRXFileMetaData* pSource);
// Note the order: source first. Names are copied, a null name as the empty text. A null source: 0.
[[nodiscard]] QRXError QRXmetaCopyEditInfo(const QRXEditInfo* pSource, QRXEditInfo** ppDestination);
// A new copy of all 92 values. A null source: 0.
[[nodiscard]] QRXError QRXmetaCopyRpcData(QRXRPCData** ppDestination, const QRXRPCData* pSource);
// Either pointer null: 47 without text. Into an existing record: the band counts must match and each
// destination band must hold at least the source's buckets (its own bucket counts do not change);
// otherwise a new record with the source's band and bucket counts. Then every band's floats and
// buckets are copied; a band without a histogram on either side copies no buckets.
[[nodiscard]] QRXError QRXmetaCopyStatistics(QRXFileStatistics** ppDestination, const QRXFileStatistics* pSource);

// Null records: 0, except QRXmetaFreeEditInfo (47 without text).
QRXError QRXmetaFreeFileMetaData(QRXFileMetaData* pMetaData);
QRXError QRXmetaFreeStatistics(QRXFileStatistics* pStatistics);
QRXError QRXmetaFreeEditInfo(QRXEditInfo* pEditInfo);
QRXError QRXmetaFreeRpcData(QRXRPCData* pRpcData);

// The records as the "VAVMetaData" and "VAVStatistics" documents (texts from QRXMemAlloc, freed with
// QRXMemFree). Metadata values are written with & < > " ' as entities and read back decoded; the
// statistics carry the six values of each band, not the histograms.
// Null argument: 47; 47 also when the metadata text cannot be allocated.
[[nodiscard]] QRXError QRXmetaFileMetaDataToXml(const QRXFileMetaData* pMetaData, char16_t** ppXml);
[[nodiscard]] QRXError QRXmetaStatisticsToXml(const QRXFileStatistics* pStatistics, char16_t** ppXml);
// Fills the fields found, in the document's element order (an element before the one found last is
// not found), replacing what they held; a null text reads as empty. Always 0.
[[nodiscard]] QRXError QRXmetaParseFileMetaDataXml(QRXFileMetaData* pMetaData, const char16_t* pwszXml);
// Fills the six values of the bands whose Band element is found, up to the record's band count; stops
// at the first incomplete element. Null argument: 47; otherwise 0.
[[nodiscard]] QRXError QRXmetaParseStatisticsXml(QRXFileStatistics* pStatistics, const char16_t* pwszXml);

namespace QRX::detail {

// The record's ten fields with the element names that the files' XML texts give them, in document
// order.
struct SFileMetaDataElement {
    const char* pszElement;
    char16_t* QRXFileMetaData::*pField;
};
inline constexpr SFileMetaDataElement kFileMetaDataElements[] = {
    {"ImageClassification", &QRXFileMetaData::Classification},
    {"ImageAcquisitionDate", &QRXFileMetaData::AcquisitionDate},
    {"ImageAcquisitionSensorName", &QRXFileMetaData::AcquisitionSensorName},
    {"CompressionSoftware", &QRXFileMetaData::CompressionSoftware},
    {"Author", &QRXFileMetaData::Author},
    {"Copyright", &QRXFileMetaData::Copyright},
    {"Company", &QRXFileMetaData::Company},
    {"Email", &QRXFileMetaData::Email},
    {"Address", &QRXFileMetaData::Address},
    {"Telephone", &QRXFileMetaData::Telephone},
};

// The editing record of a file's registration: units, cell sizes and origin, and copies of the datum
// and projection (a null name as the empty text) in place of the texts the record held. The other
// fields stay as they are. False when a text cannot be copied (the record may then hold a null text).
bool FillEditInfo(const QRXFileInfo& fileInfo, QRXEditInfo& info);
// A new record so filled, freed with QRXmetaFreeEditInfo; null when the memory cannot be had.
QRXEditInfo* NewEditInfo(const QRXFileInfo& fileInfo);

}  // namespace QRX::detail
