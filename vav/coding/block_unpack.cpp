/*
 * Decodes one packed sub-band into 16- or 32-bit samples. Unpack validates the arguments, reads
 * the encoding field and finds or allocates the output. Decode then hands an SOutput and an
 * SPayload to one unpacker per encoding, whose kSuccess, kRefused or kCorrupt passes out
 * unchanged. Encodings that write whole samples zero the leftover bytes through ZeroTail. The
 * split encodings decode into the output itself, then merge runs and values in place from the end.
 */
#include "vav/coding/block_unpack.h"

#include <cstring>

#include "runtime/error_codes.h"
#include "runtime/memory.h"
#include "vav/coding/huffman_coder.h"
#include "vav/coding/packed_sub_band.h"
#include "vav/coding/range_decoder.h"

namespace {

using namespace QRX::detail;

// These are the public results as they stand: 0 success, 1 refused arguments or memory, 2 corrupt
// data.
constexpr int32_t kSuccess = 0;
constexpr int32_t kRefused = 1;
constexpr int32_t kCorrupt = 2;

struct SPayload {
    const uint8_t* pBytes;
    uint32_t nLength;
};

// What one call decodes into. Samples are 16-bit for unpack_data16 and 32-bit for unpack_data32.
struct SOutput {
    uint8_t* pBytes;
    uint32_t nLength;
    uint32_t nSampleWidth;

    uint32_t SampleCount() const { return nLength / nSampleWidth; }
    int16_t* Samples16() const { return reinterpret_cast<int16_t*>(pBytes); }
    int32_t* Samples32() const { return reinterpret_cast<int32_t*>(pBytes); }

