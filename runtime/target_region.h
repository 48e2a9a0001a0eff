#pragma once

// A stretch of a translation unit compiled for one instruction set: every function defined between
// QRX_TARGET_REGION_BEGIN("sse3") and QRX_TARGET_REGION_END(), the templates of headers included there
// among them, takes that target, so that the units of several instruction sets can share one body.
// GCC sets it with its target pragma; clang knows no GCC target pragmas, and its attribute region
// gives the same effect.

#define QRX_TARGET_PRAGMA(text) _Pragma(#text)

#if defined(__clang__)
#define QRX_TARGET_REGION_BEGIN(isa) \
    QRX_TARGET_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define QRX_TARGET_REGION_END() QRX_TARGET_PRAGMA(clang attribute pop)
#else
#define QRX_TARGET_REGION_BEGIN(isa) QRX_TARGET_PRAGMA(GCC push_options) QRX_TARGET_PRAGMA(GCC target(isa))
#define QRX_TARGET_REGION_END() QRX_TARGET_PRAGMA(GCC pop_options)
#endif
