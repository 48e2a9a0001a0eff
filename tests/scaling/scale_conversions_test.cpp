// The conversions into and out of the working precision, at the edges where their rules matter.

#include "scaling/scale_conversions.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

namespace QRX::SDK {
namespace {

// Powers of two are exact in both precisions, so these tops of the integer ranges carry no
// rounding of their own.
constexpr float kTwo31f = 2147483648.0f;
constexpr float kTwo63f = 9223372036854775808.0f;
constexpr float kTwo64f = 18446744073709551616.0f;
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr uint64_t kUInt64Max = std::numeric_limits<uint64_t>::max();

template <class T>
uint64_t Bits(T value)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof value);
    return bits;
}

TEST(ScaleConversions, IntegersIntoSingleRoundOnce)
{
    // Float has 24 significant bits: 2^31 - 1 rounds up to 2^31, and 2^24 + 1, halfway between
    // 2^24 and 2^24 + 2, ties to the even 2^24, as -(2^24 + 3) ties to -(2^24 + 4).
    EXPECT_EQ(ToSingle<int32_t>(2147483647), kTwo31f);
    EXPECT_EQ(ToSingle<int32_t>(16777217), 16777216.0f);
    EXPECT_EQ(ToSingle<int32_t>(-16777219), -16777220.0f);
    EXPECT_EQ(ToSingle<uint32_t>(4294967295u), 4294967296.0f);
    EXPECT_EQ(ToSingle<int64_t>(kInt64Max), kTwo63f);
    // Directly from 64 bits: through double it would round twice and give 2^60.
    EXPECT_EQ(ToSingle<int64_t>((int64_t{1} << 60) + (int64_t{1} << 36) + 1),
              static_cast<float>((int64_t{1} << 60) + (int64_t{1} << 37)));
    EXPECT_EQ(ToSingle<int64_t>(kInt64Min), -kTwo63f);
}

TEST(ScaleConversions, UnsignedSixtyFourBitsTakeTwoStepsFromTheTopBit)
{
    EXPECT_EQ(ToSingle<uint64_t>(kUInt64Max), kTwo64f);
    EXPECT_EQ(ToSingle<uint64_t>((uint64_t{1} << 63) - 1), kTwo63f);
    EXPECT_EQ(ToSingle<uint64_t>((uint64_t{1} << 63) + (uint64_t{1} << 39) + 1), kTwo63f);
    EXPECT_EQ(ToDouble<uint64_t>((uint64_t{1} << 63) + 1025), kTwo63);
    EXPECT_EQ(ToDouble<uint64_t>(kUInt64Max), kTwo64);
    EXPECT_EQ(ToDouble<int64_t>(kInt64Max), kTwo63);
    // 2^53 + 1 is a tie in double's 53 bits and goes to the even 2^53.
    EXPECT_EQ(ToDouble<int64_t>((int64_t{1} << 53) + 1), 9007199254740992.0);
}

TEST(ScaleConversions, DoublesIntoSingle)
{
    // Under round to nearest a double beyond the float range becomes an infinity of its sign, not
    // FLT_MAX.
    EXPECT_EQ(ToSingle<double>(DBL_MAX), std::numeric_limits<float>::infinity());
    EXPECT_EQ(ToSingle<double>(-DBL_MAX), -std::numeric_limits<float>::infinity());
    // The midpoint 2^128 - 2^103 between FLT_MAX and 2^128 ties to the even significand, 2^128,
    // and overflows; the double just below it rounds down to FLT_MAX.
    EXPECT_EQ(ToSingle<double>(3.4028235677973366e38), std::numeric_limits<float>::infinity());
    EXPECT_EQ(ToSingle<double>(3.4028235677973362e38), FLT_MAX);
    // Half a float step above 1, a tie that goes to the even 1.0f.
    EXPECT_EQ(ToSingle<double>(1.0 + std::ldexp(1.0, -24)), 1.0f);
    // DBL_MIN underflows to zero, and the bits show that the zero is positive.
    EXPECT_EQ(Bits(ToSingle<double>(DBL_MIN)), 0u);
    EXPECT_TRUE(std::isnan(ToSingle<double>(std::numeric_limits<double>::quiet_NaN())));
}

