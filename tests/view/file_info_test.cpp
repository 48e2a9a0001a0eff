/*
 * Tests the C-style file info record: its defaults, the georeference test, rotation normalisation,
 * deep copy and band array allocation. CFullRecord builds a record that owns a text, a band array
 * with descriptions and a metadata block, and frees them all in its destructor, so copies onto and
 * from it show whether owned memory is replaced or kept. CFailingRecordAllocations makes
 * allocations fail after a chosen number of successes, which lets the copy test step through each
 * failure point. Records are started with QRXFileInfoInit and ended with QRXFileInfoFree, which
 * leaves every byte zero.
 */
#include "view/file_info.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "runtime/memory.h"
#include "runtime/thread_error.h"
#include "tests/view/failing_record_allocations.h"
#include "view/metadata_records.h"

namespace {

using QRX::test::CFailingRecordAllocations;

// A record that owns one of everything, freed at the end of the test.
class CFullRecord {
public:
    // Fills each kind of field with values unlike the defaults, so a copy that missed one would
    // show.
    CFullRecord()
    {
        QRXFileInfoInit(&m_info);
        m_info.nWidth = 640;
        m_info.nHeight = 480;
        m_info.nCompressionRatio = 12;
        m_info.eCellUnits = QRX_CELL_UNITS_DEGREES;
        m_info.fOriginX = 151.25;
        m_info.fOriginY = -33.5;
        m_info.eColourSpace = QRX_COLOURSPACE_RGB;
        m_info.eCellType = QRX::SDK::CELL_UINT16;
        m_info.nReserved = 7;
        m_info.szReserved = QRXStrDup("carried");
        // The array is allocated before nBands is set.
        EXPECT_EQ(QRXFileBandInfoAllocate(&m_info.pBandInfo, 3), QRX_ERROR_NONE);
        m_info.nBands = 3;
        const char* names[] = {"Red", nullptr, "Blue"};
        for (int i = 0; i < 3; ++i) {
            // Bits 10, 11 and 12; only band 1 is signed, and band 1 keeps a null description to
            // show how copies treat null texts.
            m_info.pBandInfo[i].nBits = static_cast<uint8_t>(10 + i);
            m_info.pBandInfo[i].bSigned = i == 1;
            m_info.pBandInfo[i].szDescription = names[i] ? QRXStrDup(names[i]) : nullptr;
        }
        EXPECT_EQ(QRXmetaInitFileMetaData(&m_info.pMetaData), QRX_ERROR_NONE);
        // A non-ASCII author checks that wide text survives copying.
        QRXmetaDupWide(&m_info.pMetaData->Author, u"Ärger Ltd");
    }
    ~CFullRecord() { QRXFileInfoFree(&m_info); }
    // Not copyable, since two objects would free the same memory.
    CFullRecord(const CFullRecord&) = delete;
    CFullRecord& operator=(const CFullRecord&) = delete;

