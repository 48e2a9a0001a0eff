#pragma once

// Copies of caller texts in the other encoding, in blocks of the toolkit allocator that the caller
// frees with QRXMemFree.

#include "runtime/error_codes.h"

// The UTF-16 form of a narrow text (UTF-8, or byte by byte where it is not valid UTF-8) in a
// zero-filled block of length + 1 units. 47 when either argument is null or *ppOut is already set
// (then left unchanged); 46 when the memory cannot be had.
[[nodiscard]] QRXError QRXstrWidenDup(char16_t** ppOut, const char* pszText);
// The UTF-8 form of a UTF-16 text in a block of UTF-8 length + 1 bytes; 47 and 46 as above.
[[nodiscard]] QRXError QRXstrNarrowDup(char** ppOut, const char16_t* pwszText);
