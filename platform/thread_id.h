#pragma once

#include <cstdint>

namespace QRX::platform {

// The kernel's identifier of the calling thread: small, unique among live threads, and readable
// by tools (it is what /proc and debuggers show).
uint32_t CurrentThreadId();

}  // namespace QRX::platform
