/*
 * Points the two preference-root variables at "machine" and "user" under a new mkdtemp directory
 * for one scope, saves their earlier values and restores them in the destructor, then deletes the
 * directory.
 */
#include "tests/support/prefs_roots.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace QRX::test {

namespace {

std::optional<std::string> Variable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void Restore(const char* name, const std::optional<std::string>& value)
{
    // A saved value that was unset is removed rather than set empty, so a variable absent before
    // the scope is absent after it.
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

}  // namespace

CScopedPrefsRoots::CScopedPrefsRoots()
    : m_SavedMachine(Variable("QRX_PREFS_MACHINE_DIR")), m_SavedUser(Variable("QRX_PREFS_USER_DIR"))
{
    std::filesystem::path parent = "/tmp";
    if (m_SavedUser && !m_SavedUser->empty())
        parent = std::filesystem::path(*m_SavedUser).parent_path();
    std::filesystem::create_directories(parent);
    std::string pattern = (parent / "case-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so pattern then holds the new directory's path.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a directory for preference roots in " + parent.string());
    m_sBaseDir = pattern;
    // Only the base directory exists on disk; the machine and user subdirectories are named but
    // not created here.
    m_sMachineDir = m_sBaseDir + "/machine";
    m_sUserDir = m_sBaseDir + "/user";
    setenv("QRX_PREFS_MACHINE_DIR", m_sMachineDir.c_str(), 1);
    setenv("QRX_PREFS_USER_DIR", m_sUserDir.c_str(), 1);
}

CScopedPrefsRoots::~CScopedPrefsRoots()
{
    Restore("QRX_PREFS_MACHINE_DIR", m_SavedMachine);
    Restore("QRX_PREFS_USER_DIR", m_SavedUser);
    std::error_code ignored;
    std::filesystem::remove_all(m_sBaseDir, ignored);
}

}  // namespace QRX::test
