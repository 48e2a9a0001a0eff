#pragma once

// Compressing a scene picture into a VAV file as an application does: a view described with
// ApplyFileInfo, opened with OpenOutputFile, its lines pushed with WriteLine. Shared by the benchmarks
// that measure the compressor and those that need an ordinary VAV file to decode.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/support/scene_picture.h"
#include "vav/writer/qmf_levels.h"
#include "view/file_info.h"
#include "view/view.h"
#include "view/view_parameters.h"

namespace QRX::bench {

struct SCompressOptions {
    double dRate = 4.0;
    uint8_t nVersion = 3;
    int32_t nBlockSize = 64;
    // When set, what the level tree added to the compression memory counter.
    uint64_t* pTreeBytes = nullptr;
};

// Describes a grey (one band) or RGB (three bands) picture of 8-bit cells, or of 12-bit values (range
// 0 to 4095) in 16-bit cells, on the view and opens its output; false on any failure.
template <typename Cell>
bool OpenForCompression(CView& view, const std::string& path, const test::BasicPicture<Cell>& picture,
                        const SCompressOptions& options)
{
    constexpr bool b16Bit = !std::is_same_v<Cell, uint8_t>;
    constexpr SDK::CellType eCellType = b16Bit ? SDK::CELL_UINT16 : SDK::CELL_UINT8;
    QRXFileInfo info{};
    QRXFileInfoInit(&info);
    info.nWidth = picture.nWidth;
    info.nHeight = picture.nHeight;
    info.nBands = picture.nBands;
    info.nCompressionRatio = uint16_t(options.dRate);
    info.eColourSpace = picture.nBands >= 3 ? QRX_COLOURSPACE_RGB : QRX_COLOURSPACE_GREYSCALE;
    info.eCellType = eCellType;
    info.nFormatVersion = options.nVersion;
    info.nBitDepth = b16Bit ? 16 : 8;
    const bool bDescribed = !view.ApplyFileInfo(info).Failed();
    QRXFileInfoFree(&info);
    if (!bDescribed)
        return false;
    if constexpr (b16Bit) {
        for (uint16_t b = 0; b < picture.nBands; ++b)
            (void)view.UpdateBandRange(b, eCellType, 0, 4095);
    }
    (void)view.SetParameter("VAV:BLOCKSIZE:X", options.nBlockSize);
    (void)view.SetParameter("VAV:BLOCKSIZE:Y", options.nBlockSize);
    const uint64_t nBefore = VAV::GetCompressionMemoryCounter().Get();
    if (view.OpenOutputFile(CWideText(path.c_str()), nullptr, false, 1).Failed())
        return false;
    if (options.pTreeBytes != nullptr)
        *options.pTreeBytes = VAV::GetCompressionMemoryCounter().Get() - nBefore;
    return true;
}

// The line path: the picture's lines pushed with WriteLine.
template <typename Cell>
bool CompressPicture(const std::string& path, const test::BasicPicture<Cell>& picture, const SCompressOptions& options)
{
    constexpr SDK::CellType eCellType = std::is_same_v<Cell, uint8_t> ? SDK::CELL_UINT8 : SDK::CELL_UINT16;
    CView view;
    if (!OpenForCompression(view, path, picture, options))
        return false;
    std::vector<void*> lines(picture.nBands);
    for (uint32_t y = 0; y < picture.nHeight; ++y) {
        for (uint16_t b = 0; b < picture.nBands; ++b)
            lines[b] = const_cast<Cell*>(picture.Row(b, y));
        if (view.WriteLine(eCellType, picture.nBands, lines.data(), nullptr).Failed())
            return false;
    }
    (void)view.Close(true);
    return true;
}

}  // namespace QRX::bench
