// Code streams read through views as an application reads them (QRXviewOpen, QRXviewSetWindow,
// QRXviewReadLineBilTyped) against opj_decompress on the same file: reversible streams exactly at every
// reduce level, at one, some and all layers and in windows; irreversible streams within the
// conformance limits of peak error and mean squared error per component.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "buffers/cell_type.h"
#include "jp2/reader/jp2_reader.h"
#include "jpc/codestream/code_stream.h"
#include "tests/jpc/support/block_oracle.h"
#include "tests/jpc/support/small_precinct_cells.h"
#include "tests/jp2/jp2_toolkit.h"
#include "tests/support/scratch_directory.h"
#include "view/c_interface.h"

namespace QRX::test {
namespace {

// One band of a view's output, widened to 64 bits.
struct SPlane {
    uint32_t nWidth = 0, nHeight = 0;
    std::vector<int64_t> samples;
    int64_t At(uint32_t x, uint32_t y) const { return samples[size_t{y} * nWidth + x]; }
};

// What a view shows: a window of the reference grid relative to the image origin (corners
// inclusive), the output size, and the layers decoded (0: all).
struct SViewCase {
    uint32_t nTLX = 0, nTLY = 0, nBRX = 0, nBRY = 0;
    uint32_t nWidth = 0, nHeight = 0;
    uint32_t nReduce = 0;
    uint16_t nLayers = 0;
};

std::string Describe(const SViewCase& c)
{
    return "window " + std::to_string(c.nTLX) + "," + std::to_string(c.nTLY) + "-" + std::to_string(c.nBRX) + "," +
           std::to_string(c.nBRY) + " at " + std::to_string(c.nWidth) + "x" + std::to_string(c.nHeight) + ", reduce " +
           std::to_string(c.nReduce) + ", layers " + std::to_string(c.nLayers);
}

int64_t CellValue(const void* pLine, SDK::CellType eType, uint32_t x)
{
    switch (eType) {
    case SDK::CELL_UINT8: return static_cast<const uint8_t*>(pLine)[x];
    case SDK::CELL_INT8: return static_cast<const int8_t*>(pLine)[x];
    case SDK::CELL_UINT16: return static_cast<const uint16_t*>(pLine)[x];
    case SDK::CELL_INT16: return static_cast<const int16_t*>(pLine)[x];
    case SDK::CELL_UINT32: return static_cast<const uint32_t*>(pLine)[x];
    case SDK::CELL_INT32: return static_cast<const int32_t*>(pLine)[x];
    default: return static_cast<const int64_t*>(pLine)[x];
    }
}

// A view of a fixture, closed with its file unloaded at the end.
class COracleView {
public:
    explicit COracleView(const std::string& name)
    {
        m_eOpen = QRXviewOpen(DataPath("j2k/" + name).c_str(), &m_pView, nullptr);
    }
    ~COracleView()
    {
        if (m_pView)
            (void)QRXviewCloseFreeCache(m_pView, 1);
    }
    COracleView(const COracleView&) = delete;
    COracleView& operator=(const COracleView&) = delete;

    bool IsOpen() const { return m_eOpen == QRX_ERROR_NONE; }
    JPC::CJPC& CodeStream() const { return *dynamic_cast<JPC::CJPC*>(m_pView->GetReader()->GetFile()); }

