// The tier-1 encoder against two independent decoders: each block is encoded, wrapped by the minimal
// code-stream writer as the whole image of a one-tile stream, and decoded by opj_decompress and
// grk_decompress, which must give back the encoded values exactly with all layers and decode every
// shorter prefix of layers without error.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/jpc/support/block_oracle.h"
#include "tests/jpc/support/t1_stream_writer.h"
#include "tests/jpc/t1/t1_encoder_support.h"
#include "tests/support/command_output.h"
#include "tests/support/scratch_directory.h"

namespace QRX::test {
namespace {

constexpr const char* kTools[] = {"opj_decompress", "grk_decompress"};

struct SOracleCase {
    std::string name;
    int32_t nWidth, nHeight;
    int nDepth;
    EContent eContent;
    uint16_t nLayers;
    uint16_t nStep = 1;
};

std::vector<SOracleCase> OracleCases()
{
    // The writer is proven first on the two smallest streams: no pass at all, and one sample.
    std::vector<SOracleCase> cases = {
        {"zeros", 4, 4, 8, EContent::Constant, 1},
        {"one sample", 1, 1, 8, EContent::Dense, 1},
    };
    for (int nDepth : {8, 12, 16, 28})
        cases.push_back({"depth " + std::to_string(nDepth), 64, 64, nDepth, EContent::Dense, 3});
    const std::pair<int32_t, int32_t> sizes[] = {{1, 1}, {3, 5}, {13, 64}, {64, 64}, {4, 64}, {64, 4}, {7, 3}};
    for (const auto& [nWidth, nHeight] : sizes)
        for (EContent eContent : {EContent::Sparse, EContent::Dense, EContent::Constant, EContent::Gradient})
            cases.push_back({std::to_string(nWidth) + "x" + std::to_string(nHeight) + " " + ContentName(eContent),
                             nWidth, nHeight, 12, eContent, uint16_t(1 + (nWidth + nHeight) % 5)});
    for (uint16_t nLayers = 1; nLayers <= 5; ++nLayers)
        cases.push_back({std::to_string(nLayers) + " layers", 32, 16, 10, EContent::Sparse, nLayers});
    cases.push_back({"step 3", 16, 16, 12, EContent::Dense, 2, 3});
    cases.push_back({"step 10", 16, 16, 16, EContent::Dense, 2, 10});
    return cases;
}

// The tool's decode of `stream` after nLayers layers (0: all), as a PGX image.
bool DecodeStream(const std::string& tool, const std::string& stream, uint16_t nLayers, const CScratchDirectory& scratch,
                  SPgxImage& image)
{
    const std::string stem = scratch / (tool + "_l" + std::to_string(nLayers));
    std::string command = tool + " -i '" + stream + "' -o '" + stem + ".pgx'";
    if (nLayers != 0)
        command += " -l " + std::to_string(nLayers);
    CommandOutput(command + " >/dev/null 2>&1");
    // One tool names the single component's file after the output, the other adds the component.
    return ReadPgx(stem + ".pgx", image) || ReadPgx(stem + "_0.pgx", image);
}

class T1EncoderOracle : public ::testing::TestWithParam<const char*> {};

TEST_P(T1EncoderOracle, EncodedBlocksDecodeBackExactly)
{
    const std::string tool = GetParam();
    if (!ToolAvailable(tool))
        GTEST_SKIP() << tool << " is not installed (libopenjp2-tools, grokj2k-tools); the oracle comparison is skipped";
    uint32_t nSeed = 100;
    for (const SOracleCase& c : OracleCases()) {
        // grk_decompress refuses components deeper than 16 bits.
        if (tool == "grk_decompress" && c.nDepth > 16)
            continue;
        const SCoefficients block = RandomBlock(++nSeed, c.nWidth, c.nHeight, c.nDepth, c.eContent);
        SEncodeCall call;
        call.eType = c.nDepth <= 15 ? SDK::CELL_INT16 : SDK::CELL_INT32;
        call.nMagnitudeBitplanes = uint8_t(c.nDepth + 1);
        call.nStep = c.nStep;
        call.nLayers = c.nLayers;
        const SEncodedBlock encoded = EncodeBlock(block, call);
        ASSERT_TRUE(encoded.bEncoded) << c.name;

        ST1StreamBlock streamBlock;
        streamBlock.nWidth = uint32_t(c.nWidth);
        streamBlock.nHeight = uint32_t(c.nHeight);
        streamBlock.nDepth = uint8_t(c.nDepth);
        streamBlock.nMagnitudeBitplanes = call.nMagnitudeBitplanes;
        streamBlock.nZeroBitplanes = encoded.nZeroBitplanes;
        streamBlock.pSegments = &encoded.vSegments;
        const std::vector<uint8_t> bytes = WriteT1Stream(streamBlock);
        ASSERT_FALSE(bytes.empty()) << c.name;
        const CScratchDirectory scratch;
        scratch.Write("block.j2k", std::string(bytes.begin(), bytes.end()));

        // The encoded values: the coefficients themselves, or their multiples of the step as our
        // decoder gives them back.
        const std::vector<int64_t> expected = c.nStep == 1 ? block.vValues : DecodeLayers(encoded, block, call, c.nLayers);
        SPgxImage image;
        ASSERT_TRUE(DecodeStream(tool, scratch / "block.j2k", 0, scratch, image)) << c.name;
        ASSERT_EQ(image.m_nWidth, uint32_t(c.nWidth)) << c.name;
        ASSERT_EQ(image.m_nHeight, uint32_t(c.nHeight)) << c.name;
        // grk_decompress leaves out passes that a layer announces with no bytes of their own (their
        // bytes came with an earlier layer's allowance), so it is held to the values only without them.
        const bool bPassesWithoutBytes =
            std::any_of(encoded.vSegments.begin(), encoded.vSegments.end(),
                        [](const JPC::CSegment& segment) { return segment.m_nPasses != 0 && segment.m_nLength == 0; });
        if (tool != "grk_decompress" || !bPassesWithoutBytes) {
            EXPECT_EQ(image.m_vSamples, expected) << c.name;
        }
        for (uint16_t k = 1; k < c.nLayers; ++k) {
            SPgxImage prefix;
            EXPECT_TRUE(DecodeStream(tool, scratch / "block.j2k", k, scratch, prefix)) << c.name << ", " << k << " layers";
            EXPECT_EQ(prefix.m_vSamples.size(), size_t(c.nWidth) * c.nHeight) << c.name << ", " << k << " layers";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Decoders, T1EncoderOracle, ::testing::ValuesIn(kTools),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).substr(0, 3);
                         });

}  // namespace
}  // namespace QRX::test
