/*
 * Decodes one range-coded payload with the adaptive frequency model shared with the encoder. The
 * constructor skips the first byte, primes low from the first code byte and builds the slice
 * search table. Each Decode renormalises, finds the symbol whose cumulative interval holds the
 * scaled low, narrows low and range, then counts the symbol, rebuilding the search table when the
 * model reports a change.
 */
#include "vav/coding/range_decoder.h"

namespace QRX::detail {

namespace {

constexpr uint32_t kBottom = 1u << 23;

}  // namespace

CRangeDecoder::CRangeDecoder(const uint8_t* pPayload, uint32_t nLength)
    : m_pNext(pPayload + 1), m_pEnd(pPayload + nLength)
{
    // An empty payload would put the start past the end; clamping makes every read return 0.
    if (m_pNext > m_pEnd)
        m_pNext = m_pEnd;
    m_nBuffer = NextByte();
    m_nLow = m_nBuffer >> 1;
    // Seven bits of low against a range of 2^7: the first Normalise shifts in three bytes, 2^7 to
    // 2^15 to 2^23 to 2^31, the encoder's starting range.
    m_nRange = 1u << 7;
    m_Model.Reset();
    RebuildSearch();
}

void CRangeDecoder::Normalise()
{
    while (m_nRange <= kBottom) {
        // Low runs one bit behind the byte stream: the saved low bit of the last byte becomes bit
        // 7 of the new low byte.
        m_nLow = (m_nLow << 8) | ((m_nBuffer & 1u) << 7);
        m_nBuffer = NextByte();
        m_nLow |= m_nBuffer >> 1;
        m_nRange <<= 8;
    }
}

void CRangeDecoder::RebuildSearch()
{
    const uint16_t* cf = m_Model.cf;
    // Walking from the highest symbol down leaves each slice holding the lowest symbol that
    // reaches into it.
    for (uint32_t s = frequency_model::kSymbols; s-- > 0;) {
        const uint32_t nFirst = cf[s] >> kSearchShift;
        const uint32_t nLast = (cf[s + 1] - 1u) >> kSearchShift;
        for (uint32_t j = nFirst; j <= nLast; ++j)
            m_Search[j] = static_cast<uint16_t>(s);
    }
    m_Search[1u << kSearchBits] = frequency_model::kEndSymbol;
}

uint32_t CRangeDecoder::Decode()
{
    Normalise();
    const uint16_t* cf = m_Model.cf;
    const uint32_t nHelp = m_nRange >> frequency_model::kTotalBits;
    uint32_t v = m_nLow / nHelp;
    // The symbol that ends at the total also takes the division's remainder of range, so low /
    // nHelp can reach kTotal.
    if (v >= frequency_model::kTotal)
        v = frequency_model::kTotal - 1;

    uint32_t lo = m_Search[v >> kSearchShift];
    uint32_t hi = m_Search[(v >> kSearchShift) + 1] + 1u;
    // The loop keeps cf[lo] <= v < cf[hi] and stops with lo as the symbol.
    while (lo + 1 < hi) {
        const uint32_t mid = (lo + hi) >> 1;
        if (v < cf[mid])
            hi = mid;
        else
            lo = mid;
    }
    const uint32_t s = lo;

    m_nLow -= nHelp * cf[s];
    if (cf[s + 1] < frequency_model::kTotal)
        m_nRange = nHelp * (cf[s + 1] - cf[s]);
    else
        m_nRange -= nHelp * cf[s];

    if (m_Model.Update(s))
        RebuildSearch();
    return s;
}

}  // namespace QRX::detail
