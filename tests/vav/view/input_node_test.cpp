// The view input node driven over stand-in components: each component delivers a synthetic image of
// the resolution the node links, so every output cell can be checked against the rule that should
// have produced it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "buffers/buffer_2d.h"
#include "tests/vav/engine/precinct_engine_support.h"
#include "tests/vav/support/vav_wavelet_file.h"
#include "vav/boxes/vav_header.h"
#include "vav/engine/qmf_region.h"
#include "vav/engine/vav_component.h"
#include "vav/view/input_node.h"
#include "view/file_info.h"
#include "view/view.h"

namespace QRX::test {
namespace {

using SDK::CBuffer2D;
using SDK::CellType;
using SDK::CRect2D;
using VAV::CFile;
using VAV::CInputNode;

// A raw sample (three fraction bits) of resolution r at (x, y).
using SourceImage = std::function<int32_t(uint32_t nResolution, int64_t x, int64_t y)>;

// The part above the three fraction bits is (7x + 13y + 31r) mod 256 and the fraction is (x + 2y)
// mod 8, so neighbours, resolutions and dropped bits all differ. At r = 1, x = 1, y = 0: 8 x 38 +
// 1 = 305, which shifts to 38.
int32_t Pattern(uint32_t nResolution, int64_t x, int64_t y)
{
    return int32_t(8 * ((x * 7 + y * 13 + nResolution * 31) % 256) + (x + 2 * y) % 8);
}

// The same raw value at every resolution and place, for checks that must not depend on where or at
// which level the node samples.
SourceImage Constant(int32_t nValue)
{
    return [nValue](uint32_t, int64_t, int64_t) { return nValue; };
}

// A component that paints its image into whatever it is asked for and records the calls.
class CFakeComponent : public CFile::CComponent {
public:
    CFakeComponent(CFile* pFile, uint32_t nBand, SourceImage source)
        : CComponent(pFile, nBand), m_Source(std::move(source))
    {
    }

    // The rectangle is recorded before failing or throwing, so failed and thrown reads still count
    // in m_Reads. Otherwise every cell is painted from the source at the linked resolution in the
    // buffer's own coordinates, so a misplaced read shows as wrong values.
    bool Read(uint64_t, CBuffer2D* pDestination, uint16_t nComponent) override
    {
        m_Reads.push_back(CRect2D(*pDestination));
        // Stays true only while every read lands in a buffer with the node flag set and asks for
        // component 0.
        m_bAllCopyInto = m_bAllCopyInto && pDestination->HasNodeFlag() && nComponent == 0;
        if (m_bThrow)
            throw CError(QRX_ERROR_VAV);
        if (m_bFail)
            return false;
        for (int32_t y = pDestination->m_nY0; y < pDestination->m_nY1; ++y) {
            for (int32_t x = pDestination->m_nX0; x < pDestination->m_nX1; ++x) {
                const int64_t nCell =
                    int64_t(y - pDestination->m_nY0) * pDestination->GetStride() + (x - pDestination->m_nX0);
                const int32_t nValue = m_Source(m_nResolution, x, y);
                if (pDestination->GetCellType() == SDK::CELL_INT32)
                    static_cast<int32_t*>(pDestination->GetData())[nCell] = nValue;
                else
                    static_cast<int16_t*>(pDestination->GetData())[nCell] = int16_t(nValue);
            }
        }
        return true;
    }
    bool LinkResolution(uint64_t, uint32_t nResolution, bool bDither) override
    {
        // Read paints this resolution until the next link.
        m_nResolution = nResolution;
        m_Links.push_back(nResolution);
        m_bDither = bDither;
        return true;
    }
    bool UnLinkResolution(uint64_t, uint32_t nResolution, uint32_t) override
    {
        // Only recorded, so a test can check which resolution was released.
        m_UnLinks.push_back(nResolution);
        return true;
    }

