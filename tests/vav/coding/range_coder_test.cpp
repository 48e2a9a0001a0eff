// The adaptive model and the range coder of range-coded sub-band payloads: the model's periods, the
// payload trailer, and byte strings coded by the encoder and read back by the decoder.
#include "vav/coding/block_unpack.h"
#include "vav/coding/frequency_model.h"
#include "vav/coding/range_encoder.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "runtime/memory.h"

namespace {

using QRX::detail::frequency_model;

std::vector<uint8_t> RangeCode(const std::vector<uint8_t>& bytes)
{
    // Exactly the documented capacity, so that AddressSanitizer sees any write beyond it.
    std::vector<uint8_t> payload(QRX::detail::RangeCodedCapacity(bytes.size()));
    const uint32_t nLength = QRX::detail::range_encode_bytes(payload.data(), bytes.data(),
                                                             static_cast<uint32_t>(bytes.size()));
    EXPECT_LE(nLength, payload.size());
    payload.resize(nLength);
    return payload;
}

std::vector<uint8_t> DecodeRangeCoded(const std::vector<uint8_t>& payload, uint32_t nOutputLength)
{
    std::vector<uint8_t> packed{3};
    packed.insert(packed.end(), payload.begin(), payload.end());
    std::vector<uint8_t> out(nOutputLength);
    void* pOut = out.data();
    EXPECT_EQ(unpack_data16(&pOut, packed.data(), nOutputLength, static_cast<uint32_t>(packed.size()), 1), 0);
    return out;
}

TEST(FrequencyModel, ResetGivesEqualFrequenciesAndTheFirstPeriod)
{
    frequency_model model;
    model.Reset();
    EXPECT_EQ(model.cf[0], 0);
    EXPECT_EQ(model.cf[1], 16);
    EXPECT_EQ(model.cf[241], 241 * 16);
    EXPECT_EQ(model.cf[256], 241 * 16 + 15 * 15);
    EXPECT_EQ(model.cf[257], 4096);
    EXPECT_EQ(model.interval, 36u);
    EXPECT_EQ(model.increment, 50u);
    EXPECT_EQ(model.left, 21);
    EXPECT_EQ(model.remainder, 15u);
}

// The first period: 21 symbols add 50, the next 15 add 51, and the 37th symbol finds the collected
// frequencies totalling 4096 again and rescales with a doubled interval.
TEST(FrequencyModel, FirstPeriodIsTwentyOneTimesFiftyThenFifteenTimesFiftyOne)
{
    frequency_model model;
    model.Reset();
    std::vector<uint32_t> increments;
    for (uint32_t i = 0; i < 36; ++i) {
        const uint32_t nSymbol = (i * 37) % 257;
        const uint16_t nBefore = model.freq[nSymbol];
        EXPECT_FALSE(model.Update(nSymbol)) << i;
        increments.push_back(model.freq[nSymbol] - nBefore);
    }
    std::vector<uint32_t> expected(21, 50);
    expected.insert(expected.end(), 15, 51);
    EXPECT_EQ(increments, expected);

    uint32_t nTotal = 0;
    for (uint16_t f : model.freq)
        nTotal += f;
    EXPECT_EQ(nTotal, 4096u);

    EXPECT_TRUE(model.Update(0));
    EXPECT_EQ(model.interval, 72u);
    EXPECT_EQ(model.cf[257], 4096);
    for (uint32_t s = 0; s < 257; ++s)
        EXPECT_LT(model.cf[s], model.cf[s + 1]) << s;
}

TEST(FrequencyModel, IntervalStopsAtTwoThousand)
{
    frequency_model model;
    model.Reset();
    for (uint32_t i = 0; i < 20000; ++i)
        model.Update(i & 0xFF);
    EXPECT_EQ(model.interval, 2000u);
}

struct SRangeCase {
    const char* pName;
    std::vector<uint8_t> bytes;
    double dMostBytesPerInputByte;  // what the payload may cost at most (noise a little over 1)
};

std::vector<SRangeCase> RangeCases()
{
    std::mt19937 random(7);
    std::vector<uint8_t> noise(5000);
    for (auto& b : noise)
        b = static_cast<uint8_t>(random());
    std::vector<uint8_t> skewed(20000);
    std::geometric_distribution<int> geometric(0.3);
    for (auto& b : skewed)
        b = static_cast<uint8_t>(std::min(geometric(random), 255));
    std::vector<uint8_t> ramp(3000);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<uint8_t>(i);
    return {
        {"empty", {}, 0},
        {"one byte", {0x42}, 0},
        {"all 0xFF", std::vector<uint8_t>(4000, 0xFF), 0.05},
        {"all zero", std::vector<uint8_t>(70000, 0), 0.02},
        {"noise", noise, 1.05},
        {"skewed", skewed, 0.5},
        {"ramp", ramp, 1.05},
    };
}

// Encoder and decoder agree; every payload begins with the skipped byte 0 and ends with its own
// length, 24 bits, most significant byte first.
TEST(RangeCoder, PayloadsDecodeAndEndWithTheirLength)
{
    for (const auto& test : RangeCases()) {
        SCOPED_TRACE(test.pName);
        const std::vector<uint8_t> payload = RangeCode(test.bytes);
        ASSERT_GE(payload.size(), 5u);
        EXPECT_EQ(payload[0], 0);
        const size_t n = payload.size();
        EXPECT_EQ((payload[n - 3] << 16) | (payload[n - 2] << 8) | payload[n - 1], static_cast<int>(n));
        if (!test.bytes.empty()) {
            EXPECT_EQ(DecodeRangeCoded(payload, static_cast<uint32_t>(test.bytes.size())), test.bytes);
        }
    }
}

TEST(RangeCoder, CompressesSkewedBytesAndExpandsNoiseOnlySlightly)
{
    for (const auto& test : RangeCases()) {
        SCOPED_TRACE(test.pName);
        if (test.dMostBytesPerInputByte > 0) {
            EXPECT_LT(RangeCode(test.bytes).size(), test.dMostBytesPerInputByte * test.bytes.size());
        }
    }
}

// The decoder produces as many bytes as asked and never looks for the end symbol: a prefix decodes to
// the prefix, and asking for more than was coded still succeeds.
TEST(RangeCoder, DecoderProducesExactlyTheRequestedLength)
{
    std::vector<uint8_t> bytes(600);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>((i * i) >> 3);
    const std::vector<uint8_t> payload = RangeCode(bytes);
    const std::vector<uint8_t> prefix = DecodeRangeCoded(payload, 100);
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), bytes.begin()));
    const std::vector<uint8_t> longer = DecodeRangeCoded(payload, 5000);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), longer.begin()));
}

