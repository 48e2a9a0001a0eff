#pragma once

#include <string>

namespace QRX::platform {

// The absolute path of the running executable; empty when it cannot be read.
std::string ProcessExecutablePath();

// The directory, with its trailing '/', of the module this code is linked into: the shared library when
// it is one, otherwise the executable. Empty when it cannot be found. The module is never looked up by
// its name, so a renamed or copied library still finds what lies beside it.
std::string ModuleDirectory();

// For tests: ModuleDirectory() answers `sDirectory` while this lives (one at a time, process-wide).
class CScopedModuleDirectory {
public:
    explicit CScopedModuleDirectory(std::string sDirectory);
    ~CScopedModuleDirectory();
    CScopedModuleDirectory(const CScopedModuleDirectory&) = delete;
    CScopedModuleDirectory& operator=(const CScopedModuleDirectory&) = delete;

private:
    std::string m_sSaved;
    bool m_bHadOverride;
};

// Everything up to and including the last '/'; empty when there is none.
std::string DirectoryOf(const std::string& sPath);

}  // namespace QRX::platform
