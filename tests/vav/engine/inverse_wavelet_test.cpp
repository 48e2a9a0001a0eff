/*
 * Tests UpsampleBilinear and SynthesizeTwoTap, which turn a parent quadrant's four sub-band
 * buffers into a low band twice as wide and twice as high. Expected recomputes every output cell
 * from the same bands in 64 bits, wrapping each sum to the cell width, and the decoders' cells are
 * compared with it or with values worked by hand. The helpers build bands sized to exactly the
 * windows a decode reads, so that clipped, missing, empty or mistyped bands and outputs that must
 * be refused can each be set up. The last suite forces each vector path through a CPU-feature
 * override and requires cells identical to the scalar path across widths, row counts and
 * misalignments.
 */
#include "vav/engine/inverse_wavelet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "runtime/cpu_features.h"
#include "tests/support/cpu_features_override.h"
#include "vav/engine/inverse_wavelet_rows.h"

namespace QRX::VAV {
namespace {

using SDK::CBuffer2D;
using SDK::CellType;
using SDK::CRect2D;
using CellValue = std::function<int64_t(int32_t x, int32_t y)>;

// Only INT16 and INT32 are passed in, and any type other than INT16 counts as 32 bits.
int CellBits(CellType eType)
{
    return eType == SDK::CELL_INT16 ? 16 : 32;
}

// The low bits of a value, read as a signed number of that width.
int64_t Wrap(int64_t nValue, int nBits)
{
    // Keeps the low nBits bits and subtracts 2^nBits when the top one is set: Wrap(65534, 16) is
    // -2, while Wrap(32767, 16) stays 32767.
    const uint64_t mask = (uint64_t{1} << nBits) - 1;
    const uint64_t bits = static_cast<uint64_t>(nValue) & mask;
    return (bits >> (nBits - 1)) ? static_cast<int64_t>(bits) - (int64_t{1} << nBits) : static_cast<int64_t>(bits);
}

int64_t ReadCell(const CBuffer2D& buffer, int64_t x, int64_t y)
{
    // The offset counts cells from the buffer's origin, with the stride taken in cells. No bounds
    // are checked, so callers keep (x, y) inside the buffer's rect.
    const int64_t offset = (y - buffer.m_nY0) * buffer.GetStride() + (x - buffer.m_nX0);
    if (buffer.GetCellType() == SDK::CELL_INT16)
        return static_cast<const int16_t*>(buffer.GetData())[offset];
    return static_cast<const int32_t*>(buffer.GetData())[offset];
}

void WriteCell(CBuffer2D& buffer, int64_t x, int64_t y, int64_t nValue)
{
    const int64_t offset = (y - buffer.m_nY0) * buffer.GetStride() + (x - buffer.m_nX0);
    // The value is wrapped to the cell width first, so the cast is exact. INT32_MAX stored in 16
    // bits becomes -1 and INT32_MIN becomes 0.
    if (buffer.GetCellType() == SDK::CELL_INT16)
        static_cast<int16_t*>(buffer.GetData())[offset] = static_cast<int16_t>(Wrap(nValue, 16));
    else
        static_cast<int32_t*>(buffer.GetData())[offset] = static_cast<int32_t>(Wrap(nValue, 32));
}

// Cells are filled row by row, left to right, so a stateful generator such as the random noise
// below gives the same cells on every run with the same seed.
CBuffer2D MakeBuffer(CellType eType, const CRect2D& rect, const CellValue& value)
{
    CBuffer2D buffer;
    EXPECT_TRUE(buffer.Alloc(rect, eType, 0));
    for (int32_t y = rect.m_nY0; y < rect.m_nY1; ++y) {
        for (int32_t x = rect.m_nX0; x < rect.m_nX1; ++x)
            WriteCell(buffer, x, y, value(x, y));
    }
    return buffer;
}

// The windows a decode of an output of `nColumns` x `nRows` input columns and rows reads, for a
// quadrant at (nX0, nY0): band 1 and 3 one column further left, 2 and 3 one row further up.
CRect2D ExactWindow(uint32_t nBand, int32_t nX0, int32_t nY0, int32_t nColumns, int32_t nRows)
{
    // For a 1 x 1 decode at (10, 20), band 3 covers x 9 to 11 and y 19 to 21, and band 0 covers x
    // 10 to 12 and y 20 to 22.
    const int32_t x0 = nX0 - ((nBand & 1) ? 1 : 0);
    const int32_t y0 = nY0 - ((nBand & 2) ? 1 : 0);
    return {x0, y0, x0 + nColumns + 1, y0 + nRows + 1};
}

// A parent: four band buffers and the quadrant's origin.
struct Parent {
    CBuffer2D bands[4];
    SParentQuadrant quadrant;

