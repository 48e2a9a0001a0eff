#pragma once

#include <string>

namespace QRX::platform {

// The per-user root of the toolkit's configuration store:
// ${XDG_CONFIG_HOME:-$HOME/.config}/KESTO/Tessary. Empty when neither variable gives a directory.
std::string UserConfigRoot();

// True when the per-user configuration cannot be used: no root can be resolved, or the root (or a
// directory on the way to it) exists but cannot be read. A root that does not exist yet is usable,
// since the store creates it.
bool IsUserConfigRootUnavailable();

}  // namespace QRX::platform
