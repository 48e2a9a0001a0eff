#pragma once

// The digits of the floating conversions of the printf engine (%e %f %g %a and their upper-case forms).

#include <cstddef>

namespace QRX::detail {

// The text of one conversion of a magnitude: digits, point and exponent, without the sign and without
// the "0x" of %a, which the engine places ahead of any zero padding. The exact decimal expansion of a
// double ends after at most 1074 decimals (767 significant digits), so a larger precision only adds
// zeros: those are not rendered but counted, and belong between the head and the tail.
struct FloatText {
    // 309 integer digits, a point and 1074 decimals: the longest %f text that is rendered.
    static constexpr size_t kCapacity = 1400;

    char units[kCapacity];
    size_t headLength = 0;  // digits and point
    size_t zeroCount = 0;   // zeros that follow the head
    size_t tailLength = 0;  // the exponent ("e+05", "p-3"), stored in units right after the head
};

// conversion is one of e E f F g G a A; precision < 0 means that the format gave none. Infinity and NaN
// give "inf" and "nan" (upper-case for the upper-case conversions). Correctly rounded, C locale,
// independent of the floating-point rounding mode. Allocates nothing.
void FormatFloat(double magnitude, char conversion, int precision, bool alternate, FloatText& text);

}  // namespace QRX::detail
