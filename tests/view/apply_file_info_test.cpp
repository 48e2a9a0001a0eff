// Applying a file description to a view: band names, the opacity band and the acquisition date.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/memory.h"
#include "runtime/thread_error.h"
#include "view/file_info.h"
#include "view/metadata_records.h"
#include "view/view.h"

namespace QRX::test {
namespace {

// A description record that frees itself.
struct CDescription {
    // Sets only size, band count, colour space, bit depth and compression ratio on a freshly
    // initialised record. Band records, metadata and every other field keep what QRXFileInfoInit
    // gave them.
    CDescription(int32_t nColourSpace, uint16_t nBands, uint8_t nBitDepth = 8)
    {
        QRXFileInfoInit(&info);
        info.nWidth = 10;
        info.nHeight = 20;
        info.nBands = nBands;
        info.eColourSpace = static_cast<QRXColourSpace>(nColourSpace);
        info.nBitDepth = nBitDepth;
        info.nCompressionRatio = 12;
    }
    // Hands the record to QRXFileInfoFree on scope exit, so tests can attach allocated band
    // records and metadata without freeing them by hand.
    ~CDescription() { QRXFileInfoFree(&info); }
    QRXFileInfo info;
};

// Writes <null> for a band without a description, so a missing name can be compared as a string
// like any other.
std::vector<std::string> BandNames(const CView& view)
{
    std::vector<std::string> names;
    for (const CView::BandInfo& band : view.GetBandInfo())
        names.push_back(band.pszDescription ? band.pszDescription : "<null>");
    return names;
}

TEST(ApplyFileInfo, BandsAreNamedByColourSpace)
{
    struct Case {
        int32_t nColourSpace;
        uint16_t nBands;
        std::vector<std::string> names;
        int32_t nOpacityIndex;
    };
    // Colour space 1 names one Grayscale band, 2 and 4 name Red, Green and Blue, and the other
    // spaces fall back to Band #n. Extra bands after the colours become AllOpacity up to the
    // fourth position. In the first row, three bands give Grayscale then two AllOpacity bands,
    // with opacity index 2. With colour space 2 and one band, the view still lists three colours.
    const Case cases[] = {
        {1, 3, {"Grayscale", "AllOpacity", "AllOpacity"}, 2},
        {1, 1, {"Grayscale"}, -1},
        {2, 1, {"Red", "Green", "Blue"}, -1},
        {4, 6, {"Red", "Green", "Blue", "AllOpacity", "Band #5", "Band #6"}, 3},
        {2, 5, {"Red", "Green", "Blue", "AllOpacity", "Band #5"}, 3},
        {3, 2, {"Band #1", "Band #2"}, -1},
        {0, 1, {"Band #1"}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nColourSpace);
        CView view;
        // A bit depth of 12 lets the loop below tell the description's depth apart from the 8 bits
        // expected for extra colour bands.
        CDescription description(c.nColourSpace, c.nBands, 12);
        ASSERT_FALSE(view.ApplyFileInfoLocked(description.info).Failed());
        EXPECT_EQ(BandNames(view), c.names);
        EXPECT_EQ(view.GetOpacityBandIndex(), c.nOpacityIndex);
        EXPECT_EQ(view.GetBandCount(), c.names.size());
        // The opacity maximum is expected to stay 255 even though the description gives 12 bits.
        EXPECT_EQ(view.GetOpacityMaximum(), 255u);
        for (size_t j = 0; j < c.names.size(); ++j) {
            // From index 4 on, bands in colour spaces 2 and 4 are expected at 8 bits: in {4, 6}
            // that is Band #5 and Band #6, and in {2, 5} Band #5.
            const bool bExtraColour = (c.nColourSpace == 2 || c.nColourSpace == 4) && j >= 4;
            EXPECT_EQ(view.GetBandInfo()[j].nBits, bExtraColour ? 8 : 12) << j;
            EXPECT_EQ(view.GetBandInfo()[j].bSigned, 0);
        }
    }
}

TEST(ApplyFileInfo, BandRecordsAreCopied)
{
    CView view;
    CDescription description(3, 3);
    // With explicit band records the view takes names, bits and sign flags from them instead of
    // generating them. Index 1, named AllOpacity, becomes the opacity band even in colour space 3.
    ASSERT_EQ(QRXFileBandInfoAllocate(&description.info.pBandInfo, 3), QRX_ERROR_NONE);
    const char* names[] = {"Near", "AllOpacity", nullptr};
    for (int j = 0; j < 3; ++j) {
        description.info.pBandInfo[j].nBits = uint8_t(10 + j);
        description.info.pBandInfo[j].bSigned = uint8_t(j == 2);
        description.info.pBandInfo[j].szDescription = names[j] ? QRXStrDup(names[j]) : nullptr;
    }
    description.info.fCellIncrementX = 2.5;
    description.info.fOriginY = -7;
    description.info.fCWRotationDegrees = 30;
    ASSERT_FALSE(view.ApplyFileInfoLocked(description.info).Failed());
    EXPECT_EQ(BandNames(view), (std::vector<std::string>{"Near", "AllOpacity", "<null>"}));
    EXPECT_EQ(view.GetOpacityBandIndex(), 1);
    // Band 2 was given 10 + 2 = 12 bits and is the only one with the signed flag set, since j ==
    // 2.
    EXPECT_EQ(view.GetBandInfo()[2].nBits, 12);
    EXPECT_EQ(view.GetBandInfo()[2].bSigned, 1);
    EXPECT_EQ(view.GetWidth(), 10u);
    EXPECT_EQ(view.GetHeight(), 20u);
    EXPECT_DOUBLE_EQ(view.GetCompressionRate(), 12.0);
    EXPECT_DOUBLE_EQ(view.GetCellSizeX(), 2.5);
    EXPECT_DOUBLE_EQ(view.GetOriginY(), -7.0);
    EXPECT_DOUBLE_EQ(view.GetRotation(), 30.0);
    EXPECT_STREQ(view.GetDatum(), "RAW");
    // The datum must be the view's own string, not a pointer into the description that
    // QRXFileInfoFree releases at scope exit.
    EXPECT_NE(view.GetDatum(), description.info.szDatum);
    EXPECT_EQ(view.GetCellSizeUnits(), 1);
    EXPECT_EQ(view.GetColourSpace(), 3);
    // A second description replaces the first, the opacity band included.
    CDescription plain(3, 1);
    ASSERT_FALSE(view.ApplyFileInfoLocked(plain.info).Failed());
    EXPECT_EQ(view.GetOpacityBandIndex(), -1);
    EXPECT_EQ(BandNames(view), std::vector<std::string>{"Band #1"});
}

TEST(ApplyFileInfo, TheHuffmanFlagComesFromTheParameters)
{
    CView view;
    // A new view starts with the flag set. Clearing it through the parameter before applying shows
    // the flag comes from the parameters at apply time.
    EXPECT_TRUE(view.GetHuffmanFlag());
    ASSERT_FALSE(view.SetParameter("VAV:HUFFMANEDCODE:FLAG", 0).Failed());
    CDescription description(1, 1);
    ASSERT_FALSE(view.ApplyFileInfoLocked(description.info).Failed());
    EXPECT_FALSE(view.GetHuffmanFlag());
}

TEST(ApplyFileInfo, TheAcquisitionDateIsChecked)
{
    struct Case {
        const char16_t* pDate;
        QRXError eExpected;
        const char* pText;
    };
    const Case cases[] = {
        {u"2024-02-29", QRX_ERROR_NONE, nullptr},
        {u"2000-02-29", QRX_ERROR_NONE, nullptr},
        {u"x2024-01-31", QRX_ERROR_NONE, nullptr},
        {u"2023-02-29", QRX_ERROR_INVALID_PARAMETER, ": Invalid date when setting AcquisitionDate."},
        {u"1900-02-29", QRX_ERROR_INVALID_PARAMETER, ": Invalid date when setting AcquisitionDate."},
        {u"24-02-29", QRX_ERROR_INVALID_PARAMETER, ": Wrong date format when setting AcquisitionDate."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QRXWideToUtf8(c.pDate));
        CView view;
        CDescription description(1, 1);
        ASSERT_EQ(QRXmetaInitFileMetaData(&description.info.pMetaData), QRX_ERROR_NONE);
        QRXmetaDupWide(&description.info.pMetaData->AcquisitionDate, c.pDate);
        QRXmetaDupWide(&description.info.pMetaData->Author, u"someone");
        const CError error = view.ApplyFileInfoLocked(description.info);
        EXPECT_EQ(error.GetCode(), c.eExpected);
        if (c.pText) {
            // Only a substring is matched, since the stored text starts with the invalid-parameter
            // prefix.
            EXPECT_NE(std::string(QRXThreadErrorText(c.eExpected)).find(c.pText), std::string::npos);
            // A rejected date leaves the view with no metadata at all, so the Author field is
            // dropped with it.
            EXPECT_EQ(view.GetFileMetaData(), nullptr);
            continue;
        }
        ASSERT_NE(view.GetFileMetaData(), nullptr);
        // A different pointer from the description's shows the view keeps its own copy, which
        // outlives the description freed at scope exit.
        EXPECT_NE(view.GetFileMetaData(), description.info.pMetaData);
        EXPECT_EQ(std::u16string(view.GetFileMetaData()->Author), u"someone");
    }
}

}  // namespace
}  // namespace QRX::test
