#pragma once

// The adaptive range decoder of range-coded sub-band payloads: one instance decodes one payload.
// Bytes past the end of the payload read as 0, so a corrupt payload can only decode to wrong symbols,
// never read outside its bytes.

#include <cstdint>

#include "vav/coding/frequency_model.h"

namespace QRX::detail {

class CRangeDecoder {
public:
    // Smallest payload the decoder can start on: the skipped byte and the first code byte.
    static constexpr uint32_t kMinimumPayload = 2;

    // The payload starts with a byte that the decoder skips; the caller checks kMinimumPayload.
    CRangeDecoder(const uint8_t* pPayload, uint32_t nLength);
    CRangeDecoder(const CRangeDecoder&) = delete;
    CRangeDecoder& operator=(const CRangeDecoder&) = delete;

    // Decodes the next symbol (0 to 256) and counts it in the model.
    uint32_t Decode();

private:
    uint32_t NextByte() { return m_pNext < m_pEnd ? *m_pNext++ : 0u; }
    void Normalise();
    void RebuildSearch();

    static constexpr uint32_t kSearchBits = 7;
    static constexpr uint32_t kSearchShift = frequency_model::kTotalBits - kSearchBits;

    const uint8_t* m_pNext;
    const uint8_t* m_pEnd;
    uint32_t m_nLow;
    uint32_t m_nRange;
    uint32_t m_nBuffer;  // the last byte read; its low bit belongs to the next byte of low
    frequency_model m_Model;
    // For each 32-wide slice of the cumulative range, the first symbol that reaches into it; the
    // entry after the last slice is always the end symbol.
    uint16_t m_Search[(1u << kSearchBits) + 1];
};

}  // namespace QRX::detail
