#pragma once

// The compressor's level set-up. Its reading mode (nMode 0) links the tree's blocks as every reader does
// (link_qmf_level_blocks). The allocating mode (nMode 1) also makes the compressor's shared block
// buffer, the opacity stream, and every block-holding level's band states, line buffers and temporary
// streams in the task's directory; freeing the tree (delete_qmf_levels) releases them and takes their
// bytes off the compression memory counter.

#include <cstdint>

struct QmfLevel;

// For trees whose coefficients are 16-bit (8-bit files). 0; 41 for a null root or an unknown mode; in
// the allocating mode 46 when memory runs out or a temporary stream's open error. What was made is
// released with the tree (delete_qmf_levels).
int32_t alloc_qmf_level16(QmfLevel* pRoot, int32_t nMode);
// The same for 32-bit coefficients (deeper files).
int32_t alloc_qmf_level32(QmfLevel* pRoot, int32_t nMode);
