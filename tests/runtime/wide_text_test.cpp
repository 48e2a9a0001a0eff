/*
 * Tests CWideText and the free conversion functions between narrow text, UTF-8 and UTF-16. Narrow
 * input is decoded as UTF-8 only when the whole string passes the UTF-8 rule; otherwise every byte
 * is widened to one unit. Encoding to UTF-8 never stops and writes U+FFFD for each unpaired
 * surrogate. The Dup functions allocate copies that the caller frees with QRXMemFree, and some
 * tests change the global or C locale for their own scope and restore it afterwards.
 */
#include "runtime/wide_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <locale>
#include <string>
#include <vector>

// Frees the copies returned by the Dup functions.
void QRXMemFree(void* pointer);

using QRX::CWideText;

namespace {

// Copies Length() units rather than stopping at the first zero, so embedded zero units stay
// visible to the comparisons.
std::u16string Units(const CWideText& text)
{
    return std::u16string(text.c_str(), text.Length());
}

// Tests compare hex dumps so that a failure prints readable byte values, each followed by a space.
std::string Hex(const std::string& bytes)
{
    std::string out;
    for (unsigned char byte : bytes) {
        static const char digits[] = "0123456789ABCDEF";
        out += digits[byte >> 4];
        out += digits[byte & 15];
        out += ' ';
    }
    return out;
}

std::string Hex(const std::u16string& units)
{
    std::string out;
    for (char16_t unit : units) {
        char buffer[8];
        // "%04X " needs 5 characters plus the terminator, which fits in 8.
        std::snprintf(buffer, sizeof buffer, "%04X ", unsigned(unit));
        out += buffer;
    }
    return out;
}

template <typename T>
std::u16string Appended(T value)
{
    // Starting from "=" shows that += appends after existing text instead of replacing it.
    CWideText text(u"=");
    text += value;
    return Units(text);
}

}  // namespace

TEST(WideText, DecodesUtf8OrWidensTheWholeStringByteByByte)
{
    struct Case {
        std::string narrow;
        std::u16string wide;
    };
    const Case cases[] = {
        {"", u""},
        {"plain", u"plain"},
        {"\xC3\xA9", u"\u00E9"},                          // UTF-8 e acute
        {"\xE9", u"\u00E9"},                              // the Latin-1 byte, widened
        {"A\xE9" "BC", u"A\u00E9" "BC"},                  // one bad byte widens everything
        {"\xC3\xA9\xE9", u"\u00C3\u00A9\u00E9"},          // not a decoded prefix either
        {"\xEF\xBF\xBF", u"\u00EF\u00BF\u00BF"},          // U+FFFF is refused by the rule
        {"\xEF\xBF\xBE", u"\u00EF\u00BF\u00BE"},          // and so is U+FFFE
        {"\xEF\xBF\xBD", u"\uFFFD"},
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},            // 4 bytes give a surrogate pair
        {"a\xF0\x9F\x98", u"a\u00F0\u009F\u0098"},        // truncated sequence
        {"\xED\xA0\x80", u"\u00ED\u00A0\u0080"},          // encoded surrogate
    };
    // Each case goes through the constructor, the free function, assignment and appending a
    // std::string, and all four must agree.
    for (const Case& c : cases) {
        SCOPED_TRACE(Hex(c.narrow));
        EXPECT_EQ(Hex(Units(CWideText(c.narrow.c_str()))), Hex(c.wide));
        EXPECT_EQ(Hex(QRXUtf8ToWide(c.narrow)), Hex(c.wide));

        CWideText assigned(u"old");
        assigned = c.narrow.c_str();
        EXPECT_EQ(Hex(Units(assigned)), Hex(c.wide));

        CWideText appended(u"<");
        appended += c.narrow;
        EXPECT_EQ(Hex(Units(appended)), Hex(u"<" + c.wide));
    }
}

