/*
 * Checks that the conversion helpers give the results the x86 conversion instructions give, not
 * the results C conversion rules give. Out-of-range values, NaN and the infinities produce the
 * indefinite integer. Truncation to unsigned 64 bits covers three ranges of input. The rounding
 * conversions and the integer-to-float helpers follow the thread's current rounding mode. Each
 * test that depends on the mode sets it through CRoundingModeGuard, so the mode is restored when
 * the guard leaves its scope. NearestEven is expected to give the same result under all four
 * modes.
 */
#include "runtime/x86_convert.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <limits>

#include "tests/support/rounding_mode_guard.h"

namespace {

using namespace QRX::detail;

// Quiet NaN and infinity for single precision; the casts to uint32_t or uint64_t in the
// expectations compare their bit patterns with the indefinite values.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// 2^63 = 9223372036854775808, the first value past the signed 64-bit range; TruncateToUInt64
// returns it for every input it cannot represent.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

using QRX::test::CRoundingModeGuard;

// The arguments are literals on purpose: g++ would fold a conversion of a constant by C rules (NaN
// truncating to 0, say) if the helpers let it.
TEST(X86Convert, TruncationGivesTheInstructionResults)
{
    // 300.7 truncates to 300, and 300 & 0xFF = 44, since 300 - 256 = 44.
    EXPECT_EQ(TruncateToInt32(300.7f) & 0xFF, 44);
    EXPECT_EQ(TruncateToInt32(-1.5f) & 0xFF, 255);
    // Truncation goes toward zero, so -1.5 gives -1 and not -2; the line above checks that its low
    // byte is 0xFF.
    EXPECT_EQ(TruncateToInt32(-1.5f), -1);
    // 3.0e9 is above INT32_MAX (2147483647), so it gives the indefinite value and does not wrap.
    EXPECT_EQ(static_cast<uint32_t>(TruncateToInt32(3.0e9f)), kIndefiniteInt32);
    EXPECT_EQ(static_cast<uint32_t>(TruncateToInt32(kNaN)), kIndefiniteInt32);
    EXPECT_EQ(static_cast<uint32_t>(TruncateToInt32(-kInf)), kIndefiniteInt32);
    // -2^31 is exactly representable and is INT32_MIN itself, so it is in range and not
    // indefinite.
    EXPECT_EQ(TruncateToInt32(-2147483648.0f), std::numeric_limits<int32_t>::min());

    // The same 3.0e9 fits in 64 bits, so the low 32 bits hold 3000000000.
    EXPECT_EQ(static_cast<uint32_t>(TruncateToInt64(3.0e9f)), 3000000000u);
    // 1.0e20 is past 2^63; the low half of the 64-bit indefinite result is checked to be zero.
    EXPECT_EQ(static_cast<uint32_t>(TruncateToInt64(1.0e20f)), 0u);
    EXPECT_EQ(static_cast<uint64_t>(TruncateToInt64(1.0e20f)), kIndefiniteInt64);
    EXPECT_EQ(static_cast<uint64_t>(TruncateToInt64(kNaN)), kIndefiniteInt64);
    EXPECT_EQ(TruncateToInt64(-9223372036854775808.0f), std::numeric_limits<int64_t>::min());

    constexpr double kDoubleNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kDoubleInf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(TruncateToInt32(2.9), 2);
    EXPECT_EQ(TruncateToInt32(-2.9), -2);
    EXPECT_EQ(TruncateToInt32(2147483647.9), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(TruncateToInt32(-2147483648.9), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(static_cast<uint32_t>(TruncateToInt32(2147483648.0)), kIndefiniteInt32);
    EXPECT_EQ(static_cast<uint32_t>(TruncateToInt32(1e300)), kIndefiniteInt32);
    EXPECT_EQ(static_cast<uint32_t>(TruncateToInt32(kDoubleNaN)), kIndefiniteInt32);
    EXPECT_EQ(static_cast<uint32_t>(TruncateToInt32(-kDoubleInf)), kIndefiniteInt32);

    EXPECT_EQ(TruncateToInt64(-4294967296.5), -4294967296);
    // 9223372036854774784 is 2^63 - 1024, the largest double below 2^63, so it converts exactly;
    // 2^63 itself on the next line is out of range.
    EXPECT_EQ(TruncateToInt64(9223372036854774784.0), 9223372036854774784);
    EXPECT_EQ(static_cast<uint64_t>(TruncateToInt64(9223372036854775808.0)), kIndefiniteInt64);
    EXPECT_EQ(static_cast<uint64_t>(TruncateToInt64(kDoubleNaN)), kIndefiniteInt64);
    EXPECT_EQ(static_cast<uint64_t>(TruncateToInt64(kDoubleInf)), kIndefiniteInt64);
    EXPECT_EQ(TruncateToInt64(-9223372036854775808.0), std::numeric_limits<int64_t>::min());
}

// Below 2^63 the bits of the signed conversion are kept, so -1 becomes all ones. From 2^63 up to
// just under 2^64 the result is 2^63 plus the truncated rest, so 1.5 * 2^63 gives kTwo63 + kTwo63
// / 2. Everything else, including inputs below -2^63, gives kTwo63.
TEST(X86Convert, TruncationToUnsigned64TakesThreeRanges)
{
    struct Case {
        float value;
        uint64_t expected;
    };
    const Case cases[] = {
        {-1.0f, ~uint64_t{0}},                      // below 2^63: two's-complement bits
        {-1.9f, ~uint64_t{0}},
        {123.9f, 123},
        {9223371487098961920.0f, 9223371487098961920u},  // the largest single below 2^63
        {9223372036854775808.0f, kTwo63},                // 2^63 up: 2^63 plus the rest
        {13835058055282163712.0f, kTwo63 + (kTwo63 >> 1)},
        {18446742974197923840.0f, 18446742974197923840u},  // the largest single below 2^64
        {18446744073709551616.0f, kTwo63},               // 2^64 and above
        {1.0e30f, kTwo63},
        {kInf, kTwo63},
        {-1.0e19f, kTwo63},                              // below -2^63
        {-kInf, kTwo63},
        {kNaN, kTwo63},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TruncateToUInt64(c.value), c.expected) << c.value;
}

// Runs the same three ranges in double. A double has 11 more fraction bits than a single, so the
// largest values below 2^63 and 2^64 lie closer to those bounds.
TEST(X86Convert, DoubleTruncationTakesTheSameRanges)
{
    constexpr double kNaND = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInfD = std::numeric_limits<double>::infinity();
    EXPECT_EQ(TruncateToInt64(-1.9), -1);
    EXPECT_EQ(TruncateToInt64(4294967296.5), int64_t{4294967296});
    EXPECT_EQ(static_cast<uint64_t>(TruncateToInt64(1.0e19)), kIndefiniteInt64);
    EXPECT_EQ(static_cast<uint64_t>(TruncateToInt64(kNaND)), kIndefiniteInt64);

    struct Case {
        double value;
        uint64_t expected;
    };
    const Case cases[] = {
        {-1.0, ~uint64_t{0}},
        {123.9, 123},
        {9223372036854774784.0, 9223372036854774784u},  // the largest double below 2^63
        {9223372036854775808.0, kTwo63},
        {13835058055282165760.0, 13835058055282165760u},
        {18446744073709549568.0, 18446744073709549568u},  // the largest double below 2^64
        {18446744073709551616.0, kTwo63},
        {kInfD, kTwo63},
        {-1.0e19, kTwo63},
        {kNaND, kTwo63},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TruncateToUInt64(c.value), c.expected) << c.value;
}

TEST(X86Convert, RoundingConversionTiesToEvenAndGoesThroughSingle)
{
    CRoundingModeGuard nearest(FE_TONEAREST);
    EXPECT_EQ(RoundToInt32(2.5f), 2);
    EXPECT_EQ(RoundToInt32(3.5f), 4);
    EXPECT_EQ(RoundToInt32(-2.5f), -2);
    EXPECT_EQ(static_cast<uint32_t>(RoundToInt32(kNaN)), kIndefiniteInt32);
    EXPECT_EQ(static_cast<uint32_t>(RoundToInt32(2147483648.0f)), kIndefiniteInt32);
    // 16777217 is 2^24 + 1 and cannot be held in a single; rounding to nearest even gives 2^24,
    // and the integer conversion then sees 16777216.
    EXPECT_EQ(RoundToInt32(RoundToSingle(16777217.0)), 16777216);
    // 2147483647 rounds up to the single 2^31, which is out of int32 range, so the result through
    // the single is indefinite.
    EXPECT_EQ(static_cast<uint32_t>(RoundToInt32(RoundToSingle(2147483647.0))), kIndefiniteInt32);
    // 1.0e39 is beyond the largest finite single, so under round-to-nearest it overflows to
    // infinity with its sign kept.
    EXPECT_EQ(RoundToSingle(1.0e39), kInf);
    EXPECT_EQ(RoundToSingle(-1.0e39), -kInf);
    EXPECT_TRUE(std::isnan(RoundToSingle(std::numeric_limits<double>::quiet_NaN())));
}

TEST(X86Convert, ConversionsFollowTheThreadsRoundingMode)
{
    {
        CRoundingModeGuard towardZero(FE_TOWARDZERO);
        EXPECT_EQ(RoundToInt32(2.7f), 2);
        // Toward zero, 0.1 rounds down to the single just below it rather than to the nearer one
        // above it.
        EXPECT_EQ(RoundToSingle(0.1), 0.0999999940395355224609375f);
        // Toward zero, 2^32 - 1 drops to 2^32 - 256, the largest single below 2^32; the next two
        // lines do the same at 2^64 - 2^40 for a single and 2^64 - 2048 for a double.
        EXPECT_EQ(UInt32ToSingle(4294967295u), 4294967040.0f);
        EXPECT_EQ(UInt64ToSingle(~uint64_t{0}), 18446742974197923840.0f);
        EXPECT_EQ(UInt64ToDouble(~uint64_t{0}), 18446744073709549568.0);
        // 2^53 + 1 has no double, so rounding toward zero lands on 2^53.
        EXPECT_EQ(Int64ToDouble((int64_t{1} << 53) + 1), 9007199254740992.0);
    }
    {
        CRoundingModeGuard upward(FE_UPWARD);
        // Upward rounding takes 2.1 to 3, and 2^24 + 1 to 2^24 + 2.
        EXPECT_EQ(RoundToInt32(2.1f), 3);
        EXPECT_EQ(Int32ToSingle(16777217), 16777218.0f);
        // Through the halving: the sticky bit keeps 2^63 + 1 above 2^63.
        EXPECT_EQ(UInt64ToSingle(kTwo63 + 1), 9223373136366403584.0f);
        // In a double the step at 2^63 is 2048, so upward rounding takes 2^63 + 1 to 2^63 + 2048.
        EXPECT_EQ(UInt64ToDouble(kTwo63 + 1), 9223372036854777856.0);
        EXPECT_EQ(Int64ToSingle(-3), -3.0f);
    }
}

// The mode-independent rounding to nearest: ties go to the even integer under every rounding mode,
// the largest double below one half stays 0 (adding one half first would give 1), and the values
// that are integers already, NaN and the infinities come back as they are. The values pass through
// Opaque so that the arithmetic runs under the mode that is set.
TEST(X86Convert, NearestEvenTiesToEvenUnderEveryRoundingMode)
{
    constexpr double kDoubleNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kDoubleInf = std::numeric_limits<double>::infinity();
    struct Case {
        double value, expected;
    } const cases[] = {
        {0.49999999999999994, 0}, {0.5, 0}, {1.5, 2}, {2.5, 2}, {3.5, 4}, {-0.5, 0}, {-1.5, -2}, {-2.5, -2},
        {127.6, 128}, {127.4, 127}, {2.5000000000000004, 3}, {-2.5000000000000004, -3},
        {4503599627370494.5, 4503599627370494}, {4503599627370495.5, 4503599627370496},
        {4503599627370497.0, 4503599627370497}, {-1e300, -1e300}, {kDoubleInf, kDoubleInf},
        {-kDoubleInf, -kDoubleInf},
    };
    // Runs every case under all four rounding modes; the guard restores the mode after each pass.
    for (const int nMode : {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO}) {
        CRoundingModeGuard mode(nMode);
        for (const Case& c : cases)
            EXPECT_EQ(NearestEven(Opaque(c.value)), c.expected) << c.value << " under mode " << nMode;
        EXPECT_TRUE(std::isnan(NearestEven(Opaque(kDoubleNaN))));
    }
}

TEST(X86Convert, UnsignedIntegersConvertCorrectlyRounded)
{
    CRoundingModeGuard nearest(FE_TONEAREST);
    // Rounded to nearest, 2^32 - 1 goes up to 2^32 in a single but stays exact in a double.
    EXPECT_EQ(UInt32ToSingle(4294967295u), 4294967296.0f);
    EXPECT_EQ(UInt32ToDouble(4294967295u), 4294967295.0);
    EXPECT_EQ(Int32ToDouble(std::numeric_limits<int32_t>::min()), -2147483648.0);
    EXPECT_EQ(UInt64ToSingle(~uint64_t{0}), 18446744073709551616.0f);
    EXPECT_EQ(UInt64ToDouble(~uint64_t{0}), 18446744073709551616.0);
    // Just above a tie: one correct rounding goes up, the fill's two roundings go to even.
    const uint64_t aboveTie = kTwo63 + (uint64_t{1} << 39) + 1;
    // The step between singles at 2^63 is 2^40, so 2^39 is exactly half a step and the extra 1
    // lifts the value above the tie, which gives 2^63 + 2^40.
    EXPECT_EQ(UInt64ToSingle(aboveTie), 9223373136366403584.0f);
    EXPECT_EQ(UInt64ToSingleViaSignedReading(aboveTie), 9223372036854775808.0f);
    // The same case in a double: half a step at 2^63 is 1024, so adding 1025 rounds up to 2^63 +
    // 2048.
    EXPECT_EQ(UInt64ToDouble(kTwo63 + 1025), 9223372036854777856.0);
    EXPECT_EQ(UInt64ToSingleViaSignedReading(~uint64_t{0}), 18446744073709551616.0f);
    EXPECT_EQ(UInt64ToSingleViaSignedReading(12345), 12345.0f);
}

}  // namespace
