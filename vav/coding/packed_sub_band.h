#pragma once

// What the block packers write and block unpacking reads: the encoding codes of a packed sub-band
// and the value codes of its samples, the sign-and-magnitude words that the zero-run streams and the
// split streams store. Magnitudes beyond a code's range are clamped on the way in (tested before
// negating, so the most negative sample is never negated).

#include <cstdint>

namespace QRX::detail {

// The encoding byte (or 16-bit field) in front of every packed sub-band's payload.
enum ESubBandEncoding : uint8_t {
    kEncodingRaw = 1,                   // the bytes as they are
    kEncodingZeroRunHuffman = 2,        // zero-run words in a Huffman stream
    kEncodingRangeBytes = 3,            // range-coded bytes
    kEncodingRangeDifferences = 4,      // range-coded steps between 16-bit values (read only)
    kEncodingAllZero = 5,               // no payload
    kEncodingZeroRun = 6,               // zero-run words
    kEncodingZeroRunHuffman16 = 8,      // 32-bit zero-run words in a Huffman stream of 16-bit units
    kEncodingFoldedHuffman8 = 9,        // folded values, their bytes in a Huffman stream
    kEncodingZeroSplit = 10,            // zero runs split from the values, stored plainly
    kEncodingZeroSplitHuffman8 = 11,    //   ... in a Huffman stream of bytes
    kEncodingZeroSplitHuffman16 = 12,   //   ... in a Huffman stream of 16-bit symbols
    kEncodingValueSplit = 13,           // runs of equal values split from the rest, stored plainly
    kEncodingValueSplitHuffman8 = 14,   //   ... in a Huffman stream of bytes
    kEncodingValueSplitHuffman16 = 15,  //   ... in a Huffman stream of 16-bit symbols
};

// The split encodings begin with the byte lengths of the run part and of the value part, 32 bits
// each, least significant byte first.
inline constexpr uint32_t kSplitHeaderLength = 8;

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
