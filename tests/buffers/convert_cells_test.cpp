/*
 * Checks QRXConvertCells, which converts a run of cells between ten integer and IEEE floating
 * types with separate destination and source steps, an optional rescale and a width divisor.
 * ReferenceCell writes the rules out for one cell, and the tests compare the converter against it
 * for every type pair, rule and step pair, then check worked single values, refusals of invalid
 * codes and of a zero divisor, empty runs, and overlapping ranges converted one cell at a time.
 * Further tests pin down which conversions set round-to-nearest and which follow the caller's
 * mode, and they compare the vector loops under forced CPU feature flags with the scalar loop.
 * CFloatEnvGuard restores the floating-point environment that these tests change.
 */
#include "buffers/convert_cells.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runtime/cpu_features.h"
#include "tests/support/cpu_features_override.h"
#include "tests/support/vector_path_check.h"

namespace {

using namespace QRX::SDK;

// The ten valid codes. Name reads the name of a code from the entry at that code's index in a list
// of the same order, and the refusal tests use 10, 12 and -1 as codes outside the set.
constexpr CellType kAllTypes[] = {CELL_UINT8, CELL_UINT16, CELL_UINT32, CELL_UINT64, CELL_INT8,
                                  CELL_INT16, CELL_INT32,  CELL_INT64,  CELL_IEEE4,  CELL_IEEE8};

const char* Name(CellType type)
{
    static const char* const kNames[] = {"UINT8", "UINT16", "UINT32", "UINT64", "INT8",
                                         "INT16", "INT32",  "INT64",  "IEEE4",  "IEEE8"};
    // The unsigned cast turns negative codes into large values, so -1 also prints as invalid
    // instead of indexing before the array.
    return static_cast<uint32_t>(type) < 10 ? kNames[type] : "invalid";
}

CellType Code(int32_t code)
{
    // Lets the refusal tests pass raw codes such as 10 or -1 without a cast at each call.
    return static_cast<CellType>(code);
}

bool IsFloating(CellType type)
{
    return type == CELL_IEEE4 || type == CELL_IEEE8;
}

bool IsSigned(CellType type)
{
    return type >= CELL_INT8 && type <= CELL_INT64;
}

unsigned Size(CellType type)
{
    return static_cast<unsigned>(QRXCellSize(type));
}

uint64_t LowBits(uint64_t value, unsigned bits)
{
    // A shift by 64 is undefined for a 64-bit value, so the full width is handled apart:
    // LowBits(x, 64) is x, and LowBits(0x1234, 8) is 0x34.
    return bits >= 64 ? value : value & ((uint64_t{1} << bits) - 1);
}

// Raw cell values: integers as their two's-complement bits, floating values as their IEEE bits.
constexpr uint64_t I(int64_t value)
{
    return static_cast<uint64_t>(value);
}

uint64_t F4(float value)
{
    // The float's bits land in the low 32 bits with the upper half zero, which is how CLine::Get
    // returns a 4-byte cell.
    return std::bit_cast<uint32_t>(value);
}

uint64_t F8(double value)
{
    return std::bit_cast<uint64_t>(value);
}

// A line of raw bytes addressed by cell index.
class CLine {
public:
    // Every byte starts as the fill, 0xA5 by default. A copy of a fresh line therefore holds the
    // same pattern, and cells that a conversion must skip or must not reach are expected to keep
    // it.
    CLine(CellType type, size_t cells, unsigned char fill = 0xA5) : m_eType(type), m_Bytes(cells * Size(type), fill) {}