    QRXFileInfo& Info() { return m_info; }

private:
    QRXFileInfo m_info{};
};

// Compares the whole record bytewise with a zeroed one, padding included, so it holds only if the
// record was cleared as a whole object.
bool IsAllZero(const QRXFileInfo& info)
{
    QRXFileInfo zero;
    std::memset(static_cast<void*>(&zero), 0, sizeof(zero));
    return std::memcmp(&info, &zero, sizeof(info)) == 0;
}

TEST(FileInfo, InitSetsTheDefaultsAndNothingElse)
{
    QRXFileInfo info;
    // Filled with 0xAB first, so any field Init left alone would show a non-default value.
    std::memset(static_cast<void*>(&info), 0xAB, sizeof(info));
    QRXFileInfoInit(&info);
    EXPECT_EQ(info.nWidth, 0u);
    EXPECT_EQ(info.nBands, 0);
    EXPECT_EQ(info.eCellUnits, QRX_CELL_UNITS_METERS);
    EXPECT_EQ(info.fCellIncrementX, 1.0);
    EXPECT_EQ(info.fCellIncrementY, -1.0);
    EXPECT_EQ(info.fOriginX, 0.0);
    EXPECT_EQ(info.fCWRotationDegrees, 0.0);
    EXPECT_STREQ(info.szDatum, "RAW");
    EXPECT_STREQ(info.szProjection, "RAW");
    EXPECT_EQ(info.eColourSpace, QRX_COLOURSPACE_NONE);
    EXPECT_EQ(info.eCellType, QRX::SDK::CELL_UINT8);
    EXPECT_EQ(info.pBandInfo, nullptr);
    EXPECT_EQ(info.nFormatVersion, 3);
    EXPECT_EQ(info.nBitDepth, 8);
    EXPECT_EQ(info.szReserved, nullptr);
    EXPECT_EQ(info.nReserved, 0);
    EXPECT_EQ(info.pMetaData, nullptr);
    QRXFileInfoFree(&info);
    // Free clears every byte, not only the pointers.
    EXPECT_TRUE(IsAllZero(info));
}

TEST(FileInfo, GeoreferenceIsAnyDifferenceFromTheDefaultRegistration)
{
    struct Case {
        const char* name;
        std::function<void(QRXFileInfo&)> change;
        bool expected;
    };
    // Each case changes one thing in a fresh record. Datum and projection compare regardless of
    // case; -0.0 compares equal to 0.0, while NaN equals nothing, so a NaN origin counts as a
    // difference.
    const Case cases[] = {
        {"fresh record", [](QRXFileInfo&) {}, false},
        {"datum in lower case", [](QRXFileInfo& i) { i.szDatum[0] = 'r'; i.szDatum[2] = 'w'; }, false},
        {"projection in mixed case", [](QRXFileInfo& i) { i.szProjection[1] = 'a'; }, false},
        {"units degrees", [](QRXFileInfo& i) { i.eCellUnits = QRX_CELL_UNITS_DEGREES; }, true},
        {"origin X", [](QRXFileInfo& i) { i.fOriginX = 1e-300; }, true},
        {"origin Y", [](QRXFileInfo& i) { i.fOriginY = -1.0; }, true},
        {"cell X", [](QRXFileInfo& i) { i.fCellIncrementX = 2.0; }, true},
        {"cell Y positive", [](QRXFileInfo& i) { i.fCellIncrementY = 1.0; }, true},
        {"rotation", [](QRXFileInfo& i) { i.fCWRotationDegrees = 90.0; }, true},
        {"NaN origin", [](QRXFileInfo& i) { i.fOriginX = std::numeric_limits<double>::quiet_NaN(); }, true},
        {"negative zero origin", [](QRXFileInfo& i) { i.fOriginX = -0.0; }, false},
        {"other datum", [](QRXFileInfo& i) { i.szDatum[2] = 'X'; }, true},
        {"longer projection", [](QRXFileInfo& i) {
             // The old text is freed before replacement, so the record still owns one allocation
             // per text.
             QRXMemFree(i.szProjection);
             i.szProjection = QRXStrDup("RAWX");
         }, true},
        {"null datum", [](QRXFileInfo& i) {
             QRXMemFree(i.szDatum);
             i.szDatum = nullptr;
         }, true},
    };
    for (const Case& c : cases) {
        QRXFileInfo info;
        QRXFileInfoInit(&info);
        c.change(info);
        EXPECT_EQ(QRXFileInfoHasGeoreference(&info), c.expected) << c.name;
        QRXFileInfoFree(&info);
    }
    // A null record has no georeference.
    EXPECT_FALSE(QRXFileInfoHasGeoreference(nullptr));
}

TEST(FileInfo, RotationComesIntoTheHalfOpenCircle)
{
    struct Case {
        double rotation, cellX, cellY;
        double expectedRotation, expectedCellX, expectedCellY;
    };
    // Rotations land in [-180, 180): 540 and 180 become -180, -190 becomes 170, 359 becomes -1. A
    // negative X increment flips both increments and adds 180: 90 with cells -2, 3 becomes 270
    // with 2, -3, then -90.
    const Case cases[] = {
        {540.0, 1.0, -1.0, -180.0, 1.0, -1.0},   {-180.0, 1.0, -1.0, -180.0, 1.0, -1.0},
        {180.0, 1.0, -1.0, -180.0, 1.0, -1.0},   {-190.0, 1.0, -1.0, 170.0, 1.0, -1.0},
        {-540.0, 1.0, -1.0, -180.0, 1.0, -1.0},  {359.0, 1.0, -1.0, -1.0, 1.0, -1.0},
        {179.5, 1.0, -1.0, 179.5, 1.0, -1.0},    {0.0, 1.0, -1.0, 0.0, 1.0, -1.0},
        {90.0, -2.0, 3.0, -90.0, 2.0, -3.0},     {0.0, -0.5, -0.5, -180.0, 0.5, 0.5},
    };
    for (const Case& c : cases) {
        QRXFileInfo info;
        QRXFileInfoInit(&info);
        info.fCWRotationDegrees = c.rotation;
        info.fCellIncrementX = c.cellX;
        info.fCellIncrementY = c.cellY;
        EXPECT_EQ(QRXFileInfoNormaliseRotation(&info), c.expectedRotation) << c.rotation;
        EXPECT_EQ(info.fCWRotationDegrees, c.expectedRotation) << c.rotation;
        EXPECT_EQ(info.fCellIncrementX, c.expectedCellX) << c.rotation;
        EXPECT_EQ(info.fCellIncrementY, c.expectedCellY) << c.rotation;
        QRXFileInfoFree(&info);
    }

    QRXFileInfo info;
    QRXFileInfoInit(&info);
    info.fCWRotationDegrees = std::numeric_limits<double>::infinity();
    // An infinite rotation cannot be brought into range and comes back as NaN; a null record gives
    // 0.0.
    EXPECT_TRUE(std::isnan(QRXFileInfoNormaliseRotation(&info)));
    QRXFileInfoFree(&info);
    EXPECT_EQ(QRXFileInfoNormaliseRotation(nullptr), 0.0);
}

TEST(FileInfo, CopyIsDeepAndReplacesWhatTheDestinationOwned)
{
    CFullRecord source;
    CFullRecord destination;  // owns texts, bands and metadata that the copy must free (LeakSanitizer)
    QRXFileInfo& from = source.Info();
    QRXFileInfo& to = destination.Info();
    // Freed and nulled so the copy meets a null text.
    QRXMemFree(from.szReserved);
    from.szReserved = nullptr;
    from.nWidth = 1234;

    QRXFileInfoCopy(&to, &from);
    EXPECT_EQ(to.nWidth, 1234u);
    EXPECT_EQ(to.nHeight, 480u);
    EXPECT_EQ(to.nCompressionRatio, 12);
    EXPECT_EQ(to.eCellUnits, QRX_CELL_UNITS_DEGREES);
    EXPECT_EQ(to.fOriginX, 151.25);
    EXPECT_EQ(to.eCellType, QRX::SDK::CELL_UINT16);
    EXPECT_EQ(to.nReserved, 7);
    // Different pointers, same content: texts are duplicated, not shared.
    EXPECT_NE(to.szDatum, from.szDatum);
    EXPECT_STREQ(to.szDatum, "RAW");
    ASSERT_NE(to.szReserved, nullptr);  // a null text is copied as an empty one
    EXPECT_STREQ(to.szReserved, "");

    ASSERT_EQ(to.nBands, 3);
    ASSERT_NE(to.pBandInfo, nullptr);
    EXPECT_NE(to.pBandInfo, from.pBandInfo);
    EXPECT_EQ(to.pBandInfo[2].nBits, 12);
    EXPECT_EQ(to.pBandInfo[1].bSigned, 1);
    EXPECT_STREQ(to.pBandInfo[0].szDescription, "Red");
    EXPECT_NE(to.pBandInfo[0].szDescription, from.pBandInfo[0].szDescription);
    // Band 1's null description also comes back as an empty text.
    EXPECT_STREQ(to.pBandInfo[1].szDescription, "");

    ASSERT_NE(to.pMetaData, nullptr);
    EXPECT_NE(to.pMetaData, from.pMetaData);
    EXPECT_EQ(std::u16string(to.pMetaData->Author), u"Ärger Ltd");
    // Metadata fields null in the source stay null, unlike the record's own texts.
    EXPECT_EQ(to.pMetaData->Classification, nullptr);
}

TEST(FileInfo, CopyWithoutBandsOrMetadataLeavesThemNull)
{
    QRXFileInfo source;
    QRXFileInfoInit(&source);
    source.nBands = 4;  // bands described by the bit depth alone: the count is kept without an array
    QRXFileInfo destination;
    QRXFileInfoInit(&destination);
    QRXFileInfoCopy(&destination, &source);
    EXPECT_EQ(destination.pBandInfo, nullptr);
    EXPECT_EQ(destination.pMetaData, nullptr);
    EXPECT_EQ(destination.nBands, 4);
    QRXFileInfoFree(&destination);
    QRXFileInfoFree(&source);
}

TEST(FileInfo, CopyOntoItselfLeavesTheRecordUnchanged)
{
    CFullRecord record;
    QRXFileInfo& info = record.Info();
    // A bitwise snapshot: copying onto itself must change nothing, not even pointers, so memcmp
    // shows no owned memory was replaced.
    const QRXFileInfo before = info;
    QRXFileInfoCopy(&info, &info);
    EXPECT_EQ(std::memcmp(&before, &info, sizeof(info)), 0);
    // The contents are still readable, so nothing was freed.
    EXPECT_STREQ(info.szReserved, "carried");
    EXPECT_STREQ(info.pBandInfo[2].szDescription, "Blue");
    EXPECT_EQ(std::u16string(info.pMetaData->Author), u"Ärger Ltd");
}

TEST(FileInfo, CopyNeverKeepsABandCountWithoutItsArray)
{
    CFullRecord source;
    bool bBandArrayFailed = false;
    // Lets 0, 1, 2 and more allocations succeed in turn, so the copy meets a failure at each of
    // its allocations; the loop ends at the first count where the copy completes.
    for (int32_t nSucceeding = 0;; ++nSucceeding) {
        QRXFileInfo destination;
        QRXFileInfoInit(&destination);
        bool bComplete = false;
        {
            // The scope ends before the checks, so reads and frees afterwards run normally.
            CFailingRecordAllocations failing(nSucceeding);
            QRXFileInfoCopy(&destination, &source.Info());
        }
        // The rule under test: a band count survives only with its array.
        EXPECT_TRUE(destination.pBandInfo != nullptr || destination.nBands == 0) << nSucceeding;
        if (destination.pBandInfo == nullptr) {
            bBandArrayFailed = true;
        } else {
            for (uint16_t i = 0; i < destination.nBands; ++i)
                EXPECT_EQ(destination.pBandInfo[i].nBits, source.Info().pBandInfo[i].nBits);
        }
        // A copy with the author in place counts as complete.
        bComplete = destination.pMetaData && destination.pMetaData->Author;
        QRXFileInfoFree(&destination);
        if (bComplete)
            break;
        // Bounds the loop should the copy never complete.
        ASSERT_LT(nSucceeding, 50);
    }
    // At least one run must have hit the band array's own allocation failing.
    EXPECT_TRUE(bBandArrayFailed);
}

TEST(FileInfo, NullArgumentsAreIgnored)
{
    CFullRecord record;
    // Init, Free and Copy ignore null records in either position, and the record passed alongside
    // is left as it was.
    QRXFileInfoInit(nullptr);
    QRXFileInfoFree(nullptr);
    QRXFileInfoCopy(nullptr, &record.Info());
    QRXFileInfoCopy(&record.Info(), nullptr);
    EXPECT_STREQ(record.Info().szReserved, "carried");

    QRXFileInfo empty;
    std::memset(static_cast<void*>(&empty), 0, sizeof(empty));
    QRXFileInfoFree(&empty);  // every pointer null
    EXPECT_TRUE(IsAllZero(empty));
}

TEST(FileBandInfo, AllocateRefusesBadOutPointersWithText)
{
    // A null out pointer is refused, with a thread error text naming the parameter.
    EXPECT_EQ(QRXFileBandInfoAllocate(nullptr, 2), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_STREQ(QRXThreadErrorText(QRX_ERROR_INVALID_PARAMETER),
                 "An invalid parameter was used : QRXFileBandInfo** should not be NULL.");

    QRXFileBandInfo existing{};
    // An out pointer that is already set is refused too and left pointing where it was, so the
    // existing array is not overwritten.
    QRXFileBandInfo* pBands = &existing;
    EXPECT_EQ(QRXFileBandInfoAllocate(&pBands, 2), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(pBands, &existing);
    EXPECT_STREQ(QRXThreadErrorText(QRX_ERROR_INVALID_PARAMETER),
                 "An invalid parameter was used : file band info should be set to NULL before initialization.");
}

TEST(FileBandInfo, AllocateAndFree)
{
    QRXFileBandInfo* pBands = nullptr;
    // A count of zero succeeds without allocating, leaving the pointer null.
    EXPECT_EQ(QRXFileBandInfoAllocate(&pBands, 0), QRX_ERROR_NONE);
    EXPECT_EQ(pBands, nullptr);

    // 65535 bands, every description null after allocation.
    ASSERT_EQ(QRXFileBandInfoAllocate(&pBands, 65535), QRX_ERROR_NONE);
    ASSERT_NE(pBands, nullptr);
    for (uint32_t i = 0; i < 65535; ++i)
        ASSERT_EQ(pBands[i].szDescription, nullptr);
    // The last band gets a text, so Free must release descriptions as well as the array.
    pBands[65534].szDescription = QRXStrDup("AllOpacity");
    // Free returns 0 for the array and for a null pointer.
    EXPECT_EQ(QRXFileBandInfoFree(pBands, 65535), 0);
    EXPECT_EQ(QRXFileBandInfoFree(nullptr, 3), 0);

    pBands = nullptr;
    {
        // With no allocation allowed to succeed the result is OUT_OF_MEMORY and the pointer stays
        // null.
        CFailingRecordAllocations failing(0);
        EXPECT_EQ(QRXFileBandInfoAllocate(&pBands, 2), QRX_ERROR_OUT_OF_MEMORY);
    }
    EXPECT_EQ(pBands, nullptr);
}

}  // namespace
