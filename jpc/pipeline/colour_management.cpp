#include "jpc/pipeline/colour_management.h"

#include <lcms2.h>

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
