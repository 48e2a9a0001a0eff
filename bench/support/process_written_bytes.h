#pragma once

// Bytes this process has handed to write calls so far ("wchar:" of /proc/self/io), so that a
// benchmark can show what an operation writes; 0 where the kernel does not report it.

#include <cstdint>
#include <fstream>
#include <string>

namespace QRX::bench {

inline uint64_t ProcessWrittenBytes()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t nValue = 0;
    while (io >> key >> nValue) {
        if (key == "wchar:")
            return nValue;
    }
    return 0;
}

}  // namespace QRX::bench
