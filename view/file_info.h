#pragma once

// The file-information record through which every file class describes an image, and the functions
// that initialise, copy, free, test and normalise it. Plain C data: field order and widths are part
// of the flat interface. Every pointer is owned by the record and comes from the toolkit allocator.

#include <cstdint>

#include "buffers/cell_type.h"
#include "runtime/error_codes.h"

struct QRXFileMetaData;

// Units of the cell sizes.
enum QRXCellSizeUnits : int32_t {
    QRX_CELL_UNITS_INVALID = 0,  // invalid or not given
    QRX_CELL_UNITS_METERS = 1,   // also used for "RAW" registration
    QRX_CELL_UNITS_DEGREES = 2,
    QRX_CELL_UNITS_FEET = 3,
    QRX_CELL_UNITS_UNKNOWN = 4,  // other or unknown units
};

// Colour space of the bands. Only 1 to 4 are valid for files to be written.
enum QRXColourSpace : int32_t {
    QRX_COLOURSPACE_NONE = 0,
    QRX_COLOURSPACE_GREYSCALE = 1,
    QRX_COLOURSPACE_YUV = 2,  // at least 3 bands
    QRX_COLOURSPACE_MULTIBAND = 3,
    QRX_COLOURSPACE_RGB = 4,
};

struct QRXFileBandInfo {
    uint8_t nBits;         // significant bits of the band's cells
    uint8_t bSigned;       // the band's values are signed (0 or 1)
    char* szDescription;   // the band's name, or null
};

struct QRXFileInfo {
    uint32_t nWidth;
    uint32_t nHeight;
    uint16_t nBands;             // also the length of pBandInfo
    uint16_t nCompressionRatio;
    QRXCellSizeUnits eCellUnits;
    double fCellIncrementX;      // world width of one cell
    double fCellIncrementY;      // world height of one cell, negative when rows run down in world Y
    double fOriginX;             // world X of the top-left corner
    double fOriginY;             // world Y of the top-left corner
    char* szDatum;
    char* szProjection;          // "epsg:" and a code names an EPSG system
    double fCWRotationDegrees;
    QRXColourSpace eColourSpace;
    QRX::SDK::CellType eCellType;
    QRXFileBandInfo* pBandInfo;  // nBands entries, or null
    uint8_t nFormatVersion;
    uint8_t nBitDepth;
    char* szReserved;            // carried with the record, never interpreted
    int32_t nReserved;           // carried with the record, never interpreted
    QRXFileMetaData* pMetaData;  // or null
};

// Zeroes the record, then: units metres, cell sizes 1.0 and -1.0, szDatum and szProjection "RAW",
// format version 3, bit depth 8. A null record is ignored.
void QRXFileInfoInit(QRXFileInfo* pInfo);

// Deep copy: releases what the destination owns, then copies every field of the source with new
// copies of its texts (a null text becomes ""), its band array and its metadata. When the band array
// cannot be allocated the destination has no bands (nBands 0, pBandInfo null); other failed copies
// leave their pointer null. Copying a record onto itself leaves it unchanged; null arguments are
// ignored.
void QRXFileInfoCopy(QRXFileInfo* pDestination, const QRXFileInfo* pSource);

// Frees every owned pointer (null ones skipped), then zeroes the record. A null record is ignored.
void QRXFileInfoFree(QRXFileInfo* pInfo);

// False exactly when the record holds the default registration: datum and projection "RAW" (ignoring
// case), origin 0, 0, cell sizes 1.0 and -1.0, metres and no rotation. A null record gives false.
[[nodiscard]] bool QRXFileInfoHasGeoreference(const QRXFileInfo* pInfo);

// Brings a negative X cell size to positive (both sizes negated, 180 added to the rotation) and the
// rotation into [-180, 180). Returns the new rotation; 0 for a null record.
double QRXFileInfoNormaliseRotation(QRXFileInfo* pInfo);

// Allocates nCount zero-filled band records into *ppBandInfo, which must be null beforehand.
// 47 with the thread's error text for a null out pointer or one already set; 0 and nothing allocated
// for a count of 0; 46 when the memory cannot be had.
[[nodiscard]] QRXError QRXFileBandInfoAllocate(QRXFileBandInfo** ppBandInfo, uint32_t nCount);

// Frees the nCount descriptions and the array; a null array does nothing. Returns 0.
int32_t QRXFileBandInfoFree(QRXFileBandInfo* pBandInfo, uint32_t nCount);
