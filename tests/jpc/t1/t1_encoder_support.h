#pragma once

// Helpers of the tier-1 encoder tests: blocks of given values in any integer cell type, seeded random
// blocks, one call that encodes a block, and the decode of the encoded layers through our decoder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "buffers/buffer_2d.h"
#include "jpc/codestream/quantisation.h"
#include "jpc/t1/segment.h"
#include "jpc/t1/t1_coder.h"
#include "runtime/memory.h"

namespace QRX::test {

// A block's coefficients, row by row.
struct SCoefficients {
    int32_t nWidth = 0;
    int32_t nHeight = 0;
    std::vector<int64_t> vValues;
};

inline SDK::CBuffer2D MakeBlockBuffer(const SCoefficients& block, SDK::CellType eType)
{
    SDK::CBuffer2D buffer(uint32_t(block.nWidth), uint32_t(block.nHeight), eType, 0);
    for (int32_t y = 0; y < block.nHeight; ++y)
        for (int32_t x = 0; x < block.nWidth; ++x) {
            const int64_t nValue = block.vValues[size_t(y) * block.nWidth + x];
            void* pCell = buffer.CellAt(x, y);
            if (eType == SDK::CELL_INT16) {
                const int16_t nCell = int16_t(nValue);
                std::memcpy(pCell, &nCell, sizeof(nCell));
            } else if (eType == SDK::CELL_INT32) {
                const int32_t nCell = int32_t(nValue);
                std::memcpy(pCell, &nCell, sizeof(nCell));
            } else {
                std::memcpy(pCell, &nValue, sizeof(nValue));
            }
        }
    return buffer;
}

enum class EContent { Sparse, Dense, Constant, Gradient };

inline const char* ContentName(EContent eContent)
{
    switch (eContent) {
    case EContent::Sparse:
        return "sparse";
    case EContent::Dense:
        return "dense";
    case EContent::Constant:
        return "constant";
    default:
        return "gradient";
    }
}

// Signed values of nDepth bits: dense noise over the whole range, sparse noise (about one in eight,
// smaller on average), one constant, or a diagonal ramp from the lowest value to the highest.
inline SCoefficients RandomBlock(uint32_t nSeed, int32_t nWidth, int32_t nHeight, int nDepth, EContent eContent)
{
    std::mt19937_64 random(nSeed);
    const int64_t nHalf = int64_t(1) << (nDepth - 1);
    std::uniform_int_distribution<int64_t> full(-nHalf, nHalf - 1);
    SCoefficients block{nWidth, nHeight, std::vector<int64_t>(size_t(nWidth) * nHeight)};
    const int64_t nConstant = full(random);
    for (size_t i = 0; i < block.vValues.size(); ++i) {
        int64_t& value = block.vValues[i];
        switch (eContent) {
        case EContent::Dense:
            value = full(random);
            break;
        case EContent::Sparse:
            value = random() % 8 == 0 ? full(random) >> (random() % nDepth) : 0;
            break;
        case EContent::Constant:
            value = nConstant;
            break;
        case EContent::Gradient:
            value = -nHalf + int64_t(i % size_t(nWidth) + 2 * (i / size_t(nWidth))) * (2 * nHalf - 1) / 189;
            break;
        }
    }
    return block;
}

struct SEncodeCall {
    SDK::CellType eType = SDK::CELL_INT32;
    int32_t nBand = 0;
    uint8_t nMagnitudeBitplanes = 30;
    uint16_t nStep = 1;
    uint16_t nLayers = 1;
};

struct SEncodedBlock {
    bool bEncoded = false;
    uint8_t nZeroBitplanes = 0xEE;  // what the caller held before; the encoder overwrites it on success
    std::vector<JPC::CSegment> vSegments;

    std::vector<uint8_t> Bytes(size_t nSegment) const
    {
        const JPC::CSegment& segment = vSegments[nSegment];
        return segment.m_pData ? std::vector<uint8_t>(segment.m_pData, segment.m_pData + segment.m_nLength)
                               : std::vector<uint8_t>();
    }
    // All segments' bytes in order: the codeword.
    std::vector<uint8_t> Codeword() const
    {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < vSegments.size(); ++i) {
            const std::vector<uint8_t> part = Bytes(i);
            bytes.insert(bytes.end(), part.begin(), part.end());
        }
        return bytes;
    }
    std::vector<int> Passes() const
    {
        std::vector<int> passes;
        for (const JPC::CSegment& segment : vSegments)
            passes.push_back(segment.m_nPasses);
        return passes;
    }
};