    // Copies the low Size(type) bytes of bits, which on this x86 little-endian host are the cell's
    // value. The index is not range-checked.
    void Put(size_t index, uint64_t bits) { std::memcpy(&m_Bytes[index * Size(m_eType)], &bits, Size(m_eType)); }
    uint64_t Get(size_t index) const
    {
        uint64_t bits = 0;
        // Zero-extends the cell, so a signed cell comes back without sign extension, in the same
        // form that ReferenceCell returns.
        std::memcpy(&bits, &m_Bytes[index * Size(m_eType)], Size(m_eType));
        return bits;
    }
    size_t Cells() const { return m_Bytes.size() / Size(m_eType); }
    unsigned char* Data() { return m_Bytes.data(); }
    const std::vector<unsigned char>& Bytes() const { return m_Bytes; }

private:
    CellType m_eType;
    std::vector<unsigned char> m_Bytes;
};

// ---- The reference: the conversion rules written out as stated, one cell at a time ----

// Round to the nearest signed 32-bit integer, ties to even; NaN, the infinities and results outside
// the 32-bit range give the pattern 0x80000000. Runs at round-to-nearest.
uint32_t ReferenceRoundToInt32(float value)
{
    // NaN is handled first because every comparison below is false for it, which would let it
    // reach the cast.
    if (std::isnan(value))
        return 0x80000000u;
    // nearbyint follows the current rounding mode, which is why the reference depends on
    // round-to-nearest being in force.
    const float rounded = std::nearbyint(value);
    // 2^31 is exact as a float and is excluded, while -2^31 is in range. 2147483520.0f, the
    // largest float below 2^31, passes, and 3.0e9f or -2147483904.0f give the pattern.
    if (rounded < -2147483648.0f || rounded >= 2147483648.0f)
        return 0x80000000u;
    // Casting through int32_t keeps the two's-complement bits of negative results, so -2.5 rounds
    // to -2 and gives 0xFFFFFFFE.
    return static_cast<uint32_t>(static_cast<int32_t>(rounded));
}

// Returns the destination cell's raw bits, zero-extended in a uint64_t, for one raw source cell.
// The divisor shrinks only the effective width of integer sources, and only a rescale into an
// integer destination reads it.
uint64_t ReferenceCell(CellType dstType, CellType srcType, uint64_t srcBits, bool rescale, unsigned divisor)
{
    const unsigned dstWidth = 8 * Size(dstType);
    if (IsFloating(srcType)) {
        // An IEEE8 source is narrowed to float first, so every floating source that goes into an
        // integer or into the other floating type passes through single precision: 16777217.0
        // becomes 16777216 before rounding.
        const float single = srcType == CELL_IEEE4 ? std::bit_cast<float>(static_cast<uint32_t>(srcBits))
                                                   : static_cast<float>(std::bit_cast<double>(srcBits));
        if (!IsFloating(dstType)) {
            // The 32-bit result is sign-extended before truncation. A 64-bit destination therefore
            // gets -2 for -2.5 and 0xFFFFFFFF80000000 for NaN or 3e9, while 8- and 16-bit
            // destinations keep only the low bits, so NaN gives 0 and 300 gives 44.
            const int64_t rounded = static_cast<int32_t>(ReferenceRoundToInt32(single));  // sign-extended
            return LowBits(static_cast<uint64_t>(rounded), dstWidth);
        }
        // Same floating type, reached here when the steps are not both 1: the source bits are
        // returned untouched, so a signalling NaN keeps its payload.
        if (dstType == srcType)
            return srcBits;
        // IEEE8 into IEEE4 rounds under the current mode, so 1e39 becomes infinity at nearest.
        // IEEE4 into IEEE8 is exact.
        return dstType == CELL_IEEE4 ? F4(single) : F8(static_cast<double>(single));
    }

    const unsigned srcWidth = 8 * Size(srcType);
    uint64_t value = srcBits;  // widened to 64 bits by the source's signedness
    // Sign-extends signed sources narrower than 64 bits, so INT8 0xFF becomes all ones. Unsigned
    // sources stay zero-extended, and 64-bit ones need no extension, which would also need a shift
    // by 64.
    if (IsSigned(srcType) && srcWidth < 64 && ((srcBits >> (srcWidth - 1)) & 1))
        value |= ~uint64_t{0} << srcWidth;

    // Floating destinations take the value and are never scaled by rescale or divisor. Signedness
    // picks the int64_t or uint64_t conversion, so UINT64 max gives 2^64 while INT64 -1 gives -1.
    if (dstType == CELL_IEEE4)
        return IsSigned(srcType) ? F4(static_cast<float>(static_cast<int64_t>(value))) : F4(static_cast<float>(value));
    if (dstType == CELL_IEEE8)
        return IsSigned(srcType) ? F8(static_cast<double>(static_cast<int64_t>(value))) : F8(static_cast<double>(value));

    // The divisor cuts the source size in whole bytes. INT16 with divisor 2 counts as 8 bits,
    // UINT32 with divisor 2 as 16 bits, and UINT8 with divisor 2 as 0 bits, because 1 / 2 is 0.
    const unsigned effectiveWidth = 8 * (Size(srcType) / divisor);
    if (rescale && effectiveWidth > dstWidth) {
        const unsigned k = effectiveWidth - dstWidth;  // bits k to w - 1 of the raw source
        // Keeps the top dstWidth bits of the effective width. For UINT16 0xABCD into 8 bits the
        // shift is 8, which gives 0xAB. For UINT32 0x12345 with divisor 2 (16 effective bits) the
        // shift is also 8, and LowBits drops the bits above to keep 0x23.
        return LowBits(srcBits >> k, dstWidth);
    }
    if (rescale && effectiveWidth < dstWidth) {
        const unsigned k = dstWidth - effectiveWidth;
        // With no effective width, k equals dstWidth, and the multiply below would shift by the
        // full width. Instead 8- and 16-bit destinations get -s and wider ones get 0: UINT8 1 with
        // divisor 2 gives 255 into 8 bits, 65535 into 16 bits and 0 into 32 bits.
        if (k == dstWidth)  // an effective width of 0
            return dstWidth <= 16 ? LowBits(0 - value, dstWidth) : 0;
        // Multiplies by 2^k - 1 as a shift minus the value, wrapping at the destination width.
        // UINT8 255 into 16 bits gives 65280 - 255 = 65025, and INT8 -1 into INT16 gives -255.
        return LowBits((value << k) - value, dstWidth);
    }
    // Without rescale, or with equal widths, only the low bits of the extended value are kept:
    // UINT16 300 into 8 bits gives 44, and INT8 -1 into UINT16 gives 65535.
    return LowBits(value, dstWidth);
}

// Source values of a type: the edge values of its rules, then seeded random ones.
std::vector<uint64_t> SourceValues(CellType type, size_t count, uint32_t seed)
{
    std::vector<uint64_t> values;
    // Floating edges cover ties for even rounding, the limits of the 32-bit range, 2^24 + 1 that
    // float cannot hold, subnormals, NaNs and infinities. The list is then topped up with seeded
    // values until it reaches count.
    switch (type) {
    case CELL_IEEE4: {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float inf = std::numeric_limits<float>::infinity();
        for (float v : {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1.5f, 2.5f, 3.5f, -2.5f, -0.5f, 2.7f, 1.4f, 300.0f, 300.7f,
                        -1.5f, 3.0e9f, -3.0e9f, 2147483520.0f, 2147483648.0f, -2147483648.0f, -2147483904.0f,
                        16777217.0f, 1.0e-40f, nan, -nan, inf, -inf, 65535.5f, 255.5f})
            values.push_back(F4(v));
        // Written as bits because a quiet_NaN literal cannot express a signalling NaN.
        values.push_back(0x7FA00001u);  // signalling NaN
        break;
    }
    case CELL_IEEE8: {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (double v : {0.0, -0.0, 1.0, -1.0, 2.5, 3.5, -2.5, 2.5000000001, 16777217.0, 2147483647.0, 2147483520.0,
                         -2147483648.0, 1.0e10, -1.0e10, 1.0e39, -1.0e39, 0.1, 1.0e-320, nan,
                         std::numeric_limits<double>::infinity(), 9007199254740993.0})
            values.push_back(F8(v));
        values.push_back(0x7FF4000000000001u);  // signalling NaN
        break;
    }
    default:
        // Integer edges are cut to the type's width by LowBits, so 300 stored in UINT8 becomes 44
        // and int64 min stored in INT32 becomes 0.
        for (int64_t v : std::initializer_list<int64_t>{0, 1, -1, 255, 128, 300, -32768, 0xABCD, 0x12345, 16777217,
                                                        2147483647, -2147483648LL, 9007199254740993LL,
                                                        std::numeric_limits<int64_t>::min(),
                                                        std::numeric_limits<int64_t>::max()})
            values.push_back(LowBits(static_cast<uint64_t>(v), 8 * Size(type)));
        break;
    }
    std::mt19937_64 random(seed);
    while (values.size() < count) {
        uint64_t bits = random();
        // For floating types every other random value is replaced with a multiple of 1/8 within
        // ±125000 (for IEEE8, of 1/4 within ±2.5 million), so in-range values and rounding ties
        // are common. The remaining entries are raw random bits, which include NaNs and huge
        // values.
        if (type == CELL_IEEE4 && (values.size() & 1)) {
            bits = F4(static_cast<float>(static_cast<int64_t>(bits % 2000001) - 1000000) / 8.0f);
        } else if (type == CELL_IEEE8 && (values.size() & 1)) {
            bits = F8(static_cast<double>(static_cast<int64_t>(bits % 20000001) - 10000000) / 4.0);
        }
        values.push_back(LowBits(bits, 8 * Size(type)));
    }
    // Trims the edge values when count is smaller than their number.
    values.resize(count);
    return values;
}

// Restores the whole floating-point environment when a test ends.
class CFloatEnvGuard {
public:
    // Saves the rounding mode and status flags here, and the destructor puts them back, so that a
    // mode a test or the converter sets does not leak into later tests.
    CFloatEnvGuard() { std::fegetenv(&m_Saved); }
    ~CFloatEnvGuard() { std::fesetenv(&m_Saved); }
    CFloatEnvGuard(const CFloatEnvGuard&) = delete;
    CFloatEnvGuard& operator=(const CFloatEnvGuard&) = delete;

private:
    std::fenv_t m_Saved;
};

// ---- Every pair, rule and step pair against the reference ----

struct StepPair {
    uint8_t dst;
    uint8_t src;
};

// Unit steps (where equal types are a block copy), a sparse destination, a sparse source, and a
// pair where both steps are above 1.
constexpr StepPair kStepPairs[] = {{1, 1}, {1, 3}, {1, 4}, {3, 1}, {4, 1}, {2, 5}};

TEST(ConvertCells, EveryTypePairRuleAndStepMatchesTheRules)
{
    constexpr size_t kCount = 37;  // several vector groups and a tail
    // Spare destination cells past the last written one. They must keep the fill, which catches
    // writes beyond the run.
    constexpr size_t kGuardCells = 3;
    for (CellType srcType : kAllTypes) {
        const std::vector<uint64_t> values = SourceValues(srcType, kCount, 1234 + srcType);
        for (CellType dstType : kAllTypes) {
            for (bool rescale : {false, true}) {
                for (uint8_t divisor : {1, 2}) {
                    for (StepPair steps : kStepPairs) {
                        CLine src(srcType, kCount * steps.src);
                        // Only every steps.src-th source cell holds a value, and the fill between
                        // them must never show up in the output.
                        for (size_t i = 0; i < kCount; ++i)
                            src.Put(i * steps.src, values[i]);
                        CLine dst(dstType, kCount * steps.dst + kGuardCells);
                        // A copy of the untouched destination, so the cells between steps and the
                        // guard cells are expected to keep their fill bytes.
                        CLine expected = dst;
                        // Equal types at unit steps are a byte copy that ignores rescale and
                        // divisor, so the expected value is the source unchanged. At any other
                        // steps, equal types still follow the rules.
                        const bool blockCopy = dstType == srcType && steps.dst == 1 && steps.src == 1;
                        for (size_t i = 0; i < kCount; ++i) {
                            expected.Put(i * steps.dst, blockCopy ? values[i]
                                                                  : ReferenceCell(dstType, srcType, values[i], rescale,
                                                                                  divisor));
                        }
                        const bool result = QRXConvertCells(dst.Data(), dstType, steps.dst, src.Data(), srcType,
                                                            steps.src, kCount, rescale, divisor);
                        const std::string what = std::string(Name(srcType)) + " -> " + Name(dstType) +
                                                 " rescale " + std::to_string(rescale) + " divisor " +
                                                 std::to_string(divisor) + " steps " + std::to_string(steps.dst) +
                                                 "," + std::to_string(steps.src);
                        EXPECT_TRUE(result) << what;
                        for (size_t i = 0; i < dst.Cells(); ++i) {
                            // Reports only the first differing cell of a case, to keep the output
                            // short.
                            if (dst.Get(i) != expected.Get(i)) {
                                ADD_FAILURE() << what << ": cell " << i << " is 0x" << std::hex << dst.Get(i)
                                              << ", expected 0x" << expected.Get(i);
                                break;
                            }
                        }
                    }
                }
            }
        }
    }
}

// The signedness of an integer destination never changes its bits.
TEST(ConvertCells, SignedAndUnsignedDestinationsOfOneWidthReceiveTheSameBits)
{
    constexpr uint32_t kCount = 19;
    for (CellType srcType : kAllTypes) {
        const std::vector<uint64_t> values = SourceValues(srcType, kCount, 99);
        CLine src(srcType, kCount);
        for (size_t i = 0; i < kCount; ++i)
            src.Put(i, values[i]);
        for (bool rescale : {false, true}) {
            for (uint8_t divisor : {1, 2}) {
                CLine u8(CELL_UINT8, kCount), s8(CELL_INT8, kCount);
                CLine u16(CELL_UINT16, kCount), s16(CELL_INT16, kCount);
                CLine u32(CELL_UINT32, kCount), s32(CELL_INT32, kCount);
                CLine u64(CELL_UINT64, kCount), s64(CELL_INT64, kCount);
                // Uses the typed entry point for each of the eight integer destinations, so the
                // result also shows that a typed pointer adds no sign handling of its own.
                const auto convert = [&](auto* dst, CellType dstType) {
                    EXPECT_TRUE(QRXConvertCellsTo(dst, dstType, 1, src.Data(), srcType, 1, kCount, rescale, divisor));
                };
                convert(reinterpret_cast<uint8_t*>(u8.Data()), CELL_UINT8);
                convert(reinterpret_cast<int8_t*>(s8.Data()), CELL_INT8);
                convert(reinterpret_cast<uint16_t*>(u16.Data()), CELL_UINT16);
                convert(reinterpret_cast<int16_t*>(s16.Data()), CELL_INT16);
                convert(reinterpret_cast<uint32_t*>(u32.Data()), CELL_UINT32);
                convert(reinterpret_cast<int32_t*>(s32.Data()), CELL_INT32);
                convert(reinterpret_cast<uint64_t*>(u64.Data()), CELL_UINT64);
                convert(reinterpret_cast<int64_t*>(s64.Data()), CELL_INT64);
                const std::string what = std::string(Name(srcType)) + " rescale " + std::to_string(rescale) +
                                         " divisor " + std::to_string(divisor);
                // Each signed and unsigned pair of one width must hold identical bytes for every
                // source type, rule and divisor.
                EXPECT_EQ(u8.Bytes(), s8.Bytes()) << what;
                EXPECT_EQ(u16.Bytes(), s16.Bytes()) << what;
                EXPECT_EQ(u32.Bytes(), s32.Bytes()) << what;
                EXPECT_EQ(u64.Bytes(), s64.Bytes()) << what;
            }
        }
    }
}

// ---- Single values, as the rules state them ----

struct ValueCase {
    const char* what;
    CellType srcType;
    uint64_t src;
    CellType dstType;
    uint8_t dstStep;
    bool rescale;
    uint8_t divisor;
    uint64_t expected;
};

// The widening factor from 8 effective bits to 64 bits, 2^(64 - 8) - 1.
const uint64_t kTwo56Minus1 = (uint64_t{1} << 56) - 1;

// Each case fills three source cells at unit step and expects its value in every dstStep-th
// destination cell. For INT16 255 into every third INT16 with divisor 2, 8 effective bits are
// widened by 8 to give 255 × 255 = 65025, which is -511 as INT16 bits. For UINT64 1 into every
// fourth UINT64 with divisor 2, 32 effective bits are widened by 32 to give 2^32 - 1.
const ValueCase kValueCases[] = {
    // Equal types at unit steps are copied whatever the rescale asks; at other steps the kernel rescales.
    {"INT16 copied at unit steps", CELL_INT16, I(255), CELL_INT16, 1, true, 2, I(255)},
    {"INT16 into every third INT16", CELL_INT16, I(255), CELL_INT16, 3, true, 2, LowBits(I(-511), 16)},
    {"INT16 255 into UINT16, divisor 2", CELL_INT16, I(255), CELL_UINT16, 1, true, 2, 255 * 255},
    {"UINT64 copied at unit steps", CELL_UINT64, 1, CELL_UINT64, 1, true, 2, 1},
    {"UINT64 into every fourth UINT64", CELL_UINT64, 1, CELL_UINT64, 4, true, 2, 4294967295u},
    // Floating sources into 8-, 16- and 32-bit cells: ties to even, low bits, indefinite pattern.
    {"IEEE4 2.5", CELL_IEEE4, F4(2.5f), CELL_UINT8, 1, false, 1, 2},
    {"IEEE4 3.5", CELL_IEEE4, F4(3.5f), CELL_UINT8, 1, false, 1, 4},
    {"IEEE4 -2.5", CELL_IEEE4, F4(-2.5f), CELL_UINT8, 1, false, 1, 254},
    {"IEEE4 300", CELL_IEEE4, F4(300.0f), CELL_UINT8, 1, false, 1, 44},
    {"IEEE4 NaN into 8 bits", CELL_IEEE4, F4(NAN), CELL_UINT8, 1, false, 1, 0},
    {"IEEE4 NaN into 16 bits", CELL_IEEE4, F4(NAN), CELL_INT16, 1, false, 1, 0},
    {"IEEE4 NaN into INT32", CELL_IEEE4, F4(NAN), CELL_INT32, 1, false, 1, 0x80000000u},
    {"IEEE4 -1 into UINT16", CELL_IEEE4, F4(-1.0f), CELL_UINT16, 1, false, 1, 65535},
    {"IEEE4 3e9 into UINT32", CELL_IEEE4, F4(3.0e9f), CELL_UINT32, 1, false, 1, 2147483648u},
    {"IEEE4 -1 into UINT32", CELL_IEEE4, F4(-1.0f), CELL_UINT32, 1, false, 1, 4294967295u},
    {"IEEE4 infinity into INT32", CELL_IEEE4, F4(INFINITY), CELL_INT32, 1, false, 1, 0x80000000u},
    {"IEEE8 2^24 + 1 through single precision", CELL_IEEE8, F8(16777217.0), CELL_INT32, 1, false, 1, 16777216},
    {"IEEE8 2.5000000001", CELL_IEEE8, F8(2.5000000001), CELL_INT32, 1, false, 1, 2},
    {"IEEE4 1.4 with rescale", CELL_IEEE4, F4(1.4f), CELL_UINT16, 1, true, 1, 1},
    // Narrowing rescale: the top bits of the effective width.
    {"UINT16 0xABCD into 8 bits", CELL_UINT16, 0xABCD, CELL_UINT8, 1, true, 1, 0xAB},
    {"INT16 -32768 into 8 bits", CELL_INT16, LowBits(I(-32768), 16), CELL_UINT8, 1, true, 1, 0x80},
    {"UINT32 0x12345, divisor 2", CELL_UINT32, 0x12345, CELL_UINT8, 1, true, 2, 0x23},
    {"INT16 300, divisor 2, plain low bits", CELL_INT16, 300, CELL_UINT8, 1, true, 2, 44},
    {"UINT16 300 without rescale", CELL_UINT16, 300, CELL_UINT8, 1, false, 1, 44},
    {"INT8 -1 into UINT16 without rescale", CELL_INT8, 0xFF, CELL_UINT16, 1, false, 1, 65535},
    // Widening rescale: s * (2^k - 1); an effective width of 0 gives -s or 0.
    {"INT8 -1 into INT16", CELL_INT8, 0xFF, CELL_INT16, 1, true, 1, LowBits(I(-255), 16)},
    {"UINT8 1, divisor 2, into INT8", CELL_UINT8, 1, CELL_INT8, 1, true, 2, 255},
    {"UINT8 1, divisor 2, into every other UINT8", CELL_UINT8, 1, CELL_UINT8, 2, true, 2, 255},
    {"UINT8 1, divisor 2, into UINT16", CELL_UINT8, 1, CELL_UINT16, 1, true, 2, 65535},
    {"UINT8 1, divisor 2, into UINT32", CELL_UINT8, 1, CELL_UINT32, 1, true, 2, 0},
    {"UINT8 255 into UINT16", CELL_UINT8, 255, CELL_UINT16, 1, true, 1, 255 * 255},
    // 64-bit destinations.
    {"UINT8 200, divisor 2, into UINT64", CELL_UINT8, 200, CELL_UINT64, 1, true, 2, 0},
    {"UINT8 200 into UINT64", CELL_UINT8, 200, CELL_UINT64, 1, true, 1, 200 * kTwo56Minus1},
    {"UINT8 255 into INT64", CELL_UINT8, 255, CELL_INT64, 1, true, 1, 255 * kTwo56Minus1},
    {"INT8 -1 into INT64", CELL_INT8, 0xFF, CELL_INT64, 1, true, 1, 0 - kTwo56Minus1},
    {"UINT16 1, divisor 2, into UINT64", CELL_UINT16, 1, CELL_UINT64, 1, true, 2, kTwo56Minus1},
    {"UINT16 1 into UINT64", CELL_UINT16, 1, CELL_UINT64, 1, true, 1, 281474976710655u},
    {"UINT32 1 into INT64", CELL_UINT32, 1, CELL_INT64, 1, true, 1, 4294967295u},
    {"INT32 -1 into INT64", CELL_INT32, 0xFFFFFFFFu, CELL_INT64, 1, true, 1, I(-4294967295LL)},
    {"INT64 -1 into UINT64 with rescale", CELL_INT64, I(-1), CELL_UINT64, 1, true, 1, ~uint64_t{0}},
    {"INT64 -1 into UINT64", CELL_INT64, I(-1), CELL_UINT64, 1, false, 1, ~uint64_t{0}},
    {"IEEE4 2.5 into INT64", CELL_IEEE4, F4(2.5f), CELL_INT64, 1, false, 1, 2},
    {"IEEE4 3.5 into INT64", CELL_IEEE4, F4(3.5f), CELL_INT64, 1, false, 1, 4},
    {"IEEE4 -2.5 into INT64", CELL_IEEE4, F4(-2.5f), CELL_INT64, 1, false, 1, I(-2)},
    {"IEEE4 3e9 into INT64", CELL_IEEE4, F4(3.0e9f), CELL_INT64, 1, false, 1, I(-2147483648LL)},
    {"IEEE4 NaN into INT64", CELL_IEEE4, F4(NAN), CELL_INT64, 1, false, 1, I(-2147483648LL)},
    {"IEEE4 -1 into UINT64", CELL_IEEE4, F4(-1.0f), CELL_UINT64, 1, false, 1, ~uint64_t{0}},
    {"IEEE8 2^24 + 1 into INT64", CELL_IEEE8, F8(16777217.0), CELL_INT64, 1, false, 1, 16777216},
    {"IEEE8 2147483647 into INT64", CELL_IEEE8, F8(2147483647.0), CELL_INT64, 1, false, 1, I(-2147483648LL)},
    {"IEEE8 1e10 into INT64", CELL_IEEE8, F8(1.0e10), CELL_INT64, 1, false, 1, I(-2147483648LL)},
    // Floating destinations: values, never scaled.
    {"UINT8 255 into IEEE4 with rescale", CELL_UINT8, 255, CELL_IEEE4, 1, true, 1, F4(255.0f)},
    {"UINT32 max into IEEE4", CELL_UINT32, 4294967295u, CELL_IEEE4, 1, false, 1, F4(4294967296.0f)},
    {"UINT32 max into IEEE8", CELL_UINT32, 4294967295u, CELL_IEEE8, 1, false, 1, F8(4294967295.0)},
    {"INT32 min into IEEE4", CELL_INT32, 0x80000000u, CELL_IEEE4, 1, false, 1, F4(-2147483648.0f)},
    {"INT32 2^24 + 1 into IEEE4", CELL_INT32, 16777217, CELL_IEEE4, 3, false, 1, F4(16777216.0f)},
    {"INT64 2^53 + 1 into IEEE8", CELL_INT64, 9007199254740993u, CELL_IEEE8, 1, false, 1, F8(9007199254740992.0)},
    {"UINT64 max into IEEE8", CELL_UINT64, ~uint64_t{0}, CELL_IEEE8, 1, false, 1, F8(18446744073709551616.0)},
    {"UINT64 max into IEEE4", CELL_UINT64, ~uint64_t{0}, CELL_IEEE4, 1, false, 1, F4(18446744073709551616.0f)},
    // 2^63 + 2^39 + 1 lies just above a tie of single precision: one correct rounding goes up.
    {"UINT64 2^63 + 2^39 + 1 into IEEE4", CELL_UINT64, (uint64_t{1} << 63) + (uint64_t{1} << 39) + 1, CELL_IEEE4, 1,
     false, 1, F4(9223373136366403584.0f)},
    {"IEEE8 1e39 into IEEE4", CELL_IEEE8, F8(1.0e39), CELL_IEEE4, 1, false, 1, F4(INFINITY)},
    {"IEEE8 -1e39 into IEEE4", CELL_IEEE8, F8(-1.0e39), CELL_IEEE4, 1, false, 1, F4(-INFINITY)},
    {"IEEE8 NaN into IEEE4", CELL_IEEE8, F8(NAN), CELL_IEEE4, 1, false, 1, 0x7FC00000u},
    {"IEEE8 0.1 into IEEE4", CELL_IEEE8, F8(0.1), CELL_IEEE4, 1, false, 1, F4(0.100000001490116119384765625f)},
    {"IEEE4 0.1 into IEEE8", CELL_IEEE4, F4(0.1f), CELL_IEEE8, 1, false, 1, F8(0.100000001490116119384765625)},
    {"IEEE4 signalling NaN into every third IEEE4", CELL_IEEE4, 0x7FA00001u, CELL_IEEE4, 3, false, 1, 0x7FA00001u},
    {"IEEE8 signalling NaN into every other IEEE8", CELL_IEEE8, 0x7FF4000000000001u, CELL_IEEE8, 2, false, 1,
     0x7FF4000000000001u},
};

TEST(ConvertCells, SingleValuesFollowTheRules)
{
    constexpr uint32_t kCount = 3;
    for (const ValueCase& c : kValueCases) {
        CLine src(c.srcType, kCount);
        for (size_t i = 0; i < kCount; ++i)
            src.Put(i, c.src);
        // Filled with 0 instead of 0xA5, so the cells between steps are expected to read 0.
        CLine dst(c.dstType, kCount * c.dstStep, 0);
        EXPECT_TRUE(QRXConvertCells(dst.Data(), c.dstType, c.dstStep, src.Data(), c.srcType, 1, kCount, c.rescale,
                                    c.divisor))
            << c.what;
        for (size_t i = 0; i < dst.Cells(); ++i) {
            const uint64_t expected = i % c.dstStep == 0 ? c.expected : 0;  // the cells between stay as they were
            EXPECT_EQ(dst.Get(i), expected) << c.what << ", cell " << i;
        }
    }
}

// ---- Refusals and empty runs ----

TEST(ConvertCells, InvalidCodesAreRefusedWithoutWriting)
{
    struct Case {
        int32_t dstCode;
        int32_t srcCode;
        bool expected;
    };
    // 10, 12 and -1 are outside the ten codes, and a pair with any such code is refused before a
    // byte is written. Equal invalid codes at unit steps take the copy path, which succeeds.
    const Case cases[] = {
        {10, CELL_UINT8, false}, {-1, CELL_UINT8, false}, {10, CELL_IEEE4, false},
        {CELL_UINT8, 10, false}, {CELL_IEEE4, -1, false}, {CELL_INT64, 12, false},
        {12, 12, true},  // equal codes at unit steps: a copy of zero bytes
    };
    const unsigned char source[64] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const Case& c : cases) {
        std::vector<unsigned char> dst(64, 0xA5);
        EXPECT_EQ(QRXConvertCells(dst.data(), Code(c.dstCode), 1, source, Code(c.srcCode), 1, 4, false, 1),
                  c.expected)
            << c.dstCode << " <- " << c.srcCode;
        EXPECT_EQ(dst, std::vector<unsigned char>(64, 0xA5)) << c.dstCode << " <- " << c.srcCode;
    }
    std::vector<unsigned char> dst(64, 0xA5);
    // The same equal invalid codes at a destination step of 2 are not a copy, so they are refused.
    EXPECT_FALSE(QRXConvertCells(dst.data(), Code(12), 2, source, Code(12), 1, 4, false, 1));
    EXPECT_EQ(dst, std::vector<unsigned char>(64, 0xA5));
}

