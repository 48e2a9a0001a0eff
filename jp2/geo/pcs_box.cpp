/*
 * Converts a georeferencing record to and from the payload of a GeoJP2 'uuid' box: a 16-byte
 * identifier followed by a small little-endian TIFF. The TIFF's directory carries a pixel scale
 * and tie point, or a matrix, plus a GeoTIFF key directory and an ASCII citation. BuildGeoTIFF
 * fills m_Tags, m_Keys and m_nContentSize as it writes, and UpdateLength and UnParse both call it,
 * so the announced length and the written bytes come from the same build. Parse reads the box, and
 * ParseGeoTIFF walks the TIFF in either byte order into the same m_Tags and m_Keys. ApplyGeoTIFF
 * then turns those lists into m_Registration, with citation names taking precedence over names
 * found from keys.
 */
#include "jp2/geo/pcs_box.h"

#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <unordered_set>

#include "jp2/geo/epsg.h"
#include "jp2/geo/geo_detail.h"
#include "jp2/geo/geo_transform.h"
#include "runtime/config.h"
#include "runtime/global_info.h"
#include "runtime/io_stream.h"
#include "runtime/memory.h"
#include "runtime/neighbour_services.h"
#include "view/process_values.h"

namespace QRX::JP2 {

namespace {

// Location reported with the errors raised while building or applying the box.
constexpr const char* kLocation = "QRX::JP2::CFile::CPCSBox";

// GeoTIFF tag ids; IsKeptEntry keeps only these six when reading, and the writer emits a subset of
// them after the baseline entries.
constexpr uint16_t kTagPixelScale = 33550;
constexpr uint16_t kTagTiePoint = 33922;
constexpr uint16_t kTagTransformation = 34264;
constexpr uint16_t kTagGeoKeyDirectory = 34735;
constexpr uint16_t kTagGeoDoubles = 34736;
constexpr uint16_t kTagGeoAscii = 34737;

// TIFF field types used by the entries: ASCII bytes, 16-bit, 32-bit, rationals of two 32-bit
// numbers, and 8-byte doubles.
constexpr uint16_t kTypeAscii = 2;
constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;
constexpr uint16_t kTypeRational = 5;
constexpr uint16_t kTypeDouble = 12;

// GeoTIFF key ids written to and looked up in the key directory; BuildGeoTIFF pushes them in
// ascending id order.
constexpr uint16_t kKeyModelType = 1024;
constexpr uint16_t kKeyRasterType = 1025;
constexpr uint16_t kKeyCitation = 1026;
constexpr uint16_t kKeyGeographicType = 2048;
constexpr uint16_t kKeyGeogLinearUnits = 2052;
constexpr uint16_t kKeyProjectedCSType = 3072;
constexpr uint16_t kKeyProjLinearUnits = 3076;
// kUserDefined marks a projected system without a code, which ApplyGeoTIFF leaves to the citation
// or the LOCAL fallback; only the two unit codes below map to a cell unit, any other unit key
// gives unknown units.
constexpr uint16_t kUserDefined = 32767;
constexpr uint16_t kUnitMetre = 9001;
constexpr uint16_t kUnitFoot = 9003;

// printf-style template of the citation; ReadCitation finds its szProjection and szDatum lines
// again through the two labels below, so the labels must keep matching the tab runs here.
constexpr char kCitationFormat[] =
    "This GeoJP2 header was translated from the following Velmark style registration information:\r\n"
    "\tfOriginX:\t\t\t%f\r\n\tfOriginY:\t\t\t%f\r\n\tfCellIncrementX:\t\t%f\r\n\tfCellIncrementY:\t\t%f\r\n"
    "\tfCWRotationDegrees:\t%f\r\n\tszProjection:\t\t%s\r\n\tszDatum:\t\t\t%s\r\n";
// Each value runs from the end of its label to the next CRLF.
constexpr std::string_view kCitationProjectionLabel = "szProjection:\t\t";
constexpr std::string_view kCitationDatumLabel = "szDatum:\t\t\t";

// ---- writing ----

class CLittleEndianWriter {
public:
    // Appends to the caller's vector, which must outlive the writer; every number goes low byte
    // first, matching the 'II' order mark BuildGeoTIFF writes.
    explicit CLittleEndianWriter(std::vector<uint8_t>& bytes) : m_Bytes(bytes) {}
    void U16(uint16_t n) { Put(n, 2); }
    void U32(uint32_t n) { Put(n, 4); }
    // The double's bit pattern is copied into an integer so it goes out in the same byte order as
    // the integers.
    void Double(double d)
    {
        uint64_t n = 0;
        std::memcpy(&n, &d, 8);
        Put(n, 8);
    }
    // One 12-byte directory entry: tag, type, count, then the value or the offset of the values. A
    // short stored inline is passed as the 32-bit field, which in little-endian order puts it in
    // the first two bytes.
    void Entry(uint16_t nTag, uint16_t nType, uint32_t nCount, uint32_t nValue)
    {
        U16(nTag);
        U16(nType);
        U32(nCount);
        U32(nValue);
    }

private:
    // Byte i takes bits 8i to 8i+7; e.g. 42 written with 2 bytes appends 0x2A, 0x00.
    void Put(uint64_t n, int nBytes)
    {
        for (int i = 0; i < nBytes; ++i)
            m_Bytes.push_back(static_cast<uint8_t>(n >> (8 * i)));
    }
    std::vector<uint8_t>& m_Bytes;
};

// ---- reading ----

// Numbers of a TIFF held in memory, in its byte order; reads outside it fail.
class CTiffReader {
public:
    explicit CTiffReader(std::span<const uint8_t> bytes) : m_Bytes(bytes) {}
    void SetBigEndian(bool bBigEndian) { m_bBigEndian = bBigEndian; }
    size_t Size() const { return m_Bytes.size(); }
    // Compares the length with the room left after the offset instead of adding the two, so a huge
    // offset or length cannot wrap around and pass; a zero length exactly at the end still fits.
    bool Fits(uint64_t nOffset, uint64_t nLength) const
    {
        return nOffset <= m_Bytes.size() && nLength <= m_Bytes.size() - nOffset;
    }
    // U16, U32 and Double leave the output untouched and return false when the bytes fall outside
    // the span.
    bool U16(uint64_t nOffset, uint16_t& n) const
    {
        uint64_t v = 0;
        return Get(nOffset, 2, v) && (n = static_cast<uint16_t>(v), true);
    }
    bool U32(uint64_t nOffset, uint32_t& n) const
    {
        uint64_t v = 0;
        return Get(nOffset, 4, v) && (n = static_cast<uint32_t>(v), true);
    }
    bool Double(uint64_t nOffset, double& d) const
    {
        uint64_t v = 0;
        if (!Get(nOffset, 8, v))
            return false;
        std::memcpy(&d, &v, 8);
        return true;
    }
    // An empty span stands for an out-of-range request, which a caller cannot tell apart from a
    // zero-length read.
    std::span<const uint8_t> Bytes(uint64_t nOffset, uint64_t nLength) const
    {
        return Fits(nOffset, nLength) ? m_Bytes.subspan(static_cast<size_t>(nOffset), static_cast<size_t>(nLength))
                                      : std::span<const uint8_t>();
    }

private:
    // Assembles the bytes in the order set by SetBigEndian; e.g. bytes 01 02 read as 0x0201
    // little-endian and as 0x0102 big-endian.
    bool Get(uint64_t nOffset, int nBytes, uint64_t& v) const
    {
        if (!Fits(nOffset, static_cast<uint64_t>(nBytes)))
            return false;
        v = 0;
        for (int i = 0; i < nBytes; ++i) {
            const uint64_t b = m_Bytes[static_cast<size_t>(nOffset) + static_cast<size_t>(i)];
            v |= m_bBigEndian ? b << (8 * (nBytes - 1 - i)) : b << (8 * i);
        }
        return true;
    }
    std::span<const uint8_t> m_Bytes;
    bool m_bBigEndian = false;
};

// Filters entries while reading: only the six georeferencing tags with the right field type
// survive, and for pixel scale and matrix also the right count, so a kept pixel scale always has
// three values. Tie points and GeoDoubles of any count pass here and are bounded later.
bool IsKeptEntry(uint16_t nTag, uint16_t nType, uint32_t nCount)
{
    switch (nTag) {
    case kTagPixelScale: return nType == kTypeDouble && nCount == 3;
    case kTagTransformation: return nType == kTypeDouble && nCount == 16;
    case kTagTiePoint:
    case kTagGeoDoubles: return nType == kTypeDouble;
    case kTagGeoKeyDirectory: return nType == kTypeShort;
    case kTagGeoAscii: return nType == kTypeAscii;
    default: return false;
    }
}

}  // namespace

// The registration record is initialised here because the destructor and every copy expect an
// initialised record.
CJP2Boxes::CPCSBox::CPCSBox()
{
    m_UUID = kGeoJP2UUID;
    QRXFileInfoInit(&m_Registration);
}

CJP2Boxes::CPCSBox::~CPCSBox()
{
    QRXFileInfoFree(&m_Registration);
}

// Copies the record wholesale; nothing is built until UpdateLength or UnParse runs BuildGeoTIFF.
CError CJP2Boxes::CPCSBox::SetFileInfo(const QRXFileInfo& registration)
{
    QRXFileInfoCopy(&m_Registration, &registration);
    return CError();
}

CError CJP2Boxes::CPCSBox::GetFileInfo(QRXFileInfo& registration) const
{
    return QRX::detail::CopyGeoreferencing(m_Registration, registration);
}

// ---- building ----

CError CJP2Boxes::CPCSBox::BuildGeoTIFF(std::vector<uint8_t>& payload)
{
    // Payload and content size are reset first, so every failure below leaves the payload empty
    // and the size zero.
    payload.clear();
    m_nContentSize = 0;
    // UpdateLength turns this error into an absent box.
    if (!QRXFileInfoHasGeoreference(&m_Registration))
        return CError(QRX_ERROR_GEOREFERENCE_NOT_ALLOWED, kLocation,
                      CWideText("JPEG 2000 file is not or should not be georeferenced"));
    try {
        // m_Tags and m_Keys are rebuilt from scratch to describe exactly this payload, which
        // GetTags and GetKeys then show.
        m_Tags.clear();
        m_Keys.clear();
        // Null names print as empty strings in the citation and are looked up as such.
        const char* pszProjection = m_Registration.szProjection ? m_Registration.szProjection : "";
        const char* pszDatum = m_Registration.szDatum ? m_Registration.szDatum : "";
        const std::string citation = detail::FormatToString(
            kCitationFormat, m_Registration.fOriginX, m_Registration.fOriginY, m_Registration.fCellIncrementX,
            m_Registration.fCellIncrementY, m_Registration.fCWRotationDegrees, pszProjection, pszDatum);

        // The rotated case is a matrix; a rotation whose terms all fall below the epsilon is not written.
        const float fEpsilon = GetGeodataPrecisionEpsilon();
        CGeoTransform transform(fEpsilon);
        const bool bValid = transform.FromRegistration(m_Registration);
        const bool bMatrix = m_Registration.fCWRotationDegrees != 0.0 && bValid &&
                             (std::fabs(transform.m2) > transform.epsilon || std::fabs(transform.m3) > transform.epsilon);
        std::vector<double> doubles;
        // Sixteen doubles, row by row: [m0 m2 0 m4], [m3 m1 0 m5], a zero row, and [0 0 0 1].
        if (bMatrix) {
            doubles = {transform.m0, transform.m2, 0, transform.m4, transform.m3, transform.m1, 0, transform.m5,
                       0,            0,            0, 0,            0,            0,            0, 1.0};
        } else {
            // Pixel scale (X increment, negated Y increment, 0), then one tie point mapping raster
            // (0,0,0) to (originX, originY, 0); ApplyGeoTIFF negates the Y scale back.
            doubles = {m_Registration.fCellIncrementX, -m_Registration.fCellIncrementY, 0, 0, 0, 0,
                       m_Registration.fOriginX,        m_Registration.fOriginY,         0};
        }

        // A code that a key cannot hold is left to the citation, as an unknown system is.
        GDT::CEPSG* pEPSG = GDT::CEPSG::Instance();
        // Without an EPSG table the code is 0, and no system keys are written.
        const int32_t nCode = pEPSG != nullptr ? pEPSG->GetEPSG(pszProjection, pszDatum) : 0;
        // Codes outside 1..65535 cannot fit a 16-bit key value. Codes 4000..4999 are written as
        // geographic with model type 2, and other codes as projected with model type 1.
        const bool bSystem = nCode >= 1 && nCode <= 0xFFFF;
        const bool bGeographic = nCode >= 4000 && nCode <= 4999;
        const uint16_t nUnit = m_Registration.eCellUnits == QRX_CELL_UNITS_FEET ? kUnitFoot : kUnitMetre;
        // The citation is written with its terminating NUL; the key's count is clamped to 16 bits,
        // while the ASCII tag's 32-bit count keeps the full length.
        const uint32_t nCitationCount = static_cast<uint32_t>(citation.size() + 1);
        if (bSystem)
            m_Keys.push_back({kKeyModelType, 0, 1, static_cast<uint16_t>(bGeographic ? 2 : 1)});
        m_Keys.push_back({kKeyRasterType, 0, 1, 1});
        // Location kTagGeoAscii with value 0 points the citation key at the start of the ASCII
        // parameters.
        m_Keys.push_back({kKeyCitation, kTagGeoAscii, static_cast<uint16_t>(std::min<uint32_t>(nCitationCount, 0xFFFF)), 0});
        if (bSystem) {
            m_Keys.push_back({bGeographic ? kKeyGeographicType : kKeyProjectedCSType, 0, 1, static_cast<uint16_t>(nCode)});
            m_Keys.push_back({bGeographic ? kKeyGeogLinearUnits : kKeyProjLinearUnits, 0, 1, nUnit});
        }

        // Ten baseline entries plus the key directory and citation, plus one matrix or two (scale
        // and tie point). The directory sits at 8, with a 2-byte count, 12 bytes per entry and a
        // 4-byte next offset. The pixel byte follows at 14+12n, two 8-byte rationals at 15+12n,
        // and the doubles at 31+12n. E.g. n = 14 puts the doubles at 199, the keys at 271, and
        // with five keys the citation at 319.
        const uint32_t n = bMatrix ? 13 : 14;
        const uint32_t nDoublesOffset = 31 + 12 * n;
        const uint32_t nKeysOffset = nDoublesOffset + static_cast<uint32_t>(doubles.size() * 8);
        const uint32_t nCitationOffset = nKeysOffset + 8 + 8 * static_cast<uint32_t>(m_Keys.size());
        // TIFF offsets count from the TIFF header, so the 16 identifier bytes are added only to
        // the total, which must fit in 32 bits.
        const uint64_t nContent = 16 + uint64_t{nCitationOffset} + nCitationCount;
        if (nContent > 0xFFFFFFFFull)
            return CError(QRX_ERROR_GEOREFERENCE_NOT_ALLOWED, kLocation, CWideText("The GeoJP2 citation is too long"));

        // Reserving first means the appends below do not reallocate; assign then starts the buffer
        // with the identifier.
        payload.reserve(static_cast<size_t>(nContent));
        payload.assign(kGeoJP2UUID.m_aBytes, kGeoJP2UUID.m_aBytes + 16);
        CLittleEndianWriter out(payload);
        // 'II' byte order, magic 42, and the first directory at offset 8, straight after the
        // header.
        out.U16(0x4949);
        out.U16(42);
        out.U32(8);
        out.U16(static_cast<uint16_t>(n));
        // The baseline entries describe a one-pixel image with inline values. The long entry at
        // 14+12n points at the single pixel byte, and the two rational entries point at the 1/1
        // pairs written after it.
        out.Entry(256, kTypeShort, 1, 1);
        out.Entry(257, kTypeShort, 1, 1);
        out.Entry(259, kTypeShort, 1, 1);
        out.Entry(262, kTypeShort, 1, 1);
        out.Entry(273, kTypeLong, 1, 14 + 12 * n);
        out.Entry(278, kTypeShort, 1, 1);
        out.Entry(279, kTypeLong, 1, 1);
        out.Entry(282, kTypeRational, 1, 15 + 12 * n);
        out.Entry(283, kTypeRational, 1, 23 + 12 * n);
        out.Entry(296, kTypeShort, 1, 1);
        if (bMatrix) {
            out.Entry(kTagTransformation, kTypeDouble, 16, nDoublesOffset);
            // m_Tags mirrors each written entry together with the doubles it points at.
            m_Tags.push_back({kTagTransformation, kTypeDouble, 16, nDoublesOffset, doubles});
        } else {
            out.Entry(kTagPixelScale, kTypeDouble, 3, nDoublesOffset);
            out.Entry(kTagTiePoint, kTypeDouble, 6, nDoublesOffset + 24);
            m_Tags.push_back({kTagPixelScale, kTypeDouble, 3, nDoublesOffset, {doubles.begin(), doubles.begin() + 3}});
            m_Tags.push_back({kTagTiePoint, kTypeDouble, 6, nDoublesOffset + 24, {doubles.begin() + 3, doubles.end()}});
        }
        // Four header shorts plus four per key; e.g. five keys give 24 shorts.
        const uint32_t nKeyShorts = 4 + 4 * static_cast<uint32_t>(m_Keys.size());
        out.Entry(kTagGeoKeyDirectory, kTypeShort, nKeyShorts, nKeysOffset);
        out.Entry(kTagGeoAscii, kTypeAscii, nCitationCount, nCitationOffset);
        m_Tags.push_back({kTagGeoKeyDirectory, kTypeShort, nKeyShorts, nKeysOffset, {}});
        m_Tags.push_back({kTagGeoAscii, kTypeAscii, nCitationCount, nCitationOffset, {}});
        // Next-directory offset 0 ends the chain.
        out.U32(0);
        payload.push_back(0);  // the pixel
        // Two rationals, each with numerator 1 and denominator 1.
        for (uint32_t v : {1u, 1u, 1u, 1u})
            out.U32(v);
        for (double d : doubles)
            out.Double(d);
        // Key directory header: version 1, revision 1, minor revision 0, then the key count.
        for (uint16_t v : {uint16_t{1}, uint16_t{1}, uint16_t{0}, static_cast<uint16_t>(m_Keys.size())})
            out.U16(v);
        for (const SGeoKey& key : m_Keys) {
            out.U16(key.nKey);
            out.U16(key.nLocation);
            out.U16(key.nCount);
            out.U16(key.nValue);
        }
        payload.insert(payload.end(), citation.begin(), citation.end());
        payload.push_back(0);
        // The total covers identifier and TIFF, so it equals the 16 + nCitationOffset +
        // nCitationCount checked above.
        m_nContentSize = static_cast<uint32_t>(payload.size());
        return CError();
    } catch (const std::bad_alloc&) {
        payload.clear();
        return CError(QRX_ERROR_OUT_OF_MEMORY);
    }
}

void CJP2Boxes::CPCSBox::UpdateLength()
{
    // Builds into a throwaway buffer only to learn its size; any failure, including a record
    // without georeferencing, marks the box absent instead of reporting.
    std::vector<uint8_t> payload;
    if (BuildGeoTIFF(payload).Failed()) {
        m_nBoxLength = 0;
        m_bPresent = false;
        return;
    }
    m_nBoxLength = BoxLengthFor(m_nContentSize);
    m_bPresent = true;
}

CError CJP2Boxes::CPCSBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    std::vector<uint8_t> payload;
    QRX_RETURN_IF_FAILED(BuildGeoTIFF(payload), "QRX::JP2::CFile::CPCSBox::UnParse", u"Building the GeoJP2 payload");
    // Type, length and presence are set before the base class writes its header, so that header
    // matches this build.
    m_nType = kBoxTypeUUID;
    m_nBoxLength = BoxLengthFor(m_nContentSize);
    m_bPresent = true;
    // m_Payload keeps only the TIFF bytes after the 16-byte identifier, while the stream receives
    // identifier and TIFF together.
    m_Payload.assign(payload.begin() + 16, payload.end());
    QRX_RETURN_IF_FAILED(SDK::CBox::UnParse(pFile, stream), "QRX::JP2::CFile::CPCSBox::UnParse", u"Writing the header");
    if (!stream.Write(payload.data(), static_cast<uint32_t>(payload.size())))
        return QRX::detail::StreamFailure(stream);
    return CError();
}

