// Packing of sub-bands: the encodings the packers choose, the bytes they write for the worked
// examples, and round trips through the unpackers for every scheme and many kinds of input.
#include "vav/coding/block_pack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "runtime/memory.h"
#include "vav/coding/block_unpack.h"
#include "vav/coding/huffman_coder.h"
#include "vav/coding/sub_band_split.h"

namespace {

// A packer's result code and a copy of its output, whose first byte is the encoding code.
struct SPacked {
    int32_t nResult = -1;
    std::vector<uint8_t> bytes;

    // Gives 0 when nothing was packed, so a failed pack never matches an expected code.
    uint8_t Code() const { return bytes.empty() ? 0 : bytes[0]; }
    // Everything after the encoding byte; it needs at least one byte.
    std::vector<uint8_t> Payload() const { return {bytes.begin() + 1, bytes.end()}; }
};

// Copies the output only on success, and frees the packer's buffer in every case so that no test
// leaks it.
SPacked Take(int32_t nResult, uint8_t* pPacked, uint32_t nPackedLength)
{
    SPacked packed{nResult, {}};
    if (nResult == 0 && pPacked)
        packed.bytes.assign(pPacked, pPacked + nPackedLength);
    QRXMemFree(pPacked);
    return packed;
}

SPacked Pack16(const std::vector<int16_t>& samples, bool bHuffman)
{
    uint8_t* pPacked = nullptr;
    uint32_t nPackedLength = 0;
    // The length is in bytes (two per sample), followed by the sample size 2 and the Huffman flag.
    const int32_t nResult = pack_data16(&pPacked, &nPackedLength, samples.data(),
                                        static_cast<uint32_t>(samples.size() * 2), 2, bHuffman);
    return Take(nResult, pPacked, nPackedLength);
}

SPacked Pack32(const std::vector<int32_t>& samples, uint32_t nScheme)
{
    uint8_t* pPacked = nullptr;
    uint32_t nPackedLength = 0;
    // The length is in bytes (four per sample), followed by the sample size 4 and the scheme
    // number.
    const int32_t nResult = pack_data32(&pPacked, &nPackedLength, samples.data(),
                                        static_cast<uint32_t>(samples.size() * 4), 4, nScheme);
    return Take(nResult, pPacked, nPackedLength);
}

template <typename Sample>
std::vector<Sample> Unpack(const SPacked& packed, size_t nSamples)
{
    std::vector<Sample> samples(nSamples);
    void* pOut = samples.data();
    const auto nLength = static_cast<uint32_t>(nSamples * sizeof(Sample));
    const auto nPacked = static_cast<uint32_t>(packed.bytes.size());
    // Chooses the unpacker by sample size; it writes into the vector's storage through pOut.
    const int32_t nResult = sizeof(Sample) == 2 ? unpack_data16(&pOut, packed.bytes.data(), nLength, nPacked, 1)
                                                : unpack_data32(&pOut, packed.bytes.data(), nLength, nPacked, 1);
    EXPECT_EQ(nResult, 0) << "encoding " << int(packed.Code());
    return samples;
}

std::vector<uint8_t> Bytes(std::initializer_list<uint32_t> bytes)
{
    return {bytes.begin(), bytes.end()};
}

// Least significant byte first: 12 becomes 0C 00 00 00.
std::vector<uint8_t> LE32(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> bytes;
    for (uint32_t w : words)
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<uint8_t>(w >> shift));
    return bytes;
}

uint32_t ReadLE32(const std::vector<uint8_t>& bytes, size_t nOffset)
{
    uint32_t n;
    // Reads in host byte order, which matches LE32 only on a little-endian host.
    std::memcpy(&n, bytes.data() + nOffset, 4);
    return n;
}

// What the value codes keep of a sample.
int16_t Clamp16(int16_t v)
{
    // 20000 becomes 16383 and -16384 becomes -16383.
    return static_cast<int16_t>(std::clamp<int32_t>(v, -16383, 16383));
}

