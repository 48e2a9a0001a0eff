/*
 * Creates, copies and frees the four plain records through the toolkit allocator. The init and
 * copy functions share the same checks: a null output pointer and an output that already holds a
 * record are refused before anything is allocated. An allocation failure frees whatever was built
 * so far and returns the out-of-memory code. Every statistics record is built by InitStatistics,
 * which takes the bucket count of each band from a callable: per-band counts, one count for every
 * band, or a source record's counts. The free functions release the nested blocks before the
 * record itself, so they can also undo a record that was only partly built.
 */
#include "view/metadata_records.h"

#include <cstring>
#include <limits>

#include "runtime/memory.h"
#include "runtime/text_utilities.h"
#include "runtime/thread_error.h"
#include "view/file_info.h"
#include "view/record_memory.h"

using QRX::detail::AllocateRecordBlock;
using QRX::detail::DuplicateRecordText;

namespace {

constexpr QRXError kOk = QRX_ERROR_NONE;
constexpr QRXError kInvalid = QRX_ERROR_INVALID_PARAMETER;
constexpr QRXError kNoMemory = QRX_ERROR_OUT_OF_MEMORY;

// Member pointers to all ten text fields of QRXFileMetaData, so that copy and free walk every text
// without naming each one.
constexpr char16_t* QRXFileMetaData::*kMetaDataTexts[] = {
    &QRXFileMetaData::Classification, &QRXFileMetaData::AcquisitionDate, &QRXFileMetaData::AcquisitionSensorName,
    &QRXFileMetaData::CompressionSoftware, &QRXFileMetaData::Author, &QRXFileMetaData::Copyright,
    &QRXFileMetaData::Company, &QRXFileMetaData::Email, &QRXFileMetaData::Address, &QRXFileMetaData::Telephone,
};

// Records the message in the calling thread's error record under the invalid-parameter code, and
// returns that code for the caller to pass on.
QRXError Refuse(const char* pszMessage)
{
    QRXSetThreadErrorFromTable(kInvalid, pszMessage);
    return kInvalid;
}

template <typename Record>
Record* AllocateRecord()
{
    // Asks for a single block with the flag set to true, as histograms do. Band arrays ask with
    // false and are then set by ClearBand.
    return static_cast<Record*>(AllocateRecordBlock(1, sizeof(Record), true));
}

uint64_t* AllocateHistogram(uint32_t nBucketCount)
{
    return static_cast<uint64_t*>(AllocateRecordBlock(nBucketCount, sizeof(uint64_t), true));
}

void ClearBand(QRXBandStats& band)
{
    constexpr float kNoValue = std::numeric_limits<float>::quiet_NaN();
    // Marks every float as having no value, with zero buckets and no histogram. This gives a band
    // that QRXmetaFreeStatistics can pass over before it has a histogram of its own.
    band = QRXBandStats{kNoValue, kNoValue, kNoValue, kNoValue, kNoValue, kNoValue, kNoValue, kNoValue, 0, nullptr};
}

// The checks and the creation shared by every way of making a statistics record; the bucket count of
// band i comes from bucketCount(i).
template <typename BucketCount>
QRXError InitStatistics(QRXFileStatistics** ppStatistics, uint32_t nBandCount, BucketCount bucketCount)
{
    if (!ppStatistics)
        return Refuse(": QRXFileStatistics** can not be NULL.");
    if (*ppStatistics)
        return Refuse(": Stats should be set to NULL before initialization.");
    if (nBandCount == 0)
        return Refuse(": Statistics parameters are invalid.");

    // The record itself; when its band array cannot be had, only this block exists and it is freed
    // directly.
    auto* pStatistics = AllocateRecord<QRXFileStatistics>();
    if (!pStatistics)
        return kNoMemory;
    pStatistics->pBandStats = static_cast<QRXBandStats*>(AllocateRecordBlock(nBandCount, sizeof(QRXBandStats), false));
    if (!pStatistics->pBandStats) {
        QRXMemFree(pStatistics);
        return kNoMemory;
    }
    // The count is set and every band is cleared before any histogram is allocated, so the free on
    // failure below finds null histograms in the bands not yet reached and frees only the ones
    // already made.
    pStatistics->nBandCount = nBandCount;
    for (uint32_t i = 0; i < nBandCount; ++i)
        ClearBand(pStatistics->pBandStats[i]);

    for (uint32_t i = 0; i < nBandCount; ++i) {
        QRXBandStats& band = pStatistics->pBandStats[i];
        const uint32_t nBucketCount = bucketCount(i);
        // A zero count leaves the band without a histogram. For example, counts {4, 0, 2} give
        // band 0 four zeroed counts, band 1 none and band 2 two.
        if (nBucketCount == 0)
            continue;
        band.pHistogram = AllocateHistogram(nBucketCount);
        if (!band.pHistogram) {
            QRXmetaFreeStatistics(pStatistics);
            return kNoMemory;
        }
        band.nHistBucketCount = nBucketCount;
    }
    *ppStatistics = pStatistics;
    return kOk;
}

bool HasBandArray(const QRXFileStatistics& statistics)
{
    // A record with zero bands may have a null array; a record with any bands must have one before
    // its bands are read.
    return statistics.nBandCount == 0 || statistics.pBandStats != nullptr;
}

QRXError CheckCapacity(const QRXFileStatistics& destination, const QRXFileStatistics& source)
{
    // Both conditions must hold before any data moves. For example, a source band 1 with 256
    // buckets and a destination band 1 with 128 is refused with a message naming band 1 and 256.
    if (destination.nBandCount != source.nBandCount)
        return Refuse(": destination stats band count and source stats band count differ.");
    for (uint32_t i = 0; i < source.nBandCount; ++i) {
        const uint32_t nNeeded = source.pBandStats[i].nHistBucketCount;
        if (destination.pBandStats[i].nHistBucketCount < nNeeded) {
            char szMessage[256];
            QRXsprintf(szMessage, sizeof(szMessage),
                       ": destination stats for band %i has to small capacity to acomodate histogram. Should be "
                       "at least %i UINT32s",
                       static_cast<int32_t>(i), static_cast<int32_t>(nNeeded));
            return Refuse(szMessage);
        }
    }
    return kOk;
}

// The destination holds at least the source's buckets in every band that has a histogram.
void CopyBands(QRXFileStatistics& destination, const QRXFileStatistics& source)
{
    for (uint32_t i = 0; i < source.nBandCount; ++i) {
        const QRXBandStats& from = source.pBandStats[i];
        QRXBandStats& to = destination.pBandStats[i];
        to.fMode = from.fMode;
        to.fMin = from.fMin;
        to.fMax = from.fMax;
        to.fMean = from.fMean;
        to.fMedian = from.fMedian;
        to.fStdDev = from.fStdDev;
        to.fHistMin = from.fHistMin;
        to.fHistMax = from.fHistMax;
        // Only the source's bucket count is copied. Any extra destination buckets keep their old
        // counts, and nHistBucketCount is left as it was.
        if (from.pHistogram && to.pHistogram && from.nHistBucketCount)
            std::memcpy(to.pHistogram, from.pHistogram, uint64_t{from.nHistBucketCount} * sizeof(uint64_t));
    }
}

}  // namespace

