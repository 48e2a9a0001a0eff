#pragma once

// The process-wide dither noise of 8-bit VAV reads: 1,048,576 16-bit values in -40..40, fixed by a
// linear congruential generator, so every build and every run dithers alike. The first read that needs
// it builds it, so that a process that reads no VAV file never pays for it; shutdown deletes it after
// the last view. Readers take a built table without a lock.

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
// The table, built first when it is missing; null only when memory runs out.
const int16_t* GetBuiltNoiseTable();

}  // namespace QRX::VAV::detail
