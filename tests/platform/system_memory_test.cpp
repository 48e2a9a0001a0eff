/*
 * MeminfoBytes finds a field by its exact name before the colon and multiplies its number by 1024
 * when " kB" follows. A missing field, a missing number or a mere name prefix gives 0, and a
 * number too large for uint64_t gives the maximum.
 */
#include "platform/system_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

TEST(MeminfoBytes, ReadsOneFieldInBytes)
{
    const char* text =
        "MemTotal:       16318220 kB\n"
        "MemFree:          123456 kB\n"
        "MemAvailable:    8000000 kB\n"
        "HugePages_Total:       7\n"
        "Broken:         \n"
        "Huge:           99999999999999999999 kB";
    struct Case {
        const char* pszField;
        uint64_t nBytes;
    };
    const Case cases[] = {
        {"MemTotal", 16318220ull * 1024},
        {"MemAvailable", 8000000ull * 1024},
        {"MemFree", 123456ull * 1024},
        {"HugePages_Total", 7},  // no unit: a count, taken as it is
        {"Mem", 0},              // a prefix of a field is not the field
        {"Broken", 0},
        {"Missing", 0},
        {"Huge", std::numeric_limits<uint64_t>::max()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QRX::platform::MeminfoBytes(text, c.pszField), c.nBytes) << c.pszField;
}
