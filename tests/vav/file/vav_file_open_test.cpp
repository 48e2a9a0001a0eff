/*
 * Checks that CFile::Open reads version-2 and version-3 VAV fixtures correctly, whether they are
 * built in memory or written to disk. Each test builds a fixture with the writer, wraps its bytes
 * in a stream and opens a CFile. It then compares file info, block locations and bytes,
 * components, default transforms and the kept header bytes against what the writer recorded. Some
 * tests change the process-wide resilient-decoding or EPSG resolve setting and restore it, so set,
 * open and restore must happen in that order within a test. The failure cases check the code,
 * message and location of the error for broken first bytes, bad block sizes and a mismatched
 * appended opacity file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "jp2/geo/gdt_services.h"
#include "runtime/config.h"
#include "runtime/file_stream.h"
#include "runtime/global_info.h"
#include "runtime/memory.h"
#include "runtime/memory_stream.h"
#include "scaling/min_max_transform.h"
#include "tests/support/bytes_stream.h"
#include "tests/support/scratch_directory.h"
#include "tests/vav/support/vav_block_check.h"
#include "tests/vav/support/vav_fixture_writer.h"
#include "vav/boxes/vav_header.h"
#include "vav/file/vav_file.h"
#include "view/format_registry.h"

namespace {

using namespace QRX::test;
using namespace QRX::test::vav;
using QRX::test::CBytesStream;
using QRX::CError;
using QRX::CWideText;
using QRX::VAV::CFile;

// Builds a square fixture of nSize by nSize cells in 64 by 64 blocks; with the defaults (one band,
// 200 cells, two levels) 200 cells need four blocks a side at full size, the last one partial.
FixtureImage Image(uint16_t nBands = 1, uint32_t nSize = 200, uint8_t nLevels = 2)
{
    FixtureImage image;
    image.nWidth = image.nHeight = nSize;
    image.nBands = nBands;
    image.nBlockWidth = image.nBlockHeight = 64;
    image.levels = MakeLevels(nSize, nSize, nBands, nLevels);
    return image;
}

// Opens the bytes and checks every block's location and bytes against what the writer put there.
void ExpectOpensWithBlocks(const BuiltFixture& built, uint32_t nWidth, uint16_t nBands, bool bWide = false)
{
    CBytesStream stream(built.bytes);
    CFile file;
    const CError error = file.Open(&stream);
    // In a void helper an ASSERT returns from the helper only, not from the calling test; the
    // error code is streamed into the failure message.
    ASSERT_FALSE(error.Failed()) << error.GetCode();
    EXPECT_EQ(file.GetFileInfo()->nWidth, nWidth);
    EXPECT_EQ(file.GetFileInfo()->nBands, nBands);
    // The counts must match before the loop, because the loop visits only the blocks the writer
    // made and would not notice extra blocks the file claims.
    ASSERT_EQ(file.GetBlockCount(), built.blocks.size());
    for (const FixtureBlock& block : built.blocks) {
        uint64_t nLength = 0;
        uint64_t nOffset = 0;
        // GetBlockLocation fills length and offset through its reference arguments and returns
        // false for a block number it does not know.
        ASSERT_TRUE(file.GetBlockLocation(block.nNumber, nLength, nOffset)) << block.nNumber;
        EXPECT_EQ(nOffset, block.nOffset);
        ASSERT_EQ(nLength, block.bytes.size());
        uint32_t nRead = 0;
        // The returned buffer is the caller's to release with QRXMemFree, as done after the check;
        // nRead receives its size.
        uint8_t* pData = file.ReadBlock(block.nNumber, nRead);
        ASSERT_NE(pData, nullptr);
        // The bytes, and every sub-band unpacked to the coefficients written.
        EXPECT_TRUE(BlockMatches(pData, nRead, block, bWide)) << block.nNumber;
        QRXMemFree(pData);
    }
    uint64_t nLength = 0;
    uint64_t nOffset = 0;
    // The number equal to the block count lies one past the last block, so this lookup must fail.
    EXPECT_FALSE(file.GetBlockLocation(file.GetBlockCount(), nLength, nOffset));
    // Every band must give a non-null GetZeroCells result for the second argument 3, which is used
    // as it stands.
    for (uint32_t nBand = 0; nBand < nBands; ++nBand)
        EXPECT_NE(file.GetZeroCells(nBand, 3), nullptr);
    // One component per band.
    EXPECT_EQ(file.GetComponents().size(), nBands);
}

// Covers version 2 and version 3, each with a plain and a packed block table, plus version 3 with
// extra boxes and with 16-bit samples.
TEST(VavFileOpen, EveryFixtureKindOpensAndLocatesItsBlocks)
{
    {
        V2Fixture plain;
        plain.image = Image(3);
        ExpectOpensWithBlocks(Build(plain), 200, 3);
        V2Fixture packed = plain;
        packed.bPackedTable = true;
        ExpectOpensWithBlocks(Build(packed), 200, 3);
    }
    {
        V3Fixture plain;
        plain.image = Image(2);
        ExpectOpensWithBlocks(Build(plain), 200, 2);
        V3Fixture packed = plain;
        packed.bPackedTable = true;
        ExpectOpensWithBlocks(Build(packed), 200, 2);
        V3Fixture boxes = plain;
        // Adds an xml box after the file type, an asoc box holding a nested lbl box after the
        // header, and a zzzz box after the codestream; the open must step over all three and still
        // locate every block.
        boxes.extraBoxes = {{BoxPlace::AfterFileType, {BoxType("xml "), {'<', 'a', '/', '>'}, {}}},
                            {BoxPlace::AfterHeader, {BoxType("asoc"), {}, {{BoxType("lbl "), {'x'}, {}}}}},
                            {BoxPlace::AfterCodestream, {BoxType("zzzz"), {1, 2, 3}, {}}}};
        ExpectOpensWithBlocks(Build(boxes), 200, 2);
        V3Fixture deep = plain;
        deep.nSampleDepth = 16;
        deep.nDepthByte = 15;
        // A sample depth of 16 with depth byte 15 makes the helper compare coefficients as wide
        // values.
        ExpectOpensWithBlocks(Build(deep), 200, 2, true);
    }
}

// An opacity fixture appended to a three-band version-2 file makes the main file report four
// bands, and the opacity data opens as a child CFile whose blocks read back byte for byte.
TEST(VavFileOpen, AppendedOpacityFile)
{
    V2Fixture main;
    main.image = Image(3);
    main.opacity = std::make_shared<V2Fixture>(MakeOpacityFor(main));
    const BuiltFixture built = Build(main);
    CBytesStream stream(built.bytes);
    CFile file;
    ASSERT_FALSE(file.Open(&stream).Failed());
    EXPECT_EQ(file.GetFileInfo()->nBands, 4);
    ASSERT_NE(file.GetOpacityFile(), nullptr);
    CFile& opacity = *file.GetOpacityFile();
    ASSERT_EQ(opacity.GetBlockCount(), built.opacity->blocks.size());
    for (const FixtureBlock& block : built.opacity->blocks) {
        uint32_t nRead = 0;
        uint8_t* pData = opacity.ReadBlock(block.nNumber, nRead);
        ASSERT_NE(pData, nullptr);
        ASSERT_EQ(nRead, block.bytes.size());
        EXPECT_EQ(std::memcmp(pData, block.bytes.data(), nRead), 0);
        QRXMemFree(pData);
    }
}

// An appended opacity file 256 cells wide under a 200-wide main file fails the whole open with
// QRX_ERROR_VAV, while one whose only difference is its origin opens and takes the main file's
// origin.
TEST(VavFileOpen, AppendedOpacityOfAnotherWidthFailsAndAnotherOriginIsCorrected)
{
    V2Fixture main;
    main.image = Image(1);
    // The main origin X of 500 is the value that the moved opacity file must end up with.
    main.registration.dOriginX = 500.0;
    V2Fixture wide = MakeOpacityFor(main);
    // Only the image changes after MakeOpacityFor, so the width is the single mismatch this first
    // open sees.
    wide.image = Image(1, 256);
    main.opacity = std::make_shared<V2Fixture>(wide);
    {
        CBytesStream stream(Build(main).bytes);
        CFile file;
        const CError error = file.Open(&stream);
        EXPECT_EQ(error.GetCode(), QRX_ERROR_VAV);
    }
    V2Fixture moved = MakeOpacityFor(main);
    // An origin X of 7 differs from the main file's 500.
    moved.registration.dOriginX = 7.0;
    main.opacity = std::make_shared<V2Fixture>(moved);
    CBytesStream stream(Build(main).bytes);
    CFile file;
    ASSERT_FALSE(file.Open(&stream).Failed());
    ASSERT_NE(file.GetOpacityFile(), nullptr);
    // The opacity file's info carries the main origin, not its own 7.
    EXPECT_EQ(file.GetOpacityFile()->GetFileInfo()->fOriginX, 500.0);
    uint32_t nLength = 0;
    const uint8_t* pHeader = file.GetOpacityFile()->GetMemImage(nLength);
    ASSERT_NE(pHeader, nullptr);
    // The check asks for at least 57 bytes, which covers the 49 needed by the 8-byte read at
    // offset 41 below.
    ASSERT_GE(nLength, 49u + 8u);
    double dOrigin = 0;
    // memcpy avoids an unaligned double access; the kept header bytes themselves, not only the
    // file info, must hold the corrected 500.
    std::memcpy(&dOrigin, pHeader + 41, 8);
    EXPECT_EQ(dOrigin, 500.0);
}

// Each row sets the fixture's first byte and the resilient-decoding setting and expects the error
// code that the open reports.
TEST(VavFileOpen, RoutingByFirstByteAndUnreadableHeaders)
{
    struct SRow {
        uint8_t nFirst;
        bool bResilient;
        QRXError eExpected;
    };
    // Not 'e': the box tree is tried; resilient reading then falls back to the older header.
    for (const SRow& row : {SRow{'X', true, QRX_ERROR_VAV}, SRow{0, true, QRX_ERROR_VAV}, SRow{'e', false, QRX_ERROR_VAV},
                            SRow{0, false, QRX_ERROR_FILE_READ_WRITE}}) {
        SCOPED_TRACE(row.nFirst);
        auto& config = QRX::detail::GetGlobalInfo()->Config();
        // The setting is process-wide, so it is saved here and put back right after Open, before
        // any expectation, leaving later rows and tests with the earlier value.
        const bool bWas = config.GetResilientDecoding();
        (void)QRXSetConfig(QRXCFG_RESILIENT_DECODING, static_cast<int32_t>(row.bResilient));
        V2Fixture broken;
        broken.image = Image(1);
        broken.breaks.nFirstByte = row.nFirst;
        // The 'e' row also claims version 4 in the fixture.
        if (row.nFirst == 'e')
            broken.nVersion = 4;
        CBytesStream stream(Build(broken).bytes);
        CFile file;
        const CError error = file.Open(&stream);
        (void)QRXSetConfig(QRXCFG_RESILIENT_DECODING, static_cast<int32_t>(bWas));
        EXPECT_EQ(error.GetCode(), row.eExpected);
        // Only the rows expecting a VAV error check the message text; the read/write error row
        // checks its code alone.
        if (row.eExpected == QRX_ERROR_VAV) {
            EXPECT_STREQ(error.GetMessage().ToUtf8(), "Unable to parse VAV header.  File is corrupt or not an VAV file");
        }
    }
}

// Each row has exactly one bad block dimension: 32 and 0 are below 64, 96 is no power of two, and
// 48 is a bad height; the message quotes the value, and the location must be CFile::Open.
TEST(VavFileOpen, BlockSizeMessages)
{
    struct SRow {
        uint16_t nWidth, nHeight;
        const char16_t* pMessage;
    };
    const SRow rows[] = {
        {32, 64, u"VAV Block size X is invalid (32).  It must be greater than or equal to 64 and a power of 2 (e.g. 64,128,256,etc)"},
        {96, 64, u"VAV Block size X is invalid (96).  It must be greater than or equal to 64 and a power of 2 (e.g. 64,128,256,etc)"},
        {0, 64, u"VAV Block size X is invalid (0).  It must be greater than or equal to 64 and a power of 2 (e.g. 64,128,256,etc)"},
        {64, 48, u"VAV Block size Y is invalid (48).  It must be greater than or equal to 64 and a power of 2 (e.g. 64,128,256,etc)"},
    };
    for (const SRow& row : rows) {
        V2Fixture fixture;
        fixture.image = Image(1);
        fixture.image.nBlockWidth = row.nWidth;
        fixture.image.nBlockHeight = row.nHeight;
        CBytesStream stream(Build(fixture).bytes);
        CFile file;
        const CError error = file.Open(&stream);
        EXPECT_EQ(error.GetCode(), QRX_ERROR_VAV);
        // The expected text is UTF-16, so both sides are compared as UTF-8.
        EXPECT_STREQ(error.GetMessage().ToUtf8(), CWideText(row.pMessage).ToUtf8());
        EXPECT_STREQ(error.GetLocation(), "QRX::VAV::CFile::Open");
    }
}

// Installs the EPSG mapping's services and restores configuration code 40 and the services afterwards.
class CScopedEpsgDouble {
public:
    // The previous services and resolve mode are captured before installing, so the destructor can
    // restore both even if the install failed.
    CScopedEpsgDouble()
        : m_Previous(QRX::SDK::CFormatRegistry::GetGDTServices()),
          m_nStyle(QRX::detail::GetGlobalInfo()->Config().GetEPSGResolveMode())
    {
        QRX::SDK::SGDTServices services;
        QRX::GDT::FillGDTServices(services);
        // The result of SetGDTServices is kept so that a test can check Installed() before relying
        // on the mapping.
        m_bInstalled = QRX::SDK::CFormatRegistry::SetGDTServices(services);
    }
    // Restores the resolve mode first and then the previous services, whatever the test set in
    // between.
    ~CScopedEpsgDouble()
    {
        (void)QRXSetConfig(QRXCFG_EPSG_RESOLVE_MODE, m_nStyle);
        (void)QRX::SDK::CFormatRegistry::SetGDTServices(m_Previous);
    }
    // Copying is deleted so the restore happens once.
    CScopedEpsgDouble(const CScopedEpsgDouble&) = delete;
    CScopedEpsgDouble& operator=(const CScopedEpsgDouble&) = delete;
    bool Installed() const { return m_bInstalled; }

private:
    QRX::SDK::SGDTServices m_Previous;
    int32_t m_nStyle;
    bool m_bInstalled = false;
};

// For this GEODETIC/WGS84 fixture, resolve mode 0 makes the open report both projection and datum
// as epsg:4326, while mode 2 keeps the names as written.
TEST(VavFileOpen, ProjectionStyleZeroNamesTheEpsgCode)
{
    CScopedEpsgDouble epsg;
    ASSERT_TRUE(epsg.Installed());
    for (const int32_t nStyle : {0, 2}) {
        (void)QRXSetConfig(QRXCFG_EPSG_RESOLVE_MODE, nStyle);
        V2Fixture fixture;
        fixture.image = Image(1);
        fixture.registration.projection = "GEODETIC";
        fixture.registration.datum = "WGS84";
        CBytesStream stream(Build(fixture).bytes);
        CFile file;
        ASSERT_FALSE(file.Open(&stream).Failed());
        EXPECT_STREQ(file.GetFileInfo()->szProjection, nStyle == 0 ? "epsg:4326" : "GEODETIC");
        EXPECT_STREQ(file.GetFileInfo()->szDatum, nStyle == 0 ? "epsg:4326" : "WGS84");
    }
}

// The file's record is the tree's, each band's default transform is that of its bits (bands of equal
// bits share one), and the kept header bytes of a header-form file are the file's own.
TEST(VavFileOpen, OneBandRecordDefaultsByBitsAndTheHeaderBytesAsInTheFile)
{
    V3Fixture fixture;
    fixture.image = Image(3);
    fixture.nSampleDepth = 16;
    fixture.nDepthByte = 15;
    // Band 1's 11 bits are reported as 12 below, with a default maximum of 4095 (2^12 - 1); bands
    // 0 and 2, both 15, share one transform whose maximum is 65535.
    fixture.bitsPerComponent = {15, 11, 15};
    CBytesStream stream(Build(fixture).bytes);
    CFile file;
    ASSERT_FALSE(file.Open(&stream).Failed());
    ASSERT_NE(file.GetLevelTree(), nullptr);
    // The level tree points at the file's own info record, not at a copy.
    EXPECT_EQ(file.GetLevelTree()->pFileInfo, file.GetFileInfo());
    ASSERT_EQ(file.GetFileInfo()->nBands, 3);
    EXPECT_EQ(file.GetFileInfo()->eCellType, QRX::SDK::CELL_UINT16);
    EXPECT_EQ(file.GetFileInfo()->pBandInfo[1].nBits, 12);
    const auto& defaults = file.GetDefaultTransforms();
    ASSERT_EQ(defaults.size(), 3u);
    ASSERT_NE(defaults[0], nullptr);
    ASSERT_NE(defaults[1], nullptr);
    // Pointer equality: bands of equal bits get the same transform object.
    EXPECT_EQ(defaults[0], defaults[2]);
    EXPECT_EQ(defaults[0]->GetMax<uint16_t>(), 65535);
    EXPECT_EQ(defaults[1]->GetMax<uint16_t>(), 4095);
    (void)file.Close();
    // Close releases the level tree.
    EXPECT_EQ(file.GetLevelTree(), nullptr);

    V2Fixture header;
    header.image = Image(2);
    const BuiltFixture built = Build(header);
    CBytesStream headerStream(built.bytes);
    CFile headerFile;
    ASSERT_FALSE(headerFile.Open(&headerStream).Failed());
    uint32_t nLength = 0;
    const uint8_t* pImage = headerFile.GetMemImage(nLength);
    ASSERT_NE(pImage, nullptr);
    // For this version-2 header-form file, the kept image is exactly the header length and must
    // equal the first bytes of the file.
    ASSERT_EQ(nLength, headerFile.GetLevelTree()->nHeaderLength);
    ASSERT_LE(nLength, built.bytes.size());
    EXPECT_EQ(std::memcmp(pImage, built.bytes.data(), nLength), 0);
}

TEST(VavFileOpen, OverAFileStreamKeepsTheHeaderImage)
{
    V3Fixture fixture;
    fixture.image = Image(1);
    const BuiltFixture built = Build(fixture);
    CScratchDirectory scratch;
    const std::string path = scratch.Path() + "/v3.vav";
    ASSERT_TRUE(WriteFile(path, built.bytes));
    QRX::CFileIOStream stream;
    // Reads go through a real file on disk rather than the in-memory byte stream.
    ASSERT_FALSE(stream.Open(CWideText(path.c_str()), false).Failed());
    CFile file;
    ASSERT_FALSE(file.Open(&stream).Failed());
    uint32_t nLength = 0;
    const uint8_t* pImage = file.GetMemImage(nLength);
    ASSERT_NE(pImage, nullptr);
    // It starts with the signature box.
    ASSERT_GE(nLength, 16u);
    // Bytes 4 to 7 hold the box type that follows the box's 4-byte length.
    EXPECT_EQ(std::memcmp(pImage + 4, "vav ", 4), 0);
    EXPECT_EQ(file.GetBlockCount(), built.blocks.size());
    (void)file.Close();
    // After Close the block count drops to zero and the header image is gone.
    EXPECT_EQ(file.GetBlockCount(), 0u);
    EXPECT_EQ(file.GetMemImage(nLength), nullptr);
}

}  // namespace

namespace {

// The registration comes from the gtif box: the tie point puts cell (0,0) at 500000, 6000000, and
// the scale of 10 gives X increment 10 and Y increment -10; key 3072 with 32633 becomes
// epsg:32633.
TEST(VavFileOpen, VersionThreeRegistrationComesFromTheGeoTiffBox)
{
    FixtureGeoTiff geo;
    geo.keys = {{1024, 0, 1, 1}, {1025, 0, 1, 1}, {3072, 0, 1, 32633}};
    geo.tiePoints = {0, 0, 0, 500000, 6000000, 0};
    geo.pixelScale = {10, 10, 0};
    V3Fixture fixture;
    fixture.image = Image(1);
    fixture.gtifPayload = GeoTiffPayload(geo);
    CBytesStream stream(Build(fixture).bytes);
    CFile file;
    const CError error = file.Open(&stream);
    ASSERT_FALSE(error.Failed()) << error.GetCode();
    EXPECT_EQ(file.GetFileInfo()->fOriginX, 500000.0);
    EXPECT_EQ(file.GetFileInfo()->fOriginY, 6000000.0);
    EXPECT_EQ(file.GetFileInfo()->fCellIncrementX, 10.0);
    EXPECT_EQ(file.GetFileInfo()->fCellIncrementY, -10.0);
    EXPECT_STREQ(file.GetFileInfo()->szProjection, "epsg:32633");
    // The kept header bytes start with the signature box and hold the 'gtif' box.
    uint32_t nLength = 0;
    const uint8_t* pImage = file.GetMemImage(nLength);
    ASSERT_NE(pImage, nullptr);
    // Copies the kept bytes into a string so that find can search them for the box type.
    const std::string image(reinterpret_cast<const char*>(pImage), nLength);
    EXPECT_EQ(image.substr(4, 4), "vav ");
    EXPECT_NE(image.find("gtif"), std::string::npos);
}

}  // namespace
