#pragma once

// Takes a whole-number option (--name=N or --name N) out of a benchmark's arguments before Google
// Benchmark sees them.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace QRX::bench {

// Leaves nValue alone when the option is absent; false when it is malformed or outside nMin..nMax.
inline bool TakeNumberOption(int& argc, char** argv, std::string_view name, uint32_t nMin, uint32_t nMax,
                             uint32_t& nValue)
{
    int nKept = 1;
    const std::string prefix = std::string(name) + "=";
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        std::string_view value;
        if (argument.rfind(prefix, 0) == 0) {
            value = argument.substr(prefix.size());
        } else if (argument == name && i + 1 < argc) {
            value = argv[++i];
        } else {
            argv[nKept++] = argv[i];
            continue;
        }
        const auto result = std::from_chars(value.data(), value.data() + value.size(), nValue);
        if (result.ec != std::errc() || result.ptr != value.data() + value.size() || nValue < nMin || nValue > nMax)
            return false;
    }
    argc = nKept;
    argv[argc] = nullptr;
    return true;
}

}  // namespace QRX::bench
