#pragma once

// The datasets of the streaming benchmarks: the fixture writer's terrain as a colour VAV file of
// nSize × nSize cells in 128 × 128 blocks, halved down to about 64 cells; a grey JPEG 2000 picture of
// the same size; and the settings of a loopback image server that serves them for as long as a
// benchmark runs.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/support/jp2_picture.h"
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

// The JP2 file's bytes, empty without opj_compress: tiles of 1024², precincts of 256² and 64² code
// blocks, three quality layers, six levels where they fit.
inline std::vector<uint8_t> MakeStreamingJP2Dataset(uint32_t nSize)
{
    uint32_t nLevels = 1;
    while ((nSize >> (nLevels + 1)) >= 64 && nLevels < 6)
        ++nLevels;
    const std::string options = "-n " + std::to_string(nLevels + 1) + " -r 40,10,1 -t 1024,1024 -c [256,256] -b 64,64";
    CJP2Picture picture(static_cast<int>(nSize), options);
    if (!picture.Ready())
        return {};
    std::ifstream in(picture.Path(), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