TEST(WideText, ZeroBytesAreDroppedByWideningAndKeptByDecoding)
{
    // The byte E9 makes the string invalid, so it is widened and the zero byte is dropped. The
    // valid "a\0b" is decoded and keeps its zero unit.
    EXPECT_EQ(QRXUtf8ToWide(std::string("\xE9\0a", 3)), u"\u00E9a");
    EXPECT_EQ(QRXUtf8ToWide(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));

    std::u16string widened = u"old";
    // Widening replaces the old content ("old" is gone) and drops the zero byte.
    QRXWidenBytes(std::string("a\0\xC3\xA9", 4), widened);
    EXPECT_EQ(widened, u"a\u00C3\u00A9");  // widening alone, even of valid UTF-8

    CWideText text;
    text += std::string("ab\0cd", 5);  // a narrow standard string counts up to its first zero
    EXPECT_EQ(Units(text), u"ab");

    CWideText target;
    QRXUtf8ToWide(std::string("a\0b", 3), target);  // replaces the whole text, zero unit included
    EXPECT_EQ(Units(target), std::u16string(u"a\0b", 3));
}

TEST(WideText, NullCStringsGiveEmptyTextOrChangeNothing)
{
    // Null C strings of either width give empty text, and below, appending or assigning them
    // leaves the text unchanged.
    EXPECT_EQ(Units(CWideText(static_cast<const char*>(nullptr))), u"");
    EXPECT_EQ(Units(CWideText(static_cast<const char16_t*>(nullptr))), u"");

    CWideText text(u"keep");
    text += static_cast<const char*>(nullptr);
    text += static_cast<const char16_t*>(nullptr);
    text.AppendNarrow(nullptr);
    text = static_cast<const char*>(nullptr);
    text.AssignUtf8(nullptr);
    EXPECT_EQ(Units(text), u"keep");
}

TEST(WideText, EncodesToUtf8AndBack)
{
    CWideText text("\xF0\x9F\x98\x80");
    EXPECT_EQ(Units(text), u"\xD83D\xDE00");
    EXPECT_STREQ(text.ToUtf8(), "\xF0\x9F\x98\x80");

    std::string out = "old";
    text.ToUtf8(out);
    EXPECT_EQ(out, "\xF0\x9F\x98\x80");
    EXPECT_EQ(QRXWideToUtf8(u"\u00E9\u20AC"), "\xC3\xA9\xE2\x82\xAC");
}

// Text from a host or from metadata may hold unpaired surrogates: encoding must go on, whole.
TEST(WideText, EncodingNeverStopsOnBadUtf16)
{
    struct Case {
        const char* name;
        std::u16string wide;
        std::string utf8;
    };
    const std::string replacement = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"lone high surrogate", u"\xD800" u"a", replacement + "a"},
        {"lone low surrogate", u"a\xDC00" u"b", "a" + replacement + "b"},
        {"reversed pair", u"\xDE00\xD83D" u"x", replacement + replacement + "x"},
        {"high surrogate at the end", u"x\xD83D", "x" + replacement},
        {"two high surrogates then a pair", u"\xD800\xD83D\xDE00", replacement + "\xF0\x9F\x98\x80"},
        {"non-characters", u"\xFFFE\xFFFF", "\xEF\xBF\xBE\xEF\xBF\xBF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built from a std::u16string, so the bad units reach the encoder unchanged.
        const CWideText text(c.wide);
        EXPECT_EQ(Hex(text.ToUtf8()), Hex(c.utf8));
        std::string whole;
        text.ToUtf8(whole);
        EXPECT_EQ(Hex(whole), Hex(c.utf8));
        EXPECT_EQ(Hex(QRXWideToUtf8(c.wide)), Hex(c.utf8));

        char* copy = nullptr;
        // The copy must match the other encoders and be freed with QRXMemFree.
        QRXWideToUtf8Dup(c.wide.c_str(), &copy);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(Hex(copy), Hex(c.utf8));
        QRXMemFree(copy);
    }
}

