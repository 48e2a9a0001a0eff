/*
 * Tests how an image name is split into protocol, host and path parts by the narrow and wide
 * splitters, and how a target is read from internet-shortcut text or files. One table of names
 * drives both splitters; each row gives, for every part, an offset into the name and a length, or
 * says that all outputs keep their old values. The narrow test adjusts those rows where the narrow
 * form behaves differently: on a failed split it leaves pointers unset, and on a successful split
 * it does not write null parts. The shortcut tests check which of URL=, BASEURL= and bare scheme
 * lines wins, and how line ends and zero bytes are kept.
 */
#include "view/url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/scratch_directory.h"

namespace {

// What the split should give: a part's offset into the name and its length; offset -1 for a null
// pointer. `touched` false: the outputs keep the values they had.
struct Expected {
    // The value the split must return.
    bool result;
    // False when the split must leave every output pointer and length as it was.
    bool touched;
    int protocolOffset, protocolLength;
    int hostOffset, hostLength;
    int pathOffset, pathLength;
};

struct SplitCase {
    const char* name;
    Expected expected;
};

// Marks a part whose pointer must come back null.
constexpr int kNone = -1;

const SplitCase kSplitCases[] = {
    {"zovo://server/images/a.vav", {true, true, 0, 5, 7, 6, 14, 12}},
    {"VERIV://host/x.jp2", {true, true, 0, 6, 8, 4, 13, 5}},
    {"ZoVo://h/", {true, true, 0, 5, 7, 1, 9, 0}},
    {"zovo:abc/x/y.vav", {true, true, 0, 8, 10, 0, 11, 5}},
    {"zovo://host", {false, true, kNone, 0, kNone, 0, kNone, 0}},
    {"zovo:host", {false, true, kNone, 0, kNone, 0, kNone, 0}},
    {"veriv:/", {false, true, kNone, 0, kNone, 0, kNone, 0}},
    {"C:\\images\\A.JP2", {true, true, kNone, 0, kNone, 0, 0, 15}},
    {"c:/images/a.j2c", {true, true, kNone, 0, kNone, 0, 0, 15}},
    {"C:\\images\\a.tif", {false, true, kNone, 0, kNone, 0, 0, 15}},
    {"\\\\server\\share\\a.JPF", {true, true, kNone, 0, kNone, 0, 0, 20}},
    {"/data/a.vav", {true, true, kNone, 0, kNone, 0, 0, 11}},
    {"/data/a.j2k", {true, true, kNone, 0, kNone, 0, 0, 11}},
    {"/data/a.vav.bak", {false, true, kNone, 0, kNone, 0, 0, 15}},
    {"/.jpx", {true, true, kNone, 0, kNone, 0, 0, 5}},
    {"/vav", {false, true, kNone, 0, kNone, 0, 0, 4}},
    {"data/a.vav", {false, false, 0, 0, 0, 0, 0, 0}},
    {"images\\a.vav", {false, false, 0, 0, 0, 0, 0, 0}},
    {"C:", {false, false, 0, 0, 0, 0, 0, 0}},
    {"http://server/a.vav", {false, false, 0, 0, 0, 0, 0, 0}},
    {"", {false, false, 0, 0, 0, 0, 0, 0}},
};

// Runs one split (narrow or wide) and checks every output against the table.
template <typename Char, typename Split>
void CheckSplit(const Char* name, const Expected& expected, Split split, const std::string& label)
{
    // Outputs start at a separate sentinel pointer and at -7, so an output the split never wrote
    // can be told apart from one set to null or zero.
    const Char sentinel[] = {Char('s'), Char(0)};
    const Char* pProtocol = sentinel;
    const Char* pHost = sentinel;
    const Char* pPath = sentinel;
    int32_t nProtocol = -7, nHost = -7, nPath = -7;
    EXPECT_EQ(split(name, &pProtocol, &nProtocol, &pHost, &nHost, &pPath, &nPath), expected.result) << label;
    const auto check = [&](const Char* p, int32_t n, int offset, int length, const char* part) {
        if (!expected.touched) {
            EXPECT_EQ(p, sentinel) << label << " " << part;
            EXPECT_EQ(n, -7) << label << " " << part;
            return;
        }
        // An offset of kNone means the split must write a null pointer for that part.
        if (offset == kNone)
            EXPECT_EQ(p, nullptr) << label << " " << part;
        else
            EXPECT_EQ(p, name + offset) << label << " " << part;
        EXPECT_EQ(n, length) << label << " " << part;
    };
    check(pProtocol, nProtocol, expected.protocolOffset, expected.protocolLength, "protocol");
    check(pHost, nHost, expected.hostOffset, expected.hostLength, "host");
    check(pPath, nPath, expected.pathOffset, expected.pathLength, "path");
}

TEST(UrlSplit, WideTable)
{
    for (const SplitCase& c : kSplitCases) {
        // Each byte is widened to one char16_t; the table is ASCII, so the wide offsets equal the
        // narrow ones.
        const std::u16string name(c.name, c.name + std::strlen(c.name));
        CheckSplit(name.c_str(), c.expected, QRXurlParseW, c.name);
    }
}

TEST(UrlSplit, NarrowTableGivesPointersIntoTheCallersString)
{
    for (const SplitCase& c : kSplitCases) {
        // Pointers the narrow split leaves unset keep their values, the lengths are the wide split's.
        Expected expected = c.expected;
        // On a failed but touched row, such as "C:\\images\\a.tif", the narrow form is called
        // without length outputs and must leave all three pointers at the sentinel.
        if (expected.touched && !expected.result) {
            CheckSplit(c.name, {false, false, 0, 0, 0, 0, 0, 0},
                       [](const char* n, const char** pp, int32_t*, const char** ph, int32_t*, const char** pa,
                          int32_t*) { return QRXurlParse(n, pp, nullptr, ph, nullptr, pa, nullptr); },
                       c.name);
            continue;
        }
        if (expected.touched) {
            // Null parts of a successful split are not written at all by the narrow form.
            const auto untouched = [&](int& offset) {
                if (offset == kNone)
                    offset = -2;
            };
            untouched(expected.protocolOffset);
            untouched(expected.hostOffset);
        }
        const char sentinel[] = "s";
        const char* pProtocol = sentinel;
        const char* pHost = sentinel;
        const char* pPath = sentinel;
        int32_t nProtocol = -7, nHost = -7, nPath = -7;
        EXPECT_EQ(QRXurlParse(c.name, &pProtocol, &nProtocol, &pHost, &nHost, &pPath, &nPath), expected.result)
            << c.name;
        if (!expected.touched)
            continue;
        EXPECT_EQ(pProtocol, expected.protocolOffset == -2 ? sentinel : c.name + expected.protocolOffset) << c.name;
        EXPECT_EQ(pHost, expected.hostOffset == -2 ? sentinel : c.name + expected.hostOffset) << c.name;
        // The path pointer is always written on a successful split, so it is checked without a
        // sentinel case.
        EXPECT_EQ(pPath, c.name + expected.pathOffset) << c.name;
        EXPECT_EQ(nProtocol, expected.protocolLength) << c.name;
        EXPECT_EQ(nHost, expected.hostLength) << c.name;
        EXPECT_EQ(nPath, expected.pathLength) << c.name;
    }
}

TEST(UrlSplit, FailedNarrowSplitsStillPassTheLengthsThrough)
{
    int32_t nProtocol = -7, nHost = -7, nPath = -7;
    // Even though it fails, the narrow split writes the lengths: zero for protocol and host, and
    // 8, the whole of "C:\\a.tif", for the path.
    EXPECT_FALSE(QRXurlParse("C:\\a.tif", nullptr, &nProtocol, nullptr, &nHost, nullptr, &nPath));
    EXPECT_EQ(nProtocol, 0);
    EXPECT_EQ(nHost, 0);
    EXPECT_EQ(nPath, 8);
}

TEST(UrlSplit, NonAsciiNamesStayInsideTheNarrowString)
{
    // Offsets count wide units, so for non-ASCII text they fall short, never beyond the end.
    const char* name = "zovo://s\xC3\xA9rver/\xE5\x9B\xBE/a.vav";
    const char* pHost = nullptr;
    const char* pPath = nullptr;
    int32_t nHost = 0, nPath = 0;
    // The host's offset of 7 and length of 6 count wide units; the path is held only to ending
    // within the string.
    ASSERT_TRUE(QRXurlParse(name, nullptr, nullptr, &pHost, &nHost, &pPath, &nPath));
    EXPECT_EQ(pHost, name + 7);
    EXPECT_EQ(nHost, 6);
    EXPECT_LE(pPath + nPath, name + std::strlen(name));

    const char* latin1 = "/d\xE9j\xE0/a.vav";  // not UTF-8: widened byte by byte, offsets exact
    // Here each byte becomes one unit, so the path is the whole string, from its first byte to its
    // end.
    ASSERT_TRUE(QRXurlParse(latin1, nullptr, nullptr, nullptr, nullptr, &pPath, &nPath));
    EXPECT_EQ(pPath, latin1);
    EXPECT_EQ(nPath, static_cast<int32_t>(std::strlen(latin1)));
}

TEST(UrlSplit, NullArgumentsAreSafe)
{
    // A null name fails in both forms, while a valid name with every output null still succeeds.
    EXPECT_FALSE(QRXurlParseW(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(QRXurlParse(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(QRXurlParseW(u"zovo://h/p.vav", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(QRXurlParse("zovo://h/p.vav", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(QRXurlParse("/p.vav", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST(InternetShortcut, TargetTable)
{
    struct Case {
        const char* label;
        std::string text;
        std::optional<std::string> target;
    };
    // A URL= line counts only at the start of a line, in upper case and inside [InternetShortcut],
    // whose name may be in any case; the first one wins. A line beginning with a scheme is taken
    // whole wherever it appears and wins if it comes first. BASEURL= counts only under [DEFAULT],
    // exact case, where the last one wins and is used only when no URL= was found. Only one final
    // carriage return is removed.
    const Case cases[] = {
        {"URL= in its section", "[InternetShortcut]\r\nURL=zovo://host/a.vav\r\n", "zovo://host/a.vav"},
        {"section name in any case", "[internetshortcut]\nURL=x.vav\n", "x.vav"},
        {"scheme line outside any section", "junk\nveriv://h/b.jp2\nURL=no\n", "veriv://h/b.jp2"},
        {"scheme line is taken whole, any case", "HTTPS://h/c.jp2 trailing\n", "HTTPS://h/c.jp2 trailing"},
        {"first of several", "[InternetShortcut]\nURL=first\nURL=second\n", "first"},
        {"scheme line before URL=", "[InternetShortcut]\nhttp://h/x\nURL=later\n", "http://h/x"},
        {"URL= in another section", "[Other]\nURL=zovo://h/a.vav\n", std::nullopt},
        {"URL= before any section", "URL=zovo://h/a.vav\n", std::nullopt},
        {"URL= after leaving the section", "[InternetShortcut]\n[Other]\nURL=a\n", std::nullopt},
        {"url= in lower case", "[InternetShortcut]\nurl=a\n", std::nullopt},
        {"indented URL=", "[InternetShortcut]\n URL=a\n", std::nullopt},
        {"BASEURL= when no URL", "[DEFAULT]\nBASEURL=zovo://h/base.vav\n", "zovo://h/base.vav"},
        {"last BASEURL= wins", "[DEFAULT]\nBASEURL=one\nBASEURL=two\n", "two"},
        {"URL= beats an earlier BASEURL=", "[DEFAULT]\nBASEURL=b\n[InternetShortcut]\nURL=u\n", "u"},
        {"URL= beats a later BASEURL=", "[InternetShortcut]\nURL=u\n[DEFAULT]\nBASEURL=b\n", "u"},
        {"[default] is not [DEFAULT]", "[default]\nBASEURL=b\n", std::nullopt},
        {"BASEURL= in the shortcut section", "[InternetShortcut]\nBASEURL=b\n", std::nullopt},
        {"empty URL=", "[InternetShortcut]\r\nURL=\r\n", ""},
        {"last line without a line feed", "[InternetShortcut]\nURL=end.vav", "end.vav"},
        {"only the final carriage return goes", "[InternetShortcut]\nURL=a\r\r\n", "a\r"},
        {"empty text", "", std::nullopt},
        {"zero bytes kept", std::string("[InternetShortcut]\nURL=a\0b\n", 27), std::string("a\0b", 3)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QRX::detail::ReadInternetShortcut(c.text), c.target) << c.label;
}

TEST(InternetShortcut, ReadFromAFile)
{
    QRX::test::CScratchDirectory directory;
    const std::string path = directory.Path() + "/a.url";
    // Binary mode writes the CRLF line ends unchanged, so the file matches what the text cases
    // parse.
    std::ofstream(path, std::ios::binary) << "[DEFAULT]\r\nBASEURL=zovo://h/base.vav\r\n[InternetShortcut]\r\n"
                                             "URL=zovo://h/image.vav\r\nIconIndex=0\r\n";
    // URL= wins over the earlier BASEURL=, as in the text table.
    EXPECT_EQ(QRX::detail::ReadInternetShortcutFile(path), "zovo://h/image.vav");
    EXPECT_EQ(QRX::detail::ReadInternetShortcutFile(directory.Path() + "/missing.url"), std::nullopt);
    // A missing file and a directory both give no target.
    EXPECT_EQ(QRX::detail::ReadInternetShortcutFile(directory.Path()), std::nullopt);
}

}  // namespace
