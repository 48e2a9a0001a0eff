// One forward wavelet step over a precinct's input window: worked values, the quantiser's rounding
// and the cell types of the four sub-bands.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cfenv>
#include <functional>
#include <random>
#include <vector>

#include "runtime/cpu_features.h"
#include "vav/engine/precinct_transform.h"

namespace {

using QRX::SDK::CellType;
using QRX::VAV::detail::FilterPrecinctAcross;
using QRX::VAV::detail::FilterPrecinctDown;
using QRX::VAV::detail::SFloatPlane;
using QRX::VAV::detail::SSubBandCells;

// A W x H precinct at the origin of its level: its window covers input columns and rows -5 to 2W + 4.
struct SPrecinct {
    // Width and height are the precinct's size in sub-band cells; the window behind them is twice
    // as large plus a border of five on each side.
    int32_t nWidth, nHeight;
    std::vector<float> window, lo, hi;
    // Int16 and Float reinterpret this storage, so 16-bit cells fill only the first half of each
    // vector's bytes and 32-bit cells fill all of it, always at a row stride of nWidth.
    std::array<std::vector<int32_t>, 4> cells;  // wide enough for every cell type

    // The window is filled through input at input coordinates, so window entry (0, 0) holds
    // input(-5, -5); for a width of 6 the window is 22 wide and spans columns -5 to 16.
    SPrecinct(int32_t w, int32_t h, const std::function<float(int32_t, int32_t)>& input)
        : nWidth(w), nHeight(h), window(size_t(WindowWidth()) * WindowHeight()),
          lo(size_t(w) * WindowHeight()), hi(lo.size())
    {
        for (int32_t i = 0; i < WindowHeight(); ++i)
            for (int32_t j = 0; j < WindowWidth(); ++j)
                window[size_t(i) * WindowWidth() + j] = input(j - 5, i - 5);
        for (auto& band : cells)
            band.assign(size_t(w) * h, 0);
    }
    int32_t WindowWidth() const { return 2 * nWidth + 10; }
    int32_t WindowHeight() const { return 2 * nHeight + 10; }

