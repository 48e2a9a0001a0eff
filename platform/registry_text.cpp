/*
 * Converts registry names and texts between UTF-16 and their on-disk byte forms: a case-folded
 * order for names, the escaped directory name of a key, and the quoted form used in values files.
 * Escaping and quoting share one scheme. Printable ASCII passes through. A well-formed non-ASCII
 * character, found by WellFormedCharacter, becomes UTF-8 through AppendUtf8. Any other unit
 * becomes four hexadecimal digits. The readers undo this with ReadHexUnit, ReadUtf8Character and
 * AppendUnits; UnescapeKeyName also re-escapes what it decoded and demands the same bytes, so each
 * key name has one spelling on disk.
 */
#include "platform/registry_text.h"

#include <cstdint>

namespace QRX::platform::detail {

namespace {

// Upper-case digits on output only; HexValue reads either case, so a lower-case escape in a file
// name decodes but then fails the round-trip test in UnescapeKeyName.
constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsHighSurrogate(char16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(char16_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Callers pass only scalars up to 0x10FFFF outside the surrogate range. Example: U+00E9 is below
// 0x800, so it gives 0xC0|(0xE9>>6)=0xC3, then 0x80|(0xE9&0x3F)=0xA9.
void AppendUtf8(char32_t scalar, std::string& out)
{
    if (scalar < 0x80) {
        out += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
        out += static_cast<char>(0xC0 | (scalar >> 6));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        out += static_cast<char>(0xE0 | (scalar >> 12));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (scalar >> 18));
        out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    }
}

// Example: U+1F600 minus 0x10000 is 0xF600; 0xF600>>10 is 0x3D, giving 0xD83D; 0xF600&0x3FF is
// 0x200, giving 0xDE00.
void AppendUnits(char32_t scalar, std::u16string& out)
{
    if (scalar < 0x10000) {
        out += static_cast<char16_t>(scalar);
    } else {
        scalar -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (scalar >> 10));
        out += static_cast<char16_t>(0xDC00 + (scalar & 0x3FF));
    }
}

void AppendHexUnit(char16_t unit, std::string& out)
{
    for (int shift = 12; shift >= 0; shift -= 4)
        out += kHexDigits[(unit >> shift) & 0xF];
}

// Returns the digit's value 0–15, or -1 for any other character, which makes the callers reject
// the text.
int HexValue(char digit)
{
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F')
        return digit - 'A' + 10;
    return -1;
}

// Four hexadecimal digits at `position`.
bool ReadHexUnit(std::string_view text, size_t position, char16_t& unit)
{
    // The first test keeps the subtraction from wrapping when position lies past the end. A '%'
    // with fewer than four characters after it fails.
    if (position > text.size() || text.size() - position < 4)
        return false;
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        const int digit = HexValue(text[position + i]);
        if (digit < 0)
            return false;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    unit = static_cast<char16_t>(value);
    return true;
}

// One well-formed UTF-8 character of two to four bytes at `position` (shortest form, no surrogate,
// at most U+10FFFF); `position` moves past it.
bool ReadUtf8Character(std::string_view text, size_t& position, char32_t& scalar)
{
    // Callers reach this only with a byte of 0x80 or more at position, so the index is in range.
    // Leads 0x80–0xC1 (continuation bytes and overlong two-byte forms) and 0xF5–0xFF (beyond
    // U+10FFFF) are refused here.
    const auto lead = static_cast<unsigned char>(text[position]);
    size_t length = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        minimum = 0x80;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        minimum = 0x800;
        scalar = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        minimum = 0x10000;
        scalar = lead & 0x07;
    } else {
        return false;
    }
    // Checked before any continuation byte is read, so a character cut off at the end of the text
    // fails instead of reading past it.
    if (text.size() - position < length)
        return false;
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[position + i]);
        if ((next & 0xC0) != 0x80)
            return false;
        scalar = (scalar << 6) | (next & 0x3F);
    }
    // The minimum catches overlong three- and four-byte forms: E0 80 80 decodes to 0, below 0x800,
    // and is refused. Encoded surrogates (ED A0 80 and so on) are refused too, so UTF-8 never
    // yields a lone surrogate unit.
    if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF))
        return false;
    position += length;
    return true;
}

// The non-ASCII character starting at `index`, when it is well formed: a unit outside the surrogate
// range, or a high surrogate followed by a low one. Sets the number of units it takes.
bool WellFormedCharacter(std::u16string_view text, size_t index, char32_t& scalar, size_t& units)
{
    const char16_t unit = text[index];
    if (IsHighSurrogate(unit)) {
        if (index + 1 < text.size() && IsLowSurrogate(text[index + 1])) {
            // Example: D83D DE00 gives 0x10000 + ((0x3D<<10)|0x200) = 0x1F600. A high surrogate at
            // the end of the text, or followed by anything but a low one, is not well formed.
            scalar = 0x10000 + ((static_cast<char32_t>(unit - 0xD800) << 10) | (text[index + 1] - 0xDC00));
            units = 2;
            return true;
        }
        return false;
    }
    // A low surrogate with no high one before it is refused, so the callers escape it as a single
    // unit.
    if (IsLowSurrogate(unit))
        return false;
    scalar = unit;
    units = 1;
    return true;
}

bool IsPrintableAscii(char16_t unit)
{
    return unit >= 0x20 && unit < 0x7F;
}

}  // namespace

