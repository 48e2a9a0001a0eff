#pragma once

// Helpers of the tier-1 tests: segments scripted decision by decision with the MQ encoder, segments
// from bytes, and a decoder whose buffers and passes the tests can reach.

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "jpc/t1/mq_coder.h"
#include "jpc/t1/segment.h"
#include "jpc/t1/t1_decoder.h"
#include "runtime/memory.h"

namespace QRX::test {

inline bool SameEntry(const JPC::MQStateEntry& a, const JPC::MQStateEntry& b)
{
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

inline bool SameContexts(const JPC::CMQCoder& a, const JPC::CMQCoder& b)
{
    return std::memcmp(a.m_Contexts, b.m_Contexts, sizeof(a.m_Contexts)) == 0;
}

// The decisions of one segment, encoded as they are stated. Uniform decisions use context 18.
class CScriptedSegment {
public:
    CScriptedSegment() : m_vBuffer(1 << 16) { m_Encoder.InitEnc(m_vBuffer.data(), int32_t(m_vBuffer.size())); }

    CScriptedSegment& Bit(int nContext, int nBit)
    {
        m_Encoder.Encode(nContext, uint32_t(nBit));
        return *this;
    }
    CScriptedSegment& Uniform(int nBit) { return Bit(JPC::kMQContextUniform, nBit); }
    // What the decoder does under style 0x02 after every pass.
    CScriptedSegment& Reset()
    {
        m_Encoder.ResetContexts();
        return *this;
    }
    // The segment's bytes (without the 0xFF 0xFF ending).
    std::vector<uint8_t> Finish()
    {
        m_Encoder.Flush();
        const int32_t nLength = m_Encoder.m_nBP + int32_t(m_vBuffer.size()) - 1;
        return std::vector<uint8_t>(m_vBuffer.begin() + 1, m_vBuffer.begin() + 1 + nLength);
    }
    const JPC::CMQEncoder& Encoder() const { return m_Encoder; }
    // Starts the next segment; the contexts carry over, as they do in the decoder.
    void Restart() { m_Encoder.InitEnc(m_vBuffer.data(), int32_t(m_vBuffer.size())); }

private:
    std::vector<uint8_t> m_vBuffer;
    JPC::CMQEncoder m_Encoder;
};

// Bytes followed by 0xFF 0xFF, as a segment holds them.
inline std::vector<uint8_t> Terminated(std::vector<uint8_t> bytes)
{
    bytes.push_back(0xFF);
    bytes.push_back(0xFF);
    return bytes;
}

// A segment holding `bytes` with the given cumulative passes and lengths per layer (by default one
// layer with everything).
inline JPC::CSegment MakeSegment(const std::vector<uint8_t>& bytes, uint8_t nPasses,
                                 std::vector<uint8_t> vPassesPerLayer = {}, std::vector<int32_t> vLengthPerLayer = {})
{
    JPC::CSegment segment;
    segment.m_nLength = uint32_t(bytes.size());
    segment.m_nPasses = nPasses;
    segment.m_pData = static_cast<uint8_t*>(QRXMemAlloc(uint32_t(bytes.size() + 2), false));
    if (!bytes.empty())
        std::memcpy(segment.m_pData, bytes.data(), bytes.size());
    segment.m_pData[bytes.size()] = 0xFF;
    segment.m_pData[bytes.size() + 1] = 0xFF;
    segment.m_vPassesPerLayer = vPassesPerLayer.empty() ? std::vector<uint8_t>{nPasses} : vPassesPerLayer;
    segment.m_vLengthPerLayer =
        vLengthPerLayer.empty() ? std::vector<int32_t>{int32_t(bytes.size())} : vLengthPerLayer;
    return segment;
}

inline std::vector<uint8_t> RandomBytes(std::mt19937& random, size_t nCount)
{
    std::vector<uint8_t> bytes(nCount);
    for (uint8_t& byte : bytes)
        byte = uint8_t(random());
    return bytes;
}

// A tier-1 decoder with its buffers open to tests.
template <class TDecoder>
class CT1DecoderProbe : public TDecoder {
public:
    using TDecoder::PrepareBlock;

    uint32_t Word(int32_t x, int32_t nStripe) const { return this->StateWords(nStripe)[x]; }
    // The magnitude cell of block column x, row y.
    int64_t Magnitude(int32_t x, int32_t y) const { return this->MagnitudeCells(y / 4)[4 * x + y % 4]; }
    bool Significant(int32_t x, int32_t y) const
    {
        return (Word(x, y / 4) >> (4 + 3 * (y % 4))) & 1;
    }
    bool Negative(int32_t x, int32_t y) const { return (Word(x, y / 4) >> (19 + 3 * (y % 4))) & 1; }
    void OpenRaw(const std::vector<uint8_t>& bytes)
    {
        this->m_RawBitReader.Open(bytes.data(), uint32_t(bytes.size()));
    }
    uint8_t CurrentBitplane() const { return this->m_nCurrentBitplane; }
    const SDK::CBuffer2D* MagnitudeBuffer() const { return this->m_pMagnitudeBuffer; }
    const SDK::CBuffer2D& StateBuffer() const { return this->m_StateBuffer; }
};

using CDecoder16 = JPC::T_T1Decoder<short, 15, -32768, 32767>;
using CDecoder32 = JPC::T_T1Decoder<int, 31, INT32_MIN, INT32_MAX>;
using CDecoder64 = JPC::T_T1Decoder<int64_t, 63, INT64_MIN, INT64_MAX>;

// Switches the cleanup pass's four-column shortcut for the length of a scope.
class CCleanupShortcutOverride {
public:
    explicit CCleanupShortcutOverride(bool bEnabled) : m_bSaved(detail::T1CleanupShortcutEnabled())
    {
        detail::SetT1CleanupShortcutEnabled(bEnabled);
    }
    ~CCleanupShortcutOverride() { detail::SetT1CleanupShortcutEnabled(m_bSaved); }
    CCleanupShortcutOverride(const CCleanupShortcutOverride&) = delete;
    CCleanupShortcutOverride& operator=(const CCleanupShortcutOverride&) = delete;

private:
    bool m_bSaved;
};

}  // namespace QRX::test