TEST(WideText, ValueOperationsCutAtTheFirstZeroUnitAndStringOperationsDoNot)
{
    const std::u16string withZero(u"ab\0cd", 5);
    const CWideText text(withZero);
    // A std::u16string source keeps all 5 units, the zero among them.
    EXPECT_EQ(text.Length(), 5u);

    EXPECT_EQ(Units(CWideText(text)), u"ab");
    CWideText assigned(u"old");
    assigned = text;
    EXPECT_EQ(Units(assigned), u"ab");
    CWideText appended(u"<");
    appended += text;
    EXPECT_EQ(Units(appended), u"<ab");
    CWideText appendedWhole(u"<");
    appendedWhole += withZero;
    EXPECT_EQ(Units(appendedWhole), u"<" + withZero);

    // The left operand is cut at its zero while the right one is appended whole: "ab" followed by
    // "ab\0cd".
    EXPECT_EQ(Units(text + text), u"ab" + withZero);

    // The pointer form yields a C string that stops at the zero; the std::string form below keeps
    // all 5 bytes. ToLatin1 skips the zero unit, which gives "abcd".
    EXPECT_STREQ(text.ToUtf8(), "ab");
    std::string whole;
    text.ToUtf8(whole);
    EXPECT_EQ(whole, std::string("ab\0cd", 5));
    EXPECT_STREQ(text.ToLatin1(), "abcd");
}

TEST(WideText, SelfAssignmentAndSelfAppend)
{
    // Self-assignment goes through the cutting value path, so "ab\0c" becomes "ab"; self-append
    // then doubles it to "abab".
    CWideText text(std::u16string(u"ab\0c", 4));
    text = text;
    EXPECT_EQ(Units(text), u"ab");
    text += text;
    EXPECT_EQ(Units(text), u"abab");
}

TEST(WideText, Latin1TakesTheLowByteOfEveryUnitAndSkipsZeroBytes)
{
    // Each unit gives its low byte: U+0100 has a zero low byte and is skipped, é gives E9, and
    // U+20AC gives AC.
    const CWideText text(u"A\u0100B\u00E9\u20AC");
    EXPECT_STREQ(text.ToLatin1(), "AB\xE9\xAC");
    std::string out = "old";
    text.ToLatin1(out);
    EXPECT_EQ(out, "AB\xE9\xAC");
}

TEST(WideText, NarrowPointersKeepTheirTextUntilTheNextRequest)
{
    CWideText text(u"first");
    // Both pointers must keep "first" after the text changes through += and assignment.
    const char* utf8 = text.ToUtf8();
    const char* latin1 = text.ToLatin1();

    text += u" changed";
    EXPECT_STREQ(utf8, "first");
    EXPECT_STREQ(latin1, "first");

    text = CWideText(u"assigned");  // assignment copies the text only
    EXPECT_STREQ(utf8, "first");

    // A fresh request returns the current text.
    EXPECT_STREQ(text.ToUtf8(), "assigned");
    EXPECT_STREQ(text.ToLatin1(), "assigned");
}

