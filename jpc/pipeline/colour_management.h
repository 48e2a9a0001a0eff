#pragma once

// The thin adapter over the colour-management library: profiles from memory and the built-in sRGB
// profile, and transforms between them applied to rows of pixels. Nothing of the library's own
// types, errors or handles leaves this adapter.

#include <cstdint>
#include <memory>
#include <string>

namespace QRX::detail {

// The pixel layouts the JPEG 2000 colour node hands to a transform: 16-bit RGB triplets or grey
// samples, and RGB triplets or grey samples as doubles from 0 to 1.0.
enum class ColourFormat { kRGB16, kGrey16, kRGBDouble, kGreyDouble };

class CColourProfile {
public:
    CColourProfile() = default;
    // The profile held in the bytes; an unreadable one gives an invalid profile.
    static CColourProfile FromMemory(const void* pBytes, uint32_t nLength);
    static CColourProfile SRGB();

    bool IsValid() const { return m_pHandle != nullptr; }
    void* Handle() const { return m_pHandle.get(); }
    // The four characters of the profile's colour space ("RGB ", "GRAY", "CMYK", "Lab "...); empty
    // for an invalid profile.
    std::string ColourSpaceName() const;
    // False when a transform from this profile would send every colour to one: an RGB profile that
    // the library reads through its colorant matrix (it has no table for the perceptual intent) whose
    // matrix is singular or not finite. True for every other valid profile; a matrix whose primaries
    // are only permuted is invertible and maps colours.
    bool MapsColoursApart() const;

private:
    struct Close {
        void operator()(void* pHandle) const;
    };
    std::unique_ptr<void, Close> m_pHandle;
};

// A transform with the perceptual intent and no flags. Applying it from several threads at once
// needs no lock.
class CColourTransform {
public:
    CColourTransform() = default;
    // An invalid transform when either profile is invalid or the library makes none.
    static CColourTransform Create(const CColourProfile& input, ColourFormat eInput, const CColourProfile& output,
                                   ColourFormat eOutput);

    bool IsValid() const { return m_pHandle != nullptr; }
    // Converts nPixels pixels; the output may be the input when both formats have the same size.
    void Apply(const void* pInput, void* pOutput, uint32_t nPixels) const;

private:
    struct Delete {
        void operator()(void* pHandle) const;
    };
    std::unique_ptr<void, Delete> m_pHandle;
};

}  // namespace QRX::detail
