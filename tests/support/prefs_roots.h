#pragma once

#include <optional>
#include <string>

namespace QRX::test {

// Gives the calling test a fresh, empty pair of preference roots: QRX_PREFS_MACHINE_DIR and
// QRX_PREFS_USER_DIR point at "machine" and "user" inside a new directory beside the roots the test
// program was started with (inside the build tree), so that tests running in parallel never share a
// store. The variables are restored and the directory removed at the end of the scope.
class CScopedPrefsRoots {
public:
    CScopedPrefsRoots();
    ~CScopedPrefsRoots();
    CScopedPrefsRoots(const CScopedPrefsRoots&) = delete;
    CScopedPrefsRoots& operator=(const CScopedPrefsRoots&) = delete;

    const std::string& MachineDir() const { return m_sMachineDir; }
    const std::string& UserDir() const { return m_sUserDir; }

private:
    std::string m_sBaseDir;
    std::string m_sMachineDir;
    std::string m_sUserDir;
    std::optional<std::string> m_SavedMachine;
    std::optional<std::string> m_SavedUser;
};

}  // namespace QRX::test
