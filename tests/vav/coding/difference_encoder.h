#pragma once

// Test-side writer of encoding 4 (range-coded 16-bit differences), which no packer produces: the
// starting value as two symbols, then one signed-byte step per value, all through the shared model and
// the range encoder, ended like every range-coded payload.

#include <cstdint>
#include <optional>
#include <vector>

#include "vav/coding/frequency_model.h"
#include "vav/coding/range_encoder.h"

namespace QRX::test {

// The packed sub-band (encoding byte 4 and payload), or nothing when a step does not fit a signed byte.
inline std::optional<std::vector<uint8_t>> EncodeDifferences(uint16_t nStart, const std::vector<uint16_t>& values)
{
    std::vector<uint32_t> symbols{static_cast<uint32_t>(nStart >> 8), static_cast<uint32_t>(nStart & 0xFF)};
    uint16_t nPrevious = nStart;
    for (uint16_t nValue : values) {
        const int16_t nStep = static_cast<int16_t>(static_cast<uint16_t>(nValue - nPrevious));
        if (nStep < -128 || nStep > 127)
            return std::nullopt;
        symbols.push_back(static_cast<uint8_t>(nStep));
        nPrevious = nValue;
    }

    std::vector<uint8_t> packed(1 + detail::RangeCodedCapacity(symbols.size()));
    packed[0] = 4;
    detail::frequency_model model;
    model.Reset();
    detail::range_encoder coder;
    coder.Start(packed.data() + 1);
    for (uint32_t nSymbol : symbols) {
        coder.Encode(model, nSymbol);
        model.Update(nSymbol);
    }
    packed.resize(1 + coder.Finish(model));
    return packed;
}

}  // namespace QRX::test
