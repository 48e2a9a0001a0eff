#include "vav/coding/block_pack.h"

#include <cstring>

#include "runtime/error_codes.h"
#include "runtime/memory.h"
#include "vav/coding/huffman_coder.h"
#include "vav/coding/packed_sub_band.h"
#include "vav/coding/range_encoder.h"
#include "vav/coding/sub_band_split.h"

namespace {

using namespace QRX::detail;


// A working block from the toolkit allocator, freed at the end of the scope. Sizes are computed in
// 64 bits; one that the allocator cannot take fails like any other allocation.
class CWorkBuffer {
public:
    CWorkBuffer() = default;
    ~CWorkBuffer() { QRXMemFree(m_pBytes); }
    CWorkBuffer(const CWorkBuffer&) = delete;
    CWorkBuffer& operator=(const CWorkBuffer&) = delete;

    [[nodiscard]] bool Allocate(uint64_t nSize)
    {
        QRXMemFree(m_pBytes);
        m_pBytes = nSize > 0 && nSize <= UINT32_MAX
                       ? static_cast<uint8_t*>(QRXMemAlloc(static_cast<uint32_t>(nSize), false))
                       : nullptr;
        return m_pBytes != nullptr;
    }
    uint8_t* Bytes() const { return m_pBytes; }
    template <typename T>
    T* As() const
    {
        return reinterpret_cast<T*>(m_pBytes);
    }

private:
    uint8_t* m_pBytes = nullptr;
};

// The shortest payload found so far. A split payload is its 8-byte header followed by a body kept in
// a working buffer; other payloads are a body alone.
struct SChoice {
    uint8_t nCode = 0;  // 0: nothing shorter than raw yet
    uint8_t header[8] = {};
    uint32_t nHeaderLength = 0;
    const uint8_t* pBody = nullptr;
    uint32_t nBodyLength = 0;
    uint32_t nLimit;  // a payload must be shorter than this (the raw length) to be chosen

    explicit SChoice(uint32_t nRawLength) : nLimit(nRawLength) {}

    uint32_t Best() const { return nCode ? nHeaderLength + nBodyLength : nLimit; }
    bool Found() const { return nCode != 0; }

    // Takes the payload when it is shorter than the best so far.
    void Offer(uint8_t nOfferCode, const uint8_t* pOfferBody, uint64_t nOfferLength)
    {
        if (nOfferLength < Best())
            Set(nOfferCode, pOfferBody, static_cast<uint32_t>(nOfferLength));
    }
    void Set(uint8_t nNewCode, const uint8_t* pNewBody, uint32_t nNewLength)
    {
        nCode = nNewCode;
        nHeaderLength = 0;
        pBody = pNewBody;
        nBodyLength = nNewLength;
    }
    void SetSplit(uint8_t nNewCode, const SSubBandSplit& split, const uint8_t* pNewBody, uint32_t nNewLength)
    {
        Set(nNewCode, pNewBody, nNewLength);
        std::memcpy(header, &split.nRunBytes, 4);  // little-endian, like every payload field
        std::memcpy(header + 4, &split.nValueBytes, 4);
        nHeaderLength = 8;
    }
};

// Writes the chosen encoding, or raw when nothing beat it, into a new block of exactly its size.
int32_t Emit(const SChoice& choice, const void* pRaw, uint32_t nRawLength, uint8_t** ppPacked,
             uint32_t* pnPackedLength)
{
    const bool bRaw = !choice.Found();
    const uint64_t nPayload = bRaw ? nRawLength : choice.nHeaderLength + choice.nBodyLength;
    if (nPayload + 1 > UINT32_MAX)
        return QRX_ERROR_OUT_OF_MEMORY;
    auto* pPacked = static_cast<uint8_t*>(QRXMemAlloc(static_cast<uint32_t>(nPayload + 1), false));
    if (!pPacked)
        return QRX_ERROR_OUT_OF_MEMORY;
    pPacked[0] = bRaw ? static_cast<uint8_t>(kEncodingRaw) : choice.nCode;
    if (bRaw) {
        if (nRawLength)
            std::memcpy(pPacked + 1, pRaw, nRawLength);
    } else {
        std::memcpy(pPacked + 1, choice.header, choice.nHeaderLength);
        if (choice.nBodyLength)
            std::memcpy(pPacked + 1 + choice.nHeaderLength, choice.pBody, choice.nBodyLength);
    }
    *ppPacked = pPacked;
    *pnPackedLength = static_cast<uint32_t>(nPayload + 1);
    return QRX_ERROR_NONE;
}

template <typename Sample>
bool AllZero(const Sample* pSamples, uint32_t nCount)
{
    for (uint32_t i = 0; i < nCount; ++i)
        if (pSamples[i] != 0)
            return false;
    return true;
}

// The zero-run words of the samples; returns their count. pWords holds nCount words. A run of zeros
// is one word with the run flag and its length (runs longer than the longest split), any other
// sample one word of its value code.
template <typename Word, typename Sample, Word kRunFlag, Word kLongestRun, Word (*ValueCode)(int32_t)>
uint32_t BuildZeroRunWords(Word* pWords, const Sample* pSamples, uint32_t nCount)
{
    uint32_t nWords = 0;
    uint32_t nRun = 0;
    for (uint32_t i = 0; i < nCount; ++i) {
        if (pSamples[i] == 0) {
            if (++nRun == kLongestRun) {
                pWords[nWords++] = kRunFlag | kLongestRun;
                nRun = 0;
            }
            continue;
        }
        if (nRun) {
            pWords[nWords++] = static_cast<Word>(kRunFlag | nRun);
            nRun = 0;
        }
        pWords[nWords++] = ValueCode(pSamples[i]);
    }
    if (nRun)
        pWords[nWords++] = static_cast<Word>(kRunFlag | nRun);
    return nWords;
}

uint32_t BuildZeroRunWords16(uint16_t* pWords, const int16_t* pSamples, uint32_t nCount)
{
    return BuildZeroRunWords<uint16_t, int16_t, kRunFlag16, kLongestRun16, ValueCode16>(pWords, pSamples, nCount);
}

// 32-bit values are folded.
uint32_t BuildZeroRunWords32(uint32_t* pWords, const int32_t* pSamples, uint32_t nCount)
{
    return BuildZeroRunWords<uint32_t, int32_t, kRunFlag32, kLongestRun32, FoldValue32>(pWords, pSamples, nCount);
}

}  // namespace

