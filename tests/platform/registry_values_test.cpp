/*
 * Tests the per-key values file, which holds one line per value: a quoted name, '=', then a typed
 * value. FormatLine and ParseLine are checked against fixed lines and against random values.
 * Parse, Find, Set, Remove and Serialize are checked for damaged lines, names that differ only in
 * case, and entries that are never touched.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/registry_values.h"

namespace {

using QRX::platform::RegistryValue;
using QRX::platform::detail::CRegistryValues;

// Builds a kRegistryDword value from its four bytes, least significant first, so 42 becomes 2A 00
// 00 00.
RegistryValue Dword(uint32_t value)
{
    return {QRX::platform::kRegistryDword,
            {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
             static_cast<uint8_t>(value >> 24)}};
}

// Builds a kRegistryString value from little-endian UTF-16 units plus a two-byte zero terminator,
// so String(u"") is just {0, 0}.
RegistryValue String(const std::u16string& text)
{
    RegistryValue value{QRX::platform::kRegistryString, {}};
    for (char16_t unit : text) {
        value.data.push_back(static_cast<uint8_t>(unit));
        value.data.push_back(static_cast<uint8_t>(unit >> 8));
    }
    value.data.insert(value.data.end(), {0, 0});
    return value;
}

// Two values match only when both the type number and every byte agree.
bool Same(const RegistryValue& a, const RegistryValue& b)
{
    return a.nType == b.nType && a.data == b.data;
}

// A readable form is used only when the bytes fit it exactly. dword: needs four bytes and prints
// the unsigned decimal. sz: needs a kRegistryString with an even length ending in a zero unit;
// "NoEnd" fails this because 41 00 is the unit 0x0041. Every other value becomes hex(type): with
// two digits per byte, as "Short" shows with its two bytes.
TEST(RegistryValuesFile, LineForms)
{
    const struct {
        std::u16string name;
        RegistryValue value;
        std::string line;
    } cases[] = {
        {u"Count", Dword(42), "\"Count\"=dword:42"},
        {u"", Dword(0xFFFFFFFF), "\"\"=dword:4294967295"},
        {u"Scale", String(u"2.500000"), "\"Scale\"=sz:\"2.500000\""},
        {u"Empty", String(u""), "\"Empty\"=sz:\"\""},
        // Types the store does not write readably keep their raw bytes behind their type number.
        {u"Path", {QRX::platform::kRegistryExpandString, {0x25, 0x00, 0x00, 0x00}}, "\"Path\"=hex(2):25000000"},
        {u"Odd", {QRX::platform::kRegistryString, {0x41}}, "\"Odd\"=hex(1):41"},
        {u"NoEnd", {QRX::platform::kRegistryString, {0x41, 0x00}}, "\"NoEnd\"=hex(1):4100"},
        {u"Short", {QRX::platform::kRegistryDword, {1, 2}}, "\"Short\"=hex(4):0102"},
        {u"None", {7, {}}, "\"None\"=hex(7):"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CRegistryValues::FormatLine(c.name, c.value), c.line);
        std::u16string name;
        RegistryValue value;
        ASSERT_TRUE(CRegistryValues::ParseLine(c.line, name, value)) << c.line;
        EXPECT_EQ(name, c.name);
        EXPECT_TRUE(Same(value, c.value)) << c.line;
    }
}

// Names include unpaired surrogates and types range over all 32-bit numbers, so the hex fallback
// and the escaping both get exercised. Every formatted line must be free of '\n', because the file
// holds one entry per line.
TEST(RegistryValuesFile, RandomValuesRoundTrip)
{
    std::mt19937 random(99);
    for (int round = 0; round < 300; ++round) {
        std::u16string name;
        for (size_t i = random() % 8; i > 0; --i)
            name += static_cast<char16_t>(random() % 3 == 0 ? 0xD800 + random() % 0x800 : random() % 0x10000);
        RegistryValue value;
        // One type in three is any 32-bit number; the rest fall between 0 and 11.
        value.nType = static_cast<uint32_t>(random() % 3 == 0 ? random() : random() % 12);
        for (size_t i = random() % 16; i > 0; --i)
            value.data.push_back(static_cast<uint8_t>(random()));
        // Half the values get a trailing zero unit, so some random string-typed values take the
        // sz: form.
        if (random() % 2)
            value.data.insert(value.data.end(), {0, 0});
        const std::string line = CRegistryValues::FormatLine(name, value);
        ASSERT_EQ(line.find('\n'), std::string::npos);
        std::u16string parsedName;
        RegistryValue parsed;
        ASSERT_TRUE(CRegistryValues::ParseLine(line, parsedName, parsed)) << line;
        ASSERT_EQ(parsedName, name);
        ASSERT_TRUE(Same(parsed, value)) << line;
    }
}

// Lines that fail to parse are neither found nor dropped: Serialize writes them back verbatim and
// in place, the empty line included. "a" finds "A" because lookups fold ASCII case. Setting a new
// name appends it after the last line, and the missing final newline is added first.
TEST(RegistryValuesFile, DamagedLinesAreIgnoredAndKeptInPlace)
{
    const std::string text =
        "garbage without quotes\n"
        "\"A\"=dword:1\n"
        "\"B\"=dword:4294967296\n"  // out of range
        "\"C\"=sz:\"unterminated\n"
        "\"D\"=hex(3):abc\n"        // odd digit count
        "\"E\"=dword:12 \n"         // trailing space
        "\n"
        "\"F\"=sz:\"ok\"";          // no final newline
    CRegistryValues values;
    values.Parse(text);
    ASSERT_NE(values.Find(u"a"), nullptr);
    ASSERT_NE(values.Find(u"F"), nullptr);
    for (const char16_t* name : {u"B", u"C", u"D", u"E"})
        EXPECT_EQ(values.Find(name), nullptr);

    values.Set(u"G", Dword(7));
    EXPECT_EQ(values.Serialize(), text + "\n\"G\"=dword:7\n");
}

// Set on a name present twice replaces the value of the first entry in place and keeps its
// spelling "Name". It also drops the later "NAME" line, leaving one entry per name. The second
// Remove then finds nothing and returns false.
TEST(RegistryValuesFile, SetKeepsSpellingAndPlaceAndDropsDuplicates)
{
    CRegistryValues values;
    values.Parse("\"Name\"=dword:1\n\"Other\"=dword:2\n\"NAME\"=dword:3\n");
    EXPECT_TRUE(Same(*values.Find(u"name"), Dword(1)));  // the first entry wins

    values.Set(u"nAmE", String(u"x"));
    EXPECT_EQ(values.Serialize(), "\"Name\"=sz:\"x\"\n\"Other\"=dword:2\n");

    EXPECT_TRUE(values.Remove(u"NAME"));
    EXPECT_FALSE(values.Remove(u"Name"));
    EXPECT_EQ(values.Serialize(), "\"Other\"=dword:2\n");
}

TEST(RegistryValuesFile, UntouchedEntriesKeepTheirBytes)
{
    // Escapes written in lower case are another spelling of the same text; rewriting the file keeps it.
    const std::string text = "\"K\\u00e9y\"=sz:\"v\\u000a\"\n";
    CRegistryValues values;
    values.Parse(text);
    ASSERT_NE(values.Find(u"K\u00E9y"), nullptr);
    values.Set(u"Z", Dword(0));
    EXPECT_EQ(values.Serialize(), text + "\"Z\"=dword:0\n");
}

}  // namespace
