#pragma once

// Segment bytes for marker tests: a builder of big-endian fields, a parse of one segment the way the
// header parsers do it (marker code into a scratch marker, copied over, then the segment's Parse),
// and the bytes an UnParse writes.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "jpc/codestream/code_stream.h"
#include "runtime/memory_stream.h"
#include "tests/support/bytes_stream.h"

namespace QRX::test {

class CSegmentBytes {
public:
    CSegmentBytes& U8(uint32_t v)
    {
        m_Bytes.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    CSegmentBytes& U16(uint32_t v) { return U8(v >> 8).U8(v); }
    CSegmentBytes& U32(uint32_t v) { return U16(v >> 16).U16(v); }
    CSegmentBytes& Bytes(std::initializer_list<uint8_t> bytes)
    {
        m_Bytes.insert(m_Bytes.end(), bytes.begin(), bytes.end());
        return *this;
    }
    const std::vector<uint8_t>& Get() const { return m_Bytes; }

private:
    std::vector<uint8_t> m_Bytes;
};

// An n-byte big-endian field of a byte vector; bytes past the end read as 0.
inline uint32_t ReadBigEndian(const std::vector<uint8_t>& bytes, size_t nAt, int nBytes)
{
    uint32_t nValue = 0;
    for (int i = 0; i < nBytes; ++i)
        nValue = nValue << 8 | (nAt + size_t(i) < bytes.size() ? bytes[nAt + size_t(i)] : 0);
    return nValue;
}

// The marker code is read through the base, as the header parsers read it.
template <class TMarker>
CError ParseSegment(JPC::CJPC& codeStream, CIOStream& stream, TMarker& segment)
{
    JPC::CMarker marker;
    CError error = marker.Parse(codeStream, stream);
    if (error.Failed())
        return error;
    static_cast<JPC::CMarker&>(segment) = marker;
    return segment.Parse(codeStream, stream);
}

template <class TMarker>
CError ParseSegment(JPC::CJPC& codeStream, const std::vector<uint8_t>& bytes, TMarker& segment)
{
    CBytesStream stream(bytes);
    return ParseSegment(codeStream, stream, segment);
}

template <class TMarker>
std::vector<uint8_t> UnParseSegment(JPC::CJPC& codeStream, TMarker& segment, CError* pError = nullptr)
{
    CMemoryIOStream stream;
    CError error = segment.UnParse(codeStream, stream);
    if (pError != nullptr)
        *pError = error;
    if (stream.GetData() == nullptr)
        return {};
    return std::vector<uint8_t>(stream.GetData(), stream.GetData() + stream.GetLength());
}

}  // namespace QRX::test
