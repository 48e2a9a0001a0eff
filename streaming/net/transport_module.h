#pragma once

// The part of the version 2 transport module that the HTTP layer needs: start-up and shutdown, the
// transport flag (from the per-user preference "QRXcnet Use Winhttp") and the module's reference count.

#include <cstdint>

int32_t QRXcnetInit();
int32_t QRXcnetShutdown();
bool QRXcnetUseWinHttp();
void QRXcnetSetUseWinHttp(bool bUse);
// References to the HTTP layer's root (the core's global session); 0 when the count stays positive.
int32_t QRXcnetAddModuleRef();
int32_t QRXcnetReleaseModuleRef();
