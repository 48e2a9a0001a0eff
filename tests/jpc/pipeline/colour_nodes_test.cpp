// The colour nodes: sYCC to RGB on the worked values and under any caller rounding mode, and the ICC
// node against the colour-management library called here on a profile made here.

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "jpc/codestream/main_header.h"
#include "jpc/pipeline/colour.h"
#include "tests/jpc/pipeline/pipeline_fakes.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;
using SDK::CBuffer2D;

// Reads the cell at the buffer's own top-left corner, which need not be 0,0. The tests that use it
// feed constant inputs, so one cell speaks for the whole block.
double Cell(const CBuffer2D& buffer)
{
    return CFormulaNode::Load(buffer, buffer.m_nX0, buffer.m_nY0);
}

// Builds one constant formula node per value and draws a fresh context key, so each Inputs links
// to a node under a key of its own.
struct Inputs {
    explicit Inputs(std::vector<double> values)
    {
        for (double value : values)
            nodes.push_back(std::make_unique<CFormulaNode>(Constant(value)));
    }
    // Links the lone node for a one-component image and the first three otherwise. These tests
    // only build Inputs of one or three values.
    bool LinkTo(SDK::CNode2D& node)
    {
        if (nodes.size() == 1)
            return node.Link(nKey, {nodes[0].get()});
        return node.Link(nKey, {nodes[0].get(), nodes[1].get(), nodes[2].get()});
    }
    std::vector<std::unique_ptr<CFormulaNode>> nodes;
    uint64_t nKey = SDK::CNode2D::NextContextKey();
};

// ---- YCbCr ----

TEST(YCbCr2RGBNode, ConvertsTheWorkedValuesByCellType)
{
    // Holds one pixel's Y, Cb and Cr, the cell type read into, and the R, G, B the node must give.
    // Float expectations are written with float coefficients and rounded to float, so the
    // comparison can be exact.
    struct Case {
        double y, cb, cr;
        SDK::CellType eType;
        double expected[3];
    } const cases[] = {
        {100, 128, 128, SDK::CELL_INT16, {100, 100, 100}},
        {100, 128, 128, SDK::CELL_INT32, {100, 100, 100}},
        {100, 128, 128, SDK::CELL_INT64, {100, 100, 100}},
        {100, 128, 128, SDK::CELL_IEEE4, {100, 100, 100}},
        // 200 + 1.402 x 127 = 378.05, not clamped.
        {200, 128, 255, SDK::CELL_INT16, {378, 200 - 0.7141363f * 127.0f, 200}},
        // R = 2 - 2.804: rounded to -1 in every integer cell.
        {2, 128, 126, SDK::CELL_INT32, {-1, 3, 2}},
        {2, 128, 126, SDK::CELL_INT64, {-1, 3, 2}},
        {2, 128, 126, SDK::CELL_IEEE4,
         {static_cast<float>(2.0 + double{1.402f} * -2.0), static_cast<float>(2.0 - double{0.7141363f} * -2.0), 2}},
    };
    for (const Case& c : cases) {
        CYCbCr2RGBNode node;
        Inputs inputs({c.y, c.cb, c.cr});
        ASSERT_TRUE(inputs.LinkTo(node));
        for (uint16_t channel = 0; channel < 3; ++channel) {
            CBuffer2D destination(0, 0, 2, 1, c.eType, 0);
            ASSERT_TRUE(node.Read(inputs.nKey, &destination, channel));
            // A 16-bit cell stores channel 1 rounded, so its fractional expectation is rounded
            // here too: 200 - 0.7141363 x 127 ≈ 109.305 gives 109.
            double expected = c.expected[channel];
            if (c.eType == SDK::CELL_INT16 && channel == 1)
                expected = std::nearbyint(expected);
            EXPECT_EQ(Cell(destination), expected) << "cell type " << c.eType << ", channel " << channel;
        }
        // Three channel reads must cost one read of each input, so all three channels come from
        // one conversion kept under the key.
        for (const auto& input : inputs.nodes)
            EXPECT_EQ(input->Reads(), 1);
    }
}

// R = 100 + 1.402 x (130 - 128) = 102.804. A conversion that followed the caller's downward mode
// would store 102, but the node must store 103.
TEST(YCbCr2RGBNode, RoundsToNearestWhateverModeTheCallerLeft)
{
    CYCbCr2RGBNode node;
    Inputs inputs({100, 128, 130});  // R = 102.804
    ASSERT_TRUE(inputs.LinkTo(node));
    CBuffer2D destination(0, 0, 1, 1, SDK::CELL_INT32, 0);
    std::fesetround(FE_DOWNWARD);
    const bool bRead = node.Read(inputs.nKey, &destination, 0);
    // The default mode is put back before the assertion, so a failed read can't leave later tests
    // rounding downward.
    std::fesetround(FE_TONEAREST);
    ASSERT_TRUE(bRead);
    EXPECT_EQ(Cell(destination), 103);
}

