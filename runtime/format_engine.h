#pragma once

// The toolkit's own printf engine. Formats follow the Windows rules, not glibc's:
//   integers:  hh = 8 bits, h = 16 bits, l = 32 bits (%lx, %lX, %lu, %ld take a 32-bit value!),
//              I32 = 32 bits, ll / I64 / I / z (and L) = 64 bits; no prefix = 32 bits;
//   floating:  %f %e %g %a (and %lf, %Lf) take a double, correctly rounded, C locale, exponent >= 2 digits,
//              "inf" / "nan" with their sign (upper-case for %E %F %G %A); every precision is exact (the
//              digits past the end of a double's exact expansion are zeros); %a prints "0x" and the
//              shortest hexadecimal digits unless a precision is given;
//   strings:   in a wide format %s and %c take wide (char16_t) arguments and %S / %C narrow ones; in a
//              narrow format the other way round; %hs / %hc are always narrow, %ls / %lc always wide;
//              a null string prints "(null)";
//   %p:        16 upper-case hexadecimal digits, no prefix;
//   %n:        refused (prints nothing, consumes nothing);
//   a size prefix followed by a non-conversion character ("%I64 ms") prints the value as a decimal
//   of that size and keeps the following character; any other unknown directive prints as it stands.
// Flags - + space # 0, widths and precisions (also as *; a negative * width aligns left, a negative *
// precision counts as none) behave as in C.
//
// A narrow argument in wide output is decoded by the narrow-text rule (UTF-8 when valid, else byte by
// byte); a wide argument in narrow output becomes UTF-8, a surrogate without its partner U+FFFD.
// The precision of %s counts units of the argument (bytes of a narrow one, UTF-16 units of a wide one),
// which then need not be terminated; the conversion applies to those units alone. The width counts
// units of the output.
//
// The compiler cannot check these rules: callers pass exactly what the format asks for by the rules
// above. The engine never allocates, takes no lock and reads no locale (the crash report formats from
// a signal handler); a floating conversion uses about 2 KiB of stack. It never writes past the buffer:
// output is cut to at most capacity - 1 units, never in the middle of a UTF-8 sequence or a surrogate
// pair, and always terminated when capacity > 0. A null buffer counts as capacity 0; a null format as
// an empty one. FormatV reads a copy of args, so the caller may pass the same list again.

#include <cstdarg>
#include <cstddef>

namespace QRX::detail {

struct FormatResult {
    size_t length = 0;       // units written, terminator excluded (after any cut)
    size_t fullLength = 0;   // units the whole result would have needed, terminator excluded
    bool truncated = false;  // the result and its terminator did not fit (always so for capacity 0)
};

FormatResult FormatV(char* buffer, size_t capacity, const char* format, va_list args);
FormatResult FormatV(char16_t* buffer, size_t capacity, const char16_t* format, va_list args);

FormatResult Format(char* buffer, size_t capacity, const char* format, ...);
FormatResult Format(char16_t* buffer, size_t capacity, const char16_t* format, ...);

}  // namespace QRX::detail
