#include "runtime/xml_text.h"

#include <gtest/gtest.h>

#include <string>

namespace QRX::detail {
namespace {

TEST(XmlText, EscapesThePredefinedEntitiesOnly)
{
    struct SCase {
        const char* pText;
        const char* pEscaped;
    };
    const SCase cases[] = {
        {"", ""},
        {"plain text \xC3\xA9", "plain text \xC3\xA9"},
        {"A & B", "A &amp; B"},
        {"<a href=\"x\">it's</a>", "&lt;a href=&quot;x&quot;&gt;it&apos;s&lt;/a&gt;"},
        {"&amp;", "&amp;amp;"},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(EscapeXmlText(c.pText), c.pEscaped) << c.pText;
}

TEST(XmlText, UnescapeDecodesEntitiesAndReferencesAndKeepsTheRest)
{
    struct Case {
        std::u16string input;
        std::u16string expected;
    };
    const Case cases[] = {
        {u"a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos;", u"a & b <c> \"d\" 'e'"},
        {u"&#65;&#x42;&#X43;&#x1F600;", u"ABC\U0001F600"},
        // Unescaped text from older writers, unknown or malformed references: as they stand.
        {u"Smith & Sons", u"Smith & Sons"},
        {u"&nbsp; &; &#; &#x; &#12a; &#xD800; &#x110000; &#0;", u"&nbsp; &; &#; &#x; &#12a; &#xD800; &#x110000; &#0;"},
        {u"&amp;lt; &&amp; &amp", u"&lt; && &amp"},
        {u"", u""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UnescapeXmlText(c.input), c.expected);
}

// Whole sequences stay; a first byte whose continuation bytes are missing, cut by the end or by
// another byte, becomes '?', so a parser stepping a sequence at a time stays inside the text.
TEST(XmlText, CutUtf8SequencesAreReplaced)
{
    struct SCase {
        std::string input;
        std::string expected;
    };
    const SCase cases[] = {
        {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"cut at the end \xF2\x6F\x4C", "cut at the end ?oL"},
        {"\xE2\x82", "?\x82"},
        {"\xC3", "?"},
        {"\xC3<a>", "?<a>"},
        {"stray \x80\xBF continuation", "stray \x80\xBF continuation"},
        {"", ""},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(WholeUtf8Sequences(c.input), c.expected);
}

}  // namespace
}  // namespace QRX::detail
