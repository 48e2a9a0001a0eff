/*
 * Tests the plain memory helpers: allocation, resize and free with their null and zero cases,
 * bounded copy and zero-fill, string duplication, byte swapping of single values and arrays, and
 * the physical-memory figures, which are rounded to 4 MiB units and checked against /proc/meminfo.
 */
#include "runtime/memory.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(MemAlloc, SizeZeroGivesNullAndZeroedBlocksAreZero)
{
    // Size zero yields null whether or not zeroing is asked for; freeing null is allowed.
    EXPECT_EQ(QRXMemAlloc(0, false), nullptr);
    EXPECT_EQ(QRXMemAlloc(0, true), nullptr);

    auto* p = static_cast<unsigned char*>(QRXMemAlloc(4096, true));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(p, p + 4096), std::vector<unsigned char>(4096, 0));
    QRXMemFree(p);
    QRXMemFree(nullptr);
}

TEST(MemRealloc, NullAllocatesZeroFreesAndOtherSizesKeepTheData)
{
    // Null with a size acts as an allocation; growing to 1 MiB keeps the text, shrinking to 3
    // keeps its first three bytes, and size 0 frees the block and returns null.
    auto* p = static_cast<char*>(QRXMemRealloc(nullptr, 6));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "hello", 6);
    p = static_cast<char*>(QRXMemRealloc(p, 1 << 20));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "hello");
    p = static_cast<char*>(QRXMemRealloc(p, 3));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, 3), "hel");
    EXPECT_EQ(QRXMemRealloc(p, 0), nullptr);  // freed: a leak here fails the sanitizer run
}

