// Tile components read line by line through the resolution chain equal opj_decompress's output:
// exactly for reversible streams at every reduce level and layer count, within the conformance
// limits for irreversible ones.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/jpc/pipeline/component_oracle.h"
#include "tests/support/command_output.h"
#include "tests/support/scratch_directory.h"

namespace QRX::test {
namespace {

struct SReversibleCase {
    const char* pName;
    uint32_t nMaxReduce;
    std::vector<int32_t> vLayers;  // -1: all
};

// Decodes through the nodes and compares every component with the tool's, sample for sample.
void ExpectSameAsTool(const std::string& name, const SDecodeRequest& request, const CScratchDirectory& scratch)
{
    SCOPED_TRACE(name + " reduce " + std::to_string(request.nReduce) + " layers " + std::to_string(request.nLayers));
    std::vector<SDecodedComponent> components;
    bool bMCT = false;
    ASSERT_TRUE(DecodeThroughComponents(name, request, components, bMCT));
    if (bMCT)
        InverseColourTransform(components, request.eCellType == SDK::CELL_IEEE4);
    CCodeStreamFile file;
    ASSERT_FALSE(file.OpenFile(DataPath("j2k/" + name)).Failed());
    for (size_t c = 0; c < components.size(); ++c) {
        SPgxImage expected;
        SToolDecode options;
        options.nLayers = static_cast<uint16_t>(request.nLayers < 0 ? 0 : request.nLayers);
        options.nReduce = request.nReduce;
        options.nComponent = static_cast<uint16_t>(c);
        options.bAlone = !bMCT && SubSampled(file.m_SIZ);
        ASSERT_TRUE(DecodeWithTool(name, options, scratch, expected)) << "component " << c;
        const SDecodedComponent& ours = components[c];
        ASSERT_EQ(expected.m_nWidth, ours.nWidth) << "component " << c;
        ASSERT_EQ(expected.m_nHeight, ours.nHeight) << "component " << c;
        const auto& entry = file.m_SIZ.m_vComponents[c];
        int nMismatches = 0;
        for (uint32_t y = 0; y < ours.nHeight && nMismatches < 5; ++y) {
            for (uint32_t x = 0; x < ours.nWidth && nMismatches < 5; ++x) {
                const int64_t value = StoredSample(ours.vSamples[size_t{y} * ours.nWidth + x], entry.m_nDepth, entry.m_bSigned);
                if (value != expected.At(x, y)) {
                    ++nMismatches;
                    ADD_FAILURE() << "component " << c << " at " << x << "," << y << ": " << value << " vs "
                                  << expected.At(x, y);
                }
            }
        }
    }
}

TEST(ComponentRead, ReversibleStreamsEqualTheToolAtEveryReduceAndLayerCount)
{
    if (!ToolAvailable("opj_decompress"))
        GTEST_SKIP() << "opj_decompress is not installed";
    // One tile; four tiles with eight layers of 4-bit signed samples; sub-sampled components; odd
    // tiles with image and tile offsets and the colour transform; precincts in two orders with
    // layers; 12-bit and signed 16-bit samples; four components; tile parts; a progression change;
    // packed headers; mode switches; three components sub-sampled 1x1:2x2:2x2 without the transform.
    const SReversibleCase cases[] = {
        {"conformance/p0_01.j2k", 3, {-1}},
        {"conformance/p0_03.j2k", 1, {1, 4, -1}},
        {"conformance/p0_02.j2k", 3, {2, -1}},
        {"conformance/p0_10.j2k", 3, {1}},
        {"cs_sub.j2k", 2, {-1}},
        {"conformance/p0_14.j2k", 5, {-1}},
        {"cs_tiles_off.j2k", 1, {-1}},
        {"cs_lrcp_prec_r3.j2k", 2, {1, 2, -1}},
        {"cs_cprl_prec_r3.j2k", 2, {2, -1}},
        {"cs_u12.j2k", 2, {-1}},
        {"cs_s16.j2k", 2, {-1}},
        {"cs_c4.j2k", 1, {-1}},
        {"cs_tpL.j2k", 1, {1}},
        {"cs_tpR.j2k", 1, {1}},
        {"cs_poc.j2k", 1, {1, -1}},
        {"cs_poc_tiles.j2k", 2, {1, -1}},
        {"cs_ppt_tpR_sop_eph.j2k", 1, {1, -1}},
        {"cs_m1.j2k", 1, {-1}},
        {"cs_m4.j2k", 1, {-1}},
        {"cs_m5.j2k", 1, {-1}},
    };
    for (const SReversibleCase& c : cases) {
        CScratchDirectory scratch;
        for (uint32_t nReduce = 0; nReduce <= c.nMaxReduce; ++nReduce) {
            for (int32_t nLayers : c.vLayers) {
                SDecodeRequest request;
                request.nReduce = nReduce;
                request.nLayers = nLayers;
                request.dWindow = 0.3;
                ExpectSameAsTool(c.pName, request, scratch);
            }
        }
    }
}

// Layers in tile parts after a tile's first one: packets numbered across tile parts, tile parts
// whose packets all have empty bodies, packed headers.
TEST(ComponentRead, LayersInLaterTilePartsEqualTheTool)
{
    if (!ToolAvailable("opj_decompress"))
        GTEST_SKIP() << "opj_decompress is not installed";
    for (const char* pName : {"conformance/p0_10.j2k", "cs_tpL.j2k", "cs_tpR.j2k", "cs_tpC.j2k", "cs_ppm_tpR.j2k"}) {
        CScratchDirectory scratch;
        ExpectSameAsTool(pName, SDecodeRequest{}, scratch);
    }
}

TEST(ComponentRead, ReversibleStreamsReadInEveryIntegerCellType)
{
    if (!ToolAvailable("opj_decompress"))
        GTEST_SKIP() << "opj_decompress is not installed";
    CScratchDirectory scratch;
    for (SDK::CellType eType : {SDK::CELL_INT16, SDK::CELL_INT64}) {
        SDecodeRequest request;
        request.eCellType = eType;
        request.nReduce = 1;
        ExpectSameAsTool("conformance/p0_01.j2k", request, scratch);
        ExpectSameAsTool("cs_lrcp_prec_r3.j2k", request, scratch);
    }
}

// Peak error and mean squared error per component against the tool, full resolution.
struct SIrreversibleCase {
    const char* pName;
    std::vector<int64_t> vPeak;
    std::vector<double> vMSE;
};

TEST(ComponentRead, IrreversibleStreamsStayWithinTheConformanceLimits)
{
    if (!ToolAvailable("opj_decompress"))
        GTEST_SKIP() << "opj_decompress is not installed";
    const SIrreversibleCase cases[] = {
        {"conformance/p0_09.j2k", {0}, {0.0}},
        {"conformance/p0_04.j2k", {5, 4, 6}, {0.776, 0.626, 1.070}},
    };
    for (const SIrreversibleCase& c : cases) {
        SCOPED_TRACE(c.pName);
        CScratchDirectory scratch;
        SDecodeRequest request;
        request.eCellType = SDK::CELL_IEEE4;
        std::vector<SDecodedComponent> components;
        bool bMCT = false;
        ASSERT_TRUE(DecodeThroughComponents(c.pName, request, components, bMCT));
        if (bMCT)
            InverseColourTransform(components, true);
        CCodeStreamFile file;
        ASSERT_FALSE(file.OpenFile(DataPath(std::string("j2k/") + c.pName)).Failed());
        ASSERT_EQ(components.size(), c.vPeak.size());
        for (size_t k = 0; k < components.size(); ++k) {
            SPgxImage expected;
            SToolDecode options;
            options.nComponent = static_cast<uint16_t>(k);
            ASSERT_TRUE(DecodeWithTool(c.pName, options, scratch, expected));
            ASSERT_EQ(expected.m_nWidth, components[k].nWidth);
            ASSERT_EQ(expected.m_nHeight, components[k].nHeight);
            const auto& entry = file.m_SIZ.m_vComponents[k];
            int64_t nPeak = 0;
            double dSum = 0.0;
            for (uint32_t y = 0; y < expected.m_nHeight; ++y) {
                for (uint32_t x = 0; x < expected.m_nWidth; ++x) {
                    const int64_t d = StoredSample(components[k].At(x, y), entry.m_nDepth, entry.m_bSigned) - expected.At(x, y);
                    nPeak = std::max(nPeak, std::abs(d));
                    dSum += static_cast<double>(d * d);
                }
            }
            EXPECT_LE(nPeak, c.vPeak[k]) << "component " << k;
            EXPECT_LE(dSum / (static_cast<double>(expected.m_nWidth) * expected.m_nHeight), c.vMSE[k]) << "component " << k;
        }
    }
}

}  // namespace
}  // namespace QRX::test