QRXError QRXmetaInitFileMetaData(QRXFileMetaData** ppMetaData)
{
    if (!ppMetaData)
        return Refuse(": QRXFileMetaData** should not be NULL.");
    if (*ppMetaData)
        return Refuse(": file meta should be set to NULL before initialization.");
    auto* pMetaData = AllocateRecord<QRXFileMetaData>();
    if (!pMetaData)
        return kNoMemory;
    *ppMetaData = pMetaData;
    return kOk;
}

QRXError QRXmetaInitStatistics(QRXFileStatistics** ppStatistics, uint32_t nBandCount, const uint32_t* pBucketCounts)
{
    // Null counts give every band zero buckets, so the record has no histograms.
    return InitStatistics(ppStatistics, nBandCount,
                          [pBucketCounts](uint32_t i) { return pBucketCounts ? pBucketCounts[i] : 0u; });
}

QRXError QRXmetaInitStatisticsUniform(QRXFileStatistics** ppStatistics, uint32_t nBandCount, uint32_t nBucketCount)
{
    // A count of 0 gives a record without histograms.
    return InitStatistics(ppStatistics, nBandCount, [nBucketCount](uint32_t) { return nBucketCount; });
}

QRXError QRXmetaAllocHistograms(QRXFileStatistics* pStatistics, const uint32_t* pBucketCounts)
{
    if (!pStatistics)
        return Refuse(": QRXFileStatistics* cannot be NULL.");
    // These two failures return the code without setting the thread's error text, unlike the
    // null-record check above.
    if (!pBucketCounts || !HasBandArray(*pStatistics))
        return kInvalid;
    if (pStatistics->nBandCount == 0)
        return kOk;

    // Every new histogram is had before any old one goes, so a failure leaves the record as it was.
    const uint32_t nBandCount = pStatistics->nBandCount;
    // A temporary array that holds the new histograms until all of them exist. Bands with a count
    // of 0 leave their slot untouched, as allocated.
    auto** ppNew = static_cast<uint64_t**>(AllocateRecordBlock(nBandCount, sizeof(uint64_t*), true));
    if (!ppNew)
        return kNoMemory;
    for (uint32_t i = 0; i < nBandCount; ++i) {
        if (pBucketCounts[i] == 0)
            continue;
        ppNew[i] = AllocateHistogram(pBucketCounts[i]);
        if (!ppNew[i]) {
            // Frees only the histograms made so far, then the temporary array; the record has not
            // yet been touched.
            for (uint32_t j = 0; j < i; ++j)
                QRXMemFree(ppNew[j]);
            QRXMemFree(ppNew);
            return kNoMemory;
        }
    }
    // From here nothing can fail: each band's old histogram is freed and the new one is taken
    // over, along with its count, which may be 0.
    for (uint32_t i = 0; i < nBandCount; ++i) {
        QRXBandStats& band = pStatistics->pBandStats[i];
        QRXMemFree(band.pHistogram);
        band.pHistogram = ppNew[i];
        band.nHistBucketCount = pBucketCounts[i];
    }
    // Only the pointer array is freed; the histograms it listed now belong to the bands.
    QRXMemFree(ppNew);
    return kOk;
}