TEST(MemCopyAndZero, CopyAndClearExactlyTheLengthAndIgnoreNonPositiveLengths)
{
    std::array<char, 8> buffer{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    QRXMemCopy(buffer.data() + 1, "XYZ", 3);
    EXPECT_EQ(std::string(buffer.data(), 8), "aXYZefgh");
    // Length 0, negative lengths and a null destination copy nothing.
    QRXMemCopy(buffer.data(), "QQ", 0);
    QRXMemCopy(buffer.data(), "QQ", -5);
    QRXMemCopy(nullptr, "QQ", 2);
    EXPECT_EQ(std::string(buffer.data(), 8), "aXYZefgh");

    // QRXMemZero returns 0 in every case, the ignored ones included, so the return value does not
    // tell them apart.
    EXPECT_EQ(QRXMemZero(buffer.data() + 2, 3), 0);
    EXPECT_EQ(std::string(buffer.data(), 8), std::string("aX\0\0\0fgh", 8));
    EXPECT_EQ(QRXMemZero(buffer.data(), -1), 0);
    EXPECT_EQ(QRXMemZero(nullptr, 4), 0);
    EXPECT_EQ(buffer[0], 'a');
}

TEST(StrDup, CopiesTheTextAndNullGivesANewEmptyText)
{
    struct Case {
        const char* pszText;
        std::string expected;
    };
    // Null gives a newly allocated empty string, never null, and multibyte UTF-8 is copied byte
    // for byte.
    const Case cases[] = {{nullptr, ""}, {"", ""}, {"abc", "abc"}, {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"}};
    for (const Case& c : cases) {
        char* pCopy = QRXStrDup(c.pszText);
        ASSERT_NE(pCopy, nullptr);
        EXPECT_NE(pCopy, c.pszText);
        EXPECT_EQ(pCopy, c.expected);
        QRXMemFree(pCopy);
    }
}

TEST(WcsDup, CopiesTheTextAndNullGivesANewEmptyText)
{
    struct Case {
        const char16_t* pszText;
        std::u16string expected;
    };
    // The emoji is a surrogate pair, two char16_t units copied as they stand.
    const Case cases[] = {{nullptr, u""}, {u"", u""}, {u"\u00E9t\u00E9 \U0001F600", u"\u00E9t\u00E9 \U0001F600"}};
    for (const Case& c : cases) {
        char16_t* pCopy = QRXWcsDup(c.pszText);
        ASSERT_NE(pCopy, nullptr);
        EXPECT_NE(pCopy, c.pszText);
        EXPECT_EQ(std::u16string(pCopy), c.expected);
        QRXMemFree(pCopy);
    }
}

TEST(SwapBytes, ReversesTheBytesOfOneValue)
{
    EXPECT_EQ(QRXSwapBytes16(0x1122), 0x2211);
    EXPECT_EQ(QRXSwapBytes32(0x11223344u), 0x44332211u);
    EXPECT_EQ(QRXSwapBytes64(0x1122334455667788ull), 0x8877665544332211ull);
    EXPECT_EQ(QRXSwapBytes32(0x000000FFu), 0xFF000000u);
}

// Each element size over an unaligned source: into another array, then in place, then with counts
// that must change nothing.
TEST(SwapBytesArray, SwapsEachElementIntoAnotherArrayAndInPlace)
{
    struct Case {
        size_t nElementSize;
        void (*pfnSwap)(void*, const void*, int32_t);
    };
    const Case cases[] = {{2, QRXSwapBytesArray16}, {4, QRXSwapBytesArray32}, {8, QRXSwapBytesArray64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nElementSize);
        constexpr int32_t kCount = 5;
        const size_t nBytes = c.nElementSize * kCount;
        // One spare byte lets the source start at offset 1, off its natural alignment.
        std::vector<unsigned char> source(nBytes + 1);
        for (size_t i = 0; i < source.size(); ++i)
            source[i] = static_cast<unsigned char>(i * 7 + 1);
        std::vector<unsigned char> expected(nBytes);
        // Each expected element is the matching source element with its bytes reversed.
        for (size_t e = 0; e < kCount; ++e)
            for (size_t b = 0; b < c.nElementSize; ++b)
                expected[e * c.nElementSize + b] = source[1 + e * c.nElementSize + (c.nElementSize - 1 - b)];

        // Guard bytes 0xEE on both sides catch a write past either end.
        std::vector<unsigned char> out(nBytes + 2, 0xEE);
        c.pfnSwap(out.data() + 1, source.data() + 1, kCount);
        EXPECT_EQ(std::vector<unsigned char>(out.begin() + 1, out.end() - 1), expected);
        EXPECT_EQ(out.front(), 0xEE);
        EXPECT_EQ(out.back(), 0xEE);

        std::vector<unsigned char> inPlace(source.begin() + 1, source.end());
        c.pfnSwap(inPlace.data(), inPlace.data(), kCount);
        EXPECT_EQ(inPlace, expected);

        const std::vector<unsigned char> before = inPlace;
        // Counts 0 and -3 leave the destination untouched, even with a different source.
        c.pfnSwap(inPlace.data(), source.data(), 0);
        c.pfnSwap(inPlace.data(), source.data(), -3);
        EXPECT_EQ(inPlace, before);
    }
}

TEST(MemoryFigures, RoundUpToFourMebibytesAndCapTheNarrowForm)
{
    struct Case {
        uint64_t nBytes;
        uint64_t nRounded;
        int32_t nNarrow;
    };
    // Values round up to a multiple of 4 MiB, but the maximum cannot round up without overflow, so
    // it is rounded down. The narrow form rounds first and caps at 0x7FFFFFFF: 2 GiB - 4 MiB is
    // 0x7FC00000 and fits, while one byte more rounds to 2 GiB, which does not.
    const Case cases[] = {
        {0, 0, 0},
        {1, 4 * kMiB, 4 * kMiB},
        {4 * kMiB, 4 * kMiB, 4 * kMiB},
        {4 * kMiB + 1, 8 * kMiB, 8 * kMiB},
        {2 * kGiB - 4 * kMiB, 2 * kGiB - 4 * kMiB, 0x7FC00000},
        {2 * kGiB - 4 * kMiB + 1, 2 * kGiB, 0x7FFFFFFF},
        {3 * kGiB, 3 * kGiB, 0x7FFFFFFF},
        {~uint64_t{0}, ~uint64_t{0} & ~(4 * kMiB - 1), 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nBytes);
        EXPECT_EQ(QRX::detail::RoundUpToMemoryUnit(c.nBytes), c.nRounded);
        EXPECT_EQ(QRX::detail::MemoryFigureAsInt32(c.nBytes), c.nNarrow);
    }
}

// Finds a line of the form "Name: value kB" and returns the value in bytes, or 0 when the field is
// absent or the file cannot be read.
uint64_t MeminfoBytes(const std::string& field)
{
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        std::istringstream parts(line);
        std::string name;
        uint64_t nKilobytes = 0;
        if (parts >> name >> nKilobytes && name == field + ":")
            return nKilobytes * 1024;
    }
    return 0;
}

TEST(MemoryFigures, AgreeWithTheSystemToWithinTheRounding)
{
    const uint64_t nTotal = MeminfoBytes("MemTotal");
    ASSERT_GT(nTotal, 0u);
    // The total is MemTotal rounded up, so it lies in [MemTotal, MemTotal + 4 MiB); the 32-bit
    // form equals the narrowed raw total.
    const uint64_t nReported = QRXPhysicalMemorySize64();
    EXPECT_EQ(nReported % (4 * kMiB), 0u);
    EXPECT_GE(nReported, nTotal);
    EXPECT_LT(nReported, nTotal + 4 * kMiB);
    EXPECT_EQ(QRXPhysicalMemorySize(), QRX::detail::MemoryFigureAsInt32(nTotal));

    // Available memory moves while we look; allow for that on top of the rounding.
    const uint64_t nSlack = 256 * kMiB;
    // Reading MemAvailable before and after the call brackets the value that the call saw.
    const uint64_t nBefore = MeminfoBytes("MemAvailable");
    const uint64_t nFree = QRXFreePhysicalMemory64();
    const uint64_t nAfter = MeminfoBytes("MemAvailable");
    EXPECT_EQ(nFree % (4 * kMiB), 0u);
    EXPECT_GT(nFree, 0u);
    EXPECT_LE(nFree, nReported);
    EXPECT_GE(nFree + nSlack, std::min(nBefore, nAfter));
    EXPECT_LE(nFree, std::max(nBefore, nAfter) + 4 * kMiB + nSlack);
    const int32_t nNarrowFree = QRXFreePhysicalMemory();
    // The narrow free figure is either capped or a whole number of 4 MiB units.
    EXPECT_TRUE(nNarrowFree == 0x7FFFFFFF || nNarrowFree % (4 * kMiB) == 0);
}

}  // namespace
