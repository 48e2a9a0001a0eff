/*
 * Exercises the preference stores from several threads. The first test shows that a key made
 * current in the user store holds off user-store calls from other threads until the key is closed.
 * Machine-store calls go on meanwhile. The second test has four threads write and read distinct
 * names in both stores, then checks that every value survived. The fixture provides scoped store
 * roots and brackets each test with init and shutdown.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/preferences.h"
#include "tests/support/prefs_roots.h"

namespace {

class PreferencesThreads : public ::testing::Test {
protected:
    void SetUp() override { QRXPrefsInit(); }
    void TearDown() override { QRXPrefsShutdown(); }

    QRX::test::CScopedPrefsRoots m_Roots;
};

TEST_F(PreferencesThreads, CurrentKeyHoldsOffOtherThreadsOfItsStoreOnly)
{
    // Creating the key also makes it this thread's current user key until QRXPrefsUserCloseKey.
    ASSERT_EQ(QRXPrefsUserCreateKey("Software\\KESTO\\Tessary\\Held"), QRX_ERROR_NONE);

    std::atomic<bool> bUserCallDone{false};
    std::atomic<int> nUserResult{-1};
    std::thread userCaller([&] {
        nUserResult = QRXPrefsUserSetInt("late", 1);
        bUserCallDone = true;
    });
    std::thread machineCaller([] { EXPECT_EQ(QRXPrefsMachineSetInt("m", 1), QRX_ERROR_NONE); });
    machineCaller.join();  // the machine store is not held

    // Gives the user-store caller time to reach the store; it must still be waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(bUserCallDone.load());
    QRXPrefsUserCloseKey();
    userCaller.join();
    EXPECT_EQ(nUserResult.load(), QRX_ERROR_NONE);

    // The waiting call ran after the close, so it used the store's own key, not "Held".
    int32_t n = 0;
    EXPECT_EQ(QRXPrefsUserGetInt("late", &n), QRX_ERROR_NONE);
    EXPECT_EQ(QRXPrefsReadInt(false, "Software\\KESTO\\Tessary\\Held", "late", &n), QRX_ERROR_REGISTRY_QUERY);
}

TEST_F(PreferencesThreads, ConcurrentWritersLoseNothing)
{
    constexpr int kThreads = 4;
    constexpr int kValuesEach = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kValuesEach; ++i) {
                // Names are unique per thread and round, so no two writers touch the same value,
                // and every value must survive.
                const std::string name = "t" + std::to_string(t) + "v" + std::to_string(i);
                EXPECT_EQ(QRXPrefsUserSetInt(name.c_str(), t * 100 + i), QRX_ERROR_NONE);
                EXPECT_EQ(QRXPrefsMachineSetInt(name.c_str(), t * 100 + i), QRX_ERROR_NONE);
                int32_t n = -1;
                EXPECT_EQ(QRXPrefsUserGetInt(name.c_str(), &n), QRX_ERROR_NONE);
                EXPECT_EQ(n, t * 100 + i);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kValuesEach; ++i) {
            const std::string name = "t" + std::to_string(t) + "v" + std::to_string(i);
            int32_t nUser = -1;
            int32_t nMachine = -1;
            EXPECT_EQ(QRXPrefsUserGetInt(name.c_str(), &nUser), QRX_ERROR_NONE);
            EXPECT_EQ(QRXPrefsMachineGetInt(name.c_str(), &nMachine), QRX_ERROR_NONE);
            EXPECT_EQ(nUser, t * 100 + i);
            EXPECT_EQ(nMachine, t * 100 + i);
        }
    }
}

}  // namespace
