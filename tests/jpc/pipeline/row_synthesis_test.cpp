// Rows of a level synthesised through the sliding window against the whole-level Annex F synthesis
// (interleave, every row, then every column), for each cell type, over levels with odd and even
// origins, one-row and one-column levels, and reads in order, backwards and at random.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <utility>
#include <random>
#include <vector>

#include "jpc/pipeline/row_synthesis.h"
#include "tests/jpc/pipeline/wavelet_reference.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC::detail;
using namespace QRX::test::wavelet_reference;

// The interleaved coefficients of a level, served as the four band lines, and the level the Annex F
// procedure makes of them.
template <class T>
struct SLevelFixture {
    SLevelRect level;
    std::vector<std::vector<T>> coefficients;  // [y - y0][x - x0]
    std::vector<std::vector<T>> expected;
    int64_t failingBandRow = -1;  // a band row whose lines cannot be read
    std::map<std::pair<uint32_t, int64_t>, int> reads;  // by band and band row

    SLevelFixture(const SLevelRect& rect, std::mt19937_64& random) : level(rect)
    {
        for (int64_t y = level.y0; y < level.y1; ++y)
            coefficients.push_back(RandomSignal<T>(static_cast<size_t>(level.x1 - level.x0), random));
        expected = coefficients;
        for (auto& row : expected)
            row = ReferenceSynthesis(row, level.x0);
        for (size_t x = 0; x < expected.front().size(); ++x) {
            std::vector<T> column;
            for (const auto& row : expected)
                column.push_back(row[x]);
            column = ReferenceSynthesis(column, level.y0);
            for (size_t y = 0; y < column.size(); ++y)
                expected[y][x] = column[y];
        }
    }

    BandLineReader<T> Reader()
    {
        return [this](uint32_t nBand, int64_t nRow, int64_t nX0, int64_t nX1, T* pLine) {
            if (nRow == failingBandRow)
                return false;
            ++reads[{nBand, nRow}];
            const int64_t y = 2 * nRow + (nBand >> 1);
            EXPECT_TRUE(y >= level.y0 && y < level.y1) << "band " << nBand << " row " << nRow;
            for (int64_t k = nX0; k < nX1; ++k) {
                const int64_t x = 2 * k + (nBand & 1);
                EXPECT_TRUE(x >= level.x0 && x < level.x1) << "band " << nBand << " column " << k;
                if (y < level.y0 || y >= level.y1 || x < level.x0 || x >= level.x1)
                    return false;
                pLine[k - nX0] = coefficients[static_cast<size_t>(y - level.y0)][static_cast<size_t>(x - level.x0)];
            }
            return true;
        };
    }

    // Reads row y over columns x0 to x1 and compares it with the reference.
    void ExpectRow(CRowSynthesis<T>& synthesis, int64_t y, int64_t x0, int64_t x1) const
    {
        std::vector<T> row(static_cast<size_t>(x1 - x0), static_cast<T>(99));
        ASSERT_TRUE(synthesis.SR_2D(x0, x1, y, y + 1, row.data())) << "row " << y;
        for (int64_t x = x0; x < x1; ++x) {
            ASSERT_EQ(Bits(row[static_cast<size_t>(x - x0)]),
                      Bits(expected[static_cast<size_t>(y - level.y0)][static_cast<size_t>(x - level.x0)]))
                << "level " << level.x0 << "," << level.y0 << ".." << level.x1 << "," << level.y1 << ", row " << y
                << ", columns " << x0 << ".." << x1 << ", column " << x;
        }
    }
};

const SLevelRect kLevels[] = {
    {0, 0, 1, 1},     {1, 1, 2, 2},     {0, 0, 7, 5},   {3, 2, 12, 4},   {2, 3, 11, 4},  {4, 1, 5, 10},
    {5, 7, 22, 19},   {6, 1, 40, 30},   {0, 0, 2, 2},   {1, 0, 3, 3},    {7, 9, 16, 28}, {1001, 333, 1040, 371},
};

template <class T>
class RowSynthesis : public ::testing::Test {};
using CellTypes = ::testing::Types<int16_t, int32_t, int64_t, float>;
TYPED_TEST_SUITE(RowSynthesis, CellTypes);

TYPED_TEST(RowSynthesis, RowsInOrderBackwardsAndAtRandomEqualTheWholeLevel)
{
    using T = TypeParam;
    std::mt19937_64 random(102);
    for (const SLevelRect& rect : kLevels) {
        SLevelFixture<T> fixture(rect, random);
        CRowSynthesis<T> synthesis(rect, fixture.Reader());
        for (int64_t y = rect.y0; y < rect.y1; ++y)
            fixture.ExpectRow(synthesis, y, rect.x0, rect.x1);
        for (int64_t y = rect.y1 - 1; y >= rect.y0; --y)
            fixture.ExpectRow(synthesis, y, rect.x0, rect.x1);
        for (int read = 0; read < 40; ++read) {
            const int64_t width = rect.x1 - rect.x0, height = rect.y1 - rect.y0;
            const int64_t x0 = rect.x0 + static_cast<int64_t>(random() % static_cast<uint64_t>(width));
            const int64_t x1 = x0 + 1 + static_cast<int64_t>(random() % static_cast<uint64_t>(rect.x1 - x0));
            // Mostly the next rows, sometimes a jump back or forward.
            const int64_t y = rect.y0 + static_cast<int64_t>(random() % static_cast<uint64_t>(height));
            fixture.ExpectRow(synthesis, y, x0, x1);
            if (y + 1 < rect.y1)
                fixture.ExpectRow(synthesis, y + 1, x0, x1);
        }
    }
}

