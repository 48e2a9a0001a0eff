#include "runtime/format_engine.h"

#include "runtime/format_float.h"
#include "runtime/utf8_rule.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

// Nothing here allocates, takes a lock or touches the locale: the crash report formats from a signal
// handler, and every log line passes through here.

namespace QRX::detail {

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;
constexpr char kNullText[] = "(null)";

uint32_t CodeOf(char unit) { return static_cast<unsigned char>(unit); }
uint32_t CodeOf(char16_t unit) { return unit; }

bool IsHighSurrogate(uint32_t code) { return code >= 0xD800 && code <= 0xDBFF; }
bool IsLowSurrogate(uint32_t code) { return code >= 0xDC00 && code <= 0xDFFF; }

// ---------------------------------------------------------------------------------------------------
// Text conversions between the widths. Each calls visit once per output unit, so that the same walk
// both measures (for the field width) and writes.

// A narrow text in wide output, by the decoding rule: UTF-8 when the whole text is valid, otherwise
// each byte is one character.
template <typename Visit>
void DecodeNarrow(const char* text, size_t length, bool isUtf8, Visit&& visit)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    if (!isUtf8) {
        for (size_t i = 0; i < length; ++i)
            visit(static_cast<char16_t>(bytes[i]));
        return;
    }
    // The text has been validated, so every sequence is complete and well formed.
    for (size_t i = 0; i < length;) {
        const unsigned lead = bytes[i++];
        if (lead < 0x80) {
            visit(static_cast<char16_t>(lead));
            continue;
        }
        const unsigned followers = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
        char32_t code = lead & (0x3Fu >> followers);
        for (unsigned k = 0; k < followers; ++k)
            code = (code << 6) | (bytes[i++] & 0x3Fu);
        if (code < 0x10000) {
            visit(static_cast<char16_t>(code));
        } else {
            code -= 0x10000;
            visit(static_cast<char16_t>(0xD800 + (code >> 10)));
            visit(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        }
    }
}

// A wide text in narrow output, as UTF-8. A surrogate without its partner becomes U+FFFD.
template <typename Visit>
void EncodeWide(const char16_t* text, size_t length, Visit&& visit)
{
    for (size_t i = 0; i < length;) {
        char32_t code = text[i++];
        if (IsHighSurrogate(code) && i < length && IsLowSurrogate(text[i]))
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i++] - 0xDC00u);
        else if (IsHighSurrogate(code) || IsLowSurrogate(code))
            code = kReplacementCharacter;