int32_t Clamp32(int32_t v)
{
    return std::clamp<int32_t>(v, -0x3FFFFFFF, 0x3FFFFFFF);
}

// Encodings that store samples as value codes, and so clamp them.
bool ClampsValues(uint8_t nCode)
{
    // Raw (1), range-coded (3) and all-zero (5) keep every sample; expected values for every other
    // code are clamped before comparing.
    return nCode != 1 && nCode != 3 && nCode != 5;
}

// ---------------------------------------------------------------------------------------------------
// Generated inputs

using Generator = std::function<int32_t(std::mt19937&)>;

struct SKind {
    const char* pName;
    Generator next;
};

int32_t Laplacian(std::mt19937& random, double dScale)
{
    // Magnitudes have mean dScale; the cast truncates toward zero, so many come out as 0, and the
    // low bit of the next draw picks the sign.
    std::exponential_distribution<double> magnitude(1.0 / dScale);
    const auto v = static_cast<int32_t>(magnitude(random));
    return (random() & 1) ? v : -v;
}

std::vector<SKind> Kinds(int32_t nFullRangeMax)
{
    return {
        {"mostly zero", [](std::mt19937& r) { return r() % 20 == 0 ? Laplacian(r, 6) : 0; }},
        {"small noisy coefficients", [](std::mt19937& r) { return Laplacian(r, 3); }},
        // Runs of 1 to 400 equal samples, continued through a generator that remembers the run.
        {"long equal runs",
         [run = 0, value = 0](std::mt19937& r) mutable {
             // run counts down; when it reaches zero a new length n in 0..399 and a value in -2..2
             // are drawn, and the value is returned n + 1 times in all.
             if (run-- <= 0) {
                 run = static_cast<int>(r() % 400);
                 value = static_cast<int32_t>(r() % 5) - 2;
             }
             return value;
         }},
        {"full-range random",
         [nFullRangeMax](std::mt19937& r) {
             // r() % (2M + 2) lies in 0..2M + 1, so the result lies in -M - 1..M: -32768..32767
             // for M = 32767, and the 64-bit math keeps 2^32 from overflowing when M = INT32_MAX.
             return static_cast<int32_t>(static_cast<int64_t>(r() % (2ull * nFullRangeMax + 2)) - nFullRangeMax - 1);
         }},
    };
}

template <typename Sample>
std::vector<Sample> Generate(const SKind& kind, size_t nCount, uint32_t nSeed)
{
    std::mt19937 random(nSeed);
    // kind.next is const, and copying the mutable lambda resets its run and value for every call.
    Generator next = kind.next;  // a fresh copy, so runs start anew
    std::vector<Sample> samples(nCount);
    for (auto& s : samples)
        s = static_cast<Sample>(next(random));
    return samples;
}

// From a single sample to 65536, including odd sizes and one 64 x 64 block.
const size_t kSizes[] = {1, 2, 3, 5, 64, 1000, 64 * 64, 256 * 256};

template <typename Sample>
void ExpectRoundTrip(const std::vector<Sample>& samples, const SPacked& packed, Sample (*clamp)(Sample))
{
    ASSERT_EQ(packed.nResult, 0);
    ASSERT_FALSE(packed.bytes.empty());
    // No encoding may be longer than raw plus its code byte.
    EXPECT_LE(packed.bytes.size(), samples.size() * sizeof(Sample) + 1);
    std::vector<Sample> expected = samples;
    if (ClampsValues(packed.Code()))
        std::transform(expected.begin(), expected.end(), expected.begin(), clamp);
    EXPECT_EQ(Unpack<Sample>(packed, samples.size()), expected) << "encoding " << int(packed.Code());
}

TEST(PackData, RoundTrips16)
{
    for (const SKind& kind : Kinds(32767)) {
        for (size_t nCount : kSizes) {
            // Seeding with the count makes each size's data reproducible but different from the
            // other sizes.
            const auto samples = Generate<int16_t>(kind, nCount, static_cast<uint32_t>(nCount));
            for (bool bHuffman : {false, true}) {
                SCOPED_TRACE(testing::Message() << kind.pName << ", " << nCount << " samples, Huffman " << bHuffman);
                ExpectRoundTrip<int16_t>(samples, Pack16(samples, bHuffman), Clamp16);
            }
        }
    }
}

