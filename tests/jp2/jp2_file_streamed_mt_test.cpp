// Packets arriving while a view reads: one thread hands the file every packet of its own (as a
// stream would, in file order and then last-first, over and over), another sets the view's window
// and reads its lines meanwhile. Nothing races, and the view reads the lines of a view on its own,
// since the packets carry the bytes the file holds.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "jp2/file/jp2_file.h"
#include "runtime/memory.h"
#include "tests/jp2/jp2_toolkit.h"
#include "tests/support/test_data.h"
#include "view/c_interface.h"
#include "view/view.h"

namespace QRX::test {
namespace {

struct SWindow {
    int32_t nTLX, nTLY, nBRX, nBRY, nWidth, nHeight;
};

// Sets the window and reads every line of band 0; empty on a failure.
std::vector<uint8_t> ReadLines(QRXFileView pView, const SWindow& w)
{
    std::vector<uint8_t> cells(size_t(w.nWidth) * size_t(w.nHeight));
    const uint32_t band = 0;
    if (QRXviewSetWindow(pView, 1, &band, w.nTLX, w.nTLY, w.nBRX, w.nBRY, w.nWidth, w.nHeight) != QRX_ERROR_NONE)
        return {};
    for (int32_t y = 0; y < w.nHeight; ++y) {
        void* pLine = cells.data() + size_t(y) * size_t(w.nWidth);
        if (QRXviewReadLineBilTyped(pView, int32_t(SDK::CELL_UINT8), &pLine) != 0)
            return {};
    }
    return cells;
}

// Every packet's bytes as the file reads them (empty for one that does not read).
std::vector<std::vector<uint8_t>> ReadPackets(JP2::CFile& file)
{
    std::vector<std::vector<uint8_t>> packets(file.GetBlockCount());
    for (uint32_t n = 0; n < packets.size(); ++n) {
        uint32_t nLength = 0;
        uint8_t* pBytes = file.ReadBlock(n, nLength);
        if (pBytes != nullptr)
            packets[n].assign(pBytes, pBytes + nLength);
        QRXMemFree(pBytes);
    }
    return packets;
}

TEST(JP2FileStreamedThreads, PacketsArriveWhileAViewReads)
{
    struct SCase {
        const char* pszFile;
        SWindow window;
    } cases[] = {
        {"j2k/cs_plt.j2k", {0, 0, 63, 47, 64, 48}},
        {"j2k/cs_tpR_plt.j2k", {0, 0, 63, 47, 32, 24}},
        {"j2k/vw_wide.j2k", {200, 10, 711, 89, 512, 80}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszFile);
        const std::string path = DataPath(c.pszFile);
        std::vector<uint8_t> expected;
        {
            CJP2Toolkit toolkit;
            QRXFileView pView = nullptr;
            ASSERT_EQ(QRXviewOpen(path.c_str(), &pView, nullptr), QRX_ERROR_NONE);
            expected = ReadLines(pView, c.window);
            (void)QRXviewCloseFreeCache(pView, 1);
        }
        ASSERT_FALSE(expected.empty());

        CJP2Toolkit toolkit;
        QRXFileView pView = nullptr;
        ASSERT_EQ(QRXviewOpen(path.c_str(), &pView, nullptr), QRX_ERROR_NONE);
        auto* pFile = dynamic_cast<JP2::CFile*>(pView->GetFile());
        ASSERT_NE(pFile, nullptr);
        // The view is set first, as a streamed view asks for its packets before they come. (Packets
        // read before any set view leave vw_wide's later view reading other lines: not mended yet.)
        ASSERT_EQ(ReadLines(pView, c.window), expected);
        const std::vector<std::vector<uint8_t>> packets = ReadPackets(*pFile);
        ASSERT_FALSE(packets.empty());
        std::atomic<bool> bReading{true};
        std::thread arrivals([&] {
            // In file order, then last-first, for as long as the view reads (at least once through).
            do {
                for (uint32_t n = 0; n < packets.size(); ++n)
                    pFile->ReceivedBlock(n, packets[n].data(), uint32_t(packets[n].size()));
                for (uint32_t n = uint32_t(packets.size()); n-- > 0;)
                    pFile->ReceivedBlock(n, packets[n].data(), uint32_t(packets[n].size()));
            } while (bReading.load());
        });
        std::vector<uint8_t> first = ReadLines(pView, c.window);
        std::vector<uint8_t> second = ReadLines(pView, c.window);
        bReading = false;
        arrivals.join();
        EXPECT_EQ(first, expected);
        EXPECT_EQ(second, expected);
        (void)QRXviewCloseFreeCache(pView, 1);
    }
}

}  // namespace
}  // namespace QRX::test
