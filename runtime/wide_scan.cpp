/*
 * Parses UTF-16 input against a scanf-style format. Scan walks the format one unit at a time,
 * skips white space and matches literals, and for each conversion hands the shared cursor to a
 * reader chosen by type through Store. The integer readers share ReadInteger. The floating readers
 * copy the longest number into an ASCII string and convert it with strtod_l or strtof_l under a
 * cached C locale. A reader moves the cursor only when it succeeds, so on a failed field Scan
 * returns the count assigned so far.
 */
#include "runtime/wide_scan.h"

#include <cstdarg>
#include <cstdlib>
#include <locale.h>
#include <string>

namespace {

bool IsSpace(char16_t unit)
{
    // The C locale's white space: space, plus the range from \t (9) to \r (13), which holds \n, \v
    // and \f.
    return unit == u' ' || (unit >= u'\t' && unit <= u'\r');
}

bool IsDigit(char16_t unit)
{
    return unit >= u'0' && unit <= u'9';
}

// -1 for any other unit. ReadInteger also rejects values not below its base, so 'a' (10) ends a
// decimal read.
int HexDigitValue(char16_t unit)
{
    if (IsDigit(unit))
        return unit - u'0';
    if (unit >= u'a' && unit <= u'f')
        return unit - u'a' + 10;
    if (unit >= u'A' && unit <= u'F')
        return unit - u'A' + 10;
    return -1;
}

char16_t LowerAscii(char16_t unit)
{
    return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + 32) : unit;
}

// Case-insensitive match of an ASCII word at the cursor.
bool MatchesWord(const char16_t* cursor, const char* word, size_t& length)
{
    size_t i = 0;
    // A terminator in the input never equals a letter of the word, so the loop stops there and
    // never reads past the end. length is written only on a full match.
    for (; word[i]; ++i) {
        if (LowerAscii(cursor[i]) != static_cast<char16_t>(word[i]))
            return false;
    }
    length = i;
    return true;
}

// Reads an optional sign and digits of the base, keeping the low 32 bits; false when no digit follows.
bool ReadInteger(const char16_t*& cursor, int base, uint32_t& value)
{
    const char16_t* p = cursor;
    bool negative = false;
    if (*p == u'+' || *p == u'-')
        negative = *p++ == u'-';
    // "0x" is skipped only when a hex digit follows it: "0x" alone reads as 0 and leaves the
    // cursor on the 'x'.
    if (base == 16 && p[0] == u'0' && LowerAscii(p[1]) == u'x' && HexDigitValue(p[2]) >= 0)
        p += 2;
    uint32_t accumulated = 0;
    const char16_t* digits = p;
    for (int digit; (digit = HexDigitValue(*p)) >= 0 && digit < base; ++p)
        accumulated = accumulated * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
    if (p == digits)
        return false;
    // Negation is done in unsigned arithmetic: "-1" gives 0xFFFFFFFF, which ReadSigned then casts
    // to -1.
    value = negative ? 0u - accumulated : accumulated;
    cursor = p;
    return true;
}

