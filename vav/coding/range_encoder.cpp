/*
 * Turns symbols into bytes in three steps: Start, one Encode per symbol (the caller updating the
 * model after each), then Finish. Each time range falls to 2^23 or less, Normalise settles the top
 * byte of low. A byte that a later carry could still raise is held, and top bytes of exactly 0xFF
 * wait in pending until a carry or a lower byte decides them.
 */
#include "vav/coding/range_encoder.h"

namespace QRX::detail {

namespace {

constexpr uint32_t kBottom = 1u << 23;
constexpr uint32_t kTopByteShift = 23;

}  // namespace

void range_encoder::Start(uint8_t* pOutput)
{
    low = 0;
    range = 1u << 31;
    pending = 0;
    held = 0;
    count = 0;
    out = pOutput;
}

void range_encoder::Flush(uint8_t nHeld, uint8_t nPendingByte)
{
    *out++ = nHeld;
    for (; pending > 0; --pending)
        *out++ = nPendingByte;
}

void range_encoder::Normalise()
{
    while (range <= kBottom) {
        // A top byte below 0xFF cannot be reached by a carry, since range is at most 2^23, so held
        // and the pending 0xFF bytes are final.
        if (low < (0xFFu << kTopByteShift)) {
            Flush(held, 0xFF);
            held = static_cast<uint8_t>(low >> kTopByteShift);
        } else if (low >= (1u << 31)) {
            Flush(static_cast<uint8_t>(held + 1), 0x00);
            held = static_cast<uint8_t>((low >> kTopByteShift) & 0xFF);
        } else {
            pending += 1;
        }
        range <<= 8;
        // Low keeps 31 bits, so that bit 31 can signal the next carry.
        low = (low << 8) & 0x7FFFFFFF;
        count += 1;
    }
}

void range_encoder::Encode(const frequency_model& model, uint32_t symbol)
{
    Normalise();
    const uint32_t r = range >> frequency_model::kTotalBits;
    const uint32_t nLower = model.cf[symbol];
    const uint32_t nUpper = model.cf[symbol + 1];
    low += r * nLower;
    if (nUpper < frequency_model::kTotal)
        range = r * (nUpper - nLower);
    else
        range -= r * nLower;
}

uint32_t range_encoder::Finish(const frequency_model& model)
{
    Encode(model, frequency_model::kEndSymbol);
    Normalise();
    // Bytes written plus held and pending always equal count + 1, because the initial held byte
    // had no shift. Finish adds the last code byte and three count bytes, so count + 5 is the
    // total written.
    count += 5;
    uint32_t t = low >> kTopByteShift;
    if ((low & 0x7FFFFF) >= (count >> 1))
        t += 1;
    // A rounded last byte above 0xFF carries into held.
    if (t > 0xFF)
        Flush(static_cast<uint8_t>(held + 1), 0x00);
    else
        Flush(held, 0xFF);
    *out++ = static_cast<uint8_t>(t & 0xFF);
    *out++ = static_cast<uint8_t>((count >> 16) & 0xFF);
    *out++ = static_cast<uint8_t>((count >> 8) & 0xFF);
    *out++ = static_cast<uint8_t>(count & 0xFF);
    return count;
}

uint32_t range_encode_bytes(uint8_t* pOutput, const uint8_t* pInput, uint32_t nLength, uint32_t nStopAt)
{
    frequency_model model;
    model.Reset();
    range_encoder coder;
    coder.Start(pOutput);
    for (uint32_t i = 0; i < nLength && coder.count < nStopAt; ++i) {
        coder.Encode(model, pInput[i]);
        // The model is updated after each symbol is coded, in the same order as the decoder, which
        // decodes with the current frequencies and then counts the symbol.
        model.Update(pInput[i]);
    }
    return coder.Finish(model);
}

}  // namespace QRX::detail
