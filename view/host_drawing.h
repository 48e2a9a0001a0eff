#pragma once

// The two functions a host calls in the toolkit library: draw an image into a device context, and
// tell an image's size and world extents. A world rectangle is four doubles: left X, bottom Y,
// right X, top Y. Both keep every failure inside and answer 0.

#include <cstdint>

#include "platform/device_context.h"

extern "C" {

// 1 when a bitmap was drawn into the device rectangle showing the world window, 0 when nothing was.
// The drawing argument goes to the sibling drawing library unchanged.
__attribute__((visibility("default"))) int32_t boKivImg_DrawToHDC(QRX::platform::HDC hDC,
                                                                  const QRX::platform::RECT* pDevice,
                                                                  const double* pWorldWindow, const char* pszName,
                                                                  const double* pExtents, int32_t nDrawingArgument);

// 1 when the image opened; then its size in cells and its world extents go to the pointers not null.
__attribute__((visibility("default"))) int32_t boKivImg_FindSize(const char* pszName, int32_t* pnWidth,
                                                                 int32_t* pnHeight, double* pExtents);
}

namespace QRX::detail {

// A function the two exports call first on every call (null: none). The shared toolkit library sets
// one that starts the toolkit once; statically linked programs start it themselves.
using HostStartHook = void (*)();
void SetHostStartHook(HostStartHook pfnHook);

}  // namespace QRX::detail