namespace {

// A Huffman writer's result as a payload length. A failed writer reports more than its input, so the
// comparison with the best so far already rules it out; an empty result is ruled out here.
uint64_t WriterLength(uint32_t nResult, uint64_t nUnitBytes = 1)
{
    return nResult > 0 ? nResult * nUnitBytes : UINT64_MAX;
}

// The general fallback, tried when nothing else beat raw. Coding stops once the output reaches the
// raw length, where raw wins anyway.
bool TryRangeCoder(SChoice& choice, CWorkBuffer& buffer, const void* pRaw, uint32_t nLength)
{
    if (!buffer.Allocate(RangeCodedCapacity(nLength)))
        return false;
    const uint32_t nCoded =
        range_encode_bytes(buffer.Bytes(), static_cast<const uint8_t*>(pRaw), nLength, nLength);
    choice.Offer(kEncodingRangeBytes, buffer.Bytes(), nCoded);
    return true;
}

// Schemes 4 to 7: the split, plain or Huffman packed, against raw.
bool TrySplit(SChoice& choice, CWorkBuffer& split, CWorkBuffer& huffman, const int32_t* pSamples,
              uint32_t nCount, uint32_t nScheme)
{
    const bool bValueRuns = nScheme >= 6;
    const bool bByteHuffman = nScheme == 4 || nScheme == 6;
    if (!split.Allocate(4ull * nCount))
        return false;
    const SSubBandSplit parts = bValueRuns
                                    ? BuildValueRunSplit(split.Bytes(), pSamples, nCount, nScheme == 6 ? 2 : 4)
                                    : BuildZeroRunSplit(split.Bytes(), pSamples, nCount);
    const uint32_t nSplit = parts.nRunBytes + parts.nValueBytes;
    const uint8_t nPlainCode = bValueRuns ? kEncodingValueSplit : kEncodingZeroSplit;
    const uint8_t nHuffmanCode =
        bValueRuns ? (bByteHuffman ? kEncodingValueSplitHuffman8 : kEncodingValueSplitHuffman16)
                   : (bByteHuffman ? kEncodingZeroSplitHuffman8 : kEncodingZeroSplitHuffman16);

    const bool bPlainWins = nSplit + 8ull < choice.nLimit;
    if (bPlainWins)
        choice.SetSplit(nPlainCode, parts, split.Bytes(), nSplit);

    if (!huffman.Allocate(4ull * nSplit + 32))
        return false;
    const uint32_t nResult = bByteHuffman ? pack_huffman8to8(huffman.Bytes(), split.Bytes(), nSplit)
                                         : pack_huffman16to8(huffman.Bytes(), split.As<uint16_t>(), nSplit);
    const uint64_t nHuffman = WriterLength(nResult);
    if (bPlainWins ? nHuffman < nSplit : nHuffman + 8 < choice.nLimit)
        choice.SetSplit(nHuffmanCode, parts, huffman.Bytes(), static_cast<uint32_t>(nHuffman));
    return true;
}

// Schemes 0 to 2: the zero-run words and, for 1 and 2, their Huffman packing.
bool TryZeroRuns32(SChoice& choice, CWorkBuffer& words, CWorkBuffer& huffman, const int32_t* pSamples,
                   uint32_t nCount, uint32_t nScheme)
{
    if (!words.Allocate(4ull * nCount))
        return false;
    const uint32_t nBytes = 4 * BuildZeroRunWords32(words.As<uint32_t>(), pSamples, nCount);
    choice.Offer(kEncodingZeroRun, words.Bytes(), nBytes);
    if (nScheme == 0)
        return true;

    if (!huffman.Allocate(4ull * nBytes + 32))
        return false;
    if (nScheme == 1) {
        const uint32_t nResult = pack_huffman32to8(huffman.Bytes(), words.As<uint32_t>(), nBytes / 2);
        choice.Offer(kEncodingZeroRunHuffman, huffman.Bytes(), WriterLength(nResult));
    } else {
        const uint32_t nResult = pack_huffman16(huffman.As<uint16_t>(), words.As<uint32_t>(), nBytes / 2);
        choice.Offer(kEncodingZeroRunHuffman16, huffman.Bytes(), WriterLength(nResult, 2));
    }
    return true;
}

// Scheme 3: the folded values of all samples, Huffman packed byte by byte.
bool TryFoldedValues(SChoice& choice, CWorkBuffer& codes, CWorkBuffer& huffman, const int32_t* pSamples,
                     uint32_t nCount)
{
    if (!codes.Allocate(4ull * nCount) || !huffman.Allocate(16ull * nCount + 32))
        return false;
    uint32_t* pCodes = codes.As<uint32_t>();
    for (uint32_t i = 0; i < nCount; ++i)
        pCodes[i] = FoldValue32(pSamples[i]);
    const uint32_t nResult = pack_huffman8to8(huffman.Bytes(), codes.Bytes(), 4 * nCount);
    choice.Offer(kEncodingFoldedHuffman8, huffman.Bytes(), WriterLength(nResult));
    return true;
}

}  // namespace