QRXError QRXmetaInitEditInfo(QRXEditInfo** ppEditInfo)
{
    if (!ppEditInfo)
        return Refuse(": QRXEditInfo** should not be NULL.");
    if (*ppEditInfo)
        return Refuse(": Edit info should be set to NULL before initialization.");
    auto* pEditInfo = AllocateRecord<QRXEditInfo>();
    if (!pEditInfo)
        return kNoMemory;
    pEditInfo->eCellUnits = 1;
    pEditInfo->fCellIncrementX = 1.0;
    // A negative Y increment. The origin fields are not set here and keep the value they were
    // given when the block was allocated.
    pEditInfo->fCellIncrementY = -1.0;
    pEditInfo->szDatum = DuplicateRecordText("RAW");
    pEditInfo->szProjection = DuplicateRecordText("RAW");
    // Either text may be missing; the free function releases whichever one was made.
    if (!pEditInfo->szDatum || !pEditInfo->szProjection) {
        QRXmetaFreeEditInfo(pEditInfo);
        return kNoMemory;
    }
    *ppEditInfo = pEditInfo;
    return kOk;
}

// No error is reported. When the copy cannot be made, *ppOut is overwritten with whatever
// DuplicateRecordText returned.
void QRXmetaDupWide(char16_t** ppOut, const char16_t* pwszText)
{
    if (ppOut && pwszText)
        *ppOut = DuplicateRecordText(pwszText);
}

QRXError QRXmetaCopyFileMetaData(QRXFileMetaData** ppDestination, const QRXFileMetaData* pSource)
{
    // A null source counts as success and leaves the destination untouched.
    if (!pSource)
        return kOk;
    if (!ppDestination)
        return kInvalid;
    if (*ppDestination)
        return Refuse(": destination metadata should be set to NULL.");
    auto* pCopy = AllocateRecord<QRXFileMetaData>();
    if (!pCopy)
        return kNoMemory;
    for (char16_t* QRXFileMetaData::*pText : kMetaDataTexts) {
        // Null source texts stay null in the copy, as the new record holds them.
        if (!(pSource->*pText))
            continue;
        pCopy->*pText = DuplicateRecordText(pSource->*pText);
        if (!(pCopy->*pText)) {
            // Frees the texts already copied along with the record.
            QRXmetaFreeFileMetaData(pCopy);
            return kNoMemory;
        }
    }
    *ppDestination = pCopy;
    return kOk;
}

QRXError QRXmetaCopyEditInfo(const QRXEditInfo* pSource, QRXEditInfo** ppDestination)
{
    if (!pSource)
        return kOk;
    if (!ppDestination)
        return kInvalid;
    if (*ppDestination)
        return Refuse(": destination metadata should be set to NULL.");
    auto* pCopy = AllocateRecord<QRXEditInfo>();
    if (!pCopy)
        return kNoMemory;
    *pCopy = *pSource;
    pCopy->szDatum = DuplicateRecordText(pSource->szDatum);
    pCopy->szProjection = DuplicateRecordText(pSource->szProjection);
    if (!pCopy->szDatum || !pCopy->szProjection) {
        QRXmetaFreeEditInfo(pCopy);
        return kNoMemory;
    }
    *ppDestination = pCopy;
    return kOk;
}

