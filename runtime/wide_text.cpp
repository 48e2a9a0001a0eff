/*
 * Converts between the toolkit's UTF-16 text value and narrow encodings. Narrow input is decoded
 * as UTF-8 when IsDecodableUtf8 accepts the whole input, and is otherwise widened byte by byte.
 * UTF-16 is encoded to UTF-8 with lone surrogates as U+FFFD, to Latin-1 by low bytes, or to the C
 * locale's multibyte form through wcsrtombs. CWideText holds the UTF-16 string as its content and
 * rebuilds its narrow caches only in ToUtf8 and ToLatin1. Most readers stop at the first zero unit
 * through UnitsUpToZero, and the Dup functions copy results into zeroed QRXMemAlloc blocks whose
 * extra unit is the terminator.
 */
#include "runtime/wide_text.h"

#include "runtime/format_engine.h"
#include "runtime/utf8_rule.h"

#include <boost/lexical_cast.hpp>
#include <utf8.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <iterator>

// The toolkit allocator for blocks handed across the flat interface (defined with the memory manager).
void* QRXMemAlloc(uint32_t size, bool zeroed);
void QRXMemFree(void* pointer);

namespace QRX::detail {
namespace {

// A u16string may hold zero units; this gives the index of the first one, or the whole size when
// there is none, e.g. u"ab\0c" gives 2.
size_t UnitsUpToZero(const std::u16string& text)
{
    const size_t zero = text.find(u'\0');
    return zero == std::u16string::npos ? text.size() : zero;
}

// The pointer must not be null; every caller checks it first.
size_t UnitsUpToZero(const char16_t* text)
{
    return std::char_traits<char16_t>::length(text);
}

// Each nonzero byte becomes the unit of its unsigned value, e.g. 0xE9 gives U+00E9; without the
// unsigned char cast a negative char would sign-extend to 0xFFE9.
void WidenBytes(const char* bytes, size_t length, std::u16string& out)
{
    out.reserve(out.size() + length);
    for (size_t i = 0; i < length; ++i)
        if (bytes[i] != '\0')
            out.push_back(static_cast<unsigned char>(bytes[i]));
}

// Appends the decoded narrow text; the rule is all or nothing over the whole input.
void AppendDecoded(const char* bytes, size_t length, std::u16string& out)
{
    // The unchecked decoder does no validation of its own, so it runs only after IsDecodableUtf8
    // has accepted the input.
    if (IsDecodableUtf8(bytes, length))
        utf8::unchecked::utf8to16(bytes, bytes + length, std::back_inserter(out));
    else
        WidenBytes(bytes, length, out);
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Next code point of UTF-16 text; a surrogate that is not part of a pair gives U+FFFD, so that any
// UTF-16 input (file names, metadata) can be encoded.
uint32_t NextCodePoint(const char16_t*& it, const char16_t* end)
{
    // The caller guarantees it != end. A low surrogate is consumed only when it follows a high
    // one, e.g. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, while a high surrogate
    // at the end or before a non-surrogate gives U+FFFD.
    const char16_t unit = *it++;
    if (IsHighSurrogate(unit) && it != end && IsLowSurrogate(*it))
        return 0x10000 + ((uint32_t(unit) - 0xD800) << 10) + (uint32_t(*it++) - 0xDC00);
    if (IsHighSurrogate(unit) || IsLowSurrogate(unit))
        return 0xFFFD;
    return unit;
}

// Every unit yields at least one byte (a lone BMP unit 1 to 3 bytes, a pair 4 bytes), so reserving
// the unit count never overshoots.
void AppendUtf8(const char16_t* text, size_t length, std::string& out)
{
    out.reserve(out.size() + length);
    const char16_t* end = text + length;
    for (const char16_t* it = text; it != end;)
        utf8::unchecked::append(NextCodePoint(it, end), std::back_inserter(out));
}

// Length of the longest prefix of `utf8` that ends on a character boundary and has at most `limit` bytes.
size_t CutAtCharacter(const std::string& utf8, size_t limit)
{
    if (utf8.size() <= limit)
        return utf8.size();
    size_t cut = limit;
    // utf8[limit] exists because size > limit. Backing up over continuation bytes stops on the
    // lead byte of the first dropped character, e.g. 61 C3 A9 with limit 2 sees A9, then C3, and
    // keeps 1 byte.
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

template <typename Integer>
void AppendInteger(Integer value, std::u16string& out)
{
    // lexical_cast keeps the grouping of the global locale; its output is narrow, and libstdc++ has
    // no char16_t numeric facets.
    const std::string digits = boost::lexical_cast<std::string>(value);
    // The locale's grouping separator need not be ASCII, so the digits go through the same
    // decoding rule as any narrow text.
    AppendDecoded(digits.data(), digits.size(), out);
}

void AppendFloating(double value, int precision, std::u16string& out)
{
    if (std::isnan(value) || std::isinf(value)) {
        // signbit also holds for a negative NaN, which is therefore written "-nan".
        if (std::signbit(value))
            out += u'-';
        out += std::isnan(value) ? u"nan" : u"inf";
        return;
    }
    // The longest output at precision 17, e.g. -1.2345678901234567e-308, is 24 units.
    char16_t buffer[40];
    const FormatResult result = Format(buffer, std::size(buffer), u"%.*g", precision, value);
    out.append(buffer, result.length);
}

// UTF-16 code points as wchar_t for the C library; a lone surrogate is passed as it is, and the
// conversion refuses it.
std::wstring ToWchar(const char16_t* text, size_t length)
{
    std::wstring result;
    result.reserve(length);
    const char16_t* end = text + length;
    for (const char16_t* it = text; it != end;) {
        const char16_t unit = *it;
        const uint32_t code = NextCodePoint(it, end);
        // For a pair, one wchar_t holds the whole code point. A real U+FFFD maps to itself, so
        // only a lone surrogate reaches the C library unchanged, and wcsrtombs then reports it as
        // not encodable.
        result.push_back(static_cast<wchar_t>(code == 0xFFFD ? unit : code));
    }
    return result;
}

// Bytes the current C locale needs for `wide`, without the terminator; SIZE_MAX when it cannot
// encode it.
size_t MultiByteLength(const std::wstring& wide)
{
    std::mbstate_t state{};
    const wchar_t* source = wide.c_str();
    // With a null destination wcsrtombs only counts bytes; it returns (size_t)-1 when any
    // character cannot be encoded.
    return std::wcsrtombs(nullptr, &source, 0, &state);
}

void ConvertToMultiByte(const std::wstring& wide, char* buffer, size_t size)
{
    std::mbstate_t state{};
    const wchar_t* source = wide.c_str();
    // Callers pass a size of at least the counted length plus one, so the terminator is written as
    // well.
    std::wcsrtombs(buffer, &source, size, &state);
}

// A zero-filled block from the toolkit allocator holding `count` units and a zero terminator.
void* DupUnits(const void* units, size_t count, size_t unitSize)
{
    // Computed in 64 bits so that a large count cannot wrap; the extra unit is the terminator,
    // e.g. 3 UTF-16 units need (3 + 1) x 2 = 8 bytes. A size beyond the allocator's 32-bit
    // parameter gives null.
    const uint64_t bytes = (uint64_t(count) + 1) * unitSize;
    if (bytes > UINT32_MAX)
        return nullptr;
    void* copy = QRXMemAlloc(static_cast<uint32_t>(bytes), true);
    // The zero-filled block already holds the terminator; an empty source is never read.
    if (copy && count > 0)
        std::memcpy(copy, units, count * unitSize);
    return copy;
}

// Only the low byte of each unit survives, e.g. U+00E9 gives 0xE9 and U+20AC gives 0xAC, while
// U+0100, whose low byte is zero, gives nothing.
void AppendLowBytes(const std::u16string& text, std::string& out)
{
    out.reserve(out.size() + text.size() + 1);
    for (char16_t unit : text)
        if (const char low = static_cast<char>(unit & 0xFF))
            out.push_back(low);
}

}  // namespace
}  // namespace QRX::detail

namespace QRX {

// Only the text is copied, up to its first zero unit; the caches of the new value start empty.
CWideText::CWideText(const CWideText& other)
    : m_wsText(other.m_wsText, 0, detail::UnitsUpToZero(other.m_wsText))
{
}

// The whole string, zero units included.
CWideText::CWideText(const std::u16string& text) : m_wsText(text) {}

// strlen ends the input at its first zero byte.
CWideText::CWideText(const char* narrow)
{
    if (narrow)
        detail::AppendDecoded(narrow, std::strlen(narrow), m_wsText);
}

CWideText::CWideText(const char16_t* text)
{
    if (text)
        m_wsText.assign(text);
}

CWideText::~CWideText() = default;

CWideText& CWideText::operator=(const CWideText& other)
{
    // Self-assignment still truncates at the first zero unit, so the result matches copying from
    // another value with the same text.
    if (this == &other)
        m_wsText.resize(detail::UnitsUpToZero(m_wsText));
    else
        m_wsText.assign(other.m_wsText, 0, detail::UnitsUpToZero(other.m_wsText));
    return *this;
}

CWideText& CWideText::operator=(const char* narrow)
{
    return AssignUtf8(narrow);
}

CWideText& CWideText::AssignUtf8(const char* narrow)
{
    // The whole text is replaced; the std::string copy ends at the first zero byte.
    if (narrow)
        QRXUtf8ToWide(std::string(narrow), *this);
    return *this;
}

CWideText& CWideText::operator+=(const CWideText& other)
{
    // Measured first: `other` may be this value.
    const size_t length = detail::UnitsUpToZero(other.m_wsText);
    m_wsText.append(other.m_wsText, 0, length);
    return *this;
}

CWideText& CWideText::operator+=(const std::string& narrow)
{
    // c_str ends the append at the first zero byte of the std::string.
    return AppendNarrow(narrow.c_str());
}

CWideText& CWideText::operator+=(const std::u16string& text)
{
    m_wsText.append(text);
    return *this;
}

CWideText& CWideText::operator+=(const char* narrow)
{
    return AppendNarrow(narrow);
}

CWideText& CWideText::operator+=(const char16_t* text)
{
    if (text)
        m_wsText.append(text);
    return *this;
}

CWideText& CWideText::AppendNarrow(const char* narrow)
{
    if (narrow)
        detail::AppendDecoded(narrow, std::strlen(narrow), m_wsText);
    return *this;
}

CWideText& CWideText::operator+=(signed char value)
{
    // Promoted to int so that lexical_cast prints the number rather than the character, e.g. 65
    // gives "65", not "A".
    detail::AppendInteger(int(value), m_wsText);
    return *this;
}

CWideText& CWideText::operator+=(unsigned char value)
{
    detail::AppendInteger(unsigned(value), m_wsText);
    return *this;
}

CWideText& CWideText::operator+=(int16_t value)
{
    detail::AppendInteger(value, m_wsText);
    return *this;
}

CWideText& CWideText::operator+=(uint16_t value)
{
    detail::AppendInteger(value, m_wsText);
    return *this;
}

CWideText& CWideText::operator+=(int32_t value)
{
    detail::AppendInteger(value, m_wsText);
    return *this;
}

CWideText& CWideText::operator+=(uint32_t value)
{
    detail::AppendInteger(value, m_wsText);
    return *this;
}

CWideText& CWideText::operator+=(int64_t value)
{
    detail::AppendInteger(value, m_wsText);
    return *this;
}

CWideText& CWideText::operator+=(uint64_t value)
{
    detail::AppendInteger(value, m_wsText);
    return *this;
}

CWideText& CWideText::operator+=(float value)
{
    // Nine significant digits are enough for every float to read back as the same float, and 17
    // for every double; the float widens to double exactly.
    detail::AppendFloating(value, 9, m_wsText);
    return *this;
}

CWideText& CWideText::operator+=(double value)
{
    detail::AppendFloating(value, 17, m_wsText);
    return *this;
}

CWideText operator+(const CWideText& left, const CWideText& right)
{
    // The copy constructor takes the left text up to its first zero unit; the right text is then
    // appended whole.
    CWideText result(left);
    result.m_wsText.append(right.m_wsText);
    return result;
}

const char* CWideText::ToUtf8() const
{
    // The cache is rebuilt on every call, so the returned pointer always reflects the current
    // text; a C string could not carry zero units anyway.
    m_sUtf8Cache.clear();
    detail::AppendUtf8(m_wsText.data(), detail::UnitsUpToZero(m_wsText), m_sUtf8Cache);
    return m_sUtf8Cache.c_str();
}

void CWideText::ToUtf8(std::string& out) const
{
    // The whole text, zero units included, unlike the pointer form.
    QRXWideToUtf8(m_wsText, out);
}

void CWideText::ToUtf8Buffer(char* buffer, size_t size) const
{
    if (!buffer || size == 0)
        return;
    std::string utf8;
    detail::AppendUtf8(m_wsText.data(), detail::UnitsUpToZero(m_wsText), utf8);
    // A cut inside a character would leave invalid UTF-8, which the decoding rule would then widen
    // byte by byte as a whole.
    const size_t kept = detail::CutAtCharacter(utf8, size - 1);
    std::memcpy(buffer, utf8.data(), kept);
    buffer[kept] = '\0';
}

const char* CWideText::ToLatin1() const
{
    m_sLatin1Cache.clear();
    // The whole text is read, but zero low bytes are skipped, so U+0000 and U+0100 both vanish.
    detail::AppendLowBytes(m_wsText, m_sLatin1Cache);
    return m_sLatin1Cache.c_str();
}

void CWideText::ToLatin1(std::string& out) const
{
    out.clear();
    detail::AppendLowBytes(m_wsText, out);
}

int CWideText::ToMultiByte(char* buffer, size_t size) const
{
    if (!buffer || size == 0)
        return EINVAL;
    // Written first so that every error return below leaves an empty text.
    buffer[0] = '\0';
    try {
        const std::wstring wide = detail::ToWchar(m_wsText.data(), detail::UnitsUpToZero(m_wsText));
        const size_t needed = detail::MultiByteLength(wide);
        if (needed == static_cast<size_t>(-1))
            return EILSEQ;
        // needed excludes the terminator, so size must be at least needed + 1, e.g. "abc" in a
        // 3-byte buffer gives ERANGE.
        if (needed >= size)
            return ERANGE;
        detail::ConvertToMultiByte(wide, buffer, size);
        return 0;
    } catch (...) {
        // The temporary wide string may throw on allocation.
        return ENOMEM;
    }
}

int CWideText::ToMultiByteDup(char** out) const
{
    if (!out)
        return EINVAL;
    *out = nullptr;
    try {
        const std::wstring wide = detail::ToWchar(m_wsText.data(), detail::UnitsUpToZero(m_wsText));
        const size_t needed = detail::MultiByteLength(wide);
        const bool encodable = needed != static_cast<size_t>(-1);
        // Sized by what the locale needs: one byte per unit would not hold a multi-byte character.
        const uint64_t bytes = encodable ? uint64_t(needed) + 1 : 1;
        if (bytes > UINT32_MAX)
            return ERANGE;
        *out = static_cast<char*>(QRXMemAlloc(static_cast<uint32_t>(bytes), true));
        if (!*out)
            return ENOMEM;
        if (!encodable)
            return EILSEQ;
        detail::ConvertToMultiByte(wide, *out, bytes);
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

size_t CWideText::Find(const CWideText& text, size_t from) const
{
    // c_str ends the needle at its first zero unit; the whole of this value's text is searched.
    const size_t position = m_wsText.find(text.c_str(), from);
    return position == std::u16string::npos ? npos : position;
}

}  // namespace QRX

// ---- Free conversions -----------------------------------------------------------------------------

void QRXUtf8ToWide(const std::string& narrow, QRX::CWideText& out)
{
    // Replaces the whole text; the caches are left as they were.
    out.m_wsText = QRXUtf8ToWide(narrow);
}

std::u16string QRXUtf8ToWide(const std::string& narrow)
{
    std::u16string result;
    QRX::detail::AppendDecoded(narrow.data(), narrow.size(), result);
    return result;
}

void QRXWidenBytes(const std::string& bytes, std::u16string& out)
{
    // out is replaced, not appended to.
    out.clear();
    QRX::detail::WidenBytes(bytes.data(), bytes.size(), out);
}

std::string QRXWideToUtf8(const std::u16string& text)
{
    std::string result;
    QRX::detail::AppendUtf8(text.data(), text.size(), result);
    return result;
}

void QRXWideToUtf8(const std::u16string& text, std::string& out)
{
    out.clear();
    QRX::detail::AppendUtf8(text.data(), text.size(), out);
}

std::u16string QRXWideFromVector(const std::vector<uint16_t>& units)
{
    // Unit-for-unit copies both ways; zero units are kept.
    return std::u16string(units.begin(), units.end());
}

void QRXWideFromVector(const std::vector<uint16_t>& units, std::u16string& out)
{
    out.assign(units.begin(), units.end());
}

std::vector<uint16_t> QRXVectorFromWide(const std::u16string& text)
{
    return std::vector<uint16_t>(text.begin(), text.end());
}

void QRXVectorFromWide(const std::u16string& text, std::vector<uint16_t>& out)
{
    out.assign(text.begin(), text.end());
}

// ---- Copies for the flat interface -----------------------------------------------------------------
// No exception may leave these: a failed temporary allocation stores null like a failed block.

void QRXUtf8ToWideDup(const char* narrow, char16_t** out)
{
    // Nothing is stored when either pointer is null, so *out keeps its old value then.
    if (!narrow || !out)
        return;
    try {
        std::u16string wide;
        QRX::detail::AppendDecoded(narrow, std::strlen(narrow), wide);
        *out = static_cast<char16_t*>(QRX::detail::DupUnits(wide.data(), wide.size(), sizeof(char16_t)));
    } catch (...) {
        *out = nullptr;
    }
}

void QRXWideToUtf8Dup(const QRX::CWideText& text, char** out)
{
    // c_str is measured again up to its first zero unit.
    QRXWideToUtf8Dup(text.c_str(), out);
}

void QRXWideToUtf8Dup(const char16_t* text, char** out)
{
    if (!text || !out)
        return;
    try {
        std::string utf8;
        QRX::detail::AppendUtf8(text, QRX::detail::UnitsUpToZero(text), utf8);
        *out = static_cast<char*>(QRX::detail::DupUnits(utf8.data(), utf8.size(), 1));
    } catch (...) {
        *out = nullptr;
    }
}

void QRXUtf16ToWideDup(const uint16_t* units, size_t count, char16_t** out)
{
    if (!out)
        return;
    // A null source is read as zero units, so a non-null out still receives an empty, terminated
    // block.
    if (!units)
        count = 0;
    size_t length = 0;
    // The copy ends at the first zero unit or after count units, e.g. {0x61, 0, 0x62} with count 3
    // gives length 1 and a 4-byte block.
    while (length < count && units[length] != 0)
        ++length;
    *out = static_cast<char16_t*>(QRX::detail::DupUnits(units, length, sizeof(uint16_t)));
}

void QRXWideToUtf16Dup(const char16_t* text, uint16_t** out, size_t* outLength)
{
    if (!text || !out)
        return;
    const size_t length = QRX::detail::UnitsUpToZero(text);
    *out = static_cast<uint16_t*>(QRX::detail::DupUnits(text, length, sizeof(char16_t)));
    // *outLength is written only when the copy was attempted; it holds the length even if the
    // allocation failed.
    if (outLength)
        *outLength = length;
}
