/*
 * Checks the UTF-8 acceptance rule against a table of byte strings. Well-formed text, including
 * the empty string, four-byte characters and U+FFFD, passes; the noncharacters U+FFFE and U+FFFF,
 * lone Latin-1 bytes, truncated sequences, encoded surrogates and overlong forms fail.
 */
#include "runtime/utf8_rule.h"

#include <gtest/gtest.h>

#include <string>

TEST(Utf8Rule, AcceptsValidUtf8AndRejectsNonCharactersAndBrokenSequences)
{
    struct Case {
        std::string bytes;
        bool decodable;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9t\xC3\xA9", true},             // été
        {"\xF0\x9F\x98\x80", true},              // 4-byte character
        {"\xEF\xBF\xBD", true},                  // U+FFFD
        {"\xEF\xBF\xBE", false},                 // U+FFFE
        {"\xEF\xBF\xBF", false},                 // U+FFFF
        {"\xE9t\xE9", false},                    // Latin-1
        {"\xC3", false},                         // truncated sequence
        {"\xED\xA0\x80", false},                 // encoded surrogate
        {"\xC0\xAF", false},                     // overlong
    };
    for (const auto& c : cases)
        EXPECT_EQ(QRX::detail::IsDecodableUtf8(c.bytes.data(), c.bytes.size()), c.decodable) << c.bytes;
}