// A divisor of 0 would divide by zero; an integer source is refused, a floating one never uses it.
TEST(ConvertCells, ZeroWidthDivisorRefusesIntegerSources)
{
    const unsigned char source[64] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (CellType dstType : kAllTypes) {
        for (CellType srcType : kAllTypes) {
            if (dstType == srcType)
                continue;  // the block copy never looks at the divisor
            for (bool rescale : {false, true}) {
                std::vector<unsigned char> dst(64, 0xA5);
                const bool result = QRXConvertCells(dst.data(), dstType, 1, source, srcType, 1, 4, rescale, 0);
                // Floating sources never read the divisor, so they succeed and write. Integer
                // sources are refused even without rescale, and the refusal leaves the destination
                // untouched.
                EXPECT_EQ(result, IsFloating(srcType)) << Name(srcType) << " -> " << Name(dstType);
                EXPECT_EQ(dst == std::vector<unsigned char>(64, 0xA5), !IsFloating(srcType))
                    << Name(srcType) << " -> " << Name(dstType);
            }
        }
    }
}

TEST(ConvertCells, CountZeroWritesNothing)
{
    const unsigned char source[16] = {1, 2, 3, 4};
    for (CellType dstType : kAllTypes) {
        for (CellType srcType : kAllTypes) {
            for (uint8_t dstStep : {1, 3}) {
                std::vector<unsigned char> dst(16, 0xA5);
                // A count of 0 succeeds and writes nothing for every pair, including equal types
                // at a step of 3 and a rescale with divisor 2.
                EXPECT_TRUE(QRXConvertCells(dst.data(), dstType, dstStep, source, srcType, 1, 0, true, 2))
                    << Name(srcType) << " -> " << Name(dstType);
                EXPECT_EQ(dst, std::vector<unsigned char>(16, 0xA5)) << Name(srcType) << " -> " << Name(dstType);
            }
        }
    }
}

