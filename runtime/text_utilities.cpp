/*
 * Implements the comparison, bounded formatting, escaping and number-list parsing declared in
 * text_utilities.h, along with the CWideText members of the same family. The helpers in
 * QRX::detail fold and classify only ASCII, so no result depends on the process locale. Formatting
 * goes through the engine's FormatV into fixed stack buffers: the wide Format and Printf share
 * FormatWideInto, and the flat sprintf forms share FormatIntoBuffer. Number lists are parsed in
 * two layers: QRXParseNumberList cuts text into tokens and hands each one to ParseNumberToken,
 * which QRXParseNumberToken also calls for a single token. The CWideText number conversions take a
 * different path, through UTF-8 and boost::lexical_cast.
 */
#include "runtime/text_utilities.h"

#include "runtime/format_engine.h"

#include <boost/lexical_cast.hpp>

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <string_view>
#include <utility>

namespace QRX::detail {
namespace {

// The formatted values of CWideText: 8095 units and the terminator.
constexpr size_t kFormatCapacity = 8096;
// Longest token of a number list; world files and GML lists come from outside, so longer ones are
// refused rather than trusted.
constexpr size_t kMaxTokenLength = 127;

// Case folding and classification of the default C locale, whatever locale the process has set.
char16_t FoldLower(char16_t unit) { return unit >= u'A' && unit <= u'Z' ? char16_t(unit + 32) : unit; }
// ASCII upper- and lower-case letters are 32 apart, so 'a' (97) becomes 'A' (65); every other
// unit, including non-ASCII letters, comes back unchanged.
char16_t FoldUpper(char16_t unit) { return unit >= u'a' && unit <= u'z' ? char16_t(unit - 32) : unit; }
bool IsAsciiDigit(uint32_t code) { return code >= '0' && code <= '9'; }
bool IsAsciiAlnum(uint32_t code)
{
    return IsAsciiDigit(code) || (code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z');
}
// The range from '\t' to '\r' covers tab, newline, vertical tab, form feed and carriage return,
// which is the C locale's white space.
bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Compares at most n units of two zero-terminated texts, letters as lower case.
int CompareNoCase(const char16_t* a, const char16_t* b, size_t n)
{
    a = a ? a : u"";
    b = b ? b : u"";
    // With n of 0 the loop never runs and the texts compare equal; the callers that want whole
    // texts pass SIZE_MAX.
    for (size_t i = 0; i < n; ++i) {
        const int left = FoldLower(a[i]);
        const int right = FoldLower(b[i]);
        if (left != right)
            return left - right;
        // Equal zero units mean both texts ended together. A shorter text stops at its zero, which
        // sorts below any other unit: "ab" against "abc" returns 0 - 'c' = -99.
        if (left == 0)
            break;
    }
    return 0;
}

bool InSet(char16_t unit, const char16_t* set)
{
    // The terminator ends the search, so the zero unit is never a member of the set.
    for (; *set; ++set)
        if (*set == unit)
            return true;
    return false;
}

// The wide Format: the text becomes the result (up to its first zero unit, at most 8095 units); an
// empty result leaves it as it was.
int FormatWideInto(std::u16string& text, const char16_t* format, va_list args)
{
    if (!format)
        return 0;
    char16_t buffer[kFormatCapacity];
    FormatV(buffer, kFormatCapacity, format, args);
    const size_t length = std::char_traits<char16_t>::length(buffer);
    // Because an empty result keeps the old text, Format(u"%ls", u"") leaves the value as it was
    // and returns 0.
    if (length > 0)
        text.assign(buffer, length);
    return static_cast<int>(length);
}

template <typename Unit>
int FormatIntoBuffer(Unit* buffer, size_t size, const Unit* format, va_list args)
{
    if (!buffer || size == 0)
        return -1;
    // A null format still terminates the buffer, so the caller sees an empty text together with
    // the -1.
    if (!format) {
        buffer[0] = 0;
        return -1;
    }
    const FormatResult result = FormatV(buffer, size, format, args);
    // A cut result counts as a failure even though the buffer holds a terminated prefix. Lengths
    // above INT_MAX cannot be returned as an int.
    if (result.truncated || result.length > size_t(INT_MAX))
        return -1;
    return static_cast<int>(result.length);
}

bool EndsWithExponentOrSign(const std::string& text)
{
    if (text.empty())
        return false;
    const char last = text.back();
    return last == 'e' || last == 'E' || last == '+' || last == '-';
}

template <typename Number>
Number ParseNumber(const std::u16string& text, bool* ok)
{
    Number value = 0;
    bool parsed = false;
    try {
        const std::string utf8 = QRXWideToUtf8(text);
        // Texts such as "1.5e" or "7-" are refused before lexical_cast sees them, so they report
        // failure and give 0.
        if (!EndsWithExponentOrSign(utf8)) {
            value = boost::lexical_cast<Number>(utf8);
            parsed = true;
        }
    } catch (...) {
        // lexical_cast throws for text that is not a number of the type or does not fit it:
        // "2147483648" through ToInt32 gives 0 with *ok false.
        value = 0;
    }
    if (ok)
        *ok = parsed;
    return value;
}

bool IsTokenCharacter(char c, const char* decimalSeparators)
{
    // Only the upper-case 'E' belongs to a token, so in a list "1.5e3" stops the scan at the 'e'.
    return IsAsciiDigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == 'E' ||
           QRXCharInSet(c, decimalSeparators);
}

// One token of a number list. The state machine, the order of the arithmetic and the exponent
// applied as repeated multiplications are the parser's contract: the same text gives the same double
// bits as it always has.
bool ParseNumberToken(const char* token, size_t length, const char* decimalSeparators, double& value)
{
    // Length 127 is the longest accepted token; a token of 128 characters fails.
    if (length > kMaxTokenLength)
        return false;
    enum class State { Integer, AfterSign, Fraction, Exponent, AfterExponentSign };
    State state = State::Integer;
    // fractionDigit is the 1-based position after the separator. For "12.34": integerPart is 12,
    // fraction is 0.1^1*3 + 0.1^2*4, and the value is about 12.34.
    double integerPart = 0, fraction = 0, fractionDigit = 1, sign = 1, exponentFactor = 10;
    int32_t exponent = 0;
    // Characters that match no branch are passed over. QRXParseNumberList never hands one in,
    // because its tokens hold only token characters.
    for (size_t i = 0; i < length; ++i) {
        const char c = token[i];
        if (c == '+' || c == '-') {
            if (state == State::Integer) {
                state = State::AfterSign;
                if (c == '-')
                    sign = -1;
            } else if (state == State::Exponent) {
                state = State::AfterExponentSign;
                if (c == '-')
                    exponentFactor = 0.1;
            } else {
                // A second sign in the same place fails: "+-1" reaches '-' in AfterSign and
                // returns false, as "1.0E+-2" does in AfterExponentSign.
                return false;
            }
        } else if (IsAsciiDigit(static_cast<unsigned char>(c))) {
            const int digit = c - '0';
            if (state == State::Integer || state == State::AfterSign) {
                integerPart = integerPart * 10 + digit;
            } else if (state == State::Fraction) {
                fraction = fraction + std::pow(0.1, fractionDigit) * digit;
                fractionDigit = fractionDigit + 1;
            } else {
                // Saturates instead of overflowing: any exponent this large ends in 0 or infinity.
                exponent = exponent <= (INT32_MAX - digit) / 10 ? exponent * 10 + digit : INT32_MAX;
            }
        } else if (QRXCharInSet(c, decimalSeparators)) {
            // A second separator, or a separator after 'E', fails: "1.2.3" returns false at the
            // second '.'.
            if (state != State::Integer && state != State::AfterSign)
                return false;
            state = State::Fraction;
        } else if (c == 'E') {
            // "1.E2" passes: '.' enters Fraction, 'E' enters Exponent, '2' sets the exponent to 2,
            // and the value is 1*10*10 = 100.
            if (state != State::Fraction)
                return false;
            state = State::Exponent;
        }
    }
    // A negative exponent multiplies by 0.1 repeatedly: "1.5E-2" gives 1.5*0.1*0.1, about 0.015.
    value = (fraction + integerPart) * sign;
    // Once the value is 0 or infinite, further factors change nothing; stopping there keeps a huge
    // exponent from costing billions of multiplications.
    for (int32_t i = 0; i < exponent && value != 0 && std::isfinite(value); ++i)
        value = value * exponentFactor;
    return true;
}

}  // namespace
}  // namespace QRX::detail

namespace QRX {

bool CWideText::EqualsNoCase(const CWideText& other) const
{
    // Both sides go through c_str, so each text is compared only up to its first zero unit.
    return detail::CompareNoCase(c_str(), other.c_str(), SIZE_MAX) == 0;
}

bool CWideText::EqualsNoCase(const CWideText& other, size_t count) const
{
    return detail::CompareNoCase(c_str(), other.c_str(), count) == 0;
}

bool CWideText::EndsWith(const CWideText& suffix, bool ignoreCase) const
{
    // The suffix is taken up to its first zero unit, and an empty suffix always matches. "Map.TIF"
    // ends with ".tif" when case is ignored.
    const std::u16string_view wanted(suffix.c_str());
    if (wanted.size() > m_wsText.size())
        return false;
    const char16_t* tail = m_wsText.data() + (m_wsText.size() - wanted.size());
    if (!ignoreCase)
        return std::u16string_view(tail, wanted.size()) == wanted;
    for (size_t i = 0; i < wanted.size(); ++i)
        if (detail::FoldLower(tail[i]) != detail::FoldLower(wanted[i]))
            return false;
    return true;
}

int CWideText::Format(const char* format, ...)
{
    if (!format)
        return 0;
    char buffer[detail::kFormatCapacity];
    va_list args;
    va_start(args, format);
    const detail::FormatResult result = detail::FormatV(buffer, sizeof buffer, format, args);
    va_end(args);
    // The engine cuts between whole characters, so a cut result still decodes as UTF-8.
    m_wsText = QRXUtf8ToWide(std::string(buffer));
    return result.truncated ? -1 : static_cast<int>(result.length);
}

int CWideText::Format(const char16_t* format, ...)
{
    va_list args;
    va_start(args, format);
    // Returns the kept length even when the engine cut the result; it never gives the narrow
    // form's -1.
    const int kept = detail::FormatWideInto(m_wsText, format, args);
    va_end(args);
    return kept;
}

CWideText& CWideText::Printf(const char16_t* format, ...)
{
    va_list args;
    va_start(args, format);
    // The length is dropped so that calls can be chained.
    detail::FormatWideInto(m_wsText, format, args);
    va_end(args);
    return *this;
}

size_t CWideText::ReplaceAll(const CWideText& search, const CWideText& replacement, size_t start)
{
    const std::u16string_view what(search.c_str());
    const std::u16string_view with(replacement.c_str());
    if (what.empty())
        return 0;
    // Built in one pass over the unchanged text. Positions there map one to one onto the positions
    // where an in-place replacement would resume: just after the inserted replacement, or one unit
    // further when it is empty.
    const std::u16string_view text(m_wsText);
    std::u16string result;
    size_t copied = 0;
    size_t count = 0;
    // Example with "aaa", search "a" and an empty replacement: the match at 0 resumes at 2, the
    // match at 2 copies "a" and ends the loop, and the text becomes "a" with a count of 2. With
    // replacement "b" the resumes are 1, 2 and 3, giving "bbb".
    for (size_t at = text.find(what, start); at != text.npos;) {
        result.append(text.substr(copied, at - copied)).append(with);
        copied = at + what.size();
        ++count;
        const size_t resume = with.empty() ? copied + 1 : copied;
        // A resume at or past the end cannot find another match. Stopping here also keeps copied
        // within the text for the final substr.
        if (resume >= text.size())
            break;
        at = text.find(what, resume);
    }
    // The text is rebuilt only when something was replaced. A start past the end finds nothing and
    // leaves the text as it was.
    if (count > 0) {
        result.append(text.substr(copied));
        m_wsText = std::move(result);
    }
    return count;
}

// Fields are appended without clearing, and the return counts separators, not fields. "a,,b" on
// "," returns 2 and adds "a", "b", or "a", "", "b" with keepEmpty.
size_t CWideText::Split(const CWideText& separator, std::vector<CWideText>& fields, bool keepEmpty) const
{
    // Copies: this value or the separator may be an element of `fields`, which moves as it grows.
    const std::u16string text(m_wsText);
    const std::u16string delimiter(separator.c_str());
    size_t count = 0;
    size_t fieldStart = 0;
    const auto addField = [&](size_t end) {
        if (end > fieldStart || keepEmpty)
            fields.emplace_back(text.substr(fieldStart, end - fieldStart));
    };
    if (!delimiter.empty()) {
        // The next search starts after the whole separator, so matches never overlap: "aaa" split
        // on "aa" finds one separator and gives "" and "a".
        for (size_t at = text.find(delimiter); at != text.npos; at = text.find(delimiter, fieldStart)) {
            addField(at);
            fieldStart = at + delimiter.size();
            ++count;
        }
    }
    // The last field runs to the end of the text. With an empty separator it is the whole text and
    // the count is 0; an empty text adds nothing unless keepEmpty is set.
    addField(text.size());
    return count;
}

CWideText CWideText::Substring(size_t position, size_t count) const
{
    // substr would throw out_of_range for a position past the end; a position equal to the length
    // gives an empty value through substr.
    if (position > m_wsText.size())
        return CWideText();
    return CWideText(m_wsText.substr(position, count));
}

CWideText& CWideText::Trim(const char16_t* set)
{
    // The start is trimmed first, so the end pass scans only what remains; a null set changes
    // nothing in either pass.
    return TrimStart(set).TrimEnd(set);
}

CWideText& CWideText::TrimStart(const char16_t* set)
{
    if (!set)
        return *this;
    size_t first = 0;
    while (first < m_wsText.size() && detail::InSet(m_wsText[first], set))
        ++first;
    m_wsText.erase(0, first);
    return *this;
}

CWideText& CWideText::TrimEnd(const char16_t* set)
{
    if (!set)
        return *this;
    size_t end = m_wsText.size();
    while (end > 0 && detail::InSet(m_wsText[end - 1], set))
        --end;
    m_wsText.resize(end);
    return *this;
}

CWideText& CWideText::ToLower()
{
    for (char16_t& unit : m_wsText)
        unit = detail::FoldLower(unit);
    return *this;
}

CWideText& CWideText::ToUpper()
{
    for (char16_t& unit : m_wsText)
        unit = detail::FoldUpper(unit);
    return *this;
}

int32_t CWideText::ToInt32(bool* ok) const
{
    return detail::ParseNumber<int32_t>(m_wsText, ok);
}

int64_t CWideText::ToInt64(bool* ok) const
{
    return detail::ParseNumber<int64_t>(m_wsText, ok);
}

double CWideText::ToDouble(bool* ok) const
{
    return detail::ParseNumber<double>(m_wsText, ok);
}

}  // namespace QRX

// ---- Comparison ------------------------------------------------------------------------------------

int QRXWideCompareNoCase(const char16_t* a, const char16_t* b)
{
    // SIZE_MAX lets the comparison run until a terminator or a difference.
    return QRX::detail::CompareNoCase(a, b, SIZE_MAX);
}

int QRXWideCompareNoCaseN(const char16_t* a, const char16_t* b, size_t n)
{
    return QRX::detail::CompareNoCase(a, b, n);
}

// ---- Bounded formatting ----------------------------------------------------------------------------

int QRXsprintf(char* buffer, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int length = QRX::detail::FormatIntoBuffer(buffer, size, format, args);
    va_end(args);
    return length;
}

int QRXswprintf(char16_t* buffer, size_t size, const char16_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const int length = QRX::detail::FormatIntoBuffer(buffer, size, format, args);
    va_end(args);
    return length;
}

bool QRXFormatDoubleDigits(int, double, char*, size_t)
{
    return false;
}

bool QRXSplitDouble(double value, uint64_t& integerPart, double& fraction, int& separatorPosition, int& digitCount,
                    int& sign)
{
    integerPart = 0;
    fraction = 0;
    separatorPosition = -1;
    digitCount = 0;
    sign = 1;
    char printed[64];
    // The value is printed as at most 17 significant digits. 0.1 prints as "0.10000000000000001",
    // which gives integerPart 0, separatorPosition 1, digitCount 18 and fraction about 0.1.
    QRX::detail::Format(printed, sizeof printed, "%.17g\n", value);
    bool signSeen = false;
    double fractionDigit = 1;
    for (const char* p = printed; *p; ++p) {
        const char c = *p;
        if (QRX::detail::IsAsciiDigit(static_cast<unsigned char>(c))) {
            const int digit = c - '0';
            if (separatorPosition < 0) {
                // Without an exponent, %.17g keeps at most 17 integer digits, so integerPart stays
                // below the uint64_t limit.
                integerPart = integerPart * 10 + unsigned(digit);
            } else {
                fraction = fraction + std::pow(0.1, fractionDigit) * digit;
                fractionDigit = fractionDigit + 1;
            }
            ++digitCount;
        } else if (c == '+' || c == '-') {
            // A sign is accepted only once and only before the separator. An exponent sign never
            // gets here, because its 'e' returns false first.
            if (signSeen || separatorPosition >= 0)
                return false;
            signSeen = true;
            if (c == '-')
                sign = -1;
        } else if (c == ',' || c == '.') {
            if (separatorPosition >= 0)
                return false;
            separatorPosition = digitCount;
        } else if (c != '\n') {
            // An exponent, or the letters of "nan" and "inf": no digits to split.
            return false;
        }
    }
    // For an integer such as 42 there is no separator, so the position is set to the digit count,
    // 2.
    if (separatorPosition < 0)
        separatorPosition = digitCount;
    return true;
}

// ---- Escaping --------------------------------------------------------------------------------------

void QRXXmlEscape(const QRX::CWideText& source, QRX::CWideText& destination)
{
    // The escaped text is built in a separate string, so the loop reads an unchanged source even
    // when destination is the same object.
    std::u16string escaped;
    escaped.reserve(source.Length());
    for (size_t i = 0; i < source.Length(); ++i) {
        switch (const char16_t unit = source[i]) {
        case u'&': escaped += u"&amp;"; break;
        case u'<': escaped += u"&lt;"; break;
        case u'>': escaped += u"&gt;"; break;
        case u'"': escaped += u"&quot;"; break;
        case u'\'': escaped += u"&apos;"; break;
        default: escaped += unit; break;
        }
    }
    // Assigned in two steps: assignment from a value stops at a zero unit, appending a string does not.
    destination = QRX::CWideText();
    destination += escaped;
}

std::string QRXUrlEscape(const QRX::CWideText& source)
{
    std::string escaped;
    escaped.reserve(source.Length());
    for (size_t i = 0; i < source.Length(); ++i) {
        const char16_t unit = source[i];
        // The unit is compared as a code value, so letters outside ASCII are escaped. Each UTF-16
        // unit is escaped on its own: U+1F600 becomes "%d83d%de00".
        if (QRX::detail::IsAsciiAlnum(unit)) {
            escaped += static_cast<char>(unit);
            continue;
        }
        // The longest output, "%" plus four hex digits and the terminator, takes 6 of these 8
        // bytes.
        char hex[8];
        const QRX::detail::FormatResult result = QRX::detail::Format(hex, sizeof hex, "%%%02x", unsigned(unit));
        escaped.append(hex, result.length);
    }
    return escaped;
}

QRX::CWideText QRXUrlUnescape(const std::string& text)
{
    const auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char byte = text[i];
        // The size test requires two characters after the '%'. "%zz" passes the letter test, reads
        // value 0 and vanishes whole, because the zero byte is dropped; "%4g" reads 4.
        if (byte == '%' && text.size() - i > 2 && QRX::detail::IsAsciiAlnum(static_cast<unsigned char>(text[i + 1])) &&
            QRX::detail::IsAsciiAlnum(static_cast<unsigned char>(text[i + 2]))) {
            // Like strtoul in base 16 over the two characters: it stops at the first non-digit.
            unsigned value = 0;
            for (size_t k = i + 1; k <= i + 2 && hexValue(text[k]) >= 0; ++k)
                value = value * 16 + unsigned(hexValue(text[k]));
            byte = static_cast<char>(value & 0xFF);
            i += 2;
        }
        // A zero byte would end the text at the c_str conversion below, so it is dropped here
        // instead.
        if (byte != '\0')
            bytes += byte;
    }
    return QRX::CWideText(bytes.c_str());
}

