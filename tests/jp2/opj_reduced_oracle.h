#pragma once

// What the host must draw of a JPEG 2000 file at 1 / 2^N: the first component as opj_decompress
// decodes it at that reduction (-r N), shown as the host shows samples, beside the host's own drawing
// of the same cells. Windows show whole reduced cells from the image's top left, so that each canvas
// pixel is one decoded sample.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/jp2/host_canvas.h"
#include "tests/jp2/jp2_write_support.h"
#include "tests/support/scratch_directory.h"

namespace QRX::test {

// The first component of the file decoded by opj_decompress at reduction N; false when it fails.
inline bool OpjDecodeFirstComponent(const std::string& path, uint32_t nReduce, const CScratchDirectory& scratch,
                                    SComponent& component)
{
    const std::string stem = scratch / ("reduced" + std::to_string(nReduce));
    const std::string command = "opj_decompress -i '" + path + "' -o '" + stem + ".pgx' -r " +
                                std::to_string(nReduce) + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0 && ReadPgx(stem + "_0.pgx", component);
}

// The host's canvas of the top-left whole reduced cells of an image of the given size and extents
// (left X, bottom Y, right X, top Y, as the host reports them): at most the reduced picture's size,
// nWidth x nHeight on return. Empty when nothing was drawn.
inline std::vector<SPixel> DrawReducedCorner(const std::string& path, uint32_t nImageWidth, uint32_t nImageHeight,
                                             const std::array<double, 4>& extents, uint32_t nReduce,
                                             uint32_t& nWidth, uint32_t& nHeight)
{
    nWidth = nImageWidth >> nReduce;
    nHeight = nImageHeight >> nReduce;
    // Cell sizes keep the extents' direction, so the window runs as the extents do.
    const double fCellX = (extents[2] - extents[0]) / nImageWidth;
    const double fCellY = (extents[3] - extents[1]) / nImageHeight;
    const double fCells = double(uint64_t{1} << nReduce);
    const std::array<double, 4> window{extents[0], extents[3] - nHeight * fCells * fCellY,
                                       extents[0] + nWidth * fCells * fCellX, extents[3]};
    return DrawThroughHost(path, window, extents, nWidth, nHeight);
}

}  // namespace QRX::test