inline SEncodedBlock EncodeBlock(const SCoefficients& block, const SEncodeCall& call)
{
    SDK::CBuffer2D buffer = MakeBlockBuffer(block, call.eType);
    SEncodedBlock encoded;
    encoded.bEncoded = JPC::CT1Coder::GetProcessCoder().Encode(call.nBand, call.nMagnitudeBitplanes,
                                                               encoded.nZeroBitplanes, encoded.vSegments, buffer,
                                                               call.nStep, call.nLayers);
    return encoded;
}

// The layer segments as the decoder takes them: one segment of the whole codeword whose per-layer
// entries count the passes and bytes of layers 0..k.
inline std::vector<JPC::CSegment> JoinLayers(const std::vector<JPC::CSegment>& layers)
{
    std::vector<uint8_t> bytes;
    JPC::CSegment joined;
    uint32_t nPasses = 0;
    for (const JPC::CSegment& layer : layers) {
        if (layer.m_pData)
            bytes.insert(bytes.end(), layer.m_pData, layer.m_pData + layer.m_nLength);
        nPasses += layer.m_nPasses;
        joined.m_vPassesPerLayer.push_back(uint8_t(nPasses));
        joined.m_vLengthPerLayer.push_back(int32_t(bytes.size()));
    }
    joined.m_nPasses = uint8_t(nPasses);
    joined.m_nLength = uint32_t(bytes.size());
    joined.m_pData = static_cast<uint8_t*>(QRXMemAlloc(uint32_t(bytes.size() + 2), false));
    std::copy(bytes.begin(), bytes.end(), joined.m_pData);
    joined.m_pData[bytes.size()] = 0xFF;
    joined.m_pData[bytes.size() + 1] = 0xFF;
    std::vector<JPC::CSegment> segments;
    segments.push_back(std::move(joined));
    return segments;
}

// Our decoder's coefficients after the first nLayers layers, row by row.
inline std::vector<int64_t> DecodeLayers(const SEncodedBlock& encoded, const SCoefficients& block,
                                         const SEncodeCall& call, uint16_t nLayers)
{
    static const JPC::CQuantizationParameter s_Quantisation;
    const std::vector<JPC::CSegment> segments = JoinLayers(encoded.vSegments);
    SDK::CBuffer2D out(uint32_t(block.nWidth), uint32_t(block.nHeight), SDK::CELL_INT64, 0);
    std::vector<int64_t> values;
    if (!JPC::CT1Coder::GetProcessCoder().Decode(call.nBand, 0, call.nMagnitudeBitplanes, encoded.nZeroBitplanes,
                                                 segments, nLayers, out, 0, s_Quantisation, 8, 0, 0.0f))
        return values;
    for (int32_t y = 0; y < block.nHeight; ++y)
        for (int32_t x = 0; x < block.nWidth; ++x) {
            int64_t nValue;
            std::memcpy(&nValue, out.CellAt(x, y), sizeof(nValue));
            values.push_back(nValue);
        }
    return values;
}

// Passes 0..n-1 complete this many cleanup passes: the first pass is one, then every third.
inline int32_t CleanupsWithin(uint32_t nPasses)
{
    return nPasses == 0 ? 0 : 1 + int32_t((nPasses - 1) / 3);
}

// After the first k layers every plane from the last complete cleanup up is exact: |decoded| and
// |original| agree above it, and so do the signs of the samples significant there.
inline ::testing::AssertionResult AgreesAbovePlane(const std::vector<int64_t>& decoded,
                                                   const std::vector<int64_t>& original, int32_t nPlane)
{
    if (decoded.size() != original.size())
        return ::testing::AssertionFailure() << "decoded " << decoded.size() << " of " << original.size();
    for (size_t i = 0; i < decoded.size(); ++i) {
        const uint64_t nDecoded = decoded[i] < 0 ? 0 - uint64_t(decoded[i]) : uint64_t(decoded[i]);
        const uint64_t nOriginal = original[i] < 0 ? 0 - uint64_t(original[i]) : uint64_t(original[i]);
        const uint64_t nHigh = nPlane >= 64 ? 0 : nOriginal >> nPlane;
        if ((nPlane >= 64 ? 0 : nDecoded >> nPlane) != nHigh || (nHigh != 0 && (decoded[i] < 0) != (original[i] < 0)))
            return ::testing::AssertionFailure() << "sample " << i << ": decoded " << decoded[i] << ", original "
                                                 << original[i] << ", exact from plane " << nPlane;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace QRX::test
