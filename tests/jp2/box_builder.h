#pragma once

// JP2 box bytes built from the format's rules, independent of the readers: a big-endian builder, the
// colour specification and channel definition boxes, and a whole file around a code stream.

#include <cstdint>
#include <string>
#include <vector>

#include "jp2/boxes/box.h"

namespace QRX::test {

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

// Header-box contents, most significant byte first. An enumerated colour space:
inline Bytes ColourBox(uint32_t nEnumCS)
{
    return CBytes().Box("colr", CBytes().U8(1).U8(0).U8(0).U32(nEnumCS).Data()).Data();
}

struct SChannel {
    uint16_t nCn, nTyp, nAsoc;
};

inline Bytes ChannelBox(const std::vector<SChannel>& channels)
{
    CBytes content;
    content.U16(static_cast<uint16_t>(channels.size()));
    for (const SChannel& channel : channels)
        content.U16(channel.nCn).U16(channel.nTyp).U16(channel.nAsoc);
    return CBytes().Box("cdef", content.Data()).Data();
}

// A colour specification of a method that JP2 readers pass over (4 is a vendor's colour method), with
// a vendor's content behind PREC and APPROX.
inline Bytes OtherMethodColourBox(uint8_t nMethod = 4)
{
    return CBytes().Box("colr", CBytes().U8(nMethod).U8(2).U8(1).Text("vendor colour data").Data()).Data();
}

// A colour specification that embeds an ICC profile (method 2).
inline Bytes ICCColourBox(const Bytes& profile)
{
    return CBytes().Box("colr", CBytes().U8(2).U8(0).U8(0).Append(profile).Data()).Data();
}

// Signature, file type ('jp2 '), header box (image header first, then the given boxes) and the
// code-stream box. The image header gives components of the depth (8 bits unless said), unsigned
// unless said.
inline Bytes WrapInJP2(const Bytes& codeStream, const Bytes& headerBoxes, uint16_t nComponents = 3,
                       uint32_t nWidth = 64, uint32_t nHeight = 48, uint8_t nDepth = 8, bool bSigned = false)
{
    const Bytes imageHeader = CBytes()
                                  .Box("ihdr", CBytes()
                                                   .U32(nHeight)
                                                   .U32(nWidth)
                                                   .U16(nComponents)
                                                   .U8(static_cast<uint8_t>((bSigned ? 0x80 : 0) | (nDepth - 1)))
                                                   .U8(7)
                                                   .U8(0)
                                                   .U8(0)
                                                   .Data())
                                  .Data();
    CBytes header;
    header.Append(imageHeader).Append(headerBoxes);
    return CBytes()
        .U32(12)
        .U32(MakeBoxType("jP  "))
        .U32(0x0D0A870A)
        .Box("ftyp", CBytes().U32(MakeBoxType("jp2 ")).U32(0).U32(MakeBoxType("jp2 ")).Data())
        .Box("jp2h", header.Data())
        .Box("jp2c", codeStream)
        .Data();
}

}  // namespace QRX::test