TEST(WideText, NumbersAppendTheirDecimalText)
{
    struct Case {
        std::u16string actual;
        std::u16string expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // As the expected values show, doubles print 17 significant digits and floats 9, with trailing
    // zeros dropped, and the sign of zero and of NaN is kept.
    const Case cases[] = {
        {Appended(static_cast<unsigned char>(200)), u"=200"},
        {Appended(static_cast<signed char>(-5)), u"=-5"},
        {Appended(std::numeric_limits<int16_t>::min()), u"=-32768"},
        {Appended(std::numeric_limits<uint16_t>::max()), u"=65535"},
        {Appended(std::numeric_limits<int32_t>::min()), u"=-2147483648"},
        {Appended(std::numeric_limits<uint32_t>::max()), u"=4294967295"},
        {Appended(std::numeric_limits<int64_t>::min()), u"=-9223372036854775808"},
        {Appended(std::numeric_limits<uint64_t>::max()), u"=18446744073709551615"},
        {Appended(0.1), u"=0.10000000000000001"},
        {Appended(0.1f), u"=0.100000001"},
        {Appended(2.5), u"=2.5"},
        {Appended(1e300), u"=1.0000000000000001e+300"},
        {Appended(-0.0), u"=-0"},
        {Appended(0.0f), u"=0"},
        {Appended(5e-324), u"=4.9406564584124654e-324"},
        {Appended(nan), u"=nan"},
        {Appended(-nan), u"=-nan"},
        {Appended(inf), u"=inf"},
        {Appended(-inf), u"=-inf"},
        {Appended(-std::numeric_limits<float>::infinity()), u"=-inf"},
        {Appended(std::numeric_limits<float>::quiet_NaN()), u"=nan"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Hex(c.actual), Hex(c.expected)) << std::string(c.expected.begin(), c.expected.end());
}

namespace {

// Puts a comma between every group of three digits.
struct ThousandsGrouping : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
};

class ScopedGlobalLocale {
public:
    // std::locale::global returns the locale it replaces; the destructor puts it back so that
    // later tests see the earlier grouping.
    explicit ScopedGlobalLocale(const std::locale& locale) : m_Previous(std::locale::global(locale)) {}
    ~ScopedGlobalLocale() { std::locale::global(m_Previous); }
    ScopedGlobalLocale(const ScopedGlobalLocale&) = delete;
    ScopedGlobalLocale& operator=(const ScopedGlobalLocale&) = delete;

private:
    std::locale m_Previous;
};

}  // namespace

TEST(WideText, IntegersFollowTheDigitGroupingOfTheGlobalLocale)
{
    {
        // The locale takes ownership of the facet created with new.
        const ScopedGlobalLocale grouping(std::locale(std::locale::classic(), new ThousandsGrouping));
        EXPECT_EQ(Appended(int32_t{1234567}), u"=1,234,567");
        EXPECT_EQ(Appended(int64_t{-1234567}), u"=-1,234,567");
        EXPECT_EQ(Appended(uint16_t{999}), u"=999");
        // Doubles stay ungrouped even under this locale.
        EXPECT_EQ(Appended(1234567.0), u"=1234567");  // doubles stay in the C locale
    }
    // After the scope ends, the restored locale groups nothing.
    EXPECT_EQ(Appended(int32_t{1234567}), u"=1234567");
}

TEST(WideText, Utf8BufferIsCutBetweenCharactersAndAlwaysTerminated)
{
    struct Case {
        std::u16string text;
        size_t size;
        std::string expected;
    };
    // The size counts the terminator. é needs 2 bytes and the euro sign 3, so 6 holds both; 5
    // leaves room for only 4 bytes of text, and the euro sign is dropped whole. A surrogate pair
    // needs 4 bytes plus the terminator, so 4 gives "".
    const Case cases[] = {
        {u"abcdef", 4, "abc"},
        {u"abcdef", 1, ""},
        {u"abc", 10, "abc"},
        {u"abc", 4, "abc"},
        {u"\u00E9\u20AC", 6, "\xC3\xA9\xE2\x82\xAC"},
        {u"\u00E9\u20AC", 5, "\xC3\xA9"},  // the euro sign does not fit whole
        {u"\xD83D\xDE00", 4, ""},
        {u"x\xD800", 8, "x\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Hex(c.text) + "size " + std::to_string(c.size));
        char buffer[16];
        // The 'Z' fill shows that the byte at the given size is never written.
        std::memset(buffer, 'Z', sizeof buffer);
        CWideText(c.text).ToUtf8Buffer(buffer, c.size);
        EXPECT_EQ(Hex(buffer), Hex(c.expected));
        EXPECT_EQ(buffer[c.size], 'Z');  // nothing written past the given size
    }

    char untouched = 'Z';
    // A size of 0 writes nothing at all, not even a terminator, and a null buffer is ignored.
    CWideText(u"abc").ToUtf8Buffer(&untouched, 0);
    EXPECT_EQ(untouched, 'Z');
    CWideText(u"abc").ToUtf8Buffer(nullptr, 8);
}

TEST(WideText, CopiesForTheFlatInterface)
{
    uint16_t* units = nullptr;
    size_t length = 99;
    // Empty input still yields an allocated buffer holding a single zero unit, with length 0.
    QRXWideToUtf16Dup(u"", &units, &length);
    ASSERT_NE(units, nullptr);
    EXPECT_EQ(units[0], 0);
    EXPECT_EQ(length, 0u);
    QRXMemFree(units);

    units = nullptr;
    QRXWideToUtf16Dup(u"a\xD83D\xDE00", &units, &length);
    ASSERT_NE(units, nullptr);
    // The length counts UTF-16 units, 3 here, not characters, and the copy is terminated at
    // units[3].
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::vector<uint16_t>(units, units + 4), (std::vector<uint16_t>{u'a', 0xD83D, 0xDE00, 0}));
    QRXMemFree(units);

    units = nullptr;
    QRXWideToUtf16Dup(u"ab", &units);  // the length is optional
    ASSERT_NE(units, nullptr);
    QRXMemFree(units);

    const uint16_t source[] = {u'a', u'b', 0, u'c'};
    struct Case {
        const uint16_t* units;
        size_t count;
        std::u16string expected;
    };
    // The count bounds the copy, a zero unit ends it early, and a null source gives an allocated
    // empty string.
    const Case cases[] = {{source, 4, u"ab"}, {source, 1, u"a"}, {source, 0, u""}, {nullptr, 3, u""}};
    for (const Case& c : cases) {
        char16_t* wide = nullptr;
        QRXUtf16ToWideDup(c.units, c.count, &wide);
        ASSERT_NE(wide, nullptr);
        EXPECT_EQ(std::u16string(wide), c.expected);
        QRXMemFree(wide);
    }

    char16_t* decoded = nullptr;
    // The trailing E9 makes the whole input invalid, so even the valid é bytes are widened one by
    // one.
    QRXUtf8ToWideDup("\xC3\xA9t\xE9", &decoded);  // not valid UTF-8 as a whole
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(std::u16string(decoded), u"\u00C3\u00A9t\u00E9");
    QRXMemFree(decoded);

    char* utf8 = nullptr;
    // Copying a CWideText stops at its first zero unit.
    QRXWideToUtf8Dup(CWideText(std::u16string(u"\u00E9\0x", 3)), &utf8);
    ASSERT_NE(utf8, nullptr);
    EXPECT_STREQ(utf8, "\xC3\xA9");
    QRXMemFree(utf8);
}

TEST(WideText, FlatCopiesOfNullStoreNothing)
{
    // The sentinel is never dereferenced; it only shows that a null source leaves the out pointer
    // and the length unchanged.
    auto* const sentinel = reinterpret_cast<char16_t*>(uintptr_t{0x10});
    char16_t* wide = sentinel;
    QRXUtf8ToWideDup(nullptr, &wide);
    EXPECT_EQ(wide, sentinel);

    char* narrow = reinterpret_cast<char*>(sentinel);
    QRXWideToUtf8Dup(static_cast<const char16_t*>(nullptr), &narrow);
    EXPECT_EQ(narrow, reinterpret_cast<char*>(sentinel));

    uint16_t* units = reinterpret_cast<uint16_t*>(sentinel);
    size_t length = 7;
    QRXWideToUtf16Dup(nullptr, &units, &length);
    EXPECT_EQ(units, reinterpret_cast<uint16_t*>(sentinel));
    EXPECT_EQ(length, 7u);

    // Null out pointers are ignored.
    QRXUtf8ToWideDup("a", nullptr);
    QRXWideToUtf8Dup(u"a", nullptr);
    QRXUtf16ToWideDup(nullptr, 0, nullptr);
    QRXWideToUtf16Dup(u"a", nullptr, nullptr);
}

TEST(WideText, VectorsOfUnitsCopyEveryUnitUnchanged)
{
    // Zero units, a lone surrogate and U+FFFF all pass through unchanged in both directions.
    const std::u16string text(u"a\0\xD800\xFFFF", 4);
    const std::vector<uint16_t> units{u'a', 0, 0xD800, 0xFFFF};
    EXPECT_EQ(QRXVectorFromWide(text), units);
    EXPECT_EQ(QRXWideFromVector(units), text);

    // Reused outputs are replaced and resized, not appended to.
    std::vector<uint16_t> reusedUnits{1, 2, 3, 4, 5, 6};
    QRXVectorFromWide(text, reusedUnits);
    EXPECT_EQ(reusedUnits, units);
    std::u16string reusedText = u"longer old text";
    QRXWideFromVector(units, reusedText);
    EXPECT_EQ(reusedText, text);
}

namespace {

class ScopedCType {
public:
    // m_sPrevious is declared first, so it copies the current locale name before the second
    // setlocale call can overwrite the string that setlocale returned.
    explicit ScopedCType(const char* name)
        : m_sPrevious(std::setlocale(LC_CTYPE, nullptr)), m_bActive(std::setlocale(LC_CTYPE, name) != nullptr)
    {
    }
    ~ScopedCType() { std::setlocale(LC_CTYPE, m_sPrevious.c_str()); }
    ScopedCType(const ScopedCType&) = delete;
    ScopedCType& operator=(const ScopedCType&) = delete;
    bool Active() const { return m_bActive; }

private:
    std::string m_sPrevious;
    bool m_bActive;
};

}  // namespace

TEST(WideText, MultiByteUnderTheCLocale)
{
    const ScopedCType c("C");
    char buffer[8];
    // ToMultiByte returns 0 on success and nonzero on failure, leaving an empty string in the
    // buffer when it fails.
    EXPECT_EQ(CWideText(u"abc").ToMultiByte(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "abc");

    struct Failure {
        const char* name;
        std::u16string text;
        size_t size;
    };
    const Failure failures[] = {
        {"not in the character set", u"\u00E9", sizeof buffer},
        {"result and terminator do not fit", u"abc", 3},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        std::memset(buffer, 'Z', sizeof buffer);
        EXPECT_NE(CWideText(f.text).ToMultiByte(buffer, f.size), 0);
        EXPECT_EQ(buffer[0], '\0');
    }
    // A null buffer and a zero size both fail.
    EXPECT_NE(CWideText(u"abc").ToMultiByte(nullptr, 8), 0);
    EXPECT_NE(CWideText(u"abc").ToMultiByte(buffer, 0), 0);

    char* copy = nullptr;
    // On failure the Dup form still allocates an empty string.
    EXPECT_NE(CWideText(u"\u00E9").ToMultiByteDup(&copy), 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "");
    QRXMemFree(copy);
    EXPECT_NE(CWideText(u"a").ToMultiByteDup(nullptr), 0);
}

TEST(WideText, MultiByteUnderAUtf8Locale)
{
    const ScopedCType utf8("C.UTF-8");
    if (!utf8.Active())
        GTEST_SKIP() << "no C.UTF-8 locale";

    char buffer[16];
    EXPECT_EQ(CWideText(u"\u00E9\u20AC\xD83D\xDE00").ToMultiByte(buffer, sizeof buffer), 0);
    EXPECT_EQ(Hex(buffer), Hex("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
    // A lone surrogate cannot be converted, so the call fails and the buffer is emptied.
    EXPECT_NE(CWideText(u"a\xD800").ToMultiByte(buffer, sizeof buffer), 0);
    EXPECT_EQ(buffer[0], '\0');

    // The copy is sized by the bytes the locale needs, not by the units of the text.
    char* copy = nullptr;
    EXPECT_EQ(CWideText(u"\u00E9\u20AC").ToMultiByteDup(&copy), 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(Hex(copy), Hex("\xC3\xA9\xE2\x82\xAC"));
    QRXMemFree(copy);
}

TEST(WideText, FindReturnsTheFirstMatchAtOrAfterAPosition)
{
    struct Case {
        std::u16string text;
        std::u16string search;
        size_t from;
        size_t expected;
    };
    // Positions count UTF-16 units: an empty search at 1 returns 1, a start past the end gives
    // npos, and the low surrogate alone is found at unit index 2.
    const Case cases[] = {
        {u"abcabc", u"bc", 0, 1},
        {u"abcabc", u"bc", 2, 4},
        {u"abcabc", u"bc", 5, CWideText::npos},
        {u"abcabc", u"x", 0, CWideText::npos},
        {u"abc", u"", 1, 1},
        {u"abc", u"a", 100, CWideText::npos},
        {u"", u"a", 0, CWideText::npos},
        {u"a\xD83D\xDE00", u"\xDE00", 0, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CWideText(c.text).Find(c.search, c.from), c.expected) << Hex(c.text) << "/ " << Hex(c.search);
    EXPECT_EQ(CWideText(u"xabc").Find(u"abc"), 1u);
}

TEST(WideText, UnitsByIndex)
{
    const CWideText text(u"a\xD83D\xDE00");
    ASSERT_EQ(text.Length(), 3u);
    EXPECT_EQ(text[0], u'a');
    EXPECT_EQ(text[2], 0xDE00);
    // Reading at Length() or at npos gives 0.
    EXPECT_EQ(text[3], 0);
    EXPECT_EQ(text[CWideText::npos], 0);
}

TEST(WideText, ConcatenationAcceptsTextsOnEitherSide)
{
    const CWideText text(u"mid");
    EXPECT_EQ(Units(u"<" + text), u"<mid");
    EXPECT_EQ(Units(text + u">"), u"mid>");
    // A narrow right operand is decoded as UTF-8.
    EXPECT_EQ(Units(text + "\xC3\xA9"), u"mid\u00E9");
}

namespace {

std::string ReadFile(const std::filesystem::path& path)
{
    // Binary mode keeps every byte, with no newline translation.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// __FILE__ may be relative to the build directory (ccache rewrites paths for reuse across clones),
// so the fixture folder is looked for from each parent of the test program and of the working
// directory.
std::filesystem::path FixtureFolder()
{
    namespace fs = std::filesystem;
    // Two levels up from this source file, then data/wide_text.
    const fs::path relative = fs::path(__FILE__).parent_path().parent_path() / "data" / "wide_text";
    std::error_code error;
    // The error_code overloads keep a missing /proc entry from throwing. A failed read_symlink
    // gives an empty path, and that start is skipped.
    for (fs::path start : {fs::read_symlink("/proc/self/exe", error).parent_path(), fs::current_path(error)}) {
        for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
            const fs::path candidate = dir / relative;
            if (fs::exists(candidate / "corpus_utf8.txt", error))
                return candidate;
            // The root is its own parent, so the search stops there.
            if (dir == dir.parent_path())
                break;
        }
    }
    // Falls back to the bare relative path; if the files are not there, ReadFile returns empty and
    // the ASSERT prints the folder.
    return relative;
}

}  // namespace

TEST(WideText, CorpusRoundTripMatchesIconv)
{
    const std::filesystem::path folder = FixtureFolder();
    const std::string utf8 = ReadFile(folder / "corpus_utf8.txt");
    const std::string utf16le = ReadFile(folder / "corpus_utf16le.bin");
    ASSERT_FALSE(utf8.empty()) << folder;
    ASSERT_EQ(utf16le.size() % 2, 0u);

    std::u16string expected;
    for (size_t i = 0; i < utf16le.size(); i += 2)
        expected.push_back(char16_t(uint8_t(utf16le[i]) | uint8_t(utf16le[i + 1]) << 8));
    // The corpus must contain surrogate pairs, or the round trip would not test them.
    ASSERT_NE(expected.find(u'\xD83D'), std::u16string::npos) << "the corpus should hold 4-byte characters";

    // Both directions must match the reference files, through CWideText and through the free
    // functions.
    const CWideText text(utf8.c_str());
    EXPECT_EQ(Units(text), expected);
    EXPECT_EQ(QRXUtf8ToWide(utf8), expected);
    EXPECT_EQ(std::string(text.ToUtf8()), utf8);
    EXPECT_EQ(QRXWideToUtf8(expected), utf8);
}