int32_t pack_data16(uint8_t** ppPacked, uint32_t* pnPackedLength, const int16_t* pSamples, uint32_t nLength,
                    int32_t nSampleWidth, bool bHuffman)
{
    if (!ppPacked || !pnPackedLength || (!pSamples && nLength > 0) || nSampleWidth != 2)
        return QRX_ERROR_INVALID_ARGUMENTS;
    const uint32_t nCount = nLength / 2;
    SChoice choice(nLength);
    CWorkBuffer words;
    CWorkBuffer huffman;
    CWorkBuffer ranged;

    if (nLength > 3) {
        if (AllZero(pSamples, nCount)) {
            choice.Set(kEncodingAllZero, nullptr, 0);
            return Emit(choice, pSamples, nLength, ppPacked, pnPackedLength);
        }
        if (!words.Allocate(2ull * nCount))
            return QRX_ERROR_OUT_OF_MEMORY;
        const uint32_t nBytes = 2 * BuildZeroRunWords16(words.As<uint16_t>(), pSamples, nCount);
        choice.Offer(kEncodingZeroRun, words.Bytes(), nBytes);
        if (bHuffman) {
            if (!huffman.Allocate(4ull * nBytes + 16))
                return QRX_ERROR_OUT_OF_MEMORY;
            const uint32_t nResult = pack_huffman(huffman.Bytes(), words.As<uint16_t>(), nBytes);
            choice.Offer(kEncodingZeroRunHuffman, huffman.Bytes(), WriterLength(nResult));
        }
    }
    if (!choice.Found() && !TryRangeCoder(choice, ranged, pSamples, nLength))
        return QRX_ERROR_OUT_OF_MEMORY;
    return Emit(choice, pSamples, nLength, ppPacked, pnPackedLength);
}

int32_t pack_data32(uint8_t** ppPacked, uint32_t* pnPackedLength, const int32_t* pSamples, uint32_t nLength,
                    int32_t nSampleWidth, uint32_t nScheme)
{
    if (!ppPacked || !pnPackedLength || (!pSamples && nLength > 0) || nSampleWidth != 4)
        return QRX_ERROR_INVALID_ARGUMENTS;
    const uint32_t nCount = nLength / 4;
    SChoice choice(nLength);
    CWorkBuffer work;
    CWorkBuffer huffman;
    CWorkBuffer ranged;

    if (nLength >= 8) {
        if (AllZero(pSamples, nCount)) {
            choice.Set(kEncodingAllZero, nullptr, 0);
            return Emit(choice, pSamples, nLength, ppPacked, pnPackedLength);
        }
        bool bAllocated = true;
        if (nScheme <= 2)
            bAllocated = TryZeroRuns32(choice, work, huffman, pSamples, nCount, nScheme);
        else if (nScheme == 3)
            bAllocated = TryFoldedValues(choice, work, huffman, pSamples, nCount);
        else if (nScheme <= 7)
            bAllocated = TrySplit(choice, work, huffman, pSamples, nCount, nScheme);
        if (!bAllocated)
            return QRX_ERROR_OUT_OF_MEMORY;
    }
    if (!choice.Found() && !TryRangeCoder(choice, ranged, pSamples, nLength))
        return QRX_ERROR_OUT_OF_MEMORY;
    return Emit(choice, pSamples, nLength, ppPacked, pnPackedLength);
}