// Only ASCII A–Z is folded. Every other unit, accented letters included, keeps its value, so the
// result does not depend on locale.
char16_t FoldRegistryUnit(char16_t unit)
{
    return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + (u'a' - u'A')) : unit;
}

// The size test comes first so that names of different lengths skip the unit-by-unit comparison.
bool RegistryNamesEqual(std::u16string_view a, std::u16string_view b)
{
    return a.size() == b.size() && CompareRegistryNames(a, b) == 0;
}

// Folded units compare as unsigned 16-bit values, and a name that is a prefix of another sorts
// first. Example: "a_" against "aB" compares '_' (0x5F) with the folded 'b' (0x62) and gives -1,
// while unfolded 'B' (0x42) would have sorted after '_'.
int CompareRegistryNames(std::u16string_view a, std::u16string_view b)
{
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < common; ++i) {
        const char16_t left = FoldRegistryUnit(a[i]);
        const char16_t right = FoldRegistryUnit(b[i]);
        if (left != right)
            return left < right ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

std::string EscapeKeyName(std::u16string_view name)
{
    std::string out;
    for (size_t i = 0; i < name.size();) {
        const char16_t unit = name[i];
        // A '.' is escaped only at index 0. ".a" becomes "%002Ea" and "a.b" stays as it is, so no
        // key directory starts with '.'.
        const bool special = unit == u'%' || unit == u'/' || (i == 0 && unit == u'.');
        if (IsPrintableAscii(unit) && !special) {
            out += static_cast<char>(unit);
            ++i;
            continue;
        }
        char32_t scalar = 0;
        size_t units = 0;
        // The unit >= 0x80 test sends control characters and DEL (0x7F) to the escape below. A
        // lone surrogate fails WellFormedCharacter and is escaped unit by unit: D800 gives
        // "%D800".
        if (unit >= 0x80 && WellFormedCharacter(name, i, scalar, units)) {
            AppendUtf8(scalar, out);
            i += units;
            continue;
        }
        out += '%';
        AppendHexUnit(unit, out);
        ++i;
    }
    return out;
}

bool UnescapeKeyName(std::string_view fileName, std::u16string& name)
{
    name.clear();
    // An empty name or a leading '.' is never something EscapeKeyName produces, so the store's own
    // files are skipped here.
    if (fileName.empty() || fileName.front() == '.')
        return false;
    for (size_t i = 0; i < fileName.size();) {
        const auto byte = static_cast<unsigned char>(fileName[i]);
        if (byte == '%') {
            char16_t unit = 0;
            if (!ReadHexUnit(fileName, i + 1, unit))
                return false;
            name += unit;
            // Skips the '%' and its four digits. An escape of a printable unit such as "%0041"
            // still decodes here, but the round-trip check at the end refuses it because "A" is
            // the canonical spelling.
            i += 5;
        } else if (byte < 0x80) {
            name += static_cast<char16_t>(byte);
            ++i;
        } else {
            char32_t scalar = 0;
            if (!ReadUtf8Character(fileName, i, scalar))
                return false;
            // ReadUtf8Character has already moved i past the character's bytes, so only the units
            // are appended here.
            AppendUnits(scalar, name);
        }
    }
    // One name, one spelling on disk: anything but the canonical escape is not ours.
    return name.find(u'\\') == std::u16string::npos && EscapeKeyName(name) == fileName;
}

void AppendQuoted(std::u16string_view text, std::string& out)
{
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const char16_t unit = text[i];
        // Quote and backslash are printable, so they are tested before the printable case, or they
        // would pass through unescaped.
        if (unit == u'"' || unit == u'\\') {
            out += '\\';
            out += static_cast<char>(unit);
            ++i;
            continue;
        }
        if (IsPrintableAscii(unit)) {
            out += static_cast<char>(unit);
            ++i;
            continue;
        }
        char32_t scalar = 0;
        size_t units = 0;
        if (unit >= 0x80 && WellFormedCharacter(text, i, scalar, units)) {
            AppendUtf8(scalar, out);
            i += units;
            continue;
        }
        out += "\\u";
        AppendHexUnit(unit, out);
        ++i;
    }
    out += '"';
}

bool ReadQuoted(std::string_view line, size_t& position, std::u16string& text)
{
    text.clear();
    // Fails unless an opening quote sits at position. On any failure the caller must not rely on
    // position or on the partly filled text.
    if (position >= line.size() || line[position] != '"')
        return false;
    ++position;
    while (position < line.size()) {
        const auto byte = static_cast<unsigned char>(line[position]);
        if (byte == '"') {
            ++position;
            return true;
        }
        if (byte == '\\') {
            if (position + 1 >= line.size())
                return false;
            const char escaped = line[position + 1];
            if (escaped == '"' || escaped == '\\') {
                text += static_cast<char16_t>(escaped);
                position += 2;
            } else if (escaped == 'u') {
                char16_t unit = 0;
                if (!ReadHexUnit(line, position + 2, unit))
                    return false;
                text += unit;
                position += 6;
            } else {
                return false;
            }
        } else if (IsPrintableAscii(byte)) {
            text += static_cast<char16_t>(byte);
            ++position;
        } else if (byte >= 0x80) {
            char32_t scalar = 0;
            if (!ReadUtf8Character(line, position, scalar))
                return false;
            AppendUnits(scalar, text);
        } else {
            // Raw control bytes such as tab are refused, because AppendQuoted never writes them
            // unescaped.
            return false;
        }
    }
    // The line ended before a closing quote.
    return false;
}

}  // namespace QRX::platform::detail
