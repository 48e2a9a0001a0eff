#pragma once

// Box bytes for the JP2 box tests: the builder of box_builder.h, a read stream over such bytes, and
// the parse and write steps a super box takes for one box.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "jp2/boxes/box.h"
#include "runtime/memory_stream.h"
#include "tests/jp2/box_builder.h"

namespace QRX::test {

using QRX::CError;
using QRX::CMemoryIOStream;
using QRX::SDK::CBox;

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
