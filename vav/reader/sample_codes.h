#pragma once

// The value codes of sub-band samples: the sign-and-magnitude words that the zero-run streams and the
// split streams store, written by the block packers and read by block unpacking. Magnitudes beyond
// the code's range are clamped on the way in (tested before negating, so the most negative sample is
// never negated).

#include <cstdint>

namespace QRX::detail {

// 16-bit zero-run words: bit 15 marks a run of (w & 0x7FFF) zeros.
inline constexpr uint16_t kRunFlag16 = 0x8000;
inline constexpr uint16_t kNegativeFlag16 = 0x4000;
inline constexpr uint16_t kMagnitudeMask16 = 0x3FFF;
inline constexpr uint16_t kLongestRun16 = 0x7FFF;

// 32-bit zero-run words and folded values.
inline constexpr uint32_t kRunFlag32 = 0x80000000u;
inline constexpr uint32_t kNegativeFlag32 = 0x40000000u;
inline constexpr uint32_t kMagnitudeMask32 = 0x3FFFFFFFu;
inline constexpr uint32_t kLongestRun32 = 0x7FFFFFFFu;

// A non-zero 16-bit sample as a value code: magnitudes clamp at 16383.
constexpr uint16_t ValueCode16(int32_t v)
{
    if (v > 0)
        return static_cast<uint16_t>(v < kMagnitudeMask16 ? v : kMagnitudeMask16);
    if (v < -static_cast<int32_t>(kMagnitudeMask16) + 1)
        return kNegativeFlag16 | kMagnitudeMask16;
    return static_cast<uint16_t>(kNegativeFlag16 | -v);
}

// The sample of a 16-bit value word (bit 15 clear).
constexpr int16_t ValueOfCode16(uint16_t w)
{
    if (w & kNegativeFlag16)
        return static_cast<int16_t>(-static_cast<int32_t>(w & kMagnitudeMask16));
    return static_cast<int16_t>(w);
}

// Any 32-bit sample as a folded value: magnitudes clamp at 0x3FFFFFFF.
constexpr uint32_t FoldValue32(int32_t v)
{
    if (v >= 0)
        return static_cast<uint32_t>(v) < kMagnitudeMask32 ? static_cast<uint32_t>(v) : kMagnitudeMask32;
    if (v < -static_cast<int32_t>(kMagnitudeMask32) + 1)
        return kNegativeFlag32 | kMagnitudeMask32;
    return kNegativeFlag32 | static_cast<uint32_t>(-v);
}

// The sample of a 32-bit value word of a zero-run stream (bit 31 clear).
constexpr int32_t ValueOfCode32(uint32_t w)
{
    if (w & kNegativeFlag32)
        return static_cast<int32_t>(0u - (w & kMagnitudeMask32));
    return static_cast<int32_t>(w);
}

// The sample of a folded value. Writers never set bit 31; readers take it as a plain magnitude, with
// 0x80000001 standing for zero.
constexpr int32_t UnfoldValue32(uint32_t w)
{
    if (w & kRunFlag32)
        return w == 0x80000001u ? 0 : static_cast<int32_t>(w & kLongestRun32);
    return ValueOfCode32(w);
}

}  // namespace QRX::detail