// 64-bit cells round as 32-bit cells do, fractions of either sign on every channel.
TEST(YCbCr2RGBNode, SixtyFourBitCellsRoundAsThirtyTwoBitCells)
{
    // These samples make the converted channels land on fractions both above and below zero, and
    // include out-of-range samples, so the two integer cell types are compared on both signs.
    const double samples[][3] = {{2, 128, 126},  {100, 128, 130}, {0, 0, 0},   {255, 255, 255},
                                 {0, 255, 0},    {17, 3, 250},    {40, 200, 7}, {1000, -300, 700}};
    for (const auto& yCbCr : samples) {
        CYCbCr2RGBNode node;
        Inputs inputs({yCbCr[0], yCbCr[1], yCbCr[2]});
        ASSERT_TRUE(inputs.LinkTo(node));
        for (uint16_t channel = 0; channel < 3; ++channel) {
            // Both cell types are read under the one key, so the 64-bit read sees the same linked
            // inputs as the 32-bit one.
            CBuffer2D narrow(0, 0, 1, 1, SDK::CELL_INT32, 0), wide(0, 0, 1, 1, SDK::CELL_INT64, 0);
            ASSERT_TRUE(node.Read(inputs.nKey, &narrow, channel));
            ASSERT_TRUE(node.Read(inputs.nKey, &wide, channel));
            EXPECT_EQ(Cell(wide), Cell(narrow))
                << "Y " << yCbCr[0] << ", Cb " << yCbCr[1] << ", Cr " << yCbCr[2] << ", channel " << channel;
        }
    }
}

// Only channels 0 to 2 are colours. Reading channel 3 reports success and leaves the destination's
// -7 as it was.
TEST(YCbCr2RGBNode, OtherChannelsAndMissingInputs)
{
    CYCbCr2RGBNode node;
    Inputs inputs({100, 128, 128});
    ASSERT_TRUE(inputs.LinkTo(node));
    CBuffer2D destination(0, 0, 1, 1, SDK::CELL_INT32, 0);
    ASSERT_TRUE(destination.Fill(int32_t{-7}));
    EXPECT_TRUE(node.Read(inputs.nKey, &destination, 3));
    EXPECT_EQ(Cell(destination), -7);
    // A second key with a single input: the node needs three and refuses the read.
    Inputs one({5});
    ASSERT_TRUE(one.LinkTo(node));
    EXPECT_FALSE(node.Read(one.nKey, &destination, 0));
    // With Cb failing, a rectangle not read before (row 1) makes the node go back to its inputs,
    // so the failure comes out as a failed read.
    inputs.nodes[1]->Fail(true);
    CBuffer2D other(0, 1, 1, 2, SDK::CELL_INT32, 0);
    EXPECT_FALSE(node.Read(inputs.nKey, &other, 0));
}

// ---- ICC ----

std::vector<uint8_t> SaveProfile(cmsHPROFILE profile)
{
    // Asks for the size with no buffer first, then saves into a vector of that size. The profile
    // is closed here, so callers hand over a handle they no longer use.
    cmsUInt32Number size = 0;
    EXPECT_TRUE(cmsSaveProfileToMem(profile, nullptr, &size));
    std::vector<uint8_t> bytes(size);
    EXPECT_TRUE(cmsSaveProfileToMem(profile, bytes.data(), &size));
    cmsCloseProfile(profile);
    return bytes;
}

// An RGB profile with its own primaries and a 1.8 gamma, so the transform to sRGB changes values.
std::vector<uint8_t> MakeRGBProfile()
{
    cmsCIExyY white = {0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* pCurve = cmsBuildGamma(nullptr, 1.8);
    cmsToneCurve* curves[3] = {pCurve, pCurve, pCurve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(pCurve);
    return SaveProfile(profile);
}

// A one-channel profile with a 1.5 gamma at the D50 white point: readable, but not RGB.
std::vector<uint8_t> MakeGreyProfile()
{
    cmsToneCurve* pCurve = cmsBuildGamma(nullptr, 1.5);
    cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), pCurve);
    cmsFreeToneCurve(pCurve);
    return SaveProfile(profile);
}

// The library's own answer for one pixel.
template <class In, class Out>
std::vector<Out> Reference(const std::vector<uint8_t>& profileBytes, cmsUInt32Number inFormat,
                           cmsUInt32Number outFormat, const std::vector<In>& pixel)
{
    // Builds a perceptual transform from the profile to the library's built-in sRGB in the given
    // pixel layouts and runs it on one pixel. The output vector holds three channels, so callers
    // pass an RGB output layout even for grey input.
    cmsHPROFILE input = cmsOpenProfileFromMem(profileBytes.data(), static_cast<cmsUInt32Number>(profileBytes.size()));
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM transform = cmsCreateTransform(input, inFormat, srgb, outFormat, INTENT_PERCEPTUAL, 0);
    std::vector<Out> out(3);
    cmsDoTransform(transform, pixel.data(), out.data(), 1);
    cmsDeleteTransform(transform);
    cmsCloseProfile(input);
    cmsCloseProfile(srgb);
    return out;
}