        if (code < 0x80) {
            visit(static_cast<char>(code));
        } else if (code < 0x800) {
            visit(static_cast<char>(0xC0 | (code >> 6)));
            visit(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            visit(static_cast<char>(0xE0 | (code >> 12)));
            visit(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            visit(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            visit(static_cast<char>(0xF0 | (code >> 18)));
            visit(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            visit(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            visit(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
}

size_t WideLength(const char16_t* text, size_t limit)
{
    size_t length = 0;
    while (length < limit && text[length] != 0)
        ++length;
    return length;
}

// A cut never leaves half a character behind: a broken UTF-8 sequence at the end of narrow text would
// make the decoding rule widen the whole text byte by byte.
size_t WholeCharacters(const char* text, size_t length)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t start = length;
    size_t followers = 0;
    while (start > 0 && followers < 3 && (bytes[start - 1] & 0xC0) == 0x80) {
        --start;
        ++followers;
    }
    if (start == 0)
        return length;
    const unsigned lead = bytes[start - 1];
    if (lead < 0xC0 || lead > 0xF7)
        return length;
    const size_t needed = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    return followers < needed ? start - 1 : length;
}

size_t WholeCharacters(const char16_t* text, size_t length)
{
    return length > 0 && IsHighSurrogate(text[length - 1]) ? length - 1 : length;
}

// ---------------------------------------------------------------------------------------------------
// The output: a bounded buffer that keeps counting past its end, so that the full length is known.

template <typename Unit>
class OutputBuffer {
public:
    OutputBuffer(Unit* buffer, size_t capacity)
        : m_pBuffer(buffer),
          m_nRoom(buffer != nullptr && capacity > 0 ? capacity - 1 : 0),
          m_bTerminate(buffer != nullptr && capacity > 0)
    {
    }

    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;

    void Put(Unit unit)
    {
        if (m_nCount < m_nRoom)
            m_pBuffer[m_nCount] = unit;
        ++m_nCount;
    }

    void PutRun(const Unit* units, size_t count)
    {
        if (const size_t kept = std::min(count, Free()); kept > 0)
            std::copy_n(units, kept, m_pBuffer + m_nCount);
        m_nCount += count;
    }

    // Padding costs nothing past the end, however wide the field.
    void PutRepeated(Unit unit, size_t count)
    {
        if (const size_t kept = std::min(count, Free()); kept > 0)
            std::fill_n(m_pBuffer + m_nCount, kept, unit);
        m_nCount += count;
    }

    void PutAscii(const char* text, size_t count)
    {
        if constexpr (std::is_same_v<Unit, char>) {
            PutRun(text, count);
        } else {
            for (size_t i = 0; i < count; ++i)
                Put(static_cast<Unit>(text[i]));
        }
    }

    FormatResult Finish()
    {
        FormatResult result;
        result.fullLength = m_nCount;
        result.truncated = !m_bTerminate || m_nCount > m_nRoom;
        result.length = m_nCount > m_nRoom ? WholeCharacters(m_pBuffer, m_nRoom) : m_nCount;
        if (m_bTerminate)
            m_pBuffer[result.length] = 0;
        return result;
    }

private:
    size_t Free() const { return m_nCount < m_nRoom ? m_nRoom - m_nCount : 0; }

    Unit* const m_pBuffer;
    const size_t m_nRoom;  // units that can be kept: one less than the capacity, for the terminator
    const bool m_bTerminate;
    size_t m_nCount = 0;   // units produced so far, kept or not
};

// ---------------------------------------------------------------------------------------------------
// Directives

enum class ArgumentSize : uint8_t {
    Default,     // no prefix
    Char,        // hh
    Short,       // h
    Long,        // l
    LongLong,    // ll
    Int32,       // I32
    Int64,       // I64, I, z
    LongDouble,  // L
};

unsigned IntegerBits(ArgumentSize size)
{
    switch (size) {
    case ArgumentSize::Char:
        return 8;
    case ArgumentSize::Short:
        return 16;
    case ArgumentSize::LongLong:
    case ArgumentSize::Int64:
    case ArgumentSize::LongDouble:
        return 64;
    default:
        return 32;  // Windows: long is 32 bits
    }
}

struct Directive {
    bool left = false;       // '-'
    bool plus = false;       // '+'
    bool space = false;      // ' '
    bool alternate = false;  // '#'
    bool zero = false;       // '0'
    size_t width = 0;
    int precision = -1;      // none given
    ArgumentSize size = ArgumentSize::Default;
};

// A field is laid out as: prefix (sign, "0x"), zeros, body, zeros, tail. Integers use the first
// zeros for their precision, floats the second ones for decimals past the exact digits.
struct Field {
    char prefix[3] = {};
    size_t prefixLength = 0;
    size_t leadingZeros = 0;
    const char* body = nullptr;
    size_t bodyLength = 0;
    size_t trailingZeros = 0;
    const char* tail = nullptr;
    size_t tailLength = 0;
    bool zeroPad = false;  // the width is filled with zeros after the prefix instead of spaces before

    void AddPrefix(char c) { prefix[prefixLength++] = c; }
    void AddSign(bool negative, const Directive& directive)
    {
        if (negative)
            AddPrefix('-');
        else if (directive.plus)
            AddPrefix('+');
        else if (directive.space)
            AddPrefix(' ');
    }
};

int SaturatedAppendDigit(int value, uint32_t digit)
{
    const int d = static_cast<int>(digit - '0');
    return value > (INT_MAX - d) / 10 ? INT_MAX : value * 10 + d;
}

bool IsDigit(uint32_t code) { return code >= '0' && code <= '9'; }

// ---------------------------------------------------------------------------------------------------
// The engine proper, one instance per call.

template <typename Unit>
class Engine {
public:
    Engine(Unit* buffer, size_t capacity, va_list args) : m_Output(buffer, capacity) { va_copy(m_Args, args); }
    ~Engine() { va_end(m_Args); }

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    FormatResult Run(const Unit* format)
    {
        if (format != nullptr) {
            const Unit* p = format;
            while (*p != 0) {
                const Unit* literal = p;
                while (*p != 0 && *p != '%')
                    ++p;
                m_Output.PutRun(literal, static_cast<size_t>(p - literal));
                if (*p != 0)
                    p = Convert(p);
            }
        }
        return m_Output.Finish();
    }

private:
    static constexpr bool kWide = std::is_same_v<Unit, char16_t>;

    // Handles the directive at percent; returns where the literal text goes on.
    const Unit* Convert(const Unit* percent)
    {
        Directive directive;
        const Unit* p = ParseFlags(percent + 1, directive);
        p = ParseWidth(p, directive);
        p = ParsePrecision(p, directive);
        p = ParseSize(p, directive);
        const uint32_t conversion = CodeOf(*p);
        switch (conversion) {
        case 'd':
        case 'i':
            SignedInteger(directive);
            break;
        case 'u':
            UnsignedInteger(directive, 10, false);
            break;
        case 'o':
            UnsignedInteger(directive, 8, false);
            break;
        case 'x':
        case 'X':
            UnsignedInteger(directive, 16, conversion == 'X');
            break;
        case 'c':
        case 'C':
            Character(directive, conversion == 'C');
            break;
        case 's':
        case 'S':
            String(directive, conversion == 'S');
            break;
        case 'p':
            Pointer(directive);
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            Floating(directive, static_cast<char>(conversion));
            break;
        case '%':
            m_Output.Put('%');
            break;
        case 'n':
            break;  // refused: writing through an argument is never what a log line wants
        default:
            // "%I64 ms": a size prefix without a type prints a decimal of that size, and the
            // character after it stays ordinary text.
            if (directive.size != ArgumentSize::Default) {
                SignedInteger(directive);
                return p;
            }
            // Anything else is not a directive: it prints as it stands and takes no further argument.
            if (*p != 0)
                ++p;
            m_Output.PutRun(percent, static_cast<size_t>(p - percent));
            return p;
        }
        return p + 1;
    }

    static const Unit* ParseFlags(const Unit* p, Directive& directive)
    {
        for (;; ++p) {
            switch (CodeOf(*p)) {
            case '-':
                directive.left = true;
                break;
            case '+':
                directive.plus = true;
                break;
            case ' ':
                directive.space = true;
                break;
            case '#':
                directive.alternate = true;
                break;
            case '0':
                directive.zero = true;
                break;
            default:
                return p;
            }
        }
    }

    const Unit* ParseWidth(const Unit* p, Directive& directive)
    {
        if (*p == '*') {
            const int width = va_arg(m_Args, int);
            // A negative width from the arguments means left alignment.
            directive.left = directive.left || width < 0;
            directive.width = static_cast<size_t>(width < 0 ? -static_cast<int64_t>(width) : width);
            return p + 1;
        }
        int width = 0;
        for (; IsDigit(CodeOf(*p)); ++p)
            width = SaturatedAppendDigit(width, CodeOf(*p));
        directive.width = static_cast<size_t>(width);
        return p;
    }

    const Unit* ParsePrecision(const Unit* p, Directive& directive)
    {
        if (*p != '.')
            return p;
        ++p;
        if (*p == '*') {
            const int precision = va_arg(m_Args, int);
            directive.precision = precision < 0 ? -1 : precision;  // negative: as if none were given
            return p + 1;
        }
        int precision = 0;
        for (; IsDigit(CodeOf(*p)); ++p)
            precision = SaturatedAppendDigit(precision, CodeOf(*p));
        directive.precision = precision;
        return p;
    }

    static const Unit* ParseSize(const Unit* p, Directive& directive)
    {
        switch (CodeOf(*p)) {
        case 'h':
            if (p[1] == 'h') {
                directive.size = ArgumentSize::Char;
                return p + 2;
            }
            directive.size = ArgumentSize::Short;
            return p + 1;
        case 'l':
            if (p[1] == 'l') {
                directive.size = ArgumentSize::LongLong;
                return p + 2;
            }
            directive.size = ArgumentSize::Long;
            return p + 1;
        case 'L':
            directive.size = ArgumentSize::LongDouble;
            return p + 1;
        case 'z':
            directive.size = ArgumentSize::Int64;
            return p + 1;
        case 'I':
            if (p[1] == '6' && p[2] == '4') {
                directive.size = ArgumentSize::Int64;
                return p + 3;
            }
            if (p[1] == '3' && p[2] == '2') {
                directive.size = ArgumentSize::Int32;
                return p + 3;
            }
            directive.size = ArgumentSize::Int64;  // I alone is pointer-sized
            return p + 1;
        default:
            return p;
        }
    }

    // --- fields --------------------------------------------------------------------------------

    void Emit(const Directive& directive, const Field& field)
    {
        const size_t length = field.prefixLength + field.leadingZeros + field.bodyLength +
                              field.trailingZeros + field.tailLength;
        const size_t padding = directive.width > length ? directive.width - length : 0;
        const bool zeroPad = field.zeroPad && !directive.left;
        if (!directive.left && !zeroPad)
            m_Output.PutRepeated(' ', padding);
        m_Output.PutAscii(field.prefix, field.prefixLength);
        m_Output.PutRepeated('0', field.leadingZeros + (zeroPad ? padding : 0));
        m_Output.PutAscii(field.body, field.bodyLength);
        m_Output.PutRepeated('0', field.trailingZeros);
        m_Output.PutAscii(field.tail, field.tailLength);
        if (directive.left)
            m_Output.PutRepeated(' ', padding);
    }

    // Text fields: the width counts output units; spaces only, as '0' means nothing for text.
    template <typename Write>
    void EmitText(const Directive& directive, size_t length, Write&& write)
    {
        const size_t padding = directive.width > length ? directive.width - length : 0;
        if (!directive.left)
            m_Output.PutRepeated(' ', padding);
        write();
        if (directive.left)
            m_Output.PutRepeated(' ', padding);
    }

    // --- integers ------------------------------------------------------------------------------

    int64_t TakeSigned(ArgumentSize size)
    {
        switch (IntegerBits(size)) {
        case 8:
            return static_cast<int8_t>(va_arg(m_Args, int));
        case 16:
            return static_cast<int16_t>(va_arg(m_Args, int));
        case 32:
            return va_arg(m_Args, int);
        default:
            return va_arg(m_Args, long long);
        }
    }

    uint64_t TakeUnsigned(ArgumentSize size)
    {
        switch (IntegerBits(size)) {
        case 8:
            return static_cast<uint8_t>(va_arg(m_Args, unsigned));
        case 16:
            return static_cast<uint16_t>(va_arg(m_Args, unsigned));
        case 32:
            return va_arg(m_Args, unsigned);
        default:
            return va_arg(m_Args, unsigned long long);
        }
    }

    void SignedInteger(const Directive& directive)
    {
        const int64_t value = TakeSigned(directive.size);
        const bool negative = value < 0;
        // Negating in unsigned arithmetic keeps the most negative value well defined.
        const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        Field field;
        field.AddSign(negative, directive);
        Integer(directive, magnitude, 10, false, field);
    }

    void UnsignedInteger(const Directive& directive, unsigned base, bool upper)
    {
        const uint64_t value = TakeUnsigned(directive.size);
        Field field;
        if (base == 16 && directive.alternate && value != 0) {
            field.AddPrefix('0');
            field.AddPrefix(upper ? 'X' : 'x');
        }
        Integer(directive, value, base, upper, field);
    }

    void Integer(const Directive& directive, uint64_t value, unsigned base, bool upper, Field& field)
    {
        const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        char digits[24];  // 22 octal digits at most
        char* const end = digits + sizeof digits;
        char* first = end;
        // Precision 0 prints no digit for the value 0.
        if (value != 0 || directive.precision != 0) {
            do {
                *--first = alphabet[value % base];
                value /= base;
            } while (value != 0);
        }
        const size_t digitCount = static_cast<size_t>(end - first);
        const size_t precision = directive.precision < 0 ? 1 : static_cast<size_t>(directive.precision);
        field.leadingZeros = precision > digitCount ? precision - digitCount : 0;
        // '#' on octal makes the first digit a 0.
        if (base == 8 && directive.alternate && field.leadingZeros == 0 && (digitCount == 0 || *first != '0'))
            field.leadingZeros = 1;
        field.body = first;
        field.bodyLength = digitCount;
        field.zeroPad = directive.zero && directive.precision < 0;
        Emit(directive, field);
    }

    void Pointer(const Directive& directive)
    {
        auto value = reinterpret_cast<uintptr_t>(va_arg(m_Args, void*));
        char digits[16];
        for (int i = 15; i >= 0; --i, value >>= 4)
            digits[i] = "0123456789ABCDEF"[value & 0xF];
        Field field;
        field.body = digits;
        field.bodyLength = sizeof digits;
        Emit(directive, field);
    }

    // --- floating ------------------------------------------------------------------------------

    void Floating(const Directive& directive, char conversion)
    {
        const double value = va_arg(m_Args, double);  // %lf and %Lf take a double too
        const bool finite = std::isfinite(value);
        FloatText text;
        FormatFloat(value, conversion, directive.precision, directive.alternate, text);

        Field field;
        field.AddSign(std::signbit(value), directive);
        if (finite && (conversion == 'a' || conversion == 'A')) {
            field.AddPrefix('0');
            field.AddPrefix(conversion == 'A' ? 'X' : 'x');
        }
        field.body = text.units;
        field.bodyLength = text.headLength;
        field.trailingZeros = text.zeroCount;
        field.tail = text.units + text.headLength;
        field.tailLength = text.tailLength;
        field.zeroPad = directive.zero && finite;
        Emit(directive, field);
    }

    // --- characters and strings ----------------------------------------------------------------

    // The size prefix decides first (h narrow, l wide); without one, %s and %c take the format's own
    // width and %S and %C the other one.
    bool TakesWide(const Directive& directive, bool upperCase) const
    {
        if (directive.size == ArgumentSize::Short)
            return false;
        if (directive.size == ArgumentSize::Long)
            return true;
        return upperCase != kWide;
    }

    void Character(const Directive& directive, bool upperCase)
    {
        const int value = va_arg(m_Args, int);
        if (TakesWide(directive, upperCase)) {
            const char16_t unit = static_cast<char16_t>(value);
            WideText(directive, &unit, 1);
        } else {
            const char unit = static_cast<char>(value);
            NarrowText(directive, &unit, 1);
        }
    }

    // The precision counts units of the argument, which then need not be terminated.
    void String(const Directive& directive, bool upperCase)
    {
        const size_t limit = directive.precision < 0 ? SIZE_MAX : static_cast<size_t>(directive.precision);
        if (TakesWide(directive, upperCase)) {
            if (const char16_t* text = va_arg(m_Args, const char16_t*))
                WideText(directive, text, WideLength(text, limit));
            else
                NarrowText(directive, kNullText, std::min(sizeof kNullText - 1, limit));
        } else {
            const char* text = va_arg(m_Args, const char*);
            if (text == nullptr)
                text = kNullText;
            NarrowText(directive, text, strnlen(text, limit));
        }
    }

    void NarrowText(const Directive& directive, const char* text, size_t length)
    {
        if constexpr (kWide) {
            const bool isUtf8 = IsDecodableUtf8(text, length);
            size_t units = 0;
            if (directive.width > 0)
                DecodeNarrow(text, length, isUtf8, [&](char16_t) { ++units; });
            EmitText(directive, units, [&] {
                DecodeNarrow(text, length, isUtf8, [&](char16_t unit) { m_Output.Put(unit); });
            });
        } else {
            EmitText(directive, length, [&] { m_Output.PutRun(text, length); });
        }
    }

    void WideText(const Directive& directive, const char16_t* text, size_t length)
    {
        if constexpr (kWide) {
            EmitText(directive, length, [&] { m_Output.PutRun(text, length); });
        } else {
            size_t units = 0;
            if (directive.width > 0)
                EncodeWide(text, length, [&](char) { ++units; });
            EmitText(directive, units, [&] { EncodeWide(text, length, [&](char unit) { m_Output.Put(unit); }); });
        }
    }

    OutputBuffer<Unit> m_Output;
    va_list m_Args;
};

}  // namespace

FormatResult FormatV(char* buffer, size_t capacity, const char* format, va_list args)
{
    return Engine<char>(buffer, capacity, args).Run(format);
}

FormatResult FormatV(char16_t* buffer, size_t capacity, const char16_t* format, va_list args)
{
    return Engine<char16_t>(buffer, capacity, args).Run(format);
}

FormatResult Format(char* buffer, size_t capacity, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const FormatResult result = FormatV(buffer, capacity, format, args);
    va_end(args);
    return result;
}

FormatResult Format(char16_t* buffer, size_t capacity, const char16_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const FormatResult result = FormatV(buffer, capacity, format, args);
    va_end(args);
    return result;
}

}  // namespace QRX::detail
