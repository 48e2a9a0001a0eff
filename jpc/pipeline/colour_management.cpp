#include "jpc/pipeline/colour_management.h"

#include <lcms2.h>

#include <cmath>

namespace QRX::detail {

namespace {
cmsUInt32Number FormatWord(ColourFormat eFormat)
{
    switch (eFormat) {
    case ColourFormat::kRGB16: return TYPE_RGB_16;
    case ColourFormat::kGrey16: return TYPE_GRAY_16;
    case ColourFormat::kRGBDouble: return TYPE_RGB_DBL;
    case ColourFormat::kGreyDouble: return TYPE_GRAY_DBL;
    }
    return TYPE_RGB_16;
}

// The library reads an RGB input profile through its colorant matrix (and tone curves) unless the
// profile carries a table for the perceptual intent, which the transforms here ask for.
bool IsReadThroughColorants(cmsHPROFILE profile)
{
    return cmsGetColorSpace(profile) == cmsSigRgbData && cmsGetDeviceClass(profile) != cmsSigLinkClass &&
           cmsIsMatrixShaper(profile) && !cmsIsTag(profile, cmsSigAToB0Tag) && !cmsIsTag(profile, cmsSigDToB0Tag);
}

// A matrix of red, green and blue colorant columns is invertible when its determinant stands clear of
// 0 against the product of the column lengths (the largest it can be); the margin only absorbs
// rounding. A NaN or an infinity fails the comparison and so counts as singular.
bool IsInvertible(const cmsCIEXYZ& red, const cmsCIEXYZ& green, const cmsCIEXYZ& blue)
{
    constexpr double kRoundingMargin = 1e-12;
    const double crossX = green.Y * blue.Z - green.Z * blue.Y;
    const double crossY = green.Z * blue.X - green.X * blue.Z;
    const double crossZ = green.X * blue.Y - green.Y * blue.X;
    const double determinant = red.X * crossX + red.Y * crossY + red.Z * crossZ;
    const auto length = [](const cmsCIEXYZ& v) { return std::sqrt(v.X * v.X + v.Y * v.Y + v.Z * v.Z); };
    return std::fabs(determinant) > kRoundingMargin * length(red) * length(green) * length(blue);
}
}  // namespace

void CColourProfile::Close::operator()(void* pHandle) const
{
    cmsCloseProfile(static_cast<cmsHPROFILE>(pHandle));
}

CColourProfile CColourProfile::FromMemory(const void* pBytes, uint32_t nLength)
{
    CColourProfile profile;
    if (pBytes && nLength > 0)
        profile.m_pHandle.reset(cmsOpenProfileFromMem(pBytes, nLength));
    return profile;
}

std::string CColourProfile::ColourSpaceName() const
{
    if (!m_pHandle)
        return {};
    const cmsUInt32Number signature = cmsGetColorSpace(m_pHandle.get());
    std::string name;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((signature >> shift) & 0xFF);
        name += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return name;
}

bool CColourProfile::MapsColoursApart() const
{
    if (!m_pHandle)
        return false;
    if (!IsReadThroughColorants(m_pHandle.get()))
        return true;
    const auto* pRed = static_cast<const cmsCIEXYZ*>(cmsReadTag(m_pHandle.get(), cmsSigRedColorantTag));
    const auto* pGreen = static_cast<const cmsCIEXYZ*>(cmsReadTag(m_pHandle.get(), cmsSigGreenColorantTag));
    const auto* pBlue = static_cast<const cmsCIEXYZ*>(cmsReadTag(m_pHandle.get(), cmsSigBlueColorantTag));
    return pRed != nullptr && pGreen != nullptr && pBlue != nullptr && IsInvertible(*pRed, *pGreen, *pBlue);
}

CColourProfile CColourProfile::SRGB()
{
    CColourProfile profile;
    profile.m_pHandle.reset(cmsCreate_sRGBProfile());
    return profile;
}

void CColourTransform::Delete::operator()(void* pHandle) const
{
    cmsDeleteTransform(static_cast<cmsHTRANSFORM>(pHandle));
}

CColourTransform CColourTransform::Create(const CColourProfile& input, ColourFormat eInput,
                                          const CColourProfile& output, ColourFormat eOutput)
{
    CColourTransform transform;
    if (input.IsValid() && output.IsValid())
        transform.m_pHandle.reset(cmsCreateTransform(input.Handle(), FormatWord(eInput), output.Handle(),
                                                     FormatWord(eOutput), INTENT_PERCEPTUAL, 0));
    return transform;
}

void CColourTransform::Apply(const void* pInput, void* pOutput, uint32_t nPixels) const
{
    if (m_pHandle && nPixels > 0)
        cmsDoTransform(m_pHandle.get(), pInput, pOutput, nPixels);
}

}  // namespace QRX::detail
