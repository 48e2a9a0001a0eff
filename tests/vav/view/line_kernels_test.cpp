/*
 * Tests the line kernels: the in-place YUV-to-RGB conversion and opacity threshold, the choice of
 * vector path, and nearest and bilinear line resampling. Each vector variant is forced through a
 * CPU-feature override, and its output must equal the scalar run, which has every flag cleared,
 * bit for bit. Only the flag subsets this processor can run are tried. CCells places the first
 * cell at a chosen distance from a 32-byte boundary, so both aligned and misaligned starts are
 * covered. Rule tables then pin exact values, and CRoundingMode sets the floating-point rounding
 * mode around each bilinear call.
 */
#include "vav/view/line_kernels.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/cpu_features_override.h"

namespace {

using namespace QRX::VAV::detail;
using QRX::SDK::CELL_INT16;
using QRX::SDK::CELL_INT32;
using QRX::SDK::CellType;
using QRX::test::CCpuFeaturesOverride;

// ---- Forcing the vector paths ----

struct FeatureSet {
    // The three flags the variants depend on; Force raises AVX together with AVX2 when bAvx2 is
    // set.
    bool bSse3 = false;
    bool bSse41 = false;
    bool bAvx2 = false;

    // Joins the raised flags in a fixed order, e.g. {true, false, true} gives "+SSE3+AVX2"; a set
    // with no flag raised gives "none".
    std::string Name() const
    {
        std::string name;
        name += bSse3 ? "+SSE3" : "";
        name += bSse41 ? "+SSE4.1" : "";
        name += bAvx2 ? "+AVX2" : "";
        return name.empty() ? "none" : name;
    }
};

// SSE2 is always raised here, so even the "none" set differs from the scalar reference run, which
// only calls ClearAll and so leaves SSE2 off too.
void Force(CCpuFeaturesOverride& override, const FeatureSet& set)
{
    override.ClearAll();
    override.Set(&QRXCpuFeatureRecord::m_bSSE2, true);
    // Set returns an object that accepts another Set, which is what lets two flags be chained on
    // one line.
    override.Set(&QRXCpuFeatureRecord::m_bSSE3, set.bSse3).Set(&QRXCpuFeatureRecord::m_bSSE41, set.bSse41);
    override.Set(&QRXCpuFeatureRecord::m_bAVX, set.bAvx2).Set(&QRXCpuFeatureRecord::m_bAVX2, set.bAvx2);
}

// Every subset of the flags the kernels look at that this processor can run.
std::vector<FeatureSet> RunnableFeatureSets()
{
    // The real processor's flags decide which forced subsets may run without faulting.
    QRXCpuFeatureRecord machine;
    QRXDetectCpuFeatures(&machine);
    std::vector<FeatureSet> sets;
    // Bit 0 picks SSE3, bit 1 SSE4.1 and bit 2 AVX2, e.g. bits = 5 gives SSE3 with AVX2; bits = 0
    // passes every check, so the list is never empty.
    for (int bits = 0; bits < 8; ++bits) {
        const FeatureSet set{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
        if ((set.bSse3 && !machine.m_bSSE3) || (set.bSse41 && !machine.m_bSSE41) ||
            (set.bAvx2 && !(machine.m_bAVX && machine.m_bAVX2)))
            continue;
        sets.push_back(set);
    }
    return sets;
}

// Prints a note for each missing flag so a pass on a smaller processor is not read as full
// coverage.
void ReportSkippedVariants()
{
    QRXCpuFeatureRecord machine;
    QRXDetectCpuFeatures(&machine);
    if (!machine.m_bAVX2)
        std::printf("[   NOTE   ] this processor has no AVX2: the AVX2 variants are not tried\n");
    if (!machine.m_bSSE41)
        std::printf("[   NOTE   ] this processor has no SSE4.1: the SSE4.1 variants are not tried\n");
    if (!machine.m_bSSE3)
        std::printf("[   NOTE   ] this processor has no SSE3: the SSE3 variants are not tried\n");
}

// Sets the rounding mode for one scope and sets to-nearest again on destruction, not the mode that
// was active before; copying is deleted so the reset happens exactly once.
class CRoundingMode {
public:
    explicit CRoundingMode(int mode) { std::fesetround(mode); }
    ~CRoundingMode() { std::fesetround(FE_TONEAREST); }
    CRoundingMode(const CRoundingMode&) = delete;
    CRoundingMode& operator=(const CRoundingMode&) = delete;
};

// ---- Cells placed at a chosen distance from a 32-byte boundary ----

template <class T>
class CCells {
public:
    // aligned_alloc gets a size rounded up to a multiple of 64, which is also a multiple of the
    // 32-byte alignment, e.g. 37 int16 cells at offset 16 need 90 bytes and get 128. The block is
    // filled with a fixed byte pattern so that cells a kernel does not write are not zero.
    CCells(size_t nCells, size_t nOffsetBytes)
        : m_pBlock(static_cast<unsigned char*>(std::aligned_alloc(32, RoundUp(nOffsetBytes + nCells * sizeof(T)))))
    {
        std::memset(m_pBlock.get(), 0xA5, RoundUp(nOffsetBytes + nCells * sizeof(T)));
        m_pCells = reinterpret_cast<T*>(m_pBlock.get() + nOffsetBytes);
    }
    // No bounds check; callers stay within the nCells given to the constructor.
    T* Data() { return m_pCells; }
    T& operator[](size_t i) { return m_pCells[i]; }

private:
    // Rounds up to the next multiple of 64, e.g. 65 gives 128 and 64 stays 64.
    static size_t RoundUp(size_t nBytes) { return (nBytes + 63) / 64 * 64; }
    // Memory from aligned_alloc is returned with std::free through the unique_ptr's deleter.
    struct CFree {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    std::unique_ptr<unsigned char, CFree> m_pBlock;
    // Points into m_pBlock; moving a CCells, as the vector in CheckYUVVariantsEqualScalar does,
    // keeps this pointer valid because the heap block itself stays in place.
    T* m_pCells = nullptr;
};

// Values that make every product and sum of the 16- and 32-bit rules wrap, mixed with ordinary
// samples, the threshold's edge and random bits.
template <class T>
T InterestingCell(std::mt19937& random)
{
    // 1031 and 1032 are the two sides of the opacity threshold checked in CheckOpacityTable.
    const T specials[] = {std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), 0, -1, 1, 1031, 1032,
                          -1032, 2047, 2048, static_cast<T>(8 * 4095), static_cast<T>(-8 * 4096)};
    // One draw in four takes a special value, one in four a small sample, and the other two take
    // random bits truncated to T.
    const uint32_t choice = random() % 4;
    if (choice == 0)
        return specials[random() % std::size(specials)];
    if (choice == 1)
        return static_cast<T>(static_cast<int32_t>(random() % 4096) - 2048);
    return static_cast<T>(random());
}

// ---- The in-place kernels: every variant equals the scalar rule ----

// Byte distances of the first cell from a 32-byte boundary: on it, 16 bytes off (the SSE paths
// only), one cell off (no vector path) and 48 bytes off.
constexpr size_t kOffsets[] = {0, 16, 2, 4, 48};

// For 3 and 4 bands, each usable offset and widths 1 to 50, every runnable variant must leave all
// cells equal to the scalar run, padding cells included. A kernel that writes past the width
// therefore fails.
template <class T>
void CheckYUVVariantsEqualScalar(CellType eCellType)
{
    const std::vector<FeatureSet> sets = RunnableFeatureSets();
    // A fixed seed makes a failing width reproducible; the draws continue across widths, so each
    // width gets different data.
    std::mt19937 random(12345);
    for (const uint32_t nBands : {3u, 4u}) {
        for (const size_t offset : kOffsets) {
            if (offset % sizeof(T) != 0)
                continue;
            for (int32_t width = 1; width <= 50; ++width) {
                constexpr int32_t kHeight = 3;
                // The three padding cells per row also push row 1 off the boundary, e.g. int16
                // with width 5 starts row 1 sixteen bytes later.
                const int32_t stride = width + 3;  // later rows start off the boundary
                const size_t cells = size_t(stride) * kHeight;
                std::vector<std::vector<T>> input(nBands, std::vector<T>(cells));
                for (auto& band : input) {
                    for (T& cell : band)
                        cell = InterestingCell<T>(random);
                }
                // Each run copies the input into fresh bands, so the in-place results of one
                // variant never feed the next.
                auto run = [&](const FeatureSet* pSet) {
                    std::vector<CCells<T>> bands;
                    std::vector<BandRect> rects;
                    for (uint32_t b = 0; b < nBands; ++b) {
                        bands.emplace_back(cells, offset);
                        std::memcpy(bands.back().Data(), input[b].data(), cells * sizeof(T));
                    }
                    for (auto& band : bands)
                        rects.push_back({band.Data(), stride});
                    // The override is local to each run; a null set means every flag cleared,
                    // which gives the scalar reference.
                    CCpuFeaturesOverride override;
                    if (pSet)
                        Force(override, *pSet);
                    else
                        override.ClearAll();
                    ConvertYUVToRGB(rects.data(), nBands, width, kHeight, eCellType);
                    std::vector<T> output;
                    for (auto& band : bands)
                        output.insert(output.end(), band.Data(), band.Data() + cells);
                    return output;
                };
                // The scalar result is computed once per width and compared against every subset.
                const std::vector<T> expected = run(nullptr);
                for (const FeatureSet& set : sets)
                    ASSERT_EQ(run(&set), expected) << set.Name() << " bands " << nBands << " offset " << offset
                                                   << " width " << width;
            }
        }
    }
}

// The same comparison for the single-band threshold, with one padding cell per row.
template <class T>
void CheckThresholdVariantsEqualScalar(CellType eCellType)
{
    const std::vector<FeatureSet> sets = RunnableFeatureSets();
    std::mt19937 random(777);
    for (const size_t offset : kOffsets) {
        if (offset % sizeof(T) != 0)
            continue;
        for (int32_t width = 1; width <= 50; ++width) {
            constexpr int32_t kHeight = 3;
            const int32_t stride = width + 1;
            const size_t cells = size_t(stride) * kHeight;
            std::vector<T> input(cells);
            for (T& cell : input)
                cell = InterestingCell<T>(random);
            auto run = [&](const FeatureSet* pSet) {
                CCells<T> band(cells, offset);
                std::memcpy(band.Data(), input.data(), cells * sizeof(T));
                CCpuFeaturesOverride override;
                if (pSet)
                    Force(override, *pSet);
                else
                    override.ClearAll();
                // Works in place on band, which the lambda then copies out whole.
                ThresholdOpacity(BandRect{band.Data(), stride}, width, kHeight, eCellType);
                return std::vector<T>(band.Data(), band.Data() + cells);
            };
            const std::vector<T> expected = run(nullptr);
            for (const FeatureSet& set : sets)
                ASSERT_EQ(run(&set), expected) << set.Name() << " offset " << offset << " width " << width;
        }
    }
}

// Prints the notes for skipped variants once, before both variant tests run.
TEST(LineKernelVariants, YUVConversionEqualsTheScalarRule)
{
    ReportSkippedVariants();
    CheckYUVVariantsEqualScalar<int16_t>(CELL_INT16);
    CheckYUVVariantsEqualScalar<int32_t>(CELL_INT32);
}

TEST(LineKernelVariants, OpacityThresholdEqualsTheScalarRule)
{
    CheckThresholdVariantsEqualScalar<int16_t>(CELL_INT16);
    CheckThresholdVariantsEqualScalar<int32_t>(CELL_INT32);
}

// Only the choice is looked at here, so flags the machine lacks may be raised.
TEST(LineKernelVariants, PathFollowsTheFlagsAndTheFirstCell)
{
    // Static and 32-byte aligned: p32 lies on the boundary, p16 is 16 bytes past it (four int32
    // cells) and pOff is 4 bytes past it.
    alignas(32) static int32_t cells[16];
    const void* p32 = cells;
    const void* p16 = cells + 4;
    const void* pOff = cells + 1;
    struct Case {
        FeatureSet set;
        const void* pFirst;
        CellType eType;
        LineKernelPath expected;
    };
    // With AVX2 raised but the first cell 16 bytes off, int16 falls back to SSE3 and int32 to
    // SSE4.1. SSE4.1 alone serves int32 but not int16, and a cell type other than the two integer
    // ones always gets the scalar path.
    const Case cases[] = {
        {{true, true, true}, p32, CELL_INT16, LineKernelPath::Avx2},
        {{true, true, true}, p32, CELL_INT32, LineKernelPath::Avx2},
        {{true, true, true}, p16, CELL_INT16, LineKernelPath::Sse3},   // 16 bytes off: SSE despite AVX2
        {{true, true, true}, p16, CELL_INT32, LineKernelPath::Sse41},
        {{true, true, true}, pOff, CELL_INT16, LineKernelPath::Scalar},
        {{true, false, false}, p32, CELL_INT32, LineKernelPath::Scalar},  // no 32-bit SSE3 variant
        {{false, true, false}, p32, CELL_INT16, LineKernelPath::Scalar},
        {{false, true, false}, p32, CELL_INT32, LineKernelPath::Sse41},
        {{false, false, false}, p32, CELL_INT16, LineKernelPath::Scalar},
        {{true, true, true}, p32, QRX::SDK::CELL_UINT8, LineKernelPath::Scalar},
    };
    for (const Case& c : cases) {
        CCpuFeaturesOverride override;
        Force(override, c.set);
        EXPECT_EQ(ChooseLineKernelPath(c.pFirst, c.eType), c.expected) << c.set.Name() << " type " << c.eType;
    }
}

// ---- The in-place kernels: the rule's values, on rows long enough for every path and a tail ----

constexpr int32_t kRowCells = 37;

// red, green and blue are the values expected afterwards in the bands that held Y, U and V.
template <class T>
struct YUVCase {
    T Y, U, V;
    T red, green, blue;
};

// Each case fills one row of 37 equal cells per band, aligned on the boundary, and converts it
// under every runnable subset. Cell 0 onward must then hold the expected red, green and blue,
// which checks the vector body and the scalar tail alike.
template <class T>
void CheckYUVTable(CellType eCellType, const std::vector<YUVCase<T>>& cases)
{
    for (const FeatureSet& set : RunnableFeatureSets()) {
        CCpuFeaturesOverride override;
        Force(override, set);
        for (const YUVCase<T>& c : cases) {
            CCells<T> y(kRowCells, 0), u(kRowCells, 0), v(kRowCells, 0);
            for (int32_t i = 0; i < kRowCells; ++i) {
                y[i] = c.Y;
                u[i] = c.U;
                v[i] = c.V;
            }
            const BandRect bands[] = {{y.Data(), kRowCells}, {u.Data(), kRowCells}, {v.Data(), kRowCells}};
            ConvertYUVToRGB(bands, 3, kRowCells, 1, eCellType);
            for (int32_t i = 0; i < kRowCells; ++i) {
                // Only the first message names the cell, since all cells of a case hold the same
                // inputs.
                ASSERT_EQ(y[i], c.red) << set.Name() << " YUV " << c.Y << ' ' << c.U << ' ' << c.V << " cell " << i;
                ASSERT_EQ(u[i], c.green) << set.Name() << " YUV " << c.Y << ' ' << c.U << ' ' << c.V;
                ASSERT_EQ(v[i], c.blue) << set.Name() << " YUV " << c.Y << ' ' << c.U << ' ' << c.V;
            }
        }
    }
}

TEST(LineKernels, YUVConversionFollowsTheRule16)
{
    // In 16-bit cells the result is clamped to 0 to 255, so Y = 2400 gives 255 in every band.
    CheckYUVTable<int16_t>(CELL_INT16, {
                                           {1024, 0, 0, 129, 128, 129},  // the added 1 in red and blue
                                           {2400, 0, 0, 255, 255, 255},  // above 255: clamped
                                           {0, 0, -800, 0, 71, 1},       // below 0: clamped
                                           {0, -800, 0, 1, 34, 0},
                                           {1024, 400, -400, 59, 147, 218},
                                           {1024, -400, 400, 199, 109, 40},
                                           {1600, 400, 480, 255, 140, 255},
                                       });
}

TEST(LineKernels, YUVConversionFollowsTheRule32)
{
    // The same inputs in 32-bit cells give 301, 300 and 301 where 16-bit cells clamp to 255; only
    // 560000 reaches the 65535 ceiling.
    CheckYUVTable<int32_t>(CELL_INT32, {
                                           {1024, 0, 0, 129, 128, 129},
                                           {2400, 0, 0, 301, 300, 301},  // no clamp below 65535
                                           {0, 0, -800, 0, 71, 1},
                                           {1024, 400, -400, 59, 147, 218},
                                           {1600, 400, 480, 285, 140, 290},
                                           {8000, 800, -800, 861, 1037, 1178},
                                           {560000, 0, 0, 65535, 65535, 65535},
                                       });
}

// In 16-bit cells 560000 is no sample at all; its low 16 bits (-29824) go negative.
TEST(LineKernels, YUVConversionWrapsAt16Bits)
{
    // 560000 - 65536 * 9 is -29824, which fits in int16; with U and V at 0 every band is expected
    // to be 0.
    CheckYUVTable<int16_t>(CELL_INT16, {{static_cast<int16_t>(560000 - 65536 * 9), 0, 0, 0, 0, 0}});
}

// Opacity must be 0 below 1032 and 255 from 1032 up, including the type's minimum and maximum. It
// is checked both alone and as the fourth band of a conversion, so both kernels must apply the
// same threshold.
template <class T>
void CheckOpacityTable(CellType eCellType)
{
    struct Case {
        T value;
        T expected;
    };
    const Case cases[] = {{1031, 0}, {1032, 255}, {0, 0}, {-2000, 0}, {2040, 255}, {std::numeric_limits<T>::max(), 255},
                          {std::numeric_limits<T>::min(), 0}};
    for (const FeatureSet& set : RunnableFeatureSets()) {
        CCpuFeaturesOverride override;
        Force(override, set);
        for (const Case& c : cases) {
            // As a band of its own, and as the fourth band of a conversion.
            CCells<T> alone(kRowCells, 0), y(kRowCells, 0), u(kRowCells, 0), v(kRowCells, 0), a(kRowCells, 0);
            for (int32_t i = 0; i < kRowCells; ++i) {
                alone[i] = c.value;
                a[i] = c.value;
                // Y, U and V are set to zero so the conversion has defined inputs; only the fourth
                // band is checked.
                y[i] = u[i] = v[i] = 0;
            }
            ThresholdOpacity(BandRect{alone.Data(), kRowCells}, kRowCells, 1, eCellType);
            const BandRect bands[] = {
                {y.Data(), kRowCells}, {u.Data(), kRowCells}, {v.Data(), kRowCells}, {a.Data(), kRowCells}};
            ConvertYUVToRGB(bands, 4, kRowCells, 1, eCellType);
            for (int32_t i = 0; i < kRowCells; ++i) {
                ASSERT_EQ(alone[i], c.expected) << set.Name() << " value " << c.value;
                ASSERT_EQ(a[i], c.expected) << set.Name() << " fourth band, value " << c.value;
            }
        }
    }
}

TEST(LineKernels, OpacityIs255FromThreshold1032)
{
    CheckOpacityTable<int16_t>(CELL_INT16);
    CheckOpacityTable<int32_t>(CELL_INT32);
}

// Every call here has an unsupported cell type, a zero width, a negative height, a null band, a
// band count of 2 or 5, a null array or one null band pointer. Since 2000 is above the threshold,
// any write would change the cells, so all must stay 2000. The three bands share the same cells.
TEST(LineKernels, InPlaceKernelsIgnoreBadArguments)
{
    int16_t cells[4] = {2000, 2000, 2000, 2000};
    const BandRect band{cells, 4};
    const BandRect three[] = {band, band, band};
    ThresholdOpacity(band, 4, 1, QRX::SDK::CELL_UINT16);
    ThresholdOpacity(band, 0, 1, CELL_INT16);
    ThresholdOpacity(band, 4, -1, CELL_INT16);
    ThresholdOpacity(BandRect{}, 4, 1, CELL_INT16);
    ConvertYUVToRGB(three, 2, 4, 1, CELL_INT16);
    ConvertYUVToRGB(three, 5, 4, 1, CELL_INT16);
    ConvertYUVToRGB(nullptr, 3, 4, 1, CELL_INT16);
    const BandRect missing[] = {band, BandRect{}, band};
    ConvertYUVToRGB(missing, 3, 4, 1, CELL_INT16);
    for (const int16_t cell : cells)
        EXPECT_EQ(cell, 2000);
}

// ---- Nearest-sample resampling ----

TEST(LineKernels, NearestWithStepOneCopiesWithTheShift)
{
    // The shift is arithmetic, so negative values round toward minus infinity: -7 >> 3 gives -1
    // while 7 >> 3 gives 0.
    const int16_t source[] = {80, -80, 7, -7, 32767, -32768};
    int16_t destination[6] = {};
    EXPECT_TRUE(QRXResampleLineNearest16(destination, source, 0.0, 1.0, 6, 3));
    const int16_t expected[] = {10, -10, 0, -1, 4095, -4096};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(destination[i], expected[i]) << i;

    int32_t wide[6] = {};
    const int32_t wideSource[] = {800, -800, 1, 2, 3, 4};
    // Start 2.0 copies source cells 2 to 5 into the first four destination cells and leaves the
    // last two untouched.
    EXPECT_TRUE(QRXResampleLineNearest32(wide, wideSource, 2.0, 1.0, 4, 0));
    EXPECT_EQ(std::vector<int32_t>(wide, wide + 6), (std::vector<int32_t>{1, 2, 3, 4, 0, 0}));
}

TEST(LineKernels, NearestWithHalfStepUsesEachCellTwice)
{
    const int32_t source[] = {1, 2, 3, 4};
    int32_t destination[8] = {};
    // Step 0.5 takes source cell i / 2 for destination i, e.g. destination 5 takes cell 2, which
    // holds 3.
    EXPECT_TRUE(QRXResampleLineNearest32(destination, source, 0.0, 0.5, 8, 0));
    EXPECT_EQ(std::vector<int32_t>(destination, destination + 8), (std::vector<int32_t>{1, 1, 2, 2, 3, 3, 4, 4}));
}

// A step of 1/3 keeps 21,845/65,536: the position falls a whole cell behind after 196,608 cells.
TEST(LineKernels, NearestStepKeepsSixteenFractionBits)
{
    // A few cells past 196,608 are checked; the largest index read is 65535, inside the 65540
    // source cells.
    constexpr uint32_t kCount = 196608 + 4;
    std::vector<int32_t> source(65540);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<int32_t>(i);
    std::vector<int32_t> destination(kCount, -1);
    EXPECT_TRUE(QRXResampleLineNearest32(destination.data(), source.data(), 0.0, 1.0 / 3.0, kCount, 0));
    for (uint32_t i = 0; i < kCount; ++i)
        ASSERT_EQ(destination[i], static_cast<int32_t>(uint64_t{i} * 21845 >> 16)) << i;
    EXPECT_EQ(destination[196608], 65535);  // the exact position is 65536
}

// Start times 65536 is truncated to unsigned 64 bits with the x86 rule and the walk wraps: 2^47 + 1
// gives 2^63 + 2^16, whose position shifted into 32.32 is 1; NaN gives 2^63, position 0.
TEST(LineKernels, NearestStartTakesTheUnsignedConversion)
{
    const int16_t source[] = {8, 16, 24};
    int16_t destination[2] = {};
    EXPECT_TRUE(QRXResampleLineNearest16(destination, source, 140737488355329.0, 1.0, 2, 3));
    EXPECT_EQ(destination[0], 2);
    EXPECT_EQ(destination[1], 3);
    // NaN with step 0 keeps both cells at the position the comment gives, 0, so both get 8 >> 3 =
    // 1.
    EXPECT_TRUE(QRXResampleLineNearest16(destination, source, std::nan(""), 0.0, 2, 3));
    EXPECT_EQ(destination[0], 1);
    EXPECT_EQ(destination[1], 1);
}

// A shift of 16 on 16-bit cells leaves only the sign: -5 gives -1 and 100 gives 0.
TEST(LineKernels, NearestShiftsOfTheCellWidthOrMoreLeaveTheSign)
{
    const int16_t source[] = {-5, 100};
    int16_t destination[2] = {};
    EXPECT_TRUE(QRXResampleLineNearest16(destination, source, 0.0, 1.0, 2, 16));
    EXPECT_EQ(destination[0], -1);
    EXPECT_EQ(destination[1], 0);
}

// A count of 0 succeeds and writes nothing, even with null pointers; a null pointer with count 1
// fails, and the destination is still untouched.
TEST(LineKernels, NearestCountZeroWritesNothing)
{
    const int16_t source[] = {8};
    int16_t destination[1] = {99};
    EXPECT_TRUE(QRXResampleLineNearest16(destination, source, 0.0, 1.0, 0, 0));
    EXPECT_EQ(destination[0], 99);
    EXPECT_TRUE(QRXResampleLineNearest16(nullptr, nullptr, 0.0, 1.0, 0, 0));
    EXPECT_FALSE(QRXResampleLineNearest16(destination, nullptr, 0.0, 1.0, 1, 0));
    EXPECT_FALSE(QRXResampleLineNearest32(nullptr, nullptr, 0.0, 1.0, 1, 0));
    EXPECT_EQ(destination[0], 99);
}

// ---- Bilinear resampling ----

struct BilinearCase {
    // The rows hold column -1 at index 0 and are passed one cell in, so the kernel may read one
    // cell to the left of its start.
    const char* name;
    std::vector<int32_t> upper;  // from column -1
    std::vector<int32_t> lower;
    double start;
    double step;
    // The lower row's share of the mix, e.g. 0.25 with the upper row 0 and the lower row 100 gives
    // 25.
    double weight;
    uint32_t shift;
    // The FE_ rounding mode active during the call.
    int roundingMode;
    std::vector<int32_t> expected;
};

// Converts the case's rows to T, runs the 16- or 32-bit kernel by cell size under the case's
// rounding mode and widens the result to int32 for comparison. The destination length is taken
// from the expected values.
template <class T>
std::vector<int32_t> RunBilinear(const BilinearCase& c)
{
    const std::vector<T> upper(c.upper.begin(), c.upper.end());
    const std::vector<T> lower(c.lower.begin(), c.lower.end());
    std::vector<T> destination(c.expected.size(), 0);
    bool bResult;
    {
        // The mode is reset to nearest when this block ends, before EXPECT_TRUE and the caller's
        // comparisons run.
        CRoundingMode mode(c.roundingMode);
        if constexpr (sizeof(T) == 2)
            bResult = QRXResampleLineBilinear16(destination.data(), upper.data() + 1, lower.data() + 1, c.shift,
                                                c.start, c.step, c.weight, static_cast<int32_t>(destination.size()));
        else
            bResult = QRXResampleLineBilinear32(destination.data(), upper.data() + 1, lower.data() + 1, c.shift,
                                                c.start, c.step, c.weight, static_cast<int32_t>(destination.size()));
    }
    EXPECT_TRUE(bResult);
    return std::vector<int32_t>(destination.begin(), destination.end());
}

TEST(LineKernels, BilinearFollowsTheRule)
{
    const std::vector<int32_t> zeros(6, 0);
    // In "254.9 at nearest", cells 254 and 255 mix with weights 0.1 and 0.9 to 254.9, which gives
    // 255 at nearest and 254 when rounding downward. In "shift after rounding", 80 and 160 mix to
    // 120 and 120 >> 3 is 15, while -80 and -168 mix to -124, which shifts to -16.
    const BilinearCase cases[] = {
        // Start 0, step 1: cell i mixes cells i - 1 and i half and half (column -1 first).
        {"half and half", {10, 20, 40, 80, 160}, {10, 20, 40, 80, 160}, 0.0, 1.0, 0.0, 0, FE_TONEAREST, {15, 30, 60, 120}},
        // A whole position takes cell k - 1 of the upper row unmixed when the weight is 0.
        {"whole positions", {10, 20, 40, 80, 160}, {0, 0, 0, 0, 0}, 0.5, 1.0, 0.0, 0, FE_TONEAREST, {20, 40, 80}},
        {"lower row's share", {0, 0, 0, 0}, {100, 100, 100, 100}, 0.5, 1.0, 0.25, 0, FE_TONEAREST, {25, 25}},
        {"both directions", {0, 0, 40, 0}, {0, 0, 0, 80}, 1.25, 1.0, 0.5, 0, FE_TONEAREST, {15, 35}},
        {"up-sampling by 4", {0, 0, 100, 100}, {0, 0, 100, 100}, 0.0, 0.25, 0.0, 0, FE_TONEAREST,
         {0, 0, 0, 25, 50, 75}},
        {"2.5 to 2, 3.5 to 4", {0, 2, 3, 4}, {0, 2, 3, 4}, 1.0, 1.0, 0.0, 0, FE_TONEAREST, {2, 4}},
        {"254.9 at nearest", {0, 254, 255}, {0, 254, 255}, 1.4, 1.0, 0.0, 0, FE_TONEAREST, {255}},
        {"254.9 rounding down", {0, 254, 255}, {0, 254, 255}, 1.4, 1.0, 0.0, 0, FE_DOWNWARD, {254}},
        {"shift after rounding", {0, 80, 160, -80, -168}, zeros, 1.0, 1.0, 0.0, 3, FE_TONEAREST, {15, 5, -16}},
    };
    // Each case runs on both cell widths, so all values are chosen to fit in int16.
    for (const BilinearCase& c : cases) {
        EXPECT_EQ(RunBilinear<int16_t>(c), c.expected) << c.name << " (16-bit)";
        EXPECT_EQ(RunBilinear<int32_t>(c), c.expected) << c.name << " (32-bit)";
    }
    // Checks that CRoundingMode set to-nearest again after the downward case.
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
}

// The 32-bit kernel reaches values whose single-precision rounding shows: 16,777,217 is not a
// single and becomes 16,777,216 at nearest; 2^31 - 1 rounds up to 2^31, outside the 32-bit range.
TEST(LineKernels, BilinearRoundsThroughSinglePrecision)
{
    // In "full-range difference" the exact mix is -0.5, which rounds to 0 at nearest.
    const BilinearCase cases[] = {
        {"2^24 + 1", {0, 16777217, 0}, {0, 16777217, 0}, 0.5, 1.0, 0.0, 0, FE_TONEAREST, {16777216}},
        {"2^31 - 1", {0, INT32_MAX, 0}, {0, INT32_MAX, 0}, 0.5, 1.0, 0.0, 0, FE_TONEAREST, {INT32_MIN}},
        // The difference of the two cells is taken exactly, not wrapped to 32 bits: the mix is -0.5.
        {"full-range difference", {INT32_MIN, INT32_MAX}, {INT32_MIN, INT32_MAX}, 0.0, 1.0, 0.5, 0, FE_TONEAREST,
         {0}},
    };
    for (const BilinearCase& c : cases)
        EXPECT_EQ(RunBilinear<int32_t>(c), c.expected) << c.name;
}

// A count of 0 or below succeeds without writing, and a null row with count 1 fails without
// writing to either destination.
TEST(LineKernels, BilinearCountZeroOrBelowWritesNothing)
{
    const int16_t row[] = {8, 8};
    int16_t destination[1] = {99};
    EXPECT_TRUE(QRXResampleLineBilinear16(destination, row + 1, row + 1, 0, 0.0, 1.0, 0.0, 0));
    EXPECT_TRUE(QRXResampleLineBilinear16(destination, row + 1, row + 1, 0, 0.0, 1.0, 0.0, -5));
    EXPECT_EQ(destination[0], 99);
    EXPECT_FALSE(QRXResampleLineBilinear16(destination, nullptr, row + 1, 0, 0.0, 1.0, 0.0, 1));
    int32_t wide[1] = {99};
    EXPECT_FALSE(QRXResampleLineBilinear32(wide, nullptr, nullptr, 0, 0.0, 1.0, 0.0, 1));
    EXPECT_EQ(destination[0], 99);
    EXPECT_EQ(wide[0], 99);
}

}  // namespace
