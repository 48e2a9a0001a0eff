/*
 * Produces the bundled sample file by running the sample picture through the toolkit's own
 * compressor and reading back the bytes it wrote. MakeSampleFile starts the format registry with
 * the VAV format when it is not already running, then works in a fresh temporary directory. There
 * CompressSample applies the description from SampleDescription, sets the block size and pushes
 * the picture one line at a time. The toolkit is shut down again only when this call started it.
 * SampleGeoTiff separately supplies the georeferencing keys for fixtures that carry a 'gtif' box.
 */
#include "tests/vav/support/vav_sample_picture.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "runtime/memory.h"
#include "vav/registry/register_vav.h"
#include "view/c_interface.h"
#include "view/file_info.h"
#include "view/format_registry.h"
#include "view/view.h"
#include "view/view_parameters.h"

namespace QRX::test::vav {

FixtureGeoTiff SampleGeoTiff()
{
    FixtureGeoTiff geo;
    geo.keys = {{1024, 0, 1, 1},             // model type: projected
                {1025, 0, 1, 1},             // raster type: pixel is area
                {3072, 0, 1, kSampleEpsg}};  // projected coordinate system
    // The tie point maps raster position (0, 0, 0) to model (origin X, origin Y, 0), pinning the
    // picture's upper-left corner.
    geo.tiePoints = {0, 0, 0, kSampleOriginX, kSampleOriginY, 0};
    geo.pixelScale = {kSampleCellSize, kSampleCellSize, 0};
    return geo;
}

namespace {

// The sample's description: RGB, version 3, placed in UTM zone 33 north.
QRXFileInfo SampleDescription(double dRate)
{
    QRXFileInfo info{};
    QRXFileInfoInit(&info);
    info.nWidth = kSampleWidth;
    info.nHeight = kSampleHeight;
    info.nBands = 3;
    // The rate is truncated to a whole ratio, so 1.0 gives 1 and 2.7 would give 2.
    info.nCompressionRatio = static_cast<uint16_t>(dRate);
    info.eColourSpace = QRX_COLOURSPACE_RGB;
    info.eCellType = SDK::CELL_UINT8;
    info.nFormatVersion = 3;
    info.nBitDepth = 8;
    info.eCellUnits = QRX_CELL_UNITS_METERS;
    info.fCellIncrementX = kSampleCellSize;
    // Negative because rows run southwards from an origin on the north edge.
    info.fCellIncrementY = -kSampleCellSize;
    info.fOriginX = kSampleOriginX;
    info.fOriginY = kSampleOriginY;
    // The strings left by QRXFileInfoInit are released before the duplicated EPSG strings replace
    // them.
    QRXMemFree(info.szDatum);
    QRXMemFree(info.szProjection);
    info.szDatum = QRXStrDup("EPSG:32633");
    info.szProjection = QRXStrDup("EPSG:32633");
    return info;
}

bool CompressSample(const std::string& path, double dRate)
{
    const Picture picture = MakeSamplePicture();
    CView view;
    QRXFileInfo info = SampleDescription(dRate);
    // The description is freed straight after applying it; a failure is only remembered here and
    // is checked together with opening the output below.
    const bool bDescribed = !view.ApplyFileInfo(info).Failed();
    QRXFileInfoFree(&info);
    (void)view.SetParameter("VAV:BLOCKSIZE:X", int32_t{kSampleBlockSize});
    (void)view.SetParameter("VAV:BLOCKSIZE:Y", int32_t{kSampleBlockSize});
    if (!bDescribed || view.OpenOutputFile(CWideText(path.c_str()), nullptr, false, 1).Failed())
        return false;
    std::vector<void*> lines(3);
    for (uint32_t y = 0; y < picture.nHeight; ++y) {
        for (uint16_t b = 0; b < 3; ++b)
            lines[b] = const_cast<uint8_t*>(&picture.samples[(size_t{b} * picture.nHeight + y) * picture.nWidth]);
        if (view.WriteLine(SDK::CELL_UINT8, 3, lines.data(), nullptr).Failed())
            return false;
    }
    (void)view.Close(true);
    // The result of Close is ignored, so success means every line was accepted by WriteLine.
    return true;
}

}  // namespace

std::vector<uint8_t> MakeSampleFile(double dRate)
{
    // The compressor needs the toolkit running with the VAV format; start it when nobody else has.
    const bool bStart = !SDK::CFormatRegistry::IsRunning();
    if (bStart) {
        (void)SDK::CFormatRegistry::Clear();
        (void)VAV::RegisterVavFormat();
        QRXsdkInit();
    }
    std::vector<uint8_t> bytes;
    // mkdtemp rewrites the trailing XXXXXX in place, which is why it gets a mutable string's
    // buffer.
    std::string directory = (std::filesystem::temp_directory_path() / "qrx_sample_XXXXXX").string();
    if (mkdtemp(directory.data()) != nullptr) {
        const std::string path = directory + "/sample.vav";
        if (CompressSample(path, dRate)) {
            std::ifstream in(path, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::error_code error;
        // The error_code overload keeps a failed cleanup from throwing; any bytes already read are
        // still returned.
        std::filesystem::remove_all(directory, error);
    }
    // Only a toolkit started by this call is shut down, leaving a caller's running toolkit alone.
    if (bStart) {
        QRXsdkShutdown();
        (void)SDK::CFormatRegistry::Clear();
    }
    return bytes;
}

}  // namespace QRX::test::vav