QRX::CWideText QRXUrlUnescape(const char* text)
{
    if (!text)
        return QRX::CWideText();
    return QRXUrlUnescape(std::string(text));
}

bool QRXCharInSet(char character, const char* set)
{
    // The zero byte is excluded because strchr finds the set's own terminator when asked for '\0'.
    return set && character != '\0' && std::strchr(set, character) != nullptr;
}

// ---- Number lists ----------------------------------------------------------------------------------

size_t QRXParseNumberList(const char* text, std::vector<double>& numbers, const char* listSeparator)
{
    if (!text || !*text)
        return 0;
    const char* decimalSeparators = ",.";
    const char listCharacter = listSeparator ? listSeparator[0] : '\0';
    // Removing the list character from the decimal separators keeps the two roles apart. With ","
    // as list separator, "1.5,2.5" gives 1.5 and 2.5. With none, "1,5 2" gives 1.5 and 2.
    if (listCharacter == ',')
        decimalSeparators = ".";
    else if (listCharacter == '.')
        decimalSeparators = ",";

    size_t count = 0;
    const char* tokenStart = nullptr;
    // A null tokenStart means no token is open, for example after consecutive spaces, so nothing
    // is added. A token that fails is dropped and the scan goes on.
    const auto endToken = [&](const char* end) {
        double value = 0;
        if (tokenStart && QRX::detail::ParseNumberToken(tokenStart, size_t(end - tokenStart), decimalSeparators, value)) {
            numbers.push_back(value);
            // count rises only after push_back returns, so after an allocation failure it still
            // equals the number of values appended.
            ++count;
        }
        tokenStart = nullptr;
    };
    try {
        for (const char* p = text;; ++p) {
            const char c = *p;
            if (c == '\0') {
                endToken(p);
                break;
            }
            if (QRX::detail::IsTokenCharacter(c, decimalSeparators)) {
                if (!tokenStart)
                    tokenStart = p;
            } else if (QRX::detail::IsAsciiSpace(c) || (listCharacter != '\0' && c == listCharacter)) {
                endToken(p);
            } else {
                // "1 2x3" returns 1: the 1 ends at the space, and the 2 is still open when 'x'
                // stops the scan.
                break;  // the token in progress is dropped
            }
        }
    } catch (...) {
        // A list that cannot grow keeps what it holds and reports that.
    }
    return count;
}

bool QRXParseNumberToken(const char* token, std::vector<double>& numbers, const char* decimalSeparators)
{
    if (!token)
        return false;
    double value = 0;
    // With a null decimalSeparators no separator is recognised, so the '.' in "1.5" is passed over
    // and the value is 15.
    if (!QRX::detail::ParseNumberToken(token, std::strlen(token), decimalSeparators, value))
        return false;
    try {
        numbers.push_back(value);
    } catch (...) {
        return false;
    }
    return true;
}