    // Bytes after the last whole sample, which no sample encoding writes.
    void ZeroTail() const
    {
        // Example: 10 bytes of 4-byte samples give nWhole 8, so bytes 8 and 9 are zeroed.
        const uint32_t nWhole = SampleCount() * nSampleWidth;
        QRXMemZero(pBytes + nWhole, static_cast<int32_t>(nLength - nWhole));
    }
};

uint32_t ReadLE32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The first range is open to both sample widths; the second only to 32-bit samples.
bool Accepts(uint32_t nEncoding, uint32_t nSampleWidth)
{
    if (nEncoding >= kEncodingRaw && nEncoding <= kEncodingZeroRun)
        return true;
    return nSampleWidth == 4 && nEncoding >= kEncodingZeroRunHuffman16 && nEncoding <= kEncodingValueSplitHuffman16;
}

int32_t UnpackRaw(const SOutput& out, const SPayload& payload)
{
    // Bytes beyond the output length are ignored; fewer cannot fill it.
    if (payload.nLength < out.nLength)
        return kCorrupt;
    std::memcpy(out.pBytes, payload.pBytes, out.nLength);
    return kSuccess;
}

int32_t UnpackRangeBytes(const SOutput& out, const SPayload& payload)
{
    // A payload shorter than the decoder's minimum is corrupt before any symbol is read.
    if (payload.nLength < CRangeDecoder::kMinimumPayload)
        return kCorrupt;
    CRangeDecoder decoder(payload.pBytes, payload.nLength);
    // Exactly one symbol per output byte, its low eight bits kept; whatever follows those symbols
    // is not read.
    for (uint32_t i = 0; i < out.nLength; ++i)
        out.pBytes[i] = static_cast<uint8_t>(decoder.Decode());
    return kSuccess;
}

// Two symbols give the starting value, then each symbol is a signed-byte step to the next value.
int32_t UnpackRangeDifferences(const SOutput& out, const SPayload& payload)
{
    if (payload.nLength < CRangeDecoder::kMinimumPayload)
        return kCorrupt;
    CRangeDecoder decoder(payload.pBytes, payload.nLength);
    // The first symbol gives the high byte and the second the low byte: 0x12 then 0x34 start at
    // 0x1234.
    const uint32_t a = decoder.Decode();
    const uint32_t b = decoder.Decode();
    uint16_t nValue = static_cast<uint16_t>((a << 8) | (b & 0xFF));
    const uint32_t nValues = out.nLength / 2;
    // The start value itself is never stored: sample 0 is the start plus the first step.
    for (uint32_t i = 0; i < nValues; ++i) {
        // A step byte is read as signed: 0x1234 followed by 0xFF gives 0x1233, and the 16-bit sum
        // wraps from 0x0000 to 0xFFFF.
        const int8_t nStep = static_cast<int8_t>(decoder.Decode() & 0xFF);
        nValue = static_cast<uint16_t>(nValue + static_cast<uint16_t>(nStep));
        std::memcpy(out.pBytes + 2 * i, &nValue, 2);
    }
    // An odd output length leaves one byte that no step writes.
    QRXMemZero(out.pBytes + 2 * nValues, static_cast<int32_t>(out.nLength - 2 * nValues));
    return kSuccess;
}

// The zero-run words, read directly. A run of length 0, or one reaching the end, fills the rest.
template <typename Sample, typename Word, Word kRunFlag, Word kLengthMask, Sample (*ValueOf)(Word)>
int32_t UnpackZeroRunWords(Sample* pSamples, uint32_t nSamples, const SPayload& payload)
{
    const uint32_t nWords = payload.nLength / sizeof(Word);
    uint32_t nDone = 0;
    // Words left over once the output is full are never read.
    for (uint32_t i = 0; i < nWords && nDone < nSamples; ++i) {
        Word w;
        std::memcpy(&w, payload.pBytes + i * sizeof(Word), sizeof(Word));
        // A word with the flag set is a zero run whose length is in the masked bits; any other
        // word is one value, converted by ValueOf.
        if (w & kRunFlag) {
            const uint32_t nRun = static_cast<uint32_t>(w & kLengthMask);
            const uint32_t nMissing = nSamples - nDone;
            // With 10 samples missing, a run of 4 writes 4 zeros, while a run of 0 or of 12 writes
            // all 10.
            const uint32_t nZeros = nRun == 0 || nRun >= nMissing ? nMissing : nRun;
            std::memset(pSamples + nDone, 0, nZeros * sizeof(Sample));
            nDone += nZeros;
        } else {
            pSamples[nDone++] = ValueOf(w);
        }
    }
    // A valid stream covers the output; words that end early leave samples nobody wrote.
    return nDone == nSamples ? kSuccess : kCorrupt;
}

int32_t UnpackZeroRun(const SOutput& out, const SPayload& payload)
{
    // The word width follows the sample width: 16-bit words for 16-bit samples, 32-bit words for
    // 32-bit samples.
    const int32_t nResult =
        out.nSampleWidth == 2
            ? UnpackZeroRunWords<int16_t, uint16_t, kRunFlag16, kLongestRun16, ValueOfCode16>(
                  out.Samples16(), out.SampleCount(), payload)
            : UnpackZeroRunWords<int32_t, uint32_t, kRunFlag32, kLongestRun32, ValueOfCode32>(
                  out.Samples32(), out.SampleCount(), payload);
    if (nResult == kSuccess)
        out.ZeroTail();
    return nResult;
}

// A Huffman reader that cannot get its tables is short of memory like any working buffer; every
// other failure of a reader, whatever its code, means a corrupt payload.
int32_t FromReader(int32_t nReaderResult)
{
    if (nReaderResult == 0)
        return kSuccess;
    return nReaderResult == QRX_ERROR_OUT_OF_MEMORY ? kRefused : kCorrupt;
}

int32_t UnpackZeroRunHuffman(const SOutput& out, const SPayload& payload)
{
    const int32_t nResult =
        FromReader(out.nSampleWidth == 2
                       ? unpack_huffman(payload.pBytes, payload.nLength, out.Samples16(), out.nLength)
                       : unpack_huffman8to32(payload.pBytes, payload.nLength, out.Samples32(), out.nLength));
    if (nResult == kSuccess)
        out.ZeroTail();
    return nResult;
}

// Both lengths in 16-bit units.
int32_t UnpackZeroRunHuffman16(const SOutput& out, const SPayload& payload)
{
    // An odd byte at the end of the payload or output is not passed on: a 9-byte payload gives 4
    // units.
    const int32_t nResult =
        FromReader(unpack_huffman16(payload.pBytes, payload.nLength / 2, out.Samples32(), out.nLength / 2));
    if (nResult == kSuccess)
        out.ZeroTail();
    return nResult;
}

void UnfoldInPlace(int32_t* pSamples, uint32_t nCount)
{
    for (uint32_t i = 0; i < nCount; ++i)
        pSamples[i] = UnfoldValue32(static_cast<uint32_t>(pSamples[i]));
}

int32_t UnpackFoldedHuffman8(const SOutput& out, const SPayload& payload)
{
    // The reader fills the output as bytes; those bytes are then read as 32-bit codes in host
    // order and unfolded.
    const int32_t nResult = FromReader(unpack_huffman8to8(payload.pBytes, payload.nLength, out.pBytes, out.nLength));
    if (nResult != kSuccess)
        return nResult;
    UnfoldInPlace(out.Samples32(), out.SampleCount());
    return kSuccess;
}

// Run records of the split encodings: zero runs (length, last position) or runs of one value
// (length, folded value, last position), 32-bit words, least significant byte first.
struct SRunRecords {
    const uint8_t* pBytes;
    uint32_t nCount;
    bool bWithValue;

