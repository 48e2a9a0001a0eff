/*
 * Finds the directory of the module holding this code. It asks the dynamic linker which shared
 * object contains ModuleDirectory's own address, and falls back to the /proc/self/exe link of the
 * executable. A process-wide override, guarded by a mutex and set by CScopedModuleDirectory, takes
 * precedence, for tests.
 */
#include "platform/module_path.h"

#include <mutex>
#include <optional>

#include <dlfcn.h>
#include <link.h>
#include <limits.h>
#include <unistd.h>

namespace QRX::platform {

std::string ProcessExecutablePath()
{
    char buffer[PATH_MAX];
    const ssize_t nLength = ::readlink("/proc/self/exe", buffer, sizeof(buffer));
    // readlink adds no terminator, and a result that fills the whole buffer may be truncated, so
    // it is treated as unreadable.
    if (nLength <= 0 || static_cast<size_t>(nLength) >= sizeof(buffer))
        return {};
    return std::string(buffer, static_cast<size_t>(nLength));
}

namespace {

// The path of the shared object holding this code, or empty when the code sits in the executable
// (the dynamic linker gives the main program an empty name).
std::string SharedObjectPath()
{
    Dl_info info{};
    link_map* pMap = nullptr;
    void* pSelf = reinterpret_cast<void*>(&ModuleDirectory);
    if (::dladdr1(pSelf, &info, reinterpret_cast<void**>(&pMap), RTLD_DL_LINKMAP) == 0 || !pMap)
        return {};
    if (!pMap->l_name || pMap->l_name[0] == '\0')
        return {};
    return pMap->l_name;
}

}  // namespace

std::string DirectoryOf(const std::string& sPath)
{
    const size_t nSlash = sPath.rfind('/');
    // Keeps the trailing slash: "/opt/app/lib.so" gives "/opt/app/".
    return nSlash == std::string::npos ? std::string() : sPath.substr(0, nSlash + 1);
}

namespace {

std::mutex s_OverrideMutex;
std::optional<std::string> s_Override;

}  // namespace

CScopedModuleDirectory::CScopedModuleDirectory(std::string sDirectory)
{
    std::lock_guard lock(s_OverrideMutex);
    // The previous override is saved, so nested scopes restore it in reverse order.
    m_bHadOverride = s_Override.has_value();
    m_sSaved = s_Override.value_or(std::string());
    s_Override = std::move(sDirectory);
}

CScopedModuleDirectory::~CScopedModuleDirectory()
{
    std::lock_guard lock(s_OverrideMutex);
    if (m_bHadOverride)
        s_Override = m_sSaved;
    else
        s_Override.reset();
}

std::string ModuleDirectory()
{
    {
        std::lock_guard lock(s_OverrideMutex);
        if (s_Override)
            return *s_Override;
    }
    std::string sPath = SharedObjectPath();
    if (sPath.empty())
        sPath = ProcessExecutablePath();
    return DirectoryOf(sPath);
}

}  // namespace QRX::platform
