/*
 * Runs each text helper of the runtime through tables of cases. Each row gives an input and the
 * exact result the helper must give, and a loop feeds the rows through the helper. Number-list
 * parsing, bounded printf into char and char16_t buffers, and formatting into a CWideText come
 * first. ASCII-only case folding, splitting, replacing, trimming, strict number conversion and URL
 * and XML escaping follow. Output containers start with a sentinel entry, so the checks show that
 * helpers append rather than replace. The Units helpers turn CWideText values into std::u16string
 * so gtest can compare and print them.
 */
#include "runtime/text_utilities.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using QRX::CWideText;

namespace {

// Copies exactly Length() units from c_str(), so the stored length decides the result even when
// the text holds zero units.
std::u16string Units(const CWideText& text)
{
    return std::u16string(text.c_str(), text.Length());
}

// Keeps the input order, so the comparison checks the order of the fields as well as their
// content.
std::vector<std::u16string> Units(const std::vector<CWideText>& texts)
{
    std::vector<std::u16string> result;
    for (const CWideText& text : texts)
        result.push_back(Units(text));
    return result;
}

// ---- Number lists --------------------------------------------------------------------------------

struct NumberListCase {
    const char* text;
    // A null separator lets both . and , act as decimal separators, as the first row shows; an
    // empty separator gives the same split as null in the last row.
    const char* listSeparator;
    std::vector<double> expected;
};

TEST(ParseNumberList, ReadsTokensAndStopsWhereTheRulesSay)
{
    // Whitespace still ends a token when "," is the list separator, so "1.5 2,5" gives 1.5, 2 and
    // 5. The separator that is not the list separator acts as the decimal point: with ".",
    // "1,5.2,5" gives 1.5 and 2.5. Values such as -1.5E-2 are written as the products of 0.1 the
    // parser is expected to produce, because == allows no rounding slack. In the failed-token row,
    // 1..5, +-1 and 1.5E3E are dropped while 1.5E3+ still gives 1500, so the count is 2.
    const NumberListCase cases[] = {
        {"1.5 2,5", nullptr, {1.5, 2.5}},
        {"1.5,2.5", ",", {1.5, 2.5}},
        {"1,5.2,5", ".", {1.5, 2.5}},
        {"1.5 2,5", ",", {1.5, 2, 5}},
        {"1;2.5;3,5", ";", {1, 2.5, 3.5}},
        {" \t7\n8\r\v9\f", nullptr, {7, 8, 9}},
        {"1 x 2", nullptr, {1}},            // the scan ends at x
        {"1 2.5e3", nullptr, {1}},          // ends at the small e, dropping 2.5
        {"1 1E3 2", nullptr, {1, 2}},       // an exponent needs a decimal separator
        {"1.5E3 1.5E+2", nullptr, {1500, 150}},
        {"-1.5E-2", nullptr, {-1.5 * 0.1 * 0.1}},
        {"5-3", nullptr, {-53}},            // a late sign applies to the whole token
        {"-.5 +2", nullptr, {-0.5, 2}},
        {"1..5 +-1 1.5E3E 1.5E3+ 7", nullptr, {1500, 7}},  // failed tokens are skipped
        {"1.5E3- 2", nullptr, {1.5 * 0.1 * 0.1 * 0.1, 2}}, // a sign after exponent digits
        {"", nullptr, {}},
        {nullptr, nullptr, {}},
        {"3 4", "", {3, 4}},
    };
    for (const NumberListCase& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        // The leading 42 shows that the parser appends after existing entries and that its return
        // value counts only what it added.
        std::vector<double> numbers{42};  // appended to, never cleared
        const size_t count = QRXParseNumberList(c.text, numbers, c.listSeparator);
        EXPECT_EQ(count, c.expected.size());
        std::vector<double> expected{42};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(numbers, expected);
    }
}

TEST(ParseNumberList, SingleTokens)
{
    // Unlike the list scan, a single token passes over characters it does not understand, yet an
    // exponent with no decimal separator still fails. An empty optional means the token must be
    // rejected and nothing appended.
    const struct {
        const char* token;
        std::optional<double> expected;
    } cases[] = {
        {"5-3", -53},
        {"1E3", std::nullopt},
        {"1.5x", 1.5},  // other characters are skipped
        {"0.125", 0.0 + 0.1 * 1 + std::pow(0.1, 2) * 2 + std::pow(0.1, 3) * 5},
        {"1.0E99999999999", std::numeric_limits<double>::infinity()},  // exponent saturates, quickly
        {"1.0E-99999999999", 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        std::vector<double> numbers;
        // The return value must match whether a value is expected, and the vector is checked
        // separately to show that a rejected token appends nothing.
        EXPECT_EQ(QRXParseNumberToken(c.token, numbers, ",."), c.expected.has_value());
        if (c.expected)
            EXPECT_EQ(numbers, std::vector<double>{*c.expected});
        else
            EXPECT_TRUE(numbers.empty());
    }
    std::vector<double> numbers;
    EXPECT_FALSE(QRXParseNumberToken(nullptr, numbers, ",."));
}

TEST(ParseNumberList, TokensOf128CharactersOrMoreAreSkipped)
{
    // 127 characters, the longest length still parsed; it stands for 1e126, so checking > 9e125 is
    // enough.
    const std::string longest = "1" + std::string(126, '0');
    const std::string tooLong = "1" + std::string(127, '0');
    const std::string huge = std::string(100000, '9');

    std::vector<double> numbers;
    EXPECT_EQ(QRXParseNumberList((longest + " 2").c_str(), numbers, nullptr), 2u);
    ASSERT_EQ(numbers.size(), 2u);
    EXPECT_GT(numbers[0], 9e125);

    numbers.clear();
    // The tokens are tooLong, 2, huge and 3; the two over-long ones are skipped, so only 2 and 3
    // arrive and the count is 2.
    EXPECT_EQ(QRXParseNumberList((tooLong + " 2 " + huge + ",3").c_str(), numbers, ","), 2u);
    EXPECT_EQ(numbers, (std::vector<double>{2, 3}));

    numbers.clear();
    EXPECT_FALSE(QRXParseNumberToken(tooLong.c_str(), numbers, ",."));
    EXPECT_TRUE(numbers.empty());
}

// ---- Bounded printf ------------------------------------------------------------------------------

TEST(BoundedPrintf, CutsAtSizeMinusOneAndReportsIt)
{
    // "abcdefg8" has 8 characters, so size 9 fits it with its terminator and returns 8. Any
    // smaller size keeps size-1 characters, terminates them and returns -1: size 5 keeps "abcd".
    const struct {
        size_t size;
        int expected;
        const char* text;
    } cases[] = {
        {9, 8, "abcdefg8"},
        {8, -1, "abcdefg"},
        {5, -1, "abcd"},
        {1, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        char narrow[16];
        // Filling the buffer with # lets the check at index size see whether anything was written
        // beyond the size given.
        std::memset(narrow, '#', sizeof narrow);
        EXPECT_EQ(QRXsprintf(narrow, c.size, "%s%d", "abcdefg", 8), c.expected);
        EXPECT_STREQ(narrow, c.text);
        EXPECT_EQ(narrow[c.size], '#');  // nothing written past the buffer

        char16_t wide[16];
        std::fill(std::begin(wide), std::end(wide), u'#');
        // In the wide form %hs takes a char string, so the same narrow argument serves both calls.
        EXPECT_EQ(QRXswprintf(wide, c.size, u"%hs%d", "abcdefg", 8), c.expected);
        EXPECT_EQ(std::u16string(wide), CWideText(c.text).c_str());
        EXPECT_EQ(wide[c.size], u'#');
    }
}

TEST(BoundedPrintf, RefusesUnusableArguments)
{
    char narrow[4] = "xyz";
    // A size of 0 must leave the buffer as it was. A null format still writes an empty string into
    // a usable buffer and returns -1.
    EXPECT_EQ(QRXsprintf(narrow, 0, "%d", 1), -1);
    EXPECT_STREQ(narrow, "xyz");
    EXPECT_EQ(QRXsprintf(nullptr, 10, "%d", 1), -1);
    EXPECT_EQ(QRXsprintf(narrow, sizeof narrow, nullptr), -1);
    EXPECT_STREQ(narrow, "");

    char16_t wide[4] = u"xyz";
    EXPECT_EQ(QRXswprintf(wide, 0, u"%d", 1), -1);
    EXPECT_EQ(QRXswprintf(nullptr, 10, u"%d", 1), -1);
    EXPECT_EQ(QRXswprintf(wide, 4, nullptr), -1);
    EXPECT_EQ(wide[0], u'\0');
}

TEST(BoundedPrintf, FollowsTheWindowsSizeRules)
{
    char narrow[64];
    // As expected here, I64 takes a 64-bit argument, l makes %X take 32 bits, and %ls takes a
    // char16_t string that is written as UTF-8. The result is 2+1+8+1+2 = 14 bytes, because é
    // takes two bytes.
    EXPECT_EQ(QRXsprintf(narrow, sizeof narrow, "%I64d %lX %ls", int64_t(-5), 0xFFFFFFFFu, u"\u00e9"), 14);
    EXPECT_STREQ(narrow, "-5 FFFFFFFF \xC3\xA9");
}

// ---- Formatting into a value ---------------------------------------------------------------------

TEST(WideTextFormat, WideFormsKeep8095UnitsAndAnEmptyResultKeepsTheText)
{
    // 9000 units are over the limit, so Printf and Format both keep the first 8095.
    const std::u16string long9000(9000, u'x');
    CWideText text(u"before");
    EXPECT_EQ(Units(text.Printf(u"%s", long9000.c_str())), std::u16string(8095, u'x'));

    text = CWideText(u"before");
    EXPECT_EQ(text.Format(u"%s", long9000.c_str()), 8095);
    EXPECT_EQ(Units(text), std::u16string(8095, u'x'));

    text = CWideText(u"before");
    // An empty result from the wide forms, or a null format, leaves the previous text in place.
    EXPECT_EQ(Units(text.Printf(u"%s", u"")), u"before");
    EXPECT_EQ(text.Format(u""), 0);
    EXPECT_EQ(text.Format(static_cast<const char16_t*>(nullptr)), 0);
    EXPECT_EQ(Units(text), u"before");

    // %hs decodes its char argument as UTF-8, and the count is in UTF-16 units: "5-é-z" gives 5.
    EXPECT_EQ(text.Format(u"%d-%hs-%s", 5, "\xC3\xA9", u"z"), 5);
    EXPECT_EQ(Units(text), u"5-\u00e9-z");
    EXPECT_EQ(text.Format(u"plain"), 5);
    EXPECT_EQ(Units(text), u"plain");
}

TEST(WideTextFormat, NarrowFormDecodesAndReportsACut)
{
    CWideText text(u"before");
    // The narrow form returns the bytes printed, not the units stored. h, the two bytes of é, |
    // and 7 make 5, while the text holds 4 units.
    EXPECT_EQ(text.Format("%s|%d", "h\xC3\xA9", 7), 5);
    EXPECT_EQ(Units(text), u"h\u00e9|7");

    EXPECT_EQ(text.Format("%s", "\xE9t\xE9"), 3);  // not UTF-8: widened
    EXPECT_EQ(Units(text), u"\u00e9t\u00e9");

    EXPECT_EQ(text.Format(static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(Units(text), u"\u00e9t\u00e9");
    EXPECT_EQ(text.Format("%s", ""), 0);  // unlike the wide form, an empty result replaces the text
    EXPECT_EQ(Units(text), u"");

    // A cut returns -1 instead of a count, yet the first 8095 units are still stored.
    EXPECT_EQ(text.Format("%s", std::string(9000, 'a').c_str()), -1);
    EXPECT_EQ(Units(text), std::u16string(8095, u'a'));
}

TEST(WideTextFormat, WideCutNeverSplitsASurrogatePair)
{
    // The text is 8094 + 2 + 1 = 8097 units. A cut at 8095 would keep only the first half of the
    // pair, so the whole pair goes, 8094 units remain, and 8094 is also the count returned.
    const std::u16string printed = std::u16string(8094, u'x') + u"\U0001F600" + u"y";
    CWideText text;
    EXPECT_EQ(text.Format(u"%s", printed.c_str()), 8094);
    EXPECT_EQ(Units(text), std::u16string(8094, u'x'));
}

TEST(WideTextFormat, NarrowCutInsideACharacterKeepsTheTextUtf8)
{
    // 8096 bytes: the cut at 8095 splits the last character. The rest must still decode as UTF-8,
    // not fall back to byte widening as a whole.
    const std::string printed = "\xC3\xA9" + std::string(8092, 'a') + "\xC3\xA9";
    CWideText text;
    EXPECT_EQ(text.Format("%s", printed.c_str()), -1);
    // Only the stray first byte of the last é is dropped. The leading é still decodes, which
    // leaves é followed by 8092 a.
    EXPECT_EQ(Units(text), u"\u00e9" + std::u16string(8092, u'a'));
}

// ---- Comparison ----------------------------------------------------------------------------------

TEST(CompareNoCase, FoldsAsciiLettersOnly)
{
    // Only the sign of the result is checked, and n = SIZE_MAX picks the unbounded form. '_' is
    // 0x5F, below 'a' at 0x61 once A is folded, though above 'A' at 0x41. Null compares as empty
    // text, and é and É stay different.
    const struct {
        const char16_t* a;
        const char16_t* b;
        size_t n;
        int sign;
    } cases[] = {
        {u"abc", u"ABC", SIZE_MAX, 0},
        {u"a", u"b", SIZE_MAX, -1},
        {u"B", u"a", SIZE_MAX, 1},
        {u"_", u"A", SIZE_MAX, -1},  // letters compare as lower case
        {u"abc", u"ab", SIZE_MAX, 1},
        {u"abc", u"ABD", 2, 0},
        {u"\u00e9", u"\u00c9", SIZE_MAX, 1},
        {nullptr, u"", SIZE_MAX, 0},
        {u"x", nullptr, SIZE_MAX, 1},
    };
    for (const auto& c : cases) {
        const int result = c.n == SIZE_MAX ? QRXWideCompareNoCase(c.a, c.b) : QRXWideCompareNoCaseN(c.a, c.b, c.n);
        // (result > 0) - (result < 0) reduces any magnitude to -1, 0 or 1.
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << (c.a ? CWideText(c.a).ToUtf8() : "(null)");
    }
    EXPECT_TRUE(CWideText(u"Hello").EqualsNoCase(u"hELLO"));
    EXPECT_FALSE(CWideText(u"Hello").EqualsNoCase(u"hELL"));
    // With a length of 5 only "http:" is compared and the rest of the text is ignored, but "https"
    // already differs from "HTTP:" at the fifth unit.
    EXPECT_TRUE(CWideText(u"http://host").EqualsNoCase(u"HTTP:", 5));
    EXPECT_FALSE(CWideText(u"https://host").EqualsNoCase(u"HTTP:", 5));
}

TEST(EndsWith, ExactOrIgnoringAsciiCase)
{
    // The longer suffix .vav does not match av. The empty suffix matches both x and the empty
    // text. Ignoring case leaves É and é unequal.
    const struct {
        const char16_t* text;
        const char16_t* suffix;
        bool ignoreCase;
        bool expected;
    } cases[] = {
        {u"image.VAV", u".vav", true, true},
        {u"image.VAV", u".vav", false, false},
        {u"image.vav", u".vav", false, true},
        {u"av", u".vav", true, false},
        {u"x", u"", false, true},
        {u"", u"", true, true},
        {u"\u00c9COLE", u"\u00e9cole", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CWideText(c.text).EndsWith(c.suffix, c.ignoreCase), c.expected)
            << CWideText(c.text).ToUtf8() << " / " << CWideText(c.suffix).ToUtf8() << " " << c.ignoreCase;
}

// The host may set any locale; folding stays that of the default one.
TEST(CaseFolding, IgnoresTheProcessLocale)
{
    // Copied into a std::string because the pointer that setlocale returns may be overwritten by
    // the next setlocale call.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    // The skip happens only when the switch failed, so the locale is then unchanged and needs no
    // restoring.
    if (!std::setlocale(LC_ALL, "C.UTF-8"))
        GTEST_SKIP() << "no C.UTF-8 locale";
    EXPECT_FALSE(CWideText(u"\u00e9").EqualsNoCase(u"\u00c9"));
    // Only ASCII letters change case: é is left as it is by ToUpper, and É by ToLower.
    EXPECT_EQ(Units(CWideText(u"Ab-\u00e9").ToUpper()), u"AB-\u00e9");
    EXPECT_EQ(Units(CWideText(u"Ab-\u00c9").ToLower()), u"ab-\u00c9");
    // Escaping still writes lower-case hex after the locale switch.
    EXPECT_EQ(QRXUrlEscape(u"\u00e9a"), "%e9a");
    std::setlocale(LC_ALL, previous.c_str());
}

// ---- Editing -------------------------------------------------------------------------------------

TEST(Split, FieldsAndSeparatorCount)
{
    // count is the number of separators found, not the number of fields. Without keepEmpty, empty
    // fields are left out. With it, an empty text gives one empty field and a trailing separator
    // gives a trailing empty field.
    const struct {
        const char16_t* text;
        const char16_t* separator;
        bool keepEmpty;
        std::vector<std::u16string> fields;
        size_t count;
    } cases[] = {
        {u"a,,b", u",", false, {u"a", u"b"}, 2},
        {u"a,,b", u",", true, {u"a", u"", u"b"}, 2},
        {u"a,", u",", false, {u"a"}, 1},
        {u"a,", u",", true, {u"a", u""}, 1},
        {u",a", u",", true, {u"", u"a"}, 1},
        {u"abc", u",", false, {u"abc"}, 0},
        {u"", u",", false, {}, 0},
        {u"", u",", true, {u""}, 0},
        {u"a::b::", u"::", true, {u"a", u"b", u""}, 2},
        {u":::", u"::", true, {u"", u":"}, 1},  // occurrences do not overlap
        {u"abc", u"", true, {u"abc"}, 0},       // an empty separator never occurs
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(CWideText(c.text).ToUtf8());
        // Fields are appended after the existing "kept" entry.
        std::vector<CWideText> fields{u"kept"};
        EXPECT_EQ(CWideText(c.text).Split(c.separator, fields, c.keepEmpty), c.count);
        std::vector<std::u16string> expected{u"kept"};
        expected.insert(expected.end(), c.fields.begin(), c.fields.end());
        EXPECT_EQ(Units(fields), expected);
    }
}

TEST(Split, SourceMayLiveInTheOutputList)
{
    std::vector<CWideText> fields{u"a,b,c,d,e,f,g,h,i"};
    // Asks the vector to drop its spare capacity, so appending fields is likely to reallocate the
    // storage that holds the source while Split still reads it.
    fields.shrink_to_fit();
    // Eight commas give nine fields. The source stays at index 0, and the fields take indexes 1 to
    // 9.
    EXPECT_EQ(fields[0].Split(u",", fields, true), 8u);
    ASSERT_EQ(fields.size(), 10u);
    EXPECT_EQ(Units(fields[9]), u"i");
}

TEST(ReplaceAll, ResumesAfterEachReplacement)
{
    // The search resumes after each inserted replacement, so "aaa" with a→aa stops after three
    // matches instead of matching its own output. With an empty replacement, "aaaa" loses the a at
    // 0 and becomes "aaa". The search resumes at 1 and removes that a, giving "aa". It then
    // resumes at 2, the end, so the count is 2. A start past the end matches nothing.
    const struct {
        const char16_t* text;
        const char16_t* search;
        const char16_t* replacement;
        size_t start;
        const char16_t* expected;
        size_t count;
    } cases[] = {
        {u"aaa", u"a", u"aa", 0, u"aaaaaa", 3},
        {u"abab", u"ab", u"", 0, u"ab", 1},  // the unit after a removal is skipped
        {u"aaaa", u"a", u"", 0, u"aa", 2},
        {u"abab", u"ab", u"x", 0, u"xx", 2},
        {u"abab", u"ab", u"x", 1, u"abx", 1},
        {u"a.b.c", u".", u"\\.", 0, u"a\\.b\\.c", 2},
        {u"abc", u"", u"x", 0, u"abc", 0},
        {u"abc", u"d", u"x", 0, u"abc", 0},
        {u"abc", u"c", u"x", 10, u"abc", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(CWideText(c.text).ToUtf8());
        CWideText text(c.text);
        EXPECT_EQ(text.ReplaceAll(c.search, c.replacement, c.start), c.count);
        EXPECT_EQ(Units(text), c.expected);
    }
    CWideText self(u"abc");
    // With the text as its own search and its own replacement, one match replaces the whole text
    // with itself.
    EXPECT_EQ(self.ReplaceAll(self, self), 1u);
    EXPECT_EQ(Units(self), u"abc");
}

TEST(Substring, ClampsInsteadOfThrowing)
{
    // A start at or past the length gives empty text, and a count past the end stops at the end.
    const CWideText text(u"abcdef");
    EXPECT_EQ(Units(text.Substring(2, 3)), u"cde");
    EXPECT_EQ(Units(text.Substring(2)), u"cdef");
    EXPECT_EQ(Units(text.Substring(0, 100)), u"abcdef");
    EXPECT_EQ(Units(text.Substring(6, 1)), u"");
    EXPECT_EQ(Units(text.Substring(7, 1)), u"");
}

TEST(Trim, RemovesUnitsOfTheSetFromTheEnds)
{
    enum class End { Both, Start, Finish };
    // An empty or null set removes nothing.
    const struct {
        const char16_t* text;
        const char16_t* set;
        End end;
        const char16_t* expected;
    } cases[] = {
        {u"   ", u" \t", End::Both, u""},
        {u" \ta b\t ", u" \t", End::Both, u"a b"},
        {u"\r\nBrand\r\n", u" \t\r\n", End::Both, u"Brand"},
        {u"xxabxx", u"x", End::Start, u"abxx"},
        {u"xxabxx", u"x", End::Finish, u"xxab"},
        {u" abc ", u"", End::Both, u" abc "},
        {u" abc ", nullptr, End::Both, u" abc "},
    };
    for (const auto& c : cases) {
        CWideText text(c.text);
        CWideText& result = c.end == End::Both ? text.Trim(c.set) : c.end == End::Start ? text.TrimStart(c.set)
                                                                                       : text.TrimEnd(c.set);
        // Each form returns a reference to the object it changed, never to a copy.
        EXPECT_EQ(&result, &text);
        EXPECT_EQ(Units(text), c.expected) << CWideText(c.text).ToUtf8();
    }
}

// ---- Numbers -------------------------------------------------------------------------------------

TEST(ToInt32, WholeTextWithOptionalSignInRange)
{
    // Only the whole text is accepted, as ASCII digits with at most one leading sign. Spaces, a
    // hex prefix, a decimal point and non-ASCII digits fail. On failure the value is 0;
    // -2147483648 is accepted but 2147483648 is not.
    const struct {
        const char16_t* text;
        int32_t value;
        bool ok;
    } cases[] = {
        {u"-2147483648", INT32_MIN, true},
        {u"2147483647", INT32_MAX, true},
        {u"2147483648", 0, false},
        {u"-2147483649", 0, false},
        {u"+7", 7, true},
        {u"007", 7, true},
        {u"-0", 0, true},
        {u"", 0, false},
        {u"-", 0, false},
        {u"+", 0, false},
        {u" 7", 0, false},
        {u"7 ", 0, false},
        {u"12a", 0, false},
        {u"0x10", 0, false},
        {u"1.0", 0, false},
        {u"\u0663", 0, false},  // a non-ASCII digit
    };
    for (const auto& c : cases) {
        // ok starts as the opposite of the expected value, so the check shows the call writes it
        // on success and on failure.
        bool ok = !c.ok;
        EXPECT_EQ(CWideText(c.text).ToInt32(&ok), c.value) << CWideText(c.text).ToUtf8();
        EXPECT_EQ(ok, c.ok) << CWideText(c.text).ToUtf8();
    }
    // The flag argument may be left out.
    EXPECT_EQ(CWideText(u"12").ToInt32(), 12);
}

TEST(ToInt64AndDouble, ParseOrFailWithZero)
{
    bool ok = false;
    EXPECT_EQ(CWideText(u"-9223372036854775808").ToInt64(&ok), INT64_MIN);
    EXPECT_TRUE(ok);
    EXPECT_EQ(CWideText(u"9223372036854775808").ToInt64(&ok), 0);
    EXPECT_FALSE(ok);

    const struct {
        const char16_t* text;
        double value;
        bool ok;
    } cases[] = {
        {u"1.5", 1.5, true},
        {u"-2.5e3", -2500, true},
        {u"1E+2", 100, true},
        {u"1e", 0, false},
        {u"1E", 0, false},
        {u"1e+", 0, false},
        {u"1-", 0, false},
        {u"abc", 0, false},
        {u"", 0, false},
        {u"1.5 ", 0, false},
    };
    for (const auto& c : cases) {
        ok = !c.ok;
        EXPECT_EQ(CWideText(c.text).ToDouble(&ok), c.value) << CWideText(c.text).ToUtf8();
        EXPECT_EQ(ok, c.ok) << CWideText(c.text).ToUtf8();
    }
}

TEST(SplitDouble, AnalysesThePrintedDigits)
{
    // Each output starts at 99, so every check shows the call wrote it.
    uint64_t integerPart = 99;
    double fraction = 99;
    int separator = 99, digits = 99, sign = 99;

    // 12.5 gives integer part 12, fraction 0.5, a separator after 2 digits, 3 digits in all and
    // sign +1. The fractions are built from powers of 0.1 because they are compared with ==.
    ASSERT_TRUE(QRXSplitDouble(12.5, integerPart, fraction, separator, digits, sign));
    EXPECT_EQ(integerPart, 12u);
    EXPECT_EQ(fraction, 0.1 * 5);
    EXPECT_EQ(separator, 2);
    EXPECT_EQ(digits, 3);
    EXPECT_EQ(sign, 1);

    // The leading 0 of 0.25 counts as a digit, so the separator is at 1 and there are 3 digits;
    // the sign comes out as -1.
    ASSERT_TRUE(QRXSplitDouble(-0.25, integerPart, fraction, separator, digits, sign));
    EXPECT_EQ(integerPart, 0u);
    EXPECT_EQ(fraction, 0.0 + 0.1 * 2 + std::pow(0.1, 2) * 5);
    EXPECT_EQ(separator, 1);
    EXPECT_EQ(digits, 3);
    EXPECT_EQ(sign, -1);

    ASSERT_TRUE(QRXSplitDouble(100, integerPart, fraction, separator, digits, sign));
    EXPECT_EQ(integerPart, 100u);
    EXPECT_EQ(separator, 3);
    EXPECT_EQ(digits, 3);

    EXPECT_FALSE(QRXSplitDouble(1e300, integerPart, fraction, separator, digits, sign));
    EXPECT_FALSE(QRXSplitDouble(std::nan(""), integerPart, fraction, separator, digits, sign));
    EXPECT_FALSE(QRXSplitDouble(-INFINITY, integerPart, fraction, separator, digits, sign));

    char buffer[4] = "abc";
    // The failing call leaves the buffer as it was.
    EXPECT_FALSE(QRXFormatDoubleDigits(13, 1.5, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "abc");
}

// ---- Escaping ------------------------------------------------------------------------------------

TEST(UrlUnescape, DecodesEscapesThenTheNarrowRule)
{
    // As the rows show, %4g gives 0x04 and consumes the g, while %zz and %0x give 0. A zero,
    // decoded or raw, is dropped. A % at the end with fewer than two characters after it stays as
    // written, and + is not turned into a space.
    const struct {
        std::string text;
        std::u16string expected;
    } cases[] = {
        {"a%41%zz%4", u"aA%4"},  // %zz parses to 0, which is dropped
        {"%C3%A9", u"\u00e9"},   // UTF-8 when valid
        {"%E9t%E9", u"\u00e9t\u00e9"},  // else each byte widened
        {"%4g", u"\u0004"},      // parsing stops at the first non-hex digit
        {"%%41", u"%A"},
        {"%00abc", u"abc"},
        {std::string("a\0b", 3), u"ab"},
        {"a+b%20c", u"a+b c"},
        {"%", u"%"},
        {"%4", u"%4"},
        {"%0x", u""},
        {"", u""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Units(QRXUrlUnescape(c.text)), c.expected) << c.text;
    // The const char* overload decodes like the std::string one, and null gives empty text.
    EXPECT_EQ(Units(QRXUrlUnescape("a%41")), u"aA");
    EXPECT_EQ(Units(QRXUrlUnescape(static_cast<const char*>(nullptr))), u"");
}

TEST(UrlEscape, KeepsAsciiLettersAndDigits)
{
    // Every unit except ASCII letters and digits, including - _ . ~ /, becomes % followed by
    // lower-case hex of at least two digits. A zero unit gives %00, and U+4E2D needs four digits,
    // giving %4e2d.
    const struct {
        std::u16string text;
        std::string expected;
    } cases[] = {
        {u"aZ9", "aZ9"},
        {u"a b", "a%20b"},
        {u"-_.~/", "%2d%5f%2e%7e%2f"},
        {u"\u00e9", "%e9"},
        {u"\u4e2d", "%4e2d"},
        {std::u16string(u"a\0b", 3), "a%00b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QRXUrlEscape(c.text), c.expected) << c.expected;
}

TEST(XmlEscape, ReplacesTheFiveSpecialCharacters)
{
    const struct {
        const char16_t* text;
        const char16_t* expected;
    } cases[] = {
        {u"a<b&c'", u"a&lt;b&amp;c&apos;"},
        {u"\"x\">", u"&quot;x&quot;&gt;"},
        {u"plain \u00e9", u"plain \u00e9"},
        {u"", u""},
    };
    for (const auto& c : cases) {
        // The destination's earlier text is replaced, not appended to.
        CWideText destination(u"previous");
        QRXXmlEscape(c.text, destination);
        EXPECT_EQ(Units(destination), c.expected) << CWideText(c.text).ToUtf8();
    }
    CWideText same(u"<&>");
    // Source and destination may be the same object.
    QRXXmlEscape(same, same);
    EXPECT_EQ(Units(same), u"&lt;&amp;&gt;");
}

TEST(CharInSet, FindsOnlyRealCharacters)
{
    // The terminating zero of the set does not count as a member, and a null set holds nothing.
    EXPECT_TRUE(QRXCharInSet('b', "abc"));
    EXPECT_FALSE(QRXCharInSet('d', "abc"));
    EXPECT_FALSE(QRXCharInSet('\0', "abc"));
    EXPECT_FALSE(QRXCharInSet('a', nullptr));
}

}  // namespace
