#pragma once

// Writes the version 3 packets as the server sends them (little-endian, back to back), for tests and
// the loopback server. There is no checksum in these packets: a changed payload behind a well-formed
// header would look real to any client, so nothing here ever writes one on purpose.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace QRX::test::zovo3 {

using Bytes = std::vector<uint8_t>;

template <class T>
void Put(Bytes& out, T value)
{
    const size_t nAt = out.size();
    out.resize(nAt + sizeof(T));
    std::memcpy(out.data() + nAt, &value, sizeof(T));
}

inline void PutBytes(Bytes& out, const Bytes& bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

inline void PutHeader(Bytes& out, uint8_t nType)
{
    Put<uint16_t>(out, 0x6F6D);
    Put<uint8_t>(out, nType);
    Put<uint8_t>(out, 0);
    Put<uint32_t>(out, 0);
}

inline void PutText(Bytes& out, const std::u16string& text)
{
    Put<uint32_t>(out, static_cast<uint32_t>(text.size() * 2));
    for (const char16_t unit : text)
        Put<uint16_t>(out, static_cast<uint16_t>(unit));
}

struct SOpenResponse {
    uint64_t nClientId = 1;
    uint8_t nKind = 1;
    Bytes header;
    std::u16string statistics;
    std::u16string metadata;
    Bytes rpc;  // 736 bytes, or empty for none
};

inline Bytes OpenResponse(const SOpenResponse& open)
{
    Bytes out;
    PutHeader(out, 0);
    Put<uint64_t>(out, open.nClientId);
    Put<uint8_t>(out, open.nKind);
    Put<uint32_t>(out, static_cast<uint32_t>(open.header.size()));
    PutBytes(out, open.header);
    PutText(out, open.statistics);
    PutText(out, open.metadata);
    Put<uint32_t>(out, static_cast<uint32_t>(open.rpc.size()));
    PutBytes(out, open.rpc);
    return out;
}

inline Bytes BlockPacket(uint32_t nId, const Bytes& data)
{
    Bytes out;
    PutHeader(out, 3);
    Put<uint32_t>(out, nId);
    Put<uint32_t>(out, static_cast<uint32_t>(data.size()));
    PutBytes(out, data);
    return out;
}

inline Bytes ErrorPacket(uint8_t nCode, uint32_t nId)
{
    Bytes out;
    PutHeader(out, 4);
    Put<uint8_t>(out, nCode);
    Put<uint32_t>(out, nId);
    return out;
}

}  // namespace QRX::test::zovo3
