#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

#include "runtime/wide_scan.h"

namespace {

TEST(WideScan, Doubles)
{
    const struct {
        const char16_t* input;
        int result;
        double value;
    } cases[] = {
        {u"2.500000", 1, 2.5},
        {u"  -0.125", 1, -0.125},
        {u"+3", 1, 3.0},
        {u".5", 1, 0.5},
        {u"7.", 1, 7.0},
        {u"1e3", 1, 1000.0},
        {u"1.5E-2x", 1, 0.015},
        {u"2e", 1, 2.0},    // an exponent marker without digits is left unread
        {u"2e+", 1, 2.0},
        {u"1e400", 1, std::numeric_limits<double>::infinity()},
        {u"-1e400", 1, -std::numeric_limits<double>::infinity()},
        {u"1e-400", 1, 0.0},
        {u"INF", 1, std::numeric_limits<double>::infinity()},
        {u"-Infinity", 1, -std::numeric_limits<double>::infinity()},
        {u"abc", 0, -1.0},
        {u".", 0, -1.0},
        {u"-", 0, -1.0},
        {u"", -1, -1.0},
        {u" \t\r\n", -1, -1.0},
    };
    for (const auto& c : cases) {
        double value = -1.0;
        EXPECT_EQ(QRXswscanf(c.input, u"%lf", &value), c.result) << ::testing::PrintToString(std::u16string(c.input));
        EXPECT_EQ(value, c.value);
    }
    double nan = 0;
    EXPECT_EQ(QRXswscanf(u"nan", u"%lf", &nan), 1);
    EXPECT_TRUE(std::isnan(nan));
}

TEST(WideScan, DoublesIgnoreTheProcessLocale)
{
    // A locale whose decimal separator is ',' must not change what "%lf" reads.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = previous ? previous : "C";
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    double value = 0;
    const int result = QRXswscanf(u"2.5", u"%lf", &value);
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(result, 1);
    EXPECT_EQ(value, 2.5);
}

TEST(WideScan, Integers)
{
    int32_t d = 0;
    uint32_t u = 0;
    uint32_t x = 0;
    EXPECT_EQ(QRXswscanf(u"-12 34 ff", u"%d %u %x", &d, &u, &x), 3);
    EXPECT_EQ(d, -12);
    EXPECT_EQ(u, 34u);
    EXPECT_EQ(x, 0xFFu);

    // The l forms are 32-bit too; values keep their low 32 bits.
    EXPECT_EQ(QRXswscanf(u"4294967297 -1 0X1234abcd", u"%ld%lu%lx", &d, &u, &x), 3);
    EXPECT_EQ(d, 1);
    EXPECT_EQ(u, 0xFFFFFFFFu);
    EXPECT_EQ(x, 0x1234ABCDu);

    EXPECT_EQ(QRXswscanf(u"-2147483648", u"%d", &d), 1);
    EXPECT_EQ(d, INT32_MIN);
    // "0x" with no digit after it reads the 0 alone.
    EXPECT_EQ(QRXswscanf(u"0xg", u"%x", &x), 1);
    EXPECT_EQ(x, 0u);
}

TEST(WideScan, FloatFields)
{
    float f = 0;
    EXPECT_EQ(QRXswscanf(u"0.1", u"%f", &f), 1);
    EXPECT_EQ(f, 0.1f);
    EXPECT_EQ(QRXswscanf(u"1e39", u"%f", &f), 1);
    EXPECT_EQ(f, std::numeric_limits<float>::infinity());
    // %e and %le read as %f and %lf do, exponent form or not.
    EXPECT_EQ(QRXswscanf(u"-1.250000e+02", u"%e", &f), 1);
    EXPECT_EQ(f, -125.0f);
    double d = 0;
    EXPECT_EQ(QRXswscanf(u"3.5 x", u"%le x", &d), 1);
    EXPECT_EQ(d, 3.5);
}

TEST(WideScan, LiteralsWhiteSpaceAndCounts)
{
    int32_t a = 0;
    int32_t b = 0;
    EXPECT_EQ(QRXswscanf(u"(3,  4)", u"(%d ,%d)", &a, &b), 2);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 4);

    a = b = 0;
    EXPECT_EQ(QRXswscanf(u"5;6", u"%d,%d", &a, &b), 1);  // the literal fails after one field
    EXPECT_EQ(a, 5);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(QRXswscanf(u"5", u"%d,%d", &a, &b), 1);     // end of input after the first field
    EXPECT_EQ(QRXswscanf(u"", u"x%d", &a), -1);          // end of input before any conversion
    EXPECT_EQ(QRXswscanf(u"y", u"x%d", &a), 0);
    EXPECT_EQ(QRXswscanf(u"50%", u"%d%%", &a), 1);
    EXPECT_EQ(QRXswscanf(u"", u"", &a), 0);
}

TEST(WideScan, RefusesWhatItCannotDo)
{
    int32_t a = 7;
    EXPECT_EQ(QRXswscanf(nullptr, u"%d", &a), -1);
    EXPECT_EQ(QRXswscanf(u"1", nullptr, &a), -1);
    EXPECT_EQ(QRXswscanf(u"1", u"%s", &a), 0);   // unsupported conversion
    EXPECT_EQ(QRXswscanf(u"1", u"%", &a), 0);    // format ends inside a directive
    EXPECT_EQ(QRXswscanf(u"1", u"%l", &a), 0);
    EXPECT_EQ(QRXswscanf(u"1", u"%d", static_cast<int32_t*>(nullptr)), 0);
    EXPECT_EQ(a, 7);
}

}  // namespace
