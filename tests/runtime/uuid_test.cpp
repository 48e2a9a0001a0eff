/*
 * Checks that two generated UUID texts differ and each has the 36-character lowercase hex layout
 * with the version-4 and variant digits, and that UUID values compare equal exactly when their
 * bytes match.
 */
#include "runtime/uuid.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/wide_text.h"

namespace {

TEST(Uuid, NewTextsAreVersion4AndDiffer)
{
    QRX::CWideText first = QRXNewUUIDString();
    QRX::CWideText second = QRXNewUUIDString();
    const std::string a = first.ToUtf8();
    const std::string b = second.ToUtf8();
    EXPECT_NE(a, b);
    for (const std::string& text : {a, b}) {
        ASSERT_EQ(text.size(), 36u) << text;
        for (size_t i = 0; i < text.size(); ++i) {
            // Offsets 8, 13, 18 and 23 hold the hyphens of the 8-4-4-4-12 grouping.
            if (i == 8 || i == 13 || i == 18 || i == 23)
                EXPECT_EQ(text[i], '-') << text;
            else
                EXPECT_NE(std::string("0123456789abcdef").find(text[i]), std::string::npos) << text;
        }
        EXPECT_EQ(text[14], '4') << text;                                        // 15th character
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;  // 20th character
    }
}

TEST(Uuid, ValuesCompareByteForByte)
{
    // Two default-constructed values must compare equal, so the comparison starts from identical
    // bytes.
    QRX::UUID a;
    QRX::UUID b;
    EXPECT_EQ(a, b);
    b.m_aBytes[15] = 1;
    EXPECT_NE(a, b);
    a.m_aBytes[15] = 1;
    EXPECT_EQ(a, b);
}

}  // namespace
