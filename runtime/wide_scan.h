#pragma once

// A small scanf over UTF-16 text, in the C locale whatever locale the process has set.
//
// The format matches as scanf's does: white space in the format matches any amount of white space in
// the input (none included); "%%" and any other unit must match the input exactly; a conversion skips
// leading white space and then reads
//   %d          optional sign and decimal digits, into an int32_t*;
//   %u          the same, into a uint32_t*;
//   %x          optional sign, optional "0x" or "0X", hexadecimal digits, into a uint32_t*;
//   %ld %lu %lx the same as without "l": long is 32 bits in the toolkit's formats;
//   %f          a decimal floating number, "inf", "infinity" or "nan" (any case, optional sign), into a
//               float*;
//   %lf         the same into a double*;
//   %e %le      the same as %f and %lf.
// Integers keep the low 32 bits of what they read; a floating number out of range reads as an
// infinity or zero with its sign. An exponent marker with no digits after it is not consumed.
// White space is the C locale's: space, \t, \n, \v, \f, \r.
//
// Returns the number of fields assigned, or -1 when the input ends before the first conversion (an
// input of only white space included) or when the input or the format is null. Scanning stops at the
// first unit that does not match, at an unsupported directive, and at a null destination pointer.
#include <cstdint>

int QRXswscanf(const char16_t* pszInput, const char16_t* pszFormat, ...);
