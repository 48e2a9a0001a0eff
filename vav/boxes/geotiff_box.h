#pragma once

// The 'gtif' box of version 3 VAV files: the georeferencing tags of a GeoTIFF file (key directory with
// its double and ASCII parameters, tie points with a pixel scale, or a transformation matrix), and
// the conversion between them and the registration of a QRXFileInfo.
//
// Payload: u32 P (big-endian, counting from its own first byte), a version byte (0 or 1), then tags up
// to P: u16 tag and u32 byte count N (big-endian) and N bytes of little-endian data. Tags 34735 (key
// directory), 34736 (doubles), 34737 (ASCII texts, each ending in '|'), 33922 (tie points), 33550
// (pixel scale, 3 doubles) and 34264 (matrix, 16 doubles). The keys live in libgeotiff's in-memory key
// store; every value read from a file is checked against the tag it points into before libgeotiff
// sees it.

#include <cstdint>
#include <memory>

#include "jp2/boxes/box.h"
#include "runtime/error.h"

struct QRXFileInfo;

namespace QRX::VAV {

inline constexpr uint32_t kBoxTypeGeotiffTags = 0x67746966;  // 'gtif'

// The tags of the payload.
enum EGeotiffTag : uint16_t {
    GTIFF_PIXELSCALE = 33550,
    GTIFF_TIEPOINTS = 33922,
    GTIFF_TRANSMATRIX = 34264,
    GTIFF_GEOKEYDIRECTORY = 34735,
    GTIFF_DOUBLEPARAMS = 34736,
    GTIFF_ASCIIPARAMS = 34737,
};

// Key value types, as libgeotiff names them.
enum EGeotiffKeyType : int32_t {
    GEOTIFF_TYPE_SHORT = 2,
    GEOTIFF_TYPE_ASCII = 5,
    GEOTIFF_TYPE_DOUBLE = 7,
};

class GeotiffStore;

class GeotiffTagBox : public SDK::CBox {
public:
    GeotiffTagBox();
    ~GeotiffTagBox() override;
    GeotiffTagBox(const GeotiffTagBox&) = delete;
    GeotiffTagBox& operator=(const GeotiffTagBox&) = delete;

    // Reads the payload at the stream position. 47 for a version above 1, a tag that runs past P, a
    // pixel scale other than 24 bytes, a matrix other than 128 bytes, or a key entry that does not
    // fit the tag it points into.
    CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
    // Writes the box through PositionBoxForWrite. Nothing without a store; 47 without tie points and
    // scale or matrix, or for a key of a type other than SHORT, ASCII or DOUBLE.
    CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;

    // Datum, projection, units, cell sizes, origin and rotation into the record. With bAllowCustom
    // false, keys the record cannot express give 47.
    [[nodiscard]] QRXError GetFileInfo(QRXFileInfo& info, bool bAllowCustom = false);
    [[nodiscard]] QRXError SetFileInfo(const QRXFileInfo& info);
    [[nodiscard]] QRXError SetRegistration(int32_t eUnits, double dCellX, double dCellY, double dOriginX,
                                           double dOriginY, const char* pszDatum, const char* pszProjection,
                                           double dRotation);

    // One (key, type, count) triple of 32-bit values per key in a new array (QRXMemAlloc); no array
    // and a count of 0 without keys.
    [[nodiscard]] QRXError GetKeyList(uint32_t** ppList, uint32_t& nCount);
    [[nodiscard]] QRXError GetKey(uint32_t nKey, void* pValue, int32_t nIndex, int32_t nCount);
    // A single SHORT is passed as its value in nValue; ASCII as a text in pValues; DOUBLE and arrays
    // through pValues.
    [[nodiscard]] QRXError SetKey(uint32_t nKey, int32_t eType, int32_t nCount, uint32_t nValue, const void* pValues);
    // *ppValues must be null: a new array (QRXMemAlloc) of nCount doubles, or none with count 0.
    [[nodiscard]] QRXError GetTag(uint32_t nTag, uint32_t& nCount, double** ppValues);
    [[nodiscard]] QRXError SetTag(uint32_t nTag, uint32_t nCount, const double* pValues);

    // The store, or null.
    GeotiffStore* GetStoreIfAny() { return m_pStore.get(); }

private:
    // The key store into which a key change goes (see the source).
    GeotiffStore& GetStore();

    std::unique_ptr<GeotiffStore> m_pStore;
    // Keys set while the keys read from the file are still unchanged; they replace those keys as a
    // whole once a change succeeds.
    std::unique_ptr<GeotiffStore> m_pPendingStore;
    bool m_bUnchangedSinceLoad = true;
};

}  // namespace QRX::VAV
