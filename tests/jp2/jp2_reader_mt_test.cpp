// Views on several threads over one JPEG 2000 file: the first set views race to prepare the shared
// code stream (its tiles are made once, the others wait), and every view reads the same lines as a
// view on its own.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/jp2/jp2_toolkit.h"
#include "tests/support/test_data.h"
#include "view/c_interface.h"
#include "view/view.h"

namespace QRX::test {
namespace {

// Opens the file, shows a window of it and reads every line of band 0; empty on a failure.
std::vector<uint8_t> ReadWindow(const std::string& path, int32_t nTLX, int32_t nTLY, int32_t nBRX, int32_t nBRY,
                                int32_t nWidth, int32_t nHeight)
{
    QRXFileView pView = nullptr;
    if (QRXviewOpen(path.c_str(), &pView, nullptr) != QRX_ERROR_NONE)
        return {};
    std::vector<uint8_t> cells(size_t(nWidth) * size_t(nHeight));
    const uint32_t band = 0;
    bool bRead = QRXviewSetWindow(pView, 1, &band, nTLX, nTLY, nBRX, nBRY, nWidth, nHeight) == QRX_ERROR_NONE;
    for (int32_t y = 0; bRead && y < nHeight; ++y) {
        void* pLine = cells.data() + size_t(y) * size_t(nWidth);
        bRead = QRXviewReadLineBilTyped(pView, int32_t(SDK::CELL_UINT8), &pLine) == 0;
    }
    (void)QRXviewClose(pView);
    return bRead ? cells : std::vector<uint8_t>{};
}

TEST(JP2ReaderThreads, FirstViewsOnManyThreadsShareOnePreparation)
{
    struct SCase {
        const char* pszFile;
        int32_t nTLX, nTLY, nBRX, nBRY, nWidth, nHeight;
    } cases[] = {
        // 8 tiles across; a window across four of them, and the whole image halved.
        {"j2k/vw_wide.j2k", 200, 10, 711, 89, 512, 80},
        {"j2k/vw_wide.j2k", 0, 0, 1023, 95, 512, 48},
        {"j2k/cs_c4.j2k", 0, 0, 39, 31, 40, 32},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.pszFile) + " " + std::to_string(c.nWidth) + "x" + std::to_string(c.nHeight));
        const std::string path = DataPath(c.pszFile);
        std::vector<uint8_t> expected;
        {
            CJP2Toolkit toolkit;
            expected = ReadWindow(path, c.nTLX, c.nTLY, c.nBRX, c.nBRY, c.nWidth, c.nHeight);
        }
        ASSERT_FALSE(expected.empty());
        // A fresh toolkit: the file is opened anew, so the threads' first set views prepare it.
        CJP2Toolkit toolkit;
        constexpr int kThreads = 4;
        std::vector<std::vector<uint8_t>> results(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] { results[size_t(t)] = ReadWindow(path, c.nTLX, c.nTLY, c.nBRX, c.nBRY,
                                                                          c.nWidth, c.nHeight); });
        for (std::thread& thread : threads)
            thread.join();
        for (int t = 0; t < kThreads; ++t)
            EXPECT_EQ(results[size_t(t)], expected) << "thread " << t;
    }
}

}  // namespace
}  // namespace QRX::test