// ---- Overlapping ranges: the result of converting one cell at a time, in ascending order ----

// The rules applied cell by cell to one block of bytes, reading each source cell only when its turn comes.
void ConvertInPlaceOneByOne(std::vector<unsigned char>& bytes, size_t dstOffset, CellType dstType, size_t srcOffset,
                            CellType srcType, uint32_t count, bool rescale, uint8_t divisor)
{
    // Each source cell is read just before its destination is written, so an earlier write that
    // lands on a later source cell changes what that cell converts. The converter must reproduce
    // this result for overlapping ranges.
    for (size_t i = 0; i < count; ++i) {
        uint64_t srcBits = 0;
        std::memcpy(&srcBits, &bytes[srcOffset + i * Size(srcType)], Size(srcType));
        const uint64_t dstBits = ReferenceCell(dstType, srcType, srcBits, rescale, divisor);
        std::memcpy(&bytes[dstOffset + i * Size(dstType)], &dstBits, Size(dstType));
    }
}

TEST(ConvertCells, OverlappingRangesGiveTheOneCellAtATimeResult)
{
    // The destination starts shift bytes from the source at kBase. With 45 cells of at most 8
    // bytes, the furthest reach is 256 + 24 + 360 = 640, inside the 1024-byte block.
    constexpr uint32_t kCount = 45;
    constexpr size_t kBlock = 1024;
    constexpr size_t kBase = 256;
    for (CellType srcType : kAllTypes) {
        for (CellType dstType : kAllTypes) {
            if (dstType == srcType)
                continue;  // the block copy is not a conversion
            for (int shift : {-24, -8, 0, 8, 24}) {
                // These two read whole vector groups before writing; only INT32 in place is allowed.
                if (dstType == CELL_IEEE4 && (srcType == CELL_INT16 || (srcType == CELL_INT32 && shift != 0)))
                    continue;
                for (bool rescale : {false, true}) {
                    std::vector<unsigned char> expected(kBlock);
                    // Random bytes seeded per type pair give both ranges arbitrary bits, NaNs
                    // among them, and make each case reproducible.
                    std::mt19937 random(static_cast<uint32_t>(srcType * 100 + dstType));
                    for (unsigned char& byte : expected)
                        byte = static_cast<unsigned char>(random());
                    std::vector<unsigned char> actual = expected;
                    const size_t dstOffset = static_cast<size_t>(static_cast<ptrdiff_t>(kBase) + shift);
                    // The divisor stays at 1, which the reference then uses for every integer
                    // source.
                    ConvertInPlaceOneByOne(expected, dstOffset, dstType, kBase, srcType, kCount, rescale, 1);
                    EXPECT_TRUE(QRXConvertCells(actual.data() + dstOffset, dstType, 1, actual.data() + kBase, srcType,
                                                1, kCount, rescale, 1));
                    EXPECT_EQ(actual, expected)
                        << Name(srcType) << " -> " << Name(dstType) << " destination at " << shift << " bytes";
                }
            }
        }
    }
}

