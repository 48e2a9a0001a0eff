// Server bytes are hostile input: the version 2 open replies (types 3, 7, 8) and blocks packets (type
// 4) must parse any bytes without harm, and everything a parse hands out must lie inside the bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "streaming/zovo/zovo2_packets.h"

namespace zovo2 = QRX::SDK::zovo2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    const std::vector<uint8_t> copy(data, data + size);
    const uint8_t* pBegin = copy.data();
    const uint8_t* pEnd = pBegin + copy.size();
    for (bool bOpacity : {false, true}) {
        zovo2::SOpenReply reply;
        if (zovo2::ParseOpenReply(pBegin, copy.size(), bOpacity, reply) == 0 &&
            reply.header.size() + reply.opacityHeader.size() + zovo2::kHeaderSize > copy.size())
            std::abort();
    }
    std::vector<zovo2::SBlock> blocks;
    if (zovo2::ParseBlocks(pBegin, copy.size(), blocks)) {
        for (const zovo2::SBlock& block : blocks) {
            if (block.pData < pBegin || block.pData + block.nLength > pEnd)
                std::abort();
        }
    }
    return 0;
}
