#pragma once

// The adaptive frequency model that the range coder of packed sub-bands shares between its encoder and
// its decoder. Both sides must evolve the model identically, symbol by symbol, so it lives here once.
//
// 257 symbols: the 256 byte values and 256, which an encoder codes once after the data. The
// cumulative frequencies always total 4096. Collected frequencies pile up over a rescale interval
// (18 doubling up to 2000 symbols); a rescale turns them into new cumulative frequencies, halves them
// and spreads what the halving took away over the next interval as a per-symbol increment (the last
// `remainder` symbols of the interval add one more), so the total is 4096 again at the next rescale.

#include <cstdint>

namespace QRX::detail {

struct frequency_model {
    static constexpr uint32_t kSymbols = 257;
    static constexpr uint32_t kEndSymbol = 256;
    static constexpr uint32_t kTotalBits = 12;
    static constexpr uint32_t kTotal = 1u << kTotalBits;
    static constexpr uint32_t kTargetInterval = 2000;

    uint16_t cf[kSymbols + 1];  // cumulative frequencies; cf[0] = 0 and cf[257] = 4096 at all times
    uint16_t freq[kSymbols];    // frequencies collected since the last rescale
    uint32_t interval;          // current rescale interval
    uint32_t increment;         // added to freq[s] for every coded symbol s
    int32_t left;               // symbols before the next rescale
    uint32_t remainder;         // symbols still to come with the increment raised by one

    // Starts a sub-band: equal frequencies, then the first rescale.
    void Reset();
    // True when the cumulative frequencies changed (a full rescale rather than a raised increment).
    bool Rescale();
    // Counts one coded symbol; true when the cumulative frequencies changed before it was counted.
    bool Update(uint32_t symbol);
};

}  // namespace QRX::detail
