#pragma once

#include <cstdint>
#include <vector>

#include "runtime/io_stream.h"

namespace QRX::SDK::detail {

// Reads nLength bytes only when the stream still holds them, so that a length field from a file or a
// server costs nothing until its bytes are there.
bool ReadAvailableBytes(CIOStream& stream, uint64_t nLength, std::vector<uint8_t>& bytes);

}  // namespace QRX::SDK::detail