// Early stop: once the output reaches the stop length the rest of the input is not coded, so noise
// costs little more than the stop length.
TEST(RangeCoder, StopsOnceTheOutputReachesTheStopLength)
{
    std::mt19937 random(3);
    std::vector<uint8_t> noise(100000);
    for (auto& b : noise)
        b = static_cast<uint8_t>(random());
    std::vector<uint8_t> payload(QRX::detail::RangeCodedCapacity(noise.size()));
    const uint32_t nLength = QRX::detail::range_encode_bytes(payload.data(), noise.data(), 100000, 1000);
    EXPECT_GE(nLength, 1000u);
    EXPECT_LT(nLength, 1020u);
}

// The costliest input: every byte is the one the model finds least likely at that moment. The payload
// must still fit the documented capacity (the vector is exactly that long) and decode.
TEST(RangeCoder, LeastLikelyBytesFitTheCapacity)
{
    frequency_model model;
    model.Reset();
    std::vector<uint8_t> bytes(20000);
    for (auto& b : bytes) {
        uint32_t nRarest = 0;
        for (uint32_t s = 1; s < 256; ++s)
            if (model.cf[s + 1] - model.cf[s] < model.cf[nRarest + 1] - model.cf[nRarest])
                nRarest = s;
        b = static_cast<uint8_t>(nRarest);
        model.Update(nRarest);
    }
    const std::vector<uint8_t> payload = RangeCode(bytes);
    EXPECT_GT(payload.size(), bytes.size() * 14 / 10);
    EXPECT_EQ(DecodeRangeCoded(payload, static_cast<uint32_t>(bytes.size())), bytes);
}

}  // namespace
