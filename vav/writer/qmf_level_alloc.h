#pragma once

// The compressor's level set-up. Its reading mode (nMode 0) is what every reader of a level tree needs:
// each record's first block number and, when the root holds the block table in memory, each level's
// pointer to its first entry. The allocating mode of the compressor is not built yet.

#include <cstdint>

struct QmfLevel;

// For trees whose coefficients are 16-bit (8-bit files). Reading mode returns 0; 41 for a null root or
// an unknown mode; 120 for the allocating mode, which this build does not have.
int32_t alloc_qmf_level16(QmfLevel* pRoot, int32_t nMode);
// The same for 32-bit coefficients (deeper files).
int32_t alloc_qmf_level32(QmfLevel* pRoot, int32_t nMode);
