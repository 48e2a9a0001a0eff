/*
 * Turns numbers into the toolkit's texts: angles as degrees, minutes and seconds, positions with a
 * hemisphere letter, and byte counts with a binary unit. It also reads the number after the last
 * slash of a path-like text. Shared helpers split an angle into D:M:S and trim its seconds. Each
 * finished stack buffer reaches the caller as a copy that DuplicateText makes in memory from
 * QRXMemAlloc. The floating-point class tests and the quiet NaN stand apart from the formatting.
 */
#include "runtime/number_format.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/format_engine.h"
#include "runtime/memory.h"
#include "runtime/x86_convert.h"

namespace {

int32_t WrappingIncrement(int32_t value)
{
    // Adds through unsigned arithmetic so that INT32_MAX wraps to INT32_MIN instead of overflowing
    // a signed integer.
    return static_cast<int32_t>(static_cast<uint32_t>(value) + 1u);
}

char* DuplicateText(const char* text)
{
    // Counts the terminator so that the copy is a complete C string; a failed allocation returns
    // null and nothing is copied.
    const size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(QRXMemAlloc(static_cast<uint32_t>(size), true));
    if (copy)
        std::memcpy(copy, text, size);
    return copy;
}

void StoreText(char** ppszOut, const char* text)
{
    if (ppszOut)
        *ppszOut = DuplicateText(text);
}

// Drops the zeros that end the decimal part, keeping at least one digit after the point.
void DropTrailingZeros(char* text)
{
    char* point = std::strrchr(text, '.');
    if (!point)
        return;
    char* end = text + std::strlen(text);
    // Stops two characters past the point, so one decimal digit always remains: "0:0:0.50" becomes
    // "0:0:0.5" and "0:0:0.00" becomes "0:0:0.0". A text without a point, as with zero decimals,
    // is left as it is.
    while (end > point + 2 && end[-1] == '0')
        --end;
    *end = '\0';
}

constexpr size_t kDmsBufferSize = 256;
constexpr size_t kPositionBufferSize = 100;

void FormatDmsInto(char (&text)[kDmsBufferSize], double degrees, uint8_t nDecimals)
{
    const double absolute = std::fabs(degrees);
    const double wholeDegrees = std::trunc(absolute);
    // Works on the absolute value, so a negative angle gets the same degrees, minutes and seconds
    // and differs only by the leading "-" added when formatting.
    const double minutesWithFraction = (absolute - wholeDegrees) * 60.0;
    const double wholeMinutes = std::trunc(minutesWithFraction);
    double seconds = (minutesWithFraction - wholeMinutes) * 60.0;

    const double scale = std::pow(10.0, nDecimals);
    // Rounds half up at the requested decimals. With 2 decimals, 59.996 seconds becomes 60.00; the
    // carry below turns that into 0 seconds and one more minute, and 60 minutes into one more
    // degree.
    seconds = std::floor(seconds * scale + 0.5) / scale;

    int32_t nDegrees = QRX::detail::TruncateToInt32(wholeDegrees);
    int32_t nMinutes = QRX::detail::TruncateToInt32(wholeMinutes);
    if (seconds >= 60.0) {
        seconds -= 60.0;
        nMinutes = WrappingIncrement(nMinutes);
        if (nMinutes == 60) {
            nMinutes = 0;
            nDegrees = WrappingIncrement(nDegrees);
        }
    }
    QRX::detail::Format(text, kDmsBufferSize, "%s%d:%d:%.*f", degrees < 0 ? "-" : "", nDegrees, nMinutes,
                        static_cast<int>(nDecimals), seconds);
    DropTrailingZeros(text);
}

// A position: the D:M:S text of a non-negative angle followed by its hemisphere letter.
void FormatPositionInto(char (&text)[kPositionBufferSize], double angle, const char* hemisphere)
{
    char dms[kDmsBufferSize];
    FormatDmsInto(dms, angle, 2);
    QRX::detail::Format(text, kPositionBufferSize, "%s%s", dms, hemisphere);
}

void FormatLatitudeInto(char (&text)[kPositionBufferSize], double latitude)
{
    if (latitude == 0) {
        std::strcpy(text, "0:0:0.0N");
        return;
    }
    // The sign moves into the letter: -33.5 formats 33.5 and gives "33:30:0.0S".
    FormatPositionInto(text, std::fabs(latitude), latitude < 0 ? "S" : "N");
}

void FormatLongitudeInto(char (&text)[kPositionBufferSize], double longitude)
{
    if (longitude == 0) {
        std::strcpy(text, "0:0:0.0E");
        return;
    }
    // Whole turns are removed with fmod, which cannot loop forever on huge or infinite values.
    double turn = std::fmod(longitude, 360.0);
    if (turn < 0)
        turn += 360.0;
    if (turn >= 360.0)  // a tiny negative angle plus one turn rounds to 360
        turn = 0;
    // Turns from 180 up print westward as 360 minus the turn: -90 is shifted to 270 and prints as
    // "90:0:0.0W", and 190 prints as "170:0:0.0W".
    if (turn >= 180.0)
        FormatPositionInto(text, 360.0 - turn, "W");
    else
        FormatPositionInto(text, turn, "E");
}

// Wide enough for any double printed with two decimals, so nothing is cut.
constexpr size_t kDecimalBufferSize = 400;

void StoreDecimalPosition(char** ppszOut, double value, const char* hemisphere, const char* zeroText)
{
    if (!ppszOut)
        return;
    char text[kDecimalBufferSize];
    if (value == 0)
        std::strcpy(text, zeroText);
    else
        QRX::detail::Format(text, sizeof text, "%.2lf%s", value, hemisphere);
    *ppszOut = DuplicateText(text);
}

}  // namespace

