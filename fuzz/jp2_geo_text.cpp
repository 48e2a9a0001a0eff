// The georeferencing texts and payloads a JP2 file brings: the first byte chooses a GeoJP2 TIFF
// payload, a GML root instance, a geolocation text (two more bytes give the image size) or a world
// file; the rest is the input. Nothing may crash, and a GeoJP2 registration read from any payload
// must build a payload that reads back.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "jp2/geo/geo_transform.h"
#include "jp2/geo/gml_boxes.h"
#include "jp2/geo/pcs_box.h"
#include "view/file_info.h"

namespace {

using QRX::fuzz::Check;
using QRX::JP2::CJP2Boxes;

void GeoJP2(const uint8_t* pData, size_t nSize)
{
    CJP2Boxes::CPCSBox box;
    if (box.ParseGeoTIFF(std::span<const uint8_t>(pData, nSize)).Failed())
        return;
    if (!QRXFileInfoHasGeoreference(&box.GetRegistration()))
        return;
    CJP2Boxes::CPCSBox rebuilt;
    Check(!rebuilt.SetFileInfo(box.GetRegistration()).Failed());
    std::vector<uint8_t> payload;
    if (rebuilt.BuildGeoTIFF(payload).Failed())
        return;
    CJP2Boxes::CPCSBox again;
    Check(!again.ParseGeoTIFF(std::span<const uint8_t>(payload).subspan(16)).Failed());
}

void WorldFile(const std::string& text)
{
    static std::string s_Path;
    if (s_Path.empty()) {
        char name[] = "/tmp/qrx_fuzz_world_XXXXXX";
        const int nFile = mkstemp(name);
        if (nFile < 0)
            return;
        close(nFile);
        s_Path = name;
        std::atexit([] { std::remove(s_Path.c_str()); });
    }
    if (FILE* pFile = std::fopen(s_Path.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), pFile);
        std::fclose(pFile);
    }
    QRX::JP2::CGeoTransform transform(QRX::JP2::CGeoTransform::kWorldFileEpsilon);
    if (!transform.ReadWorldFile(s_Path))
        return;
    QRXFileInfo info;
    QRXFileInfoInit(&info);
    (void)transform.ToRegistration(info);
    QRXFileInfoFree(&info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t nChoice = data[0] % 4;
    ++data;
    --size;
    switch (nChoice) {
    case 0:
        GeoJP2(data, size);
        break;
    case 1: {
        CJP2Boxes::CGMLJP2Georef georef;
        (void)georef.ParseRootInstance(std::string(reinterpret_cast<const char*>(data), size));
        break;
    }
    case 2: {
        if (size < 2)
            return 0;
        CJP2Boxes::CGMLGeoLocationBox box;
        (void)box.ParseText(std::string(reinterpret_cast<const char*>(data + 2), size - 2), data[0] * 97u, data[1] * 89u);
        break;
    }
    default:
        WorldFile(std::string(reinterpret_cast<const char*>(data), size));
        break;
    }
    return 0;
}
