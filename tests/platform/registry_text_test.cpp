/*
 * Tests the text helpers that map registry key names to directory entry names and back, compare
 * names, and write and read quoted UTF-16 text. Each escape case is checked in both directions. A
 * randomized run feeds arbitrary UTF-16 unit sequences, biased towards surrogates and control
 * units, through the quoted form and through the key name escape. Separate tables list directory
 * names and quoted lines that the readers must refuse.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/registry_text.h"

namespace {

using namespace QRX::platform::detail;

// One key name paired with the exact file name it must escape to; each pair is checked in both
// directions.
struct EscapeCase {
    std::u16string name;
    std::string fileName;
};

TEST(RegistryKeyNames, EscapeAndUnescapeRoundTrip)
{
    // The cases show the rule. '/', '%', control units, a leading '.' and unpaired surrogates
    // become '%' plus four upper-case hex digits of the unit, so "a/b" gives "a%002Fb". A '.'
    // after the first unit stays as it is. Other non-ASCII text, paired surrogates included,
    // becomes UTF-8, so U+00E9 gives the bytes C3 A9.
    const EscapeCase cases[] = {
        {u"Plain Name-1_2", "Plain Name-1_2"},
        {u"a/b", "a%002Fb"},
        {u"100%", "100%0025"},
        {u".values", "%002Evalues"},
        {u"..", "%002E."},
        {u"mid.dot", "mid.dot"},
        {u"tab\there", "tab%0009here"},
        {u"del\x7F", "del%007F"},
        {u"caf\u00E9", "caf\xC3\xA9"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"lone\xD800", "lone%D800"},
        {u"\xDC00x", "%DC00x"},
        {std::u16string(u"nul\0nul", 7), "nul%0000nul"},
    };
    for (const EscapeCase& c : cases) {
        EXPECT_EQ(EscapeKeyName(c.name), c.fileName);
        std::u16string back;
        // ASSERT ends the test at the first file name that fails to unescape, and the file name is
        // streamed into the failure message.
        ASSERT_TRUE(UnescapeKeyName(c.fileName, back)) << c.fileName;
        EXPECT_EQ(back, c.name) << c.fileName;
    }
}

// Each entry must be refused so that a directory with that name is not listed as a key. The list
// includes spellings that would unescape to the same name as a canonical one, so each key name
// keeps a single file name.
TEST(RegistryKeyNames, ForeignDirectoryNamesAreNotKeys)
{
    const std::string fileNames[] = {
        "",            // nothing
        ".values",     // the store's own files
        ".lock",
        "%0041",       // another spelling of "A"
        "%002e",       // lower-case escape digits: another spelling
        "a%2F",        // short escape
        "a%00zz",      // not hexadecimal
        "%005C",       // a backslash, which no key path can address
        "back\\slash",
        "tab\tname",   // a raw control character
        "bad\xC3",     // cut UTF-8
        "\xED\xA0\x80",  // an encoded surrogate
        "\xC0\xAF",    // an overlong form
    };
    for (const std::string& fileName : fileNames) {
        std::u16string name;
        EXPECT_FALSE(UnescapeKeyName(fileName, name)) << fileName;
    }
}

// Only ASCII letters are folded, so "É" and "é" stay different. A proper prefix compares as less:
// "ab" sorts before "ABC".
TEST(RegistryKeyNames, CompareFoldsAsciiLettersOnly)
{
    EXPECT_TRUE(RegistryNamesEqual(u"ZOVO Proxy", u"zovo PROXY"));
    EXPECT_FALSE(RegistryNamesEqual(u"\u00C9", u"\u00E9"));
    EXPECT_FALSE(RegistryNamesEqual(u"ab", u"abc"));
    EXPECT_LT(CompareRegistryNames(u"alpha", u"Beta"), 0);
    EXPECT_GT(CompareRegistryNames(u"Gamma", u"beta"), 0);
    EXPECT_LT(CompareRegistryNames(u"ab", u"ABC"), 0);
    // '_' lies between the upper- and lower-case letters: letters order as lower case.
    EXPECT_GT(CompareRegistryNames(u"B", u"_"), 0);
}

TEST(RegistryQuotedText, KnownForms)
{
    const std::pair<std::u16string, std::string> cases[] = {
        {u"", "\"\""},
        {u"2.500000", "\"2.500000\""},
        {u"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
        {u"line\nbreak", "\"line\\u000Abreak\""},
        {u"\u00FCber \U0001F600", "\"\xC3\xBC" "ber \xF0\x9F\x98\x80\""},
        {u"\xDFFF\xD800", "\"\\uDFFF\\uD800\""},
        {std::u16string(u"\0", 1), "\"\\u0000\""},
    };
    for (const auto& [text, quoted] : cases) {
        std::string out;
        AppendQuoted(text, out);
        EXPECT_EQ(out, quoted);
        size_t position = 0;
        std::u16string back;
        ASSERT_TRUE(ReadQuoted(out, position, back)) << quoted;
        EXPECT_EQ(back, text);
        // A position equal to the output size shows ReadQuoted consumed exactly the quoted form,
        // closing quote included, and nothing beyond it.
        EXPECT_EQ(position, out.size());
    }
}

// The fixed seed makes all 500 rounds use the same inputs on every run, so a failure reproduces.
TEST(RegistryQuotedText, AnyUnitSequenceRoundTrips)
{
    std::mt19937 random(1234);
    // Bias towards the awkward units: surrogates, controls, quotes and backslashes.
    const char16_t awkward[] = {0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0, u'\n', u'"', u'\\', 0x7F, 0xFFFF, 0xFFFE, u'%'};
    for (int round = 0; round < 500; ++round) {
        std::u16string text;
        // Lengths run from 0 to 23 units, and about one unit in three is drawn from the awkward
        // list.
        const size_t length = random() % 24;
        for (size_t i = 0; i < length; ++i) {
            if (random() % 3 == 0)
                text += awkward[random() % std::size(awkward)];
            else
                text += static_cast<char16_t>(random() % 0x10000);
        }
        std::string out;
        AppendQuoted(text, out);
        size_t position = 0;
        std::u16string back;
        ASSERT_TRUE(ReadQuoted(out, position, back));
        ASSERT_EQ(back, text);

        // Key names are never empty and never hold a backslash; any other unit sequence survives.
        if (text.empty() || text.find(u'\\') != std::u16string::npos)
            continue;
        std::u16string name;
        ASSERT_TRUE(UnescapeKeyName(EscapeKeyName(text), name));
        ASSERT_EQ(name, text);
    }
}

// Each line is malformed somewhere, and ReadQuoted must return false rather than yield partial
// text. This includes a raw tab inside the quotes and a UTF-8 sequence cut off before the closing
// quote.
TEST(RegistryQuotedText, RejectsDamagedText)
{
    const std::string damaged[] = {
        "no quote",
        "\"unterminated",
        "\"bad escape \\x\"",
        "\"short \\u12\"",
        "\"raw\ttab\"",
        "\"cut \xE2\x82\"",
        "\"trailing backslash\\",
    };
    for (const std::string& line : damaged) {
        size_t position = 0;
        std::u16string text;
        EXPECT_FALSE(ReadQuoted(line, position, text)) << line;
    }
}

}  // namespace
