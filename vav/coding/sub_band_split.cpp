#include "vav/coding/sub_band_split.h"

#include "vav/coding/packed_sub_band.h"

namespace QRX::detail {

namespace {

void PutLE32(uint8_t*& p, uint32_t n)
{
    p[0] = static_cast<uint8_t>(n);
    p[1] = static_cast<uint8_t>(n >> 8);
    p[2] = static_cast<uint8_t>(n >> 16);
    p[3] = static_cast<uint8_t>(n >> 24);
    p += 4;
}

// Walks the runs of a sub-band. A run is a maximal stretch of equal samples, cut at the longest
// length a record can hold; Visit(first, length) is called for each, in order.
template <typename Visit>
void ForEachRun(const int32_t* pSamples, uint32_t nCount, Visit visit)
{
    uint32_t i = 0;
    while (i < nCount) {
        uint32_t j = i + 1;
        while (j < nCount && pSamples[j] == pSamples[i] && j - i < kLongestRun32)
            ++j;
        visit(i, j - i);
        i = j;
    }
}

// Shared by both builders: IsRun(first, length) says whether a run becomes a record; Record writes
// one. Pass one measures, pass two writes, so the output never holds more than the raw samples.
template <typename IsRun, typename Record>
SSubBandSplit Build(uint8_t* pOutput, const int32_t* pSamples, uint32_t nCount, uint32_t nRecordSize,
                    IsRun isRun, Record record)
{
    uint64_t nRunBytes = 0;
    uint64_t nValueBytes = 0;
    ForEachRun(pSamples, nCount, [&](uint32_t nFirst, uint32_t nLength) {
        if (isRun(nFirst, nLength))
            nRunBytes += nRecordSize;
        else
            nValueBytes += 4ull * nLength;
    });

    uint8_t* pRuns = pOutput;
    if (nRunBytes + nValueBytes >= 4ull * nCount) {
        for (uint32_t i = 0; i < nCount; ++i)
            PutLE32(pRuns, FoldValue32(pSamples[i]));
        return {0, 4 * nCount};
    }

    uint8_t* pValues = pOutput + nRunBytes;
    ForEachRun(pSamples, nCount, [&](uint32_t nFirst, uint32_t nLength) {
        if (isRun(nFirst, nLength)) {
            record(pRuns, nFirst, nLength);
        } else {
            for (uint32_t i = nFirst; i < nFirst + nLength; ++i)
                PutLE32(pValues, FoldValue32(pSamples[i]));
        }
    });
    return {static_cast<uint32_t>(nRunBytes), static_cast<uint32_t>(nValueBytes)};
}

}  // namespace

SSubBandSplit BuildZeroRunSplit(uint8_t* pOutput, const int32_t* pSamples, uint32_t nCount)
{
    return Build(
        pOutput, pSamples, nCount, 8, [&](uint32_t nFirst, uint32_t) { return pSamples[nFirst] == 0; },
        [](uint8_t*& p, uint32_t nFirst, uint32_t nLength) {
            PutLE32(p, nLength);
            PutLE32(p, nFirst + nLength - 1);
        });
}

SSubBandSplit BuildValueRunSplit(uint8_t* pOutput, const int32_t* pSamples, uint32_t nCount,
                                 uint32_t nShortestRun)
{
    return Build(
        pOutput, pSamples, nCount, 12, [&](uint32_t, uint32_t nLength) { return nLength >= nShortestRun; },
        [&](uint8_t*& p, uint32_t nFirst, uint32_t nLength) {
            PutLE32(p, nLength);
            PutLE32(p, FoldValue32(pSamples[nFirst]));
            PutLE32(p, nFirst + nLength - 1);
        });
}

}  // namespace QRX::detail
