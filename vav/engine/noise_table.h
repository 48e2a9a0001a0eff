#pragma once

// The process-wide dither noise of 8-bit VAV reads: 1,048,576 16-bit values in -40..40, fixed by a
// linear congruential generator, so every build and every run dithers alike. Library start-up builds
// it before any view exists and shutdown deletes it after the last one; readers take it without a
// lock.

#include <cstdint>

namespace QRX::VAV {

// Builds the table; a second call leaves the table as it is. When memory runs out the table stays
// missing, and a later call tries again.
void InitNoiseTable();
// Deletes the table; nothing when there is none.
void FreeNoiseTable();

}  // namespace QRX::VAV

namespace QRX::VAV::detail {

inline constexpr uint32_t kNoiseTableSize = 1048576;

// The table's kNoiseTableSize cells, or null when it is not built.
const int16_t* GetNoiseTable() noexcept;

}  // namespace QRX::VAV::detail
