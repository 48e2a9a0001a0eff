/*
 * Checks the text formatters and small numeric helpers: degrees as D:M:S with rounding, carries
 * and trimmed seconds; latitude and longitude with hemisphere letters and longitude wrapping;
 * decimal lon/lat; byte sizes with units; the number after the last slash; and the NaN and finite
 * tests. Formatters that return heap text go through Take, which frees the text with QRXMemFree
 * and turns a null result into "(null)", so a missing text fails as a visible string.
 */
#include "runtime/number_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "runtime/memory.h"

namespace {

// Takes an out text of the formats and frees it with the allocator it came from.
std::string Take(char* text)
{
    std::unique_ptr<char, void (*)(void*)> owner(text, QRXMemFree);
    return text ? std::string(text) : std::string("(null)");
}

std::string Dms(double degrees, uint8_t decimals)
{
    char* text = nullptr;
    QRXFormatDMS(&text, degrees, decimals);
    return Take(text);
}

TEST(FormatDMS, RoundsCarriesAndTrimsTheSeconds)
{
    struct Case {
        double degrees;
        uint8_t decimals;
        const char* expected;
    };
    // Example: 0.999999° is 59.99994', or 59' 59.9964", which rounds to 60.00" at two decimals and
    // carries into 60' and then into 1°. Another: 45.123456° gives 7.40736', and 0.40736' is
    // 24.4416", shown as 24.442 with three decimals. Trailing zeros are trimmed down to one after
    // the point.
    const Case cases[] = {
        {12.5, 2, "12:30:0.0"},
        {0.999999, 2, "1:0:0.0"},          // seconds and minutes carried
        {59.99999999, 2, "60:0:0.0"},
        {-12.5, 2, "-12:30:0.0"},
        {-0.5, 2, "-0:30:0.0"},
        {0.0, 2, "0:0:0.0"},
        {45.123456, 3, "45:7:24.442"},
        {30.5083333, 1, "30:30:30.0"},
        {1.5, 4, "1:30:0.0"},
        {10.25, 0, "10:15:0"},             // no decimal point: every digit stays
        {10.2575, 0, "10:15:27"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Dms(c.degrees, c.decimals), c.expected) << c.degrees << " " << int(c.decimals);
}

TEST(FormatDMS, OutOfRangeInputsGiveATextNotACrash)
{
    // NaN, both infinities, 1e300 and a value just past 2^32 must each still produce some text.
    for (const double degrees : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300, 4294967296.5})
        EXPECT_NE(Dms(degrees, 2), "(null)") << degrees;
    EXPECT_LE(Dms(1.0 / 3.0, 255).size(), 255u);  // cut by the 256-byte buffer
    // A null out pointer must be ignored.
    QRXFormatDMS(nullptr, 1.0, 2);
}

TEST(FormatLatLonDMS, HemispheresAndWholeTurns)
{
    struct Case {
        double latitude;
        double longitude;
        const char* latitudeText;
        const char* longitudeText;
    };
    // Longitudes outside ±180 wrap: 190 becomes 170W, -400 becomes 40W, 400 becomes 40E and 360
    // becomes 0E. Exactly 180 reads as W, while 179.99999999 rounds up to 180 and keeps E.
    // Negative zero and -1e-20 show no sign.
    const Case cases[] = {
        {-33.5, -70.25, "33:30:0.0S", "70:15:0.0W"},
        {12.5, 190, "12:30:0.0N", "170:0:0.0W"},
        {0, -400, "0:0:0.0N", "40:0:0.0W"},
        {0, 400, "0:0:0.0N", "40:0:0.0E"},
        {0, 0, "0:0:0.0N", "0:0:0.0E"},
        {-0.0, 180, "0:0:0.0N", "180:0:0.0W"},
        {1, 360, "1:0:0.0N", "0:0:0.0E"},
        {1, -1e-20, "1:0:0.0N", "0:0:0.0E"},
        {1, 179.99999999, "1:0:0.0N", "180:0:0.0E"},
    };
    for (const Case& c : cases) {
        char* latitude = nullptr;
        char* longitude = nullptr;
        EXPECT_EQ(QRXFormatLatLonDMS(c.latitude, c.longitude, &latitude, &longitude), 0);
        EXPECT_EQ(Take(latitude), c.latitudeText) << c.latitude;
        EXPECT_EQ(Take(longitude), c.longitudeText) << c.longitude;
    }
    char* longitude = nullptr;
    // A null latitude out pointer is allowed: the call still returns 0 and the infinite longitude
    // still gets text.
    EXPECT_EQ(QRXFormatLatLonDMS(1, HUGE_VAL, nullptr, &longitude), 0);
    EXPECT_NE(Take(longitude), "(null)");
}

TEST(FormatLonLatDecimal, TwoDecimalsAndTheZeroTexts)
{
    struct Case {
        double longitude;
        double latitude;
        const char* longitudeText;
        const char* latitudeText;
    };
    // Two decimals except for an exact zero, which gives "0.0". -0.004 keeps its sign as "-0.00",
    // and the letters are E and N whatever the sign.
    const Case cases[] = {
        {12.5, -3.25, "12.50E", "-3.25N"},
        {0, 0, "0.0E", "0.0N"},
        {-0.004, 1e6, "-0.00E", "1000000.00N"},
    };
    for (const Case& c : cases) {
        char* longitude = nullptr;
        char* latitude = nullptr;
        EXPECT_EQ(QRXFormatLonLatDecimal(c.longitude, c.latitude, &longitude, &latitude), 0);
        EXPECT_EQ(Take(longitude), c.longitudeText);
        EXPECT_EQ(Take(latitude), c.latitudeText);
    }
    char* longitude = nullptr;
    // The largest double, written out in full, must come back uncut, ending in ".00E".
    QRXFormatLonLatDecimal(std::numeric_limits<double>::max(), 0, &longitude, nullptr);
    const std::string text = Take(longitude);
    EXPECT_EQ(text.substr(text.size() - 4), ".00E");  // nothing cut
}

TEST(FormatSize, UnitsWithTruncatedIntermediateDivisions)
{
    struct Case {
        int64_t bytes;
        const char* expected;
    };
    constexpr int64_t kMB = int64_t{1} << 20;
    constexpr int64_t kGB = int64_t{1} << 30;
    // Each unit step divides by 1024 and drops the remainder, and only the last step shows one
    // decimal. Trace: 1573887 bytes / 1024 = 1536 KB with 1023 dropped, then 1536 / 1024 = 1.5 MB.
    // 1048575 bytes is 1023.999 KB, which stays in KB as "1024.0". INT64_MAX is about 2^63, and
    // 2^63 / 2^40 = 8388608 TB, TB being the top unit.
    const Case cases[] = {
        {0, "0 bytes"},
        {-5, "-5 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {kMB - 1, "1024.0 KB"},
        {kMB, "1.0 MB"},
        {kMB + kMB / 2 + 1023, "1.5 MB"},
        {kGB + kGB / 2, "1.5 GB"},
        {int64_t{1} << 40, "1.0 TB"},
        {std::numeric_limits<int64_t>::max(), "8388608.0 TB"},
    };
    for (const Case& c : cases) {
        char buffer[32];
        // Filling with 'x' first makes a missing terminator show up as a failure.
        std::memset(buffer, 'x', sizeof buffer);
        QRXFormatSize(c.bytes, buffer, sizeof buffer);
        EXPECT_STREQ(buffer, c.expected) << c.bytes;
    }
}

TEST(FormatSize, CutsToTheBufferAndSkipsAnEmptyOne)
{
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    // A size of 5 fits "1023" plus its terminator; buffer[5] still being 'x' proves nothing was
    // written past the given size. A size of 0 writes nothing, so buffer[0] keeps the '1' from the
    // previous call.
    QRXFormatSize(1023, buffer, 5);
    EXPECT_STREQ(buffer, "1023");
    EXPECT_EQ(buffer[5], 'x');
    QRXFormatSize(1023, buffer, 0);
    EXPECT_EQ(buffer[0], '1');
    QRXFormatSize(1023, nullptr, 8);
}

TEST(ParseTrailingNumber, ReadsWhatFollowsTheLastSlash)
{
    struct Case {
        const char* text;
        int32_t length;
        uint32_t expected;
    };
    // The length limits the scan: "a/b/42" at 5 sees "a/b/4" and gives 4, and at 4 sees "a/b/" and
    // gives 0. A length past the text stops at the terminator. Text with no slash, letters after
    // the slash, a trailing slash, a length of 0 or less, or null all give 0. A leading space
    // after the slash is skipped, and 4294967295 still fits.
    const Case cases[] = {
        {"a/b/42", 6, 42},   {"a/b/42", 5, 4},       {"a/b/42", 4, 0},   {"a/b/42", 100, 42},
        {"noslash42", 9, 0}, {"x/abc", 5, 0},        {"/ 12", 4, 12},    {"x/7", 0, 0},
        {"x/7", -1, 0},      {nullptr, 5, 0},        {"/12/", 4, 0},     {"a/4294967295", 12, 4294967295u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QRXParseTrailingNumber(c.text, c.length), c.expected) << (c.text ? c.text : "(null)") << " " << c.length;

    std::string longTail = "x/" + std::string(300, '1');
    // 300 ones overflow 32 bits, and the result clamps to the largest uint32_t instead of
    // wrapping.
    EXPECT_EQ(QRXParseTrailingNumber(longTail.c_str(), static_cast<int32_t>(longTail.size())), 0xFFFFFFFFu);
}

TEST(FloatingTests, FiniteNaNAndTheQuietNaN)
{
    const double quiet = QRXQuietNaN();
    // The test pins the exact bits QRXQuietNaN returns, not just any NaN. QRXIsNaNByClass must
    // also catch a signalling NaN, while QRXIsNaN and QRXIsFinite answer with ints.
    EXPECT_EQ(std::bit_cast<uint64_t>(quiet), 0x7FF8000000000000u);
    const double signalling = std::numeric_limits<double>::signaling_NaN();
    EXPECT_EQ(QRXIsNaN(quiet), 1);
    EXPECT_EQ(QRXIsNaN(1.0), 0);
    EXPECT_TRUE(QRXIsNaNByClass(quiet));
    EXPECT_TRUE(QRXIsNaNByClass(signalling));
    EXPECT_FALSE(QRXIsNaNByClass(HUGE_VAL));
    EXPECT_EQ(QRXIsFinite(1.0), 1);
    EXPECT_EQ(QRXIsFinite(HUGE_VAL), 0);
    EXPECT_EQ(QRXIsFinite(quiet), 0);
}

}  // namespace
