#pragma once

// The two functions a host looks up by name in the toolkit library, with the types it calls them by.
// A world rectangle is four doubles: left X, bottom Y, right X, top Y.

#include <cstdint>

#include "platform/device_context.h"

namespace QRX::host {

inline constexpr const char* kFindSizeExport = "boKivImg_FindSize";
inline constexpr const char* kDrawToHdcExport = "boKivImg_DrawToHDC";

// 1 when the image opened; then its size in cells and its world extents go to the pointers not null.
using FindSizeFunction = int32_t (*)(const char* pszName, int32_t* pnWidth, int32_t* pnHeight, double* pExtents);

// 1 when a bitmap was drawn into the device rectangle showing the world window, 0 when nothing was.
using DrawToHdcFunction = int32_t (*)(platform::HDC hDC, const platform::RECT* pDevice, const double* pWorldWindow,
                                      const char* pszName, const double* pExtents, int32_t nDrawingArgument);

}  // namespace QRX::host