// ---- The rounding mode ----

// x87 control word and MXCSR with their rounding fields and (MXCSR) exception flags masked out.
struct ControlWords {
    uint16_t x87;
    uint32_t mxcsr;
    bool operator==(const ControlWords&) const = default;
};

ControlWords ReadControlWordsBesideRounding()
{
    uint16_t x87 = 0;
    __asm__ volatile("fnstcw %0" : "=m"(x87));
    // What remains of both words after the masks must not be changed by a conversion.
    return {static_cast<uint16_t>(x87 & ~0x0C00u), _mm_getcsr() & ~0x603Fu};
}

bool MxcsrRoundsToNearest()
{
    return (_mm_getcsr() & 0x6000u) == 0;
}

TEST(ConvertCellsRoundingMode, FloatingSourceIntoIntegerRoundsToNearestAndLeavesNearest)
{
    CFloatEnvGuard guard;
    const float single[1] = {2.7f};
    const double twice[1] = {2.5};
    for (CellType dstType : {CELL_UINT8, CELL_INT16, CELL_UINT32, CELL_INT64, CELL_UINT64}) {
        // Toward zero would turn 2.7 into 2, so a result of 3 shows that the conversion rounded to
        // nearest.
        std::fesetround(FE_TOWARDZERO);
        uint64_t cell = 0;
        EXPECT_TRUE(QRXConvertCells(&cell, dstType, 1, single, CELL_IEEE4, 1, 1, false, 1));
        EXPECT_EQ(cell, 3u) << Name(dstType);
        EXPECT_EQ(std::fegetround(), FE_TONEAREST) << Name(dstType);
        EXPECT_TRUE(MxcsrRoundsToNearest()) << Name(dstType);

        // Upward would turn 2.5 into 3, so 2 shows a tie rounded to even, with the mode left at
        // nearest afterwards.
        std::fesetround(FE_UPWARD);
        cell = 0;
        EXPECT_TRUE(QRXConvertCells(&cell, dstType, 1, twice, CELL_IEEE8, 1, 1, false, 1));
        EXPECT_EQ(cell, 2u) << Name(dstType);
        EXPECT_EQ(std::fegetround(), FE_TONEAREST) << Name(dstType);

        std::fesetround(FE_DOWNWARD);  // even an empty run sets the mode
        EXPECT_TRUE(QRXConvertCells(&cell, dstType, 1, single, CELL_IEEE4, 1, 0, false, 1));
        EXPECT_EQ(std::fegetround(), FE_TONEAREST) << Name(dstType);
        EXPECT_TRUE(MxcsrRoundsToNearest()) << Name(dstType);
    }
}