// Reading a level top to bottom synthesises each of its rows once, apart from the last rows that the
// extension below the level reads again; reading the same row twice reads nothing.
TYPED_TEST(RowSynthesis, RowsReadInOrderReadEachBandLineOnce)
{
    using T = TypeParam;
    std::mt19937_64 random(104);
    const SLevelRect rect{7, 9, 16, 40};
    SLevelFixture<T> fixture(rect, random);
    CRowSynthesis<T> synthesis(rect, fixture.Reader());
    for (int64_t y = rect.y0; y < rect.y1; ++y) {
        fixture.ExpectRow(synthesis, y, rect.x0, rect.x1);
        const auto before = fixture.reads;
        fixture.ExpectRow(synthesis, y, rect.x0, rect.x1);
        EXPECT_EQ(fixture.reads, before) << "row " << y;
    }
    for (int64_t y = rect.y0; y < rect.y1; ++y) {
        for (uint32_t nBand : {0u, 1u}) {
            const uint32_t band = nBand + ((y & 1) != 0 ? 2 : 0);
            const int count = fixture.reads[{band, y >> 1}];
            if (y < rect.y1 - CRowSynthesis<T>::kEdgeRows)
                EXPECT_EQ(count, 1) << "row " << y << ", band " << band;
            else
                EXPECT_GE(count, 1) << "row " << y << ", band " << band;
        }
    }
}

// A one-sample level at an odd origin comes from the HH band, halved once in each direction.
TEST(RowSynthesisOneSample, OddOriginHalvesIntegersTwiceAndKeepsFloats)
{
    const SLevelRect level{3, 5, 4, 6};
    const auto reader = [](auto value) {
        return [value](uint32_t nBand, int64_t, int64_t, int64_t, decltype(value)* pLine) {
            EXPECT_EQ(nBand, 3u);
            *pLine = value;
            return true;
        };
    };
    CRowSynthesis<int32_t> integers(level, reader(int32_t{-7}));
    int32_t integer = 0;
    ASSERT_TRUE(integers.SR_2D(3, 4, 5, 6, &integer));
    // Each halving truncates toward zero: -7, -3, -1 (flooring would give -4, then -2).
    EXPECT_EQ(integer, -1);
    CRowSynthesis<float> floats(level, reader(-7.5f));
    float single = 0;
    ASSERT_TRUE(floats.SR_2D(3, 4, 5, 6, &single));
    EXPECT_EQ(single, -7.5f);
}

// A band line that cannot be read fails the row; once it can be read again, the row and its
// neighbours are right (the failed step leaves nothing behind).
TYPED_TEST(RowSynthesis, FailedBandLineFailsTheRowAndLeavesNoTrace)
{
    using T = TypeParam;
    std::mt19937_64 random(103);
    const SLevelRect rect{5, 7, 22, 19};
    SLevelFixture<T> fixture(rect, random);
    CRowSynthesis<T> synthesis(rect, fixture.Reader());
    fixture.ExpectRow(synthesis, 8, rect.x0, rect.x1);
    fixture.failingBandRow = 6;
    std::vector<T> row(static_cast<size_t>(rect.x1 - rect.x0));
    EXPECT_FALSE(synthesis.SR_2D(rect.x0, rect.x1, 11, 12, row.data()));
    EXPECT_FALSE(synthesis.SR_2D(rect.x0, rect.x1, 12, 13, row.data()));
    fixture.failingBandRow = -1;
    for (int64_t y = 10; y < rect.y1; ++y)
        fixture.ExpectRow(synthesis, y, rect.x0, rect.x1);
}

TEST(RowSynthesisArguments, RequestsOutsideTheLevelFailWithoutReading)
{
    const SLevelRect rect{2, 3, 10, 9};
    bool bRead = false;
    CRowSynthesis<int32_t> synthesis(rect, [&](uint32_t, int64_t, int64_t, int64_t, int32_t*) {
        bRead = true;
        return true;
    });
    int32_t row[16] = {};
    const int64_t requests[][4] = {
        {2, 10, 2, 3}, {2, 10, 9, 10}, {1, 10, 3, 4}, {2, 11, 3, 4}, {5, 5, 3, 4}, {2, 10, 3, 5}, {2, 10, 4, 3},
    };
    for (const auto& r : requests)
        EXPECT_FALSE(synthesis.SR_2D(r[0], r[1], r[2], r[3], row)) << r[0] << ".." << r[1] << " rows " << r[2];
    EXPECT_FALSE(synthesis.SR_2D(2, 10, 3, 4, nullptr));
    EXPECT_FALSE(bRead);
}

}  // namespace
}  // namespace QRX::test
