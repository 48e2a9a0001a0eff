// The work a view does and the memory it leaves: after a view of a one-tile stream at reduce r,
// statistics channel 1 (code-block samples decoded) is the area of the bands of levels 0 to NL - r, and
// less for a window; the JPEG 2000 memory counter is back where it was once the view and its file are
// closed.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/global_info.h"
#include "tests/jp2/jp2_toolkit.h"
#include "tests/support/test_data.h"
#include "view/c_interface.h"
#include "view/process_values.h"

namespace QRX::test {
namespace {

// Opens a fixture, reads every line of a view of it and closes it with its file: the code-block
// samples decoded meanwhile (decoded blocks stay with an open file).
uint64_t DecodedSamples(const char* pName, int32_t nTLX, int32_t nTLY, int32_t nBRX, int32_t nBRY, int32_t nWidth, int32_t nHeight)
{
    QRXFileView pView = nullptr;
    EXPECT_EQ(QRXviewOpen(DataPath(std::string("j2k/") + pName).c_str(), &pView, nullptr), QRX_ERROR_NONE);
    detail::ViewStatistics().m_nChannel1.store(0);
    const uint32_t band = 0;
    EXPECT_EQ(QRXviewSetWindow(pView, 1, &band, nTLX, nTLY, nBRX, nBRY, nWidth, nHeight), QRX_ERROR_NONE);
    std::vector<uint8_t> line(static_cast<size_t>(nWidth));
    void* pLine = line.data();
    for (int32_t y = 0; y < nHeight; ++y)
        EXPECT_EQ(QRXviewReadLineBilTyped(pView, int32_t(SDK::CELL_UINT8), &pLine), 0) << "line " << y;
    const uint64_t samples = detail::ViewStatistics().m_nChannel1.load();
    (void)QRXviewCloseFreeCache(pView, 1);
    return samples;
}

TEST(ViewWork, DecodedSamplesFollowTheLevelAndMemoryReturnsAfterClose)
{
    CJP2Toolkit toolkit;
    const int64_t before = SDK::GetJP2MemoryUsage();
    for (uint32_t r = 0; r <= 2; ++r) {
        SCOPED_TRACE(testing::Message() << "reduce " << r);
        // vw_n6: 200 x 150, one component, one tile, five levels.
        const int32_t width = (200 + (1 << r) - 1) >> r, height = (150 + (1 << r) - 1) >> r;
        EXPECT_EQ(DecodedSamples("vw_n6.j2k", 0, 0, 199, 149, width, height), uint64_t(width) * uint64_t(height));
        // vw_wide: 1024 x 96 in tiles of 128 x 96 with 16 x 16 precincts; a window inside one tile.
        EXPECT_LT(DecodedSamples("vw_wide.j2k", 130, 16, 193, 79, 64 >> r, 64 >> r),
                  DecodedSamples("vw_wide.j2k", 0, 0, 1023, 95, 1024 >> r, 96 >> r));
    }
    EXPECT_EQ(SDK::GetJP2MemoryUsage(), before);
}

}  // namespace
}  // namespace QRX::test
