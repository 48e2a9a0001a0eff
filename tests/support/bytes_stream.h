#pragma once

// A read-only memory stream over its own copy of a file's bytes, for opening fixtures built in memory.

#include <cstdint>
#include <utility>
#include <vector>

#include "runtime/memory_stream.h"
#include "runtime/wide_text.h"

namespace QRX::test {

class CBytesStream : public CMemoryIOStream {
public:
    explicit CBytesStream(std::vector<uint8_t> bytes) : m_Bytes(std::move(bytes))
    {
        (void)OpenBuffer(m_Bytes.data(), static_cast<uint32_t>(m_Bytes.size()), false, false, CWideText(u"fixture"));
    }

private:
    std::vector<uint8_t> m_Bytes;
};

// The same bytes as they arrive from an image server: a packet stream.
class CPacketBytesStream : public CBytesStream {
public:
    using CBytesStream::CBytesStream;
    bool IsPacketStream() override { return true; }
};

// An empty memory stream in write mode, so that bit output is assembled into bytes; grows as written.
class CWriteBytesStream : public CMemoryIOStream {
public:
    CWriteBytesStream() { m_bWrite = true; }
    std::vector<uint8_t> Bytes() const
    {
        return GetData() ? std::vector<uint8_t>(GetData(), GetData() + GetLength()) : std::vector<uint8_t>();
    }
};

// A memory stream whose writes fail after a number of bytes.
class CShortWriteStream : public CMemoryIOStream {
public:
    explicit CShortWriteStream(uint32_t nRoom) : m_nRoom(nRoom) {}
    bool Write(const void* pBuffer, uint32_t nCount) override
    {
        if (nCount > m_nRoom) {
            SetError(QRX_ERROR_FILE_READ_WRITE);
            return false;
        }
        m_nRoom -= nCount;
        return CMemoryIOStream::Write(pBuffer, nCount);
    }

private:
    uint32_t m_nRoom;
};

}  // namespace QRX::test
