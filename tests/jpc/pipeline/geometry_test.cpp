// The geometry of tile-components, resolutions, precincts and sub-bands against the equations of
// ISO/IEC 15444-1 Annex B (B-12, B-14 to B-17), computed here in floating point from the same
// numbers, over images and tiles with offsets and sub-sampling.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "jpc/pipeline/sub_band.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/jpc/support/synthetic_stream.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

// Rounds a / b up in floating point, as the ceiling in the Annex B equations, e.g. Ceil(13, 2) = 7
// and Ceil(-3, 2) = -1.
int32_t Ceil(double a, double b)
{
    return static_cast<int32_t>(std::ceil(a / b));
}

// Rounds a / b down; used for where a precinct or code-block grid starts, e.g. Floor(5, 4) = 1.
int32_t Floor(double a, double b)
{
    return static_cast<int32_t>(std::floor(a / b));
}

// One geometry row. Geometry is the image and tile layout, nLevels is the number of decomposition
// levels. precincts holds one byte per level 0..nLevels, with PPx in the low nibble and PPy in the
// high one. The code-block bytes are exponents minus 2.
struct GeometryCase {
    const char* pName;
    SSynthesisGeometry g;
    uint8_t nLevels;
    std::vector<uint8_t> precincts;  // empty: none given
    uint8_t nXcbByte, nYcbByte;
};

// Each row's precinct list, when given, has nLevels + 1 bytes, because the test indexes it by
// level r. The lambda takes Xsiz, Ysiz, XOsiz, YOsiz, XTsiz, YTsiz, XTOsiz, YTOsiz, XRsiz, YRsiz
// in that order.
std::vector<GeometryCase> Cases()
{
    auto geometry = [](uint32_t xs, uint32_t ys, uint32_t xo, uint32_t yo, uint32_t xt, uint32_t yt, uint32_t xto,
                       uint32_t yto, uint8_t xr, uint8_t yr) {
        SSynthesisGeometry g;
        g.nXsiz = xs, g.nYsiz = ys, g.nXOsiz = xo, g.nYOsiz = yo, g.nXTsiz = xt, g.nYTsiz = yt;
        g.nXTOsiz = xto, g.nYTOsiz = yto, g.nXRsiz = xr, g.nYRsiz = yr;
        return g;
    };
    return {
        {"one tile, no offsets", geometry(64, 48, 0, 0, 64, 48, 0, 0, 1, 1), 3, {}, 4, 4},
        {"image and tile offsets, partial edge tiles", geometry(100, 77, 13, 9, 40, 30, 5, 3, 1, 1), 2, {0x43, 0x54, 0x55},
         3, 2},
        {"sub-sampled 2 x 3 with precincts", geometry(97, 61, 3, 1, 50, 40, 0, 0, 2, 3), 3, {0x11, 0x22, 0x32, 0x33}, 2, 3},
        {"odd origin, precincts smaller than code blocks", geometry(130, 70, 37, 29, 64, 32, 20, 10, 1, 2), 2,
         {0x00, 0x11, 0x21}, 4, 4},
        {"sub-sampled 3 x 1, no precincts", geometry(90, 40, 7, 0, 45, 40, 0, 0, 3, 1), 1, {}, 1, 3},
    };
}

// Builds the main header (SOC, SIZ, COD, QCD) and then one tile part for each tile index. The tile
// count comes from a SIZ marker given the same sizes, so it matches what the parser will expect.
std::vector<uint8_t> StreamOf(const GeometryCase& row)
{
    CSegmentBytes bytes;
    AddQCD(AddCOD(AddSIZ(AddSOC(bytes), row.g), row.nLevels, row.precincts, row.nXcbByte, row.nYcbByte), row.nLevels);
    CSIZMarker siz;
    siz.m_nXsiz = row.g.nXsiz, siz.m_nYsiz = row.g.nYsiz, siz.m_nXTsiz = row.g.nXTsiz, siz.m_nYTsiz = row.g.nYTsiz;
    siz.m_nXTOsiz = row.g.nXTOsiz, siz.m_nYTOsiz = row.g.nYTOsiz;
    const int32_t nTiles = siz.GetNumXTiles() * siz.GetNumYTiles();
    for (int32_t t = 0; t < nTiles; ++t)
        AddTilePart(bytes, uint16_t(t), 0, 1);
    return AddEOC(bytes).Get();
}

