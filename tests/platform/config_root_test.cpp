/*
 * Tests how the user, certificate and machine configuration roots are taken from environment
 * variables. A non-empty override variable wins. Otherwise the result is XDG_CONFIG_HOME with a
 * fixed suffix, then HOME plus "/.config" with that suffix, and an empty string when none is set.
 * In every case table, a null value and an empty string are expected to give the same result. The
 * last test checks that availability of the user root depends on whether the overridden path could
 * be created.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/config_root.h"
#include "tests/support/scoped_variable.h"

namespace {

using QRX::test::CScopedVariable;

// Rows run from highest to lowest precedence, so each row removes one more source and shows which
// one takes over.
TEST(ConfigRoot, UserRootFromOverrideOrXdgRules)
{
    const struct {
        const char* pszOverride;
        const char* pszXdg;
        const char* pszHome;
        std::string expected;
    } cases[] = {
        {"/build/prefs/user", "/xdg", "/home/u", "/build/prefs/user"},
        {"", "/xdg", "/home/u", "/xdg/KESTO/Tessary"},
        {nullptr, "/xdg", "/home/u", "/xdg/KESTO/Tessary"},
        {nullptr, "", "/home/u", "/home/u/.config/KESTO/Tessary"},
        {nullptr, nullptr, "/home/u", "/home/u/.config/KESTO/Tessary"},
        {nullptr, nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        // All three variables are set anew in every iteration, so no value from a previous row can
        // decide the next row's result.
        const CScopedVariable overridden("QRX_PREFS_USER_DIR", c.pszOverride);
        const CScopedVariable xdg("XDG_CONFIG_HOME", c.pszXdg);
        const CScopedVariable home("HOME", c.pszHome);
        EXPECT_EQ(QRX::platform::UserConfigRoot(), c.expected);
    }
}

TEST(ConfigRoot, CertificateDirectoryFromOverrideOrXdgRules)
{
    const struct {
        const char* pszOverride;
        const char* pszXdg;
        const char* pszHome;
        std::string expected;
    } cases[] = {
        {"/build/certs", "/xdg", "/home/u", "/build/certs"},
        {"", "/xdg", "/home/u", "/xdg/KESTO/certs"},
        {nullptr, "", "/home/u", "/home/u/.config/KESTO/certs"},
        {nullptr, nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        const CScopedVariable overridden("QRX_CERT_DIR", c.pszOverride);
        const CScopedVariable xdg("XDG_CONFIG_HOME", c.pszXdg);
        const CScopedVariable home("HOME", c.pszHome);
        EXPECT_EQ(QRX::platform::CertificateDirectory(), c.expected);
    }
}

TEST(ConfigRoot, MachineRootFromOverrideOrDefault)
{
    {
        const CScopedVariable overridden("QRX_PREFS_MACHINE_DIR", "/build/prefs/machine");
        EXPECT_EQ(QRX::platform::MachineConfigRoot(), "/build/prefs/machine");
    }
    // Both a null and an empty override are expected to give the fixed path under /etc/xdg.
    for (const char* pszUnset : {static_cast<const char*>(nullptr), ""}) {
        const CScopedVariable overridden("QRX_PREFS_MACHINE_DIR", pszUnset);
        EXPECT_EQ(QRX::platform::MachineConfigRoot(), "/etc/xdg/KESTO/Tessary");
    }
}

TEST(ConfigRoot, OverriddenUserRootDecidesAvailability)
{
    // HOME and XDG_CONFIG_HOME are cleared, so only the override can decide availability.
    const CScopedVariable home("HOME", nullptr);
    const CScopedVariable xdg("XDG_CONFIG_HOME", nullptr);
    {
        // A root that does not exist yet is usable: the store creates it.
        const CScopedVariable overridden("QRX_PREFS_USER_DIR", "/nonexistent-qrx-root/user");
        EXPECT_FALSE(QRX::platform::IsUserConfigRootUnavailable());
    }
    {
        // /dev/null is a device file and not a directory, so nothing can be created beneath it and
        // the root counts as unavailable.
        const CScopedVariable overridden("QRX_PREFS_USER_DIR", "/dev/null/user");
        EXPECT_TRUE(QRX::platform::IsUserConfigRootUnavailable());
    }
}

}  // namespace
