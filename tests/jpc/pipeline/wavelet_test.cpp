// The inverse 5/3 and 9/7 lifting against the whole-signal Annex F synthesis of wavelet_reference.h,
// over even and odd origins and lengths 1 to 40, for rows synthesised horizontally and for columns
// lifted row by row, on every vector path.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "jpc/pipeline/wavelet.h"
#include "tests/jpc/pipeline/wavelet_reference.h"
#include "tests/support/cpu_features_override.h"
#include "tests/support/vector_path_check.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC::detail;
using namespace QRX::test::wavelet_reference;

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
