/*
 * Resolves the per-user, certificate and machine-wide configuration directories from environment
 * variables with fixed fallbacks, and checks whether the per-user one can be used.
 */
#include "platform/config_root.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace QRX::platform {

namespace {

// A variable that is set but empty counts as unset, so an empty override falls through to the next
// source.
const char* NonEmptyVariable(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// pszOverride when set and not empty, else ${XDG_CONFIG_HOME:-$HOME/.config} followed by pszLeaf;
// empty when no variable gives a directory.
std::string UserConfigDirectory(const char* pszOverride, const char* pszLeaf)
{
    // String building can throw on allocation, and any such failure yields the empty string that
    // means unresolved.
    try {
        if (const char* overridden = NonEmptyVariable(pszOverride))
            return overridden;
        if (const char* configHome = NonEmptyVariable("XDG_CONFIG_HOME"))
            return std::string(configHome) + pszLeaf;
        // pszLeaf starts with '/', so with HOME of /home/u and no XDG_CONFIG_HOME the leaf follows
        // /home/u/.config.
        if (const char* home = NonEmptyVariable("HOME"))
            return std::string(home) + "/.config" + pszLeaf;
        return {};
    } catch (...) {
        return {};
    }
}

}  // namespace

std::string UserConfigRoot()
{
    return UserConfigDirectory("QRX_PREFS_USER_DIR", "/KESTO/Tessary");
}

std::string CertificateDirectory()
{
    return UserConfigDirectory("QRX_CERT_DIR", "/KESTO/certs");
}

std::string MachineConfigRoot()
{
    try {
        if (const char* overridden = NonEmptyVariable("QRX_PREFS_MACHINE_DIR"))
            return overridden;
        return "/etc/xdg/KESTO/Tessary";
    } catch (...) {
        return {};
    }
}

bool IsUserConfigRootUnavailable()
{
    const std::string root = UserConfigRoot();
    if (root.empty())
        return true;
    struct stat info {};
    // Only a missing root (ENOENT) is usable; any other stat failure, such as denied search
    // permission on a parent, makes it unavailable.
    if (stat(root.c_str(), &info) != 0)
        return errno != ENOENT;
    // stat only proves the path exists; opening it as a directory also fails when it is unreadable
    // or not a directory.
    DIR* directory = opendir(root.c_str());
    if (!directory)
        return true;
    closedir(directory);
    return false;
}

}  // namespace QRX::platform
