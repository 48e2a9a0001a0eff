#pragma once

#include <cstdint>

// Start-up step: sets the two process-wide 64-bit sentinel values to -1. No part of the toolkit
// reads them yet; they are kept because hosts of the flat interface call this step.
void QRXInitGlobalSentinels();

namespace QRX::detail {

// The sentinel with this index (0 or 1); 0 for any other index. Both are 0 until the start-up step.
int64_t GlobalSentinel(uint32_t nIndex);

}  // namespace QRX::detail
