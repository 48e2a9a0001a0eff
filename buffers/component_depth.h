#pragma once

// The component depth byte of the image headers (VAV 'ihdr' and 'bpcc', the code stream's SIZ
// marker, JP2 'ihdr', 'bpcc' and 'pclr'): one encoding, kept here so that every depth record class
// reads and writes it the same way.
//
// Byte 255: the components differ in depth. Any other byte: bit 7 is the signed flag, bits 0 to 6
// hold the depth minus 1 (depths 1 to 128).

#include <cstdint>

#include "runtime/error.h"

namespace QRX {
class CIOStream;
}

namespace QRX::detail {

// The depth that stands for "the components differ"; stored as the byte 255.
inline constexpr uint8_t kVaryingComponentDepth = 255;

// Byte 255 sets the depth to 255 and leaves the signed flag as it was; any other byte sets both.
constexpr void DecodeComponentDepthByte(uint8_t nByte, uint8_t& nDepth, bool& bSigned) noexcept
{
    if (nByte == 0xFF) {
        nDepth = kVaryingComponentDepth;
        return;
    }
    bSigned = (nByte & 0x80) != 0;
    nDepth = static_cast<uint8_t>((nByte & 0x7F) + 1);
}

// Depths 1 to 128, and 255; the byte has no room for any other.
constexpr bool IsEncodableComponentDepth(uint8_t nDepth) noexcept
{
    return (nDepth >= 1 && nDepth <= 128) || nDepth == kVaryingComponentDepth;
}

// The byte of a depth and signed flag; false (byte untouched) for a depth that cannot be encoded,
// which would otherwise come back as another depth or as "the components differ".
constexpr bool EncodeComponentDepthByte(uint8_t nDepth, bool bSigned, uint8_t& nByte) noexcept
{
    if (!IsEncodableComponentDepth(nDepth))
        return false;
    if (nDepth == kVaryingComponentDepth)
        nByte = 0xFF;
    else
        nByte = static_cast<uint8_t>((nDepth - 1) | (bSigned ? 0x80 : 0x00));
    return true;
}

// One depth byte from the stream, decoded into the fields; the stream's error when the read fails
// (fields untouched).
[[nodiscard]] CError ReadComponentDepthByte(CIOStream& stream, uint8_t& nDepth, bool& bSigned);
// The depth byte written to the stream; 47 (nothing written) for a depth that cannot be encoded, the
// stream's error when the write fails.
[[nodiscard]] CError WriteComponentDepthByte(CIOStream& stream, uint8_t nDepth, bool bSigned);

}  // namespace QRX::detail