// For every precinct of the level, in row-major order, and every band of it, compares the
// library's sub-band precinct rectangle with one computed here. Level 0 has only band 0. Higher
// levels have bands 1 to 3.
void CheckSubBands(const CResolution& resolution, const CComponent& component, uint32_t r, uint32_t nLevels)
{
    const int32_t nPW = resolution.m_nPrecinctWidth;
    const int32_t nPH = resolution.m_nPrecinctHeight;
    for (uint32_t k = 0; k < resolution.m_nPrecinctsHigh; ++k) {
        for (uint32_t c = 0; c < resolution.m_nPrecinctsWide; ++c) {
            for (uint32_t band = r == 0 ? 0 : 1; band <= (r == 0 ? 0u : 3u); ++band) {
                SCOPED_TRACE(testing::Message() << "precinct " << c << "," << k << " band " << band);
                const SDK::CRect2D rect =
                    JPC::detail::GetSubBandPrecinctRectOfIndex(resolution, k * resolution.m_nPrecinctsWide + c, band);
                // Precinct edges on the resolution, clipped.
                const double ex0 = double(nPW) * (c + Floor(resolution.m_nX0, nPW));
                const double ey0 = double(nPH) * (k + Floor(resolution.m_nY0, nPH));
                // At level 0 the LL band is the resolution itself. The precinct is only clipped to
                // the resolution's bounds, with no halving.
                if (band == 0) {
                    EXPECT_EQ(rect.m_nX0, std::max<int32_t>(resolution.m_nX0, int32_t(ex0)));
                    EXPECT_EQ(rect.m_nX1, std::min<int32_t>(resolution.m_nX1, int32_t(ex0 + nPW)));
                    EXPECT_EQ(rect.m_nY0, std::max<int32_t>(resolution.m_nY0, int32_t(ey0)));
                    EXPECT_EQ(rect.m_nY1, std::min<int32_t>(resolution.m_nY1, int32_t(ey0 + nPH)));
                    continue;
                }
                // B-15 band edges with nb = NL - r + 1.
                const double nb = std::pow(2.0, double(nLevels - r + 1));
                // Band 1 is offset in x, band 2 in y, band 3 in both.
                const double xob = (band == 1 || band == 3) ? 1 : 0;
                const double yob = (band == 2 || band == 3) ? 1 : 0;
                // Example: component x0 7 at r = NL gives nb 2. For band 1 this is Ceil(7 - 1, 2)
                // = 3.
                const int32_t bx0 = Ceil(component.m_nX0 - xob * nb / 2, nb);
                const int32_t bx1 = Ceil(component.m_nX1 - xob * nb / 2, nb);
                const int32_t by0 = Ceil(component.m_nY0 - yob * nb / 2, nb);
                const int32_t by1 = Ceil(component.m_nY1 - yob * nb / 2, nb);
                // Precinct edges on the resolution map to the band at half scale, rounded up, and
                // are then clipped by the band's own extent.
                EXPECT_EQ(rect.m_nX0, std::max(bx0, Ceil(ex0, 2)));
                EXPECT_EQ(rect.m_nX1, std::min(bx1, Ceil(ex0 + nPW, 2)));
                EXPECT_EQ(rect.m_nY0, std::max(by0, Ceil(ey0, 2)));
                EXPECT_EQ(rect.m_nY1, std::min(by1, Ceil(ey0 + nPH, 2)));
                // The code-block grid over it, and the tag trees sized to it.
                CSubBand subBand(nullptr, resolution, k * resolution.m_nPrecinctsWide + c, band);
                const int32_t cbw = resolution.m_nCodeBlockWidth;
                const int32_t cbh = resolution.m_nCodeBlockHeight;
                // The code-block count is the number of grid cells the rectangle touches, with the
                // grid anchored at 0. Example: x 3 to 10 with width 4 gives Ceil(10, 4) - Floor(3,
                // 4) = 3 - 0 = 3.
                EXPECT_EQ(int32_t(subBand.m_nCodeBlocksAcross), Ceil(rect.m_nX1, cbw) - Floor(rect.m_nX0, cbw));
                EXPECT_EQ(int32_t(subBand.m_nCodeBlocksDown), Ceil(rect.m_nY1, cbh) - Floor(rect.m_nY0, cbh));
                // The tag trees exist only once MakeCodeBlocks has run. They must have one leaf
                // per code block in each direction.
                ASSERT_TRUE(subBand.MakeCodeBlocks());
                EXPECT_EQ(subBand.m_InclusionTree.GetWidth(), subBand.m_nCodeBlocksAcross);
                EXPECT_EQ(subBand.m_ZeroBitPlaneTree.GetHeight(), subBand.m_nCodeBlocksDown);
            }
        }
    }
}

