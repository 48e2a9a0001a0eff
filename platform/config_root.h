#pragma once

#include <string>

namespace QRX::platform {

// The per-user root of the toolkit's configuration store:
// ${XDG_CONFIG_HOME:-$HOME/.config}/KESTO/Tessary, or QRX_PREFS_USER_DIR itself when that variable is
// set and not empty (tests point it into the build tree so that they never touch a real store). Empty
// when no variable gives a directory.
std::string UserConfigRoot();

// The machine-wide root: /etc/xdg/KESTO/Tessary, or QRX_PREFS_MACHINE_DIR when set and not empty.
std::string MachineConfigRoot();

// The per-user directory of HTTPS certificates: QRX_CERT_DIR when set and not empty, else
// ${XDG_CONFIG_HOME:-$HOME/.config}/KESTO/certs. Its "trusted" folder adds certificate authorities to
// the system's; the files directly inside are the user's client certificates. Empty when no variable
// gives a directory.
std::string CertificateDirectory();

// True when the per-user configuration cannot be used: no root can be resolved, or the root (or a
// directory on the way to it) exists but cannot be read. A root that does not exist yet is usable,
// since the store creates it.
bool IsUserConfigRootUnavailable();

}  // namespace QRX::platform