// A main header whose components all share one depth and signedness, the two values by which these
// tests see the node pick its sample layout.
struct SizHeader {
    SizHeader(size_t nComponents, uint8_t nDepth, bool bSigned)
    {
        header.m_SIZ.m_vComponents.resize(nComponents);
        for (auto& component : header.m_SIZ.m_vComponents) {
            component.m_nDepth = nDepth;
            component.m_bSigned = bSigned;
        }
    }
    CMainHeader header;
};

TEST(ICC2RGBNode, ConvertsRowsAsTheLibraryDoes)
{
    const std::vector<uint8_t> profile = MakeRGBProfile();
    const double rgb[] = {200, 40, 90};
    {  // 8-bit unsigned samples in integer cells: 16-bit layout, shifted by 8 each way.
        SizHeader siz(3, 8, false);
        CICC2RGBNode node(&siz.header, profile.data(), static_cast<uint32_t>(profile.size()));
        ASSERT_TRUE(node.HasProfile());
        Inputs inputs({rgb[0], rgb[1], rgb[2]});
        ASSERT_TRUE(inputs.LinkTo(node));
        // Each 8-bit sample is moved into the high byte, so 200 becomes 51200. The library's
        // 16-bit answer is cut back to 8 bits by dropping its low byte, and the node must match
        // that exactly.
        const auto expected = Reference<uint16_t, uint16_t>(profile, TYPE_RGB_16, TYPE_RGB_16, {200 << 8, 40 << 8, 90 << 8});
        for (uint16_t channel = 0; channel < 3; ++channel) {
            CBuffer2D destination(0, 0, 3, 1, SDK::CELL_INT32, 0);
            ASSERT_TRUE(node.Read(inputs.nKey, &destination, channel));
            EXPECT_EQ(Cell(destination), expected[channel] >> 8) << "channel " << channel;
        }
        for (const auto& input : inputs.nodes)
            EXPECT_EQ(input->Reads(), 1);
    }
    {  // Float cells: doubles from 0 to 1.
        SizHeader siz(3, 8, false);
        CICC2RGBNode node(&siz.header, profile.data(), static_cast<uint32_t>(profile.size()));
        Inputs inputs({rgb[0], rgb[1], rgb[2]});
        ASSERT_TRUE(inputs.LinkTo(node));
        // Samples are scaled by 1/256, so 200 becomes 0.78125. The float cell must hold the
        // library's result times 256, rounded to single precision.
        const auto expected =
            Reference<double, double>(profile, TYPE_RGB_DBL, TYPE_RGB_DBL, {200 / 256.0, 40 / 256.0, 90 / 256.0});
        for (uint16_t channel = 0; channel < 3; ++channel) {
            CBuffer2D destination(0, 0, 1, 1, SDK::CELL_IEEE4, 0);
            ASSERT_TRUE(node.Read(inputs.nKey, &destination, channel));
            EXPECT_EQ(Cell(destination), static_cast<float>(expected[channel] * 256.0)) << "channel " << channel;
        }
    }
    {  // Signed samples: offset by half the range, double layout, integer results to the nearest.
        SizHeader siz(3, 8, true);
        CICC2RGBNode node(&siz.header, profile.data(), static_cast<uint32_t>(profile.size()));
        // The signed inputs sit 128 below the unsigned ones, so adding back half the range gives
        // the same 200/256, 40/256 and 90/256 and the same reference as the float case.
        Inputs inputs({rgb[0] - 128, rgb[1] - 128, rgb[2] - 128});
        ASSERT_TRUE(inputs.LinkTo(node));
        const auto expected =
            Reference<double, double>(profile, TYPE_RGB_DBL, TYPE_RGB_DBL, {200 / 256.0, 40 / 256.0, 90 / 256.0});
        CBuffer2D destination(0, 0, 1, 1, SDK::CELL_INT16, 0);
        ASSERT_TRUE(node.Read(inputs.nKey, &destination, 2));
        // Only blue is checked: its scaled result less 128, rounded to the nearest integer for the
        // 16-bit cell.
        EXPECT_EQ(Cell(destination), std::nearbyint(expected[2] * 256.0 - 128));
    }
}

