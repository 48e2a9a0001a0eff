/*
 * Checks the platform helpers. The processor-count fallback and the topology summary run through
 * their pure detail functions, then the live results are compared with nproc, getconf and date.
 * The clocks, thread-local slots and the fixed answers of the compatibility calls come next. Last
 * is whether a user preference store is available, under a fixture that saves and restores three
 * environment variables and offers a temporary directory as a home.
 */
#include "runtime/system_utilities.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cpu_topology.h"
#include "tests/support/command_output.h"

namespace {

TEST(ProcessorCount, FallsBackFromAffinityToOnlineCountToEnvironment)
{
    const std::string tooLong(1024, '7');
    struct Case {
        int64_t affinity;
        int64_t online;
        const char* environment;
        int32_t expected;
    };
    // The choice is a positive affinity count first, then a positive online count, then the
    // environment text, else 1. Example: affinity 0 and online -1 fall through to "16", giving 16.
    // Text that is unset, zero, negative, not a number or beyond int32 gives 1, a leading space is
    // accepted, and an affinity of 2^40 is clamped to INT32_MAX.
    const Case cases[] = {
        {4, 8, "16", 4},
        {0, 8, "16", 8},
        {0, -1, "16", 16},  // sysconf failed
        {0, 0, nullptr, 1},
        {0, 0, "0", 1},
        {0, 0, "-3", 1},
        {0, 0, "abc", 1},
        {0, 0, " 6", 6},
        {0, 0, "99999999999", 1},
        {0, 0, tooLong.c_str(), 1},  // more than the 1024-byte read takes
        {int64_t{1} << 40, 0, nullptr, INT32_MAX},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QRX::detail::ChooseProcessorCount(c.affinity, c.online, c.environment), c.expected)
            << c.affinity << " " << c.online << " " << (c.environment ? c.environment : "(unset)");
    }
}

TEST(ProcessorCount, AgreesWithNproc)
{
    // GNU nproc honours OMP_NUM_THREADS and OMP_THREAD_LIMIT, so both are removed before
    // comparing.
    const std::string output = QRX::test::CommandOutput("env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc");
    ASSERT_FALSE(output.empty());
    EXPECT_EQ(QRXGetProcessorCount(), std::atoi(output.c_str()));
}

TEST(ProcessorTopology, SummaryCountsCoresPackagesAndNodes)
{
    struct Case {
        const char* name;
        QRX::platform::CpuTopologyFacts facts;
        QRX::detail::ProcessorTopology expected;
    };
    // Each processor is a three-number entry followed by the node count. Traced through the cases:
    // cores are distinct entries, logical processors are all entries, packages are the larger of
    // the distinct first numbers and the node count, and nNuma is 1 only with more than one node.
    // Example: {0,0,0}, {1,0,0} with 4 nodes gives 2, 2, 4, 1.
    const Case cases[] = {
        {"nothing readable", {}, {0, 0, 0, 0}},
        {"one core", {{{0, 0, 0}}, 1}, {1, 1, 1, 0}},
        {"two packages of two cores with two threads each",
         {{{0, 0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 0, 1}, {1, 0, 0}, {1, 0, 0}, {1, 0, 1}, {1, 0, 1}}, 1},
         {4, 8, 2, 0}},
        {"core numbers repeat across dies", {{{0, 0, 0}, {0, 1, 0}}, 0}, {2, 2, 1, 0}},
        {"two NUMA nodes", {{{0, 0, 0}, {0, 0, 1}}, 2}, {2, 2, 2, 1}},
        {"four nodes on two packages", {{{0, 0, 0}, {1, 0, 0}}, 4}, {2, 2, 4, 1}},
    };
    for (const Case& c : cases) {
        const QRX::detail::ProcessorTopology got = QRX::detail::SummariseTopology(c.facts);
        EXPECT_EQ(got.nCores, c.expected.nCores) << c.name;
        EXPECT_EQ(got.nLogicalProcessors, c.expected.nLogicalProcessors) << c.name;
        EXPECT_EQ(got.nPackages, c.expected.nPackages) << c.name;
        EXPECT_EQ(got.nNuma, c.expected.nNuma) << c.name;
    }
}

