// The 'gtif' box: reading and writing the GeoTIFF tags, key and tag changes, the conversion to and
// from a registration, and payloads whose fields point outside their data.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "runtime/memory.h"
#include "runtime/thread_error.h"
#include "tests/vav/boxes/version3_test_file.h"
#include "vav/boxes/box_writing.h"
#include "vav/boxes/geotiff_box.h"
#include "vav/boxes/vav_header.h"
#include "view/file_info.h"

namespace QRX::test::v3 {
namespace {

using VAV::GeotiffTagBox;

// Little-endian tag data and the payload around it.
struct STag {
    uint16_t nTag;
    // The tag's bytes exactly as they go into the payload; the helpers below build them low byte
    // first.
    std::vector<uint8_t> data;
};

// Each value becomes two bytes, low byte first, so 1024 gives 0x00, 0x04.
std::vector<uint8_t> Shorts(std::initializer_list<uint16_t> values)
{
    std::vector<uint8_t> out;
    for (uint16_t n : values) {
        out.push_back(uint8_t(n));
        out.push_back(uint8_t(n >> 8));
    }
    return out;
}

// The double's bit pattern is copied into an integer and emitted low byte first, so the bytes are
// little-endian whatever the host's byte order.
std::vector<uint8_t> Doubles(std::initializer_list<double> values)
{
    std::vector<uint8_t> out;
    for (double d : values) {
        uint64_t n = 0;
        std::memcpy(&n, &d, 8);
        for (int i = 0; i < 8; ++i) {
            out.push_back(uint8_t(n >> (8 * i)));
        }
    }
    return out;
}

// A gtif payload is a 32-bit length, a version byte of 1, then for each tag a 16-bit number, a
// 32-bit byte count and the data. nPayloadDelta shifts only the declared length, so a test can
// make it disagree with the bytes that follow.
std::vector<uint8_t> Payload(const std::vector<STag>& tags, int64_t nPayloadDelta = 0)
{
    // Five bytes cover the length and version, and each tag adds six for its number and count. For
    // ProjectedTags this is 5 + 38 + 54 + 30 = 127.
    uint32_t nPayload = 5;
    for (const STag& tag : tags) {
        nPayload += uint32_t(6 + tag.data.size());
    }
    CBytes out;
    out.U32(uint32_t(int64_t(nPayload) + nPayloadDelta)).U8(1);
    for (const STag& tag : tags) {
        out.U16(tag.nTag).U32(uint32_t(tag.data.size())).Append(tag.data);
    }
    return out.Data();
}

// UTM zone 33N: model 1, projected code 32633, pixel is area; origin (500000, 6000000), cells 10 x -10.
std::vector<STag> ProjectedTags()
{
    // The 34735 shorts start with the key directory's header (version 1, revision 1, minor 0,
    // three keys). One entry of four shorts follows for each key: id, location tag, count and
    // value, where location 0 means the value is held inline.
    return {{34735, Shorts({1, 1, 0, 3, 1024, 0, 1, 1, 1025, 0, 1, 1, 3072, 0, 1, 32633})},
            {33922, Doubles({0, 0, 0, 500000, 6000000, 0})},
            {33550, Doubles({10, -10, 0})}};
}

// The generic box header is parsed first and copied into the gtif box. The box then parses its
// payload from where the header left the stream. A header failure returns before the box is
// touched.
CError ParseBox(GeotiffTagBox& box, const std::vector<uint8_t>& payload)
{
    CTestFile file;
    CInputStream stream(CBytes().Box(VAV::kBoxTypeGeotiffTags, payload).Data());
    SDK::CBox header;
    CError error = header.Parse(&file, stream);
    if (error.Failed()) {
        return error;
    }
    box.CopyHeader(header);
    return box.Parse(&file, stream);
}

// GetKeyList hands back three numbers for each key, with the id first. Three keys give nine
// entries, with ids at 0, 3 and 6. The list is freed here with QRXMemFree.
std::vector<uint32_t> KeyNumbers(GeotiffTagBox& box)
{
    uint32_t* pList = nullptr;
    uint32_t nCount = 0;
    EXPECT_EQ(box.GetKeyList(&pList, nCount), QRX_ERROR_NONE);
    std::vector<uint32_t> keys;
    for (uint32_t i = 0; i < nCount; ++i) {
        keys.push_back(pList[3 * i]);
    }
    QRXMemFree(pList);
    return keys;
}

// Pairs QRXFileInfoInit with QRXFileInfoFree, so what GetFileInfo fills in is released even when
// an ASSERT ends the test early.
struct SInfo {
    QRXFileInfo info;
    SInfo() { QRXFileInfoInit(&info); }
    ~SInfo() { QRXFileInfoFree(&info); }
};

TEST(VavGeotiffBox, ProjectedKeysGiveAnEpsgRegistration)
{
    GeotiffTagBox box;
    ASSERT_FALSE(ParseBox(box, Payload(ProjectedTags())).Failed());
    EXPECT_TRUE(box.m_bPresent);
    EXPECT_EQ(KeyNumbers(box), (std::vector<uint32_t>{1024, 1025, 3072}));
    SInfo out;
    ASSERT_EQ(box.GetFileInfo(out.info), QRX_ERROR_NONE);
    // The projected code 32633 is reported as lower-case epsg text, for the projection and the
    // datum alike.
    EXPECT_STREQ(out.info.szProjection, "epsg:32633");
    EXPECT_STREQ(out.info.szDatum, "epsg:32633");
    EXPECT_EQ(out.info.eCellUnits, QRX_CELL_UNITS_METERS);
    EXPECT_EQ(out.info.fOriginX, 500000);
    EXPECT_EQ(out.info.fOriginY, 6000000);
    EXPECT_EQ(out.info.fCellIncrementX, 10);
    EXPECT_EQ(out.info.fCellIncrementY, -10);
    EXPECT_EQ(out.info.fCWRotationDegrees, 0);

    // A standard GeoTIFF scale (Y positive) describes the same north-up layout.
    std::vector<STag> tags = ProjectedTags();
    // Only the sign of the scale's Y changes, while keys and tie point stay the same, so the
    // reported -10 cannot depend on that sign.
    tags[2] = {33550, Doubles({10, 10, 0})};
    GeotiffTagBox standard;
    ASSERT_FALSE(ParseBox(standard, Payload(tags)).Failed());
    SInfo info;
    ASSERT_EQ(standard.GetFileInfo(info.info), QRX_ERROR_NONE);
    EXPECT_EQ(info.info.fCellIncrementY, -10);
}

TEST(VavGeotiffBox, WrittenBoxReadsBackTheSameTagsAndRegistration)
{
    GeotiffTagBox box;
    ASSERT_FALSE(ParseBox(box, Payload(ProjectedTags())).Failed());
    // Written as a new box: the written payload is the one read (tags in the fixed order).
    box.m_bValid = false;
    CTestFile file;
    COutputStream out;
    ASSERT_FALSE(box.UnParse(&file, out).Failed());
    // Rebuilding the payload from the same three tags gives 127 bytes in directory, tie point,
    // scale order. Byte equality therefore checks both the order and the declared length.
    const std::vector<uint8_t> expected = CBytes().Box(VAV::kBoxTypeGeotiffTags, Payload({ProjectedTags()[0], ProjectedTags()[1], ProjectedTags()[2]})).Data();
    EXPECT_EQ(out.Bytes(), expected);
}

TEST(VavGeotiffBox, OneSetKeyReplacesTheKeysReadFromTheFile)
{
    GeotiffTagBox box;
    ASSERT_FALSE(ParseBox(box, Payload(ProjectedTags())).Failed());
    ASSERT_EQ(box.SetKey(1026, VAV::GEOTIFF_TYPE_ASCII, 0, 0, "my citation"), QRX_ERROR_NONE);
    EXPECT_EQ(KeyNumbers(box), (std::vector<uint32_t>{1026}));
    // Later keys add to the list rather than replacing it, and the list stays ordered by id: 1024
    // comes before 1026 although it was set after it.
    ASSERT_EQ(box.SetKey(1024, VAV::GEOTIFF_TYPE_SHORT, 1, 2, nullptr), QRX_ERROR_NONE);
    EXPECT_EQ(KeyNumbers(box), (std::vector<uint32_t>{1024, 1026}));
    char text[32] = {};
    // The last argument is the buffer's size, 32 bytes, which holds the 11 characters and their
    // terminator.
    ASSERT_EQ(box.GetKey(1026, text, 0, sizeof text), QRX_ERROR_NONE);
    EXPECT_STREQ(text, "my citation");
}

TEST(VavGeotiffBox, KeyChangesThatDoNotFitAreRefused)
{
    GeotiffTagBox box;
    // Each check here runs on a box with nothing set. A double for key 1024 is refused, and the
    // thread's error text for that code names the mismatch.
    EXPECT_EQ(box.SetKey(1024, VAV::GEOTIFF_TYPE_DOUBLE, 1, 0, nullptr), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_STREQ(QRXThreadErrorText(QRX_ERROR_INVALID_PARAMETER), "Key type does not match the key id.");
    EXPECT_EQ(box.SetKey(2049, VAV::GEOTIFF_TYPE_SHORT, 1, 7, nullptr), QRX_ERROR_INVALID_PARAMETER);
    // Raster type key 1025 set to 2 is refused with its own message, which replaces the earlier
    // text for the same code.
    EXPECT_EQ(box.SetKey(1025, VAV::GEOTIFF_TYPE_SHORT, 1, 2, nullptr), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_STREQ(QRXThreadErrorText(QRX_ERROR_INVALID_PARAMETER), "Unsupported raster type is being set.");
    // A type libgeotiff does not store.
    const uint32_t nLong = 9;
    EXPECT_EQ(box.SetKey(5000, 4, 1, 9, &nLong), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_STREQ(QRXThreadErrorText(QRX_ERROR_INVALID_PARAMETER), "Invalid key setting.");
    // None of the refused calls left a key behind.
    EXPECT_TRUE(KeyNumbers(box).empty());
    int32_t nValue = 0;
    EXPECT_EQ(box.GetKey(60000, &nValue, 0, 1), QRX_ERROR_INVALID_PARAMETER);
}

TEST(VavGeotiffBox, TagsReplaceEachOther)
{
    GeotiffTagBox box;
    const double ties[12] = {0, 0, 0, 1, 2, 0, 5, 5, 0, 6, 7, 0};
    // Eight tie-point values are refused, while twelve, two tie points of six, are accepted.
    EXPECT_EQ(box.SetTag(33922, 8, ties), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_STREQ(QRXThreadErrorText(QRX_ERROR_INVALID_PARAMETER), "Invalid tag setting.");
    ASSERT_EQ(box.SetTag(33922, 12, ties), QRX_ERROR_NONE);
    const double scale[3] = {2, -2, 0};
    ASSERT_EQ(box.SetTag(33550, 3, scale), QRX_ERROR_NONE);
    const double matrix[16] = {2, 0, 0, 100, 0, -2, 0, 200, 0, 0, 0, 0, 0, 0, 0, 1};
    // Setting the matrix clears the tie points and scale set before it, as the loop below shows.
    ASSERT_EQ(box.SetTag(34264, 16, matrix), QRX_ERROR_NONE);

    for (uint32_t nTag : {33922u, 33550u}) {
        double* pValues = nullptr;
        // The 99 shows that GetTag writes the count, here 0, and leaves the pointer null for a
        // cleared tag.
        uint32_t nCount = 99;
        ASSERT_EQ(box.GetTag(nTag, nCount, &pValues), QRX_ERROR_NONE);
        EXPECT_EQ(nCount, 0u);
        EXPECT_EQ(pValues, nullptr);
    }
    double* pMatrix = nullptr;
    uint32_t nCount = 0;
    ASSERT_EQ(box.GetTag(34264, nCount, &pMatrix), QRX_ERROR_NONE);
    ASSERT_EQ(nCount, 16u);
    EXPECT_EQ(pMatrix[3], 100);
    // pMatrix still holds the first call's copy, which is freed just after, and GetTag refuses an
    // output pointer that is not null.
    EXPECT_EQ(box.GetTag(34264, nCount, &pMatrix), QRX_ERROR_INVALID_PARAMETER);  // output already set
    QRXMemFree(pMatrix);
    double* pNone = nullptr;
    EXPECT_EQ(box.GetTag(1234, nCount, &pNone), QRX_ERROR_INVALID_PARAMETER);

    // The names come from the citation: the text inside the parentheses is split at the comma,
    // giving D as the datum and P as the projection, with the space before P dropped.
    ASSERT_EQ(box.SetKey(1026, VAV::GEOTIFF_TYPE_ASCII, 0, 0, "Unknown projection (D, P)"), QRX_ERROR_NONE);
    SInfo out;
    ASSERT_EQ(box.GetFileInfo(out.info), QRX_ERROR_NONE);
    EXPECT_STREQ(out.info.szDatum, "D");
    EXPECT_STREQ(out.info.szProjection, "P");
    EXPECT_EQ(out.info.fOriginX, 100);
    // A matrix whose m5 is negative and m1 zero reads as a half turn with both cell sizes negated.
    EXPECT_EQ(out.info.fCWRotationDegrees, 180);
    EXPECT_EQ(out.info.fCellIncrementX, -2);
    EXPECT_EQ(out.info.fCellIncrementY, 2);
}

TEST(VavGeotiffBox, RotatedRegistrationIsWrittenAsAMatrix)
{
    // Both signs of the Y cell size are tried at a 90 degree turn. The matrix keeps m5 at 0 and
    // puts the Y size in m1. Reading back gives 90 for 3 and 270 for -3, with the origin (10, 20)
    // unchanged.
    for (double dCellY : {-3.0, 3.0}) {
        GeotiffTagBox box;
        ASSERT_EQ(box.SetRegistration(QRX_CELL_UNITS_METERS, 2.0, dCellY, 10.0, 20.0, "WGS84", "LOCAL", 90.0),
                  QRX_ERROR_NONE);
        double* pMatrix = nullptr;
        uint32_t nCount = 0;
        ASSERT_EQ(box.GetTag(34264, nCount, &pMatrix), QRX_ERROR_NONE);
        ASSERT_EQ(nCount, 16u);
        EXPECT_EQ(pMatrix[5], 0.0);
        EXPECT_EQ(pMatrix[1], dCellY);
        QRXMemFree(pMatrix);
        SInfo out;
        ASSERT_EQ(box.GetFileInfo(out.info), QRX_ERROR_NONE);
        EXPECT_STREQ(out.info.szDatum, "WGS84");
        EXPECT_STREQ(out.info.szProjection, "LOCAL");
        EXPECT_EQ(out.info.fCWRotationDegrees, dCellY > 0 ? 90.0 : 270.0);
        EXPECT_EQ(out.info.fOriginX, 10.0);
        EXPECT_EQ(out.info.fOriginY, 20.0);
    }
}

TEST(VavGeotiffBox, EpsgRegistrationSetsTheModelKeys)
{
    struct SCase {
        const char* pszName;
        std::vector<uint32_t> keys;
        QRXCellSizeUnits eUnits;
    };
    // 32633 sets the projected key 3072 and reads back in metres. 4326 sets the geographic key
    // 2048 and reads back in degrees, although metres were passed.
    for (const SCase& c : {SCase{"EPSG:32633", {1024, 1025, 3072}, QRX_CELL_UNITS_METERS},
                           SCase{"EPSG:4326", {1024, 1025, 2048}, QRX_CELL_UNITS_DEGREES}}) {
        GeotiffTagBox box;
        ASSERT_EQ(box.SetRegistration(QRX_CELL_UNITS_METERS, 1.0, -1.0, 5.0, 6.0, c.pszName, c.pszName, 0.0), QRX_ERROR_NONE);
        EXPECT_EQ(KeyNumbers(box), c.keys);
        SInfo out;
        ASSERT_EQ(box.GetFileInfo(out.info), QRX_ERROR_NONE);
        // The comparison ignores case, since the box reports the code in lower case.
        EXPECT_EQ(strcasecmp(out.info.szProjection, c.pszName), 0);
        EXPECT_EQ(out.info.eCellUnits, c.eUnits);
    }
    GeotiffTagBox box;
    // Different EPSG codes for the datum and the projection are refused, as are invalid units.
    EXPECT_EQ(box.SetRegistration(QRX_CELL_UNITS_METERS, 1.0, -1.0, 0, 0, "EPSG:4326", "EPSG:32633", 0.0),
              QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(box.SetRegistration(QRX_CELL_UNITS_INVALID, 1.0, -1.0, 0, 0, "D", "P", 0.0), QRX_ERROR_INVALID_PARAMETER);
}

// The registration's names reach the EPSG mapping: GEODETIC/WGS84 is written as code 4326.
TEST(VavGeotiffBox, EpsgLookupSeamIsUsed)
{
    GeotiffTagBox box;
    const QRXError eResult = box.SetRegistration(QRX_CELL_UNITS_DEGREES, 0.5, -0.5, 1.0, 2.0, "WGS84", "GEODETIC", 0.0);
    ASSERT_EQ(eResult, QRX_ERROR_NONE);
    SInfo out;
    ASSERT_EQ(box.GetFileInfo(out.info), QRX_ERROR_NONE);
    EXPECT_STREQ(out.info.szProjection, "epsg:4326");
}

TEST(VavGeotiffBox, BrokenPayloadsAreRefused)
{
    // A one-key directory, with 1024 held inline as value 1, that the broken cases pair with a
    // faulty tag.
    const STag directory{34735, Shorts({1, 1, 0, 1, 1024, 0, 1, 1})};
    const STag ties{33922, Doubles({0, 0, 0, 1, 2, 0})};
    struct SCase {
        const char* pName;
        std::vector<uint8_t> payload;
    };
    // Each case breaks one rule: a declared length 4 short of the bytes; a scale of two doubles
    // rather than three; a matrix 8 bytes short of 16 doubles; a key reading double 1 when only
    // double 0 exists; nine text bytes read from four; shorts 6 to 9 of an 8-short directory; a
    // header counting three keys with one entry; a key stored in the tie-point tag; byte 4, the
    // version after the length, set to 2.
    const std::vector<SCase> cases = {
        {"tag past the payload length", Payload({directory, ties}, -4)},
        {"pixel scale of 16 bytes", Payload({directory, {33550, Doubles({1, 2})}})},
        {"matrix of 120 bytes", Payload({directory, {34264, std::vector<uint8_t>(120, 0)}})},
        {"double key beyond the doubles", Payload({{34735, Shorts({1, 1, 0, 1, 2057, 34736, 1, 1})}, {34736, Doubles({6378137})}})},
        {"ASCII key beyond the text", Payload({{34735, Shorts({1, 1, 0, 1, 1026, 34737, 9, 0})}, {34737, {'a', 'b', '|', 0}}})},
        {"short array beyond the directory", Payload({{34735, Shorts({1, 1, 0, 1, 2050, 34735, 4, 6})}})},
        {"more keys than entries", Payload({{34735, Shorts({1, 1, 0, 3, 1024, 0, 1, 1})}})},
        {"key entry at an unknown tag", Payload({{34735, Shorts({1, 1, 0, 1, 1024, 33922, 1, 0})}})},
        {"version 2", [&] { auto p = Payload(std::vector<STag>{directory}); p[4] = 2; return p; }()},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        GeotiffTagBox box;
        EXPECT_EQ(ParseBox(box, c.payload).GetCode(), QRX_ERROR_INVALID_PARAMETER);
        // A refused payload leaves the box marked absent.
        EXPECT_FALSE(box.m_bPresent);
    }
}

TEST(VavGeotiffBox, EmptyTextsAndCitationsWithoutTheirMarks)
{
    // An empty ASCII tag is empty text.
    GeotiffTagBox empty;
    // A directory of no keys, a zero-byte ASCII tag, and a tie point with its scale all parse.
    ASSERT_FALSE(ParseBox(empty, Payload({{34735, Shorts({1, 1, 0, 0})}, {34737, {}}, {33922, Doubles({0, 0, 0, 1, 2, 0})},
                                          {33550, Doubles({1, -1, 0})}}))
                     .Failed());
    // Each citation lacks the comma, the closing parenthesis, or both, so the payload parses but
    // GetFileInfo refuses it.
    for (const char* pszCitation : {"Unknown projection (abc", "Unknown projection (a,b", "Unknown projection (ab)"}) {
        SCOPED_TRACE(pszCitation);
        // The key's count covers the text and its closing '|', the mark that GeoTIFF ASCII values
        // end with.
        const std::string text = std::string(pszCitation) + "|";
        GeotiffTagBox box;
        ASSERT_FALSE(ParseBox(box, Payload({{34735, Shorts({1, 1, 0, 1, 1026, 34737, uint16_t(text.size()), 0})},
                                            {34737, std::vector<uint8_t>(text.begin(), text.end())},
                                            {33922, Doubles({0, 0, 0, 1, 2, 0})},
                                            {33550, Doubles({1, -1, 0})}}))
                         .Failed());
        SInfo out;
        EXPECT_EQ(box.GetFileInfo(out.info), QRX_ERROR_INVALID_PARAMETER);
        EXPECT_STREQ(QRXThreadErrorText(QRX_ERROR_INVALID_PARAMETER), "Invalid settings for the projection information.");
    }
}

TEST(VavGeotiffBox, BoxWithoutRegistrationCannotBeWritten)
{
    GeotiffTagBox box;
    // A model key alone gives no registration, so writing is refused.
    ASSERT_EQ(box.SetKey(1024, VAV::GEOTIFF_TYPE_SHORT, 1, 1, nullptr), QRX_ERROR_NONE);
    CTestFile file;
    COutputStream out;
    EXPECT_EQ(box.UnParse(&file, out).GetCode(), QRX_ERROR_INVALID_PARAMETER);
    GeotiffTagBox none;
    // A box with nothing set succeeds and writes no bytes at all.
    EXPECT_FALSE(none.UnParse(&file, out).Failed());
    EXPECT_TRUE(out.Bytes().empty());
}

// ---- Box placement when rewriting --------------------------------------------------------------

TEST(VavBoxWriting, GrownBoxMovesToTheEndAndLeavesAFreeBox)
{
    CTestFile file;
    // A 12-byte box followed by another box.
    std::vector<uint8_t> bytes = CBytes().Box(0x61616161, {1, 2, 3, 4}).Box(0x62626262, {}).Data();
    COutputStream stream;
    ASSERT_TRUE(stream.Write(bytes.data(), uint32_t(bytes.size())));
    SDK::CBox box(0x61616161);
    box.m_nBoxOffset = 0;
    box.m_nBoxLength = 12;
    box.m_nDataLength = 4;
    box.m_bValid = box.m_bPresent = true;

    // New data of 2 bytes fits in the 4 the box holds, so the stream stops at the data's start:
    // offset 0 plus the 8-byte header is 8.
    ASSERT_FALSE(VAV::PositionBoxForWrite(box, &file, stream, 2).Failed());
    EXPECT_EQ(stream.Tell(), 8);
    EXPECT_EQ(box.m_nBoxLength, 12u);  // fits: stays with its old length

    // 10 bytes of data need a box of 18, more than 12, and another box follows it. The box
    // therefore moves to the stream's end at 20, and its old 12 bytes become a free box.
    ASSERT_FALSE(VAV::PositionBoxForWrite(box, &file, stream, 10).Failed());
    EXPECT_EQ(box.m_nBoxOffset, 20);
    EXPECT_EQ(box.m_nBoxLength, 18u);
    const std::vector<uint8_t> written = stream.Bytes();
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + 8), CBytes().U32(12).U32(QRX::detail::kBoxTypeFree).Data());
    EXPECT_EQ(std::vector<uint8_t>(written.begin() + 20, written.end()), CBytes().U32(18).U32(0x61616161).Data());
}

TEST(VavBoxWriting, LastBoxGrowsInPlaceAndMemoryCopiesWriteHere)
{
    CTestFile file;
    // This time the box at offset 8 is the last one, ending the 18-byte stream.
    std::vector<uint8_t> bytes = CBytes().Box(0x62626262, {}).Box(0x61616161, {1, 2}).Data();
    COutputStream stream;
    ASSERT_TRUE(stream.Write(bytes.data(), uint32_t(bytes.size())));
    SDK::CBox box(0x61616161);
    box.m_nBoxOffset = 8;
    box.m_nBoxLength = 10;
    box.m_nDataLength = 2;
    box.m_bValid = box.m_bPresent = true;
    // Growing to 6 bytes of data keeps offset 8 and sets the length to 8 + 6 = 14.
    ASSERT_FALSE(VAV::PositionBoxForWrite(box, &file, stream, 6).Failed());
    EXPECT_EQ(box.m_nBoxOffset, 8);
    EXPECT_EQ(box.m_nBoxLength, 14u);

    CMemoryIOStream memory;
    ASSERT_FALSE(memory.Open(CWideText(u"MEMORY"), true).Failed());
    ASSERT_TRUE(memory.Write("abc", 3));
    // A memory stream gets the header where the stream stands, after the 3 bytes already written:
    // the length is 8 + 100 = 108, and the stream is left at 3 + 8 = 11.
    ASSERT_FALSE(VAV::PositionBoxForWrite(box, &file, memory, 100).Failed());
    EXPECT_EQ(memory.Tell(), 11);
    EXPECT_EQ(std::vector<uint8_t>(memory.GetData() + 3, memory.GetData() + 11), CBytes().U32(108).U32(0x61616161).Data());
    EXPECT_EQ(box.m_nBoxOffset, 8);  // the file's box keeps its place
}

// ---- The header copy of a version 3 file -------------------------------------------------------

TEST(VavBoxWriting, HeaderCopyHoldsTheHeaderBoxesAndTheVavcHeader)
{
    SImage image;
    // The gtif box goes before the codestream, so the parse below must claim it as the GeoTIFF box
    // rather than leave it among the other boxes.
    const std::vector<uint8_t> gtifBox = CBytes().Box(VAV::kBoxTypeGeotiffTags, Payload(ProjectedTags())).Data();
    image.boxesBeforeCodestream = {gtifBox};
    const std::vector<uint8_t> bytes = BuildFile(image);
    CTestFile geoFile;
    CInputStream stream(bytes);
    ASSERT_FALSE(geoFile.ParseAll(stream).Failed());
    ASSERT_TRUE(geoFile.GetGeotiffBox().m_bPresent);
    EXPECT_TRUE(geoFile.GetOtherBoxes().empty());
    // The file object has its information by the time it builds the copy.
    QRXFileInfoCopy(geoFile.GetFileInfo(), geoFile.GetLevelTree()->pFileInfo);
    ASSERT_FALSE(geoFile.BuildHeaderCopy(&geoFile).Failed());
    const QmfLevel* pRoot = geoFile.GetLevelTree();
    ASSERT_NE(pRoot->pHeaderCopy, nullptr);

    // Everything up to the level records, as in the file, but with 'vavc' holding the image's length.
    const size_t nVavc = size_t(geoFile.GetQMFBox().m_nBoxOffset);
    const size_t nImage = size_t(geoFile.GetQMFBox().GetHeaderImageLength());
    std::vector<uint8_t> expected(bytes.begin(), bytes.begin() + nVavc + nImage);
    // Bytes 8 to 15 of the 'vavc' box, after its 8-byte header, get nImage most significant byte
    // first, so 0x1234 becomes 00 00 00 00 00 00 12 34.
    for (int i = 0; i < 8; ++i) {
        expected[nVavc + 8 + i] = uint8_t(uint64_t(nImage) >> (56 - 8 * i));
    }
    ASSERT_EQ(pRoot->nHeaderLength, expected.size());
    EXPECT_EQ(std::vector<uint8_t>(pRoot->pHeaderCopy, pRoot->pHeaderCopy + pRoot->nHeaderLength), expected);
}

}  // namespace
}  // namespace QRX::test::v3
