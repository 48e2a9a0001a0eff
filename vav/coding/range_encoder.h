#pragma once

// The adaptive range encoder of range-coded sub-band payloads (encoding 3), and the range coding of a
// byte string for callers that need its exact bytes. The decoder side lives with block unpacking; the
// two share the frequency model.

#include <cstdint>

#include "vav/coding/frequency_model.h"

namespace QRX::detail {

struct range_encoder {
    uint32_t low;
    uint32_t range;
    uint32_t pending;  // 0xFF (or, after a carry, 0x00) bytes not yet written
    uint8_t held;      // the byte written before the pending ones
    uint32_t count;    // bytes produced so far, the held and pending ones included
    uint8_t* out;      // where the next byte goes

    // The first byte written is the initial held byte, which readers skip.
    void Start(uint8_t* pOutput);
    // Codes one symbol (0 to 256) with the model's current frequencies; the caller updates the model.
    void Encode(const frequency_model& model, uint32_t symbol);
    // Codes the end symbol 256 and writes the final bytes: the last code byte and the 24-bit byte
    // count, most significant byte first. Returns the number of bytes written since Start.
    uint32_t Finish(const frequency_model& model);

private:
    void Normalise();
    void Flush(uint8_t nHeld, uint8_t nPendingByte);
};

// Bytes that the output of range_encode_bytes may need for an input of nLength bytes (the model never
// gives a symbol less than 1/4096 of the range, so a byte costs at most 12 bits plus the tail).
constexpr uint64_t RangeCodedCapacity(uint64_t nLength)
{
    return 2 * nLength + 20;
}

// Range codes the bytes of pInput as a payload of encoding 3 (the skipped first byte included, the
// encoding byte not) into pOutput, which must hold RangeCodedCapacity(nLength) bytes, and returns the
// payload length. Coding stops early once nStopAt bytes have been produced (the packers stop at the
// input length, where the raw form wins anyway); the result is then not a complete payload.
uint32_t range_encode_bytes(uint8_t* pOutput, const uint8_t* pInput, uint32_t nLength,
                            uint32_t nStopAt = UINT32_MAX);

}  // namespace QRX::detail
