#pragma once

// The host's sibling drawing library, which puts a bitmap on a device context. The toolkit library
// calls it across the module boundary; this stand-in is built as libkivimage.so.

#include <cstdint>

#include "platform/device_context.h"

// Stretches the bitmap, nearest neighbour, into the destination rectangle (all four edges inclusive),
// clipped to the canvas: 24-bit bitmaps are drawn opaque, 32-bit ones composited source-over with
// straight alpha. A recording device context also keeps the arguments and a copy of the bitmap.
// fValue, nDrawingArgument and nTrailingValue carry no meaning here. Null arguments draw nothing.
extern "C" __attribute__((visibility("default"))) void vKivImageDrawTransparentBitmap(
    QRX::platform::HDC hDC, QRX::platform::HBITMAP hBitmap, const QRX::platform::RECT* pDestination,
    double fValue, int32_t nDrawingArgument, int32_t nTrailingValue);
