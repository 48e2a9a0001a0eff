#pragma once

// The dataset of the streaming benchmarks: the fixture writer's terrain as a colour VAV file of
// nSize × nSize cells in 128 × 128 blocks, halved down to about 64 cells, and the settings of a
// loopback image server that serves it for as long as a benchmark runs.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/streaming/support/zovo_server.h"
#include "tests/vav/support/vav_wavelet_file.h"

namespace QRX::bench {

inline std::vector<uint8_t> MakeStreamingDataset(uint32_t nSize)
{
    test::vav::WaveletFileOptions options;
    options.nBlockWidth = options.nBlockHeight = 128;
    options.bKeepCoefficients = false;
    options.nLevels = 1;
    while ((nSize >> (options.nLevels + 1)) >= 64 && options.nLevels < 12)
        ++options.nLevels;
    return test::vav::BuildWaveletFile(test::vav::MakeTerrainPicture(nSize, nSize), options);
}

// Every block the server holds for a layer: the ids, and their bytes together.
inline void ListServedBlocks(const test::zovo::CZovoServer& server, const std::string& layer, std::vector<uint32_t>& ids,
                             uint64_t& nBytes)
{
    test::zovo::Bytes block;
    for (uint32_t nId = 0; server.TrueBlock(layer, nId, block); ++nId) {
        ids.push_back(nId);
        nBytes += block.size();
    }
}

inline test::zovo::SServerSettings LongRunningServer()
{
    test::zovo::SServerSettings settings;
    settings.limits.nConnections = 1u << 20;
    settings.limits.nRequests = 1u << 30;
    settings.limits.nIdleMs = 600000;
    return settings;
}

}  // namespace QRX::bench
