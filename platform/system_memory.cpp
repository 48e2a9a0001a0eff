/*
 * Reports the machine's total and currently available physical memory in bytes, from sysinfo and
 * from the text of /proc/meminfo. ReadMeminfo reads that file into a stack buffer and hands the
 * text to MeminfoBytes, which finds one named line and turns its number into bytes.
 * TotalPhysicalMemory prefers sysinfo and falls back to the MemTotal line; AvailablePhysicalMemory
 * prefers the MemAvailable line and falls back to sysinfo's free figure. Every multiplication
 * saturates at the largest uint64_t instead of wrapping.
 */
#include "platform/system_memory.h"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <limits>

namespace QRX::platform {

namespace {

// Used for unit scaling, such as sysinfo's count times mem_unit, or kB times 1024.
uint64_t SaturatingProduct(uint64_t a, uint64_t b)
{
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

uint64_t ReadMeminfo(std::string_view field)
{
    // Only the first 16384 bytes of the file are read; text beyond them is never searched.
    char buffer[16384];
    const int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t nUsed = 0;
    // A read can return fewer bytes than asked, so this loops until end of file (0), an error (-1)
    // or a full buffer.
    while (nUsed < sizeof(buffer)) {
        const ssize_t nRead = ::read(fd, buffer + nUsed, sizeof(buffer) - nUsed);
        if (nRead <= 0)
            break;
        nUsed += static_cast<size_t>(nRead);
    }
    ::close(fd);
    return MeminfoBytes(std::string_view(buffer, nUsed), field);
}

}  // namespace

uint64_t MeminfoBytes(std::string_view text, std::string_view field)
{
    size_t nLineStart = 0;
    while (nLineStart < text.size()) {
        size_t nLineEnd = text.find('\n', nLineStart);
        if (nLineEnd == std::string_view::npos)
            nLineEnd = text.size();
        const std::string_view line = text.substr(nLineStart, nLineEnd - nLineStart);
        nLineStart = nLineEnd + 1;
        // The field must be followed directly by a colon, so a field "Mem" skips a line "MemFree:
        // ...", where the character after "Mem" is 'F'.
        if (line.size() <= field.size() || line.substr(0, field.size()) != field || line[field.size()] != ':')
            continue;
        size_t i = field.size() + 1;
        while (i < line.size() && line[i] == ' ')
            ++i;
        uint64_t nValue = 0;
        bool bDigits = false;
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
            bDigits = true;
            // A number too large for 64 bits gives the largest uint64_t rather than a wrapped
            // value.
            if (__builtin_mul_overflow(nValue, 10u, &nValue) ||
                __builtin_add_overflow(nValue, static_cast<uint64_t>(line[i] - '0'), &nValue))
                return std::numeric_limits<uint64_t>::max();
        }
        // A line that matches but has no digits gives 0, the same as a missing field.
        if (!bDigits)
            return 0;
        // "kB" anywhere after the digits scales the value, so "MemTotal:   16 kB" gives 16 * 1024
        // = 16384.
        const bool bKilobytes = line.substr(i).find("kB") != std::string_view::npos;
        return bKilobytes ? SaturatingProduct(nValue, 1024) : nValue;
    }
    return 0;
}

uint64_t TotalPhysicalMemory()
{
    struct sysinfo info {};
    // A total of 0 from sysinfo counts as no answer.
    if (::sysinfo(&info) == 0 && info.totalram != 0)
        return SaturatingProduct(info.totalram, info.mem_unit);
    return ReadMeminfo("MemTotal");
}

uint64_t AvailablePhysicalMemory()
{
    // A MemAvailable of 0 is treated like a missing line.
    if (const uint64_t nAvailable = ReadMeminfo("MemAvailable"))
        return nAvailable;
    struct sysinfo info {};
    if (::sysinfo(&info) != 0)
        return 0;
    return SaturatingProduct(info.freeram, info.mem_unit);
}

}  // namespace QRX::platform
