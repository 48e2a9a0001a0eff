// The resolution write path: the bands that reach the code blocks equal the reference analysis level
// by level, the precincts and band buffers are gone once written, lines a level cannot take are
// refused, and the written packets make a code stream that our reader and opj_decompress decode back
// to the input exactly.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "buffers/buffer_2d.h"
#include "jpc/codestream/code_block.h"
#include "jpc/codestream/precinct.h"
#include "jpc/pipeline/sub_band.h"
#include "tests/jpc/pipeline/analysis_reference.h"
#include "tests/jpc/pipeline/component_oracle.h"
#include "tests/jpc/pipeline/write_path_fixture.h"
#include "tests/jpc/support/block_oracle.h"
#include "tests/support/command_output.h"

namespace QRX::test {
namespace {

using analysis_reference::MakePlane;
using analysis_reference::ReferenceLevel;
using analysis_reference::SPlane;

// Covers the geometry's rectangle in absolute coordinates and fills every cell with a uniform draw
// from nLow to nHigh inclusive, cast to T.
template <class T>
SPlane<T> RandomImage(const SWriteGeometry& g, int64_t nLow, int64_t nHigh, std::mt19937_64& random)
{
    SPlane<T> image = MakePlane<T>(g.nX0, g.nY0, g.nX0 + g.nWidth, g.nY0 + g.nHeight);
    std::uniform_int_distribution<int64_t> draw(nLow, nHigh);
    for (T& cell : image.cells)
        cell = static_cast<T>(draw(random));
    return image;
}

// The cells every code block hands to tier-1, gathered per level and band in band coordinates.
template <class T>
class CBandCapture {
public:
    // While it lives, the override routes every tier-1 call to Capture. m_Override is declared
    // last, so the maps and set it writes to are built before any call can arrive.
    CBandCapture(CWriteFixture& fixture, uint8_t nLevels)
        : m_Fixture(fixture), m_nLevels(nLevels),
          m_Override([this](QRX::detail::STier1Call& call) { return Capture(call); })
    {
    }

    int Repeats() const { return m_nRepeats; }

private:
    // Finds the block a tier-1 call belongs to by matching the address of its m_nZeroBitPlanes
    // against call.pZeroBitplanes. It searches levels 0 to m_nLevels, every precinct, its bands
    // from first to last, and each code block. Once a level yields the block, later levels are
    // skipped, and nLevel receives that level.
    JPC::CCodeBlock* FindBlock(const QRX::detail::STier1Call& call, uint8_t& nLevel)
    {
        JPC::CCodeBlock* pFound = nullptr;
        for (uint8_t r = 0; r <= m_nLevels && pFound == nullptr; ++r) {
            m_Fixture.Fixture().Map(r).ForEachPrecinct([&](JPC::CPrecinct& precinct) {
                for (uint32_t b = precinct.GetFirstBand(); b <= precinct.GetLastBand(); ++b) {
                    JPC::CSubBand* pSubBand = precinct.GetSubBand(b);
                    for (uint32_t i = 0; pSubBand != nullptr && i < pSubBand->GetCodeBlockCount(); ++i) {
                        JPC::CCodeBlock* pBlock = pSubBand->FindCodeBlock(i);
                        if (pBlock != nullptr && &pBlock->m_nZeroBitPlanes == call.pZeroBitplanes) {
                            pFound = pBlock;
                            nLevel = r;
                        }
                    }
                }
            });
        }
        return pFound;
    }

