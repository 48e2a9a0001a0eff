#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "jpc/codestream/quantisation.h"
#include "jpc/t1/coefficient_output.h"
#include "tests/support/cpu_features_override.h"

namespace QRX::JPC::detail {
namespace {

// A block's column state words (with their border) and magnitude cells as a decoder holds them, with
// the magnitude rows placed `nMisalign` cells past a 16-byte boundary.
template <class T>
class CBlockPlanes {
public:
    CBlockPlanes(int32_t nWidth, int32_t nHeight, int32_t nMisalign = 0)
        : m_nWidth(nWidth), m_nHeight(nHeight), m_nStateStride(nWidth + 2),
          m_nMagnitudeStride(4 * nWidth + 8), m_nMisalign(nMisalign),
          m_vState(static_cast<size_t>(m_nStateStride) * ((nHeight + 3) / 4 + 2), 0),
          m_vMagnitudes(static_cast<size_t>(m_nMagnitudeStride) * (nHeight / 4 + 1) + 16 + 8, T(3))
    {
    }

    SCoefficientPlanes<T> Planes()
    {
        SCoefficientPlanes<T> planes;
        planes.m_pState = m_vState.data() + m_nStateStride + 1;
        planes.m_nStateStride = m_nStateStride;
        planes.m_pMagnitudes = FirstCell();
        planes.m_nMagnitudeStride = m_nMagnitudeStride;
        planes.m_nWidth = m_nWidth;
        planes.m_nHeight = m_nHeight;
        return planes;
    }

    uint32_t& Word(int32_t x, int32_t y) { return m_vState[(y / 4 + 1) * m_nStateStride + x + 1]; }
    T& Magnitude(int32_t x, int32_t y) { return FirstCell()[(y / 4) * m_nMagnitudeStride + 4 * x + y % 4]; }

    // A significant coefficient with its sign, refine bit and magnitude cell.
    void Set(int32_t x, int32_t y, T magnitude, bool bNegative = false, bool bRefined = false)
    {
        const int32_t r = y % 4;
        Word(x, y) |= (1u << (4 + 3 * r)) | (bNegative ? 1u << (19 + 3 * r) : 0) | (bRefined ? 1u << (20 + 3 * r) : 0);
        Magnitude(x, y) = magnitude;
    }
    bool IsSignificant(int32_t x, int32_t y) { return (Word(x, y) >> (4 + 3 * (y % 4))) & 1; }

    int32_t m_nWidth, m_nHeight;

private:
    T* FirstCell()
    {
        auto address = reinterpret_cast<uintptr_t>(m_vMagnitudes.data());
        const uintptr_t aligned = (address + 15) & ~uintptr_t{15};
        return reinterpret_cast<T*>(aligned) + m_nMisalign;
    }

