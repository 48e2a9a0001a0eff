// The tier-1 decoder against opj_decompress on one-block streams: every block of every fixture comes
// from the code stream, is decoded through its CCodeBlock::Decode and, after the DC shift and the
// clamp, must give exactly the samples the other decoder gives (within one quantisation step for 9/7
// blocks).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "jpc/codestream/quantisation.h"
#include "jpc/t1/t1_coder.h"
#include "tests/jpc/support/block_oracle.h"

namespace QRX::test {
namespace {

// One fixture file, the layer counts at which it is compared, and the cell types it is decoded
// into. A layer count of 0 is passed to the other decoder as it stands and means every layer of
// the stream for our decode. The last entry of types is decoded with the process-wide coder.
struct OracleCase {
    std::string file;
    std::vector<uint16_t> layers;  // layer counts to compare at; 0 = all
    std::vector<SDK::CellType> types;
};

constexpr SDK::CellType kAllIntegers[] = {SDK::CELL_INT16, SDK::CELL_INT32, SDK::CELL_INT64};

// Builds 56 cases: unsigned depths 1 to 16, signed depths 2 to 16, two deeper unsigned fixtures,
// nine block sizes, nine mode fixtures and one region-of-interest fixture, all at every layer.
// Four layered fixtures are compared at 1, 2 and 3 layers.
std::vector<OracleCase> ReversibleCases()
{
    std::vector<OracleCase> cases;
    const std::vector<SDK::CellType> all(std::begin(kAllIntegers), std::end(kAllIntegers));
    for (int bits = 1; bits <= 16; ++bits) {
        cases.push_back({"t1_u" + std::to_string(bits) + ".j2k", {0}, all});
        if (bits >= 2)
            cases.push_back({"t1_s" + std::to_string(bits) + ".j2k", {0}, all});
    }
    // The 20- and 26-bit fixtures are decoded only into 32- and 64-bit cells.
    for (const char* deep : {"t1_u20.j2k", "t1_u26.j2k"})
        cases.push_back({deep, {0}, {SDK::CELL_INT32, SDK::CELL_INT64}});
    for (const char* size : {"4x4", "8x8", "16x16", "64x64", "32x8", "8x32", "64x16", "16x64", "4x64"})
        cases.push_back({std::string("t1_b") + size + ".j2k", {0}, all});
    for (const char* mode : {"1", "2", "4", "8", "16", "32", "7", "63", "63_b8"})
        cases.push_back({std::string("t1_m") + mode + ".j2k", {0}, all});
    for (const char* layered : {"t1_layers.j2k", "t1_layers_m1.j2k", "t1_layers_m63.j2k", "t1_roi_layers.j2k"})
        cases.push_back({layered, {1, 2, 3}, all});
    cases.push_back({"t1_roi.j2k", {0}, all});
    return cases;
}

// Maps a decoded coefficient to a sample of the component's range: unsigned data gets half the
// range added back, signed data stays as it is, and both are clamped. For example, at depth 8
// unsigned, half is 128 and the range is 0 to 255, so -130 becomes -2 and then 0. At depth 8
// signed, the range is -128 to 127 with no shift.
int64_t DcShiftAndClamp(int64_t coefficient, const SFixtureComponent& component)
{
    const int64_t half = int64_t{1} << (component.m_nDepth - 1);
    const int64_t low = component.m_bSigned ? -half : 0;
    const int64_t high = low + 2 * half - 1;
    return std::clamp(component.m_bSigned ? coefficient : coefficient + half, low, high);
}

class TierOneOracle : public ::testing::Test {
protected:
    // Skips the whole fixture, setup and test body alike, when the other decoder is absent, so
    // these tests pass without comparing anything on such machines.
    void SetUp() override
    {
        if (!ToolAvailable("opj_decompress"))
            GTEST_SKIP() << "opj_decompress is not installed (libopenjp2-tools); the oracle comparison is skipped";
    }
    CScratchDirectory m_Scratch;
};

TEST_F(TierOneOracle, ReversibleBlocksEqualTheOtherDecoder)
{
    // A keeping coder shared across every case and every cell type but the last, so its reuse from
    // block to block and file to file is exercised too.
    JPC::CT1Coder kept(true);
    for (const OracleCase& c : ReversibleCases()) {
        SCOPED_TRACE(c.file);
        const SFixtureBlocks stream = LoadFixture(c.file);
        ASSERT_FALSE(stream.m_vBlocks.empty());
        // With no decomposition levels, each code block's coefficients are the image samples
        // themselves, which is what makes a direct comparison possible.
        ASSERT_EQ(stream.m_nLevels, 0);
        for (uint16_t layers : c.layers) {
            SPgxImage expected;
            ASSERT_TRUE(DecodeWithTool(c.file, layers, m_Scratch, expected)) << "layers " << layers;
            ASSERT_EQ(expected.m_nWidth, stream.m_nWidth);
            const uint16_t decodeLayers = layers == 0 ? stream.m_nLayers : layers;
            for (SDK::CellType eType : c.types) {
                // Kept decoders for every block, and the process-wide coder for the last type.
                JPC::CT1Coder& coder = eType == c.types.back() ? JPC::CT1Coder::GetProcessCoder() : kept;
                size_t mismatches = 0;
                for (const SFixtureBlock& block : stream.m_vBlocks) {
                    SDK::CBuffer2D out;
                    ASSERT_TRUE(DecodeBlock(coder, stream, block, decodeLayers, eType, out));
                    const SFixtureComponent& component = stream.m_vComponents[block.m_nComponent];
                    for (int32_t y = 0; y < block.Height(); ++y) {
                        for (int32_t x = 0; x < block.Width(); ++x) {
                            const int64_t ours = DcShiftAndClamp(IntegerCellAt(out, x, y), component);
                            // The block's position is on the canvas, while the tool's image starts
                            // at the stream origin, so the origin is subtracted.
                            const int64_t theirs = expected.At(block.m_nX0 + x - stream.m_nOriginX, block.m_nY0 + y - stream.m_nOriginY);
                            // Every mismatch is counted through the post-increment, but only the
                            // first three of each cell type are reported in detail; the total is
                            // checked after the blocks.
                            if (ours != theirs && mismatches++ < 3)
                                ADD_FAILURE() << "cell type " << eType << ", layers " << decodeLayers << ", tile " << block.m_nTile
                                              << " at (" << x << ", " << y << "): " << ours << " instead of " << theirs;
                        }
                    }
                }
                EXPECT_EQ(mismatches, 0u) << "cell type " << eType << ", layers " << decodeLayers;
            }
        }
    }
}

// At each layer count from 1 to the stream's, the same block must give equal integers in 32- and
// 64-bit cells. This shows the narrower decoder does not overflow on 20- and 26-bit data.
TEST_F(TierOneOracle, DeepDataDecodesAlikeInto32And64BitCells)
{
    for (const char* file : {"t1_u20.j2k", "t1_u26.j2k", "t1_s16.j2k", "t1_layers.j2k"}) {
        SCOPED_TRACE(file);
        const SFixtureBlocks stream = LoadFixture(file);
        JPC::CT1Coder coder(true);
        for (const SFixtureBlock& block : stream.m_vBlocks) {
            for (uint16_t layers = 1; layers <= stream.m_nLayers; ++layers) {
                SDK::CBuffer2D narrow, wide;
                ASSERT_TRUE(DecodeBlock(coder, stream, block, layers, SDK::CELL_INT32, narrow));
                ASSERT_TRUE(DecodeBlock(coder, stream, block, layers, SDK::CELL_INT64, wide));
                for (int32_t y = 0; y < block.Height(); ++y) {
                    for (int32_t x = 0; x < block.Width(); ++x)
                        ASSERT_EQ(IntegerCellAt(narrow, x, y), IntegerCellAt(wide, x, y)) << x << ", " << y;
                }
            }
        }
    }
}

// 9/7 blocks into single precision: within one quantisation step of the other decoder's samples.
TEST_F(TierOneOracle, IrreversibleBlocksAgreeWithinOneStep)
{
    for (const char* file : {"t1_irr.j2k", "t1_irr_r20.j2k"}) {
        SCOPED_TRACE(file);
        const SFixtureBlocks stream = LoadFixture(file);
        ASSERT_FALSE(stream.m_bReversible);
        SPgxImage expected;
        ASSERT_TRUE(DecodeWithTool(file, 0, m_Scratch, expected));
        const SFixtureComponent& component = stream.m_vComponents[0];
        JPC::CT1Coder coder(false);
        for (const SFixtureBlock& block : stream.m_vBlocks) {
            JPC::SSubBandStep step;
            ASSERT_TRUE(JPC::GetSubBandStep(stream.m_Quantisation, block.m_nBand, block.m_nResolution, step));
            // Quantisation step from the band's mantissa and exponent: (1 + mantissa / 2048) *
            // 2^(depth - exponent). For example, at depth 8 a mantissa of 1024 with exponent 9
            // gives 1.5 * 0.5 = 0.75.
            const double stepSize = (1.0 + step.m_nMantissa / 2048.0) * std::ldexp(1.0, component.m_nDepth - step.m_nExponent);
            SDK::CBuffer2D out;
            ASSERT_TRUE(DecodeBlock(coder, stream, block, stream.m_nLayers, SDK::CELL_IEEE4, out));
            const double high = std::ldexp(1.0, component.m_nDepth) - 1;
            for (int32_t y = 0; y < block.Height(); ++y) {
                for (int32_t x = 0; x < block.Width(); ++x) {
                    // The float sample gets the unsigned DC shift of 2^(depth - 1) and is clamped
                    // to 0 to 2^depth - 1, as the tool's output is.
                    const double ours = std::clamp(CellAt<float>(out, x, y) + std::ldexp(1.0, component.m_nDepth - 1), 0.0, high);
                    const double theirs = static_cast<double>(expected.At(block.m_nX0 + x, block.m_nY0 + y));
                    ASSERT_LE(std::fabs(ours - theirs), stepSize) << "tile " << block.m_nTile << " at (" << x << ", " << y << ")";
                }
            }
        }
    }
}

// The 16-bit decoder serves only sub-bands of at most 14 magnitude bit-planes: deep bands of 12-bit
// full-swing data, and 15- and 16-bit data, decode into CELL_INT16 as they decode into CELL_INT32.
TEST(TierOneDeepBands, SixteenBitCellsEqualTheirThirtyTwoBitDecode)
{
    for (const char* file : {"t1_swing12.j2k", "t1_u15.j2k", "t1_u16.j2k", "t1_s16.j2k"}) {
        SCOPED_TRACE(file);
        const SFixtureBlocks stream = LoadFixture(file);
        ASSERT_FALSE(stream.m_vBlocks.empty());
        JPC::CT1Coder coder(true);
        // Reset for each file, so that each file on its own must hold a band of more than 14
        // bit-planes.
        bool bDeepBand = false;
        for (const SFixtureBlock& block : stream.m_vBlocks) {
            // Computed from the block's band before decoding; one deep block is enough to satisfy
            // the check that follows the loop.
            bDeepBand = bDeepBand || stream.MagnitudeBitplanes(block) > 14;
            SDK::CBuffer2D narrow, wide;
            // Both decodes use the same coder, so a 16-bit decode that falls back for deep bands
            // must still match the 32-bit cells exactly.
            ASSERT_TRUE(DecodeBlock(coder, stream, block, stream.m_nLayers, SDK::CELL_INT16, narrow));
            ASSERT_TRUE(DecodeBlock(coder, stream, block, stream.m_nLayers, SDK::CELL_INT32, wide));
            for (int32_t y = 0; y < block.Height(); ++y) {
                for (int32_t x = 0; x < block.Width(); ++x) {
                    ASSERT_EQ(IntegerCellAt(narrow, x, y), IntegerCellAt(wide, x, y))
                        << "resolution " << int{block.m_nResolution} << " band " << block.m_nBand << " at (" << x << ", " << y << ")";
                }
            }
        }
        EXPECT_TRUE(bDeepBand) << "the fixture has no band of more than 14 magnitude bit-planes";
    }
}

}  // namespace
}  // namespace QRX::test
