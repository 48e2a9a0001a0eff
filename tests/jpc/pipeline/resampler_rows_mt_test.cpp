// The tile rows of the view reader on the tile-row pool: the first line of a wide tile row goes to
// pool jobs and later lines stay on the reader, and a failed job ends the row at its tile as the
// sequential path does.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "tests/jpc/pipeline/tiled_view_fixture.h"

namespace QRX::test {
namespace {

TEST_F(ResamplerRows, FirstLineOfAWideRowGoesToThePoolLaterLinesStayOnTheReader)
{
    struct Case {
        uint32_t nAcross;
        bool bParallel;
    } cases[] = {{8, true}, {4, true}, {3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nAcross << " tiles across");
        CTiledView view(c.nAcross, 2);
        const int32_t width = int32_t(c.nAcross) * kTile;
        const auto self = std::this_thread::get_id();
        EXPECT_EQ(view.ReadRow(3, 0, width), Expected(3, 0, width));
        for (uint32_t t = 0; t < c.nAcross; ++t) {
            EXPECT_EQ(view.m_Nodes[t]->m_nReads.load(), 1);
            EXPECT_EQ(!view.m_Nodes[t]->ReadOn(self), c.bParallel) << "tile " << t;
            view.m_Nodes[t]->ForgetThreads();
        }
        EXPECT_EQ(view.ReadRow(4, 5, width - 3), Expected(4, 5, width - 3));
        for (uint32_t t = 0; t < c.nAcross; ++t)
            EXPECT_TRUE(view.m_Nodes[t]->ReadOnlyOn(self)) << "tile " << t;
        // The next tile row is a new row again.
        EXPECT_EQ(view.ReadRow(kTile + 1, 0, width), Expected(kTile + 1, 0, width));
        for (uint32_t t = c.nAcross; t < 2 * c.nAcross; ++t)
            EXPECT_EQ(!view.m_Nodes[t]->ReadOn(self), c.bParallel) << "tile " << t;
    }
}

TEST_F(ResamplerRows, AFailedTileEndsTheRowOnBothPaths)
{
    // Tile 2 of 8 is damaged: its columns and every column after it are zero, the read succeeds and
    // the resampler carries the tile's error; the sequential path (a later line of the row) and the
    // parallel path (the row's first line) give the same cells.
    CTiledView view(8, 1);
    const int32_t width = 8 * kTile;
    view.m_Nodes[2]->m_bFail = true;
    std::vector<int32_t> expected = Expected(0, 0, width);
    std::fill(expected.begin() + 2 * kTile, expected.end(), 0);
    bool bResult = false;
    EXPECT_EQ(view.ReadRow(0, 0, width, &bResult), expected);  // parallel
    EXPECT_TRUE(bResult);
    EXPECT_EQ(view.m_Resampler.GetCode(), QRX_ERROR_FILE_INVALID);
    std::vector<int32_t> expected1 = Expected(1, 0, width);
    std::fill(expected1.begin() + 2 * kTile, expected1.end(), 0);
    EXPECT_EQ(view.ReadRow(1, 0, width, &bResult), expected1);  // sequential
    EXPECT_TRUE(bResult);
    // A destination right of the last tile is zero past the image.
    CTiledView narrow(2, 1);
    std::vector<int32_t> cells = narrow.ReadRow(2, 10, 2 * kTile + 6);
    std::vector<int32_t> tail = Expected(2, 10, 2 * kTile);
    tail.resize(size_t(2 * kTile + 6 - 10), 0);
    EXPECT_EQ(cells, tail);
}

}  // namespace
}  // namespace QRX::test