    // The quadrant holds raw pointers into this object's own array, so a copied or moved Parent
    // would still point at the bands of the original; Point re-aims them at this object.
    void Point()
    {
        for (uint32_t b = 0; b < 4; ++b)
            quadrant.pSubBands[b] = &bands[b];
    }
};

// The parent whose bands are exactly the windows a decode reads, each filled by its own rule.
void MakeExactParent(Parent& parent, CellType eType, int32_t nX0, int32_t nY0, int32_t nColumns, int32_t nRows,
                     const CellValue (&values)[4])
{
    for (uint32_t b = 0; b < 4; ++b)
        parent.bands[b] = MakeBuffer(eType, ExactWindow(b, nX0, nY0, nColumns, nRows), values[b]);
    parent.quadrant.nX0 = nX0;
    parent.quadrant.nY0 = nY0;
    parent.Point();
}

// The formulas, computed apart from the decoder in 64 bits with the wrap taken before every shift. A
// cell a band lacks reads 0.
std::vector<int64_t> Expected(const Parent& parent, CellType eType, int32_t nColumns, int32_t nRows, bool bSynthesis)
{
    const int bits = CellBits(eType);
    // A band that is null, has no cells, has another cell type or does not cover (x, y) reads 0.
    // The indices i and j count from the quadrant's origin, and x and y are 64-bit so that an
    // origin near INT32_MAX does not overflow.
    const auto cell = [&](uint32_t nBand, int64_t i, int64_t j) -> int64_t {
        const SDK::CBuffer2D* pBand = parent.quadrant.pSubBands[nBand];
        const int64_t x = parent.quadrant.nX0 + j;
        const int64_t y = parent.quadrant.nY0 + i;
        if (!pBand || !pBand->GetData() || pBand->GetCellType() != eType || x < pBand->m_nX0 || x >= pBand->m_nX1 ||
            y < pBand->m_nY0 || y >= pBand->m_nY1)
            return 0;
        return ReadCell(*pBand, x, y);
    };
    const auto W = [&](int64_t v) { return Wrap(v, bits); };
    const auto L = [&](int64_t i, int64_t j) { return cell(0, i, j); };
    const auto H = [&](int64_t i, int64_t j) { return cell(1, i, j); };
    const auto V = [&](int64_t i, int64_t j) { return cell(2, i, j); };
    const auto D = [&](int64_t i, int64_t j) { return cell(3, i, j); };
    // The result is 2 * nColumns by 2 * nRows in row order, the same order OutputCells reads once
    // a core is rounded up to even sides.
    const int64_t width = 2 * nColumns;
    std::vector<int64_t> out(static_cast<size_t>(width * 2 * nRows));
    for (int64_t i = 0; i < nRows; ++i) {
        for (int64_t j = 0; j < nColumns; ++j) {
            int64_t o00, o01, o10, o11;
            // For L values 10, 13, 20 and 25 this gives 10, (10 + 13) >> 1 = 11, (10 + 20) >> 1 =
            // 15 and 68 >> 2 = 17. A right shift of a negative int64 rounds towards minus
            // infinity, so -3 >> 1 is -2.
            if (!bSynthesis) {
                const int64_t a = L(i, j), b = L(i, j + 1), c = L(i + 1, j), d = L(i + 1, j + 1);
                o00 = a;
                o01 = W(a + b) >> 1;
                o10 = W(a + c) >> 1;
                o11 = W(a + b + c + d) >> 2;
            } else {
                // The reads at i - 1 and j - 1 fall one row above or one column left of the
                // quadrant, which is why ExactWindow widens bands 1 to 3 up or left. H is also
                // read at row i + 1, which the extra row at the bottom covers.
                const int64_t e = W(L(i, j) - (W(V(i, j) + V(i - 1, j)) >> 1));
                const int64_t g = W((W(D(i, j) + D(i - 1, j)) >> 1) - H(i, j));
                const int64_t s = W(g - H(i, j - 1)) >> 1;
                const int64_t o = W((W(L(i, j) + L(i + 1, j)) >> 1) + V(i, j));
                const int64_t t = W((W(H(i, j) + H(i + 1, j)) >> 1) + D(i, j));
                o00 = W(e + (W(D(i, j - 1) + D(i - 1, j - 1)) >> 2) + s);
                o01 = W((W(e + L(i, j + 1)) >> 1) - g - (W(V(i, j + 1) + V(i - 1, j + 1)) >> 2));
                o10 = W(o - (W(H(i + 1, j - 1) + H(i, j - 1)) >> 2) - (W(D(i, j - 1) + t) >> 1));
                o11 = W((W(o + V(i, j + 1)) >> 1) + t + (W(L(i + 1, j + 1) + L(i, j + 1)) >> 2));
            }
            out[(2 * i) * width + 2 * j] = o00;
            out[(2 * i) * width + 2 * j + 1] = o01;
            out[(2 * i + 1) * width + 2 * j] = o10;
            out[(2 * i + 1) * width + 2 * j + 1] = o11;
        }
    }
    return out;
}

std::vector<int64_t> OutputCells(const CBuffer2D& output, const CRect2D& core)
{
    // The core is rounded up to even sides, so a 41 x 7 core is read as 42 x 8, and the output
    // must cover that larger rect.
    const int64_t width = (core.GetWidth() + 1) & ~1;
    const int64_t height = (core.GetHeight() + 1) & ~1;
    std::vector<int64_t> cells;
    for (int64_t y = 0; y < height; ++y) {
        for (int64_t x = 0; x < width; ++x)
            cells.push_back(ReadCell(output, core.m_nX0 + x, core.m_nY0 + y));
    }
    return cells;
}

// Reads every cell of the buffer, including those outside the core, so writes past the core show
// up in comparisons.
std::vector<int64_t> AllCells(const CBuffer2D& buffer)
{
    std::vector<int64_t> cells;
    for (int64_t y = buffer.m_nY0; y < buffer.m_nY1; ++y) {
        for (int64_t x = buffer.m_nX0; x < buffer.m_nX1; ++x)
            cells.push_back(ReadCell(buffer, x, y));
    }
    return cells;
}

ELowBandResult Decode(bool bSynthesis, CBuffer2D& output, const CRect2D& core, const SParentQuadrant& quadrant)
{
    return bSynthesis ? SynthesizeTwoTap(output, core, quadrant) : UpsampleBilinear(output, core, quadrant);
}

CellValue Constant(int64_t nValue)
{
    return [nValue](int32_t, int32_t) { return nValue; };
}

class InverseWaveletCells : public ::testing::TestWithParam<CellType> {};

// Every InverseWaveletCells test runs once with 16-bit and once with 32-bit cells.
INSTANTIATE_TEST_SUITE_P(CellTypes, InverseWaveletCells, ::testing::Values(SDK::CELL_INT16, SDK::CELL_INT32),
                         [](const auto& info) { return info.param == SDK::CELL_INT16 ? "Int16" : "Int32"; });

// Quadrant cells from a small table, row i, column j from the quadrant's origin at (10, 20).
CellValue FromTable(std::vector<std::vector<int64_t>> table)
{
    // An offset left of or above (10, 20) turns into a huge size_t, fails the size checks and
    // reads 0, the same as an offset past the table.
    return [table](int32_t x, int32_t y) -> int64_t {
        const size_t i = static_cast<size_t>(y - 20), j = static_cast<size_t>(x - 10);
        return i < table.size() && j < table[i].size() ? table[i][j] : 0;
    };
}

// A 1 x 1 quadrant fills a 2 x 2 output that starts at 99, so every cell must be written. In the
// second case O[1][1] = (-3 + 0 - 3 + 0) >> 2 = -6 >> 2 = -2.
TEST_P(InverseWaveletCells, BilinearWorkedValues)
{
    struct Case {
        std::vector<std::vector<int64_t>> low;
        std::vector<int64_t> expected;  // O[0][0], O[0][1], O[1][0], O[1][1]
    };
    const Case cases[] = {
        {{{10, 13}, {20, 25}}, {10, 11, 15, 17}},
        {{{-3, 0}, {-3, 0}}, {-3, -2, -3, -2}},  // the shift rounds towards minus infinity
    };
    for (const Case& c : cases) {
        Parent parent;
        MakeExactParent(parent, GetParam(), 10, 20, 1, 1, {FromTable(c.low), Constant(0), Constant(0), Constant(0)});
        CBuffer2D output = MakeBuffer(GetParam(), {0, 0, 2, 2}, Constant(99));
        EXPECT_EQ(UpsampleBilinear(output, {0, 0, 2, 2}, parent.quadrant), ELowBandResult::kComplete);
        EXPECT_EQ(OutputCells(output, {0, 0, 2, 2}), c.expected);
    }
}

TEST_P(InverseWaveletCells, SynthesisWorkedValues)
{
    // All details 0: O[2i][2j] = L[i][j], O[2i][2j+1] = (L[i][j] + L[i][j+1]) >> 1, O[2i+1][2j] = o and
    // O[2i+1][2j+1] = (o >> 1) + ((L[i+1][j+1] + L[i][j+1]) >> 2), with o = (L[i][j] + L[i+1][j]) >> 1.
    {
        Parent parent;
        MakeExactParent(parent, GetParam(), 10, 20, 1, 1,
                        {FromTable({{10, 13}, {20, 25}}), Constant(0), Constant(0), Constant(0)});
        CBuffer2D output = MakeBuffer(GetParam(), {0, 0, 2, 2}, Constant(99));
        EXPECT_EQ(SynthesizeTwoTap(output, {0, 0, 2, 2}, parent.quadrant), ELowBandResult::kComplete);
        EXPECT_EQ(OutputCells(output, {0, 0, 2, 2}), (std::vector<int64_t>{10, 11, 15, 15 / 2 + (25 + 13) / 4}));
    }
    // L, V and D 0 and H 4 everywhere: -4, 4 on even rows, -4, 4 on odd rows.
    {
        Parent parent;
        // With H at 4, g = 0 - 4 = -4 and s = (-4 - 4) >> 1 = -4, so O[2i][2j] = -4 and
        // O[2i][2j+1] = 0 - g = 4. On odd rows t = 4, so O[2i+1][2j] = 0 - 2 - 2 = -4 and
        // O[2i+1][2j+1] = t = 4.
        MakeExactParent(parent, GetParam(), 10, 20, 2, 2, {Constant(0), Constant(4), Constant(0), Constant(0)});
        CBuffer2D output = MakeBuffer(GetParam(), {0, 0, 4, 4}, Constant(99));
        EXPECT_EQ(SynthesizeTwoTap(output, {0, 0, 4, 4}, parent.quadrant), ELowBandResult::kComplete);
        EXPECT_EQ(OutputCells(output, {0, 0, 4, 4}),
                  (std::vector<int64_t>{-4, 4, -4, 4, -4, 4, -4, 4, -4, 4, -4, 4, -4, 4, -4, 4}));
    }
}

TEST_P(InverseWaveletCells, SumsWrapInTheCellWidthBeforeTheShift)
{
    Parent parent;
    MakeExactParent(parent, GetParam(), 10, 20, 1, 1, {Constant(32767), Constant(0), Constant(0), Constant(0)});
    CBuffer2D output = MakeBuffer(GetParam(), {0, 0, 2, 2}, Constant(99));
    ASSERT_EQ(SynthesizeTwoTap(output, {0, 0, 2, 2}, parent.quadrant), ELowBandResult::kComplete);
    // e + L[i][j+1] = 65534: -2 in 16 bits, so the half is -1; in 32 bits it stays 32767.
    EXPECT_EQ(ReadCell(output, 1, 0), GetParam() == SDK::CELL_INT16 ? -1 : 32767);
    EXPECT_EQ(OutputCells(output, {0, 0, 2, 2}), Expected(parent, GetParam(), 1, 1, true));

    // The 32-bit sums wrap alike.
    MakeExactParent(parent, GetParam(), 10, 20, 1, 1,
                    {Constant(INT32_MAX), Constant(INT32_MIN), Constant(INT32_MAX), Constant(-1)});
    ASSERT_EQ(UpsampleBilinear(output, {0, 0, 2, 2}, parent.quadrant), ELowBandResult::kComplete);
    EXPECT_EQ(OutputCells(output, {0, 0, 2, 2}), Expected(parent, GetParam(), 1, 1, false));
    ASSERT_EQ(SynthesizeTwoTap(output, {0, 0, 2, 2}, parent.quadrant), ELowBandResult::kComplete);
    EXPECT_EQ(OutputCells(output, {0, 0, 2, 2}), Expected(parent, GetParam(), 1, 1, true));
}

TEST_P(InverseWaveletCells, AllZeroParentGivesAZeroLowBand)
{
    // Nine by five zero cells give an 18 x 10 output of zeros, overwriting the -7 that every cell
    // started with.
    for (bool bSynthesis : {false, true}) {
        Parent parent;
        MakeExactParent(parent, GetParam(), 10, 20, 9, 5, {Constant(0), Constant(0), Constant(0), Constant(0)});
        CBuffer2D output = MakeBuffer(GetParam(), {0, 0, 18, 10}, Constant(-7));
        EXPECT_EQ(Decode(bSynthesis, output, {0, 0, 18, 10}, parent.quadrant), ELowBandResult::kComplete);
        EXPECT_EQ(OutputCells(output, {0, 0, 18, 10}), std::vector<int64_t>(18 * 10, 0));
    }
}

// A precinct 41 cells wide and 7 high: 21 x 4 input columns and rows, the parent's bands holding
// exactly the border cells the formulas ask for. Output cells beyond w' x h' stay as they were.
TEST_P(InverseWaveletCells, OddPrecinctReadsOneBorderCellEachSide)
{
    std::mt19937 random(41);
    const auto noise = [&random](int32_t, int32_t) { return int64_t(random() % 2001) - 1000; };
    for (bool bSynthesis : {false, true}) {
        Parent parent;
        MakeExactParent(parent, GetParam(), 64, 32, 21, 4, {noise, noise, noise, noise});
        // The 41 x 7 core rounds up to 42 x 8, ending at column 141 and row 207. Column 142 and
        // row 208 lie beyond it inside the output, so they must keep 12345.
        const CRect2D core(100, 200, 141, 207);
        CBuffer2D output = MakeBuffer(GetParam(), {100, 200, 143, 209}, Constant(12345));
        EXPECT_EQ(Decode(bSynthesis, output, core, parent.quadrant), ELowBandResult::kComplete);
        EXPECT_EQ(OutputCells(output, core), Expected(parent, GetParam(), 21, 4, bSynthesis));
        for (int32_t y = 200; y < 209; ++y)
            EXPECT_EQ(ReadCell(output, 142, y), 12345) << "row " << y;
        for (int32_t x = 100; x < 143; ++x)
            EXPECT_EQ(ReadCell(output, x, 208), 12345) << "column " << x;
    }
}

// A parent clipped short (a corrupt header made its level too small), a band without cells and a
// band of another cell type: what is missing reads as 0 and the result is incomplete.
TEST_P(InverseWaveletCells, MissingInputCellsReadAsZeroAndMarkTheBandIncomplete)
{
    std::mt19937 random(7);
    const auto noise = [&random](int32_t, int32_t) { return int64_t(random() % 2001) - 1000; };
    struct Case {
        const char* what;
        std::function<void(Parent&)> damage;
        bool bBilinearIncomplete;
    };
    // The other cell type is the width this run does not use, so the low band in that case cannot
    // be read.
    const CellType other = GetParam() == SDK::CELL_INT16 ? SDK::CELL_INT32 : SDK::CELL_INT16;
    const auto Replace = [&](uint32_t nBand, CRect2D rect, CellType eType) {
        return [&noise, nBand, rect, eType](Parent& p) { p.bands[nBand] = MakeBuffer(eType, rect, noise); };
    };
    // The full low-band window for 21 x 4 columns and rows spans x 64 to 86 and y 32 to 37, and
    // the full horizontal window spans x 63 to 85. Bilinear reads only band 0, so it turns
    // incomplete only when band 0 is damaged or all bands lie outside. Synthesis reads all four
    // bands, so every case makes it incomplete.
    const Case cases[] = {
        {"low band one column short", Replace(0, {64, 32, 85, 37}, GetParam()), true},
        {"low band clipped to a corner", Replace(0, {70, 34, 75, 36}, GetParam()), true},
        {"horizontal band one row short", Replace(1, {63, 32, 85, 36}, GetParam()), false},
        {"vertical band without cells", [&](Parent& p) { p.bands[2].Free(); }, false},
        {"diagonal band missing", [&](Parent& p) { p.quadrant.pSubBands[3] = nullptr; }, false},
        {"low band of another cell type", Replace(0, {64, 32, 86, 37}, other), true},
        {"every band outside", [&](Parent& p) { p.quadrant.nX0 = INT32_MAX - 3; }, true},
    };
    for (const Case& c : cases) {
        for (bool bSynthesis : {false, true}) {
            Parent parent;
            MakeExactParent(parent, GetParam(), 64, 32, 21, 4, {noise, noise, noise, noise});
            c.damage(parent);
            // The output is exactly the 42 x 8 rounded core and starts at 5.
            const CRect2D core(0, 0, 41, 7);
            CBuffer2D output = MakeBuffer(GetParam(), {0, 0, 42, 8}, Constant(5));
            const bool bIncomplete = bSynthesis || c.bBilinearIncomplete;
            EXPECT_EQ(Decode(bSynthesis, output, core, parent.quadrant),
                      bIncomplete ? ELowBandResult::kIncomplete : ELowBandResult::kComplete)
                << c.what << (bSynthesis ? ", synthesis" : ", bilinear");
            EXPECT_EQ(OutputCells(output, core), Expected(parent, GetParam(), 21, 4, bSynthesis))
                << c.what << (bSynthesis ? ", synthesis" : ", bilinear");
        }
    }
}

// The refusals are: a 5 x 5 core rounded to 6 x 6 against an output only 5 rows high, an output
// starting at x 1 that lacks column 0, a float output, an output with no cells, and a core whose
// end lies before its start. A core of zero width completes, even on an output with no cells.
TEST_P(InverseWaveletCells, RefusesAnOutputThatCannotTakeTheCells)
{
    Parent parent;
    MakeExactParent(parent, GetParam(), 10, 20, 3, 3, {Constant(1), Constant(2), Constant(3), Constant(4)});
    CBuffer2D small = MakeBuffer(GetParam(), {0, 0, 6, 5}, Constant(8));
    CBuffer2D shifted = MakeBuffer(GetParam(), {1, 0, 7, 6}, Constant(8));
    CBuffer2D floats;
    ASSERT_TRUE(floats.Alloc(CRect2D(0, 0, 6, 6), SDK::CELL_IEEE4, 0));
    CBuffer2D empty;
    for (bool bSynthesis : {false, true}) {
        EXPECT_EQ(Decode(bSynthesis, small, {0, 0, 5, 5}, parent.quadrant), ELowBandResult::kRefused);
        EXPECT_EQ(Decode(bSynthesis, shifted, {0, 0, 6, 6}, parent.quadrant), ELowBandResult::kRefused);
        EXPECT_EQ(Decode(bSynthesis, floats, {0, 0, 6, 6}, parent.quadrant), ELowBandResult::kRefused);
        EXPECT_EQ(Decode(bSynthesis, empty, {0, 0, 6, 6}, parent.quadrant), ELowBandResult::kRefused);
        EXPECT_EQ(Decode(bSynthesis, small, {3, 3, 1, 1}, parent.quadrant), ELowBandResult::kRefused);
        EXPECT_EQ(Decode(bSynthesis, empty, {0, 0, 0, 6}, parent.quadrant), ELowBandResult::kComplete);
    }
    // The refused decodes wrote nothing: small still holds 8 in all 30 cells.
    EXPECT_EQ(AllCells(small), std::vector<int64_t>(6 * 5, 8));
}

// ---- Every vector path against the scalar one ----

struct VectorPath {
    CellType eType;
    detail::WaveletPath ePath;
    // A pointer to the record's member, used both to ask whether this machine has the feature and
    // to force that flag on in the override.
    QRX::detail::CCpuFlag QRXCpuFeatureRecord::*flag;
};

// Lets gtest print a path readably, for example when a parameterized test fails.
void PrintTo(const VectorPath& path, std::ostream* pStream)
{
    *pStream << (path.eType == SDK::CELL_INT16 ? "16-bit " : "32-bit ") << detail::WaveletPathName(path.ePath);
}

class InverseWaveletPaths : public ::testing::TestWithParam<VectorPath> {};

std::string PathName(const ::testing::TestParamInfo<VectorPath>& info)
{
    std::string name = std::string(info.param.eType == SDK::CELL_INT16 ? "Int16" : "Int32") +
                       detail::WaveletPathName(info.param.ePath);
    // Test names allow only letters, digits and underscores, so any dots in a path name are
    // removed.
    std::erase(name, '.');
    return name;
}

INSTANTIATE_TEST_SUITE_P(
    Variants, InverseWaveletPaths,
    ::testing::Values(VectorPath{SDK::CELL_INT16, detail::WaveletPath::kAvx2, &QRXCpuFeatureRecord::m_bAVX2},
                      VectorPath{SDK::CELL_INT16, detail::WaveletPath::kSse3, &QRXCpuFeatureRecord::m_bSSE3},
                      VectorPath{SDK::CELL_INT16, detail::WaveletPath::kSse2, &QRXCpuFeatureRecord::m_bSSE2},
                      VectorPath{SDK::CELL_INT32, detail::WaveletPath::kAvx2, &QRXCpuFeatureRecord::m_bAVX2},
                      VectorPath{SDK::CELL_INT32, detail::WaveletPath::kSse41, &QRXCpuFeatureRecord::m_bSSE41},
                      VectorPath{SDK::CELL_INT32, detail::WaveletPath::kSse3, &QRXCpuFeatureRecord::m_bSSE3}),
    PathName);

// Random cells mixed with the limits of both widths and their neighbours.
CellValue EdgeNoise(uint32_t nSeed)
{
    auto random = std::make_shared<std::mt19937_64>(nSeed);
    // The generator sits in a shared_ptr, so every copy of the returned CellValue draws from one
    // sequence. About a third of the draws pick a limit value; the rest take the top 48 bits of a
    // draw, which WriteCell then wraps to the cell width.
    return [random](int32_t, int32_t) -> int64_t {
        static const int64_t edges[] = {0,      1,      -1,     2,         -2,        32767,    -32768, 32766,
                                        -32767, 16383,  -16384, INT32_MAX, INT32_MIN, 65535,    65534,  3};
        const uint64_t draw = (*random)();
        return draw % 3 == 0 ? edges[(draw >> 8) % std::size(edges)] : static_cast<int64_t>((*random)() >> 16);
    };
}

TEST_P(InverseWaveletPaths, SameCellsAsScalarForEveryWidthAndAlignment)
{
    const VectorPath path = GetParam();
    QRXCpuFeatureRecord machine;
    QRXDetectCpuFeatures(&machine);
    // The SSE2 path runs without this check; every other path is skipped when the processor lacks
    // its flag.
    if (path.ePath != detail::WaveletPath::kSse2 && !(machine.*path.flag))
        GTEST_SKIP() << "this processor lacks " << detail::WaveletPathName(path.ePath);

    // The column counts run from 0 to twice 32 / QRXCellSize plus 3, so full groups of that size
    // and several leftover columns are all covered. The count of 0 is an empty core that must
    // still report complete.
    const int32_t nMaxColumns = 2 * (32 / QRXCellSize(path.eType)) + 3;
    uint32_t seed = 1;
    for (bool bSynthesis : {false, true}) {
        for (int32_t nColumns = 0; nColumns <= nMaxColumns; ++nColumns) {
            for (int32_t nRows = 1; nRows <= 3; ++nRows) {
                // The output's first cell and the inputs' first cells at several offsets from the
                // buffers' aligned row starts.
                for (int32_t nOffset : {0, 1, 3, 5}) {
                    Parent parent;
                    const CellValue noise = EdgeNoise(seed++);
                    MakeExactParent(parent, path.eType, 20, 30, nColumns, nRows, {noise, noise, noise, noise});
                    // Each band is rebuilt (nOffset + b) % 7 columns further left and 2 further
                    // right, so the bands' first read cells sit at different distances from their
                    // row starts. For example, nOffset 3 moves band 2 five columns left.
                    for (uint32_t b = 0; b < 4; ++b) {
                        const CRect2D window = ExactWindow(b, 20, 30, nColumns, nRows);
                        parent.bands[b] = MakeBuffer(path.eType,
                                                     {window.m_nX0 - (nOffset + int32_t(b)) % 7, window.m_nY0,
                                                      window.m_nX1 + 2, window.m_nY1},
                                                     noise);
                    }
                    parent.Point();
                    // The core begins nOffset cells into the output, and the output runs 3 columns
                    // and 1 row past the core, so stray writes show up in AllCells.
                    const CRect2D core(nOffset, 0, nOffset + 2 * nColumns, 2 * nRows);
                    const CRect2D outputRect(0, 0, nOffset + 2 * nColumns + 3, 2 * nRows + 1);
                    // With every flag cleared the choice must be scalar; with only this path's
                    // flag set it must be this path. Both runs start from the same -21846 fill, so
                    // untouched cells agree.
                    const auto run = [&](bool bVector) {
                        test::CCpuFeaturesOverride override;
                        override.ClearAll();
                        if (bVector) {
                            override.Set(path.flag, true);
                            EXPECT_EQ(detail::ChooseWaveletPath(path.eType), path.ePath);
                        } else {
                            EXPECT_EQ(detail::ChooseWaveletPath(path.eType), detail::WaveletPath::kScalar);
                        }
                        CBuffer2D output = MakeBuffer(path.eType, outputRect, Constant(-21846));
                        EXPECT_EQ(Decode(bSynthesis, output, core, parent.quadrant), ELowBandResult::kComplete);
                        // Only the scalar run is checked against the model, which makes it a
                        // verified baseline that the vector run must then match cell for cell.
                        if (!bVector) {
                            EXPECT_EQ(OutputCells(output, core),
                                      Expected(parent, path.eType, nColumns, nRows, bSynthesis));
                        }
                        return AllCells(output);
                    };
                    const std::vector<int64_t> scalar = run(false);
                    ASSERT_EQ(run(true), scalar) << (bSynthesis ? "synthesis" : "bilinear") << ", " << nColumns
                                                 << " columns, " << nRows << " rows, offset " << nOffset;
                }
            }
        }
    }
}

}  // namespace
}  // namespace QRX::VAV
