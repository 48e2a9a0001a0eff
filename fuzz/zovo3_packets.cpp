// Server bytes are hostile input: the three version 3 packets must parse any bytes without harm, and a
// block packet that parses must be exactly the bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/input_stream.h"
#include "streaming/zovo/zovo3_client.h"

using QRX::SDK::CZOVO3Client;

namespace {

template <class Packet>
bool ParseFrom(const uint8_t* data, size_t size, Packet& packet, int64_t& nEnd)
{
    QRX::fuzz::CInputStream input;
    if (!input.Open(data, size, u"f"))
        return false;
    const bool bParsed = packet.Parse(input.Stream());
    nEnd = input.Stream().Tell();
    return bParsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    int64_t nEnd = 0;
    CZOVO3Client::COpenResponsePacket open;
    (void)ParseFrom(data, size, open, nEnd);
    CZOVO3Client::CErrorResponsePacket error;
    if (ParseFrom(data, size, error, nEnd) && (nEnd != 13 || error.m_nErrorCode > 255))
        std::abort();
    CZOVO3Client::CGetResponsePacket block;
    if (ParseFrom(data, size, block, nEnd)) {
        uint32_t nLength = 0;
        std::memcpy(&nLength, data + 12, 4);
        if (nLength != block.m_Data.size() || nEnd != int64_t(16 + nLength) ||
            (nLength > 0 && std::memcmp(block.m_Data.data(), data + 16, nLength) != 0))
            std::abort();
    }
    return 0;
}
