#pragma once

// The toolkit's own printf engine. Formats follow the Windows rules, not glibc's:
//   integers:  h = 16 bits, l = 32 bits (%lx, %lX, %lu, %ld take a 32-bit value!), ll / I64 / I / z = 64 bits;
//   floating:  %f %e %g %a (and %lf, %Lf) take a double, correctly rounded, C locale, exponent >= 2 digits;
//   strings:   in a wide format %s and %c take wide (char16_t) arguments and %S narrow ones; in a narrow
//              format the other way round; %hs / %hc are always narrow, %ls / %lc always wide;
//   %p:        16 upper-case hexadecimal digits, no prefix;
//   %n:        refused (prints nothing, consumes nothing);
//   a size prefix followed by a non-conversion character ("%I64 ms") prints the value as a decimal
//   of that size and keeps the following character.
// A narrow argument in wide output is decoded by the narrow-text rule (UTF-8 when valid, else byte by
// byte); a wide argument in narrow output becomes UTF-8.
//
// The compiler cannot check these rules: callers pass exactly what the format asks for by the rules
// above. The engine never allocates (the crash report formats from a signal handler) and never writes
// past the buffer: output is cut to capacity - 1 units and always terminated when capacity > 0.

#include <cstdarg>
#include <cstddef>

namespace QRX::detail {

struct FormatResult {
    size_t length = 0;       // units written, terminator excluded (after any cut)
    size_t fullLength = 0;   // units the whole result would have needed
    bool truncated = false;  // the result did not fit
};

FormatResult FormatV(char* buffer, size_t capacity, const char* format, va_list args);
FormatResult FormatV(char16_t* buffer, size_t capacity, const char16_t* format, va_list args);

FormatResult Format(char* buffer, size_t capacity, const char* format, ...);
FormatResult Format(char16_t* buffer, size_t capacity, const char16_t* format, ...);

}  // namespace QRX::detail
