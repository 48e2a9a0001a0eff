/*
 * Checks the C functions that create, copy and free the metadata records: file metadata with wide
 * texts, statistics with a histogram per band, edit info and RPC data. Init and copy write a new
 * record through an output pointer that must be null beforehand. Copying statistics into an
 * existing record is the exception, filling it in place. Refusals return INVALID_PARAMETER and set
 * a thread error text read back with QRXThreadErrorText. CFailingRecordAllocations makes record
 * allocations fail after a given count, so each failure path can be driven to OUT_OF_MEMORY with a
 * null output.
 */
#include "view/metadata_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "runtime/thread_error.h"
#include "tests/view/failing_record_allocations.h"

namespace {

using QRX::test::CFailingRecordAllocations;

constexpr QRXError kInvalid = QRX_ERROR_INVALID_PARAMETER;

std::string InvalidText(const std::string& message)
{
    // The messages passed in start with ': ', so the expected text is the fixed prefix followed
    // directly by them.
    return "An invalid parameter was used " + message;
}

// A statistics record with the given bucket counts, each histogram counting k * 10 + band.
QRXFileStatistics* MakeStatistics(const std::vector<uint32_t>& bucketCounts)
{
    // Bucket k of band b is set to k * 10 + b, so bucket 4 of band 1 holds 41. fMin is the band
    // index, fMax is 255 and fMean is 0.5, while the other statistics keep the NaN that init gave
    // them.
    QRXFileStatistics* pStatistics = nullptr;
    EXPECT_EQ(QRXmetaInitStatistics(&pStatistics, static_cast<uint32_t>(bucketCounts.size()), bucketCounts.data()),
              QRX_ERROR_NONE);
    for (uint32_t b = 0; b < pStatistics->nBandCount; ++b) {
        QRXBandStats& band = pStatistics->pBandStats[b];
        band.fMin = static_cast<float>(b);
        band.fMax = 255.0f;
        band.fMean = 0.5f;
        for (uint32_t k = 0; k < band.nHistBucketCount; ++k)
            band.pHistogram[k] = k * 10 + b;
    }
    return pStatistics;
}

// Each case is a refusal: a null output pointer, or one already pointing at a record, must give
// INVALID_PARAMETER with its own text. The held pointers must still point at their records
// afterwards.
TEST(MetadataRecords, RefusalsLeaveOutputsAndSetTheirTexts)
{
    // Stand-ins for records the caller already has; refusals must not touch them.
    QRXFileMetaData heldMeta{};
    QRXFileStatistics heldStats{};
    QRXEditInfo heldEdit{};
    QRXRPCData heldRpc{};
    QRXFileMetaData* pMeta = &heldMeta;
    QRXFileStatistics* pStats = &heldStats;
    QRXEditInfo* pEdit = &heldEdit;
    QRXRPCData* pRpc = &heldRpc;

    struct Case {
        const char* name;
        std::function<QRXError()> call;
        const char* text;
    };
    // QRXmetaCopyEditInfo takes the source first and the destination second, the reverse of the
    // other copies, which is why its refused case passes &heldEdit before &pEdit.
    const Case cases[] = {
        {"init meta, null", [] { return QRXmetaInitFileMetaData(nullptr); }, ": QRXFileMetaData** should not be NULL."},
        {"init meta, set", [&] { return QRXmetaInitFileMetaData(&pMeta); },
         ": file meta should be set to NULL before initialization."},
        {"init stats, null", [] { return QRXmetaInitStatistics(nullptr, 1, nullptr); },
         ": QRXFileStatistics** can not be NULL."},
        {"init stats, set", [&] { return QRXmetaInitStatistics(&pStats, 1, nullptr); },
         ": Stats should be set to NULL before initialization."},
        {"init stats, no bands", [] {
             QRXFileStatistics* p = nullptr;
             return QRXmetaInitStatistics(&p, 0, nullptr);
         }, ": Statistics parameters are invalid."},
        {"uniform, set", [&] { return QRXmetaInitStatisticsUniform(&pStats, 2, 4); },
         ": Stats should be set to NULL before initialization."},
        {"alloc histograms, null", [] {
             const uint32_t counts[] = {1};
             return QRXmetaAllocHistograms(nullptr, counts);
         }, ": QRXFileStatistics* cannot be NULL."},
        {"init edit, null", [] { return QRXmetaInitEditInfo(nullptr); }, ": QRXEditInfo** should not be NULL."},
        {"init edit, set", [&] { return QRXmetaInitEditInfo(&pEdit); },
         ": Edit info should be set to NULL before initialization."},
        {"copy meta, set", [&] { return QRXmetaCopyFileMetaData(&pMeta, &heldMeta); },
         ": destination metadata should be set to NULL."},
        {"copy edit, set", [&] { return QRXmetaCopyEditInfo(&heldEdit, &pEdit); },
         ": destination metadata should be set to NULL."},
        {"copy rpc, set", [&] { return QRXmetaCopyRpcData(&pRpc, &heldRpc); },
         ": destination rpc should be set to NULL."},
    };
    for (const Case& c : cases) {
        // The error is reset before each call, so the text checked comes from that call and not
        // from the one before.
        QRXSetThreadError(QRX_ERROR_NONE, "");
        EXPECT_EQ(c.call(), kInvalid) << c.name;
        EXPECT_EQ(QRXThreadErrorText(kInvalid), InvalidText(c.text)) << c.name;
    }
    EXPECT_EQ(pMeta, &heldMeta);
    EXPECT_EQ(pStats, &heldStats);
    EXPECT_EQ(pEdit, &heldEdit);
    EXPECT_EQ(pRpc, &heldRpc);
}

TEST(MetadataRecords, NullRecordsAnswerAsTheirRowsSay)
{
    // The null cases differ per function. Copying statistics refuses a null destination or source,
    // while the other copies accept a null source and leave the output null. Every free accepts
    // null except QRXmetaFreeEditInfo. QRXmetaDupWide writes null for a null text and accepts a
    // null destination.
    QRXFileStatistics* pStats = nullptr;
    EXPECT_EQ(QRXmetaCopyStatistics(nullptr, nullptr), kInvalid);
    EXPECT_EQ(QRXmetaCopyStatistics(&pStats, nullptr), kInvalid);
    QRXFileMetaData* pMeta = nullptr;
    EXPECT_EQ(QRXmetaCopyFileMetaData(&pMeta, nullptr), QRX_ERROR_NONE);
    EXPECT_EQ(pMeta, nullptr);
    QRXEditInfo* pEdit = nullptr;
    EXPECT_EQ(QRXmetaCopyEditInfo(nullptr, &pEdit), QRX_ERROR_NONE);
    QRXRPCData* pRpc = nullptr;
    EXPECT_EQ(QRXmetaCopyRpcData(&pRpc, nullptr), QRX_ERROR_NONE);
    EXPECT_EQ(pRpc, nullptr);

    EXPECT_EQ(QRXmetaFreeFileMetaData(nullptr), QRX_ERROR_NONE);
    EXPECT_EQ(QRXmetaFreeStatistics(nullptr), QRX_ERROR_NONE);
    EXPECT_EQ(QRXmetaFreeEditInfo(nullptr), kInvalid);
    EXPECT_EQ(QRXmetaFreeRpcData(nullptr), QRX_ERROR_NONE);

    char16_t* pText = nullptr;
    QRXmetaDupWide(&pText, nullptr);
    EXPECT_EQ(pText, nullptr);
    QRXmetaDupWide(nullptr, u"x");
}

TEST(MetadataRecords, FileMetaDataCopiesItsWideTexts)
{
    // Init leaves every text null. The copy duplicates each set text into its own buffer,
    // including a character outside the 16-bit range, which is stored as a surrogate pair, and
    // leaves unset texts null.
    QRXFileMetaData* pSource = nullptr;
    ASSERT_EQ(QRXmetaInitFileMetaData(&pSource), QRX_ERROR_NONE);
    EXPECT_EQ(pSource->Classification, nullptr);
    EXPECT_EQ(pSource->Telephone, nullptr);
    QRXmetaDupWide(&pSource->AcquisitionDate, u"2024-02-29");
    QRXmetaDupWide(&pSource->Telephone, u"+61 \U0001F4DE");

    QRXFileMetaData* pCopy = nullptr;
    ASSERT_EQ(QRXmetaCopyFileMetaData(&pCopy, pSource), QRX_ERROR_NONE);
    EXPECT_NE(pCopy->AcquisitionDate, pSource->AcquisitionDate);
    EXPECT_EQ(std::u16string(pCopy->AcquisitionDate), u"2024-02-29");
    EXPECT_EQ(std::u16string(pCopy->Telephone), u"+61 \U0001F4DE");
    EXPECT_EQ(pCopy->Author, nullptr);
    EXPECT_EQ(QRXmetaFreeFileMetaData(pCopy), QRX_ERROR_NONE);
    EXPECT_EQ(QRXmetaFreeFileMetaData(pSource), QRX_ERROR_NONE);
}

TEST(MetadataRecords, EditInfoDefaultsAndCopy)
{
    QRXEditInfo* pEdit = nullptr;
    // Init fills unit 1, cell increments 1 and -1, origin 0, datum and projection RAW, and zero
    // flags. A null datum in the source becomes an empty string in the copy rather than null, and
    // the projection is copied into a new buffer.
    ASSERT_EQ(QRXmetaInitEditInfo(&pEdit), QRX_ERROR_NONE);
    EXPECT_EQ(pEdit->eCellUnits, 1);
    EXPECT_EQ(pEdit->fCellIncrementX, 1.0);
    EXPECT_EQ(pEdit->fCellIncrementY, -1.0);
    EXPECT_EQ(pEdit->fOriginX, 0.0);
    EXPECT_STREQ(pEdit->szDatum, "RAW");
    EXPECT_STREQ(pEdit->szProjection, "RAW");
    EXPECT_EQ(pEdit->nEditReserved, 0);
    EXPECT_EQ(pEdit->bPackedBlockTable, 0);

    pEdit->fOriginY = 6000000.5;
    pEdit->bPackedBlockTable = 1;
    QRXMemFree(pEdit->szDatum);
    pEdit->szDatum = nullptr;
    QRXEditInfo* pCopy = nullptr;
    ASSERT_EQ(QRXmetaCopyEditInfo(pEdit, &pCopy), QRX_ERROR_NONE);
    EXPECT_EQ(pCopy->fOriginY, 6000000.5);
    EXPECT_EQ(pCopy->bPackedBlockTable, 1);
    ASSERT_NE(pCopy->szDatum, nullptr);
    EXPECT_STREQ(pCopy->szDatum, "");
    EXPECT_NE(pCopy->szProjection, pEdit->szProjection);
    EXPECT_STREQ(pCopy->szProjection, "RAW");
    EXPECT_EQ(QRXmetaFreeEditInfo(pCopy), QRX_ERROR_NONE);
    EXPECT_EQ(QRXmetaFreeEditInfo(pEdit), QRX_ERROR_NONE);
}

TEST(MetadataRecords, RpcCopyHoldsAllValues)
{
    // The static_assert shows the record is exactly 92 doubles, so writing it as a double array
    // sets every field. The last value, 91 * 1.5 - 7 = 129.5, lands in fSampleDenominator[19].
    static_assert(sizeof(QRXRPCData) == 92 * sizeof(double));
    QRXRPCData source;
    double* pValues = reinterpret_cast<double*>(&source);
    for (int i = 0; i < 92; ++i)
        pValues[i] = i * 1.5 - 7;
    QRXRPCData* pCopy = nullptr;
    ASSERT_EQ(QRXmetaCopyRpcData(&pCopy, &source), QRX_ERROR_NONE);
    EXPECT_EQ(std::memcmp(pCopy, &source, sizeof(source)), 0);
    EXPECT_EQ(pCopy->fSampleDenominator[19], 91 * 1.5 - 7);
    EXPECT_EQ(QRXmetaFreeRpcData(pCopy), QRX_ERROR_NONE);
}

TEST(Statistics, InitGivesNaNFloatsAndZeroedHistograms)
{
    // Every float statistic starts as NaN and each histogram is zeroed. A count of 0 gives a null
    // histogram, and a null count array gives every band zero buckets.
    const uint32_t counts[] = {4, 0, 256};
    QRXFileStatistics* pStats = nullptr;
    ASSERT_EQ(QRXmetaInitStatistics(&pStats, 3, counts), QRX_ERROR_NONE);
    ASSERT_EQ(pStats->nBandCount, 3u);
    for (uint32_t b = 0; b < 3; ++b) {
        const QRXBandStats& band = pStats->pBandStats[b];
        for (float f : {band.fMode, band.fMin, band.fMax, band.fMean, band.fMedian, band.fStdDev, band.fHistMin,
                        band.fHistMax})
            EXPECT_TRUE(std::isnan(f));
        EXPECT_EQ(band.nHistBucketCount, counts[b]);
        EXPECT_EQ(band.pHistogram == nullptr, counts[b] == 0);
        for (uint32_t k = 0; k < band.nHistBucketCount; ++k)
            EXPECT_EQ(band.pHistogram[k], 0u);
    }
    QRXmetaFreeStatistics(pStats);

    pStats = nullptr;
    ASSERT_EQ(QRXmetaInitStatistics(&pStats, 2, nullptr), QRX_ERROR_NONE);
    EXPECT_EQ(pStats->pBandStats[1].nHistBucketCount, 0u);
    EXPECT_EQ(pStats->pBandStats[1].pHistogram, nullptr);
    QRXmetaFreeStatistics(pStats);
}

TEST(Statistics, UniformTakesMoreThan1024Bands)
{
    QRXFileStatistics* pStats = nullptr;
    // More than 1024 bands are accepted, each band getting the same bucket count.
    ASSERT_EQ(QRXmetaInitStatisticsUniform(&pStats, 2000, 3), QRX_ERROR_NONE);
    ASSERT_EQ(pStats->nBandCount, 2000u);
    EXPECT_EQ(pStats->pBandStats[1999].nHistBucketCount, 3u);
    pStats->pBandStats[1999].pHistogram[2] = 9;  // really three counts (AddressSanitizer)
    QRXmetaFreeStatistics(pStats);
}

TEST(Statistics, SizesBeyondTheAllocatorAreOutOfMemory)
{
    QRXFileStatistics* pStats = nullptr;
    // A band count of 0xFFFFFFFF and 0x80000000 buckets per band are both answered with
    // OUT_OF_MEMORY, and the output stays null.
    EXPECT_EQ(QRXmetaInitStatisticsUniform(&pStats, 0xFFFFFFFFu, 0), QRX_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(pStats, nullptr);
    EXPECT_EQ(QRXmetaInitStatisticsUniform(&pStats, 2, 0x80000000u), QRX_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(pStats, nullptr);
}

TEST(Statistics, CopyCreatesADestinationForMoreThan256Bands)
{
    // Copying into a null destination creates a record with all 300 bands and its own histograms.
    // Band 299's bucket 4 holds 4 * 10 + 299 = 339, NaN statistics stay NaN, and bands with no
    // buckets keep a null histogram.
    std::vector<uint32_t> counts(300, 0);
    counts[0] = 2;
    counts[299] = 5;
    QRXFileStatistics* pSource = MakeStatistics(counts);
    QRXFileStatistics* pCopy = nullptr;
    ASSERT_EQ(QRXmetaCopyStatistics(&pCopy, pSource), QRX_ERROR_NONE);
    ASSERT_EQ(pCopy->nBandCount, 300u);
    EXPECT_NE(pCopy->pBandStats, pSource->pBandStats);
    EXPECT_EQ(pCopy->pBandStats[299].fMin, 299.0f);
    EXPECT_TRUE(std::isnan(pCopy->pBandStats[299].fMedian));
    ASSERT_EQ(pCopy->pBandStats[299].nHistBucketCount, 5u);
    EXPECT_NE(pCopy->pBandStats[299].pHistogram, pSource->pBandStats[299].pHistogram);
    EXPECT_EQ(pCopy->pBandStats[299].pHistogram[4], 40u + 299u);
    EXPECT_EQ(pCopy->pBandStats[0].pHistogram[1], 10u);
    EXPECT_EQ(pCopy->pBandStats[150].pHistogram, nullptr);
    QRXmetaFreeStatistics(pCopy);
    QRXmetaFreeStatistics(pSource);
}

TEST(Statistics, CopyIntoAnExistingRecordChecksBandsAndCapacity)
{
    // An existing destination must have the same band count and, for each band, at least the
    // source's buckets. A refusal copies nothing, so bucket 7 of the small record still holds its
    // own 70. A larger destination keeps its count of 20 and the buckets past the source's 16,
    // while bucket 15 takes the source's 150.
    QRXFileStatistics* pSource = MakeStatistics({16, 4});

    QRXFileStatistics* pOneBand = MakeStatistics({16});
    EXPECT_EQ(QRXmetaCopyStatistics(&pOneBand, pSource), kInvalid);
    EXPECT_EQ(QRXThreadErrorText(kInvalid),
              InvalidText(": destination stats band count and source stats band count differ."));

    QRXFileStatistics* pSmall = MakeStatistics({8, 4});
    EXPECT_EQ(QRXmetaCopyStatistics(&pSmall, pSource), kInvalid);
    EXPECT_EQ(QRXThreadErrorText(kInvalid),
              InvalidText(": destination stats for band 0 has to small capacity to acomodate histogram. Should be "
                          "at least 16 UINT32s"));
    EXPECT_EQ(pSmall->pBandStats[0].pHistogram[7], 70u);  // refused: nothing copied

    QRXFileStatistics* pLarge = MakeStatistics({20, 4});
    pLarge->pBandStats[0].pHistogram[17] = 12345;
    ASSERT_EQ(QRXmetaCopyStatistics(&pLarge, pSource), QRX_ERROR_NONE);
    EXPECT_EQ(pLarge->pBandStats[0].nHistBucketCount, 20u);  // the destination's count stays
    EXPECT_EQ(pLarge->pBandStats[0].pHistogram[15], 150u);
    EXPECT_EQ(pLarge->pBandStats[0].pHistogram[17], 12345u);  // beyond the source's buckets
    EXPECT_EQ(pLarge->pBandStats[1].fMin, 1.0f);

    for (QRXFileStatistics* p : {pSource, pOneBand, pSmall, pLarge})
        QRXmetaFreeStatistics(p);
}

TEST(Statistics, ASourceBandWithCountsButNoHistogramCopiesNoBuckets)
{
    // A source band with a bucket count but no histogram: a created copy gets that many zeroed
    // buckets, while an existing destination keeps its own values, here 5 * 10 + 1 = 51.
    QRXFileStatistics* pSource = MakeStatistics({6, 6});
    QRXMemFree(pSource->pBandStats[1].pHistogram);
    pSource->pBandStats[1].pHistogram = nullptr;  // a count from a file, the counts missing

    QRXFileStatistics* pCreated = nullptr;
    ASSERT_EQ(QRXmetaCopyStatistics(&pCreated, pSource), QRX_ERROR_NONE);
    EXPECT_EQ(pCreated->pBandStats[1].nHistBucketCount, 6u);
    EXPECT_EQ(pCreated->pBandStats[1].pHistogram[5], 0u);
    EXPECT_EQ(pCreated->pBandStats[0].pHistogram[5], 50u);

    QRXFileStatistics* pExisting = MakeStatistics({6, 6});
    ASSERT_EQ(QRXmetaCopyStatistics(&pExisting, pSource), QRX_ERROR_NONE);
    EXPECT_EQ(pExisting->pBandStats[1].pHistogram[5], 51u);  // left as it was

    for (QRXFileStatistics* p : {pSource, pCreated, pExisting})
        QRXmetaFreeStatistics(p);
}

TEST(Statistics, AllocHistogramsReplacesEveryBandsHistogram)
{
    // Each band's count and histogram are replaced: band 0 goes from 3 buckets to none and a null
    // histogram, and band 1 from none to 7 zeroed buckets. A null count array is refused.
    QRXFileStatistics* pStats = MakeStatistics({3, 0});
    const uint32_t counts[] = {0, 7};
    EXPECT_EQ(QRXmetaAllocHistograms(pStats, nullptr), kInvalid);
    ASSERT_EQ(QRXmetaAllocHistograms(pStats, counts), QRX_ERROR_NONE);
    EXPECT_EQ(pStats->pBandStats[0].nHistBucketCount, 0u);
    EXPECT_EQ(pStats->pBandStats[0].pHistogram, nullptr);
    ASSERT_EQ(pStats->pBandStats[1].nHistBucketCount, 7u);
    EXPECT_EQ(pStats->pBandStats[1].pHistogram[6], 0u);

    const uint32_t more[] = {2, 9};
    {
        CFailingRecordAllocations failing(1);  // the first new histogram only
        EXPECT_EQ(QRXmetaAllocHistograms(pStats, more), QRX_ERROR_OUT_OF_MEMORY);
    }
    // After the failed allocation both bands still have their earlier counts, 0 and 7, so the
    // failing call leaves the record as it was.
    EXPECT_EQ(pStats->pBandStats[0].nHistBucketCount, 0u);
    EXPECT_EQ(pStats->pBandStats[1].nHistBucketCount, 7u);
    QRXmetaFreeStatistics(pStats);
}

// Every allocation of a copy or init may fail: the result is then 46 and the output stays null, with
// nothing leaked (LeakSanitizer) until the call succeeds.
TEST(MetadataRecords, EveryFailedAllocationIsOutOfMemoryAndLeavesNoOutput)
{
    // The sources carry set texts and a band with no buckets, so the copies go through several
    // allocations.
    QRXFileMetaData source{};
    QRXmetaDupWide(&source.Classification, u"Unclassified");
    QRXmetaDupWide(&source.Email, u"a@b.c");
    QRXFileStatistics* pStatsSource = MakeStatistics({2, 0, 3});
    QRXEditInfo editSource{};
    QRXRPCData rpcSource{};

    struct Case {
        const char* name;
        std::function<QRXError(void** ppOut)> call;
        std::function<void(void*)> free;
    };
    const Case cases[] = {
        {"init meta", [](void** pp) { return QRXmetaInitFileMetaData(reinterpret_cast<QRXFileMetaData**>(pp)); },
         [](void* p) { QRXmetaFreeFileMetaData(static_cast<QRXFileMetaData*>(p)); }},
        {"copy meta",
         [&](void** pp) { return QRXmetaCopyFileMetaData(reinterpret_cast<QRXFileMetaData**>(pp), &source); },
         [](void* p) { QRXmetaFreeFileMetaData(static_cast<QRXFileMetaData*>(p)); }},
        {"init edit", [](void** pp) { return QRXmetaInitEditInfo(reinterpret_cast<QRXEditInfo**>(pp)); },
         [](void* p) { QRXmetaFreeEditInfo(static_cast<QRXEditInfo*>(p)); }},
        {"copy edit", [&](void** pp) { return QRXmetaCopyEditInfo(&editSource, reinterpret_cast<QRXEditInfo**>(pp)); },
         [](void* p) { QRXmetaFreeEditInfo(static_cast<QRXEditInfo*>(p)); }},
        {"copy rpc", [&](void** pp) { return QRXmetaCopyRpcData(reinterpret_cast<QRXRPCData**>(pp), &rpcSource); },
         [](void* p) { QRXmetaFreeRpcData(static_cast<QRXRPCData*>(p)); }},
        {"copy stats",
         [&](void** pp) { return QRXmetaCopyStatistics(reinterpret_cast<QRXFileStatistics**>(pp), pStatsSource); },
         [](void* p) { QRXmetaFreeStatistics(static_cast<QRXFileStatistics*>(p)); }},
        {"uniform stats",
         [](void** pp) { return QRXmetaInitStatisticsUniform(reinterpret_cast<QRXFileStatistics**>(pp), 3, 4); },
         [](void* p) { QRXmetaFreeStatistics(static_cast<QRXFileStatistics*>(p)); }},
    };
    for (const Case& c : cases) {
        // Each case runs again and again, letting 0, 1, 2 and more allocations succeed. Every
        // failing run must give OUT_OF_MEMORY with a null output, and the first run that succeeds
        // ends the case after freeing its record.
        for (int32_t nSucceeding = 0;; ++nSucceeding) {
            void* pOut = nullptr;
            QRXError eResult;
            {
                CFailingRecordAllocations failing(nSucceeding);
                // The failing scope closes before the record is freed, so the free is never
                // affected by the forced failures.
                eResult = c.call(&pOut);
            }
            if (eResult == QRX_ERROR_NONE) {
                EXPECT_NE(pOut, nullptr) << c.name;
                c.free(pOut);
                break;
            }
            EXPECT_EQ(eResult, QRX_ERROR_OUT_OF_MEMORY) << c.name << " " << nSucceeding;
            EXPECT_EQ(pOut, nullptr) << c.name << " " << nSucceeding;
            // Caps the runs at 20, so a call that never succeeds cannot loop forever.
            ASSERT_LT(nSucceeding, 20) << c.name;
        }
    }
    // These sources were filled by hand and by MakeStatistics, so their texts and statistics are
    // freed here.
    QRXMemFree(source.Classification);
    QRXMemFree(source.Email);
    QRXmetaFreeStatistics(pStatsSource);
}

}  // namespace
