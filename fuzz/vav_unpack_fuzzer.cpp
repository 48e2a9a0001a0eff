// Packed sub-bands from untrusted bytes. Byte 0 chooses the unpacker (bit 0: unpack_data32), the
// encoding field width (bit 1: two bytes) and, in its upper bits, how the output is packed again; the
// next four bytes give the output length (least significant first, taken modulo 256 KiB + 1, the
// largest sub-band being 256 KiB); the rest is the packed sub-band. Nothing may crash or read outside
// the sub-band, the results must be 0, 1 or 2, both output modes must agree, and whatever unpacks
// must pack and unpack again to the same samples (within the range the value codes keep).
#include "fuzz/fuzz_checks.h"
#include "runtime/memory.h"
#include "vav/coding/block_pack.h"
#include "vav/coding/block_unpack.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using QRX::fuzz::Check;

constexpr uint32_t kMaxOutput = 1u << 18;
constexpr uint32_t kMaxRepack = 1u << 16;

int32_t Unpack(bool b32, void** ppOut, const std::vector<uint8_t>& packed, uint32_t nLength, int32_t nField)
{
    const uint8_t* pPacked = packed.empty() ? nullptr : packed.data();
    const auto nPacked = static_cast<uint32_t>(packed.size());
    return b32 ? unpack_data32(ppOut, pPacked, nLength, nPacked, nField)
               : unpack_data16(ppOut, pPacked, nLength, nPacked, nField);
}

bool ClampsValues(uint8_t nCode)
{
    return nCode != 1 && nCode != 3 && nCode != 5;
}

// Packs the whole samples of an unpacked output and checks that they come back.
template <typename Sample>
void CheckRepack(const uint8_t* pBytes, uint32_t nLength, uint8_t nMode)
{
    const uint32_t nCount = nLength / sizeof(Sample);
    if (nCount == 0)
        return;
    std::vector<Sample> samples(nCount);
    std::memcpy(samples.data(), pBytes, nCount * sizeof(Sample));
    const auto nBytes = static_cast<uint32_t>(nCount * sizeof(Sample));

    uint8_t* pPacked = nullptr;
    uint32_t nPacked = 0;
    int32_t nResult;
    if constexpr (sizeof(Sample) == 2)
        nResult = pack_data16(&pPacked, &nPacked, samples.data(), nBytes, 2, (nMode & 8) != 0);
    else
        nResult = pack_data32(&pPacked, &nPacked, samples.data(), nBytes, 4, (nMode >> 3) % 9);
    Check(nResult == 0 && pPacked && nPacked >= 1 && nPacked <= nBytes + 1);

    std::vector<Sample> back(nCount);
    void* pOut = back.data();
    const int32_t nBack = sizeof(Sample) == 2 ? unpack_data16(&pOut, pPacked, nBytes, nPacked, 1)
                                              : unpack_data32(&pOut, pPacked, nBytes, nPacked, 1);
    Check(nBack == 0);
    const Sample nLimit = sizeof(Sample) == 2 ? Sample(16383) : Sample(0x3FFFFFFF);
    const bool bClamped = ClampsValues(pPacked[0]);
    for (uint32_t i = 0; i < nCount; ++i) {
        const Sample expected = bClamped ? std::clamp<Sample>(samples[i], -nLimit, nLimit) : samples[i];
        Check(back[i] == expected);
    }
    QRXMemFree(pPacked);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    const uint8_t nMode = data[0];
    const bool b32 = (nMode & 1) != 0;
    const int32_t nField = (nMode & 2) ? 2 : 1;
    uint32_t nLength;
    std::memcpy(&nLength, data + 1, 4);
    nLength %= kMaxOutput + 1;
    // A block of exactly the sub-band's size, so that a read past it is caught.
    const std::vector<uint8_t> packed(data + 5, data + size);

    void* pAllocated = nullptr;
    const int32_t nResult = Unpack(b32, &pAllocated, packed, nLength, nField);
    Check(nResult == 0 || nResult == 1 || nResult == 2);
    Check((nResult == 0) == (pAllocated != nullptr));

    std::vector<uint8_t> callerBuffer(nLength + 4);
    void* pCaller = callerBuffer.data();
    Check(Unpack(b32, &pCaller, packed, nLength, nField) == nResult);
    Check(pCaller == callerBuffer.data());

    if (nResult == 0) {
        Check(std::memcmp(pAllocated, callerBuffer.data(), nLength) == 0);
        if (nLength <= kMaxRepack) {
            if (b32)
                CheckRepack<int32_t>(callerBuffer.data(), nLength, nMode);
            else
                CheckRepack<int16_t>(callerBuffer.data(), nLength, nMode);
        }
    }
    QRXMemFree(pAllocated);
    return 0;
}
