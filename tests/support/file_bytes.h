#pragma once

// A whole file's bytes, read or written in one call, for tests that compare files byte for byte.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace QRX::test {

inline std::vector<uint8_t> ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace QRX::test
