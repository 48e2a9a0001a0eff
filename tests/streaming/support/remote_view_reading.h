#pragma once

// What the tests that read remote datasets through views share: square fixture images, the whole-image
// window, and the wait until a remote window equals the local one.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/vav/support/flat_view_reading.h"
#include "tests/vav/support/vav_fixture_writer.h"
#include "view/c_interface.h"

namespace QRX::test::vav {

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
