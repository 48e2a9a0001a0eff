/*
 * Checks the box that carries a georeferencing registration as a GeoTIFF payload. Registrations go
 * through SetFileInfo, are written as whole boxes and parsed back; the tests then check the TIFF
 * directory's entry count, the GeoKey ids and values, the tag values, the length, and what
 * GetFileInfo returns. Foreign payloads are built in either byte order by the test's own CTiff
 * writer and read with ParseGeoTIFF, including broken headers, directory chains and oversized
 * counts. The fixture calls CEPSG::Release before and after each test, so each test begins and
 * ends with it released.
 */
#include "jp2/geo/pcs_box.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "jp2/boxes/child_box_makers.h"
#include "jp2/geo/epsg.h"
#include "runtime/config.h"
#include "runtime/global_info.h"
#include "runtime/memory.h"
#include "runtime/neighbour_services.h"
#include "tests/jp2/box_bytes.h"
#include "tests/jp2/geo_registration.h"

namespace {

using QRX::JP2::CJP2Boxes;
using QRX::test::Bytes;
using QRX::test::CScopedResolveMode;
using CInfo = QRX::test::CRegistration;
using CPCSBox = CJP2Boxes::CPCSBox;

// The default registration: SUTM55 on WGS84, 10 m cells with a negative Y step, origin 500000,
// 6000000 and no rotation; a case given `{}` takes all of these.
struct SRegistration {
    const char* pszProjection = "SUTM55";
    const char* pszDatum = "WGS84";
    double dCellX = 10;
    double dCellY = -10;
    double dOriginX = 500000;
    double dOriginY = 6000000;
    double dRotation = 0;
    QRXCellSizeUnits eUnits = QRX_CELL_UNITS_METERS;
};

// Ids come back in the order the parsed box holds them, so comparing vectors checks order as well
// as membership.
std::vector<uint16_t> KeyIds(const CPCSBox& box)
{
    std::vector<uint16_t> ids;
    for (const CPCSBox::SGeoKey& key : box.GetKeys())
        ids.push_back(key.nKey);
    return ids;
}

// Returns the first matching key's value, or 0 when the key is absent; callers guard on a non-zero
// expected system before calling.
uint16_t KeyValue(const CPCSBox& box, uint16_t nKey)
{
    for (const CPCSBox::SGeoKey& key : box.GetKeys()) {
        if (key.nKey == nKey)
            return key.nValue;
    }
    return 0;
}

// The pointer goes into the box's own tag list, so it is valid only while `box` lives unchanged;
// null means the tag was not parsed.
const CPCSBox::STag* Tag(const CPCSBox& box, uint16_t nTag)
{
    for (const CPCSBox::STag& tag : box.GetTags()) {
        if (tag.nTag == nTag)
            return &tag;
    }
    return nullptr;
}

// Writes the registration as a whole box and reads it back into a new box.
Bytes RoundTrip(const SRegistration& r, CPCSBox& read)
{
    // Expectations here are non-fatal, so a failed write or parse still returns the bytes and the
    // caller's checks report what went wrong.
    CPCSBox written;
    CInfo info(r.pszProjection, r.pszDatum, r.dCellX, r.dCellY, r.dOriginX, r.dOriginY, r.dRotation, r.eUnits);
    EXPECT_FALSE(written.SetFileInfo(info.info).Failed());
    Bytes bytes = QRX::test::Write(written);
    EXPECT_FALSE(QRX::test::ParseOne(read, bytes).Failed());
    return bytes;
}

uint16_t DirectoryEntries(const Bytes& box)
{
    // Offset 32 skips the 8-byte box header, the 16-byte UUID and the 8-byte TIFF header, reaching
    // the first directory's entry count; the two bytes are joined low byte first, so this assumes
    // a little-endian payload whose first directory follows the header.
    return static_cast<uint16_t>(box[8 + 16 + 8] | box[8 + 16 + 9] << 8);
}

// ---- a TIFF writer of the test's own, in either byte order ----

struct SEntry {
    // TIFF field type: 12 is DOUBLE, 3 is SHORT and 2 is ASCII in these tests.
    uint16_t nTag;
    uint16_t nType;
    // Written as given and never checked against `data`, which lets cases claim more elements than
    // the payload holds.
    uint32_t nCount;
    Bytes data;  // placed after the directory; the entry points at it
};

// Writes a classic TIFF with one directory at offset 8 and each entry's data after it; every
// entry's value field holds an offset, even when its data would fit in four bytes.
class CTiff {
public:
    explicit CTiff(bool bBigEndian) : m_bBig(bBigEndian) {}
    // For 0x1234, big-endian gives {0x12, 0x34} and little-endian {0x34, 0x12}.
    Bytes U16(uint16_t n) const { return m_bBig ? Bytes{uint8_t(n >> 8), uint8_t(n)} : Bytes{uint8_t(n), uint8_t(n >> 8)}; }
    Bytes U32(uint32_t n) const
    {
        // Splits into 16-bit halves and writes the high half first only for big-endian, so 8 in
        // little-endian gives 08 00 00 00.
        Bytes b = U16(static_cast<uint16_t>(m_bBig ? n >> 16 : n));
        Bytes c = U16(static_cast<uint16_t>(m_bBig ? n : n >> 16));
        b.insert(b.end(), c.begin(), c.end());
        return b;
    }
    Bytes Doubles(std::initializer_list<double> values) const
    {
        Bytes b;
        for (double d : values) {
            uint64_t n = 0;
            // Takes the double's bit pattern, then emits its bytes most significant first for
            // big-endian and least significant first otherwise.
            std::memcpy(&n, &d, 8);
            for (int i = 0; i < 8; ++i)
                b.push_back(static_cast<uint8_t>(n >> (m_bBig ? 8 * (7 - i) : 8 * i)));
        }
        return b;
    }
    Bytes Shorts(std::initializer_list<uint16_t> values) const
    {
        Bytes b;
        for (uint16_t v : values)
            Append(b, U16(v));
        return b;
    }
    // One directory; `nNext` is its next-directory offset.
    Bytes Build(const std::vector<SEntry>& entries, uint32_t nNext = 0) const
    {
        // Byte-order mark, magic 42, and 8 as the first directory's offset, right after this
        // 8-byte header.
        Bytes out = m_bBig ? Bytes{'M', 'M'} : Bytes{'I', 'I'};
        Append(out, U16(42));
        Append(out, U32(8));
        Append(out, U16(static_cast<uint16_t>(entries.size())));
        // Start of the data area: 8 header bytes, 2 for the count, 12 per entry and 4 for the next
        // offset; two entries give 8 + 2 + 24 + 4 = 38.
        uint32_t nData = 8 + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
        Bytes data;
        for (const SEntry& e : entries) {
            Append(out, U16(e.nTag));
            Append(out, U16(e.nType));
            Append(out, U32(e.nCount));
            // Each entry points at the data start plus the bytes already queued, so blocks follow
            // in entry order with no padding.
            Append(out, U32(nData + static_cast<uint32_t>(data.size())));
            Append(data, e.data);
        }
        // 0 ends the chain; tests also pass 8, naming the same directory again, and an offset far
        // past the payload.
        Append(out, U32(nNext));
        Append(out, data);
        return out;
    }
    static void Append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

private:
    bool m_bBig;
};

// Parses a bare TIFF payload with no box header and fills `out` only when parsing succeeds; the
// parse error is returned so cases can expect failures.
QRX::CError ParseTiff(const Bytes& tiff, CInfo& out)
{
    CPCSBox box;
    QRX::CError error = box.ParseGeoTIFF(tiff);
    if (!error.Failed()) {
        EXPECT_FALSE(box.GetFileInfo(out.info).Failed());
    }
    return error;
}

class GeoPcsBox : public ::testing::Test {
protected:
    // Each test starts and ends with the EPSG lookup released.
    GeoPcsBox() { QRX::GDT::CEPSG::Release(); }
    ~GeoPcsBox() override { QRX::GDT::CEPSG::Release(); }
};

TEST_F(GeoPcsBox, WritesTheKeysOfTheRegistrationAndReadsThemBack)
{
    // One registration per case, with the directory and keys it should produce and the units it
    // should give back.
    struct SCase {
        const char* pszWhat;
        SRegistration r;
        uint16_t nEntries;
        std::vector<uint16_t> keys;
        // 3072 (projected) for projected systems and 2048 (geographic) for geographic ones; 0
        // marks cases that write neither key.
        uint16_t nSystem;  // value of 3072 or 2048
        uint16_t nUnit;
        QRXCellSizeUnits eUnitsBack;
    };
    // The geographic case writes degrees yet its table row expects meters back; the feet case
    // keeps feet.
    SRegistration geodetic{"GEODETIC", "WGS84", 0.5, -0.5, 147, -36};
    geodetic.eUnits = QRX_CELL_UNITS_DEGREES;
    SRegistration feet{"EPSG:2193", "EPSG:2193"};
    feet.eUnits = QRX_CELL_UNITS_FEET;
    // Names that map to a 16-bit code gain keys 1024 to 1026 plus a system and unit key; unmapped
    // names, LOCAL and 900913 (over 65535) give only 1025 and 1026. Only the 30-degree case
    // expects 13 directory entries instead of 14.
    const SCase cases[] = {
        {"projected", {}, 14, {1024, 1025, 1026, 3072, 3076}, 32755, 9001, QRX_CELL_UNITS_METERS},
        {"geographic", geodetic, 14, {1024, 1025, 1026, 2048, 2052}, 4326, 9001, QRX_CELL_UNITS_METERS},
        {"EPSG name, feet", feet, 14, {1024, 1025, 1026, 3072, 3076}, 2193, 9003, QRX_CELL_UNITS_FEET},
        {"unmapped names", {"MYPROJ", "MYDATUM"}, 14, {1025, 1026}, 0, 0, QRX_CELL_UNITS_METERS},
        {"local system", {"LOCAL", "WGS84"}, 14, {1025, 1026}, 0, 0, QRX_CELL_UNITS_METERS},
        {"code beyond 16 bits", {"EPSG:900913", "EPSG:900913"}, 14, {1025, 1026}, 0, 0, QRX_CELL_UNITS_METERS},
        {"rotated 30 degrees", {"SUTM55", "WGS84", 10, -10, 500000, 6000000, 30}, 13, {1024, 1025, 1026, 3072, 3076},
         32755, 9001, QRX_CELL_UNITS_METERS},
        {"rotation below the epsilon", {"SUTM55", "WGS84", 10, -10, 500000, 6000000, 1e-12}, 14,
         {1024, 1025, 1026, 3072, 3076}, 32755, 9001, QRX_CELL_UNITS_METERS},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        CPCSBox read;
        const Bytes bytes = RoundTrip(c.r, read);
        // Forty bytes or more keeps the directory count that DirectoryEntries reads in range.
        ASSERT_GT(bytes.size(), 40u);
        EXPECT_EQ(DirectoryEntries(bytes), c.nEntries);
        EXPECT_EQ(KeyIds(read), c.keys);
        // Cases with a zero system hold only two keys, so keys[3] and keys[4] would be out of
        // range.
        if (c.nSystem != 0) {
            EXPECT_EQ(KeyValue(read, c.keys[3]), c.nSystem);
            EXPECT_EQ(KeyValue(read, c.keys[4]), c.nUnit);
        }
        CInfo back;
        ASSERT_FALSE(read.GetFileInfo(back.info).Failed());
        // The citation's names replace what the keys give.
        EXPECT_STREQ(back.info.szProjection, c.r.pszProjection);
        EXPECT_STREQ(back.info.szDatum, c.r.pszDatum);
        EXPECT_EQ(back.info.eCellUnits, c.eUnitsBack);
        EXPECT_NEAR(back.info.fCellIncrementX, c.r.dCellX, 1e-9);
        EXPECT_NEAR(back.info.fCellIncrementY, c.r.dCellY, 1e-9);
        EXPECT_NEAR(back.info.fOriginX, c.r.dOriginX, 1e-9);
        EXPECT_NEAR(back.info.fOriginY, c.r.dOriginY, 1e-9);
        // The transform's degree constants carry about ten digits.
        EXPECT_NEAR(back.info.fCWRotationDegrees, c.nEntries == 13 ? c.r.dRotation : 0.0, 1e-8);
        EXPECT_EQ(read.GetContentSize(), 0u);  // a parsed box has built nothing
    }
}

TEST_F(GeoPcsBox, ScaleCaseValuesAndLength)
{
    CPCSBox read;
    const Bytes bytes = RoundTrip({}, read);
    // 33550 is the GeoTIFF pixel scale and 33922 the tie point.
    const CPCSBox::STag* pScale = Tag(read, 33550);
    const CPCSBox::STag* pTie = Tag(read, 33922);
    ASSERT_NE(pScale, nullptr);
    ASSERT_NE(pTie, nullptr);
    // Both scale values are positive even though the registration's Y step is -10.
    EXPECT_EQ(pScale->values, (std::vector<double>{10, 10, 0}));
    // Raster point (0, 0, 0) is tied to the origin (500000, 6000000, 0).
    EXPECT_EQ(pTie->values, (std::vector<double>{0, 0, 0, 500000, 6000000, 0}));
    // 146 + 12 (n - 10) + 21 + doubles + key directory + citation and its zero, after an 8-byte header.
    const CPCSBox::STag* pCitation = Tag(read, 34737);
    ASSERT_NE(pCitation, nullptr);
    // 48 is 12 × (14 − 10) for the extra entries, 72 is nine doubles (three scale and six tie
    // point), and 8 + 8 × 5 is the key directory's four-short header plus five four-short keys.
    EXPECT_EQ(bytes.size(), 8u + 146 + 48 + 21 + 72 + (8 + 8 * 5) + pCitation->nCount);
    // The box's own length field matches the bytes actually written.
    EXPECT_EQ(bytes.size(), static_cast<size_t>(read.m_nBoxLength));
}

// Long names and huge numbers need more than the fixed kilobyte the layout once had.
TEST_F(GeoPcsBox, LongCitationsGrowThePayload)
{
    // A 3000-character name and 1e300 values push the payload well past 3600 bytes.
    const std::string longName(3000, 'P');
    SRegistration r{longName.c_str(), "WGS84", 1e300, -1e300, 1e300, -1e300};
    CPCSBox read;
    const Bytes bytes = RoundTrip(r, read);
    EXPECT_GT(bytes.size(), 3600u);
    CInfo back;
    ASSERT_FALSE(read.GetFileInfo(back.info).Failed());
    EXPECT_EQ(std::string(back.info.szProjection), longName);
    // Exact equality: the value is stored as an 8-byte double and read back unchanged.
    EXPECT_EQ(back.info.fCellIncrementX, 1e300);
}

TEST_F(GeoPcsBox, TheDefaultRegistrationIsNotWritten)
{
    CPCSBox box;
    // Starts non-empty so the test sees BuildGeoTIFF clear it.
    std::vector<uint8_t> payload{1, 2, 3};
    // A box given no registration refuses to build, and UpdateLength then leaves it with zero
    // length and not present.
    EXPECT_EQ(box.BuildGeoTIFF(payload).GetCode(), QRX_ERROR_GEOREFERENCE_NOT_ALLOWED);
    EXPECT_TRUE(payload.empty());
    box.UpdateLength();
    EXPECT_EQ(box.m_nBoxLength, 0u);
    EXPECT_FALSE(box.m_bPresent);
}

TEST_F(GeoPcsBox, ReadsForeignPayloads)
{
    struct SCase {
        const char* pszWhat;
        bool bBigEndian;
        std::function<std::vector<SEntry>(const CTiff&)> entries;
        // The EPSG resolve mode in force while this case parses, restored afterwards by
        // CScopedResolveMode.
        int32_t nResolveMode;
        QRXError eResult;
        const char* pszProjection;
        const char* pszDatum;
        double dCellX, dCellY, dOriginX, dOriginY;
        QRXCellSizeUnits eUnits;
    };
    // Scale 2, 3 and raster (0, 0) tied to (100, 200); with no keys the names come back as RAW and
    // the Y step as -3.
    auto scaleAndTie = [](const CTiff& t) {
        return std::vector<SEntry>{{33550, 12, 3, t.Doubles({2, 3, 0})}, {33922, 12, 6, t.Doubles({0, 0, 0, 100, 200, 0})}};
    };
    const SCase cases[] = {
        {"big-endian scale and tie point", true, scaleAndTie, 0, QRX_ERROR_NONE, "RAW", "RAW", 2, -3, 100, 200,
         QRX_CELL_UNITS_METERS},
        {"keys only, code 40 at 0", false,
         [](const CTiff& t) { return std::vector<SEntry>{{34735, 3, 12, t.Shorts({1, 1, 0, 2, 1024, 0, 1, 1, 3072, 0, 1, 32631})}}; },
         0, QRX_ERROR_NONE, "epsg:32631", "epsg:32631", 1, -1, 0, 0, QRX_CELL_UNITS_METERS},
        {"keys only, code 40 at 1", true,
         [](const CTiff& t) { return std::vector<SEntry>{{34735, 3, 12, t.Shorts({1, 1, 0, 2, 1024, 0, 1, 1, 3072, 0, 1, 32631})}}; },
         1, QRX_ERROR_NONE, "NUTM31", "WGS84", 1, -1, 0, 0, QRX_CELL_UNITS_METERS},
        {"geographic key, any code 40", false,
         [](const CTiff& t) { return std::vector<SEntry>{{34735, 3, 12, t.Shorts({1, 1, 0, 2, 1024, 0, 1, 2, 2048, 0, 1, 4326})}}; },
         0, QRX_ERROR_NONE, "GEODETIC", "WGS84", 1, -1, 0, 0, QRX_CELL_UNITS_METERS},
        {"tie point at the first cell's centre, pixel is point", false,
         [](const CTiff& t) {
             // Key 1025 = 2 marks pixel-is-point. The tie at raster (0.5, 0.5) gives an origin of
             // 100 − 0.5 × 2 = 99 and 200 + 0.5 × 4 = 202, and pixel-is-point shifts another half
             // cell to 98 and 204.
             return std::vector<SEntry>{{33550, 12, 3, t.Doubles({2, 4, 0})},
                                        {33922, 12, 6, t.Doubles({0.5, 0.5, 0, 100, 200, 0})},
                                        {34735, 3, 8, t.Shorts({1, 1, 0, 1, 1025, 0, 1, 2})}};
         },
         0, QRX_ERROR_NONE, "RAW", "RAW", 2, -4, 99 - 1, 202 + 2, QRX_CELL_UNITS_METERS},
        {"user-defined system, no citation", false,
         [](const CTiff& t) {
             // 3072 = 32767 is a user-defined system; with 3076 = 9002 the expected result is
             // LOCAL on WGS84 with unknown units.
             return std::vector<SEntry>{{33550, 12, 3, t.Doubles({1, 1, 0})},
                                        {34735, 3, 16, t.Shorts({1, 1, 0, 3, 1024, 0, 1, 1, 3072, 0, 1, 32767, 3076, 0, 1, 9002})}};
         },
         0, QRX_ERROR_NONE, "LOCAL", "WGS84", 1, -1, 0, 0, QRX_CELL_UNITS_UNKNOWN},
        {"no georeferencing tag", false, [](const CTiff& t) { return std::vector<SEntry>{{256, 3, 1, t.Shorts({1, 0})}}; },
         0, QRX_ERROR_GEOREFERENCE_READ, nullptr, nullptr, 0, 0, 0, 0, QRX_CELL_UNITS_INVALID},
        {"counts beyond the payload", false,
         [](const CTiff& t) {
             // Counts far beyond the data, and a key header claiming 65535 keys in four shorts,
             // are expected to parse with the RAW defaults instead of failing.
             return std::vector<SEntry>{{33922, 12, 0x7FFFFFFF, t.Doubles({1})}, {34736, 12, 0xFFFFFFFF, {}},
                                        {34735, 3, 4, t.Shorts({1, 1, 0, 0xFFFF})}, {34737, 2, 0xFFFFFFFF, {'a', 0}}};
         },
         0, QRX_ERROR_NONE, "RAW", "RAW", 1, -1, 0, 0, QRX_CELL_UNITS_METERS},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        // Set per case so a resolve mode never leaks into the next case.
        const CScopedResolveMode mode(c.nResolveMode);
        const CTiff tiff(c.bBigEndian);
        CInfo info;
        // The case's entries are built in its own byte order.
        const QRX::CError error = ParseTiff(tiff.Build(c.entries(tiff)), info);
        // Fatal so that a wrong code stops before `info` is read.
        ASSERT_EQ(error.GetCode(), c.eResult);
        if (error.Failed())
            continue;
        EXPECT_STREQ(info.info.szProjection, c.pszProjection);
        EXPECT_STREQ(info.info.szDatum, c.pszDatum);
        EXPECT_EQ(info.info.fCellIncrementX, c.dCellX);
        EXPECT_EQ(info.info.fCellIncrementY, c.dCellY);
        EXPECT_EQ(info.info.fOriginX, c.dOriginX);
        EXPECT_EQ(info.info.fOriginY, c.dOriginY);
        EXPECT_EQ(info.info.eCellUnits, c.eUnits);
    }
}

TEST_F(GeoPcsBox, BrokenChainsAndHeadersEnd)
{
    const CTiff tiff(false);
    // Each case starts from a directory holding one valid scale tag.
    const std::vector<SEntry> scale{{33550, 12, 3, tiff.Doubles({2, 3, 0})}};
    struct SCase {
        const char* pszWhat;
        Bytes bytes;
        QRXError eResult;
    };
    Bytes wrongMagic = tiff.Build(scale);
    // Byte 2 is the low byte of the little-endian magic, turning 42 into 43.
    wrongMagic[2] = 43;
    const Bytes whole = tiff.Build(scale);
    const SCase cases[] = {
        {"a directory that names itself next", tiff.Build(scale, 8), QRX_ERROR_NONE},
        {"a next directory outside the payload", tiff.Build(scale, 0xFFFFFFF0), QRX_ERROR_NONE},
        {"magic 43", wrongMagic, QRX_ERROR_GEOREFERENCE_READ},
        {"two bytes", Bytes{'I', 'I'}, QRX_ERROR_GEOREFERENCE_READ},
        {"nothing", Bytes{}, QRX_ERROR_GEOREFERENCE_READ},
        {"a directory cut short", Bytes(whole.begin(), whole.begin() + 16),
         QRX_ERROR_GEOREFERENCE_READ},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        CInfo info;
        EXPECT_EQ(ParseTiff(c.bytes, info).GetCode(), c.eResult);
    }
}

TEST_F(GeoPcsBox, ForeignIdentifierOrShortBoxIsNotGeoreferencing)
{
    // A UUID box whose 40 bytes match no known identifier.
    Bytes foreign = QRX::test::CBytes().Box("uuid", Bytes(40, 0x11)).Data();
    // A UUID box holding only the first 10 of the 16 identifier bytes.
    Bytes shortBox = QRX::test::CBytes().Box("uuid", Bytes(std::begin(QRX::JP2::kGeoJP2UUID.m_aBytes), std::begin(QRX::JP2::kGeoJP2UUID.m_aBytes) + 10)).Data();
    for (Bytes* pBytes : {&foreign, &shortBox}) {
        CPCSBox box;
        EXPECT_EQ(QRX::test::ParseOne(box, *pBytes).GetCode(), QRX_ERROR_GEOREFERENCE_READ);
        EXPECT_FALSE(box.m_bPresent);
    }
}

TEST_F(GeoPcsBox, TheChildTableMakesGeoJP2Boxes)
{
    CPCSBox written;
    const SRegistration r;
    CInfo info(r.pszProjection, r.pszDatum, r.dCellX, r.dCellY, r.dOriginX, r.dOriginY);
    ASSERT_FALSE(written.SetFileInfo(info.info).Failed());
    Bytes bytes = QRX::test::Write(written);
    QRX::test::CReadStream in(bytes);
    QRX::SDK::CBox header;
    ASSERT_FALSE(header.Parse(nullptr, in.stream).Failed());
    bool bMadeByTable = false;
    // Only the generic header has been parsed; the child table must pick the GeoJP2 type from the
    // box itself.
    auto pBox = QRX::detail::MakeJP2ChildBox(QRX::detail::JP2ChildBoxMakers(), header, in.stream, bMadeByTable);
    auto* pPCS = dynamic_cast<CPCSBox*>(pBox.get());
    ASSERT_NE(pPCS, nullptr);
    // Parse starts from the box's data offset, whatever position MakeJP2ChildBox left the stream
    // in.
    ASSERT_TRUE(in.stream.Seek(header.m_nDataOffset, 0));
    ASSERT_FALSE(pPCS->Parse(nullptr, in.stream).Failed());
    EXPECT_TRUE(pPCS->m_bPresent);
    EXPECT_EQ(pPCS->GetRegistration().fOriginY, 6000000);
}

}  // namespace
