/*
 * Stand-alone arithmetic used by the view: each function computes only from its arguments and
 * shares no state. Where reader-supplied values could overflow, the products are taken in 128 bits
 * and the results clamped, and doubles are checked with isfinite before world-extent tests.
 */
#include "view/view_math.h"

#include <cmath>
#include <limits>

#include "view/file_info.h"

namespace QRX::detail {

uint16_t CompressionRatio(uint32_t nWidth, uint32_t nHeight, uint64_t nBytesPerCell, int64_t nStreamLength)
{
    // A zero or negative length gives 0, which also keeps the division below from dividing by
    // zero.
    if (nStreamLength <= 0)
        return 0;
    // Width x height fits 64 bits; the cell bytes (at most 8 per band, 65535 bands) may not, so the
    // product saturates rather than wraps.
    const unsigned __int128 nRaw = static_cast<unsigned __int128>(uint64_t(nWidth) * nHeight) * nBytesPerCell;
    // Integer division truncates. For example, 1000 x 1000 cells of 3 bytes over a 300000-byte
    // stream gives 10; a ratio above 65535 is clamped.
    const unsigned __int128 nRatio = nRaw / static_cast<uint64_t>(nStreamLength);
    return nRatio > 65535 ? uint16_t(65535) : static_cast<uint16_t>(nRatio);
}

bool ScaleToBandRange(SDK::CellType eType, int64_t nValue, int64_t& nScaled)
{
    // Inputs may be anything a reader met; the products and sums are taken in 128 bits and kept in
    // the 64-bit range, so no value overflows.
    const __int128 v = nValue;
    __int128 r = 0;
    // For example, UINT8 200 becomes 51200. INT8 is shifted to unsigned first, so -128 gives 0 and
    // 127 gives 65280. Floating types pass through unchanged.
    switch (eType) {
    case SDK::CELL_UINT8: r = v * 256; break;
    case SDK::CELL_UINT16:
    case SDK::CELL_IEEE4:
    case SDK::CELL_IEEE8: r = v; break;
    case SDK::CELL_UINT32: r = v / 65536; break;
    case SDK::CELL_UINT64: r = v / (__int128(1) << 48); break;
    case SDK::CELL_INT8: r = (v + 128) * 256; break;
    case SDK::CELL_INT16: r = v + 32768; break;
    // INT32 is shifted by 2^31 and divided by 65536, so 0 maps to 32768; 128-bit division
    // truncates toward zero.
    case SDK::CELL_INT32: r = (v + (__int128(1) << 31)) / 65536; break;
    default: return false;
    }
    constexpr __int128 kMax = std::numeric_limits<int32_t>::max();
    constexpr __int128 kMin = std::numeric_limits<int32_t>::min();
    // The result is clamped to the int32 range before it goes into the 64-bit output.
    nScaled = static_cast<int64_t>(r > kMax ? kMax : (r < kMin ? kMin : r));
    return true;
}

double SnapToInteger(double value)
{
    constexpr double kEpsilon = 1.1920928955078125e-7;  // 2^-23
    // For example, 3.00000005 snaps down to 3 here. 2.9999999 fails this test but passes the next,
    // because 3 - 2.9999999 is below 2^-23, so it becomes 3. An already snapped value is left
    // alone by the second test.
    if (value - std::floor(value) < kEpsilon)
        value = std::floor(value);
    if (std::floor(value + 1) - value < kEpsilon)
        value = std::ceil(value);
    return value;
}

bool IsGeodataUsageSequence(uint32_t nUsage)
{
    if (nUsage == 0)
        return true;
    uint32_t nSeen = 0;
    // Reads up to three 3-bit groups from the low end, stopping as soon as the remaining bits are
    // zero.
    for (int nGroup = 0; nGroup < 3 && nUsage != 0; ++nGroup, nUsage >>= 3) {
        const uint32_t nCode = nUsage & 7;
        // Fails on a code outside {1, 2, 4}, including a 0 group with more bits above it, and on a
        // repeated code. For example, 2 | 1 << 3 = 10 passes, while 1 | 1 << 3 = 9 fails.
        if ((nCode != 1 && nCode != 2 && nCode != 4) || (nSeen & nCode) != 0)
            return false;
        nSeen |= nCode;
    }
    // Bits left above the third group make the value invalid.
    return nUsage == 0;
}

std::string FormatBackgroundValues(const std::vector<double>& values, int32_t nColourSpace)
{
    std::vector<int32_t> integers;
    integers.reserve(values.size());
    for (double value : values)
        integers.push_back(TruncateToInt32(value));
    // Only colour space 2 with at least three values is converted; any values beyond the third
    // keep their plain truncation.
    if (nColourSpace == 2 && values.size() >= 3) {
        const float y = static_cast<float>(values[0]);
        const float u = static_cast<float>(values[1]);
        const float v = static_cast<float>(values[2]);
        // U and V are used as given, with no offset subtracted. For example, Y 100, U 0, V 10
        // gives R 114, G 93, B 100, written as 114,93,100.
        integers[0] = TruncateToInt32(std::floor(y + 1.402f * v + 0.5f));
        integers[1] = TruncateToInt32(std::floor(y - 0.34414f * u - 0.71414f * v + 0.5f));
        integers[2] = TruncateToInt32(std::floor(y + 1.772f * u + 0.5f));
    }
    std::string text;
    // An empty input gives an empty string.
    for (size_t i = 0; i < integers.size(); ++i) {
        if (i != 0)
            text += ',';
        text += std::to_string(integers[i]);
    }
    return text;
}

bool PlacesCellsInWorld(uint32_t nCells, double dCellSize, double dOrigin)
{
    // A zero or non-finite cell size, or a non-finite origin, fails even on an axis without cells.
    if (!std::isfinite(dCellSize) || dCellSize == 0.0 || !std::isfinite(dOrigin))
        return false;
    // The host's own arithmetic, so that what passes here is what the host gets.
    const double dFarEdge = double(nCells) * dCellSize + dOrigin;
    // The far edge must differ from the origin: a tiny cell size against a large origin can round
    // back to the origin and fail.
    return nCells == 0 || (std::isfinite(dFarEdge) && dFarEdge != dOrigin);
}

bool IsDrawableRegistration(const QRXFileInfo& info)
{
    return PlacesCellsInWorld(info.nWidth, info.fCellIncrementX, info.fOriginX) &&
           PlacesCellsInWorld(info.nHeight, info.fCellIncrementY, info.fOriginY);
}

}  // namespace QRX::detail
