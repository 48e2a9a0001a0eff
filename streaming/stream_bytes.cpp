/*
 * Refuses a length larger than the stream's remaining bytes before resizing, so an oversized
 * length field fails without any allocation.
 */
#include "streaming/stream_bytes.h"

namespace QRX::SDK::detail {

bool ReadAvailableBytes(CIOStream& stream, uint64_t nLength, std::vector<uint8_t>& bytes)
{
    const int64_t nLeft = stream.Size() - stream.Tell();
    if (nLeft < 0 || nLength > static_cast<uint64_t>(nLeft))
        return false;
    bytes.resize(static_cast<size_t>(nLength));
    return nLength == 0 || stream.Read(bytes.data(), static_cast<uint32_t>(nLength));
}

}  // namespace QRX::SDK::detail