// For every row and every tile, checks component 0 against B-12, then each level against B-14,
// B-16 and B-17, then its sub-bands. Finally it checks the component's memory size.
TEST(PipelineGeometry, ComponentsResolutionsPrecinctsAndSubBands)
{
    for (const GeometryCase& row : Cases()) {
        SCOPED_TRACE(row.pName);
        CCodeStreamFile file;
        ASSERT_FALSE(file.OpenBytes(StreamOf(row)).Failed());
        ASSERT_TRUE(file.CreateTiles(&file, 0, 0xFFFFFFFFu));
        ASSERT_FALSE(file.CalcTPOffsets(file, *file.GetStream()).Failed());
        const uint32_t nTiles = file.GetNumTiles();
        for (uint32_t t = 0; t < nTiles; ++t) {
            SCOPED_TRACE(testing::Message() << "tile " << t);
            // The tile from GetTile is held until UnRef at the end of the loop body.
            CTilePartHeader* pTile = file.GetTile(int32_t(t), true, true);
            ASSERT_NE(pTile, nullptr);
            ASSERT_TRUE(pTile->IsParsed());
            CComponent& component = *pTile->m_vComponents[0];
            // B-12.
            EXPECT_EQ(component.m_nX0, Ceil(pTile->m_nX0, row.g.nXRsiz));
            EXPECT_EQ(component.m_nY0, Ceil(pTile->m_nY0, row.g.nYRsiz));
            EXPECT_EQ(component.m_nX1, Ceil(pTile->m_nX1, row.g.nXRsiz));
            EXPECT_EQ(component.m_nY1, Ceil(pTile->m_nY1, row.g.nYRsiz));
            // Reading the tile's packet headers may have made them already.
            (void)component.CreateResolutions(row.nLevels);
            // Whether the levels were already made or are made now, levels 0 to NL must all exist.
            ASSERT_EQ(component.GetCreatedLevel(), int32_t(row.nLevels));
            for (uint32_t r = 0; r <= row.nLevels; ++r) {
                SCOPED_TRACE(testing::Message() << "level " << r);
                const CResolution& resolution = *component.m_vResolutions[r];
                // The scale of level r relative to the component, so level NL has s 1. Example: NL
                // 3 at r 0 gives s 8.
                const double s = std::pow(2.0, double(row.nLevels - r));
                // B-14.
                EXPECT_EQ(resolution.m_nX0, Ceil(component.m_nX0, s));
                EXPECT_EQ(resolution.m_nY0, Ceil(component.m_nY0, s));
                EXPECT_EQ(resolution.m_nX1, Ceil(component.m_nX1, s));
                EXPECT_EQ(resolution.m_nY1, Ceil(component.m_nY1, s));
                // Without precinct sizes in COD both exponents are 15. Otherwise 0x43 means PPx 3
                // and PPy 4.
                const int32_t nPPx = row.precincts.empty() ? 15 : row.precincts[r] & 0x0F;
                const int32_t nPPy = row.precincts.empty() ? 15 : row.precincts[r] >> 4;
                const double pw = std::pow(2.0, nPPx);
                const double ph = std::pow(2.0, nPPy);
                // B-16.
                const int32_t nWide = resolution.m_nX0 == resolution.m_nX1 ? 0
                                                                            : Ceil(resolution.m_nX1, pw) - Floor(resolution.m_nX0, pw);
                const int32_t nHigh = resolution.m_nY0 == resolution.m_nY1 ? 0
                                                                            : Ceil(resolution.m_nY1, ph) - Floor(resolution.m_nY0, ph);
                EXPECT_EQ(int32_t(resolution.m_nPrecinctsWide), nWide);
                EXPECT_EQ(int32_t(resolution.m_nPrecinctsHigh), nHigh);
                uint32_t nCalcWide = 0, nCalcHigh = 0;
                // CalcPrecinctCount works from the component and level alone and must agree with
                // the counts stored on the resolution.
                component.CalcPrecinctCount(r, nCalcWide, nCalcHigh);
                EXPECT_EQ(int32_t(nCalcWide), nWide);
                EXPECT_EQ(int32_t(nCalcHigh), nHigh);
                SPrecinctGeometry geometry;
                component.GetPrecinctGeometry(r, geometry);
                EXPECT_EQ(geometry.m_nWide, resolution.m_nPrecinctsWide);
                EXPECT_EQ(geometry.m_bXOffGrid, resolution.m_bXOffGrid != 0);
                EXPECT_EQ(geometry.m_bYOffGrid, resolution.m_bYOffGrid != 0);
                // The geometry reports a grid width of 0 when the level has no precincts across.
                EXPECT_EQ(geometry.m_nGridWidth, nWide ? resolution.m_nGridPrecinctWidth : 0);
                // The origin flags: the resolution's origin off its precinct grid.
                EXPECT_EQ(resolution.m_bXOffGrid != 0, std::fmod(resolution.m_nX0 * s, pw * s) != 0);
                EXPECT_EQ(resolution.m_bYOffGrid != 0, std::fmod(resolution.m_nY0 * s, ph * s) != 0);
                // The precinct width in reference-grid units. Example: s 8, XRsiz 2 and PPx 1 give
                // 8 * 2 * 2 = 32.
                EXPECT_EQ(resolution.m_nGridPrecinctWidth, int32_t(s * row.g.nXRsiz * pw));
                // B-17.
                const int32_t xcb = row.nXcbByte + 2;
                const int32_t ycb = row.nYcbByte + 2;
                EXPECT_EQ(resolution.m_nCodeBlockWidth, 1 << std::min(xcb, r > 0 ? nPPx - 1 : nPPx));
                EXPECT_EQ(resolution.m_nCodeBlockHeight, 1 << std::min(ycb, r > 0 ? nPPy - 1 : nPPy));
                EXPECT_EQ(resolution.m_nFirstPacketNr, -1);
                CheckSubBands(resolution, component, r, row.nLevels);
            }
            // Each resolution counts its 928 bytes and the precincts its packet headers made.
            uint64_t nResolutions = 0;
            for (uint32_t r = 0; r <= row.nLevels; ++r)
                nResolutions += component.m_vResolutions[r]->GetMemorySize();
            // Example: NL 3 gives 488 + 40 + 4 * 10 = 568 bytes, plus the sum over the
            // resolutions.
            EXPECT_EQ(component.GetMemorySize(), 488u + 40 + 4 * (3 * row.nLevels + 1) + nResolutions);
            pTile->UnRef();
        }
    }
}