// An sRGB image into sRGB: the transform keeps every value but gives it back a hair off either way
// (127.99999 for 128). Signed samples take the double layout and come back as stored in every
// integer cell type.
TEST(ICC2RGBNode, AnIdentityTransformGivesSignedSamplesBackAsStored)
{
    const std::vector<uint8_t> profile = SaveProfile(cmsCreate_sRGBProfile());
    // Over x = 0..255 each formula covers all 256 signed 8-bit values: red rises from -128, green
    // visits each value once in steps of 7, and blue falls from 127.
    const CFormulaNode::Formula channels[3] = {
        [](int32_t x, int32_t) { return x - 128.0; },
        [](int32_t x, int32_t) { return (x * 7) % 256 - 128.0; },
        [](int32_t x, int32_t) { return 127.0 - x; },
    };
    SizHeader siz(3, 8, true);
    for (const SDK::CellType eType : {SDK::CELL_INT16, SDK::CELL_INT32, SDK::CELL_INT64}) {
        CICC2RGBNode node(&siz.header, profile.data(), static_cast<uint32_t>(profile.size()));
        CFormulaNode red(channels[0]), green(channels[1]), blue(channels[2]);
        const uint64_t nKey = SDK::CNode2D::NextContextKey();
        ASSERT_TRUE(node.Link(nKey, {&red, &green, &blue}));
        for (uint16_t channel = 0; channel < 3; ++channel) {
            CBuffer2D destination(0, 0, 256, 1, eType, 0);
            ASSERT_TRUE(node.Read(nKey, &destination, channel));
            int nDifferent = 0;
            for (int32_t x = 0; x < 256; ++x)
                nDifferent += CFormulaNode::Load(destination, x, 0) != channels[channel](x, 0);
            EXPECT_EQ(nDifferent, 0) << "cell type " << eType << ", channel " << channel;
        }
    }
}

TEST(ICC2RGBNode, GreyImagesTakeTheRedValue)
{
    const std::vector<uint8_t> profile = MakeGreyProfile();
    SizHeader siz(1, 8, false);
    CICC2RGBNode node(&siz.header, profile.data(), static_cast<uint32_t>(profile.size()));
    Inputs inputs({77});
    ASSERT_TRUE(inputs.LinkTo(node));
    // The grey sample is moved into the high byte, so 77 becomes 19712. Only the red of the
    // library's RGB answer is compared, cut back to 8 bits.
    const auto expected = Reference<uint16_t, uint16_t>(profile, TYPE_GRAY_16, TYPE_RGB_16, {77 << 8});
    CBuffer2D destination(0, 0, 2, 1, SDK::CELL_INT16, 0);
    ASSERT_TRUE(node.Read(inputs.nKey, &destination, 0));
    EXPECT_EQ(Cell(destination), expected[0] >> 8);
}

// An RGB profile whose colorant matrix holds nothing: it would map every colour to black.
std::vector<uint8_t> MakeColorantlessRGBProfile()
{
    // Starts from the built-in sRGB profile and overwrites only its three colorant tags with zeros
    // before saving.
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    const cmsCIEXYZ zero{0, 0, 0};
    for (cmsTagSignature tag : {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag})
        cmsWriteTag(profile, tag, &zero);
    return SaveProfile(profile);
}

// Without a transform (no profile, an unreadable one, one of another colour space, or one that would
// map every colour to one) every channel passes through as stored, each from its own input.
TEST(ICC2RGBNode, WithoutATransformEachChannelPassesThrough)
{
    // HasProfile must be false for these eight bytes, as it is for no profile at all.
    const uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<uint8_t> grey = MakeGreyProfile();
    const std::vector<uint8_t> colorantless = MakeColorantlessRGBProfile();
    struct Case {
        const uint8_t* pProfile;
        uint32_t nLength;
        bool bReadable;
    } const cases[] = {
        {nullptr, 0, false},
        {junk, sizeof junk, false},
        {grey.data(), static_cast<uint32_t>(grey.size()), true},
        {colorantless.data(), static_cast<uint32_t>(colorantless.size()), true},
    };
    // The grey profile is readable but meets a three-component image, and the colorantless one is
    // readable but maps every colour alike. So HasProfile is true for both, yet neither is used.
    SizHeader siz(3, 8, false);
    for (const Case& c : cases) {
        CICC2RGBNode node(&siz.header, c.pProfile, c.nLength);
        EXPECT_EQ(node.HasProfile(), c.bReadable);
        Inputs inputs({11, 22, 33});
        ASSERT_TRUE(inputs.LinkTo(node));
        for (uint16_t channel = 0; channel < 3; ++channel) {
            CBuffer2D destination(0, 0, 1, 1, SDK::CELL_INT32, 0);
            ASSERT_TRUE(node.Read(inputs.nKey, &destination, channel));
            // Inputs 11, 22 and 33 land on channels 0, 1 and 2 unchanged, showing that each
            // channel is read from its own input.
            EXPECT_EQ(Cell(destination), 11 * (channel + 1)) << "profile length " << c.nLength;
        }
    }
}

}  // namespace
}  // namespace QRX::test