QRXError QRXmetaCopyRpcData(QRXRPCData** ppDestination, const QRXRPCData* pSource)
{
    if (!pSource)
        return kOk;
    if (!ppDestination)
        return kInvalid;
    if (*ppDestination)
        return Refuse(": destination rpc should be set to NULL.");
    auto* pCopy = AllocateRecord<QRXRPCData>();
    if (!pCopy)
        return kNoMemory;
    *pCopy = *pSource;
    *ppDestination = pCopy;
    return kOk;
}

QRXError QRXmetaCopyStatistics(QRXFileStatistics** ppDestination, const QRXFileStatistics* pSource)
{
    // These failures return the code without setting the thread's error text.
    if (!ppDestination || !pSource || !HasBandArray(*pSource))
        return kInvalid;

    // Into an existing record: after the checks, bands are overwritten in place and their bucket
    // counts stay the destination's own.
    if (QRXFileStatistics* pDestination = *ppDestination) {
        if (!HasBandArray(*pDestination))
            return kInvalid;
        const QRXError eCapacity = CheckCapacity(*pDestination, *pSource);
        if (eCapacity != kOk)
            return eCapacity;
        CopyBands(*pDestination, *pSource);
        return kOk;
    }

    QRXFileStatistics* pCopy = nullptr;
    // Sized from the source's own counts, so no capacity check is needed. A source with zero bands
    // is refused here by InitStatistics' band-count check.
    const QRXError eInit = InitStatistics(&pCopy, pSource->nBandCount,
                                          [pSource](uint32_t i) { return pSource->pBandStats[i].nHistBucketCount; });
    if (eInit != kOk)
        return eInit;
    CopyBands(*pCopy, *pSource);
    *ppDestination = pCopy;
    return kOk;
}

QRXError QRXmetaFreeFileMetaData(QRXFileMetaData* pMetaData)
{
    if (!pMetaData)
        return kOk;
    // Walks all ten text fields, including null ones, then frees the record.
    for (char16_t* QRXFileMetaData::*pText : kMetaDataTexts)
        QRXMemFree(pMetaData->*pText);
    QRXMemFree(pMetaData);
    return kOk;
}

QRXError QRXmetaFreeStatistics(QRXFileStatistics* pStatistics)
{
    if (!pStatistics)
        return kOk;
    // A null band array is skipped, which happens when band allocation failed during init.
    if (pStatistics->pBandStats) {
        for (uint32_t i = 0; i < pStatistics->nBandCount; ++i)
            QRXMemFree(pStatistics->pBandStats[i].pHistogram);
        QRXMemFree(pStatistics->pBandStats);
    }
    QRXMemFree(pStatistics);
    return kOk;
}

QRXError QRXmetaFreeEditInfo(QRXEditInfo* pEditInfo)
{
    // Unlike the other free functions, a null record returns the invalid-parameter code.
    if (!pEditInfo)
        return kInvalid;
    QRXMemFree(pEditInfo->szDatum);
    QRXMemFree(pEditInfo->szProjection);
    QRXMemFree(pEditInfo);
    return kOk;
}

QRXError QRXmetaFreeRpcData(QRXRPCData* pRpcData)
{
    QRXMemFree(pRpcData);
    return kOk;
}


namespace QRX::detail {

bool FillEditInfo(const QRXFileInfo& fileInfo, QRXEditInfo& info)
{
    // The units value is cast straight from the file info without any mapping.
    info.eCellUnits = int32_t(fileInfo.eCellUnits);
    info.fCellIncrementX = fileInfo.fCellIncrementX;
    info.fCellIncrementY = fileInfo.fCellIncrementY;
    info.fOriginX = fileInfo.fOriginX;
    info.fOriginY = fileInfo.fOriginY;
    // The old texts are freed first. When a copy fails, the field that could not be copied holds
    // null, and the caller sees false.
    QRXMemFree(info.szDatum);
    QRXMemFree(info.szProjection);
    // A null source name becomes the empty text rather than null.
    info.szDatum = QRXStrDup(fileInfo.szDatum != nullptr ? fileInfo.szDatum : "");
    info.szProjection = QRXStrDup(fileInfo.szProjection != nullptr ? fileInfo.szProjection : "");
    return info.szDatum != nullptr && info.szProjection != nullptr;
}

QRXEditInfo* NewEditInfo(const QRXFileInfo& fileInfo)
{
    QRXEditInfo* pInfo = nullptr;
    // Starts from the defaults set by QRXmetaInitEditInfo, then overwrites the fields taken from
    // fileInfo.
    if (QRXmetaInitEditInfo(&pInfo) != kOk)
        return nullptr;
    if (!FillEditInfo(fileInfo, *pInfo)) {
        (void)QRXmetaFreeEditInfo(pInfo);
        return nullptr;
    }
    return pInfo;
}

}  // namespace QRX::detail