TEST(ProcessorTopology, ReadsThisMachine)
{
    uint32_t cores = 0;
    uint32_t logical = 0;
    uint32_t packages = 0;
    // numa starts at 7 so the check below shows the call overwrote it.
    uint32_t numa = 7;
    QRXGetProcessorTopology(&cores, &logical, &packages, &numa);
    // Zero logical processors means the topology could not be read at all.
    if (logical == 0)
        GTEST_SKIP() << "no processor topology under /sys";
    const std::string online = QRX::test::CommandOutput("getconf _NPROCESSORS_ONLN");
    EXPECT_EQ(logical, static_cast<uint32_t>(std::atoi(online.c_str())));
    EXPECT_GE(cores, 1u);
    EXPECT_LE(cores, logical);
    EXPECT_GE(packages, 1u);
    // numa comes back as 0 or 1, as in the summary cases, not as a node count.
    EXPECT_LE(numa, 1u);
    // Every output pointer may be null.
    QRXGetProcessorTopology(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(QRX::platform::ReadCpuTopology("/nonexistent").processors.size(), 0u);
}

TEST(Clocks, MillisecondStampIsTheWallClock)
{
    const std::string output = QRX::test::CommandOutput("date +%s%3N");
    ASSERT_FALSE(output.empty());
    const long long tool = std::atoll(output.c_str());
    // date +%s%3N prints milliseconds since the epoch; the 2-second margin covers the time between
    // the two reads.
    EXPECT_NEAR(static_cast<double>(QRXGetTimeStampMs()), static_cast<double>(tool), 2000.0);
}

TEST(Clocks, MicrosecondCounterRunsForwardAcrossASleep)
{
    const int64_t before = QRXGetTimeStampUs();
    QRXSleep(20);
    const int64_t after = QRXGetTimeStampUs();
    // A 20 ms sleep must move the microsecond counter by at least 19000, which leaves 1 ms of
    // slack.
    EXPECT_GE(after - before, 19000);
}

TEST(SmallWrappers, ThreadLocalSlots)
{
    const uint32_t slot = QRXTlsAlloc();
    ASSERT_NE(slot, kQRXTlsOutOfIndexes);
    EXPECT_EQ(QRXTlsGetValue(slot), nullptr);
    int value = 0;
    EXPECT_TRUE(QRXTlsSetValue(slot, &value));
    EXPECT_EQ(QRXTlsGetValue(slot), &value);
    EXPECT_TRUE(QRXTlsFree(slot));
    // Slots that were never handed out are refused rather than touched.
    EXPECT_EQ(QRXTlsGetValue(kQRXTlsOutOfIndexes), nullptr);
    EXPECT_FALSE(QRXTlsSetValue(kQRXTlsOutOfIndexes, &value));
    EXPECT_FALSE(QRXTlsFree(kQRXTlsOutOfIndexes));
}

TEST(SmallWrappers, FixedAnswers)
{
    // On this platform these calls give constant answers: no yield reported, Windows 10 or later,
    // and level 5.
    EXPECT_FALSE(QRXYield());
    EXPECT_TRUE(QRXIsWindowsVersionAtLeast(10, 0, 0));
    EXPECT_EQ(QRXGetWindowsVersionLevel(), 5u);
    EXPECT_EQ(QRXCountBits64(0), 0u);
    // 0xF0F0 has two runs of four set bits, 8 in all.
    EXPECT_EQ(QRXCountBits64(0xF0F0), 8u);
    EXPECT_EQ(QRXCountBits64(~uint64_t{0}), 64u);
}

// Sets environment variables for one test and puts the old values back.
class UserRegistryTest : public ::testing::Test {
protected:
    // Each variable is recorded as a value or as nullopt, so TearDown can tell one that was set to
    // empty from one that was absent.
    void SetUp() override
    {
        // The test programs point the store at the build tree; this test is about the usual roots.
        for (const char* name : {"XDG_CONFIG_HOME", "HOME", "QRX_PREFS_USER_DIR"}) {
            const char* value = std::getenv(name);
            m_Saved.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
        }
        // Only XDG_CONFIG_HOME and HOME then decide where the store's root is.
        unsetenv("QRX_PREFS_USER_DIR");
        char pattern[] = "/tmp/qrx_config_XXXXXX";
        // mkdtemp replaces the six X's in place, so pattern then holds the created directory's
        // path.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_Directory = pattern;
    }

    void TearDown() override
    {
        for (const auto& [name, value] : m_Saved) {
            if (value)
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        }
        // The shell removes the directory along with whatever the cases made inside it.
        QRX::test::CommandOutput("rm -rf '" + m_Directory + "'");
    }

    std::string m_Directory;

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> m_Saved;
};

TEST_F(UserRegistryTest, UnavailableWithoutAHomeOrWithAnUnreadableRoot)
{
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    // With neither variable set, the store has no root.
    EXPECT_TRUE(QRXIsUserRegistryUnavailable());

    // An empty HOME counts as none.
    setenv("HOME", "", 1);
    EXPECT_TRUE(QRXIsUserRegistryUnavailable());

    // A root that does not exist yet can be created by the store.
    setenv("HOME", m_Directory.c_str(), 1);
    EXPECT_FALSE(QRXIsUserRegistryUnavailable());

    setenv("XDG_CONFIG_HOME", (m_Directory + "/xdg").c_str(), 1);
    ASSERT_EQ(mkdir((m_Directory + "/xdg").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((m_Directory + "/xdg/KESTO").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((m_Directory + "/xdg/KESTO/Tessary").c_str(), 0700), 0);
    // With XDG_CONFIG_HOME set, the root lies beneath it, and an existing, readable directory
    // there is available.
    EXPECT_FALSE(QRXIsUserRegistryUnavailable());

    // A root that exists but cannot be opened as a directory (even root cannot list a file).
    ASSERT_EQ(rmdir((m_Directory + "/xdg/KESTO/Tessary").c_str()), 0);
    const int fd = open((m_Directory + "/xdg/KESTO/Tessary").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(QRXIsUserRegistryUnavailable());

    // An empty XDG_CONFIG_HOME counts as unset.
    setenv("XDG_CONFIG_HOME", "", 1);
    // The root under HOME, which can still be created, decides again.
    EXPECT_FALSE(QRXIsUserRegistryUnavailable());
}

}  // namespace
