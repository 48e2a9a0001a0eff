#pragma once

// JP2 files for the colour tests and the colour benchmark: a picture compressed losslessly by
// opj_compress, wrapped with a colour specification and channel definitions built here, and ICC
// profiles made by the colour-management library.

#include <lcms2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/jp2/box_builder.h"
#include "tests/support/scene_picture.h"
#include "view/c_interface.h"

namespace QRX::test {

// The profile's bytes as the library saves them; the handle is closed.
inline Bytes SavedProfile(cmsHPROFILE profile)
{
    Bytes bytes;
    cmsUInt32Number size = 0;
    if (profile && cmsSaveProfileToMem(profile, nullptr, &size) && size > 0) {
        bytes.resize(size);
        if (!cmsSaveProfileToMem(profile, bytes.data(), &size))
            bytes.clear();
    }
    if (profile)
        cmsCloseProfile(profile);
    return bytes;
}

inline Bytes SRGBProfile()
{
    return SavedProfile(cmsCreate_sRGBProfile());
}

// A grey profile with sRGB's white point and tone curve, so that grey to sRGB keeps the values.
inline Bytes GreyProfile()
{
    const cmsFloat64Number srgbCurve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    cmsToneCurve* pCurve = cmsBuildParametricToneCurve(nullptr, 4, srgbCurve);
    cmsCIExyY white;
    cmsWhitePointFromTemp(&white, 6504);
    const Bytes bytes = SavedProfile(cmsCreateGrayProfile(&white, pCurve));
    cmsFreeToneCurve(pCurve);
    return bytes;
}

// sRGB's profile with other colorants: the red, green and blue columns of its matrix.
inline Bytes SRGBProfileWithColorants(const cmsCIEXYZ& red, const cmsCIEXYZ& green, const cmsCIEXYZ& blue)
{
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    cmsWriteTag(profile, cmsSigRedColorantTag, &red);
    cmsWriteTag(profile, cmsSigGreenColorantTag, &green);
    cmsWriteTag(profile, cmsSigBlueColorantTag, &blue);
    return SavedProfile(profile);
}

// sRGB's profile with its red and green primaries exchanged: channel 0 holds green, channel 1 red.
inline Bytes SRGBProfileRedGreenExchanged()
{
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    const cmsCIEXYZ red = *static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, cmsSigRedColorantTag));
    const cmsCIEXYZ green = *static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, cmsSigGreenColorantTag));
    const cmsCIEXYZ blue = *static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, cmsSigBlueColorantTag));
    cmsCloseProfile(profile);
    return SRGBProfileWithColorants(green, red, blue);
}

// A Lab profile: a colour space that no RGB or grey image has.
inline Bytes LabProfile()
{
    return SavedProfile(cmsCreateLab4Profile(nullptr));
}

// A CMYK printer profile as large as real ones: a 17-point table from CMYK to Lab (some 500 KB) that
// no RGB image can use.
inline Bytes CMYKProfile()
{
    cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(profile, 2.1);  // a version 2 table takes a lone grid
    cmsSetDeviceClass(profile, cmsSigOutputClass);
    cmsSetColorSpace(profile, cmsSigCmykData);
    cmsSetPCS(profile, cmsSigLabData);
    cmsPipeline* pPipeline = cmsPipelineAlloc(nullptr, 4, 3);
    cmsStage* pTable = cmsStageAllocCLut16bit(nullptr, 17, 4, 3, nullptr);
    // Lab of a plain ink mix: lightness falls with the inks, a and b stay near neutral.
    cmsStageSampleCLut16bit(
        pTable,
        [](const cmsUInt16Number in[], cmsUInt16Number out[], void*) -> cmsInt32Number {
            const unsigned ink = (unsigned{in[0]} + in[1] + in[2] + 2u * in[3]) / 5u;
            out[0] = static_cast<cmsUInt16Number>(0xFFFF - ink);
            out[1] = static_cast<cmsUInt16Number>(0x8080 + (in[1] >> 4) - (in[0] >> 4));
            out[2] = static_cast<cmsUInt16Number>(0x8080 + (in[1] >> 4) - (in[2] >> 4));
            return 1;
        },
        nullptr, 0);
    cmsPipelineInsertStage(pPipeline, cmsAT_BEGIN, pTable);
    cmsWriteTag(profile, cmsSigAToB0Tag, pPipeline);
    cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsPipelineFree(pPipeline);
    return SavedProfile(profile);
}

