#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// Preference tests must never reach the machine's real stores, so every test runs with its own roots.
TEST(TestEnvironment, PreferenceRootsPointIntoTheBuildTree)
{
    for (const char* name : {"QRX_PREFS_MACHINE_DIR", "QRX_PREFS_USER_DIR"}) {
        const char* value = std::getenv(name);
        ASSERT_NE(value, nullptr) << name;
        EXPECT_NE(std::string(value).find("/test-prefs/"), std::string::npos) << value;
    }
}
