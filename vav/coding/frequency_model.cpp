/*
 * Reset starts a sub-band and ends with a first Rescale; Update calls Rescale whenever left runs
 * out, which ends a tail of raised increments or rebuilds the cumulative frequencies and halves
 * the collected ones.
 */
#include "vav/coding/frequency_model.h"

namespace QRX::detail {

void frequency_model::Reset()
{
    // 4096 = 15 × 257 + 241: the first 241 symbols get one more.
    for (uint32_t s = 0; s < kSymbols; ++s)
        freq[s] = s < 241 ? 16 : 15;
    // (257 >> 4) | 2 is 18, but the Rescale at the end of Reset doubles it before use, so the
    // first interval is 36.
    interval = (kSymbols >> 4) | 2;
    remainder = 0;
    increment = 0;
    left = 0;
    cf[0] = 0;
    cf[kSymbols] = kTotal;
    Rescale();
}

bool frequency_model::Rescale()
{
    if (remainder != 0) {
        increment += 1;
        left = static_cast<int32_t>(remainder);
        remainder = 0;
        return false;
    }
    if (interval < kTargetInterval)
        interval = interval * 2 < kTargetInterval ? interval * 2 : kTargetInterval;

    // The collected frequencies total exactly 4096, so the running value ends at freq[0] = cf[1] and
    // never wraps.
    uint32_t c = kTotal;
    uint32_t missing = kTotal;
    for (uint32_t s = kSymbols - 1; s >= 1; --s) {
        c -= freq[s];
        cf[s] = static_cast<uint16_t>(c);
        freq[s] = static_cast<uint16_t>((freq[s] >> 1) | 1);
        missing -= freq[s];
    }
    freq[0] = static_cast<uint16_t>((freq[0] >> 1) | 1);
    missing -= freq[0];

    // First rescale: the halved frequencies total 2281, so missing is 1815: increment 50 for 21
    // symbols, then 51 for the last 15, adding 1815.
    increment = missing / interval;
    remainder = missing % interval;
    left = static_cast<int32_t>(interval - remainder);
    return true;
}

bool frequency_model::Update(uint32_t symbol)
{
    bool bRescaled = false;
    if (left <= 0)
        bRescaled = Rescale();
    left -= 1;
    freq[symbol] = static_cast<uint16_t>(freq[symbol] + increment);
    return bRescaled;
}

}  // namespace QRX::detail
