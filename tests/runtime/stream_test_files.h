#pragma once

// Files for the stream tests: whole-file reads and writes of bytes in a scratch directory, and shell
// commands over it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/wide_text.h"
#include "tests/support/command_output.h"
#include "tests/support/scratch_directory.h"

namespace QRX::test::streams {

using Bytes = std::vector<uint8_t>;

class CStreamScratch : public CScratchDirectory {
public:
    std::string Path(const std::string& name) const { return *this / name; }
    QRX::CWideText Wide(const std::string& name) const { return QRX::CWideText(Path(name).c_str()); }

    void Write(const std::string& name, const Bytes& bytes) const
    {
        std::ofstream out(Path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    Bytes Read(const std::string& name) const
    {
        std::ifstream in(Path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

// Bytes 0, 1, 2 ... (mod 256).
inline Bytes Sequence(size_t count)
{
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

// The standard output of a shell command; empty when it cannot be run.
using QRX::test::CommandOutput;

}  // namespace QRX::test::streams
