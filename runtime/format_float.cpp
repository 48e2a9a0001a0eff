#include "runtime/format_float.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace QRX::detail {

namespace {

// Beyond these the exact expansion of every double is zeros, so rendering stops there.
constexpr int kMaxFixedDecimals = 1074;    // 2^-1074 is the finest step of a double
constexpr int kMaxSignificantDigits = 767; // the longest exact decimal expansion of a double
constexpr int kMaxHexDigits = 13;          // 52 fraction bits

constexpr int kDefaultPrecision = 6;

// std::to_chars is correctly rounded, locale-free and never allocates. It cannot fail with the
// capacity above; should it ever, the text is empty rather than garbage.
size_t Render(FloatText& text, double magnitude, std::chars_format style, int precision)
{
    char* const first = text.units;
    const auto [end, error] = precision < 0
        ? std::to_chars(first, first + FloatText::kCapacity, magnitude, style)
        : std::to_chars(first, first + FloatText::kCapacity, magnitude, style, precision);
    return error == std::errc{} ? static_cast<size_t>(end - first) : 0;
}

// Splits a rendered text at its exponent marker into head and tail.
void SplitAt(FloatText& text, size_t length, char marker)
{
    const char* found = static_cast<const char*>(std::memchr(text.units, marker, length));
    text.headLength = found ? static_cast<size_t>(found - text.units) : length;
    text.tailLength = length - text.headLength;
}

bool HeadHasPoint(const FloatText& text)
{
    return std::memchr(text.units, '.', text.headLength) != nullptr;
}

// Changes the head's length and keeps the tail right behind it.
void ResizeHead(FloatText& text, size_t headLength)
{
    std::memmove(text.units + headLength, text.units + text.headLength, text.tailLength);
    text.headLength = headLength;
}

// The '#' flag: a point even when no decimal follows ("3.", "5.e+00").
void EnsurePoint(FloatText& text)
{
    if (HeadHasPoint(text))
        return;
    const size_t at = text.headLength;
    ResizeHead(text, at + 1);
    text.units[at] = '.';
}

// %g without '#': trailing zeros of the decimals go, and so does a point left alone.
void StripTrailingZeros(FloatText& text)
{
    text.zeroCount = 0;
    if (!HeadHasPoint(text))
        return;
    size_t length = text.headLength;
    while (text.units[length - 1] == '0')
        --length;
    if (text.units[length - 1] == '.')
        --length;
    ResizeHead(text, length);
}

int ExponentOf(const FloatText& text)
{
    if (text.tailLength < 3)
        return 0;
    const char* digits = text.units + text.headLength + 2;  // past "e+" or "e-"
    int exponent = 0;
    std::from_chars(digits, text.units + text.headLength + text.tailLength, exponent);
    return text.units[text.headLength + 1] == '-' ? -exponent : exponent;
}

void FormatFixed(FloatText& text, double magnitude, int precision, bool alternate)
{
    const int rendered = std::min(precision, kMaxFixedDecimals);
    text.headLength = Render(text, magnitude, std::chars_format::fixed, rendered);
    text.zeroCount = static_cast<size_t>(precision - rendered);
    if (alternate)
        EnsurePoint(text);
}

void FormatScientific(FloatText& text, double magnitude, int precision, bool alternate)
{
    const int rendered = std::min(precision, kMaxSignificantDigits - 1);
    SplitAt(text, Render(text, magnitude, std::chars_format::scientific, rendered), 'e');
    text.zeroCount = static_cast<size_t>(precision - rendered);
    if (alternate)
        EnsurePoint(text);
}

// C's %g: P significant digits (0 counts as 1); with X the exponent that %e would show at P digits,
// fixed notation with P - 1 - X decimals when P > X >= -4, otherwise scientific with P - 1.
void FormatGeneral(FloatText& text, double magnitude, int precision, bool alternate)
{
    const int significant = precision < 0 ? kDefaultPrecision : std::max(precision, 1);
    // Past 767 digits nothing rounds, so X is the same as at the full precision.
    const int rendered = std::min(significant, kMaxSignificantDigits);
    SplitAt(text, Render(text, magnitude, std::chars_format::scientific, rendered - 1), 'e');
    const int exponent = ExponentOf(text);
    if (significant > exponent && exponent >= -4) {
        text.headLength = Render(text, magnitude, std::chars_format::fixed, rendered - 1 - exponent);
        text.tailLength = 0;
    }
    text.zeroCount = static_cast<size_t>(significant - rendered);
    if (alternate)
        EnsurePoint(text);
    else
        StripTrailingZeros(text);
}

// to_chars gives the hexadecimal digits without "0x"; the engine adds it.
void FormatHex(FloatText& text, double magnitude, int precision, bool alternate)
{
    const int rendered = precision < 0 ? -1 : std::min(precision, kMaxHexDigits);
    SplitAt(text, Render(text, magnitude, std::chars_format::hex, rendered), 'p');
    text.zeroCount = precision < 0 ? 0 : static_cast<size_t>(precision - rendered);
    if (alternate)
        EnsurePoint(text);
}

void FormatNonFinite(FloatText& text, double magnitude)
{
    std::memcpy(text.units, std::isnan(magnitude) ? "nan" : "inf", 3);
    text.headLength = 3;
    text.zeroCount = 0;
    text.tailLength = 0;
}

void ToUpper(FloatText& text)
{
    for (size_t i = 0; i < text.headLength + text.tailLength; ++i) {
        const char c = text.units[i];
        if (c >= 'a' && c <= 'z')
            text.units[i] = static_cast<char>(c - 'a' + 'A');
    }
}

}  // namespace

void FormatFloat(double magnitude, char conversion, int precision, bool alternate, FloatText& text)
{
    text.headLength = text.zeroCount = text.tailLength = 0;
    magnitude = std::fabs(magnitude);
    const char lower = static_cast<char>(conversion | 0x20);
    if (!std::isfinite(magnitude))
        FormatNonFinite(text, magnitude);
    else if (lower == 'f')
        FormatFixed(text, magnitude, precision < 0 ? kDefaultPrecision : precision, alternate);
    else if (lower == 'e')
        FormatScientific(text, magnitude, precision < 0 ? kDefaultPrecision : precision, alternate);
    else if (lower == 'g')
        FormatGeneral(text, magnitude, precision, alternate);
    else
        FormatHex(text, magnitude, precision, alternate);
    if (conversion != lower)
        ToUpper(text);
}

}  // namespace QRX::detail
