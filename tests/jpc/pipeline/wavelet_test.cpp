// The inverse 5/3 and 9/7 lifting against a whole-signal synthesis written here from ISO/IEC 15444-1
// Annex F (1D_SR with 1D_EXTR and 1D_FILTR), over even and odd origins and lengths 1 to 40, for rows
// synthesised horizontally and for columns lifted row by row, on every vector path.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "jpc/pipeline/wavelet.h"
#include "tests/support/cpu_features_override.h"
#include "tests/support/vector_path_check.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC::detail;

// ---- The reference: Annex F on a whole signal ----

int64_t ReferenceExtension(int64_t i, int64_t i0, int64_t i1)
{
    if (i1 - i0 == 1)
        return i0;
    const int64_t period = 2 * (i1 - i0 - 1);
    const int64_t k = ((i - i0) % period + period) % period;
    return i0 + std::min(k, period - k);
}

// The cell keeps the low bits of every step's exact result.
template <class T>
T KeepInCell(__int128 value)
{
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(static_cast<unsigned __int128>(value)));
}

__int128 FloorShift(__int128 value, int nBits)
{
    return value >> nBits;  // arithmetic: floor division
}

// 1D_SR of the signal y on [i0, i0 + size).
template <class T>
std::vector<T> ReferenceSynthesis(const std::vector<T>& y, int64_t i0)
{
    const int64_t size = static_cast<int64_t>(y.size());
    const int64_t i1 = i0 + size;
    if (size == 1) {
        if constexpr (std::is_floating_point_v<T>)
            return y;
        else
            return {(i0 % 2 != 0) ? static_cast<T>(y[0] >> 1) : y[0]};
    }
    constexpr int64_t kPad = 6;
    std::vector<T> x(static_cast<size_t>(size + 2 * kPad));
    const auto at = [&](int64_t i) -> T& { return x[static_cast<size_t>(i - i0 + kPad)]; };
    for (int64_t i = i0 - kPad; i < i1 + kPad; ++i)
        at(i) = y[static_cast<size_t>(ReferenceExtension(i, i0, i1) - i0)];
    const auto lift = [&](int64_t nFirstParity, int nReach, auto step) {
        for (int64_t i = i0 - kPad + nReach; i < i1 + kPad - nReach; ++i) {
            if (((i % 2) + 2) % 2 == nFirstParity)
                at(i) = step(at(i), at(i - 1), at(i + 1));
        }
    };
    if constexpr (std::is_floating_point_v<T>) {
        for (int64_t i = i0 - kPad; i < i1 + kPad; ++i)
            at(i) = at(i) * (((i % 2) + 2) % 2 == 0 ? 1.23017406f : 1.62578619f);
        const float c[] = {0.443506867f, 0.882911086f, -0.0529801175f, -1.58613431f};
        for (int step = 0; step < 4; ++step) {
            const float k = c[step];
            lift(step % 2, step + 1, [k](float v, float a, float b) { return v - k * (a + b); });
        }
    } else {
        lift(0, 1, [](T v, T a, T b) { return KeepInCell<T>(v - FloorShift(__int128{a} + b + 2, 2)); });
        lift(1, 2, [](T v, T a, T b) { return KeepInCell<T>(v + FloorShift(__int128{a} + b, 1)); });
    }
    return {x.begin() + kPad, x.begin() + kPad + size};
}

// ---- Random coefficients ----

template <class T>
std::vector<T> RandomSignal(size_t nSize, std::mt19937_64& random)
{
    std::vector<T> values(nSize);
    for (T& value : values) {
        if constexpr (std::is_floating_point_v<T>) {
            value = std::uniform_real_distribution<float>(-3000.0f, 3000.0f)(random);
        } else {
            // Mostly moderate values, some at the cell's limits so that the steps wrap.
            const uint64_t draw = random();
            value = draw % 4 == 0 ? static_cast<T>(random()) : static_cast<T>(static_cast<int64_t>(draw % 4001) - 2000);
        }
    }
    return values;
}

template <class T>
std::string Bits(T value)
{
    if constexpr (std::is_floating_point_v<T>)
        return std::to_string(value) + " (" + std::to_string(std::bit_cast<uint32_t>(value)) + ")";
    else
        return std::to_string(static_cast<int64_t>(value));
}

const int64_t kOrigins[] = {0, 1, 2, 3, 6, 7, 1001};

// ---- Rows ----

template <class T>
class WaveletRows : public ::testing::Test {};
using CellTypes = ::testing::Types<int16_t, int32_t, int64_t, float>;
TYPED_TEST_SUITE(WaveletRows, CellTypes);

