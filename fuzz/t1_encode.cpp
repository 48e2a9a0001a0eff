// Encodes one code block of fuzzed coefficients with fuzzed parameters, then decodes it with our own
// decoder: a block that encodes comes back exactly when its step is 1, every layer prefix decodes, and
// a block that fails leaves nothing behind. The input, little-endian:
//
//   u8 width (mod 65), u8 height (mod 65), u8 cell type (5 + value mod 3; from 0xF0 on, value mod 10),
//   i8 band, u8 magnitudeBitplanes, u16 step, u8 layers (mod 9),
//   then the cells row by row, each in its type's size, the bytes taken in a cycle (zeros when none).

#include <cstdint>
#include <cstring>
#include <vector>

#include "buffers/buffer_2d.h"
#include "fuzz/fuzz_checks.h"
#include "jpc/codestream/quantisation.h"
#include "jpc/t1/t1_coder.h"
#include "runtime/memory.h"

namespace {

using namespace QRX;

constexpr size_t kHeaderSize = 8;
constexpr uint8_t kUntouched = 0xEE;

// The block's coefficients as 64-bit values, row by row; empty for a non-integer cell type.
std::vector<int64_t> FillBlock(SDK::CBuffer2D& block, const uint8_t* pCells, size_t nCells)
{
    std::vector<int64_t> values;
    const SDK::CellType eType = block.GetCellType();
    const int32_t nSize = QRXCellSize(eType);
    size_t nNext = 0;
    for (int64_t y = 0; y < block.GetHeight(); ++y)
        for (int64_t x = 0; x < block.GetWidth(); ++x) {
            uint8_t bytes[8] = {};
            for (int32_t i = 0; i < nSize && nCells != 0; ++i)
                bytes[i] = pCells[nNext++ % nCells];
            std::memcpy(block.CellAt(x, y), bytes, size_t(nSize));
            if (eType == SDK::CELL_INT16)
                values.push_back(int16_t(bytes[0] | bytes[1] << 8));
            else if (eType == SDK::CELL_INT32)
                values.push_back(int32_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                                         uint32_t(bytes[3]) << 24));
            else {
                int64_t nValue;
                std::memcpy(&nValue, bytes, sizeof(nValue));
                values.push_back(nValue);
            }
        }
    return values;
}

// Our decoder's coefficients after nLayers layers of the encoded segments, joined into one segment.
std::vector<int64_t> Decode(const std::vector<JPC::CSegment>& layers, int32_t nBand, uint8_t nMagnitudeBitplanes,
                            uint8_t nZeroBitplanes, uint16_t nLayers, int64_t nWidth, int64_t nHeight)
{
    static const JPC::CQuantizationParameter s_Quantisation;
    std::vector<uint8_t> bytes;
    std::vector<JPC::CSegment> segments(1);
    JPC::CSegment& joined = segments[0];
    uint32_t nPasses = 0;
    for (const JPC::CSegment& layer : layers) {
        if (layer.m_pData)
            bytes.insert(bytes.end(), layer.m_pData, layer.m_pData + layer.m_nLength);
        nPasses += layer.m_nPasses;
        joined.m_vPassesPerLayer.push_back(uint8_t(nPasses));
        joined.m_vLengthPerLayer.push_back(int32_t(bytes.size()));
    }
    bytes.push_back(0xFF);
    bytes.push_back(0xFF);
    joined.m_nPasses = uint8_t(nPasses);
    joined.m_nLength = uint32_t(bytes.size() - 2);
    joined.m_pData = static_cast<uint8_t*>(QRXMemAlloc(uint32_t(bytes.size()), false));
    std::vector<int64_t> values;
    if (joined.m_pData == nullptr)
        return values;
    std::memcpy(joined.m_pData, bytes.data(), bytes.size());
    SDK::CBuffer2D out(uint32_t(nWidth), uint32_t(nHeight), SDK::CELL_INT64, 0);
    if (!JPC::CT1Coder::GetProcessCoder().Decode(nBand, 0, nMagnitudeBitplanes, nZeroBitplanes, segments, nLayers, out,
                                                 0, s_Quantisation, 8, 0, 0.0f))
        return values;
    for (int64_t y = 0; y < nHeight; ++y)
        for (int64_t x = 0; x < nWidth; ++x) {
            int64_t nValue;
            std::memcpy(&nValue, out.CellAt(x, y), sizeof(nValue));
            values.push_back(nValue);
        }
    return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kHeaderSize)
        return 0;
    const uint32_t nWidth = data[0] % 65, nHeight = data[1] % 65;
    const auto eType = static_cast<SDK::CellType>(data[2] >= 0xF0 ? data[2] % 10 : 5 + data[2] % 3);
    const int32_t nBand = int8_t(data[3]);
    const uint8_t nMagnitudeBitplanes = data[4];
    const uint16_t nStep = uint16_t(data[5] | data[6] << 8);
    const uint16_t nLayers = data[7] % 9;
    SDK::CBuffer2D block(nWidth, nHeight, eType, 0);
    if (block.GetData() == nullptr && nWidth != 0 && nHeight != 0)
        return 0;
    const std::vector<int64_t> values = FillBlock(block, data + kHeaderSize, size - kHeaderSize);

    std::vector<JPC::CSegment> segments;
    uint8_t nZeroBitplanes = kUntouched;
    const bool bEncoded = JPC::CT1Coder::GetProcessCoder().Encode(nBand, nMagnitudeBitplanes, nZeroBitplanes, segments,
                                                                  block, nStep, nLayers);
    if (!bEncoded) {
        fuzz::Check(nZeroBitplanes == kUntouched);
        for (const JPC::CSegment& segment : segments)
            fuzz::Check(segment.m_pData == nullptr && segment.m_nLength == 0);
        return 0;
    }
    fuzz::Check(segments.size() == nLayers);
    for (const JPC::CSegment& segment : segments)
        fuzz::Check((segment.m_pData == nullptr) == (segment.m_nLength == 0) &&
                    (segment.m_pData == nullptr ||
                     (segment.m_pData[segment.m_nLength] == 0xFF && segment.m_pData[segment.m_nLength + 1] == 0xFF)));
    if (nLayers == 0 || nWidth == 0 || nHeight == 0)
        return 0;
    for (uint16_t k = 1; k < nLayers; ++k)
        (void)Decode(segments, nBand, nMagnitudeBitplanes, nZeroBitplanes, k, nWidth, nHeight);
    // Our decoder holds twice a magnitude plus one, so 63 planes wrap in it.
    const int32_t nPlanes = nMagnitudeBitplanes - nZeroBitplanes;
    const std::vector<int64_t> decoded =
        Decode(segments, nBand, nMagnitudeBitplanes, nZeroBitplanes, nLayers, nWidth, nHeight);
    if (nStep == 1 && nPlanes <= 62)
        fuzz::Check(decoded == values);
    return 0;
}