    // The length is the first word and the last position the final word of a record; a value, when
    // present, is the middle word.
    uint32_t Size() const { return bWithValue ? 12 : 8; }
    uint32_t Length(uint32_t k) const { return ReadLE32(pBytes + k * Size()); }
    uint32_t Last(uint32_t k) const { return ReadLE32(pBytes + k * Size() + Size() - 4); }
    int32_t Value(uint32_t k) const { return bWithValue ? UnfoldValue32(ReadLE32(pBytes + k * Size() + 4)) : 0; }
};

// Runs must lie inside the output, in ascending order without overlap, and together with the values
// cover every sample exactly once; anything else cannot come from a writer.
bool RecordsFit(const SRunRecords& records, uint32_t nValues, uint32_t nSamples)
{
    uint64_t nCovered = nValues;
    uint64_t nNextFree = 0;
    for (uint32_t k = 0; k < records.nCount; ++k) {
        // 64-bit so that e + 1 cannot wrap at e = 0xFFFFFFFF.
        const uint64_t n = records.Length(k);
        const uint64_t e = records.Last(k);
        // A run of length n ending at e starts at e + 1 − n: with 10 samples, a run of 3 ending at
        // 4 covers 2 to 4, so a later run of 2 ending at 5, starting at 4, is refused.
        if (n == 0 || e >= nSamples || n > e + 1 || e + 1 - n < nNextFree)
            return false;
        nNextFree = e + 1;
        nCovered += n;
    }
    // Example: 3 values and runs of 7 in all fit 10 samples exactly.
    return nCovered == nSamples;
}

// The values are unfolded at the start of the output. Filling from the end moves each value to its
// final place, which is never below where it sits now, so the merge works in place.
void ApplyRuns(int32_t* pSamples, uint32_t nSamples, uint32_t nValues, const SRunRecords& records)
{
    uint32_t nFill = nSamples;  // samples from here on are final
    uint32_t nValue = nValues;  // values still unplaced
    // Records from last to first, so the values above each run are placed before the run is
    // filled.
    for (uint32_t k = records.nCount; k-- > 0;) {
        const uint32_t nLast = records.Last(k);
        const uint32_t nFirst = nLast + 1 - records.Length(k);
        // Moves the highest unplaced values into the gap above this run. Example: values a b c at
        // 0 to 2 of 6 samples and one run of 3 zeros ending at 3 give c at 5, b at 4, zeros at 1
        // to 3 and a left at 0.
        while (nFill > nLast + 1)
            pSamples[--nFill] = pSamples[--nValue];
        const int32_t nRunValue = records.Value(k);
        for (uint32_t i = nFirst; i <= nLast; ++i)
            pSamples[i] = nRunValue;
        nFill = nFirst;
    }
}

int32_t UnpackSplit(const SOutput& out, const SPayload& payload, uint32_t nEncoding)
{
    // The header's first two 32-bit words are the byte counts of the run records and of the
    // values.
    if (payload.nLength < kSplitHeaderLength)
        return kCorrupt;
    const bool bValueRuns = nEncoding >= kEncodingValueSplit;
    const uint32_t nRecordSize = bValueRuns ? 12 : 8;
    const uint32_t nRunBytes = ReadLE32(payload.pBytes);
    const uint32_t nValueBytes = ReadLE32(payload.pBytes + 4);
    const uint64_t nSplitBytes = static_cast<uint64_t>(nRunBytes) + nValueBytes;
    // Both parts must fit the output, the records must be whole records and the values whole
    // 32-bit words.
    if (nSplitBytes > out.nLength || nRunBytes % nRecordSize != 0 || nValueBytes % 4 != 0)
        return kCorrupt;

    const SPayload stream{payload.pBytes + kSplitHeaderLength, payload.nLength - kSplitHeaderLength};
    // Plain encodings store records and values as they are; the others Huffman-code records
    // followed by values, as bytes or as 16-bit units.
    const bool bPlain = nEncoding == kEncodingZeroSplit || nEncoding == kEncodingValueSplit;
    const bool bBytes = nEncoding == kEncodingZeroSplitHuffman8 || nEncoding == kEncodingValueSplitHuffman8;
    const uint32_t nValues = nValueBytes / 4;
    const uint32_t nSamples = out.SampleCount();
    int32_t* pSamples = out.Samples32();

    uint8_t* pRecordCopy = nullptr;
    SRunRecords records{stream.pBytes, nRunBytes / nRecordSize, bValueRuns};
    if (bPlain) {
        // Here the records are read in place from the payload and only the values are copied to
        // the output's start.
        if (nSplitBytes > stream.nLength)
            return kCorrupt;
        std::memcpy(pSamples, stream.pBytes + nRunBytes, nValueBytes);
    } else {
        if (nSplitBytes == 0)
            return kCorrupt;  // a stream of nothing cannot fill the output
        const uint32_t nDecoded = static_cast<uint32_t>(nSplitBytes);
        const int32_t nReader =
            bBytes ? unpack_huffman8to8(stream.pBytes, stream.nLength, out.pBytes, nDecoded)
                   : unpack_huffman8to16(stream.pBytes, stream.nLength, reinterpret_cast<uint16_t*>(out.pBytes),
                                         nDecoded);
        if (nReader != 0)
            return FromReader(nReader);
        // The records sit where the values must go: keep them aside.
        if (nRunBytes > 0) {
            pRecordCopy = static_cast<uint8_t*>(QRXMemAlloc(nRunBytes, false));
            if (!pRecordCopy)
                return kRefused;
            std::memcpy(pRecordCopy, out.pBytes, nRunBytes);
            records.pBytes = pRecordCopy;
        }
        // Records of 8 bytes and values of 16 move bytes 8 to 23 down to 0 to 15; the ranges
        // overlap, hence memmove.
        std::memmove(out.pBytes, out.pBytes + nRunBytes, nValueBytes);
    }

    int32_t nResult = kCorrupt;
    // The records are checked before any sample is unfolded or moved.
    if (RecordsFit(records, nValues, nSamples)) {
        // Unfolding comes first because ApplyRuns writes run values that are already unfolded.
        UnfoldInPlace(pSamples, nValues);
        ApplyRuns(pSamples, nSamples, nValues, records);
        out.ZeroTail();
        nResult = kSuccess;
    }
    QRXMemFree(pRecordCopy);
    return nResult;
}

int32_t Decode(uint32_t nEncoding, const SOutput& out, const SPayload& payload)
{
    // Accepts has already limited nEncoding, so the default receives only accepted encodings not
    // named here, which UnpackSplit tells apart by its split constants.
    switch (nEncoding) {
    case kEncodingRaw:
        return UnpackRaw(out, payload);
    case kEncodingZeroRunHuffman:
        return UnpackZeroRunHuffman(out, payload);
    case kEncodingRangeBytes:
        return UnpackRangeBytes(out, payload);
    case kEncodingRangeDifferences:
        return UnpackRangeDifferences(out, payload);
    case kEncodingAllZero:
        QRXMemZero(out.pBytes, static_cast<int32_t>(out.nLength));
        return kSuccess;
    case kEncodingZeroRun:
        return UnpackZeroRun(out, payload);
    case kEncodingZeroRunHuffman16:
        return UnpackZeroRunHuffman16(out, payload);
    case kEncodingFoldedHuffman8:
        return UnpackFoldedHuffman8(out, payload);
    default:
        return UnpackSplit(out, payload, nEncoding);
    }
}

int32_t Unpack(uint32_t nSampleWidth, void** ppOutput, const uint8_t* pPacked, uint32_t nOutputLength,
               uint32_t nPackedLength, int32_t nEncodingFieldWidth)
{
    if (!pPacked || nOutputLength == 0 || !ppOutput || nEncodingFieldWidth < 1)
        return kRefused;
    // Only a width of exactly 2 reads a two-byte field; another width reads one byte but starts
    // the payload that many bytes in, so 3 reads pPacked[0] and starts at pPacked[3].
    const bool bWideField = nEncodingFieldWidth == 2;
    const uint32_t nPayloadStart = static_cast<uint32_t>(nEncodingFieldWidth);
    if (nPackedLength < nPayloadStart || (bWideField && nPackedLength < 2))
        return kCorrupt;
    // Little-endian: bytes 0x0A 0x00 give encoding 10.
    const uint32_t nEncoding = bWideField ? pPacked[0] | static_cast<uint32_t>(pPacked[1]) << 8 : pPacked[0];
    if (!Accepts(nEncoding, nSampleWidth))
        return kRefused;

    // QRXMemZero and friends take signed lengths.
    if (nOutputLength > static_cast<uint32_t>(INT32_MAX))
        return kRefused;
    uint8_t* pAllocated = nullptr;
    uint8_t* pOutput = static_cast<uint8_t*>(*ppOutput);
    // A null *ppOutput asks for a buffer allocated here.
    if (!pOutput) {
        pAllocated = static_cast<uint8_t*>(QRXMemAlloc(nOutputLength, false));
        if (!pAllocated)
            return kRefused;
        pOutput = pAllocated;
    }

    const SOutput out{pOutput, nOutputLength, nSampleWidth};
    const SPayload payload{pPacked + nPayloadStart, nPackedLength - nPayloadStart};
    const int32_t nResult = Decode(nEncoding, out, payload);
    // Only the buffer allocated here is freed, and *ppOutput is not written, so it stays null.
    if (nResult != kSuccess) {
        QRXMemFree(pAllocated);
        return nResult;
    }
    if (pAllocated)
        *ppOutput = pAllocated;
    return kSuccess;
}

}  // namespace

int32_t unpack_data16(void** ppOutput, const uint8_t* pPacked, uint32_t nOutputLength, uint32_t nPackedLength,
                      int32_t nEncodingFieldWidth)
{
    return Unpack(2, ppOutput, pPacked, nOutputLength, nPackedLength, nEncodingFieldWidth);
}

int32_t unpack_data32(void** ppOutput, const uint8_t* pPacked, uint32_t nOutputLength, uint32_t nPackedLength,
                      int32_t nEncodingFieldWidth)
{
    return Unpack(4, ppOutput, pPacked, nOutputLength, nPackedLength, nEncodingFieldWidth);
}