    // LL, LH, HL, HH in the given types, quantised with the step, by one form of the passes.
    bool Transform(const std::array<CellType, 4>& types, float fStep,
                   const QRX::VAV::detail::SPrecinctKernels& kernels = QRX::VAV::detail::kScalarPrecinctKernels)
    {
        // The across pass reads every window row and writes nWidth low and nWidth high values per
        // row into lo and hi, which keep the full window height for the down pass.
        kernels.pfnAcross({window.data(), WindowWidth()}, nWidth, WindowHeight(), {lo.data(), nWidth},
                          {hi.data(), nWidth});
        SSubBandCells subBands[4];
        for (int b = 0; b < 4; ++b)
            subBands[b] = {cells[size_t(b)].data(), nWidth, types[size_t(b)]};
        // The down pass halves the rows of lo and hi into the four sub-bands; its false result is
        // what Transform returns, as for the refused cell type below.
        return kernels.pfnDown({lo.data(), nWidth}, {hi.data(), nWidth}, nWidth, nHeight, fStep, subBands);
    }
    int32_t Int32(int nBand, int32_t x, int32_t y) const { return cells[size_t(nBand)][size_t(y) * nWidth + x]; }
    int16_t Int16(int nBand, int32_t x, int32_t y) const
    {
        return reinterpret_cast<const int16_t*>(cells[size_t(nBand)].data())[size_t(y) * nWidth + x];
    }
    float Float(int nBand, int32_t x, int32_t y) const
    {
        return reinterpret_cast<const float*>(cells[size_t(nBand)].data())[size_t(y) * nWidth + x];
    }
};

// All four bands in 32 bits, so the worked values below are checked without any 16-bit wrap.
constexpr std::array<CellType, 4> kAllInt32 = {QRX::SDK::CELL_INT32, QRX::SDK::CELL_INT32, QRX::SDK::CELL_INT32,
                                               QRX::SDK::CELL_INT32};

TEST(PrecinctTransform, AConstantWindowGivesItsValueAndNoDetail)
{
    // The expectations assume the default round-to-nearest mode.
    ASSERT_EQ(std::fegetround(), FE_TONEAREST);
    // The step is 0.1 yet the float low band is still 77, so a low band in CELL_IEEE4 is not
    // scaled by the step.
    SPrecinct precinct(6, 5, [](int32_t, int32_t) { return 77.0f; });
    // Above the smallest level the low band goes up unquantised.
    ASSERT_TRUE(precinct.Transform({QRX::SDK::CELL_IEEE4, QRX::SDK::CELL_INT16, QRX::SDK::CELL_INT16,
                                    QRX::SDK::CELL_INT16},
                                   0.1f));
    for (int32_t y = 0; y < 5; ++y) {
        for (int32_t x = 0; x < 6; ++x) {
            EXPECT_EQ(precinct.Float(0, x, y), 77.0f) << x << "," << y;
            for (int b = 1; b < 4; ++b)
                EXPECT_EQ(precinct.Int16(b, x, y), 0) << b;
        }
    }
}

TEST(PrecinctTransform, WorkedPatternsAtFactorOne)
{
    struct SCase {
        const char* pszWhat;
        std::function<float(int32_t, int32_t)> input;
        int32_t nCentreX, nCentreY;  // the sub-band cell checked
        std::array<int32_t, 4> expected;  // LL, LH, HL, HH
    };
    // For negative columns and rows c % 2 is -1, not 1, so these patterns still alternate across
    // the window's left and top borders.
    const SCase cases[] = {
        {"columns alternate", [](int32_t c, int32_t) { return c % 2 == 0 ? 100.0f : -100.0f; }, 2, 2, {0, 0, -100, 0}},
        {"rows alternate", [](int32_t, int32_t r) { return r % 2 == 0 ? 100.0f : -100.0f; }, 2, 2, {0, -100, 0, 0}},
        {"one value at (2x, 2y)", [](int32_t c, int32_t r) { return c == 4 && r == 4 ? 1000.0f : 0.0f; }, 2, 2,
         {502, -207, -207, 85}},
    };
    for (const SCase& c : cases) {
        SPrecinct precinct(5, 5, c.input);
        ASSERT_TRUE(precinct.Transform(kAllInt32, 1.0f)) << c.pszWhat;
        for (int b = 0; b < 4; ++b)
            EXPECT_EQ(precinct.Int32(b, c.nCentreX, c.nCentreY), c.expected[size_t(b)]) << c.pszWhat << " band " << b;
    }
}

TEST(PrecinctTransform, QuantisedValuesRoundHalvesToEvenAndKeepSixteenBits)
{
    struct SCase {
        float fInput;
        float fStep;
        CellType eType;
        int32_t nExpected;
    };
    // A constant input gives a low band equal to the input before quantising, so the cell is input
    // times step: 5 x 0.5 = 2.5 rounds to 2 and 7 x 0.5 = 3.5 rounds to 4; 40000 in 16 bits wraps
    // to 40000 - 65536 = -25536.
    const SCase cases[] = {
        {5.0f, 0.5f, QRX::SDK::CELL_INT32, 2},           // 2.5
        {7.0f, 0.5f, QRX::SDK::CELL_INT32, 4},           // 3.5
        {-5.0f, 0.5f, QRX::SDK::CELL_INT32, -2},         // -2.5
        {40000.0f, 1.0f, QRX::SDK::CELL_INT16, -25536},  // the low 16 bits
    };
    for (const SCase& c : cases) {
        SPrecinct precinct(3, 3, [&c](int32_t, int32_t) { return c.fInput; });
        ASSERT_TRUE(precinct.Transform({c.eType, c.eType, c.eType, c.eType}, c.fStep)) << c.fInput;
        // Cell (1, 1) is the centre of the 3 x 3 precinct; 16-bit cells are read through Int16 so
        // the wrapped value is seen signed.
        const int32_t nLL = c.eType == QRX::SDK::CELL_INT16 ? precinct.Int16(0, 1, 1) : precinct.Int32(0, 1, 1);
        EXPECT_EQ(nLL, c.nExpected) << c.fInput << " x " << c.fStep;
    }
}

TEST(PrecinctTransform, OtherCellTypesAreRefused)
{
    SPrecinct precinct(2, 2, [](int32_t, int32_t) { return 1.0f; });
    // An 8-bit unsigned low band makes Transform return false.
    EXPECT_FALSE(precinct.Transform({QRX::SDK::CELL_UINT8, QRX::SDK::CELL_INT16, QRX::SDK::CELL_INT16,
                                     QRX::SDK::CELL_INT16},
                                    1.0f));
}

// The vector forms do the scalar operations in the scalar order: on random windows every pass
// gives the scalar cells bit for bit, at full block sizes and at widths that leave columns over.
TEST(PrecinctTransform, VectorFormsGiveTheScalarCells)
{
    struct SForm {
        const char* pszName;
        bool bAvailable;
        QRX::VAV::detail::SPrecinctKernels kernels;
    };
    // Each form runs only where the processor reports its instruction set; otherwise it is
    // reported with printf and skipped, so the test passes without checking it.
    const SForm forms[] = {
        {"SSE3", QRXCpuFeatures.m_bSSE3.Get() != 0,
         {QRX::VAV::detail::FilterPrecinctAcrossSse3, QRX::VAV::detail::FilterPrecinctDownSse3}},
        {"AVX", QRXCpuFeatures.m_bAVX.Get() != 0,
         {QRX::VAV::detail::FilterPrecinctAcrossAvx, QRX::VAV::detail::FilterPrecinctDownAvx}},
    };
    const std::array<CellType, 4> kInt16 = {QRX::SDK::CELL_INT16, QRX::SDK::CELL_INT16, QRX::SDK::CELL_INT16,
                                            QRX::SDK::CELL_INT16};
    const std::array<CellType, 4> kLowPassedUp = {QRX::SDK::CELL_IEEE4, QRX::SDK::CELL_INT16, QRX::SDK::CELL_INT16,
                                                  QRX::SDK::CELL_INT16};
    // The widths 1, 3, 13 and 37 leave columns over after the full vector lanes, and fractional
    // steps make the quantiser's rounding part of the comparison.
    const struct {
        int32_t nWidth, nHeight;
        std::array<CellType, 4> types;
        float fStep;
    } cases[] = {{64, 64, kInt16, 1.0f / 3},   {256, 256, kAllInt32, 1.0f / 7}, {64, 64, kLowPassedUp, 1.0f / 5},
                 {1, 1, kInt16, 1.0f},         {13, 7, kAllInt32, 1.0f / 2},   {37, 21, kLowPassedUp, 1.0f / 9},
                 {3, 70, kInt16, 40.0f}};
    // A fixed seed makes every run draw the same windows.
    std::mt19937 random(23);
    std::uniform_real_distribution<float> value(-3000.0f, 3000.0f);
    for (const SForm& form : forms) {
        if (!form.bAvailable) {
            std::printf("%s is not available on this processor: skipped\n", form.pszName);
            continue;
        }
        for (const auto& c : cases) {
            // The samples have exactly the window's size, and input adds 5 back to x and y, so
            // each window is a copy of samples and the scalar and vector precincts start from
            // identical data.
            std::vector<float> samples(size_t(2 * c.nWidth + 10) * (2 * c.nHeight + 10));
            for (float& f : samples)
                f = value(random);
            auto input = [&](int32_t x, int32_t y) { return samples[size_t(y + 5) * (2 * c.nWidth + 10) + (x + 5)]; };
            SPrecinct scalar(c.nWidth, c.nHeight, input), vector(c.nWidth, c.nHeight, input);
            ASSERT_TRUE(scalar.Transform(c.types, c.fStep));
            ASSERT_TRUE(vector.Transform(c.types, c.fStep, form.kernels));
            // Comparing lo and hi as well as the cells shows whether a difference arises in the
            // across pass or in the down pass.
            EXPECT_EQ(vector.lo, scalar.lo) << form.pszName << " " << c.nWidth << "x" << c.nHeight;
            EXPECT_EQ(vector.hi, scalar.hi) << form.pszName << " " << c.nWidth << "x" << c.nHeight;
            for (size_t b = 0; b < 4; ++b)
                EXPECT_EQ(vector.cells[b], scalar.cells[b]) << form.pszName << " " << c.nWidth << "x" << c.nHeight
                                                            << " band " << b;
        }
    }
}

}  // namespace