locale_t CLocale()
{
    // Built once. If newlocale fails it stays null, and the readers fall back to plain strtod and
    // strtof under the process locale.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// The longest floating number at the cursor, as ASCII; false when there is none.
bool ReadFloatingText(const char16_t*& cursor, std::string& text)
{
    const char16_t* p = cursor;
    text.clear();
    if (*p == u'+' || *p == u'-')
        text += static_cast<char>(*p++);
    size_t length = 0;
    // "infinity" is tried before "inf" so that the longer word wins.
    if (MatchesWord(p, "infinity", length) || MatchesWord(p, "inf", length) || MatchesWord(p, "nan", length)) {
        for (size_t i = 0; i < length; ++i)
            text += static_cast<char>(p[i]);
        cursor = p + length;
        return true;
    }
    size_t digits = 0;
    for (; IsDigit(*p); ++p, ++digits)
        text += static_cast<char>(*p);
    if (*p == u'.') {
        text += '.';
        for (++p; IsDigit(*p); ++p, ++digits)
            text += static_cast<char>(*p);
    }
    // A lone sign or "." is not a number, and the cursor stays where it was.
    if (digits == 0)
        return false;
    // The exponent is taken only when digits follow it: "1e+" reads 1 and leaves the cursor on the
    // 'e'.
    if (LowerAscii(*p) == u'e') {
        const char16_t* exponent = p + 1;
        if (*exponent == u'+' || *exponent == u'-')
            ++exponent;
        if (IsDigit(*exponent)) {
            for (; p != exponent; ++p)
                text += static_cast<char>(*p);
            for (; IsDigit(*p); ++p)
                text += static_cast<char>(*p);
        }
    }
    cursor = p;
    return true;
}

bool ReadDouble(const char16_t*& cursor, double& value)
{
    std::string text;
    if (!ReadFloatingText(cursor, text))
        return false;
    value = CLocale() ? strtod_l(text.c_str(), nullptr, CLocale()) : std::strtod(text.c_str(), nullptr);
    return true;
}

bool ReadFloat(const char16_t*& cursor, float& value)
{
    std::string text;
    if (!ReadFloatingText(cursor, text))
        return false;
    value = CLocale() ? strtof_l(text.c_str(), nullptr, CLocale()) : std::strtof(text.c_str(), nullptr);
    return true;
}

bool ReadSigned(const char16_t*& cursor, int32_t& value)
{
    uint32_t bits = 0;
    if (!ReadInteger(cursor, 10, bits))
        return false;
    value = static_cast<int32_t>(bits);
    return true;
}

bool ReadUnsigned(const char16_t*& cursor, uint32_t& value)
{
    return ReadInteger(cursor, 10, value);
}

bool ReadHexadecimal(const char16_t*& cursor, uint32_t& value)
{
    return ReadInteger(cursor, 16, value);
}

// Reads one field and stores it; false, storing nothing, for a null destination or no match.
template <typename T>
bool Store(T* destination, const char16_t*& cursor, bool (*read)(const char16_t*&, T&))
{
    // value is zero-initialised and copied out only on success, so a failed read leaves the
    // caller's variable untouched.
    T value{};
    if (!destination || !read(cursor, value))
        return false;
    *destination = value;
    return true;
}

void SkipSpace(const char16_t*& cursor)
{
    while (IsSpace(*cursor))
        ++cursor;
}

int Scan(const char16_t* input, const char16_t* format, va_list args)
{
    int assigned = 0;
    bool converted = false;  // a conversion has been attempted on available input
    const char16_t* cursor = input;
    // At the end of the input before any conversion, scanf reports end of input rather than a count.
    auto inputEnded = [&] { return converted ? assigned : -1; };

    for (const char16_t* f = format; *f;) {
        if (IsSpace(*f)) {
            while (IsSpace(*f))
                ++f;
            SkipSpace(cursor);
            continue;
        }
        // "%%" skips white space in the input and then matches a literal '%'. Any other unit must
        // match the input exactly.
        if (f[0] != u'%' || f[1] == u'%') {
            if (f[0] == u'%') {
                SkipSpace(cursor);
                ++f;
            }
            if (!*cursor)
                return inputEnded();
            if (*cursor != *f)
                return assigned;
            ++cursor;
            ++f;
            continue;
        }
        ++f;
        const bool isLong = *f == u'l';
        if (isLong)
            ++f;
        // %e reads exactly as %f does.
        const char16_t conversion = *f == u'e' ? (++f, u'f') : *f++;
        // Any other conversion letter, including a bare "l" at the end of the format, stops the
        // scan with the count so far.
        if (conversion != u'd' && conversion != u'u' && conversion != u'x' && conversion != u'f')
            return assigned;
        SkipSpace(cursor);
        if (!*cursor)
            return inputEnded();
        // Set only after input is found, so "   " scanned with %d gives -1, while "abc" with %d
        // gives 0.
        converted = true;
        bool stored = false;
        // va_arg takes the pointer even when it is null, and Store then stops the scan without
        // writing anything.
        if (conversion == u'f' && isLong)
            stored = Store<double>(va_arg(args, double*), cursor, ReadDouble);
        else if (conversion == u'f')
            stored = Store<float>(va_arg(args, float*), cursor, ReadFloat);
        else if (conversion == u'd')
            stored = Store<int32_t>(va_arg(args, int32_t*), cursor, ReadSigned);
        else
            stored = Store<uint32_t>(va_arg(args, uint32_t*), cursor,
                                     conversion == u'x' ? ReadHexadecimal : ReadUnsigned);
        if (!stored)
            return assigned;
        ++assigned;
    }
    return assigned;
}

}  // namespace

int QRXswscanf(const char16_t* pszInput, const char16_t* pszFormat, ...)
{
    if (!pszInput || !pszFormat)
        return -1;
    va_list args;
    va_start(args, pszFormat);
    const int result = Scan(pszInput, pszFormat, args);
    va_end(args);
    return result;
}