    SourceImage m_Source;
    uint32_t m_nResolution = 0;
    // Makes Read return false after recording the call.
    bool m_bFail = false;
    bool m_bThrow = false;  // as a precinct whose low band is incomplete
    bool m_bDither = false;
    bool m_bAllCopyInto = true;
    std::vector<CRect2D> m_Reads;
    std::vector<uint32_t> m_Links;
    std::vector<uint32_t> m_UnLinks;
};

class CTestFile : public CFile {
public:
    // Component numbers follow insertion order, so the i-th source added becomes band i; the
    // pointer goes into the file's own component list.
    CFakeComponent* Add(SourceImage source)
    {
        auto* pComponent = new CFakeComponent(this, uint32_t(m_Components.size()), std::move(source));
        m_Components.push_back(pComponent);
        return pComponent;
    }
};

// nLevels levels below the full image, each the larger one halved and rounded up.
class CLevelTree {
public:
    // Sizes are worked out from the full image down, halving and rounding up: 250 x 180 with 2
    // levels gives 125 x 90 at level 1 and 63 x 45 at level 0. Levels are then created from 0
    // upward, each linked to the one before; the first becomes the root that every level points
    // at.
    CLevelTree(uint32_t nWidth, uint32_t nHeight, uint8_t nLevels, uint16_t nBlock, uint16_t nBands,
               int32_t nColourSpace)
    {
        std::vector<uint32_t> widths(nLevels + 1u), heights(nLevels + 1u);
        widths[nLevels] = nWidth;
        heights[nLevels] = nHeight;
        for (int n = nLevels - 1; n >= 0; --n) {
            widths[n] = (widths[n + 1] + 1) / 2;
            heights[n] = (heights[n + 1] + 1) / 2;
        }
        QmfLevel* pPrevious = nullptr;
        for (uint16_t n = 0; n <= nLevels; ++n) {
            QmfLevel* pLevel = create_qmf_level(nBlock, nBlock, n, widths[n], heights[n], nBands, pPrevious, nullptr);
            if (!m_pRoot)
                m_pRoot = pLevel;
            pLevel->nLevels = nLevels;
            pLevel->nColourSpace = nColourSpace;
            pLevel->pRoot = m_pRoot;
            pPrevious = pLevel;
        }
    }
    // Deleting from the root releases the whole chain, which is why copying is forbidden.
    ~CLevelTree() { delete_qmf_levels(m_pRoot); }
    CLevelTree(const CLevelTree&) = delete;
    CLevelTree& operator=(const CLevelTree&) = delete;
    QmfLevel* Root() const { return m_pRoot; }

private:
    QmfLevel* m_pRoot = nullptr;
};

// A view that tells the node the file's bit depth, its opacity band and the bands it shows.
class CTestView {
public:
    // A 1 x 1 file info is applied only to set the band count, colour space and bit depth; the
    // window record then points into this object's band list, so the list must stay alive while
    // the record uses it.
    CTestView(int32_t nColourSpace, uint16_t nBands, uint8_t nBitDepth, std::vector<uint32_t> bandList)
        : m_BandList(std::move(bandList))
    {
        QRXFileInfo info;
        QRXFileInfoInit(&info);
        info.nWidth = 1;
        info.nHeight = 1;
        info.nBands = nBands;
        info.eColourSpace = static_cast<QRXColourSpace>(nColourSpace);
        info.nBitDepth = nBitDepth;
        EXPECT_FALSE(m_View.ApplyFileInfoLocked(info).Failed());
        QRXFileInfoFree(&info);
        m_View.WindowRecord().nBands = uint32_t(m_BandList.size());
        m_View.WindowRecord().pBandList = m_BandList.data();
    }
    ~CTestView()
    {
        // The list is ours, not the record's.
        m_View.WindowRecord().nBands = 0;
        // m_BandList is destroyed before m_View, so the record must let go here, before the view's
        // own destructor runs.
        m_View.WindowRecord().pBandList = nullptr;
    }
    CTestView(const CTestView&) = delete;
    CTestView& operator=(const CTestView&) = delete;
    CView* Get() { return &m_View; }

private:
    CView m_View;
    std::vector<uint32_t> m_BandList;
};

// Defaults: 256 x 256, three levels below the full image, blocks of 64, colour space 1.
struct SImage {
    uint32_t nWidth = 256;
    uint32_t nHeight = 256;
    uint8_t nLevels = 3;
    uint16_t nBlock = 64;
    int32_t nColourSpace = 1;
};

struct SWindow {
    // Inclusive corners, in full-image cells.
    int32_t TLX, TLY, BRX, BRY;
    // The output size the window is resampled to.
    uint32_t nWidth, nHeight;
};

// A file of stand-in components, a region over a window and the node linked to it.
class CScene {
public:
    // One component per source, in order, so band b is painted by bands[b]; the tree gets as many
    // bands as there are sources.
    CScene(const SImage& image, std::vector<SourceImage> bands)
        : m_Tree(image.nWidth, image.nHeight, image.nLevels, image.nBlock, uint16_t(bands.size()), image.nColourSpace)
    {
        for (SourceImage& source : bands)
            m_Components.push_back(m_File.Add(std::move(source)));
    }
    ~CScene()
    {
        // Unlinks while the region still exists, then frees it.
        if (m_pRegion)
            (void)m_Node.UnLinkView(m_nKey, m_pRegion);
        delete_qmf_region(m_pRegion);
    }
    CScene(const CScene&) = delete;
    CScene& operator=(const CScene&) = delete;

    bool Link(const SWindow& w, bool bNearest, CView* pView = nullptr, int32_t nBits = 8, int32_t nOpacityBand = -1,
              bool bDither = true, int32_t nPreviousLevel = -1)
    {
        // Returns false when no region can be built for the window. Because m_pRegion is replaced,
        // a second Link must come only after the previous region is unlinked and freed.
        m_pRegion = new_qmf_region(m_Tree.Root(), w.TLX, w.TLY, w.BRX, w.BRY, w.nWidth, w.nHeight, nBits);
        if (!m_pRegion)
            return false;
        // The view, which may be null, is how the node learns bit depth and opacity.
        m_pRegion->pReaderContext = pView;
        const double dStart = 0.0;
        return m_Node.LinkView(m_nKey, m_pRegion, &m_File, nPreviousLevel, &dStart, &dStart, bNearest, nOpacityBand,
                               bDither);
    }

    // Line by line, as the view reader reads; the cells of every line, one after the other.
    std::vector<int32_t> ReadLines(uint16_t nBand, CellType eType = SDK::CELL_INT16)
    {
        std::vector<int32_t> cells;
        const uint32_t nWidth = m_pRegion->nOutputWidth;
        for (uint32_t y = 0; y < m_pRegion->nOutputHeight; ++y) {
            // A one-row buffer at column 0 and output row y.
            CBuffer2D line(0, int32_t(y), nWidth, 1u, eType, 0);
            EXPECT_TRUE(m_Node.Read(m_nKey, &line, nBand)) << "line " << y;
            AppendRow(line, cells);
        }
        return cells;
    }

    // Widens int16 cells to int32 so results of either cell type compare as one vector.
    static void AppendRow(const CBuffer2D& line, std::vector<int32_t>& cells)
    {
        for (int64_t x = 0; x < line.GetWidth(); ++x)
            cells.push_back(line.GetCellType() == SDK::CELL_INT32 ? static_cast<const int32_t*>(line.GetData())[x]
                                                                  : static_cast<const int16_t*>(line.GetData())[x]);
    }

    size_t ReadCount() const
    {
        size_t n = 0;
        for (const CFakeComponent* p : m_Components)
            n += p->m_Reads.size();
        return n;
    }

    // A fresh key per scene, so no two scenes share node state.
    uint64_t m_nKey = SDK::CNode2D::NextContextKey();
    CLevelTree m_Tree;
    CTestFile m_File;
    std::vector<CFakeComponent*> m_Components;
    CInputNode m_Node;
    QmfRegion* m_pRegion = nullptr;
};

// What the node should produce, worked out cell by cell from the chosen level's image with its data
// edges repeated outward.
class CExpected {
public:
    // The node links resolution nLevel + 1, whose image has the size of the next larger level;
    // expected values are taken from that image.
    explicit CExpected(const QmfRegion& region, SourceImage source = Pattern, int32_t nMaximum = 255)
        : m_Region(region),
          m_Source(std::move(source)),
          m_nMaximum(nMaximum),
          m_nResolution(region.pLevel->nLevel + 1u),
          m_nWidth(region.pLevel->pLarger->nWidth),
          m_nHeight(region.pLevel->pLarger->nHeight)
    {
        // s is how many full-image cells one cell of that resolution spans; dividing the window's
        // corner by it gives the first column and row. For the window 40..139 at level 0 of three
        // levels, s = 4 and the first column is 10.
        const int32_t s = 1 << (region.pLevel->nLevels - region.pLevel->nLevel - 1);
        m_nFT = region.TLX / s;
        m_nFL = region.TLY / s;
    }

    int32_t Sample(int64_t x, int64_t y) const
    {
        // Coordinates outside the image take the nearest edge cell.
        return m_Source(m_nResolution, std::clamp<int64_t>(x, 0, m_nWidth - 1),
                        std::clamp<int64_t>(y, 0, m_nHeight - 1));
    }

