#pragma once

// The input as a stream, as the file and packet targets read it: a read-only memory stream over a
// copy of the bytes, so that a read past the input's end runs off a block of exactly its size, which
// the sanitizers watch.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/memory_stream.h"

namespace QRX::fuzz {

class CInputStream {
public:
    // False for an empty input, or one the stream refuses; the name is the stream's, which some readers
    // look at.
    bool Open(const uint8_t* data, size_t size, const char16_t* name = u"fuzz")
    {
        if (size == 0)
            return false;
        m_Bytes.assign(data, data + size);
        return !m_Stream.OpenBuffer(m_Bytes.data(), static_cast<uint32_t>(m_Bytes.size()), false, false,
                                    QRX::CWideText(name))
                    .Failed();
    }

    QRX::CMemoryIOStream& Stream() { return m_Stream; }

private:
    std::vector<uint8_t> m_Bytes;
    QRX::CMemoryIOStream m_Stream;  // after the bytes, so that it closes before they go
};

}  // namespace QRX::fuzz
