// Unpacking of packed sub-bands, one encoding at a time, from hand-made payloads: the worked values,
// the bounds of every field, and corrupt payloads, which give result 2 and never touch memory
// outside their bytes.
#include "vav/coding/block_unpack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "runtime/memory.h"
#include "tests/vav/coding/difference_encoder.h"
#include "vav/coding/range_encoder.h"

namespace {

enum class EWidth { k16, k32 };

struct SUnpacked {
    int32_t nResult;
    std::vector<uint8_t> bytes;
};

int32_t Call(EWidth width, void** ppOut, const std::vector<uint8_t>& packed, uint32_t nOutputLength,
             int32_t nField)
{
    // An empty vector is passed as a null pointer, so the "null packed data" case reaches the
    // unpacker as a null argument rather than as an empty buffer.
    const uint8_t* pPacked = packed.empty() ? nullptr : packed.data();
    const auto nPacked = static_cast<uint32_t>(packed.size());
    return width == EWidth::k16 ? unpack_data16(ppOut, pPacked, nOutputLength, nPacked, nField)
                                : unpack_data32(ppOut, pPacked, nOutputLength, nPacked, nField);
}

// Unpacks twice, into a buffer of the call's own and into the caller's buffer; both must agree, and a
// failed call leaves the caller's pointer null.
SUnpacked Unpack(EWidth width, std::vector<uint8_t> packed, uint32_t nOutputLength, int32_t nField = 1)
{
    // The packed sub-band in a block of exactly its size, so that AddressSanitizer sees any overread.
    void* pAllocated = nullptr;
    // With *ppOut null the unpacker allocates the output itself; on success the test later frees
    // it with QRXMemFree.
    const int32_t nResult = Call(width, &pAllocated, packed, nOutputLength, nField);

    // Sized in int32_t so the buffer is aligned for 32-bit samples and holds at least
    // nOutputLength bytes, e.g. length 6 gives 2 ints, 8 bytes.
    std::vector<int32_t> callerBuffer(nOutputLength / 4 + 1);
    void* pCaller = callerBuffer.data();
    // The second call is given a non-null *ppOut and must write into that buffer, returning the
    // same result as the allocating call.
    EXPECT_EQ(Call(width, &pCaller, packed, nOutputLength, nField), nResult);
    // The unpacker must not replace a pointer the caller supplied.
    EXPECT_EQ(pCaller, callerBuffer.data());

    SUnpacked unpacked{nResult, {}};
    if (nResult != 0) {
        EXPECT_EQ(pAllocated, nullptr);
        return unpacked;
    }
    EXPECT_NE(pAllocated, nullptr);
    // Stops here when the allocation expectation failed, so the copy below never reads through a
    // null pointer.
    if (!pAllocated)
        return unpacked;
    const auto* pBytes = static_cast<const uint8_t*>(pAllocated);
    // Exactly nOutputLength bytes are kept, so bytes beyond the sub-band never enter a comparison.
    unpacked.bytes.assign(pBytes, pBytes + nOutputLength);
    EXPECT_EQ(std::memcmp(callerBuffer.data(), pBytes, nOutputLength), 0);
    // Output allocated by the unpacker is released with the runtime's allocator, not with delete
    // or free.
    QRXMemFree(pAllocated);
    return unpacked;
}

// Little-endian, e.g. 0x8003 appends 0x03, 0x80.
void Append16(std::vector<uint8_t>& bytes, uint16_t n)
{
    bytes.push_back(static_cast<uint8_t>(n));
    bytes.push_back(static_cast<uint8_t>(n >> 8));
}

void Append32(std::vector<uint8_t>& bytes, uint32_t n)
{
    Append16(bytes, static_cast<uint16_t>(n));
    Append16(bytes, static_cast<uint16_t>(n >> 16));
}

// The encoding byte followed by each word in little-endian order, e.g. Packed16(6, {0x8003,
// 0x0001}) is {6, 0x03, 0x80, 0x01, 0x00}.
std::vector<uint8_t> Packed16(uint8_t nEncoding, std::initializer_list<uint16_t> words)
{
    std::vector<uint8_t> bytes{nEncoding};
    for (uint16_t w : words)
        Append16(bytes, w);
    return bytes;
}

std::vector<uint8_t> Packed32(uint8_t nEncoding, std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> bytes{nEncoding};
    for (uint32_t w : words)
        Append32(bytes, w);
    return bytes;
}

std::vector<int16_t> Samples16(const std::vector<uint8_t>& bytes)
{
    // Only whole samples are copied; a trailing odd byte is dropped, e.g. 3 bytes give one sample.
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

std::vector<int32_t> Samples32(const std::vector<uint8_t>& bytes)
{
    std::vector<int32_t> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
}

// ---------------------------------------------------------------------------------------------------
// Arguments and encodings

TEST(UnpackData, RefusesWhatItCannotDecode)
{
    struct SCase {
        const char* pName;
        EWidth width;
        std::vector<uint8_t> packed;
        uint32_t nOutputLength;
        int32_t nField;
    };
    // Every case expects result 1, which is kept apart from 2 for a corrupt payload. "16-bit
    // encoding 12" carries eight payload bytes, so its refusal does not come from a short payload.
    // "wide field 0x0105" reads the bytes 5, 1 as one two-byte encoding, which is not a known one.
    const SCase cases[] = {
        {"null packed data", EWidth::k16, {}, 4, 1},
        {"zero output length", EWidth::k32, {5}, 0, 1},
        {"encoding 0", EWidth::k32, {0}, 4, 1},
        {"encoding 7", EWidth::k32, {7}, 4, 1},
        {"encoding 16", EWidth::k32, {16}, 4, 1},
        {"encoding 255", EWidth::k16, {255}, 4, 1},
        {"16-bit encoding 8", EWidth::k16, {8}, 4, 1},
        {"16-bit encoding 12", EWidth::k16, {12, 0, 0, 0, 0, 0, 0, 0, 0}, 4, 1},
        {"16-bit encoding 15", EWidth::k16, {15}, 4, 1},
        {"wide field 0x0105", EWidth::k16, {5, 1}, 4, 2},
        {"field width 0", EWidth::k16, {5}, 4, 0},
        {"negative field width", EWidth::k32, {5}, 4, -3},
    };
    for (const auto& test : cases)
        EXPECT_EQ(Unpack(test.width, test.packed, test.nOutputLength, test.nField).nResult, 1) << test.pName;
    void* pOut = nullptr;
    // A null output-pointer argument is also refused with 1; the temporary vector lives until the
    // end of the full expression, so data() stays valid for the call.
    EXPECT_EQ(unpack_data16(nullptr, Packed16(5, {}).data(), 4, 1, 1), 1);
    EXPECT_EQ(pOut, nullptr);
}

TEST(UnpackData, EncodingFieldWidth)
{
    // Two bytes, least significant first.
    const SUnpacked wide = Unpack(EWidth::k16, {5, 0}, 6, 2);
    // With a two-byte field {5, 0} reads as encoding 5, which fills all six bytes with zero.
    EXPECT_EQ(wide.nResult, 0);
    EXPECT_EQ(wide.bytes, std::vector<uint8_t>(6, 0));
    // Encoding 1 read from the two-byte field {1, 0} copies the two payload bytes that follow the
    // field.
    const SUnpacked wideRaw = Unpack(EWidth::k16, {1, 0, 0xAB, 0xCD}, 2, 2);
    EXPECT_EQ(wideRaw.bytes, (std::vector<uint8_t>{0xAB, 0xCD}));
    // Any other width is a one-byte field with the payload that many bytes on.
    const SUnpacked skipped = Unpack(EWidth::k16, {1, 0x77, 0x66, 0xAB, 0xCD}, 2, 3);
    EXPECT_EQ(skipped.bytes, (std::vector<uint8_t>{0xAB, 0xCD}));
    // A sub-band shorter than its field.
    EXPECT_EQ(Unpack(EWidth::k16, {5}, 2, 2).nResult, 2);
    // Width 3 needs three bytes, and only two are present.
    EXPECT_EQ(Unpack(EWidth::k32, {5, 0}, 2, 3).nResult, 2);
}

TEST(UnpackData, RawCopiesExactlyTheOutputLength)
{
    for (EWidth width : {EWidth::k16, EWidth::k32}) {
        // Encoding 1 copies exactly nOutputLength bytes; here the payload holds 5 bytes for an
        // output of 3, and the last two are ignored.
        const SUnpacked extra = Unpack(width, {1, 10, 20, 30, 40, 50}, 3);
        EXPECT_EQ(extra.nResult, 0);
        EXPECT_EQ(extra.bytes, (std::vector<uint8_t>{10, 20, 30}));
        // Two payload bytes for an output of 3 is corrupt rather than padded.
        EXPECT_EQ(Unpack(width, {1, 10, 20}, 3).nResult, 2);
        // An encoding byte alone, with nothing after it, is also corrupt.
        EXPECT_EQ(Unpack(width, {1}, 1).nResult, 2);
    }
}

TEST(UnpackData, AllZeroNeedsNoPayload)
{
    for (EWidth width : {EWidth::k16, EWidth::k32}) {
        for (uint32_t nLength : {1u, 7u, 4096u}) {
            // Encoding 5 needs no bytes after the encoding byte at any length, from 1 byte up to
            // 4096.
            const SUnpacked zero = Unpack(width, {5}, nLength);
            EXPECT_EQ(zero.nResult, 0);
            EXPECT_EQ(zero.bytes, std::vector<uint8_t>(nLength, 0));
        }
        // Bytes after encoding 5 are ignored.
        EXPECT_EQ(Unpack(width, {5, 1, 2, 3}, 2).bytes, std::vector<uint8_t>(2, 0));
    }
}

// ---------------------------------------------------------------------------------------------------
// Encoding 6: zero-run words read directly

TEST(UnpackData, ZeroRunWords16)
{
    struct SCase {
        const char* pName;
        std::vector<uint8_t> packed;
        std::vector<int16_t> expected;
    };
    // 0xFFFF has the run bit 15 set and a length of 0x7FFF, so it gives 32,767 zeros; the
    // following word 2 then makes 32,768 samples.
    std::vector<int16_t> longRun(32767, 0);
    longRun.push_back(2);
    // From the cases below: bit 15 marks a zero run whose length is the low 15 bits, and a length
    // of 0 fills to the end. Bit 14 marks a negative value whose magnitude is the low 14 bits, so
    // 0x7FFF is -0x3FFF, which is -16383.
    const SCase cases[] = {
        {"0x0005 is the value 5", Packed16(6, {0x0005}), {5}},
        {"a run of 3", Packed16(6, {0x8003, 0x0001}), {0, 0, 0, 1}},
        {"0x8000 fills to the end", Packed16(6, {0x0001, 0x8000, 0x0009}), {1, 0, 0, 0}},
        {"0xFFFF cut by the end", Packed16(6, {0x0003, 0xFFFF}), {3, 0, 0, 0, 0}},
        {"0xFFFF is 32767 zeros", Packed16(6, {0xFFFF, 0x0002}), longRun},
        {"a run reaching the end ends the sub-band", Packed16(6, {0x8002, 0x0004}), {0, 0}},
        {"0x4005 is -5", Packed16(6, {0x4005}), {-5}},
        {"0x3FFF is 16383", Packed16(6, {0x3FFF}), {16383}},
        {"0x7FFF is -16383", Packed16(6, {0x7FFF}), {-16383}},
        {"extra words are ignored", Packed16(6, {0x0001, 0x0002, 0x0003}), {1, 2}},
    };
    for (const auto& test : cases) {
        // The output length is two bytes per expected sample, so the sub-band ends exactly where
        // the expected samples end.
        const SUnpacked unpacked = Unpack(EWidth::k16, test.packed, static_cast<uint32_t>(test.expected.size() * 2));
        ASSERT_EQ(unpacked.nResult, 0) << test.pName;
        EXPECT_EQ(Samples16(unpacked.bytes), test.expected) << test.pName;
    }
}

TEST(UnpackData, ZeroRunWords32)
{
    const SUnpacked unpacked =
        Unpack(EWidth::k32, Packed32(6, {0x80000002, 0x40000007, 0x3FFFFFFF, 0x7FFFFFFF, 0x80000000}), 24);
    ASSERT_EQ(unpacked.nResult, 0);
    EXPECT_EQ(Samples32(unpacked.bytes), (std::vector<int32_t>{0, 0, -7, 0x3FFFFFFF, -0x3FFFFFFF, 0}));
}

// A valid stream always covers its output; words that end early leave samples that nobody wrote.
TEST(UnpackData, ZeroRunWordsEndingEarlyAreCorrupt)
{
    // One value for an output of two samples.
    EXPECT_EQ(Unpack(EWidth::k16, Packed16(6, {0x0001}), 4).nResult, 2);
    // A run of 1 for an output of two samples.
    EXPECT_EQ(Unpack(EWidth::k16, Packed16(6, {0x8001}), 4).nResult, 2);
    EXPECT_EQ(Unpack(EWidth::k16, {6, 0x01}, 2).nResult, 2);  // half a word
    EXPECT_EQ(Unpack(EWidth::k16, {6}, 2).nResult, 2);
    EXPECT_EQ(Unpack(EWidth::k32, Packed32(6, {0x80000001}), 8).nResult, 2);
    // Three bytes cannot make one 4-byte word.
    EXPECT_EQ(Unpack(EWidth::k32, {6, 1, 0, 0}, 4).nResult, 2);
}

// Bytes after the last whole sample are zeroed rather than left as they were.
TEST(UnpackData, PartialSampleAtTheEndIsZeroed)
{
    // Output of 3 bytes holds one 16-bit sample; the third byte is zeroed.
    const SUnpacked odd16 = Unpack(EWidth::k16, Packed16(6, {0x0102}), 3);
    EXPECT_EQ(odd16.bytes, (std::vector<uint8_t>{0x02, 0x01, 0x00}));
    // Output of 6 bytes holds one 32-bit sample, and the last two bytes are zeroed.
    const SUnpacked odd32 = Unpack(EWidth::k32, Packed32(6, {0x0102}), 6);
    EXPECT_EQ(odd32.bytes, (std::vector<uint8_t>{0x02, 0x01, 0, 0, 0, 0}));
}

// ---------------------------------------------------------------------------------------------------
// Encodings 3 and 4: range coded

TEST(UnpackData, RangeCodedDifferencesFromTheTestEncoder)
{
    // Start 0x1234 as the symbols 0x12 and 0x34, then the steps +1 and -1.
    const auto packed = QRX::test::EncodeDifferences(0x1234, {0x1235, 0x1234});
    // EncodeDifferences returns nothing only when a step falls outside a signed byte; here the
    // steps are +1 and -1.
    ASSERT_TRUE(packed.has_value());
    for (EWidth width : {EWidth::k16, EWidth::k32}) {
        // Encoding 4 yields 16-bit values for both widths, so the 4-byte output is read as two
        // int16 samples even for the 32-bit unpacker.
        const SUnpacked unpacked = Unpack(width, *packed, 4);
        ASSERT_EQ(unpacked.nResult, 0);
        EXPECT_EQ(Samples16(unpacked.bytes), (std::vector<int16_t>{0x1235, 0x1234}));
    }
}

// The running value wraps in 16 bits; an odd output length leaves one byte, which is zeroed.
TEST(UnpackData, RangeCodedDifferencesWrapAndRoundTrip)
{
    std::vector<uint16_t> values;
    uint16_t v = 0xFFF0;
    for (int i = 0; i < 3000; ++i) {
        // Each step (i * 7919) % 255 - 127 lies in -127..127, so it fits a signed byte. The
        // uint16_t cast wraps the running value, which starts 15 below 0xFFFF; e.g. i = 0 gives a
        // step of -127 and v = 0xFF71.
        v = static_cast<uint16_t>(v + ((i * 7919) % 255) - 127);
        values.push_back(v);
    }
    const auto packed = QRX::test::EncodeDifferences(0xFFF0, values);
    ASSERT_TRUE(packed.has_value());
    // One byte more than the values, so the last byte is a partial sample.
    const SUnpacked unpacked = Unpack(EWidth::k16, *packed, static_cast<uint32_t>(values.size() * 2 + 1));
    ASSERT_EQ(unpacked.nResult, 0);
    std::vector<uint16_t> decoded(values.size());
    std::memcpy(decoded.data(), unpacked.bytes.data(), values.size() * 2);
    EXPECT_EQ(decoded, values);
    EXPECT_EQ(unpacked.bytes.back(), 0);
}

TEST(UnpackData, RangeCodedBytes)
{
    const std::vector<uint8_t> bytes{'s', 'u', 'b', '-', 'b', 'a', 'n', 'd', 0, 0, 0, 0, 0, 1};
    // RangeCodedCapacity bounds the encoder's output; the vector is then shrunk to the length
    // range_encode_bytes reports, plus the encoding byte 3.
    std::vector<uint8_t> packed(1 + QRX::detail::RangeCodedCapacity(bytes.size()));
    packed[0] = 3;
    packed.resize(1 + QRX::detail::range_encode_bytes(packed.data() + 1, bytes.data(),
                                                      static_cast<uint32_t>(bytes.size())));
    for (EWidth width : {EWidth::k16, EWidth::k32}) {
        const SUnpacked unpacked = Unpack(width, packed, static_cast<uint32_t>(bytes.size()));
        ASSERT_EQ(unpacked.nResult, 0);
        EXPECT_EQ(unpacked.bytes, bytes);
    }
}

// A range-coded payload must hold the skipped byte and the first code byte; beyond that, missing
// bytes read as 0 and only give wrong samples.
TEST(UnpackData, RangeCodedPayloadShorterThanItsStart)
{
    for (uint8_t nEncoding : {3, 4}) {
        // The encoding byte alone is corrupt for both encodings.
        EXPECT_EQ(Unpack(EWidth::k16, {nEncoding}, 4).nResult, 2);
        // A 32-bit unpack with only the skipped byte and no first code byte is also corrupt.
        EXPECT_EQ(Unpack(EWidth::k32, {nEncoding, 0}, 4).nResult, 2);
        // With the skipped byte and one code byte present, a 4000-byte output still succeeds,
        // because the missing bytes read as 0.
        EXPECT_EQ(Unpack(EWidth::k16, {nEncoding, 0, 0x5A}, 4000).nResult, 0);
    }
}

// ---------------------------------------------------------------------------------------------------
// Encodings 10 and 13: split streams stored plainly

constexpr uint32_t Fold(int32_t v)
{
    // Sign and magnitude with bit 30 as the sign, e.g. Fold(-7) is 0x40000007 and Fold(7) is 7.
    return v >= 0 ? static_cast<uint32_t>(v) : 0x40000000u | static_cast<uint32_t>(-v);
}

// Header: the encoding byte, then R (record bytes) and V (value bytes) as 32-bit little-endian,
// then the record words, then the value words.
std::vector<uint8_t> Split(uint8_t nEncoding, std::initializer_list<uint32_t> records,
                           std::initializer_list<uint32_t> values)
{
    std::vector<uint8_t> packed{nEncoding};
    Append32(packed, static_cast<uint32_t>(records.size() * 4));
    Append32(packed, static_cast<uint32_t>(values.size() * 4));
    for (uint32_t w : records)
        Append32(packed, w);
    for (uint32_t w : values)
        Append32(packed, w);
    return packed;
}

TEST(UnpackData, SplitStreams)
{
    struct SCase {
        const char* pName;
        std::vector<uint8_t> packed;
        std::vector<int32_t> expected;
    };
    // From the cases below: encoding 10 records are pairs (length, last index) of zero runs, and
    // encoding 13 records are triples (length, folded value, last index). Values fill the
    // remaining samples in order. For example, {3, 2, 4, 8} over 9 samples puts zeros at 0..2 and
    // 5..8, leaving -3 and 9 for samples 3 and 4.
    const SCase cases[] = {
        {"value run (3, -7, 4) over 1, 2", Split(13, {3, Fold(-7), 4}, {1, 2}), {1, 2, -7, -7, -7}},
        {"zero runs around values", Split(10, {3, 2, 4, 8}, {Fold(-3), 9}), {0, 0, 0, -3, 9, 0, 0, 0, 0}},
        {"zero run R = 0", Split(10, {}, {Fold(-1), 0x3FFFFFFF, 6}), {-1, 0x3FFFFFFF, 6}},
        {"value run R = 0", Split(13, {}, {Fold(-8), 0}), {-8, 0}},
        {"adjacent value runs", Split(13, {4, 5, 3, 3, Fold(-5), 6}, {}), {5, 5, 5, 5, -5, -5, -5}},
        {"runs only", Split(10, {4, 3}, {}), {0, 0, 0, 0}},
        {"folded with bit 31", Split(13, {}, {0x80000001, 0x80000005, 0xC0000002}), {0, 5, 0x40000002}},
    };
    for (const auto& test : cases) {
        const SUnpacked unpacked = Unpack(EWidth::k32, test.packed, static_cast<uint32_t>(test.expected.size() * 4));
        ASSERT_EQ(unpacked.nResult, 0) << test.pName;
        EXPECT_EQ(Samples32(unpacked.bytes), test.expected) << test.pName;
    }
}

// Headers and records that do not fit the output, or that no writer produces.
TEST(UnpackData, CorruptSplitStreams)
{
    struct SCase {
        const char* pName;
        std::vector<uint8_t> packed;
        uint32_t nSamples;
    };
    // R = 0xFFFFFFF8 plus V = 0x10 wraps in 32 bits to 8, so a sum that overflows must not pass as
    // small.
    std::vector<uint8_t> oversized{10};
    Append32(oversized, 0xFFFFFFF8);
    Append32(oversized, 0x10);
    std::vector<uint8_t> truncated = Split(13, {3, Fold(-7), 4}, {1, 2});
    // Removing the last byte cuts the final value word short of what R + V announce.
    truncated.pop_back();
    // Each case must give 2. In "run starting before the output", a run of length 3 ending at
    // index 1 would start at -1. In "overlapping runs", runs ending at 1 and 2 with length 2 share
    // index 1. In "too few samples" and "too many samples", runs plus values cover 2 of 3 and 5 of
    // 4 samples.
    const SCase cases[] = {
        {"payload shorter than the header", {10, 0, 0, 0, 0, 0, 0, 0}, 1},
        {"no header at all", {13}, 1},
        {"R + V larger than the output", Split(10, {}, {1, 2, 3}), 2},
        {"R + V overflowing 32 bits", oversized, 4},
        {"R not a multiple of 8", Split(10, {1, 0, 2}, {}), 4},
        {"R not a multiple of 12", Split(13, {1, 0}, {3}), 4},
        {"V not a multiple of 4", {10, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0}, 1},
        {"R + V past the payload", truncated, 5},
        {"run of length 0", Split(10, {0, 1}, {1, 2}), 2},
        {"run ending past the output", Split(10, {2, 4}, {1, 2}), 4},
        {"run starting before the output", Split(10, {3, 1}, {1}), 4},
        {"runs out of order", Split(10, {1, 3, 1, 0}, {1, 2}), 4},
        {"overlapping runs", Split(13, {2, 1, 1, 2, 2, 2}, {}), 3},
        {"too few samples", Split(10, {1, 0}, {1}), 3},
        {"too many samples", Split(10, {2, 1}, {1, 2, 3}), 4},
        {"nothing at all", Split(10, {}, {}), 1},
    };
    for (const auto& test : cases)
        EXPECT_EQ(Unpack(EWidth::k32, test.packed, test.nSamples * 4).nResult, 2) << test.pName;
}

// Every Huffman reader failure is a corrupt payload, and the output the call allocated is freed. The
// streams here announce five nodes and end right after the count.
TEST(UnpackData, HuffmanReaderFailureIsCorrupt)
{
    // The node count 5 in 16 and in 32 bits, with no node descriptions after it.
    const std::vector<uint8_t> count16{5, 0};
    const std::vector<uint8_t> count32{5, 0, 0, 0};
    // R = 0 and V = 16 for the split-stream encodings, placed before the Huffman stream.
    const std::vector<uint8_t> splitHeader{0, 0, 0, 0, 16, 0, 0, 0};
    struct SCase {
        EWidth width;
        uint8_t nEncoding;
        std::vector<uint8_t> header;
        // A reference to one of the local count vectors, which outlive the table.
        const std::vector<uint8_t>& stream;
    };
    const SCase cases[] = {
        {EWidth::k16, 2, {}, count16},           {EWidth::k32, 2, {}, count32},
        {EWidth::k32, 8, {}, count32},           {EWidth::k32, 9, {}, count16},
        {EWidth::k32, 11, splitHeader, count16}, {EWidth::k32, 12, splitHeader, count16},
        {EWidth::k32, 14, splitHeader, count16}, {EWidth::k32, 15, splitHeader, count16},
    };
    for (const auto& test : cases) {
        std::vector<uint8_t> packed{test.nEncoding};
        packed.insert(packed.end(), test.header.begin(), test.header.end());
        packed.insert(packed.end(), test.stream.begin(), test.stream.end());
        // 16 output bytes, so any failure comes from the Huffman stream and not from a short
        // output.
        EXPECT_EQ(Unpack(test.width, packed, 16).nResult, 2) << int(test.nEncoding);
    }
}

}  // namespace