    std::vector<int32_t> Copy() const
    {
        // Drops the three fraction bits and clamps to 0..m_nMaximum.
        return Each(
            [&](uint32_t x, uint32_t y) { return std::clamp(Sample(m_nFT + x, m_nFL + y) >> 3, 0, m_nMaximum); });
    }

    std::vector<int32_t> Nearest() const
    {
        // Columns step in 16.16 fixed point with the step truncated, while rows use doubles. A
        // step of 51/50 gives 66846, and output column 49 lands on 49 x 66846 >> 16 = 49.
        const uint64_t nStep = uint64_t(m_Region.dXStep * 65536.0);
        return Each([&](uint32_t x, uint32_t y) {
            const int64_t nRow = int64_t(double(m_nFL) + double(y) * m_Region.dYStep);
            return std::clamp(Sample(m_nFT + int64_t((x * nStep) >> 16), nRow) >> 3, 0, m_nMaximum);
        });
    }

    std::vector<int32_t> Bilinear() const
    {
        return Each([&](uint32_t x, uint32_t y) {
            double dX = 0.0;  // accumulated as the line kernel does
            for (uint32_t i = 0; i < x; ++i)
                dX = (dX + 0.5) + (m_Region.dXStep - 0.5);
            dX = dX + 0.5;
            // Cell j's value stands at j + 0.5, so position p mixes cells floor(p) - 1 and
            // floor(p) with weight p - floor(p) on the second; the horizontal position is counted
            // from m_nFT, the vertical one includes m_nFL.
            const double dY = (double(y) * m_Region.dYStep + double(m_nFL)) + 0.5;
            const int64_t kx = int64_t(std::floor(dX));
            const int64_t ky = int64_t(std::floor(dY));
            // Both positions are positive, so trunc leaves the same fraction floor would.
            const double f = dX - std::trunc(dX);
            const double w = dY - std::trunc(dY);
            const auto Row = [&](int64_t r) {
                const double a = Sample(m_nFT + kx - 1, r);
                const double b = Sample(m_nFT + kx, r);
                return (b - a) * f + a;
            };
            const double top = Row(ky - 1);
            const double v = (Row(ky) - top) * w + top;
            // The blend goes through float and is rounded in the current mode, which is round to
            // nearest when the tests build this.
            const auto nRounded = static_cast<int32_t>(std::nearbyint(static_cast<float>(v)));
            return std::clamp(nRounded >> 3, 0, m_nMaximum);
        });
    }

private:
    // Row after row, the order ReadLines appends in.
    std::vector<int32_t> Each(const std::function<int32_t(uint32_t, uint32_t)>& cell) const
    {
        std::vector<int32_t> cells;
        for (uint32_t y = 0; y < m_Region.nOutputHeight; ++y)
            for (uint32_t x = 0; x < m_Region.nOutputWidth; ++x)
                cells.push_back(cell(x, y));
        return cells;
    }

