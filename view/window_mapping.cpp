#include "view/window_mapping.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "view/view_math.h"

namespace QRX::detail {

namespace {

bool IsUsableSpan(double dSpan)
{
    return std::isfinite(dSpan) && dSpan != 0.0;
}

// Positions on the device or image grid are in whole pixels or cells. Rounding noise within 2^-23 of
// a boundary snaps to it, so that an edge meant to fall on a boundary does.

// The pixel or cell that holds a near (inclusive) position.
int32_t FirstAt(double dPosition)
{
    return TruncateToInt32(SnapToInteger(dPosition));
}

// The last pixel or cell before a far (exclusive) position: a far edge on a boundary takes nothing
// of the unit beyond it.
int64_t LastBefore(double dPosition)
{
    return int64_t(TruncateToInt32(std::ceil(SnapToInteger(dPosition)))) - 1;
}

// An offset plus a device edge, refused when the sum leaves the 32-bit range.
bool OffsetEdge(int64_t nOffset, int32_t nEdge, int32_t& nResult)
{
    const int64_t nSum = nOffset + nEdge;
    if (nSum < std::numeric_limits<int32_t>::min() || nSum > std::numeric_limits<int32_t>::max())
        return false;
    nResult = static_cast<int32_t>(nSum);
    return true;
}

// A far source edge within the 32-bit range; a window that ends before the image starts keeps its
// inverted edge, which the view refuses.
int32_t SourceEdge(int64_t nEdge)
{
    return static_cast<int32_t>(std::clamp<int64_t>(nEdge, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

}  // namespace

bool MapWorldWindow(const SEdges& device, const double* pWorldWindow, const double* pExtents, uint32_t nWidth,
                    uint32_t nHeight, SWindowMapping& mapping)
{
    const double vL = pWorldWindow[0], vB = pWorldWindow[1], vR = pWorldWindow[2], vT = pWorldWindow[3];
    const double eL = pExtents[0], eB = pExtents[1], eR = pExtents[2], eT = pExtents[3];
    const double dDeviceWidth = double(device.nRight) - device.nLeft + 1;
    const double dDeviceHeight = double(device.nBottom) - device.nTop + 1;
    if (dDeviceWidth < 1 || dDeviceHeight < 1 || nWidth == 0 || nHeight == 0)
        return false;
    if (!IsUsableSpan(eR - eL) || !IsUsableSpan(eT - eB) || !IsUsableSpan(vR - vL) || !IsUsableSpan(vT - vB))
        return false;
    const double W = nWidth, H = nHeight;
    SEdges& s = mapping.source;
    SEdges& d = mapping.destination;
    // The window's edges in the image's own columns and rows, which run left to right and top to
    // bottom whichever way the world's axes run. Strict comparisons: an image edge on a window edge
    // takes the second branch.
    const double dWindowLeft = (vL - eL) / (eR - eL) * W, dWindowRight = (vR - eL) / (eR - eL) * W;
    const double dWindowTop = (eT - vT) / (eT - eB) * H, dWindowBottom = (eT - vB) / (eT - eB) * H;
    if (dWindowLeft > 0) {
        s.nLeft = FirstAt(dWindowLeft);
        d.nLeft = device.nLeft;
    } else {
        s.nLeft = 0;
        if (!OffsetEdge(FirstAt((eL - vL) / (vR - vL) * dDeviceWidth), device.nLeft, d.nLeft))
            return false;
    }
    if (dWindowTop > 0) {
        s.nTop = FirstAt(dWindowTop);
        d.nTop = device.nTop;
    } else {
        s.nTop = 0;
        if (!OffsetEdge(FirstAt((vT - eT) / (vT - vB) * dDeviceHeight), device.nTop, d.nTop))
            return false;
    }
    if (dWindowRight < W) {
        s.nRight = SourceEdge(LastBefore(dWindowRight));
        d.nRight = device.nRight;
    } else {
        s.nRight = static_cast<int32_t>(nWidth - 1);
        if (!OffsetEdge(LastBefore((eR - vL) / (vR - vL) * dDeviceWidth), device.nLeft, d.nRight))
            return false;
    }
    if (dWindowBottom < H) {
        s.nBottom = SourceEdge(LastBefore(dWindowBottom));
        d.nBottom = device.nBottom;
    } else {
        s.nBottom = static_cast<int32_t>(nHeight - 1);
        if (!OffsetEdge(LastBefore((vT - eB) / (vT - vB) * dDeviceHeight), device.nTop, d.nBottom))
            return false;
    }
    if (s.nTop < 0)
        s.nTop = 0;
    if (int64_t(s.nBottom) >= int64_t(nHeight))
        s.nBottom = static_cast<int32_t>(nHeight - 1);
    if (s.nLeft < 0)
        s.nLeft = 0;
    if (int64_t(s.nRight) >= int64_t(nWidth))
        s.nRight = static_cast<int32_t>(nWidth - 1);

    // The view never makes more cells than the source window holds: a device rectangle larger than
    // the window on either side gets the window's own cells, stretched when drawn.
    const int64_t nSourceWidth = int64_t(s.nRight) - s.nLeft + 1;
    const int64_t nSourceHeight = int64_t(s.nBottom) - s.nTop + 1;
    int64_t nOutputWidth = int64_t(d.nRight) - d.nLeft + 1;
    int64_t nOutputHeight = int64_t(d.nBottom) - d.nTop + 1;
    if (nOutputWidth > nSourceWidth || nOutputHeight > nSourceHeight) {
        nOutputWidth = nSourceWidth;
        nOutputHeight = nSourceHeight;
    }
    // A negative size must never reach the view as a huge unsigned one.
    if (nOutputWidth < 1 || nOutputHeight < 1 || nOutputWidth > std::numeric_limits<int32_t>::max() ||
        nOutputHeight > std::numeric_limits<int32_t>::max())
        return false;
    mapping.nOutputWidth = static_cast<int32_t>(nOutputWidth);
    mapping.nOutputHeight = static_cast<int32_t>(nOutputHeight);
    return true;
}

}  // namespace QRX::detail