// ---- reading ----

CError CJP2Boxes::CPCSBox::Parse(SDK::CFileBase*, CIOStream& stream)
{
    m_bPresent = false;
    m_Payload.clear();
    // Reads no more than the box declares and the stream still holds.
    const int64_t nBytes = std::min<int64_t>(m_nDataLength, QRX::detail::BoxBytesLeft(*this, stream));
    UUID uuid;
    // Fewer than 16 bytes or another identifier skip the TIFF and go straight to ApplyGeoTIFF,
    // which reports a read error when no tag is held.
    if (nBytes >= 16 && stream.Read(uuid.m_aBytes, 16) && uuid == kGeoJP2UUID) {
        try {
            m_Payload.resize(static_cast<size_t>(nBytes - 16));
        } catch (const std::bad_alloc&) {
            return CError(QRX_ERROR_OUT_OF_MEMORY);
        }
        // A short read empties the payload; ParseGeoTIFF then finds no header and ends in a read
        // error.
        if (!m_Payload.empty() && !stream.Read(m_Payload.data(), static_cast<uint32_t>(m_Payload.size())))
            m_Payload.clear();
        return ParseGeoTIFF(m_Payload);
    }
    return ApplyGeoTIFF();
}

CError CJP2Boxes::CPCSBox::ParseGeoTIFF(std::span<const uint8_t> tiff)
{
    // Lists and the citation flag are cleared first, so nothing from an earlier read survives.
    m_Tags.clear();
    m_Keys.clear();
    m_bCitation = false;
    CTiffReader in(tiff);
    uint16_t nOrder = 0;
    uint16_t nMagic = 0;
    uint32_t nDirectory = 0;
    if (!in.U16(0, nOrder))
        return ApplyGeoTIFF();
    // Any order mark other than 'II' is read big-endian; a bad mark is caught only by the magic
    // check that follows.
    in.SetBigEndian(nOrder != 0x4949);
    if (!in.U16(2, nMagic) || nMagic != 42 || !in.U32(4, nDirectory))
        return ApplyGeoTIFF();

    try {
        // A chain that repeats an offset, leaves the payload or runs on and on ends there.
        std::unordered_set<uint32_t> visited;
        for (int32_t nDirectories = 0; nDirectory != 0 && nDirectories < kMaxDirectories; ++nDirectories) {
            uint16_t nEntries = 0;
            if (!visited.insert(nDirectory).second || !in.U16(nDirectory, nEntries))
                break;
            // Entries start two bytes past the directory offset at twelve bytes each, and the next
            // directory offset follows the last entry.
            const uint64_t nFirstEntry = uint64_t{nDirectory} + 2;
            bool bComplete = true;
            // Reading stops at the first entry that does not fit; entries already kept stay, but
            // the chain is not followed further.
            for (uint32_t i = 0; i < nEntries && bComplete; ++i) {
                STag tag;
                const uint64_t nAt = nFirstEntry + 12ull * i;
                bComplete = in.U16(nAt, tag.nTag) && in.U16(nAt + 2, tag.nType) && in.U32(nAt + 4, tag.nCount) &&
                            in.U32(nAt + 8, tag.nValueOffset);
                if (bComplete && IsKeptEntry(tag.nTag, tag.nType, tag.nCount))
                    m_Tags.push_back(std::move(tag));
            }
            if (!bComplete || !in.U32(nFirstEntry + 12ull * nEntries, nDirectory))
                break;
        }

        // Values that lie outside the payload are not read; such a tag is dropped.
        std::vector<STag> kept;
        for (STag& tag : m_Tags) {
            switch (tag.nTag) {
            case kTagGeoKeyDirectory: {
                uint16_t nKeys = 0;
                // The key count is the fourth header short, at offset 6; a key directory whose
                // header does not fit is dropped.
                if (!in.U16(uint64_t{tag.nValueOffset} + 6, nKeys))
                    continue;
                // Keys are read until one runs past the payload, and the keys before it stay.
                for (uint32_t k = 0; k < nKeys; ++k) {
                    const uint64_t nAt = uint64_t{tag.nValueOffset} + 8 + 8ull * k;
                    SGeoKey key;
                    if (!in.U16(nAt, key.nKey) || !in.U16(nAt + 2, key.nLocation) || !in.U16(nAt + 4, key.nCount) ||
                        !in.U16(nAt + 6, key.nValue))
                        break;
                    m_Keys.push_back(key);
                }
                break;
            }
            case kTagGeoAscii: {
                // The ASCII count is clamped to the bytes available, and the text ends at the
                // first NUL; e.g. count 500 with 300 bytes left reads 300.
                const uint64_t nAvailable = tag.nValueOffset <= in.Size() ? in.Size() - tag.nValueOffset : 0;
                const std::span<const uint8_t> bytes = in.Bytes(tag.nValueOffset, std::min<uint64_t>(tag.nCount, nAvailable));
                const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                ReadCitation(text.substr(0, text.find('\0')));
                break;
            }
            default: {
                // A double tag needs all of its values inside the payload; the product is taken in
                // 64 bits so a huge count cannot wrap.
                if (!in.Fits(tag.nValueOffset, uint64_t{tag.nCount} * 8))
                    continue;
                tag.values.resize(tag.nCount);
                for (uint32_t v = 0; v < tag.nCount; ++v)
                    (void)in.Double(uint64_t{tag.nValueOffset} + 8ull * v, tag.values[v]);
                break;
            }
            }
            // Only tags that reach here are kept; the continue statements above drop a tag.
            kept.push_back(std::move(tag));
        }
        m_Tags = std::move(kept);
    } catch (const std::bad_alloc&) {
        return CError(QRX_ERROR_OUT_OF_MEMORY);
    }
    return ApplyGeoTIFF();
}

