/*
 * Tests the engine's narrow and wide Format front ends against one shared table of cases. Row
 * stores a UTF-8 format and expectation and captures the arguments in two lambdas, one per front
 * end. The table test converts both strings to UTF-16 for the wide run and hands each run to
 * Check. Check formats into a buffer with guard units after it and verifies the text, the
 * terminator, the counts, the truncation flag and that nothing past the terminator was written.
 * Further tests compare very long precisions with the C library's snprintf, pass one va_list to
 * FormatV twice, and call Format with a null buffer and with a null format.
 */
#include "runtime/format_engine.h"

#include <gtest/gtest.h>
#include <utf8.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace {

using QRX::detail::Format;
using QRX::detail::FormatResult;
using QRX::detail::FormatV;

// Uses the checked conversion, so a table string that is not valid UTF-8 fails the wide run loudly
// instead of producing a wrong expectation.
std::u16string ToUtf16(const std::string& utf8)
{
    std::u16string wide;
    utf8::utf8to16(utf8.begin(), utf8.end(), std::back_inserter(wide));
    return wide;
}

// Unchecked: the only caller passes the wide test buffer, which holds plain ASCII units there.
std::string ToUtf8(const std::u16string& wide)
{
    std::string narrow;
    utf8::unchecked::utf16to8(wide.begin(), wide.end(), std::back_inserter(narrow));
    return narrow;
}

// Which front ends a case applies to: %s, %c, %S and %C change meaning with the width of the format.
enum class FrontEnds { Both, NarrowOnly, WideOnly };

// A sentinel and not a real length: Check replaces it with the size of the expected text, so only
// truncated rows need to spell out their full length.
constexpr size_t kFits = SIZE_MAX;

struct Case {
    std::string format;    // the wide run uses its UTF-16 form
    std::string expected;  // UTF-8; the wide run expects its UTF-16 form unless expectedWide is set
    FrontEnds frontEnds = FrontEnds::Both;
    // Counted in units of the front end under test; the default is large enough for every row that
    // Cut does not shrink.
    size_t capacity = 2048;
    // The front ends report different full lengths when the untruncated text has different unit
    // counts, e.g. "ab" plus one non-BMP character is 6 UTF-8 bytes but 4 UTF-16 units.
    size_t fullNarrow = kFits;  // kFits: the whole expected text, not truncated
    size_t fullWide = kFits;
    // Needed where the wide output cannot be written as UTF-8 at all, such as a lone surrogate,
    // which the UTF-8 expectation can only show as a replacement character.
    std::optional<std::u16string> expectedWide;
    std::function<FormatResult(char*, size_t, const char*)> narrow;
    std::function<FormatResult(char16_t*, size_t, const char16_t*)> wide;
};

template <typename... Args>
Case Row(std::string format, std::string expected, Args... args)
{
    Case row;
    row.format = std::move(format);
    row.expected = std::move(expected);
    // Both lambdas pass exactly the same argument pack, and only the unit type of the format
    // differs; this is what lets one row test %s and %S with swapped meanings.
    row.narrow = [=](char* buffer, size_t capacity, const char* fmt) { return Format(buffer, capacity, fmt, args...); };
    row.wide = [=](char16_t* buffer, size_t capacity, const char16_t* fmt) {
        return Format(buffer, capacity, fmt, args...);
    };
    return row;
}

Case NarrowOnly(Case row)
{
    row.frontEnds = FrontEnds::NarrowOnly;
    return row;
}

Case WideOnly(Case row)
{
    row.frontEnds = FrontEnds::WideOnly;
    return row;
}

Case WideExpects(Case row, std::u16string expected)
{
    row.expectedWide = std::move(expected);
    return row;
}

// Example: Cut(row, 4, 6, 4) on "ab" plus a four-byte character keeps at most 3 units; the
// character fits in neither form, so both runs keep "ab" and report 6 and 4 as full lengths.
Case Cut(Case row, size_t capacity, size_t fullNarrow, size_t fullWide)
{
    row.capacity = capacity;
    row.fullNarrow = fullNarrow;
    row.fullWide = fullWide;
    return row;
}

