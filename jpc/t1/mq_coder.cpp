#include "jpc/t1/mq_coder.h"

#include <cstring>

#include "runtime/memory.h"

namespace QRX::JPC {

CMQDecoder::CMQDecoder() noexcept : m_Register{~uint64_t(0), 0x80007FFFu, 64, 0} {}

CMQDecoder::~CMQDecoder()
{
    QRXMemFree(m_pInputCopy);
}

bool CMQDecoder::InitDec(const uint8_t* pData, uint32_t nLength)
{
    // As after an empty segment until there is data: all 1-bits.
    m_Input = {};
    m_Register = {~uint64_t(0), 0x80007FFFu, 64, 0};
    if (pData == nullptr)
        return true;
    const uint64_t nNeed = uint64_t(nLength) + 2;
    if (nNeed > m_nInputCopySize) {
        QRXMemFree(m_pInputCopy);
        m_pInputCopy = nNeed <= UINT32_MAX ? static_cast<uint8_t*>(QRXMemAlloc(static_cast<uint32_t>(nNeed), false)) : nullptr;
        m_nInputCopySize = m_pInputCopy ? static_cast<uint32_t>(nNeed) : 0;
        if (!m_pInputCopy)
            return false;
    }
    std::memcpy(m_pInputCopy, pData, nNeed);

    // The first byte enters whole, whatever it is.
    m_Input.pNext = m_pInputCopy + 1;
    m_Input.pEnd = m_pInputCopy + nNeed;
    // 15 code bits into C, as after the textbook INITDEC, then A := 0x8000: the 1 placed at bit 16 is
    // at bit 31 after exactly 15 shifts, since the bits shifted in stay below it even with a carry.
    const QRX::detail::SMQRefillState state =
        QRX::detail::MQRenormaliseRefilling({uint64_t(m_pInputCopy[0]) << 56, 0x10000, 8}, m_Input);
    m_Register = {state.nBits, state.nRegister, state.nCount, QRX::detail::MQMarginOf(state.nRegister)};
    return true;
}

void CMQEncoder::ByteOut() noexcept
{
    uint8_t* pByte = m_pBufferEnd + m_nBP;
    if (*pByte != 0xFF && (m_nC & 0x8000000u)) {
        ++*pByte;
        if (*pByte == 0xFF)
            m_nC &= 0x7FFFFFFu;
    }
    // The one bound check of the encoder, once per output byte: the byte after B must lie inside the
    // buffer. Without room the byte is dropped and the coder runs on, unable to harm anything.
    if (m_nBP >= -1) {
        m_bOverflow = true;
        m_nC &= 0x7FFFF;
        m_nCT = 8;
        return;
    }
    ++m_nBP;
    if (*pByte == 0xFF) {
        // Bit stuffing: only 7 bits follow a 0xFF.
        m_pBufferEnd[m_nBP] = static_cast<uint8_t>(m_nC >> 20);
        m_nC &= 0xFFFFF;
        m_nCT = 7;
    } else {
        m_pBufferEnd[m_nBP] = static_cast<uint8_t>(m_nC >> 19);
        m_nC &= 0x7FFFF;
        m_nCT = 8;
    }
}

// Its two bytes go through ByteOut and its bound; the final step moves the position at most to the
// end of the buffer, where nothing is written.
void CMQEncoder::Flush() noexcept
{
    const uint32_t nTemp = m_nC + m_nA;
    m_nC |= 0xFFFF;
    if (m_nC >= nTemp)
        m_nC -= 0x8000;
    m_nC <<= m_nCT;
    ByteOut();
    m_nC <<= m_nCT;
    ByteOut();
    uint8_t* pByte = m_pBufferEnd + m_nBP;
    if (*pByte == 0xFF)
        *pByte = 0;  // a final 0xFF is not part of the segment
    else
        ++m_nBP;
}

}  // namespace QRX::JPC
