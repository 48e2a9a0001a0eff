#pragma once

// The arithmetic of the view and of the host drawing entry points, kept apart so that each rule can
// be tested on its own.

#include <cstdint>
#include <string>
#include <vector>

#include "buffers/cell_type.h"
#include "runtime/x86_convert.h"

struct QRXFileInfo;

namespace QRX::detail {

// Bytes that hold one cell of nBits bits: floor((bits - 1) / 8) + 1, 0 for no bits.
constexpr uint64_t BytesForBits(uint32_t nBits) noexcept
{
    return nBits == 0 ? 0 : (uint64_t(nBits) - 1) / 8 + 1;
}

// The compression ratio of a file that does not record one: the raw size of its cells over the
// stream's length, computed in 64 bits. 0 when the length is not positive; at most 65535 (the
// record's field is 16 bits wide).
uint16_t CompressionRatio(uint32_t nWidth, uint32_t nHeight, uint64_t nBytesPerCell, int64_t nStreamLength);

// A band value brought to the 16-bit scale of the running band ranges. False for the types that are
// not recorded (CELL_INT64 and invalid codes).
bool ScaleToBandRange(SDK::CellType eType, int64_t nValue, int64_t& nScaled);

// A fractional window edge within 2^-23 of an integer snaps to it.
double SnapToInteger(double value);

// True for 0 and every ordered sequence of one to three different codes from {1, 2, 4}, packed three
// bits each with the first lowest.
bool IsGeodataUsageSequence(uint32_t nUsage);

// The background text of a VAV file: each value truncated to an integer, joined by ",". In colour
// space 2 the first three values (Y, U, V) are first turned into R, G, B in single precision.
std::string FormatBackgroundValues(const std::vector<double>& values, int32_t nColourSpace);

// Whether a registration places a picture where a host can draw it. The host takes the picture's world
// extents as origin + cells x cell size on each axis (rotation aside), so on both axes the cell size
// must be finite and not 0, the origin finite, and the far edge finite and apart from the origin. An
// axis without cells has no far edge to check.
bool PlacesCellsInWorld(uint32_t nCells, double dCellSize, double dOrigin);
// Both axes of the record.
bool IsDrawableRegistration(const QRXFileInfo& info);

}  // namespace QRX::detail