// Runs one front end into a buffer with guard units behind the capacity and checks the text, the
// terminator, the counts, and that nothing past the terminator was touched.
template <typename Unit, typename Run>
void Check(const Case& row, const std::basic_string<Unit>& format, const std::basic_string<Unit>& expected,
           size_t full, const Run& run)
{
    // Any unit still equal to this value after the run was not written; the value itself has no
    // other meaning.
    constexpr Unit kGuard = static_cast<Unit>(0x5A);
    constexpr size_t kGuardUnits = 16;
    // The extra guard units after the capacity catch an overrun of up to 16 units inside memory
    // the vector owns, so it shows up as a failure rather than heap damage.
    std::vector<Unit> buffer(row.capacity + kGuardUnits, kGuard);
    const FormatResult result = run(buffer.data(), row.capacity, format.c_str());

    // Truncated rows give the full length the engine should still count; otherwise the whole
    // expected text must have been measured.
    const size_t fullLength = full == kFits ? expected.size() : full;
    // length counts the units actually kept, without the terminator.
    EXPECT_EQ(result.length, expected.size());
    EXPECT_EQ(result.fullLength, fullLength);
    // The terminator needs a unit of its own, so a full length equal to the capacity already
    // truncates: capacity 4 and full length 4 leave room for only 3 units.
    EXPECT_EQ(result.truncated, row.capacity == 0 || fullLength >= row.capacity);
    // Clamped so that a wrong length from the engine cannot make the comparison read past the
    // vector.
    const size_t kept = std::min(result.length, buffer.size());
    EXPECT_EQ(std::basic_string<Unit>(buffer.data(), kept), expected);
    size_t touched = 0;
    // With capacity zero not even a terminator may be written, so the guard scan starts at unit 0.
    if (row.capacity > 0) {
        // ASSERT rather than EXPECT: the index on the next line is only inside the capacity if
        // this holds.
        ASSERT_LT(result.length, row.capacity);
        EXPECT_EQ(buffer[result.length], Unit{0});
        touched = result.length + 1;
    }
    // The scan covers the unused part of the capacity as well as the guard units, so the engine
    // may not scribble beyond its terminator even inside the space it was given.
    for (size_t i = touched; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], kGuard) << "unit " << i << " written";
}

// Static so the pointer a Row captures stays valid after Cases returns; 9000 units exceed every
// Cut capacity.
const std::string& LongNarrow()
{
    static const std::string text(9000, 'x');
    return text;
}

const std::u16string& LongWide()
{
    static const std::u16string text(9000, u'x');
    return text;
}

// Builds the pointer argument for the %p rows from an integer.
void* Address(uintptr_t value) { return reinterpret_cast<void*>(value); }