void CJP2Boxes::CPCSBox::ReadCitation(std::string_view text)
{
    // Finds the label at or after nFrom and returns the text up to the next CRLF or the end,
    // setting nNext to where the value stopped.
    auto valueAfter = [text](std::string_view label, size_t nFrom, size_t& nNext) -> std::optional<std::string> {
        const size_t nLabel = text.find(label, nFrom);
        if (nLabel == std::string_view::npos)
            return std::nullopt;
        const size_t nStart = nLabel + label.size();
        const size_t nEnd = std::min(text.find("\r\n", nStart), text.size());
        nNext = nEnd;
        return std::string(text.substr(nStart, nEnd - nStart));
    };
    size_t nNext = 0;
    const std::optional<std::string> projection = valueAfter(kCitationProjectionLabel, 0, nNext);
    if (!projection)
        return;
    m_CitationProjection = *projection;
    // The datum is searched only after the projection's value, so an earlier datum label is
    // ignored.
    const std::optional<std::string> datum = valueAfter(kCitationDatumLabel, nNext, nNext);
    if (!datum)
        return;
    m_CitationDatum = *datum;
    // The flag is set only when both values were found; a projection without a datum is stored but
    // not used.
    m_bCitation = true;
}

CError CJP2Boxes::CPCSBox::ApplyGeoTIFF()
{
    // Both Parse paths end here, so a payload that yields no kept tag reports a read error instead
    // of a RAW record.
    if (m_Tags.empty())
        return CError(QRX_ERROR_GEOREFERENCE_READ, kLocation,
                      CWideText("Error reading georeferencing data from JPEG 2000 file"));
    auto firstTag = [this](uint16_t nTag) -> const STag* {
        for (const STag& tag : m_Tags) {
            if (tag.nTag == nTag)
                return &tag;
        }
        return nullptr;
    };
    auto firstKey = [this](uint16_t nKey) -> const SGeoKey* {
        for (const SGeoKey& key : m_Keys) {
            if (key.nKey == nKey)
                return &key;
        }
        return nullptr;
    };
    QRXFileInfo& r = m_Registration;
    // Names start as RAW and rotation as 0; cell size and origin keep their previous values unless
    // a tag below sets them.
    std::string projection = "RAW";
    std::string datum = "RAW";
    r.fCWRotationDegrees = 0;

    const STag* pScale = firstTag(kTagPixelScale);
    const STag* pTie = firstTag(kTagTiePoint);
    // A tie point with fewer than six values is ignored.
    if (pTie != nullptr && pTie->values.size() < 6)
        pTie = nullptr;
    if (pScale != nullptr) {
        // Three values exist because IsKeptEntry keeps only three-value pixel scales; the Y
        // increment is negated back.
        r.fCellIncrementX = pScale->values[0];
        r.fCellIncrementY = -pScale->values[1];
    }
    if (pTie != nullptr) {
        const std::vector<double>& t = pTie->values;
        // A tie point at a raster position other than (0,0), or NaN, is moved back to (0,0) with
        // the scale; e.g. raster (10,20), model (500,1000) and scale (2,3) give origin (480,1060).
        // Without a scale, such a tie point leaves the origin as it was.
        if (t[0] != 0 || t[1] != 0 || std::isnan(t[0]) || std::isnan(t[1])) {
            if (pScale != nullptr) {
                r.fOriginX = t[3] - t[0] * pScale->values[0];
                r.fOriginY = t[4] + t[1] * pScale->values[1];
            }
        } else {
            r.fOriginX = t[3];
            r.fOriginY = t[4];
        }
    }
    // The matrix is used only when scale or tie point is absent, and ToRegistration's result is
    // ignored.
    if (const STag* pMatrix = firstTag(kTagTransformation); pMatrix != nullptr && (pTie == nullptr || pScale == nullptr)) {
        CGeoTransform transform(GetGeodataPrecisionEpsilon());
        if (transform.FromMatrix(pMatrix->values))
            (void)transform.ToRegistration(r);
    }
    // Raster type 2 moves the origin half a cell back; with increments (2, -2), origin (100,200)
    // becomes (99,201).
    if (const SGeoKey* pRaster = firstKey(kKeyRasterType); pRaster != nullptr && pRaster->nValue == 2) {
        r.fOriginX -= 0.5 * r.fCellIncrementX;
        r.fOriginY -= 0.5 * r.fCellIncrementY;
    }

    // Resolve mode 1 turns a projected code into names through the EPSG table, while any other
    // mode records 'epsg:<code>' as both names. Geographic codes are always looked up.
    const int32_t nResolveMode = QRX::detail::GetGlobalInfo()->Config().GetEPSGResolveMode();
    GDT::CEPSG* pEPSG = GDT::CEPSG::Instance();
    auto namesOf = [&](uint16_t nCode) {
        std::string p;
        std::string d;
        // A failed lookup, or no table, leaves the names as they were.
        if (pEPSG != nullptr && !pEPSG->GetProjectionDatum(nCode, p, d, true).Failed()) {
            projection = p;
            datum = d;
        }
    };
    bool bUserDefined = false;
    const SGeoKey* pUnit = nullptr;
    // Model type 1 reads the projected keys, 2 or 3 the geographic ones, and any other value reads
    // no system or unit. Without a model key, the geographic unit key is preferred.
    if (const SGeoKey* pModel = firstKey(kKeyModelType)) {
        if (pModel->nValue == 1) {
            if (const SGeoKey* pSystem = firstKey(kKeyProjectedCSType)) {
                if (pSystem->nValue == kUserDefined)
                    bUserDefined = true;
                else if (nResolveMode == 1)
                    namesOf(pSystem->nValue);
                else
                    projection = datum = detail::FormatToString("epsg:%u", unsigned{pSystem->nValue});
            }
            pUnit = firstKey(kKeyProjLinearUnits);
        } else if (pModel->nValue == 2 || pModel->nValue == 3) {
            if (const SGeoKey* pSystem = firstKey(kKeyGeographicType))
                namesOf(pSystem->nValue);
            pUnit = firstKey(kKeyGeogLinearUnits);
        }
    } else {
        pUnit = firstKey(kKeyGeogLinearUnits);
        if (pUnit == nullptr)
            pUnit = firstKey(kKeyProjLinearUnits);
    }
    // An absent unit key leaves the record's units unchanged.
    if (pUnit != nullptr) {
        r.eCellUnits = pUnit->nValue == kUnitMetre  ? QRX_CELL_UNITS_METERS
                       : pUnit->nValue == kUnitFoot ? QRX_CELL_UNITS_FEET
                                                    : QRX_CELL_UNITS_UNKNOWN;
    }
    // Citation names override anything found from keys.
    if (m_bCitation) {
        projection = m_CitationProjection;
        datum = m_CitationDatum;
    }
    // A user-defined projected system left without names and with a negative Y increment falls
    // back to LOCAL on WGS84.
    if (bUserDefined && (projection == "RAW" || datum == "RAW") && r.fCellIncrementY < 0) {
        projection = "LOCAL";
        datum = "WGS84";
    }
    // A failed text replacement reports out of memory and leaves m_bPresent as it was.
    if (!QRX::detail::ReplaceRecordText(r.szProjection, projection) || !QRX::detail::ReplaceRecordText(r.szDatum, datum))
        return CError(QRX_ERROR_OUT_OF_MEMORY);
    m_bPresent = true;
    return CError();
}

}  // namespace QRX::JP2
