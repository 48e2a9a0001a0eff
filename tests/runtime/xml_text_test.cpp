#include "runtime/xml_text.h"

#include <gtest/gtest.h>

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
        EXPECT_EQ(QRX::detail::EscapeXmlText(c.pText), c.pEscaped) << c.pText;
}

}  // namespace
