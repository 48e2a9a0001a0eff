#include "view/window_mapping.h"

#include <cmath>
#include <limits>

#include "view/view_math.h"

namespace QRX::detail {

namespace {

bool IsUsableSpan(double dSpan)
{
    return std::isfinite(dSpan) && dSpan != 0.0;
}

// A truncated offset plus a device edge, refused when the sum leaves the 32-bit range.
bool OffsetEdge(double dOffset, int32_t nEdge, int32_t& nResult)
{
    const int64_t nSum = int64_t(TruncateToInt32(dOffset)) + nEdge;
    if (nSum < std::numeric_limits<int32_t>::min() || nSum > std::numeric_limits<int32_t>::max())
        return false;
    nResult = static_cast<int32_t>(nSum);
    return true;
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
    // Strict comparisons: an image edge on a window edge takes the second branch.
    if (vL > eL) {
        s.nLeft = TruncateToInt32((vL - eL) / (eR - eL) * W);
        d.nLeft = device.nLeft;
    } else {
        s.nLeft = 0;
        if (!OffsetEdge((eL - vL) / (vR - vL) * dDeviceWidth, device.nLeft, d.nLeft))
            return false;
    }
    if (eT > vT) {
        s.nTop = TruncateToInt32((eT - vT) / (eT - eB) * H);
        d.nTop = device.nTop;
    } else {
        s.nTop = 0;
        if (!OffsetEdge((vT - eT) / (vT - vB) * dDeviceHeight, device.nTop, d.nTop))
            return false;
    }
    if (eR > vR) {
        s.nRight = TruncateToInt32((vR - eL) / (eR - eL) * W);
        d.nRight = device.nRight;
    } else {
        s.nRight = static_cast<int32_t>(nWidth - 1);
        if (!OffsetEdge((eR - vL) / (vR - vL) * dDeviceWidth, device.nLeft, d.nRight))
            return false;
    }
    if (vB > eB) {
        s.nBottom = TruncateToInt32((eT - vB) / (eT - eB) * H);
        d.nBottom = device.nBottom;
    } else {
        s.nBottom = static_cast<int32_t>(nHeight - 1);
        if (!OffsetEdge((vT - eB) / (vT - vB) * dDeviceHeight, device.nTop, d.nBottom))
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

    // The view never makes more cells than the source window holds; the quotient-then-product in
    // double precision may land one below the exact size (11 x 15 gives 11 x 14), as designed.
    const int64_t nSourceWidth = int64_t(s.nRight) - s.nLeft + 1;
    const int64_t nSourceHeight = int64_t(s.nBottom) - s.nTop + 1;
    int64_t nOutputWidth = int64_t(d.nRight) - d.nLeft + 1;
    int64_t nOutputHeight = int64_t(d.nBottom) - d.nTop + 1;
    if (nOutputWidth > nSourceWidth) {
        nOutputHeight = TruncateToInt32(double(nSourceHeight) / double(nSourceWidth) * double(nSourceWidth));
        nOutputWidth = nSourceWidth;
    }
    if (nOutputHeight > nSourceHeight) {
        nOutputWidth = TruncateToInt32(double(nSourceWidth) / double(nSourceHeight) * double(nSourceHeight));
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