// A row buffer spans the asked columns plus the margin on both sides; cells outside the signal start
// as junk that the extension must replace.
TYPED_TEST(WaveletRows, RowSynthesisOfAnyWindowEqualsTheWholeSignal)
{
    using T = TypeParam;
    constexpr int64_t m = kSynthesisMargin<T>;
    std::mt19937_64 random(20);
    for (int64_t i0 : kOrigins) {
        for (int64_t size = 1; size <= 40; ++size) {
            const std::vector<T> y = RandomSignal<T>(static_cast<size_t>(size), random);
            const std::vector<T> expected = ReferenceSynthesis(y, i0);
            const int64_t windows[][2] = {{0, size}, {0, 1}, {size - 1, size}, {size / 3, size - size / 4}};
            for (const auto& window : windows) {
                const int64_t x0 = i0 + window[0], x1 = i0 + window[1];
                if (x1 <= x0)
                    continue;
                std::vector<T> row(static_cast<size_t>(x1 - x0 + 2 * m), static_cast<T>(77));
                for (int64_t p = x0 - m; p < x1 + m; ++p) {
                    if (p >= i0 && p < i0 + size)
                        row[static_cast<size_t>(p - x0 + m)] = y[static_cast<size_t>(p - i0)];
                }
                SynthesizeRow(row.data(), x0 - m, row.size(), i0, i0 + size);
                for (int64_t p = x0; p < x1; ++p) {
                    const T got = row[static_cast<size_t>(p - x0 + m)];
                    const T want = expected[static_cast<size_t>(p - i0)];
                    ASSERT_EQ(Bits(got), Bits(want)) << "origin " << i0 << ", length " << size << ", window "
                                                     << x0 << ".." << x1 << ", position " << p;
                }
            }
        }
    }
}

// ---- Columns: the vertical steps applied across rows ----

// Lifts a column signal of `size` rows, `width` columns each, the way the window does: mirrored
// rows around the signal, the even step on every even row, then the odd steps.
template <class T>
void LiftColumns(std::vector<T*>& rows, int64_t i0, int64_t nPad, size_t nWidth)
{
    const auto row = [&](int64_t i) { return rows[static_cast<size_t>(i - i0 + nPad)]; };
    const int64_t first = i0 - nPad, end = i0 - nPad + static_cast<int64_t>(rows.size());
    const auto lift = [&](int nParity, int nReach, auto step) {
        for (int64_t i = first + nReach; i < end - nReach; ++i) {
            if (((i % 2) + 2) % 2 == nParity)
                step(row(i), row(i - 1), row(i + 1));
        }
    };
    if constexpr (std::is_floating_point_v<T>) {
        for (int64_t i = first; i < end; ++i)
            ScaleRow97(row(i), IsOddPosition(i) ? kTwoOverK97 : kK97, nWidth);
        const float c[] = {kDelta97, kGamma97, kBeta97, kAlpha97};
        for (int step = 0; step < 4; ++step) {
            lift(step % 2, step + 1,
                 [&](float* x, const float* a, const float* b) { LiftRow97(x, a, b, c[step], nWidth); });
        }
    } else {
        lift(0, 1, [&](T* x, const T* a, const T* b) { LiftRow53Even(x, a, b, nWidth); });
        lift(1, 2, [&](T* x, const T* a, const T* b) { LiftRow53Odd(x, a, b, nWidth); });
    }
}

