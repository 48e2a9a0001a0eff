#pragma once

// How the host drawing entry point fits an image into a device rectangle: the world window that the
// device rectangle shows is mapped onto the image, giving the cells to read and the device pixels
// they cover, and the output size, which never exceeds the cells read.

#include <cstdint>

namespace QRX::detail {

// Four edges, all inclusive.
struct SEdges {
    int32_t nLeft = 0;
    int32_t nTop = 0;
    int32_t nRight = 0;
    int32_t nBottom = 0;
};

struct SWindowMapping {
    SEdges source;       // image cells, clamped to the image
    SEdges destination;  // device pixels, as computed (not clamped)
    int32_t nOutputWidth = 0;
    int32_t nOutputHeight = 0;
};

// World rectangles are left X, bottom Y, right X, top Y. False, with nothing to draw, when an extent
// or window side is zero or not finite, the device rectangle is empty or inverted, the image has no
// cells, a destination edge leaves the 32-bit range, or the output size comes out below 1.
bool MapWorldWindow(const SEdges& device, const double* pWorldWindow, const double* pExtents, uint32_t nWidth,
                    uint32_t nHeight, SWindowMapping& mapping);

}  // namespace QRX::detail