// Raw samples (band after band; one byte each up to 8 bits, two bytes most significant first above;
// two's complement when signed) compressed losslessly into a bare code stream by opj_compress with
// the given options (tiles and the like), in the directory; empty when the tool fails.
inline Bytes CompressRaw(const Bytes& raw, uint32_t nWidth, uint32_t nHeight, uint32_t nBands, uint32_t nDepth,
                         const std::string& directory, const std::string& options, bool bSigned = false)
{
    const std::string rawPath = directory + "/picture.raw", codeStream = directory + "/picture.j2k";
    {
        std::ofstream out(rawPath, std::ios::binary);
        out.write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    }
    const std::string command = "opj_compress -i '" + rawPath + "' -o '" + codeStream + "' -F " +
                                std::to_string(nWidth) + "," + std::to_string(nHeight) + "," +
                                std::to_string(nBands) + "," + std::to_string(nDepth) + (bSigned ? ",s " : ",u ") +
                                options + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        return {};
    std::ifstream in(codeStream, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The 8-bit picture compressed as CompressRaw does.
inline Bytes CompressPicture(const Picture& picture, const std::string& directory, const std::string& options)
{
    return CompressRaw(picture.samples, picture.nWidth, picture.nHeight, picture.nBands, 8, directory, options);
}

// A JP2 file of the code stream with the header boxes (colour specification, channel definitions).
inline Bytes ColourJP2(const Bytes& codeStream, const Picture& picture, const Bytes& headerBoxes)
{
    return WrapInJP2(codeStream, headerBoxes, picture.nBands, picture.nWidth, picture.nHeight);
}

// The channel definitions of colour channels 0 .. n - 1 (associations 1 .. n) and an opacity channel
// n for the whole image.
inline Bytes OpacityChannelBox(uint16_t nColourChannels)
{
    std::vector<SChannel> channels;
    for (uint16_t c = 0; c < nColourChannels; ++c)
        channels.push_back({c, 0, static_cast<uint16_t>(c + 1)});
    channels.push_back({nColourChannels, 1, 0});
    return ChannelBox(channels);
}

// Every band of the file drawn at the picture's size as 8-bit cells, band after band, as the picture
// holds them; empty when the open, the window or a line read fails. The file is closed with its caches.
inline std::vector<uint8_t> DrawAllBands(const std::string& path, const Picture& picture)
{
    const uint32_t width = picture.nWidth, height = picture.nHeight, bands = picture.nBands;
    QRXFileView pView = nullptr;
    std::vector<uint32_t> list(bands);
    for (uint32_t b = 0; b < bands; ++b)
        list[b] = b;
    bool bRead = QRXviewOpen(path.c_str(), &pView, nullptr) == QRX_ERROR_NONE &&
                 QRXviewSetWindow(pView, bands, list.data(), 0, 0, static_cast<int32_t>(width) - 1,
                                  static_cast<int32_t>(height) - 1, static_cast<int32_t>(width),
                                  static_cast<int32_t>(height)) == QRX_ERROR_NONE;
    std::vector<uint8_t> cells(picture.samples.size());
    std::vector<uint8_t> line(size_t{width} * bands);
    std::vector<uint8_t*> lines(bands);
    for (uint32_t b = 0; b < bands; ++b)
        lines[b] = line.data() + size_t{b} * width;
    for (uint32_t y = 0; bRead && y < height; ++y) {
        bRead = QRXviewReadLineBil(pView, lines.data()) == 0;
        for (uint32_t b = 0; bRead && b < bands; ++b)
            std::copy(lines[b], lines[b] + width, cells.begin() + static_cast<std::ptrdiff_t>((size_t{b} * height + y) * width));
    }
    if (pView)
        (void)QRXviewCloseFreeCache(pView, 1);
    return bRead ? cells : std::vector<uint8_t>();
}

}  // namespace QRX::test