    // Every line of the bands, read in the file's cell type; the factor of the level the view chose.
    ::testing::AssertionResult Read(const SViewCase& c, std::vector<SPlane>& planes, int32_t& nFactor)
    {
        const uint32_t bands = m_pView->GetBandCount();
        std::vector<uint32_t> list(bands);
        for (uint32_t b = 0; b < bands; ++b)
            list[b] = b;
        if (QRXviewSetParameter(m_pView, "JP2:DECOMPRESS:LAYERS", unsigned(c.nLayers == 0 ? 65535 : c.nLayers)) !=
            QRX_ERROR_NONE)
            return ::testing::AssertionFailure() << "layers refused";
        const QRXError eSet = QRXviewSetWindow(m_pView, bands, list.data(), int32_t(c.nTLX), int32_t(c.nTLY),
                                               int32_t(c.nBRX), int32_t(c.nBRY), int32_t(c.nWidth), int32_t(c.nHeight));
        if (eSet != QRX_ERROR_NONE)
            return ::testing::AssertionFailure() << Describe(c) << ": set window gave " << int(eSet);
        auto& resampler = static_cast<JP2::CReader*>(m_pView->GetReader())->GetResampler();
        const JPC::CResampler::Context* pContext = resampler.FindContext(m_pView->GetContextKey());
        nFactor = pContext && !pContext->m_vTiles.empty() && pContext->m_nTileNrTL >= 0 &&
                          !pContext->m_vTiles[size_t(pContext->m_nTileNrTL)].vComponents.empty()
                      ? pContext->m_vTiles[size_t(pContext->m_nTileNrTL)].vComponents[0].nFactor
                      : 0;
        const SDK::CellType eType = m_pView->GetCellType();
        const size_t cell = size_t(QRXCellSize(eType));
        std::vector<std::vector<uint8_t>> lines(bands, std::vector<uint8_t>(c.nWidth * cell));
        std::vector<void*> pointers(bands);
        planes.assign(bands, SPlane{c.nWidth, c.nHeight, std::vector<int64_t>(size_t{c.nWidth} * c.nHeight)});
        for (uint32_t y = 0; y < c.nHeight; ++y) {
            for (uint32_t b = 0; b < bands; ++b)
                pointers[b] = lines[b].data();
            const int32_t status = QRXviewReadLineBilTyped(m_pView, int32_t(eType), pointers.data());
            if (status != 0)
                return ::testing::AssertionFailure() << Describe(c) << ": line " << y << " gave " << status;
            for (uint32_t b = 0; b < bands; ++b)
                for (uint32_t x = 0; x < c.nWidth; ++x)
                    planes[b].samples[size_t{y} * c.nWidth + x] = CellValue(lines[b].data(), eType, x);
        }
        return ::testing::AssertionSuccess();
    }

private:
    QRXFileView m_pView = nullptr;
    QRXError m_eOpen = QRX_ERROR_NONE;
};

// The whole image at a reduce level, and two windows with edges on multiples of 2^r.
std::vector<SViewCase> ViewCases(const JPC::CSIZMarker& siz, uint32_t nReduce, uint16_t nLayers)
{
    const uint32_t width = siz.m_nXsiz - siz.m_nXOsiz, height = siz.m_nYsiz - siz.m_nYOsiz;
    const uint32_t step = 1u << nReduce;
    uint32_t reducedWidth = width, reducedHeight = height;
    for (uint32_t r = 0; r < nReduce; ++r) {
        reducedWidth = (reducedWidth + 1) >> 1;
        reducedHeight = (reducedHeight + 1) >> 1;
    }
    std::vector<SViewCase> cases{{0, 0, width - 1, height - 1, reducedWidth, reducedHeight, nReduce, nLayers}};
    // Windows inside the image whose corners sit on the level's grid, at least 8 level cells a side:
    // with fewer, the halvings that choose the view's level round up past the reduce level.
    const uint32_t cellsAcross = width / step, cellsDown = height / step;
    if (cellsAcross >= 16 && cellsDown >= 16) {
        const uint32_t x0 = cellsAcross / 4, y0 = cellsDown / 3, w = cellsAcross / 2, h = cellsDown / 2;
        cases.push_back({x0 * step, y0 * step, (x0 + w) * step - 1, (y0 + h) * step - 1, w, h, nReduce, nLayers});
        cases.push_back({0, (cellsDown - 8) * step, step * 9 - 1, cellsDown * step - 1, 9, 8, nReduce, nLayers});
    }
    return cases;
}

// The tool's decode of the same view: reduce, area on the reference grid, layers.
bool ToolPlanes(const std::string& name, const JPC::CSIZMarker& siz, bool bMCT, const SViewCase& c, bool bWhole,
                const CScratchDirectory& scratch, std::vector<SPgxImage>& planes)
{
    SToolDecode options;
    options.nLayers = c.nLayers;
    options.nReduce = c.nReduce;
    if (!bWhole)
        options.area = std::to_string(c.nTLX + siz.m_nXOsiz) + "," + std::to_string(c.nTLY + siz.m_nYOsiz) + "," +
                       std::to_string(c.nBRX + 1 + siz.m_nXOsiz) + "," + std::to_string(c.nBRY + 1 + siz.m_nYOsiz);
    // The tool shows sub-sampled components without a component transform as colour unless they are
    // decoded one by one; with the transform they must be decoded together.
    options.bAlone = !bMCT && SubSampled(siz);
    planes.resize(siz.m_nCsiz);
    for (uint16_t b = 0; b < siz.m_nCsiz; ++b) {
        options.nComponent = b;
        if (!DecodeWithTool(name, options, scratch, planes[b]))
            return false;
    }
    return true;
}

// Which bands of a stream compare one to one with the tool's components: those not sub-sampled.
bool ComparesDirectly(const JPC::CSIZMarker& siz, uint16_t nBand)
{
    return siz.m_vComponents[nBand].m_nXRsiz == 1 && siz.m_vComponents[nBand].m_nYRsiz == 1;
}

uint32_t CeilDivide(uint32_t a, uint32_t b)
{
    return (a + b - 1) / b;
}

// The cells of a band that differ from the tool's component. A view shows a sub-sampled component
// replicated, so each component sample is compared at its first reference position on the level's grid.
uint64_t DifferingCells(const JPC::CSIZMarker& siz, const SViewCase& c, uint16_t nBand, const SPlane& plane,
                        const SPgxImage& expected)
{
    const uint32_t dx = siz.m_vComponents[nBand].m_nXRsiz, dy = siz.m_vComponents[nBand].m_nYRsiz;
    const uint32_t step = 1u << c.nReduce;
    const uint32_t left = c.nTLX + siz.m_nXOsiz, top = c.nTLY + siz.m_nYOsiz;
    const auto levelEdge = [&](uint32_t a, uint32_t d) { return CeilDivide(CeilDivide(a, d), step); };
    const uint32_t x0 = levelEdge(left, dx), y0 = levelEdge(top, dy);
    EXPECT_EQ(expected.m_nWidth, levelEdge(c.nBRX + 1 + siz.m_nXOsiz, dx) - x0) << "band " << nBand;
    EXPECT_EQ(expected.m_nHeight, levelEdge(c.nBRY + 1 + siz.m_nYOsiz, dy) - y0) << "band " << nBand;
    uint64_t differences = 0;
    for (uint32_t j = 0; j < expected.m_nHeight; ++j) {
        const int64_t y = int64_t{y0 + j} * dy - top / step;
        for (uint32_t i = 0; i < expected.m_nWidth; ++i) {
            const int64_t x = int64_t{x0 + i} * dx - left / step;
            if (x >= 0 && y >= 0 && x < c.nWidth && y < c.nHeight)
                differences += plane.At(uint32_t(x), uint32_t(y)) != expected.At(i, j);
        }
    }
    return differences;
}

// The levels whose grid the tool and the view agree on: all of them at a zero image origin.
bool LevelGridsAgree(const JPC::CSIZMarker& siz, uint32_t nReduce)
{
    const uint32_t step = 1u << nReduce;
    return siz.m_nXOsiz % step == 0 && siz.m_nYOsiz % step == 0;
}

class ViewOracle : public testing::Test {
protected:
    void SetUp() override
    {
        if (!ToolAvailable("opj_decompress"))
            GTEST_SKIP() << "opj_decompress is not installed";
    }
    CJP2Toolkit m_Toolkit;
};

struct SReversibleCase {
    const char* pName;
    std::vector<uint16_t> layers;  // besides all
    // False compares only the listed layer counts.
    bool bAllLayers = true;
};

// Every stream at every level whose grid agrees with the tool's, at its layer counts, in full and in
// windows, equals the tool's decode.
void ExpectReversibleStreamsEqualTheTool(const std::vector<SReversibleCase>& cases)
{
    for (const SReversibleCase& stream : cases) {
        SCOPED_TRACE(stream.pName);
        COracleView view(stream.pName);
        ASSERT_TRUE(view.IsOpen());
        const JPC::CSIZMarker& siz = view.CodeStream().m_SIZ;
        const uint32_t levels = view.CodeStream().m_COD.m_CodingStyle.m_nLevels;
        std::vector<uint16_t> layerCounts = stream.layers;
        if (stream.bAllLayers)
            layerCounts.push_back(0);
        for (uint32_t r = 0; r <= levels; ++r) {
            if (!LevelGridsAgree(siz, r))
                continue;
            for (uint16_t layers : layerCounts) {
                // Reduced levels at some layers are enough: layers do not change the level's geometry.
                if (layers != 0 && r > 1)
                    continue;
                const std::vector<SViewCase> viewCases = ViewCases(siz, r, layers);
                for (size_t i = 0; i < viewCases.size(); ++i) {
                    const SViewCase& c = viewCases[i];
                    SCOPED_TRACE(Describe(c));
                    CScratchDirectory scratch;
                    std::vector<SPgxImage> expected;
                    ASSERT_TRUE(
                        ToolPlanes(stream.pName, siz, view.CodeStream().m_COD.m_bMCT, c, i == 0, scratch, expected));
                    std::vector<SPlane> planes;
                    int32_t factor = 0;
                    ASSERT_TRUE(view.Read(c, planes, factor));
                    // A tiny output rounds its halvings up to a coarser level than the tool's reduce:
                    // then the two show different levels and are not compared.
                    if (factor != int32_t(1u << r))
                        continue;
                    for (uint16_t b = 0; b < siz.m_nCsiz; ++b)
                        EXPECT_EQ(DifferingCells(siz, c, b, planes[b], expected[b]), 0u)
                            << "band " << b << ", first cell " << planes[b].At(0, 0) << " vs " << expected[b].At(0, 0);
                }
            }
        }
    }
}

TEST_F(ViewOracle, ReversibleStreamsEqualTheToolAtEveryLevelLayerCountAndWindow)
{
    ExpectReversibleStreamsEqualTheTool({
        {"conformance/p0_01.j2k", {}},     {"conformance/p0_02.j2k", {1}},      {"conformance/p0_03.j2k", {}},
        {"conformance/p0_11.j2k", {}},     {"conformance/p0_12.j2k", {}},       {"conformance/p0_14.j2k", {}},
        {"conformance/p0_15.j2k", {}},     {"conformance/p0_16.j2k", {}},       {"conformance/p0_10.j2k", {1}},
        {"cs_lrcp_prec_r3.j2k", {1, 2}},   {"cs_rpcl_r3.j2k", {1}},             {"cs_pcrl_prec_r3.j2k", {}},
        {"cs_cprl_r3.j2k", {2}},           {"cs_tiles_off.j2k", {}},            {"cs_s16.j2k", {}},
        {"cs_u12.j2k", {}},                {"cs_m4.j2k", {}},                   {"cs_tpR_sop_eph_plt_tlm.j2k", {}},
        {"cs_c4.j2k", {}},                 {"t1_b4x4.j2k", {}},                 {"t1_b32x8.j2k", {}},
        {"vw_n1.j2k", {}},                 {"vw_n6.j2k", {}},                   {"vw_swing14_n6.j2k", {}},
        {"vw_wide.j2k", {}},               {"vw_rev_mct0.j2k", {}},             {"cs_sub.j2k", {}},
        {"cs_sub_tiles_prec.j2k", {}},       {"cs_tpL.j2k", {1}},
        {"cs_tpR.j2k", {1}},               {"cs_tpC.j2k", {1}},         {"cs_poc_tiles.j2k", {1}},
        {"cs_ppm_tpR.j2k", {1}},           {"cs_ppt_tpR.j2k", {1}},             {"cs_ppm_tpR_sop_eph.j2k", {1}},
        // Every component sampled alike, 4 by 4, in tiles from an odd image origin.
        {"conformance/e2_colr.j2c", {1}},
        // A tile whose second tile part brings a progression change for the later layers.
        {"conformance/e1_colr.j2c", {1, 2}},
        // Packed packet headers in the tile-part headers of two tiles, each tile one tile part.
        {"conformance/g4_colr.j2c", {1, 2}},
        // Sampled 5 by 3 from origin 1,160: the first tile row and the last tile column hold no
        // sample and have no tile part.
        {"conformance/b2_mono.j2c", {}},
        // Sampled 5 by 3 from origin 1,7 in 64 x 32 tiles: the coarse levels of the second tile row
        // are one sample across at an odd position, or empty.
        {"vw_sub_tiles_n6.j2k", {}},
    });
}

// Large precincts decode the code blocks under the lines ahead, the next block row in the background;
// views at fewer and then more layers on the same open file read new layers meanwhile.
TEST_F(ViewOracle, LargePrecinctsEqualTheToolAtEveryLevelLayerCountAndWindow)
{
    CSmallPrecinctCellsScope large(64);
    ExpectReversibleStreamsEqualTheTool({
        {"conformance/p0_02.j2k", {1}},
        {"conformance/p0_10.j2k", {1}},
        {"cs_lrcp_prec_r3.j2k", {1, 2}},
        {"cs_tpL.j2k", {1}},
        {"t1_b4x4.j2k", {}},
        {"vw_n6.j2k", {}},
        {"conformance/e1_colr.j2c", {1, 2}},
        {"conformance/g4_colr.j2c", {1, 2}},
    });
}

// Streams whose packet headers were moved into packed segments show what their source shows: the
// real reader makes and scans tiles in its own order, which must not lose a tile's packed headers.
TEST(ViewPackedHeaders, PackedStreamsShowWhatTheirSourceShows)
{
    CJP2Toolkit toolkit;
    COracleView source("cs_tpR_sop_eph_plt_tlm.j2k");
    ASSERT_TRUE(source.IsOpen());
    const JPC::CSIZMarker& siz = source.CodeStream().m_SIZ;
    for (uint16_t layers : {uint16_t{1}, uint16_t{0}}) {
        const SViewCase c = ViewCases(siz, 0, layers).front();
        std::vector<SPlane> expected;
        int32_t factor = 0;
        ASSERT_TRUE(source.Read(c, expected, factor));
        for (const char* name : {"cs_ppm_tpR.j2k", "cs_ppt_tpR.j2k", "cs_ppm_tpR_sop_eph.j2k", "cs_ppt_tpR_sop_eph.j2k"}) {
            SCOPED_TRACE(std::string(name) + ", " + Describe(c));
            COracleView view(name);
            ASSERT_TRUE(view.IsOpen());
            std::vector<SPlane> planes;
            ASSERT_TRUE(view.Read(c, planes, factor));
            for (size_t b = 0; b < planes.size(); ++b)
                EXPECT_TRUE(planes[b].samples == expected[b].samples) << "band " << b;
        }
    }
}

struct SIrreversibleCase {
    const char* pName;
    std::vector<int64_t> peak;
    std::vector<double> mse;
};

// Peak error and mean squared error of every band not sub-sampled, whole image at full resolution.
void ExpectWithinLimits(const SIrreversibleCase& stream)
{
    SCOPED_TRACE(stream.pName);
    COracleView view(stream.pName);
    ASSERT_TRUE(view.IsOpen());
    const JPC::CSIZMarker& siz = view.CodeStream().m_SIZ;
    const SViewCase c = ViewCases(siz, 0, 0).front();
    CScratchDirectory scratch;
    std::vector<SPgxImage> expected;
    ASSERT_TRUE(ToolPlanes(stream.pName, siz, view.CodeStream().m_COD.m_bMCT, c, true, scratch, expected));
    std::vector<SPlane> planes;
    int32_t factor = 0;
    ASSERT_TRUE(view.Read(c, planes, factor));
    for (uint16_t b = 0; b < siz.m_nCsiz && b < stream.peak.size(); ++b) {
        if (!ComparesDirectly(siz, b))
            continue;
        int64_t peak = 0;
        double squares = 0;
        for (uint32_t y = 0; y < c.nHeight; ++y) {
            for (uint32_t x = 0; x < c.nWidth; ++x) {
                const int64_t d = planes[b].At(x, y) - expected[b].At(x, y);
                peak = std::max(peak, d < 0 ? -d : d);
                squares += double(d) * double(d);
            }
        }
        EXPECT_LE(peak, stream.peak[b]) << "band " << b;
        EXPECT_LE(squares / (double(c.nWidth) * c.nHeight), stream.mse[b]) << "band " << b;
    }
}

TEST_F(ViewOracle, IrreversibleStreamsStayWithinTheConformanceLimits)
{
    const SIrreversibleCase cases[] = {
        {"conformance/p0_04.j2k", {5, 4, 6}, {0.776, 0.626, 1.070}},
        {"conformance/p0_05.j2k", {2, 2, 2, 0}, {0.302, 0.307, 0.269, 0}},
        {"conformance/p0_06.j2k", {635, 403, 378, 0}, {11287, 6124, 3968, 0}},
        {"conformance/p0_09.j2k", {0}, {0}},
    };
    for (const SIrreversibleCase& stream : cases)
        ExpectWithinLimits(stream);
}

// Two single-precision decoders of one stream differ by rounding only, far inside the conformance
// limits, because the reconstruction keeps the mid-point of bit-plane 0 (a coefficient decoded to its
// last bit-plane lies half a step above its integer part).
TEST_F(ViewOracle, IrreversibleStreamsDifferFromTheToolByRoundingOnly)
{
    const SIrreversibleCase cases[] = {
        {"conformance/p0_04.j2k", {1, 1, 1}, {0.005, 0.005, 0.005}},
        {"conformance/p0_05.j2k", {1, 1, 1, 1}, {0.005, 0.005, 0.005, 0.005}},
        // From origin 1,7 in 64 x 32 tiles: the second tile row's coarsest levels are one sample at
        // odd positions across and down, which keep their single-precision value.
        {"vw_tiles_odd_irr_n6.j2k", {1}, {0.005}},
    };
    for (const SIrreversibleCase& stream : cases)
        ExpectWithinLimits(stream);
}

}  // namespace
}  // namespace QRX::test
