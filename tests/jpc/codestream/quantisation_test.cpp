#include <gtest/gtest.h>

#include <cmath>

#include "jpc/codestream/quantisation.h"
#include "jpc/t1/coefficient_output.h"

namespace QRX::JPC {
namespace {

// Ten entries (three decomposition levels): entry i has mantissa 100 + i and exponent 20 + i, so an
// answer tells which entry it came from.
CQuantizationParameter TenEntries(EQuantizationStyle eStyle)
{
    CQuantizationParameter quantisation;
    quantisation.m_eStyle = eStyle;
    quantisation.m_nGuardBits = 2;
    for (int i = 0; i < 10; ++i)
        quantisation.m_vStepSizes.push_back({static_cast<uint16_t>(100 + i), static_cast<uint8_t>(20 + i)});
    return quantisation;
}

struct StepCase {
    EQuantizationStyle eStyle;
    uint8_t nLevel;
    int32_t nBand;
    uint16_t nMantissa;
    int32_t nExponent;
};

TEST(SubBandStep, ExpoundedStepsComeFromTheBandsOwnEntryAndDerivedOnesFromEntryZero)
{
    std::vector<StepCase> cases;
    for (uint8_t level = 0; level <= 3; ++level) {
        for (int32_t band = 0; band <= 3; ++band) {
            const int entry = (level == 0 || band == 0) ? 0 : 3 * (level - 1) + band;
            cases.push_back({QUANTIZATION_SCALAR_EXPOUNDED, level, band, static_cast<uint16_t>(100 + entry), 20 + entry});
            // epsilon_0 - NL + n_b: epsilon_0 at level 0, epsilon_0 + 1 - level above.
            cases.push_back({QUANTIZATION_SCALAR_DERIVED, level, band, 100, level == 0 ? 20 : 21 - level});
        }
    }
    for (const StepCase& c : cases) {
        const CQuantizationParameter quantisation = TenEntries(c.eStyle);
        SSubBandStep step;
        ASSERT_TRUE(GetSubBandStep(quantisation, c.nBand, c.nLevel, step));
        EXPECT_EQ(step.m_nMantissa, c.nMantissa) << "style " << c.eStyle << " level " << int{c.nLevel} << " band " << c.nBand;
        EXPECT_EQ(step.m_nExponent, c.nExponent) << "style " << c.eStyle << " level " << int{c.nLevel} << " band " << c.nBand;
    }
}

TEST(SubBandStep, NoQuantisationTakesTheExponentFromTheMantissaFieldsLowByte)
{
    CQuantizationParameter quantisation;
    quantisation.m_vStepSizes = {{8, 0}, {0x109, 0}, {9, 0}, {10, 0}};
    SSubBandStep step;
    ASSERT_TRUE(GetSubBandStep(quantisation, 1, 1, step));
    EXPECT_EQ(step.m_nMantissa, 0);
    EXPECT_EQ(step.m_nExponent, 9);
    ASSERT_TRUE(GetSubBandStep(quantisation, 3, 1, step));
    EXPECT_EQ(step.m_nExponent, 10);
}

TEST(SubBandStep, AnEntryPastTheListIsAFailureNotARead)
{
    CQuantizationParameter quantisation = TenEntries(QUANTIZATION_SCALAR_EXPOUNDED);
    SSubBandStep step{7, 7};
    EXPECT_FALSE(GetSubBandStep(quantisation, 1, 4, step));
    EXPECT_EQ(step.m_nMantissa, 0);
    EXPECT_EQ(step.m_nExponent, 0);
    EXPECT_FALSE(GetSubBandStep(quantisation, 3, 255, step));
    EXPECT_FALSE(GetSubBandStep(CQuantizationParameter{}, 0, 0, step));
    EXPECT_EQ(FindStepEntry(quantisation, 3, 3), &quantisation.m_vStepSizes[9]);
    EXPECT_EQ(FindStepEntry(quantisation, 1, 4), nullptr);
}

TEST(SubBandStep, TheDequantisingOutputUsesTheSameEntryForMantissaAndExponent)
{
    // Band 2 at resolution level 3 under expounded steps: both fields from entry 8.
    const CQuantizationParameter quantisation = TenEntries(QUANTIZATION_SCALAR_EXPOUNDED);
    detail::SDequantisation parameters;
    parameters.m_pQuantisation = &quantisation;
    parameters.m_nBand = 2;
    parameters.m_nResolutionLevel = 3;
    parameters.m_nComponentDepth = 8;
    EXPECT_EQ(detail::DequantisationStep(parameters), (1.0f + 108.0f / 2048.0f) * std::ldexp(1.0f, 8 - 28));

    // Derived steps at level 2: mu_0 with epsilon_0 - 1.
    const CQuantizationParameter derived = TenEntries(QUANTIZATION_SCALAR_DERIVED);
    parameters.m_pQuantisation = &derived;
    parameters.m_nResolutionLevel = 2;
    EXPECT_EQ(detail::DequantisationStep(parameters), (1.0f + 100.0f / 2048.0f) * std::ldexp(1.0f, 8 - 19));
}

}  // namespace
}  // namespace QRX::JPC