int32_t QRXIsFinite(double value)
{
    return std::isfinite(value) ? 1 : 0;
}

int32_t QRXIsNaN(double value)
{
    return std::isnan(value) ? 1 : 0;
}

bool QRXIsNaNByClass(double value)
{
    return std::fpclassify(value) == FP_NAN;
}

double QRXQuietNaN()
{
    return std::bit_cast<double>(uint64_t{0x7FF8000000000000});
}

void QRXFormatDMS(char** ppszText, double degrees, uint8_t nDecimals)
{
    if (!ppszText)
        return;
    char text[kDmsBufferSize];
    FormatDmsInto(text, degrees, nDecimals);
    *ppszText = DuplicateText(text);
}

int32_t QRXFormatLonLatDecimal(double longitude, double latitude, char** ppszLongitude, char** ppszLatitude)
{
    StoreDecimalPosition(ppszLongitude, longitude, "E", "0.0E");
    StoreDecimalPosition(ppszLatitude, latitude, "N", "0.0N");
    return 0;
}

int32_t QRXFormatLatLonDMS(double latitude, double longitude, char** ppszLatitude, char** ppszLongitude)
{
    char text[kPositionBufferSize];
    if (ppszLatitude) {
        FormatLatitudeInto(text, latitude);
        StoreText(ppszLatitude, text);
    }
    if (ppszLongitude) {
        FormatLongitudeInto(text, longitude);
        StoreText(ppszLongitude, text);
    }
    return 0;
}

void QRXFormatSize(int64_t nBytes, char* pszBuffer, size_t nBufferSize)
{
    if (!pszBuffer || nBufferSize == 0)
        return;
    constexpr int64_t kKB = int64_t{1} << 10;
    constexpr int64_t kMB = int64_t{1} << 20;
    constexpr int64_t kGB = int64_t{1} << 30;
    constexpr int64_t kTB = int64_t{1} << 40;
    // Each unit divides by the one below it first, with truncation, then by 1024 in floating point.
    if (nBytes < kKB)
        QRX::detail::Format(pszBuffer, nBufferSize, "%I64d bytes", nBytes);
    else if (nBytes < kMB)
        QRX::detail::Format(pszBuffer, nBufferSize, "%.1lf KB", static_cast<double>(nBytes) / 1024.0);
    else if (nBytes < kGB)
        QRX::detail::Format(pszBuffer, nBufferSize, "%.1lf MB", static_cast<double>(nBytes / kKB) / 1024.0);
    else if (nBytes < kTB)
        QRX::detail::Format(pszBuffer, nBufferSize, "%.1lf GB", static_cast<double>(nBytes / kMB) / 1024.0);
    else
        QRX::detail::Format(pszBuffer, nBufferSize, "%.1lf TB", static_cast<double>(nBytes / kGB) / 1024.0);
}

uint32_t QRXParseTrailingNumber(const char* pszText, int32_t nLength)
{
    if (!pszText || nLength <= 0)
        return 0;
    // Stops at the first zero unit within nLength, so a shorter string is never read past its end.
    const size_t length = strnlen(pszText, static_cast<size_t>(nLength));
    const char* start = pszText;
    for (size_t i = length; i > 0; --i) {
        if (pszText[i - 1] == '/') {
            start = pszText + i;
            break;
        }
    }
    // A "/" at the very first position still moves start, so only a text with no "/" at all
    // returns here.
    if (start == pszText)
        return 0;  // no "/": nothing follows one
    char digits[256] = {};
    // The buffer is zero-filled and at most 255 characters are copied, so digits stays terminated;
    // "a/b/42" with nLength 6 copies "42".
    std::memcpy(digits, start, std::min<size_t>(pszText + length - start, sizeof digits - 1));
    // As "%u" reads: leading blanks, an optional sign, and the value taken modulo 2^32.
    return static_cast<uint32_t>(std::strtoul(digits, nullptr, 10));
}
