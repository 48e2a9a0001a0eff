#pragma once

// The input of the t1_block fuzz target: the parameters of one code-block decode, the quantisation,
// the codeword segments with their per-layer totals, and then the segments' bytes. Every field comes
// out of the bytes as it falls; the reading bounds what the code block bounds (at most 1024 x 1024
// and 4096 cells, totals that never decrease, lengths no larger than the bytes there are), so that
// the fuzzer explores the decoder rather than the framing. Shared with the test that writes seeds from
// fixture blocks. Little-endian throughout:
//
//   u16 width, u16 height, u8 style, i8 band, u8 roiShift, u8 magnitudeBitplanes, u8 zeroBitplanes,
//   u16 layers, u8 cell type, u8 flags (bit 0: a kept decoder), u8 componentDepth, u8 resolutionLevel,
//   f32 reconstructionParameter, u8 quantisation style, u8 guard bits, u8 entry count,
//   entries (u16 mantissa, u8 exponent), u8 segment count,
//   per segment: u8 layer count, then per layer u8 passes and u16 bytes (totals over layers 0..k),
//   then the bytes of every segment in order.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "buffers/cell_type.h"
#include "jpc/codestream/quantisation.h"
#include "jpc/t1/segment.h"
#include "runtime/memory.h"

namespace QRX::fuzz {

struct ST1BlockInput {
    uint16_t m_nWidth = 0, m_nHeight = 0;
    uint8_t m_nStyle = 0;
    int8_t m_nBand = 0;
    uint8_t m_nRoiShift = 0, m_nMagnitudeBitplanes = 0, m_nZeroBitplanes = 0;
    uint16_t m_nLayers = 0;
    uint8_t m_nCellType = 0, m_nFlags = 0, m_nComponentDepth = 0, m_nResolutionLevel = 0;
    float m_fReconstructionParameter = 0.0f;
    JPC::CQuantizationParameter m_Quantisation;
    std::vector<JPC::CSegment> m_vSegments;
};

class CT1InputBytes {
public:
    CT1InputBytes(const uint8_t* pData, size_t nSize) : m_pData(pData), m_nSize(nSize) {}
    template <class T>
    T Take()
    {
        T value{};
        const size_t n = std::min(sizeof(T), m_nSize - m_nPos);
        if (n != 0)
            std::memcpy(&value, m_pData + m_nPos, n);  // little-endian host; missing bytes read as 0
        m_nPos += n;
        return value;
    }
    size_t Left() const { return m_nSize - m_nPos; }
    const uint8_t* Here() const { return m_pData + m_nPos; }
    void Skip(size_t n) { m_nPos += std::min(n, Left()); }

private:
    const uint8_t* m_pData;
    size_t m_nSize;
    size_t m_nPos = 0;
};

// False when memory for a segment runs out.
inline bool ReadT1BlockInput(const uint8_t* pData, size_t nSize, ST1BlockInput& input)
{
    CT1InputBytes bytes(pData, nSize);
    input.m_nWidth = bytes.Take<uint16_t>() % 1025;
    input.m_nHeight = bytes.Take<uint16_t>() % 1025;
    if (input.m_nWidth != 0 && uint32_t{input.m_nWidth} * input.m_nHeight > 4096)
        input.m_nHeight = static_cast<uint16_t>(4096 / input.m_nWidth);
    input.m_nStyle = bytes.Take<uint8_t>();
    input.m_nBand = bytes.Take<int8_t>();
    input.m_nRoiShift = bytes.Take<uint8_t>();
    input.m_nMagnitudeBitplanes = bytes.Take<uint8_t>();
    input.m_nZeroBitplanes = bytes.Take<uint8_t>();
    input.m_nLayers = bytes.Take<uint16_t>();
    input.m_nCellType = bytes.Take<uint8_t>();
    input.m_nFlags = bytes.Take<uint8_t>();
    input.m_nComponentDepth = bytes.Take<uint8_t>();
    input.m_nResolutionLevel = bytes.Take<uint8_t>();
    input.m_fReconstructionParameter = bytes.Take<float>();
    input.m_Quantisation.m_eStyle = static_cast<JPC::EQuantizationStyle>(bytes.Take<uint8_t>());
    input.m_Quantisation.m_nGuardBits = bytes.Take<uint8_t>();
    for (uint8_t n = bytes.Take<uint8_t>(); n > 0; --n) {
        const auto mantissa = bytes.Take<uint16_t>();
        input.m_Quantisation.m_vStepSizes.push_back({mantissa, bytes.Take<uint8_t>()});
    }
    const uint8_t segments = bytes.Take<uint8_t>() % 33;
    input.m_vSegments.resize(segments);
    for (uint16_t i = 0; i < segments; ++i) {
        JPC::CSegment& segment = input.m_vSegments[i];
        segment.m_nIndex = i;
        for (uint8_t n = bytes.Take<uint8_t>() % 17; n > 0; --n) {
            const uint8_t passes = std::max(bytes.Take<uint8_t>(), segment.m_nPasses);
            const uint32_t length = std::max<uint32_t>(bytes.Take<uint16_t>(), segment.m_nLength);
            segment.m_nPasses = passes;
            segment.m_nLength = length;
            segment.m_vPassesPerLayer.push_back(passes);
            segment.m_vLengthPerLayer.push_back(static_cast<int32_t>(length));
        }
    }
    for (JPC::CSegment& segment : input.m_vSegments) {
        // A segment whose bytes are not all there keeps what there is.
        const auto length = static_cast<uint32_t>(std::min<size_t>(segment.m_nLength, bytes.Left()));
        for (int32_t& total : segment.m_vLengthPerLayer)
            total = std::min<int32_t>(total, static_cast<int32_t>(length));
        segment.m_nLength = length;
        if (segment.m_vPassesPerLayer.empty())
            continue;
        segment.m_pData = static_cast<uint8_t*>(QRXMemAlloc(length + 2, false));
        if (segment.m_pData == nullptr)
            return false;
        if (length != 0)
            std::memcpy(segment.m_pData, bytes.Here(), length);
        segment.m_pData[length] = segment.m_pData[length + 1] = 0xFF;
        bytes.Skip(length);
    }
    return true;
}

// The bytes that ReadT1BlockInput reads back into the same decode (for seeds).
inline std::string WriteT1BlockInput(const ST1BlockInput& input)
{
    std::string out;
    auto put = [&out](const auto& value) { out.append(reinterpret_cast<const char*>(&value), sizeof(value)); };
    put(input.m_nWidth), put(input.m_nHeight), put(input.m_nStyle), put(input.m_nBand), put(input.m_nRoiShift);
    put(input.m_nMagnitudeBitplanes), put(input.m_nZeroBitplanes), put(input.m_nLayers), put(input.m_nCellType);
    put(input.m_nFlags), put(input.m_nComponentDepth), put(input.m_nResolutionLevel), put(input.m_fReconstructionParameter);
    put(static_cast<uint8_t>(input.m_Quantisation.m_eStyle)), put(input.m_Quantisation.m_nGuardBits);
    put(static_cast<uint8_t>(input.m_Quantisation.m_vStepSizes.size()));
    for (const JPC::SQuantizationStep& step : input.m_Quantisation.m_vStepSizes)
        put(step.m_nMantissa), put(step.m_nExponent);
    put(static_cast<uint8_t>(input.m_vSegments.size()));
    for (const JPC::CSegment& segment : input.m_vSegments) {
        put(static_cast<uint8_t>(segment.m_vPassesPerLayer.size()));
        for (size_t k = 0; k < segment.m_vPassesPerLayer.size(); ++k)
            put(segment.m_vPassesPerLayer[k]), put(static_cast<uint16_t>(segment.m_vLengthPerLayer[k]));
    }
    for (const JPC::CSegment& segment : input.m_vSegments) {
        if (!segment.m_vPassesPerLayer.empty())
            out.append(reinterpret_cast<const char*>(segment.m_pData), segment.m_nLength);
    }
    return out;
}

}  // namespace QRX::fuzz
