#pragma once

#include <cstdint>

// MD5 (RFC 1321) in the init / update / final form.
struct QRXMD5Context {
    uint32_t m_aBitCount[2];  // message length in bits: low word, high word
    uint32_t m_aState[4];     // chaining values A, B, C, D
    uint8_t m_aBlock[64];     // the block being filled
};

void QRXMD5Init(QRXMD5Context* pContext);
// A length of 0 or less, or null data, adds nothing.
void QRXMD5Update(QRXMD5Context* pContext, const void* pData, int32_t nLength);
// Pads, appends the bit length and writes the digest: A, B, C, D, each least significant byte first.
void QRXMD5Final(QRXMD5Context* pContext, uint8_t aDigest[16]);
// The compression function on one 64-byte block; any alignment.
void QRXMD5Transform(QRXMD5Context* pContext, const uint8_t aBlock[64]);

namespace QRX {

// A 16-byte MD5 digest used as a map key, compared byte for byte.
class CHashKey {
public:
    // The map's hash of a key: the second 64-bit half XOR the first.
    struct CItemHashS {
        uint64_t operator()(const CHashKey& key) const noexcept;
    };

    constexpr CHashKey() noexcept = default;  // all zeros
    explicit CHashKey(const uint8_t (&aDigest)[16]) noexcept;

    const uint8_t* Bytes() const noexcept { return m_aDigest; }

    friend bool operator==(const CHashKey&, const CHashKey&) = default;

private:
    uint8_t m_aDigest[16] = {};
};

}  // namespace QRX
