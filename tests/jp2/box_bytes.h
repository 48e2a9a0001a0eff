#pragma once

// Box bytes for the JP2 box tests: a big-endian builder independent of the readers, a read stream over
// such bytes, and the parse and write steps a super box takes for one box.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "jp2/boxes/box.h"
#include "runtime/memory_stream.h"

namespace QRX::test {

using QRX::CError;
using QRX::CMemoryIOStream;
using QRX::SDK::CBox;
using QRX::SDK::MakeBoxType;
using Bytes = std::vector<uint8_t>;

class CBytes {
public:
    CBytes& U16(uint16_t n) { return U8(static_cast<uint8_t>(n >> 8)).U8(static_cast<uint8_t>(n)); }
    CBytes& U8(uint8_t n) { m_Data.push_back(n); return *this; }
    CBytes& U32(uint32_t n)
    {
        for (int nShift = 24; nShift >= 0; nShift -= 8)
            m_Data.push_back(static_cast<uint8_t>(n >> nShift));
        return *this;
    }
    CBytes& U64(uint64_t n) { return U32(static_cast<uint32_t>(n >> 32)).U32(static_cast<uint32_t>(n)); }
    CBytes& Text(const std::string& text) { m_Data.insert(m_Data.end(), text.begin(), text.end()); return *this; }
    CBytes& Append(const Bytes& bytes) { m_Data.insert(m_Data.end(), bytes.begin(), bytes.end()); return *this; }
    // A box with an 8-byte header around the content.
    CBytes& Box(const char (&type)[5], const Bytes& content)
    {
        return U32(static_cast<uint32_t>(8 + content.size())).U32(MakeBoxType(type)).Append(content);
    }
    Bytes Data() const { return m_Data; }

private:
    Bytes m_Data;
};

// A borrowed read stream over the bytes (which must outlive it).
struct CReadStream {
    explicit CReadStream(Bytes& bytes)
    {
        EXPECT_FALSE(stream.OpenBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), false, false, u"MEMORY").Failed());
    }
    CMemoryIOStream stream;
};

// Reads the box header at the start of the bytes into `box` and parses its content, as a super box does.
inline CError ParseOne(CBox& box, Bytes& bytes, SDK::CFileBase* pFile = nullptr)
{
    CReadStream in(bytes);
    CBox header;
    CError error = header.Parse(nullptr, in.stream);
    if (error.Failed())
        return error;
    box.CopyHeader(header);
    return box.Parse(pFile, in.stream);
}

inline Bytes Write(CBox& box, SDK::CFileBase* pFile = nullptr)
{
    CMemoryIOStream out;
    box.UpdateLength();
    EXPECT_FALSE(box.UnParse(pFile, out).Failed());
    Bytes bytes(static_cast<size_t>(out.Size()));
    if (!bytes.empty()) {
        EXPECT_TRUE(out.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size())));
    }
    return bytes;
}

}  // namespace QRX::test