TEST(ScaleConversions, FloatingValuesKeepTheirBitsInTheirOwnPrecision)
{
    const float signalling = std::numeric_limits<float>::signaling_NaN();
    // Same-precision conversions keep the bits, so a signalling NaN stays signalling and -0.0
    // keeps its sign.
    EXPECT_EQ(Bits(ToSingle<float>(signalling)), Bits(signalling));
    EXPECT_EQ(Bits(ToSingle<float>(-0.0f)), Bits(-0.0f));
    const double signallingDouble = std::numeric_limits<double>::signaling_NaN();
    EXPECT_EQ(Bits(ToDouble<double>(signallingDouble)), Bits(signallingDouble));
    // Widening quiets a signalling NaN.
    const uint64_t widened = Bits(ToDouble<float>(signalling));
    EXPECT_TRUE(std::isnan(ToDouble<float>(signalling)));
    // Bit 51 is a double's top fraction bit, set in a quiet NaN.
    EXPECT_EQ((widened >> 51) & 1, 1u);
    EXPECT_EQ(Bits(FromSingle<float>(signalling)), Bits(signalling));
}

TEST(ScaleConversions, OffsetIsMinusDMinMinusHalf)
{
    // -dstMin - 0.5: -(-128) - 0.5 = 127.5.
    EXPECT_EQ(ScaleOffset<int8_t>(-128), 127.5f);
    EXPECT_EQ(ScaleOffset<int8_t>(0), -0.5f);
    EXPECT_EQ(ScaleOffset<int16_t>(-32768), 32767.5f);
    // 2^31 - 0.5 needs 32 significant bits, so in float it rounds up to 2^31.
    EXPECT_EQ(ScaleOffset<int32_t>(std::numeric_limits<int32_t>::min()), kTwo31f);
    EXPECT_EQ(ScaleOffset<int32_t>(-8388608), 8388607.5f);
    // From 2^23 up floats step by 1, so each .5 is a tie: 8388608.5 goes to 8388608, 8388609.5 to
    // 8388610 and 16777214.5 to 16777214, each to its even neighbour; below 2^23, 8388607.5 stays
    // exact.
    EXPECT_EQ(ScaleOffset<int32_t>(-8388609), 8388608.0f);
    EXPECT_EQ(ScaleOffset<int32_t>(-8388610), 8388610.0f);
    EXPECT_EQ(ScaleOffset<int32_t>(-16777215), 16777214.0f);
    EXPECT_EQ(ScaleOffset<float>(-0.0f), -0.5f);
    EXPECT_EQ(ScaleOffset<float>(FLT_MIN), -0.5f);
    EXPECT_TRUE(std::isnan(ScaleOffset<float>(std::numeric_limits<float>::quiet_NaN())));
    // A positive dstMin maps onto itself, not onto its mirror image.
    EXPECT_EQ(ScaleOffset<uint8_t>(10), -10.5f);
    // The second argument makes double the working precision; there 2^63 - 0.5 still rounds to
    // 2^63.
    EXPECT_EQ((ScaleOffset<double, double>(DBL_MIN)), -0.5);
    EXPECT_EQ((ScaleOffset<int64_t, double>(kInt64Min)), kTwo63);
}

TEST(ScaleConversions, NarrowCellsKeepTheLowBitsOfTheTruncation)
{
    // Truncation toward zero, then the low bits: 300 leaves 44 in a byte, and 255 read as int8 is
    // -1.
    EXPECT_EQ(FromSingle<uint8_t>(127.9f), 127);
    EXPECT_EQ(FromSingle<uint8_t>(-0.9f), 0);
    EXPECT_EQ(FromSingle<uint8_t>(255.5f), 255);
    EXPECT_EQ(FromSingle<int8_t>(255.5f), -1);
    EXPECT_EQ(FromSingle<uint8_t>(256.0f), 0);
    EXPECT_EQ(FromSingle<uint8_t>(300.7f), 44);
    EXPECT_EQ(FromSingle<int8_t>(-1.5f), -1);
    // 2^31 and -2^31 - 256 are the floats just outside int32; they, NaN and infinity all store 0
    // in narrow cells.
    for (float outside : {kTwo31f, -2147483904.0f, std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity()}) {
        EXPECT_EQ(FromSingle<uint8_t>(outside), 0);
        EXPECT_EQ(FromSingle<int16_t>(outside), 0);
    }
    EXPECT_EQ(FromSingle<uint16_t>(65535.99f), 65535);
    // 40000 keeps its low 16 bits, which as int16 are 40000 - 65536 = -25536.
    EXPECT_EQ(FromSingle<int16_t>(65535.99f), -1);
    EXPECT_EQ(FromSingle<uint16_t>(40000.9f), 40000);
    EXPECT_EQ(FromSingle<int16_t>(40000.9f), -25536);
}

