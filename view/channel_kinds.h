#pragma once

// The channel type and association that a band's description names, for the channel definitions of
// the JP2 and VAV version 3 header boxes.

#include <strings.h>

#include <cstdint>

#include "view/file_info.h"

namespace QRX::detail {

struct SChannelKind {
    uint32_t nType = 0;
    uint32_t nAssociation = 0;
};

// Descriptions compare without regard to case; any other description is a colour channel in band
// order, except that a multiband image has one colour channel (band 0) and unspecified others.
inline SChannelKind ChannelKindOf(const char* pszDescription, uint16_t nBand, QRXColourSpace eColourSpace)
{
    struct SNamed {
        const char* pszName;
        SChannelKind kind;
    };
    static constexpr SNamed kNamed[] = {
        {"Red", {0, 1}},
        {"Green", {0, 2}},
        {"Blue", {0, 3}},
        {"All", {0, 0}},
        {"RedOpacity", {1, 1}},
        {"GreenOpacity", {1, 2}},
        {"BlueOpacity", {1, 3}},
        {"AllOpacity", {1, 0}},
        {"RedOpacityPremultiplied", {2, 1}},
        {"GreenOpacityPremultiplied", {2, 2}},
        {"BlueOpacityPremultiplied", {2, 3}},
        {"AllOpacityPremultiplied", {2, 0}},
        {"Grayscale", {0, 1}},
        {"GrayscaleOpacity", {1, 1}},
        {"GrayscaleOpacityPremultiplied", {2, 1}},
    };
    for (const SNamed& named : kNamed) {
        if (pszDescription != nullptr && strcasecmp(pszDescription, named.pszName) == 0)
            return named.kind;
    }
    if (eColourSpace == QRX_COLOURSPACE_MULTIBAND)
        return nBand > 0 ? SChannelKind{65535, uint32_t{nBand} + 1} : SChannelKind{0, 1};
    return {0, uint32_t{nBand} + 1};
}

}  // namespace QRX::detail