TEST(ConvertCellsRoundingMode, OtherConversionsLeaveTheModeAndFollowIt)
{
    CFloatEnvGuard guard;
    // From here on, every conversion runs with the caller's toward-zero mode in force.
    std::fesetround(FE_TOWARDZERO);

    const int32_t integers[1] = {-7};
    int16_t narrow = 0;
    // An integer-to-integer conversion must leave the caller's mode as it was.
    EXPECT_TRUE(QRXConvertCells(&narrow, CELL_INT16, 1, integers, CELL_INT32, 1, 1, false, 1));
    EXPECT_EQ(narrow, -7);
    EXPECT_EQ(std::fegetround(), FE_TOWARDZERO);

    // Floating destinations round under the caller's mode.
    const double tenth[1] = {0.1};
    float single = 0;
    EXPECT_TRUE(QRXConvertCells(&single, CELL_IEEE4, 1, tenth, CELL_IEEE8, 1, 1, false, 1));
    // Toward zero gives the float just below 0.1, while nearest would give the one just above it.
    EXPECT_EQ(F4(single), F4(0.0999999940395355224609375f));
    EXPECT_EQ(std::fegetround(), FE_TOWARDZERO);

    const uint32_t largest[1] = {4294967295u};
    EXPECT_TRUE(QRXConvertCells(&single, CELL_IEEE4, 1, largest, CELL_UINT32, 1, 1, false, 1));
    // Rounded toward zero, 4294967295 gives 2^32 - 256. At nearest it would give 2^32.
    EXPECT_EQ(single, 4294967040.0f);
    EXPECT_EQ(std::fegetround(), FE_TOWARDZERO);
    // MXCSR must still hold the caller's toward-zero field too, not only the mode that fegetround
    // reports.
    EXPECT_EQ(_mm_getcsr() & 0x6000u, 0x6000u);
}