    // A call whose block cannot be found fails the test and is refused. Otherwise every cell of
    // the block rectangle is recorded in band coordinates under the key (level, band).
    bool Capture(QRX::detail::STier1Call& call)
    {
        uint8_t nLevel = 0;
        JPC::CCodeBlock* pBlock = FindBlock(call, nLevel);
        EXPECT_NE(pBlock, nullptr);
        if (pBlock == nullptr)
            return false;
        const JPC::CSubBand& subBand = *pBlock->GetSubBand();
        SPlane<T>& band = m_Bands[{nLevel, subBand.m_nBand}];
        for (int32_t y = pBlock->m_nY0; y < pBlock->m_nY1; ++y) {
            for (int32_t x = pBlock->m_nX0; x < pBlock->m_nX1; ++x) {
                // The block buffer is read as T, so the callers pair each T with the matching cell
                // type, such as int16_t with CELL_INT16. Offsets are taken relative to the block
                // origin.
                const T value = *reinterpret_cast<const T*>(call.pBlock->CellAt(x - pBlock->m_nX0, y - pBlock->m_nY0));
                // A position captured a second time counts as a repeat; its value is still
                // appended.
                if (!m_Seen.insert({nLevel, subBand.m_nBand, x, y}).second)
                    ++m_nRepeats;
                band.cells.push_back(value);
                m_Positions[{nLevel, subBand.m_nBand}].push_back({x, y});
            }
        }
        return true;
    }

public:
    // The captured cells placed into a plane of the expected rectangle (others stay at the marker).
    SPlane<T> Placed(uint8_t nLevel, uint32_t nBand, const SPlane<T>& shape, T marker)
    {
        SPlane<T> plane = shape;
        std::fill(plane.cells.begin(), plane.cells.end(), marker);
        const auto& positions = m_Positions[{nLevel, nBand}];
        const auto& cells = m_Bands[{nLevel, nBand}].cells;
        // A stored position outside the expected rectangle also counts as a repeat. Repeats
        // therefore covers both doubled cells and stray cells, while a cell never captured keeps
        // the marker.
        for (size_t i = 0; i < positions.size(); ++i) {
            const auto [x, y] = positions[i];
            if (x >= plane.x0 && x < plane.x0 + plane.width && y >= plane.y0 && y < plane.y0 + plane.height)
                plane.At(x, y) = cells[i];
            else
                ++m_nRepeats;
        }
        return plane;
    }

private:
    CWriteFixture& m_Fixture;
    uint8_t m_nLevels;
    // Cells are kept in capture order, and m_Positions holds the matching coordinates at the same
    // index.
    std::map<std::pair<uint8_t, uint32_t>, SPlane<T>> m_Bands;
    std::map<std::pair<uint8_t, uint32_t>, std::vector<std::pair<int32_t, int32_t>>> m_Positions;
    // Every position already seen, used to detect cells that reach tier-1 twice.
    std::set<std::tuple<uint8_t, uint32_t, int32_t, int32_t>> m_Seen;
    int m_nRepeats = 0;
    QRX::detail::CScopedTier1Override m_Override;
};

// The first four numbers are origin x, origin y, width and height; for example, "one column" is 1
// wide and 7 high.
const SWriteGeometry kGeometries[] = {
    {"one line at an even origin", 2, 4, 9, 1, 1},
    {"one column", 0, 0, 1, 7, 1},
    {"three lines", 0, 2, 6, 3, 1},
    {"odd sizes, 4 x 4 blocks, 3 levels", 0, 0, 37, 23, 3, 0},
    {"even sizes at an even origin, 2 levels", 4, 8, 40, 30, 2, 1},
    {"6 levels over a small image", 128, 64, 70, 45, 6, 0},
    {"precincts of 8 and 16 with 16 x 16 blocks", 32, 64, 75, 66, 2, 2, {0x33, 0x44, 0x44}},
    {"4 levels, precincts of 16 and 32, 2 layers", 0, 0, 101, 67, 4, 1, {0x44, 0x55, 0x55, 0x55, 0x55}, 2},
    {"5 levels with 64 x 64 blocks", 0, 0, 129, 77, 5, 4},
};

// Writes a random image while capturing the tier-1 input, then rebuilds the analysis from the top
// level down. At each level r, ReferenceLevel of the current low band gives bands 0 to 3. Bands 1
// to 3 must equal the captures at level r, and band 0 carries on downward. With 3 levels this
// checks 9 detail bands, plus the last low band as level 0, band 0.
template <class T>
void ExpectBandsOfTheReference(const SWriteGeometry& g, SDK::CellType eCellType, int64_t nLow, int64_t nHigh)
{
    SCOPED_TRACE(std::string(g.pName) + (eCellType == SDK::CELL_INT16 ? ", 16-bit" : ", 32-bit"));
    // The seed depends on the geometry, so each case is reproducible; for 37 by 23 it is 37 * 131
    // + 23 = 4870.
    std::mt19937_64 random(g.nWidth * 131 + g.nHeight);
    CWriteFixture fixture(g);
    ASSERT_TRUE(fixture.Ready());
    const SPlane<T> image = RandomImage<T>(g, nLow, nHigh, random);
    const uint64_t nCacheBefore = SDK::CBuffer2D::GetCacheMemoryCounter()->Get();
    {
        CBandCapture<T> capture(fixture, g.nLevels);
        ASSERT_TRUE(fixture.Write(image, eCellType));
        SPlane<T> a = image;
        // 0x5A5A is 23130, which fits in int16_t, so one marker serves both cell types.
        const T marker = static_cast<T>(0x5A5A);
        // With nLevels 0 the loop does not run. Otherwise r stops at 0 before the uint8_t can
        // wrap.
        for (uint8_t r = g.nLevels; r >= 1; --r) {
            std::vector<SPlane<T>> bands = ReferenceLevel(a);
            for (uint32_t b = 1; b <= 3; ++b) {
                const SPlane<T> got = capture.Placed(r, b, bands[b], marker);
                ASSERT_EQ(got.cells, bands[b].cells) << "level " << int(r) << ", band " << b;
            }
            a = bands[0];
        }
        const SPlane<T> got = capture.Placed(0, 0, a, marker);
        ASSERT_EQ(got.cells, a.cells) << "level 0";
        EXPECT_EQ(capture.Repeats(), 0) << "cells coded twice or outside their band";
    }
    // Written precincts are gone, and so are the band buffers.
    for (uint8_t r = 0; r <= g.nLevels; ++r)
        EXPECT_EQ(fixture.Fixture().Map(r).GetPrecinctCount(), 0u) << "level " << int(r);
    // The cache counter must return to its value from before the write, so no band buffer stays
    // charged.
    EXPECT_EQ(SDK::CBuffer2D::GetCacheMemoryCounter()->Get(), nCacheBefore);
}

TEST(ResolutionWrite, BandsOfEveryLevelEqualTheReferenceAnalysis)
{
    for (const SWriteGeometry& g : kGeometries) {
        // Values at the cells' limits make the steps wrap; the reference wraps the same way.
        ExpectBandsOfTheReference<int16_t>(g, SDK::CELL_INT16, INT16_MIN, INT16_MAX);
        // Each geometry is tried with both cell types across their full ranges.
        ExpectBandsOfTheReference<int32_t>(g, SDK::CELL_INT32, INT32_MIN, INT32_MAX);
    }
}

TEST(ResolutionWrite, LinesALevelCannotTakeAreRefused)
{
    struct SCase {
        const char* pName;
        SWriteGeometry geometry;
        SDK::CellType eCellType;
        int32_t nColumnsShort;
    };
    const SCase cases[] = {
        {"odd column origin above level 0", {"", 1, 0, 16, 8, 1}, SDK::CELL_INT16, 0},
        {"odd row origin above level 0", {"", 0, 3, 16, 8, 1}, SDK::CELL_INT32, 0},
        {"single-precision cells", {"", 0, 0, 16, 8, 1}, SDK::CELL_IEEE4, 0},
        {"64-bit cells", {"", 0, 0, 16, 8, 1}, SDK::CELL_INT64, 0},
        {"a line short of the level's columns", {"", 0, 0, 16, 8, 1}, SDK::CELL_INT32, 1},
    };
    // Each case offers a single line at the first row of the level's rectangle, and WriteLine must
    // refuse it. nColumnsShort moves the line's right edge in by that many columns.
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        CWriteFixture fixture(c.geometry);
        ASSERT_TRUE(fixture.Ready());
        const SWriteGeometry& g = c.geometry;
        SDK::CBuffer2D line(int32_t(g.nX0), int32_t(g.nY0), int32_t(g.nX0 + g.nWidth) - c.nColumnsShort,
                            int32_t(g.nY0) + 1, c.eCellType, 0);
        line.Clear();
        EXPECT_FALSE(fixture.Fixture().Component().WriteLine(SDK::CNode2D::NextContextKey(), &line, 0));
    }
}

TEST(ResolutionWrite, LinesOutOfOrderAreRefused)
{
    const SWriteGeometry g{"", 0, 0, 16, 8, 1};
    CWriteFixture fixture(g);
    ASSERT_TRUE(fixture.Ready());
    const uint64_t nKey = SDK::CNode2D::NextContextKey();
    JPC::CComponent& component = fixture.Fixture().Component();
    // Under one context key, row 0 is taken, and row 2, which skips row 1, must be refused.
    for (int32_t y : {0, 2}) {
        SDK::CBuffer2D line(0, y, 16, y + 1, SDK::CELL_INT32, 0);
        line.Clear();
        EXPECT_EQ(component.WriteLine(nKey, &line, 0), y == 0) << "line " << y;
    }
}

// ---- Whole code streams ----

std::vector<uint8_t> FileBytes(const std::string& path)
{
    const std::string bytes = ReadWholeFile(path);
    return {bytes.begin(), bytes.end()};
}

// Each geometry with each cell type is written, assembled into a code stream and decoded again.
// Our reader always decodes it; opj_decompress also does when it is on the path.
TEST(ResolutionWrite, WrittenPacketsDecodeBackToTheInput)
{
    const SWriteGeometry cases[] = {
        {"an odd origin without levels", 3, 5, 21, 14, 0, 1},
        {"one level", 0, 0, 33, 17, 1, 2},
        {"odd sizes, 3 levels, 2 layers", 0, 0, 61, 43, 3, 1, {}, 2},
        {"even origin, precincts of 8 and 16", 32, 64, 75, 66, 2, 2, {0x33, 0x44, 0x44}},
        {"4 levels, precincts of 16 and 32, 2 layers", 0, 0, 101, 67, 4, 1, {0x44, 0x55, 0x55, 0x55, 0x55}, 2},
        {"5 levels with 64 x 64 blocks", 0, 0, 129, 77, 5, 4},
        {"6 levels, 12-bit samples", 128, 64, 90, 70, 6, 0, {}, 1, 12},
    };
    // command -v prints the tool's path only when it is found, so empty output means it is absent.
    const bool bTool = !CommandOutput("command -v opj_decompress").empty();
    for (const SWriteGeometry& g : cases) {
        for (SDK::CellType eCellType : {SDK::CELL_INT16, SDK::CELL_INT32}) {
            SCOPED_TRACE(std::string(g.pName) + (eCellType == SDK::CELL_INT16 ? ", 16-bit" : ", 32-bit"));
            std::mt19937_64 random(g.nWidth + g.nDepth);
            CWriteFixture fixture(g);
            ASSERT_TRUE(fixture.Ready());
            // The writer hands over level-shifted samples.
            const int64_t nHalf = int64_t{1} << (g.nDepth - 1);
            const SPlane<int32_t> image = RandomImage<int32_t>(g, -nHalf, nHalf - 1, random);
            ASSERT_TRUE(fixture.Write(image, eCellType));
            ASSERT_TRUE(fixture.Assemble("written.j2k"));

            // Our reader.
            auto pRead = CResolutionFixture::FromBytes(FileBytes(fixture.Scratch() / "written.j2k"));
            ASSERT_TRUE(pRead->Ok());
            SDecodedComponent ours;
            // The decode rectangle keeps the geometry's origin, so image is indexed in absolute
            // coordinates below.
            ours.nX0 = g.nX0;
            ours.nY0 = g.nY0;
            ours.nWidth = g.nWidth;
            ours.nHeight = g.nHeight;
            ours.vSamples.assign(size_t{g.nWidth} * g.nHeight, 0.0);
            ASSERT_TRUE(ReadTileComponent(pRead->Component(), SDecodeRequest{}, ours));
            for (uint32_t y = 0; y < g.nHeight; ++y)
                for (uint32_t x = 0; x < g.nWidth; ++x)
                    ASSERT_EQ(ours.At(x, y), image.At(g.nX0 + x, g.nY0 + y)) << "ours at " << x << "," << y;

            if (!bTool)
                continue;
            const std::string pgx = fixture.Scratch() / "written.pgx";
            // The paths are quoted for the shell, and the tool's own output is discarded.
            CommandOutput("opj_decompress -i '" + (fixture.Scratch() / "written.j2k") + "' -o '" + pgx + "' >/dev/null 2>&1");
            SPgxImage decoded;
            // Either output file name is accepted.
            ASSERT_TRUE(ReadPgx(fixture.Scratch() / "written_0.pgx", decoded) || ReadPgx(pgx, decoded));
            ASSERT_EQ(decoded.m_nWidth, g.nWidth);
            ASSERT_EQ(decoded.m_nHeight, g.nHeight);
            for (uint32_t y = 0; y < g.nHeight; ++y)
                for (uint32_t x = 0; x < g.nWidth; ++x)
                    ASSERT_EQ(decoded.At(x, y), image.At(g.nX0 + x, g.nY0 + y) + nHalf) << "opj at " << x << "," << y;
        }
    }
    // The skip comes after every case, so the comparisons against our reader still ran and
    // counted.
    if (!bTool)
        GTEST_SKIP() << "opj_decompress is not installed; only our reader was compared";
}

}  // namespace
}  // namespace QRX::test