// One tile over a 10 x 8 image, one level, the precinct and code-block sizes as given.
struct COneResolution {
    CCodeStreamFile file;
    CTilePartHeader* pTile = nullptr;
    // Builds a 10 x 8 image at x offset nX0, with one 16 x 16 tile, one level and code-block
    // height byte 4. It uses EXPECT because a constructor cannot stop the test. It then makes
    // levels 0 and 1.
    COneResolution(uint32_t nX0, const std::vector<uint8_t>& precincts, uint8_t nXcbByte)
    {
        SSynthesisGeometry g;
        g.nXsiz = 10;
        g.nYsiz = 8;
        g.nXOsiz = nX0;
        g.nXTsiz = 16;
        g.nYTsiz = 16;
        CSegmentBytes bytes;
        AddQCD(AddCOD(AddSIZ(AddSOC(bytes), g), 1, precincts, nXcbByte, 4), 1);
        AddEOC(AddTilePart(bytes, 0, 0, 1));
        EXPECT_FALSE(file.OpenBytes(bytes.Get()).Failed());
        EXPECT_TRUE(file.CreateTiles(&file, 0, 0));
        EXPECT_FALSE(file.CalcTPOffsets(file, *file.GetStream()).Failed());
        pTile = file.GetTile(0, true, false);
        pTile->m_vComponents[0]->CreateResolutions(1);
    }
    // Level r of the only component of the only tile.
    CResolution& Level(uint32_t r) { return *pTile->m_vComponents[0]->m_vResolutions[r]; }
};