TEST(ConvertCellsRoundingMode, NothingElseInTheControlWordsChanges)
{
    CFloatEnvGuard guard;
    // A non-default x87 precision (53 bits) and toward-zero rounding in both units.
    uint16_t x87 = 0;
    __asm__ volatile("fnstcw %0" : "=m"(x87));
    x87 = static_cast<uint16_t>((x87 & ~0x0300u) | 0x0200u);
    __asm__ volatile("fldcw %0" : : "m"(x87));
    std::fesetround(FE_TOWARDZERO);
    // The snapshot leaves out the rounding fields, which this conversion is expected to set to
    // nearest.
    const ControlWords before = ReadControlWordsBesideRounding();

    // NaN and 3e9 have no int32 value and 2.5 is a tie, so exception flags may be raised. The
    // comparison masks those flags out.
    const float values[4] = {NAN, 3.0e9f, 2.5f, -1.0f};
    int32_t cells[4] = {};
    EXPECT_TRUE(QRXConvertCells(cells, CELL_INT32, 1, values, CELL_IEEE4, 1, 4, false, 1));
    // Everything except the rounding fields and flags must match, including the 53-bit x87
    // precision set above.
    EXPECT_EQ(ReadControlWordsBesideRounding(), before);
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
}

// ---- Vector loops against the scalar loop ----