    int32_t m_nStateStride, m_nMagnitudeStride, m_nMisalign;
    std::vector<uint32_t> m_vState;
    std::vector<T> m_vMagnitudes;
};

// An output block of any cell type, filled with a marker so that unwritten cells show.
class COutputBlock {
public:
    COutputBlock(int32_t nWidth, int32_t nHeight, SDK::CellType eType) : m_Buffer(uint32_t(nWidth), uint32_t(nHeight), eType, 0)
    {
        if (m_Buffer.GetData() != nullptr)
            std::memset(m_Buffer.GetData(), 0x5A, size_t(m_Buffer.GetStride()) * nHeight * QRXCellSize(eType));
    }
    template <class O>
    O At(int32_t x, int32_t y) const
    {
        return static_cast<const O*>(m_Buffer.GetData())[ptrdiff_t{y} * m_Buffer.GetStride() + x];
    }
    int64_t Integer(int32_t x, int32_t y) const
    {
        switch (m_Buffer.GetCellType()) {
        case SDK::CELL_INT16:
            return At<int16_t>(x, y);
        case SDK::CELL_INT32:
            return At<int32_t>(x, y);
        default:
            return At<int64_t>(x, y);
        }
    }
    SDK::CBuffer2D m_Buffer;
};

// Scalar expounded quantisation with the one step (mantissa 1024, exponent 10): V = 0.375 at depth 8.
CQuantizationParameter WorkedQuantisation()
{
    CQuantizationParameter quantisation;
    quantisation.m_eStyle = QUANTIZATION_SCALAR_EXPOUNDED;
    quantisation.m_vStepSizes = {{1024, 10}};
    return quantisation;
}

template <class T>
class CoefficientOutput : public ::testing::Test {};
using DecoderWidths = ::testing::Types<int16_t, int32_t, int64_t>;
TYPED_TEST_SUITE(CoefficientOutput, DecoderWidths);

constexpr SDK::CellType kIntegerCells[] = {SDK::CELL_INT16, SDK::CELL_INT32, SDK::CELL_INT64};

TYPED_TEST(CoefficientOutput, MidPointReconstructionOfTheWorkedValues)
{
    using T = TypeParam;
    for (SDK::CellType eType : kIntegerCells) {
        // Stopped after the cleanup pass of bit position 3 with bits 101: 11 -> 88 -> 44, the middle of 40..48.
        CBlockPlanes<T> stoppedAtThree(3, 5);
        stoppedAtThree.Set(1, 4, 11);
        ScaleMagnitudes(stoppedAtThree.Planes(), 3);
        COutputBlock out(3, 5, eType);
        ASSERT_TRUE(WriteCoefficients(stoppedAtThree.Planes(), out.m_Buffer, 0));
        EXPECT_EQ(out.Integer(1, 4), 44);
        EXPECT_EQ(out.Integer(0, 4), 0);
        EXPECT_EQ(out.Integer(2, 0), 0);

        // Last pass a significance pass of bit position 2: the refined 7 doubles to 14 and scales to
        // 56 (28, the middle of 24..32); the newcomer's 3 scales to 12 (6, the middle of 4..8).
        // Both as two walks and as one, the shift doubling the refined cells.
        for (const bool bFused : {false, true}) {
            CBlockPlanes<T> afterSignificance(2, 4);
            afterSignificance.Set(0, 1, 7, false, true);
            afterSignificance.Set(1, 2, 3, true, false);
            if (bFused) {
                ScaleMagnitudes(afterSignificance.Planes(), 2, true);
            } else {
                RescaleUnrefined(afterSignificance.Planes());
                ScaleMagnitudes(afterSignificance.Planes(), 2);
            }
            COutputBlock out2(2, 4, eType);
            ASSERT_TRUE(WriteCoefficients(afterSignificance.Planes(), out2.m_Buffer, 0));
            EXPECT_EQ(out2.Integer(0, 1), 28) << bFused;
            EXPECT_EQ(out2.Integer(1, 2), -6) << bFused;
        }

        // ROI shift 4: background G = 20 stays (10); region G = 1600 becomes 100 (50). G = 7 negative: -3.
        CBlockPlanes<T> roi(4, 1);
        roi.Set(0, 0, 20);
        roi.Set(1, 0, 1600);
        roi.Set(2, 0, 7, true);
        roi.Set(3, 0, 32);  // exactly 2^(s+1): in the region
        COutputBlock out3(4, 1, eType);
        ASSERT_TRUE(WriteCoefficients(roi.Planes(), out3.m_Buffer, 4));
        EXPECT_EQ(out3.Integer(0, 0), 10);
        EXPECT_EQ(out3.Integer(1, 0), 50);
        EXPECT_EQ(out3.Integer(2, 0), -3);
        EXPECT_EQ(out3.Integer(3, 0), 1);
        ASSERT_TRUE(WriteCoefficients(roi.Planes(), out3.m_Buffer, 0));
        EXPECT_EQ(out3.Integer(1, 0), 800);
    }
}

TYPED_TEST(CoefficientOutput, BitPlaneZeroDecodedWritesTheExactValue)
{
    using T = TypeParam;
    CBlockPlanes<T> planes(1, 2);
    planes.Set(0, 0, 2 * 37 + 1);
    planes.Set(0, 1, 2 * 12 + 1, true);
    ScaleMagnitudes(planes.Planes(), 0);
    COutputBlock out(1, 2, SDK::CELL_INT32);
    ASSERT_TRUE(WriteCoefficients(planes.Planes(), out.m_Buffer, 0));
    EXPECT_EQ(out.Integer(0, 0), 37);
    EXPECT_EQ(out.Integer(0, 1), -12);
}

TYPED_TEST(CoefficientOutput, DequantisedOutputOfTheWorkedValue)
{
    using T = TypeParam;
    const CQuantizationParameter quantisation = WorkedQuantisation();
    SDequantisation parameters;
    parameters.m_pQuantisation = &quantisation;
    parameters.m_nComponentDepth = 8;
    EXPECT_EQ(DequantisationStep(parameters), 0.375f);
    EXPECT_EQ(ReconstructionOffset(parameters), 0.0f);

    CBlockPlanes<T> planes(3, 1);
    planes.Set(0, 0, 9);
    planes.Set(1, 0, 9, true);
    planes.Set(2, 0, 0);
    COutputBlock out(3, 1, SDK::CELL_IEEE4);
    ASSERT_TRUE(WriteDequantisedCoefficients(planes.Planes(), out.m_Buffer, parameters));
    EXPECT_EQ(out.At<float>(0, 0), 1.6875f);  // G / 2 = 4.5 (the mid-point of bit-plane 0), times 0.375
    EXPECT_EQ(out.At<float>(1, 0), -1.6875f);
    EXPECT_EQ(out.At<float>(2, 0), 0.0f);

    // With a parameter, W = 2^(Mb - N) x parameter joins the magnitude: (4.5 + 0.5 x 2) x 0.375.
    parameters.m_nMagnitudeBitplanes = 9;
    parameters.m_nDecodedBitplanes = 8;
    parameters.m_fReconstructionParameter = 0.5f;
    ASSERT_TRUE(WriteDequantisedCoefficients(planes.Planes(), out.m_Buffer, parameters));
    EXPECT_EQ(out.At<float>(0, 0), 2.0625f);
    EXPECT_EQ(out.At<float>(1, 0), -2.0625f);

    // ROI shift 2: the region's G = 36 counts as 9 with its half kept, the background's G = 5 as is.
    CBlockPlanes<T> roi(2, 1);
    roi.Set(0, 0, 36);
    roi.Set(1, 0, 5, true);
    parameters.m_nRoiShift = 2;
    parameters.m_fReconstructionParameter = 0.0f;
    COutputBlock out2(2, 1, SDK::CELL_IEEE4);
    ASSERT_TRUE(WriteDequantisedCoefficients(roi.Planes(), out2.m_Buffer, parameters));
    EXPECT_EQ(out2.At<float>(0, 0), 4.5f * 0.375f);
    EXPECT_EQ(out2.At<float>(1, 0), -2.5f * 0.375f);
}

TEST(DequantisationStep, OutOfRangeValuesStayDefined)
{
    CQuantizationParameter quantisation;
    quantisation.m_eStyle = QUANTIZATION_SCALAR_EXPOUNDED;
    quantisation.m_vStepSizes = {{0, 0}};
    SDequantisation parameters;
    parameters.m_pQuantisation = &quantisation;
    parameters.m_nBand = 4;
    EXPECT_EQ(DequantisationStep(parameters), 1.0f);  // not a band
    parameters.m_nBand = 1;
    parameters.m_nResolutionLevel = 2;
    EXPECT_EQ(DequantisationStep(parameters), 1.0f);  // no such entry
    parameters.m_nBand = 0;
    parameters.m_nComponentDepth = 40;                // 2^40: past a 32-bit shift, exact in single precision
    EXPECT_EQ(DequantisationStep(parameters), std::ldexp(1.0f, 40));
    parameters.m_nMagnitudeBitplanes = 255;           // the default parameter keeps W at 0, never 0 x infinity
    EXPECT_EQ(ReconstructionOffset(parameters), 0.0f);
    parameters.m_fReconstructionParameter = 0.5f;
    parameters.m_nDecodedBitplanes = 250;
    EXPECT_EQ(ReconstructionOffset(parameters), 16.0f);
    // Under no quantisation the stored fields are read as they are: mantissa field 9, exponent field 0.
    quantisation.m_eStyle = QUANTIZATION_NONE;
    quantisation.m_vStepSizes = {{9, 0}};
    parameters.m_nComponentDepth = 8;
    EXPECT_EQ(DequantisationStep(parameters), (1.0f + 9.0f / 2048.0f) * 256.0f);
}

TEST(CoefficientOutputWrapping, ValuesBeyondTheCellWrapAndHugeShiftsClear)
{
    // A 16-bit G of 0x8001 (wrapped) halves arithmetically in 16 bits.
    CBlockPlanes<int16_t> narrow(2, 1);
    narrow.Set(0, 0, static_cast<int16_t>(0x8001));
    narrow.Set(1, 0, 3);
    COutputBlock out(2, 1, SDK::CELL_INT16);
    ASSERT_TRUE(WriteCoefficients(narrow.Planes(), out.m_Buffer, 0));
    EXPECT_EQ(out.Integer(0, 0), -16384);
    // A shift of the cell width or more leaves 0.
    ScaleMagnitudes(narrow.Planes(), 16);
    EXPECT_EQ(narrow.Magnitude(1, 0), 0);

    // The 32-bit decoder into 16-bit cells keeps the low 16 bits of its 32-bit value: a coefficient of
    // 2^14 or more (G = 0x9003) that fits 16 bits comes out whole, a larger one wraps.
    CBlockPlanes<int32_t> wide(3, 1);
    wide.Set(0, 0, 0x9003);
    wide.Set(1, 0, 0x9003, true);
    wide.Set(2, 0, 0x18003);
    COutputBlock out16(3, 1, SDK::CELL_INT16);
    ASSERT_TRUE(WriteCoefficients(wide.Planes(), out16.m_Buffer, 0));
    EXPECT_EQ(out16.Integer(0, 0), 18433);
    EXPECT_EQ(out16.Integer(1, 0), -18433);
    EXPECT_EQ(out16.Integer(2, 0), -16383);
    COutputBlock out32(3, 1, SDK::CELL_INT32);
    ASSERT_TRUE(WriteCoefficients(wide.Planes(), out32.m_Buffer, 0));
    EXPECT_EQ(out32.Integer(2, 0), 0xC001);

    // ROI shifts whose threshold the width cannot hold leave every value in the background.
    for (uint8_t shift : {14, 15, 30, 31, 62, 63, 200}) {
        CBlockPlanes<int64_t> planes(1, 1);
        planes.Set(0, 0, INT64_MAX);
        COutputBlock out64(1, 1, SDK::CELL_INT64);
        ASSERT_TRUE(WriteCoefficients(planes.Planes(), out64.m_Buffer, shift));
        EXPECT_EQ(out64.Integer(0, 0), shift < 62 ? (INT64_MAX >> shift) >> 1 : INT64_MAX >> 1) << int{shift};
    }
}

TEST(CoefficientOutputTypes, OtherCellTypesAndSmallBlocksAreLeftUntouched)
{
    CBlockPlanes<int32_t> planes(4, 4);
    planes.Set(1, 1, 9);
    for (SDK::CellType eType : {SDK::CELL_UINT8, SDK::CELL_UINT16, SDK::CELL_IEEE8, SDK::CELL_INT8}) {
        COutputBlock out(4, 4, eType);
        EXPECT_FALSE(WriteCoefficients(planes.Planes(), out.m_Buffer, 0));
        EXPECT_FALSE(WriteDequantisedCoefficients(planes.Planes(), out.m_Buffer, SDequantisation{}));
        EXPECT_EQ(static_cast<const uint8_t*>(out.m_Buffer.GetData())[0], 0x5A);
    }
    COutputBlock small(3, 4, SDK::CELL_INT32);
    EXPECT_FALSE(WriteCoefficients(planes.Planes(), small.m_Buffer, 0));
    EXPECT_EQ(small.At<uint32_t>(0, 0), 0x5A5A5A5Au);
    SDK::CBuffer2D empty;
    EXPECT_FALSE(WriteCoefficients(planes.Planes(), empty, 0));

    // A block of width or height 0 writes nothing and succeeds.
    CBlockPlanes<int32_t> none(0, 5);
    COutputBlock zero(1, 1, SDK::CELL_INT32);
    EXPECT_TRUE(WriteCoefficients(none.Planes(), zero.m_Buffer, 0));
    EXPECT_EQ(zero.At<uint32_t>(0, 0), 0x5A5A5A5Au);
}

// The 16- and 32-bit ScaleMagnitudes on the SSE2 path (taken under SSE2 or SSE3) against the scalar
// one: every significant cell equal, so every output equal, for all widths up to several vector
// groups, partial stripes, misaligned rows and shift counts up to and past the cell width. With the
// doubling of refined cells, every path must give what RescaleUnrefined followed by the plain shift
// gives.
template <class T>
void ExpectScaleMagnitudesPathsAgree()
{
    std::mt19937 random(11);
    const uint8_t shifts[] = {0, 1, 2, 5, 13, 14, 15, 16, 17, 30, 31, 32, 33, 200, 255};
    for (int32_t width = 0; width <= 19; ++width) {
        for (int32_t height : {1, 3, 4, 5, 8, 11}) {
            for (int32_t misalign = 0; misalign < 8; misalign += 3) {
                for (uint8_t shift : shifts) {
                    for (bool bDouble : {false, true}) {
                        const uint32_t seed = random();
                        // Every copy gets the same content at the same misalignment.
                        auto make = [&] {
                            CBlockPlanes<T> planes(width, height, misalign);
                            std::mt19937 cells(seed);
                            for (int32_t y = 0; y < height; ++y) {
                                for (int32_t x = 0; x < width; ++x) {
                                    planes.Magnitude(x, y) = static_cast<T>(cells());
                                    if (cells() % 3 != 0)
                                        planes.Set(x, y, static_cast<T>(cells() | 1), cells() & 1, cells() & 1);
                                }
                            }
                            return planes;
                        };
                        CBlockPlanes<T> reference = make();
                        if (bDouble)
                            RescaleUnrefined(reference.Planes());
                        ScaleMagnitudesScalar(reference.Planes(), shift);
                        auto expectReference = [&](CBlockPlanes<T>& candidate, const char* pPath) {
                            for (int32_t y = 0; y < height; ++y) {
                                for (int32_t x = 0; x < width; ++x) {
                                    if (reference.IsSignificant(x, y)) {
                                        ASSERT_EQ(candidate.Magnitude(x, y), reference.Magnitude(x, y))
                                            << pPath << " " << width << "x" << height << " misalign " << misalign
                                            << " shift " << int{shift} << " double " << bDouble;
                                    }
                                }
                            }
                        };
                        for (auto flag : {&QRXCpuFeatureRecord::m_bSSE2, &QRXCpuFeatureRecord::m_bSSE3}) {
                            CBlockPlanes<T> candidate = make();
                            test::CCpuFeaturesOverride override;
                            override.ClearAll().Set(flag, true);
                            ScaleMagnitudes(candidate.Planes(), shift, bDouble);
                            expectReference(candidate, "vector");
                        }
                        CBlockPlanes<T> fusedScalar = make();
                        ScaleMagnitudesScalar(fusedScalar.Planes(), shift, bDouble);
                        expectReference(fusedScalar, "scalar");
                        CBlockPlanes<T> scalar = make();
                        test::CCpuFeaturesOverride override;
                        override.ClearAll();
                        ScaleMagnitudes(scalar.Planes(), shift, bDouble);
                        for (int32_t y = 0; y < height; ++y) {
                            for (int32_t x = 0; x < width; ++x)
                                ASSERT_EQ(scalar.Magnitude(x, y), reference.Magnitude(x, y));
                        }
                    }
                }
            }
        }
    }
}

TEST(ScaleMagnitudesPaths, TheVectorPathMatchesTheScalarOneOnEverySignificantCell)
{
    ExpectScaleMagnitudesPathsAgree<int16_t>();
    ExpectScaleMagnitudesPathsAgree<int32_t>();
}

// A block of random content: garbage in insignificant cells, and significant ones of G = 0, 3, the
// width's extremes and any value of the width with either sign.
template <class T>
CBlockPlanes<T> RandomPlanes(int32_t nWidth, int32_t nHeight, std::mt19937& random)
{
    constexpr T kEdgeValues[] = {0, 3, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()};
    CBlockPlanes<T> planes(nWidth, nHeight);
    for (int32_t y = 0; y < nHeight; ++y) {
        for (int32_t x = 0; x < nWidth; ++x) {
            planes.Magnitude(x, y) = static_cast<T>(random());
            const uint32_t pick = random() % 8;
            if (pick < 4)
                planes.Set(x, y, kEdgeValues[pick], random() & 1);
            else if (pick < 6)
                planes.Set(x, y, static_cast<T>(random()), random() & 1, random() & 1);
        }
    }
    return planes;
}

// Runs f(planes, scalar output, vector output) for random blocks of widths around the four-column
// groups and heights with and without partial stripes, outputs of eType.
template <class T, class F>
void ForEachRandomBlock(std::mt19937& random, F f, SDK::CellType eType)
{
    for (int32_t width : {1, 3, 4, 5, 7, 8, 12, 13, 64}) {
        for (int32_t height : {1, 3, 4, 5, 8, 11, 64}) {
            CBlockPlanes<T> planes = RandomPlanes<T>(width, height, random);
            COutputBlock scalar(width, height, eType), vector(width, height, eType);
            f(planes, scalar, vector);
        }
    }
}

// Writes the scalar block with every vector flag off, then the vector block with SSE2 alone and with
// SSE3 alone, comparing every cell after each (checkCell(x, y) holds the assertion).
template <class Write, class CheckCell>
void ExpectPathsAgree(COutputBlock& scalar, COutputBlock& vector, Write write, CheckCell checkCell)
{
    {
        test::CCpuFeaturesOverride override;
        override.ClearAll();
        ASSERT_TRUE(write(scalar));
    }
    for (auto flag : {&QRXCpuFeatureRecord::m_bSSE2, &QRXCpuFeatureRecord::m_bSSE3}) {
        test::CCpuFeaturesOverride override;
        override.ClearAll().Set(flag, true);
        ASSERT_TRUE(write(vector));
        for (int32_t y = 0; y < int32_t(vector.m_Buffer.GetHeight()); ++y) {
            for (int32_t x = 0; x < int32_t(vector.m_Buffer.GetWidth()); ++x) {
                checkCell(x, y);
                if (testing::Test::HasFailure())
                    return;
            }
        }
    }
}

// The dequantised output's SSE2 path (16- and 32-bit decoders, no ROI) against the scalar one, bit for
// bit over the whole block: widths around the four-column groups, partial stripes, G = 0 among
// significant cells, magnitudes past float's exact range, wrapped ones, and offsets and steps that give
// negative zeros, infinities and the NaN of 0 x infinity.
template <class T>
void ExpectDequantisedPathsAgree()
{
    struct SCase {
        const char* name;
        uint8_t depth;
        float reconstruction;  // with Mb = N + 1: W = 2 x this
    };
    const SCase cases[] = {
        {"step 0.375, no offset", 8, 0.0f},
        {"step 0.375, offset 1", 8, 0.5f},
        {"negative offset -3 cancels G = 3", 8, -1.5f},
        {"infinite step", 255, 0.0f},
        {"infinite step times 0", 255, -1.5f},
    };
    const CQuantizationParameter quantisation = WorkedQuantisation();
    std::mt19937 random(29);
    for (const SCase& entry : cases) {
        SDequantisation parameters;
        parameters.m_pQuantisation = &quantisation;
        parameters.m_nComponentDepth = entry.depth;
        parameters.m_nMagnitudeBitplanes = 9;
        parameters.m_nDecodedBitplanes = 8;
        parameters.m_fReconstructionParameter = entry.reconstruction;
        ForEachRandomBlock<T>(random, [&](CBlockPlanes<T>& planes, COutputBlock& scalar, COutputBlock& vector) {
            ExpectPathsAgree(
                scalar, vector,
                [&](COutputBlock& out) { return WriteDequantisedCoefficients(planes.Planes(), out.m_Buffer, parameters); },
                [&](int32_t x, int32_t y) {
                    const float a = scalar.At<float>(x, y), b = vector.At<float>(x, y);
                    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << entry.name << ", " << planes.m_nWidth << "x"
                                                                 << planes.m_nHeight << " at " << x << "," << y
                                                                 << ": " << a << " against " << b;
                });
        }, SDK::CELL_IEEE4);
    }
}

TEST(DequantisedOutputPaths, TheVectorPathWritesTheScalarPathsBits)
{
    ExpectDequantisedPathsAgree<int16_t>();
    ExpectDequantisedPathsAgree<int32_t>();
}

// The scaling folded into the output walk against the two walks, ScaleMagnitudes and then the output
// with every vector flag off: the same float bits over the whole block with no vector flag, SSE2 alone
// and SSE3 alone, for widths around the four-column groups, partial stripes, shifts up to and past the
// cell width, with and without the doubling of refined cells.
template <class T>
void ExpectScalingInTheOutputWalkAgrees()
{
    const CQuantizationParameter quantisation = WorkedQuantisation();
    SDequantisation parameters;
    parameters.m_pQuantisation = &quantisation;
    parameters.m_nComponentDepth = 8;
    parameters.m_nMagnitudeBitplanes = 9;
    parameters.m_nDecodedBitplanes = 8;
    parameters.m_fReconstructionParameter = 0.5f;
    const test::SNamedCpuFlag flags[] = {{"no vector flag", nullptr},
                                         {"SSE2 alone", &QRXCpuFeatureRecord::m_bSSE2},
                                         {"SSE3 alone", &QRXCpuFeatureRecord::m_bSSE3}};
    std::mt19937 random(37);
    for (uint8_t shift : {0, 1, 5, 14, 15, 16, 17, 31, 32, 200}) {
        for (bool bDouble : {false, true}) {
            for (int32_t width : {1, 3, 4, 5, 7, 8, 12, 13, 64}) {
                for (int32_t height : {1, 3, 4, 5, 8, 11, 64}) {
                    // Every copy of the planes is made from the same seed: the walks change them.
                    const uint32_t seed = random();
                    auto make = [&] {
                        std::mt19937 cells(seed);
                        return RandomPlanes<T>(width, height, cells);
                    };
                    COutputBlock twoWalks(width, height, SDK::CELL_IEEE4);
                    {
                        CBlockPlanes<T> planes = make();
                        test::CCpuFeaturesOverride override;
                        override.ClearAll();
                        ScaleMagnitudes(planes.Planes(), shift, bDouble);
                        ASSERT_TRUE(WriteDequantisedCoefficients(planes.Planes(), twoWalks.m_Buffer, parameters));
                    }
                    for (const test::SNamedCpuFlag& flag : flags) {
                        CBlockPlanes<T> planes = make();
                        COutputBlock oneWalk(width, height, SDK::CELL_IEEE4);
                        test::CCpuFeaturesOverride override;
                        override.ClearAll();
                        if (flag.flag)
                            override.Set(flag.flag, true);
                        ASSERT_TRUE(WriteDequantisedCoefficients(planes.Planes(), oneWalk.m_Buffer, parameters, shift,
                                                                 bDouble));
                        ASSERT_TRUE(oneWalk.m_Buffer == twoWalks.m_Buffer)
                            << sizeof(T) * 8 << "-bit, " << width << "x" << height << ", shift " << int{shift}
                            << ", double " << bDouble << ", " << flag.name;
                    }
                }
            }
        }
    }
}

TEST(DequantisedOutputPaths, ScalingInTheOutputWalkWritesTheTwoWalksBits)
{
    ExpectScalingInTheOutputWalkAgrees<int16_t>();
    ExpectScalingInTheOutputWalkAgrees<int32_t>();
    ExpectScalingInTheOutputWalkAgrees<int64_t>();
}

// The 16-bit decoder's output into 16-bit cells on the SSE2 path against the scalar one, every cell
// equal, wrapped values included; with ROI both take the scalar rule.
TEST(IntegerOutputPaths, TheVectorPathWritesTheScalarPathsValues)
{
    std::mt19937 random(31);
    for (uint8_t roi : {0, 3}) {
        ForEachRandomBlock<int16_t>(random, [&](CBlockPlanes<int16_t>& planes, COutputBlock& scalar, COutputBlock& vector) {
            ExpectPathsAgree(
                scalar, vector, [&](COutputBlock& out) { return WriteCoefficients(planes.Planes(), out.m_Buffer, roi); },
                [&](int32_t x, int32_t y) {
                    EXPECT_EQ(vector.At<int16_t>(x, y), scalar.At<int16_t>(x, y))
                        << "ROI " << int{roi} << ", " << planes.m_nWidth << "x" << planes.m_nHeight << " at " << x
                        << "," << y;
                });
        }, SDK::CELL_INT16);
    }
}

TEST(ScaleMagnitudesPaths, TheVectorPathStaysInsideTheBlocksColumns)
{
    // Cells past 4 x width in a row belong to no column: neither path may touch them.
    CBlockPlanes<int16_t> planes(5, 4);
    for (int32_t x = 0; x < 5; ++x)
        planes.Set(x, 0, 1);
    int16_t* pRow = &planes.Magnitude(0, 0);
    pRow[20] = 0x1234;
    test::CCpuFeaturesOverride override;
    override.ClearAll().Set(&QRXCpuFeatureRecord::m_bSSE3, true);
    ScaleMagnitudes(planes.Planes(), 3);
    EXPECT_EQ(pRow[20], 0x1234);
    EXPECT_EQ(planes.Magnitude(4, 0), 8);
}

}  // namespace
}  // namespace QRX::JPC::detail
