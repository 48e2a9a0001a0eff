// The drawing tool's PNG writer: whatever the canvas's shape and the number of threads that compress
// its bands, a PNG reader gives back the canvas's cells, R, G, B, A from B, G, R, A.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/scratch_directory.h"
#include "tests/tools/png_picture.h"
#include "tools/png_writer.h"

namespace QRX::test {
namespace {

// Cells that change in every channel from one cell to the next, so that a filter or band seam shows.
std::vector<uint8_t> PatternCanvas(uint32_t nWidth, uint32_t nHeight)
{
    std::vector<uint8_t> cells(size_t{nWidth} * nHeight * 4);
    for (size_t i = 0; i < cells.size(); ++i)
        cells[i] = static_cast<uint8_t>((i * 7919u) >> 3 ^ (i / 4) * 31u);
    return cells;
}

struct ShapeCase {
    uint32_t nWidth;
    uint32_t nHeight;
    unsigned nThreads;
};

class PngWriterShapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(PngWriterShapes, ReadsBackAsTheCanvas)
{
    const ShapeCase shape = GetParam();
    const std::vector<uint8_t> cells = PatternCanvas(shape.nWidth, shape.nHeight);
    CScratchDirectory scratch;
    const std::string path = scratch / "out.png";
    std::FILE* pFile = std::fopen(path.c_str(), "wb");
    ASSERT_NE(pFile, nullptr);
    std::string sProblem;
    const bool bWritten =
        tools::WriteBgraPng(pFile, cells.data(), shape.nWidth, shape.nHeight, shape.nThreads, sProblem);
    ASSERT_EQ(std::fclose(pFile), 0);
    ASSERT_TRUE(bWritten) << sProblem;

    PngPicture picture;
    ASSERT_TRUE(ReadPng(path, picture));
    ASSERT_EQ(picture.nWidth, shape.nWidth);
    ASSERT_EQ(picture.nHeight, shape.nHeight);
    EXPECT_EQ(picture.nBitDepth, 8);
    EXPECT_EQ(picture.nColourType, 6);  // RGBA
    size_t nWrong = 0;
    for (size_t i = 0; i < cells.size(); i += 4) {
        const bool bSame = picture.rgba[i] == cells[i + 2] && picture.rgba[i + 1] == cells[i + 1] &&
                           picture.rgba[i + 2] == cells[i] && picture.rgba[i + 3] == cells[i + 3];
        nWrong += bSame ? 0 : 1;
    }
    EXPECT_EQ(nWrong, 0u);
}

// One cell; one column; one row; canvases of one band with more threads than bands; bands of a
// megabyte or more with the last one short; rows so long that each is a band.
INSTANTIATE_TEST_SUITE_P(Shapes, PngWriterShapes,
                         ::testing::Values(ShapeCase{1, 1, 0}, ShapeCase{1, 300, 4}, ShapeCase{500, 1, 8},
                                           ShapeCase{37, 15, 1}, ShapeCase{64, 33, 16}, ShapeCase{257, 1001, 3},
                                           ShapeCase{1024, 1100, 8}, ShapeCase{300000, 3, 4}));

TEST(PngWriter, AFullDiskIsReported)
{
    std::FILE* pFile = std::fopen("/dev/full", "wb");
    if (pFile == nullptr)
        GTEST_SKIP() << "no /dev/full here";
    const std::vector<uint8_t> cells = PatternCanvas(512, 512);
    std::string sProblem;
    const bool bWritten = tools::WriteBgraPng(pFile, cells.data(), 512, 512, 4, sProblem);
    const bool bClosed = std::fclose(pFile) == 0;
    EXPECT_FALSE(bWritten && bClosed);
}

TEST(PngWriter, AnEmptyCanvasIsRefused)
{
    std::string sProblem;
    EXPECT_FALSE(tools::WriteBgraPng(stdout, nullptr, 0, 10, 1, sProblem));
    EXPECT_FALSE(sProblem.empty());
}

}  // namespace
}  // namespace QRX::test
