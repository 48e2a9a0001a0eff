/*
 * Computes MD5 digests in the init, update and final form, and wraps a finished 16-byte digest as
 * a hashable, comparable map key. QRXMD5Init must run first. QRXMD5Update appends bytes, keeping a
 * 64-bit bit count and buffering a partial block, and hands each full 64-byte block to
 * QRXMD5Transform. QRXMD5Final pads through the same Update path and then writes the four chaining
 * values out as bytes.
 */
#include "runtime/digest.h"

#include <cstring>

namespace {

uint32_t LoadLittleEndian32(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void StoreLittleEndian32(uint8_t* bytes, uint32_t value)
{
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
    bytes[2] = static_cast<uint8_t>(value >> 16);
    bytes[3] = static_cast<uint8_t>(value >> 24);
}

// Count must be 1 to 31, because a shift by 32 is undefined; every value in kShifts is within that
// range.
uint32_t RotateLeft(uint32_t value, unsigned count)
{
    return (value << count) | (value >> (32 - count));
}

// The per-step shift amounts of the four rounds, and the additive constants floor(2^32 * |sin(i+1)|).
constexpr unsigned kShifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

constexpr uint32_t kSines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

}  // namespace

void QRXMD5Init(QRXMD5Context* pContext)
{
    if (!pContext)
        return;
    pContext->m_aBitCount[0] = 0;
    pContext->m_aBitCount[1] = 0;
    // The standard MD5 starting chaining values, which every digest depends on.
    pContext->m_aState[0] = 0x67452301;
    pContext->m_aState[1] = 0xEFCDAB89;
    pContext->m_aState[2] = 0x98BADCFE;
    pContext->m_aState[3] = 0x10325476;
    std::memset(pContext->m_aBlock, 0, sizeof pContext->m_aBlock);
}

void QRXMD5Transform(QRXMD5Context* pContext, const uint8_t aBlock[64])
{
    if (!pContext || !aBlock)
        return;
    uint32_t words[16];
    for (int i = 0; i < 16; ++i)
        words[i] = LoadLittleEndian32(aBlock + 4 * i);

    uint32_t a = pContext->m_aState[0];
    uint32_t b = pContext->m_aState[1];
    uint32_t c = pContext->m_aState[2];
    uint32_t d = pContext->m_aState[3];
    // Each step mixes one message word into a and rotates the registers a, b, c, d one place. The
    // round picks both the boolean function and the word order. Example: step 17 is in round 1 and
    // uses word (85 + 1) % 16 = 6 with shift kShifts[1][1] = 9.
    for (unsigned step = 0; step < 64; ++step) {
        const unsigned round = step / 16;
        uint32_t mix;
        unsigned word;
        switch (round) {
        case 0:
            mix = (b & c) | (~b & d);
            word = step;
            break;
        case 1:
            mix = (d & b) | (~d & c);
            word = (5 * step + 1) % 16;
            break;
        case 2:
            mix = b ^ c ^ d;
            word = (3 * step + 5) % 16;
            break;
        default:
            mix = c ^ (b | ~d);
            word = (7 * step) % 16;
            break;
        }
        const uint32_t rotated = RotateLeft(a + mix + kSines[step] + words[word], kShifts[round][step % 4]);
        a = d;
        d = c;
        c = b;
        b = b + rotated;
    }
    // Adding the block result to the previous state, instead of replacing it, is what chains one
    // block into the next.
    pContext->m_aState[0] += a;
    pContext->m_aState[1] += b;
    pContext->m_aState[2] += c;
    pContext->m_aState[3] += d;
}

void QRXMD5Update(QRXMD5Context* pContext, const void* pData, int32_t nLength)
{
    if (!pContext || !pData || nLength <= 0)
        return;
    const uint8_t* input = static_cast<const uint8_t*>(pData);
    size_t remaining = static_cast<size_t>(nLength);

    // The fill of the pending block is taken from the count before this call's bytes are added.
    // Example: 70 bytes hashed so far is 560 bits, and (560 >> 3) & 63 = 6 bytes waiting.
    const size_t used = (pContext->m_aBitCount[0] >> 3) & 63;
    // The bit count is the low and high words joined into 64 bits, so a carry out of the low word
    // reaches the high word; past 2^64 bits it wraps.
    const uint64_t bits = (static_cast<uint64_t>(pContext->m_aBitCount[1]) << 32 | pContext->m_aBitCount[0]) +
                          (static_cast<uint64_t>(remaining) << 3);
    pContext->m_aBitCount[0] = static_cast<uint32_t>(bits);
    pContext->m_aBitCount[1] = static_cast<uint32_t>(bits >> 32);

    if (used != 0) {
        const size_t take = remaining < 64 - used ? remaining : 64 - used;
        std::memcpy(pContext->m_aBlock + used, input, take);
        input += take;
        remaining -= take;
        // The input did not fill the block, so everything is buffered and no transform runs yet.
        if (used + take < 64)
            return;
        QRXMD5Transform(pContext, pContext->m_aBlock);
    }
    for (; remaining >= 64; input += 64, remaining -= 64)
        QRXMD5Transform(pContext, input);
    // The tail of fewer than 64 bytes waits in m_aBlock for the next Update or Final.
    std::memcpy(pContext->m_aBlock, input, remaining);
}

void QRXMD5Final(QRXMD5Context* pContext, uint8_t aDigest[16])
{
    if (!pContext || !aDigest)
        return;
    uint8_t length[8];
    // The length is captured before padding because the padding Updates below add to the bit
    // count.
    StoreLittleEndian32(length, pContext->m_aBitCount[0]);
    StoreLittleEndian32(length + 4, pContext->m_aBitCount[1]);

    // A single 1 bit, then zeros up to 56 bytes modulo 64, then the 64-bit length.
    static constexpr uint8_t kPadding[64] = {0x80};
    const size_t used = (pContext->m_aBitCount[0] >> 3) & 63;
    // Example: 10 bytes pending gives 46 bytes of padding, reaching 56. 60 pending gives 60,
    // reaching 120, which is 56 modulo 64, so the 8 length bytes always complete a block.
    const size_t padding = used < 56 ? 56 - used : 120 - used;
    QRXMD5Update(pContext, kPadding, static_cast<int32_t>(padding));
    QRXMD5Update(pContext, length, 8);

    for (int i = 0; i < 4; ++i)
        StoreLittleEndian32(aDigest + 4 * i, pContext->m_aState[i]);
}

namespace QRX {

CHashKey::CHashKey(const uint8_t (&aDigest)[16]) noexcept
{
    std::memcpy(m_aDigest, aDigest, sizeof m_aDigest);
}

uint64_t CHashKey::CItemHashS::operator()(const CHashKey& key) const noexcept
{
    // The halves are read in host byte order, so the hash value depends on the platform's
    // endianness.
    uint64_t halves[2];
    std::memcpy(halves, key.Bytes(), sizeof halves);
    return halves[1] ^ halves[0];
}

}  // namespace QRX