TEST(PackData, RoundTrips32)
{
    for (const SKind& kind : Kinds(INT32_MAX)) {
        for (size_t nCount : kSizes) {
            const auto samples = Generate<int32_t>(kind, nCount, static_cast<uint32_t>(nCount));
            // Each scheme from 0 to 8 is packed from the same samples.
            for (uint32_t nScheme = 0; nScheme <= 8; ++nScheme) {
                SCOPED_TRACE(testing::Message() << kind.pName << ", " << nCount << " samples, scheme " << nScheme);
                ExpectRoundTrip<int32_t>(samples, Pack32(samples, nScheme), Clamp32);
            }
        }
    }
}

// Each encoding the packers write, produced from an input of its own kind and read back.
TEST(PackData, EveryEncodingFromItsOwnKind)
{
    // make shares this generator across the cases in order, so adding or reordering cases changes
    // the inputs of the later ones.
    std::mt19937 random(11);
    auto make = [&](size_t nCount, const Generator& next) {
        std::vector<int32_t> samples(nCount);
        for (auto& s : samples)
            s = next(random);
        return samples;
    };
    auto nonZeroSmall = [](std::mt19937& r) {
        const int32_t v = 1 + static_cast<int32_t>(r() % 3);
        return (r() & 1) ? v : -v;
    };
    // For the 16-bit cases these values are narrowed to their low 16 bits when the samples are
    // copied.
    auto fullRange = [](std::mt19937& r) { return static_cast<int32_t>(r()); };
    // Sparse full-range values in long zero runs: the plain split wins, its Huffman form cannot.
    auto sparseWide = [](std::mt19937& r) { return r() % 16 == 0 ? static_cast<int32_t>(r() >> 2) : 0; };
    // About one sample in 16 is non-zero, with a value in 1..4.
    auto sparseSmall = [](std::mt19937& r) { return r() % 16 == 0 ? 1 + static_cast<int32_t>(r() % 4) : 0; };
    // Runs of equal full-range (or small) values, four to twelve long, between single samples.
    auto runsOf = [](bool bWide) {
        return [bWide, run = 0, value = 0](std::mt19937& r) mutable {
            if (run-- <= 0) {
                // Half the time a length k of 4..12 is drawn, giving k + 1 equal samples;
                // otherwise k is 0 and the value appears once.
                run = r() % 2 ? static_cast<int>(4 + r() % 9) : 0;
                value = bWide ? static_cast<int32_t>(r() >> 2) : static_cast<int32_t>(r() % 7);
            }
            return value;
        };
    };

    // nSchemeOrHuffman is the Huffman flag (non-zero means on) for 16-bit cases and the scheme
    // number for 32-bit cases.
    struct SCase {
        uint8_t nExpected;
        bool b16;
        uint32_t nSchemeOrHuffman;
        std::vector<int32_t> samples;
    };
    const SCase cases[] = {
        {1, true, 0, make(4096, fullRange)},
        {2, true, 1, make(4096, nonZeroSmall)},
        {3, true, 0, make(4096, nonZeroSmall)},
        {5, true, 1, make(4096, [](std::mt19937&) { return 0; })},
        {6, true, 0, make(4096, sparseSmall)},
        {1, false, 0, make(4096, fullRange)},
        {2, false, 1, make(4096, nonZeroSmall)},
        {3, false, 9, make(4096, nonZeroSmall)},
        {5, false, 5, make(4096, [](std::mt19937&) { return 0; })},
        {6, false, 0, make(4096, sparseSmall)},
        {8, false, 2, make(4096, nonZeroSmall)},
        {9, false, 3, make(4096, nonZeroSmall)},
        {10, false, 5, make(4096, sparseWide)},
        {11, false, 4, make(4096, sparseSmall)},
        {12, false, 5, make(4096, sparseSmall)},
        {13, false, 7, make(4096, runsOf(true))},
        {14, false, 6, make(4096, runsOf(false))},
        {15, false, 7, make(4096, runsOf(false))},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(testing::Message() << "expected encoding " << int(test.nExpected));
        if (test.b16) {
            // The conversion keeps the low 16 bits of the full-range values.
            std::vector<int16_t> samples(test.samples.begin(), test.samples.end());
            const SPacked packed = Pack16(samples, test.nSchemeOrHuffman != 0);
            EXPECT_EQ(packed.Code(), test.nExpected);
            ExpectRoundTrip<int16_t>(samples, packed, Clamp16);
        } else {
            const SPacked packed = Pack32(test.samples, test.nSchemeOrHuffman);
            EXPECT_EQ(packed.Code(), test.nExpected);
            ExpectRoundTrip<int32_t>(test.samples, packed, Clamp32);
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Worked examples

std::vector<int16_t> ZerosThen(size_t nZeros, std::initializer_list<int16_t> tail)
{
    std::vector<int16_t> samples(nZeros, 0);
    samples.insert(samples.end(), tail);
    return samples;
}

TEST(PackData, ZeroRunWords)
{
    struct SCase {
        const char* pName;
        std::vector<int16_t> samples;
        std::vector<uint8_t> expected;
    };
    // Zero runs are words 0x8000 | length, at most 32767 each: 4096 zeros give 0x9000 (00 90), and
    // 40000 zeros split into 0xFFFF and 0x9C41 (the remaining 7233); -2 is 0x4000 | 2, and -16384
    // clamps to -16383, giving 0x7FFF.
    const SCase cases[] = {
        {"4096 zeros and a 1", ZerosThen(4096, {1}), Bytes({6, 0x00, 0x90, 0x01, 0x00})},
        {"40000 zeros and a 1", ZerosThen(40000, {1}), Bytes({6, 0xFF, 0xFF, 0x41, 0x9C, 0x01, 0x00})},
        {"32767 zeros and a -2", ZerosThen(32767, {-2}), Bytes({6, 0xFF, 0xFF, 0x02, 0x40})},
        {"clamped values and a run",
         {-16383, -16384, 16384, 0, 0},
         Bytes({6, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x3F, 0x02, 0x80})},
    };
    for (const auto& test : cases) {
        for (bool bHuffman : {false, true}) {
            SCOPED_TRACE(testing::Message() << test.pName << ", Huffman " << bHuffman);
            const SPacked packed = Pack16(test.samples, bHuffman);
            // The same bytes are expected with and without Huffman, so the Huffman form does not
            // win on these inputs.
            EXPECT_EQ(packed.bytes, test.expected);
            ExpectRoundTrip<int16_t>(test.samples, packed, Clamp16);
        }
    }
}

// A magnitude beyond 16383 is stored as 16383: the documented loss of the 16-bit value codes.
TEST(PackData, LargeSampleInABlockOfZerosIsClamped)
{
    std::vector<int16_t> samples(64 * 64, 0);
    // nAt is 1290, so the run before it is 0x850A and the run after, of 2805 zeros, is 0x8AF5.
    const size_t nAt = 64 * 20 + 10;
    samples[nAt] = 20000;
    for (bool bHuffman : {false, true}) {
        SCOPED_TRACE(testing::Message() << "Huffman " << bHuffman);
        const SPacked packed = Pack16(samples, bHuffman);
        // Either of two encodings is accepted, but only code 6 has its exact bytes checked.
        EXPECT_TRUE(packed.Code() == 6 || packed.Code() == 2) << int(packed.Code());
        if (packed.Code() == 6) {
            const uint32_t nAfter = static_cast<uint32_t>(samples.size() - nAt - 1);
            EXPECT_EQ(packed.bytes, Bytes({6, nAt & 0xFF, 0x80 | (nAt >> 8), 0xFF, 0x3F, nAfter & 0xFF,
                                           0x80 | (nAfter >> 8)}));
        }
        const auto unpacked = Unpack<int16_t>(packed, samples.size());
        EXPECT_EQ(unpacked[nAt], 16383);
        // Every other sample must come back as zero.
        EXPECT_EQ(std::count(unpacked.begin(), unpacked.end(), 0), static_cast<long>(samples.size() - 1));
    }
}

TEST(PackData, AllZeroIsTheSingleByte5)
{
    // A single sample is left out; the next test shows it packs as raw.
    for (size_t nCount : {2, 3, 4096}) {
        for (bool bHuffman : {false, true})
            EXPECT_EQ(Pack16(std::vector<int16_t>(nCount, 0), bHuffman).bytes, Bytes({5})) << nCount;
        for (uint32_t nScheme = 0; nScheme <= 8; ++nScheme)
            EXPECT_EQ(Pack32(std::vector<int32_t>(nCount, 0), nScheme).bytes, Bytes({5})) << nCount;
    }
}

// Too short for the zero tests, a single zero sample goes to the range coder, which cannot beat raw.
TEST(PackData, SingleZeroSampleEndsRaw)
{
    for (bool bHuffman : {false, true})
        EXPECT_EQ(Pack16({0}, bHuffman).bytes, Bytes({1, 0, 0}));
    for (uint32_t nScheme = 0; nScheme <= 8; ++nScheme)
        EXPECT_EQ(Pack32({0}, nScheme).bytes, Bytes({1, 0, 0, 0, 0}));
}

TEST(PackData, IncompressibleSamplesComeBackRaw)
{
    std::mt19937 random(5);
    std::vector<int16_t> samples16(3000);
    for (auto& s : samples16)
        s = static_cast<int16_t>(random());
    std::vector<int32_t> samples32(3000);
    for (auto& s : samples32)
        s = static_cast<int32_t>(random());

    auto expectRaw = [](const SPacked& packed, const void* pSamples, size_t nBytes) {
        // The payload must be byte for byte the samples as they lie in memory.
        ASSERT_EQ(packed.bytes.size(), nBytes + 1);
        EXPECT_EQ(packed.Code(), 1);
        EXPECT_EQ(std::memcmp(packed.bytes.data() + 1, pSamples, nBytes), 0);
    };
    // Only the encodings that keep every sample compete here: with Huffman codes, noise would mostly
    // clamp to two codes and pack (lossily) very well.
    expectRaw(Pack16(samples16, false), samples16.data(), samples16.size() * 2);
    // A scheme number far past 8 must also end as raw.
    for (uint32_t nScheme : {0u, 8u, 1000u}) {
        SCOPED_TRACE(nScheme);
        expectRaw(Pack32(samples32, nScheme), samples32.data(), samples32.size() * 4);
    }
}

// Scheme 6: ten 5s, then 0 and 7: one triple and two value codes, 20 bytes against 48 raw.
TEST(PackData, ValueRunSplitOfEveryRunOfTwo)
{
    std::vector<int32_t> samples(10, 5);
    samples.push_back(0);
    samples.push_back(7);
    std::vector<uint8_t> split(samples.size() * 4);
    // Twelve samples with a minimum run of 2: the ten 5s form one triple of 12 bytes, and 0 and 7
    // stay as 8 bytes of values.
    const auto parts = QRX::detail::BuildValueRunSplit(split.data(), samples.data(), 12, 2);
    EXPECT_EQ(parts.nRunBytes, 12u);
    EXPECT_EQ(parts.nValueBytes, 8u);
    // Only the run bytes plus the value bytes are written.
    split.resize(20);
    // In each expected triple the third word equals the index of the run's last sample, here 9.
    EXPECT_EQ(split, LE32({10, 5, 9, 0, 7}));

    const SPacked packed = Pack32(samples, 6);
    ASSERT_TRUE(packed.Code() == 13 || packed.Code() == 14) << int(packed.Code());
    // After the code byte come two little-endian words: the run byte count, then the value byte
    // count.
    EXPECT_EQ(ReadLE32(packed.bytes, 1), 12u);
    EXPECT_EQ(ReadLE32(packed.bytes, 5), 8u);
    if (packed.Code() == 13) {
        EXPECT_EQ(packed.Payload(), LE32({12, 8, 10, 5, 9, 0, 7}));
    }
    ExpectRoundTrip<int32_t>(samples, packed, Clamp32);
}

// Scheme 7: runs shorter than four stay value codes.
TEST(PackData, ValueRunSplitOfRunsOfFour)
{
    // The three 5s are shorter than the minimum run of 4, so they stay as values; the twenty 1s
    // form one triple ending at index 24.
    std::vector<int32_t> samples{5, 5, 5, 0, 7};
    samples.insert(samples.end(), 20, 1);
    std::vector<uint8_t> split(samples.size() * 4);
    const auto parts = QRX::detail::BuildValueRunSplit(split.data(), samples.data(), 25, 4);
    EXPECT_EQ(parts.nRunBytes, 12u);
    EXPECT_EQ(parts.nValueBytes, 20u);
    split.resize(32);
    EXPECT_EQ(split, LE32({20, 1, 24, 5, 5, 5, 0, 7}));

    const SPacked packed = Pack32(samples, 7);
    ASSERT_TRUE(packed.Code() == 13 || packed.Code() == 15) << int(packed.Code());
    EXPECT_EQ(ReadLE32(packed.bytes, 1), 12u);
    EXPECT_EQ(ReadLE32(packed.bytes, 5), 20u);
    if (packed.Code() == 13) {
        EXPECT_EQ(packed.Payload(), LE32({12, 20, 20, 1, 24, 5, 5, 5, 0, 7}));
    }
    ExpectRoundTrip<int32_t>(samples, packed, Clamp32);
}

// A split that is not shorter than raw is rebuilt as value codes alone and can only win in its
// Huffman form.
TEST(PackData, SplitNotShorterThanRawBecomesValueCodesOnly)
{
    const std::vector<int32_t> samples{5, 5, 5, 0, 7};
    std::vector<uint8_t> split(samples.size() * 4);
    // The run split would take 12 + 8 = 20 bytes, the same as raw, so the split is rebuilt with no
    // runs.
    const auto parts = QRX::detail::BuildValueRunSplit(split.data(), samples.data(), 5, 2);
    EXPECT_EQ(parts.nRunBytes, 0u);
    EXPECT_EQ(parts.nValueBytes, 20u);
    EXPECT_EQ(split, LE32({5, 5, 5, 0, 7}));

    const SPacked packed = Pack32(samples, 6);
    // Code 13 is never accepted here; code 14 is accepted only with a zero run length.
    EXPECT_NE(packed.Code(), 13);
    if (packed.Code() == 14) {
        EXPECT_EQ(ReadLE32(packed.bytes, 1), 0u);
        EXPECT_EQ(ReadLE32(packed.bytes, 5), 20u);
    }
    ExpectRoundTrip<int32_t>(samples, packed, Clamp32);
}

TEST(PackData, ZeroRunSplit)
{
    std::vector<int32_t> samples(10, 0);
    samples.push_back(-3);
    samples.insert(samples.end(), 5, 0);
    std::vector<uint8_t> split(samples.size() * 4);
    const auto parts = QRX::detail::BuildZeroRunSplit(split.data(), samples.data(), 16);
    EXPECT_EQ(parts.nRunBytes, 16u);
    EXPECT_EQ(parts.nValueBytes, 4u);
    split.resize(20);
    // Zero runs of 10 and 5 end at indices 9 and 15, and -3 is stored as 0x40000000 | 3.
    EXPECT_EQ(split, LE32({10, 9, 5, 15, 0x40000003}));
}

// Range-coded payloads end with the three bytes of their own length, most significant first.
TEST(PackData, RangeCodedPayloadEndsWithItsLength)
{
    std::mt19937 random(9);
    std::vector<int16_t> samples16(5000);
    for (auto& s : samples16)
        s = static_cast<int16_t>(1 + random() % 3);
    const std::vector<int32_t> samples32(samples16.begin(), samples16.end());
    // Scheme 9, beyond the 0..8 of the round trips, is expected to give code 3 as well.
    for (const SPacked& packed : {Pack16(samples16, false), Pack32(samples32, 0), Pack32(samples32, 9)}) {
        ASSERT_EQ(packed.Code(), 3);
        const auto payload = packed.Payload();
        const size_t n = payload.size();
        EXPECT_EQ(payload[0], 0);
        // The last three payload bytes are the payload length, most significant first.
        EXPECT_EQ(static_cast<size_t>((payload[n - 3] << 16) | (payload[n - 2] << 8) | payload[n - 1]), n);
    }
}

// More than 32,768 distinct zero-run words: the Huffman writer cannot describe the tree, says so
// with its failure length, and the packer keeps another encoding.
TEST(PackData, HuffmanWriterFailureFallsBack)
{
    std::vector<int16_t> samples;
    // 16383 magnitudes with both signs give 32766 distinct value words; runs of 1 to 2100 zeros
    // add 2100 distinct run words.
    for (int v = 1; v <= 16383; ++v) {
        samples.push_back(static_cast<int16_t>(v));
        samples.push_back(static_cast<int16_t>(-v));
    }
    for (int nRun = 1; nRun <= 2100; ++nRun) {
        samples.insert(samples.end(), nRun, 0);
        samples.push_back(1);
    }
    std::vector<uint16_t> words;
    for (size_t i = 0; i < samples.size();) {
        if (samples[i] != 0) {
            // The same words the 16-bit packer uses: positives as they are, negatives with 0x4000,
            // and zero runs as 0x8000 | length.
            words.push_back(samples[i] > 0 ? samples[i] : 0x4000 | -samples[i]);
            ++i;
            continue;
        }
        size_t j = i;
        while (j < samples.size() && samples[j] == 0)
            ++j;
        words.push_back(static_cast<uint16_t>(0x8000 | (j - i)));
        i = j;
    }
    const auto nWordBytes = static_cast<uint32_t>(words.size() * 2);
    std::vector<uint8_t> huffman(4 * nWordBytes + 16);
    // A result of twice the input length is the writer's failure signal.
    EXPECT_EQ(pack_huffman(huffman.data(), words.data(), nWordBytes), 2 * nWordBytes);

    const SPacked packed = Pack16(samples, true);
    // The packer keeps the plain zero-run words instead of the Huffman form.
    EXPECT_EQ(packed.Code(), 6);
    ExpectRoundTrip<int16_t>(samples, packed, Clamp16);
}

TEST(PackData, RefusesBadArguments)
{
    const int16_t samples16[2] = {1, 2};
    const int32_t samples32[2] = {1, 2};
    // Whether the outputs stay untouched after each refusal is checked through this marker.
    uint8_t marker = 0;
    uint8_t* pPacked = &marker;
    uint32_t nLength = 77;
    // A null output, a null length, null samples and a sample size that does not match the packer
    // each return 41.
    EXPECT_EQ(pack_data16(nullptr, &nLength, samples16, 4, 2, true), 41);
    EXPECT_EQ(pack_data16(&pPacked, nullptr, samples16, 4, 2, true), 41);
    EXPECT_EQ(pack_data16(&pPacked, &nLength, nullptr, 4, 2, true), 41);
    EXPECT_EQ(pack_data16(&pPacked, &nLength, samples16, 4, 4, true), 41);
    EXPECT_EQ(pack_data32(&pPacked, &nLength, nullptr, 8, 4, 0), 41);
    EXPECT_EQ(pack_data32(&pPacked, &nLength, samples32, 8, 2, 0), 41);
    // The refused calls left both outputs as they were.
    EXPECT_EQ(pPacked, &marker);
    EXPECT_EQ(nLength, 77u);

    // An empty input is no error: it packs as raw with nothing after the byte.
    EXPECT_EQ(pack_data16(&pPacked, &nLength, nullptr, 0, 2, true), 0);
    EXPECT_EQ(nLength, 1u);
    EXPECT_EQ(pPacked[0], 1);
    QRXMemFree(pPacked);
}

}  // namespace
