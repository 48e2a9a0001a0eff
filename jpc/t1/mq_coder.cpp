#include "jpc/t1/mq_coder.h"

#include <cstring>

#include "runtime/memory.h"

namespace QRX::JPC {

namespace {

// Where a decoder without input stands: the terminating entry, which brings in 1-bits forever.
constexpr uint8_t kEndOfInput[2] = {1, 0};

}  // namespace

CMQDecoder::CMQDecoder() noexcept : m_pCursor(kEndOfInput) {}

CMQDecoder::~CMQDecoder()
{
    QRXMemFree(m_pExpanded);
}

bool CMQDecoder::InitDec(const uint8_t* pData, uint32_t nLength)
{
    m_nRegister = 0;
    m_pCursor = kEndOfInput;
    // Up to 8 entries of 2 bytes per input byte, the data and its 0xFF 0xFF ending, plus the terminator.
    const uint64_t nNeed = (uint64_t(nLength) + 2) * 16;
    if (nNeed != m_nExpandedSize) {
        QRXMemFree(m_pExpanded);
        m_pExpanded = nNeed <= UINT32_MAX ? static_cast<uint8_t*>(QRXMemAlloc(static_cast<uint32_t>(nNeed), false))
                                          : nullptr;
        m_nExpandedSize = m_pExpanded ? static_cast<uint32_t>(nNeed) : 0;
    }
    if (!m_pExpanded || !pData) {
        m_nRegister = 0x80007FFF;  // as after an empty segment: all 1-bits
        return pData == nullptr && m_pExpanded != nullptr;
    }

    uint8_t* pOut = m_pExpanded;
    std::memcpy(pOut, MQByteExpansionTable[pData[0]].data(), 16);
    pOut += 16;
    const uint64_t nAvailable = uint64_t(nLength) + 2;
    uint32_t nPrevious = pData[0];
    for (uint64_t nIndex = 1; nIndex < nAvailable; ++nIndex) {
        const uint32_t nByte = pData[nIndex];
        if (nPrevious == 0xFF) {
            if (nByte > 0x8F)
                break;  // a marker: the data ends here
            // Seven bits after a 0xFF. The first entry carries bits 7 and 6 together: 2 for 0x80-0x8F,
            // the carry one position higher.
            pOut[0] = static_cast<uint8_t>(nByte >> 6);
            pOut[1] = 2;
            std::memcpy(pOut + 2, MQByteExpansionTable[nByte].data() + 4, 12);
            pOut += 14;
        } else {
            std::memcpy(pOut, MQByteExpansionTable[nByte].data(), 16);
            pOut += 16;
        }
        nPrevious = nByte;
    }
    pOut[0] = 1;
    pOut[1] = 0;

    m_pCursor = m_pExpanded;
    for (int nBit = 0; nBit < 15; ++nBit)
        ShiftIn();
    m_nRegister |= 0x80000000u;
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
