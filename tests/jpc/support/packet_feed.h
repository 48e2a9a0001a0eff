// Feeds recorded packet headers to streamed precincts, as packets arriving from a server would.

#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "jpc/codestream/packet.h"
#include "jpc/codestream/precinct.h"
#include "jpc/codestream/progression.h"
#include "runtime/memory_stream.h"

namespace QRX::test {

// Packet n of a one-precinct-per-level stream in layer order: layer n / levels, level n % levels.
// The order is shuffled by the seed, so every run feeds the same sequence.
inline void FeedPacketsShuffled(const std::vector<std::vector<uint8_t>>& packets, uint32_t nLevels,
                                const std::vector<JPC::CPrecinct*>& precincts, uint32_t nSeed)
{
    std::vector<uint32_t> order(packets.size());
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), std::mt19937(nSeed));
    for (uint32_t n : order) {
        JPC::CProgression position;
        position.m_nLayer = uint16_t(n / nLevels);
        position.m_nResolution = uint8_t(n % nLevels);
        position.m_nPacketNr = n;
        std::vector<uint8_t> copy = packets[n];
        CMemoryIOStream stream;
        (void)stream.OpenBuffer(copy.data(), uint32_t(copy.size()), false, false, CWideText(u"received"));
        JPC::CPacket header(n);
        (void)precincts[n % nLevels]->ReceivedBlock(&stream, position, &header);
    }
}

}  // namespace QRX::test
