#include "tests/jpc/support/t1_stream_writer.h"

#include <cstddef>

namespace QRX::test {

namespace {

class CStreamBytes {
public:
    CStreamBytes& U8(uint32_t nValue)
    {
        m_vBytes.push_back(uint8_t(nValue));
        return *this;
    }
    CStreamBytes& U16(uint32_t nValue) { return U8(nValue >> 8).U8(nValue); }
    CStreamBytes& U32(uint32_t nValue) { return U16(nValue >> 16).U16(nValue); }
    CStreamBytes& Append(const std::vector<uint8_t>& bytes)
    {
        m_vBytes.insert(m_vBytes.end(), bytes.begin(), bytes.end());
        return *this;
    }
    size_t Size() const { return m_vBytes.size(); }
    std::vector<uint8_t>& Bytes() { return m_vBytes; }

private:
    std::vector<uint8_t> m_vBytes;
};

// The smallest exponent e >= 2 with 2^e >= n: a nominal code-block side that covers the block.
uint32_t SideExponent(uint32_t n)
{
    uint32_t nExponent = 2;
    while ((1u << nExponent) < n)
        ++nExponent;
    return nExponent;
}

uint32_t FloorLog2(uint32_t n)
{
    return n <= 1 ? 0 : 31 - uint32_t(__builtin_clz(n));
}

uint32_t BitLength(uint32_t n)
{
    return n == 0 ? 0 : 32 - uint32_t(__builtin_clz(n));
}

// The number of coding passes: 1 "0", 2 "10", 3-5 "11xx", 6-36 "1111xxxxx", 37-164 "111111111xxxxxxx".
bool PutPassCount(CHeaderBits& bits, uint32_t nPasses)
{
    if (nPasses == 1)
        bits.Put(0, 1);
    else if (nPasses == 2)
        bits.Put(0b10, 2);
    else if (nPasses <= 5)
        bits.Put(0b11, 2), bits.Put(nPasses - 3, 2);
    else if (nPasses <= 36)
        bits.Put(0b1111, 4), bits.Put(nPasses - 6, 5);
    else if (nPasses <= 164)
        bits.Put(0b111111111, 9), bits.Put(nPasses - 37, 7);
    else
        return false;
    return true;
}

// What the one code block's header state carries from packet to packet.
struct SBlockState {
    uint32_t nInclusionLow = 0;  // the single-node inclusion tag tree's lower bound
    bool bIncluded = false;
    uint32_t nLblock = 3;
};

// One packet: the block's contribution of nPasses passes and `data`, or none when nPasses is 0.
bool PutPacket(CStreamBytes& stream, SBlockState& state, uint32_t nLayer, uint32_t nFirstLayer, uint8_t nZeroBitplanes,
               uint32_t nPasses, const std::vector<uint8_t>& data)
{
    CHeaderBits bits;
    if (nPasses == 0) {
        bits.Put(0);  // an empty packet
        stream.Append(bits.Finish());
        return true;
    }
    bits.Put(1);
    if (state.bIncluded) {
        bits.Put(1);
    } else {
        // Inclusion: the tag tree's value is the first layer; threshold nLayer + 1.
        for (; state.nInclusionLow < nLayer + 1; ++state.nInclusionLow) {
            if (state.nInclusionLow >= nFirstLayer) {
                bits.Put(1);
                break;
            }
            bits.Put(0);
        }
        for (uint32_t i = 0; i < nZeroBitplanes; ++i)
            bits.Put(0);
        bits.Put(1);
        state.bIncluded = true;
    }
    if (!PutPassCount(bits, nPasses))
        return false;
    const uint32_t nLength = uint32_t(data.size());
    const uint32_t nAvailable = state.nLblock + FloorLog2(nPasses);
    const uint32_t nIncrease = BitLength(nLength) > nAvailable ? BitLength(nLength) - nAvailable : 0;
    for (uint32_t i = 0; i < nIncrease; ++i)
        bits.Put(1);
    bits.Put(0);
    state.nLblock += nIncrease;
    bits.Put(nLength, int(nAvailable + nIncrease));
    stream.Append(bits.Finish()).Append(data);
    return true;
}

}  // namespace

void CHeaderBits::Put(uint32_t nBit)
{
    m_nByte = (m_nByte << 1) | (nBit & 1);
    if (++m_nBits < m_nCapacity)
        return;
    m_vBytes.push_back(uint8_t(m_nByte));
    // After 0xFF the next byte carries 7 bits, its top bit 0.
    m_nCapacity = m_nByte == 0xFF ? 7 : 8;
    m_nByte = 0;
    m_nBits = 0;
}

void CHeaderBits::Put(uint32_t nValue, int nCount)
{
    for (int i = nCount - 1; i >= 0; --i)
        Put((nValue >> i) & 1);
}

std::vector<uint8_t> CHeaderBits::Finish()
{
    while (m_nBits != 0)
        Put(0);
    if (!m_vBytes.empty() && m_vBytes.back() == 0xFF)
        m_vBytes.push_back(0);
    return std::move(m_vBytes);
}

std::vector<uint8_t> WriteT1Stream(const ST1StreamBlock& block)
{
    const std::vector<JPC::CSegment>& segments = *block.pSegments;
    const int nExponent = int(block.nMagnitudeBitplanes) + 1 - int(block.nGuardBits);
    if (block.nWidth < 1 || block.nWidth > 64 || block.nHeight < 1 || block.nHeight > 64 || block.nDepth < 1 ||
        block.nDepth > 38 || block.nGuardBits > 7 || nExponent < 0 || nExponent > 31 || segments.empty() ||
        segments.size() > 0xFFFF)
        return {};

    CStreamBytes stream;
    stream.U16(0xFF4F);  // SOC
    // SIZ: one tile equal to the image, one signed component.
    stream.U16(0xFF51).U16(41).U16(0).U32(block.nWidth).U32(block.nHeight).U32(0).U32(0);
    stream.U32(block.nWidth).U32(block.nHeight).U32(0).U32(0).U16(1);
    stream.U8(0x80 | (block.nDepth - 1)).U8(1).U8(1);
    // COD: no SOP or EPH, LRCP, L layers, no colour transform; no wavelet level, one code block of the
    // block's size, code-block style 0, the reversible filter, no precinct sizes.
    stream.U16(0xFF52).U16(12).U8(0).U8(0).U16(uint32_t(segments.size())).U8(0);
    stream.U8(0).U8(SideExponent(block.nWidth) - 2).U8(SideExponent(block.nHeight) - 2).U8(0).U8(1);
    // QCD: no quantisation, one band.
    stream.U16(0xFF5C).U16(4).U8(uint32_t(block.nGuardBits) << 5).U8(uint32_t(nExponent) << 3);

    const size_t nSotAt = stream.Size();
    stream.U16(0xFF90).U16(10).U16(0).U32(0).U8(0).U8(1);  // SOT, Psot patched below
    stream.U16(0xFF93);                                    // SOD

    uint32_t nFirstLayer = uint32_t(segments.size());
    for (size_t i = 0; i < segments.size(); ++i)
        if (segments[i].m_nPasses != 0) {
            nFirstLayer = uint32_t(i);
            break;
        }
    SBlockState state;
    // Bytes of a layer without passes cannot be announced; they join the next layer that has some.
    std::vector<uint8_t> pending;
    for (size_t i = 0; i < segments.size(); ++i) {
        const JPC::CSegment& segment = segments[i];
        if (segment.m_pData != nullptr)
            pending.insert(pending.end(), segment.m_pData, segment.m_pData + segment.m_nLength);
        if (!PutPacket(stream, state, uint32_t(i), nFirstLayer, block.nZeroBitplanes, segment.m_nPasses, pending))
            return {};
        if (segment.m_nPasses != 0)
            pending.clear();
    }

    const uint32_t nPsot = uint32_t(stream.Size() - nSotAt);
    std::vector<uint8_t>& bytes = stream.Bytes();
    for (int i = 0; i < 4; ++i)
        bytes[nSotAt + 6 + i] = uint8_t(nPsot >> (24 - 8 * i));
    stream.U16(0xFFD9);  // EOC
    return std::move(stream.Bytes());
}

}  // namespace QRX::test
