/*
 * Checks that ModuleDirectory names the directory of the module that holds the calling code, with
 * a trailing slash. For the test executable that directory is found through /proc/self/exe, and
 * for a probe library loaded with dlopen that carries its own copy of the platform code it is the
 * library's folder. DirectoryOf is checked on its own, and CScopedModuleDirectory overrides are
 * shown to nest and to undo in reverse order.
 */
#include "platform/module_path.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <string>

namespace {

std::string ExecutableDirectory()
{
    char buffer[PATH_MAX];
    // readlink writes no terminating zero, so the length comes from its result. On failure it
    // returns -1, the path is empty, rfind gives npos, and npos + 1 wraps to 0, which yields an
    // empty directory.
    const ssize_t nLength = ::readlink("/proc/self/exe", buffer, sizeof(buffer));
    const std::string sPath(buffer, nLength > 0 ? static_cast<size_t>(nLength) : 0);
    return sPath.substr(0, sPath.rfind('/') + 1);
}

TEST(ModuleDirectory, IsTheExecutablesDirectoryForCodeInTheExecutable)
{
    const std::string sDirectory = QRX::platform::ModuleDirectory();
    EXPECT_EQ(sDirectory, ExecutableDirectory());
    EXPECT_EQ(sDirectory.back(), '/');
}

TEST(ModuleDirectory, IsTheLibrarysDirectoryForCodeInASharedLibrary)
{
    // The library links its own copy of the platform code and lives in a folder of its own.
    const std::string sLibrary = QRX_MODULE_PATH_PROBE_LIBRARY;
    void* pLibrary = ::dlopen(sLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(pLibrary, nullptr) << ::dlerror();
    using Probe = const char* (*)();
    auto pfnProbe = reinterpret_cast<Probe>(::dlsym(pLibrary, "ModulePathProbeDirectory"));
    ASSERT_NE(pfnProbe, nullptr);
    // The probe caches its answer in a static string, so both calls return the same text.
    EXPECT_EQ(std::string(pfnProbe()), sLibrary.substr(0, sLibrary.rfind('/') + 1));
    EXPECT_NE(std::string(pfnProbe()), ExecutableDirectory());
    ::dlclose(pLibrary);
}

TEST(DirectoryOf, KeepsEverythingUpToTheLastSlash)
{
    EXPECT_EQ(QRX::platform::DirectoryOf("/a/b/c.so"), "/a/b/");
    EXPECT_EQ(QRX::platform::DirectoryOf("/c.so"), "/");
    EXPECT_EQ(QRX::platform::DirectoryOf("c.so"), "");
    EXPECT_EQ(QRX::platform::DirectoryOf(""), "");
}

}  // namespace

TEST(ModuleDirectory, ScopedOverrideNestsAndRestores)
{
    const std::string sReal = QRX::platform::ModuleDirectory();
    {
        QRX::platform::CScopedModuleDirectory outer("/tmp/outer/");
        EXPECT_EQ(QRX::platform::ModuleDirectory(), "/tmp/outer/");
        {
            QRX::platform::CScopedModuleDirectory inner("/tmp/inner/");
            EXPECT_EQ(QRX::platform::ModuleDirectory(), "/tmp/inner/");
        }
        EXPECT_EQ(QRX::platform::ModuleDirectory(), "/tmp/outer/");
    }
    EXPECT_EQ(QRX::platform::ModuleDirectory(), sReal);
}
