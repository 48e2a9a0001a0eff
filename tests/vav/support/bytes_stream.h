#pragma once

// A read-only memory stream over its own copy of a file's bytes, for opening fixtures built in memory.

#include <cstdint>
#include <utility>
#include <vector>

#include "runtime/io_stream.h"
#include "runtime/wide_text.h"

namespace QRX::test::vav {

class CBytesStream : public CMemoryIOStream {
public:
    explicit CBytesStream(std::vector<uint8_t> bytes) : m_Bytes(std::move(bytes))
    {
        (void)OpenBuffer(m_Bytes.data(), static_cast<uint32_t>(m_Bytes.size()), false, false, CWideText(u"fixture"));
    }

private:
    std::vector<uint8_t> m_Bytes;
};

}  // namespace QRX::test::vav
