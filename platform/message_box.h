#pragma once

#include <cstdint>

// Message boxes have no place in a library on this platform, so showing one goes through a hook
// that a host may set (to show a dialog, or to log). Without a hook nothing is shown and the box
// answers 1 (OK).
//
// The handler receives the owner window handle (may be null), the text, the caption and the style
// bits of the box, and returns the answer. It may be called from any thread.
using QRXMessageBoxHandler = int32_t (*)(void* pOwner, const char16_t* pText, const char16_t* pCaption,
                                         uint32_t nStyle);

// Installs the handler (null restores the default) and returns the one it replaces, null for the
// default.
QRXMessageBoxHandler QRXSetMessageBoxHandler(QRXMessageBoxHandler pHandler);

namespace QRX::platform {

// Shows a message box through the installed handler and returns its answer.
int32_t ShowMessageBox(void* pOwner, const char16_t* pText, const char16_t* pCaption, uint32_t nStyle);

}  // namespace QRX::platform
