/*
 * Runs configuration reads and writes from several threads at once and checks that readers only
 * ever see whole values that some thread set, or the starting value. Each test opens a scoped
 * global record and starts kThreads workers for kRounds rounds each. Even-numbered threads write
 * and odd-numbered threads read. Bad observations go into an atomic counter, which must be zero
 * after every thread is joined. The first test checks instead that concurrent first calls to the
 * global-information getter all return one pointer.
 */
#include "runtime/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/global_info.h"
#include "runtime/memory.h"
#include "scoped_global_info.h"

namespace {

// Even indices write and odd ones read, so four threads give two writers and two readers.
constexpr int kThreads = 4;
constexpr int kRounds = 300;

// Copies a text that QRXGetConfig allocated, then frees it, so each reader round releases what it
// was handed; null becomes "(null)", which is in no allowed set and so counts as a failure.
std::string Take(char* pszText)
{
    std::string text = pszText ? pszText : "(null)";
    QRXMemFree(pszText);
    return text;
}

TEST(ConfigConcurrency, DefaultGlobalInformationIsMadeOnce)
{
    // One slot per thread, and each thread writes only its own slot, so no lock is needed; join
    // orders those writes before the checks.
    std::vector<QRX::SDK::CGlobalInfo*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = QRX::detail::GetGlobalInfo(); });
    for (std::thread& thread : threads)
        thread.join();
    for (QRX::SDK::CGlobalInfo* pInfo : seen)
        EXPECT_EQ(pInfo, seen[0]);
}

// Writers switch each text between two values while readers copy it: a reader must only ever see
// one of the values whole.
TEST(ConfigConcurrency, TextCodesReadWholeWhileWritten)
{
    QRX::test::CScopedGlobalInfo global;
    struct SText {
        int32_t nCode;
        const char* pszA;
        const char* pszB;
    };
    // Each code switches between a short and a longer text, so a reader that copied part of one
    // and part of the other would get a string outside the allowed set.
    const SText kTexts[] = {
        {QRXCFG_TEMP_PATH, "/tmp/first-directory", "/var/tmp/the-second-one-is-longer"},
        {QRXCFG_ZOVO_CLIENT_HTTP_USER_AGENT, "agent-a/1.0", "a much longer agent text/2.0"},
        {QRXCFG_ZOVO_VIRTUAL_DIRECTORIES, "a,b", "/c/,d/,e"},
    };
    // These are what a get returns, not what was set: the directory list comes back normalised, so
    // "a,b" reads as "/a/,/b/".
    const std::set<std::string> kAllowed[] = {
        {"/tmp/first-directory", "/var/tmp/the-second-one-is-longer"},
        {"agent-a/1.0", "a much longer agent text/2.0"},
        {"/a/,/b/", "/c/,/d/,/e/"},
    };
    // Every code starts at its A value, so readers never see a default and the allowed sets need
    // not include one.
    for (const SText& text : kTexts)
        ASSERT_EQ(QRXSetConfig(text.nCode, text.pszA), QRX_ERROR_NONE);

    std::atomic<int> nFailures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Rounds cycle through the three codes: rounds 0, 1 and 2 use indices 0, 1 and 2,
                // and round 3 is back at index 0.
                const size_t i = static_cast<size_t>(round % 3);
                if (t % 2 == 0) {
                    // Both writers have an even t, so at a given round they pick the same value;
                    // the choice flips every three rounds, with rounds 0 to 2 setting B and rounds
                    // 3 to 5 setting A.
                    const char* pszValue = (round / 3 + t) % 2 ? kTexts[i].pszA : kTexts[i].pszB;
                    if (QRXSetConfig(kTexts[i].nCode, pszValue) != QRX_ERROR_NONE)
                        ++nFailures;
                } else {
                    char* pszValue = nullptr;
                    if (QRXGetConfig(kTexts[i].nCode, &pszValue) != QRX_ERROR_NONE ||
                        kAllowed[i].count(Take(pszValue)) == 0)
                        ++nFailures;
                    // The wide form and the record's own reader share the member.
                    const QRX::CWideText path = global.Config().GetTempPath();
                    if (path.Length() == 0)
                        ++nFailures;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(nFailures.load(), 0);
}

// Numeric codes are read by many threads without a lock while others set them.
TEST(ConfigConcurrency, NumericCodesAreReadWhileSet)
{
    QRX::test::CScopedGlobalInfo global;
    // Read before any writer starts, so a reader that runs ahead of the first write can be matched
    // against it.
    const uint64_t nDefaultLimit = global.Config().GetMemoryCacheLimit();
    std::atomic<int> nFailures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                if (t % 2 == 0) {
                    // Set results are ignored here; only readers count failures.
                    static_cast<void>(QRXSetConfig(QRXCFG_BLOCKING_TIME_MS, round % 2 ? 100 : 200));
                    static_cast<void>(QRXSetConfig(QRXCFG_MEMORY_CACHE_LIMIT, round % 2 ? 1ull << 33 : 1ull << 20));
                    // 4 and 12 lie inside the 1 to 16 clamp of the static setter, so they are
                    // stored as given.
                    QRX::API::CConfig::SetJP2StreamPoolSize(round % 2 ? 4 : 12);
                } else {
                    const int32_t nBlocking = global.Config().GetBlockingTimeMs();
                    const uint64_t nLimit = global.Config().GetMemoryCacheLimit();
                    const uint32_t nPool = QRX::API::CConfig::GetJP2StreamPoolSize();
                    // Each value must be one a writer set, or the starting value (10000 ms, the
                    // limit read above, a pool of 8) for a reader that ran before the first write.
                    if ((nBlocking != 100 && nBlocking != 200 && nBlocking != 10000) ||
                        (nLimit != (1ull << 33) && nLimit != (1ull << 20) && nLimit != nDefaultLimit) ||
                        (nPool != 4 && nPool != 12 && nPool != 8))
                        ++nFailures;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(nFailures.load(), 0);
}

}  // namespace
