/*
 * Reads a PNG file's header bit depth and colour type straight from its bytes, then lets libpng's
 * simplified API convert the pixels to packed 8-bit RGBA in the picture.
 */
#include "tests/tools/png_picture.h"

#include <png.h>

#include <cstring>

#include "tests/support/scratch_directory.h"

namespace QRX::test {

bool ReadPng(const std::string& path, PngPicture& picture)
{
    const std::string bytes = ReadWholeFile(path);
    if (bytes.size() < 26)
        return false;
    // The 8-byte PNG signature and the IHDR chunk's length, type, width and height put the bit
    // depth at byte 24 and the colour type at 25.
    picture.nBitDepth = uint8_t(bytes[24]);
    picture.nColourType = uint8_t(bytes[25]);

    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return false;
    image.format = PNG_FORMAT_RGBA;
    picture.nWidth = image.width;
    picture.nHeight = image.height;
    picture.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    return true;
}

}  // namespace QRX::test
