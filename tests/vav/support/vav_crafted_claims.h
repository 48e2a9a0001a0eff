#pragma once

// Files whose headers claim as many bands and levels as still pass the header checks within a size,
// and that hold nothing else: a 2 x 2 image in 64 x 64 blocks over levels of one cell, every step 1,
// no block data (the header form without a block table; the box form with an empty plain table). What
// an open of such a file costs is what a hostile file can make it cost per byte of header. Box-form
// files may also claim wide blocks and give band b the fill value b x fFillStep.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/vav/support/vav_fixture_writer.h"

namespace QRX::test::vav {

inline FixtureImage CraftedClaimsImage(uint16_t nBands, uint8_t nLevels, uint16_t nBlockWidth = 64)
{
    FixtureImage image;
    image.nWidth = image.nHeight = 2;
    image.nBands = nBands;
    image.nBlockWidth = nBlockWidth;
    image.nBlockHeight = 64;
    for (uint8_t nLevel = 0; nLevel < nLevels; ++nLevel)
        image.levels.push_back({nLevel, 1, 1, std::vector<uint32_t>(nBands, 1)});
    image.bKeepCoefficients = false;
    return image;
}

inline std::vector<uint8_t> CraftedClaims(bool bBoxForm, uint16_t nBands, uint8_t nLevels, uint16_t nBlockWidth = 64,
                                          float fFillStep = 0.0f)
{
    if (bBoxForm) {
        V3Fixture fixture;
        fixture.image = CraftedClaimsImage(nBands, nLevels, nBlockWidth);
        for (uint16_t nBand = 0; nBand < nBands; ++nBand)
            fixture.fillValues.push_back(static_cast<float>(nBand) * fFillStep);
        fixture.breaks.bHeaderOnly = true;
        fixture.breaks.nTableLength = 1;
        fixture.breaks.nTableEncoding = 1;
        return Build(fixture).bytes;
    }
    V2Fixture fixture;
    fixture.image = CraftedClaimsImage(nBands, nLevels);
    fixture.breaks.bHeaderOnly = true;
    return Build(fixture).bytes;
}

// The most bands (at most 65,535) whose crafted file with nLevels levels stays within nLimit bytes.
inline uint16_t MostCraftedBands(bool bBoxForm, uint8_t nLevels, size_t nLimit)
{
    // The size grows by the same amount with every band.
    const size_t nOne = CraftedClaims(bBoxForm, 1, nLevels).size();
    const size_t nPerBand = CraftedClaims(bBoxForm, 2, nLevels).size() - nOne;
    if (nLimit < nOne)
        return 0;
    const size_t nBands = 1 + (nLimit - nOne) / nPerBand;
    return static_cast<uint16_t>(nBands < 0xFFFF ? nBands : 0xFFFF);
}

// The most levels (at most 255) whose crafted file with nBands bands stays within nLimit bytes.
inline uint8_t MostCraftedLevels(bool bBoxForm, uint16_t nBands, size_t nLimit)
{
    const size_t nOne = CraftedClaims(bBoxForm, nBands, 1).size();
    const size_t nPerLevel = CraftedClaims(bBoxForm, nBands, 2).size() - nOne;
    if (nLimit < nOne)
        return 0;
    const size_t nLevels = 1 + (nLimit - nOne) / nPerLevel;
    return static_cast<uint8_t>(nLevels < 0xFF ? nLevels : 0xFF);
}

}  // namespace QRX::test::vav
