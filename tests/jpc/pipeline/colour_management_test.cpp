// Which embedded profiles can map colours: an RGB profile read through a singular colorant matrix
// would paint every colour alike, and the colour node passes it over; every other readable profile
// is used, one with permuted primaries included.

#include "jpc/pipeline/colour_management.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cstdint>
#include <vector>

namespace QRX::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Saved(cmsHPROFILE profile)
{
    cmsUInt32Number size = 0;
    EXPECT_TRUE(cmsSaveProfileToMem(profile, nullptr, &size));
    Bytes bytes(size);
    EXPECT_TRUE(cmsSaveProfileToMem(profile, bytes.data(), &size));
    cmsCloseProfile(profile);
    return bytes;
}

cmsCIEXYZ Colorant(cmsHPROFILE profile, cmsTagSignature tag)
{
    return *static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, tag));
}

// sRGB's profile with the given colorants, and with a device-to-PCS table when asked.
Bytes SRGBWith(const cmsCIEXYZ& red, const cmsCIEXYZ& green, const cmsCIEXYZ& blue, bool bTable = false)
{
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    cmsWriteTag(profile, cmsSigRedColorantTag, &red);
    cmsWriteTag(profile, cmsSigGreenColorantTag, &green);
    cmsWriteTag(profile, cmsSigBlueColorantTag, &blue);
    if (bTable) {
        cmsPipeline* pTable = cmsPipelineAlloc(nullptr, 3, 3);
        cmsPipelineInsertStage(pTable, cmsAT_BEGIN, cmsStageAllocToneCurves(nullptr, 3, nullptr));
        cmsWriteTag(profile, cmsSigAToB0Tag, pTable);
        cmsPipelineFree(pTable);
    }
    return Saved(profile);
}

Bytes SRGBRedGreenExchanged()
{
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    const cmsCIEXYZ red = Colorant(srgb, cmsSigRedColorantTag), green = Colorant(srgb, cmsSigGreenColorantTag),
                    blue = Colorant(srgb, cmsSigBlueColorantTag);
    cmsCloseProfile(srgb);
    return SRGBWith(green, red, blue);
}

Bytes GreyProfile()
{
    cmsToneCurve* pCurve = cmsBuildGamma(nullptr, 2.2);
    cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), pCurve);
    cmsFreeToneCurve(pCurve);
    return Saved(profile);
}

TEST(ColourProfile, MapsColoursApartUnlessReadThroughASingularMatrix)
{
    const cmsCIEXYZ zero{0, 0, 0};
    const cmsCIEXYZ red{0.25, 0.5, 0}, green{0.5, 0.25, 0}, redAndGreen{0.75, 0.75, 0}, blue{0.14, 0.06, 0.71};
    struct SCase {
        const char* pName;
        Bytes profile;
        bool bMapsApart;
    };
    const SCase cases[] = {
        {"sRGB", Saved(cmsCreate_sRGBProfile()), true},
        {"sRGB, red and green exchanged", SRGBRedGreenExchanged(), true},
        {"own primaries", SRGBWith(red, green, blue), true},
        {"all colorants zero", SRGBWith(zero, zero, zero), false},
        {"one colorant, -32768 0 0", SRGBWith(zero, {-32768, 0, 0}, zero), false},
        {"red and green alike", SRGBWith(red, red, blue), false},
        {"blue the sum of red and green", SRGBWith(red, green, redAndGreen), false},
        // The library reads a profile with a table for the intent through the table.
        {"colorants zero, with a table", SRGBWith(zero, zero, zero, true), true},
        {"grey", GreyProfile(), true},
        {"Lab", Saved(cmsCreateLab4Profile(nullptr)), true},
        {"unreadable", Bytes(64, 7), false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        const auto profile =
            QRX::detail::CColourProfile::FromMemory(c.profile.data(), static_cast<uint32_t>(c.profile.size()));
        EXPECT_EQ(profile.MapsColoursApart(), c.bMapsApart);
    }
}

}  // namespace
}  // namespace QRX::test