std::vector<Case> Cases()
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Typed null pointers, so the argument pack carries a string pointer of the right width
    // instead of nullptr_t.
    const char16_t* nullWide = nullptr;
    const char* nullNarrow = nullptr;
    // The cut rows trace like this: "ab%*d" with width 9000 gives 2 + 9000 = 9002 units in full,
    // and capacity 4096 keeps 4095 of them, "ab" and 4093 spaces.
    return {
        // Integers by the Windows sizes: l is 32 bits, I64 / I / z / ll are 64.
        Row("%d|%i|%u", "-5|7|3000000000", -5, 7, 3000000000u),
        Row("%I64d", "-9223372036854775808", INT64_MIN),
        Row("%I64d|%I64x|%I64X", "81985529216486895|123456789abcdef|123456789ABCDEF", 0x123456789ABCDEFll,
            0x123456789ABCDEFll, 0x123456789ABCDEFll),
        Row("%I64u", "18446744073709551615", UINT64_MAX),
        Row("%lld|%llu|%Id|%zu", "-1|18446744073709551615|-2|3", -1ll, UINT64_MAX, -2ll, size_t{3}),
        Row("%I32d|%I32x", "-1|ffffffff", -1, -1),
        Row("%ld", "-1", int32_t{-1}),
        Row("%lX|%lx|%lu", "FFFFFFFF|ffffffff|4294967295", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu),
        Row("%hd|%hu|%hx", "-1|5|ffff", 65535, 65536 + 5, -1),
        Row("%hhd|%hhu", "-1|7", 255, 256 + 7),
        Row("%o|%#o|%#o|%#x|%#X|%#x", "10|010|0|0xff|0XFF|0", 8, 8, 0, 255, 255, 0),
        Row("%.2lx|%8.8X", "0a|00000ABC", 10u, 0xABCu),

        // Widths, precisions and flags.
        Row("[%5d][%-5d][%05d]", "[   42][42   ][-0042]", 42, 42, -42),
        Row("[%+d][% d][%+ d][%+d]", "[+5][ 5][+5][-5]", 5, 5, 5, -5),
        Row("[%.3d][%8.3d][%08.3d][%.0d]", "[007][    -007][     007][]", 7, -7, 7, 0),
        Row("[%*d][%*d][%-*d]", "[   7][7   ][7   ]", 4, 7, -4, 7, 4, 7),
        Row("[%.*d][%.*d]", "[007][7]", 3, 7, -1, 7),
        Row("[%#08x][%-#8x]", "[0x0000ff][0xff    ]", 255, 255),
        Row("[%-08d]", "[-3      ]", -3),

        // Special cases.
        Row("(%I64 ms)", "(12 ms)", 12ll),
        Row("(%l ms)|%I64", "(-3 ms)|5", -3, 5ll),
        Row("%h!", "-1!", 65535),
        Row("100%%|100%!|50%|%-5k", "100%|100%!|50%|%-5k"),
        Row("a%nb%d", "ab7", 7),

        // %p: 16 upper-case digits, no prefix.
        Row("%p|%p", "0000DEADBEEFCAFE|0000000000000000", Address(0xDEADBEEFCAFEull), Address(0)),
        Row("[%18p][%-18p]", "[  0000000000001234][0000000000001234  ]", Address(0x1234), Address(0x1234)),

        // Characters.
        Row("%c%c[%3c][%-3c]", "ab[  x][x  ]", 'a', 'b', 'x', 'x'),
        Row("%lc", "\xE2\x82\xAC", 0x20AC),
        NarrowOnly(Row("%C", "\xE2\x82\xAC", 0x20AC)),
        WideOnly(Row("%C|%hc", "\xC3\xA9|\xC3\xA9", 0xE9, 0xE9)),
        NarrowOnly(Row("%hc", "\xE9", 0xE9)),
        NarrowOnly(Row("%lc", "\xEF\xBF\xBD", 0xD800)),

        // Strings: %hs always narrow, %ls always wide, %s and %S by the format's width.
        Row("%hs|%ls", "ab|cd", "ab", u"cd"),
        NarrowOnly(Row("%s|%S", "ab|cd", "ab", u"cd")),
        WideOnly(Row("%s|%S", "ab|cd", u"ab", "cd")),
        Row("%hs", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"),                 // UTF-8 decodes in wide output
        WideOnly(Row("%hs", "\xC3\xA9t\xC3\xA9", "\xE9t\xE9")),                // Latin-1 widens byte by byte
        NarrowOnly(Row("%hs", "\xE9t\xE9", "\xE9t\xE9")),                      // and is copied as it is
        WideOnly(Row("%hs", "\xC3\xAF\xC2\xBF\xC2\xBF", "\xEF\xBF\xBF")),      // U+FFFF is not decodable
        Row("%hs|%ls", "\xF0\x9F\x98\x80|\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", u"\U0001F600"),  // non-BMP
        WideExpects(Row("%ls", "a\xEF\xBF\xBD" "b", u"a\xD800" "b"), u"a\xD800" "b"),  // lone surrogate
        NarrowOnly(Row("%ls", "\xEF\xBF\xBD\xEF\xBF\xBD", u"\xDC00\xD800")),     // reversed pair
        Row("%hs|%ls", "(null)|(null)", nullNarrow, nullWide),
        Row("[%5hs][%-5ls][%.2hs][%.*ls][%5.1hs]", "[   ab][ab   ][ab][abc][    a]", "ab", u"ab", "abcdef", 3,
            u"abcdef", "abc"),
        Row("[%.2ls][%.2hs]", "[\xF0\x9F\x98\x80][\xC3\xA9]", u"\U0001F600x", "\xC3\xA9t"),  // argument units
        NarrowOnly(Row("[%4ls]", "[  \xC3\xA9]", u"\u00E9")),  // the width counts output units
        WideOnly(Row("[%4hs]", "[   \xC3\xA9]", "\xC3\xA9")),

        // Floating point: %lf and %Lf take a double; C locale; exponents of two digits at least.
        Row("%f|%lf|%Lf|%F", "1.500000|1.500000|1.500000|1.500000", 1.5, 1.5, 1.5, 1.5),
        Row("%.2lf|%.1lf|%.0f|%.0f|%.0f|%#.0f", "2.67|0.2|0|2|2|3.", 2.675, 0.25, 0.5, 1.5, 2.5, 3.0),
        Row("%e|%E|%.0e|%#.0e|%e", "1.234568e+04|1.234568E+04|5e+00|5.e+00|1.000000e-300", 12345.678,
            12345.678, 5.0, 5.0, 1e-300),
        Row("%g|%g|%g|%g|%G|%g|%g", "0.0001|1e-05|100000|1e+06|1E-10|0|-0", 0.0001, 0.00001, 100000.0,
            1000000.0, 1e-10, 0.0, -0.0),
        Row("%#g|%#.3g|%.0g|%.3g|%g", "1.00000|1.00|0.5|100|3.14159", 1.0, 1.0, 0.5, 100.0, 3.14159265),
        Row("%.*g|%.*g", "0.10000000000000001|0.100000001", 17, 0.1, 9, static_cast<double>(0.1f)),
        Row("[%10.3f][%-10.2e][%010.2f][%+.1f][% .1f]", "[    -3.142][3.14e+00  ][-000003.14][+2.0][ 2.0]",
            -3.14159, 3.14159, -3.14159, 2.0, 2.0),
        Row("%f|%F|%f|%e|%G|[%05f]|%+f", "inf|INF|-inf|nan|-NAN|[  inf]|+inf", inf, inf, -inf, nan,
            -nan, inf, inf),
        Row("%a|%A|%.3a|%a", "0x1p+0|0X1.8P+1|0x1.000p+0|-0x0p+0", 1.0, 3.0, 1.0, -0.0),
        Row("%.3f", "0.000", 1e-300),
        Row("%f",
            "10000000000000000525047602552044202487044685811081591549158541155118024579889081957863713750804478"
            "64043704443832883878176942523235360430575644792184786706982848387200926575803737830233794788090059"
            "36895323497079994508111903896764088007465274278014249457925878882005684283811566947219638686545940"
            "0540160.000000",
            1e300),

        // Doubles at %.17g and %.9g, as coreutils printf prints them (fed the exact value in hex).
        Row("%.17g|%.9g", "0.10000000000000001|0.1", 0.1, 0.1),
        Row("%.17g|%.9g", "2.5|2.5", 2.5, 2.5),
        Row("%.17g|%.9g", "1.0000000000000001e+300|1e+300", 1e300, 1e300),
        Row("%.17g|%.9g", "4.9406564584124654e-324|4.94065646e-324", 4.9406564584124654e-324,
            4.9406564584124654e-324),
        Row("%.17g|%.9g", "-0|-0", -0.0, -0.0),
        Row("%.17g|%.9g", "2.2250738585072014e-308|2.22507386e-308", 2.2250738585072014e-308,
            2.2250738585072014e-308),
        Row("%.17g|%.9g", "1.7976931348623157e+308|1.79769313e+308", 1.7976931348623157e308,
            1.7976931348623157e308),
        Row("%.17g|%.9g", "0.30000000000000004|0.3", 0.1 + 0.2, 0.1 + 0.2),
        Row("%.17g|%.9g", "-3.1415926535897931|-3.14159265", -std::numbers::pi, -std::numbers::pi),
        Row("%.17g|%.9g", "9.9999999999999992e+22|1e+23", 1e23, 1e23),
        Row("%.17g|%.9g", "0.33333333333333331|0.333333333", 1.0 / 3, 1.0 / 3),
        Row("%.17g|%.9g", "1.0000000000000001e-05|1e-05", 1e-5, 1e-5),
        Row("%.17g|%.9g", "123456789012|1.23456789e+11", 123456789012.0, 123456789012.0),
        Row("%.17g|%.9g", "9.9999999999000004e-05|0.0001", 9.9999999999e-5, 9.9999999999e-5),
        Row("%.17g|%.9g", "10000000000000000|1e+16", 1e16, 1e16),
        Row("%.17g|%.9g", "999999999.5|1e+09", 999999999.5, 999999999.5),
        Row("%.17g|%.9g", "123456789.125|123456789", 123456789.125, 123456789.125),

        // Formats the toolkit prints.
        Row("%ls\\%ls%lX%lX%d%p%hs", "C:\\Temp\\qrx1A2BFFFFFFFF4242000000007FFD1234.tmp", u"C:\\Temp", u"qrx",
            0x1A2Bu, 0xFFFFFFFFu, 4242, Address(0x7FFD1234), ".tmp"),
        Row("Spawn: ID 0x%lx, Handle 0x%lx, Name '%ls'", "Spawn: ID 0x1f4, Handle 0x2a8, Name 'worker'", 0x1F4u,
            0x2A8u, u"worker"),
        Row("%I64d bytes", "1023 bytes", 1023ll),

        // Cuts: capacity - 1 units kept, always terminated, full length still counted.
        Cut(Row("%hs", std::string(1023, 'x'), LongNarrow().c_str()), 1024, 9000, 9000),
        Cut(Row("%ls", std::string(2047, 'x'), LongWide().c_str()), 2048, 9000, 9000),
        Cut(Row("%hs", std::string(4095, 'x'), LongNarrow().c_str()), 4096, 9000, 9000),
        Cut(Row("%ls", std::string(8095, 'x'), LongWide().c_str()), 8096, 9000, 9000),
        Cut(Row("ab%*d", "ab" + std::string(4093, ' '), 9000, 1), 4096, 9002, 9002),
        Cut(Row("%.9000f", "1." + std::string(8093, '0'), 1.0), 8096, 9002, 9002),
        Cut(Row("%ls", "ab", u"ab\U0001F600"), 4, 6, 4),  // no half character at the cut
        Cut(Row("%hs", "ab", "ab\xF0\x9F\x98\x80"), 4, 6, 4),
        Cut(Row("abc", ""), 1, 3, 3),
        Cut(Row("abc", ""), 0, 3, 3),
        Cut(Row("", ""), 0, 0, 0),
    };
}