    // Held by reference, so the region must outlive this object.
    const QmfRegion& m_Region;
    SourceImage m_Source;
    int32_t m_nMaximum;
    uint32_t m_nResolution;
    int64_t m_nWidth, m_nHeight;
    int64_t m_nFT = 0, m_nFL = 0;
};

// Each window's output size equals its size at the chosen level, so the steps are 1 and both rules
// must give the level's cells shifted right by three.
TEST(InputNode, WindowsWithoutResamplingAreCopiesShiftedByThree)
{
    struct SCase {
        const char* pName;
        SImage image;
        SWindow window;
        uint16_t nLevel;  // chosen
    };
    const SCase cases[] = {
        {"100 x 100 at full resolution", {}, {3, 3, 102, 102, 100, 100}, 2},
        {"0..99 at 50 x 50 from s = 2", {}, {0, 0, 99, 99, 50, 50}, 1},
        {"40..139 at 25 x 25 from s = 4", {}, {40, 40, 139, 139, 25, 25}, 0},
        {"to the image's last cell", {250, 180, 2, 64, 1}, {150, 80, 249, 179, 100, 100}, 1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        for (const bool bNearest : {false, true}) {
            CScene scene(c.image, {Pattern});
            ASSERT_TRUE(scene.Link(c.window, bNearest));
            // With three levels, level 2 is the full image: s = 2^(3 - 2 - 1) = 1.
            ASSERT_EQ(scene.m_pRegion->pLevel->nLevel, c.nLevel);
            EXPECT_EQ(scene.ReadLines(0), CExpected(*scene.m_pRegion).Copy());
            EXPECT_EQ(scene.m_pRegion->dXStep, 1.0);
            EXPECT_EQ(scene.m_pRegion->dYStep, 1.0);
            // Exactly one link, of resolution level + 1; Link asks for dithering by default and
            // the flag must reach the component.
            EXPECT_EQ(scene.m_Components[0]->m_Links, std::vector<uint32_t>{c.nLevel + 1u});
            EXPECT_TRUE(scene.m_Components[0]->m_bDither);
            EXPECT_TRUE(scene.m_Components[0]->m_bAllCopyInto);
        }
    }
}

TEST(InputNode, ResampledWindowsFollowTheNearestAndBilinearRules)
{
    struct SCase {
        const char* pName;
        SImage image;
        SWindow window;
    };
    const SCase cases[] = {
        {"1..100 at 50 x 50: steps of 51/50", {}, {1, 1, 100, 100, 50, 50}},
        {"output larger than the window", {}, {0, 0, 9, 9, 25, 23}},
        {"enlarged at the right and bottom edges", {101, 101, 1, 64, 1}, {0, 0, 100, 100, 150, 150}},
        {"odd image at s = 2: margin at the level's bound", {101, 101, 2, 16, 1}, {0, 0, 100, 100, 50, 50}},
        {"inner window reduced by 3/2", {}, {30, 10, 179, 159, 100, 100}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        for (const bool bNearest : {false, true}) {
            SCOPED_TRACE(bNearest ? "nearest" : "bilinear");
            CScene scene(c.image, {Pattern});
            ASSERT_TRUE(scene.Link(c.window, bNearest));
            // Both steps at 1 would make this a copy, which the previous test covers.
            ASSERT_FALSE(scene.m_pRegion->dXStep == 1.0 && scene.m_pRegion->dYStep == 1.0);
            // Upward rounding before the reads: node arithmetic left on the caller's mode would
            // then differ from CExpected, which runs under round to nearest.
            ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
            const std::vector<int32_t> cells = scene.ReadLines(0);
            // Round to nearest is left behind, whatever the thread had before.
            EXPECT_EQ(std::fegetround(), FE_TONEAREST);
            const CExpected expected(*scene.m_pRegion);
            EXPECT_EQ(cells, bNearest ? expected.Nearest() : expected.Bilinear());
            // The components are asked only for cells the level holds.
            for (const CRect2D& read : scene.m_Components[0]->m_Reads) {
                EXPECT_GE(read.m_nX0, 0);
                EXPECT_GE(read.m_nY0, 0);
                EXPECT_LE(read.m_nX1, int32_t(scene.m_pRegion->pLevel->pLarger->nWidth));
                EXPECT_LE(read.m_nY1, int32_t(scene.m_pRegion->pLevel->pLarger->nHeight));
            }
        }
    }
}

TEST(InputNode, BilinearAtTheTopLeftCornerRepeatsColumnAndRowZero)
{
    // Column 0 and row 0 hold 800 (100 after the shift), every other cell 0: the cells sampled
    // before the first centre mix column -1 with column 0, which must be the same 100.
    const SourceImage edge = [](uint32_t, int64_t x, int64_t y) { return x == 0 || y == 0 ? 800 : 0; };
    // 64 x 64 with one level below and blocks of 16.
    CScene scene({64, 64, 1, 16, 1}, {edge});
    ASSERT_TRUE(scene.Link({0, 0, 3, 3, 16, 16}, false));  // steps of 1/4
    const std::vector<int32_t> cells = scene.ReadLines(0);
    // Kernel positions (cell j's value standing at j + 0.5) run 0.5, 0.75, 1.0, 1.25, ...
    EXPECT_EQ(cells[0], 100);                // 0.5, 0.5: columns and rows -1 and 0, half and half
    EXPECT_EQ(cells[1], 100);                // 0.75
    EXPECT_EQ(cells[16], 100);               // row 0.75
    EXPECT_EQ(cells[2 * 16 + 2], 100);       // 1.0, 1.0: cell (0, 0) unmixed
    // At 1.25, row 0 gives 800 on both sides, row 1 gives 800 x 0.75 = 600, and the rows mix to
    // 800 + (600 - 800) x 0.25 = 750.
    EXPECT_EQ(cells[3 * 16 + 3], 750 >> 3);  // 1.25, 1.25: row 1 mixes 800 and 0
}

// In colour space 2 the node converts raw Y, U and V to red, green and blue, so results are not
// raw >> 3, which would give 128 on every band for grey; a fourth band is opacity, thresholded
// between 1031 and 1032.
TEST(InputNode, YuvBandsComeOutAsRedGreenBlueWithoutTheShift)
{
    struct SCase {
        const char* pName;
        std::vector<int32_t> raw;       // Y, U, V (and opacity)
        std::vector<int32_t> expected;  // red, green, blue (and opacity)
    };
    const SCase cases[] = {
        {"grey", {1024, 0, 0}, {129, 128, 129}},
        {"four bands, opacity just below", {1024, 0, 0, 1031}, {129, 128, 129, 0}},
        {"four bands, opacity at the threshold", {1024, 0, 0, 1032}, {129, 128, 129, 255}},
        {"clamped", {8 * 250, 8 * 100, 8 * 100}, {255, 145, 255}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        // A copy and an enlargement; with constant bands both must give the same constant
        // everywhere.
        for (const SWindow& window : {SWindow{0, 0, 63, 9, 64, 10}, SWindow{0, 0, 63, 9, 100, 17}}) {
            std::vector<SourceImage> bands;
            for (int32_t nRaw : c.raw)
                bands.push_back(Constant(nRaw));
            CScene scene({128, 128, 2, 32, 2}, bands);
            ASSERT_TRUE(scene.Link(window, true));
            for (uint16_t b = 0; b < c.raw.size(); ++b)
                EXPECT_EQ(scene.ReadLines(b), std::vector<int32_t>(window.nWidth * window.nHeight, c.expected[b]))
                    << "band " << b;
        }
    }
}

TEST(InputNode, TheOpacityBandIsThresholdedAndNotShifted)
{
    struct SCase {
        int32_t nOpacityRaw;
        int32_t nOpacity;
    };
    // Raw values from 1032 up give 255 and those below give 0, negative values and values far
    // above the range included.
    for (const SCase& c : {SCase{1031, 0}, SCase{1032, 255}, SCase{-8, 0}, SCase{4000, 255}}) {
        SCOPED_TRACE(c.nOpacityRaw);
        CTestView view(1, 2, 8, {0, 1});
        // Two bands in colour space 1 make band 1 the opacity band.
        ASSERT_EQ(view.Get()->GetOpacityBandIndex(), 1);
        // 8 x 77 + 5 loses its fraction and gives 77.
        CScene scene({128, 128, 2, 32, 1}, {Constant(8 * 77 + 5), Constant(c.nOpacityRaw)});
        ASSERT_TRUE(scene.Link({0, 0, 99, 99, 100, 100}, false, view.Get(), 8, 1));
        EXPECT_EQ(scene.ReadLines(0), std::vector<int32_t>(100 * 100, 77));
        EXPECT_EQ(scene.ReadLines(1), std::vector<int32_t>(100 * 100, c.nOpacity));
    }
}

TEST(InputNode, SixteenBitFilesClampOpacityToItsMaximumAndOtherBandsTo65535)
{
    // The view shows only band 0, so the opacity band is not thresholded: its raw cells are clamped.
    CTestView view(1, 2, 16, {0});
    // A 16-bit file still has an opacity maximum of 255.
    ASSERT_EQ(view.Get()->GetOpacityMaximum(), 255u);
    CScene scene({128, 128, 2, 32, 1}, {Constant(8 * 70000), Constant(8 * 1000)});
    // Each pass links anew, so the pass ends by unlinking and freeing its region.
    for (const bool bNearest : {true, false}) {
        SCOPED_TRACE(bNearest);
        ASSERT_TRUE(scene.Link({0, 0, 99, 99, 100, 100}, bNearest, view.Get(), 16, 1));
        // 70000 clamps to 65535, and opacity 1000 to 255.
        EXPECT_EQ(scene.ReadLines(0, SDK::CELL_INT32), std::vector<int32_t>(100 * 100, 65535));
        EXPECT_EQ(scene.ReadLines(1, SDK::CELL_INT32), std::vector<int32_t>(100 * 100, 255));
        ASSERT_TRUE(scene.m_Node.UnLinkView(scene.m_nKey, scene.m_pRegion));
        delete_qmf_region(scene.m_pRegion);
        scene.m_pRegion = nullptr;
    }
    // A 16-bit file asks for 32-bit cells; a 16-bit line is refused and left alone.
    ASSERT_TRUE(scene.Link({0, 0, 99, 99, 100, 100}, true, view.Get(), 16, 1));
    CBuffer2D line(0, 0, 100u, 1u, SDK::CELL_INT16, 0);
    ASSERT_TRUE(line.Fill(int16_t{-7}));
    EXPECT_FALSE(scene.m_Node.Read(scene.m_nKey, &line, 0));
    // The refused line keeps its fill.
    EXPECT_EQ(static_cast<const int16_t*>(line.GetData())[0], -7);
}

TEST(InputNode, BilinearOpacityRoundsDown)
{
    // Opacity 255 in column 0 and 0 beyond; at kernel position 1.5 the two mix half and half: 127.5,
    // which rounds down to 127 (round to nearest would give 128).
    CTestView view(1, 2, 8, {0, 1});
    const SourceImage opacity = [](uint32_t, int64_t x, int64_t) { return x == 0 ? 8 * 200 : 0; };
    CScene scene({64, 64, 1, 16, 1}, {Constant(0), opacity});
    // Two cells to eight: kernel positions 0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0, 2.25; raw 1600 is
    // above the threshold, so column 0 is 255.
    ASSERT_TRUE(scene.Link({0, 0, 1, 1, 8, 8}, false, view.Get(), 8, 1));  // steps of 1/4
    const std::vector<int32_t> cells = scene.ReadLines(1);
    const std::vector<int32_t> firstRow(cells.begin(), cells.begin() + 8);
    // At 1.25 the mix is 191.25 and at 1.75 it is 63.75; both go down, to 191 and 63.
    EXPECT_EQ(firstRow, (std::vector<int32_t>{255, 255, 255, 191, 127, 63, 0, 0}));
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
}

// Each component must be read once per block row the output touches, however many lines and bands
// use that row.
TEST(InputNode, EveryBandIsReadOncePerBlockRow)
{
    struct SCase {
        const char* pName;
        SWindow window;
        bool bNearest;
        size_t nBlockRows;
    };
    const SCase cases[] = {
        {"copy of 100 lines over blocks of 64", {0, 0, 99, 99, 100, 100}, true, 2},
        {"copy starting in the second block row", {0, 70, 99, 169, 100, 100}, true, 2},
        {"200 lines at 1:2 from the level below", {0, 0, 199, 199, 100, 100}, false, 2},
        {"nearest, 100 lines in one block row", {0, 0, 49, 49, 100, 100}, true, 1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        // 100 full-resolution lines over blocks of 64 touch rows 0..63 and 64..99; the window from
        // 70 touches 70..127 and 128..169; 200 lines at 1:2 are 100 rows of the level below; 50
        // rows enlarged to 100 fit in the first block row.
        CScene scene({256, 256, 2, 64, 1}, {Pattern, Pattern, Pattern});
        ASSERT_TRUE(scene.Link(c.window, c.bNearest));
        // Line by line, every band of a line in turn, as the view reader reads.
        for (uint32_t y = 0; y < c.window.nHeight; ++y) {
            for (uint16_t b = 0; b < 3; ++b) {
                CBuffer2D line(0, int32_t(y), c.window.nWidth, 1u, SDK::CELL_INT16, 0);
                ASSERT_TRUE(scene.m_Node.Read(scene.m_nKey, &line, b));
            }
        }
        // The bands of a line and the lines of one block row share one read of every band.
        EXPECT_EQ(scene.ReadCount(), c.nBlockRows * 3);
        for (const CFakeComponent* p : scene.m_Components)
            EXPECT_EQ(p->m_Reads.size(), c.nBlockRows);
    }
}

TEST(InputNode, AKeptRectangleLargerThanNeededServesOnlyWithoutALevelChange)
{
    // Bilinear at 3/2: a line whose rows straddle a block boundary reads two block rows; the lines
    // after it need only the second, which the kept rectangle holds but does not equal.
    // Previous levels: none, the chosen one, another.
    std::vector<size_t> reads;
    for (const int32_t nPreviousLevel : {-1, 1, 0}) {
        SCOPED_TRACE(nPreviousLevel);
        CScene scene({256, 256, 2, 64, 1}, {Pattern});
        // The only thing that varies is the previous level passed to LinkView; level 1 is chosen
        // every time.
        ASSERT_TRUE(scene.Link({0, 0, 149, 149, 100, 100}, false, nullptr, 8, -1, true, nPreviousLevel));
        ASSERT_EQ(scene.m_pRegion->pLevel->nLevel, 1);
        EXPECT_EQ(scene.ReadLines(0), CExpected(*scene.m_pRegion).Bilinear());
        reads.push_back(scene.ReadCount());
    }
    // A previous level equal to the chosen one reads as often as none; a different one reads more,
    // since the kept rectangle is not reused across a level change.
    EXPECT_EQ(reads[0], reads[1]);
    EXPECT_GT(reads[2], reads[0]);
}

TEST(InputNode, OddRegionsStartsAndDestinationsStayInsideTheBuffers)
{
    const double kNaN = std::nan("");
    struct SCase {
        const char* pName;
        std::function<void(QmfRegion&)> spoil;
        double dStart;
        int32_t nX0;  // the destination's first column
        bool bResult;
    };
    const SCase cases[] = {
        {"step NaN", [&](QmfRegion& r) { r.dXStep = kNaN; }, 0.0, 0, false},
        {"step 0", [](QmfRegion& r) { r.dYStep = 0.0; }, 0.0, 0, false},
        {"negative step", [](QmfRegion& r) { r.dXStep = -1.5; }, 0.0, 0, false},
        {"huge step", [](QmfRegion& r) { r.dXStep = 1e30; }, 0.0, 0, false},
        {"window far beyond the image", [](QmfRegion& r) { r.TLX = INT32_MAX; }, 0.0, 0, false},
        {"levels fewer than the level number", [](QmfRegion& r) { r.pLevel->nLevels = 0; }, 0.0, 0, false},
        {"NaN start", [](QmfRegion&) {}, kNaN, 0, true},
        {"negative start", [](QmfRegion&) {}, -7.25, 0, true},
        {"start beyond the level's data", [](QmfRegion&) {}, 1000.0, 0, true},
        {"start beyond the coordinate range", [](QmfRegion&) {}, 1e300, 0, false},
        {"destination left of column 0", [](QmfRegion&) {}, 0.0, -3, false},
        {"destination starting inside the output", [](QmfRegion&) {}, 0.5, 17, true},
    };
    // Linking succeeds in every case; the spoiled regions, the start beyond the coordinate range
    // and the destination left of column 0 make each read fail, while NaN, negative or far starts
    // and a destination starting at 17 still read.
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        for (const bool bNearest : {true, false}) {
            CScene scene({128, 128, 2, 32, 1}, {Pattern});
            // A 100 x 100 window reduced to 64 x 64, built before the spoil.
            scene.m_pRegion = new_qmf_region(scene.m_Tree.Root(), 5, 5, 104, 104, 64, 64, 8);
            ASSERT_NE(scene.m_pRegion, nullptr);
            c.spoil(*scene.m_pRegion);
            ASSERT_TRUE(scene.m_Node.LinkView(scene.m_nKey, scene.m_pRegion, &scene.m_File, -1, &c.dStart, &c.dStart,
                                              bNearest, -1, false));
            // Every ninth line from 0 to 63.
            for (int32_t y = 0; y < 64; y += 9) {
                CBuffer2D line(c.nX0, y, 40u, 1u, SDK::CELL_INT16, 0);
                EXPECT_EQ(scene.m_Node.Read(scene.m_nKey, &line, 0), c.bResult);
            }
            // Puts the level count back, since one case sets it to 0 and the scene's teardown
            // unlinks and frees the region over this tree.
            scene.m_pRegion->pLevel->nLevels = 2;
        }
    }
}

TEST(InputNode, ReadBeforeLinkOrAfterUnLinkWritesNothing)
{
    CScene scene({128, 128, 2, 32, 1}, {Pattern});
    CBuffer2D line(0, 0, 50u, 1u, SDK::CELL_INT16, 0);
    ASSERT_TRUE(line.Fill(int16_t{-3}));
    // Before any link: false, the line untouched, and no component asked.
    EXPECT_FALSE(scene.m_Node.Read(scene.m_nKey, &line, 0));
    EXPECT_EQ(static_cast<const int16_t*>(line.GetData())[0], -3);
    EXPECT_TRUE(scene.m_Components[0]->m_Reads.empty());

    ASSERT_TRUE(scene.Link({0, 0, 99, 99, 50, 50}, true));
    EXPECT_TRUE(scene.m_Node.Read(scene.m_nKey, &line, 0));
    EXPECT_NE(static_cast<const int16_t*>(line.GetData())[0], -3);
    ASSERT_TRUE(scene.m_Node.UnLinkView(scene.m_nKey, scene.m_pRegion));
    // Unlinking releases the linked resolution, level + 1.
    EXPECT_EQ(scene.m_Components[0]->m_UnLinks, std::vector<uint32_t>{scene.m_pRegion->pLevel->nLevel + 1u});

    ASSERT_TRUE(line.Fill(int16_t{-3}));
    EXPECT_FALSE(scene.m_Node.Read(scene.m_nKey, &line, 0));
    for (int32_t x = 0; x < 50; ++x)
        EXPECT_EQ(static_cast<const int16_t*>(line.GetData())[x], -3);
    // Another key was never linked.
    EXPECT_FALSE(scene.m_Node.Read(SDK::CNode2D::NextContextKey(), &line, 0));
    // Freed here and nulled so the scene's destructor does not unlink a second time.
    delete_qmf_region(scene.m_pRegion);
    scene.m_pRegion = nullptr;
}

TEST(InputNode, AFailedComponentReadShowsZerosNotOldCells)
{
    CScene scene({256, 256, 2, 64, 1}, {Constant(8 * 99)});
    ASSERT_TRUE(scene.Link({0, 0, 99, 199, 100, 200}, true));
    CBuffer2D line(0, 0, 100u, 1u, SDK::CELL_INT16, 0);
    ASSERT_TRUE(scene.m_Node.Read(scene.m_nKey, &line, 0));
    EXPECT_EQ(static_cast<const int16_t*>(line.GetData())[0], 99);
    // The next block row has the same size, so its buffer keeps the memory of the first.
    scene.m_Components[0]->m_bFail = true;
    CBuffer2D next(0, 64, 100u, 1u, SDK::CELL_INT16, 0);
    // The read still succeeds, with zeros in place of the 99s the reused buffer memory held.
    EXPECT_TRUE(scene.m_Node.Read(scene.m_nKey, &next, 0));
    EXPECT_EQ(scene.m_Components[0]->m_Reads.size(), 2u);
    for (int32_t x = 0; x < 100; ++x)
        EXPECT_EQ(static_cast<const int16_t*>(next.GetData())[x], 0) << x;
}

TEST(InputNode, AComponentReadThatThrowsLeavesNoBuffersForLaterLinesToReuse)
{
    CScene scene({256, 256, 2, 64, 1}, {Constant(8 * 99), Constant(8 * 77)});
    ASSERT_TRUE(scene.Link({0, 0, 99, 199, 100, 200}, true));
    scene.m_Components[1]->m_bThrow = true;
    CBuffer2D line(0, 0, 100u, 1u, SDK::CELL_INT16, 0);
    // Only band 1 throws, and the thrown read counts as its first.
    EXPECT_THROW((void)scene.m_Node.Read(scene.m_nKey, &line, 1), CError);
    // The next line of the same block row must not be served from the half-read buffers as a success.
    CBuffer2D next(0, 1, 100u, 1u, SDK::CELL_INT16, 0);
    EXPECT_THROW((void)scene.m_Node.Read(scene.m_nKey, &next, 1), CError);
    // The second line caused a new read instead of using the first read's buffers.
    EXPECT_EQ(scene.m_Components[1]->m_Reads.size(), 2u);
    // Once the component reads again, the line comes from a fresh read.
    scene.m_Components[1]->m_bThrow = false;
    EXPECT_TRUE(scene.m_Node.Read(scene.m_nKey, &next, 1));
    EXPECT_EQ(static_cast<const int16_t*>(next.GetData())[0], 77);
    EXPECT_EQ(scene.m_Components[1]->m_Reads.size(), 3u);
}

TEST(InputNode, ABufferThatCannotBeAllocatedFailsTheRead)
{
    // Blocks of 32768 x 32768 16-bit cells need 2 GiB, beyond what a cell buffer may hold.
    CScene scene({65536, 65536, 1, 32768, 1}, {Pattern});
    // Linking succeeds; the failure shows only at Read, before any component is asked.
    ASSERT_TRUE(scene.Link({0, 0, 9, 9, 10, 10}, true));
    CBuffer2D line(0, 0, 10u, 1u, SDK::CELL_INT16, 0);
    ASSERT_TRUE(line.Fill(int16_t{-5}));
    EXPECT_FALSE(scene.m_Node.Read(scene.m_nKey, &line, 0));
    EXPECT_EQ(static_cast<const int16_t*>(line.GetData())[9], -5);
    EXPECT_EQ(scene.ReadCount(), 0u);
}

// The same 300 x 170 image as three files: version 2, version 3, and version 3 with 16-bit
// samples. The reference decode gives each resolution's raw cells, and CExpected applies the copy,
// nearest or bilinear rule to them.
TEST(InputNode, RealComponentsGiveTheReferenceDecodeAtEveryLevel)
{
    using namespace vav;
    struct SCase {
        const char* pName;
        SWindow window;
        bool bNearest;
        uint16_t nLevel;  // chosen
    };
    const SCase cases[] = {
        {"full resolution", {0, 0, 299, 169, 300, 170}, true, 2},
        {"1:2", {0, 0, 299, 169, 150, 85}, true, 1},
        {"1:4", {0, 0, 299, 169, 75, 43}, true, 0},
        {"inner window at 1:2", {10, 20, 209, 119, 100, 50}, true, 1},
        {"below the smallest level, nearest", {0, 0, 299, 169, 38, 22}, true, 0},
        {"below the smallest level, bilinear", {0, 0, 299, 169, 38, 22}, false, 0},
        {"reduced by 4/3, nearest", {1, 1, 200, 120, 150, 90}, true, 2},
        {"reduced by 4/3, bilinear", {1, 1, 200, 120, 150, 90}, false, 2},
        {"enlarged at the bottom right corner", {250, 140, 299, 169, 100, 60}, false, 2},
    };
    FixtureImage image;
    image.nWidth = 300;
    image.nHeight = 170;
    image.nBlockWidth = image.nBlockHeight = 64;
    image.levels = MakeLevels(300, 170, 1, 3);
    enum class EFile { Version2, Version3, Version3Wide };
    for (const EFile eFile : {EFile::Version2, EFile::Version3, EFile::Version3Wide}) {
        SCOPED_TRACE(int(eFile));
        const bool bWide = eFile == EFile::Version3Wide;
        BuiltFixture built;
        if (eFile == EFile::Version2) {
            V2Fixture fixture;
            fixture.image = image;
            built = Build(fixture);
        } else {
            V3Fixture fixture;
            fixture.image = image;
            if (bWide) {
                fixture.nSampleDepth = 16;
                fixture.nDepthByte = 15;
            }
            built = Build(fixture);
        }
        // A 16-bit file is read in 32-bit cells, as its view's bit depth says.
        CTestView view(1, 1, bWide ? 16 : 8, {0});
        const CReferenceDecode reference(image, built, 0, bWide);
        const SourceImage source = [&reference](uint32_t nResolution, int64_t x, int64_t y) {
            return reference.Level(nResolution).At(int32_t(x), int32_t(y));
        };
        COpenVav vav(built.bytes);
        ASSERT_TRUE(vav.bOpen);
        for (const SCase& c : cases) {
            SCOPED_TRACE(c.pName);
            const SWindow& w = c.window;
            // Regions come from the opened file's own level tree, at the file's bit depth.
            QmfRegion* pRegion = new_qmf_region(vav.file.GetLevelTreeRoot(), w.TLX, w.TLY, w.BRX, w.BRY, w.nWidth,
                                                w.nHeight, bWide ? 16 : 8);
            ASSERT_NE(pRegion, nullptr);
            pRegion->pReaderContext = view.Get();
            // 1:2 and 1:4 pick levels 1 and 0; 38 x 22 is below level 0's 75 x 43 and still picks
            // 0, so it resamples.
            ASSERT_EQ(pRegion->pLevel->nLevel, c.nLevel);
            CInputNode node;
            const uint64_t nKey = SDK::CNode2D::NextContextKey();
            const double dStart = 0.0;
            ASSERT_TRUE(node.LinkView(nKey, pRegion, &vav.file, -1, &dStart, &dStart, c.bNearest, -1, false));
            std::vector<int32_t> cells;
            for (uint32_t y = 0; y < w.nHeight; ++y) {
                CBuffer2D line(0, int32_t(y), w.nWidth, 1u, bWide ? SDK::CELL_INT32 : SDK::CELL_INT16, 0);
                ASSERT_TRUE(node.Read(nKey, &line, 0));
                CScene::AppendRow(line, cells);
            }
            // The picture is not flat, so a misplaced cell shows.
            EXPECT_NE(std::adjacent_find(cells.begin(), cells.end(), std::not_equal_to<>()), cells.end());
            const CExpected expected(*pRegion, source, bWide ? 65535 : 255);
            // Steps of exactly 1 mean a copy; any other step means the case's resampling rule.
            if (pRegion->dXStep == 1.0 && pRegion->dYStep == 1.0)
                EXPECT_EQ(cells, expected.Copy());
            else
                EXPECT_EQ(cells, c.bNearest ? expected.Nearest() : expected.Bilinear());
            EXPECT_TRUE(node.UnLinkView(nKey, pRegion));
            delete_qmf_region(pRegion);
        }
    }
}

// Every window and both rules must give one value per band; the first read of each band sets that
// band's expected value.
TEST(InputNode, AConstantPictureIsExactAtEveryLevel)
{
    using namespace vav;
    struct SCase {
        const char* pName;
        std::vector<uint8_t> bands;  // the constant of every band
        uint8_t nVersion;
    };
    // Grey comes back exactly; colour goes through the writer's Y, U, V in whole numbers, so each band
    // may land a little off, but on one value for every level, window and resampling.
    const SCase cases[] = {{"grey, version 2", {93}, 2}, {"grey, version 3", {93}, 3}, {"colour", {200, 120, 40}, 3}};
    // From full size down below the smallest level, an enlargement to 333 x 201, a 4/3 reduction
    // and a small corner window.
    const SWindow windows[] = {{0, 0, 299, 169, 300, 170}, {0, 0, 299, 169, 150, 85}, {0, 0, 299, 169, 75, 43},
                               {0, 0, 299, 169, 38, 22},   {7, 9, 120, 99, 333, 201}, {1, 1, 200, 120, 150, 90},
                               {250, 140, 299, 169, 7, 5}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        Picture picture(300, 170, uint16_t(c.bands.size()));
        for (uint16_t b = 0; b < picture.nBands; ++b)
            for (uint32_t y = 0; y < picture.nHeight; ++y)
                for (uint32_t x = 0; x < picture.nWidth; ++x)
                    picture.At(b, x, y) = c.bands[b];
        WaveletFileOptions options;
        options.nVersion = c.nVersion;
        COpenVav vav(BuildWaveletFile(picture, options));
        ASSERT_TRUE(vav.bOpen);
        std::vector<int32_t> expected;  // per band, from the first window
        for (const SWindow& w : windows) {
            for (const bool bNearest : {true, false}) {
                SCOPED_TRACE(testing::Message() << w.TLX << ".." << w.BRX << " at " << w.nWidth << " x " << w.nHeight
                                                << (bNearest ? " nearest" : " bilinear"));
                QmfRegion* pRegion =
                    new_qmf_region(vav.file.GetLevelTreeRoot(), w.TLX, w.TLY, w.BRX, w.BRY, w.nWidth, w.nHeight, 8);
                ASSERT_NE(pRegion, nullptr);
                CInputNode node;
                const uint64_t nKey = SDK::CNode2D::NextContextKey();
                const double dStart = 0.0;
                ASSERT_TRUE(node.LinkView(nKey, pRegion, &vav.file, -1, &dStart, &dStart, bNearest, -1, false));
                for (uint16_t b = 0; b < picture.nBands; ++b) {
                    std::vector<int32_t> cells;
                    for (uint32_t y = 0; y < w.nHeight; ++y) {
                        CBuffer2D line(0, int32_t(y), w.nWidth, 1u, SDK::CELL_INT16, 0);
                        ASSERT_TRUE(node.Read(nKey, &line, b));
                        CScene::AppendRow(line, cells);
                    }
                    // True only on the first window with nearest, the first time each band is
                    // read.
                    if (expected.size() == b) {
                        expected.push_back(cells[0]);
                        // One band must come back exact; colour may be off by up to 2.
                        if (c.bands.size() == 1)
                            EXPECT_EQ(expected[b], c.bands[b]);
                        else
                            EXPECT_NEAR(expected[b], c.bands[b], 2) << "band " << b;
                    }
                    EXPECT_EQ(cells, std::vector<int32_t>(cells.size(), expected[b])) << "band " << b;
                }
                EXPECT_TRUE(node.UnLinkView(nKey, pRegion));
                delete_qmf_region(pRegion);
            }
        }
    }
}

// A memory stream that can claim to be a packet stream once the file is open.
class CSwitchableStream : public CBytesStream {
public:
    using CBytesStream::CBytesStream;
    // Returns the flag, so the file can be opened as local and then treated as streamed.
    bool IsPacketStream() override { return m_bPacket; }
    bool m_bPacket = false;
};

TEST(InputNode, ReleasePrecinctsErasesTheListedPrecinctsOfAStreamedFile)
{
    using namespace vav;
    V3Fixture fixture;
    fixture.image.nWidth = 256;
    fixture.image.nHeight = 192;
    fixture.image.nBlockWidth = fixture.image.nBlockHeight = 64;
    fixture.image.levels = MakeLevels(256, 192, 1, 2);
    CSwitchableStream stream(Build(fixture).bytes);
    CFile file;
    ASSERT_FALSE(file.Open(&stream).Failed());

    // Reading the whole picture makes the precincts of the finest resolution resident.
    CInputNode node;
    const uint64_t nKey = SDK::CNode2D::NextContextKey();
    QmfRegion* pRegion = new_qmf_region(file.GetLevelTreeRoot(), 0, 0, 255, 191, 256, 192, 8);
    ASSERT_NE(pRegion, nullptr);
    const double dStart = 0.0;
    // The full image at full resolution with nearest, so every line reads resolution 2.
    ASSERT_TRUE(node.LinkView(nKey, pRegion, &file, -1, &dStart, &dStart, true, -1, false));
    for (int32_t y = 0; y < 192; ++y) {
        CBuffer2D line(0, y, 256u, 1u, SDK::CELL_INT16, 0);
        ASSERT_TRUE(node.Read(nKey, &line, 0));
    }
    ASSERT_TRUE(node.UnLinkView(nKey, pRegion));
    delete_qmf_region(pRegion);

    // Resolution 2 of component 0 holds the precincts the reads made resident.
    CFile::CResolution& resolution = *file.GetComponents()[0]->GetResolution(2);
    CFile::CPrecinctList& precincts = resolution.GetPrecincts();
    const uint64_t nResident = precincts.GetResidentCount();
    ASSERT_GE(nResident, 3u);
    // IDs in the list are offset by the level's first block, so nFirst names precinct 0 and nFirst
    // + 2 names precinct 2.
    const uint32_t nFirst = static_cast<uint32_t>(resolution.GetLevel()->nFirstBlock);
    const auto IsResident = [&](uint32_t nIndex) {
        CFile::CPrecinctListReadAccessor accessor;
        return resolution.FindResidentTile(accessor, nIndex, 0);
    };
    ASSERT_TRUE(IsResident(0) && IsResident(1) && IsResident(2));
    const auto ListIDs = [&] {
        // Single-ID ranges: precincts 0 and 2, and one ID far beyond the level that matches
        // nothing resident.
        resolution.GetIDList().m_IDs = {{nFirst, nFirst}, {nFirst + 2, nFirst + 2}, {0xFFFFFF00u, 0xFFFFFF00u}};
    };

    // A local file keeps everything.
    ListIDs();
    // On a local file the call succeeds, erases nothing and leaves the list as it was.
    EXPECT_TRUE(node.ReleasePrecincts(nKey));
    EXPECT_EQ(precincts.GetResidentCount(), nResident);
    EXPECT_EQ(resolution.GetIDList().m_IDs.size(), 3u);

    // A streamed one drains the list and erases what it names, counting each erase once.
    stream.m_bPacket = true;
    // Streamed: the list is drained, precincts 0 and 2 are erased and the far ID erases nothing,
    // so the count and the map each drop by two.
    EXPECT_TRUE(node.ReleasePrecincts(nKey));
    stream.m_bPacket = false;
    EXPECT_TRUE(resolution.GetIDList().m_IDs.empty());
    EXPECT_EQ(precincts.GetResidentCount(), nResident - 2);
    EXPECT_EQ(uint64_t(precincts.Map().size()), nResident - 2);
    EXPECT_FALSE(IsResident(0));
    EXPECT_TRUE(IsResident(1));
    EXPECT_FALSE(IsResident(2));
    (void)file.Close();
}

}  // namespace
}  // namespace QRX::test
