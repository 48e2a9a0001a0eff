/*
 * Reads, writes and edits a box that holds GeoTIFF registration tags (tie points with a pixel
 * scale, or a 4×4 transform) plus a GeoTIFF key directory with its double and ASCII parameter
 * arrays. Parse decodes the box's tag records into a GeotiffStore, which rebuilds the keys through
 * libgeotiff's in-memory tag set. UnParse walks those keys back out into a fresh directory. SetKey
 * and SetTag edit the store piece by piece, SetRegistration and SetFileInfo replace it wholesale
 * from names, units, origin, cell size and rotation, and GetFileInfo derives those values back
 * from the keys and tags. GetStore makes the first key edit after a load start from an empty key
 * set held in m_pPendingStore, which is committed only when a SetKey succeeds.
 */
#include "vav/boxes/geotiff_box.h"

#include <geo_normalize.h>
#include <geo_simpletags.h>
#include <geotiff.h>
#include <proj.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "jp2/geo/epsg.h"
#include "runtime/io_stream.h"
#include "runtime/memory.h"
#include "runtime/thread_error.h"
#include "runtime/thread_exit_slot.h"
#include "vav/boxes/box_writing.h"
#include "view/file_info.h"

namespace QRX::VAV {

namespace {

// GeoKey ids that the code reads or writes by name, numbered as in the GeoTIFF key scheme.
constexpr uint16_t kModelTypeKey = 1024;
constexpr uint16_t kRasterTypeKey = 1025;
constexpr uint16_t kCitationKey = 1026;
constexpr uint16_t kGeographicTypeKey = 2048;
constexpr uint16_t kGeogCitationKey = 2049;
constexpr uint16_t kGeogAngularUnitsKey = 2054;
constexpr uint16_t kProjectedCSTypeKey = 3072;
constexpr uint16_t kPCSCitationKey = 3073;
constexpr uint16_t kProjLinearUnitsKey = 3076;
constexpr uint16_t kVerticalCSTypeKey = 4096;
constexpr uint16_t kVerticalCitationKey = 4097;

// Tolerance below which a cosine, sine or matrix term counts as zero, so that right angles give
// exact zeros instead of values near 1e-17.
constexpr double kEpsilon = 1.0 / 8388608.0;  // 2^-23
constexpr double kPi = 3.14159265358979323846;

// Records the text as the calling thread's error message when one is given, and passes the code
// through so that callers can return Fail(...) in one step.
QRXError Fail(QRXError eCode, const char* pszText)
{
    if (pszText != nullptr) {
        QRX::detail::SetThreadErrorText(eCode, pszText);
    }
    return eCode;
}

void DestroyProjContext(PJ_CONTEXT* pContext) noexcept
{
    proj_context_destroy(pContext);
}

// Each thread asks PROJ through a context of its own, destroyed when the thread ends. A thread past
// its end (an exit handler of the main thread) gets null, which PROJ takes as its default context.
void* ThreadProjContext()
{
    using ContextSlot = QRX::detail::CThreadExitSlot<PJ_CONTEXT, &DestroyProjContext>;
    return ContextSlot::GetOrCreate([] { return proj_context_create(); });
}

// Key ids that SetKey accepts only with the SHORT type; the lookup is a linear search over the
// fixed list.
bool IsShortKey(uint32_t nKey)
{
    static const uint16_t kKeys[] = {1024, 1025, 2048, 2050, 2051, 2052, 2054, 2056, 2060, 3072, 3074, 3075, 3076, 4096, 4098, 4099};
    return std::find(std::begin(kKeys), std::end(kKeys), nKey) != std::end(kKeys);
}

// Citation keys that SetKey accepts only with the ASCII type.
bool IsAsciiKey(uint32_t nKey)
{
    return nKey == kCitationKey || nKey == kGeogCitationKey || nKey == kPCSCitationKey;
}

// The keys GetFileInfo accepts next to an EPSG code; any other key present either marks the store
// custom (m_nState 1) or, when custom keys are not allowed, causes an error.
bool IsSerialisableKey(uint32_t nKey)
{
    switch (nKey) {
    case kModelTypeKey:
    case kRasterTypeKey:
    case kCitationKey:
    case kGeographicTypeKey:
    case kGeogCitationKey:
    case kProjectedCSTypeKey:
    case kPCSCitationKey:
    case kVerticalCSTypeKey:
    case kVerticalCitationKey:
        return true;
    default:
        return false;
    }
}

// Tag payloads inside the box are little-endian, unlike the big-endian record headers around them.
uint16_t ReadLE16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

// Assembles the eight bytes most significant first, from p[7] down to p[0], then copies the bit
// pattern into a double, so the result does not depend on host byte order.
double ReadLEDouble(const uint8_t* p)
{
    uint64_t n = 0;
    for (int i = 7; i >= 0; --i) {
        n = n << 8 | p[i];
    }
    double d = 0;
    std::memcpy(&d, &n, 8);
    return d;
}

void AppendLE16(std::vector<uint8_t>& out, uint16_t n)
{
    out.push_back(uint8_t(n));
    out.push_back(uint8_t(n >> 8));
}

// Inverse of ReadLEDouble: emits the lowest byte of the bit pattern first.
void AppendLEDouble(std::vector<uint8_t>& out, double d)
{
    uint64_t n = 0;
    std::memcpy(&n, &d, 8);
    for (int i = 0; i < 8; ++i) {
        out.push_back(uint8_t(n >> (8 * i)));
    }
}

// Trailing bytes that do not fill a whole double are dropped; for example, 20 bytes give two
// values.
std::vector<double> DoublesOf(const std::vector<uint8_t>& bytes)
{
    std::vector<double> values(bytes.size() / 8);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = ReadLEDouble(bytes.data() + 8 * i);
    }
    return values;
}

// Every key entry must point inside the array it names, so that libgeotiff never reads past one.
bool DirectoryIsSound(const std::vector<uint16_t>& directory, size_t nDoubles, size_t nAsciiLength)
{
    // The header is four shorts, the fourth being the key count; for example, {1,1,0,2} needs at
    // least 4 + 8 = 12 shorts.
    if (directory.size() < 4) {
        return false;
    }
    const size_t nKeys = directory[3];
    if (directory.size() < 4 + 4 * nKeys) {
        return false;
    }
    for (size_t k = 0; k < nKeys; ++k) {
        const uint16_t* pEntry = &directory[4 + 4 * k];
        // Each entry is the key id, location tag, count and offset.
        const size_t nLocation = pEntry[1], nCount = pEntry[2], nOffset = pEntry[3];
        size_t nLimit = 0;
        switch (nLocation) {
        // Location 0 means the value sits in the offset field itself, so only a count of 1 is
        // accepted and no array bound applies.
        case 0:
            if (nCount != 1) {
                return false;
            }
            continue;
        case GTIFF_GEOKEYDIRECTORY:
            nLimit = directory.size();
            break;
        case GTIFF_DOUBLEPARAMS:
            nLimit = nDoubles;
            break;
        case GTIFF_ASCIIPARAMS:
            nLimit = nAsciiLength;
            break;
        default:
            return false;
        }
        // Offset and count index the named array from its start; an ASCII entry with count 10 and
        // offset 5 needs at least 15 characters. For SHORT arrays held in the directory the limit
        // is the whole directory, header included, which matches the offsets UnParse writes.
        if (nCount == 0 || nOffset + nCount > nLimit) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---- The store -------------------------------------------------------------------------------

class GeotiffStore {
public:
    // Holds one key set (a libgeotiff simple-tag set plus the GTIF handle that reads it) and the
    // three registration arrays. m_nState carries the version byte read by Parse; stores built
    // elsewhere in this file use 1. Copying is deleted because both handles are owned here and
    // freed in the destructor.
    explicit GeotiffStore(int32_t nState) : m_nState(nState) {}
    ~GeotiffStore() { FreeKeys(); }
    GeotiffStore(const GeotiffStore&) = delete;
    GeotiffStore& operator=(const GeotiffStore&) = delete;

    // A key store over the given parameters (all may be empty); false when libgeotiff refuses them.
    bool MakeKeys(const std::vector<uint16_t>& directory, const std::vector<double>& doubles, const std::string& ascii)
    {
        // Any keys already held are released first, so a store can be rebuilt in place.
        FreeKeys();
        m_pTags = ST_Create();
        if (m_pTags == nullptr) {
            return false;
        }
        if (!directory.empty()) {
            ST_SetKey(m_pTags, GTIFF_GEOKEYDIRECTORY, int(directory.size()), STT_SHORT,
                      const_cast<uint16_t*>(directory.data()));
        }
        if (!doubles.empty()) {
            ST_SetKey(m_pTags, GTIFF_DOUBLEPARAMS, int(doubles.size()), STT_DOUBLE, const_cast<double*>(doubles.data()));
        }
        if (!ascii.empty()) {
            // The count includes the terminating zero that c_str supplies.
            ST_SetKey(m_pTags, GTIFF_ASCIIPARAMS, int(ascii.size() + 1), STT_ASCII, const_cast<char*>(ascii.c_str()));
        }
        // libgeotiff reads the keys out of the tag set. If it refuses them, the handle is null and
        // the function returns false, while m_pTags stays held until the next rebuild or
        // destruction.
        m_pKeys = GTIFNewSimpleTags(m_pTags);
        if (m_pKeys != nullptr) {
            // Coordinate-system lookups made through these keys use the calling thread's PROJ
            // context.
            GTIFAttachPROJContext(m_pKeys, ThreadProjContext());
        }
        return m_pKeys != nullptr;
    }
    // Starts from an empty tag set, so the store holds no keys.
    bool MakeEmptyKeys() { return MakeKeys({}, {}, {}); }

    // Takes the other store's keys (the other keeps none).
    void TakeKeys(GeotiffStore& other)
    {
        // SetKey uses this to move keys from the pending store into the loaded one, which keeps
        // its own tie points, scale, matrix and state.
        FreeKeys();
        m_pTags = other.m_pTags;
        m_pKeys = other.m_pKeys;
        other.m_pTags = nullptr;
        other.m_pKeys = nullptr;
    }

    // The keys present, ascending, with their type and count.
    struct SKey {
        uint16_t nKey;
        int32_t eType;
        int32_t nCount;
    };
    // Probes every id from 0 to 65535 with GTIFKeyInfo, so each call makes 65536 queries, and
    // HasKeys pays that cost too. The scan order gives the ascending key order that UnParse writes
    // into the directory.
    std::vector<SKey> ListKeys() const
    {
        std::vector<SKey> keys;
        if (m_pKeys == nullptr) {
            return keys;
        }
        for (uint32_t nKey = 0; nKey <= 0xFFFF; ++nKey) {
            int nSize = 0;
            tagtype_t eType = TYPE_UNKNOWN;
            const int nCount = GTIFKeyInfo(m_pKeys, geokey_t(nKey), &nSize, &eType);
            if (nCount > 0) {
                keys.push_back({uint16_t(nKey), int32_t(eType), nCount});
            }
        }
        return keys;
    }
    bool HasKeys() const { return !ListKeys().empty(); }

    bool GetShort(uint16_t nKey, uint16_t& nValue) const
    {
        // Reads only the first value and succeeds only when exactly one value came back.
        return m_pKeys != nullptr && GTIFKeyGetSHORT(m_pKeys, geokey_t(nKey), &nValue, 0, 1) == 1;
    }
    bool GetText(uint16_t nKey, std::string& text, size_t nMax) const
    {
        if (m_pKeys == nullptr) {
            return false;
        }
        // The extra zero byte keeps the text terminated even when the key fills all nMax
        // characters; the copied text stops at its first zero.
        std::vector<char> buffer(nMax + 1, '\0');
        if (GTIFKeyGetASCII(m_pKeys, geokey_t(nKey), buffer.data(), int(buffer.size())) <= 0) {
            return false;
        }
        text = buffer.data();
        return true;
    }

    ST_TIFF* m_pTags = nullptr;
    GTIF* m_pKeys = nullptr;
    std::vector<double> m_TiePoints;
    std::vector<double> m_PixelScale;  // 0 or 3 values
    std::vector<double> m_Matrix;      // 0 or 16 values
    // Box version byte for a parsed store. GetStore treats 0 as a store it must rebuild, and
    // UnParse writes 0 as 1.
    int32_t m_nState;

private:
    // Frees the key handle before the tag set it reads from.
    void FreeKeys()
    {
        if (m_pKeys != nullptr) {
            GTIFFree(m_pKeys);
            m_pKeys = nullptr;
        }
        if (m_pTags != nullptr) {
            ST_Destroy(m_pTags);
            m_pTags = nullptr;
        }
    }
};

// ---- The box ---------------------------------------------------------------------------------

GeotiffTagBox::GeotiffTagBox()
{
    // The box starts without keys or registration until Parse, SetTag, SetKey or SetRegistration
    // supplies them.
    m_nType = kBoxTypeGeotiffTags;
}

GeotiffTagBox::~GeotiffTagBox() = default;

CError GeotiffTagBox::Parse(SDK::CFileBase*, CIOStream& stream)
{
    // Layout read here: a big-endian 32-bit payload length counted from the box start (these five
    // header bytes included), a version byte of 0 or 1, then tag records, each a big-endian tag id
    // and byte count followed by the bytes. A length of 5 means the box has no records.
    const int64_t nStart = stream.Tell();
    uint32_t nPayload = 0;
    uint8_t nVersion = 0;
    if (nStart < 0 || !stream.ReadMSB(nPayload) || !stream.ReadMSB(nVersion)) {
        return QRX::detail::StreamFailure(stream);
    }
    // The payload must fit in the rest of the stream; at offset 100 in a 150-byte stream, at most
    // 50 bytes are allowed.
    if (nVersion > 1 || nPayload < 5 || int64_t(nPayload) > stream.Size() - nStart) {
        return CError(QRX_ERROR_INVALID_PARAMETER);
    }
    const int64_t nEnd = nStart + nPayload;
    auto pStore = std::make_unique<GeotiffStore>(nVersion);
    std::vector<uint16_t> directory;
    std::vector<double> doubles;
    std::string ascii;
    // Each pass restarts from where the stream stands after the record just read, so nPosition
    // always points at the next record header.
    for (int64_t nPosition = nStart + 5; nPosition < nEnd; nPosition = stream.Tell()) {
        uint16_t nTag = 0;
        uint32_t nBytes = 0;
        // Fewer than six bytes left cannot hold a record header; a record whose data would run
        // past nEnd is refused just after.
        if (nEnd - nPosition < 6 || !stream.ReadMSB(nTag) || !stream.ReadMSB(nBytes)) {
            return CError(QRX_ERROR_INVALID_PARAMETER);
        }
        if (int64_t(nBytes) > nEnd - nPosition - 6) {
            return CError(QRX_ERROR_INVALID_PARAMETER);
        }
        std::vector<uint8_t> data(nBytes);
        if (nBytes > 0 && !stream.Read(data.data(), nBytes)) {
            return QRX::detail::StreamFailure(stream);
        }
        switch (nTag) {
        case GTIFF_PIXELSCALE:
            // The scale must be exactly three doubles and the matrix exactly sixteen, while tie
            // points take any length.
            if (nBytes != 24) {
                return CError(QRX_ERROR_INVALID_PARAMETER);
            }
            pStore->m_PixelScale = DoublesOf(data);
            break;
        case GTIFF_TRANSMATRIX:
            if (nBytes != 128) {
                return CError(QRX_ERROR_INVALID_PARAMETER);
            }
            pStore->m_Matrix = DoublesOf(data);
            break;
        case GTIFF_TIEPOINTS:
            pStore->m_TiePoints = DoublesOf(data);
            break;
        case GTIFF_GEOKEYDIRECTORY:
            // An odd final byte is dropped.
            directory.resize(nBytes / 2);
            for (size_t i = 0; i < directory.size(); ++i) {
                directory[i] = ReadLE16(data.data() + 2 * i);
            }
            break;
        case GTIFF_DOUBLEPARAMS:
            doubles = DoublesOf(data);
            break;
        case GTIFF_ASCIIPARAMS:
            ascii.assign(data.begin(), data.end());
            // A single trailing zero terminator is removed, so that the length matches what the
            // directory offsets count.
            if (!ascii.empty() && ascii.back() == '\0') {
                ascii.pop_back();
            }
            // The texts end at the first zero byte, as libgeotiff will read them.
            ascii.resize(std::strlen(ascii.c_str()));
            break;
        // Unknown tags are read past and dropped, so UnParse does not write them back.
        default:
            break;
        }
    }
    // A box without a directory still gets a key store, built from a bare header (version 1,
    // revision 1.0, no keys).
    if (directory.empty()) {
        directory = {1, 1, 0, 0};
    }
    // Bounds are checked before libgeotiff sees the arrays. On failure the box keeps its previous
    // store.
    if (!DirectoryIsSound(directory, doubles.size(), ascii.size()) || !pStore->MakeKeys(directory, doubles, ascii)) {
        return CError(QRX_ERROR_INVALID_PARAMETER);
    }
    // The loaded store replaces any earlier store and any pending key set. Setting
    // m_bUnchangedSinceLoad makes GetStore start the next key edit from an empty set.
    m_pStore = std::move(pStore);
    m_pPendingStore.reset();
    m_bUnchangedSinceLoad = true;
    m_bPresent = true;
    return CError();
}

CError GeotiffTagBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    // Without a store nothing is written, and success is returned.
    if (m_pStore == nullptr) {
        return CError();
    }
    GeotiffStore& store = *m_pStore;
    // Registration is written either as tie points with a three-value scale or as the 16-value
    // matrix; tie points win when both are present.
    const bool bHasTies = !store.m_TiePoints.empty() && store.m_PixelScale.size() == 3;
    if (!bHasTies && store.m_Matrix.size() != 16) {
        const char* pszText =
            "No enough registration details or projection information can be defined by geotiff tags and keys.";
        return CError(QRX_ERROR_INVALID_PARAMETER, "QRX::VAV::GeotiffTagBox::UnParse", pszText);
    }
    // The directory: header, one entry per key (ascending), then the values of SHORT arrays.
    const std::vector<GeotiffStore::SKey> keys = store.ListKeys();
    // A fresh header (version 1, revision 1.0, key count) is built instead of reusing the parsed
    // directory, so the written offsets always match the arrays built here.
    std::vector<uint16_t> entries = {1, 1, 0, uint16_t(keys.size())};
    std::vector<uint16_t> shortValues;
    std::vector<double> doubles;
    std::string ascii;
    // SHORT arrays kept in the directory are addressed from its start, so their offsets begin
    // after the header and all entries; with 3 keys, the first such array sits at offset 16.
    const size_t nDirectoryHead = 4 + 4 * keys.size();
    for (const GeotiffStore::SKey& key : keys) {
        // A single SHORT goes inline in the offset field with location 0.
        if (key.eType == TYPE_SHORT && key.nCount == 1) {
            uint16_t nValue = 0;
            (void)GTIFKeyGet(store.m_pKeys, geokey_t(key.nKey), &nValue, 0, 1);
            entries.insert(entries.end(), {key.nKey, 0, 1, nValue});
        } else if (key.eType == TYPE_SHORT) {
            std::vector<uint16_t> values(size_t(key.nCount));
            (void)GTIFKeyGet(store.m_pKeys, geokey_t(key.nKey), values.data(), 0, key.nCount);
            entries.insert(entries.end(), {key.nKey, GTIFF_GEOKEYDIRECTORY, uint16_t(key.nCount),
                                           uint16_t(nDirectoryHead + shortValues.size())});
            shortValues.insert(shortValues.end(), values.begin(), values.end());
        } else if (key.eType == TYPE_DOUBLE) {
            std::vector<double> values(size_t(key.nCount));
            (void)GTIFKeyGet(store.m_pKeys, geokey_t(key.nKey), values.data(), 0, key.nCount);
            entries.insert(entries.end(), {key.nKey, GTIFF_DOUBLEPARAMS, uint16_t(key.nCount), uint16_t(doubles.size())});
            doubles.insert(doubles.end(), values.begin(), values.end());
        } else if (key.eType == TYPE_ASCII) {
            // Each text is followed by '|', the GeoTIFF separator, and the count includes it;
            // texts "A" then "BC" give "A|BC|", with entries (count 2, offset 0) and (count 3,
            // offset 2).
            std::string text;
            (void)store.GetText(key.nKey, text, size_t(key.nCount) + 1);
            entries.insert(entries.end(), {key.nKey, GTIFF_ASCIIPARAMS, uint16_t(text.size() + 1), uint16_t(ascii.size())});
            ascii += text;
            ascii += '|';
        } else {
            return CError(QRX_ERROR_INVALID_PARAMETER, "QRX::VAV::GeotiffTagBox::UnParse",
                          "A GeoTIFF key of this type cannot be written");
        }
    }
    // SHORT arrays follow all entries, at the offsets computed from nDirectoryHead.
    entries.insert(entries.end(), shortValues.begin(), shortValues.end());

    struct STag {
        uint16_t nTag;
        std::vector<uint8_t> data;
    };
    std::vector<STag> tags;
    auto addDoubles = [&](uint16_t nTag, const std::vector<double>& values) {
        STag tag{nTag, {}};
        for (double d : values) {
            AppendLEDouble(tag.data, d);
        }
        tags.push_back(std::move(tag));
    };
    // Records are written in this order: directory, doubles if any, ASCII if any, then tie points
    // with scale or the matrix.
    STag directoryTag{GTIFF_GEOKEYDIRECTORY, {}};
    for (uint16_t n : entries) {
        AppendLE16(directoryTag.data, n);
    }
    tags.push_back(std::move(directoryTag));
    if (!doubles.empty()) {
        addDoubles(GTIFF_DOUBLEPARAMS, doubles);
    }
    if (!ascii.empty()) {
        tags.push_back({GTIFF_ASCIIPARAMS, std::vector<uint8_t>(ascii.begin(), ascii.end())});
    }
    if (bHasTies) {
        addDoubles(GTIFF_TIEPOINTS, store.m_TiePoints);
        addDoubles(GTIFF_PIXELSCALE, store.m_PixelScale);
    } else {
        addDoubles(GTIFF_TRANSMATRIX, store.m_Matrix);
    }
    // The payload is five header bytes plus six bytes of header and the data for each record; a
    // 48-byte directory, 48 bytes of tie points and a 24-byte scale give 5 + 54 + 54 + 30 = 143.
    uint64_t nPayload = 5;
    for (const STag& tag : tags) {
        nPayload += 6 + tag.data.size();
    }
    // The length field holds only 32 bits.
    if (nPayload > 0xFFFFFFFFu) {
        return CError(QRX_ERROR_INVALID_PARAMETER);
    }
    // Called with the payload size before any byte is written; its failure is returned unchanged.
    CError error = PositionBoxForWrite(*this, pFile, stream, nPayload);
    if (error.Failed()) {
        return error;
    }
    // A state of 0 is written as version 1. Writing stops at the first failed write, and the
    // stream's failure is returned.
    bool bOk = stream.WriteMSB(uint32_t(nPayload)) && stream.WriteMSB(uint8_t(store.m_nState == 0 ? 1 : store.m_nState));
    for (size_t i = 0; bOk && i < tags.size(); ++i) {
        bOk = stream.WriteMSB(tags[i].nTag) && stream.WriteMSB(uint32_t(tags[i].data.size())) &&
              (tags[i].data.empty() || stream.Write(tags[i].data.data(), uint32_t(tags[i].data.size())));
    }
    return bOk ? CError() : QRX::detail::StreamFailure(stream);
}

GeotiffStore& GeotiffTagBox::GetStore()
{
    // A parsed store (nonzero state, keys accepted) that is unchanged since load and already holds
    // keys gets an empty pending store instead, so the first key edit starts from no keys; SetKey
    // commits that store only on success. After any change, the loaded store is edited directly.
    if (m_pStore != nullptr && m_pStore->m_nState != 0 && m_pStore->m_pKeys != nullptr) {
        if (m_bUnchangedSinceLoad && m_pStore->HasKeys()) {
            if (m_pPendingStore == nullptr) {
                m_pPendingStore = std::make_unique<GeotiffStore>(1);
                (void)m_pPendingStore->MakeEmptyKeys();
            }
            return *m_pPendingStore;
        }
        return *m_pStore;
    }
    // With no store, a state of 0 or keys that libgeotiff refused, a new empty-key store replaces
    // the old one, keeping only its tie points, scale and matrix.
    auto pStore = std::make_unique<GeotiffStore>(1);
    (void)pStore->MakeEmptyKeys();
    if (m_pStore != nullptr) {
        pStore->m_TiePoints = m_pStore->m_TiePoints;
        pStore->m_PixelScale = m_pStore->m_PixelScale;
        pStore->m_Matrix = m_pStore->m_Matrix;
    }
    m_pStore = std::move(pStore);
    // The key library finds its coordinate-system tables under the data directory.
    if (GDT::CEPSG* pEPSG = GDT::CEPSG::Instance())
        pEPSG->ApplyDataDirectory();
    return *m_pStore;
}

QRXError GeotiffTagBox::SetKey(uint32_t nKey, int32_t eType, int32_t nCount, uint32_t nValue, const void* pValues)
{
    // These checks run before the store is touched: known SHORT and ASCII keys must come with that
    // type, and ids above 16 bits are refused.
    if ((IsShortKey(nKey) && eType != GEOTIFF_TYPE_SHORT) || (IsAsciiKey(nKey) && eType != GEOTIFF_TYPE_ASCII) ||
        nKey > 0xFFFF) {
        return Fail(QRX_ERROR_INVALID_PARAMETER, "Key type does not match the key id.");
    }
    // A raster type value of 2 is refused.
    if (eType == GEOTIFF_TYPE_SHORT && nCount == 1 && nKey == kRasterTypeKey && nValue == 2) {
        return Fail(QRX_ERROR_INVALID_PARAMETER, "Unsupported raster type is being set.");
    }
    GeotiffStore& store = GetStore();
    int nResult = 0;
    if (store.m_pKeys != nullptr) {
        // A single SHORT comes from the low 16 bits of nValue; single doubles, texts and arrays
        // come from pValues. An ASCII count of 0 lets libgeotiff take the text's own length. Any
        // combination not listed leaves nResult at 0 and fails.
        if (eType == GEOTIFF_TYPE_SHORT && nCount == 1) {
            nResult = GTIFKeySet(store.m_pKeys, geokey_t(nKey), TYPE_SHORT, 1, int(nValue & 0xFFFF));
        } else if (eType == GEOTIFF_TYPE_DOUBLE && nCount == 1 && pValues != nullptr) {
            nResult = GTIFKeySet(store.m_pKeys, geokey_t(nKey), TYPE_DOUBLE, 1, *static_cast<const double*>(pValues));
        } else if (eType == GEOTIFF_TYPE_ASCII && pValues != nullptr) {
            nResult = GTIFKeySet(store.m_pKeys, geokey_t(nKey), TYPE_ASCII, 0, static_cast<const char*>(pValues));
        } else if ((eType == GEOTIFF_TYPE_SHORT || eType == GEOTIFF_TYPE_DOUBLE) && nCount > 1 && pValues != nullptr) {
            nResult = GTIFKeySet(store.m_pKeys, geokey_t(nKey), tagtype_t(eType), nCount, pValues);
        }
    }
    // On failure the loaded keys stay as they were, and any pending store remains uncommitted.
    if (nResult == 0) {
        return Fail(QRX_ERROR_INVALID_PARAMETER, "Invalid key setting.");
    }
    // Only a successful edit of the pending store commits it: its keys replace the loaded store's
    // keys, while the loaded store keeps its registration arrays.
    if (&store == m_pPendingStore.get()) {
        m_pStore->TakeKeys(*m_pPendingStore);
        m_pPendingStore.reset();
    }
    // From here on, GetStore returns the loaded store directly.
    m_bUnchangedSinceLoad = false;
    return QRX_ERROR_NONE;
}

QRXError GeotiffTagBox::GetKey(uint32_t nKey, void* pValue, int32_t nIndex, int32_t nCount)
{
    if (m_pStore == nullptr || m_pStore->m_pKeys == nullptr) {
        return Fail(QRX_ERROR_GEOREFERENCE_NOT_ALLOWED, "File is not geo referenced no geotiff keys exist in it");
    }
    // Keys whose libgeotiff name begins with "unknow" (in any case) are refused as unrecognised
    // ids.
    const char* pszName = GTIFKeyName(geokey_t(nKey));
    if (pValue == nullptr || nKey > 0xFFFF || (pszName != nullptr && strncasecmp(pszName, "unknow", 6) == 0)) {
        return QRX_ERROR_INVALID_PARAMETER;
    }
    int nSize = 0;
    tagtype_t eType = TYPE_UNKNOWN;
    const int nHeld = GTIFKeyInfo(m_pStore->m_pKeys, geokey_t(nKey), &nSize, &eType);
    // nIndex must name a held value, and for non-ASCII keys nIndex + nCount must not pass the held
    // count; the sum is taken in 64 bits so large counts cannot wrap. With 3 held values, index 1
    // and count 2 pass, and index 1 with count 3 fails.
    if (nHeld <= 0 || nIndex < 0 || nIndex >= nHeld || nCount < 0 ||
        (eType != TYPE_ASCII && nIndex + int64_t(nCount) > nHeld)) {
        return QRX_ERROR_INVALID_PARAMETER;
    }
    // Succeeds when libgeotiff copies at least one value.
    return GTIFKeyGet(m_pStore->m_pKeys, geokey_t(nKey), pValue, nIndex, nCount) > 0 ? QRX_ERROR_NONE
                                                                                      : QRX_ERROR_INVALID_PARAMETER;
}

QRXError GeotiffTagBox::GetKeyList(uint32_t** ppList, uint32_t& nCount)
{
    // Both outputs are reset first, so every early return leaves no list behind.
    nCount = 0;
    if (ppList == nullptr) {
        return QRX_ERROR_INVALID_PARAMETER;
    }
    *ppList = nullptr;
    if (m_pStore == nullptr) {
        return QRX_ERROR_NONE;
    }
    const std::vector<GeotiffStore::SKey> keys = m_pStore->ListKeys();
    if (keys.empty()) {
        return QRX_ERROR_NONE;
    }
    // One block of three uint32 values per key (id, type, count); nCount reports keys, not words,
    // so two keys give six words.
    auto* pList = static_cast<uint32_t*>(QRXMemAlloc(uint32_t(keys.size() * 3 * sizeof(uint32_t)), false));
    if (pList == nullptr) {
        return QRX_ERROR_OUT_OF_MEMORY;
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        pList[3 * i] = keys[i].nKey;
        pList[3 * i + 1] = uint32_t(keys[i].eType);
        pList[3 * i + 2] = uint32_t(keys[i].nCount);
    }
    *ppList = pList;
    nCount = uint32_t(keys.size());
    return QRX_ERROR_NONE;
}

QRXError GeotiffTagBox::GetTag(uint32_t nTag, uint32_t& nCount, double** ppValues)
{
    nCount = 0;
    // *ppValues must be null on entry; on success it receives a new QRXMemAlloc copy.
    if (ppValues == nullptr || *ppValues != nullptr) {
        return QRX_ERROR_INVALID_PARAMETER;
    }
    const std::vector<double>* pValues = nullptr;
    switch (nTag) {
    case GTIFF_TIEPOINTS:
        pValues = m_pStore != nullptr ? &m_pStore->m_TiePoints : nullptr;
        break;
    case GTIFF_PIXELSCALE:
        pValues = m_pStore != nullptr ? &m_pStore->m_PixelScale : nullptr;
        break;
    case GTIFF_TRANSMATRIX:
        pValues = m_pStore != nullptr ? &m_pStore->m_Matrix : nullptr;
        break;
    default:
        return Fail(QRX_ERROR_INVALID_PARAMETER,
                    "Unrecognized tag id. The tag can only be GTIFF_TIEPOINTS, GTIFF_PIXELSCALE or GTIFF_TRANSMATRIX.");
    }
    // An absent or empty array counts as success, with nCount 0 and *ppValues still null.
    if (pValues == nullptr || pValues->empty()) {
        return QRX_ERROR_NONE;
    }
    auto* pCopy = static_cast<double*>(QRXMemAlloc(uint32_t(pValues->size() * sizeof(double)), false));
    if (pCopy == nullptr) {
        return QRX_ERROR_OUT_OF_MEMORY;
    }
    std::copy(pValues->begin(), pValues->end(), pCopy);
    *ppValues = pCopy;
    nCount = uint32_t(pValues->size());
    return QRX_ERROR_NONE;
}

QRXError GeotiffTagBox::SetTag(uint32_t nTag, uint32_t nCount, const double* pValues)
{
    if (pValues == nullptr) {
        return QRX_ERROR_INVALID_PARAMETER;
    }
    // Tie points come in groups of six (raster I, J, K, then model X, Y, Z), the scale in three
    // values and the matrix in sixteen.
    const bool bValid = (nTag == GTIFF_TIEPOINTS && nCount > 0 && nCount % 6 == 0) ||
                        (nTag == GTIFF_PIXELSCALE && nCount == 3) || (nTag == GTIFF_TRANSMATRIX && nCount == 16);
    if (!bValid) {
        return Fail(QRX_ERROR_INVALID_PARAMETER, "Invalid tag setting.");
    }
    // The new store has state 1 and no keys, so GetStore later edits it directly.
    if (m_pStore == nullptr) {
        m_pStore = std::make_unique<GeotiffStore>(1);
        (void)m_pStore->MakeEmptyKeys();
    }
    std::vector<double> values(pValues, pValues + nCount);
    // The matrix and the tie-point form exclude each other: setting one clears the other. Setting
    // tie points leaves the scale as it is, and setting the scale leaves the tie points.
    if (nTag == GTIFF_TRANSMATRIX) {
        m_pStore->m_Matrix = std::move(values);
        m_pStore->m_TiePoints.clear();
        m_pStore->m_PixelScale.clear();
    } else {
        (nTag == GTIFF_TIEPOINTS ? m_pStore->m_TiePoints : m_pStore->m_PixelScale) = std::move(values);
        m_pStore->m_Matrix.clear();
    }
    return QRX_ERROR_NONE;
}

QRXError GeotiffTagBox::GetFileInfo(QRXFileInfo& info, bool bAllowCustom)
{
    // Replaces both name strings, freeing the earlier ones.
    auto setNames = [&](const char* pszDatum, const char* pszProjection) {
        QRXMemFree(info.szDatum);
        QRXMemFree(info.szProjection);
        info.szDatum = QRXStrDup(pszDatum);
        info.szProjection = QRXStrDup(pszProjection);
    };
    // Without a store, the image is reported as raw: origin 0, cells 1 by -1 meters, no rotation.
    // These are the values SetRegistration treats as a no-op.
    if (m_pStore == nullptr) {
        setNames("RAW", "RAW");
        info.eCellUnits = QRX_CELL_UNITS_METERS;
        info.fOriginX = info.fOriginY = 0.0;
        info.fCellIncrementX = 1.0;
        info.fCellIncrementY = -1.0;
        info.fCWRotationDegrees = 0.0;
        return QRX_ERROR_NONE;
    }
    GeotiffStore& store = *m_pStore;
    uint32_t nCode = 0;
    // Starts from the caller's units, which survive when no branch below sets them.
    int32_t eUnits = info.eCellUnits;
    bool bSearchCitation = true;
    uint16_t nModel = 0, nGeographic = 0, nProjected = 0;
    const bool bHasGeographic = store.GetShort(kGeographicTypeKey, nGeographic);
    const bool bHasProjected = store.GetShort(kProjectedCSTypeKey, nProjected);
    // Model 1 with a projected code takes units from PROJ's PCS unit: 9001 means meters, 9002 to
    // 9006 mean feet, anything else is unknown. Model 2 with a geographic code gives degrees. Any
    // other model leaves the code at 0 and skips the citation, so the result is CUSTOM or not
    // allowed.
    if (store.GetShort(kModelTypeKey, nModel)) {
        if (nModel == 1 && bHasProjected) {
            nCode = nProjected;
            eUnits = QRX_CELL_UNITS_UNKNOWN;
            short nUnit = 0;
            if (GTIFGetPCSInfoEx(ThreadProjContext(), int(nCode), nullptr, nullptr, &nUnit, nullptr)) {
                if (nUnit == 9001) {
                    eUnits = QRX_CELL_UNITS_METERS;
                } else if (nUnit >= 9002 && nUnit <= 9006) {
                    eUnits = QRX_CELL_UNITS_FEET;
                }
            }
        } else if (nModel == 2 && bHasGeographic) {
            nCode = nGeographic;
            eUnits = QRX_CELL_UNITS_DEGREES;
        } else {
            bSearchCitation = false;
        }
    } else if (bHasGeographic && bHasProjected && nGeographic == nProjected && nGeographic != 0) {
        nCode = nGeographic;
    }

    std::string datum, projection;
    // With no code, the citation decides: either one of the two fixed citations SetRegistration
    // writes for local and raw, or its "Unknown projection (datum, projection)" form. Any other
    // citation is an error, and a missing citation falls through to CUSTOM.
    if (nCode == 0 && bSearchCitation) {
        std::string citation;
        if (store.GetText(kCitationKey, citation, 1024)) {
            static const char kUnknownPrefix[] = "Unknown projection (";
            if (citation == "KESTO Velmark projection (WGS84, LOCAL)") {
                datum = "WGS84";
                projection = "LOCAL";
                eUnits = QRX_CELL_UNITS_METERS;
            } else if (citation == "KESTO Velmark projection (RAW, RAW)") {
                datum = projection = "RAW";
            } else if (citation.compare(0, 18, kUnknownPrefix, 18) == 0) {
                const size_t nOpen = citation.find('(');
                const size_t nComma = citation.find(',', nOpen == std::string::npos ? 0 : nOpen);
                const size_t nClose = citation.rfind(')');
                if (nOpen == std::string::npos || nComma == std::string::npos || nClose == std::string::npos ||
                    nClose < nComma + 2) {
                    return Fail(QRX_ERROR_INVALID_PARAMETER, "Invalid settings for the projection information.");
                }
                datum = citation.substr(nOpen + 1, nComma - nOpen - 1);
                projection = citation.substr(nComma + 2, nClose - nComma - 2);
                uint16_t nUnit = 0;
                // Units come from the unit keys SetRegistration writes: linear 9001 means meters,
                // linear 9002 to 9006 mean feet, angular 9102 means degrees. With neither key, the
                // units are INVALID.
                if (store.GetShort(kProjLinearUnitsKey, nUnit)) {
                    eUnits = nUnit == 9001 ? QRX_CELL_UNITS_METERS
                             : (nUnit >= 9002 && nUnit <= 9006) ? QRX_CELL_UNITS_FEET
                                                                : QRX_CELL_UNITS_UNKNOWN;
                } else if (store.GetShort(kGeogAngularUnitsKey, nUnit)) {
                    eUnits = nUnit == 9102 ? QRX_CELL_UNITS_DEGREES : QRX_CELL_UNITS_UNKNOWN;
                } else {
                    eUnits = QRX_CELL_UNITS_INVALID;
                }
            } else {
                return Fail(QRX_ERROR_INVALID_PARAMETER, "Invalid settings for the projection information.");
            }
        }
    }
    // If the store also holds a key outside IsSerialisableKey's set, this is an error unless
    // custom keys are allowed, in which case the store is marked custom. Both names become "epsg:"
    // plus the code, for example "epsg:4326".
    if (nCode != 0) {
        for (const GeotiffStore::SKey& key : store.ListKeys()) {
            if (!IsSerialisableKey(key.nKey)) {
                if (!bAllowCustom) {
                    return Fail(QRX_ERROR_INVALID_PARAMETER, "Some of the key setting can not be serialized");
                }
                store.m_nState = 1;
                break;
            }
        }
        datum = projection = "epsg:" + std::to_string(nCode);
    } else if (datum.empty()) {
        if (!bAllowCustom) {
            return QRX_ERROR_GEOREFERENCE_NOT_ALLOWED;
        }
        datum = projection = "CUSTOM";
        store.m_nState = 1;
    }

    // These defaults survive only as starting values; one of the two registration forms below must
    // be complete.
    double dOriginX = 0, dOriginY = 0, dCellX = 1, dCellY = -1, dRotation = 0;
    if (store.m_TiePoints.size() >= 6 && store.m_PixelScale.size() == 3) {
        // The origin is the model X and Y of the first tie point, which is taken as belonging to
        // raster (0, 0), the way SetRegistration writes it.
        dOriginX = store.m_TiePoints[3];
        dOriginY = store.m_TiePoints[4];
        dCellX = store.m_PixelScale[0];
        // The box stores Y with the sign of the registration (negative for rows that run down in world
        // Y); a standard GeoTIFF scale stores it positive for the same layout. Both mean north-up.
        dCellY = store.m_PixelScale[1] > 0 ? -store.m_PixelScale[1] : store.m_PixelScale[1];
    } else if (store.m_Matrix.size() == 16) {
        const std::vector<double>& m = store.m_Matrix;
        dOriginX = m[3];
        dOriginY = m[7];
        // e is m[5] and f is m[1]. When e is near zero the rotation is a right angle: m[5] = 0
        // with m[1] = -1 gives f < 0, so 270 degrees, with cells m[4] and 1.
        const double e = m[5], f = m[1];
        if (std::fabs(e) < kEpsilon) {
            if (f > 0) {
                dRotation = 90;
                dCellX = -m[4];
                dCellY = m[1];
            } else {
                dRotation = 270;
                dCellX = m[4];
                dCellY = -m[1];
            }
        } else if (std::fabs(f) < kEpsilon) {
            // When m[1] is near zero, a negative m[5] gives 180 degrees with both cell sizes
            // negated, and a positive m[5] gives no rotation.
            if (e > 0) {
                dCellX = m[0];
                dCellY = m[5];
            } else {
                dRotation = 180;
                dCellX = -m[0];
                dCellY = -m[5];
            }
        } else {
            // In the general case, m[1] = m[5] = 1 gives 45 degrees and a scale of cos 45° ≈
            // 0.7071, so the cells become m[0] / 0.7071 and about 1.414. atan keeps the angle
            // between -90 and 90.
            dRotation = std::atan(f / e) * 180.0 / kPi;
            const double dScale = std::cos(std::atan(m[1] / m[5]));
            dCellX = m[0] / dScale;
            dCellY = m[5] / dScale;
        }
    } else {
        // Neither registration form is complete, so the call fails before info is changed.
        return Fail(QRX_ERROR_INVALID_PARAMETER, "Registration details are not properly serialized");
    }
    // info is written only here, after every check has passed.
    setNames(datum.c_str(), projection.c_str());
    info.eCellUnits = QRXCellSizeUnits(eUnits);
    info.fOriginX = dOriginX;
    info.fOriginY = dOriginY;
    info.fCellIncrementX = dCellX;
    info.fCellIncrementY = dCellY;
    info.fCWRotationDegrees = dRotation;
    return QRX_ERROR_NONE;
}

QRXError GeotiffTagBox::SetFileInfo(const QRXFileInfo& info)
{
    // Forwards the info fields in SetRegistration's parameter order; every failure there leaves
    // the current store in place.
    return SetRegistration(info.eCellUnits, info.fCellIncrementX, info.fCellIncrementY, info.fOriginX, info.fOriginY,
                           info.szDatum, info.szProjection, info.fCWRotationDegrees);
}

QRXError GeotiffTagBox::SetRegistration(int32_t eUnits, double dCellX, double dCellY, double dOriginX, double dOriginY,
                                        const char* pszDatum, const char* pszProjection, double dRotation)
{
    // RAW/RAW is matched without regard to case. The default raw registration and an exact
    // CUSTOM/CUSTOM pair both return success without touching the store, mirroring what
    // GetFileInfo reports for no store and for custom keys.
    const bool bRawNames = pszDatum != nullptr && pszProjection != nullptr && strcasecmp(pszDatum, "RAW") == 0 &&
                           strcasecmp(pszProjection, "RAW") == 0;
    const bool bDefault = bRawNames && dOriginX == 0 && dOriginY == 0 && dCellX == 1.0 && dCellY == -1.0 &&
                          eUnits == QRX_CELL_UNITS_METERS && dRotation == 0;
    if (bDefault || (pszDatum != nullptr && pszProjection != nullptr && std::strcmp(pszDatum, "CUSTOM") == 0 &&
                     std::strcmp(pszProjection, "CUSTOM") == 0)) {
        return QRX_ERROR_NONE;
    }
    // An "EPSG:" datum needs an identical projection string, ignoring case.
    if (pszDatum != nullptr && strncasecmp(pszDatum, "EPSG:", 5) == 0 &&
        (pszProjection == nullptr || strcasecmp(pszDatum, pszProjection) != 0)) {
        return Fail(QRX_ERROR_INVALID_PARAMETER, ": EPSG code should be the same for datum and projection.");
    }
    GDT::CEPSG* pEPSG = GDT::CEPSG::Instance();
    // A positive result from the EPSG mapper is used as the code; zero or a negative value means
    // there is none.
    const int32_t nMapped = pEPSG != nullptr ? pEPSG->GetEPSG(pszProjection, pszDatum) : 0;
    const uint32_t nCode = nMapped > 0 ? uint32_t(nMapped) : 0;
    // The new store is built aside and replaces m_pStore only at the end, so every early return
    // keeps the current store.
    auto pStore = std::make_unique<GeotiffStore>(1);
    if (!pStore->MakeEmptyKeys()) {
        return QRX_ERROR_OUT_OF_MEMORY;
    }
    GTIF* pKeys = pStore->m_pKeys;
    if (nCode != 0) {
        // Geographic codes get model type 2 and projected codes model type 1, matching what
        // GetFileInfo reads. A code PROJ recognises as neither is written to all three CS keys
        // with a citation and no model type, which GetFileInfo picks up through its equal-codes
        // branch.
        if (GTIFGetGCSInfoEx(ThreadProjContext(), int(nCode), nullptr, nullptr, nullptr, nullptr)) {
            GTIFKeySet(pKeys, geokey_t(kModelTypeKey), TYPE_SHORT, 1, 2);
            GTIFKeySet(pKeys, geokey_t(kGeographicTypeKey), TYPE_SHORT, 1, int(nCode));
        } else if (GTIFGetPCSInfoEx(ThreadProjContext(), int(nCode), nullptr, nullptr, nullptr, nullptr)) {
            GTIFKeySet(pKeys, geokey_t(kModelTypeKey), TYPE_SHORT, 1, 1);
            GTIFKeySet(pKeys, geokey_t(kProjectedCSTypeKey), TYPE_SHORT, 1, int(nCode));
        } else {
            GTIFKeySet(pKeys, geokey_t(kGeographicTypeKey), TYPE_SHORT, 1, int(nCode));
            GTIFKeySet(pKeys, geokey_t(kProjectedCSTypeKey), TYPE_SHORT, 1, int(nCode));
            GTIFKeySet(pKeys, geokey_t(kVerticalCSTypeKey), TYPE_SHORT, 1, int(nCode));
            GTIFKeySet(pKeys, geokey_t(kCitationKey), TYPE_ASCII, 0, "Customized EPSG code");
        }
    } else {
        // Without a code, both names are required.
        if (pszDatum == nullptr || pszProjection == nullptr) {
            return QRX_ERROR_GEOREFERENCE_NOT_ALLOWED;
        }
        // WGS84/LOCAL and EPSG:0/EPSG:0 both become the fixed local citation.
        const bool bLocal = (std::strcmp(pszDatum, "WGS84") == 0 && std::strcmp(pszProjection, "LOCAL") == 0) ||
                            (std::strcmp(pszDatum, "EPSG:0") == 0 && std::strcmp(pszProjection, "EPSG:0") == 0);
        if (bLocal) {
            GTIFKeySet(pKeys, geokey_t(kCitationKey), TYPE_ASCII, 0, "KESTO Velmark projection (WGS84, LOCAL)");
        } else if (!bRawNames) {
            // Datum "D1" and projection "P2" give "Unknown projection (D1, P2)", which GetFileInfo
            // splits back apart. The units must be meters, feet or degrees, and are written as
            // unit keys for that reading.
            const std::string citation = std::string("Unknown projection (") + pszDatum + ", " + pszProjection + ")";
            GTIFKeySet(pKeys, geokey_t(kCitationKey), TYPE_ASCII, 0, citation.c_str());
            if (eUnits == QRX_CELL_UNITS_METERS) {
                GTIFKeySet(pKeys, geokey_t(kProjLinearUnitsKey), TYPE_SHORT, 1, 9001);
            } else if (eUnits == QRX_CELL_UNITS_FEET) {
                GTIFKeySet(pKeys, geokey_t(kProjLinearUnitsKey), TYPE_SHORT, 1, 9003);
            } else if (eUnits == QRX_CELL_UNITS_DEGREES) {
                GTIFKeySet(pKeys, geokey_t(kGeogAngularUnitsKey), TYPE_SHORT, 1, 9102);
            } else {
                return Fail(QRX_ERROR_INVALID_PARAMETER, ": Units should be set explicitly for unknown projection.");
            }
        } else {
            GTIFKeySet(pKeys, geokey_t(kCitationKey), TYPE_ASCII, 0, "KESTO Velmark projection (RAW, RAW)");
        }
    }
    // Every new store is given raster type 1.
    GTIFKeySet(pKeys, geokey_t(kRasterTypeKey), TYPE_SHORT, 1, 1);
    if (dRotation == 0) {
        // An unrotated registration becomes one tie point at raster (0, 0) plus a scale, and the Y
        // cell keeps its sign.
        pStore->m_TiePoints = {0, 0, 0, dOriginX, dOriginY, 0};
        pStore->m_PixelScale = {dCellX, dCellY, 0};
    } else {
        // At 90 degrees with cells 1 and -1, c snaps to 0 and s is 1, so the matrix terms are m[0]
        // = 0, m[1] = -1, m[4] = -1 and m[5] = 0.
        double c = std::cos(dRotation * kPi / 180.0);
        double s = std::sin(dRotation * kPi / 180.0);
        c = std::fabs(c) < kEpsilon ? 0.0 : c;
        s = std::fabs(s) < kEpsilon ? 0.0 : s;
        pStore->m_Matrix = {dCellX * c, dCellY * s, 0, dOriginX, -dCellX * s, dCellY * c, 0, dOriginY,
                            0,          0,          0, 0,        0,           0,          0, 1};
    }
    // Replaces the store and drops any pending keys; clearing m_bUnchangedSinceLoad lets SetKey
    // add to these keys directly.
    m_pStore = std::move(pStore);
    m_pPendingStore.reset();
    m_bUnchangedSinceLoad = false;
    return QRX_ERROR_NONE;
}

}  // namespace QRX::VAV
