// Writes the bundled sample VAV file to the path given, and with a second path the source picture as
// a binary PPM for viewing.

#include <cstdio>
#include <string>

#include "tests/vav/support/vav_sample_picture.h"

namespace {

bool WritePicture(const std::string& path, const QRX::test::vav::Picture& picture)
{
    std::vector<uint8_t> bytes;
    const std::string header =
        "P6\n" + std::to_string(picture.nWidth) + " " + std::to_string(picture.nHeight) + "\n255\n";
    bytes.assign(header.begin(), header.end());
    for (uint32_t y = 0; y < picture.nHeight; ++y)
        for (uint32_t x = 0; x < picture.nWidth; ++x)
            for (uint16_t b = 0; b < 3; ++b)
                bytes.push_back(picture.At(b, x, y));
    return QRX::test::vav::WriteFile(path, bytes);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s <sample.vav> [picture.ppm]\n", argv[0]);
        return 2;
    }
    const std::vector<uint8_t> bytes = QRX::test::vav::MakeSampleFile();
    if (bytes.empty() || !QRX::test::vav::WriteFile(argv[1], bytes)) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    if (argc == 3 && !WritePicture(argv[2], QRX::test::vav::MakeSamplePicture())) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