TEST(FormatEngine, TableThroughBothFrontEnds)
{
    for (const Case& row : Cases()) {
        // Rebuilt on each run; the trace names the failing row, since one test covers the whole
        // table.
        SCOPED_TRACE("format \"" + row.format + "\", capacity " + std::to_string(row.capacity));
        if (row.frontEnds != FrontEnds::WideOnly) {
            SCOPED_TRACE("narrow");
            Check<char>(row, row.format, row.expected, row.fullNarrow, row.narrow);
        }
        if (row.frontEnds != FrontEnds::NarrowOnly) {
            SCOPED_TRACE("wide");
            // The format is converted too, so the same UTF-8 table text drives the wide front end;
            // expectedWide wins when a row sets it.
            Check<char16_t>(row, ToUtf16(row.format), row.expectedWide.value_or(ToUtf16(row.expected)),
                            row.fullWide, row.wide);
        }
    }
}

// Precisions past the exact digits of a double still print exactly: the remaining digits are zeros.
// glibc prints doubles exactly too, so here it serves as the reference.
TEST(FormatEngine, LargePrecisionsMatchTheExactExpansion)
{
    // (2^53 - 1) * 2^-1074 has the longest significand of any double: 767 digits.
    const double kLongestExpansion = std::nextafter(std::ldexp(1.0, -1021), 0.0);
    struct Probe {
        const char* format;
        double value;
    };
    // 4096 chars hold the longest probe, "%.1100f", whose output is "0." followed by 1100
    // decimals.
    const Probe probes[] = {
        {"%.1100f", 4.9406564584124654e-324},  // 1074 decimals, then zeros
        {"%.1100f", 0.1},
        {"%.800e", kLongestExpansion},
        {"%.800g", kLongestExpansion},
        {"%#.800g", 1e-4},
        {"%.400f", 1.7976931348623157e308},
        {"%.20a", 1.0},
    };
    for (const Probe& probe : probes) {
        SCOPED_TRACE(probe.format);
        std::vector<char> expected(4096);
        // The return value is the length of the reference text, compared with the engine's length
        // below.
        const int expectedLength = std::snprintf(expected.data(), expected.size(), probe.format, probe.value);
        std::vector<char> narrow(4096);
        // Only the narrow front end is probed, because the reference is the narrow snprintf.
        const FormatResult result = Format(narrow.data(), narrow.size(), probe.format, probe.value);
        EXPECT_EQ(result.length, static_cast<size_t>(expectedLength));
        EXPECT_STREQ(narrow.data(), expected.data());
    }
}

