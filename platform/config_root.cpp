#include "platform/config_root.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace QRX::platform {

namespace {

const char* NonEmptyVariable(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

}  // namespace

std::string UserConfigRoot()
{
    try {
        if (const char* overridden = NonEmptyVariable("QRX_PREFS_USER_DIR"))
            return overridden;
        std::string root;
        if (const char* configHome = NonEmptyVariable("XDG_CONFIG_HOME"))
            root = configHome;
        else if (const char* home = NonEmptyVariable("HOME"))
            root = std::string(home) + "/.config";
        else
            return {};
        return root + "/KESTO/Tessary";
    } catch (...) {
        return {};
    }
}

std::string CertificateDirectory()
{
    try {
        if (const char* overridden = NonEmptyVariable("QRX_CERT_DIR"))
            return overridden;
        if (const char* configHome = NonEmptyVariable("XDG_CONFIG_HOME"))
            return std::string(configHome) + "/KESTO/certs";
        if (const char* home = NonEmptyVariable("HOME"))
            return std::string(home) + "/.config/KESTO/certs";
        return {};
    } catch (...) {
        return {};
    }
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
    if (stat(root.c_str(), &info) != 0)
        return errno != ENOENT;
    DIR* directory = opendir(root.c_str());
    if (!directory)
        return true;
    closedir(directory);
    return false;
}

}  // namespace QRX::platform
