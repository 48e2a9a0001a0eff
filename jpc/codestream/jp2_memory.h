#pragma once

// The one place where JPEG 2000 objects charge the memory counter that the file factory weighs
// against its limit before purging.

#include <cstdint>

namespace QRX::detail {

// Adds a signed number of bytes to the JPEG 2000 object counter and its parents.
void ChangeJP2Memory(int64_t nBytes);

}  // namespace QRX::detail