TEST(PipelineGeometry, PrecinctEdges)
{
    // Level 1 of a 1-level component is the component itself: x from 5 to 10, PW 4.
    COneResolution five(5, {0x22, 0x22}, 4);
    // The precinct grid lies at multiples of 4, so x 5 to 10 touches [4, 8) and [8, 12). The first
    // precinct is clipped to start at 5 and the second to end at 10.
    CResolution& level = five.Level(1);
    ASSERT_EQ(level.m_nX0, 5);
    ASSERT_EQ(level.m_nPrecinctsWide, 2u);
    EXPECT_EQ(level.GetPrecinctX0(0), 5);
    EXPECT_EQ(level.GetPrecinctX1(0), 8);
    EXPECT_EQ(level.GetPrecinctX0(1), 8);
    EXPECT_EQ(level.GetPrecinctX1(1), 10);
    EXPECT_EQ(level.GetSubBandPrecinctX0(0, 0, SUB_BAND_LL), 5);
    // Each level links to the next lower one; level 0 has none.
    EXPECT_EQ(level.GetLowerResolution(), &five.Level(0));
    EXPECT_EQ(five.Level(0).GetLowerResolution(), nullptr);
    // At offset 8 the extent 8 to 10 lies inside one grid cell, [8, 12).
    COneResolution eight(8, {0x22, 0x22}, 4);
    EXPECT_EQ(eight.Level(1).m_nPrecinctsWide, 1u);
    EXPECT_EQ(eight.Level(1).GetPrecinctX0(0), 8);
    EXPECT_EQ(eight.Level(1).GetPrecinctX1(0), 10);
}

TEST(PipelineGeometry, CodeBlockSizeLimitedByPrecincts)
{
    // xcb' 6 with PPx 5: 16 at level 1, 32 at level 0; without precincts 64.
    COneResolution limited(0, {0x55, 0x55}, 4);
    CTilePartHeader& tile = *limited.pTile;
    // Code-block height byte 4 with PPy 5 at level 1 gives min(6, 4), an exponent of 4.
    EXPECT_EQ(tile.GetCodeBlockWidth(0, 1), 16u);
    EXPECT_EQ(tile.GetCodeBlockWidth(0, 0), 32u);
    EXPECT_EQ(tile.GetCodeBlockHeightExp(0, 1), 4u);
    COneResolution open(0, {}, 4);
    // Without precincts the code-block exponent 6 is not limited, so the width is 64.
    EXPECT_EQ(open.pTile->GetCodeBlockWidth(0, 1), 64u);
    EXPECT_EQ(open.pTile->GetPrecinctWidthExp(0, 1), 15u);
    // PPx 0 above level 0: the unsigned subtraction leaves xcb'.
    COneResolution zero(0, {0x00, 0x00}, 4);
    EXPECT_EQ(zero.pTile->GetCodeBlockWidthExp(0, 1), 6u);
    // At level 0 PPx 0 limits the exponent to min(6, 0) = 0, a width of 1.
    EXPECT_EQ(zero.pTile->GetCodeBlockWidthExp(0, 0), 0u);
}

// After DeleteResolutions the component has no levels, and both WriteLine and Read return false.
TEST(PipelineGeometry, ResolutionsAreCreatedOnDemandAndDeleted)
{
    COneResolution one(0, {}, 4);
    CComponent& component = *one.pTile->m_vComponents[0];
    EXPECT_EQ(component.GetCreatedLevel(), 1);
    EXPECT_TRUE(component.DeleteResolutions());
    EXPECT_TRUE(component.m_vResolutions.empty());
    EXPECT_EQ(component.GetCreatedLevel(), -1);
    EXPECT_FALSE(component.WriteLine(0, nullptr, 0));
    EXPECT_FALSE(component.Read(0, nullptr, 0));
}

}  // namespace
}  // namespace QRX::test
