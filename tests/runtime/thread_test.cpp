/*
 * Tests QRXsnwprintf, which formats UTF-16 text into a buffer, cutting it at the smaller of the
 * buffer size and the count. It returns the length, or -1 when the text is cut or an argument is
 * missing.
 */
#include "runtime/thread.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct PrintCase {
    const char* pszName;
    size_t nBufferSize;
    size_t nMaxCount;
    int32_t nExpectedResult;
    std::u16string expectedText;
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const PrintCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}


class SnwprintfTest : public ::testing::TestWithParam<PrintCase> {};

// The text printed is "abc 42" (6 characters); the buffer is larger than nBufferSize so that a write
// past the stated size would show.
TEST_P(SnwprintfTest, CutsAtTheSmallerOfBufferAndCount)
{
    const PrintCase& c = GetParam();
    std::u16string buffer(32, u'#');
    // %hs takes a narrow string, so "abc" is written as UTF-16 characters.
    const int32_t nResult = QRXsnwprintf(buffer.data(), c.nBufferSize, c.nMaxCount, u"%hs %d", "abc", 42);
    EXPECT_EQ(nResult, c.nExpectedResult);
    EXPECT_EQ(std::u16string(buffer.c_str()), c.expectedText);
    // Index nBufferSize is the first character past the stated buffer; it must keep its '#' fill.
    EXPECT_EQ(buffer[c.nBufferSize], u'#') << "nothing written past the buffer";
}

// CutByBuffer with size 4 leaves "abc" and its terminator; CutByCount with count 2 leaves "ab"; a
// one-character buffer holds only the terminator.
INSTANTIATE_TEST_SUITE_P(
    Cases, SnwprintfTest,
    ::testing::Values(PrintCase{"Fits", 16, 15, 6, u"abc 42"}, PrintCase{"FitsExactly", 7, 6, 6, u"abc 42"},
                      PrintCase{"CountLargerThanBuffer", 7, 100, 6, u"abc 42"},
                      PrintCase{"CutByBuffer", 4, 100, -1, u"abc"}, PrintCase{"CutByCount", 16, 2, -1, u"ab"},
                      PrintCase{"CountZero", 16, 0, -1, u""}, PrintCase{"OneCharacterBuffer", 1, 5, -1, u""},
                      PrintCase{"UnlimitedCount", 16, static_cast<size_t>(-1), 6, u"abc 42"}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST(SnwprintfTest, RefusesMissingBufferOrFormat)
{
    char16_t buffer[8] = u"xyz";
    EXPECT_EQ(QRXsnwprintf(nullptr, 8, 7, u"abc"), -1);
    EXPECT_EQ(QRXsnwprintf(buffer, 0, 7, u"abc"), -1);
    // With size 0 nothing, not even a terminator, may be written.
    EXPECT_EQ(std::u16string(buffer), u"xyz") << "size 0 writes nothing";
    EXPECT_EQ(QRXsnwprintf(buffer, 8, 7, nullptr), -1);
}

}  // namespace