// The store of a clamped double into the wide cells, with the top of the 64-bit ranges saturating.
TEST(ScaleConversions, WideCellsFromDouble)
{
    // One input and the value each of the four wide cell types should hold for it.
    struct SRow {
        double v;
        int32_t i32;
        uint32_t u32;
        int64_t i64;
        uint64_t u64;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The rows show the rules: int32 takes INT32_MIN outside its range and for NaN; uint32 keeps
    // the low 32 bits of the int64 truncation, so -2147483649 gives 2147483647, and is 0 outside
    // int64; int64 saturates at both ends, NaN going low; uint64 wraps negatives, saturates from
    // 2^64 and takes 2^63 at -2^64, -inf and NaN.
    const SRow rows[] = {
        {-0.7, 0, 0, 0, 0},
        {-1.0, -1, 4294967295u, -1, kUInt64Max},
        {2147483648.0, std::numeric_limits<int32_t>::min(), 2147483648u, 2147483648, 2147483648u},
        {-2147483649.0, std::numeric_limits<int32_t>::min(), 2147483647u, -2147483649, kUInt64Max - 2147483648u},
        {4294967296.0, std::numeric_limits<int32_t>::min(), 0u, 4294967296, 4294967296u},
        {4294967297.0, std::numeric_limits<int32_t>::min(), 1u, 4294967297, 4294967297u},
        {kTwo63, std::numeric_limits<int32_t>::min(), 0u, kInt64Max, uint64_t{1} << 63},
        {kTwo64 - 2048, std::numeric_limits<int32_t>::min(), 0u, kInt64Max, kUInt64Max - 2047},
        {kTwo64, std::numeric_limits<int32_t>::min(), 0u, kInt64Max, kUInt64Max},
        {inf, std::numeric_limits<int32_t>::min(), 0u, kInt64Max, kUInt64Max},
        {-kTwo64, std::numeric_limits<int32_t>::min(), 0u, kInt64Min, uint64_t{1} << 63},
        {-inf, std::numeric_limits<int32_t>::min(), 0u, kInt64Min, uint64_t{1} << 63},
        {nan, std::numeric_limits<int32_t>::min(), 0u, kInt64Min, uint64_t{1} << 63},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.v);
        EXPECT_EQ(FromDouble<int32_t>(row.v), row.i32);
        EXPECT_EQ(FromDouble<uint32_t>(row.v), row.u32);
        EXPECT_EQ(FromDouble<int64_t>(row.v), row.i64);
        EXPECT_EQ(FromDouble<uint64_t>(row.v), row.u64);
    }
    // -0.0 keeps its sign in a double cell.
    EXPECT_EQ(Bits(FromDouble<double>(-0.0)), Bits(-0.0));
}

TEST(ScaleConversions, SingleStoresSaturateAtTheTop)
{
    // Stores from single saturate at the top too, while -1.0f wraps to all ones in uint64.
    EXPECT_EQ(FromSingle<int64_t>(kTwo63f), kInt64Max);
    EXPECT_EQ(FromSingle<uint64_t>(kTwo64f), kUInt64Max);
    EXPECT_EQ(FromSingle<uint64_t>(kTwo63f), uint64_t{1} << 63);
    EXPECT_EQ(FromSingle<uint64_t>(-1.0f), kUInt64Max);
}

// Every rounding follows the caller's rounding mode; the family never sets it.
TEST(ScaleConversions, RoundingFollowsTheCallersMode)
{
    const int previous = std::fegetround();
    ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
    // Each result is taken while its mode is set, since the rounding happens inside the call:
    // upward, 2^24 + 1 gives 2^24 + 2 and the offset 8388608.5 gives 8388609.
    const float up = ToSingle<int32_t>(16777217);
    const float offset = ScaleOffset<int32_t>(-8388609);
    ASSERT_EQ(std::fesetround(FE_DOWNWARD), 0);
    const float down = ToSingle<int32_t>(16777217);
    // Restored before the checks so the rest of the test runs in the mode it started with.
    std::fesetround(previous);
    EXPECT_EQ(up, 16777218.0f);
    EXPECT_EQ(offset, 8388609.0f);
    EXPECT_EQ(down, 16777216.0f);
}

}  // namespace
}  // namespace QRX::SDK
