// Line reading: packed colour layouts, band-interleaved lines of every cell type, the end of the view,
// cancellation, the opacity path and readers that fail or throw.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "tests/view/view_test_support.h"

namespace QRX::test {
namespace {

using LineTest = CViewTest;

constexpr int kOpaque = -1;  // the byte stays 255

// Each entry pairs a CView line reader, called through a member pointer, with the bytes it writes
// per cell; the rows of sources follow the order of bandCounts in the test below, so row 2 is the
// three-band case and row 3 the five-band case.
struct LayoutCase {
    const char* pName;
    int32_t (CView::*pRead)(uint8_t*);
    uint32_t nBytes;
    // For one, two, three and five bands: the band each byte comes from, or kOpaque.
    std::array<std::array<int, 4>, 4> sources;
};

// With one band every colour byte repeats band 0; with two bands the colour bytes repeat band 0
// and the four-byte layouts take band 1 as alpha; with five bands band 4 is never placed. For
// example, ABGR with three bands writes 255, then bands 2, 1 and 0.
const LayoutCase kLayoutCases[] = {
    {"RGB", &CView::ReadLineRgb, 3, {{{0, 0, 0}, {0, 0, 0}, {0, 1, 2}, {0, 1, 2}}}},
    {"BGR", &CView::ReadLineBgr, 3, {{{0, 0, 0}, {0, 0, 0}, {2, 1, 0}, {2, 1, 0}}}},
    {"RGBA", &CView::ReadLineRgba, 4, {{{0, 0, 0, kOpaque}, {0, 0, 0, 1}, {0, 1, 2, kOpaque}, {0, 1, 2, 3}}}},
    {"BGRA", &CView::ReadLineBgra, 4, {{{0, 0, 0, kOpaque}, {0, 0, 0, 1}, {2, 1, 0, kOpaque}, {2, 1, 0, 3}}}},
    {"ARGB", &CView::ReadLineArgb, 4, {{{kOpaque, 0, 0, 0}, {1, 0, 0, 0}, {kOpaque, 0, 1, 2}, {3, 0, 1, 2}}}},
    {"ABGR", &CView::ReadLineAbgr, 4, {{{kOpaque, 0, 0, 0}, {1, 0, 0, 0}, {kOpaque, 2, 1, 0}, {3, 2, 1, 0}}}},
};

TEST_F(LineTest, PackedLayoutsArrangeTheBands)
{
    constexpr uint32_t kWidth = 5;
    const uint16_t bandCounts[] = {1, 2, 3, 5};
    // The index picks both the band count and the matching row of each case's sources table, so
    // bandCounts and the rows must stay in the same order.
    for (size_t nCountIndex = 0; nCountIndex < 4; ++nCountIndex) {
        const uint16_t nBands = bandCounts[nCountIndex];
        const std::string path =
            WriteFake("f" + std::to_string(nBands) + ".vav", SDK::FILE_KIND_VAV, kWidth, 3, nBands);
        for (const LayoutCase& c : kLayoutCases) {
            SCOPED_TRACE(std::string(c.pName) + " with " + std::to_string(nBands) + " bands");
            auto view = OpenView(path);
            ASSERT_FALSE(SetWholeImage(*view, nBands).Failed());
            for (uint32_t y = 0; y < 3; ++y) {
                // Sized for the widest layout plus eight guard bytes; a three-byte layout on five
                // cells writes bytes 0 to 14 and must leave 15 to 27 at 0x11.
                std::vector<uint8_t> line(kWidth * 4 + 8, 0x11);
                ASSERT_EQ(((*view).*c.pRead)(line.data()), 0);
                for (uint32_t x = 0; x < kWidth; ++x) {
                    for (uint32_t b = 0; b < c.nBytes; ++b) {
                        const int nSource = c.sources[nCountIndex][b];
                        // The buffer byte is compared with the pattern value of the source band at
                        // this cell, or with 255 for an opaque slot.
                        const uint32_t nExpected = nSource == kOpaque ? 255 : FakePatternValue(x, y, uint32_t(nSource));
                        // Cell x starts at x * nBytes; with ARGB, cell 2 covers bytes 8 to 11.
                        ASSERT_EQ(line[x * c.nBytes + b], nExpected) << "cell " << x << " byte " << b;
                    }
                }
                // Nothing beyond the line is written.
                for (size_t i = kWidth * c.nBytes; i < line.size(); ++i)
                    ASSERT_EQ(line[i], 0x11) << i;
            }
        }
    }
}

TEST_F(LineTest, EveryCellTypeReadsTheBandsInterleaved)
{
    auto view = OpenView(WriteFake("a.vav", SDK::FILE_KIND_VAV, 6, 2, 2, SDK::CELL_UINT16));
    // The bands are listed in reverse, so the first output line must hold band 1 and the second
    // band 0.
    const uint32_t bands[] = {1, 0};
    // Arguments after the band list are the window corners 0,0 to 5,1 and a view of 6 by 2, so the
    // whole image is read at full size.
    ASSERT_FALSE(view->SetView(2u, bands, 0u, 0u, 5u, 1u, 6u, 2u).Failed());
    std::vector<double> first(6), second(6);
    double* lines[] = {first.data(), second.data()};
    // The first call reads line y = 0 into the two double lines.
    ASSERT_EQ(view->ReadLineBil(lines, SDK::CELL_UINT16), 0);
    for (uint32_t x = 0; x < 6; ++x) {
        EXPECT_EQ(first[x], double(FakePatternValue(x, 0, 1)));
        EXPECT_EQ(second[x], double(FakePatternValue(x, 0, 0)));
    }
    // The other types take the same route; one line each.
    std::vector<uint8_t> bytes(6 * 8 * 2);
    void* raw[] = {bytes.data(), bytes.data() + 48};
    EXPECT_EQ(view->ReadLineBil(reinterpret_cast<int32_t**>(raw), SDK::CELL_UINT16), 0);
    const int32_t* pInt32 = static_cast<const int32_t*>(raw[0]);
    // This is the second read, so the int32 line holds y = 1; cell 3 of the first line is band 1
    // at x = 3.
    EXPECT_EQ(pInt32[3], int32_t(FakePatternValue(3, 1, 1)));
    // The view is two lines high, so a third read reports 1.
    EXPECT_EQ(view->ReadLineBil(reinterpret_cast<uint16_t**>(raw), SDK::CELL_UINT16), 1);  // past the end
}

TEST_F(LineTest, ReadingPastTheLastLineLeavesTheBufferAlone)
{
    auto view = OpenView(WriteFake("a.vav", SDK::FILE_KIND_VAV, 4, 2, 3));
    ASSERT_FALSE(SetWholeImage(*view, 3).Failed());
    // Four cells of four bytes each fill the 16-byte buffer exactly.
    std::vector<uint8_t> line(16, 0x5A);
    EXPECT_EQ(view->ReadLineBgra(line.data()), 0);
    EXPECT_EQ(view->ReadLineBgra(line.data()), 0);
    // Refilled after the two good reads so that any write by the failing calls would show in the
    // comparison below.
    std::fill(line.begin(), line.end(), 0x5A);
    EXPECT_EQ(view->ReadLineBgra(line.data()), 1);
    EXPECT_EQ(view->ReadLineBgr(line.data()), 1);
    EXPECT_EQ(line, std::vector<uint8_t>(16, 0x5A));
    // Calls past the end do not advance the line counter beyond the view's two lines.
    EXPECT_EQ(*view->CurrentLine(), 2u);
}

TEST_F(LineTest, ACancelledViewAnswersTwoWithoutTouchingTheLine)
{
    auto view = OpenView(WriteFake("a.vav", SDK::FILE_KIND_VAV, 4, 4, 3));
    ASSERT_FALSE(SetWholeImage(*view, 3).Failed());
    {
        // Cancel is called with the public lock held; the lock is released at the closing brace,
        // before the reads.
        CMutexLock lock(view->PublicLock());
        EXPECT_TRUE(view->Cancel());
    }
    std::vector<uint8_t> line(16, 0x5A);
    EXPECT_EQ(view->ReadLineBgra(line.data()), 2);
    EXPECT_EQ(view->ReadLineRgb(line.data()), 2);
    // All three band pointers alias one buffer, which is harmless here because a cancelled read
    // writes nothing.
    uint8_t* lines[] = {line.data(), line.data(), line.data()};
    EXPECT_EQ(view->ReadLineBil(lines, SDK::CELL_UINT8), 2);
    EXPECT_EQ(line, std::vector<uint8_t>(16, 0x5A));
    // Cancelled reads leave the line counter at the first line.
    EXPECT_EQ(*view->CurrentLine(), 0u);
}

TEST_F(LineTest, RequestTypeTenMeansTheCellType)
{
    auto view = OpenView(WriteFake("a.vav", SDK::FILE_KIND_VAV, 4, 4, 1));
    ASSERT_FALSE(SetWholeImage(*view, 1).Failed());
    std::vector<uint16_t> line(4, 0);
    void* lines[] = {line.data()};
    // Arguments are the output cell type, the band count, the band lines, per-line steps (none)
    // and the type the reader is asked for; the fake reader records that last type.
    EXPECT_EQ(view->ReadLineBilLocked(SDK::CELL_UINT16, 1, lines, nullptr, SDK::CELL_UINT8), 0);
    EXPECT_EQ(FakeReaderSettings().nLastRequestType, SDK::CELL_UINT8);
    for (uint32_t x = 0; x < 4; ++x)
        EXPECT_EQ(line[x], FakePatternValue(x, 0, 0));
    (void)view->ReadLineBilLocked(SDK::CELL_UINT16, 1, lines, nullptr, static_cast<SDK::CellType>(10));
    // With request type 10 the reader was asked for CELL_UINT16, the type given as the first
    // argument.
    EXPECT_EQ(FakeReaderSettings().nLastRequestType, SDK::CELL_UINT16);
    // Interleaved cells: a step of 2 leaves every other cell alone.
    std::vector<uint8_t> bytes(8, 9);
    void* spaced[] = {bytes.data()};
    const uint32_t steps[] = {2};
    // With a step of 2, the four cells land at bytes 0, 2, 4 and 6 of the eight-byte buffer.
    EXPECT_EQ(view->ReadLineBilLocked(SDK::CELL_UINT8, 1, spaced, steps, static_cast<SDK::CellType>(10)), 0);
    for (uint32_t x = 0; x < 4; ++x) {
        EXPECT_EQ(bytes[2 * x], FakePatternValue(x, 2, 0));
        EXPECT_EQ(bytes[2 * x + 1], 9);
    }
}

TEST_F(LineTest, TheOpacityBandComesFromTheOpacityView)
{
    // The fake reader opens an opacity view only when this flag is set before the file is opened.
    FakeReaderSettings().bOpenOpacityView = true;
    // The names line puts AllOpacity on band 3, the band the view then reports as its opacity
    // band.
    auto view = OpenView(
        WriteFake("o.vav", SDK::FILE_KIND_VAV, 6, 3, 4, SDK::CELL_UINT8, "names Red Green Blue AllOpacity\n"));
    EXPECT_EQ(view->GetOpacityBandIndex(), 3);
    ASSERT_FALSE(SetWholeImage(*view, 4).Failed());
    EXPECT_TRUE(view->IsOpacityRequested());
    // Band 3 sits at position 3 of the four bands chosen by SetWholeImage.
    EXPECT_EQ(view->GetOpacityPosition(), 3);
    ASSERT_NE(view->GetOpacityView(), nullptr);
    for (uint32_t y = 0; y < 3; ++y) {
        std::vector<uint8_t> line(6 * 4, 0);
        ASSERT_EQ(view->ReadLineBgra(line.data()), 0);
        for (uint32_t x = 0; x < 6; ++x) {
            // In BGRA byte 2 is red, taken from band 0, and byte 0 is blue, from band 2.
            EXPECT_EQ(line[x * 4 + 2], FakePatternValue(x, y, 0));
            EXPECT_EQ(line[x * 4 + 0], FakePatternValue(x, y, 2));
            // The fake opacity view reads band 0 of its own view of the file.
            EXPECT_EQ(line[x * 4 + 3], FakePatternValue(x, y, 0));
        }
    }
    EXPECT_EQ(*view->CurrentLine(), 3u);
    // Each BGRA read also advances the opacity view, so both counters end at the view height of 3.
    EXPECT_EQ(*view->GetOpacityView()->CurrentLine(), 3u);
}

TEST_F(LineTest, AReaderThatThrowsIsReportedAndTheLineMovesOn)
{
    auto view = OpenView(WriteFake("a.vav", SDK::FILE_KIND_VAV, 4, 4, 3));
    ASSERT_FALSE(SetWholeImage(*view, 3).Failed());
    std::vector<uint8_t> line(16);
    // Read modes 1 and 2 make the fake reader fail in the two ways whose messages are checked
    // below, one with its own text and one without.
    FakeReaderSettings().nReadMode = 1;
    // The failures are reported on standard error, captured here until GetCapturedStderr.
    testing::internal::CaptureStderr();
    EXPECT_EQ(view->ReadLineBgr(line.data()), 1);
    FakeReaderSettings().nReadMode = 2;
    EXPECT_EQ(view->ReadLineBgr(line.data()), 1);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("ERROR:  failed to ReadLine: fake failure at line 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR:  failed to ReadLine: at line 1\n"), std::string::npos) << text;
    EXPECT_EQ(*view->CurrentLine(), 2u);
    FakeReaderSettings().nReadMode = 0;
    EXPECT_EQ(view->ReadLineBgr(line.data()), 0);
}

TEST_F(LineTest, WithoutAViewEveryReadFails)
{
    // The file is open, but no view has been set on it.
    auto view = OpenView(WriteFake("a.vav", SDK::FILE_KIND_VAV, 4, 4, 3));
    std::vector<uint8_t> line(16, 7);
    EXPECT_EQ(view->ReadLineRgba(line.data()), 1);
    // A null buffer is also answered with 1.
    EXPECT_EQ(view->ReadLineRgba(nullptr), 1);
    // A default-constructed view has no file at all.
    CView closed;
    EXPECT_EQ(closed.ReadLineBgra(line.data()), 1);
    std::vector<SDK::CBuffer2D> buffers(1);
    EXPECT_EQ(closed.ReadLineBuffers(buffers, SDK::CELL_UINT8), 1);
}

TEST_F(LineTest, LinesIntoBuffers)
{
    auto view = OpenView(WriteFake("a.vav", SDK::FILE_KIND_VAV, 5, 2, 2));
    ASSERT_FALSE(SetWholeImage(*view, 2).Failed());
    // Two empty buffers, one per band, which ReadLineBuffers fills with the line's cells.
    std::vector<SDK::CBuffer2D> buffers(2);
    // The lock stays held until the end of the test, around ReadLineBuffers and the checks.
    CMutexLock lock(view->PublicLock());
    ASSERT_EQ(view->ReadLineBuffers(buffers, SDK::CELL_UINT8), 0);
    // The second buffer holds band 1 of line y = 0.
    const uint8_t* pCells = static_cast<const uint8_t*>(buffers[1].GetData());
    for (uint32_t x = 0; x < 5; ++x)
        EXPECT_EQ(pCells[x], FakePatternValue(x, 0, 1));
}

}  // namespace
}  // namespace QRX::test