// The same va_list goes to both calls with no va_copy between them, so the second output matches
// only if FormatV leaves args where va_start put it; the first result is discarded.
FormatResult FormatTwiceFromOneList(char* first, char* second, size_t capacity, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    FormatV(first, capacity, format, args);
    const FormatResult result = FormatV(second, capacity, format, args);
    va_end(args);
    return result;
}

// A caller may measure with one call and print with a second one from the same argument list.
TEST(FormatEngine, LeavesTheCallersArgumentListUnread)
{
    char first[32];
    char second[32];
    // Both buffers are 32 chars, well above the 9 units of "12-ab-2.5".
    FormatTwiceFromOneList(first, second, sizeof first, "%d-%hs-%.1f", 12, "ab", 2.5);
    EXPECT_STREQ(first, "12-ab-2.5");
    EXPECT_STREQ(second, "12-ab-2.5");
}

TEST(FormatEngine, NullBufferOrFormatIsHarmless)
{
    // A null buffer behaves like no room at all: nothing is kept, the full length 3 of "123" is
    // still counted, and the result is flagged as truncated.
    const FormatResult noBuffer = Format(static_cast<char*>(nullptr), 16, "%d", 123);
    EXPECT_EQ(noBuffer.length, 0u);
    EXPECT_EQ(noBuffer.fullLength, 3u);
    EXPECT_TRUE(noBuffer.truncated);

    // Pre-filled so the test can see that a null format writes just the terminator at index 0 and
    // leaves the other units alone.
    char16_t wide[4] = {u'x', u'x', u'x', u'x'};
    // A null format yields empty output: full length 0, and not truncated, since the terminator
    // fits.
    const FormatResult noFormat = Format(wide, 4, static_cast<const char16_t*>(nullptr));
    EXPECT_EQ(noFormat.fullLength, 0u);
    EXPECT_FALSE(noFormat.truncated);
    EXPECT_EQ(wide[0], u'\0');
    EXPECT_EQ(ToUtf8(std::u16string(wide + 1, 3)), "xxx");
}

}  // namespace