TYPED_TEST(WaveletRows, ColumnLiftingOnEveryPathEqualsTheWholeSignal)
{
    using T = TypeParam;
    constexpr int64_t kPad = 6;
    std::mt19937_64 random(21);
    const size_t widths[] = {1, 3, 4, 7, 8, 9, 16, 17, 35};
    // The scalar paths and every vector path this processor has; each path's own checks are below.
    for (unsigned subset : {RunnableFlagSubsets().front(), RunnableFlagSubsets().back()}) {
        CCpuFeaturesOverride override;
        ForceFlags(override, subset);
        for (int64_t i0 : {int64_t{0}, int64_t{1}, int64_t{4}, int64_t{7}}) {
            for (int64_t size = 1; size <= 12; ++size) {
                for (size_t width : widths) {
                    // Rows side by side in one arena, each starting one cell after a 16-byte boundary.
                    const size_t stride = (width + 8 + 7) / 8 * 8 + 1;
                    std::vector<std::vector<T>> signals(width);
                    for (auto& signal : signals)
                        signal = RandomSignal<T>(static_cast<size_t>(size), random);
                    const size_t rowCount = static_cast<size_t>(size + 2 * kPad);
                    std::vector<T> arena(rowCount * stride + 8);
                    std::vector<T*> rows(rowCount);
                    for (size_t r = 0; r < rowCount; ++r) {
                        rows[r] = arena.data() + r * stride + 1;
                        const int64_t source = ReferenceExtension(i0 - kPad + int64_t(r), i0, i0 + size) - i0;
                        for (size_t c = 0; c < width; ++c)
                            rows[r][c] = signals[c][static_cast<size_t>(source)];
                    }
                    if (size == 1) {
                        for (size_t c = 0; c < width; ++c)
                            rows[kPad][c] = LengthOneSample(rows[kPad][c], i0);
                    } else {
                        LiftColumns(rows, i0, kPad, width);
                    }
                    for (size_t c = 0; c < width; ++c) {
                        const std::vector<T> expected = ReferenceSynthesis(signals[c], i0);
                        for (int64_t i = 0; i < size; ++i) {
                            ASSERT_EQ(Bits(rows[static_cast<size_t>(i + kPad)][c]), Bits(expected[size_t(i)]))
                                << "flags " << DescribeFlags(subset) << ", origin " << i0 << ", length " << size
                                << ", width " << width << ", column " << c << ", row " << i;
                        }
                    }
                }
            }
        }
    }
}

// Every vector path of the row steps equals the scalar one at every alignment and tail, on edge values
// that overflow 16 and 32 bits, from separate rows and from rows overlapping the written one.
TEST(WaveletRowSteps, VectorPathsEqualScalar)
{
    const auto kernel = [](auto step) {
        return [step](void* pDst, int32_t, const void* pSrc, int32_t nSourceStride, int32_t nWidth, int32_t nHeight) {
            step(pDst, pSrc, nSourceStride * (nHeight - 1), static_cast<size_t>(nWidth));
        };
    };
    const auto integer = [&](auto cell, SDK::CellType eType) {
        using T = decltype(cell);
        const auto cast = [](void* p) { return static_cast<T*>(p); };
        ExpectSamePathsEverywhere(eType, MaxCheckedWidth(eType), true,
                                  kernel([&](void* x, const void* a, int32_t nOffset, size_t n) {
                                      const T* pA = static_cast<const T*>(a);
                                      LiftRow53Even(cast(x), pA, pA + nOffset, n);
                                  }),
                                  "5/3 even step");
        ExpectSamePathsEverywhere(eType, MaxCheckedWidth(eType), true,
                                  kernel([&](void* x, const void* a, int32_t nOffset, size_t n) {
                                      const T* pA = static_cast<const T*>(a);
                                      LiftRow53Odd(cast(x), pA, pA + nOffset, n);
                                  }),
                                  "5/3 odd step");
    };
    integer(int16_t{}, SDK::CELL_INT16);
    integer(int32_t{}, SDK::CELL_INT32);
    integer(int64_t{}, SDK::CELL_INT64);
    ExpectSamePathsEverywhere(SDK::CELL_IEEE4, MaxCheckedWidth(SDK::CELL_IEEE4), true,
                              kernel([](void* x, const void* a, int32_t nOffset, size_t n) {
                                  const float* pA = static_cast<const float*>(a);
                                  LiftRow97(static_cast<float*>(x), pA, pA + nOffset, kGamma97, n);
                              }),
                              "9/7 step");
    ExpectSamePathsEverywhere(SDK::CELL_IEEE4, MaxCheckedWidth(SDK::CELL_IEEE4), false,
                              kernel([](void* x, const void*, int32_t, size_t n) {
                                  ScaleRow97(static_cast<float*>(x), kTwoOverK97, n);
                              }),
                              "9/7 scaling");
}

// Positions far outside the signal fold back without overflow; one sample answers itself.
TEST(WaveletExtension, MirrorIndexFoldsEveryPosition)
{
    struct Case {
        int64_t i, i0, i1, expected;
    } const cases[] = {
        {-1, 0, 4, 1},         {-3, 0, 4, 3},  {-4, 0, 4, 2},        {4, 0, 4, 2},         {6, 0, 4, 0},
        {7, 0, 4, 1},          {2, 3, 4, 3},   {99, 3, 4, 3},        {4, 5, 7, 6},         {7, 5, 7, 5},
        {INT64_MIN, 0, 2, 0},  {INT64_MAX, 0, 2, 1}, {INT64_MIN, 0, 3, 0}, {2, 2, 2, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MirrorIndex(c.i, c.i0, c.i1), c.expected) << c.i << " in " << c.i0 << ".." << c.i1;
}

}  // namespace
}  // namespace QRX::test