using QRX::test::ForceFlags;
using QRX::test::RunnableFlagSubsets;

std::vector<uint64_t> VectorTestValues(CellType type, size_t count)
{
    std::vector<uint64_t> values;
    // Values on both sides of 2^24, above which int32 to float must round, plus the int16 and
    // int32 limits. For INT16 sources each value is cut to its low 16 bits.
    const int64_t edges[] = {0, 1, -1, 32767, -32768, 16777215, 16777217, -16777217, 2147483647, -2147483647 - 1,
                             2147483520, 33554435, 12345678, -98765};
    for (int64_t v : edges)
        values.push_back(LowBits(static_cast<uint64_t>(v), 8 * Size(type)));
    std::mt19937_64 random(77);
    while (values.size() < count)
        values.push_back(LowBits(random(), 8 * Size(type)));
    return values;
}

TEST(ConvertCellsVector, Int16AndInt32IntoSingleMatchTheScalarLoopAtEveryLevel)
{
    constexpr uint32_t kMaxCount = 2 * 8 + 3;  // every tail of the widest group, twice over
    constexpr size_t kGuardBytes = 64;
    // Without a runnable subset the loop below would compare nothing and pass, so the test stops
    // instead.
    const std::vector<unsigned> subsets = RunnableFlagSubsets();
    ASSERT_FALSE(subsets.empty());
    CFloatEnvGuard guard;
    for (CellType srcType : {CELL_INT16, CELL_INT32}) {
        const size_t cell = Size(srcType);
        const std::vector<uint64_t> values = VectorTestValues(srcType, kMaxCount);
        // Integer into single rounds under the caller's mode, so every level is compared at both
        // nearest and toward zero.
        for (int mode : {FE_TONEAREST, FE_TOWARDZERO}) {
            std::fesetround(mode);
            // The first cells at 0, one cell, 16 bytes, and 16 bytes plus one cell from a 32-byte boundary.
            for (size_t srcOffset : {size_t{0}, cell, size_t{16}, 16 + cell}) {
                for (size_t dstOffset : {size_t{0}, size_t{4}, size_t{16}, size_t{20}}) {
                    for (uint32_t count = 0; count <= kMaxCount; ++count) {
                        // Zeroed and 32-byte aligned, with spare bytes so that each offset and
                        // tail stays inside the array.
                        alignas(32) unsigned char src[kGuardBytes + 128] = {};
                        for (uint32_t i = 0; i < count; ++i)
                            std::memcpy(src + srcOffset + i * cell, &values[i], cell);

                        // The unforced run clears every feature flag and gives the scalar result.
                        // Each forced run sets one subset, and its whole buffer, fill bytes
                        // included, must equal the scalar one.
                        const auto run = [&](unsigned subset, bool forced) {
                            QRX::test::CCpuFeaturesOverride override;
                            if (forced)
                                ForceFlags(override, subset);
                            else
                                override.ClearAll();
                            alignas(32) unsigned char dst[kGuardBytes + 128];
                            std::memset(dst, 0xA5, sizeof dst);
                            EXPECT_TRUE(QRXConvertCells(dst + dstOffset, CELL_IEEE4, 1, src + srcOffset, srcType, 1,
                                                        count, false, 1));
                            return std::vector<unsigned char>(dst, dst + sizeof dst);
                        };
                        const std::vector<unsigned char> scalar = run(0, false);
                        for (unsigned subset : subsets) {
                            EXPECT_EQ(run(subset, true), scalar)
                                << Name(srcType) << " flags " << subset << " count " << count << " offsets "
                                << srcOffset << "," << dstOffset << " mode " << mode;
                        }
                    }
                }
            }
        }
    }
}

TEST(ConvertCellsVector, Int32IntoSingleInPlaceMatchesTheScalarLoopAtEveryLevel)
{
    constexpr uint32_t kMaxCount = 2 * 8 + 3;
    const std::vector<uint64_t> values = VectorTestValues(CELL_INT32, kMaxCount);
    for (size_t offset : {size_t{0}, size_t{4}, size_t{16}, size_t{20}}) {
        for (uint32_t count = 0; count <= kMaxCount; ++count) {
            // The line is rebuilt inside every run because the in-place conversion overwrites its
            // own source.
            const auto run = [&](unsigned subset) {
                QRX::test::CCpuFeaturesOverride override;
                ForceFlags(override, subset);
                alignas(32) unsigned char line[128];
                std::memset(line, 0xA5, sizeof line);
                for (uint32_t i = 0; i < count; ++i)
                    std::memcpy(line + offset + 4 * i, &values[i], 4);
                EXPECT_TRUE(QRXConvertCells(line + offset, CELL_IEEE4, 1, line + offset, CELL_INT32, 1, count, false, 1));
                return std::vector<unsigned char>(line, line + sizeof line);
            };
            // The run with subset 0 is the baseline that every runnable subset is compared to.
            const std::vector<unsigned char> scalar = run(0);
            for (unsigned subset : RunnableFlagSubsets())
                EXPECT_EQ(run(subset), scalar) << "flags " << subset << " count " << count << " offset " << offset;
        }
    }
}

}  // namespace
