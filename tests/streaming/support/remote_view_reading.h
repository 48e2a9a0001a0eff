#pragma once

// What the tests that read remote datasets through views share: the toolkit set up for them, square
// fixture images, the whole-image window, and the wait until a remote window equals the local one.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "runtime/config.h"
#include "streaming/register_streaming.h"
#include "tests/streaming/support/zovo_server.h"
#include "tests/support/prefs_roots.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/scratch_directory.h"
#include "tests/vav/support/flat_view_reading.h"
#include "tests/vav/support/vav_fixture_writer.h"
#include "view/c_interface.h"
#include "view/format_registry.h"

namespace QRX::test::vav {

// The toolkit with the formats a test registers and streaming (version 3 first), private preferences
// and a private disk-cache location.
class CRemoteViewTest : public ::testing::Test {
protected:
    // Registers the file kinds the test reads; false when that fails.
    virtual bool RegisterFormats() = 0;

    void SetUp() override
    {
        ASSERT_TRUE(SDK::CFormatRegistry::Clear());
        ASSERT_TRUE(RegisterFormats());
        ASSERT_TRUE(SDK::RegisterStreaming());
        QRXsdkInit();
        ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO3_ENABLE, 1), QRX_ERROR_NONE);
        ASSERT_EQ(QRXGetConfig(QRXCFG_BLOCKING_TIME_MS, &m_nBlockingTimeMs), QRX_ERROR_NONE);
    }
    void TearDown() override
    {
        (void)QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_ENABLE, 0);
        (void)QRXSetConfig(QRXCFG_BLOCKING_TIME_MS, m_nBlockingTimeMs);
        QRXsdkShutdown();
        (void)SDK::CFormatRegistry::Clear();
    }

    // A read waits only briefly for blocks that have not arrived, for tests that read again and again
    // while blocks are lost on purpose. (Progressive views are not used: their refresh sets the view on
    // a pool thread while the test sets it too.)
    static void ReadsWaitBriefly() { ASSERT_EQ(QRXSetConfig(QRXCFG_BLOCKING_TIME_MS, 100), QRX_ERROR_NONE); }

    // The disk block cache on, in the test's own location.
    void UseDiskCache()
    {
        const std::string location = m_Scratch / "blocks";
        ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_LOCATION, location.c_str()), QRX_ERROR_NONE);
        ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_ENABLE, 1), QRX_ERROR_NONE);
    }

    int32_t m_nBlockingTimeMs = 0;
    CScratchDirectory m_Scratch;
    CScopedPrefsRoots m_Prefs;
    std::string m_sCacheHome = m_Scratch / "cache";
    CScopedVariable m_CacheHome{"XDG_CACHE_HOME", m_sCacheHome.c_str()};
};

// A server for tests that lose sessions and connections on purpose: dropped connections and retries
// use far more connections than an honest exchange, and a test may pause between its requests.
inline zovo::SServerSettings PatientServer()
{
    zovo::SServerSettings settings;
    settings.limits.nConnections = 1u << 20;
    settings.limits.nRequests = 1u << 20;
    settings.limits.nIdleMs = 60 * 1000;
    return settings;
}

// How long a remote window may take to fill: far beyond what a loopback transfer needs, so only a
// dataset that never completes reaches it.
inline constexpr auto kFillDeadline = std::chrono::seconds(60);

inline FixtureImage Image(uint16_t nBands, uint32_t nSize, uint8_t nLevels)
{
    FixtureImage image;
    image.nWidth = image.nHeight = nSize;
    image.nBands = nBands;
    image.nBlockWidth = image.nBlockHeight = 64;
    image.levels = MakeLevels(nSize, nSize, nBands, nLevels);
    return image;
}

inline SWindow WholeImage(const CFlatView& view, int32_t nDivisor)
{
    QRXFileInfo* pInfo = nullptr;
    if (QRXviewGetFileInfo(view.Get(), &pInfo) != QRX_ERROR_NONE)
        return {};
    const auto nWidth = static_cast<int32_t>(pInfo->nWidth), nHeight = static_cast<int32_t>(pInfo->nHeight);
    return {0, 0, nWidth - 1, nHeight - 1, nWidth / nDivisor, nHeight / nDivisor};
}

// Reads the remote window until it equals the local one; the last difference when it never does.
// With bRetryFailedReads a failed read is read again (a view that lost its session, or whose low band
// has not arrived yet, fails until the next read has asked again).
inline ::testing::AssertionResult FillsLikeTheLocalRead(CFlatView& remote, CFlatView& local, const SWindow& window,
                                                        uint32_t nBands, bool bRetryFailedReads = false)
{
    SPlanes expected, seen;
    if (auto read = local.Read(window, nBands, expected); !read)
        return read;
    const auto deadline = std::chrono::steady_clock::now() + kFillDeadline;
    while (true) {
        auto read = remote.Read(window, nBands, seen);
        if (!read && (!bRetryFailedReads || std::chrono::steady_clock::now() > deadline))
            return read;
        if (read && seen == expected)
            return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() > deadline)
            return ::testing::AssertionFailure() << Describe(window) << " never equalled the local read";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace QRX::test::vav
